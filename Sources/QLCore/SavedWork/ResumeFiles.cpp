/*
 * Gives the saved-work store its file access through plain POSIX calls, refusing links where an
 * item is opened. Reading goes through privateItem, which compares the named item with the opened
 * one, and then readCapped on that same descriptor. Writing goes through writeNew, and sync
 * flushes a folder so that new names in it last.
 */
#include "QLCore/SavedWork/ResumeFiles.hpp"

#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore::resume {

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Must follow the failed call directly, since any other system call may overwrite errno.
void throwErrno(const std::string& path) { throw std::system_error(errno, std::generic_category(), path); }

bool existsFollowing(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A link whose target is gone is found here but not by existsFollowing, so a caller that asks both
// also notices a dangling link.
bool existsItself(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Descriptor privateItem(const std::string& path, bool directory) {
    auto check = [&](const struct stat& info) {
        if (S_ISLNK(info.st_mode) || (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
            throw QLError::message("Invalid update recovery file.");
        if (info.st_uid != ::getuid()) throw QLError::message("Update recovery must belong to this user.");
        // Mode 0600 passes; 0640 & 077 leaves 040 and is refused.
        if ((info.st_mode & 077) != 0) throw QLError::message("Update recovery must remain private.");
    };
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) throwErrno(path);
    check(named);
    // Non-blocking, so that an item swapped for a pipe cannot hold the store's locks forever.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (!fd) {
        // After the check above, these codes mean the item became a link or stopped being a
        // directory in between.
        if (errno == ELOOP || errno == ENOTDIR) throw QLError::message("Invalid update recovery file.");
        throwErrno(path);
    }
    // What is read is the item that was checked, not one swapped in since.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throwErrno(path);
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) throw QLError::message("Invalid update recovery file.");
    check(opened);
    if (!directory) {
        // Non-blocking mode was needed only for the open; the caller gets ordinary blocking reads.
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::string readCapped(int fd, std::size_t maximum) {
    std::string out;
    char piece[65536];
    for (;;) {
        // Asks for up to one byte beyond the maximum, which tells a full record from an oversized
        // one. With a maximum of 100 and 100 bytes read, it asks for 1 more: end of file returns
        // them, a byte throws. The request is never 0.
        std::size_t want = std::min<std::size_t>(maximum + 1 - out.size(), sizeof piece);
        ssize_t got = ::read(fd, piece, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "could not read an update recovery record");
        }
        if (got == 0) return out;
        out.append(piece, std::size_t(got));
        if (out.size() > maximum) throw QLError::message("Update recovery record is too large.");
    }
}

void sync(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw QLError::message("Could not open update recovery for synchronization.");
    if (::fsync(fd.get()) != 0) throw QLError::message("Could not synchronize update recovery.");
}

void writeNew(const std::string& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwErrno(path);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the rest is sent from where it stopped.
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throwErrno(path);
        }
        done += std::size_t(wrote);
    }
    // The umask can remove bits from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) throwErrno(path);
    if (::fsync(fd.get()) != 0) throw QLError::message("Could not synchronize update recovery.");
}

void removeTree(const std::string& path) {
    ::nftw(
        path.c_str(),
        [](const char* item, const struct stat*, int, struct FTW*) {
            ::remove(item);
            // Zero keeps the walk going after a failed removal. FTW_DEPTH visits contents before
            // their folder, and FTW_PHYS removes links without entering their targets.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (c >= 'a' && c <= 'f') {
            // Only letters a to f are raised; the hyphens must stand at offsets 8, 13, 18 and 23.
            c = char(c - 'a' + 'A');
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace qlcore::resume
