#include "detect/Finalize.hpp"

#include <algorithm>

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
