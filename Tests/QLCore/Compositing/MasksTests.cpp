/*
 * Checks the rounded-corner masks from the finished mask down to the parts it is made of.
 * squircleCorner gives a corner's outline, cornerTile fills it at a multiple of the final size
 * with fillPoly and averages it down with areaDown1, and roundedMask returns the whole row-by-row
 * mask, 0 outside and 255 inside. Most checks compare floats exactly, because mask values are
 * rounded to whole levels and different routes to the same shape must agree to the last one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "QLCore/Compositing/Masks.hpp"

using namespace qlcore;

namespace {
float at(const std::vector<float>& m, std::int64_t w, std::int64_t row, std::int64_t col) {
    return m[std::size_t(row * w + col)];
}
// Compares each pixel with its left-right and top-bottom mirror images; the middle row or column
// of an odd size is compared with itself.
bool symmetric(const std::vector<float>& m, std::int64_t w, std::int64_t h) {
    for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j)
            if (at(m, w, i, j) != at(m, w, i, w - 1 - j) || at(m, w, i, j) != at(m, w, h - 1 - i, j)) return false;
    return true;
}
}  // namespace

TEST(RoundedMask, NoRadiusIsSolidWhateverTheSmoothing) {
    // NaN counts as no radius, so it must not reach the corner arithmetic and spread through the
    // mask.
    for (double r : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()})
        for (double s : {0.0, 0.5, 2.0})
            EXPECT_EQ(roundedMask(7, 5, r, s), std::vector<float>(35, 255.0f)) << r << " " << s;
    EXPECT_TRUE(roundedMask(0, 5, 3, 0).empty());
}

TEST(RoundedMask, CircularCornerValues) {
    const std::int64_t w = 40, h = 30;
    const auto m = roundedMask(w, h, 10, 0);
    struct Case { std::int64_t row, col; float want; };
    // The partial value fits 255 × (radius − distance + 0.5), held to 0–255. Pixel (2,3) has its
    // centre √(7.5² + 6.5²) ≈ 9.925 from the arc's centre at (10,10), giving 0.575 × 255 ≈ 147.
    // Pixel (27,36) is its mirror image in the opposite corner.
    const Case cases[] = {
        {0, 0, 0}, {2, 2, 0}, {3, 3, 255}, {2, 3, 147}, {3, 2, 147}, {10, 0, 255}, {0, 10, 255}, {0, 20, 255},
        {29, 39, 0}, {27, 36, 147},
    };
    for (const auto& c : cases) EXPECT_EQ(at(m, w, c.row, c.col), c.want) << c.row << "," << c.col;
    for (float v : m) EXPECT_EQ(v, std::round(v));
}

TEST(RoundedMask, ClampsTheRadiusToHalfTheShorterSide) {
    const auto big = roundedMask(100, 60, 1000, 0);
    EXPECT_EQ(big, roundedMask(100, 60, 30, 0));
    // The corner circles meet at mid-height: no pixel of the side columns is fully inside.
    for (std::int64_t i = 0; i < 60; ++i) {
        EXPECT_LT(at(big, 100, i, 0), 255) << i;
        EXPECT_LT(at(big, 100, i, 99), 255) << i;
    }
    // With radius 20 the sides are straight from row 20 to row 39, so the same pixel is full here.
    EXPECT_EQ(at(roundedMask(100, 60, 20, 0), 100, 30, 0), 255);
}

TEST(RoundedMask, IsMirrorSymmetric) {
    struct Case { std::int64_t w, h; double r, s; };
    const Case cases[] = {{40, 30, 10, 0}, {41, 31, 7.3, 0}, {40, 30, 10, 0.6}, {41, 31, 12, 1}, {61, 61, 1000, 0.4},
                          {9, 5, 1000, 1}};
    for (const auto& c : cases) EXPECT_TRUE(symmetric(roundedMask(c.w, c.h, c.r, c.s), c.w, c.h)) << c.w << "x" << c.h;
}

TEST(RoundedMask, SmoothingOutsideTheRangeActsAsItsLimit) {
    EXPECT_EQ(roundedMask(50, 40, 12, 3), roundedMask(50, 40, 12, 1));
    EXPECT_EQ(roundedMask(50, 40, 12, -0.5), roundedMask(50, 40, 12, 0));
}

TEST(RoundedMask, SmoothedCornerHasTheCircularShapeWhenTheRadiusFillsTheBudget) {
    // A radius clamped to half the side leaves no room to smooth: the corner is a plain arc again,
    // however strong the smoothing asked for.
    const std::int64_t w = 100, h = 60;
    const auto smooth = roundedMask(w, h, 1000, 1), round = roundedMask(w, h, 1000, 0);
    // Three runs of 192 points mean the arc is still there between its two easing curves; full
    // smoothing with room to spare would drop it.
    EXPECT_EQ(squircleCorner(30, 1, 30, 192).points.size(), 3u * 192);
    EXPECT_TRUE(symmetric(smooth, w, h));
    double total = 0;
    for (std::size_t k = 0; k < smooth.size(); ++k) {
        // Single edge pixels may differ by up to 24 levels, but the mean limit below catches a
        // small shift along the whole edge.
        EXPECT_NEAR(smooth[k], round[k], 24) << k;
        total += std::fabs(smooth[k] - round[k]);
    }
    EXPECT_LT(total / double(smooth.size()), 1.0);
    EXPECT_EQ(at(smooth, w, 30, 50), 255);
    EXPECT_EQ(at(smooth, w, 0, 0), 0);
}

TEST(RoundedMask, FourRadiiRoundTheirOwnQuadrants) {
    EXPECT_EQ(roundedMask(80, 60, std::array<double, 4>{20, 20, 20, 20}, 0.3), roundedMask(80, 60, 20, 0.3));

    const std::int64_t w = 80, h = 60;
    // Together with the split case below, this fixes the order of the radii: top-left, top-right,
    // bottom-right, bottom-left.
    const auto m = roundedMask(w, h, std::array<double, 4>{20, 0, 20, 0}, 0);
    const auto single = roundedMask(w, h, 20, 0);
    for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
            const bool square = (i < 30) != (j < 40);   // top-right and bottom-left quadrants
            EXPECT_EQ(at(m, w, i, j), square ? 255 : at(single, w, i, j)) << i << "," << j;
        }

    // An odd height: rows 0 to 50 take the top radius, 51 to 100 the bottom one.
    const std::int64_t ow = 120, oh = 101;
    const auto split = roundedMask(ow, oh, std::array<double, 4>{50, 50, 10, 10}, 0);
    const auto top = roundedMask(ow, oh, 50, 0), bottom = roundedMask(ow, oh, 10, 0);
    for (std::int64_t i = 0; i < oh; ++i)
        for (std::int64_t j = 0; j < ow; ++j) EXPECT_EQ(at(split, ow, i, j), at(i <= 50 ? top : bottom, ow, i, j));
    // With radius 50 the bottom corner begins at row 101 − 50 = 51, so column 0 is already short
    // of full there; with radius 10 that side stays straight until row 91.
    EXPECT_NE(at(top, ow, 51, 0), at(bottom, ow, 51, 0));   // so row 51 shows which corner it came from
}

TEST(SquircleCorner, OutlineRunsFromTheLeftEdgeToTheTopEdge) {
    for (double s : {0.0, 0.5, 1.0}) {
        const auto o = squircleCorner(20, s, 50, 192);
        // At smoothing 1 the extent is 40, within the budget of 50, so the smoothing is applied in
        // full and the arc shrinks to nothing: its 192 points are left out.
        EXPECT_EQ(o.points.size(), s == 1.0 ? 2u * 192 : 3u * 192) << s;
        EXPECT_DOUBLE_EQ(o.p, (1 + s) * 20);
        EXPECT_EQ(o.points.front(), (Point{0, o.p}));
        EXPECT_NEAR(o.points.back()[0], o.p, 1e-12);
        EXPECT_NEAR(o.points.back()[1], 0, 1e-12);
    }
    const auto cp = cornerParams(20, 1, 50);
    EXPECT_NEAR(cp.arc, 0, 1e-12);
    EXPECT_DOUBLE_EQ(cp.a, 2 * cp.b);
    // The budget caps the extent and the smoothing that fits it.
    EXPECT_DOUBLE_EQ(cornerParams(20, 1, 30).p, 30);
}

TEST(SquircleCorner, SupersamplesFourTimesFromAnExtentOf1025) {
    // At 4× a tile pixel averages 16 cells, so its levels are multiples of 255/16 before rounding.
    std::set<float> levels4;
    for (int k = 0; k <= 16; ++k) levels4.insert(std::round(float(k * 255.0 / 16)));
    auto onlyCoarseLevels = [&](double p) {
        // The extent is (1 + 0.5) × radius, so dividing by 1.5 makes it exactly p, which is also
        // the budget and therefore not capped.
        const auto tile = cornerTile(squircleCorner(p / 1.5, 0.5, p, 192));
        EXPECT_EQ(tile.size(), std::size_t(std::ceil(p) * std::ceil(p)));
        return std::all_of(tile.begin(), tile.end(), [&](float v) { return levels4.count(v) > 0; });
    };
    EXPECT_TRUE(onlyCoarseLevels(1025));
    // One pixel off the coarse levels is enough to show that 1024 is still sampled more finely.
    EXPECT_FALSE(onlyCoarseLevels(1024));
}

TEST(SquircleCorner, BandedTileEqualsTheWholeTile) {
    for (double s : {0.3, 1.0}) {
        const auto outline = squircleCorner(25, s, 40, 192);
        // A band this large holds the whole tile at once, giving the reference for the smaller
        // bands, whose seams must not show.
        const auto whole = cornerTile(outline, 1 << 30);
        EXPECT_EQ(cornerTile(outline, 1), whole);
        EXPECT_EQ(cornerTile(outline, 7), whole);
        EXPECT_EQ(cornerTile(outline), whole);
        // And the whole tile is exactly the supersampled fill reduced in one pass.
        const std::int64_t H = std::int64_t(std::ceil(outline.p)), L = 8 * H;
        // Outline points are snapped to half-integer coordinates on the 8× grid, as the tile needs
        // for an exact match. The three added points close the shape around the side away from the
        // corner.
        std::vector<Point> poly;
        for (const auto& q : outline.points) poly.push_back({std::round(q[0] * 8 - 0.5) + 0.5, std::round(q[1] * 8 - 0.5) + 0.5});
        poly.insert(poly.end(), {{L + 0.5, 0.5}, {L + 0.5, L + 0.5}, {0.5, L + 0.5}});
        auto direct = areaDown1(fillPoly(poly, L, L), L, L, H, H);
        for (float& v : direct) v = std::round(v);
        EXPECT_EQ(direct, whole);
    }
}

TEST(FillPoly, FillsPixelsWhoseCentreIsInside) {
    // The centres at 1.5 and 2.5 lie between 1 and 3 on both axes, so four pixels are filled.
    const auto m = fillPoly({{1, 1}, {3, 1}, {3, 3}, {1, 3}}, 4, 4);
    const std::vector<float> want = {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(m, want);
    // Even-odd: a square inside a square leaves a hole; a polygon beyond the raster is clipped.
    const auto ring = fillPoly({{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 0}, {2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}}, 6, 6);
    // The link from the outer square to the inner one is walked out and back, so its crossings
    // cancel and it leaves no mark.
    EXPECT_EQ(ring[0], 255);
    EXPECT_EQ(ring[2 * 6 + 2], 0);
    EXPECT_EQ(fillPoly({{-5, -5}, {50, -5}, {50, 50}, {-5, 50}}, 3, 2), std::vector<float>(6, 255.0f));
}

TEST(AreaDown1, AveragesByOverlap) {
    // Each output pixel spans 1.5 inputs, so the middle one is split: (10 + 0.5 × 20) / 1.5 and
    // (0.5 × 20 + 31) / 1.5. The result is not rounded; callers do that.
    EXPECT_EQ(areaDown1({10, 20, 31}, 3, 1, 2, 1), (std::vector<float>{float(20.0 / 1.5), float(41.0 / 1.5)}));
    EXPECT_EQ(areaDown1({0, 8, 16, 24}, 2, 2, 1, 1), (std::vector<float>{12}));
    // When enlarging, each output lies within one input and repeats its value without blending.
    EXPECT_EQ(areaDown1({4, 8}, 2, 1, 4, 1), (std::vector<float>{4, 4, 8, 8}));
}
