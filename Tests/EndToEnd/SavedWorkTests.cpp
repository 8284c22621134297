// Saved work across a quit for an update, in the tests' build of the program under Xvfb: its
// "/update" route announces an install as the update framework would, "/sheet" reads and answers
// the sheets. The quit goes through the real transaction (backend, store, page), the relaunch runs
// on the same folders, and the store is read back with the real store.
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "PageHelpers.hpp"
#include "QLCore/SavedWork/ResumeStore.hpp"

using namespace e2e;

// XResize.cpp: Xlib's names clash with the test framework's.
bool resizeWindow(const std::string& display, const std::string& title, int width, int height);

namespace {

const std::string kDetailDeferred = "The update was deferred. Your work is kept open.";

std::string bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SavedWork : public ::testing::Test {
protected:
    // The tests' program; on the folders of an earlier run when one is given.
    std::unique_ptr<AppDriver> start(const AppDriver* earlier = nullptr, std::map<std::string, std::string> env = {},
                                     bool waitForPage = true) {
        AppDriver::Options options;
        options.program = QL_TEST_UPDATE_PROGRAM;
        options.waitForPage = waitForPage;
        options.env = std::move(env);
        if (earlier) {
            options.env["QL_DATA_DIR"] = earlier->dataDir();
            options.env["XDG_CONFIG_HOME"] = earlier->configDir();
            options.env["XDG_DATA_HOME"] = earlier->shareDir();
            options.env["QL_OUT_DIR"] = earlier->outDir();
        }
        auto app = std::make_unique<AppDriver>(options);
        EXPECT_TRUE(app->started()) << app->log();
        return app;
    }

    json updateState(AppDriver& app, bool install = false) {
        json reply = app.post("/update", install ? R"({"install": true})" : "{}").json;
        return member(reply, "value", json());
    }
    // Quit, as the menu's Quit Quillory asks for it.
    bool quit(AppDriver& app) { return member(app.post("/update", R"({"quit": true})").json, "ok", false); }
    json sheet(AppDriver& app) { return showing(app, "/sheet"); }
    // The sheet on screen once one with this title shows; null when none came.
    json waitForSheet(AppDriver& app, const std::string& title) { return waitForShowing(app, "/sheet", "title", title); }
    bool press(AppDriver& app, const std::string& button) { return e2e::press(app, "/sheet", button); }
    bool settled(AppDriver& app) {
        return soon([&] {
            json s = updateState(app);
            return s.is_object() && !s.value("active", true) && !s.value("restoring", true) && !s.value("pending", true);
        }, std::chrono::seconds(60));
    }

    // A photo, a screen recording and an outline on the workbench, the fitting frame moved to 36.
    void openWork(AppDriver& app) {
        OpenedWork work;
        e2e::openWork(app, app.folder() + "/files", work);
        photo_ = work.photo;
        clip_ = work.clip;
    }

    // Announces an install and quits through the menu; the program saves the work and ends.
    void quitForUpdate(AppDriver& app) {
        ASSERT_EQ(member(updateState(app, true), "requested", false), true) << app.log();
        EXPECT_TRUE(quit(app)) << app.log();
        EXPECT_EQ(qltest::waitForExit(app.pid(), std::chrono::seconds(90)), 0) << app.log();
    }

    bool updaterStarted(AppDriver& app) {
        return soon([&] { return member(updateState(app), "updaterStarts", 0) == 1; }, std::chrono::seconds(30));
    }

    std::optional<qlcore::UpdateResumeStore::Checkpoint> pending(const AppDriver& app) {
        qlcore::UpdateResumeStore store(app.dataDir() + "/update-resume", [](const std::string&) {});
        return store.load();
    }

    std::string photo_, clip_;
};

TEST_F(SavedWork, AQuitForAnUpdateSavesTheWorkAndTheNextStartPutsItBack) {
    auto first = start();
    ASSERT_TRUE(first->started());
    EXPECT_EQ(member(updateState(*first), "coordinator", false), true);
    openWork(*first);
    const std::vector<std::string> before = corners(*first);
    quitForUpdate(*first);

    // Saved and published: the model and private copies equal to the sources, byte for byte.
    auto checkpoint = pending(*first);
    ASSERT_TRUE(checkpoint);
    json model = json::parse(checkpoint->model);
    EXPECT_EQ(model["video"]["fitFrame"], 36);
    EXPECT_EQ(model["sources"]["screenshot"]["kind"], "video");
    ASSERT_EQ(checkpoint->sourcePaths.size(), 2u);
    EXPECT_EQ(bytes(checkpoint->sourcePaths.at("photo")), bytes(photo_));
    EXPECT_EQ(bytes(checkpoint->sourcePaths.at("screenshot")), bytes(clip_));
    EXPECT_TRUE(checkpoint->windowFrame && checkpoint->windowFrame->size() == 4u);

    // The next start restores it into the page and acknowledges it; then the updater starts.
    auto second = start(first.get());
    ASSERT_TRUE(second->started());
    ASSERT_TRUE(settled(*second)) << second->log();
    settle(*second);   // the page shows a change on its next frame
    EXPECT_EQ(sheet(*second), json()) << "no sheet: the restore succeeded";
    // The updater starts once the page has answered the probe that follows the restore.
    EXPECT_TRUE(updaterStarted(*second)) << second->log();
    EXPECT_FALSE(pending(*first)) << "acknowledged";
    expectRestoredWork(*second, before);
}

TEST_F(SavedWork, AQuitWhileARenderRunsIsRefusedWithoutTouchingTheWork) {
    auto app = start();
    ASSERT_TRUE(app->started());
    openWork(*app);
    ASSERT_EQ(member(updateState(*app, true), "requested", false), true);
    app->evalValue("document.getElementById('b-save').click()");
    ASSERT_TRUE(waitFor(*app, "!document.getElementById('job').hidden")) << text(*app, "status-text");
    EXPECT_TRUE(quit(*app)) << app->log();
    json s = waitForSheet(*app, "Update deferred");
    ASSERT_TRUE(s.is_object()) << updateState(*app).dump() << " " << sheet(*app).dump() << " " << text(*app, "status-text") << app->log();
    EXPECT_EQ(s["detail"], "Finish the current export before updating. Your work is unchanged.");
    EXPECT_EQ(s["buttons"], json({"Keep Working", "Retry Cleanup"}));
    EXPECT_TRUE(press(*app, "Keep Working"));
    EXPECT_EQ(qltest::waitForExit(app->pid(), std::chrono::seconds(1)), -1) << "still running";
    EXPECT_FALSE(member(updateState(*app), "active", true));
    EXPECT_FALSE(pending(*app));
    EXPECT_EQ(text(*app, "src-screen-name"), "screen recording.mp4");
}

// The page is kept busy while the window changes size: the attempt notices at its end, defers the
// update and withdraws the checkpoint it had saved.
TEST_F(SavedWork, AWindowResizedDuringTheAttemptDefersTheUpdate) {
    auto app = start();
    ASSERT_TRUE(app->started());
    openWork(*app);
    ASSERT_EQ(member(updateState(*app, true), "requested", false), true);
    auto busy = std::async(std::launch::async, [&] {
        return app->eval("const t = Date.now(); while (Date.now() - t < 4000) {} return true");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(quit(*app)) << app->log();
    // Once the attempt has taken the window's frame.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!member(updateState(*app), "active", false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(resizeWindow(app->display(), "Quillory", 1100, 700));
    busy.wait();
    json s = waitForSheet(*app, "Update deferred");
    ASSERT_TRUE(s.is_object()) << app->log();
    EXPECT_EQ(s["detail"], kDetailDeferred);
    ASSERT_TRUE(settled(*app));
    EXPECT_FALSE(pending(*app)) << "the saved checkpoint was withdrawn";
    EXPECT_EQ(qltest::waitForExit(app->pid(), std::chrono::seconds(1)), -1) << "the quit was cancelled";
    EXPECT_EQ(page(*app, "window.QLWorkbenchSession.locked"), false);
    EXPECT_EQ(text(*app, "src-photo-name"), "desk photo.png");
}

// A page that does not answer within the watchdog's time: the update is deferred (C), then the
// time-out is reported (D); the unwind finishes once the page answers after all.
TEST_F(SavedWork, APageThatDoesNotAnswerInTimeIsReportedAndUnwound) {
    auto app = start(nullptr, {{"QL_TEST_UPDATE_WATCHDOG", "1.5"}});
    ASSERT_TRUE(app->started());
    openWork(*app);
    ASSERT_EQ(member(updateState(*app, true), "requested", false), true);
    auto busy = std::async(std::launch::async, [&] {
        return app->eval("const t = Date.now(); while (Date.now() - t < 5000) {} return true");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(quit(*app)) << app->log();
    json c = waitForSheet(*app, "Update deferred");
    ASSERT_TRUE(c.is_object()) << app->log();
    EXPECT_EQ(c["detail"], kDetailDeferred);
    EXPECT_TRUE(member(updateState(*app), "active", false)) << "held until the page answers";
    EXPECT_TRUE(press(*app, "Keep Working"));
    json d = waitForSheet(*app, "Update deferred");
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["detail"],
              "Saved-work preparation timed out. The update is deferred; unfinished work remains held until it settles.");
    EXPECT_TRUE(press(*app, "Keep Working"));
    busy.wait();
    ASSERT_TRUE(settled(*app));
    EXPECT_FALSE(pending(*app));
    EXPECT_EQ(qltest::waitForExit(app->pid(), std::chrono::seconds(1)), -1);
    EXPECT_EQ(page(*app, "window.QLWorkbenchSession.locked"), false);
}

// A checkpoint whose copy was damaged: the next start keeps it and the page unloaded, and says so.
TEST_F(SavedWork, ADamagedCheckpointIsKeptAndThePageNotLoaded) {
    auto first = start();
    ASSERT_TRUE(first->started());
    openWork(*first);
    quitForUpdate(*first);
    auto checkpoint = pending(*first);
    ASSERT_TRUE(checkpoint);
    const std::string copy = checkpoint->sourcePaths.at("photo");
    std::string damaged = bytes(copy);
    damaged[damaged.size() / 2] ^= 0x5a;
    {
        std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(std::streamoff(damaged.size() / 2));
        out.put(damaged[damaged.size() / 2]);
    }

    auto second = start(first.get(), {}, false);
    ASSERT_TRUE(second->started());
    json s = waitForSheet(*second, "Saved work is kept safe");
    ASSERT_TRUE(s.is_object()) << second->log();
    EXPECT_EQ(s["detail"], "Saved work could not be restored. It remains available; quit and reopen to retry.");
    EXPECT_EQ(s["buttons"], json({"Quit"}));
    json location = second->evalValue("return location.href");
    EXPECT_FALSE(location.is_string() && location.get<std::string>().rfind("ql://app", 0) == 0) << location;
    EXPECT_EQ(member(updateState(*second), "coordinator", true), false);
    EXPECT_EQ(bytes(copy), damaged) << "the checkpoint is kept as it was";
    EXPECT_TRUE(fs::exists(first->dataDir() + "/update-resume/pending.json"));
    EXPECT_TRUE(press(*second, "Quit"));
    EXPECT_EQ(qltest::waitForExit(second->pid(), std::chrono::seconds(30)), 0);
}

}  // namespace
