#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "QLUpdate/Updater.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;
using Phase = StandardUpdaterController::Phase;
using json = nlohmann::json;

namespace {

// The user interface as a script: what was shown, in order, and the replies still open.
struct ScriptedDriver : UserDriver {
    std::vector<std::string> shown;
    // Empty until the controller asks, which is what the waits look for. A test that expects a
    // second offer sets it back to nullptr first, or the wait would end on the old reply.
    std::function<void(UpdateChoice)> found;
    std::function<void()> cancel;
    std::function<void(bool)> ready;
    std::optional<std::string> notes;
    std::vector<Error> errors;
    std::vector<std::uint64_t> progress;

    void showUpdateFound(const Item& item, const std::optional<std::string>& n, std::function<void(UpdateChoice)> reply) override {
        shown.push_back("found " + item.buildText);
        notes = n;
        found = std::move(reply);
    }
    // The acknowledgement is dropped here and in showError, so the controller has to return to
    // idle without one; the tests that wait for idle depend on that.
    void showUpToDate(std::function<void()>) override { shown.push_back("up to date"); }
    void showDownloadStarted(std::function<void()> c) override {
        shown.push_back("downloading");
        cancel = std::move(c);
    }
    // Kept apart from shown because the number of progress calls depends on how the transfer is
    // split up, and exact comparisons of shown would then vary from run to run.
    void showDownloadProgress(std::uint64_t received, std::uint64_t) override { progress.push_back(received); }
    void showReadyToInstall(const Item& item, std::function<void(bool)> reply) override {
        shown.push_back("ready " + item.buildText);
        ready = std::move(reply);
    }
    void showError(const Error& error, std::function<void()>) override {
        shown.push_back("error " + std::to_string(error.code));
        errors.push_back(error);
    }
    void dismiss() override { shown.push_back("dismissed"); }
};

const std::string kFeedTarget = UpdateWorld::kFeedTarget;

class ControllerTest : public ::testing::Test {
protected:
    UpdateWorld world;
    std::string bundle = world.dir / "apps/Quillory";
    std::string installerLog = world.dir / "installer.txt";
    std::string installer = world.dir / "fake-installer";
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    RecordingDelegate delegate;
    std::vector<std::string> hostCalls;
    UpdaterOptions options;
    std::unique_ptr<StandardUpdaterController> controller;

    void SetUp() override {
        world.installBundle(bundle);
        // The installer proper has tests of its own; here a stand-in notes how it was started.
        writeFile(installer, "#!/bin/sh\necho \"$@\" > " + installerLog + "\n");
        fs::permissions(installer, fs::perms(0755));
        options.installerPath = installer;
        options.statePath = world.dir / "state.json";
        options.checkInterval = std::chrono::seconds(3600);
    }
    void TearDown() override { controller.reset(); }

    void publishFeed(const std::vector<Item>& items) { world.publishFeed(items); }
    Item publishRelease(long build) { return world.publish(build, world.sealedArchive(build)); }

    // Uses the options as they stand, so a test must change them before this call. A state file
    // the test has already written is left alone; otherwise lastCheck is now, and with the
    // interval of 3600 seconds the first automatic check lies an hour ahead.
    StandardUpdaterController& start() {
        // Quit is only noted and the process goes on, so a test decides whether termination
        // follows by calling applicationWillTerminate or leaving it out.
        UpdaterHost host{bundle, world.requirement(), [this] { hostCalls.push_back("quit"); }};
        controller = std::make_unique<StandardUpdaterController>(&delegate, host, driver, options);
        // No automatic check unless a test asks for one.
        if (!fs::exists(options.statePath)) writeFile(options.statePath, json{{"lastCheck", std::time(nullptr)}}.dump());
        controller->startUpdater();
        return *controller;
    }
    bool idle() const { return controller->phase() == Phase::idle; }
};

TEST_F(ControllerTest, InstallRoadFromCheckToInstaller) {
    Item newest = publishRelease(3);
    // Build 2 is listed before build 3, yet 3 must be offered: the highest build wins, not the
    // first entry.
    publishFeed({publishRelease(2), newest});
    auto& c = start();
    c.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"feed", "may proceed " + newest.archiveURL + " 3 user"}));
    EXPECT_FALSE(g_action_get_enabled(c.checkForUpdatesAction()));
    driver->found(UpdateChoice::install);
    ASSERT_TRUE(spinUntil([&] { return bool(driver->ready) || !driver->errors.empty(); }));
    ASSERT_TRUE(driver->errors.empty()) << driver->errors[0].message;
    EXPECT_EQ(driver->shown, (std::vector<std::string>{"found 3", "downloading", "ready 3"}));
    EXPECT_FALSE(driver->progress.empty());
    EXPECT_TRUE(hostCalls.empty());
    // Nothing is started before the host's quit goes ahead.
    driver->ready(true);
    EXPECT_EQ(delegate.calls.back(), "will install 3");
    EXPECT_EQ(hostCalls, std::vector<std::string>{"quit"});
    EXPECT_EQ(c.phase(), Phase::awaitingTermination);
    EXPECT_FALSE(fs::exists(installerLog));
    c.applicationWillTerminate();
    EXPECT_EQ(c.phase(), Phase::installing);
    // The shell creates the log before echo fills it, so the wait is for content and not for the
    // file to exist.
    ASSERT_TRUE(spinUntil([&] { return !readFile(installerLog).empty(); }));
    std::string args = readFile(installerLog);
    EXPECT_NE(args.find("--bundle " + bundle + " --wait-pid " + std::to_string(::getpid())), std::string::npos) << args;
    EXPECT_NE(args.find("--relaunch bin/quillory"), std::string::npos) << args;
    // Steps over the nine characters of "--staged " and takes the path up to the next space, which
    // relies on a path without spaces.
    auto staged = args.substr(args.find("--staged ") + 9);
    staged = staged.substr(0, staged.find(' '));
    EXPECT_NO_THROW(qlseal::verifyBundle(staged, world.requirement()));
    EXPECT_EQ(readFile(staged + "/Resources/notes.txt"), "build 3");
}

TEST_F(ControllerTest, AQuitThatDoesNotGoAheadKeepsTheUpdateWaiting) {
    publishFeed({publishRelease(2)});
    auto& c = start();
    c.applicationWillTerminate();   // no update: nothing
    EXPECT_FALSE(fs::exists(installerLog));
    c.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    driver->found(UpdateChoice::install);
    ASSERT_TRUE(spinUntil([&] { return bool(driver->ready); }));
    driver->ready(true);
    // The quit was deferred; the user asks again and is offered the same install.
    driver->ready = nullptr;
    c.checkForUpdates();
    // No spinning here: the update is already downloaded, so the second check asks again before it
    // returns.
    ASSERT_TRUE(driver->ready);
    driver->ready(true);
    EXPECT_EQ(hostCalls, (std::vector<std::string>{"quit", "quit"}));
    EXPECT_EQ(world.requestsFor(UpdateWorld::archiveTarget(2)), 1u);
}

TEST_F(ControllerTest, TheDelegateCanRefuseAnOfferedUpdate) {
    publishFeed({publishRelease(2)});
    delegate.decide = [](const Item&) { return Error("Quillory.UpdateDownloadPolicy", 1, "refused"); };
    start().checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return !driver->errors.empty(); }));
    EXPECT_EQ(delegate.calls.back(), "abort Quillory.UpdateDownloadPolicy 1");
    EXPECT_EQ(driver->errors[0].message, "refused");
    // The delegate is asked before the download, so a refused archive is never requested.
    EXPECT_EQ(world.requestsFor(UpdateWorld::archiveTarget(2)), 0u);
    EXPECT_TRUE(idle());
}

TEST_F(ControllerTest, ReleaseNotesAreFetchedOnlyWhenAllowed) {
    Item item = publishRelease(2);
    item.releaseNotesURL = UpdateWorld::url("/notes/2.txt");
    world.serve("/notes/2.txt", "What is new");
    publishFeed({item});
    // The order matters because request counts add up over the test: with false first the count is
    // 0 and then 1, while the other way round the false pass would already find 1.
    for (bool allowed : {false, true}) {
        delegate.notesAllowed = allowed;
        driver->found = nullptr;
        if (!controller) start();
        controller->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
        EXPECT_EQ(world.requestsFor("/notes/2.txt"), allowed ? 1u : 0u);
        EXPECT_EQ(driver->notes, allowed ? std::optional<std::string>("What is new") : std::nullopt);
        driver->found(UpdateChoice::remindLater);
        EXPECT_TRUE(idle());
    }
}

TEST_F(ControllerTest, CancellingTheDownloadTellsTheDelegate) {
    Item item = publishRelease(2);
    world.hold(UpdateWorld::archiveTarget(2));
    publishFeed({item});
    start().checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    driver->found(UpdateChoice::install);
    ASSERT_TRUE(spinUntil([&] { return world.requestsFor(UpdateWorld::archiveTarget(2)) == 1; }));
    driver->cancel();
    ASSERT_TRUE(spinUntil([&] { return idle(); }));
    EXPECT_EQ(delegate.calls.back(), "cancelled");
    EXPECT_EQ(driver->shown.back(), "dismissed");
    EXPECT_EQ(fs::directory_iterator(world.dir / "apps")->path().filename(), "Quillory");
    EXPECT_EQ(std::distance(fs::directory_iterator(world.dir / "apps"), fs::directory_iterator()), 1);
}

// What each kind of check shows: a check the user asked for always answers, an automatic one only
// offers updates; both report failures to the delegate.
TEST_F(ControllerTest, OutcomesOfUserAndAutomaticChecks) {
    Item item = publishRelease(2);
    std::string signedGood = signedFeed(feedBody({item}), world.update.privateFile);
    struct Case {
        const char* name;
        // An empty string leaves the default target as the previous case served it. In the
        // "missing" case that is still the malformed feed, so error 2 instead of 5 shows that the
        // delegate's address was used.
        std::string feed;
        std::optional<std::string> feedURL;
        std::string userShows, backgroundShows;
        std::string delegateLast;
    } cases[] = {
        {"up to date", signedFeed(feedBody({}), world.update.privateFile), {}, "up to date", "", "may not be asked"},
        {"unsigned", feedBody({item}), {}, "error 4", "dismissed", "abort QLUpdate 4"},
        {"signed by another key", signedFeed(feedBody({item}), world.stranger.privateFile), {}, "error 4", "dismissed", "abort QLUpdate 4"},
        {"over its cap", signedFeed(feedBody({item}) + "<!--" + std::string(4096, 'x') + "-->\n", world.update.privateFile), {},
         "error 3", "dismissed", "abort QLUpdate 3"},
        {"malformed", signedFeed("<updates><item/></updates>\n", world.update.privateFile), {}, "error 5", "dismissed", "abort QLUpdate 5"},
        {"missing", "", UpdateWorld::url("/nothing.xml"), "error 2", "dismissed", "abort QLUpdate 2"},
        {"the delegate's feed", "", UpdateWorld::url("/other.xml"), "found 2", "found 2", "may proceed"},
    };
    // Large enough for the short feeds in the table, while the padding of 4096 characters alone
    // exceeds it. The padded feed is correctly signed, so its size is the only reason to refuse
    // it.
    options.feedLimit = 4000;
    world.serve("/other.xml", signedGood);
    for (const auto& c : cases) {
        for (CheckKind kind : {CheckKind::userInitiated, CheckKind::background}) {
            SCOPED_TRACE(std::string(c.name) + (kind == CheckKind::userInitiated ? " (user)" : " (automatic)"));
            if (!c.feed.empty()) world.serve(kFeedTarget, c.feed);
            delegate.feed = c.feedURL;
            delegate.calls.clear();
            driver->shown.clear();
            driver->found = nullptr;
            if (!controller) start();
            kind == CheckKind::userInitiated ? controller->checkForUpdates() : controller->checkInBackground();
            // A check ends in idle after an answer or a failure, and in offering while an update
            // waits for a reply. This relies on the check leaving idle before the call returns, or
            // the wait would end at once.
            ASSERT_TRUE(spinUntil([&] { return idle() || controller->phase() == Phase::offering; }));
            std::string expected = kind == CheckKind::userInitiated ? c.userShows : c.backgroundShows;
            EXPECT_EQ(driver->shown, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
            if (std::string(c.delegateLast) != "may not be asked") {
                ASSERT_FALSE(delegate.calls.empty());
                EXPECT_TRUE(delegate.calls.back().starts_with(c.delegateLast)) << delegate.calls.back();
            }
            if (driver->found) driver->found(UpdateChoice::remindLater);
        }
    }
}

TEST_F(ControllerTest, SkipThisVersionSilencesAutomaticChecksOnly) {
    publishFeed({publishRelease(2)});
    auto& c = start();
    c.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    driver->found(UpdateChoice::skip);
    driver->found = nullptr;
    c.checkInBackground();
    // The request count shows that the automatic check really ran; idle() alone could not tell a
    // silent check from none at all.
    ASSERT_TRUE(spinUntil([&] { return world.requestsFor(kFeedTarget) == 2 && idle(); }));
    EXPECT_EQ(driver->shown, std::vector<std::string>{"found 2"});
    c.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    // A newer build than the skipped one is offered again.
    driver->found(UpdateChoice::remindLater);
    driver->found = nullptr;
    publishFeed({publishRelease(2), publishRelease(3)});
    c.checkInBackground();
    ASSERT_TRUE(spinUntil([&] { return bool(driver->found); }));
    EXPECT_EQ(driver->shown.back(), "found 3");
}

TEST_F(ControllerTest, ChecksAutomaticallyOnceAnIntervalHasPassed) {
    publishFeed({});
    options.checkInterval = std::chrono::seconds(2);
    // Ten seconds ago with an interval of two is overdue by eight. It must be written before
    // start(), which would otherwise record a check made just now.
    writeFile(options.statePath, json{{"lastCheck", std::time(nullptr) - 10}}.dump());
    start();
    // Overdue at start: checked at once, then once an interval.
    ASSERT_TRUE(spinUntil([&] { return world.requestsFor(kFeedTarget) == 1; }, std::chrono::seconds(5)));
    // A condition that never holds keeps the event loop running for half a second, well within the
    // interval of two seconds, so a check repeated too early would be counted.
    spinUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(world.requestsFor(kFeedTarget), 1u);
    ASSERT_TRUE(spinUntil([&] { return world.requestsFor(kFeedTarget) == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(driver->shown.empty());
}

TEST_F(ControllerTest, NoInstallIsOfferedForAFolderTheUserCannotWrite) {
    publishFeed({publishRelease(2)});
    if (::geteuid() != 0) fs::permissions(world.dir / "apps", fs::perms(0555));
    // Others may look into the test's folder, not write to it.
    fs::permissions(world.dir.path, fs::perms(0755));
    // Written before the fork because a child that has given up root cannot create files in this
    // folder; start() then finds the file and leaves it.
    writeFile(options.statePath, json{{"lastCheck", std::time(nullptr)}}.dump());
    // As an unprivileged user in a child process (root may write anywhere); the check answers
    // before anything is fetched.
    pid_t child = ::fork();
    if (child == 0) {
        // Stays false when anything throws, so the child reports failure through its exit code. It
        // leaves by _exit, without running the fixture's cleanup, which belongs to the parent.
        bool said = false;
        try {
            // The group is changed first, since a process that has given up root may no longer
            // change it. Exit code 2 keeps this failure apart from a wrong answer, which gives 1.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            start().checkForUpdates();
            said = driver->shown == std::vector<std::string>{"error 11"} && idle() &&
                   delegate.calls.back() == "abort QLUpdate 11";
        } catch (...) {
        }
        ::_exit(said ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(world.requestsFor(kFeedTarget), 0u);
    fs::permissions(world.dir / "apps", fs::perms(0755));
}

}  // namespace
