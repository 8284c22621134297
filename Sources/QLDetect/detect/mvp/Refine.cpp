/*
 * Moves a candidate quad onto image edges in two independent ways. The coarse way warps the
 * blurred photo so that the quad fills a square view, picks up to three positions per side from
 * median gradient profiles and maps combinations of them back to the photo. The fine way samples
 * full-resolution gradients along shifted and slightly tilted copies of each side, accepts one
 * line per side and intersects neighbouring lines into corners. Medians make a short bright streak
 * count for little: an edge has to run along about half of the sampled length.
 */
#include "detect/mvp/Refine.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace ql_mvp {

namespace {

int const kView = 320;

struct Entry {
    int position;
    double value;
};

// The border entry and up to two peaks of one side's profile, at least 3 positions apart.
std::vector<Entry> edgePositions(std::vector<double> const& prof, int border, int from, int to) {
    // The range must leave one entry free at both ends of the profile, because j - 1 and j + 1 are
    // read. A flat top yields several peaks, which the distance test below thins out.
    std::vector<int> peaks;
    for (int j = from; j <= to; ++j)
        if (prof[j] >= prof[j - 1] && prof[j] > 1.5 && prof[j] >= prof[j + 1]) peaks.push_back(j);
    std::stable_sort(peaks.begin(), peaks.end(), [&](int a, int b) { return prof[a] > prof[b]; });
    // The border entry means "leave this side where it is" and costs nothing, so a side without
    // peaks still takes part in the combinations.
    std::vector<Entry> list{{border, 0.0}};
    for (int j : peaks) {
        if (list.size() >= 3) break;
        // The border entry counts as a neighbour too: with border 0 a peak at 2 is dropped and the
        // first usable one is at 3.
        bool near = false;
        for (auto const& e : list)
            if (e.position >= j - 2 && e.position <= j + 2) near = true;
        if (!near) list.push_back({j, prof[j]});
    }
    return list;
}

}  // namespace

std::vector<Quad> coarse(Prepared const& prepared, Quad const& quad) {
    Quad q;
    for (int k = 0; k < 4; ++k) q[k] = quad[k] * prepared.scale;
    cv::Mat H;
    cv::Mat V = rectified(prepared.blurred, q, kView, kView, &H);
    cv::Mat Gx, Gy;
    cv::Sobel(V, Gx, CV_32F, 1, 0, 3, 1, 0);
    cv::Sobel(V, Gy, CV_32F, 0, 1, 3, 1, 0);
    // The 3 × 3 Sobel weights add up to 8 per grey level of slope, so this gives grey levels per
    // pixel, the unit of the 1.5 threshold in edgePositions.
    Gx = cv::abs(Gx) / 8;
    Gy = cv::abs(Gy) / 8;

    // Rows for the top and bottom sides, columns for the right and left, over the middle of the view.
    std::vector<double> rows(kView), cols(kView), values(243);
    for (int p = 0; p < kView; ++p) {
        for (int i = 38; i <= 280; ++i) values[i - 38] = Gy.at<float>(p, i);
        rows[p] = median(values);
        for (int i = 38; i <= 280; ++i) values[i - 38] = Gx.at<float>(i, p);
        cols[p] = median(values);
    }
    // The two ranges mirror each other: 319 - 56 = 263 and 319 - 2 = 317. A side can therefore
    // move inwards only, by at most 56 view pixels.
    std::vector<Entry> top = edgePositions(rows, 0, 2, 56);
    std::vector<Entry> right = edgePositions(cols, kView - 1, 263, 317);
    std::vector<Entry> bottom = edgePositions(rows, kView - 1, 263, 317);
    std::vector<Entry> left = edgePositions(cols, 0, 2, 56);

    cv::Mat inverse = H.inv(cv::DECOMP_LU);
    std::vector<std::pair<double, Quad>> proposals;
    for (auto const& T : top)
        for (auto const& R : right)
            for (auto const& B : bottom)
                for (auto const& F : left) {
                    // With all four sides at the border the result would be the input quad again.
                    // If no side has a peak, the returned list is empty.
                    if (T.position == 0 && F.position == 0 && R.position == kView - 1 && B.position == kView - 1)
                        continue;
                    std::vector<cv::Point2d> rect{{double(F.position), double(T.position)},
                                                  {double(R.position), double(T.position)},
                                                  {double(R.position), double(B.position)},
                                                  {double(F.position), double(B.position)}};
                    std::vector<cv::Point2d> back;
                    cv::perspectiveTransform(rect, back, inverse);
                    Quad p;
                    for (int k = 0; k < 4; ++k) p[k] = Point(back[k].x / prepared.scale, back[k].y / prepared.scale);
                    // Total inward movement in view pixels, which costs 0.03 each. A top edge of
                    // strength 6 at row 10, with the other sides at the border, scores 6 - 0.3 =
                    // 5.7.
                    int shift = T.position + F.position + (kView - 1 - R.position) + (kView - 1 - B.position);
                    double score = std::fma(-0.03, shift, ((T.value + R.value) + B.value) + F.value);
                    proposals.emplace_back(score, p);
                }
    std::stable_sort(proposals.begin(), proposals.end(),
                     [](auto const& a, auto const& b) { return a.first > b.first; });
    std::vector<Quad> out;
    for (size_t i = 0; i < proposals.size() && i < 10; ++i) out.push_back(proposals[i].second);
    return out;
}

FineDerivatives::FineDerivatives(cv::Mat const& photo) {
    cv::Mat blurred;
    blurredGradients(photo, blurred, gx, gy);
}

// A shortest side of 600 pixels gives 9; 100 gives 2, raised to 4; 2000 gives 30, cut to 18.
int fineHalfRange(double shortest) {
    return std::min(std::max(static_cast<int>(std::rint(shortest * 0.015)), 4), 18);
}

namespace {

// One trial line of a side: median gradient across it, shift along the normal in pixels, tilt as a
// tangent, share of samples with a gradient of at least 8, and share having the commoner sign.
struct Peak {
    double strength, offset, slope, support, polarity;
    // Comparing all five fields leaves no ties between different peaks, so the unstable std::sort
    // still gives a repeatable winner.
    auto key() const { return std::tie(strength, offset, slope, support, polarity); }
};

struct Line {
    Point p, u;
};

double cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }

// The side's accepted line, or nothing when its edge is missing, weak or ambiguous.
std::optional<Line> sideLine(FineDerivatives const& der, Point P, Point Q, int d, double W, double H) {
    double L = std::hypot(Q.x - P.x, Q.y - P.y);
    Point t = (Q - P) / L;
    Point n(-t.y, t.x);
    Point M = (P + Q) * 0.5;
    std::vector<Peak> peaks;
    std::vector<Point> pts;
    std::vector<double> E(96);
    // Eleven tilts from -1.25 to 1.25 degrees, 0.25 apart; a = 5 is the untilted side.
    for (int a = 0; a <= 10; ++a) {
        double theta = (a * 2.5 / 10 - 1.25) * CV_PI / 180;
        double tau = std::tan(theta);
        pts.clear();
        std::vector<double> offsets;
        for (double o = -d; o <= d + 0.1; o += 0.5) {
            offsets.push_back(o);
            for (int i = 0; i < 96; ++i) {
                // Samples cover the middle 80% of the side, which keeps the neighbouring sides'
                // edges near the corners out of the median.
                double sigma = L * (i * 0.8 / 95 - 0.4);
                pts.push_back(M + t * sigma + n * (tau * sigma + o));
            }
        }
        // One sample too close to the photo's border discards this tilt at every offset.
        bool inside = true;
        for (auto const& p : pts) {
            float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
            if (x < 2 || y < 2 || x > W - 3 || y > H - 3) {
                inside = false;
                break;
            }
        }
        if (!inside) continue;
        std::vector<double> sx = sample(der.gx, pts), sy = sample(der.gy, pts);
        double norm = std::sqrt(1 + tau * tau);
        Point nt((n.x - tau * t.x) / norm, (n.y - tau * t.y) / norm);
        for (size_t k = 0; k < offsets.size(); ++k) {
            int strong = 0, pos = 0, neg = 0;
            for (int i = 0; i < 96; ++i) {
                double e = sx[k * 96 + i] * nt.x + sy[k * 96 + i] * nt.y;
                if (std::abs(e) >= 8) ++strong;
                if (e > 0) ++pos;
                if (e < 0) ++neg;
                E[i] = std::abs(e);
            }
            peaks.push_back({median(E), offsets[k], tau, strong / 96.0, std::max(pos, neg) / 96.0});
        }
    }
    if (peaks.empty()) return std::nullopt;
    std::sort(peaks.begin(), peaks.end(), [](Peak const& x, Peak const& y) { return x.key() > y.key(); });
    Peak const& best = peaks.front();
    // Strongest line at least 4 pixels from the best; nearer ones may belong to the same edge.
    // With a best of 20, a rival of 16 exceeds 15.6 and the side is rejected as ambiguous.
    double competitor = 0;
    for (auto const& p : peaks)
        if (std::abs(p.offset - best.offset) >= 4) competitor = std::max(competitor, p.strength);
    if (!(best.strength >= 8 && best.support >= 0.7 && best.polarity >= 0.8 && competitor < 0.78 * best.strength &&
          std::abs(best.offset) < d - 1))
        return std::nullopt;
    // If neither shift nor tilt moves the sampled stretch by more than 2.5 pixels, the original
    // side is kept exactly.
    if (std::abs(best.offset) + 0.4 * L * std::abs(best.slope) <= 2.5) return Line{M, t};
    double norm = std::sqrt(1 + best.slope * best.slope);
    return Line{M + n * best.offset, (t + n * best.slope) / norm};
}

}  // namespace

std::optional<Quad> fine(cv::Mat const& photo, Quad const& quad, FineDerivatives const* derivatives) {
    int W = photo.cols, H = photo.rows;
    if (!valid(quad, W, H)) return std::nullopt;
    std::optional<FineDerivatives> own;
    if (!derivatives) derivatives = &own.emplace(photo);
    int d = fineHalfRange(shortestSide(quad));
    std::array<Line, 4> lines;
    for (int s = 0; s < 4; ++s) {
        auto line = sideLine(*derivatives, quad[s], quad[(s + 1) % 4], d, W, H);
        if (!line) return std::nullopt;
        lines[s] = *line;
    }
    Quad out;
    for (int k = 0; k < 4; ++k) {
        // Corner k joins side k - 1 and side k, so corner 0 comes from sides 3 and 0.
        Line const& a = lines[(k + 3) % 4];
        Line const& b = lines[k];
        double c = cross(a.u, b.u);
        // Both directions are unit vectors, so c is the sine of their angle; below about 2.9
        // degrees the intersection would be unstable.
        if (std::abs(c) < 0.05) return std::nullopt;
        double lambda = cross(b.p - a.p, b.u) / c;
        out[k] = a.p + a.u * lambda;
    }
    if (!valid(out, W, H)) return std::nullopt;
    double moved = 0;
    for (int k = 0; k < 4; ++k) moved = std::max(moved, std::hypot(out[k].x - quad[k].x, out[k].y - quad[k].y));
    // A quad that hardly moved is reported as nothing, as is one with a corner that went further
    // than 2.5 search half-ranges.
    if (!(moved >= 0.05 && moved <= 2.5 * d)) return std::nullopt;
    return out;
}

}  // namespace ql_mvp
