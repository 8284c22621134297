// The starting-fit search and its exported entry points.
#include <algorithm>
#include <array>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ql_detect.h"
#include "detect/Arbitrate.hpp"
#include "detect/Bezel.hpp"
#include "detect/Detectors.hpp"
#include "detect/Exports.hpp"
#include "detect/Working.hpp"
#include "detect/mvp/Passes.hpp"
#include "detect/mvp/Candidates.hpp"
#include "detect/mvp/ColourEdges.hpp"
#include "detect/mvp/Features.hpp"
#include "detect/mvp/Generator.hpp"
#include "detect/mvp/ModelQuads.hpp"
#include "detect/mvp/Refine.hpp"
#include "detect/mvp/Relative.hpp"

namespace ql_mvp {

std::atomic<uint32_t> cancelEpoch{0};

namespace {

using Clock = std::chrono::steady_clock;

void checkCancel(uint32_t epoch) {
    if (cancelEpoch.load() != epoch) throw std::runtime_error("automatic fitting cancelled");
}

// Runs features() for every candidate; each reads the list and writes only its own entry.
void scoreAll(Prepared const& prepared, std::vector<Candidate>& list) {
    forEachPass(list.size(), [&](size_t i) { features(prepared, list[i], list); });
}

// The learned score reads a quad's own sides, not what lies past its corners: a cell of a tile
// grid or of a repeated pattern, whose sides run on there, scores as a screen would. Each end run
// on costs an eighth of the weight. The weight is set on the scored candidates of traced photos:
// the least that put the screens among the first three picks most often, the same up to half as
// much again; of the screens nearly all run on at no end and none at more than three.
double const kRunOnWeight = 8;

void discountRunningSides(Prepared const& prepared, std::vector<Candidate>& list) {
    forEachPass(list.size(), [&](size_t i) { list[i].score -= kRunOnWeight * sidesRunOn(prepared, list[i].quad); });
}

// How far, in learned score, the offered screen must rank above the screen of a mix it makes to
// keep its place: the bands of content traced there scored 2.9 to 5 below it, the screen of an
// offered mix 0.5 below.
double const kOfferedOverABand = 2;

std::vector<Candidate> bySeedScore(std::vector<Candidate> const& list) {
    std::vector<Candidate> sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](Candidate const& a, Candidate const& b) { return a.seedScore > b.seedScore; });
    return sorted;
}

bool hasTag(Candidate const& c, char const* tag) {
    return std::find(c.sources.begin(), c.sources.end(), tag) != c.sources.end();
}

// How far a quad must lie from every pick to be picked itself.
double distinctness(Quad const& q) { return std::max(0.035 * shortestSide(q), 3.0); }

bool distinct(Quad const& q, std::vector<Quad> const& picks) {
    double t = distinctness(q);
    for (auto const& p : picks)
        if (!(gap(q, p) >= t)) return false;
    return true;
}

// The corners member of a detector answer as a quad, when it holds four [x, y] numbers.
std::optional<Quad> cornersOf(ql::J const& answer) {
    ql::J const* c = answer.find("corners");
    if (!c || c->type != 4 || c->arr.size() != 4) return std::nullopt;
    Quad q;
    for (int k = 0; k < 4; ++k) {
        ql::J const& p = c->arr[k];
        if (p.type != 4 || p.arr.size() != 2 || p.arr[0].type != 2 || p.arr[1].type != 2) return std::nullopt;
        q[k] = Point(p.arr[0].num, p.arr[1].num);
    }
    return q;
}

bool fromDetectors(Candidate const& c) {
    for (auto const& tag : c.sources)
        if (tag == "baseline" || tag.rfind("tone", 0) == 0 || tag.rfind("edge", 0) == 0 ||
            tag.rfind("saturation", 0) == 0)
            return true;
    return false;
}

bool refined(Candidate const& c) { return hasTag(c, "coarse") || hasTag(c, "fine"); }

// A detector's raw contour, before its refinement snapped it to the edges: every tag a "-raw" one.
bool rawContour(Candidate const& c) {
    return !c.sources.empty() &&
           std::all_of(c.sources.begin(), c.sources.end(), [](std::string const& t) { return t.ends_with("-raw"); });
}

// Snapped to the edges: by the search's refinements or a detector's own.
bool snapped(Candidate const& c) {
    return refined(c) || std::any_of(c.sources.begin(), c.sources.end(),
                                     [](std::string const& t) { return t.ends_with("-refined"); });
}

// How far a corner may sit off a side of q and still lie on it: rounded corners put a quad's corner
// a few pixels off its outline's sides.
double sideTolerance(Quad const& q) { return std::max(2.0, 0.004 * shortestSide(q)); }

// The candidate that holds the arbitrated answer, or the end.
std::vector<Candidate>::iterator arbitratedIn(std::vector<Candidate>& ranked) {
    return std::find_if(ranked.begin(), ranked.end(), [](Candidate const& c) { return hasTag(c, "baseline"); });
}

// Puts ranked[from] at place to, before it, the candidates between one place down.
void moveUp(std::vector<Candidate>& ranked, size_t from, size_t to) {
    std::rotate(ranked.begin() + static_cast<long>(to), ranked.begin() + static_cast<long>(from),
                ranked.begin() + static_cast<long>(from) + 1);
}

// The arbitrated answer, when it is ranked below place at and before(top's quad, its quad) holds,
// goes to that place.
template <class Before>
void baselineBeforeTop(std::vector<Candidate>& ranked, size_t at, Before&& before) {
    for (size_t j = at + 1; j < ranked.size(); ++j)
        if (hasTag(ranked[j], "baseline")) {
            if (before(ranked[at].quad, ranked[j].quad)) moveUp(ranked, j, at);
            return;
        }
}

// A detector's outline around the arbitrated answer, with that answer in it as a screen in its
// bezel, is the body the arbitration passed over for its screen: the screen goes first. A
// refinement's quad is left alone, since it was snapped to an edge inside what it started from.
void screenBeforeItsBody(std::vector<Candidate>& ranked, size_t at) {
    Candidate const& top = ranked[at];
    if (!fromDetectors(top) || refined(top) || hasTag(top, "baseline")) return;
    baselineBeforeTop(ranked, at, [](Quad const& body, Quad const& screen) { return ql::inBezel(screen, body); });
}

// How far the end corners of inner's side i lie from the line of outer's side i: the nearer, the
// farther.
std::pair<double, double> endsOff(Quad const& inner, Quad const& outer, int i) {
    Point a = outer[i], b = outer[(i + 1) % 4];
    double len = std::hypot(b.x - a.x, b.y - a.y);
    auto off = [&](Point p) { return std::abs((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / len; };
    return std::minmax(off(inner[i]), off(inner[(i + 1) % 4]));
}

double nearerEnd(Quad const& inner, Quad const& outer, int i) { return endsOff(inner, outer, i).first; }

// Whether screen sits in body at an even bezel: sides within 2 degrees, a ring of 2 px and 1.5 %
// of the body's shortest side or more, no wider than 12 % of it and at most half as wide again on
// one side as on another. A thinner ring is a double edge of one outline; a header bar or a
// laptop's chin widens one side, where a band of the screen's content or the lid could pass for
// the screen. With chin, the lowest side (a lid's, towards the hinge below it), when it is a long
// side, may be wider than the other three, up to three and a half times the narrowest of them,
// within the same 12 %.
bool evenBezel(Quad const& screen, Quad const& body, bool chin = false) {
    auto ring = ql::ringWidths(screen, body, 2);
    if (!ring) return false;
    std::array<double, 4> sides = *ring;
    double chinWidth = 0;
    if (chin) {
        auto lowness = [&](int i) { return screen[i].y + screen[(i + 1) % 4].y; };
        int below = 0;
        for (int i = 1; i < 4; ++i)
            if (lowness(i) > lowness(below)) below = i;
        // A lid's hinge runs along its width: on a portrait screen the lowest side is a short one,
        // and what widens it is the device's own side seen past its bottom, or a bar of content.
        auto length = [&](int i) {
            Point d = screen[(i + 1) % 4] - screen[i];
            return std::hypot(d.x, d.y);
        };
        if (length(below) < length((below + 1) % 4)) return false;
        chinWidth = sides[below];
        sides[below] = sides[(below + 1) % 4];  // the other three alone set the bezel
    }
    auto [lo, hi] = std::minmax_element(sides.begin(), sides.end());
    double shortest = shortestSide(body);
    bool even = *lo >= std::max(2.0, 0.015 * shortest) && *hi <= 0.12 * shortest && *hi <= 1.5 * *lo;
    return even && (!chin || (chinWidth > *hi && chinWidth <= 3.5 * *lo && chinWidth <= 0.12 * shortest));
}

// A quad with each side on a side of a body outline or on the same side of the screen inside it
// at an even bezel, some on each, mixed the two: a refinement that snapped a side to the body's
// edge where the screen's was faint. Neither is what it outlines; the screen, the highest-ranked
// such candidate, stands for it. Raw contours are rough copies and outline no screen.
Candidate const* screenOfAMix(Quad const& q, std::vector<Candidate> const& ranked) {
    double tol = std::max(2.0, 0.008 * shortestSide(q));
    auto on = [&](Quad const& other, int i) { return endsOff(q, other, i).second <= tol; };
    std::vector<Candidate const*> bodies;
    for (auto const& b : ranked)
        if (b.quad != q && encloses(b.quad, q, tol)) bodies.push_back(&b);
    for (auto const& s : ranked) {
        if (s.quad == q || rawContour(s) || !encloses(q, s.quad, tol)) continue;
        for (Candidate const* b : bodies) {
            if (!evenBezel(s.quad, b->quad)) continue;
            bool everySide = true, screenSide = false, bodySide = false;
            for (int i = 0; i < 4; ++i) {
                bool toScreen = on(s.quad, i), toBody = on(b->quad, i);
                everySide = everySide && (toScreen || toBody);
                screenSide = screenSide || (toScreen && !toBody);
                bodySide = bodySide || (toBody && !toScreen);
            }
            if (everySide && screenSide && bodySide) return &s;
        }
    }
    return nullptr;
}

// Whether screen sits in body at an even bezel (with chin, as in a laptop's lid).
bool inItsBody(Quad const& screen, Quad const& body, bool chin = false) {
    return encloses(body, screen) && evenBezel(screen, body, chin);
}

// The highest-ranked candidate, no raw contour, that sits in q as a screen in its body at an even
// bezel, else as in a lid above its chin: the rings of a card or a picture on a screen are seldom
// even, and a band of the content shares sides with the screen, where a ring has no width.
Candidate const* screenInItsBody(Candidate const& q, std::vector<Candidate> const& ranked) {
    for (bool chin : {false, true})
        for (auto const& s : ranked)
            if (&s != &q && !rawContour(s) && inItsBody(s.quad, q.quad, chin)) return &s;
    return nullptr;
}

// Whether an outline other than a raw contour holds c as a screen in its body at an even bezel.
bool inABody(Candidate const& c, std::vector<Candidate> const& ranked) {
    return std::any_of(ranked.begin(), ranked.end(),
                       [&](Candidate const& b) { return &b != &c && !rawContour(b) && inItsBody(c.quad, b.quad); });
}

// A quad that shares three sides with a larger outline the detectors found around it, and stops
// short on the fourth inside it, is a band of the screen's content (a header bar, a card edge to
// edge): the outline is the screen and goes before it. One that crosses the outline is no band. A
// bezel surrounds a screen on all four sides, so a screen in its body is left alone, and so is a
// body with its screen inside at an even bezel (a laptop's lid above its deck); coarse quads mix a
// screen's sides with a body's, so only the detectors' own outlines count.
void screenBeforeItsContent(std::vector<Candidate>& ranked, size_t at, ScreenInside const& screenInside) {
    Candidate const& top = ranked[at];
    double topArea = area(top.quad);
    for (size_t j = 0; j < ranked.size(); ++j) {
        Candidate const& s = ranked[j];
        double a = area(s.quad);
        if (j == at || !(a > topArea && topArea >= 0.5 * a) || !fromDetectors(s)) continue;
        // Corners sit a few pixels off a side on rounded screens, and an outline's corner a few
        // off the screen's: the tolerance grows with the fourth side's inset, a twelfth of it, up
        // to 1.3 % of the outline's shortest side, below the thinnest bezel.
        double shortest = shortestSide(s.quad), tol = sideTolerance(s.quad), moved = 0;
        ql::sharedSides(top.quad, s.quad, tol, moved);
        tol = std::max(tol, std::min(moved / 12, 0.013 * shortest));
        if (ql::sharedSides(top.quad, s.quad, tol, moved) != 3 || !(moved > 4 * tol) ||
            ql::overlapFrac(top.quad, s.quad) < 0.9 || !encloses(s.quad, top.quad, tol))
            continue;
        // The whole fourth side stops short, not one corner pulled in.
        bool shortSide = false;
        for (int i = 0; i < 4; ++i) shortSide = shortSide || nearerEnd(top.quad, s.quad, i) > 4 * tol;
        if (shortSide) {
            std::optional<Quad> screen = screenInside ? screenInside(top.quad) : std::nullopt;
            if (screen && ql::inBezel(*screen, top.quad)) return;
            if (j > at) moveUp(ranked, j, at);
            return;
        }
    }
}

// Whether both ends of a side of copy lie more than tol outside the same side of q.
bool sidePast(Quad const& copy, Quad const& q, double tol) {
    Quad const c = aligned(q, copy);
    Point const mid = centre(q);
    for (int i = 0; i < 4; ++i) {
        Point a = q[i], b = q[(i + 1) % 4], n = inwardNormal(a, b, mid);
        auto out = [&](Point p) { return -((p - a).x * n.x + (p - a).y * n.y); };
        if (out(c[i]) > tol && out(c[(i + 1) % 4]) > tol) return true;
    }
    return false;
}

// Whether small is a flat object apart from large: no overlap, and under 55 % of its area.
bool objectApart(Quad const& small, Quad const& large) {
    return ql::overlapFrac(small, large) == 0 && area(small) < 0.55 * area(large);
}

// The arbitration offered its answer as the screen: a quad well inside it (under 55 % of its area,
// no screen in a bezel) is a card or a picture on that screen, and one as small apart from it is a
// flat object on the desk beside the device the detectors agreed on; the screen goes first. So is a
// refinement inside it that moved a whole side in by a fifth of its shortest side, past any bezel
// or laptop chin: it snapped to an edge of the content. A band of content edge to edge has corners
// a few pixels past a rounded screen's sides, as in screenBeforeItsContent.
void screenBeforeItsCard(std::vector<Candidate>& ranked, size_t at) {
    Candidate const& top = ranked[at];
    if (hasTag(top, "baseline")) return;
    bool snappedIn = refined(top);
    baselineBeforeTop(ranked, at, [&](Quad const& card, Quad const& screen) {
        double tol = sideTolerance(screen);
        bool deep = false;
        for (int i = 0; i < 4; ++i) deep = deep || nearerEnd(card, screen, i) > 0.2 * shortestSide(screen);
        return objectApart(card, screen) || (area(card) < 0.55 * area(screen) && encloses(screen, card, tol)) ||
               (snappedIn && deep && encloses(screen, card, tol));
    });
}

// A refinement that reaches past the screen the arbitration offered, keeping two or three of its
// sides and moving the others out (a corner of the body or one side of it), or crossing it (each
// has a tenth or more outside the other), snapped sides to edges of the body or the desk beyond
// the screen's: the screen goes first. Corners sit a few pixels off a side on rounded screens, as
// in a band of content.
void screenBeforeARefinementPastIt(std::vector<Candidate>& ranked, size_t at) {
    Candidate const& top = ranked[at];
    if (!refined(top) || hasTag(top, "baseline")) return;
    baselineBeforeTop(ranked, at, [](Quad const& past, Quad const& screen) {
        double tol = std::max(2.0, 0.008 * shortestSide(screen)), moved = 0;
        bool widened = ql::sharedSides(screen, past, tol, moved) >= 2 && moved > 4 * tol && encloses(past, screen, tol);
        double screenIn = ql::overlapFrac(screen, past);
        bool crossing = ql::overlapFrac(past, screen) < 0.9 && screenIn < 0.9 && screenIn > 0.5;
        return widened || crossing;
    });
}

// A detector's raw contour, before its refinement snapped it to the edges, is a rough copy of an
// outline at best; ranked above the screen the arbitration offered from the detectors' refined
// quads, the screen goes first, unless a quad snapped to the edges within the contour's
// distinctness ranks above the screen too: that one stands for the contour in the picks. A
// refinement inside the screen with a corner deeper in than 3 % of its shortest side snapped to
// its content, and the screen goes first; one nearer its sides is a closer fit of the same edges.
void screenBeforeARawContour(std::vector<Candidate>& ranked, size_t at) {
    Candidate const& raw = ranked[at];
    if (!rawContour(raw)) return;
    auto arbitrated = arbitratedIn(ranked);
    auto inTheContent = [&](Quad const& q) {
        if (arbitrated == ranked.end()) return false;
        Quad const& screen = arbitrated->quad;
        if (!encloses(screen, q, sideTolerance(screen))) return false;
        double deepest = 0;
        for (int i = 0; i < 4; ++i) deepest = std::max(deepest, endsOff(q, screen, i).second);
        return deepest > 0.03 * shortestSide(screen);
    };
    for (size_t j = at + 1; j < ranked.size() && !hasTag(ranked[j], "baseline"); ++j)
        if (snapped(ranked[j]) && !distinct(ranked[j].quad, {raw.quad}) && !inTheContent(ranked[j].quad)) return;
    baselineBeforeTop(ranked, at, [](Quad const&, Quad const&) { return true; });
}

// The arbitration abstained. On the quad ranked first (or a copy of it): when the next detector's
// outline is apart from it and the quad is small beside it, the quad is a flat object on the desk
// beside the device, and the outline goes first. The small quad's copies and variants (mostly on
// it, but no screen in it as in a bezel), and refinements (which may have snapped to the object's
// edges or the content's), are passed by. On a quad apart from a small one ranked first, when it
// (or a copy of it) is the next pick past the small one's variants: the same object, and the
// arbitrated quad goes first.
void screenBeforeAnObjectApart(std::vector<Candidate>& ranked, size_t at) {
    Candidate const& top = ranked[at];
    auto arbitrated = arbitratedIn(ranked);
    if (arbitrated == ranked.end()) return;
    auto variant = [&](Candidate const& c) {
        return ql::overlapFrac(c.quad, top.quad) >= 0.9 && !ql::inBezel(c.quad, top.quad);
    };
    if (!hasTag(top, "baseline") && distinct(top.quad, {arbitrated->quad})) {
        auto next = std::find_if(ranked.begin() + static_cast<long>(at) + 1, ranked.end(),
                                 [&](Candidate const& c) { return distinct(c.quad, {top.quad}) && !variant(c); });
        if (next != ranked.end() && !distinct(next->quad, {arbitrated->quad})) baselineBeforeTop(ranked, at, objectApart);
        return;
    }
    for (size_t j = at + 1; j < ranked.size(); ++j) {
        Candidate const& c = ranked[j];
        if (!distinct(c.quad, {top.quad}) || !fromDetectors(c) || variant(c)) continue;
        if (objectApart(top.quad, c.quad)) moveUp(ranked, j, at);
        return;
    }
}

// The arbitration offered a quad (ranked first, or a copy of it) that lies well inside, under 55 %
// of its area, the screen the bezel rules find inside a detector's outline as in its body: the
// offered quad is a card or a picture in that screen's content, and the outline goes first, for the
// screen seen in it to be picked before it. A body around an offered screen holds that screen at
// far more than 55 %; a screen the header rule makes of an outline reaches past it, and proves no
// body. It runs after the other rules, which would put the offered quad back before an outline
// that is a raw contour.
void screenAroundTheOfferedCard(std::vector<Candidate>& ranked, size_t at, ScreenInside const& screenInside) {
    if (!screenInside) return;
    auto arbitrated = arbitratedIn(ranked);
    if (arbitrated == ranked.end() || distinct(ranked[at].quad, {arbitrated->quad})) return;
    Quad const card = arbitrated->quad;
    double cardArea = area(card), tol = sideTolerance(card);
    for (size_t j = at + 1; j < ranked.size(); ++j) {
        Candidate const& c = ranked[j];
        if (!fromDetectors(c) || !(cardArea < 0.55 * area(c.quad)) || !encloses(c.quad, card, tol)) continue;
        std::optional<Quad> screen = screenInside(c.quad);
        if (screen && encloses(c.quad, *screen, tol) && cardArea < 0.55 * area(*screen) &&
            encloses(*screen, card, tol)) {
            moveUp(ranked, j, at);
            return;
        }
    }
}

// The arbitration abstained. When the next pick past the quad ranked first is a detector's outline
// around it, at over twice its area, sharing none of its sides and with no screen in it as in a
// bezel, the quad is a card or a picture in that screen's content, and the outline goes first. A
// quad in a corner of an outline may as well be an object in front of it.
void screenAroundACard(std::vector<Candidate>& ranked, size_t at, ScreenInside const& screenInside) {
    Quad const card = ranked[at].quad;
    double tol = sideTolerance(card), moved = 0;
    for (size_t j = at + 1; j < ranked.size(); ++j) {
        Candidate const& c = ranked[j];
        if (!distinct(c.quad, {card})) continue;
        if (fromDetectors(c) && area(card) < 0.55 * area(c.quad) && encloses(c.quad, card, tol) &&
            ql::sharedSides(card, c.quad, tol, moved) == 0 && !(screenInside && screenInside(c.quad)))
            moveUp(ranked, j, at);
        return;
    }
}

}  // namespace

std::vector<Quad> pickFits(std::vector<Candidate> const& list, std::optional<Quad> const& baseline,
                           std::optional<cv::Point2f> const& click, double scale, bool offered,
                           ScreenInside const& screenInside, ScreenInside const& screenAtEnds) {
    auto nearClick = [&](Quad const& q) {
        return !click || scale * cv::pointPolygonTest(ql::f32(q), *click, true) >= -1;
    };
    std::vector<Candidate> ranked = list;
    std::stable_sort(ranked.begin(), ranked.end(), [](Candidate const& a, Candidate const& b) { return a.score > b.score; });
    for (size_t i = 0; i < ranked.size(); ++i)
        if (nearClick(ranked[i].quad)) {
            if (offered) {
                screenBeforeItsCard(ranked, i);
                screenBeforeARefinementPastIt(ranked, i);
                screenBeforeARawContour(ranked, i);
                screenAroundTheOfferedCard(ranked, i, screenInside);
            } else if (baseline) {
                screenBeforeAnObjectApart(ranked, i);
                screenAroundACard(ranked, i, screenInside);
            }
            screenBeforeItsBody(ranked, i);
            // The offered screen was settled with its header bar already: an outline past one of
            // its sides reaches beyond the screen.
            if (!(offered && hasTag(ranked[i], "baseline"))) screenBeforeItsContent(ranked, i, screenInside);
            break;
        }
    auto arbitrated = arbitratedIn(ranked);
    bool const offeredInABody = offered && arbitrated != ranked.end() && inABody(*arbitrated, ranked);
    std::vector<Quad> picks;
    std::optional<Quad> baselineScreen;  // the screen picked for the baseline, as it outlines its body
    auto take = [&](Quad const& q) {
        if (picks.size() < 3 && distinct(q, picks)) picks.push_back(q);
    };
    for (auto const& c : ranked) {
        if (picks.size() >= 3) break;
        if (!nearClick(c.quad) || !distinct(c.quad, picks)) continue;
        // A pick that outlines a device body (the screen plainly inside it at an even bezel) or a
        // screen's content below its header bar: the screen goes before it, as the candidate the
        // search found on it when there is one: of the candidates within the distinctness of it,
        // the nearest, as a higher-ranked one there is a rougher copy, but neither the pick itself,
        // an outline around that screen, nor a raw contour, a rough copy at best, which the seen
        // screen then stands for. The screen the arbitration offered was settled by those
        // rules already, by the middles of its sides: once more would take a margin of its
        // content for a bezel. Only a screen whose edges run along both ends of the sides, where a
        // notch in the middle of the top kept the arbitration from seeing it, counts there, and
        // not in an offered screen that an outline holds at an even bezel: that one is the screen
        // in its body, and the ring inside it a margin of its content. A copy of such a screen,
        // within its distinctness, is that screen too; a copy of an offered quad in no body may
        // show along its own sides the ring the offered quad missed.
        std::optional<Quad> screen;
        bool asOffered = offered && arbitrated != ranked.end() &&
                         (&c == &*arbitrated || (offeredInABody && !distinct(c.quad, {arbitrated->quad})));
        if (asOffered) {
            if (screenAtEnds && !inABody(c, ranked)) screen = screenAtEnds(c.quad);
        } else if (screenInside) {
            screen = screenInside(c.quad);
            // A header bar ends at the bezel above it: a pick that sits in an outline at an even
            // bezel is a screen in its body, and a side moved out past it went over that bezel.
            if (screen && encloses(*screen, c.quad, sideTolerance(c.quad)) && inABody(c, ranked)) screen.reset();
        }
        // The bezel rules read the photo; the search may have found the screen in the body where
        // they saw no ring. The offered screen was settled already: an even margin of its content
        // is no bezel.
        if (!screen && !asOffered)
            if (Candidate const* s = screenInItsBody(c, ranked)) screen = s->quad;
        if (screen && nearClick(*screen)) {
            Quad const* on = nullptr;
            double nearest = distinctness(*screen);
            for (auto const& o : ranked)
                if (double g = gap(o.quad, *screen); &o != &c && !rawContour(o) && g < nearest &&
                                                     ql::depthInside(*screen, o.quad) <= sideTolerance(*screen)) {
                    nearest = g;
                    on = &o.quad;
                }
            take(on ? *on : *screen);
            if (hasTag(c, "baseline")) baselineScreen = on ? *on : *screen;
        }
        // A raw contour is a rough copy of the outline a refinement within its distinctness
        // snapped to the edges: the highest-ranked such refinement stands for it.
        Quad const* pick = &c.quad;
        if (rawContour(c))
            for (auto const& o : ranked)
                if (snapped(o) && nearClick(o.quad) && !distinct(o.quad, {c.quad}) && distinct(o.quad, picks)) {
                    pick = &o.quad;
                    break;
                }
        // A mix of a body's sides and its screen's: the screen stands for it. The offered screen
        // may be such a mix, but a band of its content, three sides on it, sits in a mix of the
        // screen's sides and the body's as a screen would: one scored far below the offered screen
        // is that band, and the offered screen keeps its place.
        if (Candidate const* screen = screenOfAMix(*pick, ranked);
            screen && nearClick(screen->quad) &&
            !(offered && hasTag(c, "baseline") && c.score - screen->score > kOfferedOverABand))
            pick = &screen->quad;
        // A copy of the offered screen, within its distinctness, with a whole side past it took an
        // edge of the bezel or the body beside the screen's: the offered screen stands for it, as
        // the copy would keep it out of the picks. One inside it was snapped to the screen's own
        // edges and keeps its place, and so does one that only turned a side about it, one end
        // past and the other in.
        if (offered && arbitrated != ranked.end() && !distinct(*pick, {arbitrated->quad}) &&
            sidePast(*pick, arbitrated->quad, sideTolerance(arbitrated->quad)))
            pick = &arbitrated->quad;
        take(*pick);
    }
    if (baseline && nearClick(*baseline)) {
        auto it = std::find_if(list.begin(), list.end(), [](Candidate const& c) { return hasTag(c, "baseline"); });
        // The screen seen in the baseline's outline stands for it among the picks.
        bool standsFor = baselineScreen && std::find(picks.begin(), picks.end(), *baselineScreen) != picks.end();
        if (it != list.end() && distinct(it->quad, picks) && !standsFor) {
            if (picks.size() >= 3) picks.pop_back();
            picks.push_back(it->quad);
        }
    }
    return picks;
}

ql::J generate(uint8_t const* rgba, int width, int height, int32_t const* points, float const* scores,
               float const* lineMap, bool model, bool hasClick, double x, double y, bool diagnostics, double budgetMs,
               uint32_t epoch) {
    // 1. Checks, then the clock.
    ql::checkPhoto(rgba, width, height, hasClick, x, y);
    checkCancel(epoch);
    Clock::time_point start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };

    // 2. Working images.
    ql::WorkingImages images = ql::prepareWorking(rgba, width, height);
    cv::Mat const& photo = images.bgr;
    cv::Mat const& workGrey = images.workGrey;
    cv::Mat const& workBgr = images.workBgr;
    double const scale = images.scale;

    // 3. Classical baseline pass, collecting every quad the detectors examine.
    std::vector<ql::MVPObservation> observations;
    std::vector<ql::Result> results;
    {
        ql::Collection collect{.observations = &observations, .baselinePass = true};
        checkCancel(epoch);
        if (auto r = ql::detectTone(workGrey, std::nullopt, collect)) results.push_back(std::move(*r));
        checkCancel(epoch);
        if (auto r = ql::detectEdges(workGrey, std::nullopt, collect)) results.push_back(std::move(*r));
        checkCancel(epoch);
        if (auto r = ql::detectSaturation(workBgr, std::nullopt, collect)) results.push_back(std::move(*r));
        checkCancel(epoch);
    }

    // 4. Baseline quad: the arbitrated answer, else the notch recovery.
    std::optional<Quad> baselineQuad;
    bool abstained = false, offered = false;
    if (!results.empty()) {
        ql::Result chosen = ql::arbitrateOnScreens(results, workGrey, std::nullopt, &workBgr);
        if (ql::J const* a = chosen.json.find("abstained")) abstained = a->type == 1 && a->b;
        if (auto q = cornersOf(chosen.json)) {
            for (auto& c : *q) c = Point(std::rint(c.x / scale * 10) / 10, std::rint(c.y / scale * 10) / 10);
            if (valid(*q, width, height)) baselineQuad = q;
        }
        offered = baselineQuad && !abstained;
    }
    if (results.empty() || abstained)
        if (auto found = ql::notchFallback(images))
            if (auto q = cornersOf(*found); q && valid(*q, width, height)) baselineQuad = q;
    std::vector<Candidate> list;
    if (baselineQuad) add(list, *baselineQuad, "baseline", 0);

    // 5. Classical observations, per channel by score.
    for (std::string channel : {"tone", "edge", "saturation"}) {
        std::vector<ql::MVPObservation const*> mine;
        for (auto const& o : observations)
            if (o.channel == channel) mine.push_back(&o);
        std::stable_sort(mine.begin(), mine.end(), [](auto const* a, auto const* b) { return a->score > b->score; });
        auto toPhoto = [&](Quad q) {
            for (auto& c : q) c = Point(c.x / scale, c.y / scale);
            return q;
        };
        int appended = 0;
        for (auto const* o : mine) {
            Quad q = toPhoto(o->refined);
            if (valid(q, width, height) && add(list, q, channel + "-refined", o->score) && ++appended == 28) break;
        }
        for (size_t i = 0; i < mine.size() && i < 6; ++i) {
            Quad q = toPhoto(mine[i]->raw);
            if (valid(q, width, height)) add(list, q, channel + "-raw", mine[i]->score);
        }
    }

    // 6. Model quads.
    if (model) {
        std::vector<ModelQuad> decoded = modelQuads(points, scores, lineMap, width, height, [&] { checkCancel(epoch); });
        for (size_t i = 0; i < decoded.size() && i < 16; ++i)
            if (valid(decoded[i].quad, width, height)) add(list, decoded[i].quad, "mlsd", decoded[i].score);
    }

    // Outlines that only colour shows: the detectors see grey alone. One near an outline the
    // other sources gave (within twice the picks' distinctness) is no new screen, only a rival
    // copy of theirs that would crowd it out of the picks, so it stays out. They come last, so
    // the cut below falls on them first.
    Prepared prepared = prepare(photo);
    for (auto const& o : colourOutlines(prepared.image, 12)) {
        Quad q = o.quad;
        for (auto& c : q) c = Point(c.x / prepared.scale, c.y / prepared.scale);
        bool seen = std::any_of(list.begin(), list.end(), [&](Candidate const& c) {
            return !hasTag(c, "edge-colour") && gap(c.quad, q) < 2 * distinctness(q);
        });
        if (!seen && valid(q, width, height)) add(list, q, "edge-colour", o.score);
    }

    // 7. Scoring.
    if (list.size() > 130) list.resize(130);
    scoreAll(prepared, list);

    // 8. Coarse refinement of the best seeds.
    bool budgetLimited = false;
    {
        std::vector<Candidate> seeds = bySeedScore(list);
        if (seeds.size() > 4) seeds.resize(4);
        for (char const* tag : {"mlsd", "baseline"}) {
            auto it = std::find_if(list.begin(), list.end(), [&](Candidate const& c) { return hasTag(c, tag); });
            if (it != list.end()) seeds.push_back(*it);
        }
        for (auto const& seed : seeds) {
            checkCancel(epoch);
            if (elapsed() > budgetMs) {
                budgetLimited = true;
                break;
            }
            budgetLimited = false;
            for (auto const& q : coarse(prepared, seed.quad))
                if (valid(q, width, height)) add(list, q, "coarse", 0);
        }
    }

    // 9. Fine refinement of the best seeds after re-scoring.
    scoreAll(prepared, list);
    {
        std::vector<Candidate> seeds = bySeedScore(list);
        if (seeds.size() > 8) seeds.resize(8);
        std::optional<FineDerivatives> derivatives;
        for (auto const& seed : seeds) {
            checkCancel(epoch);
            if (elapsed() > budgetMs) {
                budgetLimited = true;
                break;
            }
            if (!derivatives) derivatives.emplace(photo);
            if (auto q = fine(photo, seed.quad, &*derivatives); q && valid(*q, width, height))
                add(list, *q, "fine", 0);
        }
    }

    // 10. Final scoring.
    if (list.size() > 200) {
        list = bySeedScore(list);
        list.resize(200);
    }
    scoreAll(prepared, list);
    relative(photo, list);
    discountRunningSides(prepared, list);

    // 11, 12. Picks, and the baseline kept beside them.
    std::optional<cv::Point2f> click;
    if (hasClick) click = cv::Point2f(static_cast<float>(x), static_cast<float>(y));
    // The screen the one-shot rules set a body's outline, or the content below a header bar, on;
    // a body's ring is looked for along the ends of its sides first, which a notch leaves clear.
    auto onWork = [&](Quad const& q, auto&& find) -> std::optional<Quad> {
        Quad work;
        for (int k = 0; k < 4; ++k) work[k] = q[k] * scale;
        std::optional<Quad> screen = find(work);
        if (!screen) return std::nullopt;
        for (auto& c : *screen) c /= scale;
        *screen = ql::orderQuad(*screen);
        if (!valid(*screen, width, height)) return std::nullopt;
        return screen;
    };
    auto screenInside = [&](Quad const& q) {
        return onWork(q, [&](Quad const& w) { return ql::settled(workGrey, w, nullptr, nullptr, true); });
    };
    auto screenAtEnds = [&](Quad const& q) {
        return onWork(q, [&](Quad const& w) { return ql::screenWithin(workGrey, w, true); });
    };
    std::vector<Quad> picks = pickFits(list, baselineQuad, click, scale, offered, screenInside, screenAtEnds);

    // 13. The answer.
    ql::J out = ql::J::object();
    ql::J candidates = ql::J::array();
    for (size_t i = 0; i < picks.size(); ++i) {
        ql::J entry = ql::J::object();
        entry.set("id", static_cast<int>(i)).set("corners", qjson(picks[i]));
        candidates.arr.push_back(std::move(entry));
    }
    out.set("version", 1)
        .set("engine", model ? "ma126-b-mvp-v1" : "ma126-b-mvp-classical-v1")
        .set("found", !picks.empty())
        .set("candidates", std::move(candidates))
        .set("elapsed_ms", elapsed())
        .set("budget_limited", budgetLimited)
        .set("model_available", model);
    if (!picks.empty()) out.set("corners", qjson(picks[0]));
    if (diagnostics) {
        ql::J pool = ql::J::array();
        for (auto const& c : list) {
            ql::J sources = ql::J::array(), values = ql::J::array();
            for (auto const& s : c.sources) sources.arr.emplace_back(s);
            for (double v : c.features) values.arr.emplace_back(v);
            ql::J entry = ql::J::object();
            entry.set("corners", qjson(c.quad))
                .set("sources", std::move(sources))
                .set("features", std::move(values))
                .set("score", c.score)
                .set("seed_score", c.seedScore);
            pool.arr.push_back(std::move(entry));
        }
        out.set("pool", std::move(pool)).set("baseline", baselineQuad ? qjson(*baselineQuad) : ql::J());
    }
    checkCancel(epoch);
    return out;
}

}  // namespace ql_mvp

extern "C" {

char* ql_mvp_candidates_json_with_epoch(const uint8_t* rgba, int width, int height, const int32_t* points,
                                        const float* scores, const float* lineMap, int hasClick, int diagnostics,
                                        double x, double y, double budgetMs, uint32_t epoch) {
    try {
        std::fesetround(FE_TONEAREST);
        bool model = points && scores && lineMap;
        ql::J result = ql_mvp::generate(rgba, width, height, points, scores, lineMap, model, hasClick != 0, x, y,
                                        diagnostics != 0, budgetMs, epoch);
        std::string text = result.dump();
        if (ql_mvp::cancelEpoch.load() != epoch) throw std::runtime_error("automatic fitting cancelled");
        return ql::answerText(text);
    } catch (...) {
        return ql::currentErrorText();
    }
}

uint32_t ql_mvp_cancel_epoch(void) { return ql_mvp::cancelEpoch.load(); }

void ql_mvp_cancel(void) { ql_mvp::cancelEpoch.fetch_add(1); }

}
