/*
 * Finds a screen outline whose one side is interrupted by a dark notch, from the quads the tone,
 * edge and saturation detectors considered. recoverVisibleNotch maps each candidate to photo
 * pixels, drops implausible and repeated ones, and has evidence measure the rest on a reduced grey
 * image that prepare builds once for all of them. evidence scores how well each side follows an
 * edge and asks sideHasNotch about the pixels beside it. An answer is given only when the notched
 * candidates agree on one outline. Quads are in photo pixels until evidence scales its own copy,
 * and everything below that works in prepared pixels.
 */
#include "detect/Notch.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/Detectors.hpp"
#include "detect/Numbers.hpp"

namespace ql_notch {

double shortestSideOf(ql::Quad const& q) {
    double m = 1e100;
    for (int i = 0; i < 4; ++i) m = std::min(m, ql::dist(q[(i + 1) % 4], q[i]));
    return m;
}

namespace {

using P = cv::Point_<double>;

// Distances from the side in prepared pixels, negative outside the quad. evidence picks them by
// index: 0 to 2 and 8 to 10 sample the surroundings, 3 to 7 the edge itself within 1.5 pixels, so
// a change here must be matched there.
constexpr std::array<double, 11> kProfileOffsets{-8, -6, -4, -1.5, -0.75, 0, 0.75, 1.5, 4, 6, 8};

// Sampling positions: t and s are fractions of the side's length, both stopping short of the
// corners, and o is the signed distance from the side as a fraction of the quad's shortest side. o
// steps by 0.001 from -0.04 to 0.08, and s by 0.0025 from 0.08 to 0.92.
struct Tables {
    std::array<double, 80> t;
    std::array<double, 121> o;
    std::array<double, 337> s;
    Tables() {
        for (int j = 0; j < 80; ++j) t[j] = j * 0.74 / 79 + 0.13;
        for (int k = 0; k < 120; ++k) o[k] = k * 0.12 / 120 - 0.04;
        // The last entries of o and s are written out, so the ranges end on exactly these values
        // and not on a rounded sum.
        o[120] = 0.08;
        for (int c = 0; c < 336; ++c) s[c] = c * 0.84 / 336 + 0.08;
        s[336] = 0.92;
    }
};

Tables const& tables() {
    static Tables const t;
    return t;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Takes the middle value without sorting: for 5, 1, 3 it is max(1, min(5, 3)) = 3.
double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Whether side p0 → p1 (inward normal n, quad's shortest side m, prepared pixels) holds a notch.
bool sideHasNotch(Prepared const& prep, P p0, P d, P n, double m) {
    Tables const& T = tables();
    cv::Mat mx(121, 337, CV_32F), my(121, 337, CV_32F);
    for (int k = 0; k < 121; ++k)
        for (int c = 0; c < 337; ++c) {
            // d is the whole side vector, not a unit one, so s runs along it as a fraction; n has
            // unit length, so the depth needs the factor m. Row k of the sampled strip is then one
            // depth and column c one place along the side.
            P pt = p0 + d * T.s[c] + n * (T.o[k] * m);
            mx.at<float>(k, c) = static_cast<float>(pt.x);
            my.at<float>(k, c) = static_cast<float>(pt.y);
        }
    cv::Mat S;
    // Points outside the image read as 127, above the bezel limit of 120 used below, so a side
    // whose outer strip lies mostly outside the photo cannot pass.
    cv::remap(prep.blurred, S, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(127));
    auto sample = [&](int k, int c) { return static_cast<double>(S.at<float>(k, c)); };

    auto bandRows = [&](double lo, double hi) {
        std::vector<int> rows;
        for (int k = 0; k < 121; ++k)
            if (T.o[k] >= lo && T.o[k] <= hi) rows.push_back(k);
        return rows;
    };
    auto columnMedians = [&](std::vector<int> const& rows) {
        std::vector<double> out(337);
        std::vector<double> v;
        for (int c = 0; c < 337; ++c) {
            v.clear();
            for (int k : rows) v.push_back(sample(k, c));
            out[c] = median(v);
        }
        return out;
    };
    // Three strips parallel to the side: beyond it (bezel), well inside it (screen, deeper than an
    // accepted notch) and just inside it, where a notch is still dark. With a shortest side of
    // 1000 pixels they lie 8 to 25 outside, 60 to 75 inside and 10 to 18 inside.
    std::vector<double> outside = columnMedians(bandRows(-0.025, -0.008));
    std::vector<double> inside = columnMedians(bandRows(0.06, 0.075));
    std::vector<double> near = columnMedians(bandRows(0.01, 0.018));

    auto level = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // Index 168 is the middle of the 337 sorted columns, so a notch covering a small part of
        // the side does not shift the level.
        return v[168];
    };
    double bezel = level(outside), screen = level(inside);
    // The comparisons are written to be negated as a whole, so a NaN also leads to rejection; the
    // later tests follow the same pattern.
    if (!(bezel <= 120 && screen >= 140 && screen - bezel >= 35)) return false;
    // Below lo counts as dark and above hi as bright, with an undecided zone between. A bezel of
    // 40 and a screen of 200 give lo = 104 and hi = 152.
    double lo = bezel + 0.4 * (screen - bezel), hi = bezel + 0.7 * (screen - bezel);

    auto rowMedian = [&](int k, std::vector<int> const& cols) {
        std::vector<double> v;
        for (int c : cols) v.push_back(sample(k, c));
        return median(v);
    };

    int a = -1;
    // The loop goes one step past the last column so that a dark run reaching the end is closed
    // and tested too. A run failing a test moves on to the next one; the first to pass them all
    // decides.
    for (int c = 0; c <= 337; ++c) {
        bool dark = c < 337 && near[c] < lo;
        if (dark) {
            if (a < 0) a = c;
            continue;
        }
        if (a < 0) continue;
        int b = c;
        int runStart = a;
        a = -1;
        double sEnd = T.s[std::min(b, 336)], sStart = T.s[runStart];
        double width = sEnd - sStart, middle = (sEnd + sStart) / 2;
        // b is one past the run's last dark column. A run from column 150 to b = 190 spans 0.455
        // to 0.555: width 0.1, middle 0.505, so it is accepted here.
        if (!(width >= 0.025 && width <= 0.22 && middle >= 0.4 && middle <= 0.6 && b - runStart >= 7)) continue;
        std::vector<int> notchCols, flankCols;
        // Two columns are dropped at each end of the run to keep its blurred borders out. The
        // flanks start about eight columns away and take up to 27 columns on each side, clipped to
        // the strip.
        for (int x = runStart + 2; x <= b - 3; ++x) notchCols.push_back(x);
        for (int x = std::max(runStart - 35, 0); x < std::max(runStart - 8, 0); ++x) flankCols.push_back(x);
        for (int x = std::min(b + 8, 337); x < std::min(b + 35, 337); ++x) flankCols.push_back(x);
        if (flankCols.size() < 20 || notchCols.empty()) continue;

        double darkCount = 0, total = 0;
        for (int k = 0; k < 121; ++k) {
            // Across the side itself the notch columns must be dark on both sides of the line,
            // which shows the dark patch joined to the bezel and not floating within the screen.
            if (!(std::abs(T.o[k]) <= 0.008)) continue;
            for (int x : notchCols) {
                total += 1;
                if (sample(k, x) < lo) darkCount += 1;
            }
        }
        if (!(total > 0 && darkCount / total >= 0.85)) continue;
        double beside = 0;
        for (int x : flankCols)
            if (near[x] > hi) beside += 1;
        if (!(beside / static_cast<double>(flankCols.size()) >= 0.9)) continue;
        double below = 0;
        for (int x : notchCols)
            if (inside[x] > hi) below += 1;
        if (!(below / static_cast<double>(notchCols.size()) >= 0.9)) continue;
        double depth = 0;
        // Depth is the farthest inward row whose median over the notch columns is still dark. The
        // accepted range is 1% to 5.5% of the shortest side.
        for (int k = 0; k < 121; ++k)
            if (T.o[k] >= 0 && rowMedian(k, notchCols) < lo) depth = std::max(depth, T.o[k]);
        if (!(depth >= 0.01 && depth <= 0.055)) continue;
        std::vector<double> flankMedian(121);
        for (int k = 0; k < 121; ++k) flankMedian[k] = rowMedian(k, flankCols);
        double E = 0, bestStep = 0;
        bool any = false;
        // Beside the notch, the steepest rise from dark to bright going inward marks the real
        // screen edge. It must lie within 0.7% of the shortest side from the quad's side, or the
        // outline is not following that edge.
        for (int k = 0; k < 120; ++k) {
            if (!(std::abs(T.o[k]) <= 0.012)) continue;
            double step = flankMedian[k + 1] - flankMedian[k];
            if (!any || step > bestStep) {
                any = true;
                bestStep = step;
                E = T.o[k];
            }
        }
        if (!(std::abs(E) <= 0.007)) continue;
        return true;
    }
    return false;
}

}  // namespace

Prepared prepare(cv::Mat const& photo) {
    Prepared p;
    // Shrinks only, never enlarges: a 4000-pixel long side gives 0.4, a 1200-pixel one stays at 1.
    p.scale = std::min(1600.0 / std::max(photo.cols, photo.rows), 1.0);
    cv::Mat small = photo;
    if (p.scale < 1) cv::resize(photo, small, cv::Size(), p.scale, p.scale, cv::INTER_AREA);
    cv::Mat grey, greyF;
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(greyF, CV_32F, 1, 0);
    cv::GaussianBlur(greyF, p.blurred, cv::Size(3, 3), 0.7, 0);
    // The 3 × 3 Sobel weights amplify a unit slope eightfold; 0.125 undoes this, so gradients are
    // in grey levels per prepared pixel.
    cv::Sobel(p.blurred, p.gx, CV_32F, 1, 0, 3, 0.125, 0);
    cv::Sobel(p.blurred, p.gy, CV_32F, 0, 1, 3, 0.125, 0);
    return p;
}

Evidence evidence(Prepared const& prepared, ql::Quad quad) {
    Tables const& T = tables();
    Evidence ev;
    for (auto& c : quad) c *= prepared.scale;
    double m = shortestSideOf(quad);
    P centre((quad[0].x + quad[1].x + quad[2].x + quad[3].x) / 4, (quad[0].y + quad[1].y + quad[2].y + quad[3].y) / 4);
    int const cols = prepared.blurred.cols, rows = prepared.blurred.rows;
    std::vector<int> provisional;
    for (int i = 0; i < 4; ++i) {
        P p0 = quad[i], p1 = quad[(i + 1) % 4], d = p1 - p0;
        double L = std::sqrt(d.x * d.x + d.y * d.y);
        // A side of no length has no normal, so the evidence goes back with ok still false.
        if (L < 1e-9) return ev;
        P n(-d.y / L, d.x / L);
        P mid((p0.x + p1.x) / 2, (p0.y + p1.y) / 2);
        // Turning the normal toward the centre makes positive offsets point inward whichever way
        // round the corners are listed.
        if ((centre - mid).dot(n) < 0) n = -n;

        cv::Mat mx(11, 80, CV_32F), my(11, 80, CV_32F);
        int inside = 0;
        for (int r = 0; r < 11; ++r)
            for (int j = 0; j < 80; ++j) {
                P pt = p0 + d * T.t[j] + n * kProfileOffsets[r];
                float x = static_cast<float>(pt.x), y = static_cast<float>(pt.y);
                mx.at<float>(r, j) = x;
                my.at<float>(r, j) = y;
                if (x >= 1 && x <= cols - 2 && y >= 1 && y <= rows - 2) ++inside;
            }
        ev.inFrame[i] = inside / 880.0;
        cv::Mat sx, sy;
        cv::remap(prepared.gx, sx, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::remap(prepared.gy, sy, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        // The gradient across the side, without its sign, so dark-to-bright and bright-to-dark
        // edges count alike.
        auto g = [&](int r, int j) { return std::abs(sx.at<float>(r, j) * n.x + sy.at<float>(r, j) * n.y); };
        int count = 0;
        for (int j = 0; j < 80; ++j) {
            double outer = median3(g(0, j), g(1, j), g(2, j));
            double inner = median3(g(8, j), g(9, j), g(10, j));
            double ridge = g(3, j);
            for (int r = 4; r <= 7; ++r) ridge = std::max(ridge, g(r, j));
            // A column supports the edge when its strongest response near the line is at least 1.5
            // and 20% above both surroundings. With medians of 2 outside and 4 inside, the ridge
            // must reach 4.8.
            if (ridge >= 1.5 && ridge >= 1.2 * std::max(outer, inner)) ++count;
        }
        ev.edgeSupport[i] = count / 80.0;
        if (sideHasNotch(prepared, p0, d, n, m)) provisional.push_back(i);
    }
    // This waits until all four sides are measured, since a notch counts only if the other three
    // have clear edges. The notched side may be weaker, as the notch interrupts it: 52 of 80
    // columns suffice against 68 for the others.
    for (int i : provisional) {
        bool othersClear = true;
        for (int k = 0; k < 4; ++k)
            if (k != i && ev.edgeSupport[k] < 0.85) othersClear = false;
        if (ev.edgeSupport[i] >= 0.65 && othersClear) ev.notchEdges.push_back(i);
    }
    ev.ok = ev.notchEdges.size() == 1 && *std::min_element(ev.inFrame.begin(), ev.inFrame.end()) >= 0.98;
    return ev;
}

}  // namespace ql_notch

namespace ql {

std::optional<J> recoverVisibleNotch(cv::Mat const& photo, cv::Mat const& grey, cv::Mat const& bgr, double workScale) {
    // The detectors' own answers are ignored here; what matters is the candidates gathered in the
    // collector.
    RecoveryCollector collector;
    Collection collect{.recovery = &collector};
    detectTone(grey, std::nullopt, collect);
    detectEdges(grey, std::nullopt, collect);
    detectSaturation(bgr, std::nullopt, collect);
    ql_notch::Prepared prepared = ql_notch::prepare(photo);
    double W = photo.cols, H = photo.rows;
    std::vector<Quad> accepted, notched;
    std::vector<ql_notch::Evidence> evidences;
    for (auto const& item : collector.items) {
        Quad q;
        for (int k = 0; k < 4; ++k) {
            // Rounded to a tenth in working pixels, then again in photo pixels: 100.04 at scale
            // 0.5 becomes 100.0, then 200.0.
            q[k].x = round1(round1(item.first[k].x) / workScale);
            q[k].y = round1(round1(item.first[k].y) / workScale);
        }
        double frac = area32(q) / (W * H);
        if (!(frac >= 0.64 && frac <= 0.975)) continue;
        double m = ql_notch::shortestSideOf(q);
        if (!(m >= 160)) continue;
        if (!cv::isContourConvex(f32(q))) continue;
        bool inFrame = true;
        for (auto const& c : q)
            if (!(c.x >= 0 && c.x <= W - 1 && c.y >= 0 && c.y <= H - 1)) inFrame = false;
        if (!inFrame) continue;
        bool duplicate = false;
        // Corners are compared index by index, within 4 pixels for a shortest side of 1000.
        // Candidates that fail the evidence stay in accepted too, so near copies of them are not
        // measured again.
        for (auto const& o : accepted) {
            bool same = true;
            for (int k = 0; k < 4 && same; ++k)
                if (!(std::hypot(q[k].x - o[k].x, q[k].y - o[k].y) < 0.004 * m)) same = false;
            if (same) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        accepted.push_back(q);
        ql_notch::Evidence ev = ql_notch::evidence(prepared, q);
        if (ev.ok) {
            notched.push_back(q);
            evidences.push_back(std::move(ev));
        }
    }
    if (notched.empty()) return std::nullopt;
    std::vector<size_t> order(notched.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto weakest = [&](size_t i) {
        return *std::min_element(evidences[i].edgeSupport.begin(), evidences[i].edgeSupport.end());
    };
    // Ranks by the weakest side; the stable sort keeps the detectors' order on ties.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weakest(a) > weakest(b); });
    Quad const& best = notched[order[0]];
    double d = 0.01 * ql_notch::shortestSideOf(best);
    for (auto const& q : notched) {
        double far = 0;
        for (int k = 0; k < 4; ++k) far = std::max(far, dist(q[k], best[k]));
        // One notched candidate with a corner more than 1% of the best one's shortest side away
        // makes the result ambiguous, so nothing is returned.
        if (far > d) return std::nullopt;
    }
    CR none;
    none.note = "This edge recovery does not estimate corner radius.";
    J agreement = J::object();
    agreement.set("agree", false);
    J out = J::object();
    out.set("corners", quadJ(best))
        .set("method", "notch-edge")
        .set("score", 0)
        .set("edge_refined", true)
        .set("corner_radius", none.json())
        .set("agreement", std::move(agreement))
        .set("abstained", false)
        .set("rejected", J::array())
        .set("work_scale", round4(workScale))
        .set("recovery", "visible-notch");
    return out;
}

}  // namespace ql
