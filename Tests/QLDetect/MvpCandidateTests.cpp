// The candidate list, the shared samplers and the two scores of the starting-fit search.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detect/mvp/Candidates.hpp"
#include "detect/mvp/Features.hpp"
#include "detect/mvp/Relative.hpp"

using ql_mvp::Point;
using ql_mvp::Quad;

namespace {

// Corners run top-left, top-right, bottom-right, bottom-left with y pointing down; the order
// matters because the tests below index into it.
Quad rect(double x0, double y0, double x1, double y1) { return {Point(x0, y0), Point(x1, y0), Point(x1, y1), Point(x0, y1)}; }

}  // namespace

// The rows sit close to the limits: a side of exactly 18 px passes and 17.9 fails, and a corner at
// x = 400 is already outside a photo 400 wide. The small rectangle covers 40 × 20 = 800 of 120000
// pixels, about 0.67 %.
TEST(MvpCandidates, Validity) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        char const* what;
        Quad q;
        int w, h;
        bool valid;
    } const rows[] = {
        {"plain rectangle", rect(100, 100, 300, 250), 400, 300, true},
        {"the photo's border, area below 98.5 %", rect(0, 0, 99, 99), 100, 100, false},
        {"within 1 px of the border", rect(0.5, 0.5, 99, 99), 100, 100, false},
        {"all sides 18 px", rect(10, 10, 28, 28), 40, 40, true},
        {"one side 17.9 px", rect(10, 10, 27.9, 28), 40, 40, false},
        {"corner outside", rect(100, 100, 400, 250), 400, 300, false},
        {"NaN corner", {Point(nan, 100), Point(300, 100), Point(300, 250), Point(100, 250)}, 400, 300, false},
        {"not convex", {Point(100, 100), Point(300, 100), Point(150, 150), Point(100, 250)}, 400, 300, false},
        {"area below 1.5 %", rect(10, 10, 50, 30), 400, 300, false},
        {"photo too narrow", rect(0, 10, 1, 40), 1, 50, false},
    };
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::valid(r.q, r.w, r.h), r.valid) << r.what;
}

TEST(MvpCandidates, GapMatchesCyclicShiftsOnly) {
    Quad a = rect(10, 10, 110, 60);
    Quad shifted{a[2], a[3], a[0], a[1]};
    Quad mirrored{a[0], a[3], a[2], a[1]};
    EXPECT_EQ(ql_mvp::gap(a, shifted), 0);
    // Mirroring reverses the winding, which no cyclic shift can undo: even the best shift leaves
    // corners 50 px from their partners.
    EXPECT_GT(ql_mvp::gap(a, mirrored), 40);
    Quad moved = a;
    moved[2].x += 3;
    moved[0].y += 4;
    // The gap is the largest corner distance, not a sum or mean: the corners move by 3, 4, 0 and 0
    // px, which gives 4.
    EXPECT_DOUBLE_EQ(ql_mvp::gap(a, moved), 4);
}

TEST(MvpCandidates, AddMergesWithinOnePixel) {
    std::vector<ql_mvp::Candidate> list;
    Quad a = rect(10, 10, 110, 60);
    struct Row {
        Quad q;
        char const* tag;
        double prior;
        bool appended;
        size_t size;
    } const rows[] = {
        {{a[1], a[2], a[3], a[0]}, "tone-refined", 0.7, true, 1},  // stored in corner order
        {rect(10.6, 10.7, 110, 60), "edge-raw", 0.2, false, 1},    // within 1 px: merged
        {a, "tone-refined", 0.9, false, 1},                        // the tag is there already
        {rect(12, 10, 110, 60), "mlsd", 2.0, true, 2},             // 2 px away: a new candidate
    };
    // The rows share one list and depend on their order, since each later quad is compared with
    // what the earlier ones left there. The second row's first corner is off by (0.6, 0.7), about
    // 0.92 px, so it merges.
    for (auto const& r : rows) {
        EXPECT_EQ(ql_mvp::add(list, r.q, r.tag, r.prior), r.appended) << r.tag;
        EXPECT_EQ(list.size(), r.size);
    }
    EXPECT_EQ(list[0].quad, a);
    EXPECT_EQ(list[0].sources, (std::vector<std::string>{"tone-refined", "edge-raw"}));
    // A merge adds at most a new tag. The quad and prior of the first entry stay, whether the
    // later prior is lower (0.2) or higher (0.9).
    EXPECT_EQ(list[0].prior, 0.7);
    EXPECT_EQ(list[1].prior, 2.0);
    EXPECT_EQ(ql_mvp::qjson(a).dump(), "[[1e+01,1e+01],[1.1e+02,1e+01],[1.1e+02,6e+01],[1e+01,6e+01]]");
}

// An empty list gives 0, and an even count averages the two middle values: 4, 1, 3, 2 sorts to 1,
// 2, 3, 4 and gives 2.5. The input need not be sorted.
TEST(MvpFeatures, Median) {
    struct Row {
        std::vector<double> v;
        double median;
    } const rows[] = {{{}, 0}, {{3}, 3}, {{2, 1}, 1.5}, {{4, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}, {{5, 5, 1, 9, 7, 2}, 5}};
    for (auto const& r : rows) EXPECT_DOUBLE_EQ(ql_mvp::median(r.v), r.median);
}

TEST(MvpFeatures, SeedScoreFromFeatures) {
    // Builds a vector of 34 features that are zero except at the listed indices, so each row
    // isolates the terms it names.
    auto with = [](std::vector<std::pair<int, double>> set) {
        std::vector<double> f(34, 0.0);
        for (auto [j, v] : set) f[j] = v;
        return f;
    };
    struct Row {
        std::vector<double> f;
        double score;
    } const rows[] = {
        {with({}), 0},
        {with({{3, 1}, {4, 1}, {6, 0.5}}), 1 + 2 + 0.75},
        {with({{0, 0.15}}), 0.225},                   // area term below its cap
        {with({{0, 0.9}}), 0.45},                     // capped at 1 × 0.45
        {with({{1, 1}, {2, 1}, {28, 1}}), -0.75},     // the penalties
        {with({{13, 1}, {14, 1}, {8, 1}, {29, 1}}), 0.65 + 0.3 + 0.35 + 0.2},
    };
    // The tolerance absorbs rounding, as most of these decimal fractions have no exact binary
    // form.
    for (auto const& r : rows) EXPECT_NEAR(ql_mvp::seedScore(r.f), r.score, 1e-12);
}

TEST(MvpRelative, AlignedArrangements) {
    Quad a = rect(0, 0, 100, 50);
    struct Row {
        char const* what;
        Quad b;
    } const rows[] = {
        {"same order", a},
        {"rotated", {a[1], a[2], a[3], a[0]}},
        {"reversed", {a[0], a[3], a[2], a[1]}},
        {"reversed and rotated", {a[2], a[1], a[0], a[3]}},
    };
    // The second quad's corners are reordered to pair with those of the first, so unlike gap this
    // also undoes a reversed winding.
    for (auto const& r : rows) EXPECT_EQ(ql_mvp::aligned(a, r.b), a) << r.what;
    // A square against its own corners: every rotation of the reversed list costs more than the
    // identity, and among equal costs the earliest arrangement wins.
    Quad centred{Point(0, 0), Point(0, 0), Point(0, 0), Point(0, 0)};
    // Each corner lies √2 from the origin, where all four reference points sit, so the
    // arrangements tie and the quad must come back in its own order.
    Quad b = rect(-1, -1, 1, 1);
    EXPECT_EQ(ql_mvp::aligned(centred, b), b);
}

TEST(MvpRelative, LearnedScoreClampsAtSix) {
    // With each feature at its mean, the standardised terms vanish and only the intercept is left.
    std::vector<double> f(ql_mvp::boundaryMean, ql_mvp::boundaryMean + 54);
    EXPECT_DOUBLE_EQ(ql_mvp::learnedScore(f), ql_mvp::kLearnedIntercept);
    double const w33 = ql_mvp::boundaryWeights[33];
    struct Row {
        double f33;
        double expected;
    } const rows[] = {
        {0.25, ql_mvp::kLearnedIntercept + (0.25 - ql_mvp::boundaryMean[33]) / 0.05000000074505806 * w33},
        {0.75, ql_mvp::kLearnedIntercept + 6 * w33},  // three families: beyond +6
        {1e9, ql_mvp::kLearnedIntercept + 6 * w33},
        {-1e9, ql_mvp::kLearnedIntercept - 6 * w33},
    };
    for (auto const& r : rows) {
        // The other 53 features stay at their means, so the score moves by this term alone: its
        // distance from the mean over the scale, limited to ±6, times the weight.
        f[33] = r.f33;
        EXPECT_NEAR(ql_mvp::learnedScore(f), r.expected, 1e-12) << r.f33;
    }
}

TEST(MvpFeatures, SamplersReadBilinearWithReplicatedBorder) {
    cv::Mat img(2, 2, CV_32F);
    img.at<float>(0, 0) = 0;
    img.at<float>(0, 1) = 32;
    img.at<float>(1, 0) = 64;
    img.at<float>(1, 1) = 96;
    // Points are x first, then y: (0.5, 0) lies between columns and averages 0 and 32 to 16, while
    // (0.5, 0.5) averages all four to 48. Points outside take the nearest edge pixel, so (9, 1)
    // reads 96.
    std::vector<double> v = ql_mvp::sample(img, {Point(0.5, 0), Point(0.5, 0.5), Point(-5, -5), Point(9, 1)});
    EXPECT_EQ(v, (std::vector<double>{16, 48, 0, 96}));
    cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(255, 51, 0));
    auto c = ql_mvp::colorSample(bgr, {Point(3, 3)});
    // Colour samples are scaled from 0–255 to 0–1 and keep the channel order of the image: 255
    // becomes 1 and 51 becomes 0.2.
    EXPECT_DOUBLE_EQ(c[0][0], 1);
    EXPECT_DOUBLE_EQ(c[0][1], 0.2);
    EXPECT_DOUBLE_EQ(ql_mvp::chroma(c[0]), 1);
}

// The banded derivatives on the pass threads equal one pass of the filters over the whole image.
TEST(MvpFeatures, BandedGradientsMatchWholeImage) {
    cv::Mat bgr(700, 300, CV_8UC3);
    cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::Mat blurred, gx, gy;
    ql_mvp::blurredGradients(bgr, blurred, gx, gy);
    cv::Mat grey8, grey, b, x, y;
    cv::cvtColor(bgr, grey8, cv::COLOR_BGR2GRAY);
    // Grey is rounded to 8 bits before the change to float, and the blur then runs unrounded. The
    // reference has to follow the same order to match exactly.
    grey8.convertTo(grey, CV_32F);
    cv::GaussianBlur(grey, b, cv::Size(3, 3), 0.7, 0);
    cv::Sobel(b, x, CV_32F, 1, 0, 3);
    cv::Sobel(b, y, CV_32F, 0, 1, 3);
    // The 3 × 3 Sobel weights sum to 4 on each side, across a distance of 2 pixels, so a ramp of 1
    // per pixel yields 8; the factor 1/8 restores the slope per pixel.
    x *= 0.125;
    y *= 0.125;
    // The infinity norm is the largest single difference, so 0 demands equality at every pixel,
    // including those where two bands meet.
    EXPECT_EQ(cv::norm(blurred, b, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(gx, x, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(gy, y, cv::NORM_INF), 0);
}
