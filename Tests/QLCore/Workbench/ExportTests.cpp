// Exports through Backend::handle: a save panel that answers a temporary destination, stills
// composited on the OpenCL device and videos encoded for real.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Clips.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::Reply;

namespace qltest {

namespace {

// The save panel: answers destination (nothing: cancelled); with hold set it waits for release().
struct ExportUI : RecordingUI {
    // Left empty, it makes the panel answer as cancelled, so a test that expects a file must set
    // it before posting.
    std::optional<std::string> destination;
    // Its length tells how often a panel was opened, which shows whether a repeated request
    // started a new job.
    std::vector<std::pair<std::string, std::string>> asked;   // name, format
    bool hold = false;
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, released = false;

    // Blocks the thread that posted the export for as long as the panel is held, so the test has
    // to post from a second thread when hold is set.
    std::optional<std::string> exportDestination(const std::string& name, const std::string& format) override {
        std::unique_lock guard(m);
        asked.emplace_back(name, format);
        if (hold) {
            waiting = true;
            cv.notify_all();
            // released stays true once set, so panels opened after the first release answer at
            // once even though hold is still set.
            cv.wait(guard, [&] { return released; });
        }
        return destination;
    }
    // Returns once a held panel is open; with hold unset, waiting is not set and this would block
    // for good.
    void awaitPanel() {
        std::unique_lock guard(m);
        cv.wait(guard, [&] { return waiting; });
    }
    void release() {
        std::lock_guard guard(m);
        released = true;
        cv.notify_all();
    }
};

// Makes an opaque, repeatable picture. Red counts up with the pixel index and wraps at 200, and
// the seed shifts red and sets green: seed 1 starts at red 1, green 61, and seed 7 at red 7, green
// 67, so photo and screenshot differ.
qlcore::RGBAImage picture(std::int64_t w, std::int64_t h, int seed) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = std::uint8_t((i / 4 + std::size_t(seed)) % 200);
        px[i + 1] = std::uint8_t(60 + seed);
        px[i + 2] = 140;
        px[i + 3] = 255;
    }
    return qlcore::RGBAImage(w, h, std::move(px), qlcore::sRGB());
}

// A 64 by 48 rectangle inside the 96 by 64 photo, clockwise from the top left: 74 - 10 = 64 and 56
// - 8 = 48, the size of the still screenshot.
const json kCorners = {{10, 8}, {74, 8}, {74, 56}, {10, 56}};
const char* kID = "6F1A2B3C-4D5E-4F60-8172-8394A5B6C7D8";
// Differs from kID in its last digit and is in lower case, so both letter cases are used as
// request ids.
const char* kOtherID = "6f1a2b3c-4d5e-4f60-8172-8394a5b6c7d9";

}  // namespace

class ExportTest : public WorkbenchTest {
protected:
    void SetUp() override {
        WorkbenchTest::SetUp();
        setInfo({{"QLReviewOutputRoot", root + "/out"}});
        backend = std::make_shared<qlcore::Backend>("1.2.3");
        panel = std::make_shared<ExportUI>();
        backend->setUI(panel);
        fs::create_directories(root + "/files");
        fs::create_directories(root + "/dest");
        photo = root + "/files/photo.png";
        ASSERT_TRUE(qlcore::saveImage(picture(96, 64, 1), photo, 0.9));
    }
    // The panel is released first, because a request still held in it could not end; then the jobs
    // get up to 30 seconds to stop before the base fixture is taken down.
    void TearDown() override {
        panel->release();
        backend->stopJobs(std::chrono::seconds(30));
        WorkbenchTest::TearDown();
    }
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    json status() { return backend->handle("GET", "/api/export/status", {}, std::nullopt).json; }
    // Polls every 10 ms for at most 6000 rounds, about a minute. A state outside the active set
    // counts as finished, "error" and "idle" included, so callers must check which one they got.
    // On a timeout the failure is recorded and the latest status is still returned.
    json finished() {
        static const std::set<std::string> active = {"choosing", "preparing", "rendering", "cancelling", "finalizing"};
        for (int i = 0; i < 6000; ++i) {
            json job = status();
            if (!active.count(job.at("state").get<std::string>())) return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the export did not finish";
        return status();
    }
    void stillScreen() {
        screen = root + "/files/shot.png";
        ASSERT_TRUE(qlcore::saveImage(picture(64, 48, 7), screen, 0.9));
        backend->update({{"photo", photo}, {"screenshot", screen}});
    }
    // Hands the current value of photo to the backend, as stillScreen does, so a test that wants
    // another photo must assign it before calling either.
    void clipScreen(int frames) {
        screen = root + "/files/clip.mp4";
        ClipSpec clipShape;
        clipShape.frames = frames;
        clipShape.fps = 24;
        makeClip(screen, clipShape);
        backend->update({{"photo", photo}, {"screenshot", screen}});
    }
    // Lists the working folders of exports in the session folder; an empty list means that the
    // ended jobs cleaned up after themselves.
    std::vector<std::string> workFolders() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(backend->sessionDir()))
            if (entry.path().filename().string().starts_with("export-")) found.push_back(entry.path().string());
        return found;
    }
    std::shared_ptr<qlcore::Backend> backend;
    std::shared_ptr<ExportUI> panel;
    std::string photo, screen;
};

TEST_F(ExportTest, StillExportCommitsByRenameAndRecordsItsFit) {
    stillScreen();
    // The upper-case .JPEG is accepted for the jpeg format although the suggested name ends in
    // .jpg, and the chosen spelling is kept in the output path.
    std::string destination = root + "/dest/mockup.JPEG";
    panel->destination = destination;
    json body = {{"request_id", kID}, {"format", "jpeg"}, {"corners", kCorners}, {"output_edge", 48}, {"device", "phone-x"}};
    Reply r = post("/api/export", body);
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("id"), kID);
    ASSERT_EQ(panel->asked.size(), 1u);
    // The suggested name joins the stems of photo and screenshot with two underscores.
    EXPECT_EQ(panel->asked[0], std::make_pair(std::string("photo__shot.jpg"), std::string("jpeg")));
    // The same id answers the same job and starts nothing.
    Reply again = post("/api/export/start", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json.at("id"), kID);
    EXPECT_EQ(panel->asked.size(), 1u);

    json job = finished();
    ASSERT_EQ(job.at("state"), "done") << job.dump();
    EXPECT_EQ(job.at("output"), destination);
    // output_edge limits the longer side: 96 by 64 scaled by 48 / 96 gives 48 by 32.
    EXPECT_EQ(job.at("output_size"), json({48, 32}));
    EXPECT_EQ(job.at("warning"), "");
    EXPECT_EQ(job.at("fit_file"), root + "/files/photo.fit.json");
    qlcore::RGBAImage written = qlcore::loadImage(destination);
    EXPECT_EQ(written.width, 48);
    // Only the destination is left in its folder: the temporary folder is gone, so is the working one.
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/dest"), fs::directory_iterator{}), 1);
    EXPECT_TRUE(workFolders().empty());
    json record = readJSON(backend->sessionDir() + "/result.json");
    EXPECT_EQ(record.at("output"), destination);
    EXPECT_EQ(record.at("format"), "jpeg");
    EXPECT_EQ(record.at("corners"), kCorners);
    EXPECT_EQ(record.at("fit_frame"), 0);
    // A finished export also becomes the session's output, and its path may then be served.
    EXPECT_EQ(backend->stateValue("output"), json(destination));
    EXPECT_TRUE(backend->mayServe(destination));

    // An id already used, and a status asked with an id that is not the current job's.
    json resubmitted = body;
    // An edge of 0 changes the body but not the answer: a known id is matched before the rest of
    // the request is looked at.
    resubmitted["output_edge"] = 0;
    EXPECT_EQ(post("/api/export", resubmitted).json.at("id"), kID);
    // With a fresh id the body is checked, and output_fps is refused because this is a still
    // export.
    body["request_id"] = kOtherID;
    body["output_fps"] = 30;
    EXPECT_EQ(post("/api/export", body).json.at("error"), "Frame rate selection applies to video exports.");
    Reply stale = backend->handle("GET", "/api/export/status", {{"id", kOtherID}}, std::nullopt);
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.json.at("error"), "That export is no longer available.");
}

TEST_F(ExportTest, StartRefusalsInOrder) {
    // The bodies without a photo chosen. An id must be a bare UUID, so braces and path steps are
    // refused, and a fit_frame of true is not taken as frame 1. The last body has only an id and
    // gets as far as the missing photo, so kind and format may be left out.
    struct Case {
        json body;
        std::string error;
    } before[] = {
        {{{"request_id", "not-a-uuid"}}, "Start a new export and try again."},
        {{{"request_id", "{6F1A2B3C-4D5E-4F60-8172-8394A5B6C7D8}"}}, "Start a new export and try again."},
        {{{"request_id", "../../6F1A2B3C-4D5E-4F60-8172-8394A5B6"}}, "Start a new export and try again."},
        {{{"request_id", kID}, {"format", "gif"}}, "Choose a supported export format."},
        {{{"request_id", kID}, {"kind", "video"}, {"format", "png"}}, "Choose a supported export format."},
        {{{"request_id", kID}, {"kind", "video"}, {"output_edge", 1080}}, "Video exports use the photo\u2019s original size."},
        {{{"request_id", kID}, {"fit_frame", true}}, "Choose a valid fitting frame."},
        {{{"request_id", kID}}, "Choose a photo and design before exporting."},
    };
    for (const auto& c : before) {
        Reply r = post("/api/export", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(r.json.value("error", ""), c.error) << c.body.dump();
    }
    stillScreen();
    for (json frame : {json(1.5), json(-1)}) {
        Reply r = post("/api/export", {{"request_id", kID}, {"fit_frame", frame}, {"corners", kCorners}});
        EXPECT_EQ(r.json.value("error", ""), "Choose a valid fitting frame.") << frame;
    }
    // None of the refusals so far created a job, so the status is still idle.
    EXPECT_EQ(status(), json({{"state", "idle"}, {"cancellable", false}}));

    // Busy while a render runs.
    qlcore::BackendProbe::setRender(*backend, {{"state", "running"}, {"kind", "preview"}});
    EXPECT_EQ(post("/api/export", {{"request_id", kID}, {"corners", kCorners}}).status, 409);
    // Put back to idle, or the exports below would be refused as busy too.
    qlcore::BackendProbe::setRender(*backend, {{"state", "idle"}});

    // Destination checks, each after the job was created: it ends "error" and leaves no working folder.
    fs::create_symlink(photo, root + "/dest/link.png");
    // No format is sent here and .jpg is refused, while the .png paths get past the extension
    // check to the one that protects the originals. That check sees through the symbolic link to
    // the photo, and it covers the screenshot as well.
    struct After {
        std::string destination;
        std::string error;
    } after[] = {
        {root + "/dest/x.jpg", "The filename extension must match the selected format."},
        {photo, "Choose a different filename to preserve your original file."},
        {root + "/dest/link.png", "Choose a different filename to preserve your original file."},
        {screen, "Choose a different filename to preserve your original file."},
        {"relative.png", "Choose a local file destination."},
    };
    int n = 0;
    for (const auto& c : after) {
        panel->destination = c.destination;
        // Keeps 34 of the 36 characters and adds 10 to 14, which gives each case a valid id not
        // used before; a repeated id would not start a new job.
        std::string id = std::string(kID).substr(0, 34) + std::to_string(10 + n++);
        Reply r = post("/api/export", {{"request_id", id}, {"corners", kCorners}});
        EXPECT_EQ(r.json.value("error", ""), c.error) << c.destination;
        EXPECT_EQ(status().at("state"), "error");
        EXPECT_TRUE(workFolders().empty());
    }
    // The refused link is still a link, so nothing was written over it.
    EXPECT_TRUE(fs::is_symlink(root + "/dest/link.png"));
}

TEST_F(ExportTest, CancelledPanelAndUseWhileChoosing) {
    stillScreen();
    panel->hold = true;   // the panel stays up until released, and then is cancelled
    auto started = std::async(std::launch::async, [&] { return post("/api/export", {{"request_id", kID}, {"corners", kCorners}}); });
    // Makes sure that the job exists and its panel is open before the checks that depend on the
    // "choosing" state.
    panel->awaitPanel();
    EXPECT_EQ(status().at("state"), "choosing");
    EXPECT_EQ(workFolders().size(), 1u);
    // Access is granted first, so that the 409 below comes from the running export and not from a
    // path the backend may not use.
    backend->access().grant(photo);
    EXPECT_EQ(post("/api/use", {{"role", "photo"}, {"path", photo}}).status, 409);
    // Unlike changing the photo, choosing where to save is allowed during an export.
    EXPECT_EQ(post("/api/save_to", {{"mode", "project"}}).status, 200);
    EXPECT_EQ(post("/api/export", {{"request_id", kOtherID}, {"corners", kCorners}}).status, 409);
    // A still export cannot be stopped: cancelling answers the job unchanged.
    EXPECT_EQ(post("/api/export/cancel", {{"id", kID}}).json.at("state"), "choosing");
    EXPECT_EQ(post("/api/export/cancel", {{"id", kOtherID}}).json.value("error", ""), "That export is no longer available.");
    // No destination was set, so the released panel answers nothing, which ends the job as
    // cancelled.
    panel->release();

    Reply r = started.get();
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("state"), "cancelled");
    EXPECT_EQ(r.json.at("message"), "Export cancelled. Your work is unchanged.");
    EXPECT_TRUE(workFolders().empty());
    // Its id stays used.
    EXPECT_EQ(post("/api/export", {{"request_id", kOtherID}, {"corners", kCorners}}).status, 200);
    // Only the current job's id answers with its job; an older used id is refused.
    EXPECT_EQ(post("/api/export", {{"request_id", kID}, {"corners", kCorners}}).json.value("error", ""),
              "This export was already submitted. Start a new export.");
}

TEST_F(ExportTest, VideoExportCancelledMidEncodeLeavesNoDestination) {
    // 240 frames at 24 per second make a ten-second clip, long enough for the cancel to arrive
    // while the export is still at work.
    clipScreen(240);
    std::string destination = root + "/dest/movie.mp4";
    panel->destination = destination;
    Reply r = post("/api/export", {{"request_id", kID}, {"kind", "video"}, {"corners", kCorners}, {"output_fps", 30}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("requested_output_fps"), 30);
    EXPECT_EQ(r.json.at("source_fps"), 24);
    Reply cancel = post("/api/export/cancel", {{"id", kID}});
    ASSERT_EQ(cancel.status, 200);
    // The cancel reply reports a job on its way out, so the test still has to wait for the final
    // state before looking at the folders.
    EXPECT_EQ(cancel.json.at("state"), "cancelling");
    EXPECT_EQ(cancel.json.at("cancellable"), false);

    json job = finished();
    EXPECT_EQ(job.at("state"), "cancelled") << job.dump();
    EXPECT_EQ(job.at("message"), "Export cancelled. Your work is unchanged.");
    EXPECT_FALSE(fs::exists(destination));
    // The whole folder must be empty, which also rules out a temporary folder left beside the
    // destination.
    EXPECT_TRUE(fs::is_empty(root + "/dest"));
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(ExportTest, VideoExportWritesAnEvenSizedMovie) {
    // Assigned before clipScreen, which passes photo on to the backend.
    photo = root + "/files/odd.png";
    ASSERT_TRUE(qlcore::saveImage(picture(97, 65, 3), photo, 0.9));
    clipScreen(6);
    std::string destination = root + "/dest/movie.mov";
    panel->destination = destination;
    // A fit frame at the clip's length is refused after the job was made.
    Reply late = post("/api/export", {{"request_id", kOtherID}, {"kind", "video"}, {"format", "prores"}, {"corners", kCorners}, {"fit_frame", 6}});
    // The clip has 6 frames, numbered 0 to 5, so 6 is the first number out of range. Unlike the
    // malformed frames refused at the start, this one leaves a job in the "error" state.
    EXPECT_EQ(late.json.value("error", ""), "Choose a valid fitting frame.");
    EXPECT_EQ(status().at("state"), "error");

    Reply r = post("/api/export", {{"request_id", kID}, {"kind", "video"}, {"format", "prores"}, {"corners", kCorners}, {"fit_frame", 2}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    json job = finished();
    ASSERT_EQ(job.at("state"), "done") << job.dump();
    // Odd sides are raised to the next even number: 97 by 65 becomes 98 by 66.
    EXPECT_EQ(job.at("output_size"), json({98, 66}));
    EXPECT_EQ(job.at("frames"), 6);
    EXPECT_EQ(job.at("done"), 6);
    EXPECT_EQ(ffprobe(destination)["streams"][0]["codec_name"], "prores");
    json record = readJSON(backend->sessionDir() + "/result.json");
    EXPECT_EQ(record.at("fit_frame"), 2);
    EXPECT_EQ(record.at("format"), "prores");
    // No output_fps was asked for, so the source's timing is kept and all 6 frames are written.
    EXPECT_EQ(record.at("timestamp_mode"), "source");
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/dest"), fs::directory_iterator{}), 1);
}

}  // namespace qltest

namespace qltest {

// The fit file is secondary to the export: failing to write it leaves the job "done" with its
// output in place, and shows only as a warning, an empty fit_file in the status and no fit_file in
// the record.
TEST_F(ExportTest, AFitFileThatCannotBeWrittenOnlyWarns) {
    stillScreen();
    // A file cannot be written where a folder has the same name, which forces the failure without
    // touching permissions.
    fs::create_directories(root + "/files/photo.fit.json");   // a folder holds the fit file's name
    std::string destination = root + "/dest/mockup.png";
    panel->destination = destination;
    ASSERT_EQ(post("/api/export", {{"request_id", kID}, {"corners", kCorners}}).status, 200);
    json job = finished();
    ASSERT_EQ(job.at("state"), "done") << job.dump();
    EXPECT_EQ(job.at("fit_file"), "");
    EXPECT_EQ(job.at("warning"), "The file was exported, but its reusable fit or export record couldn\u2019t be saved.");
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_FALSE(readJSON(backend->sessionDir() + "/result.json").contains("fit_file"));
}

}  // namespace qltest
