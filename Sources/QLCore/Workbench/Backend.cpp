/*
 * Dispatches page requests to route handlers and keeps the workbench state those handlers share. A
 * request goes from handle to get or post, which look the path up in tables built by the
 * constructor; exceptions thrown on the way come back to handle and become error replies. A gated
 * POST is checked and counted under the backend lock, then runs without it, so update preparation
 * can tell that sources are changing. Decoded images pass through the image cache, with one
 * separate slot for a workbench photo too large for it.
 */
#include "QLCore/Workbench/Backend.hpp"

#include <ctime>
#include <filesystem>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "QLCore/Figma/FigmaImport.hpp"
#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Figma/NativeServiceConfiguration.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/TypeName.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/FigmaRoutes.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

namespace {

const std::set<std::string_view> kExportActiveStates = {"choosing", "preparing", "rendering", "cancelling",
                                                        "finalizing"};

// A missing key or a value that is not text compares as false, where a direct get would throw.
bool isText(const json& object, const char* key, std::string_view value) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

json defaultState() {
    return {{"photo", nullptr}, {"screenshot", nullptr}, {"corners", nullptr}, {"radius_frac", nullptr},
            {"device", nullptr}, {"output", nullptr}, {"grade", nullptr}, {"fit_frame", 0}};
}

std::string newSessionDir() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // The time makes folder names sort by launch; the eight UUID digits keep two launches within
    // the same second apart.
    std::string name = std::string(stamp) + "-" + newUUID().substr(0, 8);
    return path::appending(path::appending(Paths::root(), "sessions"), name);
}

Reply notFound() { return {404, {{"error", "no such route"}}}; }

}  // namespace

std::string Reply::data() const {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Members are initialised in the order the class declares them, so access_ can use sessionDir_
// only because that field is declared earlier.
Backend::Backend(std::string version, std::optional<std::string> recoveryResourceRoot)
    : version_(std::move(version)),
      sessionDir_(newSessionDir()),
      state_(defaultState()),
      render_({{"state", "idle"}, {"done", 0}, {"total", 0}, {"output", nullptr}, {"message", nullptr}, {"kind", "render"}}),
      exportJob_({{"state", "idle"}, {"cancellable", false}}),
      recoveryResourceRoot_(std::move(recoveryResourceRoot)),
      access_(sessionDir_),
      figma_(std::make_shared<FigmaImport>(NativeServiceConfiguration::shipped().apiOrigin)),
      getRoutes_(makeGetRoutes()),
      postRoutes_(makePostRoutes()) {
    std::error_code ignored;
    fs::create_directories(path::appending(sessionDir_, "thumbs"), ignored);
    // Held for the life of the process, so that another launch's pruning leaves this folder alone.
    sessionLockFD_ = ::open(path::appending(sessionDir_, kSessionLockName).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB keeps start-up from waiting. The lock belongs to the open file, so the kernel drops
    // it when the descriptor closes, even after a crash.
    if (sessionLockFD_ >= 0) ::flock(sessionLockFD_, LOCK_EX | LOCK_NB);

    json prefs = Prefs::get();
    if (auto dir = prefs.find("save_dir"); dir != prefs.end() && dir->is_string())
        access_.grantDir(dir->get<std::string>());

    // A failed restore keeps the checkpoint pending for the next launch, and the older session
    // folders with it.
    if (recoveryResourceRoot_) {
        try {
            // No shared_ptr owns the object during construction, so nothing called from here may
            // use shared_from_this().
            configureUpdateRecovery(*recoveryResourceRoot_);
        } catch (...) {
            std::lock_guard guard(lock_);
            updateRecoveryError_ = "Saved work could not be restored. It remains available; quit and reopen to retry.";
            return;
        }
    }
    prune(path::appending(Paths::root(), "sessions"), sessionDir_);
}

Backend::~Backend() {
    if (sessionLockFD_ >= 0) ::close(sessionLockFD_);
}

// MARK: Dispatch

Reply Backend::handle(const std::string& method, const std::string& path, const Query& query,
                      const std::optional<std::string>& body) {
    // Requests are short and hold off no sleep; the long jobs that need to ("Rendering video",
    // "Exporting from Quillory") take their own activity.
    // A body that is missing, malformed or not an object reads as {}: the page's routes answer
    // their own missing-key messages, and a GET never sees the body.
    json object = json::object();
    if (body) {
        // With exceptions turned off, malformed text gives a discarded value, which is not an
        // object, so object stays {}.
        json parsed = json::parse(*body, nullptr, false);
        if (parsed.is_object()) object = std::move(parsed);
    }
    try {
        // Any method other than "GET" is treated as a POST.
        return method == "GET" ? get(path, query) : post(path, object);
    } catch (const QLError& error) {
        json reply = {{"error", error.errorDescription()}};
        if (auto p = error.path()) reply["path"] = *p;
        // Busy means the same request may succeed later and gets 409; other QLErrors get 400.
        // Exceptions of other types fall to the handlers below and get 500.
        return {error.kind() == QLError::Kind::busy ? 409 : 400, reply};
    } catch (const std::exception& error) {
        return {500, {{"error", plainTypeName(typeid(error)) + ": " + error.what()}}};
    } catch (...) {
        return {500, {{"error", currentExceptionTypeName() + ": unknown error"}}};
    }
}

Reply Backend::get(const std::string& path, const Query& query) {
    auto route = getRoutes_.find(path);
    if (route == getRoutes_.end()) return notFound();
    return route->second(*this, query);
}

namespace {

// Gives back the source-mutation count on every way out of a counted route.
class MutationTicket {
public:
    // Taking a ticket counts nothing: the caller has already raised the count and still holds this
    // mutex, so locking it here would deadlock.
    MutationTicket(std::mutex& lock, std::int64_t& count) : lock_(lock), count_(count) {}
    // Takes the lock itself, so a ticket must be destroyed only after the thread has released it.
    ~MutationTicket() {
        std::lock_guard guard(lock_);
        --count_;
    }
    // A copy would lower the count twice for one request.
    MutationTicket(const MutationTicket&) = delete;
    MutationTicket& operator=(const MutationTicket&) = delete;

private:
    std::mutex& lock_;
    std::int64_t& count_;
};

}  // namespace

Reply Backend::post(const std::string& path, const json& body) {
    // Tested before the lookup, so an unknown path below "/api/figma/" also gets this message and
    // not a 404. The slash in the prefix leaves a path such as "/api/figmax" alone.
    if (!MacFigmaAvailability::enabled && (path == "/api/figma" || path.starts_with("/api/figma/")))
        throw QLError::message(MacFigmaAvailability::message);

    auto route = postRoutes_.find(path);
    if (route == postRoutes_.end()) return notFound();
    const PostRoute& entry = route->second;

    // The checks and the count happen under one holding of the backend lock.
    std::optional<MutationTicket> ticket;
    // The guard lives in this inner block while the ticket is declared outside it, so the lock is
    // free when the handler runs and when the ticket is destroyed. Two overlapping source requests
    // take the count from 0 to 2, and each lowers it by one as it ends, also when its handler
    // throws.
    if (entry.gate != Gate::none) {
        std::lock_guard guard(lock_);
        if (entry.gate == Gate::exportAndUpdate && exportActiveLocked())
            throw QLError::busy("Wait for this export to finish.");
        if (updateCheckpointToken_ || recoveryCheckpoint_)
            throw QLError::busy("Wait for update preparation or saved-work restoration to finish.");
        ++sourceMutationCount_;
        ticket.emplace(lock_, sourceMutationCount_);
    }
    return entry.run(*this, body);
}

// Later routes join these tables; the path is matched exactly. Each POST route names its gate
// where it is registered.
std::unordered_map<std::string, Backend::GetRoute> Backend::makeGetRoutes() {
    std::unordered_map<std::string, GetRoute> routes;
    addReadRoutes(routes);
    FigmaRoutes::addGet(routes);
    return routes;
}

std::unordered_map<std::string, Backend::PostRoute> Backend::makePostRoutes() {
    std::unordered_map<std::string, PostRoute> routes;
    addSourceRoutes(routes);
    addStillRoutes(routes);
    addClipRoutes(routes);
    addExportRoutes(routes);
    addDetectRoutes(routes);
    FigmaRoutes::addPost(routes);
    routes["/api/fit"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) { return Reply{200, b.fit(body)}; }};
    // Assigned after the add calls, so these entries replace any registered earlier under the same
    // path.
    for (const char* path : {"/api/import", "/api/job/cancel", "/api/job/adopt"})
        routes[path] = {Gate::none, [](Backend&, const json&) {
            return Reply{501, {{"error", "not available in the Linux app yet"}}};
        }};
    return routes;
}

// The caller must hold lock_, which is not recursive. A record whose state is missing or not text
// counts as inactive.
bool Backend::exportActiveLocked() const {
    auto it = exportJob_.find("state");
    return it != exportJob_.end() && it->is_string() && kExportActiveStates.count(it->get_ref<const std::string&>());
}

// MARK: Workbench state

std::optional<json> Backend::stateValue(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = state_.find(key);
    if (it == state_.end() || it->is_null()) return std::nullopt;
    return *it;
}

void Backend::update(const json& patch) {
    std::lock_guard guard(lock_);
    updateLocked(patch);
}

void Backend::updateLocked(const json& patch) {
    // Counts updates, not differences: a patch that is empty or repeats the present values still
    // moves the revision on.
    ++compositionRevision_;
    // Merges top-level keys only, so a nested object is replaced whole. A null is stored rather
    // than erasing its key, and stateValue reads it as absent.
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) state_[key] = value;
    // Written under the lock so the file always matches the latest state; a failure is retried
    // by the next update.
    writeJSON(state_, path::appending(sessionDir_, "state.json"));
}

// New paths go first and older ones follow unless they are given again: with [a, b] held, dropping
// [b, c] leaves [b, c, a]. The cut to 20 loses the oldest entries but does not withdraw their
// grants.
void Backend::noteDrops(const std::vector<std::string>& paths) {
    {
        std::lock_guard guard(lock_);
        std::vector<std::string> next = paths;
        std::set<std::string> given(paths.begin(), paths.end());
        for (const auto& old : drops_)
            if (!given.count(old)) next.push_back(old);
        if (next.size() > 20) next.resize(20);
        drops_ = std::move(next);
    }
    // Granting resolves links and takes the lock of Access, so it waits until the backend lock is
    // released.
    access_.grant(paths);
}

bool Backend::isIdle() const {
    std::lock_guard guard(lock_);
    return idleLocked();
}

bool Backend::isRendering() const {
    std::lock_guard guard(lock_);
    if (exportActiveLocked()) return true;
    // Both fields must match, since the initial record already has kind "render" while its state
    // is "idle".
    return isText(render_, "state", "running") && isText(render_, "kind", "render");
}

std::vector<std::string> Backend::currentFiles() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> files;
    for (const char* key : {"photo", "screenshot", "output"})
        if (auto it = state_.find(key); it != state_.end() && it->is_string()) files.push_back(it->get<std::string>());
    if (auto it = render_.find("output"); it != render_.end() && it->is_string()) files.push_back(it->get<std::string>());
    files.insert(files.end(), written_.begin(), written_.end());
    return files;
}

// currentFiles copies the list and releases the backend lock before mayRead begins to resolve
// paths.
bool Backend::mayServe(const std::string& path) const { return access_.mayRead(path, currentFiles()); }

RGBAImage Backend::rawPhoto(const std::string& path) {
    auto photo = stateValue("photo");
    // The NUL test comes first, so such a path is never resolved. Comparing resolved paths lets
    // another spelling of the current photo, or a link to it, pass.
    if (path::hasNul(path) || !photo || !photo->is_string() || Access::real(photo->get<std::string>()) != Access::real(path))
        throw QLError::message("only the current photo can be read");
    return image(path);
}

RGBAImage Backend::image(const std::string& path) {
    // Read before decoding: if the file changes meanwhile, the pixels are stored under the older
    // time and the next call misses and decodes again.
    double modified = mtime(path);
    if (auto cached = imageCache_.get(path, modified)) return *cached;
    if (auto held = heldLargePhoto(path, modified)) return *held;
    // Reached only when neither store has the image. The error carries the path, which handle
    // copies into the reply.
    if (path::hasNul(path) || !fs::exists(path)) throw QLError::pathed("that file no longer exists", path);
    RGBAImage decoded = loadImage(path);
    imageCache_.insert(decoded, path, modified);
    // The workbench's photo (its file changed, or an adopt of another photo failed) is held again.
    if (auto photo = stateValue("photo"); photo && photo->is_string() && *photo == path)
        holdLargePhoto(decoded, path, modified);
    return decoded;
}

void Backend::holdLargePhoto(const RGBAImage& photo, const std::string& path, double mtime) {
    std::lock_guard guard(largePhotoLock_);
    // A photo exactly at the limit is left to the cache, and it releases whatever was held before.
    if (std::int64_t(photo.byteCount()) > imageCache_.byteLimit) largePhoto_ = LargePhoto{path, mtime, photo};
    else largePhoto_.reset();
}

std::optional<RGBAImage> Backend::heldLargePhoto(const std::string& path, double mtime) {
    std::lock_guard guard(largePhotoLock_);
    // The time must be equal, not merely newer, so a file replaced by one with an earlier time
    // also misses. A miss leaves the held photo in place until holdLargePhoto or releaseLargePhoto
    // changes it.
    if (!largePhoto_ || largePhoto_->path != path || largePhoto_->mtime != mtime) return std::nullopt;
    return largePhoto_->image;
}

void Backend::releaseLargePhoto() {
    std::lock_guard guard(largePhotoLock_);
    largePhoto_.reset();
}

// MARK: Small readers

std::shared_ptr<HostUI> Backend::ui() const {
    std::lock_guard guard(uiLock_);
    // Null once the shell's object is gone, so callers must test it; the returned pointer keeps
    // the object alive while they use it, after uiLock_ is released.
    return ui_.lock();
}

void Backend::setUI(const std::shared_ptr<HostUI>& ui) {
    std::lock_guard guard(uiLock_);
    ui_ = ui;
}

std::optional<std::string> Backend::updateRecoveryError() const {
    std::lock_guard guard(lock_);
    return updateRecoveryError_;
}

bool Backend::completeFigmaCallback(const std::string&) { return false; }

std::uint64_t Backend::compositionRevision() const {
    std::lock_guard guard(lock_);
    return compositionRevision_;
}

std::int64_t Backend::sourceMutationCount() const {
    std::lock_guard guard(lock_);
    return sourceMutationCount_;
}

}  // namespace qlcore
