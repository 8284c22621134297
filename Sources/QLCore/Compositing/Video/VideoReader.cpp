/*
 * Delivers the video frames and audio of one clip as timed samples. Without readAhead, nextVideo
 * decodes on the caller's thread; with it, one thread decodes and converts, a second adds the
 * changes between neighbouring pictures, and nextVideo takes from the finished queue. Audio is
 * read through a second opening of the same path, so the two streams advance independently. A
 * start time is applied by startReading, which therefore comes after addAudio, and before
 * readAhead, whose decoding thread ends at once unless the status is reading.
 */
#include "QLCore/Compositing/Video/VideoReader.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace qlcore {

using namespace media;

namespace {

constexpr int kDecoderThreads = 3;

}  // namespace

FrameRef shareFrame(FramePtr frame) { return FrameRef(frame.release(), FrameFree()); }

VideoReader::VideoReader(const std::string& path)
    : path_(path), asset_(path), track_(videoTrack(asset_)), upright_(uprightSize(track_)) {
    for (unsigned i = 0; i < asset_.ctx()->nb_streams; ++i)
        if (int(i) != track_.index) asset_.ctx()->streams[i]->discard = AVDISCARD_ALL;
    // Three frame threads keep well ahead of the encoder; each more holds frames of its own.
    decoder_ = std::make_unique<Decoder>(track_, kDecoderThreads);
}

// The two threads reading ahead and what they hand over: one decodes and converts, the other
// finds what each picture changes from the one before it, so neither stands on the pump's
// thread. Pictures return to the pool when the last sample holding one lets go, so a movie's
// frames are converted without allocating.
struct VideoReader::Ahead {
    // Has its own lock and is held by shared pointer, so a picture can come back even after the
    // reader is gone.
    struct Pool {
        std::mutex lock;
        std::vector<std::unique_ptr<RGBAImage>> free;
    };
    std::size_t depth = 1;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<VideoSample>> converted;   // waiting for their changes; at most one
    std::deque<std::shared_ptr<VideoSample>> ready;
    // `converting` falls when the first thread has handed over its last sample, and `ended` rises
    // once the second has passed everything on. `stop` makes both give up, whatever is still
    // queued.
    bool converting = true, ended = false, stop = false;
    std::shared_ptr<Pool> pool = std::make_shared<Pool>();
    std::thread convert, compare;

    std::shared_ptr<RGBAImage> picture() {
        std::unique_ptr<RGBAImage> image;
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            if (!pool->free.empty()) {
                image = std::move(pool->free.back());
                pool->free.pop_back();
            }
        }
        if (!image) image = std::make_unique<RGBAImage>();
        return std::shared_ptr<RGBAImage>(image.release(), [pool = pool](RGBAImage* p) {
            std::unique_ptr<RGBAImage> back(p);
            std::lock_guard<std::mutex> hold(pool->lock);
            pool->free.push_back(std::move(back));
        });
    }

    // The changes of each converted sample from the sample before it, in order.
    void compareAll() {
        std::shared_ptr<const RGBAImage> last;
        for (;;) {
            std::shared_ptr<VideoSample> s;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] {
                    // With a sample waiting, it needs room in `ready`; with none, it sleeps until
                    // one arrives or the first thread has finished. Taking a sample frees the
                    // slot, so the next picture is converted while this one is compared.
                    return stop || (converted.empty() ? !converting : ready.size() < depth);
                });
                if (stop) return;
                if (converted.empty()) {   // and nothing more comes
                    ended = true;
                    changed.notify_all();
                    return;
                }
                s = std::move(converted.front());
                converted.pop_front();
                changed.notify_all();
            }
            const std::shared_ptr<const RGBAImage>& p = s->picture;
            try {
                if (p && last && last->width == p->width && last->height == p->height)
                    s->changes = std::make_shared<const FrameChanges>(FrameChanges::between(*last, *p));
            } catch (const std::exception&) {
                // Out of memory: the pump compares the pictures itself.
            }
            // Also taken when the picture is missing: the sample after a failed conversion then
            // gets no changes, because it has no predecessor to be compared with.
            last = p;
            std::lock_guard<std::mutex> hold(lock);
            // The room checked before the comparison is still there, since only this thread adds
            // to `ready`.
            ready.push_back(std::move(s));
            changed.notify_all();
        }
    }
};

VideoReader::~VideoReader() { stopReadingAhead(); }

void VideoReader::readAhead(std::size_t depth) {
    if (ahead_) return;
    ahead_ = std::make_unique<Ahead>();
    Ahead& a = *ahead_;
    // A depth of 0 would leave the comparing thread waiting forever for room in `ready`.
    a.depth = std::max<std::size_t>(depth, 1);
    a.compare = std::thread([&a] { a.compareAll(); });
    a.convert = std::thread([this, &a] {
        std::uint64_t placed = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(a.lock);
                a.changed.wait(hold, [&] { return a.stop || a.converted.empty(); });
                if (a.stop) return;
            }
            std::shared_ptr<VideoSample> s;
            try {
                s = decodeVideo();
                if (s) {
                    std::shared_ptr<RGBAImage> p = a.picture();
                    s->index = ++placed;
                    try {
                        converter_.convert(*s->frame, upright_.transform, *p);
                        s->picture = std::move(p);
                    } catch (const std::exception& e) {
                        // A failed conversion does not end the read: the sample goes on without a
                        // picture, carrying the reason, and later frames are still decoded.
                        s->pictureError = e.what();
                    }
                }
            } catch (const std::exception& e) {
                // Out of memory in the decoder's bookkeeping: the read fails as a decode would.
                std::lock_guard<std::mutex> hold(stateLock_);
                if (status_ == Status::reading) {
                    error_ = std::string("the clip could not be decoded: ") + e.what();
                    status_ = Status::failed;
                }
                // The failure may come after a frame was decoded. Dropping the sample makes the
                // code below mark the end and leave the loop.
                s.reset();
            }
            std::lock_guard<std::mutex> hold(a.lock);
            if (s) a.converted.push_back(std::move(s));
            else a.converting = false;
            a.changed.notify_all();
            if (!a.converting) return;
        }
    });
}

// The flag is set under the lock so that a thread about to sleep cannot miss it. Joined threads
// are skipped, which lets the destructor follow cancelReading. `ahead_` stays in place, so
// nextVideo still hands out what was ready and then returns null.
void VideoReader::stopReadingAhead() {
    if (!ahead_) return;
    {
        std::lock_guard<std::mutex> hold(ahead_->lock);
        ahead_->stop = true;
    }
    ahead_->changed.notify_all();
    for (std::thread* t : {&ahead_->convert, &ahead_->compare})
        if (t->joinable()) t->join();
}

// False covers both a clip without audio and audio that could not be opened; video reading goes on
// either way. The other methods take a non-null audioDecoder_ to mean that there is audio.
bool VideoReader::addAudio() {
    try {
        auto asset = std::make_unique<Asset>(path_);
        const VideoTrack t = audioTrack(*asset);
        if (!t.stream) return false;
        for (unsigned i = 0; i < asset->ctx()->nb_streams; ++i)
            if (int(i) != t.index) asset->ctx()->streams[i]->discard = AVDISCARD_ALL;
        audioDecoder_ = std::make_unique<Decoder>(t, 1);
        audioAsset_ = std::move(asset);
        return true;
    } catch (const std::exception&) {
        audioDecoder_.reset();
        return false;
    }
}

// The second value is a duration, not an end time. When the stream states none, the rest of the
// container's duration stands in: 10 s with audio starting at 0.5 s gives 9.5 s. It stays invalid
// when the container has none either.
std::pair<MediaTime, MediaTime> VideoReader::audioRange() const {
    if (!audioDecoder_) return {};
    const AVStream* st = audioDecoder_->track().stream;
    MediaTime start = streamTime(st->start_time, st->time_base);
    MediaTime duration = streamTime(st->duration, st->time_base);
    if (!start.isNumeric()) start = MediaTime::zero();
    if (!duration.isNumeric()) {
        const AVFormatContext* c = audioAsset_->ctx();
        if (c->duration != AV_NOPTS_VALUE) duration = MediaTime(c->duration, AV_TIME_BASE) - start;
    }
    return {start, duration};
}

// The seek results can be ignored for video because decodeVideo drops frames before the start by
// their timestamps. nextAudio does not drop early samples; trimAudioSample is what cuts them.
bool VideoReader::startReading() {
    if (start_) {
        decoder_->seek(*start_);
        if (audioDecoder_) audioDecoder_->seek(*start_);
    }
    status_ = Status::reading;
    return true;
}

std::optional<std::string> VideoReader::error() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return error_;
}

void VideoReader::fail(const std::string& what, int code) {
    std::lock_guard<std::mutex> hold(stateLock_);
    // The first final state stands, so a decode error that arrives after a cancellation does not
    // replace it.
    if (status_ != Status::reading) return;
    error_ = what + ": " + errorText(code);
    status_ = Status::failed;   // after the text, so whoever sees the state finds it
}

bool VideoReader::finish(Status to) {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (status_ != Status::reading) return false;
    status_ = to;
    return true;
}

std::shared_ptr<VideoSample> VideoReader::nextVideo() {
    if (!ahead_) return decodeVideo();
    Ahead& a = *ahead_;
    std::unique_lock<std::mutex> hold(a.lock);
    a.changed.wait(hold, [&] { return a.stop || a.ended || !a.ready.empty(); });
    if (a.ready.empty()) return nullptr;
    std::shared_ptr<VideoSample> s = std::move(a.ready.front());
    a.ready.pop_front();
    a.changed.notify_all();
    return s;
}

std::shared_ptr<VideoSample> VideoReader::decodeVideo() {
    while (status_ == Status::reading && !videoEnded_) {
        FramePtr frame = makeFrame();
        const int r = decoder_->next(frame.get());
        if (r == AVERROR_EOF) {
            videoEnded_ = true;
            break;
        }
        if (r < 0) {
            fail("the clip could not be decoded", r);
            break;
        }
        const AVRational tb = track_.stream->time_base;
        auto s = std::make_shared<VideoSample>();
        s->pts = streamTime(frame->best_effort_timestamp, tb);
        // The seek lands on a key frame, and the frames from there have to be decoded to reach the
        // start. With a start of 2 s and a key frame at 1 s, 30 frames of a 30 fps clip are
        // dropped here. A frame without a time is kept.
        if (start_ && s->pts.isNumeric() && s->pts < *start_) continue;
        if (frame->pkt_duration > 0) s->duration = streamTime(frame->pkt_duration, tb);
        s->frame = shareFrame(std::move(frame));
        return s;
    }
    // Whichever stream ends last completes the read; nextAudio makes the matching check.
    if (videoEnded_ && (audioEnded_ || !audioDecoder_)) finish(Status::completed);
    return nullptr;
}

std::shared_ptr<AudioSample> VideoReader::nextAudio() {
    while (audioDecoder_ && status_ == Status::reading && !audioEnded_) {
        FramePtr frame = makeFrame();
        const int r = audioDecoder_->next(frame.get());
        if (r == AVERROR_EOF) {
            audioEnded_ = true;
            break;
        }
        if (r < 0) {
            fail("the audio could not be decoded", r);
            break;
        }
        if (frame->nb_samples < 1) continue;
        auto s = std::make_shared<AudioSample>();
        s->pts = streamTime(frame->best_effort_timestamp, audioDecoder_->track().stream->time_base);
        if (!s->pts.isNumeric()) continue;
        s->frame = shareFrame(std::move(frame));
        return s;
    }
    if (videoEnded_ && audioEnded_) finish(Status::completed);
    return nullptr;
}

RGBAImage VideoReader::picture(const VideoSample& sample) { return converter_.convert(*sample.frame, upright_.transform); }

void VideoReader::picture(const VideoSample& sample, RGBAImage& into) {
    converter_.convert(*sample.frame, upright_.transform, into);
}

void VideoReader::cancelReading() {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (status_ == Status::reading || status_ == Status::unknown) status_ = Status::cancelled;
    }
    // Called after stateLock_ is released: the decoding thread takes that lock in fail and finish,
    // so joining it while holding the lock would deadlock.
    stopReadingAhead();
}

std::optional<AudioSample> trimAudioSample(const AudioSample& sample, const MediaTime& start) {
    const MediaTime p = sample.pts;
    if (p >= start) return sample;
    const AVFrame* f = sample.frame.get();
    if (!f || f->sample_rate < 1) throw QLError::message("The decoded audio has unsupported timing.");
    const std::int32_t rate = f->sample_rate;
    const std::int64_t n = f->nb_samples;
    if (p + MediaTime(n, rate) <= start) return std::nullopt;
    // At 48000 Hz, a 1024-sample frame at 0 with a start of 0.01 s skips 480 samples and keeps
    // 544. A frame that ends exactly at the start has already been dropped above.
    const std::int64_t skip = (start - p).convertScaleUp(rate).value;
    if (skip < 0 || skip >= n) return std::nullopt;
    FramePtr out = makeFrame();
    out->format = f->format;
    out->sample_rate = rate;
    out->nb_samples = int(n - skip);
    // The checks run in order: the buffer is sized from the format, sample count and channel
    // layout, so these come first. Copy offsets count samples per channel, not bytes.
    if (av_channel_layout_copy(&out->ch_layout, &f->ch_layout) < 0 || av_frame_get_buffer(out.get(), 0) < 0 ||
        av_samples_copy(out->extended_data, f->extended_data, 0, int(skip), int(n - skip), f->ch_layout.nb_channels,
                        AVSampleFormat(f->format)) < 0)
        throw QLError::message("Could not retain the audio overlapping the video.");
    AudioSample trimmed;
    // Moved by the samples actually skipped rather than set to `start`, so the time matches the
    // first sample kept.
    trimmed.pts = p + MediaTime(skip, rate);
    trimmed.frame = shareFrame(std::move(out));
    return trimmed;
}

}  // namespace qlcore
