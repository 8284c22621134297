// The GET routes: the workbench state with the presets, the recent files and the job records.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Presets.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

const char* queryItem(const Query& query, const char* key, const char* fallback) {
    auto it = query.find(key);
    return it == query.end() ? fallback : it->second.c_str();
}

// A sign and decimal digits and nothing else, clamped to 1...200; anything else (also a number
// too large for 64 bits) is the default 40.
std::int64_t recentLimit(std::string_view text) {
    // from_chars reads a leading minus but no plus; after a plus only digits may follow.
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 40;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 40;
    return std::clamp<std::int64_t>(value, 1, 200);
}

}  // namespace

json Backend::exportStatus(const std::optional<std::string>& id) const {
    std::lock_guard guard(lock_);
    if (!id) return exportJob_;
    auto current = exportJob_.find("id");
    if (current == exportJob_.end() || !current->is_string() || current->get_ref<const std::string&>() != *id)
        throw QLError::message("That export is no longer available.");
    return exportJob_;
}

void Backend::addReadRoutes(std::unordered_map<std::string, GetRoute>& routes) {
    routes["/api/export/capabilities"] = [](Backend&, const Query&) {
        return Reply{200,
                     {{"host", "linux"},
                      {"images", {"png", "jpeg"}},
                      {"video", {"h264", "hevc", "prores"}},
                      {"native_destination", true}}};
    };
    routes["/api/export/status"] = [](Backend& b, const Query& query) {
        auto id = query.find("id");
        return Reply{200, b.exportStatus(id == query.end() ? std::nullopt : std::optional(id->second))};
    };
    routes["/api/ping"] = [](Backend& b, const Query&) {
        return Reply{200, {{"ok", true}, {"version", b.version_}}};
    };
    routes["/api/state"] = [](Backend& b, const Query&) {
        json reply;
        {
            // One holding, so the state and the restore keys are one snapshot.
            std::lock_guard guard(b.lock_);
            reply = b.state_;
            if (b.recoveryCheckpoint_) {
                reply["workbench_restore_pending"] = true;
                reply["workbench_sources"] = b.workbenchSourceMetadata_;
            }
        }
        reply["session"] = b.sessionDir_;
        reply["out_dir"] = Paths::defaultOut();
        reply["save_to"] = b.saveTarget();
        reply["native_pick"] = true;
        reply["home"] = Paths::home();
        reply["presets"] = PRESETS();
        reply["version"] = b.version_;
        reply["build"] = "";
        reply["host"] = "linux";
        return Reply{200, reply};
    };
    routes["/api/recent"] = [](Backend& b, const Query& query) {
        std::string role = queryItem(query, "role", "photo");
        std::int64_t limit = recentLimit(queryItem(query, "limit", "40"));
        json items = role == "photo" || role == "screenshot" ? Recents::items(role, limit) : json::array();
        // Thumbnails are made here on first listing; a file that cannot be drawn gets none.
        for (auto& item : items) {
            auto thumb = b.thumb(item);
            item["thumb"] = thumb ? json(*thumb) : json(nullptr);
        }
        return Reply{200, {{"items", items}, {"role", role}}};
    };
    routes["/api/render_status"] = [](Backend& b, const Query&) {
        std::lock_guard guard(b.lock_);
        return Reply{200, b.render_};
    };
    for (const char* path : {"/api/job", "/api/job/wait"})
        routes[path] = [](Backend&, const Query&) { return Reply{200, {{"status", "none"}}}; };
}

}  // namespace qlcore
