// Decoding of the line-segment model's outputs into scored quads.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "MvpModelTests.hpp"
#include "detect/mvp/ModelQuads.hpp"

using ql_mvp::Point;

namespace {

std::vector<ql_mvp::ModelQuad> decode(ModelOutputs const& m, int width = 1000, int height = 750) {
    return ql_mvp::modelQuads(m.points.data(), m.scores.data(), m.lineMap.data(), width, height);
}

}  // namespace

TEST(MvpModelQuads, RectangleBecomesOneScoredQuad) {
    ModelOutputs m;
    m.rectangle(80, 60, 176, 196);
    auto quads = decode(m);
    ASSERT_EQ(quads.size(), 1u);
    // Grid to photo pixels, truncated: 80 × 1000 / 256 = 312.5, 176 → 687.5, 60 × 750 / 256 =
    // 175.78, 196 → 574.2. The intersections may land one grid cell inside (the 1e-10 guards of
    // the decoding keep them just below the whole number before truncation).
    ql_mvp::Quad expected{Point(312, 175), Point(687, 175), Point(687, 574), Point(312, 574)};
    for (int k = 0; k < 4; ++k) {
        EXPECT_LE(std::abs(quads[0].quad[k].x - expected[k].x), 4) << k;
        EXPECT_LE(std::abs(quads[0].quad[k].y - expected[k].y), 3) << k;
        EXPECT_EQ(quads[0].quad[k].x, std::trunc(quads[0].quad[k].x));
    }
    // Near-right angles, a shoelace sum of twice 96 × 136 grid cells, centred on the grid.
    EXPECT_NEAR(quads[0].score, 1.95 + 2 * 96.0 * 136 * 1.86 * 0.5 / 65536, 0.01);
}

TEST(MvpModelQuads, JunctionsOutsideTheirRangesAreDropped) {
    static float const nan = std::numeric_limits<float>::quiet_NaN();
    static float const inf = std::numeric_limits<float>::infinity();
    struct Row {
        char const* what;
        void (*spoil)(ModelOutputs&);
        size_t quads;
    } const rows[] = {
        {"clean", [](ModelOutputs&) {}, 1},
        {"scores at the threshold", [](ModelOutputs& m) { for (int i = 0; i < 4; ++i) m.scores[i] = 0.06f; }, 0},
        {"one side's score at the threshold", [](ModelOutputs& m) { m.scores[1] = 0.06f; }, 0},
        {"row 256", [](ModelOutputs& m) { m.points[0] = 256; }, 0},
        {"column -1", [](ModelOutputs& m) { m.points[3] = -1; }, 0},
        // Extra junctions with NaN or infinite values must neither vote nor write outside the grid.
        {"NaN score", [](ModelOutputs& m) { m.segment(10, 10, 10, 100); m.scores[4] = nan; }, 1},
        {"NaN displacement", [](ModelOutputs& m) {
             m.segment(10, 10, 10, 100);
             m.lineMap[(55 * 256 + 10) * 4 + 2] = nan;
         }, 1},
        {"infinite displacement", [](ModelOutputs& m) {
             m.segment(10, 10, 10, 100);
             m.lineMap[(55 * 256 + 10) * 4 + 1] = -inf;
         }, 1},
        {"huge displacement", [](ModelOutputs& m) {
             m.segment(10, 10, 10, 100);
             m.lineMap[(55 * 256 + 10) * 4 + 0] = 3e38f;
             m.lineMap[(55 * 256 + 10) * 4 + 2] = -3e38f;
         }, 1},
    };
    for (auto const& r : rows) {
        ModelOutputs m;
        m.rectangle(80, 60, 176, 196);
        r.spoil(m);
        EXPECT_EQ(decode(m).size(), r.quads) << r.what;
    }
    // Short segments (length at most 20) give nothing.
    ModelOutputs small;
    small.rectangle(100, 100, 120, 120);
    EXPECT_TRUE(decode(small).empty());
}

TEST(MvpModelQuads, BestScoreFirstAndTruncatedCorners) {
    ModelOutputs m;
    m.rectangle(80, 60, 176, 196);
    m.rectangle(2, 2, 60, 40);  // small and off centre: scores lower
    auto quads = decode(m);
    ASSERT_EQ(quads.size(), 2u);
    EXPECT_GT(quads[0].score, quads[1].score);
    EXPECT_EQ(quads[0].quad[0], Point(312, 175));
    EXPECT_EQ(quads[1].quad[0], Point(7, 5));  // 2 × 1000 / 256 = 7.8, 2 × 750 / 256 = 5.9
}

// The chain search checks for cancellation, so a cancelled search ends inside the decoding.
TEST(MvpModelQuads, ChainSearchChecksCancellation) {
    ModelOutputs m;
    m.rectangle(80, 60, 176, 196);
    int calls = 0;
    EXPECT_THROW(ql_mvp::modelQuads(m.points.data(), m.scores.data(), m.lineMap.data(), 1000, 750,
                                    [&] {
                                        ++calls;
                                        throw std::runtime_error("automatic fitting cancelled");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}
