// The media-library layer under the video operations: hardened opening of a clip, its first video
// track and upright size, decoding, and conversion of decoded pictures to upright RGBA. Included
// only by the video sources; nothing here leaks into public headers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Video/MediaTime.hpp"

namespace qlcore::media {

std::string errorText(int code);
// Lowers the libraries' log level to errors, once per process.
void quietLogs();

struct FormatFree { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct CodecFree { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameFree { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwsFree { void operator()(SwsContext* c) const { sws_freeContext(c); } };
using FormatPtr = std::unique_ptr<AVFormatContext, FormatFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

FramePtr makeFrame();

// Spare bytes after a picture that the libraries' vector code reads or writes past its last row.
inline constexpr std::size_t kPicturePadding = 256;

// One opened clip (the asset). Only local files are read: the path goes through the file protocol
// alone and only the movie, Matroska/WebM and AVI demuxers may claim it, so a playlist or concat
// script dressed as a movie cannot pull in other files or the network. Throws MediaError.
class Asset {
public:
    explicit Asset(const std::string& path);
    AVFormatContext* ctx() const { return ctx_.get(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    FormatPtr ctx_;
};

// A track's preferred transform reduced to its quarter turn and mirroring: upright pixel =
// (a·x + c·y, b·x + d·y) moved to start at 0, each entry −1, 0 or 1.
struct Transform {
    int a = 1, b = 0, c = 0, d = 1;
    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
    bool swapsSides() const { return a == 0; }
};

struct VideoTrack {
    AVFormatContext* ctx = nullptr;
    AVStream* stream = nullptr;
    int index = -1;
};

// The first video stream that is not cover art. Throws QLError "that file has no video track".
VideoTrack videoTrack(const Asset& asset);
// The first audio stream, or nothing (index −1).
VideoTrack audioTrack(const Asset& asset);

struct Upright {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Transform transform;
};
Upright uprightSize(const VideoTrack& track);

// A stream timestamp as an exact time (invalid for AV_NOPTS_VALUE).
MediaTime streamTime(std::int64_t ts, AVRational timeBase);
// An exact time in a stream's time base, rounded down.
std::int64_t toStreamTime(const MediaTime& t, AVRational timeBase);

// Decodes one stream of an asset, packet by packet.
class Decoder {
public:
    // Throws MediaError when no decoder opens.
    explicit Decoder(const VideoTrack& track, int threads = 0);
    // 0: a frame; AVERROR_EOF: the end; another negative code: a read or decode failure.
    int next(AVFrame* out);
    // Moves to the key frame at or before t; returns false when the container cannot seek.
    bool seek(const MediaTime& t);
    AVCodecContext* codec() const { return codec_.get(); }
    const VideoTrack& track() const { return track_; }

private:
    VideoTrack track_;
    CodecPtr codec_;
    PacketPtr packet_;
    bool drained_ = false;
};

// Converts decoded pictures to upright 8-bit RGBA with the stream's matrix and range (BT.709
// when the stream names none). One thread: the library's sliced conversion gives pictures that
// differ from run to run near the slice edges, and every frame of a movie must be reproducible.
class PictureConverter {
public:
    PictureConverter() = default;
    // Throws MediaError when the picture cannot be converted.
    RGBAImage convert(const AVFrame& frame, const Transform& transform);
    // The same into `into`, whose pixels are reused when it has the upright size and holds them
    // alone: a movie's frames are converted without allocating.
    void convert(const AVFrame& frame, const Transform& transform, RGBAImage& into);

private:
    std::vector<std::uint8_t> natural_;   // a turned picture before it is turned
    SwsPtr sws_;
    std::array<int, 6> key_{};
};

// Writes the BT.709 limited-range YUV of a w × h block of RGBA pixels (rows `stride` bytes
// apart) into a yuv420p or yuv422p10le picture at pixel (x, y): luma per pixel, chroma from the
// mean of each 2 × 2 (4:2:0) or 2 × 1 (4:2:2) block. A block with even origin and size therefore
// converts exactly as it does inside a whole frame. Throws MediaError for another format or an
// odd or outside block.
void rgbaToYuv(const std::uint8_t* rgba, std::ptrdiff_t stride, int w, int h, AVFrame& dst, int x, int y);

// Places the natural-size RGBA pixels upright.
RGBAImage applyTransform(const std::uint8_t* rgba, std::int64_t w, std::int64_t h, const Transform& t);
// The same into out, which holds w × h pixels.
void applyTransform(const std::uint8_t* rgba, std::int64_t w, std::int64_t h, const Transform& t, std::uint8_t* out);

}  // namespace qlcore::media
