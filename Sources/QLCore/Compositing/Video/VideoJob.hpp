// The video compositing job: every frame of a screen recording composited into one photograph
// with one plan and one grade, encoded with the recording's audio into a movie.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Video/MediaTime.hpp"
#include "QLCore/Compositing/Params.hpp"
#include "QLCore/Compositing/Video/Video.hpp"

namespace qlcore {

class VideoReader;
class VideoWriter;
// Frames the writer has accepted so far (for a prepare hook that watches a run).
std::int64_t appendedVideoFrames(const VideoWriter& writer);

class VideoJob {
public:
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
    using Cancelled = std::function<bool()>;
    using Prepare = std::function<void(VideoReader& reader, VideoWriter& writer)>;

    VideoJob(RGBAImage photo, std::string video, std::vector<Point> corners, ComposeParams params, std::string output,
             VideoPreset preset, std::int64_t fitFrame, std::int64_t startFrame, std::optional<std::int64_t> maxFrames,
             VideoOutputFPS outputFPS);

    // Runs on the calling thread until the movie is finished or the job fails; progress and
    // cancelled are called on that thread. Throws QLError (busy "stopped after N frames" when
    // cancelled), MediaError or the error of a called operation; a failed run leaves no file.
    nlohmann::json runEncoding(const Progress& progress, const Cancelled& cancelled, const Prepare& prepare = {}) const;
    nlohmann::json run(const Progress& progress, const Cancelled& cancelled) const {
        return runEncoding(progress, cancelled);
    }

    const RGBAImage photo;
    const std::string video;
    const std::vector<Point> corners;
    const ComposeParams params;
    const std::string output;
    const VideoPreset preset;
    const std::int64_t fitFrame;
    const std::int64_t startFrame;
    const std::optional<std::int64_t> maxFrames;
    const VideoOutputFPS outputFPS;
};

struct VideoTimingScales {
    std::int32_t video = 0;
    std::int32_t movie = 0;
};
// The time scales of the video track and of the movie that make every written time exact.
// Throws QLError::message.
VideoTimingScales videoTimingScales(std::int32_t sourceScale, VideoOutputFPS outputFPS, const MediaTime& duration,
                                    const std::optional<MediaTime>& audioStart, const std::optional<MediaTime>& audioEnd);

// "QL_H264_QUALITY" read as a decimal number and clamped to 0.1 … 1; 0.85 when unset or unreadable.
double videoQuality();
// "H.264", "ProRes 422 HQ", "HEVC".
const char* encoderLabel(VideoPreset preset);

}  // namespace qlcore
