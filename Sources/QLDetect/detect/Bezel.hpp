// A detector's quad set on the screen when it took the device's body, or a screen's content below
// its header bar: what the lines parallel to the quad's sides, just inside or outside it, show.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Arbitrate.hpp"
#include "detect/Quad.hpp"
#include "detect/Records.hpp"

namespace ql {

// When q outlines a device body, the screen inside it: a line parallel to each side at a bezel's
// width in, the ring between of one tone and even width (a laptop's chin up to three times the
// narrowest side). Where q takes in a polished rim or the device's side seen beyond its face, or
// a rim lies inside that side, the bezel is the band inside the line that ends them. A side whose
// every line breaks into pieces along it (a page's text at its margin) shows none; one such side
// takes its width from its neighbours. Nothing otherwise. With ends, each line must run along
// both ends of its side, wherever its middle goes: a notch hides the middle of a screen's top edge.
std::optional<Quad> screenWithin(cv::Mat const& grey, Quad const& q, bool ends = false);
// When q outlines a screen, the body around it found the same way outward: the screen's bezel.
std::optional<Quad> bodyAround(cv::Mat const& grey, Quad const& q);

// When q is a screen's content below a header bar of another tone, the quad that takes the bar
// in: q's top side moved out to the bar's upper edge, where the bezel begins that also runs along
// the neighbouring sides. Nothing otherwise. channels, when given, are the photo's three colour
// planes at grey's size: a bar whose grey matches the bezel's is taken in when each plane shows it
// at the same place.
std::optional<Quad> withHeader(cv::Mat const& grey, Quad const& q, std::vector<cv::Mat> const* channels = nullptr);

// The screen the two rules above make of q, in that order, when either moves it. The first rule
// looks at the middles of the sides, and at their ends where the middles show no ring; with
// ends, at the ends first. With glare, where no ring's bands are of one tone, the first lookup
// takes one whose bands' darker quartiles are (a glare lights parts of a bezel). inBody, when
// given, tells whether the first lookup found it with bands of one tone.
std::optional<Quad> settled(cv::Mat const& grey, Quad const& q, bool* inBody = nullptr,
                            std::vector<cv::Mat> const* channels = nullptr, bool ends = false, bool glare = false);

// The corner radius of the screen outlined by q, measured on the image: at each corner, how far
// along the inward bisector the bezel's tone (just outside the two sides near the corner) runs
// before the tone has moved half the sides' edge step away from it; 0 where it never does.
CR radiusOnImage(cv::Mat const& grey, Quad const& q);

// The arbitration of the detectors' results (Arbitrate.hpp); when the rules above move its pick,
// or move another result onto a screen that sits in the pick as in its body, the arbitration of
// the results each set on its screen instead ("corners" follows the quad). A quad that the edge
// outline around it shows as that body's screen is not moved further in, unless the ring inside
// it is plainly evener in tone than the outline's (a case's band or a rim). The choice rests on
// the radii the detectors measured on their own contours; the answer's corner radius, when its
// quad was moved, is the screen's (radiusOnImage). Otherwise the whole answer is as it was.
// bgr, when given, is the colour image grey was made from, for withHeader's colour planes.
Result arbitrateOnScreens(std::vector<Result> results, cv::Mat const& grey,
                          std::optional<cv::Point_<double>> const& click, cv::Mat const* bgr = nullptr);

}  // namespace ql
