// The video job end to end on the real GPU kernels and real FFmpeg encodes, checked against an
// independent decode and ffprobe: re-timing, source timing, previews, presets, audio, cancellation
// and failures; and the exact timing rules underneath.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "QLCore/Compositing/Imaging/ImageTestSupport.hpp"
#include "QLCore/Compositing/Video/VideoReader.hpp"
#include "QLCore/Compositing/Video/VideoWriter.hpp"
#include "QLCore/Compositing/Video/VideoJob.hpp"
#include "QLCore/Support/Clips.hpp"

using namespace qlcore;
using qltest::ClipSpec;

namespace {

// A 161 × 121 photo (odd on both sides) with an upright screen quad around (80, 60).
const std::vector<Point> kQuad{{40, 20}, {120, 20}, {120, 100}, {40, 100}};

// The photo is a flat grey of value 90, so a pixel outside the quad that strays from 90 shows that
// the compositing touched it. The defaults export the whole clip at its own timing.
VideoJob job(const std::string& clip, const std::string& out, VideoPreset preset = VideoPreset::web,
             std::int64_t start = 0, std::optional<std::int64_t> max = std::nullopt,
             VideoOutputFPS fps = VideoOutputFPS::source) {
    return VideoJob(RGBAImage(161, 121, 90), clip, kQuad, ComposeParams(), out, preset, 0, start, max, fps);
}

// Keeps each progress call as a pair of frames done and frames in total, in order of arrival. The
// callback holds a pointer to this object, so a Calls must outlive the run it is handed to.
struct Calls {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    VideoJob::Progress fn() {
        return [this](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); };
    }
};

// The cancellation callback for runs that should finish; one that returns true stops the run.
bool never() { return false; }

// Reads the source frame number back from the colour at (80, 60), the middle of kQuad. The offset
// uses the decoded frame's own width, because the output is 162 wide and not the photo's 161; a
// fixed 161 would drift by one pixel per row.
int centreIndex(const RGBAImage& f) { return qltest::colourIndex(f.data() + (60 * f.width + 80) * 4); }

// Turns a failure into text that can be compared. A QLError gives its own description and, if
// asked, its kind; other standard exceptions get the prefix "other: ", so that a test can tell the
// two apart. kind is left as it was unless a QLError arrives.
std::string errorOf(const std::function<void()>& f, QLError::Kind* kind = nullptr) {
    try {
        f();
    } catch (const QLError& e) {
        if (kind) *kind = e.kind();
        return e.errorDescription();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// Gives the first stream of the type, or null when there is none. The pointer leads into probe, so
// the parsed ffprobe answer has to stay alive while it is used.
const nlohmann::json* streamOf(const nlohmann::json& probe, const char* type) {
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

// The source has 48 frames at 24 fps, which is 2 seconds, so 30 fps has to give 60 frames: some
// source frames are shown twice and none is dropped.
TEST(VideoJob, RetimesRotatedClipWithAudioToThirty) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    clipShape.rotation = 90;
    clipShape.audio = true;
    clipShape.videoStartMs = 10;   // the audio starts 10 ms before the first frame
    qltest::makeClip(dir / "in.mp4", clipShape);
    Calls calls;
    const auto summary =
        job(dir / "in.mp4", dir / "out.mp4", VideoPreset::web, 0, std::nullopt, VideoOutputFPS::fps30).run(calls.fn(), never);

    // Pins the number of keys, so a key added to or lost from the summary is noticed even where
    // its value is not checked below.
    EXPECT_EQ(summary.size(), 15u);
    EXPECT_EQ(summary["frames"], 60);
    // The photo is 161 × 121, and yuv420p shares one colour sample between 2 × 2 pixels, so both
    // sides are rounded up to even numbers.
    EXPECT_EQ(summary["output_size"], nlohmann::json::array({162, 122}));
    // The stored pictures are 64 × 48; the quarter turn swaps the sides before the size is
    // reported.
    EXPECT_EQ(summary["source_size"], nlohmann::json::array({48, 64}));
    EXPECT_EQ(summary["encoder"], "H.264 (libx264)");
    EXPECT_EQ(summary["timestamp_mode"], "constant");
    EXPECT_EQ(summary["output_fps"], 30.0);
    EXPECT_DOUBLE_EQ(summary["output_duration"].get<double>(), 2.0);
    ASSERT_FALSE(calls.progress.empty());
    // Progress counts finished frames, so it starts at 1, and the total is already right on the
    // first call.
    EXPECT_EQ(calls.progress.front(), (std::pair<std::int64_t, std::int64_t>{1, 60}));
    EXPECT_EQ(calls.progress.back(), (std::pair<std::int64_t, std::int64_t>{60, 60}));

    const auto decoded = qltest::decodeAll(dir / "out.mp4");
    ASSERT_EQ(decoded.frames.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i) {
        // Output time starts at 0 with the first picture, although the clip's audio began 10 ms
        // earlier.
        EXPECT_NEAR(decoded.times[i], double(i) / 30, 1e-6) << i;
        // Output frame i shows the source frame current at i/30 s, which is i × 24/30 rounded
        // down. Frame 7 is at 0.233 s and shows source frame 5, which runs from 0.208 s to 0.25 s.
        EXPECT_EQ(centreIndex(decoded.frames[i]), int(i) * 4 / 5) << "output frame " << i;
    }
    // Around the screen every frame is the photo, out to the repeated last row.
    for (std::size_t i : {std::size_t(0), std::size_t(59)})
        for (auto [x, y] : {std::array{2, 2}, {100, 121}, {150, 60}, {80, 110}})
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(decoded.frames[i].data()[(y * 162 + x) * 4 + c], 90, 3) << i << " at " << x << "," << y;
    // Upright: the marker of the stored top-left corner shows at the screen's top right.
    EXPECT_TRUE(qltest::isMarker(decoded.frames[0].data() + (25 * 162 + 115) * 4));

    // The encoded file is also examined by ffprobe, so the stream's codec, colour tags and times
    // are not judged through the test's own decoder alone.
    const auto probe = qltest::ffprobe(dir / "out.mp4");
    const auto* v = streamOf(probe, "video");
    const auto* a = streamOf(probe, "audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["profile"], "High");
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*v)["color_space"], "bt709");
    EXPECT_EQ((*v)["color_primaries"], "bt709");
    EXPECT_EQ((*v)["color_transfer"], "bt709");
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_EQ((*a)["sample_rate"], "48000");
    EXPECT_EQ((*a)["channels"], 2);
    // The 10 ms of sound before the first picture is cut off, so both streams begin together.
    EXPECT_NEAR(qltest::number((*a)["start_time"]), 0.0, 1e-3);
    // An AAC packet holds 1024 samples, or about 21 ms at 48 kHz, so the length can miss 2 seconds
    // by a part of a packet.
    EXPECT_NEAR(qltest::number((*a)["duration"]), 2.0, 0.03);
    EXPECT_NEAR(qltest::number(probe["format"]["duration"]), 2.0, 0.03);
}

// Source timing keeps the spacing of the clip's frames but moves the first exported one to time 0,
// whether it came late in the clip or was chosen as the start of a preview.
TEST(VideoJob, SourceTimingFromALateFirstFrameAndAPreview) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    clipShape.videoStartMs = 500;
    qltest::makeClip(dir / "late.mp4", clipShape);
    Calls calls;
    const auto full = job(dir / "late.mp4", dir / "full.mp4").run(calls.fn(), never);
    EXPECT_EQ(full["frames"], 48);
    EXPECT_EQ(full["timestamp_mode"], "source");
    EXPECT_NEAR(full["output_duration"].get<double>(), 2.0, 1e-9);
    const auto decoded = qltest::decodeAll(dir / "full.mp4");
    ASSERT_EQ(decoded.frames.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        // The half second before the first picture is gone, while the steps of 1/24 s remain.
        EXPECT_NEAR(decoded.times[i], double(i) / 24, 1e-6) << i;
        EXPECT_EQ(centreIndex(decoded.frames[i]), int(i)) << i;
    }

    // A preview from frame 30, ten frames long: it ends one nominal frame after the last.
    qltest::makeClip(dir / "clip.mp4", ClipSpec{});
    // A separate recorder is used, so the 48 calls of the full export do not mix with those of the
    // preview.
    Calls preview;
    const auto p = job(dir / "clip.mp4", dir / "preview.mp4", VideoPreset::web, 30, 10).run(preview.fn(), never);
    EXPECT_EQ(p["frames"], 10);
    EXPECT_EQ(p["start_frame"], 30);
    // From the first frame to the tenth is 9/24 s, and the last frame's own 1/24 s makes 10/24,
    // about 0.417 s.
    EXPECT_NEAR(p["output_duration"].get<double>(), 10.0 / 24, 1e-5);
    // The total is the requested 10, although 18 frames, 30 to 47, are left in the clip from the
    // start frame.
    EXPECT_EQ(preview.progress.front(), (std::pair<std::int64_t, std::int64_t>{1, 10}));
    const auto shown = qltest::decodeAll(dir / "preview.mp4");
    ASSERT_EQ(shown.frames.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(centreIndex(shown.frames[i]), 30 + int(i)) << i;
    // Frame 30 is at 1.25 s in the clip, yet the preview's own timeline begins at 0.
    EXPECT_NEAR(shown.times[0], 0.0, 1e-9);
}

// Each preset is checked both by its stream labels and by decoding the result, since a file can
// carry the right tags and still hold the wrong pictures.
TEST(VideoJob, HevcAndProResPresets) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    clipShape.frames = 12;
    qltest::makeClip(dir / "in.mkv", clipShape);
    // The tag is tested as well as the codec: Apple players expect HEVC in MP4 to be marked hvc1,
    // and apch is the mark of ProRes 422 HQ.
    const struct {
        VideoPreset preset;
        const char* file;
        const char* codec;
        const char* tag;
        const char* pixfmt;
        const char* encoder;
    } cases[] = {
        {VideoPreset::hevc, "out.mp4", "hevc", "hvc1", "yuv420p", "HEVC (libx265)"},
        {VideoPreset::prores, "out.mov", "prores", "apch", "yuv422p10le", "ProRes 422 HQ (prores_ks)"},
    };
    for (const auto& c : cases) {
        const auto summary = job(dir / "in.mkv", dir / c.file, c.preset).run([](auto, auto) {}, never);
        EXPECT_EQ(summary["encoder"], c.encoder);
        EXPECT_EQ(summary["frames"], 12);
        const auto probe = qltest::ffprobe(dir / c.file);
        const auto* v = streamOf(probe, "video");
        ASSERT_TRUE(v) << c.file;
        EXPECT_EQ((*v)["codec_name"], c.codec);
        EXPECT_EQ((*v)["codec_tag_string"], c.tag);
        EXPECT_EQ((*v)["pix_fmt"], c.pixfmt);
        EXPECT_EQ((*v)["color_space"], "bt709");
        const auto decoded = qltest::decodeAll(dir / c.file);
        ASSERT_EQ(decoded.frames.size(), 12u);
        // A frame from the middle shows that the order of frames survived the encoder, which a
        // check of the first frame alone would miss.
        EXPECT_EQ(centreIndex(decoded.frames[7]), 7);
    }
}

// The cases share one output path and run in order, so the file one case leaves, or does not
// leave, is the starting state of the next.
TEST(VideoJob, CancellationAndFailuresLeaveNoFile) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    qltest::makeClip(dir / "in.mp4", clipShape);
    const std::string out = dir / "out.mp4";

    // An older file of that name goes; a cancelled run leaves nothing in its place.
    { std::ofstream(out) << "old"; }
    // Stays null until the hook passed to runEncoding stores the writer. The cancellation callback
    // dereferences it, so the hook has to run before the first check for cancellation.
    const VideoWriter* writer = nullptr;
    QLError::Kind kind{};
    const std::string stopped = errorOf(
        [&] {
            job(dir / "in.mp4", out).runEncoding([](auto, auto) {}, [&] { return appendedVideoFrames(*writer) >= 3; },
                                                 [&](VideoReader&, VideoWriter& w) { writer = &w; });
        },
        &kind);
    // The callback asks for a stop once three frames are appended, and the message counts exactly
    // those three.
    EXPECT_EQ(stopped, "stopped after 3 frames");
    EXPECT_EQ(kind, QLError::Kind::busy);
    EXPECT_FALSE(std::filesystem::exists(out));

    // A run cancelled from the outset still fails with the same wording, with a count of 0, and
    // does not return an empty summary.
    EXPECT_EQ(errorOf([&] { job(dir / "in.mp4", out).run([](auto, auto) {}, [] { return true; }); }),
              "stopped after 0 frames");
    EXPECT_FALSE(std::filesystem::exists(out));

    // A rate with a partial clip is refused before anything is touched, the old file included.
    { std::ofstream(out) << "old"; }
    // The two ways to ask for part of a clip: a start at frame 5 without a limit, and a limit of
    // 10 frames from the beginning.
    for (auto [start, max] : {std::pair<std::int64_t, std::optional<std::int64_t>>{5, std::nullopt}, {0, 10}})
        EXPECT_EQ(errorOf([&] {
                      job(dir / "in.mp4", out, VideoPreset::web, start, max, VideoOutputFPS::fps30).run([](auto, auto) {}, never);
                  }),
                  "Frame rate selection applies to full video exports.");
    EXPECT_TRUE(std::filesystem::exists(out));

    // A preview that starts past the end reads no frames.
    EXPECT_EQ(errorOf([&] { job(dir / "in.mp4", out, VideoPreset::web, 400, 10).run([](auto, auto) {}, never); }),
              "no frames could be read from " + dir / "in.mp4");
    // The old file survived the refusals above but is gone here: this failure is found later,
    // after the output path has been cleared.
    EXPECT_FALSE(std::filesystem::exists(out));

    // A folder at the output path is never removed: the encoder cannot start there.
    std::filesystem::create_directory(dir / "folder.mp4");
    { std::ofstream(dir / "folder.mp4/keep") << "x"; }
    EXPECT_EQ(errorOf([&] { job(dir / "in.mp4", dir / "folder.mp4").run([](auto, auto) {}, never); }),
              "could not start the encoder: " + std::string(std::strerror(EEXIST)));
    EXPECT_TRUE(std::filesystem::exists(dir / "folder.mp4/keep"));

    // A clip whose pictures change size part-way fails the job instead of sending a frame out
    // half drawn.
    ClipSpec resized;
    // Motion JPEG codes each picture by itself, with its own size in its header, so one stream can
    // change size part-way.
    resized.codec = "mjpeg";
    resized.frames = 12;
    resized.resizeAt = 5;
    qltest::makeClip(dir / "resized.mkv", resized);
    EXPECT_EQ(errorOf([&] { job(dir / "resized.mkv", out).run([](auto, auto) {}, never); }),
              "the clip's frames change size");
    EXPECT_FALSE(std::filesystem::exists(out));

    { std::ofstream(dir / "text.mp4") << "no movie\n"; }
    // Finding the prefix at position 0 tests how the text begins, leaving the rest of the message
    // open. The "other: " shows that this failure is not a QLError.
    EXPECT_EQ(errorOf([&] { job(dir / "text.mp4", out).run([](auto, auto) {}, never); }).rfind("other: could not open", 0), 0u);
}

// The video scale is the units per second for frame times and the movie scale covers all the times
// in the file. Both must hold their times exactly, so a scale is built from common multiples and
// refused if it cannot fit.
TEST(VideoTiming, ScalesAndExactTimes) {
    const MediaTime d(900, 600);
    // Source timing keeps the clip's 600 units a second, and 48000 is 80 times 600, so the movie
    // scale needs no refinement.
    EXPECT_EQ(videoTimingScales(600, VideoOutputFPS::source, d, {}, {}).video, 600);
    EXPECT_EQ(videoTimingScales(600, VideoOutputFPS::source, d, {}, {}).movie, 48000);
    // At a fixed rate the scale is the rate itself, which makes each frame exactly one unit long.
    EXPECT_EQ(videoTimingScales(600, VideoOutputFPS::fps30, d, {}, {}).video, 30);
    EXPECT_EQ(videoTimingScales(600, VideoOutputFPS::fps60, d, {}, {}).video, 60);
    // Audio times refine the movie scale: 1/7 s needs 7 units a second.
    EXPECT_EQ(videoTimingScales(600, VideoOutputFPS::source, d, MediaTime(1, 7), MediaTime(3, 2)).movie, 336000);
    // Too fine for the final 48000: the movie keeps its scale.
    EXPECT_EQ(videoTimingScales(1, VideoOutputFPS::source, MediaTime(1, 2147483647), {}, {}).movie, 2147483647);
    // The scale is odd, so adding half seconds needs twice as many units, 4294967294, which is
    // beyond a signed 32-bit number.
    EXPECT_EQ(errorOf([] { videoTimingScales(2147483647, VideoOutputFPS::source, MediaTime(1, 2), {}, {}); }),
              "The clip\u2019s timing precision cannot represent the selected frame rate.");
    // A scale of zero, an invalid time and an infinite time each have no units to work with and
    // are refused.
    for (auto bad : {std::pair<std::int32_t, MediaTime>{0, MediaTime(1, 1)}, {600, MediaTime::invalid()},
                     {600, MediaTime::infinity()}})
        EXPECT_EQ(errorOf([&] { videoTimingScales(bad.first, VideoOutputFPS::source, bad.second, {}, {}); }),
                  "The clip has unsupported timing.");

    // 24 → 30 fps: every fifth output time is exactly a source time.
    for (int i = 0; i <= 60; ++i) EXPECT_EQ(MediaTime(i, 30) == MediaTime(i * 4 / 5, 24), i % 5 == 0) << i;
    EXPECT_EQ(MediaTime(1, 3) + MediaTime(1, 6), MediaTime(1, 2));
    // 10 ms less 20 ms is -10 ms, which is exactly -480 units of 1/48000 s, so negative times
    // convert without rounding.
    EXPECT_EQ((MediaTime(1, 100) - MediaTime(1, 50)).convertScaleUp(48000).value, -480);
}

TEST(VideoTiming, AudioTrimKeepsWholeFramesFromTheStart) {
    // Builds a stereo frame in which each sample's value is its own index, so the first value left
    // after a trim tells how many samples were cut.
    auto sample = [](std::int64_t ptsAt48k, int n) {
        media::FramePtr f = media::makeFrame();
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = 48000;
        av_channel_layout_default(&f->ch_layout, 2);
        f->nb_samples = n;
        // The format, channel layout and sample count must be set before this call, which works
        // out the size of the buffers from them.
        av_frame_get_buffer(f.get(), 0);
        // The format is planar: each channel has its own data pointer and is filled separately.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i) reinterpret_cast<float*>(f->data[c])[i] = float(i);
        return AudioSample{shareFrame(std::move(f)), MediaTime(ptsAt48k, 48000)};
    };
    const MediaTime start(1, 100);   // 10 ms
    // 10 ms is 480 samples at 48 kHz. The frame covers samples 0 to 1023, so 1024 − 480 = 544 are
    // left.
    const auto straddling = trimAudioSample(sample(0, 1024), start);
    ASSERT_TRUE(straddling);
    EXPECT_EQ(straddling->frame->nb_samples, 544);
    EXPECT_EQ(straddling->pts, start);
    // Looks at the second channel, because a trim that moved the first plane alone would put the
    // channels out of step.
    EXPECT_EQ(reinterpret_cast<const float*>(straddling->frame->data[1])[0], 480.0f);
    // Covers -1024 up to 0, which is wholly before the start, so there is nothing to keep.
    EXPECT_FALSE(trimAudioSample(sample(-1024, 1024), start));
    EXPECT_FALSE(trimAudioSample(sample(-1024, 1504), start));   // ends exactly at the start
    // Begins exactly at the start, at sample 480, and so keeps its full length.
    const auto after = trimAudioSample(sample(480, 1024), start);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->frame->nb_samples, 1024);
}

TEST(VideoTiming, QualityFromTheEnvironment) {
    // Unset or unreadable text gives the default 0.85, and "0.5x" counts as unreadable because of
    // what follows the number. Readable values are held between 0.1 and 1.0; "nan" does parse as a
    // number and ends at the lower limit.
    const std::pair<const char*, double> cases[] = {{nullptr, 0.85}, {"abc", 0.85}, {"2", 1.0}, {"0", 0.1},
                                                    {"0.5", 0.5},    {"nan", 0.1},  {"0.5x", 0.85}};
    for (auto [value, want] : cases) {
        // The variable belongs to the whole process, so it is cleared after the loop to keep the
        // last case from reaching later tests.
        if (value) ::setenv("QL_H264_QUALITY", value, 1);
        else ::unsetenv("QL_H264_QUALITY");
        EXPECT_DOUBLE_EQ(videoQuality(), want) << (value ? value : "unset");
    }
    ::unsetenv("QL_H264_QUALITY");
}

}  // namespace
