/*
 * Checks the two steps from a requested size to an output image: outputEdge turns a JSON value
 * into a whole number from 0 to 16384 or throws one fixed error, and fitOutput shrinks an image so
 * that its longer side fits that edge.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Output.hpp"

using namespace qlcore;
using nlohmann::json;

TEST(OutputEdge, AcceptsWholeNumbersInRange) {
    const std::pair<json, std::int64_t> cases[] = {{0, 0}, {1, 1}, {2048.0, 2048}, {16384, 16384}, {json(16384u), 16384}};
    for (const auto& [value, want] : cases) EXPECT_EQ(outputEdge(&value), want) << value.dump();
}

TEST(OutputEdge, RefusesEverythingElse) {
    // The nullptr here becomes a JSON null, a value that is present but unusable; the call after
    // the loop passes a null pointer, meaning no value at all.
    const json cases[] = {16385, -1, 1024.5, true, false, "1024", nullptr, json::array({1}),
                          std::numeric_limits<double>::infinity(), std::nan(""), 1e300, json(1u << 31)};
    for (const json& value : cases) {
        try {
            outputEdge(&value);
            ADD_FAILURE() << value.dump() << " accepted";
        } catch (const QLError& e) {
            EXPECT_EQ(e, QLError::message("Choose a valid output size.")) << value.dump();
        }
    }
    EXPECT_THROW(outputEdge(nullptr), QLError);
}

TEST(FitOutput, SizesAndNeverEnlarges) {
    const struct { std::int64_t w, h, edge, wantW, wantH; } cases[] = {
        {4000, 3000, 1000, 1000, 750},
        {3000, 4000, 1000, 750, 1000},
        {3001, 100, 1000, 999, 33},   // 1000/3001 × 3001 falls just below 1000 and is truncated
        {4000, 10, 100, 100, 1},      // a side that would be 0 is 1
        {4000, 3000, 4000, 4000, 3000},
        {4000, 3000, 5000, 4000, 3000},
    };
    for (const auto& c : cases) {
        RGBAImage img(c.w, c.h, 10);
        // The comparison below is of shared pointers, so the result must carry this very object,
        // not an equal copy.
        img.colorSpace = std::make_shared<const ColorSpace>(ColorSpace{"other", {1, 2, 3}});
        RGBAImage out = fitOutput(img, c.edge);
        EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h << " at " << c.edge;
        EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " at " << c.edge;
        EXPECT_EQ(out.colorSpace, img.colorSpace);
        // When the edge is at least the longer side, nothing is resampled and the pixels stay
        // shared.
        if (c.wantW == c.w) {
            EXPECT_TRUE(out.sharesPixelsWith(img));
        }
    }
}
