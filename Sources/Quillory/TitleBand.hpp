// The page draws the window's title band itself; these rules decide which clicks in it belong to the
// window (dragging, double-click) and which to the page. Pure logic, without GTK.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory {

struct BandRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const BandRect&) const = default;
};

inline constexpr double titleBandHeight = 48;

// Whether the band takes a click at (x, y), in the web view's top-left coordinates, for a view of the
// given size and the page's interactive rectangles. Rectangles are half-open: the left and top edges
// belong to them, the right and bottom edges do not.
bool titleBandTakes(double x, double y, double viewWidth, double viewHeight, const std::vector<BandRect>& interactive);

// The rectangles of a message posted to "qlchrome", or nothing when the message is to be ignored.
std::optional<std::vector<BandRect>> parseChromeRects(const nlohmann::json& message);

enum class DoubleClickAction { zoom, minimize, none };

// The window's answer to a double-click in the band, from GTK's "gtk-titlebar-double-click" setting.
DoubleClickAction doubleClickAction(const std::optional<std::string>& setting);

// The x of window button i (close, minimise, zoom) and the y that centres a button of the given
// height in the bar, halves rounded away from zero.
double trafficLightX(int index, double left, double spacing);
double trafficLightY(double barHeight, double buttonHeight);

}  // namespace quillory
