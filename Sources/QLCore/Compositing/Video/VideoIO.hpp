// The streaming reader and the movie writer of a video job. The reader decodes the clip's video
// and audio through two demuxers of their own; the writer converts, encodes and muxes on a thread
// of its own behind a bounded queue, so "ready for more data" and a stalled encoder are real.
#pragma once

#include <atomic>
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

#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Compositing/Video/VideoMedia.hpp"

struct SwrContext;
struct AVAudioFifo;

namespace qlcore {

using FrameRef = std::shared_ptr<AVFrame>;
FrameRef shareFrame(media::FramePtr frame);

// One decoded picture of the clip (converted to upright RGBA when it is composited).
struct VideoSample {
    FrameRef frame;
    MediaTime pts;
    MediaTime duration;   // invalid when the stream gives none
    // Read ahead (VideoReader::readAhead): the upright picture, or why it could not be made.
    std::shared_ptr<const RGBAImage> picture;
    std::optional<std::string> pictureError;
};

// One decoded run of audio frames at the stream's own rate and layout.
struct AudioSample {
    FrameRef frame;
    MediaTime pts;        // at the sample rate's scale
};

// The part of the buffer at or after start, the buffer itself, or nothing when it lies wholly
// before start. Throws QLError::message.
std::optional<AudioSample> trimAudioSample(const AudioSample& sample, const MediaTime& start);

class VideoReader {
public:
    enum class Status { unknown, reading, completed, failed, cancelled };

    // Opens the clip's video track (errors pass on).
    explicit VideoReader(const std::string& path);
    ~VideoReader();
    // Frames presented before start are decoded and dropped.
    void setStart(const MediaTime& start) { start_ = start; }
    // Opens the first audio track on a demuxer of its own; false when there is none usable.
    bool addAudio();
    bool hasAudio() const { return bool(audioDecoder_); }
    // The audio track's range (start, duration); invalid times when the container gives none.
    std::pair<MediaTime, MediaTime> audioRange() const;
    bool startReading();
    // From here on the video is decoded and converted on a thread of the reader's own, up to
    // `depth` samples ahead, so nextVideo() hands over samples with their pictures. The audio
    // may still be read on the calling thread meanwhile. Call after startReading.
    void readAhead(std::size_t depth);

    std::shared_ptr<VideoSample> nextVideo();
    std::shared_ptr<AudioSample> nextAudio();
    // Not while reading ahead: the conversion then belongs to the reader's thread.
    RGBAImage picture(const VideoSample& sample);
    // Into a picture of the caller's, reusing its pixels (see PictureConverter::convert).
    void picture(const VideoSample& sample, RGBAImage& into);

    // Stops reading (and the thread reading ahead, which it waits for).
    void cancelReading();
    Status status() const { return status_.load(); }
    std::optional<std::string> error() const;

    const media::VideoTrack& track() const { return track_; }
    const media::Upright& upright() const { return upright_; }

private:
    struct Ahead;
    void fail(const std::string& what, int code);
    // Moves from reading to `to` unless another state came first; true when it did.
    bool finish(Status to);
    std::shared_ptr<VideoSample> decodeVideo();
    void stopReadingAhead();

    std::string path_;
    media::Asset asset_;
    media::VideoTrack track_;
    media::Upright upright_;
    std::unique_ptr<media::Decoder> decoder_;
    media::PictureConverter converter_;
    std::unique_ptr<media::Asset> audioAsset_;
    std::unique_ptr<media::Decoder> audioDecoder_;
    std::optional<MediaTime> start_;
    // The video and the audio may be read on two threads: the states they share are atomic or
    // behind the lock.
    std::atomic<bool> videoEnded_{false}, audioEnded_{false};
    std::atomic<Status> status_{Status::unknown};
    mutable std::mutex stateLock_;
    std::optional<std::string> error_;
    std::unique_ptr<Ahead> ahead_;
};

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
