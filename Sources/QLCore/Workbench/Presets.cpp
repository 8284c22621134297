/*
 * Holds a fixed table of device corner presets and hands it out as one JSON array in table order.
 * The array is built from the rows on the first call to PRESETS and then shared by const
 * reference. A record always has an id, type, frac and label, while smoothing and full are present
 * only where the row supplies them, so readers must test for those two keys.
 */
#include "QLCore/Workbench/Presets.hpp"

#include <optional>

using nlohmann::json;

namespace qlcore {

namespace {

struct Row {
    // Distinct in every row.
    const char* id;
    const char* type;
    // Corner radius divided by screen width, rounded to three decimals where the point sizes are
    // given: 62pt over 402pt is 0.1542, stored as 0.154. Multiply by a width in pixels to get a
    // radius in pixels.
    double frac;
    // Empty means the key is left out, which is different from a smoothing of 0. The square rows
    // leave it empty, and so does phone-android despite its radius of 0.09.
    std::optional<double> smoothing;
    const char* label;
    const char* full;   // nullptr: no "full" key
};

// frac is a fraction of the screen's width; "full" names the point sizes it was computed from.
// Label ranges use the en dash, the dash before the point sizes is the em dash.
const Row kRows[] = {
    {"phone-iphone-17pro", "phone", 0.154, 0.6, "iPhone 17 Pro / 17 / 16 Pro",
     "iPhone 17 Pro, iPhone 17, iPhone 16 Pro — 62pt over 402pt"},
    {"phone-iphone-air", "phone", 0.148, 0.6, "iPhone Air", "iPhone Air — 62pt over 420pt"},
    {"phone-iphone-17promax", "phone", 0.141, 0.6, "iPhone 17 Pro Max / 16 Pro Max",
     "iPhone 17 Pro Max, iPhone 16 Pro Max — 62pt over 440pt"},
    {"phone-iphone", "phone", 0.14, 0.6, "iPhone 16 / 15 / 15 Pro / 14 Pro",
     "iPhone 16, 15, 15 Pro, 14 Pro — 55pt over 393pt"},
    {"phone-iphone-max", "phone", 0.128, 0.6, "iPhone 15–16 Plus, 14–15 Pro Max",
     "iPhone 16 Plus, 15 Plus, 15 Pro Max, 14 Pro Max — 55pt over 430pt"},
    {"phone-iphone-14plus", "phone", 0.125, 0.6, "iPhone 14 Plus / 12–13 Pro Max",
     "iPhone 14 Plus, 13 Pro Max, 12 Pro Max — 53.33pt over 428pt"},
    {"phone-iphone-12", "phone", 0.121, 0.6, "iPhone 12–14 / 12–13 Pro / 16e",
     "iPhone 14, 13, 13 Pro, 12, 12 Pro, 16e — 47.33pt over 390pt. The plain 13 is inferred: it shares the "
     "390pt display with the 13 Pro."},
    {"phone-iphone-mini", "phone", 0.117, 0.6, "iPhone 13 mini / 12 mini", "iPhone 13 mini, 12 mini — 44pt over 375pt"},
    {"phone-iphone-x", "phone", 0.104, 0.6, "iPhone 11 Pro / XS / X", "iPhone 11 Pro, XS, X — 39pt over 375pt"},
    {"phone-iphone-xr", "phone", 0.1, 0.6, "iPhone 11 / XR", "iPhone 11, XR — 41.5pt over 414pt"},
    {"phone-iphone-xsmax", "phone", 0.094, 0.6, "iPhone 11 Pro Max / XS Max",
     "iPhone 11 Pro Max, XS Max — 39pt over 414pt"},
    {"phone-iphone-se", "phone", 0, std::nullopt, "iPhone SE / 8 / 7",
     "iPhone SE (2nd/3rd gen), 8, 7 — square display corners, no radius"},
    {"phone-android", "phone", 0.09, std::nullopt, "Android (typical)", nullptr},
    {"tablet-ipad-pro-11", "tablet", 0.022, 0.6, "iPad Pro 11 / Air", nullptr},
    {"tablet-ipad-pro-13", "tablet", 0.018, 0.6, "iPad Pro 13", nullptr},
    {"tablet-ipad-mini", "tablet", 0.024, 0.6, "iPad mini", nullptr},
    {"laptop-macbook", "laptop", 0.008, 0.6, "MacBook Air / Pro", nullptr},
    {"laptop-other", "laptop", 0, std::nullopt, "Other laptop (square)", nullptr},
    {"desktop", "desktop", 0, std::nullopt, "Desktop monitor (square)", nullptr},
};

// Square corners go out as the number 0, not 0.0.
json number(double value) { return value == 0 ? json(0) : json(value); }

}  // namespace

const json& PRESETS() {
    // A local static is initialised once even if several threads make the first call together, and
    // the returned reference stays valid until the program's statics are destroyed.
    static const json presets = [] {
        json list = json::array();
        for (const Row& row : kRows) {
            json record = {{"id", row.id}, {"type", row.type}, {"frac", number(row.frac)}, {"label", row.label}};
            // For example, phone-iphone-se gets "full" but no "smoothing", tablet-ipad-mini gets
            // "smoothing" but no "full", and phone-android gets neither.
            if (row.smoothing) record["smoothing"] = number(*row.smoothing);
            if (row.full) record["full"] = row.full;
            list.push_back(std::move(record));
        }
        return list;
    }();
    return presets;
}

}  // namespace qlcore
