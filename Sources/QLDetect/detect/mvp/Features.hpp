// Shared working images and point samplers of the starting-fit search, and the 34 boundary and
// content features with the hand-weighted seed score of a candidate.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/mvp/Candidates.hpp"

namespace ql_mvp {

struct Prepared {
    cv::Mat image;       // BGR, the photo scaled by `scale` (the photo itself when scale is 1)
    cv::Mat blurred;     // CV_32F grey of image, 0..255, blurred
    cv::Mat saturation;  // CV_32F HSV saturation of image, 0..255
    cv::Mat gx, gy;      // CV_32F derivatives of blurred
    double scale = 1;    // prepared pixels per photo pixel, at most 1
    cv::Size size;       // the photo's width and height
};

Prepared prepare(cv::Mat const& photo);

// Blur and derivatives of a BGR image as the features and the fine refinement use them.
void blurredGradients(cv::Mat const& bgr, cv::Mat& blurred, cv::Mat& gx, cv::Mat& gy);

// Interpolated median (0 for an empty list).
double median(std::vector<double> values);

// Bilinear samples (replicated border) of a single-channel 8-bit or float image.
std::vector<double> sample(cv::Mat const& img, std::vector<Point> const& coords);
// Bilinear (B, G, R) / 255 samples of an 8-bit BGR image.
std::vector<std::array<double, 3>> colorSample(cv::Mat const& img, std::vector<Point> const& coords);
inline double grey(std::array<double, 3> const& c) { return (c[0] + c[1] + c[2]) / 3; }
inline double chroma(std::array<double, 3> const& c) {
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

// The w × h view of the quad; H receives the homography from img pixels to view pixels.
cv::Mat rectified(cv::Mat const& img, Quad const& quad, int w, int h, cv::Mat* H = nullptr);
// Every corner of b inside a or at most slack pixels outside it.
bool encloses(Quad const& a, Quad const& b, double slack = 1);

// Centre of a quad: its corners weighted 0.25, summed in order.
Point centre(Quad const& q);
// Unit normal of the side P→Q pointing towards c.
Point inwardNormal(Point P, Point Q, Point c);
// s0 = |c1 − c0|, s1 = |c2 − c1|, s2 = |c3 − c2|, s3 = |c0 − c3|.
std::array<double, 4> sideLengths(Quad const& q);

// Replaces the candidate's 34 features and its seed score; `all` holds the candidate itself.
void features(Prepared const& prepared, Candidate& candidate, std::vector<Candidate> const& all);
// The seed score of a 34-feature vector.
double seedScore(std::vector<double> const& f);

// How far the quad's sides run on past its corners as edges of the same direction and polarity:
// the share of the eight stretches beyond the corners (each a fifth of its side long) that carry
// the side's edge on. A cell of a tile grid or of a repeated pattern continues at every corner and
// a band of a screen's content along the sides it shares; a screen or a device's body ends there.
double sidesRunOn(Prepared const& prepared, Quad const& quad);

}  // namespace ql_mvp
