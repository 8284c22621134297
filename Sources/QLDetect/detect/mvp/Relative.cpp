/*
 * Scores each candidate quad by what lies along its sides and by its nesting with others. Grey and
 * colour samples on lines parallel to each side become eight values. The list is then searched for
 * the closest larger and the closest smaller nested quad, and the strip towards each adds six
 * more, so that 8 + 6 + 6 = 20 values precede the linear score. Corners have to be aligned before
 * two quads are compared side by side. The passes share the list but write only their own
 * candidate's features and score.
 */
#include "detect/mvp/Relative.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "detect/mvp/Passes.hpp"
#include "detect/mvp/Features.hpp"

namespace ql_mvp {

namespace {

double norm(Point p) { return std::hypot(p.x, p.y); }

double mean4(std::array<double, 4> const& v) { return (((v[0] + v[1]) + v[2]) + v[3]) / 4; }

int sign(double v) { return (v > 0) - (v < 0); }

}  // namespace

// Tries all eight corner orders that keep neighbours adjacent, four rotations and four reversed
// ones, and keeps the one with the least summed corner distance. On a tie the earlier order wins,
// so rotations go before reversals.
Quad aligned(Quad const& a, Quad const& b) {
    Quad best{};
    double bestCost = 1e20;
    auto consider = [&](Quad const& r) {
        double cost = 0;
        for (int k = 0; k < 4; ++k) cost += norm(r[k] - a[k]);
        if (cost < bestCost) {
            bestCost = cost;
            best = r;
        }
    };
    for (int m = 0; m < 4; ++m) {
        Quad r;
        for (int k = 0; k < 4; ++k) r[k] = b[(k + m) % 4];
        consider(r);
    }
    for (int m = 3; m >= 0; --m) {
        Quad r;
        // m - k can be negative and C++ keeps the sign in a remainder: for m = 0, k = 1 it is -1,
        // which the added 4 turns into corner 3.
        for (int k = 0; k < 4; ++k) r[k] = b[((m - k) % 4 + 4) % 4];
        consider(r);
    }
    return best;
}

std::array<double, 8> profiles(cv::Mat const& photo, Quad const& quad) {
    std::array<double, 4> s = sideLengths(quad);
    // Distance between sample rows: 0.5% of the shortest side, held within 1 to 5 pixels. A side
    // of 600 gives 3, so the rows reach 9 pixels to either side.
    double h = std::max(std::min(*std::min_element(s.begin(), s.end()) * 0.005, 5.0), 1.0);
    Point C = centre(quad);
    std::array<double, 4> coverage, contrast, darkness, neutrality, polarity, position;
    std::vector<Point> pts(7 * 56);
    for (int side = 0; side < 4; ++side) {
        Point P = quad[side], Q = quad[(side + 1) % 4];
        Point n = inwardNormal(P, Q, C);
        // Row e is stored at e + 3. The normal points inwards, so negative rows lie outside the
        // quad and row 0 on its side.
        for (int e = -3; e <= 3; ++e)
            for (int w = 0; w < 56; ++w) {
                double u = w * 0.72 / 55 + 0.14;
                pts[(e + 3) * 56 + w] = P + (Q - P) * u + n * (e * h);
            }
        std::vector<std::array<double, 3>> c = colorSample(photo, pts);
        auto G = [&](int e, int w) { return grey(c[(e + 3) * 56 + w]); };
        int covered = 0, dark = 0, neutral = 0, signs = 0;
        std::vector<double> step(56);
        for (int w = 0; w < 56; ++w) {
            // Positive when the inside is brighter than the outside. Its size feeds coverage and
            // contrast, its sign the polarity, where mixed signs cancel out.
            double D = G(1, w) - G(-1, w);
            step[w] = std::abs(D);
            if (step[w] > 0.025) ++covered;
            if (G(-1, w) < 0.25) ++dark;
            if (chroma(c[2 * 56 + w]) < 0.13) ++neutral;
            signs += sign(D);
        }
        coverage[side] = covered / 56.0;
        contrast[side] = median(step);
        darkness[side] = dark / 56.0;
        neutrality[side] = neutral / 56.0;
        polarity[side] = signs / 56.0;
        int strongest = 0;
        double strongestValue = -1;
        std::vector<double> pair(56);
        // Pair k compares rows k - 3 and k - 2, so its middle lies k - 2.5 steps from the side. On
        // equal medians the outermost pair wins.
        for (int k = 0; k < 6; ++k) {
            for (int w = 0; w < 56; ++w) pair[w] = std::abs(G(k - 2, w) - G(k - 3, w));
            double m = median(pair);
            if (m > strongestValue) {
                strongestValue = m;
                strongest = k;
            }
        }
        // Distance of the strongest step from the side: 0.5 / 3 = 0.17 for the pairs touching row
        // 0, up to 2.5 / 3 = 0.83 for the outermost ones.
        position[side] = std::abs(strongest - 2.5) / 3;
    }
    // The order is fixed by the weight table, which is indexed by position. The minima expose a
    // single weak side that the means would hide.
    return {*std::min_element(coverage.begin(), coverage.end()), mean4(coverage),
            *std::min_element(contrast.begin(), contrast.end()), mean4(contrast),
            mean4(darkness), mean4(neutrality), mean4(polarity), mean4(position)};
}

std::array<double, 5> bandFeatures(cv::Mat const& photo, Quad const& inner, Quad const& outer) {
    Quad O = aligned(inner, outer);
    std::array<double, 4> darkness, neutrality, smoothness, brightness, width;
    std::vector<Point> pts(48);
    for (int side = 0; side < 4; ++side) {
        Point I0 = inner[side], I1 = inner[(side + 1) % 4], O0 = O[side], O1 = O[(side + 1) % 4];
        double widthSum = 0;
        for (int j = 0; j < 48; ++j) {
            double u = j * 0.7 / 47 + 0.15;
            Point A = I0 + (I1 - I0) * u, B = O0 + (O1 - O0) * u;
            // Colour is sampled halfway between the two quads, over the middle 70% of the side.
            pts[j] = (A + B) * 0.5;
            widthSum += norm(A - B);
        }
        std::vector<std::array<double, 3>> c = colorSample(photo, pts);
        std::vector<double> y(48), steps(47);
        int dark = 0, neutral = 0;
        for (int j = 0; j < 48; ++j) {
            y[j] = grey(c[j]);
            if (y[j] < 0.25) ++dark;
            if (chroma(c[j]) < 0.13) ++neutral;
        }
        for (int j = 0; j < 47; ++j) steps[j] = std::abs(y[j + 1] - y[j]);
        darkness[side] = dark / 48.0;
        neutrality[side] = neutral / 48.0;
        smoothness[side] = median(steps) < 0.035 ? 1 : 0;
        brightness[side] = -median(y);
        width[side] = widthSum / 48;
    }
    double wMean = mean4(width);
    double v = 0;
    for (double w : width) v += (w - wMean) * (w - wMean);
    v *= 0.25;
    // The last value is the relative spread of the four widths. Widths 10, 10, 10 and 14 give a
    // mean of 11, a variance of 3 and 1.73 / 12 = 0.14. The added 1 avoids a division by zero when
    // the quads coincide.
    return {mean4(darkness), mean4(neutrality), mean4(smoothness), mean4(brightness), std::sqrt(v) / (wMean + 1)};
}

double learnedScore(std::vector<double> const& f) {
    double score = kLearnedIntercept;
    for (int j = 0; j < 54; ++j) {
        // Limiting each standardised feature to ±6 stops one extreme value from outweighing the
        // rest. The vector must hold at least 54 entries.
        double z = std::clamp((f[j] - boundaryMean[j]) / boundaryScale[j], -6.0, 6.0);
        score += z * boundaryWeights[j];
    }
    return score;
}

namespace {

// Corresponding sides of the two quads differ in direction by at most 8 degrees.
bool parallelSides(Quad const& S, Quad const& M) {
    double greatest = 0;
    for (int k = 0; k < 4; ++k) {
        Point a = S[(k + 1) % 4] - S[k], b = M[(k + 1) % 4] - M[k];
        // The absolute value treats opposite directions as parallel. Limiting the cosine to 1
        // keeps rounding from pushing acos into NaN.
        double c = std::abs(a.x * b.x + a.y * b.y) / (norm(a) * norm(b));
        greatest = std::max(greatest, std::acos(std::min(std::max(c, -1.0), 1.0)) * 180 / CV_PI);
    }
    return greatest <= 8;
}

}  // namespace

void relative(cv::Mat const& photo, std::vector<Candidate>& all) {
    std::vector<double> areas(all.size());
    for (size_t i = 0; i < all.size(); ++i) areas[i] = area(all[i].quad);
    // Each candidate's new values depend only on the quads and areas of the list, so the
    // candidates are independent passes.
    forEachPass(all.size(), [&](size_t i) {
        std::array<double, 8> R = profiles(photo, all[i].quad);
        long outer = -1, inner = -1;
        double outerGap = 1e20, innerGap = 1e20;
        for (size_t j = 0; j < all.size(); ++j) {
            if (j == i) continue;
            double ratio = std::min(areas[i], areas[j]) / std::max(areas[i], areas[j]);
            // Areas 80000 and 100000 give 0.8 and qualify; near-duplicates and much smaller quads
            // don't. Written as a negation, the test also skips the NaN of two zero areas.
            if (!(0.6 < ratio && ratio < 0.99)) continue;
            bool iSmaller = areas[i] < areas[j];
            Quad const& S = iSmaller ? all[i].quad : all[j].quad;
            Quad const& L = iSmaller ? all[j].quad : all[i].quad;
            Quad M = aligned(S, L);
            if (!encloses(M, S) || !parallelSides(S, M)) continue;
            double gap = std::abs(areas[i] - areas[j]);
            if (iSmaller) {
                if (gap < outerGap) outerGap = gap, outer = static_cast<long>(j);
            } else if (gap < innerGap) {
                innerGap = gap, inner = static_cast<long>(j);
            }
        }
        std::vector<double>& f = all[i].features;
        f.insert(f.end(), R.begin(), R.end());
        auto block = [&](long partner, bool partnerOutside) {
            if (partner < 0) {
                // Zeros hold the place of a missing partner, so later features keep their index;
                // the leading 1 below marks a real one.
                f.insert(f.end(), 6, 0.0);
                return;
            }
            Quad const& other = all[static_cast<size_t>(partner)].quad;
            std::array<double, 5> b =
                partnerOutside ? bandFeatures(photo, all[i].quad, other) : bandFeatures(photo, other, all[i].quad);
            f.push_back(1);
            f.insert(f.end(), b.begin(), b.end());
        };
        block(outer, true);
        block(inner, false);
        all[i].score = learnedScore(f);
    });
}

}  // namespace ql_mvp
