#include <gtest/gtest.h>

#include "detect/Arbitrate.hpp"
#include "Results.hpp"

using ql::Quad;
using P = cv::Point_<double>;

namespace {

Quad rect(double x0, double y0, double x1, double y1) { return {P(x0, y0), P(x1, y0), P(x1, y1), P(x0, y1)}; }

std::vector<std::string> keys(ql::J const& o) {
    std::vector<std::string> out;
    for (auto const& m : o.obj) out.push_back(m.first);
    return out;
}

std::string text(ql::J const& o, char const* key) { return o.find(key) ? o.find(key)->str : "<absent>"; }

cv::Size const kSize(1000, 1000);  // diagonal 1414.2

// Corners rounded by 20 px, past the 11.5 px the band detectors' opening rounds any corner by at
// kSize.
ql::Result result(char const* method, Quad q, int tier) { return results::result(method, q, tier, 20); }
std::optional<cv::Point_<double>> const kNoClick;
std::optional<cv::Point_<double>> const kClick = P(150, 150);

}  // namespace

TEST(DetectArbitrate, SingleResult) {
    ql::Result flat = ql::arbitrate({result("edge", rect(100, 100, 300, 400), 0)}, kSize, kNoClick);
    EXPECT_EQ(keys(flat.json), (std::vector<std::string>{"corners", "method", "agreement", "abstained", "abstain_reason"}));
    ql::J const& agreement = *flat.json.find("agreement");
    EXPECT_EQ(agreement.dump(),
              "{\"both_found\":false,\"agree\":false,\"note\":\"Only the edge detector found anything — a first guess "
              "to correct, not a measurement.\"}");
    EXPECT_EQ(text(flat.json, "abstain_reason"),
              "Detection abstained: nothing corroborates the quad (the detectors don't agree and the corner radius "
              "isn't measurable). The quad below is kept for inspection but is not offered as a starting position — "
              "place the four edges by hand.");
    EXPECT_FALSE(ql::arbitrate({result("edge", rect(100, 100, 300, 400), 0)}, kSize, kClick).json.find("abstained")->b);
    EXPECT_FALSE(ql::arbitrate({result("tone", rect(100, 100, 300, 400), 1)}, kSize, kNoClick).json.find("abstained")->b);
}

TEST(DetectArbitrate, BandDetectorWithoutARadiusGivesWay) {
    ql::Result r = ql::arbitrate({result("tone", rect(100, 100, 300, 400), 0), result("saturation", rect(90, 90, 310, 410), 1)},
                             kSize, kNoClick);
    EXPECT_EQ(r.method, "saturation");
    EXPECT_EQ(r.json.find("other"), nullptr);
    EXPECT_FALSE(r.json.find("agreement")->find("both_found")->b);

    ql::Result both = ql::arbitrate({result("tone", rect(100, 100, 300, 400), 1), result("saturation", rect(102, 101, 301, 399), 1)},
                                kSize, kNoClick);
    EXPECT_EQ(both.method, "tone");
    EXPECT_EQ(text(*both.json.find("agreement"), "chosen_because"), "its tone band assumption held, which is itself evidence");
    EXPECT_TRUE(both.json.find("agreement")->find("agree")->b);
    EXPECT_EQ(text(*both.json.find("agreement"), "agrees_with"), "saturation");
}

// Nested quads: tiers first, then the area ratio; equal areas make the edge quad the inner one.
TEST(DetectArbitrate, NestedQuadRules) {
    Quad outer = rect(100, 100, 300, 300);                 // 40000
    Quad half = rect(110, 110, 270, 235);                  // 0.5 of it, inset on every side
    Quad sixty = rect(110, 110, 270, 260);                 // 0.6
    struct Case { char const* name; Quad band; int tBand, tEdge; char const* picked; char const* because; } const cases[] = {
        {"rule 3", half, 1, 1, "edge",
         "the tone quad is only 50% of the edge quad it sits inside — that's content drawn on the screen, not the screen"},
        {"rule 4", sixty, 1, 1, "tone", "the tone quad sits inside the edge quad at 60% of its area — a screen inside a device body"},
        {"rule 1", sixty, 1, 2, "edge",
         "the tone quad sits inside the edge quad at 60% of its area, but the outer quad's corners agree on a radius "
         "(tier 2) and the inner's do not (tier 1) — content inside a screen, not a screen inside a body"},
        {"rule 2", sixty, 2, 1, "tone",
         "the tone quad sits inside the edge quad at 60% of its area, and the inner quad's corners agree on a radius "
         "(tier 2) where the outer's do not (tier 1) — a screen on something larger"},
        {"equal areas", outer, 1, 1, "edge", "the edge quad sits inside the tone quad at 100% of its area — a screen inside a device body"},
        // A bar across the top of the content: three sides stay on the screen's, which rules 1 to 4
        // would take for a screen inside a body.
        {"content bar", rect(100, 130, 300, 300), 2, 0, "edge",
         "the tone quad shares three sides with the edge quad and stops short on the fourth — a band of content on "
         "the screen, not a screen inside a body"},
        // A gradient band's blob can sit 3 px inside the edge contour along a soft side.
        {"content band 3 px in", rect(103, 100, 300, 240), 2, 0, "edge",
         "the tone quad shares three sides with the edge quad and stops short on the fourth — a band of content on "
         "the screen, not a screen inside a body"},
        // A fourth side tilted across the other's is a second outline of the screen, not a band
        // stopping short of it.
        {"fourth side crossing", Quad{P(100, 100), P(300, 100), P(300, 282), P(100, 306)}, 2, 0, "tone",
         "the tone quad sits inside the edge quad at 97% of its area, and the inner quad's corners agree on a radius "
         "(tier 2) where the outer's do not (tier 0) — a screen on something larger"},
        // Evenly inset: a screen in its bezel, whatever the body's corners measure.
        {"screen in its bezel", rect(110, 110, 290, 290), 1, 2, "tone",
         "the tone quad sits inside the edge quad at 81% of its area — a screen inside a device body"},
        {"every side within 2 px", rect(102, 102, 298, 300), 2, 0, "tone",
         "the tone quad sits inside the edge quad at 97% of its area, and the inner quad's corners agree on a radius "
         "(tier 2) where the outer's do not (tier 0) — a screen on something larger"},
    };
    for (auto const& c : cases) {
        ql::Result r = ql::arbitrate({result("tone", c.band, c.tBand), result("edge", outer, c.tEdge)}, kSize, kNoClick);
        EXPECT_EQ(r.method, c.picked) << c.name;
        EXPECT_EQ(text(*r.json.find("agreement"), "chosen_because"), c.because) << c.name;
    }
    // The three shared sides corroborate the bare outer quad: no abstention for want of a radius.
    ql::Result bar = ql::arbitrate({result("tone", rect(100, 130, 300, 300), 2), result("edge", outer, 0)}, kSize, kNoClick);
    EXPECT_FALSE(bar.json.find("abstained")->b);
    // So does the body around a screen in its bezel.
    ql::Result bezel = ql::arbitrate({result("tone", rect(110, 110, 290, 290), 0), result("edge", outer, 2)}, kSize, kNoClick);
    EXPECT_EQ(bezel.method, "tone");
    EXPECT_FALSE(bezel.json.find("abstained")->b);
}

// Apart quads: the edge quad wins when its own search found a body around it, and the band quad
// it was preferred over is then no credible peer.
TEST(DetectArbitrate, ScreenInItsBodyBeatsABandElsewhere) {
    Quad left = rect(100, 100, 300, 400), right = rect(300, 300, 500, 600);
    ql::Result edge = result("edge", right, 1);
    edge.inOutline = true;
    ql::Result r = ql::arbitrate({result("tone", left, 1), edge}, kSize, kNoClick);
    EXPECT_EQ(r.method, "edge");
    EXPECT_EQ(text(*r.json.find("agreement"), "chosen_because"),
              "the two quads aren't nested and the edge quad sits inside a larger outline the edge search also found, "
              "as a screen sits in its body");
    EXPECT_EQ(r.json.find("agreement")->find("credible_peer_gap"), nullptr);
    EXPECT_FALSE(r.json.find("abstained")->b);
    // Nor is the saturation detector's quad on the same sheet; one elsewhere still is.
    Quad sheet = rect(102, 101, 301, 402), third = rect(600, 100, 800, 400);
    for (auto const& [sat, abstains] : {std::pair{sheet, false}, std::pair{third, true}}) {
        ql::Result three = ql::arbitrate({result("tone", left, 1), edge, result("saturation", sat, 1)}, kSize, kNoClick);
        EXPECT_EQ(three.method, "edge");
        EXPECT_EQ(three.json.find("abstained")->b, abstains);
    }
    // Rounded corners are no such evidence: a coaster has them too.
    EXPECT_EQ(ql::arbitrate({result("tone", left, 2), edge}, kSize, kNoClick).method, "edge");
    edge.inOutline = false;
    EXPECT_EQ(ql::arbitrate({result("tone", left, 1), edge}, kSize, kNoClick).method, "tone");
}

// Two credible, far-apart quads: the answer abstains even with a click.
TEST(DetectArbitrate, DisagreeingDetectorsAbstain) {
    Quad left = rect(100, 100, 300, 400), right = rect(300, 300, 500, 600);  // 0.2 of the diagonal apart
    for (auto const& click : {kNoClick, kClick}) {
        ql::Result r = ql::arbitrate({result("tone", left, 1), result("edge", right, 1)}, kSize, click);
        EXPECT_EQ(r.method, "tone");
        EXPECT_EQ(keys(*r.json.find("agreement")),
                  (std::vector<std::string>{"both_found", "max_corner_gap_frac_of_diagonal", "agree", "agrees_with", "note",
                                            "chosen_because", "credible_peer_gap"}));
        EXPECT_EQ(r.json.find("agreement")->find("credible_peer_gap")->num, 0.2);
        EXPECT_EQ(r.json.find("agreement")->find("agrees_with")->type, 0);
        EXPECT_EQ(text(*r.json.find("agreement"), "note"),
                  "No two detectors agree; the closest other (edge) is 20% of the image diagonal away. Showing the tone "
                  "one because the two quads aren't nested; tone's assumption holding is itself evidence that it found "
                  "a screen — but check all four corners.");
        EXPECT_EQ(r.json.find("other")->dump(), "[{\"method\":\"edge\",\"corners\":" + ql::quadJ(right).dump() + "}]");
        EXPECT_EQ(text(r.json, "abstain_reason"),
                  "Detection abstained: two detectors that each found something screen-shaped are 20% of the image "
                  "diagonal apart. The quad below is kept for inspection but is not offered as a starting position — "
                  "place the four edges by hand.");
    }
    // A peer lying inside the picked quad is never credible, however far its corners are.
    ql::Result inside = ql::arbitrate({result("tone", rect(100, 100, 700, 900), 1), result("edge", rect(120, 120, 300, 300), 1)},
                                      kSize, kNoClick);
    EXPECT_EQ(inside.method, "tone");
    EXPECT_EQ(inside.json.find("agreement")->find("credible_peer_gap"), nullptr);
    EXPECT_FALSE(inside.json.find("abstained")->b);

    // A disc on the desk measures as a quad whose corners round off half its width: no screen.
    for (double frac : {0.45, 1.0 / 3, 0.3}) {
        ql::Result disc = result("saturation", right, 2);
        disc.radius.frac_of_width = frac;
        ql::Result r = ql::arbitrate({result("tone", rect(150, 150, 200, 200), 1), result("edge", left, 2), disc},
                                     kSize, kNoClick);
        EXPECT_EQ(r.method, "edge");
        EXPECT_EQ(r.json.find("abstained")->b, frac < 1.0 / 3) << frac;
    }

    // A blob whose corners round off no more than the band detectors' opening rounds any corner
    // (11.5 px at kSize) is a sharp-cornered thing on the desk, a keyboard or a sheet: no rival.
    for (auto const& [px, abstains] : {std::pair{11.0, false}, std::pair{17.0, false}, std::pair{18.0, true}}) {
        ql::Result sheet = results::result("saturation", right, 2, px);
        ql::Result r = ql::arbitrate({result("tone", left, 2), sheet}, kSize, kNoClick);
        EXPECT_EQ(r.method, "tone") << px;
        EXPECT_EQ(r.json.find("abstained")->b, abstains) << px;
    }
}

// A disc the band detectors took is no screen to pick over the edge search's, nor one of the
// others offered; alone, or beside other discs, it stays the answer.
TEST(DetectArbitrate, DiscGivesWayToAnyOtherResult) {
    Quad plate = rect(100, 100, 300, 300), screen = rect(500, 200, 700, 600);
    auto disc = [](char const* method, Quad q) {
        ql::Result r = result(method, q, 2);
        r.radius.frac_of_width = 0.45;
        return r;
    };
    struct Row {
        char const* what;
        std::vector<ql::Result> results;
        char const* picked;
        bool abstained;
    } const rows[] = {
        {"tone on a plate, edge on the screen", {disc("tone", plate), result("edge", screen, 2)}, "edge", false},
        {"both band detectors on the plate", {disc("tone", plate), result("edge", screen, 1), disc("saturation", plate)},
         "edge", false},
        {"rounded a little under a third", {[&] { auto r = disc("tone", plate); r.radius.frac_of_width = 0.3; return r; }(),
                                            result("edge", screen, 2)}, "tone", true},
        {"only discs", {disc("tone", plate), disc("edge", screen)}, "tone", false},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrate(row.results, kSize, kNoClick);
        EXPECT_EQ(r.method, row.picked) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
        if (std::string(row.picked) == "edge") {
            EXPECT_EQ(r.json.find("other"), nullptr) << row.what;
            // The lone result left is not the only find.
            EXPECT_EQ(text(*r.json.find("agreement"), "note"),
                      "Only the edge detector's quad is left (the others found a disc) — a first guess to correct, "
                      "not a measurement.")
                << row.what;
        }
    }
}

// An open laptop's keyboard deck hangs below its screen, and its trackpad lies in the deck: they
// are the same device, not a second screen to abstain over. A sheet as far away elsewhere is.
TEST(DetectArbitrate, LaptopDeckIsNoRivalScreen) {
    Quad screen = rect(200, 100, 800, 480);
    struct Row {
        char const* what;
        Quad peer;
        bool abstained;
    } const rows[] = {
        {"a deck below the lid's chin", {P(190, 520), P(810, 520), P(880, 760), P(120, 760)}, false},
        {"a deck right at the screen's bottom", {P(190, 482), P(810, 482), P(880, 760), P(120, 760)}, false},
        {"a sheet below, far narrower", {P(400, 520), P(600, 520), P(600, 760), P(400, 760)}, true},
        {"a sheet beside it", rect(820, 100, 990, 700), true},
        {"a deck at a tilt of 10 degrees", {P(190, 520), P(800, 627.6), P(880, 860), P(120, 760)}, true},
    };
    for (auto const& r : rows) {
        ql::Result a = ql::arbitrate({result("tone", screen, 1), result("edge", screen, 1), result("saturation", r.peer, 1)},
                                     kSize, kNoClick);
        EXPECT_EQ(a.method, "edge") << r.what;
        EXPECT_EQ(a.json.find("abstained")->b, r.abstained) << r.what;
    }
    // The trackpad inside the deck is part of it too.
    Quad deck{P(190, 520), P(810, 520), P(880, 760), P(120, 760)};
    ql::Result edge = result("edge", screen, 1);
    edge.inOutline = true;
    ql::Result a = ql::arbitrate({result("tone", deck, 1), edge, result("saturation", rect(420, 640, 580, 740), 1)},
                                 kSize, kNoClick);
    EXPECT_EQ(a.method, "edge");
    EXPECT_FALSE(a.json.find("abstained")->b);
}

// Beside a screen that two detectors agree on, or that the edge search found in its body, a quad
// under a fifth of its size is a thing on the desk, not a rival screen; a larger one still is,
// and so is a small one beside a screen nothing corroborates.
TEST(DetectArbitrate, SmallQuadBesideACorroboratedScreenIsNoRival) {
    Quad screen = rect(200, 100, 800, 480);  // 228000 px
    Quad coaster = rect(850, 700, 950, 860), sheet = rect(700, 600, 950, 850);  // 7 % and 27 % of it
    ql::Result body = result("edge", screen, 1);
    body.inOutline = true;
    struct Row {
        char const* what;
        std::vector<ql::Result> results;
        bool abstained;
    } const rows[] = {
        {"agreed, a coaster", {result("tone", screen, 1), result("edge", screen, 1), result("saturation", coaster, 2)}, false},
        {"in its body, a coaster", {body, result("tone", rect(300, 200, 500, 400), 1), result("saturation", coaster, 2)},
         false},
        {"agreed, a sheet", {result("tone", screen, 1), result("edge", screen, 1), result("saturation", sheet, 2)}, true},
        {"uncorroborated, a coaster", {result("tone", screen, 1), result("saturation", coaster, 2)}, true},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrate(row.results, kSize, kNoClick);
        EXPECT_EQ(r.quad, screen) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
    }
}

// Apart quads, one under a fifth the size of the other whose corners round off as a screen's
// do: the small one is a thing on the desk, whichever detector found which, and no rival. Without
// the measured corners, or at a larger share, the band quad is taken and the other still rivals.
TEST(DetectArbitrate, SmallQuadApartFromARoundCorneredOneIsADeskThing) {
    Quad screen = rect(200, 100, 800, 480);  // 228000 px
    Quad coaster = rect(850, 700, 950, 860), sheet = rect(700, 600, 950, 850);  // 7 % and 27 % of it
    struct Row {
        char const* what;
        char const* bandMethod;
        Quad band;
        int tBand;
        Quad edge;
        int tEdge;
        char const* picked;
        bool abstained;
    } const rows[] = {
        {"a small tone sheet beside the edge screen", "tone", coaster, 2, screen, 2, "edge", false},
        {"the same found by saturation", "saturation", coaster, 1, screen, 2, "edge", false},
        {"a small edge outline beside the tone screen", "tone", screen, 2, coaster, 2, "tone", false},
        {"neither's corners measured", "tone", coaster, 1, screen, 1, "tone", true},
        {"a sheet over a fifth of the screen", "tone", sheet, 2, screen, 2, "tone", true},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrate({result(row.bandMethod, row.band, row.tBand), result("edge", row.edge, row.tEdge)},
                                     kSize, kNoClick);
        EXPECT_EQ(r.method, row.picked) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
    }
    // A disc is no screen to set the small quad aside for.
    ql::Result plate = result("edge", screen, 2);
    plate.radius.frac_of_width = 0.45;
    EXPECT_EQ(ql::arbitrate({result("tone", coaster, 2), plate}, kSize, kNoClick).method, "tone");
}

// Beside a pick whose corners round off as a phone's do, a credible quad apart from it under a
// third of its size is a sheet on the desk and no rival; a larger one, or one beside a pick whose
// corners measure no radius or a sheet's small one, still is.
TEST(DetectArbitrate, QuadUnderAThirdOfARoundCorneredPickIsNoRival) {
    Quad screen = rect(200, 100, 800, 480);                                   // 228000 px
    Quad sheet = rect(700, 600, 950, 850), board = rect(550, 550, 950, 780);  // 27 % and 40 % of it
    struct Row {
        char const* what;
        int tScreen;
        double frac;  // the pick's radius over its width
        Quad rival;
        bool abstained;
    } const rows[] = {
        {"a sheet beside a round-cornered screen", 2, 0.1, sheet, false},
        {"a board beside it", 2, 0.1, board, true},
        {"a sheet beside a screen whose corners are not measured", 1, 0.1, sheet, true},
        {"a sheet beside a sharp-cornered pick", 2, 0.02, sheet, true},
    };
    for (auto const& row : rows) {
        ql::Result pick = result("tone", screen, row.tScreen);
        pick.radius.frac_of_width = row.frac;
        ql::Result r = ql::arbitrate({pick, result("saturation", row.rival, 2)}, kSize, kNoClick);
        EXPECT_EQ(r.quad, screen) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
    }
}

// A blob the photo's border cuts off has a side on the frame, its corners there the frame's: no
// rival. One a few pixels in from the border still is.
TEST(DetectArbitrate, QuadCutOffByTheFrameIsNoRival) {
    Quad screen = rect(600, 100, 900, 700);
    struct Row {
        char const* what;
        Quad rival;
        bool abstained;
    } const rows[] = {
        {"on the left border", {P(0, 500), P(300, 560), P(250, 800), P(1, 760)}, false},
        {"on the bottom border", {P(100, 700), P(400, 690), P(420, 999), P(80, 998)}, false},
        {"one corner on the border", {P(0, 500), P(300, 560), P(250, 800), P(40, 760)}, true},
        {"just in from the border", {P(6, 500), P(300, 560), P(250, 800), P(6, 760)}, true},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrate({result("tone", screen, 2), result("edge", screen, 2), result("saturation", row.rival, 2)},
                                     kSize, kNoClick);
        EXPECT_EQ(r.quad, screen) << row.what;
        EXPECT_EQ(r.json.find("abstained")->b, row.abstained) << row.what;
    }
}

// A pick with a side along the photo's border has the frame's corners there: it gives way to a
// result the frame did not cut, unless every result is cut so.
TEST(DetectArbitrate, PickCutOffByTheFrameGivesWay) {
    Quad cut = {P(0, 500), P(300, 560), P(250, 800), P(1, 760)}, screen = rect(600, 100, 900, 700);
    struct Row {
        char const* what;
        Quad band, edge;
        char const* picked;
    } const rows[] = {
        {"band on the left border", cut, screen, "edge"},
        {"band with one corner on the border", {P(0, 500), P(300, 560), P(250, 800), P(40, 760)}, screen, "tone"},
        {"both on the border", cut, {P(600, 0), P(900, 0), P(900, 700), P(600, 700)}, "tone"},
    };
    for (auto const& row : rows) {
        ql::Result r = ql::arbitrate({result("tone", row.band, 2), result("edge", row.edge, 1)}, kSize, kNoClick);
        EXPECT_EQ(r.method, row.picked) << row.what;
    }
    ql::Result r = ql::arbitrate({result("tone", cut, 2), result("edge", screen, 1)}, kSize, kNoClick);
    EXPECT_EQ(text(*r.json.find("agreement"), "note"),
              "Only the edge detector's quad is left (the others found a quad the photo's border cut off) — a first "
              "guess to correct, not a measurement.");
}

// A band quad sharing three sides with an edge quad that sits in a body the edge search found,
// and reaching past the fourth only into that body's bezel, is the screen and a strip of its
// bezel: the edge quad stays. Reaching past the body, or without the body, it is the screen
// whose content bar the edge search stopped at.
TEST(DetectArbitrate, BandOverOneBezelSideOfAScreenInItsBody) {
    Quad body = rect(180, 80, 620, 920), screen = rect(200, 100, 600, 900);
    struct Row {
        char const* what;
        Quad band;
        bool inOutline;
        char const* picked;
    } const rows[] = {
        {"into the top bezel", rect(200, 84, 600, 900), true, "edge"},
        {"past the body", rect(200, 70, 600, 900), true, "tone"},
        {"no body found", rect(200, 84, 600, 900), false, "tone"},
    };
    for (auto const& row : rows) {
        ql::Result edge = result("edge", screen, 2);
        edge.inOutline = row.inOutline;
        edge.outline = body;
        ql::Result r = ql::arbitrate({result("tone", row.band, 2), edge}, kSize, kNoClick);
        EXPECT_EQ(r.method, row.picked) << row.what;
        EXPECT_FALSE(r.json.find("abstained")->b) << row.what;
    }
}

// A quad under a quarter of the one it sits in is taken for a screen on something larger only when
// its corners round off as a phone's do; a dock's confident radius, small for its width, leaves
// the outer quad as the screen with the dock as its content.
TEST(DetectArbitrate, SmallQuadInsideIsAScreenOnlyWithAPhonesCorners) {
    Quad screen = rect(100, 100, 700, 500), dock = rect(130, 420, 670, 480);  // 13.5 %
    struct Row { double frac; char const* picked; } const rows[] = {{0.03, "edge"}, {0.1, "tone"}};
    for (auto const& row : rows) {
        ql::Result band = result("tone", dock, 2);
        band.radius.frac_of_width = row.frac;
        ql::Result r = ql::arbitrate({band, result("edge", screen, 1)}, kSize, kNoClick);
        EXPECT_EQ(r.method, row.picked) << row.frac;
    }
}
