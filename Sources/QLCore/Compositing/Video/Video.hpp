// Video files: which paths are videos, what a clip holds, single upright frames, and the output
// presets and frame rates of a video job.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

// A failure of the media libraries (a file that does not open, a stream that does not decode),
// with their own description.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& text) : std::runtime_error(text) {}
};

// The accepted file extensions, lower case.
const std::unordered_set<std::string>& VIDEO_EXT();
// The lower-cased extension of the path's last component is in VIDEO_EXT.
bool isVideo(std::string_view path);

struct VideoProbe {
    std::int64_t frames = 1;   // at least 1
    double fps = 30;
    std::int64_t width = 0;    // upright, after the track's rotation
    std::int64_t height = 0;
    double duration = 0;       // seconds; 0 when the file gives no finite duration
    bool hasAudio = false;
    bool operator==(const VideoProbe&) const = default;
};

// Throws QLError::message("that file has no video track") or MediaError.
VideoProbe probeVideo(const std::string& path);
// The frame shown at the middle of frame index's nominal interval (index clamped to the clip),
// upright, sRGB, opaque. Throws like probeVideo, or MediaError when no frame decodes.
RGBAImage readFrame(const std::string& path, std::int64_t index);
// The same with the clip's probe already made.
RGBAImage readFrame(const std::string& path, std::int64_t index, const VideoProbe& probe);

// Container and codec of a job's movie.
struct VideoPreset {
    enum Value { web, prores, hevc };
    Value value = web;
    constexpr VideoPreset(Value v = web) : value(v) {}
    // Exactly "web", "prores" or "hevc"; anything else gives nothing.
    static std::optional<VideoPreset> make(std::string_view rawValue);
    const char* rawValue() const;
    constexpr operator Value() const { return value; }
};

// Keep the source timing, or write a constant 30 or 60 frames per second.
struct VideoOutputFPS {
    enum Value { source = 0, fps30 = 30, fps60 = 60 };
    Value value = source;
    constexpr VideoOutputFPS(Value v = source) : value(v) {}
    // 0, 30 and 60; any other integer gives nothing.
    static std::optional<VideoOutputFPS> make(std::int64_t rawValue);
    // The request's value (nullptr when absent). Throws QLError::message("Choose Source, 30 fps or 60 fps.").
    static VideoOutputFPS parse(const nlohmann::json* value);
    int rawValue() const { return int(value); }
    // "requested_output_fps", "source_fps", "output_fps", "fps", "timestamp_mode".
    nlohmann::json fields(double sourceFPS) const;
    constexpr operator Value() const { return value; }
};

}  // namespace qlcore
