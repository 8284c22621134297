#include "detect/mvp/ColourEdges.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/Corners.hpp"
#include "detect/Detectors.hpp"
#include "detect/Morphology.hpp"
#include "detect/Parallel.hpp"

namespace ql_mvp {

namespace {

// 8-bit Lab holds lightness at 2.55 steps per unit and the colour axes at one: weighting the
// colour axes by 2.55 measures a change of one unit alike on all three.
float const kColourWeight = 2.55f;

// Upper Canny thresholds at these shares of the gradient magnitudes: a device's outline is among
// the few strongest changes of a photo, whatever its contrast. On a photo without noise most
// magnitudes are 0; the floor is a step of two levels.
double const kHighShares[] = {0.88, 0.94};
double const kLeastHigh = 8;

// Per pixel, the Sobel derivatives of the Lab channel that changes most, and their magnitude
// rounded to a whole number.
void colourGradient(cv::Mat const& bgr, cv::Mat& dx, cv::Mat& dy, std::vector<int>& magnitudes) {
    cv::Mat blur, lab;
    cv::GaussianBlur(bgr, blur, cv::Size(5, 5), 0, 0);
    cv::cvtColor(blur, lab, cv::COLOR_BGR2Lab);
    cv::Mat channel[3], gx[3], gy[3];
    cv::split(lab, channel);
    for (int c = 0; c < 3; ++c) {
        cv::Sobel(channel[c], gx[c], CV_16S, 1, 0, 3);
        cv::Sobel(channel[c], gy[c], CV_16S, 0, 1, 3);
    }
    dx.create(bgr.size(), CV_16S);
    dy.create(bgr.size(), CV_16S);
    magnitudes.assign(static_cast<size_t>(bgr.rows) * static_cast<size_t>(bgr.cols), 0);
    for (int y = 0; y < bgr.rows; ++y) {
        short const* px[3] = {gx[0].ptr<short>(y), gx[1].ptr<short>(y), gx[2].ptr<short>(y)};
        short const* py[3] = {gy[0].ptr<short>(y), gy[1].ptr<short>(y), gy[2].ptr<short>(y)};
        short* ox = dx.ptr<short>(y);
        short* oy = dy.ptr<short>(y);
        int* om = magnitudes.data() + static_cast<size_t>(y) * static_cast<size_t>(bgr.cols);
        for (int x = 0; x < bgr.cols; ++x) {
            float best = -1, bx = 0, by = 0;
            for (int c = 0; c < 3; ++c) {
                float w = c == 0 ? 1.0f : kColourWeight;
                float a = px[c][x] * w, b = py[c][x] * w;
                float m = a * a + b * b;
                if (m > best) best = m, bx = a, by = b;
            }
            ox[x] = cv::saturate_cast<short>(bx);
            oy[x] = cv::saturate_cast<short>(by);
            om[x] = static_cast<int>(std::lround(std::sqrt(best)));
        }
    }
}

}  // namespace

std::vector<ColourOutline> colourOutlines(cv::Mat const& bgr, size_t limit) {
    cv::Mat dx, dy;
    std::vector<int> magnitudes;
    colourGradient(bgr, dx, dy, magnitudes);
    double const imageArea = static_cast<double>(bgr.total());
    int const kernel = ql::kernelSize(0.004, std::min(bgr.cols, bgr.rows));

    std::vector<double> highs;
    for (double share : kHighShares) {
        auto at = magnitudes.begin() + static_cast<long>(share * static_cast<double>(magnitudes.size() - 1));
        std::nth_element(magnitudes.begin(), at, magnitudes.end());
        highs.push_back(std::max<double>(*at, kLeastHigh));
    }
    auto passes = ql::runPasses<std::vector<ColourOutline>>(highs.size(), [&](size_t i) {
        std::vector<ColourOutline> out;
        cv::Mat& edges = ql::passMask();
        cv::Canny(dx, dy, edges, highs[i] / 2, highs[i], true);
        ql::binaryEllipseMorph(edges, cv::MORPH_CLOSE, kernel);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        for (auto const& contour : contours)
            if (auto o = ql::outlineQuad(contour, imageArea, 0.015, 0.985))
                out.push_back(
                    {ql::orderQuad(ql::refineCorners(contour, ql::orderQuad(o->quad), 2.0 * kernel).first), o->score});
        return out;
    });
    std::vector<ColourOutline> all;
    for (auto& p : passes) all.insert(all.end(), p.begin(), p.end());
    std::stable_sort(all.begin(), all.end(), [](auto const& a, auto const& b) { return a.score > b.score; });
    if (all.size() > limit) all.resize(limit);
    return all;
}

}  // namespace ql_mvp
