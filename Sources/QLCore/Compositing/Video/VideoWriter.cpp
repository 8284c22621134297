/*
 * Writes a movie on a background thread: callers convert pixels to encoder frames and queue them
 * with audio runs, and the thread encodes, interleaves and writes. startWriting must succeed
 * before anything is appended, since it opens the file, the encoders and the container header and
 * then starts the thread. Callers use waitUntilReady to stay within the queue limits, append, then
 * call finishWriting, whose item travels through the same queue and so comes after all earlier
 * media. The queue, the status and the recycled buffers are shared under one lock, while the
 * encoding state belongs to the thread once it runs.
 */
#include "QLCore/Compositing/Video/VideoWriter.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace qlcore {

using namespace media;

// lstat does not follow a symbolic link, so a link, directory or device at the path is left alone.
// Failure is silent: a missing file and a refused unlink look the same to the caller.
void unlinkRegularFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

namespace {

constexpr int kAudioRate = 48000;
// Frames waiting for the encoder: enough that the device can run ahead while the encoder's
// threads are busy, within a bound on the memory they hold.
constexpr int kVideoQueueMin = 3, kVideoQueueMax = 8;
constexpr std::size_t kVideoQueueBytes = std::size_t(192) << 20;
constexpr int kAudioQueue = 64;     // decoded audio runs waiting
constexpr double kAudioLead = 1.0;  // seconds audio may run ahead of the video

struct SwrFree { void operator()(SwrContext* s) const { swr_free(&s); } };
struct FifoFree { void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); } };

const char* encoderName(VideoPreset p) {
    switch (p.value) {
        case VideoPreset::prores: return "prores_ks";
        case VideoPreset::hevc: return "libx265";
        default: return "libx264";
    }
}

// Opens the preset's encoder on `threads` threads (0: the library's choice); nothing when the
// library refuses the settings.
CodecPtr openVideoEncoder(const VideoSettings& s, AVRational timeBase, bool globalHeader, int threads, std::string* why) {
    // A missing encoder returns nothing and leaves `why` untouched, so the caller's own default
    // text stands. Only a refusal by avcodec_open2 fills it in.
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(s.preset));
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    ctx->width = int(s.width);
    ctx->height = int(s.height);
    ctx->time_base = timeBase;
    ctx->framerate = av_d2q(s.expectedFPS, 1000000);
    ctx->sample_aspect_ratio = {1, 1};
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->thread_count = threads;
    // With this flag the encoder puts its parameter sets in extradata instead of in the stream.
    // The MP4 and MOV headers are built from that, so it must be set before the encoder is opened.
    if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    void* opts = ctx->priv_data;
    // Numbers go in as numbers: the libraries parse option strings under the C library's locale.
    const double crf = 51.0 - 36.0 * s.quality;
    // The quality value steers only the CRF encoders: quality 1 gives 51 - 36 = 15, 0.5 gives 33
    // and 0 gives 51, where a lower CRF means a better picture. ProRes ignores it and gets a fixed
    // profile.
    if (s.preset == VideoPreset::prores) {
        ctx->pix_fmt = AV_PIX_FMT_YUV422P10LE;
        av_opt_set_int(opts, "profile", 3, 0);   // 422 HQ
        av_opt_set(opts, "vendor", "apl0", 0);
    } else {
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->gop_size = std::max(1, int(std::lround(2.0 * s.expectedFPS)));   // a key frame every 2 s
        av_opt_set_double(opts, "crf", crf, 0);
        if (s.preset == VideoPreset::hevc) {
            ctx->profile = FF_PROFILE_HEVC_MAIN;
            av_opt_set(opts, "preset", "fast", 0);
            av_opt_set(opts, "x265-params", "log-level=error", 0);
        } else {
            ctx->profile = FF_PROFILE_H264_HIGH;
            av_opt_set(opts, "preset", "medium", 0);
        }
    }
    const int r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0) {
        if (why) *why = errorText(r);
        return nullptr;
    }
    return ctx;
}

// The encoder takes planar float stereo, the same format the resampler and the FIFO use, so
// samples pass between them without another conversion. Its time base is one sample, which lets
// audioPos serve directly as a frame's pts.
CodecPtr openAudioEncoder(bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return nullptr;
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return nullptr;
    ctx->sample_rate = kAudioRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->bit_rate = 192000;
    ctx->time_base = {1, kAudioRate};
    if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

// Converts to units of 1/scale second, rounding towards minus infinity. The 128-bit product cannot
// overflow, and since C++ division truncates towards zero, a negative remainder needs one step
// down: -1/3 s at scale 2 is -2/3, which truncates to 0 and is corrected to -1.
std::int64_t rescaleDown(const MediaTime& t, std::int64_t scale) {
    const __int128 n = __int128(t.value) * scale;
    __int128 q = n / t.timescale;
    if (n % t.timescale != 0 && n < 0) q -= 1;
    return std::int64_t(q);
}

// Rounds to the closest unit where rescaleDown takes the one below: 1001/30000 s at 48000 is
// 1601.6, so 1602 here and 1601 there. Used for audio positions, which need not fall on a whole
// sample.
std::int64_t rescaleNearest(const MediaTime& t, std::int64_t scale) {
    return std::int64_t(std::llround(double(__int128(t.value) * scale) / double(t.timescale)));
}

}  // namespace

struct VideoWriter::Impl {
    // Units differ by item: a video pts and duration count 1/videoScale seconds, while an audio
    // start and the finish's end are 48 kHz sample positions. All are relative to the session
    // start.
    struct VideoItem { FramePtr frame; std::int64_t pts, duration; };
    struct AudioItem { FrameRef frame; std::int64_t start; };
    struct FinishItem { std::int64_t end; std::function<void()> done; };
    using Item = std::variant<VideoItem, AudioItem, FinishItem>;

    std::string path;
    VideoSettings settings;
    std::int32_t videoScale = 1;
    bool wantAudio = false;

    // From here to horizon, apart from `frames`, the state is set up by startWriting and then used
    // by the writer's thread without the lock. Other threads may touch it again only after joining
    // that thread.
    int fd = -1;
    AVIOContext* pb = nullptr;
    AVFormatContext* oc = nullptr;
    CodecPtr venc, aenc;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    std::unique_ptr<SwrContext, SwrFree> swr;
    std::unique_ptr<AVAudioFifo, FifoFree> fifo;
    FramePtr vframe;                 // the background in the encoder's format: every frame starts as it
    std::vector<FramePtr> frames;    // converted frames the encoder has let go of, for reuse (under m)
    PacketPtr pkt;
    std::map<std::int64_t, std::int64_t> durations;   // pts → duration of frames inside the encoder
    bool audioStarted = false;
    std::int64_t audioPos = 0;      // 48 kHz position of the next encoded audio frame
    std::int64_t dropPending = 0;   // resampled samples to discard (overlapping input)
    std::int64_t horizon = 0;       // audio is encoded up to the latest video time

    mutable std::mutex m;
    // Two kinds of waiter share this condition: the writer's thread waiting for items and callers
    // waiting for room. Hence notify_all is used throughout, as notify_one could wake the wrong
    // one.
    mutable std::condition_variable cv;
    std::deque<Item> q;
    // Items are counted until they have been encoded, not just until they leave the queue, so the
    // one in progress still takes a place. The limits steer readiness only: an append made past
    // them is still queued.
    int queuedVideo = 0, queuedAudio = 0;
    int queueLimit = kVideoQueueMin;
    Status status = Status::unknown;
    std::optional<std::string> error;
    bool cancel = false;
    std::vector<PixelBuffer> pool;
    std::atomic<std::int64_t> appended{0};
    double appendedVideoTime = 0, appendedAudioTime = 0;   // seconds, for readiness
    bool videoFinished = false, audioFinished = false;
    std::thread thread;

    // Under m.
    bool videoReady() const { return status == Status::writing && !videoFinished && queuedVideo < queueLimit; }
    // Audio is held back by count and by time. With video appended up to 2.0 s, audio is wanted
    // until its end passes 3.0 s, which bounds the samples waiting in the FIFO for the video to
    // catch up. Once video is finished the time limit no longer applies.
    bool audioReady() const {
        return status == Status::writing && !audioFinished && queuedAudio < kAudioQueue &&
               (videoFinished || appendedAudioTime <= appendedVideoTime + kAudioLead);
    }

    // The thread uses nearly every member, so it must be joined before any of them is destroyed.
    // Setting cancel makes it leave after the current item and abandon the rest of the queue.
    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> hold(m);
                cancel = true;
            }
            cv.notify_all();
            thread.join();
        }
        close();
    }

    // May be called repeatedly, as each handle is cleared once released. The I/O buffer is freed
    // through pb->buffer, not through the pointer first allocated, because libavformat may have
    // replaced it, and avio_context_free does not free it.
    void close() {
        if (oc) {
            avformat_free_context(oc);
            oc = nullptr;
        }
        if (pb) {
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // write may accept only part of the data or be interrupted by a signal, so it loops until the
    // whole block is out. libavformat expects a negative AVERROR on failure.
    static int writePacket(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<Impl*>(opaque);
        for (int done = 0; done < size;) {
            const ssize_t n = ::write(self->fd, buf + done, std::size_t(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            done += int(n);
        }
        return size;
    }

    // The muxer seeks back to fill in sizes it did not know when it began. AVSEEK_SIZE asks for
    // the file's length without moving, and AVSEEK_FORCE is a hint that lseek would not
    // understand, so it is masked off.
    static std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd, &st) == 0 ? std::int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t r = ::lseek(self->fd, offset, whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : std::int64_t(r);
    }

    void check(int r, const char* what) {
        if (r < 0) throw MediaError(std::string(what) + ": " + errorText(r));
    }

    // Drains the encoder until it wants more input (EAGAIN) or has been flushed (EOF). Doing so
    // after each send leaves room for the next frame, so avcodec_send_frame does not answer
    // EAGAIN, which check would treat as a failure.
    void writePackets(AVCodecContext* enc, AVStream* st, bool video) {
        for (;;) {
            const int r = avcodec_receive_packet(enc, pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check(r, "the encoder failed");
            if (video) {
                // Encoders may hold frames back and emit them in another order, so a packet finds
                // its duration by pts. The lookup has to come before the rescaling below, because
                // the keys are in the encoder's time base.
                auto it = durations.find(pkt->pts);
                if (it != durations.end()) {
                    pkt->duration = it->second;
                    durations.erase(it);
                }
            }
            // The stream's time base is read here each time because avformat_write_header may have
            // changed the one requested.
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            // The muxer takes over the packet's reference and leaves pkt blank, so the same packet
            // can be used for the next round.
            check(av_interleaved_write_frame(oc, pkt.get()), "could not write the movie");
        }
    }

    // A frame in the encoder's format holding the last frame converted into it, or the background.
    FramePtr takeFrame() {
        {
            std::lock_guard<std::mutex> hold(m);
            if (!frames.empty()) {
                FramePtr f = std::move(frames.back());
                frames.pop_back();
                return f;
            }
        }
        FramePtr f = makeFrame();
        if (!f || av_frame_copy_props(f.get(), vframe.get()) < 0) throw MediaError("out of memory");
        f->format = vframe->format;
        f->width = vframe->width;
        f->height = vframe->height;
        if (av_frame_get_buffer(f.get(), 0) < 0 || av_frame_copy(f.get(), vframe.get()) < 0) throw MediaError("out of memory");
        return f;
    }

    // The caller's pixels into a frame for the encoder: on the caller's thread, so that the
    // encoder's thread only encodes.
    FramePtr convert(const PixelBuffer& px) {
        FramePtr f = takeFrame();
        const bool region = bool(settings.background);
        // With a background only the region is overwritten. A recycled frame therefore still has
        // the right surroundings, which holds as long as the region and background do not change
        // after startWriting. Without a background the pixels cover the whole frame.
        const int x = region ? int(settings.regionX) : 0, y = region ? int(settings.regionY) : 0;
        const int w = int(region ? settings.regionW : settings.width), h = int(region ? settings.regionH : settings.height);
        rgbaToYuv(px->data(), std::ptrdiff_t(w) * 4, w, h, *f, x, y);
        return f;
    }

    void encodeVideo(VideoItem& it) {
        it.frame->pts = it.pts;
        durations[it.pts] = it.duration;
        check(avcodec_send_frame(venc.get(), it.frame.get()), "the encoder refused a frame");
        // An encoder that keeps a reference has it until it lets go; such a frame is not reused.
        if (av_frame_is_writable(it.frame.get())) {
            std::lock_guard<std::mutex> hold(m);
            frames.push_back(std::move(it.frame));
        }
        writePackets(venc.get(), vst, true);
        // Audio is encoded only up to the start of the latest video frame; what lies beyond stays
        // in the FIFO, where finish can still cut it at the movie's end. At 1 s the horizon is
        // 48000, so with 1024-sample frames 46 go out (47104) and the 47th, ending at 48128,
        // waits.
        horizon = std::max(horizon, rescaleDown(MediaTime(it.pts, videoScale), kAudioRate));
        encodeAudio(horizon, false);
    }

    void pushAudio(const AudioItem& it) {
        const AVFrame* f = it.frame.get();
        // The resampler is built from the first run's rate, sample format and channel layout, and
        // later runs go through the same one. They must therefore keep that format.
        if (!swr) {
            SwrContext* s = nullptr;
            AVChannelLayout stereo, in;
            av_channel_layout_default(&stereo, 2);
            if (av_channel_layout_copy(&in, &f->ch_layout) < 0) throw MediaError("out of memory");
            // A stream that does not say how its channels are laid out gets the default order.
            if (in.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, in.nb_channels);
            const int made = swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_FLTP, kAudioRate, &in,
                                             AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&in);
            check(made, "the audio cannot be converted");
            swr.reset(s);
            check(swr_init(s), "the audio cannot be converted");
            fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096));
            if (!fifo) throw MediaError("out of memory");
        }
        if (!audioStarted) {
            audioStarted = true;
            // The first run sets the origin of the audio track, so audio starting later than the
            // video keeps its offset through its pts and no leading silence is written.
            audioPos = it.start;
        } else {
            // Keep the audio on its timeline: fill gaps with silence, drop overlaps (beyond a
            // millisecond of resampling jitter).
            const std::int64_t expected =
                audioPos + av_audio_fifo_size(fifo.get()) + swr_get_delay(swr.get(), kAudioRate) - dropPending;
            const std::int64_t gap = it.start - expected;
            if (gap > kAudioRate / 1000) writeSilence(gap);
            else if (gap < -kAudioRate / 1000) dropPending += -gap;
        }
        // An upper bound that includes samples the resampler has buffered, so the output cannot be
        // cut short. The vectors hold at least one element to keep their data pointers usable when
        // the bound is 0.
        const int cap = swr_get_out_samples(swr.get(), f->nb_samples);
        std::vector<float> l(std::size_t(std::max(cap, 1))), r(l.size());
        std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(l.data()), reinterpret_cast<std::uint8_t*>(r.data())};
        const int n = swr_convert(swr.get(), out, cap, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        check(n, "the audio cannot be converted");
        appendConverted(l.data(), r.data(), n);
        encodeAudio(horizon, false);
    }

    // Pays off dropPending before anything reaches the FIFO, across several runs if needed. With
    // 1500 to drop and runs of 1024, the first disappears whole, leaving 476, and the second loses
    // 476 and keeps 548.
    void appendConverted(float* l, float* r, int n) {
        const int skip = int(std::min<std::int64_t>(dropPending, n));
        dropPending -= skip;
        if (n - skip <= 0) return;
        void* planes[2] = {l + skip, r + skip};
        if (av_audio_fifo_write(fifo.get(), planes, n - skip) < n - skip) throw MediaError("out of memory");
    }

    // Works in blocks of at most 65536 samples so that a long gap needs no buffer of its own
    // length: 150000 becomes 65536, 65536 and 18928. Both channels read the same zeros.
    void writeSilence(std::int64_t count) {
        std::vector<float> zero(std::size_t(std::min<std::int64_t>(count, 1 << 16)), 0.0f);
        while (count > 0) {
            const int n = int(std::min<std::int64_t>(count, std::int64_t(zero.size())));
            void* planes[2] = {zero.data(), zero.data()};
            if (av_audio_fifo_write(fifo.get(), planes, n) < n) throw MediaError("out of memory");
            count -= n;
        }
    }

    // Encodes whole frames that end by limit; at the end also the last short one.
    void encodeAudio(std::int64_t limit, bool final) {
        if (!aenc || !fifo) return;
        const int size = aenc->frame_size > 0 ? aenc->frame_size : 1024;
        for (;;) {
            // Negative while the audio begins after the limit; then n stays 0 and nothing is
            // encoded yet.
            const std::int64_t avail = std::min<std::int64_t>(av_audio_fifo_size(fifo.get()), limit - audioPos);
            int n = 0;
            // The encoder accepts a frame shorter than its frame size only as the last one, so a
            // remainder waits for more samples unless this is the final call.
            if (avail >= size) n = size;
            else if (final && avail > 0) n = int(avail);
            if (n == 0) return;
            FramePtr frame = makeFrame();
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kAudioRate;
            av_channel_layout_default(&frame->ch_layout, 2);
            frame->nb_samples = n;
            check(av_frame_get_buffer(frame.get(), 0), "out of memory");
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), n) < n)
                throw MediaError("out of memory");
            frame->pts = audioPos;
            audioPos += n;
            check(avcodec_send_frame(aenc.get(), frame.get()), "the encoder refused audio");
            writePackets(aenc.get(), ast, false);
        }
    }

    // The order matters: the resampler's tail must reach the FIFO before the last audio is encoded
    // up to end, both encoders must be flushed before the trailer, and the trailer must be flushed
    // before fsync. Samples past end stay in the FIFO and are discarded.
    void finish(std::int64_t end) {
        if (swr) {
            std::vector<float> l(4096), r(4096);
            std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(l.data()), reinterpret_cast<std::uint8_t*>(r.data())};
            // A null input makes the resampler give up the samples it holds back for filtering; 0
            // means it is empty.
            for (int n; (n = swr_convert(swr.get(), out, 4096, nullptr, 0)) > 0;) appendConverted(l.data(), r.data(), n);
            encodeAudio(end, true);
        }
        if (aenc) {
            // A null frame tells the encoder that no more input follows, and writePackets then
            // reads until AVERROR_EOF. Nothing can be sent to it afterwards.
            check(avcodec_send_frame(aenc.get(), nullptr), "the encoder failed");
            writePackets(aenc.get(), ast, false);
        }
        check(avcodec_send_frame(venc.get(), nullptr), "the encoder failed");
        writePackets(venc.get(), vst, true);
        check(av_write_trailer(oc), "could not write the movie");
        avio_flush(pb);
        // Errors from writePacket can be recorded in the I/O context without being returned by the
        // call that caused them, so they are looked for once more after the flush.
        if (pb->error < 0) check(pb->error, "could not write the movie");
        if (::fsync(fd) != 0) throw MediaError(std::string("could not write the movie: ") + std::strerror(errno));
    }

    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> hold(m);
                cv.wait(hold, [&] { return cancel || !q.empty(); });
                if (cancel) return;
                // The item is moved out so the lock is held only briefly. Encoding runs without
                // it, and callers can go on appending meanwhile.
                item = std::move(q.front());
                q.pop_front();
            }
            // After a failure the thread keeps taking items without encoding them, so it still
            // reaches a later finish item and calls its callback.
            const bool failed = [&] {
                std::lock_guard<std::mutex> hold(m);
                return status != Status::writing;
            }();
            try {
                if (auto* v = std::get_if<VideoItem>(&item)) {
                    if (!failed) encodeVideo(*v);
                    std::lock_guard<std::mutex> hold(m);
                    --queuedVideo;
                } else if (auto* a = std::get_if<AudioItem>(&item)) {
                    if (!failed) pushAudio(*a);
                    std::lock_guard<std::mutex> hold(m);
                    --queuedAudio;
                } else if (auto* f = std::get_if<FinishItem>(&item)) {
                    if (!failed) finish(f->end);
                    {
                        std::lock_guard<std::mutex> hold(m);
                        if (status == Status::writing) status = Status::completed;
                    }
                    // The file is closed before the callback, so the callback can open or move it.
                    // The callback runs on this thread and must neither destroy the writer nor
                    // call cancelWriting, since both join this thread.
                    close();
                    f->done();
                    return;
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> hold(m);
                // Only the first failure is recorded; a state set earlier, such as cancelled, is
                // kept.
                if (status == Status::writing) {
                    status = Status::failed;
                    error = e.what();
                }
            }
            cv.notify_all();
        }
    }

    void push(Item item) {
        {
            std::lock_guard<std::mutex> hold(m);
            q.push_back(std::move(item));
        }
        cv.notify_all();
    }
};

VideoWriter::VideoWriter(std::string path, VideoPreset preset)
    : impl_(std::make_unique<Impl>()), path_(std::move(path)), preset_(preset) {
    quietLogs();
    impl_->path = path_;
}

// Defined here because Impl is complete only in this source. Destroying it cancels and joins the
// writer's thread.
VideoWriter::~VideoWriter() = default;

bool VideoWriter::canApply(const VideoSettings& s) const {
    const int fps = std::max(1, int(std::lround(s.expectedFPS)));
    // One thread: the settings are checked alike, without starting and clearing a whole pool of
    // encoder threads and frames that the real encoder makes again.
    return bool(openVideoEncoder(s, {1, fps}, true, 1, nullptr));
}

// Opens an encoder just to see that it can be had and discards it; startWriting opens the real
// one. It has to be called before startWriting, which reads wantAudio to decide whether to create
// the stream.
bool VideoWriter::addAudio() {
    if (!openAudioEncoder(true)) return false;
    impl_->wantAudio = true;
    return true;
}

bool VideoWriter::startWriting() {
    Impl& w = *impl_;
    // Sets the state without the lock because the writer's thread does not exist yet. The file is
    // closed but stays on disk.
    auto fail = [&](std::string text) {
        w.status = Status::failed;
        w.error = std::move(text);
        w.close();
        return false;
    };
    w.settings = settings_;
    w.videoScale = videoScale_;
    // Queued frames are whole pictures in the encoder's format, at most 4 bytes a pixel.
    w.queueLimit = int(std::clamp<std::size_t>(
        kVideoQueueBytes / std::max<std::size_t>(std::size_t(settings_.width * settings_.height) * 4, 1), kVideoQueueMin,
        kVideoQueueMax));
    // Created here and only here, never over an existing file or through a symbolic link.
    w.fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (w.fd < 0) return fail(std::strerror(errno));
    // Set only after the exclusive open succeeds, so it tells a file made by this writer from one
    // that was already at the path.
    created_ = true;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(1 << 16));
    w.pb = buffer ? avio_alloc_context(buffer, 1 << 16, 1, &w, nullptr, Impl::writePacket, Impl::seekFile) : nullptr;
    if (!w.pb) {
        // Until the I/O context exists the buffer belongs to this function, and close would not
        // find it. av_free accepts null, which covers a failed allocation too.
        av_free(buffer);
        return fail("out of memory");
    }
    const char* container = preset_ == VideoPreset::prores ? "mov" : "mp4";
    if (avformat_alloc_output_context2(&w.oc, nullptr, container, nullptr) < 0 || !w.oc) return fail("out of memory");
    w.oc->pb = w.pb;
    // Marks the I/O context as ours, so that libavformat does not try to close it; close does
    // that.
    w.oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    std::string why = "unknown";
    w.venc = openVideoEncoder(settings_, {1, videoScale_}, true, 0, &why);
    if (!w.venc) return fail(why);
    w.vst = avformat_new_stream(w.oc, nullptr);
    if (!w.vst || avcodec_parameters_from_context(w.vst->codecpar, w.venc.get()) < 0) return fail("out of memory");
    w.vst->time_base = {1, videoScale_};
    if (preset_ == VideoPreset::hevc) w.vst->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    // The tag names the ProRes variant and must agree with the profile set in openVideoEncoder.
    if (preset_ == VideoPreset::prores) w.vst->codecpar->codec_tag = MKTAG('a', 'p', 'c', 'h');
    if (w.wantAudio) {
        w.aenc = openAudioEncoder(true);
        w.ast = w.aenc ? avformat_new_stream(w.oc, nullptr) : nullptr;
        if (!w.ast || avcodec_parameters_from_context(w.ast->codecpar, w.aenc.get()) < 0)
            return fail("could not open the audio encoder");
        w.ast->time_base = {1, kAudioRate};
    }
    AVDictionary* opts = nullptr;
    // A stream's time base is only a hint to the muxer, which may pick a finer one. These options
    // fix the scales of the track and the movie.
    av_dict_set_int(&opts, "video_track_timescale", videoScale_, 0);
    av_dict_set_int(&opts, "movie_timescale", movieScale_, 0);
    av_dict_set(&opts, "movflags", "+write_colr", 0);
    const int r = avformat_write_header(w.oc, &opts);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (r < 0) return fail(errorText(r));
    const int ow = int(settings_.width), oh = int(settings_.height);
    const VideoSettings& vs = settings_;
    // The region is used only with a background, and convert writes into the frame at these
    // offsets without checking them again. In a 1920-wide frame a region at x 1000 may be 920
    // wide, but 921 is refused.
    if (vs.background && (vs.background->width != ow || vs.background->height != oh || vs.regionX < 0 ||
                          vs.regionY < 0 || vs.regionW < 1 || vs.regionH < 1 || vs.regionX + vs.regionW > ow ||
                          vs.regionY + vs.regionH > oh))
        return fail("the frame region lies outside the frame");
    w.vframe = makeFrame();
    w.vframe->format = w.venc->pix_fmt;
    w.vframe->width = ow;
    w.vframe->height = oh;
    // takeFrame copies these properties to each frame it makes, so they need setting only here.
    // They match the colours declared to the encoder.
    w.vframe->color_primaries = AVCOL_PRI_BT709;
    w.vframe->color_trc = AVCOL_TRC_BT709;
    w.vframe->colorspace = AVCOL_SPC_BT709;
    w.vframe->color_range = AVCOL_RANGE_MPEG;
    w.pkt.reset(av_packet_alloc());
    if (av_frame_get_buffer(w.vframe.get(), 0) < 0 || !w.pkt) return fail("out of memory");
    try {
        if (vs.background) rgbaToYuv(vs.background->data(), std::ptrdiff_t(ow) * 4, ow, oh, *w.vframe, 0, 0);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Must precede the thread's start, as run skips the encoding of items in any other state.
    // Everything else the thread reads has been set up by now.
    w.status = Status::writing;
    w.thread = std::thread([&w] { w.run(); });
    return true;
}

// A recycled buffer still holds an earlier picture, so the caller has to fill all of it. Null
// means memory ran out, and appendVideo refuses a null buffer.
PixelBuffer VideoWriter::pixelBuffer() {
    Impl& w = *impl_;
    {
        std::lock_guard<std::mutex> hold(w.m);
        if (!w.pool.empty()) {
            PixelBuffer px = std::move(w.pool.back());
            w.pool.pop_back();
            return px;
        }
    }
    try {
        auto px = std::make_shared<std::vector<std::uint8_t>>();
        const std::size_t n = settings_.bufferBytes();
        // The padding is reserved and not counted in the size, because appendVideo accepts only
        // buffers of exactly bufferBytes().
        px->reserve(n + kPicturePadding);   // the converter may read past the last row
        px->resize(n);
        return px;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool VideoWriter::videoReady() const {
    std::lock_guard<std::mutex> hold(impl_->m);
    return impl_->videoReady();
}

bool VideoWriter::audioReady() const {
    std::lock_guard<std::mutex> hold(impl_->m);
    return impl_->audioReady();
}

// False means the time ran out. True may also mean that the writer has left the writing state, so
// the caller must look at status() before appending.
bool VideoWriter::waitUntilReady(bool video, bool audio, std::chrono::milliseconds timeout) const {
    const Impl& w = *impl_;
    std::unique_lock<std::mutex> hold(w.m);
    // The writer's thread notifies after every item it takes and on every change of state.
    return w.cv.wait_for(hold, timeout, [&] {
        return w.status != Status::writing || (video && w.videoReady()) || (audio && w.audioReady());
    });
}

bool VideoWriter::appendVideo(PixelBuffer pixels, const MediaTime& pts, const MediaTime& duration) {
    Impl& w = *impl_;
    if (!pixels || pixels->size() != settings_.bufferBytes() || !pts.isNumeric() ||
        !duration.isNumeric())
        return false;
    const MediaTime at = pts - sessionStart_;
    // Every time is a whole number of units of the track's scale by construction; refuse others.
    const std::int64_t p = rescaleDown(at, videoScale_), d = rescaleDown(duration, videoScale_);
    // Rounding down and comparing shows whether the time lies on the track's grid: at scale 30,
    // 1/30 s gives 1 and passes, while 1/60 s gives 0 and is refused. The duration is only rounded
    // down and must be at least one unit.
    if (MediaTime(p, videoScale_) != at || d < 1) return false;
    {
        std::lock_guard<std::mutex> hold(w.m);
        if (w.status != Status::writing || w.videoFinished) return false;
    }
    FramePtr frame;
    try {
        frame = w.convert(pixels);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> hold(w.m);
        if (w.status == Status::writing) {
            w.status = Status::failed;
            w.error = e.what();
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(w.m);
        // The pixels have been converted, so the buffer goes back for reuse whether or not the
        // frame is accepted. The caller must not write to it after this call.
        w.pool.push_back(std::move(pixels));
        // Checked again because the conversion ran without the lock, and a cancel, a failure or
        // the end of video may have come in between.
        if (w.status != Status::writing || w.videoFinished) return false;
        ++w.queuedVideo;
        w.appendedVideoTime = (at + duration).seconds();
        w.q.push_back(Impl::VideoItem{std::move(frame), p, d});
    }
    w.cv.notify_all();
    // Counts frames accepted into the queue, which may not have been encoded yet.
    w.appended.fetch_add(1);
    return true;
}

bool VideoWriter::appendAudio(const AudioSample& sample, const MediaTime& pts) {
    Impl& w = *impl_;
    if (!sample.frame || !pts.isNumeric() || !w.wantAudio) return false;
    const MediaTime at = pts - sessionStart_;
    {
        std::lock_guard<std::mutex> hold(w.m);
        if (w.status != Status::writing || w.audioFinished) return false;
        ++w.queuedAudio;
        // The end of the run in seconds, at its own sample rate, which audioReady compares with
        // the video's end. The max avoids dividing by a rate of 0.
        w.appendedAudioTime = at.seconds() + double(sample.frame->nb_samples) / std::max(1, sample.frame->sample_rate);
        // The frame is shared and not copied, so its samples must stay unchanged until they are
        // encoded. Rounding shifts the start by at most half a sample: 1024/44100 s is 1114.56 and
        // becomes 1115, far inside the tolerance in pushAudio.
        w.q.push_back(Impl::AudioItem{sample.frame, rescaleNearest(at, kAudioRate)});
    }
    w.cv.notify_all();
    return true;
}

void VideoWriter::markVideoFinished() {
    std::lock_guard<std::mutex> hold(impl_->m);
    impl_->videoFinished = true;
}

void VideoWriter::markAudioFinished() {
    std::lock_guard<std::mutex> hold(impl_->m);
    impl_->audioFinished = true;
}

// The movie ends here: audio beyond it is cut when the movie is finished.
void VideoWriter::endSession(const MediaTime& t) { sessionEnd_ = t; }

void VideoWriter::finishWriting(std::function<void()> done) {
    Impl& w = *impl_;
    // Without an end of session the limit is the largest integer, so all the audio left is
    // encoded. endSession has to be called before this, as the value is fixed here.
    const std::int64_t end = sessionEnd_.isNumeric() ? rescaleNearest(sessionEnd_ - sessionStart_, kAudioRate)
                                                     : std::numeric_limits<std::int64_t>::max();
    {
        std::lock_guard<std::mutex> hold(w.m);
        if (!w.thread.joinable()) {
            done();
            return;
        }
    }
    w.push(Impl::FinishItem{end, std::move(done)});
}

// The thread completes the item in hand and then leaves, so the join may wait for one encode.
// Items still queued are dropped, and a finish among them does not call its callback. A completed
// or failed status is kept.
void VideoWriter::cancelWriting() {
    Impl& w = *impl_;
    {
        std::lock_guard<std::mutex> hold(w.m);
        w.cancel = true;
        if (w.status == Status::writing || w.status == Status::unknown) w.status = Status::cancelled;
    }
    w.cv.notify_all();
    if (w.thread.joinable()) w.thread.join();
    // Only after the join, because the thread may still be writing through these handles until
    // then.
    w.close();
}

VideoWriter::Status VideoWriter::status() const {
    std::lock_guard<std::mutex> hold(impl_->m);
    return impl_->status;
}

std::optional<std::string> VideoWriter::error() const {
    std::lock_guard<std::mutex> hold(impl_->m);
    return impl_->error;
}

std::int64_t VideoWriter::appendedVideoFrames() const { return impl_->appended.load(); }

}  // namespace qlcore
