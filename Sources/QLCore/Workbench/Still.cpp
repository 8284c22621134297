// Still mockups: one composite on the GPU, written as a numbered preview into the session folder
// or saved into the save folder with its fit file and save record.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Output.hpp"
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qlcore {

namespace {

// A path holding a NUL is refused first, because c_str() would end at it and stat() and access()
// would then test a different, shorter path. stat() follows symlinks, so a link to a writable
// folder passes.
bool writableFolder(const std::string& p) {
    struct stat info {};
    return !path::hasNul(p) && ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(p.c_str(), W_OK) == 0;
}

std::string previewPath(const std::string& session, std::int64_t n) {
    return path::appending(session, "preview-" + std::to_string(n) + ".png");
}

const char* kFallback = " \u2014 saving to the Quillory folder";

}  // namespace

// Starts from the default folder and moves off it only when the chosen folder passes its checks.
// On a fallback the returned mode still names the user's choice and note says why the folder
// differs. A null note means no fallback took place.
json Backend::saveTarget() const {
    json prefs = Prefs::get();
    const std::string* chosenMode = routes::text(prefs, "save_mode");
    // An unset or unknown mode counts as "project", which needs no check and gives no note.
    std::string mode = chosenMode && (*chosenMode == "project" || *chosenMode == "photo" || *chosenMode == "custom")
                           ? *chosenMode
                           : "project";
    std::string dir = Paths::defaultOut();
    json note = nullptr;
    const json* custom = routes::member(prefs, "save_dir");

    if (mode == "photo") {
        auto photo = stateValue("photo");
        // The added slash keeps a sibling from matching: with root /data/Quillory, a photo in
        // /data/Quillory2 is still treated as being in a folder of the user's own.
        if (photo && photo->is_string() && !photo->get_ref<const std::string&>().starts_with(Paths::root() + "/")) {
            std::string folder = path::deletingLastComponent(photo->get<std::string>());
            if (writableFolder(folder)) dir = folder;
            else note = std::string("the photo's folder cannot be written to") + kFallback;
        } else {
            note = std::string("the photo was dropped in, so its folder is unknown") + kFallback;
        }
    } else if (mode == "custom") {
        if (custom && custom->is_string() && routes::existsAt(custom->get<std::string>())) {
            if (writableFolder(custom->get<std::string>())) dir = custom->get<std::string>();
            else note = std::string("the chosen folder cannot be written to") + kFallback;
        } else {
            note = std::string("the chosen folder no longer exists") + kFallback;
        }
    }
    return {{"mode", mode},       {"dir", dir},
            {"project", Paths::defaultOut()},
            {"note", note},       {"custom", custom ? *custom : json(nullptr)},
            {"outside_project", false}};
}

// Returns the photo path first and the screenshot path second. Both roles are checked before
// throwing, so one message can name both: "choose a photo and a screenshot first".
std::pair<std::string, std::string> Backend::needSources() const {
    auto photo = stateValue("photo");
    auto screen = stateValue("screenshot");
    std::vector<std::string> missing;
    if (!photo || !photo->is_string()) missing.push_back("photo");
    if (!screen || !screen->is_string()) missing.push_back("screenshot");
    if (!missing.empty()) {
        std::string roles = missing[0];
        for (std::size_t i = 1; i < missing.size(); ++i) roles += " and a " + missing[i];
        throw QLError::message("choose a " + roles + " first");
    }
    return {photo->get<std::string>(), screen->get<std::string>()};
}

// Preview and save share the whole path from reading the sources to updating the state, so both
// use the same placement and grading. They part at the target size and at what is written.
// Failures leave as exceptions, and a returned value means that the files it names were written.
json Backend::still(const json& body, bool save) {
    auto [photoPath, screenPath] = needSources();
    RGBAImage photo = image(photoPath);
    RGBAImage screen = sourceFrame(screenPath);
    Quad quad = parseQuad(routes::member(body, "corners"));
    ComposeParams params(body);
    std::int64_t requestedEdge = 0;
    if (const json* edge = routes::member(body, "output_edge")) requestedEdge = outputEdge(edge);
    // A preview is fitted to 1600 whatever edge the body asks for. A save uses the requested edge
    // when it is above zero, otherwise the photo's longer side: a 4032 by 3024 photo gives 4032.
    std::int64_t targetEdge = !save ? 1600 : requestedEdge > 0 ? requestedEdge : std::max(photo.width, photo.height);

    Plan plan(photo, {screen.width, screen.height}, std::vector<Point>(quad.begin(), quad.end()), params);
    // upload() checks the picture against the device's texture limit before making the texture.
    GPUTexture frame = plan.upload(screen);
    // The grade is bound to the uploaded frame before render() draws with it, so keep upload, bind
    // and render in this order.
    plan.bindGrade(frame);
    RGBAImage composite = fitOutput(plan.render(frame), targetEdge);

    json corners = routes::cornersJSON(quad);
    json radius = params.radiusWire();
    const json* given = routes::member(body, "device");
    json device = given ? *given : json(nullptr);
    // The state changes only once rendering has succeeded, so a request that fails before this
    // point leaves the earlier corners, radius, device and grade in place. A later write failure
    // does not undo the update.
    update({{"corners", corners}, {"radius_frac", radius}, {"device", device}, {"grade", params.grade}});

    if (!save) {
        // The number is taken under lock_, but the file is written outside it, so simultaneous
        // previews get different names without waiting for each other's encoding.
        std::int64_t n;
        {
            std::lock_guard guard(lock_);
            n = ++previewSeq_;
        }
        std::string target = previewPath(sessionDir_, n);
        if (!saveImage(composite, target, 0.85)) throw QLError::pathed("could not write the preview", target);
        // Each preview removes the one three numbers back: writing preview 4 deletes preview 1 and
        // leaves 2, 3 and 4. A path returned earlier therefore stays valid for two more previews.
        if (n > 3) ::unlink(previewPath(sessionDir_, n - 3).c_str());
        // The radius is rounded to one decimal, so 12.34 is returned as 12.3.
        return {{"path", target}, {"radius_px", std::round(plan.radiusPx() * 10) / 10}};
    }

    std::string dir = saveTarget()["dir"].get<std::string>();
    fs::create_directories(dir);
    // Held to the end of the save, so no other save through this lock can pick the same free name
    // between uniquePath() and the write. Rendering is already done, so it does not hold up other
    // saves.
    std::lock_guard saving(saveLock_);
    std::string output = uniquePath(dir, stem(photoPath) + "__" + stem(screenPath), ".png");
    if (!saveImage(composite, output, 0.85)) throw QLError::pathed("could not write the file", output);

    json record = {{"output", output},
                   {"photo", photoPath},
                   {"screenshot", screenPath},
                   {"corners", corners},
                   {"radius_frac", radius},
                   {"device", device},
                   {"saved", nowSeconds()},
                   {"engine", kRenderEngine},
                   {"app_version", version_},
                   {"output_size", {composite.width, composite.height}}};
    json settings = params.sidecar(plan.radiusPx());
    // These settings are copied in last, so a key that is also in the record above takes the value
    // from the settings.
    for (const auto& [key, value] : settings.items()) record[key] = value;

    std::string identity = Fits::key(photo);
    // A missing device and an explicit null both become an empty optional here, while the record
    // keeps null.
    std::optional<json> storedDevice = device.is_null() ? std::nullopt : std::optional(device);
    Size2 photoSize{photo.width, photo.height};
    // The fit is remembered before its file is written, so a failure of that write still leaves it
    // in Fits. The image is already on disk by then, which is why the errors below say that it was
    // saved.
    Fits::remember(identity, corners, radius, storedDevice, photoPath, photoSize);
    std::string fitFile = fitPath(photoPath, output);
    if (!writeJSON(FitFile::build(corners, radius, storedDevice, photoPath, photoSize, identity), fitFile))
        throw QLError::pathed("the image was saved, but its fit could not be written", fitFile);

    record["fit_file"] = fitFile;
    if (!writeJSON(record, path::appending(sessionDir_, "result.json")))
        throw QLError::message("the image was saved, but its save record could not be written");
    {
        // Paths are added only after the image, fit file and record have all been written. The
        // block ends before update() is called, so lock_ is not held across that call.
        std::lock_guard guard(lock_);
        written_.push_back(output);
        written_.push_back(fitFile);
    }
    update({{"output", output}});
    return record;
}

// Both routes pass the same gate and run the same method, and differ only in the save flag. The
// body is handed on unchanged, so still() does all the checking of its members.
void Backend::addStillRoutes(std::unordered_map<std::string, PostRoute>& routes) {
    routes["/api/preview"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) { return Reply{200, b.still(body, false)}; }};
    routes["/api/save"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) { return Reply{200, b.still(body, true)}; }};
}

}  // namespace qlcore
