// The settings that shape one composite apart from its corners, read and clamped from a request
// body, and the record that reports them with a finished render.
#pragma once

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Grade.hpp"

namespace qlcore {

// Share of the photo reflected in an emissive screen when the request names none.
inline constexpr double DEFAULT_REFLECTION = 0.35;

struct ComposeParams {
    double radiusFrac = 0;                                  // corner radius / screen picture width
    bool validRadius = true;                                // false: the request's radius was unusable
    std::optional<std::array<double, 4>> cornerRadiusFracs; // TL, TR, BR, BL; wins over radiusFrac
    double smoothing = 0;                                   // 0–1
    double grade = 0;                                       // 0–1; stands in for the two below
    std::optional<double> gradeLight;                       // 0–1
    std::optional<double> gradeColour;                      // 0–1
    bool grain = false;
    double grainGain = SCREEN_GRAIN_GAIN;                   // 0–2
    bool emissive = false;
    double reflection = DEFAULT_REFLECTION;                 // 0–1
    double dofAngle = 0;                                    // degrees, [0, 360)
    double dofStrength = 0;                                 // 0–1; 0 is off
    double dofStart = 0;                                    // −0.5 … 0.95
    double dofEnd = 1;                                      // dofStart + 0.05 … 1.5
    bool dofScreen = false;                                 // positions on the screen picture, else the photo
    std::optional<double> dofEnd2;                          // −0.5 … dofStart − 0.05

    ComposeParams() = default;
    // Never fails: unusable values take their defaults or are clamped. Every stored value is finite.
    explicit ComposeParams(const nlohmann::json& body);

    // The 16-key record of these settings; radiusPx is the radius actually used.
    nlohmann::json sidecar(double radiusPx) const;
    // What "radius_frac" would carry for these settings.
    nlohmann::json radiusWire() const;

    bool operator==(const ComposeParams&) const = default;
};

// The Gaussian sigma, in photo pixels, of the strongest depth-of-field blur for a quad.
double sigmaMax(const Quad& quad, double strength);

}  // namespace qlcore
