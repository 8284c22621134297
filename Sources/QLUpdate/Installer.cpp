// ql-update-installer: started by the framework just before the program quits for an update. It
// waits for the program's process to end, swaps the staged bundle in, starts the new program and
// removes the old copy. Started with --recover alone, it only finishes or undoes an install that
// was interrupted.
//
//   ql-update-installer --bundle B --recover
//   ql-update-installer --bundle B --wait-pid N --staging F --staged S --relaunch bin/quillory
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "QLUpdate/Swap.hpp"

namespace {

// Whether the process has ended (or become a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Waits at most `bound` for the process to end.
bool waitForExit(pid_t pid, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        if (fd >= 0) {
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, 200);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (fd >= 0) ::close(fd);
    return true;
}

void say(const std::string& text) { std::fprintf(stderr, "ql-update-installer: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    // The program that started us may be gone before we write anything.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    std::map<std::string, std::string> options;
    bool recoverOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--recover") {
            recoverOnly = true;
        } else if (arg.starts_with("--") && i + 1 < argc) {
            options[arg.substr(2)] = argv[++i];
        } else {
            say("unknown argument " + arg);
            return 2;
        }
    }
    if (!options.count("bundle")) return 2;
    std::string bundle = options["bundle"];
    qlupdate::recoverInterruptedInstall(bundle);
    if (recoverOnly) return 0;
    for (const char* name : {"wait-pid", "staging", "staged", "relaunch"})
        if (!options.count(name)) return 2;

    qlupdate::InstallPlan plan{bundle, options["staging"], options["staged"]};
    // Only a staging folder of this very bundle is ever moved in.
    if (!qlupdate::isStagingFolderOf(plan.stagingFolder, bundle) || !plan.staged.starts_with(plan.stagingFolder + "/") ||
        plan.staged.find("/../") != std::string::npos) {
        say("the staged bundle is not beside " + bundle);
        return 2;
    }
    std::string relaunch = options["relaunch"];
    if (relaunch.empty() || relaunch[0] == '/' || relaunch.find("..") != std::string::npos) return 2;

    const std::string& pidText = options["wait-pid"];
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9) return 2;
    if (!waitForExit(pid_t(std::stol(pidText)), std::chrono::seconds(300))) {
        say("the program did not quit; nothing was installed");
        qlupdate::finishInstall(plan);
        return 1;
    }
    int status = 0;
    try {
        qlupdate::swapInBundle(plan);
    } catch (const qlupdate::Error& error) {
        say(error.message);
        status = 1;
    }
    // The new copy, or the old one when the swap failed: the user asked for the program to return.
    if (!qlupdate::launchDetached(bundle + "/" + relaunch, {})) {
        say("could not start " + bundle + "/" + relaunch);
        status = 1;
    }
    qlupdate::finishInstall(plan);
    return status;
}
