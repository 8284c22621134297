// Features of candidates against a photo, the two refinements and the relative features.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detect/mvp/Features.hpp"
#include "detect/mvp/Refine.hpp"
#include "detect/mvp/Relative.hpp"

using ql_mvp::Point;
using ql_mvp::Quad;

namespace {

Quad rect(double x0, double y0, double x1, double y1) { return {Point(x0, y0), Point(x1, y0), Point(x1, y1), Point(x0, y1)}; }

double maxGap(Quad const& a, Quad const& b) {
    double m = 0;
    for (int k = 0; k < 4; ++k) m = std::max(m, std::hypot(a[k].x - b[k].x, a[k].y - b[k].y));
    return m;
}

// A dark screen with its pixels on [x0, x1) × [y0, y1) on a light photo: its edges lie on the
// pixel boundaries x0 − 0.5 and x1 − 0.5 (and likewise in y).
cv::Mat screenPhoto(cv::Size size, cv::Rect screen, cv::Rect device = {}) {
    cv::Mat bgr(size, CV_8UC3, cv::Scalar(200, 200, 200));
    if (device.area()) cv::rectangle(bgr, device, cv::Scalar(90, 90, 90), cv::FILLED);
    cv::rectangle(bgr, screen, cv::Scalar(30, 30, 30), cv::FILLED);
    return bgr;
}

ql_mvp::Candidate candidate(Quad q, std::vector<std::string> sources = {"tone-refined"}) {
    ql_mvp::Candidate c;
    c.quad = q;
    c.sources = std::move(sources);
    return c;
}

}  // namespace

TEST(MvpRefine, FineHalfRange) {
    struct Row {
        double side;
        int d;
    } const rows[] = {{200, 4}, {300, 4}, {500, 8}, {1000, 15}, {1300, 18}};
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::fineHalfRange(r.side), r.d) << r.side;
}

TEST(MvpRefine, FineMovesAnOffsetSideToTheEdge) {
    cv::Mat photo = screenPhoto({1200, 900}, cv::Rect(200, 150, 800, 600));
    Quad truth = rect(199.5, 149.5, 999.5, 749.5);
    ql_mvp::FineDerivatives derivatives(photo);
    // The top side moved outwards; d = 9 for a 600 px side, so an edge found at offset 7.5
    // (d − 1.5) is taken and one at 8 (d − 1) is not trusted. The gradient's crest is flat from
    // y = 149.5 to 150 and the tie goes to the larger offset: a side moved by 7 px finds its edge
    // at offset 7.5, one moved by 7.5 px at offset 8.
    struct Row {
        double shift;
        bool refined;
    } const rows[] = {{4, true}, {7, true}, {7.5, false}};
    for (auto const& r : rows) {
        Quad off = truth;
        off[0].y -= r.shift;
        off[1].y -= r.shift;
        auto refined = ql_mvp::fine(photo, off, &derivatives);
        ASSERT_EQ(refined.has_value(), r.refined) << r.shift;
        if (refined) {
            EXPECT_LE(maxGap(*refined, truth), 0.6) << r.shift;
        }
    }
    // Without derivatives it builds its own and answers the same.
    Quad off = truth;
    off[0].y -= 4;
    off[1].y -= 4;
    EXPECT_EQ(*ql_mvp::fine(photo, off, nullptr), *ql_mvp::fine(photo, off, &derivatives));
}

TEST(MvpRefine, FineAnswersNothing) {
    cv::Mat photo = screenPhoto({1200, 900}, cv::Rect(200, 150, 800, 600));
    ql_mvp::FineDerivatives derivatives(photo);
    struct Row {
        char const* what;
        Quad q;
    } const rows[] = {
        {"already on the edges (no movement)", rect(199.5, 149.5, 999.5, 749.5)},
        {"a side within the search range of the border", rect(199.5, 5, 999.5, 749.5)},
        {"no edge under a side", rect(199.5, 149.5, 999.5, 820)},
        {"invalid quad", rect(0, 0, 1199, 899)},
    };
    for (auto const& r : rows) EXPECT_FALSE(ql_mvp::fine(photo, r.q, &derivatives)) << r.what;
}

TEST(MvpRefine, CoarsePullsADeviceOutlineInToTheScreen) {
    cv::Mat photo = screenPhoto({1000, 750}, cv::Rect(280, 130, 440, 490), cv::Rect(250, 100, 500, 550));
    ql_mvp::Prepared prepared = ql_mvp::prepare(photo);
    EXPECT_EQ(prepared.scale, 1);
    EXPECT_EQ(prepared.image.data, photo.data);  // the photo itself, not a copy
    std::vector<Quad> proposals = ql_mvp::coarse(prepared, rect(249.5, 99.5, 749.5, 649.5));
    ASSERT_FALSE(proposals.empty());
    EXPECT_LE(proposals.size(), 10u);
    EXPECT_LE(maxGap(proposals[0], rect(279.5, 129.5, 719.5, 619.5)), 2.5);

    // With nothing inside the outline every side keeps only its border, which is the candidate.
    cv::Mat plain = screenPhoto({1000, 750}, cv::Rect(250, 100, 500, 550));
    EXPECT_TRUE(ql_mvp::coarse(ql_mvp::prepare(plain), rect(249.5, 99.5, 749.5, 649.5)).empty());
}

TEST(MvpFeatures, SourcesAndNesting) {
    cv::Mat photo = screenPhoto({1000, 750}, cv::Rect(280, 130, 440, 490), cv::Rect(250, 100, 500, 550));
    ql_mvp::Prepared prepared = ql_mvp::prepare(photo);
    Quad screen = rect(279.5, 129.5, 719.5, 619.5), device = rect(249.5, 99.5, 749.5, 649.5);

    std::vector<ql_mvp::Candidate> one{candidate(screen, {"tone-refined", "tone-raw", "edge-raw", "mlsd"})};
    ql_mvp::features(prepared, one[0], one);
    ASSERT_EQ(one[0].features.size(), 34u);
    auto const& f = one[0].features;
    EXPECT_EQ(f[28] + f[29] + f[30], 0);  // alone: nothing nested
    EXPECT_EQ(f[33], 0.75);               // tone, edge, mlsd
    EXPECT_EQ(f[23], 1);
    EXPECT_EQ(f[24], 1);
    EXPECT_EQ(f[3], 1);  // every boundary sample crosses the screen's edge
    EXPECT_NEAR(f[0], 440.0 * 490 / (1000 * 750), 1e-6);
    EXPECT_EQ(one[0].seedScore, ql_mvp::seedScore(f));

    struct Row {
        std::vector<std::string> tags;
        double classical;
    } const rows[] = {{{"tonefoo"}, 1}, {{"xedge", "coarse"}, 0}, {{"saturation-raw"}, 1}, {{"fine"}, 0}};
    for (auto const& r : rows) {
        std::vector<ql_mvp::Candidate> list{candidate(screen, r.tags)};
        ql_mvp::features(prepared, list[0], list);
        EXPECT_EQ(list[0].features[24], r.classical) << r.tags[0];
    }

    // The screen (78 % of the device outline's area) is nested in it.
    std::vector<ql_mvp::Candidate> pair{candidate(screen), candidate(device)};
    for (auto& c : pair) ql_mvp::features(prepared, c, pair);
    EXPECT_EQ(pair[0].features[29], 1);  // enclosed by another
    EXPECT_EQ(pair[0].features[28], 0);
    EXPECT_EQ(pair[1].features[28], 1);  // encloses another
    EXPECT_NEAR(pair[1].features[30], ql_mvp::area(screen) / ql_mvp::area(device), 1e-12);

    // Equal areas are never nested.
    std::vector<ql_mvp::Candidate> twins{candidate(screen), candidate(rect(279.5, 129.5, 719.5, 619.5))};
    for (auto& c : twins) ql_mvp::features(prepared, c, twins);
    EXPECT_EQ(twins[0].features[28] + twins[0].features[29], 0);
}

TEST(MvpRelative, PartnersAndProfiles) {
    cv::Mat photo = screenPhoto({1000, 750}, cv::Rect(280, 130, 440, 490), cv::Rect(250, 100, 500, 550));
    ql_mvp::Prepared prepared = ql_mvp::prepare(photo);
    Quad screen = rect(279.5, 129.5, 719.5, 619.5), device = rect(249.5, 99.5, 749.5, 649.5);

    std::vector<ql_mvp::Candidate> alone{candidate(screen)};
    ql_mvp::features(prepared, alone[0], alone);
    ql_mvp::relative(photo, alone);
    ASSERT_EQ(alone[0].features.size(), 54u);
    for (int j = 42; j < 54; ++j) EXPECT_EQ(alone[0].features[j], 0) << j;
    EXPECT_EQ(alone[0].features[34], 1);   // least step coverage: every side has a clear step
    EXPECT_EQ(alone[0].features[40], -1);  // darker inside on every side
    EXPECT_DOUBLE_EQ(alone[0].score, ql_mvp::learnedScore(alone[0].features));

    std::vector<ql_mvp::Candidate> pair{candidate(screen), candidate(device)};
    for (auto& c : pair) ql_mvp::features(prepared, c, pair);
    ql_mvp::relative(photo, pair);
    EXPECT_EQ(pair[0].features[42], 1);  // the screen has the device as its outer partner
    EXPECT_EQ(pair[0].features[48], 0);
    EXPECT_EQ(pair[1].features[42], 0);
    EXPECT_EQ(pair[1].features[48], 1);  // and the device the screen as its inner one
    EXPECT_EQ(pair[0].features[45], 1);  // the bezel between them is even
    EXPECT_NEAR(pair[0].features[46], -90 / 255.0, 1e-9);
    EXPECT_NEAR(pair[0].features[47], 0, 1e-12);  // 30 px of bezel on every side
}

// A device on a floor of 116 px tiles between 4 px dark joints: a tile's sides run on past every
// corner along the joints, and a band at the top of the screen's content along the two sides it
// shares with the screen; the screen and the device's body end at their corners.
TEST(MvpFeatures, SidesRunningOnPastTheCorners) {
    cv::Mat photo(750, 1000, CV_8UC3, cv::Scalar(150, 150, 150));
    for (int at = 120; at < 1000; at += 120) {
        cv::rectangle(photo, cv::Rect(at, 0, 4, 750), cv::Scalar(60, 60, 60), cv::FILLED);
        cv::rectangle(photo, cv::Rect(0, at, 1000, 4), cv::Scalar(60, 60, 60), cv::FILLED);
    }
    cv::rectangle(photo, cv::Rect(300, 150, 400, 500), cv::Scalar(30, 30, 30), cv::FILLED);
    cv::rectangle(photo, cv::Rect(320, 170, 360, 460), cv::Scalar(200, 200, 200), cv::FILLED);
    cv::rectangle(photo, cv::Rect(320, 170, 360, 130), cv::Scalar(235, 235, 235), cv::FILLED);
    ql_mvp::Prepared prepared = ql_mvp::prepare(photo);
    struct Row {
        char const* what;
        Quad q;
        double runOn;
    } const rows[] = {
        {"a tile", rect(123.5, 483.5, 239.5, 599.5), 1},
        {"the screen", rect(319.5, 169.5, 679.5, 629.5), 0},
        {"the body", rect(299.5, 149.5, 699.5, 649.5), 0},
        {"a band of the content", rect(319.5, 169.5, 679.5, 299.5), 0.25},
    };
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::sidesRunOn(prepared, r.q), r.runOn) << r.what;
}
