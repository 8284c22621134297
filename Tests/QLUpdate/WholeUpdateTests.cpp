// The whole update with real processes: a program of the test's own (this test binary started
// again as a stand-in application) checks the feed, installs through the framework and quits; the
// real installer waits for it, swaps the bundles and starts the new copy.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "QLUpdate/Swap.hpp"
#include "QLUpdate/Updater.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;

namespace {

// Answers Install, then Install and Relaunch, as the user would.
struct InstallingDriver : UserDriver {
    void showUpdateFound(const Item&, const std::optional<std::string>&, std::function<void(UpdateChoice)> reply) override {
        reply(UpdateChoice::install);
    }
    void showUpToDate(std::function<void()>) override { std::cout << "up to date" << std::endl; }
    void showDownloadStarted(std::function<void()>) override {}
    void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
    void showReadyToInstall(const Item&, std::function<void(bool)> reply) override { reply(true); }
    void showError(const Error& error, std::function<void()>) override { std::cout << "error " << error.message << std::endl; }
    void dismiss() override {}
};

// The stand-in application: runs when QLU_TEST_APP_BUNDLE is set, before the tests, and ends the
// process once its quit went ahead.
const bool applicationRan = [] {
    const char* bundle = std::getenv("QLU_TEST_APP_BUNDLE");
    if (!bundle) return false;
    struct Delegate : UpdaterDelegate {} delegate;
    bool quitting = false;
    UpdaterOptions options;
    options.installerPath = std::getenv("QLU_TEST_APP_INSTALLER");
    options.statePath = fs::path(bundle).parent_path().parent_path() / "state.json";
    qlseal::Requirement requirement{kBundleIdentifier, kTeam, std::getenv("QLU_TEST_APP_MAKER_KEY")};
    StandardUpdaterController controller(&delegate, {bundle, requirement, [&] { quitting = true; }},
                                         std::make_shared<InstallingDriver>(), options);
    controller.startUpdater();
    controller.checkForUpdates();
    spinUntil([&] { return quitting || controller.phase() == StandardUpdaterController::Phase::idle; },
              std::chrono::seconds(60));
    if (quitting) controller.applicationWillTerminate();
    std::cout << (quitting ? "quit for the update" : "no update") << std::endl;
    // The installer waits for this process to end: give it a moment to see it running first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::_exit(quitting ? 0 : 1);
}();

TEST(WholeUpdate, FromTheFeedToTheRelaunchedNewCopy) {
    UpdateWorld world;
    std::string bundle = world.installBundle(world.dir / "apps/Quillory");
    std::string mark = world.dir / "launched.txt";
    world.publishFeed({world.publish(2, world.sealedArchive(2))});

    std::string self = fs::read_symlink("/proc/self/exe");
    std::string command = "QLU_TEST_APP_BUNDLE='" + bundle + "' QLU_TEST_APP_INSTALLER='" QLU_TEST_INSTALLER "' QLU_TEST_APP_MAKER_KEY='" +
                          world.maker.publicKey + "' QLU_TEST_MARK='" + mark + "' '" + self + "' > '" + (world.dir / "app.log") + "' 2>&1";
    int status = std::system(command.c_str());
    ASSERT_EQ(WEXITSTATUS(status), 0) << readFile(world.dir / "app.log");
    EXPECT_EQ(readFile(world.dir / "app.log"), "quit for the update\n");
    ASSERT_TRUE(spinUntil([&] { return readFile(mark) == "build 2 \n"; }, std::chrono::seconds(30))) << readFile(mark);
    EXPECT_NO_THROW(qlseal::verifyBundle(bundle, world.requirement()));
    EXPECT_EQ(readFile(bundle + "/Resources/notes.txt"), "build 2");
    ASSERT_TRUE(spinUntil([&] { return std::distance(fs::directory_iterator(world.dir / "apps"), fs::directory_iterator()) == 1; },
                          std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(journalPath(bundle)));
}

}  // namespace
