/*
 * Opens a clip with FFmpeg, decodes one of its streams frame by frame, and converts pictures both
 * ways: decoded frames to upright RGBA, and RGBA blocks to the YUV planes an encoder takes. An
 * Asset owns the format context, while a VideoTrack and the Decoder built on it only borrow its
 * pointers, so the asset has to outlive them. A Decoder discards the packets of other streams it
 * reads from that context, so two streams decoded side by side need an Asset each.
 * PictureConverter applies the transform found by uprightSize after the colour conversion.
 */
#include "QLCore/Compositing/Video/VideoMedia.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>

#include "QLCore/Compositing/Video/Video.hpp"

namespace qlcore::media {

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

FramePtr makeFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw MediaError("out of memory");
    return f;
}

void quietLogs() {
    // The libraries' progress chatter (encoder statistics, probe notes) is not for the user.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

Asset::Asset(const std::string& path) : path_(path) {
    quietLogs();
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) throw MediaError("out of memory");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", "mov,mp4,matroska,webm,avi", 0);
    // "file:" keeps a colon in the path from naming another protocol.
    const int r = avformat_open_input(&ctx, ("file:" + path).c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) throw MediaError("could not open the clip: " + errorText(r));   // ctx is freed
    // Owned from here on: when the probing below throws, the member's destructor closes the input.
    ctx_.reset(ctx);
    const int info = avformat_find_stream_info(ctx, nullptr);
    if (info < 0) throw MediaError("could not read the clip's streams: " + errorText(info));
}

namespace {

// Without a match the result still carries the context, with a null stream and index −1;
// videoTrack turns that into an error, while audioTrack passes it on for its caller to test.
VideoTrack firstOf(const Asset& asset, AVMediaType type) {
    AVFormatContext* ctx = asset.ctx();
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* s = ctx->streams[i];
        if (s->codecpar->codec_type != type) continue;
        // An attached picture (cover art) is a still, not a track of the movie.
        if (type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        return {ctx, s, int(i)};
    }
    return {ctx, nullptr, -1};
}

int sign(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

VideoTrack videoTrack(const Asset& asset) {
    VideoTrack t = firstOf(asset, AVMEDIA_TYPE_VIDEO);
    if (!t.stream) throw QLError::message("that file has no video track");
    return t;
}

VideoTrack audioTrack(const Asset& asset) { return firstOf(asset, AVMEDIA_TYPE_AUDIO); }

Upright uprightSize(const VideoTrack& track) {
    Upright u;
    u.width = track.stream->codecpar->width;
    u.height = track.stream->codecpar->height;
    const auto* m = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(track.stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (m) {
        // Entries in 16.16 fixed point; x' = a·x + c·y + tx, y' = b·x + d·y + ty. A matrix with
        // scaling or shear keeps only its nearest quarter turn and mirroring.
        const double a = m[0], b = m[1], c = m[3], d = m[4];
        Transform t;
        // The larger pair of entries decides between a straight and a turned picture. With a = d =
        // 0, b = 65536 and c = −65536 the second branch gives {0, 1, −1, 0}, and a 1920 × 1080
        // track reports 1080 × 1920. A zero entry in the chosen pair counts as 1, so no axis
        // collapses. The translation is left unread because applyTransform works out its own
        // offset.
        if (std::abs(a) + std::abs(d) >= std::abs(b) + std::abs(c)) {
            t = {sign(a) ? sign(a) : 1, 0, 0, sign(d) ? sign(d) : 1};
        } else {
            t = {0, sign(b) ? sign(b) : 1, sign(c) ? sign(c) : 1, 0};
        }
        u.transform = t;
        if (t.swapsSides()) std::swap(u.width, u.height);
    }
    return u;
}

MediaTime streamTime(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return MediaTime::invalid();
    return MediaTime(ts * tb.num, tb.den);
}

// The products are taken in 128 bits because a time value times a denominator can exceed 64. Both
// tb.num and the time's scale have to be positive, since together they form the divisor.
std::int64_t toStreamTime(const MediaTime& t, AVRational tb) {
    // floor(t × den / (num × timescale))
    const __int128 n = __int128(t.value) * tb.den, d = __int128(tb.num) * t.timescale;
    __int128 q = n / d;
    // Integer division cuts toward zero, which is upward for negative values. For −1/30 s in a
    // 1/1000 base, −1000 / 30 gives −33 with a remainder, and this step makes it −34.
    if (n % d != 0 && n < 0) q -= 1;
    return std::int64_t(q);
}

Decoder::Decoder(const VideoTrack& track, int threads) : track_(track), packet_(av_packet_alloc()) {
    const AVCodec* codec = avcodec_find_decoder(track.stream->codecpar->codec_id);
    if (!codec) throw MediaError("the clip's codec is not supported");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || !packet_) throw MediaError("out of memory");
    int r = avcodec_parameters_to_context(codec_.get(), track.stream->codecpar);
    if (r >= 0) {
        // The thread count and packet time base have to be in place before avcodec_open2; a count
        // of 0 leaves the number of threads to the library.
        codec_->thread_count = threads;
        codec_->pkt_timebase = track.stream->time_base;
        r = avcodec_open2(codec_.get(), codec, nullptr);
    }
    if (r < 0) throw MediaError("could not open the clip's decoder: " + errorText(r));
}

// Asks the decoder for a finished frame first and feeds it a packet only when it reports EAGAIN,
// since one packet may yield no frame or several. `out` holds a picture only when 0 is returned.
int Decoder::next(AVFrame* out) {
    for (;;) {
        int r = avcodec_receive_frame(codec_.get(), out);
        if (r == 0 || r == AVERROR_EOF) return r;
        if (r != AVERROR(EAGAIN)) return r;
        if (drained_) return AVERROR_EOF;
        r = av_read_frame(track_.ctx, packet_.get());
        if (r == AVERROR_EOF) {
            drained_ = true;
            // The null packet starts draining: frames the decoder held back for reordering or
            // threading come out on the following passes, and then it reports the end.
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (r < 0) return r;
        if (packet_->stream_index == track_.index) r = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (r < 0 && r != AVERROR(EAGAIN)) return r;
    }
}

bool Decoder::seek(const MediaTime& t) {
    if (av_seek_frame(track_.ctx, track_.index, toStreamTime(t, track_.stream->time_base), AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    // Frames buffered before the jump must not surface after it. Flushing also ends draining, so a
    // clip read to its end can be read again. The first frames delivered may still precede t, and
    // the caller has to drop them.
    avcodec_flush_buffers(codec_.get());
    drained_ = false;
    return true;
}

namespace {

int swsMatrix(AVColorSpace cs) {
    switch (cs) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: return SWS_CS_ITU709;
    }
}

// The full-range "J" formats are their plain twins with the range set.
AVPixelFormat plainFormat(AVPixelFormat f, bool& full) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P: full = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: full = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: full = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: full = true; return AV_PIX_FMT_YUV440P;
        default: return f;
    }
}

// Release callback for a buffer reference whose memory belongs to a std::vector, which frees it
// itself.
void noFree(void*, std::uint8_t*) {}

}  // namespace

namespace {

// Opaque whatever the converter left in the fourth byte. The inner loop has a fixed length so
// that the compiler vectorises it at the default optimisation level; one pixel a store cost as
// much as the conversion itself.
void opaque(std::uint8_t* rgba, std::size_t pixels) {
    constexpr std::size_t kRun = 16;
    auto* words = reinterpret_cast<std::uint32_t*>(rgba);
    std::size_t i = 0;
    for (; i + kRun <= pixels; i += kRun)
        for (std::size_t k = 0; k < kRun; ++k) words[i + k] |= 0xFF000000u;
    // The rest, fewer than 16 pixels: of 1000, the runs above cover 992 and this loop the last 8.
    for (; i < pixels; ++i) words[i] |= 0xFF000000u;
}

}  // namespace

RGBAImage PictureConverter::convert(const AVFrame& frame, const Transform& transform) {
    RGBAImage out;
    convert(frame, transform, out);
    return out;
}

void PictureConverter::convert(const AVFrame& frame, const Transform& transform, RGBAImage& into) {
    const int w = frame.width, h = frame.height;
    if (w < 1 || h < 1 || std::int64_t(w) * h > kMaxImagePixels) throw MediaError("the clip's picture size is not supported");
    bool full = frame.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat fmt = plainFormat(AVPixelFormat(frame.format), full);
    const int matrix = swsMatrix(frame.colorspace);
    // The properties of the frame that the conversion context is built from. While they match, the
    // context is reused; a clip that changes size, format, matrix or range midway gets a new one.
    const std::array<int, 6> key{w, h, int(fmt), matrix, full ? 1 : 0, 1};
    if (!sws_ || key != key_) {
        sws_.reset(sws_alloc_context());
        if (!sws_) throw MediaError("out of memory");
        av_opt_set_int(sws_.get(), "srcw", w, 0);
        av_opt_set_int(sws_.get(), "srch", h, 0);
        av_opt_set_int(sws_.get(), "src_format", fmt, 0);
        av_opt_set_int(sws_.get(), "dstw", w, 0);
        av_opt_set_int(sws_.get(), "dsth", h, 0);
        av_opt_set_int(sws_.get(), "dst_format", AV_PIX_FMT_RGBA, 0);
        av_opt_set_int(sws_.get(), "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(sws_.get(), "threads", 1, 0);
        if (sws_init_context(sws_.get(), nullptr, nullptr) < 0) {
            // key_ still describes the previous context, so an uninitialised one left here would
            // be used for a later frame that matches it.
            sws_.reset();
            throw MediaError("the clip's pixel format is not supported");
        }
        const int* coeffs = sws_getCoefficients(matrix);
        // The source keeps its own matrix and range, and the output is full-range RGB. The last
        // three values are neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed
        // point.
        sws_setColorspaceDetails(sws_.get(), coeffs, full ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                                 1 << 16, 1 << 16);
        key_ = key;
    }
    const std::int64_t ow = transform.swapsSides() ? h : w, oh = transform.swapsSides() ? w : h;
    const std::size_t n = std::size_t(w) * std::size_t(h) * 4;
    if (into.width != ow || into.height != oh || into.byteCount() != n) into = RGBAImage(ow, oh, {}, sRGB());
    std::vector<std::uint8_t>& upright = into.mutablePixels();   // a copy only when still shared
    // The converter's vector code may write a little past the last row: leave it room. Growing
    // the capacity once keeps the pixels where they are from then on.
    std::vector<std::uint8_t>& px = transform.isIdentity() ? upright : natural_;
    if (px.capacity() < n + kPicturePadding) {
        // Emptied first so that the reallocation has no old pixels to copy. For 1920 × 1080, n is
        // 8,294,400 bytes and the capacity at least 256 more.
        px.clear();
        px.reserve(n + kPicturePadding);
    }
    px.resize(n);
    upright.resize(n);
    FramePtr dst = makeFrame();
    FramePtr src = makeFrame();
    if (av_frame_ref(src.get(), &frame) < 0) throw MediaError("out of memory");
    src->format = fmt;
    dst->format = AV_PIX_FMT_RGBA;
    dst->width = w;
    dst->height = h;
    dst->data[0] = px.data();
    dst->linesize[0] = w * 4;
    // Without a buffer reference the scaler would allocate planes of its own instead of filling
    // px. The stated size includes the padding, which lies beyond the vector's size but within its
    // capacity.
    dst->buf[0] = av_buffer_create(px.data(), int(n + kPicturePadding), noFree, nullptr, 0);
    if (!dst->buf[0]) throw MediaError("out of memory");
    const int r = sws_scale_frame(sws_.get(), dst.get(), src.get());
    if (r < 0) throw MediaError("could not convert a frame of the clip: " + errorText(r));
    opaque(px.data(), n / 4);
    if (!transform.isIdentity()) applyTransform(px.data(), w, h, transform, upright.data());
}

RGBAImage applyTransform(const std::uint8_t* rgba, std::int64_t w, std::int64_t h, const Transform& t) {
    std::vector<std::uint8_t> out(std::size_t(w * h) * 4);
    applyTransform(rgba, w, h, t, out.data());
    return RGBAImage(t.swapsSides() ? h : w, t.swapsSides() ? w : h, std::move(out), sRGB());
}

void applyTransform(const std::uint8_t* rgba, std::int64_t w, std::int64_t h, const Transform& t, std::uint8_t* out) {
    const std::int64_t ow = t.swapsSides() ? h : w;
    // Shifts the result so that its smallest coordinate is 0. For {0, 1, −1, 0} on a 4 × 3
    // picture, ox is 2 and oy is 0: pixel (0, 0) lands at (2, 0) and pixel (3, 2) at (0, 3),
    // opposite corners of a 3 × 4 picture.
    const std::int64_t ox = -(std::min<std::int64_t>(0, t.a * (w - 1)) + std::min<std::int64_t>(0, t.c * (h - 1)));
    const std::int64_t oy = -(std::min<std::int64_t>(0, t.b * (w - 1)) + std::min<std::int64_t>(0, t.d * (h - 1)));
    const auto* src = reinterpret_cast<const std::uint32_t*>(rgba);
    auto* dst = reinterpret_cast<std::uint32_t*>(out);
    // Tiles keep both the reads and the scattered writes of a quarter turn in cache.
    constexpr std::int64_t T = 64;
    for (std::int64_t ty = 0; ty < h; ty += T)
        for (std::int64_t tx = 0; tx < w; tx += T)
            for (std::int64_t y = ty; y < std::min(h, ty + T); ++y)
                for (std::int64_t x = tx; x < std::min(w, tx + T); ++x) {
                    // No two source pixels share a target, so every pixel of out is written and it
                    // needs no clearing beforehand. It must not overlap rgba, or pixels not yet
                    // read would be overwritten.
                    const std::int64_t X = t.a * x + t.c * y + ox, Y = t.b * x + t.d * y + oy;
                    dst[Y * ow + X] = src[y * w + x];
                }
}

namespace {

// BT.709 coefficients in 16.16 fixed point, scaled to the limited range (219 or 876 levels of
// luma, 224 or 896 of chroma over 255); each chroma row sums to zero so greys stay neutral.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr int fix(double v) { return v >= 0 ? int(v * 65536 + 0.5) : -int(-v * 65536 + 0.5); }

struct YuvCoefficients {
    int yr, yg, yb, ur, ug, ub, vr, vg, vb, yOffset, cOffset;
};

constexpr YuvCoefficients coefficients(int bits) {
    const int k = 1 << (bits - 8);
    const double ys = 219.0 * k / 255, cs = 224.0 * k / 255;
    YuvCoefficients c{};
    c.yr = fix(ys * kKr);
    c.yb = fix(ys * kKb);
    // Green takes the remainder so that the three weights add up to exactly fix(ys). At 8 bits
    // they are 11966, 40254 and 4064, together 56284; white then comes to 219 above the offset,
    // which is 235.
    c.yg = fix(ys) - c.yr - c.yb;
    c.ur = fix(-cs * kKr / (2 * (1 - kKb)));
    c.ug = fix(-cs * kKg / (2 * (1 - kKb)));
    c.ub = -c.ur - c.ug;
    c.vg = fix(-cs * kKg / (2 * (1 - kKr)));
    c.vb = fix(-cs * kKb / (2 * (1 - kKr)));
    c.vr = -c.vg - c.vb;
    c.yOffset = 16 * k;
    c.cOffset = 128 * k;
    return c;
}

// One converted value from weighted sums of n pixels (n = 1, 2 or 4), rounded to nearest.
template <int Shift>
inline int level(int offset, int weighted) {
    // Adding half a unit before the shift rounds to nearest for negative sums too, since the shift
    // rounds down: −0.75 × 65536 becomes −0.25 × 65536 and shifts to −1.
    return offset + ((weighted + (1 << (Shift - 1))) >> Shift);
}

// 10-bit samples are stored as native 16-bit words: the format is little-endian.
static_assert(std::endian::native == std::endian::little);

template <class T, int Bits, int Rows>
void convertBlocks(const std::uint8_t* rgba, std::ptrdiff_t stride, int w, int h, AVFrame& f, int x, int y) {
    constexpr YuvCoefficients c = coefficients(Bits);
    constexpr int cShift = 16 + (Rows == 2 ? 2 : 1);   // 4 or 2 pixels per chroma sample
    for (int j = 0; j < h; j += Rows) {
        const std::uint8_t* rows[2] = {rgba + j * stride, rgba + (j + Rows - 1) * stride};
        // Line sizes count bytes, so the row is found before the cast, and x is added after it in
        // samples; at 10 bits, x = 2 moves 4 bytes.
        T* luma[2] = {reinterpret_cast<T*>(f.data[0] + (y + j) * f.linesize[0]) + x,
                      reinterpret_cast<T*>(f.data[0] + (y + j + Rows - 1) * f.linesize[0]) + x};
        const int cy = Rows == 2 ? (y + j) / 2 : y + j;
        T* u = reinterpret_cast<T*>(f.data[1] + cy * f.linesize[1]) + x / 2;
        T* v = reinterpret_cast<T*>(f.data[2] + cy * f.linesize[2]) + x / 2;
        for (int i = 0; i < w; i += 2) {
            int sr = 0, sg = 0, sb = 0;
            for (int r = 0; r < Rows; ++r)
                for (int k = 0; k < 2; ++k) {
                    const std::uint8_t* p = rows[r] + (i + k) * 4;
                    sr += p[0], sg += p[1], sb += p[2];
                    luma[r][i + k] = T(level<16>(c.yOffset, c.yr * p[0] + c.yg * p[1] + c.yb * p[2]));
                }
            u[i / 2] = T(level<cShift>(c.cOffset, c.ur * sr + c.ug * sg + c.ub * sb));
            v[i / 2] = T(level<cShift>(c.cOffset, c.vr * sr + c.vg * sg + c.vb * sb));
        }
    }
}

}  // namespace

void rgbaToYuv(const std::uint8_t* rgba, std::ptrdiff_t stride, int w, int h, AVFrame& dst, int x, int y) {
    const bool is420 = dst.format == AV_PIX_FMT_YUV420P, is422 = dst.format == AV_PIX_FMT_YUV422P10LE;
    if (!is420 && !is422) throw MediaError("the encoder's pixel format is not supported");
    // Or-ing a pair tests both numbers for oddness at once: x = 4 with w = 6 passes, x = 3 does
    // not. Rows may be odd for 4:2:2, where each has its own chroma. An empty block passes and
    // writes nothing.
    if (w < 0 || h < 0 || x < 0 || y < 0 || x + w > dst.width || y + h > dst.height || (x | w) % 2 != 0 ||
        (is420 && (y | h) % 2 != 0))
        throw MediaError("the converted block lies outside the picture or off the chroma grid");
    if (is420) convertBlocks<std::uint8_t, 8, 2>(rgba, stride, w, h, dst, x, y);
    else convertBlocks<std::uint16_t, 10, 1>(rgba, stride, w, h, dst, x, y);
}

}  // namespace qlcore::media
