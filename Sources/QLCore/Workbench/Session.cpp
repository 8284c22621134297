// The session folder's pruning, the thumbnails of recent files and the output-naming functions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

namespace {

// Uses lstat, so a symbolic link whose target is gone still counts as present and uniquePath steps
// past its name.
bool exists(const std::string& p) {
    struct stat info {};
    return ::lstat(p.c_str(), &info) == 0;
}

// Whether a running launch holds the folder's session lock.
bool inUse(const std::string& folder) {
    // A folder without a lock file, or with one that cannot be opened, counts as not in use.
    int fd = ::open(path::appending(folder, Backend::kSessionLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The non-blocking attempt fails with EWOULDBLOCK while another holder has the lock. If the
    // attempt succeeds, the close below drops the lock again, so probing leaves no lock behind.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The photo and screenshot paths named in the folder's result.json. Values that are not text are
// passed over, and an empty set lets prune remove the whole folder.
std::set<std::string> keptPaths(const std::string& folder) {
    std::set<std::string> kept;
    json record = readJSONObject(path::appending(folder, "result.json"));
    for (const char* key : {"photo", "screenshot"})
        if (auto it = record.find(key); it != record.end() && it->is_string()) kept.insert(it->get<std::string>());
    return kept;
}

// Path and modification second together form the name, so a file changed at a later second gets a
// new thumbnail. A file from second 1700000000 ends in "_1700000000.jpg".
std::string thumbName(const std::string& p, std::int64_t seconds) {
    std::uint64_t h = 0x14650FB0739D0383ULL;
    for (unsigned char byte : p) h = (h ^ byte) * 0x100000001B3ULL;
    // A 64-bit value needs at most 16 hexadecimal digits. to_chars writes no terminator, hence the
    // string is built from the end pointer.
    char hex[17];
    auto end = std::to_chars(hex, hex + sizeof hex, h, 16).ptr;
    return "thumbs/" + std::string(hex, end) + "_" + std::to_string(seconds) + ".jpg";
}

}  // namespace

// Removes what earlier sessions left under sessions. The folder named like keep and folders with a
// held lock stay untouched; the others keep their recorded sources and loose JSON files, or go
// entirely when no source is recorded.
void Backend::prune(const std::string& sessions, const std::string& keep) {
    // A review build points at a data folder someone else owns: leave it as it is.
    if (bundle::infoHas("QLReviewDataRoot")) return;
    std::error_code error;
    fs::directory_iterator listing(sessions, error);
    if (error) return;
    std::string keepName = path::lastComponent(keep);
    // The names are gathered before anything is removed, so the listing never runs over a
    // directory that is changing.
    std::vector<std::string> entries;
    for (const auto& entry : listing) entries.push_back(entry.path().string());

    for (const auto& folder : entries) {
        if (path::lastComponent(folder) == keepName || inUse(folder)) continue;
        std::set<std::string> kept = keptPaths(folder);
        if (kept.empty()) {
            fs::remove_all(folder, error);
            continue;
        }
        // Removal waits until the walk is over, because deleting entries under a running iterator
        // could upset it.
        std::vector<std::string> doomed;
        fs::recursive_directory_iterator walk(folder, error);
        for (auto it = walk; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::string full = it->path().string();
            std::string relative = full.substr(folder.size());
            // This spares JSON files the walk reaches; one inside a folder that is removed whole
            // goes with that folder.
            if (relative.ends_with(".json") || kept.count(full)) continue;
            // A folder holding a kept file is walked into, never removed whole.
            bool holdsKept = false;
            for (const auto& k : kept) holdsKept = holdsKept || path::isInside(k, full);
            if (holdsKept) continue;
            doomed.push_back(full);
            std::error_code ignored;
            // The folder is removed with its contents, so its entries need no visit of their own.
            if (it->is_directory(ignored)) it.disable_recursion_pending();
        }
        for (const auto& p : doomed) fs::remove_all(p, error);
    }
}

// Returns the path of a cached or newly made thumbnail, or nothing when the item has no text path
// or the picture cannot be loaded or saved.
std::optional<std::string> Backend::thumb(const json& item) const {
    auto p = item.find("path");
    if (p == item.end() || !p->is_string()) return std::nullopt;
    std::int64_t seconds = 0;
    // Converting a double beyond the 64-bit range is undefined, hence the bound. NaN fails the
    // comparison too and leaves seconds at 0.
    if (auto m = item.find("mtime"); m != item.end() && m->is_number() && std::abs(m->get<double>()) < 9e18)
        seconds = std::int64_t(std::trunc(m->get<double>()));
    std::string target = path::appending(sessionDir_, thumbName(p->get<std::string>(), seconds));
    if (exists(target)) return target;
    try {
        // Videos have no decoder here yet and fail like any undecodable file.
        RGBAImage picture = loadImage(p->get<std::string>());
        // The longer side becomes 320 and smaller pictures are not enlarged: 4000 x 3000 gives
        // scale 0.08 and 320 x 240. For 5000 x 10 the height works out at 0.64, which the minimum
        // of 1 keeps from becoming zero.
        double scale = 320.0 / double(std::max(picture.width, picture.height));
        if (scale < 1)
            picture = resizeFast(picture, std::max<std::int64_t>(1, std::int64_t(double(picture.width) * scale)),
                                 std::max<std::int64_t>(1, std::int64_t(double(picture.height) * scale)));
        if (saveImage(picture, target, 0.8)) return target;
    } catch (const QLError&) {
    }
    return std::nullopt;
}

// The base name for outputs. Under the root folder a leading role and number are cut, so
// "photo-3-beach.jpg" gives "beach"; elsewhere the same name stays "photo-3-beach".
std::string Backend::stem(const std::string& p) {
    std::string base = path::deletingExtension(path::lastComponent(p));
    if (p.starts_with(Paths::root() + "/")) {
        static const std::regex upload("^(photo|screenshot|poster-screenshot)-[0-9]+-");
        base = std::regex_replace(base, upload, "", std::regex_constants::format_first_only);
    }
    return base;
}

// Places the fit file beside the photograph when that lies outside the root folder and its folder
// is writable, otherwise beside the output.
std::string Backend::fitPath(const std::optional<std::string>& photo, const std::string& output) {
    std::string base = output;
    if (photo && !path::hasNul(*photo) && !photo->starts_with(Paths::root() + "/")) {
        std::string folder = path::deletingLastComponent(*photo);
        if (::access(folder.empty() ? "." : folder.c_str(), W_OK) == 0) base = *photo;
    }
    return path::deletingExtension(base) + FitFile::SUFFIX;
}

// The plain name is tried first and numbering starts at 2: "a.png", "a-2.png", "a-3.png".
std::string Backend::uniquePath(const std::string& dir, const std::string& stem, const std::string& ext) {
    std::string candidate = path::appending(dir, stem + ext);
    for (int n = 2; exists(candidate); ++n) candidate = path::appending(dir, stem + "-" + std::to_string(n) + ext);
    return candidate;
}

// Seconds with their fraction, following links. A path that cannot be examined gives 0 instead of
// an error.
double Backend::mtime(const std::string& p) {
    struct stat info {};
    if (path::hasNul(p) || ::stat(p.c_str(), &info) != 0) return 0;
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace qlcore
