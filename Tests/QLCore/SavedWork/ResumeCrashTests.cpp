// The store's promises across real process deaths: a save or cancel stopped at each of its fault
// points (by _exit, by SIGKILL, or by the hook throwing), then the store loaded by a fresh process.
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

#include "QLCore/SavedWork/ResumeFixture.hpp"

using nlohmann::json;
using qlcore::UpdateResumeStore;
using Stage = UpdateResumeStore::Stage;

namespace {

// The probe: when QL_RESUME_PROBE is set, this test program runs one store operation on
// QL_RESUME_STORE instead of its tests, before main, and ends. "load" prints what a load finds;
// "hold" keeps both store locks (inside withVerifiedPointer of the pointer in QL_RESUME_POINTER),
// prints "held" and waits for its input to close.
void writeOut(const std::string& text) {
    // Flushed at once, because the process ends by _exit, which leaves stdio buffers unwritten,
    // and because the parent waits for "held" while the probe is still running.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Store errors are printed as JSON under "error" with exit code 0, so a non-zero status in
// finish() means that the probe itself did not start or died.
int runProbe(const std::string& operation) {
    UpdateResumeStore store(std::getenv("QL_RESUME_STORE"), qltest::acceptObjects);
    try {
        if (operation == "load") {
            auto checkpoint = store.load();
            json out = {{"none", !checkpoint}};
            if (checkpoint) {
                out["id"] = checkpoint->id;
                out["model"] = checkpoint->model;
                // Gives hashes of the copies' contents, so the parent can compare files it does
                // not open. Without sources the key is absent, which expectCheckpoint reads as
                // null.
                for (const auto& [role, copy] : checkpoint->sourcePaths)
                    out["sources"][role] = qlcore::sha256Hex(qltest::readFile(copy));
            }
            writeOut(out.dump());
        } else if (operation == "hold") {
            const std::string pointer = qltest::readFile(std::getenv("QL_RESUME_POINTER"));
            store.withVerifiedPointer(pointer, [] {
                writeOut("held\n");
                char c;
                // read returns 0 once the parent closes its end; until then the callback does not
                // return and the locks stay held.
                while (::read(STDIN_FILENO, &c, 1) > 0) {
                }
            });
        }
        return 0;
    } catch (const std::exception& error) {
        writeOut(json{{"error", error.what()}}.dump());
        return 0;
    }
}

// The initialiser runs before main, and _exit ends the process there, so a probe starts no tests
// and runs no static destructors. In a normal run the variable is absent and this is just false.
const bool probeRan = [] {
    if (const char* operation = std::getenv("QL_RESUME_PROBE")) ::_exit(runProbe(operation));
    return false;
}();

// A probe process with pipes to its input and from its output.
struct Probe {
    // finish() closes both pipe ends and waits for pid, and no destructor does it instead, so call
    // finish() exactly once on each Probe.
    pid_t pid = -1;
    int in = -1, out = -1;

    Probe(const std::string& operation, const std::string& store, const std::string& pointerFile = "") {
        static const std::string self = fs_self();
        std::vector<std::string> environment = {"QL_RESUME_PROBE=" + operation, "QL_RESUME_STORE=" + store,
                                                "QL_RESUME_POINTER=" + pointerFile};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QL_RESUME_", 0) != 0) environment.push_back(*e);
        std::vector<char*> envp;
        // The pointers lead into environment's strings, so the vector must not grow after this.
        // All of it is built before fork, leaving the child just dup2, execve and _exit.
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the child from holding the write end of its own input, with which it
        // would never see that input end; dup2 gives descriptors 0 and 1 without the flag.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execve(self.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    static std::string fs_self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
    std::string readLine() const {
        // Read byte by byte, so nothing after the line break is taken from what finish() reads
        // later.
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Closes its input, reads the rest of its output and waits for it.
    std::string finish() {
        ::close(in);
        // With its input closed a holding probe can end. Output is read to its end before waitpid,
        // since a child blocked on a full pipe would not exit.
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(out, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
        return text;
    }
};

json loadInFreshProcess(const std::string& store) {
    std::string text = Probe("load", store).finish();
    // Text that is not JSON gives a discarded value instead of a throw, and expectCheckpoint then
    // fails on is_object().
    return json::parse(text, nullptr, false);
}

// exit and kill end the process with no clean-up; hook throws, so the stack unwinds and the
// store's own clean-up runs.
enum class Stop { exit, kill, hook };

const char* name(Stop stop) { return stop == Stop::exit ? "_exit" : stop == Stop::kill ? "SIGKILL" : "hook throws"; }

}  // namespace

namespace qltest {

class ResumeCrashTest : public ResumeTest {
protected:
    std::string photoA, photoB, movieB;
    void SetUp() override {
        ResumeTest::SetUp();
        photoA = temp + "/in/a.jpg";
        photoB = temp + "/in/b.png";
        movieB = temp + "/in/b.mov";
        writeFile(photoA, "photo A");
        writeFile(photoB, "photo B");
        // 3145733 bytes, five past 3 MiB, so a copy made in blocks of, say, 4096 bytes ends with a
        // partial one.
        writeFile(movieB, std::string(3 * 1048576 + 5, 'v'));
    }

    // Runs the operation in a forked child whose fault hook stops it at the stage; in the test's
    // own process when the hook is to throw. Answers whether the stage was reached.
    bool runStopped(Stop stop, Stage at, const std::function<void(UpdateResumeStore&)>& operation) {
        auto hook = [stop, at](Stage stage) {
            if (stage != at) return;
            // 42 says that the stage was reached; a child that gets past it ends with 0, which the
            // caller takes as a failure.
            if (stop == Stop::exit) ::_exit(42);
            if (stop == Stop::kill) ::raise(SIGKILL);
            throw qlcore::QLError::message("fault at the stage");
        };
        if (stop == Stop::hook) {
            auto s = makeStore(hook);
            try {
                operation(s);
            } catch (const qlcore::QLError& error) {
                return std::string(error.what()) == "fault at the stage";
            }
            return false;
        }
        // The _exit below keeps the child from going on with the tests, or from flushing output
        // buffered by the parent a second time.
        pid_t child = ::fork();
        if (child == 0) {
            auto s = makeStore(hook);
            try {
                operation(s);
            } catch (...) {
            }
            ::_exit(0);   // the stage was never reached
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return stop == Stop::exit ? WIFEXITED(status) && WEXITSTATUS(status) == 42
                                  : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    void save(UpdateResumeStore& s, const std::string& tag, const std::map<std::string, std::string>& sources) {
        s.save(json{{"tag", tag}}.dump(), 1, sources, std::nullopt);
    }
    // ASSERT leaves just this helper, so the calling test goes on after a failure. A null sources
    // argument stands for a checkpoint without sources.
    static void expectCheckpoint(const json& loaded, const std::string& tag, const json& sources) {
        ASSERT_TRUE(loaded.is_object()) << loaded.dump();
        ASSERT_FALSE(loaded.contains("error")) << loaded.dump();
        ASSERT_EQ(loaded["none"], false) << loaded.dump();
        EXPECT_EQ(loaded["model"], (json{{"tag", tag}}.dump()));
        EXPECT_EQ(loaded.value("sources", json()), sources);
    }
};

TEST_F(ResumeCrashTest, SaveStoppedAtEachPointLeavesTheOldOrTheWholeNewCheckpoint) {
    const json sourcesA = {{"photo", qlcore::sha256Hex("photo A")}};
    const json sourcesB = {{"photo", qlcore::sha256Hex("photo B")},
                           {"screenshot", qlcore::sha256Hex(std::string(3 * 1048576 + 5, 'v'))}};
    for (Stop stop : {Stop::exit, Stop::kill, Stop::hook}) {
        for (Stage at : {Stage::copied, Stage::manifestSaved, Stage::beforePointer, Stage::pointerRenamed}) {
            SCOPED_TRACE(std::string(name(stop)) + " at stage " + std::to_string(int(at)));
            fs::remove_all(store);
            auto s = makeStore();
            save(s, "A", {{"photo", photoA}});
            const std::string pointerA = pending();

            ASSERT_TRUE(runStopped(stop, at, [&](UpdateResumeStore& child) {
                save(child, "B", {{"photo", photoB}, {"screenshot", movieB}});
            }));
            json loaded = loadInFreshProcess(store);
            // The rename is the turning point: at the three earlier stages A still loads and the
            // pointer is unchanged; after it B loads whole, with both sources.
            if (at == Stage::pointerRenamed) {
                expectCheckpoint(loaded, "B", sourcesB);
            } else {
                expectCheckpoint(loaded, "A", sourcesA);
                EXPECT_EQ(pending(), pointerA);
            }
            if (stop == Stop::hook) {
                // The clean-up ran: no unpublished directory, no temporary pointer.
                std::size_t directories = 0, temporaries = 0;
                for (const auto& e : fs::directory_iterator(store)) {
                    directories += e.is_directory();
                    temporaries += e.path().filename().string().rfind(".pending-", 0) == 0;
                }
                // A's directory remains, and B's stands beside it once the pointer was renamed;
                // before that B's must be gone.
                EXPECT_EQ(directories, at == Stage::pointerRenamed ? 2u : 1u);
                EXPECT_EQ(temporaries, 0u);
            }
            // Whatever was left behind, the store takes the next save.
            save(s, "C", {});
            expectCheckpoint(loadInFreshProcess(store), "C", nullptr);
        }
    }
}

TEST_F(ResumeCrashTest, CancelStoppedAtEachPointFallsBackOnTheNextLoad) {
    for (Stop stop : {Stop::exit, Stop::kill, Stop::hook}) {
        // Called stage here, because a variable named at would hide the at() used below for the
        // marker's path.
        for (Stage stage : {Stage::cancelMarked, Stage::rollbackBeforePointer, Stage::rollbackPointerChanged}) {
            SCOPED_TRACE(std::string(name(stop)) + " at stage " + std::to_string(int(stage)));
            fs::remove_all(store);
            auto s = makeStore();
            save(s, "A", {{"photo", photoA}});
            const std::string pointerA = pending();
            save(s, "B", {{"photo", photoB}});
            const std::string pointerB = pending();
            const std::string idB = json::parse(pointerB)["transaction"];

            ASSERT_TRUE(runStopped(stop, stage, [&](UpdateResumeStore& child) { child.cancel(idB); }));
            EXPECT_TRUE(exists(at("cancelled-" + idB + ".json")));
            // The marker is there at all three stages, while the pointer still names B until the
            // last one; the load must give A in either state.
            EXPECT_EQ(pending(), stage == Stage::rollbackPointerChanged ? pointerA : pointerB);
            expectCheckpoint(loadInFreshProcess(store), "A", {{"photo", qlcore::sha256Hex("photo A")}});
            EXPECT_EQ(pending(), pointerA);   // repaired by the load
        }
    }
}

TEST_F(ResumeCrashTest, SaveWaitsWhileAnotherProcessHoldsTheLock) {
    auto s = makeStore();
    save(s, "A", {});
    writeFile(temp + "/pointer", pending());
    Probe holder("hold", store, temp + "/pointer");
    // Waiting for this line makes sure that the lock is taken before the saver starts.
    ASSERT_EQ(holder.readLine(), "held");

    std::atomic<bool> done = false;
    std::string error;
    std::thread saver([&] {
        try {
            save(s, "B", {{"photo", photoB}});
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Set after a failure as well, so a save that gives up instead of waiting also trips the
        // check below.
        done = true;
    });
    // The holder keeps the lock until its input closes, so the save cannot have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    // Must come before join: it ends the holder and frees the lock, which the saver is waiting
    // for. Empty output means that the holder met no error.
    EXPECT_EQ(holder.finish(), "");
    saver.join();
    EXPECT_EQ(error, "");
    expectCheckpoint(loadInFreshProcess(store), "B", {{"photo", qlcore::sha256Hex("photo B")}});
}

}  // namespace qltest
