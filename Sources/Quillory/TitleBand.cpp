/*
 * Stateless rules for the band: a hit test, a reader for the page's rectangles, the double-click
 * choice and the button positions.
 */
#include "Quillory/TitleBand.hpp"

#include <cmath>

namespace quillory {

namespace {

bool inside(double x, double y, const BandRect& rect) {
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

}  // namespace

bool titleBandTakes(double x, double y, double viewWidth, double viewHeight, const std::vector<BandRect>& interactive) {
    if (!inside(x, y, {0, 0, viewWidth, viewHeight})) return false;
    // A click at y = 47.5 can belong to the band; one at 48 goes to the page.
    if (y >= titleBandHeight) return false;
    for (const BandRect& rect : interactive) {
        if (inside(x, y, rect)) return false;
    }
    return true;
}

std::optional<std::vector<BandRect>> parseChromeRects(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto rects = message.find("rects");
    if (rects == message.end() || !rects->is_array()) return std::nullopt;
    std::vector<BandRect> result;
    for (const auto& inner : *rects) {
        if (!inner.is_array()) return std::nullopt;
        // Types are checked before the length, so a list holding a string rejects the whole
        // message, while [1, 2, 3] is merely skipped.
        for (const auto& number : inner) {
            if (!number.is_number()) return std::nullopt;
        }
        if (inner.size() != 4) continue;
        result.push_back({inner[0].get<double>(), inner[1].get<double>(), inner[2].get<double>(), inner[3].get<double>()});
    }
    return result;
}

DoubleClickAction doubleClickAction(const std::optional<std::string>& setting) {
    if (setting == "minimize") return DoubleClickAction::minimize;
    if (setting == "none") return DoubleClickAction::none;
    // An unset or unknown setting ends here, since an empty optional equals no string.
    return DoubleClickAction::zoom;
}

double trafficLightX(int index, double left, double spacing) { return left + spacing * index; }

// A 14 high button in a 48 high bar gets y = 17; a height of 15 gives 16.5, also rounded to 17.
double trafficLightY(double barHeight, double buttonHeight) { return std::round((barHeight - buttonHeight) / 2); }

}  // namespace quillory
