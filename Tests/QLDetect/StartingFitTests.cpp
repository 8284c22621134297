// The starting-fit search through its exported function, on the synthetic scenes of the one-shot
// tests.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MvpModelTests.hpp"
#include "Scenes.hpp"
#include "detect/mvp/Candidates.hpp"
#include "detect/mvp/Generator.hpp"

using nlohmann::json;

namespace {

double const kNoLimit = std::numeric_limits<double>::infinity();

struct Call {
    bool click = false;
    double x = 0, y = 0;
    bool diagnostics = false;
    double budgetMs = kNoLimit;
    ModelOutputs const* model = nullptr;
};

std::string fitsText(uint8_t const* rgba, int width, int height, Call const& c, uint32_t epoch) {
    char* text = ql_mvp_candidates_json_with_epoch(
        rgba, width, height, c.model ? c.model->points.data() : nullptr, c.model ? c.model->scores.data() : nullptr,
        c.model ? c.model->lineMap.data() : nullptr, c.click, c.diagnostics, c.x, c.y, c.budgetMs, epoch);
    std::string out = text ? text : "<null>";
    ql_free(text);
    return out;
}

std::string fitsText(cv::Mat const& bgr, Call const& c = {}) {
    std::vector<uint8_t> px = scenes::rgba(bgr);
    return fitsText(px.data(), bgr.cols, bgr.rows, c, ql_mvp_cancel_epoch());
}

ql_mvp::Quad quadOf(json const& corners) {
    ql_mvp::Quad q;
    for (int k = 0; k < 4; ++k) q[k] = {corners[k][0].get<double>(), corners[k][1].get<double>()};
    return q;
}

double maxGap(ql_mvp::Quad const& q, std::vector<cv::Point2d> const& truth) {
    double m = 0;
    for (int k = 0; k < 4; ++k) m = std::max(m, std::hypot(q[k].x - truth[k].x, q[k].y - truth[k].y));
    return m;
}

bool poolHasTag(json const& answer, std::string const& tag) {
    for (auto const& c : answer["pool"])
        for (auto const& s : c["sources"])
            if (s == tag) return true;
    return false;
}

// A phone's screen in its body, behind an even 20 px bezel.
ql_mvp::Quad const kScreen{ql_mvp::Point(100, 100), ql_mvp::Point(700, 100), ql_mvp::Point(700, 1100),
                           ql_mvp::Point(100, 1100)};
ql_mvp::Quad const kBody{ql_mvp::Point(80, 80), ql_mvp::Point(720, 80), ql_mvp::Point(720, 1120),
                         ql_mvp::Point(80, 1120)};

// A scored candidate with one source tag, for the picking rules.
ql_mvp::Candidate entry(ql_mvp::Quad q, double score, char const* tag) {
    ql_mvp::Candidate c;
    c.quad = q;
    c.score = score;
    c.sources = {tag};
    return c;
}

}  // namespace

TEST(StartingFits, ClassicalPicksOnTheScenes) {
    struct Row {
        char const* name;
        scenes::Scene scene;
        double tolerance;
    } const rows[] = {
        {"axis-aligned", scenes::phone(), 2},
        {"notched", scenes::notchedPhone(), 2},
        // The learned score prefers the edge detector's outline, which sits up to 2.5 px outside
        // the drawn screen at one corner of the perspective view.
        {"perspective", scenes::perspective(scenes::phone()), 3},
    };
    for (auto const& r : rows) {
        std::string text = fitsText(r.scene.bgr);
        EXPECT_EQ(text.rfind("{\"version\":1,\"engine\":", 0), 0u);
        EXPECT_NE(text.find("\"budget_limited\":false,\"model_available\":false,\"corners\":"), std::string::npos);
        json answer = json::parse(text);
        EXPECT_EQ(answer["version"], 1) << r.name;
        EXPECT_EQ(answer["engine"], "ma126-b-mvp-classical-v1");
        EXPECT_EQ(answer["model_available"], false);
        EXPECT_EQ(answer["found"], true);
        EXPECT_EQ(answer["budget_limited"], false);
        EXPECT_FALSE(answer.contains("pool"));
        auto const& picks = answer["candidates"];
        ASSERT_EQ(picks.size(), 3u) << r.name;
        EXPECT_EQ(answer["corners"], picks[0]["corners"]);
        EXPECT_LE(maxGap(quadOf(picks[0]["corners"]), r.scene.screen), r.tolerance) << r.name << " " << answer;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(picks[i]["id"], i);
            for (int j = 0; j < i; ++j)
                EXPECT_GE(ql_mvp::gap(quadOf(picks[i]["corners"]), quadOf(picks[j]["corners"])), 3) << r.name;
        }
    }
}

// A grey body on a red desk and a cyan screen in it, all three of one grey level: only colour
// shows the outlines, and the screen is among the fits, its outline in the pool (as the colour
// contour places it: no grey edge is there for the fine refinement to settle on).
TEST(StartingFits, ScreenSeenOnlyInColour) {
    cv::Mat photo(750, 1000, CV_8UC3, cv::Scalar(123, 130, 200));
    scenes::roundedRect(photo, {379.5, 129.5, 241, 491}, 36, cv::Scalar(150, 150, 150));
    scenes::roundedRect(photo, {391.5, 141.5, 217, 467}, 24, cv::Scalar(178, 170, 100));
    std::vector<cv::Point2d> screen{{392, 142}, {608, 142}, {608, 608}, {392, 608}};
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    double lo, hi;
    cv::minMaxLoc(grey, &lo, &hi);
    ASSERT_LE(hi - lo, 2);  // no grey edge at all
    json answer = json::parse(fitsText(photo, {.diagnostics = true}));
    EXPECT_TRUE(poolHasTag(answer, "edge-colour"));
    double best = 1e9;
    for (auto const& pick : answer["candidates"]) best = std::min(best, maxGap(quadOf(pick["corners"]), screen));
    EXPECT_LE(best, 3) << answer["candidates"];
}

TEST(StartingFits, BudgetGatesTheRefinements) {
    scenes::Scene s = scenes::phone();
    json unlimited = json::parse(fitsText(s.bgr, {.diagnostics = true, .budgetMs = kNoLimit}));
    json none = json::parse(fitsText(s.bgr, {.diagnostics = true, .budgetMs = 0}));
    EXPECT_EQ(unlimited["budget_limited"], false);
    EXPECT_EQ(none["budget_limited"], true);
    EXPECT_TRUE(poolHasTag(unlimited, "coarse"));
    EXPECT_FALSE(poolHasTag(none, "coarse"));
    EXPECT_FALSE(poolHasTag(none, "fine"));
    for (json const* a : {&unlimited, &none}) {
        auto const& pool = (*a)["pool"];
        ASSERT_FALSE(pool.empty());
        EXPECT_EQ(pool[0]["features"].size(), 54u);
        EXPECT_TRUE(pool[0].contains("seed_score"));
        EXPECT_EQ(quadOf((*a)["baseline"]), quadOf(pool[0]["corners"]));  // the baseline comes first
        EXPECT_EQ(pool[0]["sources"][0], "baseline");
    }
}

TEST(StartingFits, EmptyOutcome) {
    cv::Mat plain(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
    nlohmann::ordered_json answer = nlohmann::ordered_json::parse(fitsText(plain, {.diagnostics = true}));
    EXPECT_EQ(answer["found"], false);
    EXPECT_EQ(answer["candidates"], json::array());
    EXPECT_EQ(answer["pool"], json::array());
    EXPECT_TRUE(answer["baseline"].is_null());
    std::vector<std::string> keys;
    for (auto const& item : answer.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "engine", "found", "candidates", "elapsed_ms", "budget_limited",
                                              "model_available", "pool", "baseline"}));
}

TEST(StartingFits, Refusals) {
    std::vector<uint8_t> px(4 * 64 * 48, 128);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        char const* what;
        uint8_t const* rgba;
        int w, h;
        Call call;
        char const* answer;
    } const rows[] = {
        {"width 1", px.data(), 1, 48, {}, "{\"error\":\"invalid photo dimensions\"}"},
        {"width 30001", px.data(), 30001, 2, {}, "{\"error\":\"invalid photo dimensions\"}"},
        {"10000 x 10001", px.data(), 10000, 10001, {}, "{\"error\":\"invalid photo dimensions\"}"},
        {"no pixels", nullptr, 64, 48, {}, "{\"error\":\"invalid photo dimensions\"}"},
        {"click at x = width", px.data(), 64, 48, {.click = true, .x = 64, .y = 1},
         "{\"error\":\"the click is outside the photograph\"}"},
        {"NaN click", px.data(), 64, 48, {.click = true, .x = nan, .y = 1},
         "{\"error\":\"the click is outside the photograph\"}"},
        {"negative click", px.data(), 64, 48, {.click = true, .x = 3, .y = -0.5},
         "{\"error\":\"the click is outside the photograph\"}"},
    };
    for (auto const& r : rows) EXPECT_EQ(fitsText(r.rgba, r.w, r.h, r.call, ql_mvp_cancel_epoch()), r.answer) << r.what;
    // A click at (0, 0) is inside; without a click its coordinates are not read.
    EXPECT_EQ(fitsText(px.data(), 64, 48, {.click = true}, ql_mvp_cancel_epoch()).rfind("{\"version\":1,", 0), 0u);
    EXPECT_EQ(fitsText(px.data(), 64, 48, {.x = nan, .y = -5}, ql_mvp_cancel_epoch()).rfind("{\"version\":1,", 0), 0u);
}

TEST(StartingFits, CancelledBeforeTheCall) {
    std::vector<uint8_t> px(4 * 64 * 48, 128);
    uint32_t epoch = ql_mvp_cancel_epoch();
    ql_mvp_cancel();
    EXPECT_EQ(fitsText(px.data(), 64, 48, {}, epoch), "{\"error\":\"automatic fitting cancelled\"}");
    // A run bound to the new epoch is not affected.
    EXPECT_EQ(fitsText(px.data(), 64, 48, {}, ql_mvp_cancel_epoch()).rfind("{\"version\":1,", 0), 0u);
}

TEST(StartingFits, CancelledWhileRunning) {
    scenes::Scene s = scenes::phone();
    std::vector<uint8_t> px = scenes::rgba(s.bgr);
    uint32_t epoch = ql_mvp_cancel_epoch();
    std::string answer;
    std::thread search([&] { answer = fitsText(px.data(), s.bgr.cols, s.bgr.rows, {}, epoch); });
    // The search takes a few hundred milliseconds; had it not started yet, the answer is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ql_mvp_cancel();
    search.join();
    EXPECT_EQ(answer, "{\"error\":\"automatic fitting cancelled\"}");
}

TEST(StartingFits, ModelQuadsJoinThePool) {
    scenes::Scene s = scenes::phone();
    // The screen [350, 650] × [170, 580] on the 256-cell grid of a 1000 × 750 photo.
    ModelOutputs m;
    m.rectangle(90, 58, 166, 198);
    json withModel = json::parse(fitsText(s.bgr, {.diagnostics = true, .model = &m}));
    EXPECT_EQ(withModel["engine"], "ma126-b-mvp-v1");
    EXPECT_EQ(withModel["model_available"], true);
    bool near = false;
    for (auto const& c : withModel["pool"])
        for (auto const& tag : c["sources"])
            if (tag == "mlsd" && maxGap(quadOf(c["corners"]), s.screen) <= 8) near = true;  // two grid cells
    EXPECT_TRUE(near) << withModel["pool"].dump().substr(0, 3000);
    EXPECT_LE(maxGap(quadOf(withModel["corners"]), s.screen), 2);

    // One output missing: no model.
    std::vector<uint8_t> px = scenes::rgba(s.bgr);
    char* text = ql_mvp_candidates_json_with_epoch(px.data(), s.bgr.cols, s.bgr.rows, m.points.data(), nullptr,
                                                   m.lineMap.data(), 0, 1, 0, 0, kNoLimit, ql_mvp_cancel_epoch());
    json classical = json::parse(text);
    ql_free(text);
    EXPECT_EQ(classical["engine"], "ma126-b-mvp-classical-v1");
    EXPECT_EQ(classical["model_available"], false);
    EXPECT_FALSE(poolHasTag(classical, "mlsd"));
}

TEST(StartingFits, ClickKeepsThePicksAroundIt) {
    scenes::Scene s = scenes::phone();
    std::vector<cv::Point2d> bezel{{330, 150}, {670, 150}, {670, 601}, {330, 601}};
    // On the screen, the screen comes first; on the bezel, only outlines around the click are
    // picked and the baseline (the screen) is not added; in the background corner nothing is.
    json onScreen = json::parse(fitsText(s.bgr, {.click = true, .x = 500, .y = 400}));
    EXPECT_LE(maxGap(quadOf(onScreen["corners"]), s.screen), 2);
    json onBezel = json::parse(fitsText(s.bgr, {.click = true, .x = 340, .y = 160}));
    ASSERT_EQ(onBezel["found"], true);
    EXPECT_LE(maxGap(quadOf(onBezel["corners"]), bezel), 2);
    for (auto const& pick : onBezel["candidates"]) EXPECT_GT(maxGap(quadOf(pick["corners"]), s.screen), 5);
    json outside = json::parse(fitsText(s.bgr, {.click = true, .x = 5, .y = 5}));
    EXPECT_EQ(outside["found"], false);
    EXPECT_EQ(outside["candidates"], json::array());
    EXPECT_FALSE(outside.contains("corners"));
}

TEST(StartingFits, PicksAreDistinctAndKeepTheBaseline) {
    auto rect = [](double x0, double y0, double x1, double y1) {
        return ql_mvp::Quad{ql_mvp::Point(x0, y0), ql_mvp::Point(x1, y0), ql_mvp::Point(x1, y1), ql_mvp::Point(x0, y1)};
    };
    ql_mvp::Quad A = rect(100, 100, 400, 300), B = rect(500, 100, 800, 300), C = rect(505, 100, 800, 300),
                 D = rect(100, 400, 400, 600), E = rect(500, 400, 800, 600);
    // C is within 3.5 % of its shortest side (7 px) of B: never picked despite its score.
    auto list = [&](double baselineScore) {
        return std::vector<ql_mvp::Candidate>{entry(A, baselineScore, "baseline"), entry(B, 3, "mlsd"),
                                              entry(C, 2.9, "coarse"), entry(D, 2, "tone-raw"),
                                              entry(E, 1.5, "edge-raw")};
    };
    using Picks = std::vector<ql_mvp::Quad>;
    struct Row {
        char const* what;
        std::vector<ql_mvp::Candidate> list;
        std::optional<ql_mvp::Quad> baseline;
        std::optional<cv::Point2f> click;
        Picks picks;
    } const rows[] = {
        {"the baseline replaces the third pick", list(1), A, std::nullopt, Picks{B, D, A}},
        {"the baseline among the picks", list(2.5), A, std::nullopt, Picks{B, A, D}},
        {"no baseline quad", list(1), std::nullopt, std::nullopt, Picks{B, D, E}},
        {"a click keeps the outlines around it", list(1), A, cv::Point2f(650, 500), Picks{E}},
        {"a click 1 px outside still counts", list(1), A, cv::Point2f(801, 500), Picks{E}},
        {"nothing near the click, the baseline included", list(1), A, cv::Point2f(450, 350), Picks{}},
    };
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::pickFits(r.list, r.baseline, r.click, 1), r.picks) << r.what;
    // Working pixels measure the click's distance: at scale 0.5 a click 1.5 photo pixels away is near.
    EXPECT_EQ(ql_mvp::pickFits(list(1), A, cv::Point2f(801.5, 500), 0.5), (Picks{E}));
    EXPECT_EQ(ql_mvp::pickFits(list(1), A, cv::Point2f(801.5, 500), 1), (Picks{}));
}

// A raw contour gives its place to the highest-ranked refinement within its distinctness (7 px
// for a 200 px side), which would else be dropped as its copy; one farther away or a quad not
// snapped to edges leaves the contour where it is.
TEST(StartingFits, ARefinementStandsForItsRawContour) {
    auto rect = [](double x0, double y0, double x1, double y1) {
        return ql_mvp::Quad{ql_mvp::Point(x0, y0), ql_mvp::Point(x1, y0), ql_mvp::Point(x1, y1), ql_mvp::Point(x0, y1)};
    };
    ql_mvp::Quad other = rect(600, 100, 900, 300), contour = rect(100, 100, 400, 300),
                 near = rect(104, 103, 400, 300), nearer = rect(102, 101, 400, 300), far = rect(110, 100, 400, 300);
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](std::vector<ql_mvp::Candidate> below) {
        std::vector<ql_mvp::Candidate> list{entry(other, 3, "mlsd"), entry(contour, 2, "edge-raw")};
        list.insert(list.end(), below.begin(), below.end());
        return ql_mvp::pickFits(list, std::nullopt, std::nullopt, 1);
    };
    EXPECT_EQ(picks({entry(near, 1, "coarse"), entry(nearer, 0.5, "tone-refined")}), (Picks{other, near}));
    ql_mvp::Candidate alsoRaw = entry(near, 1, "tone-refined");
    alsoRaw.sources.push_back("tone-raw");
    EXPECT_EQ(picks({alsoRaw}), (Picks{other, near}));
    EXPECT_EQ(picks({entry(far, 1, "fine")}), (Picks{other, contour, far}));
    EXPECT_EQ(picks({entry(near, 1, "mlsd")}), (Picks{other, contour}));
}

// The header rule moves a pick's top side out to a bar above it; when the pick sits in an outline
// at an even bezel, that "bar" is the bezel and the pick is the screen, which keeps its place
// before the rule's near copy of it. Alone, the pick gives way to the screen with its header.
TEST(StartingFits, AHeaderEndsAtTheBezel) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen, body = kBody;
    ql_mvp::Quad withBar{Point(100, 85), Point(700, 85), Point(700, 1100), Point(100, 1100)};
    ql_mvp::Quad shorter{Point(100, 100), Point(700, 100), Point(700, 1085), Point(100, 1085)};
    auto header = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == screen) return withBar;
        return std::nullopt;
    };
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](std::vector<ql_mvp::Candidate> list) {
        return ql_mvp::pickFits(list, std::nullopt, std::nullopt, 1, false, header);
    };
    EXPECT_EQ(picks({entry(screen, 3, "edge-refined"), entry(body, 2, "tone-refined"), entry(shorter, 1, "coarse")}),
              (Picks{screen, body}));
    EXPECT_EQ(picks({entry(screen, 3, "edge-refined"), entry(shorter, 1, "coarse")}), (Picks{shorter}));
}

// A quad that stops short of a detected outline on one side only (a header bar or a card edge to
// edge) is content on that screen: the outline goes first. A screen in a bezel or a laptop's
// chin is inset on every side, and coarse mixes of screen and body sides do not count. A
// detector's outline around the arbitrated screen in its bezel is its body: the screen goes first.
TEST(StartingFits, ScreenGoesBeforeItsBodyAndItsContent) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen;
    // Below a 100 px header; its top-right corner 3 px in from the screen's side, as on a
    // rounded screen.
    ql_mvp::Quad belowHeader{Point(100, 200), Point(697, 200), Point(700, 1100), Point(100, 1100)};
    ql_mvp::Quad const body = kBody;
    ql_mvp::Quad lid{Point(80, 80), Point(720, 80), Point(720, 1160), Point(80, 1160)};
    ql_mvp::Quad elsewhere{Point(900, 100), Point(1300, 100), Point(1300, 500), Point(900, 500)};
    using Picks = std::vector<ql_mvp::Quad>;
    struct Row {
        char const* what;
        std::vector<ql_mvp::Candidate> list;
        Picks picks;
    } const rows[] = {
        {"the header band gives way to the screen",
         {entry(belowHeader, 2, "tone-refined"), entry(elsewhere, 1, "saturation-raw"), entry(screen, 0, "edge-refined")},
         Picks{screen, belowHeader, elsewhere}},
        // Its top-right corner 6 px in, past 0.8 % of the 600 px side, within a twelfth of the
        // 100 px inset.
        {"a band's corner a few pixels off the screen's side",
         {entry(ql_mvp::Quad{Point(100, 200), Point(694, 200), Point(700, 1100), Point(100, 1100)}, 2, "tone-refined"),
          entry(screen, 0, "edge-refined")},
         Picks{screen, ql_mvp::Quad{Point(100, 200), Point(694, 200), Point(700, 1100), Point(100, 1100)}}},
        {"one corner pulled in is no band",
         {entry(ql_mvp::Quad{Point(130, 100), Point(700, 100), Point(700, 1100), Point(100, 1100)}, 2, "tone-refined"),
          entry(screen, 0, "edge-refined")},
         Picks{ql_mvp::Quad{Point(130, 100), Point(700, 100), Point(700, 1100), Point(100, 1100)}, screen}},
        {"a coarse outline does not count",
         {entry(belowHeader, 2, "tone-refined"), entry(elsewhere, 1, "saturation-raw"), entry(screen, 0, "coarse")},
         Picks{belowHeader, elsewhere, screen}},
        {"a screen in its bezel stays first",
         {entry(screen, 2, "tone-refined"), entry(body, 1, "edge-raw")}, Picks{screen, body}},
        {"a laptop screen above its chin stays first",
         {entry(screen, 2, "tone-refined"), entry(lid, 1, "edge-raw")}, Picks{screen, lid}},
        {"the arbitrated screen goes before the body around it",
         {entry(body, 2, "edge-refined"), entry(elsewhere, 1, "tone-raw"), entry(screen, 0, "baseline")},
         Picks{screen, body, elsewhere}},
        {"and before a laptop's lid",
         {entry(lid, 2, "edge-refined"), entry(screen, 0, "baseline")}, Picks{screen, lid}},
        {"a refinement's outline keeps its place",
         {entry(lid, 2, "coarse"), entry(elsewhere, 1, "tone-raw"), entry(screen, 0, "baseline")},
         Picks{lid, elsewhere, screen}},
        {"a band of content is not a screen in its bezel",
         {entry(screen, 2, "edge-refined"), entry(belowHeader, 0, "baseline")}, Picks{screen, belowHeader}},
        // Its fourth side runs across the screen's bottom, the bottom-left corner 200 px below it.
        {"a quad crossing the outline is no band",
         {entry(ql_mvp::Quad{Point(100, 100), Point(700, 100), Point(700, 880), Point(100, 1300)}, 2, "saturation-refined"),
          entry(screen, 0, "baseline")},
         Picks{ql_mvp::Quad{Point(100, 100), Point(700, 100), Point(700, 880), Point(100, 1300)}, screen}},
    };
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::pickFits(r.list, std::nullopt, std::nullopt, 1), r.picks) << r.what;

    // A card well inside the screen the arbitration offered is content on it, and a quad as small
    // apart from it a flat object on the desk: the screen goes first, and before the object when
    // the arbitration abstained too if the screen is the next pick, but not before the card then,
    // nor before a screen in an offered body (the card is under 55 % of the screen; a bezel takes
    // far less), nor before a quad apart that is near the screen's size.
    ql_mvp::Quad card{Point(160, 400), Point(640, 400), Point(640, 800), Point(160, 800)};
    std::vector<ql_mvp::Candidate> onScreen{entry(card, 2, "tone-refined"), entry(elsewhere, 1, "saturation-raw"),
                                            entry(screen, 0, "baseline")};
    EXPECT_EQ(ql_mvp::pickFits(onScreen, screen, std::nullopt, 1, true), (Picks{screen, card, elsewhere}));
    EXPECT_EQ(ql_mvp::pickFits(onScreen, screen, std::nullopt, 1, false), (Picks{card, elsewhere, screen}));
    ql_mvp::Quad band{Point(100, 750), Point(700, 750), Point(700, 1102), Point(100, 1102)};
    EXPECT_EQ(ql_mvp::pickFits({entry(band, 2, "coarse"), entry(screen, 0, "baseline")}, screen, std::nullopt, 1, true),
              (Picks{screen, band}));
    std::vector<ql_mvp::Candidate> onDesk{entry(elsewhere, 2, "saturation-refined"), entry(screen, 0, "baseline")};
    EXPECT_EQ(ql_mvp::pickFits(onDesk, screen, std::nullopt, 1, true), (Picks{screen, elsewhere}));
    EXPECT_EQ(ql_mvp::pickFits(onDesk, screen, std::nullopt, 1, false), (Picks{screen, elsewhere}));
    ql_mvp::Quad large{Point(900, 100), Point(1500, 100), Point(1500, 700), Point(900, 700)};
    std::vector<ql_mvp::Candidate> pickBetween{entry(elsewhere, 2, "saturation-refined"),
                                               entry(large, 1, "tone-refined"), entry(screen, 0, "baseline")};
    EXPECT_EQ(ql_mvp::pickFits(pickBetween, screen, std::nullopt, 1, false), (Picks{elsewhere, large, screen}));
    std::vector<ql_mvp::Candidate> largeApart{entry(large, 2, "saturation-refined"), entry(screen, 0, "baseline")};
    EXPECT_EQ(ql_mvp::pickFits(largeApart, screen, std::nullopt, 1, true), (Picks{large, screen}));
    EXPECT_EQ(ql_mvp::pickFits(largeApart, screen, std::nullopt, 1, false), (Picks{large, screen}));
    std::vector<ql_mvp::Candidate> inBody{entry(screen, 2, "coarse"), entry(body, 0, "baseline")};
    EXPECT_EQ(ql_mvp::pickFits(inBody, body, std::nullopt, 1, true), (Picks{screen, body}));

    // A refinement that moves one side of the offered screen out to the body's edge, or crosses
    // it, goes after it; a detector's outline, or a refinement that moves every side, keeps its place.
    ql_mvp::Quad widened{Point(100, 100), Point(760, 101), Point(760, 1100), Point(101, 1100)};
    auto offeredScreen = [&](ql_mvp::Quad const& top, char const* tag) {
        return ql_mvp::pickFits({entry(top, 2, tag), entry(screen, 0, "baseline")}, screen, std::nullopt, 1, true);
    };
    EXPECT_EQ(offeredScreen(widened, "fine"), (Picks{screen, widened}));
    EXPECT_EQ(offeredScreen(widened, "coarse"), (Picks{screen, widened}));
    ql_mvp::Quad pastCorner{Point(75, 75), Point(700, 75), Point(700, 1100), Point(75, 1100)};
    EXPECT_EQ(offeredScreen(pastCorner, "coarse"), (Picks{screen, pastCorner}));
    EXPECT_EQ(ql_mvp::pickFits({entry(widened, 2, "fine"), entry(screen, 0, "baseline")}, screen, std::nullopt, 1),
              (Picks{widened, screen}));
    EXPECT_EQ(offeredScreen(widened, "edge-refined"), (Picks{widened, screen}));
    EXPECT_EQ(offeredScreen(lid, "coarse"), (Picks{lid, screen}));
    ql_mvp::Quad crossing{Point(80, 300), Point(720, 300), Point(720, 1300), Point(80, 1300)};
    EXPECT_EQ(offeredScreen(crossing, "fine"), (Picks{screen, crossing}));
    EXPECT_EQ(offeredScreen(crossing, "tone-refined"), (Picks{crossing, screen}));

    // The arbitration abstained on a small quad the search ranked first: the next pick, past the
    // small quad's own copies and refinements, goes first when it is a detector's outline apart
    // from it and far larger; not one near its size, nor one further down, nor when the
    // arbitration offered the small quad.
    ql_mvp::Quad copy{Point(901, 101), Point(1301, 100), Point(1300, 501), Point(900, 500)};
    auto abstainedOn = [&](ql_mvp::Quad const& other, bool offered) {
        return ql_mvp::pickFits({entry(elsewhere, 2, "baseline"), entry(copy, 1.5, "edge-refined"),
                                 entry(other, 1, "tone-refined")},
                                elsewhere, std::nullopt, 1, offered);
    };
    EXPECT_EQ(abstainedOn(screen, false), (Picks{screen, elsewhere}));
    EXPECT_EQ(abstainedOn(screen, true), (Picks{elsewhere, screen}));
    ql_mvp::Quad lowerBand{Point(100, 700), Point(700, 700), Point(700, 1100), Point(100, 1100)};
    EXPECT_EQ(ql_mvp::pickFits({entry(elsewhere, 2, "baseline"), entry(lowerBand, 1.5, "coarse"),
                                entry(screen, 1, "tone-refined")},
                               elsewhere, std::nullopt, 1, false),
              (Picks{screen, elsewhere, lowerBand}));
    // The same with a copy of the small quad ranked above it, or a part of it (no screen in it in a
    // bezel) ranked next.
    EXPECT_EQ(ql_mvp::pickFits({entry(copy, 2, "tone-refined"), entry(elsewhere, 1.5, "baseline"),
                                entry(screen, 1, "edge-refined")},
                               elsewhere, std::nullopt, 1, false),
              (Picks{screen, copy}));
    auto nextOn = [&](ql_mvp::Quad const& on) {
        return ql_mvp::pickFits({entry(elsewhere, 2, "baseline"), entry(on, 1.5, "tone-refined"),
                                 entry(screen, 1, "edge-refined")},
                                elsewhere, std::nullopt, 1, false);
    };
    // The small quad ranked first with a variant of it (its left side 16 px in, past its
    // distinctness) next: the arbitrated screen past the variant goes first.
    ql_mvp::Quad variant{Point(916, 100), Point(1300, 100), Point(1300, 500), Point(916, 500)};
    EXPECT_EQ(ql_mvp::pickFits({entry(elsewhere, 2, "coarse"), entry(variant, 1.5, "coarse"),
                                entry(screen, 1, "baseline")},
                               screen, std::nullopt, 1, false),
              (Picks{screen, elsewhere, variant}));
    ql_mvp::Quad part{Point(950, 150), Point(1300, 150), Point(1300, 500), Point(950, 500)};
    EXPECT_EQ(nextOn(part), (Picks{screen, elsewhere, part}));
    ql_mvp::Quad inItsBezel{Point(920, 120), Point(1280, 120), Point(1280, 480), Point(920, 480)};
    EXPECT_EQ(nextOn(inItsBezel), (Picks{inItsBezel, elsewhere, screen}));
    ql_mvp::Quad near{Point(100, 100), Point(500, 100), Point(500, 600), Point(100, 600)};
    EXPECT_EQ(abstainedOn(near, false), (Picks{elsewhere, near}));
    ql_mvp::Quad around{Point(860, 60), Point(1340, 60), Point(1340, 540), Point(860, 540)};
    EXPECT_EQ(ql_mvp::pickFits({entry(elsewhere, 2, "baseline"), entry(around, 1.5, "edge-refined"),
                                entry(screen, 1, "tone-refined")},
                               elsewhere, std::nullopt, 1, false),
              (Picks{elsewhere, around, screen}));
}

// A pick that outlines a device body, with its screen plainly inside, goes after that screen: the
// candidate the search found on it, else the screen itself. Where the photo shows no ring, a
// candidate in the pick at an even bezel is that screen. A click on the bezel keeps the body,
// and a body sharing three sides with an outline around it and its deck is no band of content.
// A refinement that took the body's edge on some sides and the screen's on the others outlines
// neither: the screen in that body at an even bezel is picked in its place. A ring twice as wide
// on one side leaves the quad alone (the band below a header bar would pass for the screen), and
// so does a raw contour, a rough copy at best.
TEST(StartingFits, TheScreenStandsForAMixOfItAndItsBody) {
    auto rect = [](double x0, double y0, double x1, double y1) {
        return ql_mvp::Quad{ql_mvp::Point(x0, y0), ql_mvp::Point(x1, y0), ql_mvp::Point(x1, y1), ql_mvp::Point(x0, y1)};
    };
    ql_mvp::Quad const screen = rect(100, 100, 700, 1100), body = rect(60, 60, 740, 1140),
                       wideLeft = rect(20, 60, 740, 1140), elsewhere = rect(900, 100, 1300, 500);
    ql_mvp::Quad const sidesOfTheBody = rect(60, 100, 740, 1100), leftOfTheBody = rect(60, 100, 700, 1100),
                       leftOfTheWide = rect(20, 100, 700, 1100);
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](ql_mvp::Quad mix, ql_mvp::Quad around, char const* screenTag) {
        return ql_mvp::pickFits({entry(mix, 3, "fine"), entry(around, 2, "edge-refined"), entry(elsewhere, 1.5, "tone-raw"),
                                 entry(screen, 1, screenTag)},
                                std::nullopt, std::nullopt, 1);
    };
    EXPECT_EQ(picks(sidesOfTheBody, body, "coarse"), (Picks{screen, body, elsewhere}));
    EXPECT_EQ(picks(leftOfTheBody, body, "edge-refined"), (Picks{screen, body, elsewhere}));
    EXPECT_EQ(picks(leftOfTheWide, wideLeft, "coarse"), (Picks{leftOfTheWide, wideLeft, elsewhere}));
    EXPECT_EQ(picks(sidesOfTheBody, body, "edge-raw"), (Picks{sidesOfTheBody, body, elsewhere}));
    // The offered screen far above a band of its content (its three sides) and an outline that
    // keeps its bottom and runs around the band at an even bezel: the screen stays first, though it
    // passes for a mix of the two. Not far above, or not offered, the band stands for it.
    ql_mvp::Quad const band = rect(100, 100, 700, 1060), aroundTheBand = rect(60, 60, 740, 1100);
    auto first = [&](double screenScore, bool offered) {
        return ql_mvp::pickFits({entry(screen, screenScore, "baseline"), entry(aroundTheBand, 0.5, "edge-refined"),
                                 entry(band, 0, "coarse")},
                                screen, std::nullopt, 1, offered)
            .front();
    };
    EXPECT_EQ(first(3, true), screen);
    EXPECT_EQ(first(1, true), band);
    EXPECT_EQ(first(3, false), band);
}

TEST(StartingFits, ScreenInsideABodyGoesFirst) {
    using ql_mvp::Point;
    ql_mvp::Quad const body = kBody;
    ql_mvp::Quad const screen = kScreen;
    ql_mvp::Quad seen{Point(101, 102), Point(699, 101), Point(700, 1098), Point(102, 1100)};
    ql_mvp::Quad elsewhere{Point(900, 100), Point(1300, 100), Point(1300, 500), Point(900, 500)};
    ql_mvp::Quad withDeck{Point(80, 80), Point(720, 80), Point(720, 1600), Point(80, 1600)};
    auto inside = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == body) return seen;
        return std::nullopt;
    };
    auto nothing = [](ql_mvp::Quad const&) -> std::optional<ql_mvp::Quad> { return std::nullopt; };
    std::vector<ql_mvp::Candidate> found{entry(body, 2, "tone-refined"), entry(elsewhere, 1, "edge-raw"),
                                         entry(screen, 0, "coarse")};
    std::vector<ql_mvp::Candidate> missing{entry(body, 2, "tone-refined"), entry(elsewhere, 1, "edge-raw")};
    using Picks = std::vector<ql_mvp::Quad>;
    struct Row {
        char const* what;
        std::vector<ql_mvp::Candidate> list;
        ql_mvp::ScreenInside screenInside;
        std::optional<cv::Point2f> click;
        Picks picks;
    } const rows[] = {
        {"the candidate on the screen goes first", found, inside, std::nullopt, Picks{screen, body, elsewhere}},
        {"else the screen seen inside", missing, inside, std::nullopt, Picks{seen, body, elsewhere}},
        {"no screen inside", missing, nothing, std::nullopt, Picks{body, elsewhere}},
        {"a candidate in it at an even bezel though the photo shows none", found, nothing, std::nullopt,
         Picks{screen, body, elsewhere}},
        // A 5 px ring, under 1.5 % of the body's 640 px side: a double edge of the body's outline.
        {"a double edge is no bezel",
         {entry(body, 2, "tone-refined"), entry(elsewhere, 1, "edge-raw"),
          entry(ql_mvp::Quad{Point(85, 85), Point(715, 85), Point(715, 1115), Point(85, 1115)}, 0, "coarse")},
         nothing, std::nullopt, Picks{body, elsewhere}},
        {"a click on the bezel", found, inside, cv::Point2f(90, 600), Picks{body}},
        {"a lid above its deck", {entry(body, 2, "tone-refined"), entry(withDeck, 1, "edge-refined")}, inside,
         std::nullopt, Picks{seen, body, withDeck}},
    };
    for (auto const& r : rows)
        EXPECT_EQ(ql_mvp::pickFits(r.list, std::nullopt, r.click, 1, false, r.screenInside), r.picks) << r.what;

    // Of the candidates near the screen seen inside (within 21 px here) the nearest stands for it,
    // not a higher-ranked one with its top side 15 px down.
    ql_mvp::Quad lower{Point(100, 115), Point(700, 115), Point(700, 1100), Point(100, 1100)};
    std::vector<ql_mvp::Candidate> twoNear{entry(body, 2, "tone-refined"), entry(lower, 1.5, "coarse"),
                                           entry(elsewhere, 1, "edge-raw"), entry(screen, 0, "coarse")};
    EXPECT_EQ(ql_mvp::pickFits(twoNear, std::nullopt, std::nullopt, 1, false, inside), (Picks{screen, body, elsewhere}));
    // A raw contour is no such candidate: the screen seen inside goes first in its place.
    ql_mvp::Quad rawNear{Point(102, 103), Point(698, 102), Point(699, 1097), Point(103, 1098)};
    std::vector<ql_mvp::Candidate> rawOnly{entry(body, 2, "tone-refined"), entry(elsewhere, 1, "edge-raw"),
                                           entry(rawNear, 0, "tone-raw")};
    EXPECT_EQ(ql_mvp::pickFits(rawOnly, std::nullopt, std::nullopt, 1, false, inside), (Picks{seen, body, elsewhere}));

    // The screen the arbitration offered was settled by those rules already: a margin of its
    // content seen inside it, or an outline sharing three of its sides past the fourth, does not
    // go before it; when it abstained, they do.
    ql_mvp::Quad margin{Point(130, 130), Point(670, 130), Point(670, 1070), Point(130, 1070)};
    auto marginIn = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == screen) return margin;
        return std::nullopt;
    };
    std::vector<ql_mvp::Candidate> offeredScreen{entry(screen, 2, "baseline"), entry(elsewhere, 1, "edge-raw")};
    EXPECT_EQ(ql_mvp::pickFits(offeredScreen, screen, std::nullopt, 1, true, marginIn), (Picks{screen, elsewhere}));
    EXPECT_EQ(ql_mvp::pickFits(offeredScreen, screen, std::nullopt, 1, false, marginIn),
              (Picks{margin, screen, elsewhere}));
    // An offered body outline whose screen's edges run along both ends of its sides (a notch hid
    // the middle of the top from the arbitration): that screen goes before it.
    std::vector<ql_mvp::Candidate> offeredBody{entry(body, 2, "baseline"), entry(elsewhere, 1, "edge-raw")};
    EXPECT_EQ(ql_mvp::pickFits(offeredBody, body, std::nullopt, 1, true, nothing, inside),
              (Picks{seen, body, elsewhere}));
    EXPECT_EQ(ql_mvp::pickFits(offeredBody, body, std::nullopt, 1, true, inside, nothing), (Picks{body, elsewhere}));
    ql_mvp::Quad taller{Point(100, 20), Point(700, 20), Point(700, 1100), Point(100, 1100)};
    std::vector<ql_mvp::Candidate> pastTop{entry(screen, 2, "baseline"), entry(taller, 1, "tone-refined")};
    EXPECT_EQ(ql_mvp::pickFits(pastTop, screen, std::nullopt, 1, true, nothing), (Picks{screen, taller}));
    EXPECT_EQ(ql_mvp::pickFits(pastTop, screen, std::nullopt, 1, false, nothing), (Picks{taller, screen}));

    // A detector's raw contour ranked above the offered screen goes after it; a refined outline,
    // or any quad when the arbitration abstained, keeps its place.
    ql_mvp::Quad rough{Point(110, 125), Point(690, 95), Point(705, 1090), Point(95, 1110)};
    auto aboveOffered = [&](char const* tag, bool offered) {
        return ql_mvp::pickFits({entry(rough, 2, tag), entry(screen, 1, "baseline")}, screen, std::nullopt, 1, offered);
    };
    EXPECT_EQ(aboveOffered("tone-raw", true), (Picks{screen, rough}));
    EXPECT_EQ(aboveOffered("tone-raw", false), (Picks{rough, screen}));
    EXPECT_EQ(aboveOffered("tone-refined", true), (Picks{rough, screen}));
    // Its refinement, 3 px from it and ranked above the offered screen too, stands for it there.
    ql_mvp::Quad snapped = rough;
    for (auto& p : snapped) p += Point(3, 0);
    EXPECT_EQ(ql_mvp::pickFits({entry(rough, 2, "tone-raw"), entry(snapped, 1.5, "tone-refined"),
                                entry(screen, 1, "baseline")},
                               screen, std::nullopt, 1, true),
              (Picks{snapped, screen}));
    // A contour and its refinement inside the offered screen: 30-40 px in (5-7 % of its 600 px
    // side), the content's, and the screen goes first; 7-12 px in on the sides it does not share
    // with the screen, a closer fit of the same edges.
    auto firstPick = [&](ql_mvp::Quad const& contour) {
        ql_mvp::Quad refinement = contour;
        for (auto& p : refinement) p += Point(1, 1);
        return ql_mvp::pickFits({entry(contour, 2, "tone-raw"), entry(refinement, 1.5, "tone-refined"),
                                 entry(screen, 1, "baseline")},
                                screen, std::nullopt, 1, true)
            .front();
    };
    EXPECT_EQ(firstPick({Point(120, 140), Point(670, 130), Point(660, 1060), Point(130, 1065)}), screen);
    ql_mvp::Quad closer{Point(108, 107), Point(688, 108), Point(689, 1100), Point(107, 1100)};
    EXPECT_NE(firstPick(closer), screen);
}

// A laptop's lid: the landscape screen behind an even 20 px bezel on three sides and a wider chin
// on the lowest, up to three and a half times the bezel, goes before the lid; a wide side at the
// top (a header bar's), a chin wider than that, or a wide short side below a portrait screen (a
// phone's own side seen past its bottom) is no lid's.
TEST(StartingFits, TheScreenInALidGoesFirst) {
    using ql_mvp::Point;
    auto rect = [](double x0, double y0, double x1, double y1) {
        return ql_mvp::Quad{Point(x0, y0), Point(x1, y0), Point(x1, y1), Point(x0, y1)};
    };
    ql_mvp::Quad const wide = rect(100, 100, 1100, 700), elsewhere = rect(1300, 100, 1700, 500);
    auto nothing = [](ql_mvp::Quad const&) -> std::optional<ql_mvp::Quad> { return std::nullopt; };
    using Picks = std::vector<ql_mvp::Quad>;
    struct Row {
        char const* what;
        ql_mvp::Quad screen, lid;
        bool first;
    } const rows[] = {
        {"a 50 px chin", wide, rect(80, 80, 1120, 750), true},
        {"the wide side on top", wide, rect(80, 50, 1120, 720), false},
        {"a chin four times the bezel", wide, rect(80, 80, 1120, 780), false},
        {"below a portrait screen", kScreen, rect(80, 80, 720, 1150), false},
    };
    for (auto const& r : rows) {
        Picks picks = ql_mvp::pickFits({entry(r.lid, 2, "edge-refined"), entry(elsewhere, 1, "tone-raw"),
                                        entry(r.screen, 0, "coarse")},
                                       std::nullopt, std::nullopt, 1, false, nothing);
        EXPECT_EQ(picks, r.first ? (Picks{r.screen, r.lid, elsewhere}) : (Picks{r.lid, elsewhere, r.screen}))
            << r.what;
    }
}

// The arbitration offered a card: a detector's outline whose screen inside (the bezel rules')
// holds it at under 55 % of its area goes first, with that screen before it; an offered screen in
// its body, or a card the arbitration abstained on, keeps its place.
TEST(StartingFits, AnOfferedCardGivesWayToTheScreenAroundIt) {
    using ql_mvp::Point;
    ql_mvp::Quad const body = kBody;
    ql_mvp::Quad const screen = kScreen;
    ql_mvp::Quad card{Point(160, 400), Point(640, 400), Point(640, 800), Point(160, 800)};
    auto inside = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == body) return screen;
        return std::nullopt;
    };
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](ql_mvp::Quad const& offered, bool arbitrated, std::vector<ql_mvp::Candidate> list) {
        return ql_mvp::pickFits(list, offered, std::nullopt, 1, arbitrated, inside);
    };
    std::vector<ql_mvp::Candidate> onCard{entry(card, 2, "baseline"), entry(body, 1, "tone-refined"),
                                          entry(screen, 0, "coarse")};
    EXPECT_EQ(picks(card, true, onCard), (Picks{screen, body, card}));
    EXPECT_EQ(picks(card, false, onCard), (Picks{card, screen, body}));
    std::vector<ql_mvp::Candidate> onScreen{entry(screen, 2, "baseline"), entry(body, 1, "tone-refined")};
    EXPECT_EQ(picks(screen, true, onScreen), (Picks{screen, body}));
    // A raw contour of the body is no copy of the screen seen in it, which then stands alone.
    EXPECT_EQ(picks(card, true, {entry(card, 2, "baseline"), entry(body, 1, "edge-raw")}), (Picks{screen, body, card}));
}

// A refinement inside the offered screen that moved a whole side in by more than a fifth of its
// shortest side (120 px here) snapped to the content: the screen goes first; not a detector's
// outline, nor a refinement moved in by less.
TEST(StartingFits, TheOfferedScreenGoesBeforeARefinementDeepInIt) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen;
    ql_mvp::Quad deep{Point(100, 300), Point(700, 300), Point(700, 1000), Point(100, 1000)};
    ql_mvp::Quad shallow{Point(100, 200), Point(700, 200), Point(700, 1050), Point(100, 1050)};
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](ql_mvp::Quad const& in, char const* tag) {
        return ql_mvp::pickFits({entry(in, 2, tag), entry(screen, 0, "baseline")}, screen, std::nullopt, 1, true);
    };
    EXPECT_EQ(picks(deep, "coarse"), (Picks{screen, deep}));
    EXPECT_EQ(picks(deep, "tone-refined"), (Picks{deep, screen}));
    EXPECT_EQ(picks(shallow, "coarse"), (Picks{shallow, screen}));
}

// A copy of the offered screen ranked above it (within its distinctness, 21 px here) with a whole
// side past it gives way to it; one inside it, one that turned a side about it (one end 5 px past,
// the other 5 px in), or any when the arbitration abstained, is picked.
TEST(StartingFits, TheOfferedScreenStandsForACopyPastIt) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen;
    ql_mvp::Quad past{Point(96, 95), Point(700, 95), Point(700, 1100), Point(96, 1100)};
    ql_mvp::Quad in{Point(104, 104), Point(700, 104), Point(700, 1100), Point(104, 1100)};
    ql_mvp::Quad elsewhere{Point(900, 100), Point(1300, 100), Point(1300, 500), Point(900, 500)};
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](ql_mvp::Quad const& copy, char const* tag, bool offered) {
        return ql_mvp::pickFits({entry(copy, 2, tag), entry(elsewhere, 1, "tone-raw"), entry(screen, 0, "baseline")},
                                screen, std::nullopt, 1, offered);
    };
    EXPECT_EQ(picks(past, "saturation-refined", true), (Picks{screen, elsewhere}));
    EXPECT_EQ(picks(past, "coarse", true), (Picks{screen, elsewhere}));
    EXPECT_EQ(picks(in, "coarse", true), (Picks{in, elsewhere}));
    ql_mvp::Quad turned{Point(95, 100), Point(700, 100), Point(700, 1100), Point(105, 1100)};
    EXPECT_EQ(picks(turned, "edge-refined", true), (Picks{turned, elsewhere}));
    EXPECT_EQ(picks(past, "saturation-refined", false), (Picks{past, elsewhere}));
}

// The arbitration abstained on a card ranked first: the next pick past it, a detector's outline
// around it at over twice its area with no screen in it as in a bezel, goes first; a refinement
// around it, an outline holding it at more than 55 %, or an offered card keeps its place.
TEST(StartingFits, AnUnofferedCardGivesWayToTheScreenAroundIt) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen;
    ql_mvp::Quad card{Point(160, 400), Point(640, 400), Point(640, 800), Point(160, 800)};
    ql_mvp::Quad tall{Point(160, 150), Point(640, 150), Point(640, 1050), Point(160, 1050)};
    ql_mvp::Quad corner{Point(100, 100), Point(580, 100), Point(580, 500), Point(100, 500)};
    auto nothing = [](ql_mvp::Quad const&) -> std::optional<ql_mvp::Quad> { return std::nullopt; };
    using Picks = std::vector<ql_mvp::Quad>;
    struct Row {
        char const* what;
        ql_mvp::Quad top;
        char const* around;
        bool offered;
        Picks picks;
    } const rows[] = {
        {"a detector's outline goes first", card, "edge-colour", false, Picks{screen, card}},
        {"a refinement keeps its place", card, "coarse", false, Picks{card, screen}},
        {"over 55 % of the outline", tall, "edge-colour", false, Picks{tall, screen}},
        {"in a corner of the outline", corner, "edge-colour", false, Picks{corner, screen}},
        {"the arbitration offered the card", card, "edge-colour", true, Picks{card, screen}},
    };
    for (auto const& r : rows) {
        // A near copy of the top quad comes between: the outline is the next pick all the same.
        ql_mvp::Quad copy = r.top;
        for (auto& p : copy) p += Point(1, 1);
        EXPECT_EQ(ql_mvp::pickFits({entry(r.top, 2, "baseline"), entry(copy, 1.5, "tone-refined"),
                                    entry(screen, 1, r.around)},
                                   r.top, std::nullopt, 1, r.offered, nothing),
                  r.picks)
            << r.what;
    }
}

// The ring found along the ends of the offered quad's sides is a screen in its body, where a notch
// kept the arbitration from it, unless an outline holds the offered quad itself at an even bezel:
// then the offered quad is the screen, and that ring a margin of its content.
TEST(StartingFits, AnOfferedScreenInItsBodyKeepsItsMargin) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen, body = kBody;
    ql_mvp::Quad const margin{Point(140, 140), Point(660, 140), Point(660, 1060), Point(140, 1060)};
    auto atEnds = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == screen) return margin;
        if (q == body) return screen;
        return std::nullopt;
    };
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](std::vector<ql_mvp::Candidate> const& list, ql_mvp::Quad const& offered) {
        return ql_mvp::pickFits(list, offered, std::nullopt, 1, true, {}, atEnds);
    };
    EXPECT_EQ(picks({entry(screen, 3, "baseline"), entry(body, 1, "edge-refined")}, screen), (Picks{screen, body}));
    EXPECT_EQ(picks({entry(screen, 3, "baseline")}, screen), (Picks{margin, screen}));
    EXPECT_EQ(picks({entry(body, 3, "baseline")}, body), (Picks{screen, body}));
}

// A copy of the offered screen within its distinctness (12 px here), the offered screen in its
// body, was in effect settled with it: the margin of content the bezel rules find inside the copy
// stays out of the picks. With no body around the offered quad, or with none offered, the ring
// found inside the copy goes first.
TEST(StartingFits, ACopyOfTheOfferedScreenIsNotSettledAgain) {
    using ql_mvp::Point;
    ql_mvp::Quad const screen = kScreen, body = kBody;
    ql_mvp::Quad const copy{Point(112, 100), Point(700, 100), Point(700, 1100), Point(112, 1100)};
    ql_mvp::Quad const margin{Point(150, 150), Point(650, 150), Point(650, 1050), Point(150, 1050)};
    auto settled = [&](ql_mvp::Quad const& q) -> std::optional<ql_mvp::Quad> {
        if (q == copy) return margin;
        return std::nullopt;
    };
    using Picks = std::vector<ql_mvp::Quad>;
    auto picks = [&](bool offered, bool inABody) {
        std::vector<ql_mvp::Candidate> list{entry(copy, 3, "edge-refined"), entry(screen, 1, "baseline")};
        if (inABody) list.push_back(entry(body, 0.5, "tone-refined"));
        return ql_mvp::pickFits(list, screen, std::nullopt, 1, offered, settled);
    };
    EXPECT_EQ(picks(true, true), (Picks{copy, body}));
    EXPECT_EQ(picks(true, false), (Picks{margin, copy}));
    EXPECT_EQ(picks(false, true), (Picks{margin, copy, body}));
}
