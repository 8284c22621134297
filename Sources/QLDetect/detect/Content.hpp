// A detector's quad that is a band of the screen's content rather than the screen.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "detect/Quad.hpp"

namespace ql {

// When q, found inside a device-like outline, is a band of the content of the screen that outline
// holds: that screen, found in the outline by its even bezel. The band has three of its sides on
// the screen's and its fourth across the screen (a picture's horizon, a panel's edge), and beyond
// that fourth side lies content, not the body's colour: a screen whose chin the outline's screen
// runs on into is q itself. bgr is the colour image grey was made from. Nothing otherwise.
std::optional<Quad> screenAroundBand(cv::Mat const& grey, cv::Mat const& bgr, Quad const& q, Quad const& outline);

}  // namespace ql
