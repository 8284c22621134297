/*
 * Turns a quad's corners into the half-open window of photo pixels it can touch, and a blur's
 * sigma into its reach in pixels. The Quad overload copies its corners into vectors and calls the
 * vector overload, so both share one validation. The box is rounded outward first, then widened by
 * the margins and clipped last.
 */
#include "QLCore/Compositing/RenderBounds.hpp"

#include <algorithm>
#include <cmath>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

namespace {
// Clips an edge position to [0, limit]; the value is a whole number or beyond the photo either way.
std::int64_t clip(std::int64_t limit, double v) {
    // The negated test sends NaN to 0 together with the negatives.
    if (!(v >= 0)) return 0;
    // Comparing as doubles comes first because casting a double beyond the integer range is
    // undefined.
    return v >= double(limit) ? limit : std::int64_t(v);
}
}  // namespace

ClippedRenderBounds clippedRenderBounds(const std::vector<std::vector<double>>& quad, std::int64_t width,
                                        std::int64_t height, double before, double after) {
    bool ok = width > 0 && height > 0 && quad.size() == 4 && std::isfinite(before) && before >= 0 &&
              std::isfinite(after) && after >= 0;
    for (const auto& p : quad) ok = ok && p.size() == 2 && std::isfinite(p[0]) && std::isfinite(p[1]);
    if (!ok) throw QLError::message("invalid render bounds");

    double minX = quad[0][0], maxX = minX, minY = quad[0][1], maxY = minY;
    for (const auto& p : quad) {
        minX = std::min(minX, p[0]);
        maxX = std::max(maxX, p[0]);
        minY = std::min(minY, p[1]);
        maxY = std::max(maxY, p[1]);
    }
    // With x from 10.4 to 20.2, before 2 and after 3, x0 is 8 and x1 is 24, or 22 in a photo 22
    // wide.
    return {clip(width, std::floor(minX) - before), clip(height, std::floor(minY) - before),
            clip(width, std::ceil(maxX) + after), clip(height, std::ceil(maxY) + after)};
}

ClippedRenderBounds clippedRenderBounds(const Quad& quad, std::int64_t width, std::int64_t height, double before,
                                        double after) {
    std::vector<std::vector<double>> q;
    for (const auto& p : quad) q.push_back({p[0], p[1]});
    return clippedRenderBounds(q, width, height, before, after);
}

std::int64_t gaussianSupportRadius(double sigma) {
    const double r = std::ceil(3 * sigma);
    if (!std::isfinite(sigma) || sigma < 0 || r > 1073741823.0)
        throw QLError::message("depth-of-field blur is too large for the renderer");
    return std::int64_t(r);
}

}  // namespace qlcore
