// The quad of the detection library and its small operations.
#pragma once

#include <array>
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

// The mean of the four corners.
cv::Point_<double> mean4(Quad const& q);

}  // namespace ql
