// Small readers shared by the route files.
#pragma once

#include <charconv>
#include <string>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace qlcore::routes {

// The quad as the [[x, y], ...] array that the state and the records carry.
inline nlohmann::json cornersJSON(const Quad& quad) {
    nlohmann::json corners = nlohmann::json::array();
    for (const auto& point : quad) corners.push_back({point[0], point[1]});
    return corners;
}

// The keys of a video job's summary that its records carry.
inline constexpr const char* kVideoSummaryKeys[] = {"fps", "source_fps", "output_fps", "requested_output_fps",
                                                    "timestamp_mode", "output_duration", "frames"};

// The body's value for key, or nothing when the key is absent.
inline const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// The body's text for key; absent, null and other kinds count as missing.
inline const std::string* text(const nlohmann::json& body, const char* key) {
    const nlohmann::json* value = member(body, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Whether something exists at the path, a symbolic link counting by its target.
inline bool existsAt(const std::string& p) {
    struct stat info {};
    return !path::hasNul(p) && ::stat(p.c_str(), &info) == 0;
}

// The shortest decimal text that reads back as the same double, in fixed notation and always
// with a fractional part: 120 is "120.0", 1.7e9 is "1700000000.0", 35.25 stays "35.25". value is finite.
inline std::string decimalWithFraction(double value) {
    char buffer[400];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    std::string text(buffer, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace qlcore::routes
