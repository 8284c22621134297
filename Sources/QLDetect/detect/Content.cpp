#include "detect/Content.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "detect/Arbitrate.hpp"
#include "detect/Bezel.hpp"
#include "detect/Numbers.hpp"

namespace ql {

namespace {

using P = cv::Point_<double>;

// Colours alike within this in every channel are one surface's.
double constexpr kAlike = 20;

// The unit normal of the line through a and b on the side away from centre.
P outward(P a, P b, P centre) {
    P t = (b - a) / dist(a, b), n(-t.y, t.x);
    return n.dot(centre - (a + b) * 0.5) > 0 ? -n : n;
}

cv::Vec3d colourAt(cv::Mat const& bgr, P p) {
    int x = std::clamp(rintInt(p.x), 0, bgr.cols - 1);
    int y = std::clamp(rintInt(p.y), 0, bgr.rows - 1);
    cv::Vec3b c = bgr.at<cv::Vec3b>(y, x);
    return {double(c[0]), double(c[1]), double(c[2])};
}

double colourGap(cv::Vec3d a, cv::Vec3d b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The point at the fraction k / 24 of the middle 60 % of a..b, moved d along n.
P along(P a, P b, int k, P n, double d) { return a + (b - a) * (0.2 + 0.6 * k / 24) + n * d; }

// The median colour along the line parallel to a..b at offset d along n, over its middle 60 %.
cv::Vec3d colourAlong(cv::Mat const& bgr, P a, P b, P n, double d) {
    std::array<std::vector<double>, 3> v;
    for (int k = 0; k <= 24; ++k) {
        cv::Vec3d c = colourAt(bgr, along(a, b, k, n, d));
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

// Of the 25 positions along the line parallel to a..b at offset d along n, how many see the
// bezel's colour 4 px further out and, with content set, another colour 4 px further in.
int bezelSeen(cv::Mat const& bgr, P a, P b, P n, double d, cv::Vec3d bezel, bool content) {
    int seen = 0;
    for (int k = 0; k <= 24; ++k) {
        P p = along(a, b, k, n, d);
        if (colourGap(colourAt(bgr, p + n * 4.0), bezel) <= kAlike &&
            (!content || colourGap(colourAt(bgr, p - n * 4.0), bezel) > kAlike))
            ++seen;
    }
    return seen;
}

bool inImage(cv::Mat const& m, P p) { return p.x >= 0 && p.y >= 0 && p.x <= m.cols - 1 && p.y <= m.rows - 1; }

// How far the bezel runs on along a side's line past its corner with content inside it: from the
// corner `from` in direction u, the bezel's colour 4 px out along n and another colour 4 px in,
// the line followed within 2 px a step (offset: where it ends up) across gaps of 2 % of reach.
double bezelRunsOn(cv::Mat const& bgr, P from, P u, P n, cv::Vec3d bezel, double reach, double& offset) {
    double last = 0, off = 0;
    int miss = 0, gapLimit = std::max(6, static_cast<int>(0.02 * reach));
    for (int t = 1; t <= reach; ++t) {
        bool ok = false;
        double bestOff = off, best = 1e9;
        for (double o = off - 2; o <= off + 2; o += 1) {
            P p = from + u * t + n * o;
            if (!inImage(bgr, p + n * 4.0) || !inImage(bgr, p - n * 4.0)) continue;
            double g = colourGap(colourAt(bgr, p + n * 4.0), bezel);
            if (g <= kAlike && colourGap(colourAt(bgr, p - n * 4.0), bezel) > kAlike && g < best)
                best = g, bestOff = o, ok = true;
        }
        if (ok) {
            last = t, off = bestOff, miss = 0;
        } else if (++miss > gapLimit) {
            break;
        }
    }
    offset = off;
    return last;
}

std::optional<P> meet(P p, P u, P r, P v) {
    double den = u.x * v.y - u.y * v.x;
    if (std::abs(den) < 0.05) return std::nullopt;
    double k = ((r.x - p.x) * v.y - (r.y - p.y) * v.x) / den;
    return p + u * k;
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
    auto colourOutside = [&](Quad const& of, int i, double d) {
        return colourAlong(bgr, of[i], of[(i + 1) % 4], outward(of[i], of[(i + 1) % 4], mean4(of)), d);
    };
    cv::Vec3d beyond = colourOutside(q, cut, std::max(2.0, across / 2));
    for (int i = 0; i < 4; ++i)
        if (i != cut && colourGap(colourOutside(screen, i, std::max(2.0, ring[i] / 2)), beyond) <= 16)
            return std::nullopt;
    return screen;
}

std::optional<Quad> screenPastBand(cv::Mat const& grey, cv::Mat const& bgr, Quad const& q) {
    if (bgr.type() != CV_8UC3 || bgr.size() != grey.size()) return std::nullopt;
    // A quad with a screen in it by an even bezel is a device's body (a laptop's lid, its deck
    // below), not content.
    if (screenWithin(grey, q)) return std::nullopt;
    P centre = mean4(q);
    std::optional<Quad> best;
    double bestArea = 0;
    for (int i = 0; i < 4; ++i) {
        // Side i is the band's edge across the screen; sides k (ending at q[i]) and j (starting
        // at q[i + 1]) lie on the screen's.
        P ci = q[i], cj = q[(i + 1) % 4], pj = q[(i + 2) % 4], pk = q[(i + 3) % 4];
        P nj = outward(cj, pj, centre), nk = outward(pk, ci, centre);
        // The bezel's colour just outside the two sides, alike along both.
        cv::Vec3d bj = colourAlong(bgr, cj, pj, nj, 4), bk = colourAlong(bgr, pk, ci, nk, 4);
        if (colourGap(bj, bk) > kAlike) continue;
        cv::Vec3d bezel = (bj + bk) * 0.5;
        // Just past the band's edge lies content, not the bezel: an edge with the body beyond it
        // (a laptop's chin) is the screen's. Past the opposite side lies the bezel: a band across
        // the middle of the screen shares only two of its sides.
        if (bezelSeen(bgr, ci, cj, outward(ci, cj, centre), 0, bezel, false) > 12 ||
            bezelSeen(bgr, pj, pk, outward(pj, pk, centre), 0, bezel, false) <= 12)
            continue;
        double lenJ = dist(cj, pj), lenK = dist(ci, pk), offJ = 0, offK = 0;
        P uj = (cj - pj) / lenJ, uk = (ci - pk) / lenK;
        // A landscape's horizon can lie anywhere from a third to two thirds down the screen.
        double runJ = bezelRunsOn(bgr, cj, uj, nj, bezel, 2.5 * lenJ, offJ);
        double runK = bezelRunsOn(bgr, ci, uk, nk, bezel, 2.5 * lenK, offK);
        if (std::max(runJ / lenJ, runK / lenK) < 0.1) continue;
        // The screen's edge across: the first line past the runs' ends with the bezel outside it
        // and content inside.
        P ej = cj + uj * runJ + nj * offJ, ek = ci + uk * runK + nk * offK;
        P t = (ej - ek) / dist(ej, ek), n = outward(ek, ej, centre);
        double reach = 0.15 * dist(ej, ek), found = -1;
        for (double d = -4; d <= reach && found < 0; d += 1)
            if (bezelSeen(bgr, ek, ej, n, d, bezel, true) >= 18) found = d;
        if (found < 0) continue;
        P a = ek + n * found;
        auto newI = meet(a, t, pk, uk), newJ = meet(a, t, pj, uj);
        if (!newI || !newJ) continue;
        Quad r = q;
        r[i] = *newI;
        r[(i + 1) % 4] = *newJ;
        double ar = area32(r);
        if (!cv::isContourConvex(f32(r)) || ar <= area32(q) * 1.1 || ar > 5 * area32(q)) continue;
        if (!best || ar > bestArea) best = r, bestArea = ar;
    }
    return best;
}

void setOnItsScreen(Result& r, cv::Mat const& grey, cv::Mat const& bgr) {
    std::optional<Quad> screen;
    if (r.inOutline) screen = screenAroundBand(grey, bgr, r.quad, r.outline);
    if (!screen) screen = screenPastBand(grey, bgr, r.quad);
    if (!screen) return;
    r.quad = orderQuad(*screen);
    r.radius = radiusOnImage(grey, r.quad);
    r.json.set("corners", quadJ(r.quad)).set("corner_radius", r.radius.json());
}

void setBarsOnScreen(std::vector<Result>& results, double diagonal) {
    auto edge = std::find_if(results.begin(), results.end(), [](Result const& r) { return r.method == "edge"; });
    if (edge == results.end()) return;
    for (auto& r : results) {
        if (&r == &*edge || area32(r.quad) >= area32(edge->quad) || !contentBarOf(r.quad, edge->quad, diagonal))
            continue;
        r.quad = edge->quad;
        r.radius = edge->radius;
        r.inOutline = edge->inOutline;
        r.outline = edge->outline;
        r.bodySeen = edge->bodySeen;
        r.json.set("corners", quadJ(r.quad)).set("corner_radius", r.radius.json());
    }
}

}  // namespace ql
