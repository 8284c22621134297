// Recovery of a phone screen whose visible notch makes the classical detectors miss or doubt it:
// every candidate the detectors consider is screened for four clear edges and one notched side.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Records.hpp"

namespace ql_notch {

struct Prepared {
    double scale = 1;   // prepared pixels per photo pixel, at most 1
    cv::Mat blurred;    // CV_32F grey, 0..255
    cv::Mat gx, gy;     // CV_32F gradients of blurred
};

struct Evidence {
    bool ok = false;
    std::array<double, 4> edgeSupport{};
    std::array<double, 4> inFrame{};
    std::vector<int32_t> notchEdges;
};

Prepared prepare(cv::Mat const& photo);
// The least of the four side lengths.
double shortestSideOf(ql::Quad const& q);
Evidence evidence(Prepared const& prepared, ql::Quad quad);

}  // namespace ql_notch

namespace ql {

// photo: full-size BGR; grey, bgr: the working images at workScale working pixels per photo pixel.
std::optional<J> recoverVisibleNotch(cv::Mat const& photo, cv::Mat const& grey, cv::Mat const& bgr, double workScale);

}  // namespace ql
