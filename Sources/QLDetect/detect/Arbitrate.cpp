#include "detect/Arbitrate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "detect/Detectors.hpp"
#include "detect/Numbers.hpp"

namespace ql {

namespace {

std::string pct(double fraction) { return fixed(fraction * 100, 0); }

// Whether a side of q lies along the photo's border, both its corners within 2 px of it: a blob
// the frame cut off, whose corners there are the frame's.
bool cutByFrame(Quad const& q, cv::Size_<int> size) {
    auto near = [](double v, double edge) { return std::abs(v - edge) <= 2; };
    for (int i = 0; i < 4; ++i) {
        cv::Point_<double> a = q[i], b = q[(i + 1) % 4];
        if ((near(a.x, 0) && near(b.x, 0)) || (near(a.y, 0) && near(b.y, 0)) ||
            (near(a.x, size.width - 1) && near(b.x, size.width - 1)) ||
            (near(a.y, size.height - 1) && near(b.y, size.height - 1)))
            return true;
    }
    return false;
}

// Corners rounded off over a third of the width are a disc's (a coaster, a plate drawn as a
// quad), never a screen's.
bool disc(Result const& r) { return r.radius.frac_of_width >= 1.0 / 3; }

// A blob's corners rounded no more than the band detectors' opening rounds every corner (its
// kernel's radius, and a margin for blur) say nothing of the thing's own: a keyboard's or a
// sheet's sharp corners measure so.
bool roundedByOpening(Result const& r, cv::Size_<int> size) {
    return r.method != "edge" && r.radius.photo_px <= 0.75 * kernelSize(0.023, std::min(size.width, size.height));
}

// gaveWay: what the detectors found that was set aside before this arbitration (a disc, a quad the
// frame cut off), so that a lone result is not said to be the only find.
Result arbitrateAll(std::vector<Result> results, cv::Size_<int> size, std::optional<cv::Point_<double>> const& click,
                    std::string const& gaveWay = {}) {
    double diagonal = std::hypot(static_cast<double>(size.width), static_cast<double>(size.height));

    // A band detector whose corners measure a radius beats the other one that does not.
    {
        std::vector<size_t> band;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].method == "tone" || results[i].method == "saturation") band.push_back(i);
        if (band.size() == 2) {
            bool c0 = radiusConsistent(results[band[0]].radius), c1 = radiusConsistent(results[band[1]].radius);
            if (c0 != c1) results.erase(results.begin() + static_cast<long>(c0 ? band[1] : band[0]));
        }
    }

    auto first = [&](char const* method) -> Result const* {
        for (auto const& r : results)
            if (r.method == method) return &r;
        return nullptr;
    };
    Result const* tone = first("tone");
    Result const* edge = first("edge");
    Result const* sat = first("saturation");
    Result const* band = tone ? tone : sat;
    std::string bandName = tone ? "tone" : "saturation";

    std::string reason = "its tone band assumption held, which is itself evidence";
    Result const* picked;
    bool threeSides = false;  // the inner quad shares three sides with the pick
    bool inBody = false;      // the pick sits in the other quad as a screen in its bezel
    Result const* setAside = nullptr;  // the band quad passed over for a screen in its body
    bool apart = false;                // the pick, round-cornered, was taken over a small quad apart from it
    if (!band || !edge) {
        picked = tone ? tone : edge ? edge : sat;
    } else {
        double aBand = area32(band->quad), aEdge = area32(edge->quad);
        bool bandInner = aBand < aEdge;
        Result const* inner = bandInner ? band : edge;
        Result const* outer = bandInner ? edge : band;
        std::string innerName = bandInner ? bandName : "edge", outerName = bandInner ? "edge" : bandName;
        double f = overlapFrac(inner->quad, outer->quad);
        double larger = std::max(aBand, aEdge);
        double q = larger > 0 ? std::min(aBand, aEdge) / larger : 0;
        std::string P = fixed(q * 100, 0);
        int tIn = radiusTier(inner->radius), tOut = radiusTier(outer->radius);
        int tBand = radiusTier(band->radius), tEdge = radiusTier(edge->radius);
        bool contentBar = contentBarOf(inner->quad, outer->quad, diagonal);
        // A body's rounded corners measure better than its screen's, which says nothing when the
        // inner quad sits in the outer as a screen in its bezel.
        bool bezel = f >= 0.9 && inBezel(inner->quad, outer->quad);
        // An edge quad in a body of its own (an outline or a bezel seen around it) is a screen, so a
        // much smaller quad inside it is content.
        bool contentInScreen = outer == edge && (edge->inOutline || edge->bodySeen) && q < 0.55;
        // A quad a fifth the size of one with a screen's round corners, and apart from it, is a
        // sheet or a lit patch on the desk rather than the screen.
        bool smallApart = aBand < 0.2 * aEdge && tEdge == 2 && edge->radius.confident && !disc(*edge);
        // A quad under a quarter of the one it sits in is a screen on something larger only when
        // its corners round off as a phone's do: a dock's or a card's radius says nothing.
        bool smallInside = q < 0.25 && !(tIn == 2 && inner->radius.frac_of_width >= 0.05 && !disc(*inner));
        // A band's blob can take in one side's bezel of the screen the edge search found in its
        // body (a dark bezel in a dark screen's band): no content bar, the edge quad stays.
        bool overBezel = outer == band && edge->inOutline && overABezel(band->quad, edge->quad, edge->outline);
        if (overBezel) {
            picked = edge;
            reason = "the " + bandName + " quad takes in the bezel along one side of the edge quad, which sits in a "
                     "larger outline the edge search also found — the screen and a strip of its body";
        } else if (contentBar) {
            picked = outer;
            threeSides = true;
            reason = "the " + innerName + " quad shares three sides with the " + outerName +
                     " quad and stops short on the fourth — a band of content on the screen, not a screen inside a "
                     "body";
        } else if (f >= 0.9 && tOut > tIn && !bezel) {
            picked = outer;
            reason = "the " + innerName + " quad sits inside the " + outerName + " quad at " + P +
                     "% of its area, but the outer quad's corners agree on a radius (tier " + std::to_string(tOut) +
                     ") and the inner's do not (tier " + std::to_string(tIn) +
                     ") — content inside a screen, not a screen inside a body";
        } else if (f >= 0.9 && tIn > tOut && !contentInScreen && !smallInside) {
            picked = inner;
            reason = "the " + innerName + " quad sits inside the " + outerName + " quad at " + P +
                     "% of its area, and the inner quad's corners agree on a radius (tier " + std::to_string(tIn) +
                     ") where the outer's do not (tier " + std::to_string(tOut) + ") — a screen on something larger";
        } else if (f >= 0.9 && q < 0.55) {
            picked = outer;
            reason = "the " + innerName + " quad is only " + P + "% of the " + outerName +
                     " quad it sits inside — that's content drawn on the screen, not the screen";
        } else if (f >= 0.9) {
            picked = inner;
            inBody = bezel;
            reason = "the " + innerName + " quad sits inside the " + outerName + " quad at " + P +
                     "% of its area — a screen inside a device body";
        } else if (smallApart) {
            picked = edge;
            setAside = band;
            apart = true;
            reason = "the two quads aren't nested and the " + bandName + " quad is only " + P +
                     "% of the edge quad, whose corners agree on a radius — a thing on the desk beside the screen";
        } else if (tEdge > tBand) {
            picked = edge;
            reason = "the two quads aren't nested and the edge quad's corners agree on a radius (tier " +
                     std::to_string(tEdge) + ") where " + bandName + "'s do not (tier " + std::to_string(tBand) + ")";
        } else if (edge->inOutline) {
            // A band of even tone is as often a sheet on the desk as a screen; a screen has its body.
            picked = edge;
            setAside = band;
            reason = "the two quads aren't nested and the edge quad sits inside a larger outline the edge search "
                     "also found, as a screen sits in its body";
        } else {
            picked = band;
            apart = aEdge < 0.2 * aBand && tBand == 2 && band->radius.confident && !disc(*band);
            reason = "the two quads aren't nested; " + bandName +
                     "'s assumption holding is itself evidence that it found a screen";
        }
    }

    Result answer = *picked;
    if (results.size() < 2) {
        J agreement = J::object();
        std::string const found = gaveWay.empty() ? " detector found anything"
                                                  : " detector's quad is left (the others found " + gaveWay + ")";
        agreement.set("both_found", false)
            .set("agree", false)
            .set("note", "Only the " + picked->method + found + " — a first guess to correct, not a measurement.");
        answer.json.set("agreement", std::move(agreement));
    } else {
        J other = J::array();
        double m = 0;
        Result const* closest = nullptr;
        for (auto const& r : results) {
            if (&r == picked) continue;
            double gap = cornerGap(picked->quad, r.quad, diagonal);
            if (!closest || gap < m) {
                m = gap;
                closest = &r;
            }
            J entry = J::object();
            J const* corners = r.json.find("corners");
            entry.set("method", r.method).set("corners", corners ? *corners : J());
            other.arr.push_back(std::move(entry));
        }
        bool agree = m < 0.02;
        std::string note =
            agree ? "The " + picked->method + " and " + closest->method +
                        " detectors independently landed on the same quad — that is real evidence, not one "
                        "algorithm's opinion."
                  : "No two detectors agree; the closest other (" + closest->method + ") is " + pct(m) +
                        "% of the image diagonal away. Showing the " + picked->method + " one because " + reason +
                        " — but check all four corners.";
        J agreement = J::object();
        agreement.set("both_found", true)
            .set("max_corner_gap_frac_of_diagonal", round4(m))
            .set("agree", agree)
            .set("agrees_with", agree ? J(closest->method) : J())
            .set("note", note)
            .set("chosen_because", reason);
        answer.json.set("agreement", std::move(agreement)).set("other", std::move(other));
    }

    // A laptop's keyboard deck below the picked screen, or its trackpad inside that deck, is the
    // same device, not a second screen.
    Result const* deck = nullptr;
    for (auto const& r : results)
        if (&r != picked && deckBelow(r.quad, picked->quad)) deck = &r;
    J const* agreeValue = answer.json.find("agreement")->find("agree");
    bool agreed = agreeValue && agreeValue->type == 1 && agreeValue->b;
    std::optional<double> peerGap;
    bool const roundPick = radiusTier(picked->radius) == 2 && picked->radius.frac_of_width >= 0.05 && !disc(*picked);
    for (auto const& r : results) {
        if (&r == picked || &r == setAside || &r == deck) continue;
        // Beside a screen two detectors agree on, one found in its body, or one taken over a
        // small quad apart from it, a quad under a fifth of its size is a thing on the desk.
        if ((agreed || picked->inOutline || apart) && area32(r.quad) < 0.2 * area32(picked->quad)) continue;
        // So is one under a third of the size of a pick whose corners round off as a phone's do (a
        // sheet's sharp corners can measure a consistent radius too, a small one).
        if (roundPick && area32(r.quad) < area32(picked->quad) / 3) continue;
        // The other band detector on the same sheet as the band quad set aside is that sheet again.
        if (setAside && cornerGap(r.quad, setAside->quad, diagonal) < 0.02) continue;
        if (deck && overlapFrac(r.quad, deck->quad) >= 0.9) continue;
        if (disc(r) || cutByFrame(r.quad, size) || roundedByOpening(r, size)) continue;
        bool credible = radiusConsistent(r.radius) && (r.radius.confident || !picked->radius.confident) &&
                        overlapFrac(r.quad, picked->quad) < 0.9;
        if (!credible) continue;
        double gap = cornerGap(picked->quad, r.quad, diagonal);
        if (!peerGap || gap < *peerGap) peerGap = gap;
    }
    if (peerGap) answer.json.find("agreement")->set("credible_peer_gap", round4(*peerGap));

    std::vector<std::string> reasons;
    if (peerGap && *peerGap > 0.15)
        reasons.push_back("two detectors that each found something screen-shaped are " + pct(*peerGap) +
                          "% of the image diagonal apart");
    // A body found around the picked screen, or a quad sharing three of its sides, corroborates it.
    bool corroborated = agreed || threeSides || picked->inOutline || inBody || picked->bodySeen;
    if (!click && !corroborated && radiusTier(picked->radius) == 0)
        reasons.push_back("nothing corroborates the quad (the detectors don't agree and the corner radius isn't "
                          "measurable)");
    if (reasons.empty()) {
        answer.json.set("abstained", false);
    } else {
        std::string joined = reasons[0];
        for (size_t i = 1; i < reasons.size(); ++i) joined += " and " + reasons[i];
        answer.json.set("abstained", true)
            .set("abstain_reason", "Detection abstained: " + joined +
                                       ". The quad below is kept for inspection but is not offered as a starting "
                                       "position — place the four edges by hand.");
    }
    return answer;
}

}  // namespace

bool contentBarOf(Quad const& inner, Quad const& outer, double diagonal) {
    // A bezel surrounds a screen on all four sides; a toolbar or a card edge-to-edge in the
    // content leaves three of the screen's sides where they are (a band's blob can sit 3 px
    // inside the edge contour along a soft side).
    double tol = std::max(3.0, 0.001 * diagonal), moved = 0;
    // A band of content stops short of the screen's fourth side, where a second outline of the
    // screen tilted off the first crosses it: no corner lies more than tol outside.
    return overlapFrac(inner, outer) >= 0.9 && sharedSides(inner, outer, tol, moved) == 3 && moved > 4 * tol &&
           depthInside(inner, outer) >= -tol;
}

Result arbitrate(std::vector<Result> results, cv::Size_<int> size, std::optional<cv::Point_<double>> const& click) {
    Result answer = arbitrateAll(results, size, click);
    // A disc picked as the screen, and then a quad the frame cut off (its corners there are the
    // frame's, never the screen's), give way to the answer of the other detectors.
    auto cut = [&](Result const& r) { return cutByFrame(r.quad, size); };
    std::string gone;
    auto giveWay = [&](auto const& unfit, char const* what) {
        if (!unfit(answer) || std::all_of(results.begin(), results.end(), unfit)) return;
        if (!gone.empty()) gone += " and ";
        gone += what;
        results.erase(std::remove_if(results.begin(), results.end(), unfit), results.end());
        answer = arbitrateAll(results, size, click, gone);
    };
    giveWay(disc, "a disc");
    giveWay(cut, "a quad the photo's border cut off");
    return answer;
}

}  // namespace ql
