// Chooses among the classical detectors' results, says why, and decides whether to abstain.
#pragma once

#include <optional>
#include <vector>

#include "detect/Records.hpp"

namespace ql {

Result arbitrate(std::vector<Result> results, cv::Size_<int> size, std::optional<cv::Point_<double>> const& click);

}  // namespace ql
