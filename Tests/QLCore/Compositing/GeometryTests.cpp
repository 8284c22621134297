/*
 * Checks the geometry helpers from JSON input to mapped points: number coercion, four-corner
 * validation, 3 × 3 homographies and polygon area. Bad corners and singular matrices are expected
 * to throw QLError, and the tests compare its exact text. The process-wide numeric locale is the
 * one state a test changes, so that test has to put it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"

using namespace qlcore;
using nlohmann::json;

namespace {
// Turns the outcome of parseQuad into a string that tables can compare, with "" for accepted
// input. Exceptions other than QLError pass through and fail the test.
std::string quadError(const json& v) {
    try {
        parseQuad(v);
    } catch (const QLError& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(Num, CoercesNumbersBooleansAndWholeStrings) {
    struct Case { json value; std::optional<double> want; };
    const Case cases[] = {
        {3, 3.0}, {2.5, 2.5}, {true, 1.0}, {false, 0.0}, {"2.5", 2.5}, {"1e3", 1000.0}, {"-0x10", -16.0},
        {"+4", 4.0}, {" 2", std::nullopt}, {"2 ", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
        {nullptr, std::nullopt}, {json::array({1}), std::nullopt}, {json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(num(c.value), c.want) << c.value.dump();
    // Infinity and NaN survive coercion, so parseQuad has to reject them itself. NaN never equals
    // itself, hence isnan instead of a table row.
    EXPECT_TRUE(std::isinf(*num(json("inf"))));
    EXPECT_TRUE(std::isnan(*num(json("nan"))));
    EXPECT_TRUE(std::isinf(*num(json("1e999"))));
    EXPECT_EQ(num(static_cast<const json*>(nullptr)), std::nullopt);
}

TEST(Num, IgnoresTheProcessLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);  // restored below
    // Copied because a later setlocale call may overwrite the string behind the returned pointer.
    std::string saved = old ? old : "C";
    // A failed setlocale leaves the locale unchanged, so skipping here needs no restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no comma-decimal locale installed";
    EXPECT_EQ(num(json("2.5")), 2.5);
    EXPECT_EQ(num(json("2,5")), std::nullopt);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ParseQuad, ValidatesShapeCountAndFiniteness) {
    const json square = json::parse("[[0,0],[10,0],[10,10],[0,10]]");
    Quad q = parseQuad(square);
    EXPECT_EQ(q[2], (Point{10, 10}));
    EXPECT_EQ(parseQuad(json::parse(R"([["1","2"],[3,4],[5,6],[7,8]])"))[0], (Point{1, 2}));
    EXPECT_EQ(quadError(json::parse("[[10,10],[0,0],[10,0],[0,10]]")), "");  // crossed passes

    struct Case { const char* body; const char* want; };
    // An empty list has no malformed pair and so reaches the count message. "nan" and "1e999"
    // coerce to numbers, pass as pairs and fail on finiteness.
    const Case cases[] = {
        {"[[0,0],[10,0],[10,10],[0,10],[5,5]]", "corners must be four points, got 5"},
        {"[]", "corners must be four points, got 0"},
        {"[[0,0],[10,0],[10,10]]", "corners must be four points, got 3"},
        {"[[0,0],[10,0],[10,10],[0]]", "corners must be four [x, y] pairs"},
        {"\"0,0,1,1\"", "corners must be four [x, y] pairs"},
        {"null", "corners must be four [x, y] pairs"},
        {"[[0,0],[1,0],[1,1],[0,1],[2]]", "corners must be four [x, y] pairs"},  // pairs checked before count
        {"[[\"nan\",0],[10,0],[10,10],[0,10]]", "corners contain a non-finite value"},
        {"[[\"1e999\",0],[10,0],[10,10],[0,10]]", "corners contain a non-finite value"},
    };
    for (const auto& c : cases) EXPECT_EQ(quadError(json::parse(c.body)), c.want) << c.body;
}

TEST(Homography, PerspectiveTransformInverseAndTranslate) {
    Homography h = perspectiveTransform({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 0}, {2, 0}, {2, 2}, {0, 2}});
    const Homography want{2, 0, 0, 0, 2, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(h[i], want[i], 1e-12);

    // The target's opposite sides differ, (37, 3) against (37, 5), so no affine map fits and the
    // perspective terms must be solved too.
    std::vector<Point> src{{0, 0}, {20, 0}, {20, 10}, {0, 10}}, dst{{3, 4}, {40, 7}, {38, 30}, {1, 25}};
    Homography g = perspectiveTransform(src, dst);
    for (int i = 0; i < 4; ++i) {
        Point p = applyH(g, src[i][0], src[i][1]);
        EXPECT_NEAR(p[0], dst[i][0], 1e-9);
        EXPECT_NEAR(p[1], dst[i][1], 1e-9);
        Point back = applyH(inv3(g), dst[i][0], dst[i][1]);
        EXPECT_NEAR(back[0], src[i][0], 1e-9);
    }

    const Homography id{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(inv3(id), id);
    EXPECT_EQ(mul3(g, id), g);
    // The offset is subtracted before scaling: x = 11 gives (11 - 10) * 2 = 2.
    Homography t = translate(id, 10, 20, 2);
    EXPECT_EQ(applyH(t, 10, 20), (Point{0, 0}));
    EXPECT_EQ(applyH(t, 11, 20), (Point{2, 0}));
}

TEST(Homography, SingularInputsThrowTheirMessages) {
    try {
        perspectiveTransform({{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
        // Without this, a call that throws nothing would pass.
        FAIL();
    } catch (const QLError& e) {
        EXPECT_STREQ(e.what(), "singular system");
    }
    try {
        // The zero middle row makes the determinant 0.
        inv3({1, 2, 3, 0, 0, 0, 4, 5, 6});
        FAIL();
    } catch (const QLError& e) {
        EXPECT_STREQ(e.what(), "singular matrix");
    }
}

TEST(Shoelace, AreaInEitherWindingAndDegenerateCases) {
    EXPECT_EQ(shoelace(std::vector<Point>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 100);
    // Reversed order makes the cross products sum to -200 instead of 200, so the area must drop
    // the sign after halving.
    EXPECT_EQ(shoelace(std::vector<Point>{{0, 10}, {10, 10}, {10, 0}, {0, 0}}), 100);
    EXPECT_EQ(shoelace(std::vector<Point>{}), 0);
    EXPECT_EQ(shoelace(std::vector<Point>{{3, 4}}), 0);
}
