// Exports: a still or a video written to a destination chosen per export, as a background job
// that renders beside the destination and commits by one rename.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Imaging/Output.hpp"
#include "QLCore/Compositing/Params.hpp"
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Compositing/Video/VideoJob.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Activity.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

namespace {

// Runs one export at a time from request to finished file. startExport validates the request,
// claims exportJob_ under lock_, prepares an ExportWork, asks the user interface for a destination
// and queues exportWorker. The worker renders into a temporary folder, checks for a cancel one
// last time, renames the result onto the destination and then writes the fit and the save record.
// cancelExport only sets exportCancelled_, which the worker polls. exportJob_ is the shared record
// that every step updates, and lock_ guards it along with the flag and the list of used request
// ids.
constexpr const char* kCancelled = "Export cancelled. Your work is unchanged.";
constexpr const char* kBadFrame = "Choose a valid fitting frame.";
constexpr const char* kGone = "That export is no longer available.";
// Sent with a "done" state, because by then the exported file is already at its destination.
constexpr const char* kWarning = "The file was exported, but its reusable fit or export record couldn\u2019t be saved.";

// The id names a folder, so only the strict 8-4-4-4-12 hexadecimal form is taken.
bool canonicalUUID(const std::string& text) {
    // With the length fixed at 36, the loop wants dashes at positions 8, 13, 18 and 23 and
    // hexadecimal digits of either case elsewhere. Slashes and dots cannot pass, so "export-" plus
    // the id stays a single folder name.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The cast matters: passing a negative char to tolower is undefined, and bytes of non-ASCII names
// can be negative.
std::string lower(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Uses the overload that reports through an error code, so a failed cleanup does not throw over
// the error being handled. A path that does not exist is no problem.
void removeTree(const std::string& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

}  // namespace

// Everything the worker needs, gathered by the start.
struct ExportWork {
    std::string id, kind, format, ext;
    // destination stays empty until the panel has been answered. workDir is the export's own
    // folder inside the session folder.
    std::string photoPath, screenPath, destination, workDir;
    RGBAImage photo;
    RGBAImage screen;            // still exports
    std::string clip;            // video exports: the working copy
    // Filled for video exports only, from the working copy and not from the original clip.
    VideoProbe probe;
    Quad quad;
    ComposeParams params;
    VideoOutputFPS fps;
    // 0 means no size was asked for; the worker then uses the photo's longer side.
    std::int64_t edge = 0;
    std::int64_t fitFrame = 0;
    json device;
};

// Merges key by key, so fields missing from the patch keep their values. It takes lock_ itself;
// code here that already holds lock_ writes to exportJob_ directly.
void Backend::exportUpdate(const json& patch) {
    std::lock_guard guard(lock_);
    for (const auto& [key, value] : patch.items()) exportJob_[key] = value;
}

// rename replaces an existing destination in one step, so a reader finds the old file or the
// complete new one. If it fails, the old file is untouched. Both paths must lie on the same file
// system.
void Backend::commitExport(const std::string& temporary, const std::string& destination) {
    // A NUL inside the string would cut the path short at c_str() and rename some other file, so
    // such paths are refused along with relative ones.
    auto local = [](const std::string& p) { return p.starts_with("/") && !path::hasNul(p); };
    if (!local(temporary) || !local(destination)) throw QLError::message("Choose a local file destination.");
    if (std::rename(temporary.c_str(), destination.c_str()) != 0)
        throw QLError::message("Couldn\u2019t save this file. Choose another location and try again.");
}

// The id must match the current export, so a late cancel for an earlier one cannot stop its
// successor. When the job cannot be cancelled, the record is returned unchanged and no error is
// raised.
json Backend::cancelExport(const std::optional<std::string>& id) {
    std::lock_guard guard(lock_);
    auto current = exportJob_.find("id");
    if (!id || current == exportJob_.end() || !current->is_string() || current->get_ref<const std::string&>() != *id)
        throw QLError::message(kGone);
    // True only for video, from "preparing" until the worker turns to "finalizing". It is cleared
    // here too, so a second cancel changes nothing.
    if (auto it = exportJob_.find("cancellable"); it != exportJob_.end() && *it == true) {
        exportCancelled_ = true;
        exportJob_["state"] = "cancelling";
        exportJob_["cancellable"] = false;
    }
    return exportJob_;
}

// Runs on the request thread and blocks while the destination panel is open. Checks that need no
// shared state come first, then one locked block claims the export, then the slow preparation runs
// unlocked.
json Backend::startExport(const json& body) {
    const std::string* requestID = routes::text(body, "request_id");
    if (!requestID || !canonicalUUID(*requestID)) throw QLError::message("Start a new export and try again.");
    const std::string id = *requestID;
    const std::string* kindText = routes::text(body, "kind");
    std::string kind = kindText ? *kindText : "image";
    const std::string* formatText = routes::text(body, "format");
    // With no format given, video defaults to h264 and everything else to png.
    std::string format = formatText ? *formatText : kind == "video" ? "h264" : "png";
    // An unknown kind fails both branches, so it is refused here whatever its format.
    bool supported = kind == "image" ? format == "png" || format == "jpeg"
                                     : kind == "video" && (format == "h264" || format == "hevc" || format == "prores");
    if (!supported) throw QLError::message("Choose a supported export format.");
    VideoOutputFPS fps = VideoOutputFPS::parse(routes::member(body, "output_fps"));
    if (kind != "video" && fps != VideoOutputFPS::source)
        throw QLError::message("Frame rate selection applies to video exports.");
    const json* edgeValue = routes::member(body, "output_edge");
    std::int64_t edge = edgeValue ? outputEdge(edgeValue) : 0;
    if (kind == "video" && edge != 0) throw QLError::message("Video exports use the photo\u2019s original size.");
    const json* frameValue = routes::member(body, "fit_frame");
    // The type is checked before the value is read as a double further down, so text in this field
    // gets the frame message rather than a JSON library error.
    if (frameValue && !frameValue->is_number()) throw QLError::message(kBadFrame);

    ExportWork work;
    {
        // The duplicate check, the busy check and the claim share one hold of lock_, so two
        // requests arriving together cannot both start.
        std::lock_guard guard(lock_);
        // Sending the current id again with the same frame rate returns the present record, which
        // makes a retried request harmless. The same id with another rate is refused.
        if (auto current = exportJob_.find("id"); current != exportJob_.end() && *current == id) {
            auto requested = exportJob_.find("requested_output_fps");
            if (requested != exportJob_.end() && requested->is_number_integer() &&
                requested->get<std::int64_t>() == fps.rawValue())
                return exportJob_;
            throw QLError::message("Start a new export after changing frame rate.");
        }
        // Catches ids of earlier exports, as far back as the list reaches.
        if (std::find(exportRequestIDs_.begin(), exportRequestIDs_.end(), id) != exportRequestIDs_.end())
            throw QLError::message("This export was already submitted. Start a new export.");
        auto renderState = render_.find("state");
        // These refusals come before the id is remembered, so the client can send the same id
        // again once the other work has ended.
        if (sourceMutationCount_ >= 1 || updateCheckpointToken_ || recoveryCheckpoint_ || exportActiveLocked() ||
            (renderState != render_.end() && *renderState == "running"))
            throw QLError::busy("Wait for the current import, preview or export to finish.");
        auto photo = state_.find("photo"), screen = state_.find("screenshot");
        if (photo == state_.end() || !photo->is_string() || screen == state_.end() || !screen->is_string())
            throw QLError::message("Choose a photo and design before exporting.");
        // Both paths are copied under the lock, so the photo and the design belong to the same
        // moment even if the workbench changes later.
        work.photoPath = photo->get<std::string>();
        work.screenPath = screen->get<std::string>();
        double frame = 0;
        if (frameValue) frame = frameValue->get<double>();
        else if (auto stored = state_.find("fit_frame"); stored != state_.end() && stored->is_number_integer())
            frame = double(stored->get<std::int64_t>());
        // Stricter than the clip routes, which round and clamp: 12.0 is taken as 12, while 12.5
        // and -1 are refused. The upper bound, 2 to the power 63, keeps the cast below defined.
        if (!std::isfinite(frame) || frame != std::trunc(frame) || frame < 0 || frame >= 9223372036854775808.0)
            throw QLError::message(kBadFrame);
        work.fitFrame = std::int64_t(frame);

        // From here the id is used up, even if the export is cancelled or fails.
        exportRequestIDs_.push_back(id);
        // Keeps the latest 256 ids; the 257th pushes out the oldest.
        if (exportRequestIDs_.size() > 256) exportRequestIDs_.erase(exportRequestIDs_.begin());
        exportCancelled_ = false;
        // Not cancellable while choosing: until the job starts, dismissing the panel is the way
        // out.
        exportJob_ = {{"id", id},   {"state", "choosing"}, {"kind", kind},
                      {"done", 0},  {"total", 0},          {"cancellable", false},
                      {"requested_output_fps", fps.rawValue()}};
    }
    work.id = id;
    work.kind = kind;
    work.format = format;
    work.fps = fps;
    work.edge = edge;
    const json* device = routes::member(body, "device");
    work.device = device ? *device : json(nullptr);

    bool madeWorkDir = false;
    // Kept apart from work because work is moved into the job below, and the catch block still
    // needs the path if starting the job fails.
    const std::string workDir = path::appending(sessionDir_, "export-" + id);
    try {
        work.photo = image(work.photoPath);
        work.quad = parseQuad(routes::member(body, "corners"));
        work.params = ComposeParams(body);
        work.workDir = workDir;
        fs::create_directories(workDir);
        madeWorkDir = true;

        if (kind == "image") {
            if (isVideo(work.screenPath)) {
                // Frames count from 0, so a clip of 100 frames accepts 0 to 99. A still design has
                // no such limit checked here.
                if (work.fitFrame >= probeVideo(work.screenPath).frames) throw QLError::message(kBadFrame);
            }
            work.screen = sourceFrame(work.screenPath, work.fitFrame);
        } else {
            if (!isVideo(work.screenPath)) throw QLError::message("Choose a video design before exporting video.");
            work.clip = path::appending(work.workDir, "source." + path::extension(work.screenPath));
            // The encode reads this copy, so replacing or deleting the original clip during the
            // export does not affect it.
            fs::copy_file(work.screenPath, work.clip, fs::copy_options::overwrite_existing);
            // Probing the copy makes the frame count and width describe the very file the encoder
            // will read.
            work.probe = probeVideo(work.clip);
            exportUpdate(fps.fields(work.probe.fps));
            if (work.fitFrame >= work.probe.frames) throw QLError::message(kBadFrame);
        }

        work.ext = format == "jpeg" ? "jpg" : format == "prores" ? "mov" : kind == "video" ? "mp4" : "png";
        std::string name = stem(work.photoPath) + "__" + stem(work.screenPath) + "." + work.ext;

        // The panel holds this thread; no lock is held meanwhile.
        auto host = ui();
        // With no user interface attached there is nobody to ask, and the export ends just as if
        // the panel had been dismissed.
        std::optional<std::string> chosen = host ? host->exportDestination(name, format) : std::nullopt;
        // Dismissing the panel is a normal outcome: the folder is removed, then the cancelled
        // record is returned as the reply and nothing is thrown.
        if (!chosen) {
            removeTree(work.workDir);
            std::lock_guard guard(lock_);
            exportJob_["state"] = "cancelled";
            exportJob_["message"] = kCancelled;
            return exportJob_;
        }
        if (!chosen->starts_with("/") || path::hasNul(*chosen)) throw QLError::message("Choose a local file destination.");
        std::string ext = lower(path::extension(*chosen));
        // The extension was lowered first, so "Photo.JPG" passes for a jpeg export. That format
        // also accepts "jpeg"; the others have one spelling each.
        if (ext != work.ext && !(format == "jpeg" && ext == "jpeg"))
            throw QLError::message("The filename extension must match the selected format.");
        // All three paths go through Access::real before they are compared, so the test does not
        // depend on how the destination was typed.
        std::string real = Access::real(*chosen);
        if (real == Access::real(work.photoPath) || real == Access::real(work.screenPath))
            throw QLError::message("Choose a different filename to preserve your original file.");
        work.destination = *chosen;

        // Must come before the job starts; afterwards it could overwrite a later state already set
        // by the worker.
        exportUpdate({{"state", "preparing"}, {"cancellable", kind == "video"}});
        std::weak_ptr<Backend> weak = weak_from_this();
        jobs_.start([weak, job = std::make_shared<ExportWork>(std::move(work))] {
            // The strong reference lasts for the whole call, which is why the worker can use this
            // freely in its callbacks.
            if (auto b = weak.lock()) b->exportWorker(*job);
        });
    } catch (const std::exception& error) {
        // Starting the job is the last step in the try block, so a folder removed here does not
        // belong to a running worker. The record is moved to "error" as well, or the claimed
        // export would never end.
        if (madeWorkDir) removeTree(workDir);
        auto* ql = dynamic_cast<const QLError*>(&error);
        exportUpdate({{"state", "error"},
                      {"cancellable", false},
                      {"message", ql ? ql->errorDescription() : std::string(error.what())}});
        throw;
    }
    // Read afresh, since the worker may already have moved the record on.
    std::lock_guard guard(lock_);
    return exportJob_;
}

// Runs on the job thread. Exceptions from the export steps become an "error" or "cancelled" record
// instead of leaving the thread, and both folders are removed whatever the outcome.
void Backend::exportWorker(ExportWork& work) {
    Activity activity("Exporting from Quillory");
    // Stays empty until the folder has really been made, which tells the cleanup at the end
    // whether there is one to remove.
    std::string tempDir;
    json ending;   // published after the folders are gone, so an ended job has left nothing behind
    // Once a cancel was requested, whatever error stopped the work is reported as a cancellation
    // with the fixed message.
    auto failed = [&](const std::string& text) {
        std::lock_guard guard(lock_);
        ending = {{"state", exportCancelled_ ? "cancelled" : "error"},
                  {"cancellable", false},
                  {"message", exportCancelled_ ? std::string(kCancelled) : text}};
    };
    try {
        // Beside the destination, so that the final step is a rename on one file system.
        std::string pattern = path::appending(path::deletingLastComponent(work.destination), ".quillory-export-XXXXXX");
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending
        // in NUL.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw QLError::message("Couldn\u2019t save this file. Choose another location and try again.");
        tempDir = buffer.data();
        std::string temporary = path::appending(tempDir, "result." + work.ext);

        json summary;
        json outputSize;
        double screenWidth = 0;
        if (work.kind == "video") {
            VideoPreset preset = work.format == "hevc" ? VideoPreset::hevc
                                 : work.format == "prores" ? VideoPreset::prores : VideoPreset::web;
            // Start frame 0 and no frame limit make this the whole clip, whatever fitting frame
            // was chosen.
            VideoJob job(work.photo, work.clip, std::vector<Point>(work.quad.begin(), work.quad.end()), work.params,
                         temporary, preset, work.fitFrame, 0, std::nullopt, work.fps);
            exportUpdate({{"state", "rendering"}, {"total", work.probe.frames}});
            summary = job.runEncoding([this](std::int64_t done, std::int64_t total) {
                exportUpdate({{"done", done}, {"total", total}});
            }, [this] {
                std::lock_guard guard(lock_);
                return exportCancelled_;
            });
            // Odd sides are counted one pixel larger: a 1080 × 1081 photo is recorded as 1080 ×
            // 1082.
            outputSize = {work.photo.width + work.photo.width % 2, work.photo.height + work.photo.height % 2};
            screenWidth = double(work.probe.width);
        } else {
            Plan plan(work.photo, {work.screen.width, work.screen.height},
                      std::vector<Point>(work.quad.begin(), work.quad.end()), work.params);
            GPUTexture frame = plan.upload(work.screen);
            plan.bindGrade(frame);
            // Without a requested edge, a 4000 × 3000 photo gives 4000.
            std::int64_t edge = work.edge > 0 ? work.edge : std::max(work.photo.width, work.photo.height);
            RGBAImage composite = fitOutput(plan.render(frame), edge);
            if (!saveImage(composite, temporary, 0.85)) throw QLError::message("Couldn\u2019t prepare this image. Try again.");
            outputSize = {composite.width, composite.height};
            screenWidth = double(work.screen.width);
        }

        {
            // The last point at which a cancel counts. The flag is tested and cancellable cleared
            // under one lock, so a cancel either stops the export before the rename or finds it no
            // longer cancellable.
            std::lock_guard guard(lock_);
            if (exportCancelled_) throw QLError::busy(kCancelled);
            exportJob_["state"] = "finalizing";
            exportJob_["cancellable"] = false;
        }
        // Everything that describes the file comes after this, so no record names a file that was
        // never put in place.
        commitExport(temporary, work.destination);
        access_.grant(work.destination);
        {
            std::lock_guard guard(lock_);
            written_.push_back(work.destination);
        }
        update({{"output", work.destination}});

        json corners = routes::cornersJSON(work.quad);
        json radius = work.params.radiusWire();
        json record = {{"output", work.destination}, {"photo", work.photoPath},   {"screenshot", work.screenPath},
                       {"corners", corners},         {"format", work.format},     {"output_size", outputSize},
                       {"fit_frame", work.fitFrame}, {"saved", nowSeconds()}};
        // For a still the summary is a null JSON value; find then returns end() and nothing is
        // copied.
        for (const char* key : routes::kVideoSummaryKeys)
            if (auto it = summary.find(key); it != summary.end()) record[key] = *it;
        record["radius_frac"] = radius;
        // The stored fraction is turned into pixels of the design's width: 0.05 of 1080 is 54.
        json settings = work.params.sidecar(work.params.radiusFrac * screenWidth);
        for (const auto& [key, value] : settings.items()) record[key] = value;

        std::string identity = Fits::key(work.photo);
        std::optional<json> device = work.device.is_null() ? std::nullopt : std::optional(work.device);
        Size2 size{work.photo.width, work.photo.height};
        Fits::remember(identity, corners, radius, device, work.photoPath, size);
        std::string fitFile = fitPath(work.photoPath, work.destination);
        // Unlike a full render, a fit that cannot be written does not end the export as an error.
        // The result is kept and turned into the warning below.
        bool fitWritten = writeJSON(FitFile::build(corners, radius, device, work.photoPath, size, identity), fitFile);
        if (fitWritten) {
            record["fit_file"] = fitFile;
            std::lock_guard guard(lock_);
            written_.push_back(fitFile);
        }
        // Written after the fit file so that it can name it, and written even when the fit failed.
        bool recordWritten = writeJSON(record, path::appending(sessionDir_, "result.json"));

        json done = json::object();
        // Copied before the fixed fields, so those win if a key occurs in both.
        for (const char* key : routes::kVideoSummaryKeys)
            if (auto it = summary.find(key); it != summary.end()) done[key] = *it;
        // An empty fit_file or warning means there is none. cancellable is not repeated because it
        // was already cleared before the rename.
        done.update({{"state", "done"},
                     {"output", work.destination},
                     {"output_size", outputSize},
                     {"fit_file", fitWritten ? fitFile : ""},
                     {"warning", fitWritten && recordWritten ? "" : kWarning}});
        ending = std::move(done);
    } catch (const std::exception& error) {
        auto* ql = dynamic_cast<const QLError*>(&error);
        failed(ql ? ql->errorDescription() : std::string(error.what()));
    } catch (...) {
        failed("the export failed");
    }
    if (!tempDir.empty()) removeTree(tempDir);
    removeTree(work.workDir);
    // The ending is merged into the record, so id, kind and the requested frame rate remain for
    // whoever polls it.
    exportUpdate(ending);
}

void Backend::addExportRoutes(std::unordered_map<std::string, PostRoute>& routes) {
    // Both paths run the same handler, so either one can start an export.
    for (const char* path : {"/api/export", "/api/export/start"})
        routes[path] = {Gate::none, [](Backend& b, const json& body) { return Reply{200, b.startExport(body)}; }};
    routes["/api/export/cancel"] = {Gate::none, [](Backend& b, const json& body) {
        const std::string* id = routes::text(body, "id");
        // With no id the request is still passed on, and cancelExport refuses it with the same
        // message as an unknown id.
        return Reply{200, b.cancelExport(id ? std::optional(*id) : std::nullopt)};
    }};
}

}  // namespace qlcore
