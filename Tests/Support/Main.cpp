// Test entry point. Takes the C library's locale from the environment, as the GTK application does,
// so that number formatting and parsing are exercised under the locale the tests run in
// (tools/test runs them under a comma-decimal locale).
#include <clocale>
#include <cstdlib>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A crash on a build machine leaves no core behind: print the failing thread's stack, then let the
// signal end the process as it would have (death tests still see it).
void printStackAndReraise(int signal) {
    static const char heading[] = "\n*** fatal signal; stack of the failing thread:\n";
    ssize_t ignored = ::write(STDERR_FILENO, heading, sizeof heading - 1);
    (void)ignored;
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    ::raise(signal);
}

void installCrashReport() {
    void* warm[1];
    ::backtrace(warm, 1);   // loads libgcc now, not inside the handler
    struct sigaction action {};
    action.sa_handler = printStackAndReraise;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    installCrashReport();
    // The virtual displays the tests use have only Mesa's software GL, on which WebKit's accelerated
    // compositing thread now and then crashes inside the driver; the page's process then restarts
    // and the page reloads under a test. The programs and web views the tests start inherit this.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
#if defined(__SANITIZE_ADDRESS__)
    // Mesa's software driver, opened through GDK's EGL display, loses a small block and is unloaded
    // before the leak check, so the leak cannot be named by its library among the suppressions. In
    // the sanitizer build the windows draw without GL (none of our code uses it); the other build
    // keeps GTK's own renderer.
    ::setenv("GDK_DEBUG", "gl-disable", 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
