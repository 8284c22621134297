// The three classical detectors, each proposing at most one screen quad for a working image.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Records.hpp"

namespace ql {

// collect: where a caller that wants every candidate has them put (finalize, Collection).
std::optional<Result> detectTone(cv::Mat const& grey, std::optional<cv::Point_<double>> const& click,
                                 Collection const& collect = {});
std::optional<Result> detectEdges(cv::Mat const& grey, std::optional<cv::Point_<double>> const& click,
                                  Collection const& collect = {});
std::optional<Result> detectSaturation(cv::Mat const& bgr, std::optional<cv::Point_<double>> const& click,
                                       Collection const& collect = {});

std::vector<std::vector<cv::Point>> blobsForBand(cv::Mat const& image, int lo, int hi, int closeSize, int openSize);
std::optional<std::array<cv::Point_<double>, 4>> approxQuad(std::vector<cv::Point> const& contour);

// An edge outline's convex quad (in approxQuad's order) and its score: the quad's share of the
// image up to 15 %, times how much of the quad the contour fills. Nothing when the quad's share of
// imageArea is under least or over most.
struct OutlineQuad {
    std::array<cv::Point_<double>, 4> quad;
    double score;
};
std::optional<OutlineQuad> outlineQuad(std::vector<cv::Point> const& contour, double imageArea, double least,
                                       double most);
double percentileU8(cv::Mat const& image, double p);

// Odd kernel side max(R(fraction × minSide), 3) | 1 with R rounding halves to even.
int kernelSize(double fraction, int minSide);

}  // namespace ql
