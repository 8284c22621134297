/*
 * Makes small test clips with the libav libraries and reads them back, with each frame's number
 * painted in as its colour. makeClip() paints RGBA frames, converts them to BT.709 YUV, encodes
 * them and muxes them with a sine tone in time order. decodeAll() goes the other way, and
 * colourIndex() turns a decoded pixel back into a frame number. Both directions depend on the same
 * colour levels and the same colour matrix, so a change to one side needs the matching change on
 * the other. ffprobe() and number() give a second view of a file through the command line tool.
 */
#include "Clips.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace qltest {

namespace {

// libav reports errors as negative numbers; zero and positive results pass.
void check(int r, const char* what) {
    if (r < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, buf, sizeof buf);
        throw std::runtime_error(std::string(what) + ": " + buf);
    }
}

// Five levels, 48 apart, on three channels give 125 distinct colours, so frame 125 looks like
// frame 0 again.
constexpr int kLevels[5] = {24, 72, 120, 168, 216};
// Spare bytes at the end of the RGBA buffers given to the converter.
constexpr std::size_t kPad = 256;

// Cleans up when a check throws as well. The file is closed before the context is freed, because
// the context holds the file handle.
struct Muxer {
    AVFormatContext* oc = nullptr;
    ~Muxer() {
        if (!oc) return;
        if (!(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};

// Owns the codec context but not the stream, which belongs to the format context. Two encoders may
// therefore point at one stream.
struct Encoder {
    AVCodecContext* ctx = nullptr;
    AVStream* st = nullptr;
    ~Encoder() { avcodec_free_context(&ctx); }
};

// Sends one frame and writes the packets that are ready. A null frame flushes the encoder. The
// duration is in encoder time base units.
void drain(Encoder& e, AVFormatContext* oc, AVFrame* frame, std::int64_t duration) {
    check(avcodec_send_frame(e.ctx, frame), "send frame");
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
        const int r = avcodec_receive_packet(e.ctx, pkt);
        // EAGAIN means the encoder wants more input, and EOF that it is fully flushed; both end
        // the loop normally.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        check(r, "receive packet");
        // Set before the rescale, which converts the duration along with the timestamps.
        pkt->duration = duration;
        // The muxer may change the stream's time base when it writes the header, so the units are
        // converted here and not assumed equal.
        av_packet_rescale_ts(pkt, e.ctx->time_base, e.st->time_base);
        pkt->stream_index = e.st->index;
        // Takes over the packet's data and leaves the packet blank, ready for the next receive.
        check(av_interleaved_write_frame(oc, pkt), "write packet");
    }
    av_packet_free(&pkt);
}

void makeClipOrThrow(const std::string& path, const ClipSpec& s) {
    Muxer m;
    check(avformat_alloc_output_context2(&m.oc, nullptr, nullptr, path.c_str()), "output");
    Encoder v, a, v2;
    // A video time base fine enough for millisecond offsets.
    const int vden = std::lcm(s.fps, 1000);
    const bool jpeg = s.codec == "mjpeg";
    auto openVideo = [&](Encoder& e, int w, int h) {
        const AVCodec* codec = avcodec_find_encoder_by_name(s.codec.c_str());
        if (!codec) throw std::runtime_error("no encoder " + s.codec);
        e.ctx = avcodec_alloc_context3(codec);
        e.ctx->width = w;
        e.ctx->height = h;
        e.ctx->time_base = {1, vden};
        e.ctx->framerate = {s.fps, 1};
        e.ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        e.ctx->colorspace = AVCOL_SPC_BT709;
        e.ctx->color_primaries = AVCOL_PRI_BT709;
        e.ctx->color_trc = AVCOL_TRC_BT709;
        e.ctx->color_range = jpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        e.ctx->gop_size = 12;
        // Such containers keep the codec headers in the file header, so the flag must be set
        // before the encoder is opened.
        if (m.oc->oformat->flags & AVFMT_GLOBALHEADER) e.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* o = nullptr;
        if (s.codec == "libx264") {
            av_dict_set(&o, "preset", "ultrafast", 0);
            // A low quantiser keeps the flat colours close enough for colourIndex() to read them
            // back.
            av_dict_set(&o, "qp", "8", 0);
        }
        check(avcodec_open2(e.ctx, codec, &o), "open video encoder");
        av_dict_free(&o);
    };
    // Without this the converter would use its default BT.601 matrix, and the colours would not
    // agree with the BT.709 tags. The RGB side is full range; the YUV side is full range just for
    // JPEG.
    auto toYuv709 = [&](SwsContext* c) {
        sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                                 jpeg ? 1 : 0, 0, 1 << 16, 1 << 16);
    };
    if (s.video) {
        openVideo(v, s.width, s.height);
        v.st = avformat_new_stream(m.oc, nullptr);
        v.st->time_base = v.ctx->time_base;
        check(avcodec_parameters_from_context(v.st->codecpar, v.ctx), "video parameters");
        // The turn is stored as a 3x3 matrix beside the stream; the pixels themselves are encoded
        // unturned.
        if (s.rotation) {
            auto* sd = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(v.st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            av_display_rotation_set(sd, double(s.rotation));   // shown turned clockwise
        }
        // A second encoder, 16 pixels larger each way, feeds the same stream, so the picture size
        // changes in the middle of one track. The stream's parameters still describe the first
        // size.
        if (s.resizeAt >= 0) {
            openVideo(v2, s.width + 16, s.height + 16);
            v2.st = v.st;
        }
    }
    if (s.audio) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        a.ctx = avcodec_alloc_context3(codec);
        a.ctx->sample_rate = s.sampleRate;
        a.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&a.ctx->ch_layout, s.channels);
        a.ctx->bit_rate = 128000;
        // One tick is one sample, so audio timestamps are plain sample counts.
        a.ctx->time_base = {1, s.sampleRate};
        if (m.oc->oformat->flags & AVFMT_GLOBALHEADER) a.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(a.ctx, codec, nullptr), "open audio encoder");
        a.st = avformat_new_stream(m.oc, nullptr);
        a.st->time_base = a.ctx->time_base;
        check(avcodec_parameters_from_context(a.st->codecpar, a.ctx), "audio parameters");
    }
    check(avio_open(&m.oc->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
    // Comes after the streams are added and their parameters copied, and before the first packet.
    check(avformat_write_header(m.oc, nullptr), "header");

    const double videoEnd = s.videoStartMs / 1000.0 + double(s.frames) / s.fps;
    std::int64_t audioNext = std::int64_t(s.audioStartMs) * s.sampleRate / 1000;
    // Audio runs for at least half a second. With 12 frames at 30 fps from 0, video ends at 0.4 s,
    // so at 48000 Hz the audio limit is sample 24000.
    const std::int64_t audioEnd = std::int64_t(std::llround(std::max(videoEnd, 0.5) * s.sampleRate));
    int frameIndex = 0;
    AVFrame* vf = av_frame_alloc();
    AVFrame* af = av_frame_alloc();
    SwsContext* sws = nullptr;
    if (s.video) {
        vf->format = v.ctx->pix_fmt;
        vf->width = s.width;
        vf->height = s.height;
        check(av_frame_get_buffer(vf, 0), "video frame");
        sws = sws_getContext(s.width, s.height, AV_PIX_FMT_RGBA, s.width, s.height, v.ctx->pix_fmt, SWS_BILINEAR,
                             nullptr, nullptr, nullptr);
        toYuv709(sws);
    }
    std::vector<std::uint8_t> rgba(std::size_t(s.width) * s.height * 4 + kPad);
    for (;;) {
        // The value 1e9 marks a track with nothing left, and the loop ends when both tracks show
        // it.
        const double vt = frameIndex < s.frames && s.video ? s.videoStartMs / 1000.0 + double(frameIndex) / s.fps : 1e9;
        // Whole encoder frames that end by the video's end.
        const double at = s.audio && audioNext + a.ctx->frame_size <= audioEnd ? double(audioNext) / s.sampleRate : 1e9;
        if (vt >= 1e9 && at >= 1e9) break;
        // The track that is behind goes next, and video wins a tie, so packets reach the muxer
        // roughly in time order.
        if (vt <= at) {
            const bool big = s.resizeAt >= 0 && frameIndex >= s.resizeAt;
            // The width still matches the first size just once, so the frame, converter and pixel
            // buffer are swapped a single time.
            if (big && vf->width == s.width) {
                av_frame_free(&vf);
                vf = av_frame_alloc();
                vf->format = v2.ctx->pix_fmt;
                vf->width = s.width + 16;
                vf->height = s.height + 16;
                check(av_frame_get_buffer(vf, 0), "video frame");
                sws_freeContext(sws);
                sws = sws_getContext(vf->width, vf->height, AV_PIX_FMT_RGBA, vf->width, vf->height,
                                     AVPixelFormat(vf->format), SWS_BILINEAR, nullptr, nullptr, nullptr);
                // The colour settings belong to the converter, so the new one needs them again.
                toYuv709(sws);
                rgba.assign(std::size_t(vf->width) * vf->height * 4 + kPad, 0);
            }
            const int w = vf->width, h = vf->height;
            const auto c = indexColour(frameIndex);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
                    // The marker fills the top left corner, a quarter of the width and height,
                    // which lets a test tell which way up a picture is.
                    const bool mark = x < w / 4 && y < h / 4;
                    const auto& col = mark ? kMarker : c;
                    p[0] = col[0], p[1] = col[1], p[2] = col[2], p[3] = 255;
                }
            // The encoder may still hold the previous picture's buffer; this gives the frame its
            // own copy before it is overwritten.
            check(av_frame_make_writable(vf), "writable");
            const std::uint8_t* src[1] = {rgba.data()};
            const int stride[1] = {w * 4};
            sws_scale(sws, src, stride, 0, h, vf->data, vf->linesize);
            // At 30 fps and a 40 ms start, frame 2 gets 120 + 200 = 320 ticks of 1/3000 s.
            vf->pts = std::int64_t(s.videoStartMs) * vden / 1000 + std::int64_t(frameIndex) * vden / s.fps;
            drain(big ? v2 : v, m.oc, vf, vden / s.fps);
            ++frameIndex;
        } else {
            // The unref at the end of this branch clears the frame, so its fields are set afresh
            // every time.
            af->format = AV_SAMPLE_FMT_FLTP;
            af->sample_rate = s.sampleRate;
            av_channel_layout_copy(&af->ch_layout, &a.ctx->ch_layout);
            af->nb_samples = a.ctx->frame_size;
            check(av_frame_get_buffer(af, 0), "audio frame");
            for (int ch = 0; ch < s.channels; ++ch) {
                auto* out = reinterpret_cast<float*>(af->data[ch]);
                // The phase follows the running sample count, so the tone continues without a jump
                // between frames.
                for (int i = 0; i < af->nb_samples; ++i)
                    out[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(audioNext + i) / s.sampleRate));
            }
            af->pts = audioNext;
            audioNext += af->nb_samples;
            drain(a, m.oc, af, a.ctx->frame_size);
            av_frame_unref(af);
        }
    }
    // Encoders may hold back packets, so they are flushed before the trailer. The first video
    // encoder goes before the second because its frames are earlier in the shared stream.
    if (s.video) drain(v, m.oc, nullptr, vden / s.fps);
    if (v2.ctx) drain(v2, m.oc, nullptr, vden / s.fps);
    if (s.audio) drain(a, m.oc, nullptr, a.ctx->frame_size);
    check(av_write_trailer(m.oc), "trailer");
    sws_freeContext(sws);
    av_frame_free(&vf);
    av_frame_free(&af);
}

}  // namespace

// Turns an exception into a recorded test failure and returns normally, so the calling test
// carries on.
void makeClip(const std::string& path, const ClipSpec& clipShape) {
    try {
        makeClipOrThrow(path, clipShape);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "could not make " << path << ": " << e.what();
    }
}

// Writes the number in base 5 with red as the lowest digit. Frame 38 has digits 3, 2, 1 and
// becomes 168, 120, 72.
std::array<std::uint8_t, 3> indexColour(int i) {
    return {std::uint8_t(kLevels[i % 5]), std::uint8_t(kLevels[(i / 5) % 5]), std::uint8_t(kLevels[(i / 25) % 5])};
}

// Reverses indexColour() by rounding each channel to its nearest level. Pixel 165, 124, 70 gives 3
// + 2 * 5 + 1 * 25 = 38. A channel more than 16 away from a level gives -1, so a blended colour is
// not taken for a frame.
int colourIndex(const std::uint8_t* rgb) {
    int out = 0, weight = 1;
    for (int c = 0; c < 3; ++c, weight *= 5) {
        const int level = int(std::lround((rgb[c] - 24) / 48.0));
        if (level < 0 || level > 4 || std::abs(rgb[c] - kLevels[level]) > 16) return -1;
        out += level * weight;
    }
    return out;
}

bool isMarker(const std::uint8_t* rgb) {
    return std::abs(rgb[0] - kMarker[0]) < 24 && std::abs(rgb[1] - kMarker[1]) < 24 && std::abs(rgb[2] - kMarker[2]) < 24;
}

DecodedClip decodeAll(const std::string& path) {
    DecodedClip out;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    avformat_find_stream_info(ic, nullptr);
    const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = ic->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dc, st->codecpar);
    avcodec_open2(dc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    SwsContext* sws = nullptr;
    // Collects the frames the decoder has ready, and is used both after each packet read and for
    // the final flush.
    auto take = [&] {
        while (avcodec_receive_frame(dc, f) == 0) {
            // Reuses the converter while size and format stay the same, and replaces it when the
            // picture size changes within the clip.
            sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), f->color_range == AVCOL_RANGE_JPEG,
                                     sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
            // Room for the converter's vector code to write past the last row.
            std::vector<std::uint8_t> px(std::size_t(f->width) * f->height * 4 + kPad);
            std::uint8_t* dst[1] = {px.data()};
            const int stride[1] = {f->width * 4};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
            // Cuts the padding off, so the image gets exactly width * height * 4 bytes.
            px.resize(px.size() - kPad);
            out.frames.emplace_back(f->width, f->height, std::move(px), qlcore::sRGB());
            out.times.push_back(double(f->best_effort_timestamp) * av_q2d(st->time_base));
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == vi) avcodec_send_packet(dc, pkt);
        av_packet_unref(pkt);
        take();
    }
    // A null packet makes the decoder give up the frames it was still holding.
    avcodec_send_packet(dc, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avformat_close_input(&ic);
    return out;
}

// With packets set, the output is limited to the first video stream.
nlohmann::json ffprobe(const std::string& path, bool packets) {
    std::string cmd = "ffprobe -v error -print_format json -show_streams -show_format ";
    if (packets) cmd += "-select_streams v:0 -show_packets ";
    cmd += "'" + path + "' 2>/dev/null";   // scratch paths hold no quotes
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
    // Text that does not parse gives a discarded JSON value instead of an exception.
    return nlohmann::json::parse(text, nullptr, false);
}

// Accepts a JSON number or a number written as text, and gives NAN for other types. Parsing stops
// at the first character that does not fit, so "30/1" gives 30, and text with no leading number
// leaves NAN in place.
double number(const nlohmann::json& text) {
    if (text.is_number()) return text.get<double>();
    if (!text.is_string()) return NAN;
    const std::string& s = text.get_ref<const std::string&>();
    double v = NAN;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

}  // namespace qltest
