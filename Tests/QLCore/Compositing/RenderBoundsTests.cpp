/*
 * Checks, on the CPU alone, how a quad's corners and two margins become whole-pixel bounds inside
 * a photo, and how a blur's sigma becomes a pixel radius. Accepted inputs are compared with exact
 * results. Refused inputs must throw QLError with a fixed message, so both its type and its text
 * are held here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/RenderBounds.hpp"

using namespace qlcore;

namespace {
using Q = std::vector<std::vector<double>>;
const Q kQuad = {{10.5, 5}, {20.2, 5}, {20.2, 7}, {10.5, 7}};
}  // namespace

TEST(ClippedRenderBounds, WidensTheBoxAndClipsItToThePhoto) {
    struct Case { Q quad; std::int64_t w, h; double before, after; ClippedRenderBounds want; };
    // The first margin moves the left and top edges, the second the right and bottom: 10.5 - 2
    // rounds down to 8, 20.2 + 2 rounds up to 23. Far edges are exclusive, so equal edges mean an
    // empty box. The 1e300 corners exceed any 64-bit integer, so clipping has to come before the
    // conversion.
    const Case cases[] = {
        {kQuad, 100, 100, 2, 2, {8, 3, 23, 9}},
        {kQuad, 100, 100, 20, 2, {0, 0, 23, 9}},
        {kQuad, 100, 100, 0, 0, {10, 5, 21, 7}},
        {kQuad, 21, 8, 2, 2, {8, 3, 21, 8}},                                             // clipped at the far edges
        {{{150, 10}, {180, 10}, {180, 20}, {150, 20}}, 100, 100, 2, 2, {100, 8, 100, 22}},  // right of the photo: empty
        {{{-50, -40}, {-30, -40}, {-30, -20}, {-50, -20}}, 100, 100, 2, 2, {0, 0, 0, 0}},   // above and left
        {{{-1e300, 0}, {1e300, 0}, {1e300, 5}, {-1e300, 5}}, 100, 100, 1, 2, {0, 0, 100, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(clippedRenderBounds(c.quad, c.w, c.h, c.before, c.after), c.want);

    // The same corners held in a Quad must give the same bounds as the nested vectors.
    const Quad q = {{{10.5, 5}, {20.2, 5}, {20.2, 7}, {10.5, 7}}};
    EXPECT_EQ(clippedRenderBounds(q, 100, 100, 2, 2), (ClippedRenderBounds{8, 3, 23, 9}));
}

TEST(ClippedRenderBounds, RefusesMalformedInput) {
    // NaN compares false with every number, so a plain range test such as x < 0 would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case { Q quad; std::int64_t w, h; double before, after; };
    const Case cases[] = {
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, 100, 100, 2, 2},   // five points
        {{{0, 0}, {1, 0}, {1, 1}}, 100, 100, 2, 2},                   // three
        {{{0, 0}, {1, 0, 3}, {1, 1}, {0, 1}}, 100, 100, 2, 2},        // a point with three coordinates
        {{{0, 0}, {1, 0}, {1, nan}, {0, 1}}, 100, 100, 2, 2},
        {{{0, 0}, {inf, 0}, {1, 1}, {0, 1}}, 100, 100, 2, 2},
        {kQuad, 0, 100, 2, 2},
        {kQuad, 100, -1, 2, 2},
        {kQuad, 100, 100, -1, 2},
        {kQuad, 100, 100, 2, nan},
        {kQuad, 100, 100, inf, 2},
    };
    for (const auto& c : cases) {
        try {
            clippedRenderBounds(c.quad, c.w, c.h, c.before, c.after);
            // The index comes from the element's address, so the loop must bind c by reference.
            ADD_FAILURE() << "accepted case " << (&c - cases);
        } catch (const QLError& e) {
            EXPECT_STREQ(e.what(), "invalid render bounds");
        }
    }
}

TEST(GaussianSupportRadius, IsThreeSigmaRoundedUpWithinLimits) {
    EXPECT_EQ(gaussianSupportRadius(0), 0);
    EXPECT_EQ(gaussianSupportRadius(1.0), 3);
    EXPECT_EQ(gaussianSupportRadius(1.01), 4);
    // Three times this sigma is exactly 2^30 - 1, the largest radius accepted here; half a unit
    // more is refused below.
    EXPECT_EQ(gaussianSupportRadius(357913941), 1073741823);
    // Rounding -3e-300 up would give zero, so the sign has to be tested on sigma itself.
    for (double sigma : {-1.0, -1e-300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                         357913941.5}) {
        try {
            gaussianSupportRadius(sigma);
            ADD_FAILURE() << "accepted " << sigma;
        } catch (const QLError& e) {
            EXPECT_STREQ(e.what(), "depth-of-field blur is too large for the renderer");
        }
    }
}
