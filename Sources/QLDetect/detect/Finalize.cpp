#include "detect/Finalize.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/Corners.hpp"
#include "detect/Numbers.hpp"

namespace ql {

namespace {

struct Shape {
    Quad quad;
    int tier;
    bool refined;
};

// The share of the middle 70 % of q's side i (from corner i to corner i + 1) that the contour lies
// along, within 1.5 px.
double sideSupport(Quad const& q, std::vector<cv::Point> const& contour, int i) {
    cv::Point_<double> a = q[i], b = q[(i + 1) % 4];
    double len = dist(a, b);
    cv::Point_<double> u = (b - a) / len;
    std::vector<char> covered(static_cast<size_t>(len) + 1, 0);
    for (auto const& p : contour) {
        cv::Point_<double> v(p.x - a.x, p.y - a.y);
        double t = v.dot(u) / len, d = std::abs(u.x * v.y - u.y * v.x);
        if (t > 0.15 && t < 0.85 && d <= 1.5) covered[static_cast<size_t>(t * len)] = 1;
    }
    return std::count(covered.begin(), covered.end(), 1) / (0.7 * len);
}

// Whether q, nested in body, outlines a screen in it: every side within 2 degrees of the body's
// same side, a ring from minRing up to 15 % of the body's shortest side on every side, and the contour
// lying along at least 75 % of the middle of three of q's sides (and 10 % of the fourth: a dark
// picture beside a dark bezel leaves little edge).
bool screenInBody(Quad const& q, std::vector<cv::Point> const& contour, Quad const& body, double minRing) {
    auto ring = ringWidths(q, body, 2);
    if (!ring) return false;
    double widest = 0.15 * shortestSide(body);
    int supported = 0;
    for (int i = 0; i < 4; ++i) {
        if (!((*ring)[i] >= minRing && (*ring)[i] <= widest)) return false;
        double support = sideSupport(q, contour, i);
        if (support < 0.1) return false;
        if (support >= 0.75) ++supported;
    }
    return supported >= 3;
}

// Whether an edge contour runs along most of three sides of its quad and a quarter of the fourth:
// a screen's outline traced as a line, whose enclosed area says nothing of how well it fits (a
// dark picture meeting the bezel breaks the line along one side).
bool tracedOutline(Quad const& q, std::vector<cv::Point> const& contour) {
    int supported = 0;
    for (int i = 0; i < 4; ++i) {
        double support = sideSupport(q, contour, i);
        if (support < 0.25) return false;
        if (support >= 0.75) ++supported;
    }
    return supported >= 3;
}

// Whether q, well inside body, sits square in it as a card or a grid of the screen's content
// does: every side along body's, one of them a ring wider than a bezel (15 % of body's shortest
// side) away. A screen over a monitor's stand is not: an even bezel along three sides (each at
// least 2 px, the widest within twice the narrowest) and the wide band along the bottom one,
// where body's contour (bodyContour) leaves most of its side to follow the stand down to its foot.
bool contentInScreen(Quad const& q, Quad const& body, std::vector<cv::Point> const& bodyContour) {
    auto ring = ringWidths(q, body, 2);
    if (!ring) return false;
    int wide = oneSideWider(*ring, 0.15 * shortestSide(body));
    if (wide == -1) return false;
    if (wide != 2 || sideSupport(body, bodyContour, wide) >= 0.75) return true;
    std::array<double, 3> rest{};
    for (int k = 1; k < 4; ++k) rest[static_cast<size_t>(k - 1)] = (*ring)[static_cast<size_t>((wide + k) % 4)];
    auto [lo, hi] = std::minmax_element(rest.begin(), rest.end());
    return !(*lo >= 2 && *hi <= 2 * *lo);
}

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

    // Whether a live candidate's outline surrounds candidate i as a body surrounds its screen.
    // The contours' bounding boxes rule most candidates out of the two tests below without the
    // line fits of their shapes: a quad fitted to a contour hardly leaves its box.
    std::vector<std::optional<cv::Rect>> boxes(cands.size());
    auto box = [&](size_t i) -> cv::Rect const& {
        if (!boxes[i]) boxes[i] = cv::boundingRect(cands[i].contour);
        return *boxes[i];
    };
    auto inOutline = [&](size_t i) -> std::optional<Quad> {
        Quad const& q = shape(i).quad;
        double a = area32(q);
        std::optional<Quad> out;
        for (size_t o : live) {
            if (o == i || static_cast<double>(box(o).area()) < 0.9 * a) continue;
            Quad const& body = shape(o).quad;
            double ab = area32(body);
            if (a >= 0.55 * ab && a < ab && (!out || ab < area32(*out)) && depthInside(q, body) > 2) out = body;
        }
        return out;
    };

    std::vector<size_t> ranked = live;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](size_t a, size_t b) { return cands[a].score > cands[b].score; });

    int topTier = shape(ranked[0]).tier;
    if (topTier < 2) {
        std::vector<size_t> promoted, rest{ranked[0]};
        for (size_t k = 1; k < ranked.size(); ++k) {
            size_t i = ranked[k];
            // Inside a top quad whose corners agree on a radius, a round-cornered one under a fifth
            // of its size is a dock or an icon of that screen's content, not a screen in its body.
            bool take = shape(i).tier == 2 &&
                        (topTier == 0 || (overlapFrac(shape(i).quad, shape(ranked[0]).quad) >= 0.9 &&
                                          area32(shape(i).quad) >= 0.2 * area32(shape(ranked[0]).quad)));
            (take ? promoted : rest).push_back(i);
        }
        if (!promoted.empty()) {
            promoted.insert(promoted.end(), rest.begin(), rest.end());
            ranked.swap(promoted);
        }
    }

    // A card or panel of the content fills its quad as fully as the screen around it fills the
    // screen's, and both can reach the score's ceiling: then the screen's outline goes first. (A
    // band's blob around a card can be the picture run on into a dark bezel: the card stays.)
    bool edges = channel == "edge";
    if (edges) {
        size_t top = ranked[0];
        std::optional<size_t> around;
        for (size_t o : live) {
            if (o == top || cands[o].score < cands[top].score || (box(o) & box(top)) != box(top)) continue;
            Quad const& q = shape(o).quad;
            if (area32(q) <= area32(shape(top).quad) || (around && area32(q) >= area32(shape(*around).quad))) continue;
            if (depthInside(shape(top).quad, q) > 2 && contentInScreen(shape(top).quad, q, cands[o].contour))
                around = o;
        }
        // A laptop's keyboard deck fills its outline as fully as the screen above it: at the same
        // score the screen goes first.
        if (!around)
            for (size_t o : ranked)
                if (o != top && cands[o].score >= cands[top].score && deckBelow(shape(top).quad, shape(o).quad)) {
                    around = o;
                    break;
                }
        if (around) {
            ranked.erase(std::find(ranked.begin(), ranked.end(), *around));
            ranked.insert(ranked.begin(), *around);
        }
    }

    J rejected = J::array();
    // An edge outline that the content's edges break into a line encloses almost nothing, so the
    // fill floor rejects it; when no candidate passes, one traced along its sides still may.
    bool traced = false;
    auto sweep = ranked;
    if (edges) sweep.insert(sweep.end(), ranked.begin(), ranked.end());
    for (size_t k = 0; k < sweep.size(); ++k) {
        if (k == ranked.size()) traced = true;
        size_t r = sweep[k];
        if (traced && !tracedOutline(shape(r).quad, cands[r].contour)) continue;
        size_t cur = r;
        bool byShape = false;
        for (int depth = 0; depth < 4 && !byShape && !traced; ++depth) {
            Shape const s = shape(cur);
            double A = area32(s.quad);
            cv::Rect const outerBox = cv::boundingRect(f32(s.quad));
            cv::Rect const outerReach(outerBox.x - outerBox.width / 32 - 2, outerBox.y - outerBox.height / 32 - 2,
                                      outerBox.width + outerBox.width / 16 + 4, outerBox.height + outerBox.height / 16 + 4);
            std::optional<size_t> best;
            double bestArea = 0;
            bool bestByShape = false;
            for (size_t o : live) {
                if (o == cur) continue;
                bool scored = cands[o].score >= 0.25 * cands[cur].score;
                // An edge contour that runs into the content's own edges encloses little area, so
                // its score says nothing; its refined outline can still be plainly the screen's.
                if (!scored && !(channel == "edge" && static_cast<double>(box(o).area()) >= 0.45 * A &&
                                 (box(o) & outerReach) == box(o) && shape(o).refined))
                    continue;
                Shape const& so = shape(o);
                if (!(depthInside(so.quad, s.quad) > 2)) continue;
                double ao = area32(so.quad);
                if (!(ao >= 0.55 * A && ao < A)) continue;
                if (edges && ao < 0.7 * A && contentInScreen(so.quad, s.quad, cands[cur].contour)) continue;
                // The two borders of one thick edge stroke are no screen and body: the ring is at
                // least the closing kernel (half the edge band).
                if (!scored && !screenInBody(so.quad, cands[o].contour, s.quad, std::max(2.0, edgeBand / 2))) continue;
                if (!best || ao > bestArea) {
                    best = o;
                    bestArea = ao;
                    bestByShape = !scored;
                }
            }
            if (!best) break;
            cur = *best;
            byShape = bestByShape;  // its score is no floor for a further descent
        }
        Cand const& c = cands[cur];
        Shape const& s = shape(cur);
        // Such an outline's contour is no blob, so its fill is not asked for.
        auto [ok, why] = validateQuad(s.quad, byShape || traced ? nullptr : &c.contour, imageArea, size);
        if (!ok) {
            if (traced) continue;
            J rej = J::object();
            rej.set("score", round5(c.score)).set("tag", paramTag(c)).set("why", why);
            rejected.arr.push_back(std::move(rej));
            continue;
        }
        Result res;
        if (channel == "edge")
            if (auto body = inOutline(cur)) res.inOutline = true, res.outline = *body;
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
