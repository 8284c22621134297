/*
 * Keeps settings and recent files by reading a whole JSON file, changing it in memory and writing
 * it back. Prefs and Recents each hold their own mutex across those three steps, so two updates in
 * this process cannot overwrite each other's changes. The root lock and the JSON write lock are
 * taken inside a store's lock, never the other way round, and that order must stay to avoid a
 * deadlock. Readers get an empty object for a missing or broken file, so the next update starts
 * afresh. Files are replaced by rename, so a reader without a lock sees the old text or the new,
 * not a mixture.
 */
#include "QLCore/Workbench/Store.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/Folders.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Uuid.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

// This is wall-clock time and can jump back when the clock is set. Recents therefore keep their
// order by position in the list, not by comparing these values.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// MARK: Paths

namespace Paths {

namespace {
std::mutex rootLock;
std::optional<std::string> cachedRoot;

// An unset variable and an empty one give the same result, so callers need only one test.
std::optional<std::string> nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Created, then taken canonical once, so that text-prefix checks against it agree with
// resolved paths. A failure to create is ignored: the stores' writes fail later instead.
std::string made(const std::string& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return path::resolvingSymlinks(folder);
}
}  // namespace

std::string resolveRoot() {
    // An empty setting would mean the working folder, which start-up pruning would then empty.
    if (auto env = nonEmptyEnv("QL_DATA_DIR")) return path::absolute(*env);
    if (auto info = bundle::infoString("QLReviewDataRoot"); info && !info->empty()) return path::absolute(*info);
    return path::appending(folders::dataHome(), "Quillory");
}

// The lock covers both the first computation and the copy returned, so setRoot() cannot change the
// string while it is being read.
std::string root() {
    std::lock_guard guard(rootLock);
    if (!cachedRoot) cachedRoot = made(resolveRoot());
    return *cachedRoot;
}

// Replaces the cached root at once and takes precedence over the environment and bundle settings.
// Paths already built with file() still point into the former folder.
void setRoot(const std::string& folder) {
    std::lock_guard guard(rootLock);
    cachedRoot = made(folder);
}

std::string defaultOut() {
    if (const char* out = std::getenv("QL_OUT_DIR")) return out;
    if (auto info = bundle::infoString("QLReviewOutputRoot")) return *info;
    return path::appending(folders::pictures(), "Quillory");
}

std::string home() { return path::home(); }

std::string file(const std::string& name) { return path::appending(root(), name); }

}  // namespace Paths

// MARK: JSON files

namespace {

// A function-local static is created on first use, so the lock is ready even if a write happens
// while other globals are still being initialised.
std::mutex& jsonWriteLock() {
    static std::mutex lock;
    return lock;
}

// Walks the whole value, and one unfit member refuses the document. The check is needed because
// dump() would quietly write a NaN or an infinity as null, and the number would be lost without an
// error.
bool serialisable(const json& value) {
    switch (value.type()) {
    case json::value_t::object:
        for (const auto& [key, member] : value.items())
            if (!serialisable(member)) return false;
        return true;
    case json::value_t::array:
        for (const auto& member : value)
            if (!serialisable(member)) return false;
        return true;
    case json::value_t::number_float: return std::isfinite(value.get<double>());
    case json::value_t::binary:
    case json::value_t::discarded: return false;
    default: return true;
    }
}

// write() may take fewer bytes than it is given. If 4 of 10 are taken, the next call starts at
// offset 4 with 6 left. An interrupted call is repeated, and any other error gives up.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

bool writeJSON(const json& value, const std::string& target, std::optional<std::uint16_t> mode) {
    if (!(value.is_object() || value.is_array()) || !serialisable(value)) return false;
    std::string text;
    try {
        // A file name need not be UTF-8 here; store it with replacement characters rather than
        // losing the whole file.
        text = value.dump(2, ' ', false, json::error_handler_t::replace);
        text += '\n';
    } catch (...) {
        return false;
    }

    // Taken after the text is built, so the lock is held only for the file work. Writers to one
    // target then finish one after another, and the last one's text stands.
    std::lock_guard guard(jsonWriteLock());
    return writeFileAtomically(text, target, mode);
}

// The temporary file sits in the target's own folder because rename() replaces a file in one step
// only within a file system. On any failure it is removed and the target keeps its earlier
// content.
bool writeFileAtomically(const std::string& bytes, const std::string& target, std::optional<std::uint16_t> mode) {
    std::string temporary = path::appending(path::deletingLastComponent(target),
                                            "." + path::lastComponent(target) + "." + newUUID() + ".tmp");
    // Created with the requested mode so the file is never readable more widely, even briefly.
    mode_t createMode = mode ? mode_t(*mode) : mode_t(0666);
    // O_EXCL makes the open fail if the name is already there, even as a symlink, so no existing
    // file is written through.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    // The umask may have taken bits away from an explicit mode; give exactly what was asked.
    if (ok && mode) ok = ::fchmod(fd, mode_t(*mode)) == 0;
    // Some write errors are reported only at close, so a failed close must also prevent the
    // rename.
    if (::close(fd) != 0) ok = false;
    if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

json readJSONObject(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, broken text gives a discarded value, which is not an object and
    // so falls to the empty result below.
    json parsed = json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// MARK: Prefs

namespace Prefs {

namespace {
std::mutex lock;
}

// Takes no lock, and must not: set() calls it with the mutex held, and locking that mutex again
// would hang.
json get() { return readJSONObject(Paths::file("prefs.json")); }

json set(const json& values) {
    std::lock_guard guard(lock);
    json merged = get();
    // The merge is one level deep: a nested object replaces the stored one whole, and a null is
    // stored as null rather than removing the key.
    if (values.is_object())
        for (const auto& [key, value] : values.items()) merged[key] = value;
    if (!writeJSON(merged, Paths::file("prefs.json"))) throw QLError::message("Could not save settings. Try again.");
    return merged;
}

}  // namespace Prefs

// MARK: Recents

namespace Recents {

namespace {

std::mutex lock;

// Entries that are not objects are dropped here, so the callers can use find() on each one without
// checking its type.
json roleArray(const json& file, const std::string& role) {
    auto it = file.find(role);
    json out = json::array();
    if (it == file.end() || !it->is_array()) return out;
    for (const auto& entry : *it)
        if (entry.is_object()) out.push_back(entry);
    return out;
}

bool pathIs(const json& entry, const std::string& path) {
    auto it = entry.find("path");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == path;
}

// Lets identifiers of different JSON types be compared as text, so the string "42" and the number
// 42 match.
std::string asText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

double numberOr(const json& entry, const char* key, double fallback) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string folderLabel(const std::string& folder) {
    if (folder.starts_with(Paths::root())) return "dropped in";
    std::string home = Paths::home();
    // Only the home part is replaced: with home /home/u, the folder /home/u/Pictures is shown as
    // ~/Pictures.
    if (folder.starts_with(home + "/")) return "~" + folder.substr(home.size());
    return folder;
}

}  // namespace

// Moves the file to the front of its role's list, or adds it there. Details stored earlier for the
// same resolved path are kept unless the new metadata has the same key.
void record(const std::string& role, const std::string& path, const json& metadata) {
    if (role != "photo" && role != "screenshot") return;
    std::lock_guard guard(lock);
    std::string file = Paths::file("recents.json");
    json recents = readJSONObject(file);
    std::string resolved = path::resolvingSymlinks(path);
    json list = roleArray(recents, role);

    json entry = json::object();
    for (const auto& old : list)
        if (pathIs(old, resolved)) {
            entry = old;
            break;
        }
    if (metadata.is_object())
        for (const auto& [key, value] : metadata.items()) entry[key] = value;
    // Set after the merge so that metadata cannot replace the path or the time of use. The name is
    // filled in only when neither the old entry nor the metadata has one.
    entry["path"] = resolved;
    if (!entry.contains("name")) entry["name"] = path::lastComponent(resolved);
    entry["used"] = nowSeconds();

    std::optional<std::string> sourceID;
    if (auto it = entry.find("source_id"); it != entry.end()) sourceID = asText(*it);
    // The new entry counts towards kPerRole, so at most 59 older ones follow it and the oldest
    // drop off the end.
    json updated = json::array({entry});
    for (const auto& old : list) {
        if (updated.size() >= kPerRole) break;
        if (pathIs(old, resolved)) continue;
        // An older entry with the same source identifier is the same source under another path, so
        // the new entry takes its place.
        if (sourceID)
            if (auto it = old.find("source_id"); it != old.end() && asText(*it) == *sourceID) continue;
        updated.push_back(old);
    }
    recents[role] = std::move(updated);
    writeJSON(recents, file, 0600);
}

// Searches the screenshot list only. The path is resolved first because record() stores resolved
// paths, and an unknown file gives an empty object.
json metadata(const std::string& path) {
    std::lock_guard guard(lock);
    json recents = readJSONObject(Paths::file("recents.json"));
    std::string resolved = path::resolvingSymlinks(path);
    for (const auto& entry : roleArray(recents, "screenshot"))
        if (pathIs(entry, resolved)) return entry;
    return json::object();
}

// Gives the newest entries first, as stored. Skipped entries do not count towards the limit, so
// later ones fill their places. A limit of zero or less gives an empty array.
json items(const std::string& role, std::int64_t limit) {
    json out = json::array();
    json recents = readJSONObject(Paths::file("recents.json"));
    for (const auto& entry : roleArray(recents, role)) {
        if (std::int64_t(out.size()) >= limit) break;
        auto p = entry.find("path");
        if (p == entry.end() || !p->is_string()) continue;
        const std::string& file = p->get_ref<const std::string&>();
        struct stat info {};
        // lstat() does not follow links, so a symlink now standing at a recorded path is left out,
        // as are folders and missing files. The stored list is not changed, so a file that comes
        // back is listed again.
        if (path::hasNul(file) || ::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        auto name = entry.find("name");
        std::string ext = path::extension(file);
        // The cast is needed because tolower() is undefined for negative values, which a plain
        // char can hold for bytes outside ASCII.
        for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        out.push_back({
            {"path", file},
            {"name", name != entry.end() && name->is_string() ? name->get<std::string>() : path::lastComponent(file)},
            {"used", numberOr(entry, "used", 0)},
            {"mtime", double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9},
            {"bytes", std::int64_t(info.st_size)},
            {"ext", "." + ext},
            {"folder", folderLabel(path::deletingLastComponent(file))},
        });
    }
    return out;
}

// Returns the stored entries whole, with all their metadata, and does not check that the files
// still exist, unlike items().
json figmaItems(std::int64_t limit) {
    json out = json::array();
    if (limit <= 0) return out;
    std::lock_guard guard(lock);
    json recents = readJSONObject(Paths::file("recents.json"));
    for (const auto& entry : roleArray(recents, "screenshot")) {
        if (std::int64_t(out.size()) >= limit) break;
        auto source = entry.find("source");
        if (source != entry.end() && source->is_string() && *source == "figma") out.push_back(entry);
    }
    return out;
}

// Looks in both roles and compares the text as given. Stored paths are resolved, so the caller
// should pass a resolved path.
bool contains(const std::string& path) {
    json recents = readJSONObject(Paths::file("recents.json"));
    for (const char* role : {"photo", "screenshot"})
        for (const auto& entry : roleArray(recents, role))
            if (pathIs(entry, path)) return true;
    return false;
}

}  // namespace Recents

}  // namespace qlcore
