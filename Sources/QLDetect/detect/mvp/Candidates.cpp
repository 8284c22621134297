/*
 * Keeps a list of quads in which near-duplicates collapse into one entry that gathers the tags of
 * its sources. add puts corners in order, then uses gap to find an entry to merge with. It does
 * not call valid, so a caller that wants those limits enforced tests the quad itself.
 */
#include "detect/mvp/Candidates.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace ql_mvp {

namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

double shortestSide(Quad const& q) {
    double m = distance(q[1], q[0]);
    for (int k = 1; k < 4; ++k) m = std::min(m, distance(q[(k + 1) % 4], q[k]));
    return m;
}

double area(Quad const& q) { return ql::area32(q); }

double gap(Quad const& a, Quad const& b) {
    double best = 1e20;
    // Tries each starting corner, so the same square listed from its second corner still gives 0.
    // Winding is not reversed, so both quads must run the same way round.
    for (int s = 0; s < 4; ++s) {
        double worst = 0;
        for (int i = 0; i < 4; ++i) worst = std::max(worst, distance(a[(i + s) % 4], b[i]));
        best = std::min(best, worst);
    }
    return best;
}

bool valid(Quad const& q, int width, int height) {
    if (width < 2 || height < 2) return false;
    // Finite corners first: the contour tests below are not meant for NaN.
    for (auto const& c : q)
        if (!std::isfinite(c.x) || !std::isfinite(c.y) || !(c.x >= 0 && c.x <= width - 1) ||
            !(c.y >= 0 && c.y <= height - 1))
            return false;
    if (!cv::isContourConvex(ql::f32(q))) return false;
    Quad frame{Point(0, 0), Point(width - 1, 0), Point(width - 1, height - 1), Point(0, height - 1)};
    // Comparisons are negated so that a NaN would reject the quad.
    if (!(gap(q, frame) > 1)) return false;
    for (int k = 0; k < 4; ++k)
        if (!(distance(q[(k + 1) % 4], q[k]) >= 18)) return false;
    double fraction = area(q) / (static_cast<double>(width) * static_cast<double>(height));
    return fraction >= 0.015 && fraction <= 0.985;
}

bool add(std::vector<Candidate>& list, Quad quad, std::string const& tag, double prior) {
    quad = ql::orderQuad(quad);
    for (auto& c : list) {
        // The first match wins and keeps its quad and prior, so the order of calls decides which
        // corners survive.
        if (gap(c.quad, quad) <= 1) {
            if (std::find(c.sources.begin(), c.sources.end(), tag) == c.sources.end()) c.sources.push_back(tag);
            return false;
        }
    }
    Candidate c;
    c.quad = quad;
    c.sources = {tag};
    c.prior = prior;
    list.push_back(std::move(c));
    return true;
}

ql::J qjson(Quad const& q) {
    ql::J out = ql::J::array();
    for (auto const& c : q) {
        ql::J p = ql::J::array();
        p.arr.emplace_back(c.x);
        p.arr.emplace_back(c.y);
        out.arr.push_back(std::move(p));
    }
    return out;
}

}  // namespace ql_mvp
