/*
 * Copies the source files of a save into a new private directory and proves that each copy matches
 * its source. prepare() checks the roles and the root folder, makes a directory named by a fresh
 * UUID, then for each source hashes, copies and hashes again. On success the directory belongs to
 * the caller, which has to flush or remove it; on failure it is removed here. The copy step is a
 * callable given to the constructor, so its result is checked and not assumed.
 */
#include "QLCore/SavedWork/SourceArchive.hpp"

#include <cerrno>
#include <regex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/ResumeFiles.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Sha256.hpp"
#include "QLCore/Support/Uuid.hpp"

namespace qlcore {

using resume::Descriptor;
using resume::throwErrno;

namespace {

// mkdir -p with mode 0700 for what is missing; an existing folder is accepted as it is.
void makeFolders(const std::string& folder) {
    // Ends the recursion. For "/a/b/c" with only "/a" present, the calls go up to "/a", find it,
    // and then make "/a/b" and "/a/b/c" on the way back.
    if (folder.empty() || folder == "/") return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            throwErrno(folder);
        }
        return;
    }
    makeFolders(path::deletingLastComponent(folder));
    // EEXIST is accepted because another process may have made the folder after the stat above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(folder);
}

// Uses lstat, so a symbolic link is not a plain file even when its target is one.
bool isPlainFile(const std::string& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) throwErrno(file);
    return S_ISREG(info.st_mode);
}

}  // namespace

UpdateSourceArchive::UpdateSourceArchive(std::string root, Copy copy) : root_(std::move(root)), copy_(std::move(copy)) {}

// O_NOFOLLOW makes a link as the last path component an error, so the digest is not taken from a
// link's target.
std::string UpdateSourceArchive::hash(const std::string& file) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throwErrno(file);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return sha256HexOfDescriptor(fd.get());
}

void UpdateSourceArchive::defaultCopy(const std::string& source, const std::string& destination) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throwErrno(source);
    // O_EXCL refuses an existing destination, so a copy never overwrites a file.
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throwErrno(destination);
    bool kernel = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t moved;
        if (kernel) {
            // The null offsets make the call advance both file positions, so if it fails after
            // some data has moved, the buffered loop continues from the same place.
            moved = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel = false;   // another file system or an old kernel: copy through a buffer
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1048576);
            moved = ::read(in.get(), buffer.data(), buffer.size());
            // A write may take fewer bytes than asked: if 300 of 1000 are written, the next round
            // sends the remaining 700. The loop is skipped at the end of the file and on a read
            // error, which are handled below.
            for (ssize_t done = 0; moved > 0 && done < moved;) {
                ssize_t wrote = ::write(out.get(), buffer.data() + done, std::size_t(moved - done));
                if (wrote < 0 && errno != EINTR) throwErrno(destination);
                if (wrote > 0) done += wrote;
            }
        }
        if (moved < 0) {
            if (errno == EINTR) continue;
            throwErrno(destination);
        }
        if (moved == 0) return;
    }
}

UpdateSourceArchive::Prepared UpdateSourceArchive::prepare(const std::map<std::string, std::string>& sources) const {
    // Runs before the disk is touched. The role becomes part of a file name below, so this list
    // also limits which names can arise.
    for (const auto& [role, file] : sources)
        if (role != "photo" && role != "screenshot") throw QLError::message("Unsupported update source role.");

    struct stat info {};
    if (::stat(root_.c_str(), &info) == 0) {
        if (::lstat(root_.c_str(), &info) != 0) throwErrno(root_);
        if (S_ISLNK(info.st_mode)) throw QLError::message("The update archive directory is not safe.");
    }
    makeFolders(root_);
    // The checks and the new directory go through one descriptor of the folder, so the directory
    // is made in the folder that was checked.
    Descriptor rootFD(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFD) {
        if (errno == ELOOP) throw QLError::message("The update archive directory is not safe.");
        throwErrno(root_);
    }
    if (::fstat(rootFD.get(), &info) != 0) throwErrno(root_);
    // The mask 077 covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused.
    if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        throw QLError::message("The update archive directory must be private to this user.");

    const std::string id = newUUID();
    if (::mkdirat(rootFD.get(), id.c_str(), 0700) != 0) throwErrno(path::appending(root_, id));
    Prepared prepared;
    prepared.directory = path::appending(root_, id);
    // Covers the time from the creation of the directory to the return, so a failure on the second
    // source also removes the first one's copy.
    try {
        static const std::regex extensionPattern("^[a-z0-9]{1,10}$");
        for (const auto& [role, source] : sources) {
            if (!isPlainFile(source)) throw QLError::message("An update source is not a regular file.");
            std::string extension = path::extension(source);
            for (char& c : extension)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            // "IMG.JPG" gives "jpg" and passes; a name without an extension gives an empty string
            // and is refused.
            if (!std::regex_match(extension, extensionPattern)) throw QLError::message("Unsupported update source extension.");
            const std::string digest = hash(source);
            // For example "photo.jpg". The roles are distinct map keys, so two sources cannot get
            // the same name.
            const std::string name = role + "." + extension;
            const std::string copy = path::appending(prepared.directory, name);
            copy_(source, copy);
            const QLError changed = QLError::message("A source changed while preparing the update. Your work is unchanged.");
            struct stat copied {};
            if (::lstat(copy.c_str(), &copied) != 0 || !S_ISREG(copied.st_mode)) throw changed;
            // The source is hashed before and after the copy. A change during the copy shows up as
            // a different digest of the copy or of the source, and a copy that mixes old and new
            // content is refused.
            if (hash(copy) != digest || hash(source) != digest) throw changed;
            Descriptor fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // Sets the mode whatever the copy callable chose; defaultCopy already creates the file
            // with at most 0600.
            if (!fd || ::fchmod(fd.get(), 0600) != 0) throwErrno(copy);
            prepared.sources[role] = {{"file", name}, {"sha256", digest}};
        }
    } catch (...) {
        resume::removeTree(prepared.directory);
        throw;
    }
    return prepared;
}

}  // namespace qlcore
