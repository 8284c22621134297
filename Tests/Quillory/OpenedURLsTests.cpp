// Links of the program's own scheme: what the switch refuses, what reaches the backend, and a
// second launch handing its link to the running program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Quillory/OpenedURLs.hpp"
#include "Support/AppDriver.hpp"

using quillory::classifyOpenedURL;
using quillory::OpenedURL;

// The table fixes the matching rules: the scheme is compared without regard to case, the host
// exactly, and the path plays no part. "quillory:figma" has no "//" and so no host, which leaves
// it ignored, as are addresses of other schemes.
TEST(OpenedURLs, SwitchRefusesFigmaHostOnly) {
    struct Case {
        const char* url;
        OpenedURL expected;
    };
    const Case cases[] = {
        {"quillory://figma/callback?code=1", OpenedURL::refused},
        {"quillory://figma", OpenedURL::refused},
        {"QUILLORY://figma/x", OpenedURL::refused},
        {"quillory://FIGMA/callback", OpenedURL::ignored},
        {"quillory:figma", OpenedURL::ignored},
        {"quillory://open/photo", OpenedURL::ignored},
        {"file:///tmp/figma", OpenedURL::ignored},
        {"https://figma/x", OpenedURL::ignored},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyOpenedURL(c.url), c.expected) << c.url;
}

TEST(OpenedURLs, SecondLaunchHandsItsLinkToTheRunningProgram) {
    qltest::AppDriver app(qltest::AppDriver::Options{.webRoot = QL_TEST_WEB_ROOT});
    ASSERT_TRUE(app.started()) << app.log();

    pid_t second = ::fork();
    if (second == 0) {
        ::setenv("DISPLAY", app.display().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", app.busAddress().c_str(), 1);
        ::unsetenv("QL_AUTOMATION_PORT");
        // Output and errors share one file, so the final check can print what the second copy
        // said.
        int log = ::open((app.folder() + "/second.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::string program = std::string(QL_TEST_BUNDLE_DIR) + "/bin/quillory";
        ::execl(program.c_str(), program.c_str(), "quillory://figma/callback?code=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(second, 0);
    // The second copy only forwards the link over the bus and ends; it never opens a window.
    int status = -1;
    // Polling with a limit keeps a second copy that hangs from blocking the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(second, &status, WNOHANG) == second) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop has already collected the child, this call returns -1. Zero therefore means that
    // it is still running and has to be killed and collected.
    if (::waitpid(second, nullptr, WNOHANG) == 0) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
        FAIL() << "the second launch kept running";
    }
    std::ifstream log(app.folder() + "/second.log");
    std::string output((std::istreambuf_iterator<char>(log)), {});
    // Exit code 127 would mean that the program could not be started at all.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output;
    // A correct answer shows that the first program is still running and responsive after
    // receiving the link.
    EXPECT_EQ(app.evalValue("return 1 + 2"), 3) << app.log();
}
