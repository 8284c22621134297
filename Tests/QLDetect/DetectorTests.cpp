/*
 * Checks the parts detection is built from, then whole detectors, on small images made in code
 * whose right answers come from OpenCV or can be worked out by hand. Masks and kernel sizes come
 * first, then percentiles and blobs, and last the tone, edge and saturation detectors on flat
 * images or a single rectangle. The tests share no state and can run in any order.
 */
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "Scenes.hpp"
#include "detect/Detectors.hpp"
#include "detect/Morphology.hpp"

// The binary morphology of our own must give exactly OpenCV's answer, borders included.
TEST(DetectMorphology, MatchesOpenCVOnBinaryMasks) {
    // The fixed seed gives the same masks on every run, so a mismatch can be repeated.
    std::mt19937 rng(5);
    for (cv::Size size : {cv::Size(37, 23), cv::Size(160, 120), cv::Size(301, 207)}) {
        cv::Mat noise(size, CV_8U);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) noise.at<uint8_t>(y, x) = static_cast<uint8_t>(rng() % 256);
        // Blotchy masks: smoothed noise cut at a few levels.
        cv::Mat smooth;
        cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3);
        for (int level : {120, 128, 136}) {
            cv::Mat mask;
            cv::inRange(smooth, cv::Scalar(level), cv::Scalar(255), mask);
            // From every pixel of the two smaller masks, the kernel of 121 reaches past a border,
            // which is where a fast method most easily differs.
            for (int k : {3, 5, 9, 23, 55, 121}) {
                for (int op : {cv::MORPH_CLOSE, cv::MORPH_OPEN}) {
                    // The mask is cloned because binaryEllipseMorph writes its answer over its
                    // input, and the next kernel needs the mask unchanged.
                    cv::Mat expected, ours = mask.clone();
                    cv::morphologyEx(mask, expected, op,
                                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)));
                    ql::binaryEllipseMorph(ours, op, k);
                    ASSERT_EQ(cv::countNonZero(expected != ours), 0)
                        << size << " level " << level << " kernel " << k << " op " << op;
                }
            }
        }
    }
}

TEST(DetectDetectors, KernelSizes) {
    // The sizes are odd and at least 3: 0.004 of 2400 is 9.6, which gives 11, while 0.008 of 152
    // is about 1.2, which gives 3.
    struct Case { int minSide, open, close, edge; } const cases[] = {
        {152, 3, 3, 3}, {100, 3, 3, 3}, {1000, 23, 9, 5}, {2400, 55, 19, 11},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ql::kernelSize(0.023, c.minSide), c.open) << c.minSide;
        EXPECT_EQ(ql::kernelSize(0.008, c.minSide), c.close) << c.minSide;
        EXPECT_EQ(ql::kernelSize(0.004, c.minSide), c.edge) << c.minSide;
    }
}

TEST(DetectDetectors, PercentileInterpolatesOrderStatistics) {
    cv::Mat m = (cv::Mat_<uint8_t>(1, 5) << 40, 10, 30, 20, 0);  // sorted 0 10 20 30 40
    EXPECT_DOUBLE_EQ(ql::percentileU8(m, 0), 0);
    EXPECT_DOUBLE_EQ(ql::percentileU8(m, 50), 20);
    // The rank is 0.6 x (5 - 1) = 2.4, so the answer lies 0.4 of the way from 20 to 30.
    EXPECT_DOUBLE_EQ(ql::percentileU8(m, 60), 24);
    EXPECT_DOUBLE_EQ(ql::percentileU8(m, 90), 36);
    EXPECT_DOUBLE_EQ(ql::percentileU8(m, 100), 40);
}

TEST(DetectDetectors, BlobsLargestFirstAtMostSix) {
    cv::Mat img(200, 400, CV_8U, cv::Scalar(200));
    // The heights run 30, 40, 50, 60 and then repeat, so every area occurs twice and the two bars
    // of height 30 are the ones dropped.
    for (int i = 0; i < 8; ++i) cv::rectangle(img, cv::Rect(10 + 48 * i, 20, 30, 30 + 10 * (i % 4)), cv::Scalar(20), cv::FILLED);
    auto blobs = ql::blobsForBand(img, 0, 40, 3, 3);
    ASSERT_EQ(blobs.size(), 6u);
    for (size_t i = 1; i < blobs.size(); ++i)
        EXPECT_GE(cv::contourArea(blobs[i - 1]), cv::contourArea(blobs[i]));
    // Equal areas keep the order of the contour search.
    EXPECT_GT(cv::boundingRect(blobs[0]).x, cv::boundingRect(blobs[1]).x);
}

TEST(DetectDetectors, UniformGreyFindsNothing) {
    cv::Mat grey(300, 400, CV_8U, cv::Scalar(128)), bgr(300, 400, CV_8UC3, cv::Scalar(128, 128, 128));
    EXPECT_FALSE(ql::detectTone(grey, std::nullopt));
    EXPECT_FALSE(ql::detectEdges(grey, std::nullopt));
    EXPECT_FALSE(ql::detectSaturation(bgr, std::nullopt));
}

// A blob of 70 % of the frame is beyond a one-shot detection's ceiling, but is collected for the
// notch recovery and for the starting fits, each item named after its detector.
TEST(DetectDetectors, AreaCeilingFollowsTheCollection) {
    cv::Mat grey(400, 400, CV_8U, cv::Scalar(230));
    // 335 x 335 is 112225 of 160000 pixels. The square covers pixels 33 to 367, the corners
    // expected below.
    cv::rectangle(grey, cv::Rect(33, 33, 335, 335), cv::Scalar(20), cv::FILLED);  // 70 %
    EXPECT_FALSE(ql::detectTone(grey, std::nullopt));
    ql::RecoveryCollector collector;
    EXPECT_FALSE(ql::detectTone(grey, std::nullopt, {.recovery = &collector}));
    EXPECT_EQ(collector.tag, "tone");
    ASSERT_FALSE(collector.items.empty());
    EXPECT_EQ(collector.items[0].second, "tone");
    EXPECT_NEAR(collector.items[0].first[0].x, 33, 1);
    EXPECT_NEAR(collector.items[0].first[2].y, 367, 1);
    std::vector<ql::MVPObservation> observations;
    EXPECT_FALSE(ql::detectTone(grey, std::nullopt, {.observations = &observations}));
    ASSERT_FALSE(observations.empty());
    EXPECT_EQ(observations[0].channel, "tone");
    EXPECT_NEAR(observations[0].refined[0].x, 33, 1);
}
