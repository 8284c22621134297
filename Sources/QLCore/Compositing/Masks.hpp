// Coverage masks of a screen with rounded corners: circular corners computed analytically, or
// smoothed (continuous-curvature) corners filled as a polygon at a higher resolution and reduced.
// A mask is w × h floats in rows, each a whole number 0 (outside) to 255 (inside).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "QLCore/Compositing/Geometry.hpp"

namespace qlcore {

// The mask of a w × h screen with one corner radius (pixels) and a corner smoothing (0–1).
std::vector<float> roundedMask(std::int64_t w, std::int64_t h, double radius, double smoothing);
// The same with one radius per corner: top-left, top-right, bottom-right, bottom-left.
std::vector<float> roundedMask(std::int64_t w, std::int64_t h, const std::array<double, 4>& radii, double smoothing);

// Smoothed corners for a radius already clamped to half the shorter side and a smoothing in 0–1.
std::vector<float> squircleMask(std::int64_t w, std::int64_t h, double radius, double smoothing);

// The lengths that shape one smoothed corner (see cornerParams).
struct CornerParams {
    double a = 0, b = 0, c = 0;   // lengths along the first cubic curve
    double d = 0;                 // offset of the arc's ends from the edges
    double p = 0;                 // the corner's extent along each edge
    double arc = 0;               // each leg of the arc's chord
};
CornerParams cornerParams(double r, double s, double budget);

// The top-left corner's outline from the left edge (0, p) to the top edge (p, 0), in a frame whose
// origin is the outer corner point: n samples per segment, two cubic curves with a circular arc
// between them (the arc only while it has a length).
struct CornerOutline {
    std::vector<Point> points;
    double p = 0;
};
CornerOutline squircleCorner(double r, double s, double budget, int n);

// The even-odd fill of a polygon at pixel centres: 0 outside, 255 inside, w × h in rows.
std::vector<float> fillPoly(const std::vector<Point>& points, std::int64_t w, std::int64_t h);

// Exact area average of one float channel from sw × sh to dw × dh (in either direction).
std::vector<float> areaDown1(const std::vector<float>& src, std::int64_t sw, std::int64_t sh, std::int64_t dw,
                             std::int64_t dh);

// The rounded H × H coverage tile of the corner outline, H = ceil(p), supersampled 8× (4× from
// H = 1025 on). The supersampled raster is filled and reduced bandRows tile rows at a time (0: as
// many as fit a fixed budget of cells), so memory stays bounded for very large corners; the result
// does not depend on the band height.
std::vector<float> cornerTile(const CornerOutline& outline, std::int64_t bandRows = 0);

}  // namespace qlcore
