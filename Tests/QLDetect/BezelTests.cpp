// The screen set inside a body a detector took, and a screen's header bar taken in, on a drawn
// light phone: desk 120, body 215, bezel 20 px, screen 240 with a 70 px header bar of 200.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detect/Bezel.hpp"
#include "Results.hpp"
#include "Scenes.hpp"

using ql::Quad;
using results::result;
using P = cv::Point_<double>;

namespace {

Quad rect(double x0, double y0, double x1, double y1) { return {P(x0, y0), P(x1, y0), P(x1, y1), P(x0, y1)}; }

// A filled rectangle covers pixel centres x0 .. x1 - 1, so its edges lie half a pixel out. sheen:
// how much lighter the body grows from its top to its bottom, its middle at body.
cv::Mat phone(double bar = 200, double body = 215, double above = 120, double topBezel = -1, double sheen = 0) {
    cv::Mat g(1000, 800, CV_8U, cv::Scalar(120));
    cv::rectangle(g, cv::Rect(0, 0, 800, 100), cv::Scalar(above), cv::FILLED);
    for (int y = 100; y < 900; ++y)
        cv::rectangle(g, cv::Rect(200, y, 400, 1), cv::Scalar(body + sheen * (y - 499.5) / 800), cv::FILLED);
    if (topBezel >= 0) cv::rectangle(g, cv::Rect(200, 100, 400, 20), cv::Scalar(topBezel), cv::FILLED);
    cv::rectangle(g, cv::Rect(220, 120, 360, 760), cv::Scalar(240), cv::FILLED);
    cv::rectangle(g, cv::Rect(220, 120, 360, 70), cv::Scalar(bar), cv::FILLED);
    cv::Mat noise(g.size(), CV_8U);
    cv::RNG(1).fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::add(g, noise, g);
    return g;
}

// A drawn photo: the desk of 120, the rectangles filled in order, the sensor's noise over it.
cv::Mat drawn(std::vector<std::pair<cv::Rect, double>> const& fills, int seed) {
    cv::Mat g(1000, 800, CV_8U, cv::Scalar(120));
    for (auto const& [r, tone] : fills) cv::rectangle(g, r, cv::Scalar(tone), cv::FILLED);
    cv::Mat noise(g.size(), CV_16S);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::add(g, noise, g, cv::noArray(), CV_8U);
    return g;
}

Quad const kBody = rect(199.5, 99.5, 599.5, 899.5);
Quad const kScreen = rect(219.5, 119.5, 579.5, 879.5);
Quad const kBelowBar = rect(219.5, 189.5, 579.5, 879.5);

double gap(Quad const& a, Quad const& b) {
    double m = 0;
    for (int k = 0; k < 4; ++k) m = std::max(m, ql::dist(a[k], b[k]));
    return m;
}

}  // namespace

TEST(DetectBezel, HeaderBarTakenIn) {
    cv::Mat g = phone();
    auto q = ql::withHeader(g, kBelowBar);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
    // The screen itself, and content whose top band is the bezel's own tone, have no bar.
    EXPECT_FALSE(ql::withHeader(g, kScreen));
    EXPECT_FALSE(ql::withHeader(phone(215), kBelowBar));
}

// Above the phone the backdrop has the body's grey, so no edge runs a bezel beyond the bar; the
// bezel's tone across the band still marks the bar as the screen's top.
TEST(DetectBezel, HeaderBarBelowAHiddenEdge) {
    auto q = ql::withHeader(phone(200, 215, 215), kBelowBar);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
    // A bar with the backdrop, not a bezel, above it is no screen's top.
    cv::Mat g = phone(200, 215, 215);
    cv::rectangle(g, cv::Rect(0, 0, 800, 120), cv::Scalar(170), cv::FILLED);
    EXPECT_FALSE(ql::withHeader(g, kBelowBar));
}

// A sheen shades the body darker toward its top, and above it the backdrop has the body's grey:
// the top bezel is darker than the sides' middle, yet as dark as the sides beside it, so the
// screen itself has no bar there; a bar below the bezel still is one.
TEST(DetectBezel, NoHeaderBarInABezelShadedByASheen) {
    cv::Mat g = phone(200, 215, 215, -1, 14);
    EXPECT_FALSE(ql::withHeader(g, kScreen));
    auto q = ql::withHeader(g, kBelowBar);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
}

// A phone tilted back: its top bezel is half the sides' width, yet the device's edge above the
// bar is still the bezel's.
TEST(DetectBezel, HeaderBarBelowANarrowTopBezel) {
    cv::Mat g = phone();
    cv::rectangle(g, cv::Rect(0, 0, 800, 109), cv::Scalar(120), cv::FILLED);
    auto q = ql::withHeader(g, kBelowBar);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
}

// The screen itself, its top bezel lit by the screen beside it (200 against the sides' 215), the
// backdrop above of the body's grey: the band above is as deep as the side bezels are wide and
// ends where they end, so it is the top bezel, not a bar.
TEST(DetectBezel, NoHeaderBarInATopBezelLitByTheScreen) {
    EXPECT_FALSE(ql::withHeader(phone(240, 215, 215, 200), kScreen));
}

// A tinted bar of the bezel's grey (215.5 against 215) shows no bar in grey; in every colour plane
// it does, or in two when it has the bezel's value in the third. A bar of that grey in every plane
// is still content, and so is one only two planes tell from the bezel above a dark screen.
TEST(DetectBezel, HeaderBarOfTheBezelsGreyTakenInByItsColour) {
    struct Row {
        cv::Scalar tint;
        bool darkScreen;
        bool found;
    } const rows[] = {
        {cv::Scalar(245, 205, 225), false, true},
        {cv::Scalar(235, 215, 195), false, true},
        {cv::Scalar(245, 205, 225), true, true},
        {cv::Scalar(235, 215, 195), true, false},
    };
    for (auto const& row : rows) {
        cv::Mat bgr;
        cv::cvtColor(phone(215), bgr, cv::COLOR_GRAY2BGR);
        std::vector<cv::Mat> planes;
        cv::split(bgr, planes);
        EXPECT_FALSE(ql::withHeader(planes[1], kBelowBar, &planes));
        if (row.darkScreen) cv::rectangle(bgr, cv::Rect(220, 190, 360, 690), cv::Scalar(30, 30, 30), cv::FILLED);
        cv::rectangle(bgr, cv::Rect(220, 120, 360, 70), row.tint, cv::FILLED);
        cv::Mat g;
        cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
        cv::split(bgr, planes);
        EXPECT_FALSE(ql::withHeader(g, kBelowBar));
        auto q = ql::withHeader(g, kBelowBar, &planes);
        ASSERT_EQ(q.has_value(), row.found) << row.tint << row.darkScreen;
        if (q) {
            EXPECT_LE(gap(*q, kScreen), 1.5);
        }
    }
}

TEST(DetectBezel, ScreenInsideItsBody) {
    cv::Mat g = phone();
    auto q = ql::screenWithin(g, kBody);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
    // A screen's content is no bezel: the bar is 70 px deep at the top and nothing lines the sides.
    EXPECT_FALSE(ql::screenWithin(g, kScreen));
}

// A glare lights the body's top right, so the top and right bezels are lighter along most of
// their length than the other two: their medians lie apart, their darker quartiles do not. The
// strict lookup (the starting fits') takes no such ring; the one-shot's does, though not as
// surely: no screen in its body. A bottom bezel of another tone all along is no ring, glare or
// not; nor is a screen's picture whose light top band has a patch of the page's grey in it, the
// page inset like a bezel below it.
TEST(DetectBezel, ScreenInsideABodyUnderAGlare) {
    cv::Mat lit = phone();
    cv::Mat glare = lit(cv::Rect(350, 100, 250, 460));
    cv::add(glare, cv::Scalar(25), glare);
    EXPECT_FALSE(ql::screenWithin(lit, kBody));
    EXPECT_FALSE(ql::screenWithin(lit, kBody, true));
    bool inBody = true;
    auto q = ql::settled(lit, kBody, &inBody, nullptr, false, true);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
    EXPECT_FALSE(inBody);
    cv::Mat chin = lit.clone();
    cv::rectangle(chin, cv::Rect(200, 880, 400, 20), cv::Scalar(180), cv::FILLED);
    EXPECT_FALSE(ql::settled(chin, kBody, nullptr, nullptr, false, true));
    cv::Mat page = drawn({{cv::Rect(200, 100, 400, 800), 30},
                          {cv::Rect(220, 120, 360, 760), 147},
                          {cv::Rect(220, 120, 360, 36), 244},
                          {cv::Rect(360, 120, 80, 36), 147},
                          {cv::Rect(256, 156, 288, 688), 90}},
                         6);
    EXPECT_FALSE(ql::settled(page, kScreen, nullptr, nullptr, false, true));
    // A dark screen running to the body's right edge shows no line there: under a glare that side
    // takes no bezel's width from its neighbours.
    cv::Mat dark = drawn({{cv::Rect(200, 100, 400, 800), 25}, {cv::Rect(214, 114, 386, 772), 12}}, 7);
    cv::Mat over = dark(cv::Rect(350, 100, 250, 460));
    cv::add(over, cv::Scalar(25), over);
    auto d = ql::settled(dark, kBody, nullptr, nullptr, false, true);
    EXPECT_TRUE(!d || gap(*d, rect(213.5, 113.5, 599.5, 885.5)) <= 1.5);
}

// A notch of the bezel's tone across the middle of the screen's top (140 of its 360 px, 30 deep):
// the middle of the top side sees the notch's edge, its two ends the screen's.
TEST(DetectBezel, ScreenInsideABodyWithANotch) {
    cv::Mat g = phone(240);
    cv::rectangle(g, cv::Rect(330, 120, 140, 30), cv::Scalar(215), cv::FILLED);
    auto middle = ql::screenWithin(g, kBody);
    EXPECT_TRUE(!middle || gap(*middle, kScreen) > 10);
    auto q = ql::screenWithin(g, kBody, true);
    ASSERT_TRUE(q);
    EXPECT_LE(gap(*q, kScreen), 1.5);
    auto s = ql::settled(g, kBody, nullptr, nullptr, true);
    ASSERT_TRUE(s);
    EXPECT_LE(gap(*s, kScreen), 1.5);
    // Without a notch the ends find the screen the middles do; on the screen itself, nothing.
    auto plain = ql::screenWithin(phone(240), kBody, true);
    ASSERT_TRUE(plain);
    EXPECT_LE(gap(*plain, kScreen), 1.5);
    EXPECT_FALSE(ql::screenWithin(g, kScreen, true));
}

// A page of text in a light phone: the bezel and the page share a grey, so the screen's left edge
// shows no line, and a header, a scroll bar and a footer of 240 mark the other three. The text's
// lines start 24 px in: along the left side they make a line broken into many pieces, the
// content's, and that side counts as unseen.
TEST(DetectBezel, TextMarginIsNoScreenEdge) {
    std::vector<std::pair<cv::Rect, double>> page{{cv::Rect(200, 100, 400, 800), 215},
                                                  {cv::Rect(220, 120, 360, 60), 240},
                                                  {cv::Rect(566, 120, 14, 760), 240},
                                                  {cv::Rect(220, 840, 360, 40), 240}};
    for (int y = 190, k = 0; y + 14 < 840; y += 24, ++k) page.push_back({cv::Rect(244, y, 120 + 37 * (k % 5), 14), 100});
    cv::Mat g = drawn(page, 5);
    for (bool ends : {false, true}) {
        auto q = ql::screenWithin(g, kBody, ends);
        ASSERT_TRUE(q) << ends;
        EXPECT_LE(gap(*q, kScreen), 1.5) << ends;
    }
}

TEST(DetectBezel, SettledOnTheScreen) {
    cv::Mat g = phone();
    for (Quad const& q : {kBody, kBelowBar}) {
        auto s = ql::settled(g, q);
        ASSERT_TRUE(s);
        EXPECT_LE(gap(*s, kScreen), 1.5);
    }
    EXPECT_FALSE(ql::settled(g, kScreen));
    bool inBody = false;
    ASSERT_TRUE(ql::settled(g, kBody, &inBody));
    EXPECT_TRUE(inBody);
    // A shadow across the middle of the bottom bezel leaves no ring there; the ends still show it,
    // though not as surely: the screen moves the body's quad, and counts as no screen in its body.
    cv::Mat shaded = phone(240);
    cv::rectangle(shaded, cv::Rect(300, 880, 200, 20), cv::Scalar(150), cv::FILLED);
    ASSERT_FALSE(ql::screenWithin(shaded, kBody));
    auto s = ql::settled(shaded, kBody, &inBody);
    ASSERT_TRUE(s);
    EXPECT_LE(gap(*s, kScreen), 1.5);
    EXPECT_FALSE(inBody);
    // A quad stopping short of the screen's bottom, no bar there, is set on the screen the body
    // shows by its even bezel; not on the one only the ends show.
    Quad const shortOfBottom = rect(219.5, 119.5, 579.5, 829.5);
    for (auto const& [photo, setOn] : {std::pair{g, true}, std::pair{shaded, false}}) {
        ASSERT_FALSE(ql::settled(photo, shortOfBottom));
        ql::Result r = ql::arbitrateOnScreens({result("tone", shortOfBottom, 2), result("edge", kBody, 1)}, photo,
                                              std::nullopt);
        EXPECT_EQ(r.method, "tone");
        if (setOn)
            EXPECT_LE(gap(r.quad, kScreen), 1.5);
        else
            EXPECT_EQ(r.quad, shortOfBottom);
    }
}

// The body's rounded corners measure better than the content below the bar, so the arbitration
// alone takes the body; set on their screens, the two agree on it.
TEST(DetectBezel, ArbitrationOnScreens) {
    cv::Mat g = phone();
    std::optional<cv::Point_<double>> const noClick;
    std::vector<ql::Result> bodyAndContent{result("tone", kBelowBar, 1), result("edge", kBody, 2)};
    ASSERT_EQ(ql::arbitrate(bodyAndContent, g.size(), noClick).quad, kBody);
    ql::Result settled = ql::arbitrateOnScreens(bodyAndContent, g, noClick);
    EXPECT_LE(gap(settled.quad, kScreen), 1.5);
    EXPECT_EQ(settled.json.find("corners")->dump(), ql::quadJ(settled.quad).dump());
    EXPECT_TRUE(settled.json.find("agreement")->find("agree")->b);

    // A pick that is no body (the phone and its shadow below, sharing three of the body's sides)
    // gives way to the screen another detector's body is set on.
    std::vector<ql::Result> shadowAndBody{result("tone", kBody, 2), result("edge", rect(199.5, 99.5, 599.5, 929.5), 1)};
    ASSERT_EQ(ql::arbitrate(shadowAndBody, g.size(), noClick).method, "edge");
    ql::Result screen = ql::arbitrateOnScreens(shadowAndBody, g, noClick);
    EXPECT_EQ(screen.method, "tone");
    EXPECT_LE(gap(screen.quad, kScreen), 1.5);

    // A pick already on the screen keeps the arbitration's answer whole, its peers as they were.
    std::vector<ql::Result> screenAndBody{result("tone", kScreen, 1), result("edge", kBody, 1)};
    EXPECT_EQ(ql::arbitrateOnScreens(screenAndBody, g, noClick).json.dump(),
              ql::arbitrate(screenAndBody, g.size(), noClick).json.dump());
}

// A header bar of the side bezels' grey, below a top bezel the body's sheen has shaded: the bar
// still stands out from the top bezel it meets, and the body's even bezel shows the same screen.
TEST(DetectBezel, ContentBelowABarTakesTheScreenInItsBody) {
    cv::Mat g = phone(213, 215, 120, 205);
    std::optional<cv::Point_<double>> const noClick;
    auto below = ql::settled(g, kBelowBar);
    ASSERT_TRUE(below);
    ASSERT_LE(gap(*below, kScreen), 1.5);
    auto inBody = ql::settled(g, kBody);
    ASSERT_TRUE(inBody);
    ASSERT_LE(gap(*inBody, kScreen), 1.5);

    std::vector<ql::Result> contentAndBody{result("tone", kBelowBar, 2), result("edge", kBody, 1)};
    ql::Result r = ql::arbitrateOnScreens(contentAndBody, g, noClick);
    EXPECT_EQ(r.method, "tone");
    EXPECT_LE(gap(r.quad, kScreen), 1.5);
    EXPECT_TRUE(r.json.find("agreement")->find("agree")->b);

    // A quad reaching past the screen's edge into the bezel along one side takes that bezel in:
    // it is the screen the body shows too. One reaching past the body is left as it was.
    Quad intoBezel = rect(219.5, 109.5, 579.5, 879.5);
    ASSERT_FALSE(ql::settled(g, intoBezel));
    ql::Result bezel = ql::arbitrateOnScreens({result("tone", intoBezel, 2), result("edge", kBody, 1)}, g, noClick);
    EXPECT_LE(gap(bezel.quad, kScreen), 1.5);
    Quad pastBody = rect(219.5, 89.5, 579.5, 879.5);
    ASSERT_FALSE(ql::settled(g, pastBody));
    ql::Result beyond = ql::arbitrateOnScreens({result("tone", pastBody, 2), result("edge", kBody, 1)}, g, noClick);
    EXPECT_EQ(beyond.quad, pastBody);
}

// A light screen's band can take in the light bezel beside it and stop at the header bar: no
// content below a bar, and the arbitration prefers it to the screen in the body. Another
// detector's quad on that screen seconds the body's; alone, the body's screen does not outweigh it.
TEST(DetectBezel, ScreenInItsBodySecondedByAnotherDetector) {
    cv::Mat g = phone();
    std::optional<cv::Point_<double>> const noClick;
    Quad bezelAndContent = rect(209.5, 189.5, 589.5, 889.5);
    ASSERT_FALSE(ql::settled(g, bezelAndContent));
    std::vector<ql::Result> alone{result("tone", bezelAndContent, 2), result("edge", kBody, 2)};
    EXPECT_EQ(ql::arbitrateOnScreens(alone, g, noClick).quad, bezelAndContent);
    std::vector<ql::Result> seconded = alone;
    seconded.push_back(result("saturation", rect(220, 120, 579, 879), 2));
    ql::Result r = ql::arbitrateOnScreens(seconded, g, noClick);
    EXPECT_LE(gap(r.quad, kScreen), 1.5);
    EXPECT_FALSE(r.json.find("abstained")->b);
}

// Two detectors agreeing on a sharp-cornered sheet on the desk give way to a round-cornered body
// apart from it whose even bezel shows its screen; beside a body whose corners are sharp too, or
// a sheet that lies in a larger outline, they stand.
TEST(DetectBezel, ScreenInARoundBodyOutweighsASheetTwoDetectorsAgreeOn) {
    cv::Mat g = phone();
    cv::rectangle(g, cv::Rect(630, 150, 150, 300), cv::Scalar(60), cv::FILLED);
    std::optional<cv::Point_<double>> const noClick;
    Quad const sheet = rect(629.5, 149.5, 779.5, 449.5);
    struct Row {
        char const* what;
        double bodyFrac, sheetFrac;
        bool sheetInOutline, screen;
    } const rows[] = {
        {"a round body", 0.1, 0.02, false, true},
        {"a body with a sheet's corners", 0.03, 0.02, false, false},
        {"a sheet with round corners", 0.1, 0.06, false, false},
        {"a sheet in an outline", 0.1, 0.02, true, false},
    };
    for (auto const& row : rows) {
        ql::Result tone = result("tone", sheet, 2), edge = result("edge", sheet, 2), body = result("saturation", kBody, 2);
        tone.radius.frac_of_width = edge.radius.frac_of_width = row.sheetFrac;
        edge.inOutline = row.sheetInOutline;
        body.radius.frac_of_width = row.bodyFrac;
        ql::Result r = ql::arbitrateOnScreens({tone, edge, body}, g, noClick);
        if (row.screen) {
            EXPECT_LE(gap(r.quad, kScreen), 1.5) << row.what;
            EXPECT_FALSE(r.json.find("abstained")->b) << row.what;
            // The answer says the others found the sheet, not that it was the only find.
            ql::J const* agreement = r.json.find("agreement");
            ASSERT_TRUE(agreement) << row.what;
            EXPECT_TRUE(agreement->find("both_found")->b) << row.what;
            EXPECT_EQ(r.json.find("other")->arr.size(), 2u) << row.what;
        } else {
            EXPECT_EQ(r.quad, sheet) << row.what;
        }
    }
}

// Set on the screen, the answer's corner radius is the screen's, not the body's the detector
// measured: a dark screen rounded at 24 px in a light body rounded at 50, and square screen
// corners in a square body.
TEST(DetectBezel, RadiusOfTheScreenSetInItsBody) {
    std::optional<cv::Point_<double>> const noClick;
    scenes::Scene rounded = scenes::phone(24);
    cv::Mat g;
    cv::cvtColor(rounded.bgr, g, cv::COLOR_BGR2GRAY);
    ql::Result body = result("edge", rect(329.5, 149.5, 670.5, 600.5), 2);
    body.radius.photo_px = 50;
    ql::Result r = ql::arbitrateOnScreens({body}, g, noClick);
    EXPECT_LE(gap(r.quad, rect(349.5, 169.5, 650.5, 580.5)), 1.5);
    EXPECT_NEAR(r.radius.photo_px, 24, 2);
    EXPECT_TRUE(r.radius.confident);
    EXPECT_EQ(r.json.find("corner_radius")->dump(), r.radius.json().dump());

    ql::Result square = ql::arbitrateOnScreens({result("edge", kBody, 2)}, phone(), noClick);
    EXPECT_LE(gap(square.quad, kScreen), 1.5);
    EXPECT_LT(square.radius.photo_px, 4);  // the edges' own pixels, against the body's 10
}

// A dark screen in a dark body: a 12 px bezel of 23 around a screen of 17, under noise as
// strong as the step, and a status bar of the bezel's own tone along the top, which leaves that
// side no line; the sides meeting it give its width. With the bottom hidden too, nothing.
TEST(DetectBezel, FaintBezelWithOneSideUnseen) {
    for (bool bottomHidden : {false, true}) {
        cv::Mat g(1000, 800, CV_8U, cv::Scalar(120));
        cv::rectangle(g, cv::Rect(200, 100, 400, 800), cv::Scalar(23), cv::FILLED);
        cv::rectangle(g, cv::Rect(212, 112, 376, 776), cv::Scalar(17), cv::FILLED);
        cv::rectangle(g, cv::Rect(212, 112, 376, 90), cv::Scalar(23), cv::FILLED);
        if (bottomHidden) cv::rectangle(g, cv::Rect(212, 798, 376, 90), cv::Scalar(23), cv::FILLED);
        cv::Mat noise(g.size(), CV_16S);
        cv::RNG(2).fill(noise, cv::RNG::NORMAL, 0, 3);
        cv::add(g, noise, g, cv::noArray(), CV_8U);
        auto q = ql::screenWithin(g, kBody);
        if (bottomHidden) {
            EXPECT_FALSE(q);
            continue;
        }
        ASSERT_TRUE(q);
        EXPECT_LE(gap(*q, rect(211.5, 111.5, 587.5, 887.5)), 1.5);
    }
}

// A screen with sharp corners, found by one detector alone: its bezel running around it to the
// body's edge corroborates it. A sheet on a plain desk, or a screen whose ring is no even bezel
// (two sides' past any bezel's width, or one of another tone), has none, and the answer abstains.
TEST(DetectBezel, BodySeenAroundASharpCorneredScreen) {
    std::optional<cv::Point_<double>> const noClick;
    auto body = ql::bodyAround(phone(), kScreen);
    ASSERT_TRUE(body);
    EXPECT_LE(gap(*body, kBody), 1.5);
    EXPECT_FALSE(ql::bodyAround(phone(), kBody));

    cv::Mat sheet(1000, 800, CV_8U, cv::Scalar(120));
    cv::rectangle(sheet, cv::Rect(220, 120, 360, 760), cv::Scalar(240), cv::FILLED);
    cv::Mat wide = phone(), toned = phone();
    cv::rectangle(wide, cv::Rect(600, 100, 60, 860), cv::Scalar(215), cv::FILLED);
    cv::rectangle(wide, cv::Rect(200, 900, 400, 60), cv::Scalar(215), cv::FILLED);
    cv::rectangle(toned, cv::Rect(200, 880, 400, 20), cv::Scalar(150), cv::FILLED);
    struct Row {
        char const* what;
        cv::Mat image;
        bool abstained;
    } const rows[] = {
        {"a screen in its body", phone(), false},
        {"a sheet on the desk", sheet, true},
        {"two sides' rings wider than a bezel", wide, true},
        {"one side's ring of another tone", toned, true},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrateOnScreens({result("edge", kScreen, 0)}, row.image, noClick);
        EXPECT_EQ(r.quad, kScreen) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
    }
}

// The outline takes in the device's side of 170 seen beyond the face along the bottom and right
// in perspective, and a polished rim of 250 round the face. The first line in on those sides is
// the face's edge; the bezel, of one tone and even, lies between it and the next.
TEST(DetectBezel, ScreenInsideABodyWithARimOrItsSide) {
    struct Row {
        char const* what;
        int rim, side;
    } const rows[] = {{"the side", 0, 14}, {"a rim and the side", 6, 14}};
    for (auto const& row : rows) {
        cv::Mat g(1000, 800, CV_8U, cv::Scalar(120));
        int r = row.rim, s = row.side;
        cv::rectangle(g, cv::Rect(200 - r, 100 - r, 400 + 2 * r + s, 800 + 2 * r + s), cv::Scalar(170), cv::FILLED);
        if (r > 0) cv::rectangle(g, cv::Rect(200 - r, 100 - r, 400 + 2 * r, 800 + 2 * r), cv::Scalar(250), cv::FILLED);
        cv::rectangle(g, cv::Rect(200, 100, 400, 800), cv::Scalar(215), cv::FILLED);
        cv::rectangle(g, cv::Rect(220, 120, 360, 760), cv::Scalar(240), cv::FILLED);
        cv::Mat noise(g.size(), CV_16S);
        cv::RNG(3).fill(noise, cv::RNG::NORMAL, 0, 2);
        cv::add(g, noise, g, cv::noArray(), CV_8U);
        Quad outline = rect(199.5 - r, 99.5 - r, 599.5 + r + s, 899.5 + r + s);
        for (bool ends : {false, true}) {
            auto q = ql::screenWithin(g, outline, ends);
            ASSERT_TRUE(q) << row.what << ends;
            EXPECT_LE(gap(*q, kScreen), 1.5) << row.what << ends;
        }
        // The screen itself shows no bezel inside it.
        EXPECT_FALSE(ql::screenWithin(g, kScreen)) << row.what;
    }
}

// A card drawn in the screen's content, inset evenly, looks like a screen in a bezel. A quad
// that the edge outline around it shows as the screen in that body stays on the screen.
TEST(DetectBezel, ScreenInItsOutlineIsNotMovedOntoACard) {
    cv::Mat g = phone(240);
    cv::rectangle(g, cv::Rect(250, 150, 300, 700), cv::Scalar(180), cv::FILLED);
    std::optional<cv::Point_<double>> const noClick;
    ASSERT_TRUE(ql::screenWithin(g, kScreen));
    ql::Result edge = result("edge", kScreen, 2);
    edge.inOutline = true;
    edge.outline = kBody;
    ql::Result r = ql::arbitrateOnScreens({edge}, g, noClick);
    EXPECT_LE(gap(r.quad, kScreen), 1.5);
    // Without the outline around it, the quad is taken for a body and moved onto the card.
    ql::Result bare = ql::arbitrateOnScreens({result("edge", kScreen, 2)}, g, noClick);
    EXPECT_GT(gap(bare.quad, kScreen), 10);
}

// A phone in a case, or with a polished rim round its whole outline: the band the outline takes in
// is shaded by light from one side (its tones 12 apart across the phone), the bezel inside the
// body is even. The outline's ring is then the case's band, and the quad on the body is set on the
// screen; beside a card in the content, both rings even, it stays (as above). A rim lighter than
// the bezel and under half its width is passed over: the outline's ring is the screen's, and a
// quad on the outline itself is set on the screen too.
TEST(DetectBezel, BodyInACaseOrARimIsSetOnItsScreen) {
    struct Row {
        char const* what;
        int band;
        double tone;
        bool rim;
    } const rows[] = {{"a case's band", 12, 60, false}, {"a polished rim", 8, 240, true}};
    std::optional<cv::Point_<double>> const noClick;
    for (auto const& row : rows) {
        cv::Mat g = phone(240);
        int w = row.band;
        for (int x = 200 - w; x < 600 + w; ++x) {
            cv::Scalar lit(row.tone + 0.03 * (x - 399.5));
            cv::rectangle(g, cv::Rect(x, 100 - w, 1, w), lit, cv::FILLED);
            cv::rectangle(g, cv::Rect(x, 900, 1, w), lit, cv::FILLED);
            if (x < 200 || x >= 600) cv::rectangle(g, cv::Rect(x, 100, 1, 800), lit, cv::FILLED);
        }
        Quad outline = rect(199.5 - w, 99.5 - w, 599.5 + w, 899.5 + w);
        auto ring = ql::screenWithin(g, outline);
        ASSERT_TRUE(ring) << row.what;
        ASSERT_LE(gap(*ring, row.rim ? kScreen : kBody), 1.5) << row.what;
        ql::Result edge = result("edge", kBody, 2);
        edge.inOutline = true;
        edge.outline = outline;
        ql::Result r = ql::arbitrateOnScreens({edge}, g, noClick);
        EXPECT_LE(gap(r.quad, kScreen), 1.5) << row.what;
        if (row.rim) {
            EXPECT_LE(gap(ql::arbitrateOnScreens({result("edge", outline, 2)}, g, noClick).quad, kScreen), 1.5);
        }
    }
}

// A dark phone whose side shows beyond its face along the bottom and right, a bright polished rim
// between the side and the face there, the screen's edge faint: the first line in on those sides
// is the side's onto the rim; the bezel, of the top and left bezels' width and tone, lies past it.
TEST(DetectBezel, DarkScreenPastARimInsideTheSide) {
    cv::Mat g = drawn({{cv::Rect(200, 100, 420, 820), 10},
                       {cv::Rect(200, 100, 406, 806), 150},
                       {cv::Rect(200, 100, 400, 800), 25},
                       {cv::Rect(214, 114, 372, 772), 12}},
                      4);
    for (bool ends : {false, true}) {
        auto q = ql::screenWithin(g, rect(199.5, 99.5, 619.5, 919.5), ends);
        ASSERT_TRUE(q) << ends;
        EXPECT_LE(gap(*q, rect(213.5, 113.5, 585.5, 885.5)), 1.5) << ends;
    }
}

// Two detectors took a phone's body, one a little askew, its top and bottom sides a degree off the
// body's, so that no line runs along them and no screen is found in it: set on the screen the
// other found in that body, the two agree on it.
TEST(DetectBezel, ResultOnTheBodyWhoseScreenAnotherFound) {
    cv::Mat g(1800, 1000, CV_8U, cv::Scalar(120));
    cv::rectangle(g, cv::Rect(100, 100, 800, 1600), cv::Scalar(215), cv::FILLED);
    cv::rectangle(g, cv::Rect(140, 140, 720, 1520), cv::Scalar(240), cv::FILLED);
    Quad body = rect(99.5, 99.5, 899.5, 1699.5), screen = rect(139.5, 139.5, 859.5, 1659.5);
    std::optional<cv::Point_<double>> const noClick;
    Quad askew = body;
    askew[1].y -= 16;
    askew[3].y += 16;
    ASSERT_FALSE(ql::screenWithin(g, askew));
    std::vector<ql::Result> bodies{result("edge", askew, 2), result("saturation", body, 1)};
    ASSERT_EQ(ql::arbitrate(bodies, g.size(), noClick).method, "edge");
    ql::Result r = ql::arbitrateOnScreens(bodies, g, noClick);
    EXPECT_LE(gap(r.quad, screen), 1.5);
    EXPECT_TRUE(r.json.find("agreement")->find("agree")->b);
}

// A dark phone of 25 on the desk, its outline soft, a thin bezel a few greys above the screen:
// the tail of the body edge's steps hides the bezel's edge from the line search on every side,
// and the bezel's edge is found in it all the same. A body with no screen's edge in it shows none.
TEST(DetectBezel, ThinBezelInASoftBodyEdgesTail) {
    struct Row {
        char const* what;
        int bezel;
        double blur, screen;
        bool found;
    } const rows[] = {
        {"a 5 px bezel", 5, 1.2, 18, true},
        {"a 4 px bezel", 4, 0.8, 15, true},
        {"no screen's edge", 5, 1.2, 25, false},
    };
    for (auto const& row : rows) {
        int b = row.bezel;
        cv::Mat g(1000, 800, CV_8U, cv::Scalar(120));
        cv::rectangle(g, cv::Rect(200, 100, 400, 800), cv::Scalar(25), cv::FILLED);
        cv::rectangle(g, cv::Rect(200 + b, 100 + b, 400 - 2 * b, 800 - 2 * b), cv::Scalar(row.screen), cv::FILLED);
        cv::GaussianBlur(g, g, cv::Size(0, 0), row.blur);
        cv::Mat noise(g.size(), CV_16S);
        cv::RNG(6).fill(noise, cv::RNG::NORMAL, 0, 2);
        cv::add(g, noise, g, cv::noArray(), CV_8U);
        auto q = ql::screenWithin(g, kBody);
        ASSERT_EQ(q.has_value(), row.found) << row.what;
        if (q) {
            EXPECT_LE(gap(*q, rect(199.5 + b, 99.5 + b, 599.5 - b, 899.5 - b)), 1.5) << row.what;
        }
    }
}
