// Updates end to end with real parts, under Xvfb. Version 1 is a sealed test bundle installed in a
// temporary folder: the tests' self-updating build of the program with the update framework's test
// variant (the only one that trusts the test's certificate authority and host mapping). Version 2 is
// a release that tools/release packs with the test keys. A local HTTPS server serves the signed feed
// and the archive. Version 1 finds the update through its menu, the framework's dialogs are answered
// through the automation endpoint, the quit goes through the saved-work transaction, the real
// installer swaps the folders and starts version 2, which restores the work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "../PageHelpers.hpp"
#include "QLCore/SavedWork/ResumeStore.hpp"
#include "QLSeal/BuildSettings.hpp"
#include "QLSeal/Seal.hpp"
#include "QLUpdate/Swap.hpp"
#include "Support/SealFixture.hpp"
#include "UpdateFixture.hpp"

using namespace e2e;

namespace {

const std::string kFeedTarget = qlutest::UpdateWorld::kFeedTarget;
const std::string kArchiveTarget = qlutest::UpdateWorld::archiveTarget(2);
const std::string kOrigin = QL_TEST_UPDATE_ORIGIN;

// A word of a shell command, quoted.
std::string shellWord(const std::string& text) { return "'" + text + "'"; }

// A shell command that must succeed; its output goes to log.
void shell(const std::string& command, const std::string& log) {
    int status = std::system((command + " >>" + shellWord(log) + " 2>&1").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command + "\n" + qltest::readFile(log));
}

// The two builds, made once for all tests: the pristine version 1 bundle and the version 2 release.
struct Builds {
    std::string root = qltest::makeTempDir("update-builds");
    std::string version1 = root + "/v1/Quillory";
    std::string release = root + "/release";   // Quillory.zip and appcast.xml

    Builds() {
        const std::string log = root + "/build.log";
        const std::string settings = " --origin " + kOrigin + " --update-public-key " +
                                     qlupdate::publicKeyOf(QL_TEST_UPDATE_KEY_FILE);
        // Version 1: the installed bundle, with the tests' program and framework in place of the
        // shipped ones, the release settings, then sealed with the test maker key.
        shell(shellWord(QL_TEST_CMAKE) + " --install " + shellWord(QL_TEST_BINARY_DIR) + " --prefix " + shellWord(root + "/prefix"), log);
        fs::create_directories(root + "/v1");
        fs::rename(root + "/prefix/lib/quillory", version1);
        fs::copy_file(QL_TEST_SELF_UPDATE_PROGRAM, version1 + "/bin/quillory", fs::copy_options::overwrite_existing);
        fs::copy_file(QL_TEST_FRAMEWORK, version1 + "/Frameworks/libqlupdate.so", fs::copy_options::overwrite_existing);
        shell(shellWord(QL_TEST_SOURCE_DIR "/tools/release-info") + " " + shellWord(version1 + "/Info.json") +
                  " --version 1.0.0 --build 1" + settings, log);
        qltest::closeBundle(version1);
        shell(shellWord(QL_TEST_SEAL_TOOL) + " seal " + shellWord(version1) + " --key " + shellWord(QL_TEST_MAKER_KEY_FILE) +
                  " --identifier " + qlseal::buildSettings().bundleIdentifier + " --team " QL_TEST_TEAM_IDENTIFIER, log);
        // Version 2: a release as the maker makes one, in the release test's build folder.
        shell(std::string("env -u QL_MAKER_KEY_FILE -u QL_UPDATE_KEY_FILE ") + shellWord(QL_TEST_SOURCE_DIR "/tools/release") +
                  " --maker-key " + shellWord(QL_TEST_MAKER_KEY_FILE) + " --update-key " + shellWord(QL_TEST_UPDATE_KEY_FILE) +
                  " --team " QL_TEST_TEAM_IDENTIFIER " --origin " + kOrigin + " --build 2 --version 2.0.0 --build-dir " +
                  shellWord(QL_TEST_RELEASE_BUILD_DIR) + " --out " + shellWord(release),
              log);
    }
    ~Builds() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// A program that the installer started (not a child of ours), found by its executable and ended
// with its process group when the test ends.
class Relaunched {
public:
    // Waits up to the bound for a process running this program.
    Relaunched(const std::string& program, std::chrono::seconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while ((pid_ = find(program)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Relaunched() {
        if (pid_ < 0) return;
        pid_t group = ::getpgid(pid_);
        ::kill(group > 0 ? -group : pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (group > 0) ::kill(-group, SIGKILL);
    }
    Relaunched(const Relaunched&) = delete;
    Relaunched& operator=(const Relaunched&) = delete;
    pid_t pid() const { return pid_; }

private:
    static pid_t find(const std::string& program) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == program) return pid_t(std::stol(name));
        }
        return -1;
    }
    // Gone, or a zombie that its new parent has not reaped yet.
    bool ended() const {
        std::string stat = qltest::readFile("/proc/" + std::to_string(pid_) + "/stat");
        auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    }
    pid_t pid_ = -1;
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            builds_ = new Builds();
        } catch (const std::exception& error) {
            buildError_ = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete builds_;
        builds_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(builds_) << buildError_;
        // Version 1 installed in a folder of this test's own.
        fs::create_directories(world_.dir / "apps");
        shell("cp -a " + shellWord(builds_->version1) + " " + shellWord(bundle_), world_.dir / "copy.log");
        world_.serve(kFeedTarget, qltest::readFile(builds_->release + "/appcast.xml"));
        world_.serve(kArchiveTarget, qltest::readFile(builds_->release + "/Quillory.zip"));
    }

    // Version 1 with its page loaded. The framework's record says it checked a moment ago, so no
    // automatic check runs before the test asks for one.
    std::unique_ptr<AppDriver> start() {
        const std::string config = world_.dir / "config";
        qltest::writeFile(config + "/Quillory/update-state.json", json{{"lastCheck", std::int64_t(std::time(nullptr))}}.dump());
        AppDriver::Options options;
        options.program = bundle_ + "/bin/quillory";
        options.env["XDG_CONFIG_HOME"] = config;
        auto app = std::make_unique<AppDriver>(options);
        EXPECT_TRUE(app->started()) << app->log();
        return app;
    }

    // "Check for Updates…", chosen through the endpoint's menu route once the updater has put it in.
    void checkForUpdates(AppDriver& app) {
        ASSERT_TRUE(menuSoon([&] { return menuEnabled(app, "check-for-updates") == true; })) << app.menus().dump();
        json applicationMenu = member(app.menus(), "value", json::array()).at(0);
        EXPECT_EQ(applicationMenu["children"].at(1)["title"], "Check for Updates…");
        ASSERT_TRUE(app.menu("check-for-updates"));
    }
    json waitForDialog(AppDriver& app, const std::string& message) { return waitForShowing(app, "/dialog", "message", message); }

    // Offered, downloaded and verified: the framework waits for "Install and Relaunch".
    void downloadTheUpdate(AppDriver& app) {
        checkForUpdates(app);
        json offer = waitForDialog(app, "A new version of Quillory is available.");
        ASSERT_TRUE(offer.is_object()) << showing(app, "/dialog").dump() << app.log();
        EXPECT_EQ(offer["detail"], "Quillory 2.0.0 is available (you have 1.0.0). Would you like to install it now?");
        EXPECT_EQ(offer["buttons"], json({"Skip This Version", "Remind Me Later", "Install"}));
        ASSERT_TRUE(press(app, "/dialog", "Install"));
        json ready = waitForDialog(app, "Ready to install.");
        ASSERT_TRUE(ready.is_object()) << showing(app, "/dialog").dump() << app.log();
        EXPECT_EQ(world_.requestsFor(kArchiveTarget), 1u);
    }

    std::string installedVersion() const {
        json info = json::parse(qltest::readFile(bundle_ + "/Info.json"), nullptr, false);
        return info.is_object() ? info.value("CFBundleShortVersionString", "") : "";
    }
    // What lies beside the installed bundle (staging folders, the installer's journal).
    std::vector<std::string> besideTheBundle() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(world_.dir / "apps")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static Builds* builds_;
    static std::string buildError_;
    qlutest::UpdateWorld world_;
    std::string bundle_ = world_.dir / "apps/Quillory";
};

Builds* UpdateEndToEnd::builds_ = nullptr;
std::string UpdateEndToEnd::buildError_;

TEST_F(UpdateEndToEnd, VersionOneUpdatesItselfAndVersionTwoPutsTheWorkBack) {
    auto app = start();
    ASSERT_TRUE(app->started());
    OpenedWork work;
    openWork(*app, world_.dir / "files", work);
    const std::vector<std::string> before = corners(*app);
    ASSERT_NO_FATAL_FAILURE(downloadTheUpdate(*app));

    // The quit saves the work and lets the installer go ahead; the installer starts version 2 on the
    // same folders and endpoint port.
    ASSERT_TRUE(press(*app, "/dialog", "Install and Relaunch"));
    ASSERT_EQ(qltest::waitForExit(app->pid(), std::chrono::seconds(90)), 0) << app->log();
    Relaunched second(bundle_ + "/bin/quillory", std::chrono::seconds(60));
    ASSERT_GT(second.pid(), 0) << app->log();
    ASSERT_TRUE(app->waitFor(AppDriver::pageLoaded, std::chrono::seconds(90))) << app->log();

    // The folders were swapped: version 2, sealed by the maker, alone in its folder.
    EXPECT_EQ(installedVersion(), "2.0.0");
    EXPECT_NO_THROW(qlseal::verifyBundle(bundle_, qlseal::buildSettings().requirement()));
    EXPECT_TRUE(menuSoon([&] { return besideTheBundle() == std::vector<std::string>{"Quillory"}; }))
        << testing::PrintToString(besideTheBundle());

    // The checkpoint is acknowledged once the page holds the work again, and only then does the
    // updater start.
    const std::string store = app->dataDir() + "/update-resume";
    auto acknowledged = [&] {
        for (const auto& entry : fs::directory_iterator(store))
            if (entry.path().filename().string().rfind("ack-", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(*app, "window.QLWorkbenchSession?.locked === false", std::chrono::seconds(60))) << app->log();
    settle(*app);   // the page shows the restored work on its next frame
    EXPECT_TRUE(acknowledged());
    EXPECT_FALSE(qlcore::UpdateResumeStore(store, [](const std::string&) {}).load()) << "nothing pending";
    EXPECT_TRUE(menuSoon([&] { return menuEnabled(*app, "check-for-updates") == true; }));

    expectRestoredWork(*app, before);
}

// Report B: the quit of the install is refused while a video render runs; the work stays open and
// nothing is installed.
TEST_F(UpdateEndToEnd, AnInstallWaitsWhileARenderRuns) {
    auto app = start();
    ASSERT_TRUE(app->started());
    OpenedWork work;
    // Twenty seconds of recording: the render runs well past the quit.
    openWork(*app, world_.dir / "files", work, 480);
    ASSERT_NO_FATAL_FAILURE(downloadTheUpdate(*app));
    app->evalValue("document.getElementById('b-save').click()");
    ASSERT_TRUE(waitFor(*app, "!document.getElementById('job').hidden")) << text(*app, "status-text");

    ASSERT_TRUE(press(*app, "/dialog", "Install and Relaunch"));
    json sheet = waitForShowing(*app, "/sheet", "title", "Update deferred");
    ASSERT_TRUE(sheet.is_object()) << app->log();
    EXPECT_EQ(sheet["detail"], "Finish the current export before updating. Your work is unchanged.");
    EXPECT_TRUE(press(*app, "/sheet", "Keep Working"));
    EXPECT_EQ(qltest::waitForExit(app->pid(), std::chrono::seconds(1)), -1) << "still running";
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_FALSE(fs::exists(app->dataDir() + "/update-resume/pending.json"));
    EXPECT_FALSE(fs::exists(qlupdate::journalPath(bundle_)));
    EXPECT_EQ(text(*app, "src-screen-name"), "screen recording.mp4");
    EXPECT_EQ(page(*app, "window.QLWorkbenchSession.locked"), false);
}

// An item whose archive lies outside the reviewed release location is refused before anything is
// downloaded, though its feed is signed and the archive is there to fetch.
TEST_F(UpdateEndToEnd, AnArchiveOutsideTheReviewedLocationIsNeverDownloaded) {
    const std::string elsewhere = "/downloads/2/Quillory.zip";
    const std::string feed = world_.dir / "elsewhere.xml";
    shell(shellWord(QL_TEST_FEED_TOOL) + " write --key " + shellWord(QL_TEST_UPDATE_KEY_FILE) + " --out " + shellWord(feed) +
              " --build 2 --version 2.0.0 --url " + kOrigin + elsewhere + " --archive " + shellWord(builds_->release + "/Quillory.zip"),
          world_.dir / "feed.log");
    world_.serve(kFeedTarget, qltest::readFile(feed));
    world_.serve(elsewhere, qltest::readFile(builds_->release + "/Quillory.zip"));

    auto app = start();
    ASSERT_TRUE(app->started());
    checkForUpdates(*app);
    json refusal = waitForDialog(*app, "The update could not be completed.");
    ASSERT_TRUE(refusal.is_object()) << showing(*app, "/dialog").dump() << app->log();
    EXPECT_EQ(refusal["detail"], "This update download does not match the reviewed release location.");
    EXPECT_TRUE(press(*app, "/dialog", "OK"));
    EXPECT_EQ(world_.requestsFor(kFeedTarget), 1u);
    EXPECT_EQ(world_.requestsFor(elsewhere), 0u);
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"Quillory"}) << "no staging folder";
    EXPECT_EQ(installedVersion(), "1.0.0");
}

}  // namespace
