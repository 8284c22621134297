// Video previews and renders through Backend::handle, with clips made by the tests and encoded
// for real on the OpenCL device.
#include <chrono>
#include <thread>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Clips.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::Reply;

namespace qltest {

namespace {

// An opaque picture with fixed green and blue. Red follows the pixel index and starts again after
// 200, so pixel 250 gets 50 and the value always fits a byte.
qlcore::RGBAImage plainPhoto(std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = std::uint8_t((i / 4) % 200);
        px[i + 1] = 90;
        px[i + 2] = 140;
        px[i + 3] = 255;
    }
    return qlcore::RGBAImage(w, h, std::move(px), qlcore::sRGB());
}

}  // namespace

// Runs jobs against a real backend. A test calls sources() to set the inputs, starts a job with
// post(), then waits in finished() before it looks at the files.
class ClipJobTest : public WorkbenchTest {
protected:
    void SetUp() override {
        WorkbenchTest::SetUp();
        // Sends finished renders to root/out, and has to be set before the backend is made.
        setInfo({{"QLReviewOutputRoot", root + "/out"}});
        backend = makeBackend();
    }
    void TearDown() override {
        // Jobs must end before the data folder goes.
        backend->stopJobs(std::chrono::seconds(30));
        WorkbenchTest::TearDown();
    }
    // The body is sent as JSON text, so requests take the same parsing path as in the app.
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    json status() { return backend->handle("GET", "/api/render_status", {}, std::nullopt).json; }
    // Polls the render record until it leaves "running".
    json finished() {
        // 6000 polls with 10 ms pauses give a job at least a minute.
        for (int i = 0; i < 6000; ++i) {
            json record = status();
            if (record.at("state") != "running") return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A non-fatal failure, because FAIL() cannot be used in a function that returns a value.
        ADD_FAILURE() << "the job did not finish";
        return status();
    }
    // The photo and the clip as the workbench's sources.
    void sources(std::int64_t photoWidth, std::int64_t photoHeight, const ClipSpec& clipShape, const std::string& clipName) {
        // The photo and the clip lie in separate folders, so the fit file can be seen to land
        // beside the photo.
        photo = root + "/files/desk/photo.png";
        clip = root + "/files/clips/" + clipName;
        fs::create_directories(root + "/files/desk");
        fs::create_directories(root + "/files/clips");
        ASSERT_TRUE(qlcore::saveImage(plainPhoto(photoWidth, photoHeight), photo, 0.9));
        makeClip(clip, clipShape);
        // Comes last, when both files exist. If the photo could not be saved, the assertion leaves
        // this function alone and the calling test goes on.
        backend->update({{"photo", photo}, {"screenshot", clip}});
    }
    std::shared_ptr<qlcore::Backend> backend;
    std::string photo, clip;
};

TEST_F(ClipJobTest, PreviewScalesLimitsToSixSecondsAndRefusesASecondStart) {
    ClipSpec clipShape;
    clipShape.fps = 5;
    clipShape.frames = 40;   // 8 s: the preview takes 30 frames from the fit frame
    sources(1440, 1000, clipShape, "clip.mp4");
    json corners = {{200, 100}, {600, 100}, {600, 900}, {200, 900}};
    // Taken after sources(), whose update raises the revision as well.
    std::uint64_t revision = backend->compositionRevision();

    // The fit frame 2.9 is cut to 2, which leaves 38 of the 40 frames. Six seconds at 5 fps need
    // 30. The 1440-pixel photo is halved to 720 × 500.
    Reply r = post("/api/preview_video", {{"corners", corners}, {"fit_frame", 2.9}, {"preset", "prores"}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("scale"), 0.5);
    EXPECT_EQ(r.json.at("seconds"), 6.0);
    EXPECT_EQ(r.json.at("from_frame"), 2);
    EXPECT_EQ(r.json.at("preview"), backend->sessionDir() + "/preview.mp4");
    // Previews and renders share one slot, so a render is refused while the preview runs.
    Reply second = post("/api/render", {{"corners", corners}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.json.at("error"), "a render is already running");

    json record = finished();
    ASSERT_EQ(record.at("state"), "done") << record.dump();
    EXPECT_EQ(record.at("kind"), "preview");
    EXPECT_EQ(record.at("output"), backend->sessionDir() + "/preview.mp4");
    EXPECT_EQ(record.at("done"), 30);
    EXPECT_EQ(record.at("total"), 30);
    // A preview writes no fit file beside the photo.
    EXPECT_TRUE(record.at("fit_file").is_null());
    json probe = ffprobe(backend->sessionDir() + "/preview.mp4");
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");   // a preview is always H.264
    EXPECT_EQ(probe["streams"][0]["width"], 720);
    EXPECT_EQ(probe["streams"][0]["height"], 500);
    EXPECT_EQ(backend->compositionRevision(), revision);   // a preview changes no state
}

TEST_F(ClipJobTest, CancelledPreviewEndsWithTheStopTextAndNoOutput) {
    ClipSpec clipShape;
    clipShape.fps = 24;
    // Five seconds of clip, below the six-second limit, so that the cancel request arrives while
    // there is still work to stop.
    clipShape.frames = 120;
    sources(700, 500, clipShape, "clip.mp4");
    Reply r = post("/api/preview_video", {{"corners", {{100, 100}, {500, 100}, {500, 400}, {100, 400}}}, {"fit_frame", -5}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    // A photo 700 pixels wide is used at full size; previews scale down but not up.
    EXPECT_EQ(r.json.at("scale"), 1);
    EXPECT_EQ(r.json.at("from_frame"), 0);   // a negative fit frame starts at the first frame
    // The reply just says that the job is stopping. The job ends on its own thread, so the record
    // has to be polled before the files are checked.
    EXPECT_EQ(post("/api/render_cancel", json::object()).json.at("stopping"), true);

    json record = finished();
    EXPECT_EQ(record.at("state"), "cancelled") << record.dump();
    // rfind with position 0 tests for a prefix. The frame count that follows depends on timing and
    // is left open.
    EXPECT_EQ(record.at("message").get<std::string>().rfind("stopped after ", 0), 0u);
    EXPECT_FALSE(record.contains("done"));
    EXPECT_TRUE(record.at("output").is_null());
    EXPECT_FALSE(fs::exists(backend->sessionDir() + "/preview.mp4"));
}

TEST_F(ClipJobTest, StartRefusals) {
    ClipSpec clipShape;
    clipShape.frames = 4;
    json corners = {{10, 10}, {50, 10}, {50, 40}, {10, 40}};
    // Asked before sources() runs, while the state has neither a photo nor a clip.
    EXPECT_EQ(post("/api/render", {{"corners", corners}}).json.at("error"), "choose a photo and a screenshot first");
    sources(64, 48, clipShape, "clip.mp4");
    // Each body breaks one rule and is otherwise acceptable, so the error text shows which check
    // answered.
    struct Case {
        std::string path;
        json body;
        std::string error;
    } cases[] = {
        {"/api/preview_video", {{"corners", corners}, {"output_fps", 60}}, "Frame rate selection applies to full video exports."},
        {"/api/render", {{"corners", corners}, {"output_fps", 25}}, "Choose Source, 30 fps or 60 fps."},
        {"/api/render", {{"corners", {{1, 2}}}}, "corners must be four points, got 1"},
    };
    for (const auto& c : cases) {
        Reply r = post(c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(r.json.at("error"), c.error) << c.body.dump();
    }
    std::string still = root + "/files/shot.png";
    ASSERT_TRUE(qlcore::saveImage(plainPhoto(32, 32), still, 0.9));
    // Replaces just the screenshot with a PNG; the photo stays, so the refusal is about the kind
    // of file.
    backend->update({{"screenshot", still}});
    EXPECT_EQ(post("/api/render", {{"corners", corners}}).json.at("error"), "the screen source is not a video");
    // A refused start leaves no trace: the record stays idle and the output folder is not even
    // created.
    EXPECT_EQ(status().at("state"), "idle");
    EXPECT_FALSE(fs::exists(root + "/out"));
}

TEST_F(ClipJobTest, RenderWritesTheMovieItsFitAndItsRecord) {
    ClipSpec clipShape;
    clipShape.fps = 10;
    clipShape.frames = 6;
    sources(96, 64, clipShape, "clip.mp4");
    // 10.125 is exact in binary, so the corners survive JSON and back and can be compared for
    // equality.
    json corners = {{10.125, 8}, {74, 8}, {74, 56}, {10.125, 56}};
    Reply r = post("/api/render", {{"corners", corners}, {"output_fps", 30}, {"preset", "prores"},
                                   {"fit_frame", 3}, {"radius_frac", 0.125}, {"device", "phone-x"}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    // The name joins the photo's and the clip's names without their extensions; the ProRes preset
    // gives ".mov".
    std::string output = root + "/out/photo__clip.mov";
    EXPECT_EQ(r.json, json({{"started", true}, {"output", output}, {"preset", "prores"}, {"requested_output_fps", 30}}));
    // The sources change while the job runs; its records still name the ones it rendered.
    std::string other = root + "/files/other.png";
    ASSERT_TRUE(qlcore::saveImage(plainPhoto(40, 40), other, 0.9));
    backend->update({{"photo", other}});

    json record = finished();
    ASSERT_EQ(record.at("state"), "done") << record.dump();
    EXPECT_EQ(record.at("output"), output);
    EXPECT_EQ(record.at("fit_file"), root + "/files/desk/photo.fit.json");
    EXPECT_EQ(record.at("info").at("preset"), "prores");
    EXPECT_TRUE(fs::exists(output));
    // Counts the folder's entries: the finished movie and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/out"), fs::directory_iterator{}), 1);   // no partial left

    json saved = readJSON(backend->sessionDir() + "/result.json");
    EXPECT_EQ(saved.at("output"), output);
    // Still the first photo, although the state now names other.png: the job works from the
    // sources it was started with.
    EXPECT_EQ(saved.at("photo"), photo);
    EXPECT_EQ(saved.at("screenshot"), clip);
    EXPECT_EQ(saved.at("corners"), corners);
    EXPECT_EQ(saved.at("video"), true);
    EXPECT_EQ(saved.at("fit_frame"), 3);
    // A full render begins at the first frame even with a fit frame of 3, whereas a preview starts
    // at its fit frame.
    EXPECT_EQ(saved.at("start_frame"), 0);
    EXPECT_TRUE(saved.at("max_frames").is_null());
    EXPECT_EQ(saved.at("requested_output_fps"), 30);
    EXPECT_EQ(saved.at("radius_px"), 8.0);   // 0.125 of the clip's 64-pixel width
    EXPECT_EQ(saved.at("device"), "phone-x");
    json fit = readJSON(root + "/files/desk/photo.fit.json");
    EXPECT_EQ(fit.at("kind"), "quillory-fit");
    EXPECT_EQ(fit.at("photo").at("name"), "photo.png");
    // The finished movie is entered in the state and may be served, though the photo changed in
    // the meantime.
    EXPECT_EQ(backend->stateValue("output"), json(output));
    EXPECT_TRUE(backend->mayServe(output));
}

TEST_F(ClipJobTest, EncoderFailureLeavesNoFile) {
    ClipSpec clipShape;
    clipShape.codec = "mjpeg";
    clipShape.frames = 12;
    // Frames 0 to 4 are 64 × 48 and the rest 80 × 64. MJPEG frames stand alone, so the stream can
    // change size midway.
    clipShape.resizeAt = 5;
    sources(96, 64, clipShape, "resized.mkv");
    Reply r = post("/api/render", {{"corners", {{10, 8}, {74, 8}, {74, 56}, {10, 56}}}});
    // The start succeeds because the change of size shows up only once frame 5 is read; the
    // failure ends up in the record.
    ASSERT_EQ(r.status, 200) << r.json.dump();
    json record = finished();
    EXPECT_EQ(record.at("state"), "error");
    EXPECT_EQ(record.at("message"), "the clip's frames change size");
    // The folder exists by now, so empty means that the partly written movie was removed.
    EXPECT_TRUE(fs::is_empty(root + "/out"));
    EXPECT_FALSE(fs::exists(backend->sessionDir() + "/result.json"));
}

}  // namespace qltest
