// The data folder and the small JSON stores in it: settings ("prefs.json") and recent files
// ("recents.json"), all written through one atomic JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlcore {

namespace Paths {
// The data folder, canonical: QL_DATA_DIR when set and not empty, else Info.json's
// QLReviewDataRoot, else "Quillory" in the XDG data folder. Computed and created on first use.
std::string root();
void setRoot(const std::string& folder);
// The rule root() is computed by, without caching or creating anything.
std::string resolveRoot();
// Where saves go by default: QL_OUT_DIR, else Info.json's QLReviewOutputRoot, else Pictures/Quillory.
std::string defaultOut();
std::string home();
// root() joined with a file name.
std::string file(const std::string& name);
}  // namespace Paths

// Writes value (an array or object of finite numbers, text, booleans and null) pretty-printed
// with sorted keys, through a fresh temporary file beside the target renamed onto it. A given
// mode is the temporary file's mode from its creation. True when the target holds the new text.
bool writeJSON(const nlohmann::json& value, const std::string& target, std::optional<std::uint16_t> mode = std::nullopt);

// Writes the bytes the same way: a fresh temporary file beside the target (created with mode when
// given) renamed onto it. True when the target holds them.
bool writeFileAtomically(const std::string& bytes, const std::string& target,
                         std::optional<std::uint16_t> mode = std::nullopt);

// The file's JSON object; an empty object when the file is missing, broken or not an object.
nlohmann::json readJSONObject(const std::string& file);

namespace Prefs {
nlohmann::json get();
// Merges the members into "prefs.json"; throws QLError::message when the write fails.
nlohmann::json set(const nlohmann::json& values);
}  // namespace Prefs

namespace Recents {
inline constexpr std::size_t kPerRole = 60;
void record(const std::string& role, const std::string& path, const nlohmann::json& metadata = nlohmann::json::object());
nlohmann::json metadata(const std::string& path);
nlohmann::json items(const std::string& role, std::int64_t limit);
nlohmann::json figmaItems(std::int64_t limit);
bool contains(const std::string& path);
}  // namespace Recents

// The current time in seconds since 1970 with fraction.
double nowSeconds();

}  // namespace qlcore
