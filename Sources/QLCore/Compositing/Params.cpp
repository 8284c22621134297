/*
 * Turns a loosely typed request body into bounded settings and writes them back as JSON. The
 * constructor looks up one key at a time, and the order counts: grain falls back on grade, and
 * both depth-of-field ends are bounded by dofStart. sigmaMax stands apart and needs only a quad
 * and a strength.
 */
#include "QLCore/Compositing/Params.hpp"

#include <algorithm>
#include <cmath>

namespace qlcore {

using nlohmann::json;

namespace {

// min(max(v, lo), hi) with not a number giving nanValue.
double clampOr(double v, double lo, double hi, double nanValue) {
    // The explicit test is needed because std::max and std::min would pass this NaN through.
    // Infinities clamp to the nearer bound.
    return std::isnan(v) ? nanValue : std::min(std::max(v, lo), hi);
}

// A grade strength: not finite counts as absent; otherwise 0–1, since 1 already moves the screen
// fully onto the surround and an unbounded value saturates the render.
std::optional<double> gradeStrength(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return std::clamp(*v, 0.0, 1.0);
}

}  // namespace

ComposeParams::ComposeParams(const json& body) {
    // A shared null that outlives the call, so the lookup can return a reference for a missing key
    // or a body that is not an object.
    static const json none;
    auto value = [&](const char* key) -> const json& {
        if (!body.is_object()) return none;
        auto it = body.find(key);
        return it == body.end() ? none : *it;
    };

    const json& radius = value("radius_frac");
    const std::optional<double> r = num(radius);
    radiusFrac = r && std::isfinite(*r) && *r >= 0 ? *r + 0.0 : 0.0;   // + 0.0 turns −0 into 0
    if (radius.is_array()) {
        const bool four = radius.size() == 4 && std::all_of(radius.begin(), radius.end(), [](const json& e) {
            return e.is_number() && std::isfinite(e.get<double>()) && e.get<double>() >= 0;
        });
        if (four) {
            std::array<double, 4> fr{};
            for (std::size_t i = 0; i < 4; ++i) fr[i] = radius[i].get<double>() + 0.0;
            cornerRadiusFracs = fr;
            // The single value follows the top-left corner.
            radiusFrac = fr[0];
        }
        validRadius = four;
    } else {
        // An absent or null radius is valid and means 0; a negative one also becomes 0 but is
        // marked unusable.
        validRadius = radius.is_null() || (r && std::isfinite(*r) && *r >= 0);
    }

    smoothing = clampOr(num(value("smoothing")).value_or(0), 0, 1, 0);
    grade = gradeStrength(num(value("grade"))).value_or(0);
    // Stays empty when absent or not finite, which keeps "not given" apart from a strength of 0.
    gradeLight = gradeStrength(num(value("grade_light")));
    gradeColour = gradeStrength(num(value("grade_colour")));

    const json& grainValue = value("grain");
    // Only a Boolean decides; otherwise grain follows whether there is any grading, so grade must
    // be set first.
    grain = grainValue.is_boolean() ? grainValue.get<bool>() : grade > 0;
    const std::optional<double> gain = num(value("grain_gain"));
    grainGain = gain && std::isfinite(*gain) ? std::clamp(*gain, 0.0, 2.0) : SCREEN_GRAIN_GAIN;

    // A number here, even 0, is what switches to the emissive blend.
    if (const std::optional<double> refl = num(value("reflection"))) {
        emissive = true;
        reflection = clampOr(*refl, 0, 1, 0);
    } else {
        emissive = false;
        reflection = DEFAULT_REFLECTION;
    }

    dofStrength = clampOr(num(value("dof_strength")).value_or(0), 0, 1, 0);
    double angle = num(value("dof_angle")).value_or(0);
    if (!std::isfinite(angle)) angle = 0;
    // The second pass brings negatives and full turns into range: -90 becomes 270, and 360 becomes
    // 0.
    dofAngle = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);

    // fmax and fmin pass over a not-a-number operand.
    dofStart = std::fmin(std::fmax(num(value("dof_start")).value_or(0), -0.5), 0.95);
    // Keeps the end at least 0.05 past the start: start 0.5 with end 0.2 gives 0.55. As dofStart
    // is at most 0.95, this lower bound stays below 1.5.
    dofEnd = std::fmin(std::fmax(num(value("dof_end")).value_or(1), dofStart + 0.05), 1.5);
    const json& space = value("dof_space");
    dofScreen = space.is_string() && space.get_ref<const std::string&>() == "screen";
    // Kept at least 0.05 before the start: start 0.3 with a request of 0.4 gives 0.25.
    if (const std::optional<double> e2 = num(value("dof_end2")))
        dofEnd2 = std::fmin(std::fmax(*e2, -0.5), dofStart - 0.05);
}

json ComposeParams::sidecar(double radiusPx) const {
    // Empty options become null, so their keys still appear in the record.
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    return json{
        {"radius_px", radiusPx},
        {"corner_radii_frac", opt(cornerRadiusFracs)},
        {"corner_smoothing", smoothing},
        {"grade", grade},
        {"grade_light", opt(gradeLight)},
        {"grade_colour", opt(gradeColour)},
        {"grain", grain},
        {"grain_gain", grainGain},
        {"blend", emissive ? "emissive" : "replace"},
        {"reflection", emissive ? json(reflection) : json(nullptr)},
        {"dof_angle", dofAngle},
        {"dof_strength", dofStrength},
        {"dof_start", dofStart},
        {"dof_end", dofEnd},
        {"dof_space", dofScreen ? "screen" : "photo"},
        {"dof_end2", opt(dofEnd2)},
    };
}

json ComposeParams::radiusWire() const { return cornerRadiusFracs ? json(*cornerRadiusFracs) : json(radiusFrac); }

double sigmaMax(const Quad& q, double strength) {
    // Written as a negation so that NaN, like a negative strength, gives 0.
    if (!(strength >= 0)) return 0;
    double longest = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const Point& a = q[i];
        const Point& b = q[(i + 1) % 4];
        longest = std::max(longest, std::hypot(b[0] - a[0], b[1] - a[1]));
    }
    // A longest side of 1000 pixels at strength 0.5 gives 0.02 * 0.5 * 1000 = 10.
    return 0.02 * std::min(strength, 1.0) * longest;
}

}  // namespace qlcore
