// Two refinements of a candidate: a coarse one that pulls the sides to strong parallel edges in a
// rectified view, and a fine one that fits each side to a sub-pixel line in the full photo.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/mvp/Features.hpp"

namespace ql_mvp {

// Up to ten quads (photo pixels), best first; corners in the view's order TL, TR, BR, BL.
std::vector<Quad> coarse(Prepared const& prepared, Quad const& quad);

struct FineDerivatives {
    cv::Mat gx, gy;  // CV_32F gradients of the blurred full-resolution grey

    explicit FineDerivatives(cv::Mat const& photo);
};

// The refined corners in the input's order, or nothing when a side has no clear edge or the
// result is implausible. Builds its own derivatives when none are given.
std::optional<Quad> fine(cv::Mat const& photo, Quad const& quad, FineDerivatives const* derivatives);

// The search half-range of fine() for a quad's shortest side: rint(0.015 × side) in 4..18.
int fineHalfRange(double shortest);

}  // namespace ql_mvp
