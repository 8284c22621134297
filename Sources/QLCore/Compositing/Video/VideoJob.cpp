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
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Compositing/Video/VideoReader.hpp"
#include "QLCore/Compositing/Video/VideoWriter.hpp"

namespace qlcore {

std::int64_t appendedVideoFrames(const VideoWriter& writer) { return writer.appendedVideoFrames(); }

namespace {

const char* const kUnsupportedTiming = "The clip has unsupported timing.";
constexpr double kStallSeconds = 30;
constexpr std::size_t kReadAhead = 3;   // decoded and converted frames waiting for the device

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

struct Pending {
    PixelBuffer pixels;
    MediaTime pts, duration;
    std::shared_ptr<VideoSample> keep;
    // Last, so it is destroyed first: a dropped frame's GPU work is waited for before the buffer
    // it copies into is released.
    GPUBatch batch;
};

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
    std::optional<Pending> pending;
    struct CleanUp {
        std::function<void()> run;
        ~CleanUp() { run(); }
    } cleanUp{[&] {
        reader.cancelReading();
        if (finished) return;
        pending.reset();   // waits for its GPU work; never appended
        writer.cancelWriting();
        if (writer.createdFile()) unlinkRegularFile(output);
    }};
    if (!reading) throw QLError::message("could not read the clip: " + reader.error().value_or("unknown"));

    std::shared_ptr<VideoSample> lookahead = reader.nextVideo();
    const bool hadFirst = bool(lookahead);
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

    // ---- The frame pump ----
    std::int64_t framesWritten = 0;
    MediaTime lastAppended = MediaTime::zero();
    std::shared_ptr<VideoSample> current;
    std::int64_t outputIndex = 0;
    bool videoDone = false, audioDone = !hasAudio, audioTurn = false, writingStarted = false, cancelSeen = false;
    std::optional<std::string> failure;
    double lastProgress = uptime();
    // One source texture and one drawing serve every frame: the queue runs batches in order, so a
    // frame's upload waits for the last frame's passes, and its composite for the last read-back.
    // The drawing keeps the last frame, so only what the new frame changes is drawn again.
    GPUTexture source, drawing;
    std::shared_ptr<VideoSample> drawn;   // the frame the drawing holds
    const GPUBuffer regionPhoto = plan->regionPhoto(region);

    const auto cancelError = [&] { return QLError::busy("stopped after " + std::to_string(framesWritten) + " frames"); };
    const auto failureExit = [&]() -> QLError {
        if (cancelSeen) return cancelError();
        return QLError::message(failure.value_or("unknown"));
    };
    const auto endTime = [&] { return maxFrames ? lastAppended + nominal : clipEnd - firstTime; };
    const auto next = [&] { return reader.nextVideo(); };

    const auto flush = [&]() -> bool {
        if (!pending) return true;
        Pending p = std::move(*pending);
        pending.reset();
        try {
            p.batch.wait();
        } catch (const std::exception& e) {
            failure = e.what();   // "GPU error: …"
            return false;
        }
        if (!writer.appendVideo(p.pixels, p.pts, p.duration)) {
            failure = writer.error().value_or("the encoder refused a timed frame");
            return false;
        }
        lastAppended = p.pts;
        ++framesWritten;
        if (framesWritten == 1 || framesWritten % 10 == 0) progress(framesWritten, target);
        return true;
    };

    const auto endOfVideo = [&] {
        if (reader.status() == VideoReader::Status::failed) failure = reader.error().value_or("the clip could not be decoded");
        else flush();
        writer.markVideoFinished();
        videoDone = true;
    };

    // Composites one decoded frame into a fresh encoder buffer; the previous frame is appended
    // while this one's GPU work runs.
    const auto frameStep = [&](std::shared_ptr<VideoSample> sample, const MediaTime& pts, const MediaTime& duration) {
        if (!sample->frame) return;
        if (!writingStarted) {
            writer.startSession(MediaTime::zero());
            writingStarted = true;
        }
        if (!sample->picture) {
            failure = sample->pictureError.value_or("could not convert a frame of the clip");
            throw failureExit();
        }
        const RGBAImage& picture = *sample->picture;
        if (picture.width != plan->srcW() || picture.height != plan->srcH()) {
            failure = "the clip's frames change size";
            throw failureExit();
        }
        PixelBuffer pixels = writer.pixelBuffer();
        try {
            if (!source.pixels) source = gpu.texture(int(plan->srcW()), int(plan->srcH()));
            if (!drawing.pixels) drawing = gpu.texture(int(region.w), int(region.h));
        } catch (const QLError&) {
            pixels.reset();
        }
        if (!pixels) {
            failure = "could not allocate a frame for the encoder";
            throw failureExit();
        }
        GPUBatch batch(gpu);
        try {
            std::optional<FrameChanges> changes;
            if (drawn) changes = FrameChanges::between(*drawn->picture, picture);
            drawn.reset();   // until this frame is drawn, the drawing holds no known frame
            if (!changes) batch.write(source, picture);
            else   // the texture holds the last frame: only rows with changes go up
                for (const auto& [y0, y1] : changes->changedRows()) batch.writeRows(source, picture, y0, y1);
            plan->encodeRegion(batch, source, regionPhoto, region, drawing, changes ? &*changes : nullptr);
            batch.read(drawing.pixels, pixels->data(), pixels->size());
            batch.commit();
            drawn = sample;
        } catch (const std::exception& e) {
            // Nothing half-drawn goes out: the frame fails the job.
            failure = e.what();
            throw failureExit();
        }
        if (!flush()) {
            try {
                batch.wait();
            } catch (const std::exception&) {
            }
            throw failureExit();
        }
        pending = Pending{std::move(pixels), pts, duration, std::move(sample), std::move(batch)};
        audioTurn = true;
    };

    const auto videoStepSource = [&] {
        if (maxFrames && framesWritten + (pending ? 1 : 0) >= target) {
            flush();
            writer.markVideoFinished();
            videoDone = true;
            return;
        }
        std::shared_ptr<VideoSample> cur = lookahead ? std::move(lookahead) : next();
        if (!cur) {
            endOfVideo();
            return;
        }
        lookahead = next();
        const MediaTime pts = cur->pts - firstTime;
        MediaTime duration = cur->duration;
        if (!duration.isNumeric() || !(duration > MediaTime::zero()))
            duration = (lookahead ? lookahead->pts : clipEnd) - cur->pts;
        frameStep(std::move(cur), pts, duration);
    };

    const auto videoStepRetimed = [&] {
        if (!current) {
            current = lookahead ? std::move(lookahead) : next();
            if (!current) {
                endOfVideo();
                return;
            }
            lookahead = next();
        }
        const MediaTime t(outputIndex, rate);
        const MediaTime limit = clipEnd - firstTime;
        if (t >= limit) {
            endOfVideo();
            return;
        }
        while (lookahead) {
            if (lookahead->pts - firstTime > t) break;
            if (cancelled()) {
                cancelSeen = true;
                endOfVideo();
                return;
            }
            current = std::move(lookahead);
            lookahead = next();
        }
        ++outputIndex;
        const MediaTime duration = minTime(MediaTime(1, rate), limit - t);
        frameStep(current, t, duration);
    };

    const auto endAudio = [&] {
        if (reader.status() == VideoReader::Status::failed) failure = reader.error().value_or("the audio could not be decoded");
        writer.markAudioFinished();
        audioDone = true;
    };

    // True when it did something.
    const auto audioStep = [&]() -> bool {
        if (videoDone && !writingStarted) {
            writer.markAudioFinished();
            audioDone = true;
            return true;
        }
        if (!videoDone && !audioTurn) return false;
        if (!writer.audioReady()) {
            audioTurn = true;
            return false;
        }
        std::shared_ptr<AudioSample> s = reader.nextAudio();
        if (!s || !hadFirst) {
            endAudio();
            return true;
        }
        const std::optional<AudioSample> trimmed = trimAudioSample(*s, firstTime);
        if (!trimmed) {
            audioTurn = true;
            return true;   // wholly before the video: dropped
        }
        const MediaTime r = trimmed->pts - firstTime;
        if (videoDone && r >= endTime()) {
            writer.markAudioFinished();
            audioDone = true;
            return true;
        }
        if (!writer.appendAudio(*trimmed, r)) {
            failure = writer.error().value_or("the encoder refused audio");
            throw failureExit();
        }
        audioTurn = true;
        return true;
    };

    while (!(videoDone && audioDone)) {
        if (cancelled()) throw cancelError();
        const auto ws = writer.status();
        if (ws == VideoWriter::Status::failed || ws == VideoWriter::Status::cancelled) {
            failure = writer.error().value_or("the encoder stopped unexpectedly");
            throw failureExit();
        }
        const auto rs = reader.status();
        if (rs == VideoReader::Status::failed || rs == VideoReader::Status::cancelled) {
            failure = reader.error().value_or("the clip reader stopped unexpectedly");
            throw failureExit();
        }
        bool did = false;
        if (!videoDone && writer.videoReady()) {
            // Every video step composites, skips or ends a frame.
            if (retimed) videoStepRetimed();
            else videoStepSource();
            did = true;
        }
        if (failure) throw failureExit();
        if (hasAudio && !audioDone && audioStep()) did = true;
        if (failure) throw failureExit();
        if (did) {
            lastProgress = uptime();
        } else if (uptime() - lastProgress > kStallSeconds) {
            failure = "the encoder stopped making progress";
            throw failureExit();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (cancelSeen) throw cancelError();
    if (failure) throw failureExit();

    // ---- Finishing ----
    if (framesWritten == 0) throw QLError::message("no frames could be read from " + video);
    const MediaTime end = endTime();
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
        if (cancelled()) throw cancelError();
        if (uptime() - lastProgress > kStallSeconds) throw QLError::message("the encoder did not finish");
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
