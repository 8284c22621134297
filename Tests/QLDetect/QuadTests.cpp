#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "Scenes.hpp"
#include "detect/Corners.hpp"
#include "detect/Finalize.hpp"

using ql::Quad;
using P = cv::Point_<double>;

namespace {

Quad rect(double x0, double y0, double x1, double y1) { return {P(x0, y0), P(x1, y0), P(x1, y1), P(x0, y1)}; }

// The outer contour of a filled rounded rectangle drawn on a blank mask.
std::vector<cv::Point> roundedContour(cv::Rect2d r, double radius, cv::Size size = {400, 300}) {
    cv::Mat m = cv::Mat::zeros(size, CV_8UC3);
    scenes::roundedRect(m, r, radius, cv::Scalar(255, 255, 255));
    cv::Mat grey;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, grey, 250, 255, cv::THRESH_BINARY);  // fully covered pixels only
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    return contours.at(0);
}

}  // namespace

TEST(DetectQuad, OrderQuadFromEveryInputOrder) {
    std::array<P, 4> pts{P(100, 10), P(10, 10), P(10, 80), P(100, 80)};
    std::array<int, 4> idx{0, 1, 2, 3};
    do {
        Quad q{pts[idx[0]], pts[idx[1]], pts[idx[2]], pts[idx[3]]};
        EXPECT_EQ(ql::orderQuad(q), rect(10, 10, 100, 80));
    } while (std::next_permutation(idx.begin(), idx.end()));
    Quad diamond{P(0, 50), P(50, 100), P(100, 50), P(50, 0)};
    EXPECT_EQ(ql::orderQuad(diamond), (Quad{P(50, 0), P(100, 50), P(50, 100), P(0, 50)}));
}

// The cases OpenCV's convex intersection gets wrong (near-coincident and concave quads) among
// plain ones; the expected fractions are exact areas.
TEST(DetectQuad, OverlapFraction) {
    Quad concave{P(0, 0), P(100, 0), P(50, 20), P(0, 100)};  // a dart: area 3500
    // Pairs on which OpenCV 4.6's convex intersection answers 0.36 and a huge number.
    Quad nearA{P(46.4004059, 259.076263), P(228.602402, 215.349289), P(469.563904, 389.194611),
               P(357.98526, 401.378754)};
    Quad nearB{P(46.4004135, 259.076263), P(228.602417, 215.349289), P(469.563904, 389.194611),
               P(357.98526, 401.378754)};
    Quad dart{P(214.191, 180.952), P(306.474, 213.455), P(375.936, 213.906), P(76.669, 468.595)};
    Quad dartRotated{dart[1], dart[2], dart[3], dart[0]};
    struct Case { char const* name; Quad a, b; double expected; } const cases[] = {
        {"near-coincident float corners", nearA, nearB, 1},
        {"concave, same quad from another corner", dart, dartRotated, 1},
        {"identical", rect(10, 10, 110, 90), rect(10, 10, 110, 90), 1},
        {"near-coincident", rect(10, 10, 110, 90), rect(9.9999, 9.9999, 110.0001, 90.0001), 1},
        {"near-coincident inside", rect(10, 10, 110, 90), rect(10.001, 10, 110, 90), 1 - 0.001 * 80 / 8000},
        {"shared edge inside", rect(10, 10, 60, 90), rect(10, 10, 110, 90), 1},
        {"inner in outer", rect(20, 20, 40, 40), rect(0, 0, 100, 100), 1},
        {"outer in inner", rect(0, 0, 100, 100), rect(20, 20, 40, 40), 0.04},
        {"half", rect(0, 0, 100, 100), rect(50, -10, 150, 110), 0.5},
        {"disjoint", rect(0, 0, 10, 10), rect(20, 20, 30, 30), 0},
        {"touching", rect(0, 0, 10, 10), rect(10, 0, 20, 10), 0},
        {"degenerate", Quad{P(0, 0), P(10, 0), P(20, 0), P(30, 0)}, rect(0, 0, 100, 100), 0},
        {"concave inside", concave, rect(-1, -1, 101, 101), 1},
        {"box in concave", rect(0, 0, 100, 100), concave, 0.35},
        {"concave notch cut", concave, rect(0, 0, 100, 20), (2000.0 - 500.0) / 3500},
    };
    for (auto const& c : cases) EXPECT_NEAR(ql::overlapFrac(c.a, c.b), c.expected, 1e-7) << c.name;
}

TEST(DetectQuad, QuadJRoundsHalvesToEven) {
    Quad q{P(0.25, 0.75), P(1.25, 1.75), P(-0.25, 100), P(3, 4.04)};
    EXPECT_EQ(ql::quadJ(q).dump(), "[[0.2,0.8],[1.2,1.8],[-0.2,1e+02],[3,4]]");
}

TEST(DetectCornerRadius, SquareAndRoundedCorners) {
    Quad q = rect(50, 50, 350, 250);
    std::vector<cv::Point> square;
    for (int x = 50; x <= 350; ++x) square.emplace_back(x, 50), square.emplace_back(x, 250);
    for (int y = 50; y <= 250; ++y) square.emplace_back(50, y), square.emplace_back(350, y);
    ql::CR flat = ql::measureCornerRadius(square, q);
    EXPECT_EQ(flat.photo_px, 0);
    EXPECT_FALSE(flat.confident);
    EXPECT_EQ(ql::radiusTier(flat), 0);
    EXPECT_EQ(flat.note,
              "Median of four per-corner estimates; spread 0%. Poor agreement or near-square corners: offer device "
              "presets instead.");

    // Pixel centres [50, 350] × [50, 250] with corners of radius 20.
    // measured from the sharp corners of the drawn outline.
    ql::CR round = ql::measureCornerRadius(roundedContour({49.5, 49.5, 301, 201}, 20), rect(49.5, 49.5, 350.5, 250.5));
    EXPECT_NEAR(round.photo_px, 20, 1.5);
    EXPECT_TRUE(round.confident);
    EXPECT_EQ(ql::radiusTier(round), 2);
    EXPECT_NEAR(round.frac_of_width, 20.0 / 300, 0.005);
    EXPECT_TRUE(round.note.ends_with(" Good agreement.")) << round.note;
}

TEST(DetectValidate, ChecksInOrderWithTheirMessages) {
    cv::Size size(1000, 1000);
    double area = 1e6;
    auto why = [&](Quad const& q) { return ql::validateQuad(q, nullptr, area, size); };
    EXPECT_TRUE(why(rect(-2, 100, 400, 500)).first);
    EXPECT_EQ(why(rect(-2.01, 100, 400, 500)).second,
              "TL lands outside the photo at (-2, 100) on a 1000x1000 image — a screen this tool can fit is inside "
              "the frame, and an off-canvas handle can't be dragged back");
    EXPECT_EQ(why(Quad{P(0, 0), P(100, 0), P(100, NAN), P(0, 100)}).second.substr(0, 36),
              "BR lands outside the photo at (100, ");
    EXPECT_EQ(why(rect(0, 0, 50, 50)).second,
              "final quad covers only 0.25% of the photo (floor 1%) — too small to be the screen");
    EXPECT_EQ(why(rect(0, 0, 1000, 610)).second,
              "final quad covers 61% of the photo (ceiling 60%) — that's the scene, not a screen");
    EXPECT_EQ(why(Quad{P(0, 0), P(500, 0), P(100, 100), P(0, 500)}).second,
              "final quad is not convex — a plane in perspective always is");
    EXPECT_TRUE(why(rect(100, 100, 500, 260)).first);  // sides 400, 160: 40 %
    EXPECT_EQ(why(rect(100, 100, 600, 135)).second, "final quad is a sliver (shortest side 7% of the longest) ");
    // Top 100, bottom 52 (trapezoid of height 200): 1.9 at most passes.
    EXPECT_EQ(why(Quad{P(100, 100), P(200, 100), P(176, 300), P(124, 300)}).second,
              "opposite sides of the final quad differ by 1.9x (ceiling 1.9x) — a rectangle in perspective does not "
              "do that, so a corner has been pulled off the screen");
    std::vector<cv::Point> ragged{{100, 100}, {500, 100}, {100, 500}};
    EXPECT_EQ(ql::validateQuad(rect(100, 100, 500, 500), &ragged, area, size).second,
              "source blob fills only 50% of the final quad (floor 60%) — ragged, not a screen");
}

TEST(DetectRefine, RefinesToTheSidesAndRefusesSmallContours) {
    std::vector<cv::Point> contour = roundedContour({49.5, 49.5, 301, 201}, 20);
    Quad rough = rect(54, 56, 347, 246);  // near the sides, as an approximated hull gives
    auto [refined, ok] = ql::refineCorners(contour, rough, 0);
    ASSERT_TRUE(ok);
    Quad truth = rect(50, 50, 350, 250);
    for (int k = 0; k < 4; ++k) EXPECT_LT(ql::dist(refined[k], truth[k]), 0.05) << k;

    std::vector<cv::Point> few(contour.begin(), contour.begin() + 39);
    auto [same, refused] = ql::refineCorners(few, rough, 0);
    EXPECT_FALSE(refused);
    EXPECT_EQ(same, rough);
}

namespace {

// A candidate whose contour is a rounded rectangle with pixel centres on [x0, x1] × [y0, y1], and
// whose own quad is its sharp corners.
ql::Cand candidate(double x0, double y0, double x1, double y1, double score, int tag) {
    ql::Cand c;
    c.score = score;
    c.quad = rect(x0, y0, x1, y1);
    c.contour = roundedContour({x0 - 0.5, y0 - 0.5, x1 - x0 + 1, y1 - y0 + 1}, 20, cv::Size(1000, 1000));
    c.param0 = tag;
    c.param1 = tag + 7;
    c.paramPair = true;
    return c;
}

std::optional<ql::Result> pick(std::vector<ql::Cand> const& cands, std::optional<P> click = std::nullopt) {
    return ql::finalize(cands, 1e6, true, cv::Size(1000, 1000), click, 0);
}

}  // namespace

// A screen-sized quad nested in the pick replaces it when it has 55 % or more of its area.
TEST(DetectFinalize, DescendsIntoNestedScreens) {
    ql::Cand outer = candidate(100, 100, 700, 600, 1.0, 0);  // 300000 px
    auto seventy = pick({outer, candidate(150, 140, 650, 560, 0.5, 8)});
    ASSERT_TRUE(seventy);
    EXPECT_EQ(seventy->param0, 8);
    EXPECT_NEAR(seventy->quad[2].x, 650, 0.1);
    auto fifty = pick({outer, candidate(150, 150, 650, 450, 0.5, 8)});
    ASSERT_TRUE(fifty);
    EXPECT_EQ(fifty->param0, 0);
    auto weak = pick({outer, candidate(150, 140, 650, 560, 0.2, 8)});  // below a quarter of the score
    EXPECT_EQ(weak->param0, 0);
}

TEST(DetectFinalize, RejectionsAreRecordedForTheAcceptedResult) {
    auto r = pick({candidate(0, 0, 999, 610, 2.0, 16), candidate(100, 100, 400, 300, 1.0, 0)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->param0, 0);
    EXPECT_EQ(r->json.find("rejected")->dump(),
              "[{\"score\":2,\"tag\":[16,23],\"why\":\"final quad covers 61% of the photo (ceiling 60%) — that's "
              "the scene, not a screen\"}]");
    EXPECT_EQ(r->json.obj[0].first, "corners");
    EXPECT_TRUE(r->json.find("edge_refined")->b);
    EXPECT_FALSE(pick({candidate(0, 0, 999, 610, 2.0, 16)}));  // every candidate rejected: nothing
}

TEST(DetectFinalize, ClickKeepsOnlyCandidatesAroundIt) {
    std::vector<ql::Cand> cands{candidate(100, 100, 400, 300, 1.0, 0), candidate(500, 500, 800, 800, 0.5, 8)};
    EXPECT_EQ(pick(cands, P(600, 600))->param0, 8);
    EXPECT_EQ(pick(cands, P(500, 650))->param0, 8);  // on the border counts as inside
    EXPECT_FALSE(pick(cands, P(450, 450)));
}

namespace {

// An edge contour along the outline of q that runs there and back, as one does that has run
// into the content's own edges: it lies on the screen's sides but encloses no area.
ql::Cand strokedOutline(Quad const& q, double score) {
    ql::Cand c;
    c.score = score;
    c.quad = q;
    for (int i = 0; i < 4; ++i) {
        int steps = cvRound(cv::norm(q[(i + 1) % 4] - q[i]));  // a point a pixel, as contours come
        for (int k = 0; k < steps; ++k) {
            P p = q[i] + (q[(i + 1) % 4] - q[i]) * (k / double(steps));
            c.contour.emplace_back(cvRound(p.x), cvRound(p.y));
        }
    }
    std::vector<cv::Point> back(c.contour.rbegin(), c.contour.rend());
    c.contour.insert(c.contour.end(), back.begin(), back.end());
    c.param0 = 8;
    return c;
}

Quad rotated(Quad q, double degrees) {
    double a = degrees * CV_PI / 180;
    P m = ql::mean4(q);
    for (auto& p : q) p = m + P(std::cos(a) * (p.x - m.x) - std::sin(a) * (p.y - m.y),
                                std::sin(a) * (p.x - m.x) + std::cos(a) * (p.y - m.y));
    return q;
}

}  // namespace

// The edge search descends from a body outline into a screen outline whose contour scores next
// to nothing, when that outline is plainly the screen's: parallel to the body within a ring.
TEST(DetectFinalize, EdgeDescendsIntoAScreenOutlineWhateverItsScore) {
    ql::Cand body = candidate(100, 100, 700, 600, 1.0, 0);
    auto edge = [&](ql::Cand const& inner, char const* channel) {
        return ql::finalize({body, inner}, 1e6, true, cv::Size(1000, 1000), std::nullopt, 0, {}, channel);
    };
    ql::Cand screen = strokedOutline(rect(130, 130, 670, 570), 0.001);
    auto r = edge(screen, "edge");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->param0, 8);
    EXPECT_NEAR(r->quad[0].x, 130, 0.5);
    EXPECT_NEAR(r->quad[2].y, 570, 0.5);
    EXPECT_TRUE(r->inOutline);                             // the body around it
    EXPECT_EQ(r->json.find("rejected")->dump(), "[]");     // its fill was not asked for
    EXPECT_EQ(edge(screen, "tone")->param0, 0);            // blob scores keep their floor
    EXPECT_FALSE(edge(screen, "tone")->inOutline);
    EXPECT_EQ(edge(strokedOutline(rotated(rect(130, 130, 670, 570), 3), 0.001), "edge")->param0, 0);  // not parallel
    EXPECT_EQ(edge(strokedOutline(rect(101, 101, 699, 599), 0.001), "edge")->param0, 0);  // no ring
    auto thickStroke = ql::finalize({body, strokedOutline(rect(104, 104, 696, 596), 0.001)}, 1e6, true,
                                    cv::Size(1000, 1000), std::nullopt, 10, {}, "edge");
    EXPECT_EQ(thickStroke->param0, 0);  // 4 px inside: the other border of a 5 px edge stroke
    EXPECT_EQ(edge(strokedOutline(rect(200, 180, 600, 520), 0.001), "edge")->param0, 0);  // ring too wide
}

// An edge outline broken into a line by the content encloses nothing; with no other candidate left,
// a line traced along three sides and a quarter of the fourth is still the screen, one along three
// is not.
TEST(DetectFinalize, EdgeTakesATracedOutlineWhenNothingElsePasses) {
    auto edge = [](std::vector<ql::Cand> const& cands, char const* channel = "edge") {
        return ql::finalize(cands, 1e6, true, cv::Size(1000, 1000), std::nullopt, 0, {}, channel);
    };
    ql::Cand line = strokedOutline(rect(130, 130, 670, 570), 0.001);
    auto r = edge({line});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->param0, 8);
    EXPECT_NEAR(r->quad[0].x, 130, 0.5);
    EXPECT_NEAR(r->quad[2].y, 570, 0.5);
    EXPECT_FALSE(edge({line}, "tone"));  // a blob's fill stays its floor
    ql::Cand threeSides = line;
    std::erase_if(threeSides.contour, [](cv::Point const& p) { return p.x < 140; });
    EXPECT_FALSE(edge({threeSides}));
    // The left side's middle (y 196 .. 504) kept down to a cut: two thirds, a third, a sixth of it.
    for (auto const& [cut, taken] : {std::pair{400, true}, std::pair{300, true}, std::pair{250, false}}) {
        ql::Cand broken = line;
        std::erase_if(broken.contour, [cut](cv::Point const& p) { return p.x < 140 && p.y > cut; });
        auto b = edge({broken});
        EXPECT_EQ(b.has_value(), taken) << cut;
    }
    // A candidate that passes as it is goes before the line, whatever their scores.
    ql::Cand blob = candidate(200, 200, 500, 450, 0.0001, 16);
    line.score = 1.0;
    EXPECT_EQ(edge({line, blob})->param0, 16);
}

// A laptop's keyboard deck fills its outline as fully as the screen above it: at the same score
// the edge search takes the screen; a screen scored below the deck, or a blob detector's, leaves
// the deck first.
TEST(DetectFinalize, EdgeScreenGoesBeforeTheDeckBelowItAtTheSameScore) {
    auto first = [](double screenScore, char const* channel) {
        std::vector<ql::Cand> cands{candidate(150, 520, 850, 760, 1.0, 0), candidate(200, 100, 800, 500, screenScore, 8)};
        return ql::finalize(cands, 1e6, true, cv::Size(1000, 1000), std::nullopt, 0, {}, channel)->param0;
    };
    EXPECT_EQ(first(1.0, "edge"), 8);
    EXPECT_EQ(first(0.95, "edge"), 0);
    EXPECT_EQ(first(1.0, "tone"), 0);
}

namespace {

// A candidate whose contour is the filled mask m's outline, and whose own quad is q.
ql::Cand outlined(cv::Mat const& m, Quad q, double score, int tag) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(m, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    ql::Cand c;
    c.score = score;
    c.quad = q;
    c.contour = contours.at(0);
    c.param0 = tag;
    return c;
}

// The same for a sharp-cornered rectangle with pixel centres on [x0, x1] × [y0, y1].
ql::Cand sharp(int x0, int y0, int x1, int y1, double score, int tag) {
    cv::Mat m = cv::Mat::zeros(cv::Size(1000, 1000), CV_8U);
    cv::rectangle(m, cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1), cv::Scalar(255), cv::FILLED);
    return outlined(m, rect(x0, y0, x1, y1), score, tag);
}

// A screen whose top corners round off less than its bottom ones: a radius that is consistent
// but not confident (tier 1).
ql::Cand unevenCorners(double score, int tag) {
    cv::Mat m = cv::Mat::zeros(cv::Size(1000, 1000), CV_8UC3);
    scenes::roundedRect(m, {99.5, 99.5, 601, 501}, 24, cv::Scalar(255, 255, 255));
    scenes::roundedRect(m, {99.5, 99.5, 601, 250}, 10, cv::Scalar(255, 255, 255));
    cv::Mat grey;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, grey, 250, 255, cv::THRESH_BINARY);
    return outlined(grey, rect(100, 100, 700, 600), score, tag);
}

}  // namespace

// Round corners put a quad first when the top one's corners measure nothing, and when they are
// only consistent, a quad inside it that can be a screen in its body: not a dock or an icon of the
// content, under a fifth of its size.
TEST(DetectFinalize, RoundCornersPromoteNoIconOfTheTopScreen) {
    ql::Cand top = unevenCorners(1.0, 0);
    ASSERT_EQ(ql::radiusTier(ql::measureCornerRadius(top.contour, top.quad)), 1);
    auto first = [](ql::Cand const& t, ql::Cand const& round) { return pick({t, round})->param0; };
    ql::Cand dock = candidate(250, 480, 550, 560, 0.1, 8);  // 8 % of the screen
    EXPECT_EQ(first(top, dock), 0);
    EXPECT_EQ(first(top, candidate(150, 150, 500, 450, 0.1, 8)), 8);  // inside at 35 %
    EXPECT_EQ(first(top, candidate(750, 100, 950, 500, 0.1, 8)), 0);  // apart from it
    EXPECT_EQ(first(sharp(100, 100, 700, 600, 1.0, 0), dock), 8);     // a phone on a sheet
}

// A monitor's outline takes in its stand, so its screen sits in it by an even bezel along three
// sides and a wide band along the bottom, where the outline leaves the quad's side for the stand:
// the edge search descends into it, whichever of the two scores higher. A card of the content
// stays content: wide of the screen's edge on two sides, or uneven, or on one side along which
// the screen's outline runs. (Sharp corners all round: no radius ranks one quad before another.)
TEST(DetectFinalize, EdgeDescendsFromAMonitorWithItsStandIntoTheScreen) {
    auto edge = [](std::vector<ql::Cand> const& cands) {
        return ql::finalize(cands, 1e6, true, cv::Size(1000, 1000), std::nullopt, 0, {}, "edge")->param0;
    };
    cv::Mat m = cv::Mat::zeros(cv::Size(1000, 1000), CV_8U);
    cv::rectangle(m, cv::Rect(100, 100, 601, 381), cv::Scalar(255), cv::FILLED);  // the head
    cv::rectangle(m, cv::Rect(370, 480, 61, 140), cv::Scalar(255), cv::FILLED);   // the neck
    cv::rectangle(m, cv::Rect(280, 620, 241, 31), cv::Scalar(255), cv::FILLED);   // the foot
    ql::Cand monitor = outlined(m, rect(100, 100, 700, 650), 1.0, 0);
    EXPECT_EQ(edge({monitor, sharp(115, 115, 685, 465, 0.5, 8)}), 8);
    EXPECT_EQ(edge({sharp(115, 115, 685, 465, 1.0, 8), monitor}), 8);
    EXPECT_EQ(edge({monitor, sharp(130, 200, 670, 560, 0.5, 8)}), 0);  // wide on two sides
    EXPECT_EQ(edge({monitor, sharp(115, 160, 685, 465, 0.5, 8)}), 0);  // uneven: 15 px by 60 px
    ql::Cand body = sharp(100, 100, 700, 650, 1.0, 0);                 // an outline along all four sides
    EXPECT_EQ(edge({body, sharp(115, 115, 685, 465, 0.5, 8)}), 0);
    EXPECT_EQ(edge({sharp(115, 115, 685, 465, 1.0, 8), body}), 0);
    // A band wide along the top (a picture's sky above a horizon) is content, whatever the outline.
    cv::Mat flipped;
    cv::flip(m(cv::Rect(0, 0, 1000, 751)), flipped, 0);
    cv::Mat upside = cv::Mat::zeros(cv::Size(1000, 1000), CV_8U);
    flipped.copyTo(upside(cv::Rect(0, 0, 1000, 751)));
    ql::Cand hanging = outlined(upside, rect(100, 100, 700, 650), 1.0, 0);  // rows y map to 750 - y
    EXPECT_EQ(edge({hanging, sharp(115, 285, 685, 635, 0.5, 8)}), 0);
}
