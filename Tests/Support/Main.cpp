// Test entry point. Takes the C library's locale from the environment, as the GTK application does,
// so that number formatting and parsing are exercised under the locale the tests run in
// (tools/test runs them under a comma-decimal locale).
//
// A test process that crashes writes its stack to standard error before it dies, so that a crash
// seen once on a build machine says where it happened.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include <gtest/gtest.h>

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL};

// Only async-signal-safe calls: write, backtrace (loaded before any crash), raise.
void crashed(int signal) {
    const char* name = signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : signal == SIGBUS ? "SIGBUS" : "SIGILL";
    const char lead[] = "\n*** test process received ";
    (void)!::write(STDERR_FILENO, lead, sizeof lead - 1);
    (void)!::write(STDERR_FILENO, name, std::strlen(name));
    (void)!::write(STDERR_FILENO, "; stack:\n", 9);
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // The handler was reset on entry and the signal is not held back, so this ends the process
    // with it (and a core file where those are kept).
    ::raise(signal);
}

void printStackOnCrash() {
    // backtrace() loads the unwinder on its first call, which must not happen inside the handler.
    void* warm[1];
    ::backtrace(warm, 1);
    // Its own stack, so that a stack overflow on the main thread is reported too.
    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action{};
    action.sa_handler = crashed;
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    printStackOnCrash();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
