/*
 * Brings one frame in as the screenshot in two steps: an export writes a file and records it in
 * figmaDownloads_ under its path, then adopt or discard takes that record out, so one record is
 * settled only once. The record keeps the screenshot that was current before the export, which
 * lets adopt refuse when the state has moved on meanwhile. The backend's lock_ guards both the
 * table and state_, and is held only for short blocks, not across the export, an unlink or the
 * adoption itself. Refusals leave as QLError exceptions rather than as replies.
 */
#include "QLCore/Workbench/FigmaRoutes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <unistd.h>

#include "QLCore/Figma/FigmaImport.hpp"
#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Workbench/RouteSupport.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

// A missing or non-string screenshot reads as an empty string, so "no screenshot" before and after
// an export compares as unchanged in adopt.
std::string currentScreenshot(const json& state) {
    auto it = state.find("screenshot");
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Reply FigmaRoutes::status(Backend& b, const json& body) {
    // Only a JSON true asks for the retry; 1 or "true" counts as false.
    const json* retry = routes::member(body, "retry_access");
    return {200, b.figma().status(retry && retry->is_boolean() && retry->get<bool>())};
}

Reply FigmaRoutes::connect(Backend& b, const json&) {
    // The shell is held weakly, so this can be empty. It is checked before start(), so no
    // connection is begun when there is no browser to show its address.
    auto ui = b.ui();
    if (!ui) throw QLError::message("Connect Figma from the desktop app.");
    auto [address, answer] = b.figma().start();
    // The import's lock is released by now; the browser hand-off waits for the main thread.
    if (!ui->openBrowser(address)) throw QLError::message("Your browser could not be opened. Try connecting again.");
    return {200, answer};
}

Reply FigmaRoutes::disconnect(Backend& b, const json&) { return {200, b.figma().disconnect()}; }

Reply FigmaRoutes::importFrame(Backend& b, const json& body) {
    const std::string* link = routes::text(body, "url");
    if (!link) throw QLError::message("Paste a Figma frame link.");
    std::int64_t scale = 2;
    // An absent or non-integer scale, such as 3.0, keeps 2. An unsigned value above the signed
    // maximum becomes 0 instead of wrapping to a negative number; other integers pass on
    // unchanged.
    if (const json* given = routes::member(body, "scale"); given && given->is_number_integer())
        scale = given->is_number_unsigned() && given->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                    ? 0
                    : given->get<std::int64_t>();
    std::string previous;
    {
        // Taken before the export begins, because adopt compares against this value to notice a
        // change made while it ran.
        std::lock_guard guard(b.lock_);
        previous = currentScreenshot(b.state_);
    }
    auto [path, metadata] = b.figma().exportFrame(*link, scale, b.sessionDir());
    {
        std::lock_guard guard(b.lock_);
        // The key is the exact path sent in the reply; adopt and discard find the record only by
        // that same string.
        b.figmaDownloads_[path] = {previous, metadata};
    }
    return {200, {{"path", path}}};
}

Reply FigmaRoutes::discard(Backend& b, const json& body) {
    if (const std::string* path = routes::text(body, "path")) {
        bool removed;
        {
            std::lock_guard guard(b.lock_);
            // The erase decides whether the file goes: a path that is not in the table is not
            // unlinked, and a repeated discard gets the same reply without touching the disk.
            removed = b.figmaDownloads_.erase(*path) > 0;
        }
        if (removed) ::unlink(path->c_str());
    }
    return {200, {{"discarded", true}}};
}

Reply FigmaRoutes::adopt(Backend& b, const json& body) {
    const std::string* path = routes::text(body, "path");
    if (!path) throw QLError::message("Import a frame first.");
    std::optional<Backend::FigmaDownload> entry;
    std::string current;
    {
        std::lock_guard guard(b.lock_);
        if (auto it = b.figmaDownloads_.find(*path); it != b.figmaDownloads_.end()) {
            // Taking the record out under the lock claims it, so of two adopt requests for one
            // path the second finds nothing. The claim is not given back if a later step fails.
            entry = std::move(it->second);
            b.figmaDownloads_.erase(it);
        }
        current = currentScreenshot(b.state_);
    }
    if (!entry) throw QLError::message("That Figma import is no longer available. Import it again.");
    // If the screenshot was a.png when the export began and is b.png now, the new file is deleted
    // and b.png stays.
    if (entry->previous != current) {
        ::unlink(path->c_str());
        throw QLError::message("The screenshot changed while Figma was exporting. Import again to replace it.");
    }
    // Adoption comes before the recents entry, so an adoption that throws is not recorded.
    json reply = b.adopt("screenshot", *path, true);
    Recents::record("screenshot", *path, entry->metadata);
    // Metadata is laid over the reply, so a key present in both takes the metadata's value.
    for (const auto& [key, value] : entry->metadata.items()) reply[key] = value;
    return {200, reply};
}

Reply FigmaRoutes::recent(Backend&, const Query& query) {
    std::int64_t limit = 12;
    if (auto it = query.find("limit"); it != query.end()) {
        std::int64_t given = 0;
        auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), given);
        // The whole text must be a number that fits: "5" gives 5 and "0" is raised to 1, while
        // "5x", an empty value or an overflowing number keeps 12.
        if (ec == std::errc() && end == it->second.data() + it->second.size())
            limit = std::clamp<std::int64_t>(given, 1, std::int64_t(Recents::kPerRole));
    }
    return {200, {{"items", Recents::figmaItems(limit)}}};
}

void FigmaRoutes::addGet(std::unordered_map<std::string, Backend::GetRoute>& get) {
    if constexpr (MacFigmaAvailability::enabled) {
        get["/api/figma/recent"] = recent;
    } else {
        // The path stays registered when the import is switched off, so the caller gets the reason
        // instead of an unknown route.
        get["/api/figma/recent"] = [](Backend&, const Query&) -> Reply {
            throw QLError::message(MacFigmaAvailability::message);
        };
    }
}

void FigmaRoutes::addPost(std::unordered_map<std::string, Backend::PostRoute>& post) {
    // Backend::post's first gate refuses these paths while the import is switched off.
    post["/api/figma/status"] = {Backend::Gate::none, status};
    post["/api/figma/connect"] = {Backend::Gate::none, connect};
    post["/api/figma/disconnect"] = {Backend::Gate::none, disconnect};
    post["/api/figma"] = {Backend::Gate::exportAndUpdate, importFrame};
    post["/api/figma/discard"] = {Backend::Gate::updateOnly, discard};
    post["/api/figma/adopt"] = {Backend::Gate::exportAndUpdate, adopt};
}

}  // namespace qlcore
