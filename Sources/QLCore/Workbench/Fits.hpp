// Remembered fits ("fits.json", keyed by the photograph's fingerprint) and the portable fit file
// written beside saved mockups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

using Size2 = std::pair<std::int64_t, std::int64_t>;   // width, height

namespace Fits {
inline constexpr std::size_t kLimit = 500;
// SHA-256 of "<height>x<width>x4|" followed by the pixel bytes, in lower-case hexadecimal.
std::string key(const RGBAImage& image);
nlohmann::json load();
std::optional<nlohmann::json> recall(const std::string& key);
void remember(const std::string& key, const nlohmann::json& corners, const nlohmann::json& radiusFrac,
              const std::optional<nlohmann::json>& device, const std::optional<std::string>& photo, Size2 size);
}  // namespace Fits

namespace FitFile {
inline constexpr const char* KIND = "quillory-fit";
inline constexpr int VERSION = 2;
inline constexpr const char* SUFFIX = ".fit.json";

struct Applied {
    std::vector<std::array<double, 2>> corners;
    std::string match;   // "exact", "unknown", "same-size", "scaled" or "reshaped"
    std::string note;
};

std::string besidePhoto(const std::string& photo);
std::string besideOutput(const std::string& output);
nlohmann::json build(const nlohmann::json& corners, const nlohmann::json& radiusFrac,
                     const std::optional<nlohmann::json>& device, const std::optional<std::string>& photo,
                     Size2 size, const std::string& key);
// Text is decoded as JSON; any other value is taken as decoded; nullptr is "nothing".
std::pair<std::optional<nlohmann::json>, std::optional<std::string>> parse(const std::string& text);
std::pair<std::optional<nlohmann::json>, std::optional<std::string>> parse(const nlohmann::json* value);
Applied apply(const nlohmann::json& fit, Size2 size, const std::optional<std::string>& key);
std::optional<std::int64_t> metadataInt(const nlohmann::json* value, std::int64_t minimum);
}  // namespace FitFile

}  // namespace qlcore
