// Which clicks in the title band move the window, and what the page may tell it.
#include <gtest/gtest.h>

#include "Quillory/TitleBand.hpp"

using namespace quillory;

namespace {

// titleBandTakes gets a point, the view's size and the page's rectangles. True means a press there
// moves the window, false leaves it to the page.
TEST(TitleBand, HitTesting) {
    // Rectangles are x, y, width, height and half-open. The first covers x from 10 up to 130 and y
    // from 8 up to 40, so (129.9, 39.9) is the page's while (130, 20) and (60, 40) drag.
    const std::vector<BandRect> rects = {{10, 8, 120, 32}, {300, 0, 50, 48}};
    struct Case {
        double x, y;
        bool takes;
        const char* why;
    } cases[] = {
        {500, 47, true, "bottom row of the band drags"},
        {500, 48, false, "first row below the band is the page's"},
        {500, 47.9, true, "fractions below 48 still drag"},
        {0, 0, true, "top-left corner"},
        {-1, 10, false, "left of the view"},
        {1200, 10, false, "at the view's right edge"},
        {10, 8, false, "a rectangle's top-left corner belongs to it"},
        {129.9, 39.9, false, "just inside its far corner"},
        {130, 20, true, "its right edge does not"},
        {60, 40, true, "nor its bottom edge"},
        {9.9, 20, true, "just left of it"},
        {320, 47, false, "a rectangle reaching the band's bottom"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(titleBandTakes(c.x, c.y, 1200, 800, rects), c.takes) << c.why;
    }
    EXPECT_TRUE(titleBandTakes(20, 20, 1200, 800, {})) << "before the page reports, the whole band drags";
}

TEST(TitleBand, ChromeMessages) {
    using nlohmann::json;
    // An entry without exactly four elements is dropped and the others are kept: [1, 2, 3]
    // vanishes here, and so do the five numbers below.
    auto parsed = parseChromeRects(json::parse(R"({"rects": [[10, 8, 120, 32], [1, 2, 3]]})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (std::vector<BandRect>{{10, 8, 120, 32}}));
    EXPECT_EQ(parseChromeRects(json::parse(R"({"rects": [[0.5, 1, 2, 3], [4, 5, 6, 7, 8]]})")),
              (std::vector<BandRect>{{0.5, 1, 2, 3}}));
    // An empty list is a valid report and differs from nullopt, which means the message is
    // ignored.
    EXPECT_EQ(parseChromeRects(json::parse(R"({"rects": []})")), std::vector<BandRect>{});

    // An entry that is no array, or that holds something other than numbers, discards the whole
    // message, even beside a good entry.
    for (const char* ignored : {R"({"rects": "x"})", R"({"rect": []})", R"([[1, 2, 3, 4]])",
                                R"({"rects": [[1, 2, 3, "4"]]})", R"({"rects": [[1, 2, 3, true]]})",
                                R"({"rects": [[1, 2, 3, 4], 5]})", R"({"rects": [[1, 2, 3, null]]})"}) {
        EXPECT_EQ(parseChromeRects(json::parse(ignored)), std::nullopt) << ignored;
    }
}

TEST(TitleBand, DoubleClickAndButtons) {
    // An unset preference and a name without an action of its own, such as "lower", both fall back
    // to zoom.
    EXPECT_EQ(doubleClickAction(std::nullopt), DoubleClickAction::zoom);
    EXPECT_EQ(doubleClickAction("toggle-maximize"), DoubleClickAction::zoom);
    EXPECT_EQ(doubleClickAction("lower"), DoubleClickAction::zoom);
    EXPECT_EQ(doubleClickAction("minimize"), DoubleClickAction::minimize);
    EXPECT_EQ(doubleClickAction("none"), DoubleClickAction::none);

    // Left margin plus index times spacing: the third button sits at 17 + 2 * 23 = 63.
    EXPECT_EQ(trafficLightX(0, 17, 23), 17);
    EXPECT_EQ(trafficLightX(1, 17, 23), 40);
    EXPECT_EQ(trafficLightX(2, 17, 23), 63);
    // The button is centred in the band: (48 - 14) / 2 = 17.
    EXPECT_EQ(trafficLightY(48, 14), 17);
    EXPECT_EQ(trafficLightY(48, 13), 18) << "17.5 rounds away from zero";
}

}  // namespace
