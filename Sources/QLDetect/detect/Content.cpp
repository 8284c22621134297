#include "detect/Content.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "detect/Bezel.hpp"

namespace ql {

namespace {

using P = cv::Point_<double>;

// The distance of p from the line through a and b.
double offLine(P p, P a, P b) { return std::abs((b - a).cross(p - a)) / dist(a, b); }

// The median colour along the line parallel to side i of q at offset d outward, over the middle
// 60 % of the side.
cv::Vec3d colourAlong(cv::Mat const& bgr, Quad const& q, int i, double d) {
    P a = q[i], b = q[(i + 1) % 4], t = (b - a) / dist(a, b), n(-t.y, t.x);
    if (n.dot(mean4(q) - (a + b) * 0.5) > 0) n = -n;
    std::array<std::vector<double>, 3> v;
    for (int k = 0; k <= 32; ++k) {
        P p = a + (b - a) * (0.2 + 0.6 * k / 32) + n * d;
        int x = std::clamp(static_cast<int>(std::lround(p.x)), 0, bgr.cols - 1);
        int y = std::clamp(static_cast<int>(std::lround(p.y)), 0, bgr.rows - 1);
        cv::Vec3b c = bgr.at<cv::Vec3b>(y, x);
        for (int ch = 0; ch < 3; ++ch) v[static_cast<size_t>(ch)].push_back(c[ch]);
    }
    cv::Vec3d out;
    for (int ch = 0; ch < 3; ++ch) {
        auto& s = v[static_cast<size_t>(ch)];
        std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
        out[ch] = s[s.size() / 2];
    }
    return out;
}

}  // namespace

std::optional<Quad> screenAroundBand(cv::Mat const& grey, cv::Mat const& bgr, Quad const& q, Quad const& outline) {
    if (bgr.type() != CV_8UC3 || bgr.size() != grey.size()) return std::nullopt;
    std::optional<Quad> found = screenWithin(grey, outline);
    if (!found) return std::nullopt;
    Quad const screen = orderQuad(*found);
    // A quad fitted to an edge stroke lies a little inside it and cuts a rounded corner short: a
    // side on the screen's line has its middle within 1.5 % of the screen's size of it and its
    // ends within twice that. The band's fourth side has an end further in than four times that.
    double tol = std::max(4.0, 0.015 * shortestSide(screen));
    if (depthInside(q, screen) < -tol) return std::nullopt;
    int cut = -1;
    for (int i = 0; i < 4; ++i) {
        P a = screen[i], b = screen[(i + 1) % 4], m = q[i], n = q[(i + 1) % 4];
        double mid = offLine((m + n) * 0.5, a, b), end = std::max(offLine(m, a, b), offLine(n, a, b));
        if (mid <= tol && end <= 2 * tol) continue;
        if (cut >= 0 || end <= 4 * tol) return std::nullopt;
        cut = i;
    }
    if (cut < 0) return std::nullopt;
    // The bezel along each side: its width between the screen and the outline, and its colour.
    std::array<double, 4> ring{};
    for (int i = 0; i < 4; ++i) ring[i] = offLine((screen[i] + screen[(i + 1) % 4]) * 0.5, outline[i], outline[(i + 1) % 4]);
    double across = (ring[(cut + 1) % 4] + ring[(cut + 3) % 4]) / 2;
    cv::Vec3d beyond = colourAlong(bgr, q, cut, std::max(2.0, across / 2));
    for (int i = 0; i < 4; ++i) {
        if (i == cut) continue;
        cv::Vec3d body = colourAlong(bgr, screen, i, std::max(2.0, ring[i] / 2));
        double gap = 0;
        for (int ch = 0; ch < 3; ++ch) gap = std::max(gap, std::abs(body[ch] - beyond[ch]));
        if (gap <= 16) return std::nullopt;
    }
    return screen;
}

}  // namespace ql

