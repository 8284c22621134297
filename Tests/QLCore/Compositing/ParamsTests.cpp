/*
 * Feeds small JSON bodies to `ComposeParams` and compares the resulting fields with exact expected
 * values, then does the same for the record `sidecar` writes and the blur size `sigmaMax` gives
 * for a quad. The parameter tests go through `parse`, and most are tables whose failure message
 * prints the offending body. Together they pin one policy: a bad request value does not throw but
 * ends as a default, a bound, an unset optional or, for the radius, a cleared `validRadius`.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "QLCore/Compositing/Params.hpp"

using namespace qlcore;
using nlohmann::json;

namespace {
// Malformed JSON text throws here, so a typo in a test body fails the test instead of passing as
// defaults.
ComposeParams parse(const char* text) { return ComposeParams(json::parse(text)); }
}  // namespace

TEST(ComposeParams, EmptyOrNonObjectBodyGivesTheDefaults) {
    // The field checks below pin the defaults themselves; without them the comparisons with `d`
    // would still pass if a default changed.
    const ComposeParams d;
    EXPECT_EQ(d.radiusFrac, 0);
    EXPECT_TRUE(d.validRadius);
    EXPECT_EQ(d.grainGain, 0.7);
    EXPECT_EQ(d.reflection, 0.35);
    EXPECT_EQ(d.dofEnd, 1);
    // The optionals count as true when they hold a value, even 0, so this checks that they are
    // unset as well as that the switches are off.
    EXPECT_FALSE(d.emissive || d.grain || d.dofScreen || d.cornerRadiusFracs || d.gradeLight || d.gradeColour || d.dofEnd2);
    EXPECT_EQ(parse("{}"), d);
    EXPECT_EQ(parse("[1, 2]"), d);
    // `json()` is a JSON null, not an empty object.
    EXPECT_EQ(ComposeParams(json()), d);
    EXPECT_EQ(parse(R"({"unknown": 5, "radius_frac": null})"), d);
}

TEST(ComposeParams, RadiusAsOneValueOrFourCorners) {
    struct Case { const char* body; double frac; bool valid; std::optional<std::array<double, 4>> corners; };
    // A single value may be a number or numeric text, but a list needs exactly four non-negative
    // numbers: one text element or a fifth entry rejects it whole. A valid list also sets
    // `radiusFrac` to its first corner, and corners above 1 are kept. A rejected value leaves 0
    // with `validRadius` false.
    const Case cases[] = {
        {R"({"radius_frac": -0.1})", 0, false, {}},
        {R"({"radius_frac": "0.12"})", 0.12, true, {}},
        {R"({"radius_frac": 0.2})", 0.2, true, {}},
        {R"({"radius_frac": "abc"})", 0, false, {}},
        {R"({"radius_frac": "nan"})", 0, false, {}},
        {R"({"radius_frac": "inf"})", 0, false, {}},
        {R"({"radius_frac": "1e999"})", 0, false, {}},
        {R"({"radius_frac": {}})", 0, false, {}},
        {R"({"radius_frac": [0.1, 0.2, 0.3, 0.4]})", 0.1, true, std::array<double, 4>{0.1, 0.2, 0.3, 0.4}},
        {R"({"radius_frac": [-0.0, 0, 1, 2]})", 0, true, std::array<double, 4>{0, 0, 1, 2}},
        {R"({"radius_frac": [0.1, 0.2, 0.3]})", 0, false, {}},
        {R"({"radius_frac": [0.1, -0.2, 0.3, 0.4]})", 0, false, {}},
        {R"({"radius_frac": [0.1, "0.2", 0.3, 0.4]})", 0, false, {}},
        {R"({"radius_frac": [0.1, 0.2, 0.3, 0.4, 0.5]})", 0, false, {}},
    };
    for (const auto& c : cases) {
        const ComposeParams p = parse(c.body);
        EXPECT_EQ(p.radiusFrac, c.frac) << c.body;
        // -0.0 equals 0 in the check above, so only the sign bit shows that the -0.0 corner was
        // normalised.
        EXPECT_FALSE(std::signbit(p.radiusFrac)) << c.body;
        EXPECT_EQ(p.validRadius, c.valid) << c.body;
        EXPECT_EQ(p.cornerRadiusFracs, c.corners) << c.body;
    }
    // The wire form keeps the shape of the request, four corners or one value, but text comes back
    // as a number.
    EXPECT_EQ(parse(R"({"radius_frac": [0.1, 0.2, 0.3, 0.4]})").radiusWire(), json::parse("[0.1, 0.2, 0.3, 0.4]"));
    EXPECT_EQ(parse(R"({"radius_frac": "0.12"})").radiusWire(), json(0.12));
}

TEST(ComposeParams, ClampsEveryNumber) {
    struct Case { const char* body; double ComposeParams::*field; double want; };
    // Unusable input does not always mean the default: a "nan" reflection gives 0, not 0.35, and a
    // "nan" `dof_start` gives its lower bound -0.5. Angles wrap, so -90 becomes 270; -1e-20 must
    // give 0, though adding 360 to it rounds to 360 itself. `dofEnd` stays between `dofStart` +
    // 0.05 and 1.5.
    const Case cases[] = {
        {R"({"smoothing": 3})", &ComposeParams::smoothing, 1},
        {R"({"smoothing": -1})", &ComposeParams::smoothing, 0},
        {R"({"smoothing": "nan"})", &ComposeParams::smoothing, 0},
        {R"({"grade": 0.4})", &ComposeParams::grade, 0.4},
        {R"({"grade": 7})", &ComposeParams::grade, 1},
        {R"({"grade": -2})", &ComposeParams::grade, 0},
        {R"({"grade": "inf"})", &ComposeParams::grade, 0},
        {R"({"grade": "nan"})", &ComposeParams::grade, 0},
        {R"({"grain_gain": 5})", &ComposeParams::grainGain, 2},
        {R"({"grain_gain": -1})", &ComposeParams::grainGain, 0},
        {R"({"grain_gain": "abc"})", &ComposeParams::grainGain, 0.7},
        {R"({"grain_gain": "1e999"})", &ComposeParams::grainGain, 0.7},
        {R"({"reflection": 7})", &ComposeParams::reflection, 1},
        {R"({"reflection": "nan"})", &ComposeParams::reflection, 0},
        {R"({"dof_strength": 2})", &ComposeParams::dofStrength, 1},
        {R"({"dof_strength": "nan"})", &ComposeParams::dofStrength, 0},
        {R"({"dof_angle": -90})", &ComposeParams::dofAngle, 270},
        {R"({"dof_angle": 450})", &ComposeParams::dofAngle, 90},
        {R"({"dof_angle": 720})", &ComposeParams::dofAngle, 0},
        {R"({"dof_angle": -1e-20})", &ComposeParams::dofAngle, 0},
        {R"({"dof_angle": "inf"})", &ComposeParams::dofAngle, 0},
        {R"({"dof_angle": "nan"})", &ComposeParams::dofAngle, 0},
        {R"({"dof_start": 2})", &ComposeParams::dofStart, 0.95},
        {R"({"dof_start": 2})", &ComposeParams::dofEnd, 1},
        {R"({"dof_start": "nan"})", &ComposeParams::dofStart, -0.5},
        {R"({"dof_start": 0.95, "dof_end": 0.5})", &ComposeParams::dofEnd, 0.95 + 0.05},
        {R"({"dof_end": 3})", &ComposeParams::dofEnd, 1.5},
        {R"({"dof_start": 0.3, "dof_end": "nan"})", &ComposeParams::dofEnd, 0.3 + 0.05},
    };
    // The comparison is exact, which is why some wanted values are written as sums such as 0.3 +
    // 0.05: they carry the same rounding.
    for (const auto& c : cases) EXPECT_EQ(parse(c.body).*c.field, c.want) << c.body;
}

TEST(ComposeParams, OptionalValuesSwitchesAndTheirDefaults) {
    struct Case { const char* body; std::optional<double> ComposeParams::*field; std::optional<double> want; };
    // Zero is a real setting here, distinct from unset. `dofEnd2` is held between -0.5 and
    // `dofStart` - 0.05, so 0.5 with a start of 0.2 becomes 0.15. When the start is -0.5 the two
    // bounds cross and the upper one wins, giving -0.55. Text that is no number leaves it unset,
    // while "nan" takes the low end.
    const Case cases[] = {
        {R"({"grade_light": 0.5})", &ComposeParams::gradeLight, 0.5},
        {R"({"grade_light": 0})", &ComposeParams::gradeLight, 0.0},
        {R"({"grade_light": 9})", &ComposeParams::gradeLight, 1.0},
        {R"({"grade_light": "-inf"})", &ComposeParams::gradeLight, std::nullopt},
        {R"({"grade_colour": "nan"})", &ComposeParams::gradeColour, std::nullopt},
        {R"({"grade_colour": -3})", &ComposeParams::gradeColour, 0.0},
        {R"({"grade_colour": null})", &ComposeParams::gradeColour, std::nullopt},
        {R"({"dof_start": 0.2, "dof_end2": 0.5})", &ComposeParams::dofEnd2, 0.2 - 0.05},
        {R"({"dof_start": 0.2, "dof_end2": -1})", &ComposeParams::dofEnd2, -0.5},
        {R"({"dof_start": 0.2, "dof_end2": "nan"})", &ComposeParams::dofEnd2, -0.5},
        {R"({"dof_start": -0.5, "dof_end2": "nan"})", &ComposeParams::dofEnd2, -0.5 - 0.05},
        {R"({"dof_end2": "x"})", &ComposeParams::dofEnd2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.body).*c.field, c.want) << c.body;

    // Grain follows the grade unless the request sets it; an infinite grade becomes 0 and so
    // leaves grain off.
    EXPECT_TRUE(parse(R"({"grade": 0.4})").grain);
    EXPECT_FALSE(parse(R"({"grade": 0.4, "grain": false})").grain);
    EXPECT_TRUE(parse(R"({"grain": true})").grain);
    EXPECT_FALSE(parse(R"({"grade": "inf"})").grain);

    // The presence of a reflection turns `emissive` on, even at 0, while null counts as absent.
    const ComposeParams on = parse(R"({"reflection": 0})");
    EXPECT_TRUE(on.emissive);
    EXPECT_EQ(on.reflection, 0);
    const ComposeParams off = parse(R"({"reflection": null})");
    EXPECT_FALSE(off.emissive);
    EXPECT_EQ(off.reflection, 0.35);
    EXPECT_TRUE(parse(R"({"reflection": "0.5"})").emissive);

    EXPECT_TRUE(parse(R"({"dof_space": "screen"})").dofScreen);
    EXPECT_FALSE(parse(R"({"dof_space": "Screen"})").dofScreen);
    EXPECT_FALSE(parse(R"({"dof_space": 1})").dofScreen);
}

TEST(ComposeParams, SidecarReportsSixteenKeys) {
    // Reflection is reported as null although the field holds 0.35, because `emissive` is off.
    const json d = ComposeParams().sidecar(0);
    EXPECT_EQ(d, json::parse(R"({
        "radius_px": 0, "corner_radii_frac": null, "corner_smoothing": 0, "grade": 0, "grade_light": null,
        "grade_colour": null, "grain": false, "grain_gain": 0.7, "blend": "replace", "reflection": null,
        "dof_angle": 0, "dof_strength": 0, "dof_start": 0, "dof_end": 1, "dof_space": "photo", "dof_end2": null})"));

    const json s = parse(R"({"radius_frac": [0.1, 0.2, 0.3, 0.4], "smoothing": 0.6, "grade": 0.5, "grade_light": 0.25,
        "grade_colour": "0.75", "grain": true, "grain_gain": 1.5, "reflection": 0.2, "dof_angle": 30, "dof_strength": 0.4,
        "dof_start": 0.3, "dof_end": 0.9, "dof_space": "screen", "dof_end2": 0.1})").sidecar(12.5);
    EXPECT_EQ(s, json::parse(R"({
        "radius_px": 12.5, "corner_radii_frac": [0.1, 0.2, 0.3, 0.4], "corner_smoothing": 0.6, "grade": 0.5,
        "grade_light": 0.25, "grade_colour": 0.75, "grain": true, "grain_gain": 1.5, "blend": "emissive",
        "reflection": 0.2, "dof_angle": 30, "dof_strength": 0.4, "dof_start": 0.3, "dof_end": 0.9, "dof_space": "screen",
        "dof_end2": 0.1})"));
    EXPECT_EQ(s.size(), 16u);
    // Whatever the request, the record holds no value JSON cannot carry.
    const json wild = parse(R"({"grade": "inf", "grade_light": "1e999", "grade_colour": "-inf", "dof_angle": "nan",
        "radius_frac": "inf", "smoothing": "inf", "dof_start": "-inf", "dof_end": "inf", "dof_end2": "inf"})").sidecar(3);
    // `dump` writes a non-finite number as null, so one in the record would make the reparsed copy
    // differ.
    EXPECT_EQ(json::parse(wild.dump()), wild);
    for (const auto& [key, v] : wild.items()) EXPECT_TRUE(!v.is_number() || std::isfinite(v.get<double>())) << key;
}

TEST(SigmaMax, TwoPercentOfTheLongestSideAtFullStrength) {
    // Strength is clamped to 0..1 first: 0.02 × 0.5 × 1000 = 10, and a strength of 3 counts as 1,
    // giving 20.
    const Quad q = {{{0, 0}, {1000, 0}, {1000, 600}, {0, 600}}};
    EXPECT_EQ(sigmaMax(q, 0.5), 10);
    EXPECT_EQ(sigmaMax(q, 3), 20);
    EXPECT_EQ(sigmaMax(q, -1), 0);
    EXPECT_EQ(sigmaMax(q, std::nan("")), 0);
    // Side lengths count, not extents: the 1400-pixel height would give 28.
    const Quad tilted = {{{0, 0}, {300, 400}, {300, 1400}, {0, 1000}}};   // sides 500, 1000, 500, 1000
    EXPECT_EQ(sigmaMax(tilted, 1), 20);
    // Leaving out the side from the last corner back to the first would give about 59.8 instead of
    // 60.
    const Quad left = {{{0, 0}, {10, 0}, {10, 10}, {0, 3000}}};             // the closing side is longest
    EXPECT_DOUBLE_EQ(sigmaMax(left, 1), 60);
}
