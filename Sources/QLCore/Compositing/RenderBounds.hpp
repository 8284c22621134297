// The windows of the photograph that a composite touches, and the tile of screen coverage placed
// in photo coordinates.
#pragma once

#include <cstdint>
#include <vector>

#include "QLCore/Compositing/Geometry.hpp"

namespace qlcore {

// A tile of screen coverage in photo coordinates: w × h values 0–255 in rows (255 inside the
// screen). Photo pixels outside the tile have coverage 0.
struct MaskView {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::vector<float> data;   // empty when w or h is 0

    bool contains(std::int64_t x, std::int64_t y) const {
        return x >= x0 && y >= y0 && x - x0 < w && y - y0 < h;
    }
    // The coverage of photo pixel (x, y).
    float at(std::int64_t x, std::int64_t y) const {
        return contains(x, y) ? data[std::size_t((y - y0) * w + (x - x0))] : 0.0f;
    }
};

// An integer rectangle of the photo; x1 and y1 are exclusive. Never inverted, possibly empty.
struct ClippedRenderBounds {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
    bool operator==(const ClippedRenderBounds&) const = default;
};

// The quad's bounding box widened by the margins and clipped to the photo. Throws
// QLError::message("invalid render bounds") for a malformed quad, an empty photo or a bad margin.
ClippedRenderBounds clippedRenderBounds(const std::vector<std::vector<double>>& quad, std::int64_t width,
                                        std::int64_t height, double before, double after);
ClippedRenderBounds clippedRenderBounds(const Quad& quad, std::int64_t width, std::int64_t height,
                                        double before, double after);

// ceil(3 sigma), the reach of a Gaussian blur's kernel. Throws QLError::message for a negative,
// non-finite or unmanageably large sigma.
std::int64_t gaussianSupportRadius(double sigma);

}  // namespace qlcore
