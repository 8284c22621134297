#include "detect/Finalize.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "detect/Numbers.hpp"

namespace ql {

using P = cv::Point_<double>;

static char const* const kCornerNames[4] = {"TL", "TR", "BR", "BL"};

double dist(P a, P b) {
    double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

static P mean4(Quad const& q) {
    return P((q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4);
}

double interpolatePercentile(double a, double b, double f) {
    return f < 0.5 ? a + (b - a) * f : b - (b - a) * (1 - f);
}

J CR::json() const {
    J corners = J::array();
    for (double v : per_corner_px) corners.arr.emplace_back(v);
    J o = J::object();
    o.set("photo_px", photo_px)
        .set("frac_of_width", frac_of_width)
        .set("per_corner_px", std::move(corners))
        .set("confident", confident)
        .set("note", note);
    return o;
}

bool radiusConsistent(CR const& r) {
    auto [lo, hi] = std::minmax_element(r.per_corner_px.begin(), r.per_corner_px.end());
    return r.photo_px > 2 && *lo > 0 && (*hi - *lo) / std::max(r.photo_px, 1e-6) <= 2;
}

int radiusTier(CR const& r) { return r.confident ? 2 : radiusConsistent(r) ? 1 : 0; }

Quad orderQuad(Quad const& q) {
    P c = mean4(q);
    std::array<double, 4> angle;
    for (int i = 0; i < 4; ++i) angle[i] = std::atan2(q[i].y - c.y, q[i].x - c.x);
    std::array<int, 4> idx{0, 1, 2, 3};
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return angle[a] < angle[b]; });
    int m = 0;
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
    double orient = signedArea(clip) > 0 ? 1 : -1;
    for (size_t e = 0, n = clip.size(); e < n && !subject.empty(); ++e) {
        P a = clip[e], b = clip[(e + 1) % n];
        Poly input;
        input.swap(subject);
        for (size_t i = 0, m = input.size(); i < m; ++i) {
            P cur = input[i], prev = input[(i + m - 1) % m];
            double dc = orient * cross(a, b, cur), dp = orient * cross(a, b, prev);
            if (dc >= 0) {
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
            if (c.size() < 3 || std::abs(signedArea(c)) == 0) continue;
            Poly i = clipConvex(s, c);
            if (i.size() >= 3) inter += std::abs(signedArea(i));
        }
    }
    return std::clamp(inter / A, 0.0, 1.0);
}

// --- corner refinement, validation, radius -----------------------------------------------------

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
        sgn[i] = dc > 0 ? -1 : dc < 0 ? 1 : 0;
    }
    size_t n = contour.size();
    std::vector<int> side(n);
    std::vector<double> signedDist(n);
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
            if (band.size() >= 10) pts.swap(band);
        }
        cv::fitLine(pts, lines[i], cv::DIST_HUBER, 0, 0.01, 0.01);
    }
    Quad out;
    for (int j = 0; j < 4; ++j) {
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
    if (shift > 0.25 * dist(q[2], q[0])) return refused;
    return {out, true};
}

std::pair<bool, std::string> validateQuad(Quad const& q, std::vector<cv::Point> const* contour,
                                          double imageArea, cv::Size_<int> size) {
    double W = size.width, H = size.height;
    for (int j = 0; j < 4; ++j) {
        double x = q[j].x, y = q[j].y;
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

CR measureCornerRadius(std::vector<cv::Point> const& contour, Quad const& q) {
    std::array<double, 4> r;
    for (int j = 0; j < 4; ++j) {
        double best = 1e300;
        for (auto const& p : contour) best = std::min(best, dist(q[j], P(p.x, p.y)));
        r[j] = best / 0.41421356237309515;
    }
    std::array<double, 4> s = r;
    std::sort(s.begin(), s.end());
    double median = (s[1] + s[2]) / 2;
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

// --- finalize ----------------------------------------------------------------------------------

namespace {

struct Shape {
    Quad quad;
    int tier;
    bool refined;
};

J paramTag(Cand const& c) {
    if (!c.paramPair) return J(c.param0);
    J tag = J::array();
    tag.arr.emplace_back(c.param0);
    tag.arr.emplace_back(c.param1);
    return tag;
}

}  // namespace

std::optional<Result> finalize(std::vector<Cand> const& cands, double imageArea, bool refine,
                               cv::Size_<int> size, std::optional<cv::Point_<double>> const& click,
                               double edgeBand, Collection const& collect, std::string const& channel) {
    auto refinedQuad = [&](Cand const& c) -> std::pair<Quad, bool> {
        if (!refine) return {c.quad, false};
        return refineCorners(c.contour, c.quad, edgeBand);
    };

    if (collect.observations) {
        for (auto const& c : cands)
            collect.observations->push_back({orderQuad(refinedQuad(c).first), orderQuad(c.quad), c.score, channel});
        if (!collect.baselinePass) return std::nullopt;
        bool edge = channel == "edge";
        std::vector<Cand> baseline;
        for (auto const& c : cands) {
            double area = edge ? area32(c.quad) : cv::contourArea(c.contour, false);
            if (area <= 0.6 * imageArea) baseline.push_back(c);
        }
        // The choice a call without collection makes for the same image.
        return finalize(baseline, imageArea, refine, size, click, edgeBand, {}, channel);
    }

    if (collect.recovery) {
        for (auto const& c : cands)
            collect.recovery->items.emplace_back(orderQuad(refineCorners(c.contour, c.quad, edgeBand).first),
                                                 collect.recovery->tag);
        return std::nullopt;
    }

    std::vector<size_t> live;
    for (size_t i = 0; i < cands.size(); ++i) {
        if (click) {
            cv::Point2f pt(static_cast<float>(click->x), static_cast<float>(click->y));
            if (cv::pointPolygonTest(f32(cands[i].quad), pt, false) < 0) continue;
        }
        live.push_back(i);
    }
    if (live.empty()) return std::nullopt;

    std::vector<std::optional<Shape>> cache(cands.size());
    auto shape = [&](size_t i) -> Shape const& {
        if (!cache[i]) {
            auto [q, refined] = refinedQuad(cands[i]);
            Quad ordered = orderQuad(q);
            cache[i] = Shape{ordered, radiusTier(measureCornerRadius(cands[i].contour, ordered)), refined};
        }
        return *cache[i];
    };

    std::vector<size_t> ranked = live;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](size_t a, size_t b) { return cands[a].score > cands[b].score; });

    int topTier = shape(ranked[0]).tier;
    if (topTier < 2) {
        std::vector<size_t> promoted, rest{ranked[0]};
        for (size_t k = 1; k < ranked.size(); ++k) {
            size_t i = ranked[k];
            bool take = shape(i).tier == 2 &&
                        (topTier == 0 || overlapFrac(shape(i).quad, shape(ranked[0]).quad) >= 0.9);
            (take ? promoted : rest).push_back(i);
        }
        if (!promoted.empty()) {
            promoted.insert(promoted.end(), rest.begin(), rest.end());
            ranked.swap(promoted);
        }
    }

    J rejected = J::array();
    for (size_t r : ranked) {
        size_t cur = r;
        for (int depth = 0; depth < 4; ++depth) {
            Shape const s = shape(cur);
            double A = area32(s.quad);
            std::vector<cv::Point_<float>> outer = f32(s.quad);
            std::optional<size_t> best;
            double bestArea = 0;
            for (size_t o : live) {
                if (o == cur || !(cands[o].score >= 0.25 * cands[cur].score)) continue;
                Shape const& so = shape(o);
                bool inside = true;
                for (auto const& p : f32(so.quad))
                    if (!(cv::pointPolygonTest(outer, p, true) > 2)) { inside = false; break; }
                if (!inside) continue;
                double ao = area32(so.quad);
                if (!(ao >= 0.55 * A && ao < A)) continue;
                if (!best || ao > bestArea) {
                    best = o;
                    bestArea = ao;
                }
            }
            if (!best) break;
            cur = *best;
        }
        Cand const& c = cands[cur];
        Shape const& s = shape(cur);
        auto [ok, why] = validateQuad(s.quad, &c.contour, imageArea, size);
        if (!ok) {
            J rej = J::object();
            rej.set("score", round5(c.score)).set("tag", paramTag(c)).set("why", why);
            rejected.arr.push_back(std::move(rej));
            continue;
        }
        Result res;
        res.quad = s.quad;
        res.radius = measureCornerRadius(c.contour, s.quad);
        res.param0 = c.param0;
        res.param1 = c.param1;
        res.paramPair = c.paramPair;
        res.json.set("corners", quadJ(s.quad))
            .set("score", round5(c.score))
            .set("edge_refined", s.refined)
            .set("corner_radius", res.radius.json())
            .set("rejected", std::move(rejected));
        return res;
    }
    return std::nullopt;
}

}  // namespace ql
