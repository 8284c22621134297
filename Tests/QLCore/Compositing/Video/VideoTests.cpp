// Video files on real FFmpeg: which paths are videos, probing, exact single frames with rotation,
// the refusal of files that are not clips, and the preset and frame-rate values.
#include <gtest/gtest.h>

#include <fstream>

#include "QLCore/Compositing/Imaging/ImageTestSupport.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Support/Clips.hpp"

using namespace qlcore;
using qltest::ClipSpec;

namespace {

// Names the class of the error in front of its text, since the tests tell a refusal (QLError) from
// a failure to open or read (MediaError). Other exceptions pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const QLError& e) {
        return "QLError: " + e.errorDescription();
    } catch (const MediaError& e) {
        return std::string("MediaError: ") + e.what();
    }
    return "no error";
}

// Points at the four bytes of one pixel, for rows stored without gaps. The position is not
// checked, so it must lie inside the image.
const std::uint8_t* px(const RGBAImage& img, std::int64_t x, std::int64_t y) {
    return img.data() + (y * img.width + x) * 4;
}

TEST(Video, IsVideoByLowerCasedExtension) {
    for (const char* yes : {"clip.MP4", "a/b/screen.webm", "x.mov", "x.m4v", "x.avi", "x.mkv"}) EXPECT_TRUE(isVideo(yes)) << yes;
    // What counts is the last extension of the last path part: "clip.mp4.png" is a picture, and
    // the ".mp4" of a folder says nothing about the file in it.
    for (const char* no : {"clip.mp4.png", "clip", "clip.mpeg", "dir.mp4/clip", ""}) EXPECT_FALSE(isVideo(no)) << no;
}

TEST(Video, ProbesRotatedClipWithAudio) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    clipShape.rotation = 90;
    clipShape.audio = true;
    qltest::makeClip(dir / "r.mp4", clipShape);
    const VideoProbe p = probeVideo(dir / "r.mp4");
    EXPECT_EQ(p.width, 48);   // stored 64 × 48, shown a quarter turn round
    EXPECT_EQ(p.height, 64);
    EXPECT_DOUBLE_EQ(p.fps, 24);
    // The length has some tolerance because the sound need not end exactly with the last picture;
    // the frame count below has none.
    EXPECT_NEAR(p.duration, 2.0, 0.05);
    EXPECT_EQ(p.frames, 48);
    EXPECT_TRUE(p.hasAudio);

    ClipSpec silent;
    // 75 frames at 30 fps last 2.5 s. Both rate and length differ from the clip above, so an
    // answer with fixed values could not pass both.
    silent.fps = 30;
    silent.frames = 75;
    qltest::makeClip(dir / "s.mkv", silent);
    const VideoProbe q = probeVideo(dir / "s.mkv");
    EXPECT_EQ(q.frames, 75);
    EXPECT_EQ(q.width, 64);
    EXPECT_FALSE(q.hasAudio);
}

TEST(Video, ReadFrameIsExactClampedAndUpright) {
    qltest::ScratchDir dir;
    ClipSpec clipShape;
    qltest::makeClip(dir / "c.mp4", clipShape);
    // Indexes below 0 give the first frame and those past the end give the last, 47. The ones
    // between must be hit exactly, and not answered with a nearby frame.
    const std::pair<std::int64_t, int> cases[] = {{-5, 0}, {0, 0}, {1, 1}, {10, 10}, {23, 23}, {47, 47}, {1000, 47}};
    for (auto [index, shown] : cases) {
        const RGBAImage f = readFrame(dir / "c.mp4", index);
        ASSERT_EQ(f.width, 64);
        // (48, 36) is in the lower right part of the 64 × 48 picture, clear of the marker in the
        // top-left corner.
        EXPECT_EQ(qltest::colourIndex(px(f, 48, 36)), shown) << "index " << index;
        EXPECT_TRUE(qltest::isMarker(px(f, 4, 4)));
    }

    // A quarter turn clockwise moves the stored top-left corner to the top right.
    clipShape.rotation = 90;
    qltest::makeClip(dir / "r.mov", clipShape);
    const RGBAImage r = readFrame(dir / "r.mov", 5);
    ASSERT_EQ(r.width, 48);
    ASSERT_EQ(r.height, 64);
    // A clockwise turn takes stored (x, y) to (47 − y, x), so a marker pixel at (4, 3) lands on
    // (44, 4).
    EXPECT_TRUE(qltest::isMarker(px(r, 44, 4)));
    EXPECT_FALSE(qltest::isMarker(px(r, 4, 4)));
    EXPECT_EQ(qltest::colourIndex(px(r, 20, 40)), 5);
}

TEST(Video, RefusesWhatIsNotAPlayableClip) {
    qltest::ScratchDir dir;
    ClipSpec audioOnly;
    audioOnly.video = false;
    audioOnly.audio = true;
    qltest::makeClip(dir / "a.mov", audioOnly);
    ClipSpec empty;
    empty.frames = 0;
    qltest::makeClip(dir / "empty.mp4", empty);
    // The list files below name this clip, which really exists and plays. If they were followed
    // they would open, and the expected error would not come.
    qltest::makeClip(dir / "real.mp4", ClipSpec{});
    { std::ofstream(dir / "text.mp4") << "not a movie at all\n"; }
    // Containers that name other files must not be followed, whatever their extension says.
    { std::ofstream(dir / "list.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nreal.mp4\n#EXT-X-ENDLIST\n"; }
    { std::ofstream(dir / "concat.mp4") << "ffconcat version 1.0\nfile 'real.mp4'\n"; }

    const std::string noTrack = "QLError: that file has no video track";
    EXPECT_EQ(errorOf([&] { probeVideo(dir / "a.mov"); }), noTrack);
    EXPECT_EQ(errorOf([&] { readFrame(dir / "a.mov", 0); }), noTrack);
    for (const char* name : {"text.mp4", "list.mp4", "concat.mp4", "missing.mp4"}) {
        // The text after the prefix depends on the file, so just the beginning is compared.
        EXPECT_EQ(errorOf([&] { probeVideo(dir / name); }).rfind("MediaError: could not open the clip: ", 0), 0u) << name;
        EXPECT_EQ(errorOf([&] { readFrame(dir / name, 0); }).rfind("MediaError: ", 0), 0u) << name;
    }
    // A track without samples is no track to the demuxer.
    EXPECT_EQ(errorOf([&] { readFrame(dir / "empty.mp4", 0); }), noTrack);
}

TEST(Video, PresetsAndRates) {
    EXPECT_EQ(VideoPreset::make("web"), VideoPreset(VideoPreset::web));
    EXPECT_EQ(VideoPreset::make("prores"), VideoPreset(VideoPreset::prores));
    EXPECT_EQ(VideoPreset::make("hevc"), VideoPreset(VideoPreset::hevc));
    // Names must match exactly: other capitals, a leading space and an empty name are not
    // forgiven.
    for (const char* no : {"Web", "h264", " web", ""}) EXPECT_FALSE(VideoPreset::make(no)) << no;
    EXPECT_FALSE(VideoOutputFPS::make(24));

    using J = nlohmann::json;
    // A null pointer stands for a value that was not given, which means source timing.
    EXPECT_EQ(VideoOutputFPS::parse(nullptr), VideoOutputFPS::source);
    // Numbers are judged by value and not by JSON type, so 30.0 and an unsigned 60 are accepted.
    const std::pair<J, VideoOutputFPS::Value> good[] = {
        {J(0), VideoOutputFPS::source}, {J(30), VideoOutputFPS::fps30}, {J(30.0), VideoOutputFPS::fps30},
        {J(60u), VideoOutputFPS::fps60}};
    for (const auto& [v, want] : good) {
        EXPECT_EQ(VideoOutputFPS::parse(&v), want) << v;
    }
    // Nothing is converted or rounded into a choice: true is not 1, 30.5 is not 30, and -0.5 must
    // not be cut to 0, which would select source timing. 1e300 fits no integer type, so it has to
    // be refused before a conversion.
    for (const J& bad : {J(true), J("30"), J(45), J(30.5), J::array({30}), J(1e300), J(-0.5)})
        EXPECT_EQ(errorOf([&] { VideoOutputFPS::parse(&bad); }), "QLError: Choose Source, 30 fps or 60 fps.") << bad;

    // With a fixed rate the output differs from the source, so 24 and 60 are both reported.
    EXPECT_EQ(VideoOutputFPS(VideoOutputFPS::fps60).fields(24),
              (J{{"requested_output_fps", 60}, {"source_fps", 24.0}, {"output_fps", 60.0}, {"fps", 60.0},
                 {"timestamp_mode", "constant"}}));
    // A requested rate of 0 stands for source timing, and the output rate then repeats the
    // source's.
    EXPECT_EQ(VideoOutputFPS().fields(24),
              (J{{"requested_output_fps", 0}, {"source_fps", 24.0}, {"output_fps", 24.0}, {"fps", 24.0},
                 {"timestamp_mode", "source"}}));
}

}  // namespace
