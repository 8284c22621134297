/*
 * Turns a working image into scored candidate quads and has finalize pick at most one. Each
 * detector runs passes over grey bands, saturation thresholds or Canny pairs, and a pass finds
 * contours, fits a convex quad to each and scores it by size and fill. The passes read the
 * captured image and Frame and return lists of their own, which merge joins for finalize. The
 * winner carries its pass parameters back in param0 and param1, and the detector writes them into
 * the JSON with its name. enter must come before finalize, which reads the tag it sets.
 */
#include "detect/Detectors.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detect/Corners.hpp"
#include "detect/Finalize.hpp"
#include "detect/Morphology.hpp"
#include "detect/Numbers.hpp"
#include "detect/Parallel.hpp"

namespace ql {

namespace {

// The ceiling of a blob's (or edge quad's) area as a fraction of the image.
double areaCap(Collection const& collect) {
    // observations wins when both collectors are set. finalize cuts the observed candidates back
    // to 0.6 of the image for its baseline choice, so that number and the 0.6 below must stay
    // equal.
    if (collect.observations) return 0.985;
    if (collect.recovery) return 0.98;
    return 0.6;
}

// finalize stores this tag with every recovery item, so a detector that skipped this call would
// file its quads under the previous tag.
void enter(char const* name, Collection const& collect) {
    if (collect.recovery) collect.recovery->tag = name;
}

struct Frame {
    double area;
    int minSide;
    int openSize, closeSize;
    double cap;
};

// The area is multiplied as doubles, so a large image cannot overflow int. The opening kernel is
// nearly three times the closing one: at a shorter side of 1000 they are 23 and 9.
Frame frameOf(cv::Mat const& image, Collection const& collect) {
    int minSide = std::min(image.cols, image.rows);
    return {static_cast<double>(image.cols) * static_cast<double>(image.rows), minSide, kernelSize(0.023, minSide),
            kernelSize(0.008, minSide), areaCap(collect)};
}

// The candidates of one band or threshold pass of the blob detectors (tone, saturation).
std::vector<Cand> blobCandidates(cv::Mat const& image, int lo, int hi, double weight, Frame const& f, int32_t p0,
                                 int32_t p1, bool pair) {
    std::vector<Cand> out;
    for (auto& blob : blobsForBand(image, lo, hi, f.closeSize, f.openSize)) {
        double A = cv::contourArea(blob, false);
        // The blob's own area is tested here, before the costlier quad fit; the edge detector
        // tests the quad's area instead.
        if (A < 0.01 * f.area || A > f.cap * f.area) continue;
        auto q = approxQuad(blob);
        if (!q) continue;
        double Aq = area32(*q);
        if (!(Aq > 0)) continue;
        // The fitted quad can cut inside the blob's outline, so the ratio may pass 1 and is
        // capped.
        double fill = std::min(A / Aq, 1.0);
        // Size stops counting at 15 % of the image, and the cube punishes a poor fit. A blob of 12
        // % that fills 0.8 of its quad scores 0.8 × 0.512 = 0.41.
        double score = std::min(A / f.area, 0.15) / 0.15 * (fill * fill * fill);
        if (!(score > 0)) continue;
        score *= weight;
        // The contour is moved out last: the area and the quad above still needed it.
        out.push_back(Cand{score, orderQuad(*q), std::move(blob), p0, p1, pair});
    }
    return out;
}

// Keeps the order of the passes, which decides ties: finalize sorts by score with a stable sort.
// The candidates are moved, so the pass lists hold only emptied ones afterwards.
std::vector<Cand> merge(std::vector<std::vector<Cand>>& passes) {
    std::vector<Cand> all;
    for (auto& pass : passes)
        for (auto& c : pass) all.push_back(std::move(c));
    return all;
}

J pairJ(int32_t a, int32_t b) {
    J j = J::array();
    j.arr.emplace_back(a);
    j.arr.emplace_back(b);
    return j;
}

}  // namespace

// Setting the lowest bit lifts an even size to the next odd one, which gives the kernel a centre
// pixel: 0.008 of 1000 is 8 and becomes 9.
int kernelSize(double fraction, int minSide) { return std::max(rintInt(fraction * minSide), 3) | 1; }

// Reads the percentile off a histogram instead of sorting the pixels. The image must be
// single-channel 8-bit. For pixels 10, 20, 30, 40 and p = 50, pos is 1.5, so the values at ranks 1
// and 2 (20 and 30) are blended half and half to 25.
double percentileU8(cv::Mat const& image, double p) {
    std::array<size_t, 256> hist{};
    for (int y = 0; y < image.rows; ++y) {
        uint8_t const* row = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x) ++hist[row[x]];
    }
    double N = static_cast<double>(image.total());
    double pos = p / 100 * (N - 1);
    double k = std::floor(pos);
    // At p = 100 the rank k is already the last one, so its upper neighbour is clamped to it.
    double k1 = std::min(k + 1, N - 1);
    auto valueAt = [&](double rank) {
        double cum = 0;
        for (int v = 0; v < 256; ++v) {
            cum += static_cast<double>(hist[v]);
            // Ranks count from 0, so the value at a rank is the first whose running count exceeds
            // it.
            if (cum > rank) return static_cast<double>(v);
        }
        return 255.0;
    };
    double a = valueAt(k), b = valueAt(k1);
    return interpolatePercentile(a, b, pos - k);
}

// Outlines of the regions with values from lo to hi, both included: the six largest at most,
// largest first.
std::vector<std::vector<cv::Point>> blobsForBand(cv::Mat const& image, int lo, int hi, int closeSize, int openSize) {
    cv::Mat& mask = passMask();
    cv::inRange(image, cv::Scalar(lo), cv::Scalar(hi), mask);
    // Closing goes first to fill small gaps; the larger opening then removes specks and thin
    // bridges. In the other order the opening would eat the thin parts around those gaps before
    // they were filled.
    binaryEllipseMorph(mask, cv::MORPH_CLOSE, closeSize);
    binaryEllipseMorph(mask, cv::MORPH_OPEN, openSize);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::vector<std::pair<double, size_t>> order;
    for (size_t i = 0; i < contours.size(); ++i) order.emplace_back(cv::contourArea(contours[i], false), i);
    std::stable_sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    std::vector<std::vector<cv::Point>> out;
    for (size_t k = 0; k < order.size() && k < 6; ++k) out.push_back(contours[order[k].second]);
    return out;
}

// Fits four corners to the convex hull, so notches in the contour don't matter. The tolerance
// grows from 1 % to 11.5 % of the hull's perimeter (10 to 115 px for 1000 px), and the first one
// that leaves a convex four-corner polygon wins, which keeps the quad as close as possible. A
// shape that goes from five corners straight to three gives nothing.
std::optional<std::array<cv::Point_<double>, 4>> approxQuad(std::vector<cv::Point> const& contour) {
    std::vector<cv::Point> hull;
    cv::convexHull(contour, hull, false, true);
    double P = cv::arcLength(hull, true);
    for (int i = 0; i < 22; ++i) {
        double eps = P * (0.01 + 0.005 * i);
        std::vector<cv::Point> poly;
        cv::approxPolyDP(hull, poly, eps, true);
        if (poly.size() == 4 && cv::isContourConvex(poly)) {
            std::array<cv::Point_<double>, 4> q;
            for (int k = 0; k < 4; ++k) q[k] = cv::Point_<double>(poly[k].x, poly[k].y);
            return q;
        }
    }
    return std::nullopt;
}

std::optional<OutlineQuad> outlineQuad(std::vector<cv::Point> const& contour, double imageArea, double least,
                                       double most) {
    // The quad's corners are contour points, so its area is below the bounding box's: a small box
    // cannot pass the floor, and approximating its contour is wasted work.
    cv::Rect box = cv::boundingRect(contour);
    if (static_cast<double>(box.width) * box.height < least * imageArea) return std::nullopt;
    auto q = approxQuad(contour);
    if (!q) return std::nullopt;
    double Aq = area32(*q);
    if (Aq < least * imageArea || Aq > most * imageArea) return std::nullopt;
    double A = cv::contourArea(contour, false);
    // The small floor keeps the division defined when least is 0 and the quad has no area.
    double fill = std::min(A / std::max(Aq, 1e-6), 1.0);
    // Unlike a blob's score, this takes the quad's area for size and the plain fill: an edge line
    // often encloses less than its quad. A quad of 30 % of the image, half filled, scores 1 × 0.5.
    double score = std::min(Aq / imageArea, 0.15) / 0.15 * fill;
    if (!(score > 0)) return std::nullopt;
    return OutlineQuad{*q, score};
}

std::optional<Result> detectTone(cv::Mat const& grey, std::optional<cv::Point_<double>> const& click,
                                 Collection const& collect) {
    enter("tone", collect);
    Frame f = frameOf(grey, collect);
    std::vector<std::pair<int, int>> bands;
    for (int i = 0; i < 32; ++i) bands.emplace_back(8 * i, 8 * i + 7);
    // These double-width bands overlap by half, so a tone that straddles a border of the narrow
    // ones stays whole: 6 to 9 is split between 0–7 and 8–15 but lies inside 0–15.
    for (int i = 0; i < 31; ++i) bands.emplace_back(8 * i, 8 * i + 15);
    auto passes = runPasses<std::vector<Cand>>(bands.size(), [&](size_t i) {
        auto [lo, hi] = bands[i];
        // A narrow band is stronger evidence of one even tone: width 16 weighs 1, width 8 weighs
        // 2^0.25, about 1.19.
        double w = std::pow(16.0 / (hi - lo + 1), 0.25);
        return blobCandidates(grey, lo, hi, w, f, lo, hi, true);
    });
    std::vector<Cand> cands = merge(passes);
    auto r = finalize(cands, f.area, true, cv::Size(grey.cols, grey.rows), click, 0, collect, "tone");
    // Also the normal way out when finalize has only collected the candidates.
    if (!r) return r;
    r->method = "tone";
    r->json.set("method", "tone").set("band", pairJ(r->param0, r->param1));
    return r;
}

std::optional<Result> detectSaturation(cv::Mat const& bgr, std::optional<cv::Point_<double>> const& click,
                                 Collection const& collect) {
    enter("saturation", collect);
    Frame f = frameOf(bgr, collect);
    cv::Mat hsv, S;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, S, 1);
    // The set drops repeated thresholds, so no pass runs twice. Percentiles of 4, 9, 18, 30.5 and
    // 52 leave 20, 30 and 52.
    std::set<int> thresholds;
    for (double p : {5.0, 10.0, 15.0, 25.0, 35.0}) thresholds.insert(static_cast<int>(std::max(percentileU8(S, p), 20.0)));
    cv::Mat unused;
    // With THRESH_OTSU the given threshold 0 is ignored and the computed one is returned; the
    // output image is not needed.
    thresholds.insert(static_cast<int>(std::max(cv::threshold(S, unused, 0, 255, cv::THRESH_OTSU), 20.0)));
    std::vector<int> ts(thresholds.begin(), thresholds.end());
    auto passes = runPasses<std::vector<Cand>>(ts.size(), [&](size_t i) {
        int t = ts[i];
        // Each pass takes everything from grey up to saturation t, and a stricter t weighs more: 1
        // at 32, about 1.12 at 20. The floor of 20 above also keeps t from being 0 here. The pair
        // flag is false because t alone describes the pass.
        return blobCandidates(S, 0, t, std::pow(32.0 / t, 0.25), f, t, 0, false);
    });
    std::vector<Cand> cands = merge(passes);
    auto r = finalize(cands, f.area, true, cv::Size(bgr.cols, bgr.rows), click, 0, collect, "saturation");
    if (!r) return r;
    r->method = "saturation";
    r->json.set("method", "saturation").set("neutral_threshold", J(r->param0));
    return r;
}

std::optional<Result> detectEdges(cv::Mat const& grey, std::optional<cv::Point_<double>> const& click,
                                 Collection const& collect) {
    enter("edge", collect);
    Frame f = frameOf(grey, collect);
    int edgeKernel = kernelSize(0.004, f.minSide);
    cv::Mat blur;
    cv::GaussianBlur(grey, blur, cv::Size(5, 5), 0, 0);
    double p50 = percentileU8(blur, 50);
    cv::Mat unused;
    double otsu = cv::threshold(blur, unused, 0, 255, cv::THRESH_OTSU);
    // Four Canny pairs widen around the median grey, and three follow Otsu's threshold, which
    // covers images whose median says little about their contrast.
    double const rows[7][2] = {{0.8 * p50, 1.2 * p50},   {0.67 * p50, 1.33 * p50}, {0.5 * p50, 1.5 * p50},
                               {0.34 * p50, 1.66 * p50}, {otsu / 4, otsu / 2},      {otsu / 2, otsu},
                               {0.75 * otsu, 1.5 * otsu}};
    std::vector<std::pair<int, int>> pairs;
    for (auto const& row : rows) {
        int lo = static_cast<int>(std::trunc(std::max(row[0], 0.0)));
        int hi = static_cast<int>(std::trunc(std::min(row[1], 255.0)));
        // On a mostly black image the median is 0, so the first four rows collapse to 0, 0 and are
        // dropped here.
        if (lo >= hi || std::find(pairs.begin(), pairs.end(), std::make_pair(lo, hi)) != pairs.end()) continue;
        pairs.emplace_back(lo, hi);
    }
    auto passes = runPasses<std::vector<Cand>>(pairs.size(), [&](size_t i) {
        auto [lo, hi] = pairs[i];
        cv::Mat& edges = passMask();
        cv::Canny(blur, edges, lo, hi, 3, true);
        binaryEllipseMorph(edges, cv::MORPH_CLOSE, edgeKernel);
        std::vector<std::vector<cv::Point>> contours;
        // RETR_LIST keeps inner borders too, so a screen's outline inside its body's is found. All
        // contour points are kept because finalize measures how much of a side they cover, and
        // bare end points would look like gaps.
        cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        std::vector<Cand> out;
        for (auto& contour : contours)
            if (auto o = outlineQuad(contour, f.area, 0.01, f.cap))
                out.push_back(Cand{o->score, orderQuad(o->quad), std::move(contour), lo, hi, true});
        return out;
    });
    std::vector<Cand> cands = merge(passes);
    // finalize halves this band to get the closing kernel back, as the least ring between two
    // nested outlines.
    auto r = finalize(cands, f.area, true, cv::Size(grey.cols, grey.rows), click, 2.0 * edgeKernel, collect,
                      "edge");
    if (!r) return r;
    r->method = "edge";
    r->json.set("method", "edge").set("canny", pairJ(r->param0, r->param1));
    return r;
}

}  // namespace ql
