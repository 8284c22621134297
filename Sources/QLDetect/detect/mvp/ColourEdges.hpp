// Outlines found where colour, not only grey, changes: a neutral body on a colourful desk of the
// same lightness, or a saturated screen in a grey bezel, leaves no grey edge for the detectors.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "detect/mvp/Candidates.hpp"

namespace ql_mvp {

struct ColourOutline {
    Quad quad;     // corners fitted to the outline's sides, in bgr's pixels, in corner order
    double score;  // the edge detector's measure: area share up to 15 %, times the contour's fill
};

// The closed contours of a Canny pass over the colour gradient of bgr (Lab, lightness and the two
// colour axes in the same units, each pixel taking the channel that changes most), as convex
// quads; best score first, at most `limit`.
std::vector<ColourOutline> colourOutlines(cv::Mat const& bgr, size_t limit);

}  // namespace ql_mvp
