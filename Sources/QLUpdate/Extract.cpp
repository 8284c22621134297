/*
 * Unpacks a zip into a newly made folder and then finds the bundle in it. extractArchive makes the
 * folder, opens the archive and a descriptor for the folder, and passes both to extractInto, which
 * takes the entries in archive order. Each entry's path is split by componentsOf and walked by
 * openFolder one component at a time, so files are created relative to a directory descriptor and
 * not through a joined path. A throw during this work reaches extractArchive's handler, which
 * removes the folder. bundleInside is meant for the finished folder and changes nothing.
 */
#include "QLUpdate/Extract.hpp"
#include "QLSeal/Descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace qlupdate {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes an open archive, so a throw during extraction needs no separate
// close.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

using qlseal::Descriptor;

// The entry's path as components, or nothing when it would leave the folder.
std::optional<std::vector<std::string>> componentsOf(const char* path) {
    if (!path || !*path || path[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::string text(path);
    if (text.find('\\') != std::string::npos) return std::nullopt;
    std::size_t at = 0;
    // The bound includes text.size() because a trailing slash leaves an empty last part, which is
    // dropped: "a//./b/" gives "a" and "b".
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        std::string part = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    // A path such as "./" has no components left and is refused, so callers may use back() and
    // size() - 1.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Opens (making it when missing) the folder of the components below root, never following a link.
int openFolder(int root, const std::vector<std::string>& parts, std::size_t count) {
    // The loop works on a duplicate, so root stays the caller's. With count 0 the duplicate itself
    // is returned; the caller owns whatever comes back, and -1 means failure.
    int current = ::dup(root);
    for (std::size_t i = 0; i < count && current >= 0; ++i) {
        Descriptor parent(current);
        // EEXIST is normal when an earlier entry made the folder. If the name belongs to a file or
        // link instead, the openat below fails.
        if (::mkdirat(parent.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return -1;
        current = ::openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return current;
}

void extractInto(archive* reader, int root, std::uint64_t maxBytes) {
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK) throw frameworkError(kDownloadFailed);
        auto parts = componentsOf(archive_entry_pathname(entry));
        if (!parts || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) throw frameworkError(kArchiveUnsafe);
        mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            Descriptor folder(openFolder(root, *parts, parts->size()));
            if (folder.get() < 0) throw frameworkError(kArchiveUnsafe);
            continue;
        }
        if (type != AE_IFREG) throw frameworkError(kArchiveUnsafe);
        // The last component is the file's own name: "a/b/c.txt" opens a/b, and "c.txt" opens
        // root.
        Descriptor folder(openFolder(root, *parts, parts->size() - 1));
        if (folder.get() < 0) throw frameworkError(kArchiveUnsafe);
        // The owner's execute bit decides for everyone: 0775 becomes 0755, 0664 becomes 0644.
        mode_t mode = (archive_entry_perm(entry) & S_IXUSR) ? 0755 : 0644;
        // O_EXCL: an entry named twice would replace what the first one wrote.
        Descriptor file(::openat(folder.get(), parts->back().c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) throw frameworkError(kArchiveUnsafe);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        for (;;) {
            int got = archive_read_data_block(reader, &block, &size, &offset);
            if (got == ARCHIVE_EOF) break;
            if (got != ARCHIVE_OK) throw frameworkError(kDownloadFailed);
            total += size;
            // total runs across all entries, so maxBytes bounds the whole archive's data and not
            // each file. Blocks must also move forward; one that starts before the end of the last
            // is refused.
            if (total > maxBytes || offset < written) throw frameworkError(kArchiveUnsafe);
            if (::lseek(file.get(), offset, SEEK_SET) < 0) throw frameworkError(kDownloadFailed);
            const char* data = static_cast<const char*>(block);
            std::size_t left = size;
            // write may take fewer bytes than asked, so the rest is offered again.
            while (left > 0) {
                ssize_t n = ::write(file.get(), data, left);
                if (n <= 0) throw frameworkError(kDownloadFailed);
                data += n;
                left -= std::size_t(n);
            }
            written = offset + la_int64_t(size);
        }
        // fchmod is needed because the umask filtered the mode given to openat: under 077, 0755
        // would have become 0700.
        if (::ftruncate(file.get(), written) != 0 || ::fchmod(file.get(), mode) != 0) throw frameworkError(kDownloadFailed);
    }
}

}  // namespace

void extractArchive(const std::string& archivePath, const std::string& folder, std::uint64_t maxBytes) {
    // This stands outside the try so that a folder which already existed is not removed by the
    // handler.
    if (::mkdir(folder.c_str(), 0700) != 0) throw frameworkError(kDownloadFailed);
    try {
        std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
        archive_read_support_format_zip(reader.get());
        if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
            throw frameworkError(kDownloadFailed);
        Descriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() < 0) throw frameworkError(kDownloadFailed);
        extractInto(reader.get(), root.get(), maxBytes);
    } catch (...) {
        // The error_code overload keeps a failed removal from replacing the exception being
        // rethrown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
}

std::string bundleInside(const std::string& folder) {
    std::error_code error;
    // symlink_status does not follow links, so a link named Info.json does not count.
    if (fs::is_regular_file(fs::symlink_status(folder + "/Info.json", error))) return folder;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], error)) &&
        fs::is_regular_file(fs::symlink_status(entries[0] / "Info.json", error)))
        return entries[0].string();
    throw frameworkError(kSealInvalid);
}

}  // namespace qlupdate
