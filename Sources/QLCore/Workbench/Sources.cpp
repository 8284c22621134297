// The workbench's two sources: taking a file in as the photograph or the screen source, decoded
// access to them through the image cache, their identity stamps and fit files applied to the photo.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

// The file's bytes, or nothing when it cannot be read. Only regular files are opened, since
// opening a pipe could block. An empty file gives an empty text, not nothing.
std::optional<std::string> readText(const std::string& p) {
    struct stat info {};
    if (path::hasNul(p) || ::stat(p.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// Keeps the key in the reply with null when the fit does not have it, so the reply's shape stays
// the same.
json orNull(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

json cornersJSON(const std::vector<std::array<double, 2>>& corners) {
    json out = json::array();
    for (const auto& c : corners) out.push_back({c[0], c[1]});
    return out;
}

// "source-" and 32 upper-case hexadecimal digits.
std::string newSourceRef() {
    std::string uuid = newUUID();
    std::erase(uuid, '-');
    return "source-" + uuid;
}

// The poster's name carries the clip's base name and a hash of its path and stamp, so a different
// clip of the same name (or the same file re-recorded) never shows a stale poster.
std::string posterName(const std::string& clip, const std::string& stamp) {
    // The line break marks where the path ends. Without it, path "a1" with stamp "2:5:0.0" and
    // path "a" with stamp "12:5:0.0" would be the same input.
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char byte : clip + "\n" + stamp) h = (h ^ byte) * 0x100000001B3ULL;
    char hex[17];
    auto end = std::to_chars(hex, hex + sizeof hex, h, 16).ptr;
    // "/v/clip.mov" gives "poster-clip-", the hash and ".jpg".
    return "poster-" + path::deletingExtension(path::lastComponent(clip)) + "-" + std::string(hex, end) + ".jpg";
}

}  // namespace

// Inode, size and modification time joined by colons, such as "42:1000:1700000000.5". A file
// replaced under the same name usually differs in its inode, and an edit in its size or time.
std::string Backend::workbenchFileStamp(const std::string& p) {
    struct stat info {};
    // The system call would stop at the NUL and examine a different path.
    if (path::hasNul(p)) throw std::system_error(EINVAL, std::generic_category(), "the path holds a NUL character");
    // lstat does not follow links, so a link put in the source's place is refused as not regular.
    // Callers resolve links beforehand, as adopt does.
    if (::lstat(p.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), p);
    if (!S_ISREG(info.st_mode)) throw QLError::message("A source is no longer available for updating.");
    double modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return std::to_string(std::uint64_t(info.st_ino)) + ":" + std::to_string(std::int64_t(info.st_size)) + ":" +
           routes::decimalWithFraction(modified);
}

// Makes a file the current photo or screen source and returns its record. The file is stamped
// first, then read and entered in the state, and stamped again; only when both stamps agree are
// the record and the stamp stored for later use.
json Backend::adopt(const std::string& role, const std::string& given, bool recordRecent) {
    if (role != "photo" && role != "screenshot") throw QLError::message("role must be one of photo, screenshot");
    std::string expanded = path::expandingTilde(given);
    if (!routes::existsAt(expanded)) throw QLError::pathed("that file no longer exists", expanded);
    // Panels and drops hand over link paths as they are; the source is the file the link names,
    // so that its stamp and every later check see a regular file.
    const std::string p = Access::real(expanded);
    // Taken before any reading, so that a change during decoding shows in the comparison near the
    // end.
    const std::string stamp = workbenchFileStamp(p);

    json record = {{"video", false}};
    std::int64_t width = 0, height = 0;
    if (role == "screenshot") {
        // The stored index belonged to the previous screen source, so a new one starts at its
        // first frame.
        update({{"fit_frame", 0}});
        if (isVideo(p)) {
            VideoProbe probe = probeVideo(p);
            // The stamp is part of the name, so an existing poster belongs to this very version of
            // the clip and frame 0 need not be decoded again.
            std::string poster = path::appending(sessionDir_, posterName(p, stamp));
            // A failed poster write is not worth failing the adopt: the page then shows none.
            if (!routes::existsAt(poster)) saveImage(readFrame(p, 0), poster, 0.82);
            width = probe.width;
            height = probe.height;
            record["video"] = true;
            record["frames"] = probe.frames;
            record["fps"] = probe.fps;
            record["size"] = {width, height};
            record["ffmpeg"] = true;
            record["poster"] = poster;
        } else {
            RGBAImage picture = image(p);
            width = picture.width;
            height = picture.height;
            record["size"] = {width, height};
        }
    } else {
        // Refused before the held photo is released, so a clip sent by mistake does not cost the
        // current photo.
        if (isVideo(p))
            throw QLError::message("a photo must be a still image \u2014 a clip goes on the screen side");
        // Read before decoding: if the file changes meanwhile, the image is cached under the old
        // time and a lookup with the new time does not ask for it.
        double modified = mtime(p);
        // The photo held so far goes before the new one is decoded, so two large photos are
        // never in memory at once.
        releaseLargePhoto();
        RGBAImage photo = loadImage(p);
        imageCache_.insert(photo, p, modified);
        holdLargePhoto(photo, p, modified);
        width = photo.width;
        height = photo.height;
        record["size"] = {width, height};
        std::string identity = Fits::key(photo);
        record["identity"] = identity;

        // A fit remembered for the same image is found whatever the file is called. A readable fit
        // file beside the photo replaces it below.
        if (auto recalled = Fits::recall(identity)) record["remembered"] = *recalled;
        // Photos under the root folder get no search for a fit file beside them.
        if (!p.starts_with(Paths::root() + "/")) {
            std::string fitFile = FitFile::besidePhoto(p);
            if (auto text = readText(fitFile)) {
                auto [fit, problem] = FitFile::parse(*text);
                // A fit file that does not parse is passed over, leaving any recalled fit in place
                // and the adoption unharmed.
                if (fit) {
                    FitFile::Applied applied = FitFile::apply(*fit, {width, height}, identity);
                    record["remembered"] = {{"corners", cornersJSON(applied.corners)},
                                            {"radius_frac", orNull(*fit, "radius_frac")},
                                            {"device", orNull(*fit, "device")},
                                            {"source", "file"},
                                            {"name", path::lastComponent(fitFile)},
                                            {"path", fitFile},
                                            {"match", applied.match},
                                            {"message", applied.note}};
                }
            }
        }
    }

    // The role doubles as the state's key, which the role check at the top keeps to the two known
    // names.
    update({{role, p}});
    if (recordRecent) Recents::record(role, p, json::object());

    double modified = mtime(p);
    // The record carries whole seconds: 1700000000.75 is stored as 1700000000.
    record["mtime"] = std::isfinite(modified) ? std::int64_t(std::trunc(modified)) : 0;
    record["path"] = p;
    if (role == "screenshot") {
        // A screen source may have a name in its recent-files entry, and the record then shows
        // that one.
        json metadata = Recents::metadata(p);
        if (auto name = metadata.find("name"); name != metadata.end() && name->is_string()) record["name"] = *name;
    }
    record["size"] = {width, height};

    // All reading is over by now, so equal stamps mean the size, identity and poster describe the
    // file as it still is.
    if (workbenchFileStamp(p) != stamp)
        throw QLError::message("A source changed while it was opening. Open it again before updating.");

    // Every adoption gets a new reference, even when the same file is taken in again.
    record["ref"] = newSourceRef();
    // Record and stamp change in one holding, so no reader under the lock sees one without the
    // other. /api/state copies the metadata under the same lock.
    std::lock_guard guard(lock_);
    workbenchSourceMetadata_[role] = record;
    workbenchSourceStamps_[role] = stamp;
    return record;
}

// A still image ignores index. For a clip the given index comes first, then the stored fitting
// frame, then frame 0.
RGBAImage Backend::sourceFrame(const std::string& p, std::optional<std::int64_t> index) {
    if (!isVideo(p)) return image(p);
    std::int64_t frame = 0;
    if (index) frame = *index;
    else if (auto stored = stateValue("fit_frame"); stored && stored->is_number_integer()) frame = stored->get<std::int64_t>();
    // Each frame has its own cache entry: frame 12 of "/v/clip.mov" is kept as
    // "/v/clip.mov#frame12".
    std::string key = p + "#frame" + std::to_string(frame);
    double modified = mtime(p);
    if (auto cached = imageCache_.get(key, modified)) return *cached;
    RGBAImage decoded = readFrame(p, frame);
    imageCache_.insert(decoded, key, modified);
    return decoded;
}

// Works out how a fit lies on the current photo and returns the result; the state is only read.
// The fit comes from the body's "fit" or, when that is absent or null, from the file at "path".
json Backend::fit(const json& body) {
    auto photo = stateValue("photo");
    if (!photo || !photo->is_string()) throw QLError::message("choose the photo first, then drop the fit onto it");
    const std::string photoPath = photo->get<std::string>();

    std::pair<std::optional<json>, std::optional<std::string>> parsed;
    const json* given = routes::member(body, "fit");
    if (given && !given->is_null()) {
        // A text value is parsed as the contents of a fit file, any other kind as JSON that is
        // already read.
        parsed = given->is_string() ? FitFile::parse(given->get_ref<const std::string&>()) : FitFile::parse(given);
    } else if (const std::string* p = routes::text(body, "path")) {
        // An ungranted file is accepted only when it is the photograph's own fit file.
        if (path::hasNul(*p) ||
            (!access_.isGranted(*p) && Access::real(*p) != Access::real(FitFile::besidePhoto(photoPath))))
            throw QLError::pathed("choose the fit file with Choose Fit File\u2026 or drop it on the window", *p);
        // An unreadable file gets its own message here, while readable text that holds no fit is
        // reported after parsing.
        auto text = readText(*p);
        if (!text) throw QLError::pathed("could not read that file", *p);
        parsed = FitFile::parse(*text);
    } else {
        // With neither a fit nor a path, the parser is handed no document and its problem text
        // serves as the error.
        parsed = FitFile::parse(static_cast<const json*>(nullptr));
    }
    if (!parsed.first) throw QLError::message(parsed.second.value_or("that file does not contain a fit"));
    const json& document = *parsed.first;

    RGBAImage picture = image(photoPath);
    // The same step as in adopt, so a fit given here and one found beside the photo are placed by
    // the same rules.
    FitFile::Applied applied = FitFile::apply(document, {picture.width, picture.height}, Fits::key(picture));
    // The photo name written in the fit itself, or null when it has none, lets the page say which
    // photo the fit came from.
    json from = nullptr;
    if (auto ph = document.find("photo"); ph != document.end() && ph->is_object())
        if (auto name = ph->find("name"); name != ph->end()) from = *name;
    return {{"corners", cornersJSON(applied.corners)},
            {"match", applied.match},
            {"message", applied.note},
            {"radius_frac", orNull(document, "radius_frac")},
            {"device", orNull(document, "device")},
            {"from", from}};
}

}  // namespace qlcore
