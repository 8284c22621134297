/*
 * Recognises video paths, probes clips, extracts single frames, and converts a job's preset and
 * frame rate to and from their outside forms. readFrame() turns an index into a time using the
 * probe's rate, and frameAt() opens the clip afresh, seeks and decodes forward until it passes
 * that time. The probe's frame count is an estimate from rate and duration, so frames are chosen
 * by timestamp rather than by counting. Preset and rate parsing is independent of the decoding.
 */
#include "QLCore/Compositing/Video/Video.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "QLCore/Compositing/Video/VideoMedia.hpp"

namespace qlcore {

using namespace media;

const std::unordered_set<std::string>& VIDEO_EXT() {
    static const std::unordered_set<std::string> set{"mp4", "mov", "m4v", "webm", "avi", "mkv"};
    return set;
}

bool isVideo(std::string_view path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // An empty extension and a lone dot both stop here, before the dot is erased.
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return VIDEO_EXT().count(ext) != 0;
}

namespace {

VideoProbe probeAsset(const Asset& asset) {
    const VideoTrack track = videoTrack(asset);
    const Upright up = uprightSize(track);
    VideoProbe p;
    p.width = up.width;
    p.height = up.height;
    AVRational r = track.stream->avg_frame_rate;
    // The average rate is preferred; the stream's other rate steps in when the average is missing
    // or not positive.
    if (r.num <= 0 || r.den <= 0) r = track.stream->r_frame_rate;
    // The nominal rate is single precision, as the track reports it.
    const float nominal = r.num > 0 && r.den > 0 ? float(av_q2d(r)) : 0.0f;
    // A rate outside 0.1 to 240 is replaced by 30, which also keeps later divisions by fps away
    // from zero.
    p.fps = nominal >= 0.1f && nominal <= 240.0f ? double(nominal) : 30.0;
    const AVFormatContext* ctx = asset.ctx();
    const double d = ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0 ? double(ctx->duration) / AV_TIME_BASE : 0;
    p.duration = std::isfinite(d) ? d : 0;
    p.hasAudio = audioTrack(asset).stream != nullptr;
    // 29.97 fps over 10 seconds gives 299.7, so 300 frames. An unknown duration gives 1, and
    // readFrame() then clamps every index to 0.
    p.frames = std::max<std::int64_t>(1, std::int64_t(std::round(p.fps * p.duration)));
    return p;
}

// The picture shown at time t: the last frame presented at or before t, the first frame when t
// comes before every frame, the last when it lies beyond them. Nothing when no frame decodes.
std::optional<RGBAImage> frameAt(const std::string& path, const MediaTime& t, bool seek) {
    Asset asset(path);
    const VideoTrack track = videoTrack(asset);
    const Transform transform = uprightSize(track).transform;
    // One thread: a frame-threaded decoder holds back a frame per thread, so reading one frame
    // would decode as many.
    Decoder decoder(track, 1);
    const bool seeked = seek && decoder.seek(t);
    // best keeps the latest accepted picture while frame receives the next, so the answer is still
    // at hand once a later frame shows that t has been passed.
    FramePtr best, frame = makeFrame();
    for (;;) {
        const int r = decoder.next(frame.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            // A decoding error after at least one picture ends the search with that picture; only
            // an error before any is thrown.
            if (best) break;
            throw MediaError("the clip could not be decoded: " + errorText(r));
        }
        const MediaTime pts = streamTime(frame->best_effort_timestamp, track.stream->time_base);
        // A frame without a usable timestamp does not count as after t, so it is accepted as a
        // candidate.
        const bool after = pts.isNumeric() && pts > t;
        if (after && best) break;
        // Without an earlier picture the right frame may lie before the seek point, so the search
        // restarts from the beginning. Passing false limits this to one restart.
        if (after && seeked) return frameAt(path, t, false);   // the seek landed past t
        std::swap(best, frame);
        if (after) break;   // t comes before every frame: the first one
        // After the swap, frame holds the previous best, whose buffers are released for reuse, or
        // null on the first pass, when a new one is made.
        if (frame) av_frame_unref(frame.get());
        else frame = makeFrame();
    }
    if (!best) return std::nullopt;
    PictureConverter converter;
    return converter.convert(*best, transform);
}

}  // namespace

VideoProbe probeVideo(const std::string& path) { return probeAsset(Asset(path)); }

RGBAImage readFrame(const std::string& path, std::int64_t index) { return readFrame(path, index, probeVideo(path)); }

RGBAImage readFrame(const std::string& path, std::int64_t index, const VideoProbe& probe) {
    // Taking the maximum last sends negative indexes to 0 even if the probe holds no frames.
    const std::int64_t i = std::max<std::int64_t>(0, std::min(index, probe.frames - 1));
    // The middle of the frame's nominal interval.
    if (auto image = frameAt(path, MediaTime::fromSeconds((double(i) + 0.5) / probe.fps, 600000), true))
        return *image;
    // The second attempt aims half a frame before the clip's end, or at 0 when the duration is
    // unknown or shorter than that.
    if (auto image = frameAt(path, MediaTime::fromSeconds(std::max(probe.duration - 0.5 / probe.fps, 0.0), 600000), true))
        return *image;
    throw MediaError("no frame could be decoded from the clip");
}

std::optional<VideoPreset> VideoPreset::make(std::string_view raw) {
    if (raw == "web") return VideoPreset(web);
    if (raw == "prores") return VideoPreset(prores);
    if (raw == "hevc") return VideoPreset(hevc);
    return std::nullopt;
}

const char* VideoPreset::rawValue() const {
    switch (value) {
        case prores: return "prores";
        case hevc: return "hevc";
        default: return "web";
    }
}

std::optional<VideoOutputFPS> VideoOutputFPS::make(std::int64_t raw) {
    if (raw == 0) return VideoOutputFPS(source);
    if (raw == 30) return VideoOutputFPS(fps30);
    if (raw == 60) return VideoOutputFPS(fps60);
    return std::nullopt;
}

VideoOutputFPS VideoOutputFPS::parse(const nlohmann::json* value) {
    // Only an absent value means source; a JSON null is not a number and is refused below.
    if (!value) return source;
    const QLError invalid = QLError::message("Choose Source, 30 fps or 60 fps.");
    if (!value->is_number()) throw invalid;   // Booleans are not numbers here
    const double d = value->get<double>();
    // The range is checked before the cast, which is undefined outside it. The upper bound is
    // excluded because 2^63 is one past the largest 64-bit integer. 30.0 passes as 30, while 29.97
    // is refused.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        throw invalid;
    if (auto fps = make(std::int64_t(d))) return *fps;
    throw invalid;
}

nlohmann::json VideoOutputFPS::fields(double sourceFPS) const {
    // A 24 fps clip written at 30 reports source_fps 24, both output rates 30 and "constant"; with
    // source, all three rates are 24.
    const double out = value == source ? sourceFPS : double(int(value));
    return {{"requested_output_fps", int(value)},
            {"source_fps", sourceFPS},
            {"output_fps", out},
            {"fps", out},
            {"timestamp_mode", value == source ? "source" : "constant"}};
}

}  // namespace qlcore
