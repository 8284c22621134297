// A band of a screen's content taken for the screen, on a drawn light tablet: desk, body 200,
// bezel 20 px, and a landscape on the screen, sky above a horizon and dark land below it.
#include <cmath>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detect/Bezel.hpp"
#include "detect/Content.hpp"
#include "Results.hpp"

using ql::Quad;
using P = cv::Point_<double>;

namespace {

Quad rect(double x0, double y0, double x1, double y1) { return {P(x0, y0), P(x1, y0), P(x1, y1), P(x0, y1)}; }

// A filled rectangle covers pixel centres x0 .. x1 - 1, so its edges lie half a pixel out. land:
// the colour below the horizon at y = 450; a grey line marks the screen's bottom edge.
cv::Mat tablet(cv::Scalar land = {40, 90, 30}) {
    cv::Mat bgr(1000, 800, CV_8UC3, cv::Scalar(110, 120, 130));
    cv::rectangle(bgr, cv::Rect(200, 100, 400, 800), cv::Scalar(200, 200, 200), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(220, 120, 360, 760), cv::Scalar(235, 190, 140), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(220, 450, 360, 430), land, cv::FILLED);
    cv::rectangle(bgr, cv::Rect(220, 878, 360, 2), cv::Scalar(120, 120, 120), cv::FILLED);
    cv::Mat noise(bgr.size(), CV_8UC3);
    cv::RNG(1).fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::add(bgr, noise, bgr);
    return bgr;
}

cv::Mat grey(cv::Mat const& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

Quad const kBody = rect(199.5, 99.5, 599.5, 899.5);
Quad const kScreen = rect(219.5, 119.5, 579.5, 879.5);
Quad const kLand = rect(219.5, 449.5, 579.5, 879.5);

// The largest distance between same corners, in pixels.
double gap(Quad const& a, Quad const& b) { return ql::cornerGap(a, b, 1); }

}  // namespace

// The land below the horizon shares the screen's sides but for the horizon: the screen in the
// body around it is the screen. Found a few pixels inside the screen's edges, as an edge stroke's
// inner contour is, it still is.
TEST(DetectContent, BandBelowAHorizonIsContentOfTheScreenInItsBody) {
    cv::Mat bgr = tablet();
    for (Quad band : {kLand, rect(223, 449.5, 576, 876)}) {
        auto q = ql::screenAroundBand(grey(bgr), bgr, band, kBody);
        ASSERT_TRUE(q);
        EXPECT_LE(gap(*q, kScreen), 1.5);
    }
    // The screen itself, and a band that shares only two of its sides, are no band of content.
    EXPECT_FALSE(ql::screenAroundBand(grey(bgr), bgr, kScreen, kBody));
    EXPECT_FALSE(ql::screenAroundBand(grey(bgr), bgr, rect(219.5, 449.5, 450, 879.5), kBody));
}

// Beyond the band's fourth side lies the body's own colour: that side is the screen's edge (a
// laptop's chin below it), however far on the screen found in the body reaches (here to a line
// across the body's colour).
TEST(DetectContent, BandBorderingTheBodysColourIsTheScreen) {
    cv::Mat bgr = tablet(cv::Scalar(205, 205, 205));
    Quad sky = rect(219.5, 119.5, 579.5, 449.5);
    ASSERT_TRUE(ql::screenWithin(grey(bgr), kBody));
    EXPECT_FALSE(ql::screenAroundBand(grey(bgr), bgr, sky, kBody));
    cv::Mat lit = tablet();
    auto q = ql::screenAroundBand(grey(lit), lit, sky, kBody);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
}

// With no outline around it, the band's neighbouring sides show the screen goes on: the bezel's
// colour runs on outside their lines past the band's corners, with the sky inside, up to the
// screen's top edge. The screen itself, a band across the screen's middle (sky above, land
// below), a band whose edge borders the bezel's colour, and a sheet on the desk have nothing past
// them.
TEST(DetectContent, ScreenPastABandAlongTheBezel) {
    cv::Mat bgr = tablet();
    auto past = [](cv::Mat const& image, Quad const& q) { return ql::screenPastBand(grey(image), image, q); };
    for (Quad band : {kLand, rect(219.5, 119.5, 579.5, 449.5)}) {
        auto q = past(bgr, band);
        ASSERT_TRUE(q);
        EXPECT_LE(gap(*q, kScreen), 2);
    }
    EXPECT_FALSE(past(bgr, kScreen));
    EXPECT_FALSE(past(bgr, rect(219.5, 300, 579.5, 600)));
    EXPECT_FALSE(past(tablet(cv::Scalar(205, 205, 205)), rect(219.5, 119.5, 579.5, 449.5)));
    cv::Mat desk(1000, 800, CV_8UC3, cv::Scalar(110, 120, 130));
    cv::rectangle(desk, cv::Rect(300, 300, 200, 300), cv::Scalar(240, 240, 240), cv::FILLED);
    EXPECT_FALSE(past(desk, rect(299.5, 299.5, 499.5, 599.5)));
    // A laptop's lid, its screen inside by an even bezel, over a deck of another colour: the
    // backdrop runs on past the lid's corners beside the deck, but the lid is the body.
    cv::Mat laptop = tablet();
    cv::rectangle(laptop, cv::Rect(200, 900, 400, 90), cv::Scalar(160, 160, 160), cv::FILLED);
    EXPECT_FALSE(past(laptop, kBody));
}

// A spreadsheet on a laptop's lid: a header row across the top of the screen, then the grid in
// an even margin of another tone. The tone blob of everything below the header shares three of
// the screen's sides; looked into on its own, its margin reads as a bezel round the grid. Set on
// the edge quad it is a bar of, it is that screen.
TEST(DetectContent, BarOfTheEdgeQuadsContentIsThatScreen) {
    cv::Mat bgr(800, 1000, CV_8UC3, cv::Scalar(110, 120, 130));
    cv::rectangle(bgr, cv::Rect(150, 150, 700, 500), cv::Scalar(40, 40, 40), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(170, 170, 660, 440), cv::Scalar(150, 150, 150), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(170, 195, 660, 415), cv::Scalar(230, 230, 230), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(200, 225, 600, 355), cv::Scalar(190, 190, 190), cv::FILLED);
    cv::Mat noise(bgr.size(), CV_8UC3);
    cv::RNG(1).fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::add(bgr, noise, bgr);
    Quad const screen = rect(169.5, 169.5, 829.5, 609.5), bar = rect(169.5, 194.5, 829.5, 609.5);
    double const diagonal = std::hypot(1000.0, 800.0);
    std::vector<ql::Result> found{results::result("tone", bar, 2), results::result("edge", screen, 1)};
    ql::setBarsOnScreen(found, diagonal);
    EXPECT_EQ(found[0].quad, screen);
    ql::Result answer = ql::arbitrateOnScreens(found, grey(bgr), std::nullopt, &bgr);
    EXPECT_LE(gap(answer.quad, screen), 1);

    // A blob inset on every side (a screen in its body), one sharing only two sides, and an edge
    // quad that is itself the smaller one stay where they are.
    for (Quad other : {rect(190, 190, 810, 590), rect(169.5, 300, 600, 609.5)}) {
        std::vector<ql::Result> r{results::result("tone", other, 2), results::result("edge", screen, 1)};
        ql::setBarsOnScreen(r, diagonal);
        EXPECT_EQ(r[0].quad, other);
    }
    std::vector<ql::Result> r{results::result("tone", screen, 2), results::result("edge", bar, 1)};
    ql::setBarsOnScreen(r, diagonal);
    EXPECT_EQ(r[0].quad, screen);
    EXPECT_EQ(r[1].quad, bar);
}
