#include "QLCore/Compositing/Video/VideoJob.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Grade.hpp"
#include "QLCore/Compositing/HostPool.hpp"
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Compositing/Video/VideoReader.hpp"
#include "QLCore/Compositing/Video/VideoWriter.hpp"

namespace qlcore {

std::int64_t appendedVideoFrames(const VideoWriter& writer) { return writer.appendedVideoFrames(); }

namespace {

const char* const kUnsupportedTiming = "The clip has unsupported timing.";
constexpr double kStallSeconds = 30;
constexpr std::size_t kReadAhead = 2;   // decoded and converted frames waiting for the device
// How long the pump sleeps on the writer at most before it looks at the cancel flag again.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

double uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t commonScale(std::int64_t a, std::int64_t b) {
    if (a < 1 || b < 1) throw QLError::message(kUnsupportedTiming);
    const std::int64_t l = a / std::gcd(a, b) * b;
    if (l > 2147483647) throw QLError::message("The clip\u2019s timing precision cannot represent the selected frame rate.");
    return l;
}

std::int64_t reducedScale(const MediaTime& t) {
    if (!t.isNumeric() || t.timescale < 1) throw QLError::message(kUnsupportedTiming);
    return t.reducedScale();
}

const char* componentName(VideoPreset p) {
    switch (p.value) {
        case VideoPreset::prores: return "prores_ks";
        case VideoPreset::hevc: return "libx265";
        default: return "libx264";
    }
}

// The render window widened to the chroma grid (even origin and end) inside the ow × oh frame.
Win evenRegion(const Win& w, std::int64_t ow, std::int64_t oh) {
    const std::int64_t even = ~std::int64_t(1);
    const std::int64_t x0 = w.x0 & even, y0 = w.y0 & even;
    const std::int64_t x1 = std::min(ow, (w.x0 + w.w + 1) & even), y1 = std::min(oh, (w.y0 + w.h + 1) & even);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The photo in an ow × oh frame, its last column and row repeated as the composite repeats them.
RGBAImage paddedPhoto(const RGBAImage& photo, std::int64_t ow, std::int64_t oh) {
    if (ow == photo.width && oh == photo.height) return photo;
    std::vector<std::uint8_t> px(std::size_t(ow * oh) * 4);
    const auto* src = reinterpret_cast<const std::uint32_t*>(photo.data());
    auto* dst = reinterpret_cast<std::uint32_t*>(px.data());
    for (std::int64_t y = 0; y < oh; ++y) {
        const std::uint32_t* row = src + std::min(y, photo.height - 1) * photo.width;
        for (std::int64_t x = 0; x < ow; ++x) dst[y * ow + x] = row[std::min(x, photo.width - 1)];
    }
    return RGBAImage(ow, oh, std::move(px), photo.colorSpace);
}

// ---- The frame pump ----
//
// One run's frames go from the reader to the writer through five stages, all driven from the
// job's thread:
//   read       the reader's thread decodes the clip and converts each frame to upright RGBA,
//              a few samples ahead; the pump picks the sample each output frame shows (the
//              source's own timing, or retimed to a constant rate);
//   prescale   one GPU batch per frame uploads the rows that changed since the last frame and
//   composite  runs the plan's prescale and region composite into the drawing, which is read
//              back into a buffer of the writer's;
//   convert    while that batch runs, the frame before it (in flight) is waited for and converted
//   append     to the encoder's format on this thread, then queued for the encoder's thread.
// The audio is appended between video frames. When neither side can go on, the pump sleeps on
// the writer's condition until the encoder takes something.
class FramePump {
public:
    // What the preparation hands over.
    struct Setup {
        GPU& gpu;
        VideoReader& reader;
        VideoWriter& writer;
        const Plan& plan;
        Win region;                            // the composited part of every frame
        std::shared_ptr<VideoSample> first;    // the first decoded sample, if any
        MediaTime firstTime;                   // every output time is measured from it
        MediaTime clipEnd;
        std::int64_t target = 0;               // frames the run expects: every progress report's total
        std::int32_t rate = 0;                 // a constant output rate, or 0 for the source's timing
        std::optional<std::int64_t> maxFrames;
        MediaTime nominal;                     // one frame at the clip's rate
        bool hasAudio = false;
    };

    FramePump(Setup setup, const VideoJob::Progress& progress, const VideoJob::Cancelled& cancelled)
        : s_(std::move(setup)), progress_(progress), cancelled_(cancelled), lookahead_(std::move(s_.first)),
          hadFirst_(bool(lookahead_)), audioDone_(!s_.hasAudio), regionPhoto_(s_.plan.regionPhoto(s_.region)) {}

    // Until the video and the audio are done. Throws the cancellation or the failure.
    void run();

    std::int64_t framesWritten() const { return framesWritten_; }
    // A preview ends one nominal frame after its last frame, anything else where the clip ends.
    MediaTime endTime() const { return s_.maxFrames ? lastAppended_ + s_.nominal : s_.clipEnd - s_.firstTime; }
    // When a pass last did something (the stall watch of the finishing goes on from there).
    double lastProgress() const { return lastProgress_; }
    QLError cancelError() const { return QLError::busy("stopped after " + std::to_string(framesWritten_) + " frames"); }

private:
    // A composited frame whose GPU work may still run: the next frame's flush appends it.
    struct InFlight {
        PixelBuffer pixels;
        MediaTime pts, duration;
        std::shared_ptr<VideoSample> keep;
        // Last, so it is destroyed first: a dropped frame's GPU work is waited for before the
        // buffer it copies into is released.
        GPUBatch batch;
    };

    // read
    std::shared_ptr<VideoSample> read() { return s_.reader.nextVideo(); }
    // Every video step composites, skips or ends a frame.
    void videoStep() { s_.rate ? retimedStep() : sourceStep(); }
    void sourceStep();
    void retimedStep();
    void endOfVideo();
    // prescale and composite; then the last frame's convert and append
    void composite(std::shared_ptr<VideoSample> sample, const MediaTime& pts, const MediaTime& duration);
    // convert and append the frame in flight; false (with the failure set) when that fails
    bool flush();
    // True when it did something.
    bool audioStep();
    void endAudio();

    [[noreturn]] void fail(std::string why) {
        failure_ = std::move(why);
        throw failureExit();
    }
    QLError failureExit() const {
        if (cancelSeen_) return cancelError();
        return QLError::message(failure_.value_or("unknown"));
    }

    Setup s_;
    const VideoJob::Progress& progress_;
    const VideoJob::Cancelled& cancelled_;
    std::shared_ptr<VideoSample> lookahead_;   // the sample after the current one
    std::shared_ptr<VideoSample> current_;     // retimed: the sample the output shows now
    const bool hadFirst_;
    std::int64_t outputIndex_ = 0;             // retimed: the next output frame
    std::int64_t framesWritten_ = 0;
    MediaTime lastAppended_ = MediaTime::zero();
    bool videoDone_ = false, audioDone_, audioTurn_ = false, writingStarted_ = false, cancelSeen_ = false;
    std::optional<std::string> failure_;
    double lastProgress_ = uptime();
    // One source texture and one drawing serve every frame: the queue runs batches in order, so a
    // frame's upload waits for the last frame's passes, and its composite for the last read-back.
    // The drawing keeps the last frame, so only what the new frame changes is drawn again.
    GPUTexture source_, drawing_;
    std::shared_ptr<VideoSample> drawn_;   // the frame the drawing holds
    // Changed rows this close are sent in one copy: each copy is a command of its own, and one
    // command costs this device about as long as copying a few megabytes.
    const std::int64_t joinRows_ = (std::int64_t(2) << 20) / std::max<std::int64_t>(s_.plan.srcW() * 4, 1);
    const GPUBuffer regionPhoto_;
    std::optional<InFlight> inFlight_;     // last: destroyed first
};

void FramePump::run() {
    VideoWriter& writer = s_.writer;
    VideoReader& reader = s_.reader;
    while (!(videoDone_ && audioDone_)) {
        if (cancelled_()) throw cancelError();
        const auto ws = writer.status();
        if (ws == VideoWriter::Status::failed || ws == VideoWriter::Status::cancelled)
            fail(writer.error().value_or("the encoder stopped unexpectedly"));
        const auto rs = reader.status();
        if (rs == VideoReader::Status::failed || rs == VideoReader::Status::cancelled)
            fail(reader.error().value_or("the clip reader stopped unexpectedly"));
        bool did = false;
        if (!videoDone_ && writer.videoReady()) {
            videoStep();
            did = true;
        }
        if (failure_) throw failureExit();
        if (s_.hasAudio && !audioDone_ && audioStep()) did = true;
        if (failure_) throw failureExit();
        if (did) {
            lastProgress_ = uptime();
            continue;
        }
        if (uptime() - lastProgress_ > kStallSeconds) fail("the encoder stopped making progress");
        // Neither side can go on until the encoder takes something (or the watch above is due).
        const bool wantsAudio = s_.hasAudio && !audioDone_ && (videoDone_ || audioTurn_);
        writer.waitUntilReady(!videoDone_, wantsAudio, kWaitSlice);
    }
    if (cancelSeen_) throw cancelError();
    if (failure_) throw failureExit();
}

void FramePump::sourceStep() {
    if (s_.maxFrames && framesWritten_ + (inFlight_ ? 1 : 0) >= s_.target) {
        flush();
        s_.writer.markVideoFinished();
        videoDone_ = true;
        return;
    }
    std::shared_ptr<VideoSample> cur = lookahead_ ? std::move(lookahead_) : read();
    if (!cur) {
        endOfVideo();
        return;
    }
    lookahead_ = read();
    const MediaTime pts = cur->pts - s_.firstTime;
    MediaTime duration = cur->duration;
    if (!duration.isNumeric() || !(duration > MediaTime::zero()))
        duration = (lookahead_ ? lookahead_->pts : s_.clipEnd) - cur->pts;
    composite(std::move(cur), pts, duration);
}

// Output frame i is shown at i / rate with the latest source frame at or before that time.
void FramePump::retimedStep() {
    if (!current_) {
        current_ = lookahead_ ? std::move(lookahead_) : read();
        if (!current_) {
            endOfVideo();
            return;
        }
        lookahead_ = read();
    }
    const MediaTime t(outputIndex_, s_.rate);
    const MediaTime limit = s_.clipEnd - s_.firstTime;
    if (t >= limit) {
        endOfVideo();
        return;
    }
    while (lookahead_) {
        if (lookahead_->pts - s_.firstTime > t) break;
        if (cancelled_()) {
            cancelSeen_ = true;
            endOfVideo();
            return;
        }
        current_ = std::move(lookahead_);
        lookahead_ = read();
    }
    ++outputIndex_;
    const MediaTime duration = minTime(MediaTime(1, s_.rate), limit - t);
    composite(current_, t, duration);
}

void FramePump::endOfVideo() {
    if (s_.reader.status() == VideoReader::Status::failed)
        failure_ = s_.reader.error().value_or("the clip could not be decoded");
    else
        flush();
    s_.writer.markVideoFinished();
    videoDone_ = true;
}

// Composites one decoded frame into a fresh encoder buffer; the previous frame is appended
// while this one's GPU work runs.
void FramePump::composite(std::shared_ptr<VideoSample> sample, const MediaTime& pts, const MediaTime& duration) {
    if (!sample->frame) return;
    const Plan& plan = s_.plan;
    const Win& region = s_.region;
    if (!writingStarted_) {
        s_.writer.startSession(MediaTime::zero());
        writingStarted_ = true;
    }
    if (!sample->picture) fail(sample->pictureError.value_or("could not convert a frame of the clip"));
    const RGBAImage& picture = *sample->picture;
    if (picture.width != plan.srcW() || picture.height != plan.srcH()) fail("the clip's frames change size");
    PixelBuffer pixels = s_.writer.pixelBuffer();
    try {
        if (!source_.pixels) source_ = s_.gpu.texture(int(plan.srcW()), int(plan.srcH()));
        if (!drawing_.pixels) drawing_ = s_.gpu.texture(int(region.w), int(region.h));
    } catch (const QLError&) {
        pixels.reset();
    }
    if (!pixels) fail("could not allocate a frame for the encoder");
    GPUBatch batch(s_.gpu);
    try {
        std::optional<FrameChanges> changes;
        if (drawn_) {
            // The reader found the changes from the picture before; any other drawn frame (a
            // retimed walk passed over some) is compared here.
            if (sample->changes && drawn_->index != 0 && drawn_->index + 1 == sample->index) changes = *sample->changes;
            else changes = FrameChanges::between(*drawn_->picture, picture);
        }
        drawn_.reset();   // until this frame is drawn, the drawing holds no known frame
        if (!changes) batch.write(source_, picture);
        else   // the texture holds the last frame: only rows with changes go up
            for (const auto& [y0, y1] : changes->changedRows(joinRows_)) batch.writeRows(source_, picture, y0, y1);
        plan.encodeRegion(batch, source_, regionPhoto_, region, drawing_, changes ? &*changes : nullptr);
        batch.read(drawing_.pixels, pixels->data(), pixels->size());
        batch.commit();
        drawn_ = sample;
    } catch (const std::exception& e) {
        fail(e.what());   // nothing half-drawn goes out: the frame fails the job
    }
    if (!flush()) {
        try {
            batch.wait();
        } catch (const std::exception&) {
        }
        throw failureExit();
    }
    inFlight_ = InFlight{std::move(pixels), pts, duration, std::move(sample), std::move(batch)};
    audioTurn_ = true;
}

bool FramePump::flush() {
    if (!inFlight_) return true;
    InFlight f = std::move(*inFlight_);
    inFlight_.reset();
    try {
        f.batch.wait();
    } catch (const std::exception& e) {
        failure_ = e.what();   // "GPU error: …"
        return false;
    }
    if (!s_.writer.appendVideo(f.pixels, f.pts, f.duration)) {
        failure_ = s_.writer.error().value_or("the encoder refused a timed frame");
        return false;
    }
    lastAppended_ = f.pts;
    ++framesWritten_;
    if (framesWritten_ == 1 || framesWritten_ % 10 == 0) progress_(framesWritten_, s_.target);
    return true;
}

void FramePump::endAudio() {
    if (s_.reader.status() == VideoReader::Status::failed)
        failure_ = s_.reader.error().value_or("the audio could not be decoded");
    s_.writer.markAudioFinished();
    audioDone_ = true;
}

bool FramePump::audioStep() {
    VideoWriter& writer = s_.writer;
    if (videoDone_ && !writingStarted_) {
        writer.markAudioFinished();
        audioDone_ = true;
        return true;
    }
    if (!videoDone_ && !audioTurn_) return false;   // audio waits for the first frame
    if (!writer.audioReady()) {
        audioTurn_ = true;
        return false;
    }
    std::shared_ptr<AudioSample> a = s_.reader.nextAudio();
    if (!a || !hadFirst_) {
        endAudio();
        return true;
    }
    const std::optional<AudioSample> trimmed = trimAudioSample(*a, s_.firstTime);
    if (!trimmed) {
        audioTurn_ = true;
        return true;   // wholly before the video: dropped
    }
    const MediaTime r = trimmed->pts - s_.firstTime;
    if (videoDone_ && r >= endTime()) {
        writer.markAudioFinished();
        audioDone_ = true;
        return true;
    }
    if (!writer.appendAudio(*trimmed, r)) fail(writer.error().value_or("the encoder refused audio"));
    audioTurn_ = true;
    return true;
}

}  // namespace

const char* encoderLabel(VideoPreset p) {
    switch (p.value) {
        case VideoPreset::prores: return "ProRes 422 HQ";
        case VideoPreset::hevc: return "HEVC";
        default: return "H.264";
    }
}

double videoQuality() {
    double q = 0.85;
    if (const char* env = std::getenv("QL_H264_QUALITY")) {
        double v = 0;
        const char* end = env + std::strlen(env);
        const auto r = std::from_chars(env, end, v);
        if (r.ec == std::errc() && r.ptr == end && r.ptr != env) q = v;
    }
    if (std::isnan(q)) return 0.1;
    return std::clamp(q, 0.1, 1.0);
}

VideoTimingScales videoTimingScales(std::int32_t sourceScale, VideoOutputFPS outputFPS, const MediaTime& duration,
                                    const std::optional<MediaTime>& audioStart, const std::optional<MediaTime>& audioEnd) {
    if (sourceScale < 1) throw QLError::message(kUnsupportedTiming);
    const std::int64_t reduced = reducedScale(duration);
    const std::int64_t rate = outputFPS == VideoOutputFPS::source ? sourceScale : std::int64_t(outputFPS.rawValue());
    const std::int64_t video = commonScale(rate, reduced);
    std::int64_t movie = reduced;
    for (const auto* t : {&audioStart, &audioEnd})
        if (*t) movie = commonScale(movie, reducedScale(**t));
    try {
        movie = commonScale(movie, 48000);
    } catch (const QLError&) {
        // Too fine to add the audio rate: the movie keeps what it has.
    }
    return {std::int32_t(video), std::int32_t(movie)};
}

VideoJob::VideoJob(RGBAImage photo_, std::string video_, std::vector<Point> corners_, ComposeParams params_,
                   std::string output_, VideoPreset preset_, std::int64_t fitFrame_, std::int64_t startFrame_,
                   std::optional<std::int64_t> maxFrames_, VideoOutputFPS outputFPS_)
    : photo(std::move(photo_)), video(std::move(video_)), corners(std::move(corners_)), params(std::move(params_)),
      output(std::move(output_)), preset(preset_), fitFrame(fitFrame_), startFrame(startFrame_), maxFrames(maxFrames_),
      outputFPS(outputFPS_) {}

nlohmann::json VideoJob::runEncoding(const Progress& progress, const Cancelled& cancelled, const Prepare& prepare) const {
    const bool retimed = outputFPS != VideoOutputFPS::source;
    if (retimed && (startFrame != 0 || maxFrames))
        throw QLError::message("Frame rate selection applies to full video exports.");
    GPU& gpu = GPU::shared();
    const VideoProbe probe = probeVideo(video);

    // The clip's reader starts first: its decoder takes a while to give its first frame, which it
    // does while the plan is made. Its failures are reported where they would be without that.
    // The writer makes no file before it starts writing.
    VideoWriter writer(output, preset);
    VideoReader reader(video);
    const AVStream* st = reader.track().stream;
    MediaTime clipStart = media::streamTime(st->start_time, st->time_base);
    if (!clipStart.isNumeric()) clipStart = MediaTime::zero();
    MediaTime clipDuration = media::streamTime(st->duration, st->time_base);
    if (!clipDuration.isNumeric()) {
        const AVFormatContext* c = reader.track().ctx;
        if (c->duration != AV_NOPTS_VALUE) {
            const MediaTime formatStart = c->start_time != AV_NOPTS_VALUE ? MediaTime(c->start_time, AV_TIME_BASE) : MediaTime::zero();
            clipDuration = MediaTime(c->duration, AV_TIME_BASE) + formatStart - clipStart;
        }
    }
    const MediaTime clipEnd = clipStart + clipDuration;
    const bool timed = clipEnd.isNumeric() && clipDuration.isNumeric() && clipDuration > MediaTime::zero();
    const std::int32_t naturalScale = st->time_base.den;

    if (startFrame >= 1) {
        double s = (double(startFrame) - 0.5) / probe.fps;
        if (!(s >= 0)) s = 0;
        reader.setStart(MediaTime::fromSeconds(s, 600000));
    }
    std::optional<std::pair<MediaTime, MediaTime>> audioRange;
    if (probe.hasAudio && writer.addAudio() && reader.addAudio()) audioRange = reader.audioRange();
    const bool hasAudio = bool(audioRange);
    const bool reading = reader.startReading();
    // Decoding and conversion run ahead on the reader's thread, beside the device and the encoder.
    if (reading) reader.readAhead(kReadAhead);

    // One plan and one grade for the whole clip, measured on the fitting frame.
    std::unique_ptr<Plan> plan;
    {
        const RGBAImage fit = readFrame(video, fitFrame, probe);
        plan = std::make_unique<Plan>(photo, std::array{fit.width, fit.height}, corners, params);
        GPU::validateTextureSize(fit.width, fit.height);
        const GPUTexture tex = plan->upload(fit);
        plan->bindGrade(tex);
        if (plan->grade()) plan->setGrade(videoGrade(*plan->grade()));
    }
    // The frames need no more plans: the host buffers kept for the next still go back to the
    // system, so the job's peak memory is that of its own work.
    HostPool::clear();

    const std::int64_t ow = photo.width + photo.width % 2, oh = photo.height + photo.height % 2;
    unlinkRegularFile(output);
    VideoSettings settings;
    settings.preset = preset;
    settings.width = ow;
    settings.height = oh;
    settings.expectedFPS = outputFPS == VideoOutputFPS::source ? probe.fps : double(outputFPS.rawValue());
    settings.quality = videoQuality();
    // Only the render window changes from frame to frame: the device composites that region
    // (widened to the chroma grid) and the encoder's picture keeps the photo everywhere else.
    const Win region = evenRegion(plan->win(), ow, oh);
    settings.background = std::make_shared<const RGBAImage>(paddedPhoto(photo, ow, oh));
    settings.regionX = region.x0;
    settings.regionY = region.y0;
    settings.regionW = region.w;
    settings.regionH = region.h;
    if (!writer.canApply(settings))
        throw QLError::message(std::string("this computer cannot encode ") + encoderLabel(preset) + " at " +
                               std::to_string(ow) + "\u00D7" + std::to_string(oh));
    writer.setVideo(settings);
    if (!timed) throw QLError::message(kUnsupportedTiming);


    // From here on every way out cancels the reader, and every way out but a finished movie also
    // cancels the writer and deletes the file it made.
    bool finished = false;
    std::optional<FramePump> pump;
    struct CleanUp {
        std::function<void()> run;
        ~CleanUp() { run(); }
    } cleanUp{[&] {
        reader.cancelReading();
        if (finished) return;
        pump.reset();   // waits for the GPU work of a frame in flight, which is never appended
        writer.cancelWriting();
        if (writer.createdFile()) unlinkRegularFile(output);
    }};
    if (!reading) throw QLError::message("could not read the clip: " + reader.error().value_or("unknown"));

    std::shared_ptr<VideoSample> lookahead = reader.nextVideo();
    const MediaTime firstTime = lookahead ? lookahead->pts : clipStart;
    const MediaTime videoDuration = clipEnd - firstTime;
    std::optional<MediaTime> audioStart, audioEnd;
    if (hasAudio) {
        audioStart = maxTime(audioRange->first - firstTime, MediaTime::zero());
        MediaTime end = audioRange->first + audioRange->second - firstTime;
        audioEnd = end.isNumeric() ? minTime(end, videoDuration) : videoDuration;
    }
    const VideoTimingScales scales = videoTimingScales(naturalScale, outputFPS, videoDuration, audioStart, audioEnd);
    writer.setTimeScales(scales.video, scales.movie);
    if (!writer.startWriting())
        throw QLError::message("could not start the encoder: " + writer.error().value_or("unknown"));

    std::int64_t target = probe.frames;
    if (maxFrames) target = std::min(*maxFrames, std::max<std::int64_t>(probe.frames - startFrame, 1));
    const std::int32_t rate = retimed ? outputFPS.rawValue() : 0;
    if (retimed) target = std::max<std::int64_t>(1, std::int64_t(std::ceil(double(rate) * clipDuration.seconds())));
    const MediaTime nominal = MediaTime::fromSeconds(1.0 / probe.fps, 600000);
    if (prepare) prepare(reader, writer);

    pump.emplace(FramePump::Setup{gpu, reader, writer, *plan, region, std::move(lookahead), firstTime, clipEnd, target, rate,
                                  maxFrames, nominal, hasAudio},
                 progress, cancelled);
    pump->run();
    const std::int64_t framesWritten = pump->framesWritten();

    // ---- Finishing ----
    if (framesWritten == 0) throw QLError::message("no frames could be read from " + video);
    const MediaTime end = pump->endTime();
    writer.endSession(end);
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();   // outlives this frame if the writer signals late
    writer.finishWriting([signal] {
        std::lock_guard<std::mutex> hold(signal->m);
        signal->done = true;
        signal->cv.notify_all();
    });
    for (;;) {
        std::unique_lock<std::mutex> hold(signal->m);
        if (signal->cv.wait_for(hold, std::chrono::milliseconds(100), [&] { return signal->done; })) break;
        hold.unlock();
        if (cancelled()) throw pump->cancelError();
        if (uptime() - pump->lastProgress() > kStallSeconds) throw QLError::message("the encoder did not finish");
    }
    if (writer.status() != VideoWriter::Status::completed) {
        unlinkRegularFile(output);
        throw QLError::message(writer.error().value_or("the encoder did not finish"));
    }
    finished = true;
    progress(framesWritten, framesWritten);

    nlohmann::json summary = {
        {"frames", framesWritten},
        {"source_size", {probe.width, probe.height}},
        {"output_size", {ow, oh}},
        {"preset", preset.rawValue()},
        {"fit_frame", fitFrame},
        {"blend", params.emissive ? "emissive" : "replace"},
        {"reflection", params.reflection},
        {"start_frame", startFrame},
        {"encoder", std::string(encoderLabel(preset)) + " (" + componentName(preset) + ")"},
        {"output_duration", end.seconds()},
    };
    summary.update(outputFPS.fields(probe.fps));
    return summary;
}

}  // namespace qlcore
