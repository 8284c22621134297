// The shared back end of the classical detectors: collects their candidates for the callers that
// want all of them, or ranks, refines and validates them into one result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Records.hpp"

namespace ql {

// channel: the calling detector's name, recorded with each observation.
std::optional<Result> finalize(std::vector<Cand> const& cands, double imageArea, bool refine,
                               cv::Size_<int> size, std::optional<cv::Point_<double>> const& click,
                               double edgeBand, Collection const& collect = {}, std::string const& channel = {});

}  // namespace ql
