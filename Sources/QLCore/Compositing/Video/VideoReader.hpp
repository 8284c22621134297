// The streaming reader of a video job: it decodes the clip's video and audio through two demuxers
// of their own, and may convert the pictures ahead on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "QLCore/Compositing/Video/FrameChanges.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Compositing/Video/VideoMedia.hpp"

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
    // Read ahead: the place in the clip's decoded pictures (from 1), and the blocks in which the
    // picture differs from the one placed just before it (none for the first).
    std::uint64_t index = 0;
    std::shared_ptr<const FrameChanges> changes;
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
    // From here on the video is decoded and converted on threads of the reader's own, up to
    // `depth` samples ahead (and one more on its way), so nextVideo() hands over samples with
    // their pictures and their changes from the picture before. The audio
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

}  // namespace qlcore
