#include "detect/Bezel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detect/Corners.hpp"
#include "detect/Numbers.hpp"

namespace ql {

namespace {

using P = cv::Point_<double>;

// Bilinear grey value, the border replicated.
double greyAt(cv::Mat const& g, P p) {
    double x = std::clamp(p.x, 0.0, g.cols - 1.0), y = std::clamp(p.y, 0.0, g.rows - 1.0);
    int x0 = std::max(0, std::min(static_cast<int>(x), g.cols - 2));
    int y0 = std::max(0, std::min(static_cast<int>(y), g.rows - 2));
    int x1 = std::min(x0 + 1, g.cols - 1), y1 = std::min(y0 + 1, g.rows - 1);
    double fx = x - x0, fy = y - y0;
    uint8_t const* r0 = g.ptr<uint8_t>(y0);
    uint8_t const* r1 = g.ptr<uint8_t>(y1);
    return (r0[x0] * (1 - fx) + r0[x1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x1] * fx) * fy;
}

double middle(std::vector<double> v) {
    if (v.empty()) return 0;
    auto m = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), m, v.end());
    return *m;
}

constexpr int kPositions = 48;
constexpr int kPad = 4;

// The grey values across one side of a quad, at whole-pixel offsets 0 .. reach along a normal
// (outward or inward), at positions over the middle 60 % of the side, or with ends set over two
// stretches near its ends, past a body's rounded corners, which a notch in the middle of a
// screen's top edge leaves clear.
struct Across {
    cv::Mat const* grey = nullptr;
    P a, t, n;
    double len = 0;
    int reach = 0;
    bool ends = false;
    std::vector<double> values;  // (d + kPad) × kPositions + k

    double u(int k) const {
        if (!ends) return 0.2 + 0.6 * k / (kPositions - 1);
        int half = kPositions / 2;
        return k < half ? 0.18 + 0.12 * k / (half - 1) : 0.7 + 0.12 * (k - half) / (half - 1);
    }
    double at(int d, int k) const { return values[static_cast<size_t>((d + kPad) * kPositions + k)]; }
    // The step across the line at offset d (far minus near), over 4 px so that a soft photo keeps
    // its edges.
    double step(int d, int k) const { return at(d + 2, k) - at(d - 2, k); }
    // The same over 2 px, which parts a thin bezel's edge from a soft edge just outside it.
    double fine(int d, int k) const { return at(d + 1, k) - at(d - 1, k); }
    // The median of f over the positions; with ends, the lesser of the two stretches' medians, so
    // that the line runs along both.
    template <class F>
    double along(F&& f) const {
        auto over = [&](int from, int to) {
            std::vector<double> s;
            for (int k = from; k < to; ++k) s.push_back(f(k));
            return middle(s);
        };
        if (!ends) return over(0, kPositions);
        double x = over(0, kPositions / 2), y = over(kPositions / 2, kPositions);
        return std::abs(x) < std::abs(y) ? x : y;
    }
    // How plainly a line parallel to the side runs at offset d: the median step along it.
    double strength(int d) const {
        return along([&](int k) { return std::abs(step(d, k)); });
    }
    // The same for a line that steps the same way all along: the median signed step, which the
    // sensor's noise, unlike a faint edge, leaves near zero.
    double evenStrength(int d) const {
        return std::abs(along([&](int k) { return step(d, k); }));
    }
    // The tone of the band at offset d.
    double tone(double d) const { return toneAt(d, [&](int k) { return u(k); }); }
    // The same between the fractions from and to of the side.
    double tone(double d, double from, double to) const {
        return toneAt(d, [&](int k) { return from + (to - from) * k / (kPositions - 1); });
    }
    // The grey at offset d that a quarter of the positions fall below: the band's own tone where a
    // glare lights part of it.
    double darker(double d) const {
        std::vector<double> s = greysAt(d, [&](int k) { return u(k); });
        auto q = s.begin() + static_cast<long>(s.size() / 4);
        std::nth_element(s.begin(), q, s.end());
        return *q;
    }
    // The median grey at offset d over the positions, position k at the fraction pos(k) of the side.
    template <class Pos>
    double toneAt(double d, Pos&& pos) const {
        return middle(greysAt(d, pos));
    }
    template <class Pos>
    std::vector<double> greysAt(double d, Pos&& pos) const {
        std::vector<double> s;
        for (int k = 0; k < kPositions; ++k) s.push_back(greyAt(*grey, a + t * (len * pos(k)) + n * d));
        return s;
    }
};

Across across(cv::Mat const& grey, Quad const& q, int i, int reach, bool outward, bool ends = false) {
    Across s;
    s.grey = &grey;
    s.ends = ends;
    s.a = q[i];
    P b = q[(i + 1) % 4];
    s.len = dist(s.a, b);
    s.t = (b - s.a) / s.len;
    s.n = P(-s.t.y, s.t.x);
    if ((s.n.dot(mean4(q) - (s.a + b) * 0.5) > 0) == outward) s.n = -s.n;
    s.reach = reach;
    s.values.reserve(static_cast<size_t>((reach + 2 * kPad + 1) * kPositions));
    for (int d = -kPad; d <= reach + kPad; ++d)
        for (int k = 0; k < kPositions; ++k) s.values.push_back(greyAt(grey, s.a + s.t * (s.len * s.u(k)) + s.n * d));
    return s;
}

// Offsets of the lines parallel to the side that stand out of the surround's noise, nearest
// first, from 4 px on (nearer is the quad's own edge); two within 2 px are one line. A line
// stands out by its median step, or by its median signed step where that is weaker than the
// noise of single steps (a dark bezel beside a dark screen).
std::vector<int> lines(Across const& s) {
    std::vector<double> g, e;
    for (int d = 0; d <= s.reach; ++d) g.push_back(s.strength(d)), e.push_back(s.evenStrength(d));
    double floor = std::max(4.0, 3 * middle(g)), evenFloor = std::max(4.0, 3 * middle(e));
    auto at = [](std::vector<double> const& v, int d) { return v[static_cast<size_t>(d)]; };
    auto peak = [&](std::vector<double> const& v, double f, int d) {
        return at(v, d) >= f && at(v, d) >= at(v, d - 1) && at(v, d) >= at(v, d + 1);
    };
    std::vector<int> out;
    for (int d = 4; d < s.reach; ++d) {
        bool plain = peak(g, floor, d);
        if (!plain && !peak(e, evenFloor, d)) continue;
        double v = plain ? at(g, d) : 0;
        if (!out.empty() && d - out.back() <= 2) {
            if (v > at(g, out.back())) out.back() = d;
            continue;
        }
        out.push_back(d);
    }
    return out;
}

// Where a soft body's edge runs on into a thin bezel, the tail of its steps hides the screen's edge
// from lines(): the first offset from 3 px on, while the steps still fall from the body's edge and
// stand out of the noise, where the 2 px steps peak above that noise.
std::optional<int> inTail(Across const& s) {
    std::vector<double> g, h;
    for (int d = 0; d <= s.reach; ++d) {
        g.push_back(s.strength(d));
        h.push_back(s.along([&](int k) { return std::abs(s.fine(d, k)); }));
    }
    double floor = std::max(4.0, 3 * middle(g));
    auto at = [](std::vector<double> const& v, int d) { return v[static_cast<size_t>(d)]; };
    int edge = static_cast<int>(std::max_element(g.begin(), g.begin() + 3) - g.begin());
    for (int d = edge + 1; d < s.reach && at(g, d) < at(g, d - 1) && at(g, d) >= floor; ++d)
        if (d >= 3 && at(h, d) >= floor && at(h, d) > at(h, d - 1) && at(h, d) >= at(h, d + 1)) return d;
    return std::nullopt;
}

// Whether the line at offset d breaks along the side: its step, within 3 px of d, stands out (half
// its median) at under 2/3 of the positions, in three or more pieces. The lines of a page's text
// ending at its margin do; a notch's short edge is one piece, a screen's edge beside it two.
bool broken(Across const& s, int d) {
    double half = 0.5 * s.strength(d);
    int covered = 0, pieces = 0;
    bool before = false;
    for (int k = 0; k < kPositions; ++k) {
        double most = 0;
        for (int e = std::max(2 - kPad, d - 3); e <= std::min(s.reach + kPad - 2, d + 3); ++e)
            most = std::max(most, std::abs(s.step(e, k)));
        bool on = most >= half;
        // With ends, the two stretches are apart: a piece does not run on across the gap.
        if (s.ends && k == kPositions / 2) before = false;
        covered += on;
        pieces += on && !before;
        before = on;
    }
    return 3 * covered < 2 * kPositions && pieces >= 3;
}

struct Line {
    P p, u;
};

// The line near offset d0 fitted to the strongest step within 3 px of it at each position.
Line fitted(Across const& s, int d0) {
    double su = 0, sd = 0, suu = 0, sud = 0;
    for (int k = 0; k < kPositions; ++k) {
        int best = d0;
        for (int d = std::max(2 - kPad, d0 - 3); d <= std::min(s.reach + kPad - 2, d0 + 3); ++d)
            if (std::abs(s.step(d, k)) > std::abs(s.step(best, k))) best = d;
        double u = s.u(k);
        su += u, sd += best, suu += u * u, sud += u * best;
    }
    double n = kPositions;
    double beta = (n * sud - su * sd) / (n * suu - su * su), alpha = (sd - beta * su) / n;
    P a = s.a + s.n * alpha, b = s.a + s.t * s.len + s.n * (alpha + beta);
    return {a, (b - a) / dist(a, b)};
}

std::optional<P> meet(Line const& l, Line const& m) {
    double den = l.u.x * m.u.y - l.u.y * m.u.x;
    if (std::abs(den) < 0.05) return std::nullopt;
    double k = ((m.p.x - l.p.x) * m.u.y - (m.p.y - l.p.y) * m.u.x) / den;
    return l.p + l.u * k;
}

bool convex(Quad const& q) { return cv::isContourConvex(f32(q)); }

double diagonalOf(Quad const& q) { return (dist(q[0], q[2]) + dist(q[1], q[3])) / 2; }

P unit(P v) { return v / std::hypot(v.x, v.y); }

// Whether pick is the screen's content below a bar across it: it lies in screen, every side
// along the screen's, three of them on the screen's lines, and it stops short of the fourth by at
// most a fifth of the screen's extent across that side (a header or toolbar of another tone hides
// the screen's own edge there from the detectors).
bool belowABar(Quad const& pick, Quad const& screen) {
    auto ring = ringWidths(pick, screen, 2);
    if (!ring || overlapFrac(pick, screen) < 0.9) return false;
    double tol = std::max(3.0, 0.012 * shortestSide(screen));
    int short_ = oneSideWider(*ring, tol);
    if (short_ < 0) return false;
    // The side that stops short lies inside the screen, not beyond it.
    cv::Point_<double> mid = (pick[short_] + pick[(short_ + 1) % 4]) * 0.5;
    if (!(cv::pointPolygonTest(f32(screen), cv::Point2f(static_cast<float>(mid.x), static_cast<float>(mid.y)), true) >
          3 * tol))
        return false;
    double across = (dist(screen[(short_ + 1) % 4], screen[(short_ + 2) % 4]) +
                     dist(screen[(short_ + 3) % 4], screen[short_])) / 2;
    return (*ring)[short_] > 3 * tol && (*ring)[short_] <= 0.2 * across;
}

}  // namespace

CR radiusOnImage(cv::Mat const& grey, Quad const& q) {
    // How plainly each side's edge steps across its middle.
    std::array<double, 4> edge{};
    for (int i = 0; i < 4; ++i) edge[i] = across(grey, q, i, 0, false).strength(0);
    P centre = mean4(q);
    double reach = 0.12 * shortestSide(q);
    double const dt = 0.25;
    std::array<double, 4> arc{};
    for (int k = 0; k < 4; ++k) {
        int before = (k + 3) % 4;
        // The bezel's tone 3 px out from both sides, a third of the way along from the corner
        // (past the arc, and near enough for a body's sheen to change little).
        std::vector<double> ring;
        for (P to : {q[(k + 1) % 4], q[before]}) {
            P u = unit(to - q[k]), n(-u.y, u.x);
            if (n.dot(centre - q[k]) > 0) n = -n;
            for (int j = 0; j <= 8; ++j) ring.push_back(greyAt(grey, q[k] + (to - q[k]) * (0.3 + 0.1 * j / 8) + n * 3));
        }
        double tone0 = middle(ring);
        double half = std::max(0.5 * std::min(edge[before], edge[k]), 3.0);
        P dir = unit(unit(q[(k + 1) % 4] - q[k]) + unit(q[(k + 3) % 4] - q[k]));
        // The tone at t along the bisector, over 2 px of it against the sensor's noise (across
        // it, the arc and a sharp corner would lie further on).
        auto tone = [&](double t) {
            double sum = 0;
            for (int o = -2; o <= 2; ++o) sum += greyAt(grey, q[k] + dir * (t + 0.5 * o));
            return sum / 5;
        };
        // From the sharp corner (which a body rounder than its bezel is wide leaves outside the
        // device) the bisector reaches the bezel, then leaves it half way across the screen's edge.
        double t = 0;
        while (t <= reach && std::abs(tone(t) - tone0) > half) t += dt;
        while (t <= reach && std::abs(tone(t) - tone0) <= half) t += dt;
        if (t <= reach) arc[k] = t;
    }
    return cornerRadiusReport(arc, q);
}

namespace {

// A quad a bezel's width from another, and how far apart its four bands' tones lie.
struct Bezel {
    Quad quad;
    double spread = 0;
};

// The quad a bezel's width from q, inward (a screen in the body q outlines) or outward (the body
// around the screen q outlines): a line parallel to each side, the ring between of one tone and
// even width; inward, that ring may lie inside a rim or the device's side the outline took in.
// With ends, each line read along both ends of its side. With lit, inward, the bands' tones are
// their darker quartiles, which a glare lighting parts of a bezel leaves of one tone; every side
// must show its line then (a width taken from the neighbours rests on tones less sure).
std::optional<Bezel> acrossABezel(cv::Mat const& grey, Quad const& q, bool outward, bool ends, bool lit = false) {
    if (grey.empty() || grey.type() != CV_8UC1) return std::nullopt;
    double shortest = shortestSide(q);
    if (!(shortest >= 40)) return std::nullopt;
    int reach = rintInt(0.15 * shortest);
    std::array<Across, 4> sides;
    std::array<std::vector<int>, 4> found;
    int empty = 0;
    for (int i = 0; i < 4; ++i) {
        sides[i] = across(grey, q, i, reach, outward, ends);
        found[i] = lines(sides[i]);
        // A side whose every line breaks along it shows the content's pattern, no edge.
        if (std::all_of(found[i].begin(), found[i].end(), [&](int d) { return broken(sides[i], d); }))
            found[i].clear();
        empty += found[i].empty();
    }
    // Too many sides unseen for a ring: inward, a thin bezel's edge may lie in the body edge's tail,
    // on the other sides too (their first line then lies further in, in the content).
    std::array<bool, 4> tail{};
    if (!outward && empty >= 2)
        for (int i = 0; i < 4; ++i)
            if (auto d = inTail(sides[i]); d && (found[i].empty() || *d < found[i][0] - 2))
                found[i].insert(found[i].begin(), *d), tail[i] = true;
    // A bezel the screen's picture matches in tone along one side shows no line there; the
    // sides meeting it give its width.
    int unseen = -1;
    for (int i = 0; i < 4; ++i) {
        if (!found[i].empty()) continue;
        if (unseen >= 0 || lit) return std::nullopt;
        unseen = i;
    }
    // The ring at line k[i] on each side, its bezel the band from the line before (or from q):
    // its offsets when the bands are even and of one tone, and their tones' spread. Outside the
    // bezel there may lie a polished rim, or the device's side seen beyond its face, no wider
    // than two bezels.
    auto ringAt = [&](std::array<int, 4> const& k, double& spread) -> std::optional<std::array<int, 4>> {
        std::array<int, 4> ring{}, from{}, width{};
        std::array<double, 4> tone{};
        for (int i = 0; i < 4; ++i) {
            if (i == unseen) continue;
            ring[i] = found[i][static_cast<size_t>(k[i])];
            from[i] = k[i] > 0 ? found[i][static_cast<size_t>(k[i] - 1)] : 0;
        }
        if (unseen >= 0) {
            int a = ring[(unseen + 3) % 4], b = ring[(unseen + 1) % 4];
            if (std::max(a, b) > 1.5 * std::min(a, b)) return std::nullopt;
            ring[unseen] = rintInt((a + b) / 2.0);
        }
        for (int i = 0; i < 4; ++i) {
            width[i] = ring[i] - from[i];
            double mid = (ring[i] + from[i]) / 2.0;
            tone[i] = lit ? sides[i].darker(mid) : sides[i].tone(mid);
            // A glare lifts the band it lights by a few tens of greys; a band far lighter than its
            // darker quartile is another surface, a screen's picture with a dark patch in it.
            if (lit && sides[i].tone(mid) - tone[i] > 32) return std::nullopt;
        }
        auto [lo, hi] = std::minmax_element(width.begin(), width.end());
        auto [dark, light] = std::minmax_element(tone.begin(), tone.end());
        if (*std::max_element(ring.begin(), ring.end()) > 0.12 * shortest || *hi > 3 * *lo || *light - *dark > 16 ||
            *std::max_element(from.begin(), from.end()) > 2 * middle(std::vector<double>(width.begin(), width.end())))
            return std::nullopt;
        spread = *light - *dark;
        return ring;
    };
    double spread = 0;
    std::optional<std::array<int, 4>> chosen = ringAt({0, 0, 0, 0}, spread);
    // A thin polished rim at the body's edge, lighter than the bezel inside it, ends the first ring
    // on every side, the next line in at least twice as far on: the ring there is the bezel.
    if (chosen && !outward && unseen < 0) {
        bool rim = true;
        for (int i = 0; i < 4; ++i) {
            int a = found[i][0], b = found[i].size() > 1 ? found[i][1] : 0;
            rim = rim && b - a >= 2 * a && sides[i].tone(a / 2.0) > sides[i].tone((a + b) / 2.0);
        }
        double apart = 0;
        if (rim)
            if (auto r = ringAt({1, 1, 1, 1}, apart)) chosen = r, spread = apart;
    }
    // A polished rim round the face, inside the device's side seen beyond it, ends the first ring
    // on those sides: the next line in follows within half its width, the thin band between of
    // another tone than the band outside it, and past it lies a bezel as wide as the other sides'
    // (a colour fringe doubling a screen's edge has the content past it instead).
    if (chosen && !outward) {
        std::array<int, 4> k{};
        std::vector<double> plain;
        for (int i = 0; i < 4; ++i) {
            if (i == unseen) continue;
            int a = found[i][0], b = found[i].size() > 1 ? found[i][1] : 0;
            if (found[i].size() >= 3 && b - a <= a / 2.0 &&
                std::abs(sides[i].tone((a + b) / 2.0) - sides[i].tone(a / 2.0)) > 16)
                k[i] = 2;
            else
                plain.push_back(a);
        }
        double bezel = middle(plain), apart = 0;
        bool past = !plain.empty() && plain.size() < 4 - (unseen >= 0);
        for (int i = 0; i < 4; ++i)
            if (k[i] == 2) past = past && std::abs(found[i][2] - found[i][1] - bezel) <= 0.3 * bezel;
        if (past)
            if (auto r = ringAt(k, apart)) chosen = r, spread = apart;
    }
    // Where the first lines in make no such ring, the screen's edge may be the second or third
    // line in on some sides, past a rim or the device's side: the ring whose bezel is evenest in
    // tone, on the fewest such sides. Outward there is nothing to look past.
    if (!chosen && !outward) {
        double least = 1e9;
        int fewest = 5;
        for (int c = 1; c < 81; ++c) {
            std::array<int, 4> k{c % 3, c / 3 % 3, c / 9 % 3, c / 27 % 3};
            bool there = true;
            int past = 0;
            for (int i = 0; i < 4; ++i) {
                there = there && (i == unseen ? k[i] == 0 : k[i] < static_cast<int>(found[i].size()));
                past += k[i] > 0;
            }
            double apart = 0;
            std::optional<std::array<int, 4>> r = there ? ringAt(k, apart) : std::nullopt;
            if (r && (apart < least || (apart == least && past < fewest))) chosen = r, spread = least = apart, fewest = past;
        }
    }
    if (!chosen) return std::nullopt;
    std::array<int, 4> ring = *chosen;
    std::array<Line, 4> l;
    for (int i = 0; i < 4; ++i)
        l[i] = i == unseen || (tail[i] && ring[i] == found[i][0]) ? Line{sides[i].a + sides[i].n * ring[i], sides[i].t}
                                                                   : fitted(sides[i], ring[i]);
    Quad r;
    for (int k = 0; k < 4; ++k) {
        auto c = meet(l[(k + 3) % 4], l[k]);
        if (!c) return std::nullopt;
        r[k] = *c;
    }
    Quad const& inner = outward ? q : r;
    Quad const& outer = outward ? r : q;
    if (!convex(r) || area32(inner) < 0.55 * area32(outer)) return std::nullopt;
    for (auto const& p : f32(inner))
        if (!(cv::pointPolygonTest(f32(outer), p, false) > 0)) return std::nullopt;
    return Bezel{r, spread};
}

std::optional<Quad> quadOf(std::optional<Bezel> const& b) { return b ? std::optional<Quad>(b->quad) : std::nullopt; }

}  // namespace

std::optional<Quad> screenWithin(cv::Mat const& grey, Quad const& q, bool ends) {
    return quadOf(acrossABezel(grey, q, false, ends));
}

std::optional<Quad> bodyAround(cv::Mat const& grey, Quad const& q) { return quadOf(acrossABezel(grey, q, true, false)); }

namespace {

// Whether the quad's content is light: the median grey of a grid of points across it.
bool lightInside(cv::Mat const& grey, Quad const& q) {
    std::vector<double> v;
    for (int i = 1; i < 16; ++i)
        for (int j = 1; j < 16; ++j) {
            double u = i / 16.0, w = j / 16.0;
            P top = q[0] + (q[1] - q[0]) * u, bottom = q[3] + (q[2] - q[3]) * u;
            v.push_back(greyAt(grey, top + (bottom - top) * w));
        }
    return middle(std::move(v)) >= 160;
}

std::optional<Quad> headerIn(cv::Mat const& grey, Quad const& q) {
    if (grey.empty() || grey.type() != CV_8UC1) return std::nullopt;
    double shortest = shortestSide(q);
    if (!(shortest >= 40)) return std::nullopt;
    int reach = rintInt(0.3 * shortest);
    Across top = across(grey, q, 0, reach, true), right = across(grey, q, 1, reach, true),
           left = across(grey, q, 3, reach, true);
    std::vector<int> above = lines(top), r = lines(right), l = lines(left);
    // The bezel beside the bar: one of the first two lines out from each neighbouring side (a
    // quad a little inside the screen sees the screen's own edge first), alike in width and tone.
    double b1 = 0, b2 = 0, spread = 1.5;
    for (size_t x = 0; x < std::min<size_t>(2, r.size()); ++x)
        for (size_t y = 0; y < std::min<size_t>(2, l.size()); ++y) {
            double u = r[x], v = l[y];
            if (std::max(u, v) <= spread * std::min(u, v)) b1 = u, b2 = v, spread = std::max(u, v) / std::min(u, v);
        }
    if (!(b1 > 0)) return std::nullopt;
    double bezel = (b1 + b2) / 2;
    double z1 = right.tone(b1 / 2), z2 = left.tone(b2 / 2);
    if (std::abs(z1 - z2) > 12) return std::nullopt;
    double z = (z1 + z2) / 2, height = (right.len + left.len) / 2;
    // The side bezels' tone near the top, where a sheen across the body shades them as it shades
    // the top bezel: a bar is unlike that (the top bezel itself differs from the sides' middle).
    double zTop = (right.tone(b1 / 2, 0.1, 0.2) + left.tone(b2 / 2, 0.8, 0.9)) / 2;
    for (size_t k = 0; k < above.size(); ++k) {
        int d1 = above[k];
        if (d1 < std::max(3.0, 0.02 * height) || d1 > 0.25 * height) continue;
        // The device's edge a bezel further out (on a phone tilted back, from half a bezel), the
        // bezel's tone between, and the bar's own tone inside, unlike the side bezels' or unlike
        // the top bezel's where a sheen shades it. A body of the backdrop's grey shows no edge
        // there (and a tilted top bezel is narrower than the sides'): then no line at all further
        // out, and the bezel's tone all across the band instead.
        bool body = false, clear = k + 1 == above.size() && d1 + 1.5 * bezel < reach;
        double narrow = 0;
        for (size_t m = k + 1; m < above.size(); ++m) {
            double w = above[m] - d1;
            if (std::abs(w - bezel) <= std::max(2.0, 0.3 * bezel))
                body = true;
            else if (!(narrow > 0) && w >= 0.5 * bezel && w < bezel)
                narrow = w;
        }
        for (double f : {0.25, 0.75})
            clear = clear && std::abs(top.tone(d1 + f * bezel) - z) <= 12;
        // With no edge further out, a band as deep as the side bezels are wide ending where they
        // end is the top bezel itself (lit by the screen beside it, or a frame's sheen), not a bar.
        bool asDeepAsTheBezel = std::abs(d1 - bezel) <= std::max(2.0, 0.3 * bezel);
        clear = clear && !asDeepAsTheBezel;
        bool edgeAbove = body || narrow > 0;
        double band = top.tone(d1 + (body || !edgeAbove ? bezel : narrow) / 2), bar = top.tone(d1 / 2.0);
        bool unlike = std::abs(bar - zTop) >= 5 || (edgeAbove && std::abs(bar - band) >= 5);
        if (!(edgeAbove || clear) || std::abs(band - z) > 12 || !unlike) continue;
        Line edge = fitted(top, d1);
        auto tl = meet(edge, {q[0], (q[0] - q[3]) / dist(q[0], q[3])});
        auto tr = meet(edge, {q[1], (q[1] - q[2]) / dist(q[1], q[2])});
        if (!tl || !tr) return std::nullopt;
        Quad out{*tl, *tr, q[2], q[3]};
        if (!convex(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Quad> withHeader(cv::Mat const& grey, Quad const& q, std::vector<cv::Mat> const* channels) {
    if (auto h = headerIn(grey, q)) return h;
    // A tinted bar on a light screen can have the bezel's grey; its hue still steps in the colour
    // planes. The same bar in every plane, so that one plane's picture or sheen is not taken for it;
    // on a light screen two planes do when the third shows no other bar (a bar can match the bezel
    // in one plane too, and a dark screen's top bezel can pass for a bar in two).
    if (!channels || channels->size() != 3) return std::nullopt;
    std::optional<Quad> first;
    int seen = 0;
    for (cv::Mat const& plane : *channels) {
        std::optional<Quad> h = plane.size() == grey.size() ? headerIn(plane, q) : std::nullopt;
        if (!h) continue;
        if (first && std::max(dist((*h)[0], (*first)[0]), dist((*h)[1], (*first)[1])) > 2) return std::nullopt;
        if (!first) first = h;
        ++seen;
    }
    if (seen == 3 || (seen == 2 && lightInside(grey, q))) return first;
    return std::nullopt;
}

std::optional<Quad> settled(cv::Mat const& grey, Quad const& q, bool* inBody, std::vector<cv::Mat> const* channels,
                            bool ends, bool glare) {
    std::optional<Bezel> b = acrossABezel(grey, q, false, ends);
    if (inBody) *inBody = b.has_value();
    if (!b && glare) b = acrossABezel(grey, q, false, ends, true);
    std::optional<Quad> out = quadOf(b);
    // A ring whose bands match only where no glare lights them is the less sure (it can stop at a
    // sheen a few pixels off the screen's edge): it moves q alone and sets no other detector's
    // quad on it. So does the other lookup, where this one finds nothing: a glare or a doubled
    // edge across the middle of a side can hide the ring there that its ends still show.
    if (!out) out = screenWithin(grey, q, !ends);
    if (auto h = withHeader(grey, out ? *out : q, channels)) out = h;
    return out;
}

namespace {

// Whether the edge outline around r's quad is a body whose screen, found in it by its even bezel,
// is that quad: a ring further in is then the picture's own (a card drawn in the content). Unless
// that ring is plainly the evener in tone: a bezel is glass, and the outline's ring then a phone
// case's band or a polished rim round the body, which the light shades unevenly.
bool screenOfItsOutline(cv::Mat const& grey, Result const& r) {
    if (!r.inOutline) return false;
    std::optional<Bezel> s = acrossABezel(grey, r.outline, false, false);
    if (!s || cornerGap(orderQuad(s->quad), orderQuad(r.quad), diagonalOf(r.quad)) > 0.005) return false;
    std::optional<Bezel> in = acrossABezel(grey, r.quad, false, false);
    return !in || s->spread < 3 || in->spread >= s->spread / 2;
}

}  // namespace

Result arbitrateOnScreens(std::vector<Result> results, cv::Mat const& grey,
                          std::optional<cv::Point_<double>> const& click, cv::Mat const* bgr) {
    cv::Size size(grey.cols, grey.rows);
    std::vector<cv::Mat> planes;
    if (bgr && !bgr->empty() && bgr->type() == CV_8UC3) cv::split(*bgr, planes);
    std::vector<cv::Mat> const* channels = planes.empty() ? nullptr : &planes;
    // Sharp corners say nothing of a quad, and no outline of the edge search may surround it; its
    // bezel on the image can still show it is a screen in its body.
    for (auto& r : results)
        if (radiusTier(r.radius) == 0 && !r.inOutline) r.bodySeen = bodyAround(grey, r.quad).has_value();
    Result first = arbitrate(results, size, click);
    std::vector<std::string> moved;
    std::vector<Quad> screens, bodies;  // the quads set on a screen found in their body by its even bezel
    std::vector<std::string> owners;    // the detectors whose quads those were
    for (auto& r : results) {
        bool inBody = false;
        std::optional<Quad> q = screenOfItsOutline(grey, r) ? withHeader(grey, r.quad, channels)
                                                            : settled(grey, r.quad, &inBody, channels, false, true);
        if (!q) continue;
        Quad body = r.quad;
        r.quad = orderQuad(*q);
        r.json.set("corners", quadJ(r.quad));
        moved.push_back(r.method);
        if (inBody) screens.push_back(r.quad), bodies.push_back(body), owners.push_back(r.method);
    }
    auto wasMoved = [&](std::string const& method) {
        return std::find(moved.begin(), moved.end(), method) != moved.end();
    };
    if (moved.empty()) return first;
    // A result that stops at a bar across a screen another detector's body showed, or a band's
    // blob that takes in that screen's bezel along one side, is that screen. (An edge outline
    // reaching past it follows an edge of its own: the screen found inside is the one in doubt.)
    // So is a result on that body itself, within a percent of its diagonal, with no bezel around
    // it and no outline around it whose screen it is (those are screens, and the screen found
    // inside them their content).
    std::vector<std::string> setOn;
    for (auto& r : results) {
        if (wasMoved(r.method)) continue;
        bool blob = r.method != "edge";
        auto onBody = [&](Quad const& body) {
            return cornerGap(orderQuad(r.quad), orderQuad(body), diagonalOf(body)) <= 0.01 &&
                   !screenOfItsOutline(grey, r) && !bodyAround(grey, r.quad);
        };
        for (size_t k = 0; k < screens.size(); ++k)
            if (Quad const& screen = screens[k]; belowABar(r.quad, screen) ||
                                                 (blob && overABezel(r.quad, screen, bodies[k])) || onBody(bodies[k])) {
                r.quad = screen;
                r.json.set("corners", quadJ(r.quad));
                moved.push_back(r.method);
                setOn.push_back(r.method);
                break;
            }
    }
    Result answer = arbitrate(results, size, click);
    // A screen found in its body by its even bezel that another detector's own quad lands on
    // within half a percent of its diagonal outweighs a pick a percent away from both.
    bool seconded = false;
    for (size_t k = 0; k < screens.size() && !seconded; ++k) {
        auto gap = [&](Quad const& q) { return cornerGap(q, screens[k], diagonalOf(screens[k])); };
        if (answer.method == owners[k] || gap(answer.quad) <= 0.01) continue;
        for (auto const& r : results)
            if (r.method != owners[k] && r.method != answer.method &&
                std::find(setOn.begin(), setOn.end(), r.method) == setOn.end() && gap(r.quad) <= 0.005)
                seconded = true;
        if (seconded) {
            std::vector<Result> pair;
            for (auto const& r : results)
                if (r.method != answer.method) pair.push_back(r);
            answer = arbitrate(std::move(pair), size, click);
        }
    }
    // A screen found in its body by its even bezel, the body's corners rounding off as a phone's,
    // outweighs a pick apart from it whose detectors all measure sharp corners and find no body
    // around it: that is a sheet on the desk, however many detectors found it.
    for (size_t k = 0; k < screens.size() && !seconded; ++k) {
        auto own = std::find_if(results.begin(), results.end(), [&](Result const& r) { return r.method == owners[k]; });
        CR const& body = own->radius;
        if (answer.method == owners[k] || radiusTier(body) != 2 || body.frac_of_width < 0.05 ||
            body.frac_of_width >= 1.0 / 3 || overlapFrac(answer.quad, bodies[k]) > 0 ||
            overlapFrac(bodies[k], answer.quad) > 0)
            continue;
        bool sheet = std::all_of(results.begin(), results.end(), [&](Result const& r) {
            return r.method == owners[k] || (!wasMoved(r.method) && !r.inOutline && r.radius.frac_of_width < 0.05 &&
                                             cornerGap(r.quad, answer.quad, std::hypot(size.width, size.height)) < 0.02);
        });
        if (!sheet) continue;
        seconded = true;
        answer = arbitrate({*own}, size, click);
        // Arbitrated alone it would read as the only find; say what the others found instead.
        double diagonal = std::hypot(size.width, size.height), nearest = 1;
        J other = J::array();
        for (auto const& r : results)
            if (r.method != owners[k]) {
                nearest = std::min(nearest, cornerGap(r.quad, answer.quad, diagonal));
                J entry = J::object();
                entry.set("method", r.method).set("corners", quadJ(r.quad));
                other.arr.push_back(std::move(entry));
            }
        std::string const reason = "the " + owners[k] +
                                   " quad lies in a round-cornered body by an even bezel, and the others' "
                                   "sharp-cornered quad lies apart from it, a sheet on the desk";
        J agreement = J::object();
        agreement.set("both_found", true)
            .set("max_corner_gap_frac_of_diagonal", round4(nearest))
            .set("agree", false)
            .set("agrees_with", J())
            .set("note", "No two detectors agree on this screen; the others landed on a sheet apart from it. Showing the " +
                             owners[k] + " one because " + reason + " — but check all four corners.")
            .set("chosen_because", reason);
        answer.json.set("agreement", std::move(agreement)).set("other", std::move(other));
    }
    // A pick the rules leave where it was keeps its answer whole, unless the screen another
    // detector was set on sits in it as a screen in its body: inside it, every side along the
    // pick's, the ring between at most 15 % of the pick's shortest side and at least 2 px on
    // three sides (a dark screen's edge can merge with the body's along the fourth).
    if (!seconded && !wasMoved(first.method)) {
        auto ring = wasMoved(answer.method) ? ringWidths(answer.quad, first.quad, 2) : std::nullopt;
        if (!ring || std::count_if(ring->begin(), ring->end(), [](double w) { return w >= 2; }) < 3 ||
            *std::max_element(ring->begin(), ring->end()) > 0.15 * shortestSide(first.quad) ||
            overlapFrac(answer.quad, first.quad) < 0.9)
            return first;
    }
    // The detector measured its own contour's corners, the body's or the content's; the screen's
    // are where its quad now lies.
    if (wasMoved(answer.method)) {
        answer.radius = radiusOnImage(grey, answer.quad);
        answer.json.set("corner_radius", answer.radius.json());
    }
    return answer;
}

}  // namespace ql
