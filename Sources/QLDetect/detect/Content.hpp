// A detector's quad that is a band of the screen's content rather than the screen.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Quad.hpp"
#include "detect/Records.hpp"

namespace ql {

// When q, found inside a device-like outline, is a band of the content of the screen that outline
// holds: that screen, found in the outline by its even bezel. The band has three of its sides on
// the screen's and its fourth across the screen (a picture's horizon, a panel's edge), and beyond
// that fourth side lies content, not the body's colour: a screen whose chin the outline's screen
// runs on into is q itself. bgr is the colour image grey was made from. Nothing otherwise.
std::optional<Quad> screenAroundBand(cv::Mat const& grey, cv::Mat const& bgr, Quad const& q, Quad const& outline);

// When q is a band of a screen's content whose edge across the screen stops short of the screen's
// own (a landscape below its horizon), with no outline of the device to find the screen in: the
// screen, where the bezel's colour, seen just outside two neighbouring sides of q, runs on along
// their lines past q's corners with content inside it, up to the screen's edge across. bgr is the
// colour image grey was made from. Nothing otherwise, nor when q holds a screen in its bezel.
std::optional<Quad> screenPastBand(cv::Mat const& grey, cv::Mat const& bgr, Quad const& q);

// A detector's result that is a band of the screen's content set on that screen, by the first of
// the two rules above that finds it ("corners" follows the quad, the corner radius is the
// screen's on the image); otherwise left as it was.
void setOnItsScreen(Result& r, cv::Mat const& grey, cv::Mat const& bgr);

// A band detector's blob that is a bar of the content of the edge detector's quad (three sides on
// it, the fourth across it: a spreadsheet's grid below its header row) set on that quad, with the
// outline the edge search found around it, so that rules looking further in treat both alike.
// diagonal: the image's.
void setBarsOnScreen(std::vector<Result>& results, double diagonal);

}  // namespace ql
