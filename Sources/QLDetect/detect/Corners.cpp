/*
 * Sharpens a quad against the contour it came from, judges whether a quad can be a screen, and
 * estimates its corner radius. Refining fits a line to the contour along each side and intersects
 * neighbouring lines, so a rounded corner yields the point where its straight sides would meet.
 * The radius is then read from the gap between such a sharp corner and the contour, which makes it
 * depend on how well the quad's corners are placed. The functions share no state and report
 * failure through their return values.
 */
#include "detect/Corners.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/Numbers.hpp"

namespace ql {

using P = cv::Point_<double>;

// Indexed like the quad's corners, so messages name the right one only for a quad ordered
// clockwise from the top left.
static char const* const kCornerNames[4] = {"TL", "TR", "BR", "BL"};

// Interpolates from the nearer end, so f = 0 gives exactly a and f = 1 would give exactly b.
double interpolatePercentile(double a, double b, double f) {
    return f < 0.5 ? a + (b - a) * f : b - (b - a) * (1 - f);
}

// On refusal the pair holds q unchanged and false. Corner i starts side i, which runs to corner i
// + 1; the fits and intersections below rely on that numbering.
std::pair<Quad, bool> refineCorners(std::vector<cv::Point> const& contour, Quad const& q, double edgeBand) {
    std::pair<Quad, bool> refused{q, false};
    if (contour.size() < 40) return refused;
    P c = mean4(q);
    std::array<P, 4> a, u;
    std::array<double, 4> len2, sgn;
    for (int i = 0; i < 4; ++i) {
        P b = q[(i + 1) % 4];
        a[i] = q[i];
        double len = dist(b, a[i]);
        if (len < 1e-6) return refused;
        u[i] = P((b.x - a[i].x) / len, (b.y - a[i].y) / len);
        len2[i] = len * len;
        double dc = u[i].x * (c.y - a[i].y) - u[i].y * (c.x - a[i].x);
        // The cross product's sign tells which side of the line the centre is on; multiplying by
        // sgn makes distances positive away from the centre, whichever way round q runs.
        sgn[i] = dc > 0 ? -1 : dc < 0 ? 1 : 0;
    }
    size_t n = contour.size();
    std::vector<int> side(n);
    std::vector<double> signedDist(n);
    // Each point goes to the side whose infinite line is nearest, the lower index winning a tie,
    // and keeps its signed distance to that line.
    for (size_t k = 0; k < n; ++k) {
        P p(contour[k].x, contour[k].y);
        int best = 0;
        double bestD = 0;
        for (int i = 0; i < 4; ++i) {
            double d = u[i].x * (p.y - a[i].y) - u[i].y * (p.x - a[i].x);
            if (i == 0 || std::abs(d) < bestD) {
                best = i;
                bestD = std::abs(d);
                signedDist[k] = d;
            }
        }
        side[k] = best;
    }
    // Only the middle 70 % of a side is fitted, since points near its ends may lie on a rounded
    // corner and would tilt the line.
    double const tLo = 1 - 0.85, tHi = 0.85;
    std::array<cv::Vec4f, 4> lines;
    for (int i = 0; i < 4; ++i) {
        P b = q[(i + 1) % 4];
        std::vector<cv::Point2f> pts;
        std::vector<double> outward;
        for (size_t k = 0; k < n; ++k) {
            if (side[k] != i) continue;
            P p(contour[k].x, contour[k].y);
            double t = ((p.x - a[i].x) * (b.x - a[i].x) + (p.y - a[i].y) * (b.y - a[i].y)) / len2[i];
            if (!(t > tLo && t < tHi)) continue;
            pts.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
            outward.push_back(sgn[i] * signedDist[k]);
        }
        if (pts.size() < 10) return refused;
        // Keeps the outermost points, dropping dents in the contour. The 95th percentile stands in
        // for the maximum so that a few stray spikes don't set the level: at p95 = 3 and edgeBand
        // = 2, points from 1 px outward stay.
        if (edgeBand > 0) {
            std::vector<double> sorted = outward;
            std::sort(sorted.begin(), sorted.end());
            size_t m = sorted.size();
            double pos = 0.95 * static_cast<double>(m - 1);
            size_t k0 = static_cast<size_t>(std::floor(pos)), k1 = std::min(k0 + 1, m - 1);
            double p95 = interpolatePercentile(sorted[k0], sorted[k1], pos - static_cast<double>(k0));
            std::vector<cv::Point2f> band;
            for (size_t k = 0; k < m; ++k)
                if (outward[k] >= p95 - edgeBand) band.push_back(pts[k]);
            // With fewer than 10 points in the band, the line is fitted to the whole middle
            // stretch instead.
            if (band.size() >= 10) pts.swap(band);
        }
        cv::fitLine(pts, lines[i], cv::DIST_HUBER, 0, 0.01, 0.01);
    }
    Quad out;
    for (int j = 0; j < 4; ++j) {
        // Corner j lies where side j - 1 ends and side j starts. fitLine gives a unit direction
        // followed by a point on the line.
        cv::Vec4f const& l1 = lines[(j + 3) % 4];
        cv::Vec4f const& l2 = lines[j];
        double d1x = l1[0], d1y = l1[1], p1x = l1[2], p1y = l1[3];
        double d2x = l2[0], d2y = l2[1], p2x = l2[2], p2y = l2[3];
        double den = d1x * d2y - d1y * d2x;
        if (std::abs(den) < 1e-9) return refused;
        double k = ((p2x - p1x) * d2y - (p2y - p1y) * d2x) / den;
        out[j] = P(p1x + k * d1x, p1y + k * d1y);
    }
    double shift = 0;
    for (int j = 0; j < 4; ++j) shift = std::max(shift, dist(out[j], q[j]));
    // A corner moved by over a quarter of the diagonal, 100 px on one of 400, means the fit left
    // the quad it was to refine.
    if (shift > 0.25 * dist(q[2], q[0])) return refused;
    return {out, true};
}

// The checks run in order and the first to fail gives the reason. A null contour skips the fill
// check.
std::pair<bool, std::string> validateQuad(Quad const& q, std::vector<cv::Point> const* contour,
                                          double imageArea, cv::Size_<int> size) {
    double W = size.width, H = size.height;
    for (int j = 0; j < 4; ++j) {
        double x = q[j].x, y = q[j].y;
        // Written as a negated range so that a NaN coordinate is refused too.
        if (!(x >= -2 && x <= W + 2 && y >= -2 && y <= H + 2)) {
            return {false, cut(std::string(kCornerNames[j]) + " lands outside the photo at (" + fixed(x, 0) +
                                   ", " + fixed(y, 0) + ") on a " + fixed(W, 0) + "x" + fixed(H, 0) +
                                   " image — a screen this tool can fit is inside the frame, and an "
                                   "off-canvas handle can't be dragged back",
                               400)};
        }
    }
    double area = area32(q);
    double fraction = area / imageArea;
    if (fraction < 0.01)
        return {false, cut("final quad covers only " + fixed(fraction * 100, 2) + "% of the photo (floor " +
                               fixed(1, 0) + "%) — too small to be the screen",
                           300)};
    if (fraction > 0.6)
        return {false, cut("final quad covers " + fixed(fraction * 100, 0) + "% of the photo (ceiling " +
                               fixed(60, 0) + "%) — that's the scene, not a screen",
                           300)};
    if (!cv::isContourConvex(f32(q))) return {false, "final quad is not convex — a plane in perspective always is"};
    std::array<double, 4> s;
    for (int i = 0; i < 4; ++i) s[i] = dist(q[(i + 1) % 4], q[i]);
    double shortest = *std::min_element(s.begin(), s.end()), longest = *std::max_element(s.begin(), s.end());
    if (shortest < 0.08 * longest)
        return {false, cut("final quad is a sliver (shortest side " + fixed(shortest / longest * 100, 0) +
                               "% of the longest) ",
                           200)};
    // Opposite sides of 300 and 150 px give 2.0 and are refused; the 1e-6 keeps a zero side from
    // dividing by zero.
    double r = std::max(std::max(s[0], s[2]) / std::max(std::min(s[0], s[2]), 1e-6),
                        std::max(s[1], s[3]) / std::max(std::min(s[1], s[3]), 1e-6));
    if (r > 1.9)
        return {false, cut("opposite sides of the final quad differ by " + fixed(r, 1) + "x (ceiling " + fixed(1.9, 1) +
                               "x) — a rectangle in perspective does not do that, so a corner has been "
                               "pulled off the screen",
                           300)};
    if (contour) {
        double fill = cv::contourArea(*contour, false) / std::max(area, 1e-6);
        if (fill < 0.6)
            return {false, cut("source blob fills only " + fixed(fill * 100, 0) + "% of the final quad (floor " +
                                   fixed(60, 0) + "%) — ragged, not a screen",
                               200)};
    }
    return {true, ""};
}

// Takes the contour point nearest each corner as the middle of its arc.
CR measureCornerRadius(std::vector<cv::Point> const& contour, Quad const& q) {
    std::array<double, 4> d;
    for (int j = 0; j < 4; ++j) {
        double best = 1e300;
        for (auto const& p : contour) best = std::min(best, dist(q[j], P(p.x, p.y)));
        d[j] = best;
    }
    return cornerRadiusReport(d, q);
}

CR cornerRadiusReport(std::array<double, 4> const& arcDistance, Quad const& q) {
    std::array<double, 4> r;
    // An arc of radius r in a right angle passes r(√2 - 1) from the sharp corner, so a distance of
    // 8.28 px gives a radius of about 20.
    for (int j = 0; j < 4; ++j) r[j] = arcDistance[j] / 0.41421356237309515;
    std::array<double, 4> s = r;
    std::sort(s.begin(), s.end());
    double median = (s[1] + s[2]) / 2;
    // Radii of 18, 20, 22 and 24 have the median 21 and a spread of 6 / 21, about 29 %, which
    // counts as agreement.
    double spread = (s[3] - s[0]) / std::max(median, 1e-6);
    double widthMean = (dist(q[1], q[0]) + dist(q[2], q[3])) / 2;
    CR out;
    out.confident = spread < 0.5 && median > 2;
    out.photo_px = round1(median);
    out.frac_of_width = widthMean > 0 ? round4(median / widthMean) : 0;
    for (int j = 0; j < 4; ++j) out.per_corner_px[j] = round1(r[j]);
    out.note = cut("Median of four per-corner estimates; spread " + fixed(spread * 100, 0) + "%.", 64) +
               (out.confident ? " Good agreement."
                              : " Poor agreement or near-square corners: offer device presets instead.");
    return out;
}

}  // namespace ql
