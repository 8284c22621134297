/*
 * Replaces an installed bundle by two renames and keeps a journal on disk so that an interruption
 * at any point can be settled later. swapInBundle writes the journal first, and finishInstall
 * removes it last, after the staging folder. recoverInterruptedInstall reads the journal and
 * decides from what exists on disk whether to put the old copy back or only clean up. Journal and
 * staging names are both derived from the normalized bundle path, so the functions agree on them
 * without shared state. launchDetached stands apart and starts a program that outlives this
 * process.
 */
#include "QLUpdate/Swap.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#ifdef QLU_TEST_TRUST
#include <csignal>
#endif

namespace qlupdate {

namespace fs = std::filesystem;

namespace {

// A trailing slash leaves a path without a file name, so the parent is taken: "/opt/App/" becomes
// "/opt/App". Without this, the journal and staging names would be built from an empty bundle
// name.
fs::path normal(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    return p.has_filename() ? p : p.parent_path();
}

// Flushing the folder itself makes renames and removals in it durable; flushing a file does not
// cover its directory entry. This is best effort, and a failure is not reported.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Written under a temporary name, flushed and renamed into place, so a reader sees all or nothing.
bool writeJournal(const InstallPlan& plan) {
    nlohmann::json record = {{"bundle", normal(plan.bundle).string()}, {"stagingFolder", plan.stagingFolder}, {"staged", plan.staged}};
    std::string path = journalPath(plan.bundle);
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string text = record.dump();
    // A short write counts as failure. The flush comes before the rename so that the final name
    // never refers to contents that have not reached the disk.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    syncFolder(normal(plan.bundle).parent_path());
    return ok;
}

// Swap and recovery both derive this path from the staging folder, which is why the journal does
// not record it.
std::string asideOf(const InstallPlan& plan) { return plan.stagingFolder + "/old"; }

// lstat does not follow links, so a dangling symbolic link still counts as something in that
// place.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string journalPath(const std::string& bundle) {
    fs::path path = normal(bundle);
    return (path.parent_path() / ("." + path.filename().string() + "-update.journal")).string();
}

std::string stagingPrefix(const std::string& bundle) {
    fs::path path = normal(bundle);
    return (path.parent_path() / ("." + path.filename().string() + "-update-")).string();
}

// Guards the recursive removal during recovery against a journal that names some other folder. For
// the bundle "/opt/App", "/opt/.App-update-a1B2c3" passes, while "/opt/.App-update-" has no suffix
// and "/opt/.App-update-a1B2c3/old" has a further slash.
bool isStagingFolderOf(const std::string& folder, const std::string& bundle) {
    std::string prefix = stagingPrefix(bundle);
    return folder.size() > prefix.size() && folder.starts_with(prefix) && folder.find('/', prefix.size()) == std::string::npos;
}

bool canInstall(const std::string& bundle) {
    fs::path path = normal(bundle);
    // AT_EACCESS checks with the effective user and group, the ones the renames will run under.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, path.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
}

void swapInBundle(const InstallPlan& plan) {
    // The journal must be on disk before the first rename, or an interruption after it would leave
    // no record of where the old bundle went.
    if (!writeJournal(plan)) throw frameworkError(kInstallFailed);
    std::string aside = asideOf(plan);
    if (::rename(plan.bundle.c_str(), aside.c_str()) != 0) {
        ::unlink(journalPath(plan.bundle).c_str());
        throw frameworkError(kInstallFailed);
    }
#ifdef QLU_TEST_TRUST
    // Test builds only: stop between the two renames so that a test can kill the installer there.
    if (const char* mark = std::getenv("QLU_TEST_STOP_BETWEEN_RENAMES")) {
        std::ofstream(mark) << "aside\n";
        for (;;) ::pause();
    }
#endif
    if (::rename(plan.staged.c_str(), plan.bundle.c_str()) != 0) {
        int failure = errno;
        // If putting the old bundle back fails as well, the journal stays so that recovery can try
        // again.
        if (::rename(aside.c_str(), plan.bundle.c_str()) == 0) ::unlink(journalPath(plan.bundle).c_str());
        errno = failure;
        throw frameworkError(kInstallFailed);
    }
    syncFolder(normal(plan.bundle).parent_path());
}

void finishInstall(const InstallPlan& plan) {
    std::error_code ignored;
    // The journal goes last: if the process ends during the removal, the next recovery still finds
    // it and repeats the cleanup.
    fs::remove_all(plan.stagingFolder, ignored);
    ::unlink(journalPath(plan.bundle).c_str());
    syncFolder(normal(plan.bundle).parent_path());
}

bool recoverInterruptedInstall(const std::string& bundle) {
    std::ifstream in(journalPath(bundle), std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, damaged text gives a discarded value that is not an object. The
    // plan then stays empty, fails the staging folder test, and only the journal is removed.
    nlohmann::json record = nlohmann::json::parse(text.str(), nullptr, false);
    InstallPlan plan;
    if (record.is_object() && record.value("bundle", "") == normal(bundle).string()) {
        plan.bundle = bundle;
        plan.stagingFolder = record.value("stagingFolder", "");
        plan.staged = record.value("staged", "");
    }
    // A journal that names no staging folder of this bundle is not ours to act on beyond removing it.
    if (isStagingFolderOf(plan.stagingFolder, bundle)) {
        // A bundle at its place means that either no rename or both took effect, and then cleanup
        // alone is enough. A missing bundle with "old" present means the swap stopped between the
        // two.
        if (!exists(plan.bundle) && exists(asideOf(plan))) {
            if (::rename(asideOf(plan).c_str(), plan.bundle.c_str()) != 0) return true;   // tried again next time
        }
        if (!exists(plan.bundle)) return true;   // never remove the only copy
        finishInstall(plan);
    } else {
        ::unlink(journalPath(bundle).c_str());
    }
    return true;
}

bool launchDetached(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{executable};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `all`, which must not change or go out of scope
    // before exec.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Everything is prepared before fork: between fork and exec only async-signal-safe calls.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        // The second fork lets the middle process exit at once, so the new program is adopted by
        // another process and leaves no zombie here.
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // Nothing of this process (its sockets, its locks) stays open in the new one.
            ::close_range(3, ~0U, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The exit status only tells whether the second fork worked. A failed exec is not visible
    // here, so the access test stands in for a missing or non-executable program.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::access(executable.c_str(), X_OK) == 0;
}

}  // namespace qlupdate
