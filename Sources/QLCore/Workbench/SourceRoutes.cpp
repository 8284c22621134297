// The POST routes that take in sources and change settings: use, drop, upload, pick, the save
// folder, clear, reveal, the fitting frame, stopping a render and the photograph's identity.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Support/Base64.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

using routes::member;
using routes::text;

namespace {

// The true asks adopt to record the file among the recent ones, so every source taken in by these
// routes is listed there.
json adoptSource(Backend& b, const std::string& role, const std::string& p) { return b.adopt(role, p, true); }

using routes::existsAt;

bool isRole(const std::string& role) { return role == "photo" || role == "screenshot"; }

// A number's whole part toward zero, saturating at the ends of the 64-bit range; NaN is none.
std::optional<std::int64_t> wholePart(std::optional<double> value) {
    // The ends are tested before the cast, since casting a double outside the 64-bit range is
    // undefined. The upper test uses 2^63 itself because the largest 64-bit integer has no exact
    // double. 2.9 gives 2, -2.9 gives -2 and 1e30 gives the maximum.
    if (!value || std::isnan(*value)) return std::nullopt;
    if (*value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(*value);
}

// Writes bytes to a file that must not exist yet; a partial file is removed again.
void writeNew(const std::string& target, const std::string& bytes) {
    // Always throws, so the code after a call to it is not reached. The code is passed in because
    // cleanup calls may change errno.
    auto fail = [&](int code) {
        throw fs::filesystem_error("could not write the upload", target, std::error_code(code, std::generic_category()));
    };
    // O_EXCL makes the open fail when the name is already taken, even by a symbolic link, so no
    // existing file is overwritten.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno);
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop goes on from done. A call interrupted
    // by a signal is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            ::unlink(target.c_str());
            fail(code);
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds.
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(target.c_str());
        fail(code);
    }
}

// Shows the native dialog and acts on the choice: a folder becomes the save folder, a fit file is
// only granted and named in the reply, and a photo or screenshot is adopted as a source.
Reply pick(Backend& b, const json& body) {
    const std::string* kindText = text(body, "kind");
    std::string kind = kindText ? *kindText : "";
    if (kind != "photo" && kind != "screenshot" && kind != "fit" && kind != "folder")
        throw QLError::message("unknown kind");
    auto ui = b.ui();
    if (!ui) return {501, {{"error", "no native file dialog here"}, {"unsupported", true}}};

    // Where the dialog opens. A folder choice starts at the current save folder; the other kinds
    // start beside the current photo, or beside the newest recent file when there is no photo or
    // it lies under the root folder.
    std::optional<std::string> startIn;
    if (kind == "folder") {
        json target = b.saveTarget();
        if (auto dir = target.find("dir"); dir != target.end() && dir->is_string()) startIn = dir->get<std::string>();
    } else if (auto photo = b.stateValue("photo"); photo && photo->is_string() &&
                                           !photo->get_ref<const std::string&>().starts_with(Paths::root() + "/")) {
        startIn = path::deletingLastComponent(photo->get<std::string>());
    } else {
        // A fit has no recent list of its own here, so it uses the photo list.
        json newest = Recents::items(kind == "screenshot" ? "screenshot" : "photo", 1);
        if (!newest.empty()) startIn = path::deletingLastComponent(newest[0]["path"].get<std::string>());
    }

    // The panel blocks this request's thread; no backend lock is held meanwhile.
    std::optional<std::string> chosen = ui->pick(kind, startIn);
    // Cancelling is an ordinary reply and leaves grants, preferences and sources as they were.
    if (!chosen) return {200, {{"cancelled", true}}};
    if (kind == "folder") {
        b.access().grantDir(*chosen);
        // The mode and the folder are stored together, and saveTarget is asked afterwards so that
        // the reply shows the new setting.
        Prefs::set({{"save_mode", "custom"}, {"save_dir", *chosen}});
        return {200, {{"path", *chosen}, {"save_to", b.saveTarget()}}};
    }
    // The grant is what later lets /api/use and Backend::fit accept this path when the page sends
    // it back.
    b.access().grant(*chosen);
    if (kind == "fit") return {200, {{"path", *chosen}}};
    return {200, adoptSource(b, kind, *chosen)};
}

}  // namespace

void Backend::addSourceRoutes(std::unordered_map<std::string, PostRoute>& routes) {
    routes["/api/use"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        const std::string* role = text(body, "role");
        const std::string* p = text(body, "path");
        if (!role || !p) throw QLError::message("role and path are required");
        // Here the page itself names the path, so it must have been granted before. adopt makes no
        // such check; it does check the role.
        if (!b.access().isGranted(*p))
            return {403, {{"error", "open that file with Open… or drop it on the window first"}, {"path", *p}}};
        return {200, adoptSource(b, *role, *p)};
    }};

    // The page sends only a name and a size. The full path comes from the drops the backend holds,
    // and the first one that fits is adopted.
    routes["/api/drop"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        const std::string* role = text(body, "role");
        const std::string* name = text(body, "name");
        if (!role || !name) throw QLError::message("role and name are required");
        // A missing or NaN size becomes -1, and a negative size turns the size comparison off,
        // leaving the name alone to decide.
        std::int64_t size = wholePart(num(member(body, "size"))).value_or(-1);
        std::vector<std::string> drops;
        {
            // The list is copied so that the lock is free during the file checks and adopt, which
            // takes the same lock itself.
            std::lock_guard guard(b.lock_);
            drops = b.drops_;
        }
        for (const auto& dropped : drops) {
            if (path::lastComponent(dropped) != *name) continue;
            if (size >= 0) {
                // The page knows the size of what it was given, so a link is measured by its target.
                struct stat info {};
                if (path::hasNul(dropped) || ::stat(dropped.c_str(), &info) != 0 || info.st_size != size) continue;
            }
            json record = adoptSource(b, *role, dropped);
            // These keys go into the reply's copy; the metadata adopt stored does not get them.
            record["matched"] = true;
            record["name"] = *name;
            return {200, record};
        }
        // Finding no match is not an error: the page gets status 200 and can tell from the flag
        // that nothing was adopted.
        return {200, {{"matched", false}}};
    }};

    routes["/api/upload_b64"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        const std::string* role = text(body, "role");
        const std::string* name = text(body, "name");
        const std::string* data = text(body, "data");
        // Missing data and data that does not decode both end up empty and get the same message
        // below.
        std::optional<std::string> bytes = data ? decodeBase64(*data) : std::nullopt;
        // A NUL would cut the file name short in every system call.
        if (!role || !name || !bytes || path::hasNul(*name)) throw QLError::message("role, name and data are required");
        if (!isRole(*role)) throw QLError::message("role must be one of photo, screenshot");
        // Only the last component of the sent name is used, and a slash still in it is replaced,
        // so the name cannot point into another folder.
        std::string fileName = path::lastComponent(*name);
        std::replace(fileName.begin(), fileName.end(), '/', '_');
        // The fresh UUID keeps two uploads of the same name apart, which writeNew needs because it
        // refuses an existing file.
        std::string target = path::appending(b.sessionDir_, *role + "-" + newUUID() + "-" + fileName);
        writeNew(target, *bytes);
        json record = adoptSource(b, *role, target);
        // The reply shows the name the page sent, without the role and UUID put before it on disk.
        record["name"] = fileName;
        return {200, record};
    }};

    routes["/api/pick"] = {Gate::exportAndUpdate, pick};

    routes["/api/save_to"] = {Gate::updateOnly, [](Backend& b, const json& body) -> Reply {
        const std::string* mode = text(body, "mode");
        if (!mode || (*mode != "project" && *mode != "photo" && *mode != "custom"))
            throw QLError::message("mode must be one of project, photo, custom");
        // Custom mode needs a stored folder. Choosing one through /api/pick stores it and switches
        // to this mode at the same time.
        if (*mode == "custom" && !Prefs::get().contains("save_dir")) throw QLError::message("choose a folder first");
        Prefs::set({{"save_mode", *mode}});
        return {200, {{"save_to", b.saveTarget()}}};
    }};

    routes["/api/clear"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        const std::string* role = text(body, "role");
        if (!role || !isRole(*role)) throw QLError::message("role must be one of photo, screenshot");
        {
            // The check and the change in one holding, so no render can start in between.
            std::lock_guard guard(b.lock_);
            if (auto state = b.render_.find("state"); state != b.render_.end() && *state == "running")
                throw QLError::busy("a render is running — wait for it, then remove the source");
            // What depends on the source goes with it: the corners belong to the photo and the
            // fitting frame to the screen source. The output was made from both, so either removal
            // clears it.
            if (*role == "photo") b.updateLocked({{"photo", nullptr}, {"corners", nullptr}, {"output", nullptr}});
            else b.updateLocked({{"screenshot", nullptr}, {"fit_frame", 0}, {"output", nullptr}});
        }
        if (*role == "photo") b.releaseLargePhoto();
        return {200, {{"cleared", *role}}};
    }};

    routes["/api/reveal"] = {Gate::none, [](Backend& b, const json& body) -> Reply {
        const std::string* p = text(body, "path");
        if (!p || !existsAt(*p)) throw QLError::message("that file no longer exists");
        // Existing is not enough: the path must also pass mayServe. Without a native window the
        // request still answers ok and nothing is shown.
        if (!b.mayServe(*p)) return {403, {{"error", "not a file this window opened or saved"}}};
        if (auto ui = b.ui()) ui->reveal(*p);
        return {200, {{"ok", true}}};
    }};

    routes["/api/frame"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        auto screen = b.stateValue("screenshot");
        if (!screen || !screen->is_string() || !isVideo(screen->get<std::string>()))
            throw QLError::message("the screen source is not a video");
        // A missing, NaN or negative index becomes 0 and a fraction is cut, so 12.7 selects frame
        // 12. sourceFrame uses the stored value when its caller gives no index.
        std::int64_t index = std::max<std::int64_t>(0, wholePart(num(member(body, "index"))).value_or(0));
        b.update({{"fit_frame", index}});
        return {200, {{"index", index}}};
    }};

    routes["/api/render_cancel"] = {Gate::none, [](Backend& b, const json&) -> Reply {
        std::lock_guard guard(b.lock_);
        auto state = b.render_.find("state");
        bool running = state != b.render_.end() && *state == "running";
        // This only raises the flag and replies at once, without waiting for the render to stop.
        // With no render running the flag is left alone.
        if (running) b.cancelFlag_ = true;
        return {200, {{"stopping", running}}};
    }};

    routes["/api/photo_info"] = {Gate::none, [](Backend& b, const json&) -> Reply {
        auto photo = b.stateValue("photo");
        if (!photo || !photo->is_string()) throw QLError::message("choose a photo first");
        // The reference points into photo, which must therefore outlive every use of p.
        const std::string& p = photo->get_ref<const std::string&>();
        RGBAImage image = b.image(p);
        // The identity is computed from the decoded image and not from the path, so it is the key
        // under which adopt looks up a remembered fit.
        return {200, {{"path", p}, {"w", image.width}, {"h", image.height}, {"mtime", mtime(p)}, {"identity", Fits::key(image)}}};
    }};
}

}  // namespace qlcore
