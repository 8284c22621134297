#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "QLUpdate/Swap.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;

namespace {

// No process has this id: the program the installer waits for has already quit.
constexpr pid_t kGonePid = 999999;

// A child process running argv with extra environment entries.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string buildOf(const std::string& bundle) {
    auto info = nlohmann::json::parse(readFile(bundle + "/Info.json"), nullptr, false);
    return info.is_object() ? info.value("CFBundleVersion", "") : "";
}

class InstallerTest : public ::testing::Test {
protected:
    UpdateWorld world;
    std::string apps = world.dir / "apps";
    std::string bundle = apps + "/Quillory";
    std::string mark = world.dir / "launched.txt";
    InstallPlan plan;

    void SetUp() override {
        world.makeBundle(bundle, 1);
        plan = stage(2);
    }
    InstallPlan stage(long build) {
        std::string pattern = stagingPrefix(bundle) + "XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        EXPECT_TRUE(::mkdtemp(buffer.data()));
        InstallPlan p{bundle, buffer.data(), std::string(buffer.data()) + "/extracted/Quillory"};
        world.makeBundle(p.staged, build);
        return p;
    }
    std::vector<std::string> installerArguments(const std::string& installer, pid_t app) const {
        return {installer, "--bundle", bundle, "--wait-pid", std::to_string(app), "--staging", plan.stagingFolder,
                "--staged", plan.staged, "--relaunch", "bin/quillory"};
    }
    std::vector<std::string> leftBeside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(InstallerTest, WaitsForTheProgramThenSwapsRelaunchesAndCleansUp) {
    pid_t app = start({"/bin/sleep", "60"});
    pid_t installer = start(installerArguments(QLU_TEST_INSTALLER, app), {{"QLU_TEST_MARK", mark}});
    // Nothing moves while the program runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(buildOf(bundle), "1");
    EXPECT_FALSE(fs::exists(mark));
    ::kill(app, SIGTERM);
    finish(app);
    int status = finish(installer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(buildOf(bundle), "2");
    EXPECT_NO_THROW(qlseal::verifyBundle(bundle, world.requirement()));
    ASSERT_TRUE(waitFor([&] { return readFile(mark) == "build 2 \n"; })) << readFile(mark);
    EXPECT_EQ(leftBeside(), std::vector<std::string>{"Quillory"});
}

TEST_F(InstallerTest, AFailedSwapPutsTheOldCopyBackAndRelaunchesIt) {
    fs::remove_all(plan.staged);   // the second rename has nothing to move
    pid_t installer = start(installerArguments(QLU_TEST_INSTALLER, kGonePid), {{"QLU_TEST_MARK", mark}});
    EXPECT_NE(finish(installer), 0);
    EXPECT_EQ(buildOf(bundle), "1");
    ASSERT_TRUE(waitFor([&] { return readFile(mark) == "build 1 \n"; })) << readFile(mark);
    EXPECT_EQ(leftBeside(), std::vector<std::string>{"Quillory"});
}

TEST_F(InstallerTest, RefusesAStagedBundleFromElsewhere) {
    std::string elsewhere = world.dir / "elsewhere/Quillory";
    world.makeBundle(elsewhere, 3);
    auto args = installerArguments(QLU_TEST_INSTALLER, kGonePid);
    args[8] = elsewhere;
    EXPECT_NE(finish(start(args)), 0);
    args = installerArguments(QLU_TEST_INSTALLER, kGonePid);
    args[6] = world.dir / "elsewhere";
    args[8] = elsewhere;
    EXPECT_NE(finish(start(args)), 0);
    EXPECT_EQ(buildOf(bundle), "1");
    EXPECT_EQ(buildOf(elsewhere), "3");
}

// An installer killed between its two renames leaves no bundle at its place; the next start of the
// installer, or of the program (which runs the same recovery), brings the old copy back.
TEST_F(InstallerTest, KilledBetweenRenamesTheOldCopyComesBack) {
    for (bool byInstaller : {true, false}) {
        SCOPED_TRACE(byInstaller ? "installer" : "program");
        if (!byInstaller) plan = stage(2);
        std::string stopped = world.dir / "stopped.txt";
        fs::remove(stopped);
        pid_t installer = start(installerArguments(QLU_TEST_INSTALLER_TESTING, kGonePid),
                                {{"QLU_TEST_STOP_BETWEEN_RENAMES", stopped}, {"QLU_TEST_MARK", mark}});
        ASSERT_TRUE(waitFor([&] { return fs::exists(stopped); }));
        ::kill(installer, SIGKILL);
        int status = finish(installer);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_TRUE(fs::exists(journalPath(bundle)));
        if (byInstaller) {
            EXPECT_EQ(finish(start({QLU_TEST_INSTALLER, "--bundle", bundle, "--recover"})), 0);
        } else {
            EXPECT_TRUE(recoverInterruptedInstall(bundle));
        }
        EXPECT_EQ(buildOf(bundle), "1");
        EXPECT_NO_THROW(qlseal::verifyBundle(bundle, world.requirement()));
        EXPECT_EQ(leftBeside(), std::vector<std::string>{"Quillory"});
        EXPECT_FALSE(fs::exists(mark));
        EXPECT_FALSE(recoverInterruptedInstall(bundle));
    }
}

TEST_F(InstallerTest, RecoveryKeepsACompletedSwapAndIgnoresForeignJournals) {
    swapInBundle(plan);
    EXPECT_EQ(buildOf(bundle), "2");
    EXPECT_TRUE(fs::exists(plan.stagingFolder + "/old"));
    // Killed after both renames: the new copy stays, the old one goes.
    EXPECT_TRUE(recoverInterruptedInstall(bundle));
    EXPECT_EQ(buildOf(bundle), "2");
    EXPECT_EQ(leftBeside(), std::vector<std::string>{"Quillory"});
    // A journal naming a folder that is no staging folder of the bundle moves and removes nothing.
    fs::create_directories(world.dir / "precious/old");
    writeFile(journalPath(bundle), nlohmann::json{{"bundle", bundle}, {"stagingFolder", world.dir / "precious"},
                                                  {"staged", world.dir / "precious/x"}}.dump());
    fs::remove_all(bundle);
    EXPECT_TRUE(recoverInterruptedInstall(bundle));
    EXPECT_TRUE(fs::exists(world.dir / "precious/old"));
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(journalPath(bundle)));
}

// A folder the user cannot write is never installed into. Checked as an unprivileged user (root
// may write anywhere), in a child process.
TEST_F(InstallerTest, AnUnwritableFolderCannotBeInstalled) {
    EXPECT_TRUE(canInstall(bundle));
    auto asUser = [&](uid_t uid) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
            ::_exit(canInstall(bundle) ? 1 : 0);
        }
        int status = finish(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    if (::geteuid() == 0) {
        EXPECT_EQ(asUser(65534), 0);   // root's folders, as nobody
        fs::permissions(apps, fs::perms::all);   // the parent alone is not enough
        EXPECT_EQ(asUser(65534), 0);
    } else {
        fs::permissions(apps, fs::perms(0555));
        EXPECT_FALSE(canInstall(bundle));
        fs::permissions(apps, fs::perms(0755));
    }
}

}  // namespace

namespace {

// The shipped library and installer carry none of the tests' trust or stopping point; the tests'
// own variants do, which shows the search would find them.
TEST(ShippedFramework, HoldsNoTestOnlyBehaviour) {
    const char* markers[] = {"QLU_TEST_CA_FILE", "QLU_TEST_CONNECT_TO", "QLU_TEST_STOP_BETWEEN_RENAMES"};
    auto holds = [](const std::string& file, const char* marker) { return readFile(file).find(marker) != std::string::npos; };
    for (const char* marker : markers) {
        EXPECT_FALSE(holds(QLU_TEST_SHIPPED_LIBRARY, marker)) << marker;
        EXPECT_FALSE(holds(QLU_TEST_INSTALLER, marker)) << marker;
    }
    EXPECT_TRUE(holds(QLU_TEST_TESTING_LIBRARY, "QLU_TEST_CA_FILE"));
    EXPECT_TRUE(holds(QLU_TEST_INSTALLER_TESTING, "QLU_TEST_STOP_BETWEEN_RENAMES"));
}

}  // namespace
