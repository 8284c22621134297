// The quillory executable itself, as a user starts it, on the tests' virtual display.
#include <chrono>
#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ShellHarness.hpp"
#include "Support/AppDriver.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>

namespace {

std::string windowName(Display* x, Window w) {
    Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom netName = XInternAtom(x, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(x, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// A top-level window with that title, searched for until the timeout.
Window findWindow(Display* x, const std::string& title, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i)
                if (windowName(x, children[i]) == title) {
                    Window found = children[i];
                    XFree(children);
                    return found;
                }
            if (children) XFree(children);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// The child's exit status, or -1 when it did not end in time (it is then killed).
int waitForExit(pid_t pid, std::chrono::seconds timeout) {
    int status = qltest::waitForExit(pid, timeout);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

}  // namespace

TEST(QuilloryProgram, UnsupportedServiceConfigurationShowsTheAlertAndExits) {
    qltest::prepareShellEnvironment();
    ::setenv("QL_FIGMA_API", "https://service.invalid", 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string app = std::string(QL_TEST_BUNDLE_DIR) + "/bin/quillory";
        ::execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv("QL_FIGMA_API");
    ASSERT_GT(pid, 0);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    Window alert = findWindow(x, "Quillory could not start", std::chrono::seconds(60));
    EXPECT_NE(alert, 0u) << "no alert window";
    if (alert) {
        // Dismiss it as a window manager's close button would.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = alert;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, alert, False, NoEventMask, &event);
        XFlush(x);
    }
    XCloseDisplay(x);
    EXPECT_EQ(waitForExit(pid, std::chrono::seconds(30)), 1) << "the program ends after the alert";
}
