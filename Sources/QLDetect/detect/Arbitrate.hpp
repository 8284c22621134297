// Chooses among the classical detectors' results, says why, and decides whether to abstain.
#pragma once

#include <optional>
#include <vector>

#include "detect/Records.hpp"

namespace ql {

// Whether inner is a band of the content of the screen outer outlines: inside it, three of its
// sides on outer's and the fourth across it. diagonal: the image's.
bool contentBarOf(Quad const& inner, Quad const& outer, double diagonal);

Result arbitrate(std::vector<Result> results, cv::Size_<int> size, std::optional<cv::Point_<double>> const& click);

}  // namespace ql
