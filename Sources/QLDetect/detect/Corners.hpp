// Corner refinement by line fits to a candidate's contour, the validation of a final quad, and
// the corner-radius measurement.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Records.hpp"

namespace ql {

std::pair<Quad, bool> refineCorners(std::vector<cv::Point> const& contour, Quad const& q, double edgeBand);
std::pair<bool, std::string> validateQuad(Quad const& q, std::vector<cv::Point> const* contour,
                                          double imageArea, cv::Size_<int> size);
CR measureCornerRadius(std::vector<cv::Point> const& contour, Quad const& q);
// The report of four corner arcs, each given by its distance from q's sharp corner (for a corner
// rounded with radius r at a right angle, r × (√2 − 1)).
CR cornerRadiusReport(std::array<double, 4> const& arcDistance, Quad const& q);

// Linear interpolation between neighbouring order statistics of a sorted list, from the nearer end.
double interpolatePercentile(double a, double b, double f);

}  // namespace ql
