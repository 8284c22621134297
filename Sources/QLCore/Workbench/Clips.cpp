// Video previews and full renders: prepared on the request thread, run on a tracked job thread
// that reports into the render record, and for a render finished with a fit file and save record.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Params.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Compositing/Video/VideoJob.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Activity.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

namespace {

// Turns a preview or render request into one background encode. startClip reads and checks the
// sources on the calling thread, claims render_ as "running" and hands a worker lambda to jobs_.
// The worker writes progress into render_ under lock_, watches cancelFlag_ and ends by replacing
// the whole record with a done, cancelled or error one. A full render is encoded under a partial
// name, moved into place, then described by a fit file and result.json, all before "done" is
// published. saveLock_ covers those saving steps, and lock_ is taken inside it, not the other way
// round.
constexpr const char* kBusy = "a render is already running";

// A record with no state, or with one that is not text, counts as idle. startClip calls this with
// lock_ held, since the record is shared with the job thread.
bool running(const json& record) {
    auto it = record.find("state");
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "running";
}

// The request's fit frame: its number toward zero, else the state's integer, else 0; never
// negative, so a start before the clip cannot reach the job.
std::int64_t fitFrameOf(const json& body, const std::optional<json>& stored) {
    // A request value of 12.9 gives 12 and -3 gives 0. NaN is treated as not given, so it falls
    // through to the stored integer.
    std::optional<double> given = num(routes::member(body, "fit_frame"));
    double frame = 0;
    if (given && !std::isnan(*given)) frame = std::trunc(*given);
    else if (stored && stored->is_number_integer()) frame = double(stored->get<std::int64_t>());
    if (!(frame > 0)) return 0;
    // The constant is 2 to the power 63, the first double beyond the 64-bit range. Casting it,
    // anything larger or infinity would be undefined, so these are clamped.
    if (frame >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(frame);
}

// Even side of at least 2: 2 × round(side × scale / 2), halves away from zero.
std::int64_t evenSide(std::int64_t side, double scale) {
    // A side of 1081 at scale 0.5 gives 2 × round(270.25) = 540. A side of 3 at scale 0.1 rounds
    // to 0 and is lifted to 2.
    return std::max<std::int64_t>(2, 2 * std::int64_t(std::round(double(side) * scale / 2)));
}

// A render is written under a hidden name beside its final one and moved there only when whole.
std::string partialPath(const std::string& output) {
    // For "/v/a__b.mp4" the result is "/v/.a__b-", eight characters of a new UUID, then
    // ".partial.mp4". Staying in the same folder lets the final move be a plain rename, and the
    // real extension stays last.
    std::string ext = path::extension(output);
    return path::appending(path::deletingLastComponent(output),
                           "." + path::deletingExtension(path::lastComponent(output)) + "-" +
                               newUUID().substr(0, 8) + ".partial." + ext);
}

// Moves the finished render onto a name no other file holds (the name chosen at the start,
// unless something took it meanwhile); the final path.
std::string placeRender(const std::string& partial, const std::string& output, const std::string& baseStem) {
    std::string dir = path::deletingLastComponent(output);
    std::string ext = "." + path::extension(output);
    std::string target = output;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // RENAME_NOREPLACE makes the check for an existing file and the move one atomic step. A
        // separate existence test would leave a gap in which another file could appear and be
        // overwritten.
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        // Only a taken name is worth another attempt. A missing file or a refused permission would
        // fail the same way under any name.
        if (errno != EEXIST) break;
        // The new name is not reserved either, so it can also be taken before the next rename.
        // That is why this loops, up to 100 tries.
        target = Backend::uniquePath(dir, baseStem, ext);
    }
    // The partial file is still on disk here; the worker unlinks it when this throws.
    throw QLError::pathed("could not move the finished video into place", output);
}


}  // namespace

// Returns as soon as the job is handed over, so the reply describes what was started, not what was
// finished. Any kind other than "preview" follows the full render path.
json Backend::startClip(const json& body, const std::string& kind) {
    const bool preview = kind == "preview";
    VideoOutputFPS fps = VideoOutputFPS::parse(routes::member(body, "output_fps"));
    if (preview && fps != VideoOutputFPS::source)
        throw QLError::message("Frame rate selection applies to full video exports.");
    // The job keeps these paths: a source changed meanwhile must not be named in its records.
    auto [photoPath, screenPath] = needSources();
    if (!isVideo(screenPath)) throw QLError::message("the screen source is not a video");
    {
        // An early refusal that saves decoding the photo and probing the clip for nothing. lock_
        // is released again during that slow work, so this check alone does not claim the render.
        std::lock_guard guard(lock_);
        if (running(render_)) throw QLError::busy(kBusy);
    }

    RGBAImage photo = image(photoPath);
    Quad quad = parseQuad(routes::member(body, "corners"));
    ComposeParams params(body);
    json radius = params.radiusWire();
    std::int64_t fitFrame = fitFrameOf(body, stateValue("fit_frame"));
    VideoProbe probe = probeVideo(screenPath);
    const std::string* presetText = routes::text(body, "preset");
    // A missing or unknown preset name falls back to web instead of failing the request.
    VideoPreset preset = presetText ? VideoPreset::make(*presetText).value_or(VideoPreset::web) : VideoPreset(VideoPreset::web);
    const json* givenDevice = routes::member(body, "device");
    json device = givenDevice ? *givenDevice : json(nullptr);

    json reply;
    std::string output;
    std::string jobOutput;
    std::int64_t startFrame = 0;
    std::optional<std::int64_t> maxFrames;
    // Only this copy is scaled for a preview. quad stays in the pixels of the full photo, which is
    // what the records use.
    Quad jobQuad = quad;
    std::int64_t total = probe.frames;
    std::string baseStem = stem(photoPath) + "__" + stem(screenPath);

    if (preview) {
        // A 1440 × 1081 photo gets scale 0.5 and becomes 720 × 540. The vertical ratio is then 540
        // / 1081, about 0.4995, so a corner at (1000, 800) moves to about (500, 399.6).
        double scale = 720.0 / double(photo.width);
        if (scale < 1) {
            std::int64_t w = evenSide(photo.width, scale), h = evenSide(photo.height, scale);
            // The ratios come from the rounded sides, not from scale, because each side is rounded
            // to an even number separately. Using scale would let the corners drift off the
            // resized photo.
            double sx = double(w) / double(photo.width), sy = double(h) / double(photo.height);
            photo = resizeFast(photo, w, h);
            for (auto& point : jobQuad) point = {point[0] * sx, point[1] * sy};
        } else {
            // A photo 720 pixels wide or narrower is not enlarged, and the reply reports a scale
            // of 1.
            scale = 1;
        }
        output = jobOutput = path::appending(sessionDir_, "preview.mp4");
        // Six seconds of frames: 29.97 per second gives round(179.82) = 180. The lower bound keeps
        // one frame when the rate is tiny or zero.
        maxFrames = std::max<std::int64_t>(1, std::int64_t(std::round(probe.fps * 6)));
        // Only a starting figure; the progress callback replaces it with the job's own total.
        total = *maxFrames;
        startFrame = fitFrame;
        // Overrides any preset in the request, so previews are encoded as web.
        preset = VideoPreset::web;
        reply = {{"started", true},
                 {"preview", output},
                 {"scale", std::round(scale * 10000) / 10000},
                 {"seconds", 6.0},
                 {"from_frame", fitFrame}};
    } else {
        std::string dir = saveTarget()["dir"].get<std::string>();
        fs::create_directories(dir);
        // ProRes goes into a .mov file and the other presets into .mp4. The name is free now but
        // not reserved, which placeRender allows for.
        output = uniquePath(dir, baseStem, preset == VideoPreset::prores ? ".mov" : ".mp4");
        jobOutput = partialPath(output);
        quad = parseQuad(routes::member(body, "corners"));
        update({{"corners", routes::cornersJSON(quad)}, {"radius_frac", radius}, {"device", device}, {"grade", params.grade}});
        reply = {{"started", true},
                 {"output", output},
                 {"preset", preset.rawValue()},
                 {"requested_output_fps", fps.rawValue()}};
    }

    {
        std::lock_guard guard(lock_);
        // Checked again because another request may have started while this one was reading its
        // sources. Test and claim share one hold of lock_, so two requests cannot both pass.
        if (running(render_)) throw QLError::busy(kBusy);
        // Reset together with the claim, so a cancel left over from an earlier job does not stop
        // this one.
        cancelFlag_ = false;
        render_ = {{"state", "running"}, {"done", 0},        {"total", total},       {"kind", kind},
                   {"output", nullptr},  {"message", nullptr}, {"info", nullptr}, {"fit_file", nullptr}};
    }

    // Everything the worker needs is captured here, so that a later "/api/use" cannot change
    // what its records describe.
    auto job = std::make_shared<VideoJob>(photo, screenPath, std::vector<Point>(jobQuad.begin(), jobQuad.end()),
                                          params, jobOutput, preset, fitFrame, startFrame, maxFrames, fps);
    json corners = routes::cornersJSON(quad);
    // A weak reference keeps a queued or encoding job from holding the backend alive.
    std::weak_ptr<Backend> weak = weak_from_this();
    auto work = [weak, job, kind, preview, output, baseStem, photoPath = photoPath, screenPath = screenPath, corners,
                 radius, device, params, preset, fitFrame, videoWidth = probe.width] {
        if (weak.expired()) return;
        Activity activity(preview ? "Rendering a preview" : "Rendering video");
        auto progress = [weak](std::int64_t done, std::int64_t total) {
            if (auto b = weak.lock()) {
                std::lock_guard guard(b->lock_);
                b->render_["done"] = done;
                b->render_["total"] = total;
            }
        };
        // A backend that is gone counts as a cancel, so the encode is told to stop when nobody is
        // left to receive its result.
        auto cancelled = [weak] {
            auto b = weak.lock();
            if (!b) return true;
            std::lock_guard guard(b->lock_);
            return b->cancelFlag_;
        };
        // Filled by the catch blocks and published after them. The successful path returns before
        // reaching that point.
        json failure;
        try {
            json summary;
            try {
                summary = job->runEncoding(progress, cancelled);
            } catch (...) {
                // Removes the half-written partial file of a full render. A preview has no partial
                // name, so its file is left alone.
                if (!preview) ::unlink(job->output.c_str());
                throw;
            }
            std::string finalOutput = output;
            std::optional<std::string> fitFile;
            // From here a strong reference is held, so the backend's members stay valid through
            // all the saving steps.
            auto b = weak.lock();
            if (!b) {
                if (!preview) ::unlink(job->output.c_str());
                return;
            }
            if (!preview) {
                std::lock_guard saving(b->saveLock_);
                try {
                    // The result can differ from the name already sent in the reply, so everything
                    // below uses finalOutput.
                    finalOutput = placeRender(job->output, output, baseStem);
                } catch (...) {
                    ::unlink(job->output.c_str());
                    throw;
                }
                json record = {{"output", finalOutput},
                               {"photo", photoPath},
                               {"screenshot", screenPath},
                               {"corners", corners},
                               {"radius_frac", radius},
                               {"device", device},
                               {"video", true},
                               {"preset", preset.rawValue()},
                               {"fit_frame", fitFrame},
                               {"start_frame", 0},
                               {"max_frames", nullptr},
                               {"saved", nowSeconds()},
                               {"engine", kRenderEngine},
                               {"app_version", b->version_}};
                for (const char* key : routes::kVideoSummaryKeys)
                    if (auto it = summary.find(key); it != summary.end()) record[key] = *it;
                // The lambda captured the photo's path rather than its pixels, so they are fetched
                // here to compute the identity and size the fit is stored under.
                RGBAImage photo = b->image(photoPath);
                // The radius is kept as a fraction of the screen video's width: 0.05 on a
                // 1080-pixel-wide video gives 54 pixels.
                json settings = params.sidecar(params.radiusFrac * double(videoWidth));
                for (const auto& [key, value] : settings.items()) record[key] = value;
                std::string identity = Fits::key(photo);
                std::optional<json> storedDevice = device.is_null() ? std::nullopt : std::optional(device);
                Size2 size{photo.width, photo.height};
                Fits::remember(identity, corners, radius, storedDevice, photoPath, size);
                fitFile = fitPath(photoPath, finalOutput);
                // A failure here ends the record as an error although the video stays in place.
                // Only a failed move deletes the render.
                if (!writeJSON(FitFile::build(corners, radius, storedDevice, photoPath, size, identity), *fitFile))
                    throw QLError::pathed("the video was saved, but its fit could not be written", *fitFile);
                record["fit_file"] = *fitFile;
                if (!writeJSON(record, path::appending(b->sessionDir_, "result.json")))
                    throw QLError::message("the video was saved, but its save record could not be written");
                {
                    std::lock_guard guard(b->lock_);
                    b->written_.push_back(finalOutput);
                    b->written_.push_back(*fitFile);
                }
                b->update({{"output", finalOutput}});
            }
            json frames = summary.contains("frames") ? summary["frames"] : json(0);
            // Replacing the whole record in one step ends the "running" state, and only then can
            // another clip start.
            std::lock_guard guard(b->lock_);
            b->render_ = {{"state", "done"},    {"done", frames},        {"total", frames},
                          {"output", finalOutput}, {"info", summary},    {"kind", kind},
                          {"message", nullptr}, {"fit_file", fitFile ? json(*fitFile) : json(nullptr)}};
            return;
        } catch (const QLError& error) {
            // An error of kind busy is how a stopped encode is told apart from a failed one.
            failure = {{"state", error.kind() == QLError::Kind::busy ? "cancelled" : "error"},
                       {"message", error.errorDescription()}};
        } catch (const std::exception& error) {
            failure = {{"state", "error"}, {"message", error.what()}};
        } catch (...) {
            failure = {{"state", "error"}, {"message", "the video job failed"}};
        }
        if (auto b = weak.lock()) {
            failure["kind"] = kind;
            failure["output"] = nullptr;
            std::lock_guard guard(b->lock_);
            b->render_ = failure;
        }
    };
    try {
        jobs_.start(std::move(work));
    } catch (const std::exception& error) {
        // The record was already claimed as running. If it were not released here, every later
        // start would be refused as busy.
        std::lock_guard guard(lock_);
        render_ = {{"state", "error"}, {"message", error.what()}, {"kind", kind}, {"output", nullptr}};
        throw;
    }
    return reply;
}

void Backend::addClipRoutes(std::unordered_map<std::string, PostRoute>& routes) {
    routes["/api/preview_video"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) { return Reply{200, b.startClip(body, "preview")}; }};
    routes["/api/render"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) { return Reply{200, b.startClip(body, "render")}; }};
}

}  // namespace qlcore
