// The quad of the detection library and its small operations.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Json.hpp"

namespace ql {

// Four corners in the order of orderQuad: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point_<double>, 4>;

Quad orderQuad(Quad const& q);
std::vector<cv::Point_<float>> f32(Quad const& q);
double area32(Quad const& q);
// Fraction of a's area inside b, in [0, 1]; computed by our own polygon clip on the f32 corners.
double overlapFrac(Quad const& a, Quad const& b);
J quadJ(Quad const& q);
double dist(cv::Point_<double> a, cv::Point_<double> b);
// The distance of p from the line through a and b.
double offLine(cv::Point_<double> p, cv::Point_<double> a, cv::Point_<double> b);

// The mean of the four corners.
cv::Point_<double> mean4(Quad const& q);

// When every side of inner runs within maxDegrees of outer's same side (both in corner order),
// the distance of each inner side's middle from outer's side line: the width of the ring between
// them; otherwise nothing.
std::optional<std::array<double, 4>> ringWidths(Quad const& inner, Quad const& outer, double maxDegrees);
// How many sides of inner lie on the lines of outer's same sides (both end corners within tol);
// moved: the largest distance of an end corner of the other sides from their line.
int sharedSides(Quad const& inner, Quad const& outer, double tol, double& moved);
// Whether inner sits in outer as a screen in its bezel: every side within 2 degrees of outer's
// same side, and a ring of at least 2 px on every side, at most 12 % of outer's shortest side and
// at most three times as wide on one side as on another (a laptop's chin).
bool inBezel(Quad const& inner, Quad const& outer);
// The least of the four side lengths.
double shortestSide(Quad const& q);
// The largest distance between same corners of a and b, as a fraction of diagonal.
double cornerGap(Quad const& a, Quad const& b, double diagonal);
// How far inner's corner nearest outer's outline lies inside it, in pixels (negative outside).
double depthInside(Quad const& inner, Quad const& outer);

// The one side whose ring (ringWidths) is wider than tol: its index; -1 when none is, -2 when
// more than one is.
int oneSideWider(std::array<double, 4> const& ring, double tol);
// Whether q is the screen in body together with the bezel along one of its sides: three of q's
// sides on the screen's lines and the fourth out past the screen's into the ring between it and
// the body, no further than the body (a dark bezel along one side falls in the band of a dark
// screen). A toolbar's screen would lie on the body's lines instead, at least a ring away from
// those of a screen found inside it.
bool overABezel(Quad const& q, Quad const& screen, Quad const& body);

// Whether q hangs below the screen as an open laptop's keyboard deck: its top side runs along the
// screen's bottom side (within 3 degrees, 90-125 % of its length, the lid's chin at most a fifth
// of the screen's height below it) and it lies on the far side from the screen.
bool deckBelow(Quad const& q, Quad const& screen);

}  // namespace ql
