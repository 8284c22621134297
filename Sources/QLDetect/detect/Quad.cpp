/*
 * Measures and compares four-cornered outlines for the detectors: lengths, areas, overlaps, and
 * whether one quad sits in, over or below another. The functions keep no state. Those that compare
 * sides or corners pair index i of one quad with index i of the other, so both must already be in
 * orderQuad's order. Overlap takes its own path: convexPieces splits each quad, clipConvex
 * intersects the pieces and signedArea sums them. ringWidths supplies the side distances that
 * inBezel and overABezel judge.
 */
#include "detect/Quad.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/Numbers.hpp"

namespace ql {

using P = cv::Point_<double>;

double dist(P a, P b) {
    double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// The cross product is twice the area of the triangle p, a, b; divided by the base it leaves the
// height. a and b must differ, or the division is by zero.
double offLine(P p, P a, P b) { return std::abs((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / dist(a, b); }

P mean4(Quad const& q) {
    return P((q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4);
}

// Image y grows downwards, so ascending angle about the centre runs clockwise as seen. Corners of
// a 10 by 10 square at the origin get -135, -45, 45 and 135 degrees, starting top-left.
Quad orderQuad(Quad const& q) {
    P c = mean4(q);
    std::array<double, 4> angle;
    for (int i = 0; i < 4; ++i) angle[i] = std::atan2(q[i].y - c.y, q[i].x - c.x);
    std::array<int, 4> idx{0, 1, 2, 3};
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return angle[a] < angle[b]; });
    int m = 0;
    // The least x + y marks the top-left corner; on a tie the one earlier by angle stays.
    for (int k = 1; k < 4; ++k)
        if (q[idx[k]].x + q[idx[k]].y < q[idx[m]].x + q[idx[m]].y) m = k;
    Quad out;
    for (int k = 0; k < 4; ++k) out[k] = q[idx[(m + k) % 4]];
    return out;
}

std::vector<cv::Point_<float>> f32(Quad const& q) {
    std::vector<cv::Point_<float>> out;
    out.reserve(4);
    for (auto const& p : q) out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    return out;
}

double area32(Quad const& q) { return cv::contourArea(f32(q), false); }

J quadJ(Quad const& q) {
    J out = J::array();
    for (auto const& p : q) {
        J pt = J::array();
        pt.arr.emplace_back(round1(p.x));
        pt.arr.emplace_back(round1(p.y));
        out.arr.push_back(std::move(pt));
    }
    return out;
}

// --- polygon overlap ---------------------------------------------------------------------------

namespace {

using Poly = std::vector<P>;

double cross(P o, P a, P b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Shoelace sum: positive when the corners run clockwise as seen in an image, negative the other
// way.
double signedArea(Poly const& p) {
    double s = 0;
    for (size_t i = 0, n = p.size(); i < n; ++i) {
        P a = p[i], b = p[(i + 1) % n];
        s += a.x * b.y - b.x * a.y;
    }
    return s / 2;
}

// Sutherland–Hodgman clip of a polygon by a convex polygon of either orientation.
Poly clipConvex(Poly subject, Poly const& clip) {
    // Multiplying by the orientation makes the inside of each clip edge the non-negative side,
    // whichever way clip winds.
    double orient = signedArea(clip) > 0 ? 1 : -1;
    for (size_t e = 0, n = clip.size(); e < n && !subject.empty(); ++e) {
        P a = clip[e], b = clip[(e + 1) % n];
        Poly input;
        // The swap leaves subject empty to collect this edge's output while the previous edge's
        // result is read.
        input.swap(subject);
        for (size_t i = 0, m = input.size(); i < m; ++i) {
            P cur = input[i], prev = input[(i + m - 1) % m];
            double dc = orient * cross(a, b, cur), dp = orient * cross(a, b, prev);
            if (dc >= 0) {
                // The fraction is where the side crosses the edge's line: dp = -2 and dc = 6 give
                // 0.25 of the way from prev to cur. The signs differ here, so the divisor is never
                // zero.
                if (dp < 0) subject.push_back(prev + (cur - prev) * (dp / (dp - dc)));
                subject.push_back(cur);
            } else if (dp > 0) {
                subject.push_back(prev + (cur - prev) * (dp / (dp - dc)));
            }
        }
    }
    return subject;
}

// The points are single-precision values already, so the float hull loses nothing.
Poly convexHullOf(Poly const& pts) {
    std::vector<cv::Point2f> in, hull;
    for (P const& p : pts) in.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    cv::convexHull(in, hull, false, true);
    Poly out;
    for (auto const& p : hull) out.emplace_back(p.x, p.y);
    return out;
}

// A simple quad (convex or not) as convex pieces whose areas add up to its own; a self-crossing
// quad falls back to its convex hull.
std::vector<Poly> convexPieces(Poly const& q) {
    // Strict signs: a corner lying on the diagonal counts for neither side. A concave quad passes
    // only with the diagonal through its inward corner, which is why both are tried.
    auto opposite = [](double u, double v) { return (u > 0 && v < 0) || (u < 0 && v > 0); };
    if (opposite(cross(q[0], q[2], q[1]), cross(q[0], q[2], q[3])))
        return {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
    if (opposite(cross(q[1], q[3], q[0]), cross(q[1], q[3], q[2])))
        return {{q[1], q[2], q[3]}, {q[1], q[3], q[0]}};
    return {convexHullOf(q)};
}

}  // namespace

double overlapFrac(Quad const& a, Quad const& b) {
    double A = area32(a);
    // Written negated so that a NaN area also answers 0.
    if (!(A > 0)) return 0;
    auto asPoly = [](Quad const& q) {
        Poly p;
        for (auto const& v : f32(q)) p.emplace_back(v.x, v.y);
        return p;
    };
    std::vector<Poly> pa = convexPieces(asPoly(a)), pb = convexPieces(asPoly(b));
    double inter = 0;
    for (auto const& s : pa) {
        if (std::abs(signedArea(s)) == 0) continue;
        for (auto const& c : pb) {
            // A hull of coinciding corners may have fewer than three points, and a piece without
            // area has no orientation to clip by.
            if (c.size() < 3 || std::abs(signedArea(c)) == 0) continue;
            Poly i = clipConvex(s, c);
            if (i.size() >= 3) inter += std::abs(signedArea(i));
        }
    }
    // Rounding, or a hull larger than the quad's own area, can push the sum past A.
    return std::clamp(inter / A, 0.0, 1.0);
}

std::optional<std::array<double, 4>> ringWidths(Quad const& inner, Quad const& outer, double maxDegrees) {
    std::array<double, 4> ring;
    for (int i = 0; i < 4; ++i) {
        P a = inner[i], b = inner[(i + 1) % 4], oa = outer[i], ob = outer[(i + 1) % 4];
        double len = dist(a, b), olen = dist(oa, ob);
        if (!(len > 0 && olen > 0)) return std::nullopt;
        P u = (b - a) / len, ou = (ob - oa) / olen;
        // The cross product of unit vectors is the sine of their angle, which is small for
        // opposite directions too; the dot product rejects those.
        if (std::abs(u.x * ou.y - u.y * ou.x) > std::sin(maxDegrees * CV_PI / 180) || u.dot(ou) <= 0)
            return std::nullopt;
        P mid = (a + b) * 0.5;
        // The distance is unsigned: it does not tell on which side of outer's line the middle
        // lies.
        ring[i] = std::abs(ou.x * (mid.y - oa.y) - ou.y * (mid.x - oa.x));
    }
    return ring;
}

int sharedSides(Quad const& inner, Quad const& outer, double tol, double& moved) {
    int shared = 0;
    moved = 0;
    for (int i = 0; i < 4; ++i) {
        cv::Point_<double> a = outer[i], b = outer[(i + 1) % 4];
        double len = dist(a, b);
        if (!(len > 0)) return 0;
        // The farther end decides, so a tilted side with one end on the line is not shared.
        double d = 0;
        for (cv::Point_<double> p : {inner[i], inner[(i + 1) % 4]})
            d = std::max(d, offLine(p, a, b));
        if (d <= tol)
            ++shared;
        else
            moved = std::max(moved, d);
    }
    return shared;
}

bool inBezel(Quad const& inner, Quad const& outer) {
    auto ring = ringWidths(inner, outer, 2);
    if (!ring) return false;
    auto [lo, hi] = std::minmax_element(ring->begin(), ring->end());
    // With a shortest side of 400 the cap is 48, so a ring of 15 on one side and 45 on another
    // passes.
    return *lo >= 2 && *hi <= 0.12 * shortestSide(outer) && *hi <= 3 * *lo;
}

double shortestSide(Quad const& q) {
    double m = 1e300;
    for (int i = 0; i < 4; ++i) m = std::min(m, dist(q[i], q[(i + 1) % 4]));
    return m;
}

double cornerGap(Quad const& a, Quad const& b, double diagonal) {
    double m = 0;
    for (int k = 0; k < 4; ++k) m = std::max(m, dist(a[k], b[k]));
    return m / diagonal;
}

double depthInside(Quad const& inner, Quad const& outer) {
    auto const o = f32(outer);
    double d = 1e300;
    // The test is positive inside, so a single corner outside makes the minimum negative.
    for (auto const& p : f32(inner)) d = std::min(d, cv::pointPolygonTest(o, p, true));
    return d;
}

int oneSideWider(std::array<double, 4> const& ring, double tol) {
    int wide = -1;
    for (int i = 0; i < 4; ++i)
        if (ring[i] > tol) {
            if (wide >= 0) return -2;
            wide = i;
        }
    return wide;
}

bool overABezel(Quad const& q, Quad const& screen, Quad const& body) {
    auto ring = ringWidths(screen, q, 2), bezel = ringWidths(screen, body, 2);
    if (!ring || !bezel || overlapFrac(screen, q) < 0.9 || overlapFrac(q, body) < 0.98) return false;
    // A shortest side of 500 gives 6 px; under 250 the floor of 3 holds. With a 20 px bezel and a
    // tolerance of 6, q may reach 26 px past the screen.
    double tol = std::max(3.0, 0.012 * shortestSide(screen));
    int wide = oneSideWider(*ring, tol);
    return wide >= 0 && (*ring)[wide] <= (*bezel)[wide] + tol;
}

bool deckBelow(Quad const& q, Quad const& screen) {
    // Both sides are taken left to right, so their directions agree when the deck is upright.
    cv::Point_<double> a = screen[3], b = screen[2], c = q[0], d = q[1];
    double len = dist(a, b), top = dist(c, d);
    if (!(len > 0 && top > 0) || top < 0.9 * len || top > 1.25 * len) return false;
    cv::Point_<double> u = (b - a) / len, v = (d - c) / top;
    if (u.dot(v) <= 0 || std::abs(u.x * v.y - u.y * v.x) > std::sin(3 * CV_PI / 180)) return false;
    // Signed distance below the screen's bottom side (positive away from the screen).
    cv::Point_<double> n(-u.y, u.x);
    if (n.dot(mean4(screen) - a) > 0) n = -n;
    double height = (dist(screen[0], screen[3]) + dist(screen[1], screen[2])) / 2;
    double chin = n.dot((c + d) * 0.5 - a);
    // For a screen 300 high, q's top may lie from 6 px above its bottom side to 60 px below.
    return chin >= -0.02 * height && chin <= 0.2 * height && n.dot(mean4(q) - a) > 0;
}

}  // namespace ql
