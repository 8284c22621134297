// Automatic fitting: the one-shot detection, the cached and cancellable starting-fit search, and
// its cancellation. Every answer is checked to still belong to the photograph on the workbench.
#include <chrono>
#include <cmath>
#include <thread>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

// Anything but a list is no click; a list must be two finite numbers (or numeric texts).
DetectionClick parseClick(const json& body) {
    const json* click = routes::member(body, "click");
    if (!click || !click->is_array()) return std::nullopt;
    std::optional<double> x, y;
    if (click->size() == 2) {
        x = num((*click)[0]);
        y = num((*click)[1]);
    }
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
        throw QLError::message("click must be [x, y] in photo pixels");
    return std::pair{*x, *y};
}

std::string cacheKey(const std::string& fingerprint, const DetectionClick& click) {
    std::string where = click ? routes::decimalWithFraction(click->first) + "," + routes::decimalWithFraction(click->second)
                              : "auto";
    return "ma126-b-mvp-v1:" + fingerprint + ":" + where;
}

std::string currentPhoto(const Backend& b) {
    auto photo = b.stateValue("photo");
    if (!photo || !photo->is_string()) throw QLError::message("choose a photo first");
    return photo->get<std::string>();
}

bool stillPhoto(const Backend& b, const std::string& p) {
    auto photo = b.stateValue("photo");
    return photo && photo->is_string() && photo->get_ref<const std::string&>() == p;
}

constexpr std::size_t kStartingFitEntries = 4;

}  // namespace

void Backend::addDetectRoutes(std::unordered_map<std::string, PostRoute>& routes) {
    routes["/api/detect"] = {Gate::exportAndUpdate, [](Backend& b, const json& body) -> Reply {
        std::string p = currentPhoto(b);
        DetectionClick click = parseClick(body);
        RGBAImage photo = b.image(p);
        // No lock: one-shot detections run side by side and cannot be cancelled.
        json result = b.detection_.screen(photo, click);
        if (!stillPhoto(b, p)) throw QLError::busy("the photo changed while detecting \u2014 press Re-detect");
        return {200, result};
    }};

    routes["/api/detect_candidates"] = {Gate::none, [](Backend& b, const json& body) -> Reply {
        std::string p = currentPhoto(b);
        std::unique_lock held(b.detectionLock_, std::try_to_lock);
        if (!held.owns_lock()) return {409, {{"error", "A fit is already being prepared. Try again shortly."}}};

        double modified = mtime(p);
        DetectionClick click = parseClick(body);
        RGBAImage photo = b.image(p);
        std::string fingerprint = Fits::key(photo);
        if (const std::string* believed = routes::text(body, "photo_id"); believed && *believed != fingerprint)
            throw QLError::busy("the photo changed before finding a fit");

        std::string key = cacheKey(fingerprint, click);
        json result;
        if (auto cached = b.startingFitCache_.find(key); cached != b.startingFitCache_.end()) {
            result = cached->second;
            result["cache_hit"] = true;
        } else {
            result = b.detection_.startingFits(photo, click, false);
            b.startingFitCache_[key] = result;
            b.startingFitKeys_.push_back(key);
            while (b.startingFitKeys_.size() > kStartingFitEntries) {
                b.startingFitCache_.erase(b.startingFitKeys_.front());
                b.startingFitKeys_.erase(b.startingFitKeys_.begin());
            }
        }

        // The result stays cached under its own fingerprint even when the workbench moved on.
        if (!stillPhoto(b, p) || mtime(p) != modified || Fits::key(b.image(p)) != fingerprint)
            throw QLError::busy("the photo changed while finding a fit");
        result["photo_id"] = fingerprint;
        const json* requestID = routes::member(body, "request_id");
        result["request_id"] = requestID ? *requestID : json(nullptr);
        return {200, result};
    }};

    routes["/api/detect_cancel"] = {Gate::none, [](Backend& b, const json&) -> Reply {
        // Taking the lock waits for a running search to leave its route. A search that has the lock
        // but has not yet read the library's cancel epoch (it is still decoding the photo) would miss
        // a single cancel, so the cancel is repeated until the search is gone.
        for (;;) {
            b.detection_.cancel();
            std::unique_lock waited(b.detectionLock_, std::try_to_lock);
            if (waited.owns_lock()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {200, {{"cancelled", true}}};
    }};
}

}  // namespace qlcore
