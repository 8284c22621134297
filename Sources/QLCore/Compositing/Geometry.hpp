// Quad geometry and homographies: the small numeric functions the compositor's geometry rests on.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlcore {

using Point = std::array<double, 2>;
using Quad = std::array<Point, 4>;        // top-left, top-right, bottom-right, bottom-left
using Homography = std::array<double, 9>; // row-major 3 × 3

// A loosely typed value as a number: JSON numbers and booleans, or a string that the whole of
// reads as a C-locale strtod number. Absent (null), arrays and objects give nothing.
std::optional<double> num(const nlohmann::json& value);
inline std::optional<double> num(const nlohmann::json* value) {
    return value ? num(*value) : std::nullopt;
}
// A number read from text exactly as num() reads a string.
std::optional<double> parseNumber(std::string_view text);

// Validates a corner quad from a request; throws QLError::message.
Quad parseQuad(const nlohmann::json& value);
inline Quad parseQuad(const nlohmann::json* value) { return parseQuad(value ? *value : nlohmann::json()); }

std::vector<double> solve(std::vector<double> a, const std::vector<double>& b, int n);
Homography perspectiveTransform(const std::vector<Point>& src, const std::vector<Point>& dst);
Homography mul3(const Homography& a, const Homography& b);
Homography inv3(const Homography& m);
Homography translate(const Homography& h, double x0, double y0, double s);
Point applyH(const Homography& h, double x, double y);
double shoelace(const std::vector<Point>& polygon);
inline double shoelace(const Quad& q) { return shoelace(std::vector<Point>(q.begin(), q.end())); }

}  // namespace qlcore
