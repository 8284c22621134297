// The movie writer of a video job: it converts, encodes and muxes on a thread of its own behind a
// bounded queue, so "ready for more data" and a stalled encoder are real.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "QLCore/Compositing/Video/VideoReader.hpp"

struct SwrContext;
struct AVAudioFifo;

namespace qlcore {

struct VideoSettings {
    VideoPreset preset;
    std::int64_t width = 0, height = 0;
    double expectedFPS = 30;
    double quality = 0.85;   // web and hevc only
    // With a background (RGBA, width × height), appended pixel buffers hold only the region
    // (even origin and size) and every frame is the background elsewhere: what does not change
    // is converted for the encoder once. Without one, buffers hold whole frames.
    std::shared_ptr<const RGBAImage> background;
    std::int64_t regionX = 0, regionY = 0, regionW = 0, regionH = 0;
    // The bytes of one appended pixel buffer.
    std::size_t bufferBytes() const { return std::size_t(background ? regionW * regionH : width * height) * 4; }
};

// Host RGBA frames handed from the GPU to the writer; recycled through the writer's pool.
using PixelBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

class VideoWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    VideoWriter(std::string path, VideoPreset preset);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Whether the encoder opens with these settings.
    bool canApply(const VideoSettings& settings) const;
    void setVideo(const VideoSettings& settings) { settings_ = settings; }
    // AAC, stereo, 48000 Hz, 192000 bit/s; false when the encoder refuses.
    bool addAudio();
    void setTimeScales(std::int32_t video, std::int32_t movie) { videoScale_ = video, movieScale_ = movie; }
    // Creates the file (never over an existing one), opens the encoders, writes the header and
    // starts the writer thread.
    bool startWriting();

    PixelBuffer pixelBuffer();
    bool videoReady() const;
    bool audioReady() const;
    // Blocks until the writer can take video (when video is set) or audio (when audio is set),
    // stops writing, or timeout passes; false when the timeout passed first.
    bool waitUntilReady(bool video, bool audio, std::chrono::milliseconds timeout) const;
    bool appendVideo(PixelBuffer pixels, const MediaTime& pts, const MediaTime& duration);
    bool appendAudio(const AudioSample& sample, const MediaTime& pts);
    void markVideoFinished();
    void markAudioFinished();
    void startSession(const MediaTime& t) { sessionStart_ = t; }
    void endSession(const MediaTime& t);
    // Finishes the movie on the writer thread and then calls done there.
    void finishWriting(std::function<void()> done);
    void cancelWriting();

    Status status() const;
    std::optional<std::string> error() const;
    std::int64_t appendedVideoFrames() const;
    // Whether startWriting created the output file (so only that file is ever deleted).
    bool createdFile() const { return created_; }

private:
    bool created_ = false;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    VideoPreset preset_;
    VideoSettings settings_;
    std::int32_t videoScale_ = 0, movieScale_ = 0;
    MediaTime sessionStart_ = MediaTime::zero();
    MediaTime sessionEnd_;
};

// Deletes what is at path only when it is a regular file (never a folder, never recursively).
void unlinkRegularFile(const std::string& path);

}  // namespace qlcore
