/*
 * Turns the line-segment model's output into scored quads. Segments vote in a grid of distance and
 * angle, those around each peak merge into one longer segment, and crossings of merged segments
 * become corners sorted by position. Closed chains of four corners that share segments become
 * quads, best first. Each stage refers to the one before it by index, so segments and merged must
 * keep their order once filled. Everything is in the model's 256 × 256 grid until the quads are
 * written.
 */
#include "detect/mvp/ModelQuads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace ql_mvp {

namespace {

int const kRows = 513, kCols = 181, kCells = kRows * kCols;

double degrees(double radians) { return radians * 180 / CV_PI; }

// A crossing, with the indices in merged of the two segments that form it.
struct Corner {
    double x, y;
    int32_t first, second;
};

// Sharing a merged segment means that one side can run from corner to corner.
bool linked(Corner const& a, Corner const& b) {
    return a.first == b.first || a.first == b.second || a.second == b.first || a.second == b.second;
}

// The segments' direction at the corner, from it towards the segment's midpoint, in 0..360.
double bearing(Segment const& s, double X, double Y) {
    // Image y grows downwards, so 0 points right, 90 down, 180 left and 270 up. kindOf depends on
    // this.
    double a = degrees(std::atan2((s.y1 + s.y2) * 0.5 - Y, (s.x1 + s.x2) * 0.5 - X));
    return a < 0 ? a + 360 : a;
}

// Accepts a crossing near one end of the segment. For a length of 100, a crossing 20 beyond the
// end passes and 30 beyond fails, while one 40 inside the end still passes.
bool reaches(Segment const& s, double X, double Y) {
    double L = std::hypot(s.x1 - s.x2, s.y1 - s.y2);
    double d1 = std::hypot(X - s.x1, Y - s.y1), d2 = std::hypot(X - s.x2, Y - s.y2);
    double near = std::min(d1, d2), far = std::max(d1, d2);
    return (far >= L && near <= 0.28 * L) || (far <= L && near <= 0.45 * L);
}

// Takes the two bearings in ascending order: 0 is top left (sides going right and down), 1 top
// right, 2 bottom right, 3 bottom left. The tests from 315 up catch a right-going side that tilts
// upwards: 80 and 350 are still a top left corner. The ranges touch at their limits, so the order
// of the tests decides there.
int kindOf(double lo, double hi) {
    if ((0 <= lo && lo <= 45 && 45 <= hi && hi <= 120) || (hi >= 315 && 45 <= lo && lo <= 120)) return 0;
    if (45 <= lo && lo <= 125 && 125 <= hi && hi <= 225) return 1;
    if (125 <= lo && lo <= 225 && 225 <= hi && hi <= 315) return 2;
    if ((0 <= lo && lo <= 45 && 225 <= hi && hi <= 315) || (hi >= 315 && 225 <= lo && lo <= 315)) return 3;
    return -1;
}

}  // namespace

std::vector<ModelQuad> modelQuads(int32_t const* points, float const* scores, float const* lineMap, int width,
                                  int height, std::function<void()> const& check) {
    // 1. Segments, with each cell's segment list.
    std::vector<Segment> segments;
    std::vector<std::vector<int32_t>> cellSegments(kCells);
    for (int i = 0; i < 200; ++i) {
        // Points are row and column pairs. They index lineMap below, so any pair off the grid has
        // to be dropped first.
        int32_t r = points[2 * i], c = points[2 * i + 1];
        if (r < 0 || r > 255 || c < 0 || c > 255) continue;
        double score = scores[i];
        // A NaN passes every "at most" test; only finite values within range may vote.
        if (!std::isfinite(score) || !(score > 0.06)) continue;
        // Four floats per cell: the x and y offsets from the cell to one end of the segment, then
        // to the other.
        float const* m = lineMap + (static_cast<size_t>(r) * 256 + static_cast<size_t>(c)) * 4;
        if (!std::isfinite(m[0]) || !std::isfinite(m[1]) || !std::isfinite(m[2]) || !std::isfinite(m[3])) continue;
        float length = std::hypot(m[0] - m[2], m[1] - m[3]);
        if (!std::isfinite(length) || !(length > 20)) continue;
        double x1 = c + static_cast<double>(m[0]), y1 = r + static_cast<double>(m[1]);
        double x2 = c + static_cast<double>(m[2]), y2 = r + static_cast<double>(m[3]);
        double dx = x1 - x2, dy = y1 - y2;
        // The distance of the segment's infinite line from the grid's origin. Together with the
        // angle it brings pieces of one broken line into the same or neighbouring cells.
        double rho = std::abs(dy * x1 - dx * y1) / std::sqrt(dx * dx + dy * dy + 1e-10);
        double theta = degrees(std::atan2(dx, dy));
        // Folds opposite directions together, so which end comes first does not matter for a
        // slanted line. Below 90 the line falls to the right, above 90 it rises.
        if (theta < 0) theta += 180;
        if (!std::isfinite(rho) || !std::isfinite(theta)) continue;
        // A cell spans one pixel of distance and two degrees: a distance of 100.7 at 91 degrees
        // goes to row 100, column 45, which is cell 18145.
        double d = std::floor(rho), t = std::floor(theta * 0.5);
        if (!(d >= 0 && d <= 512 && t >= 0 && t <= 180)) continue;
        int cell = static_cast<int>(d) * kCols + static_cast<int>(t);
        // The size before the push is the index the segment is about to get, so this line must
        // stay ahead of the next.
        cellSegments[cell].push_back(static_cast<int32_t>(segments.size()));
        segments.push_back({x1, y1, x2, y2, theta});
    }
    if (segments.empty()) return {};

    // 3, 4. Votes and peaks over the vote grid.
    std::vector<int32_t> votes(kCells, 0), firstIndex(kCells, -1), peak(kCells, 0), order(kCells);
    for (int cell = 0; cell < kCells; ++cell) {
        if (cellSegments[cell].empty()) continue;
        votes[cell] = static_cast<int32_t>(cellSegments[cell].size());
        firstIndex[cell] = cellSegments[cell].front();
    }
    for (int d = 0; d < kRows; ++d)
        for (int t = 0; t < kCols; ++t) {
            int32_t m = 0;
            for (int dd = std::max(d - 2, 0); dd <= std::min(d + 2, kRows - 1); ++dd)
                for (int tt = std::max(t - 2, 0); tt <= std::min(t + 2, kCols - 1); ++tt)
                    m = std::max(m, votes[dd * kCols + tt]);
            int32_t v = votes[d * kCols + t];
            // A cell is a peak when nothing in its 5 × 5 surroundings has more votes. Equal
            // neighbours all stay peaks, so one line can give several merged segments.
            peak[d * kCols + t] = v == m ? v : 0;
        }

    // 5. Merged segments around the strongest peaks.
    std::iota(order.begin(), order.end(), 0);
    // Stable, so peaks with equal votes keep their cell order and the same input gives the same
    // quads. Only the first 200 are used.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return peak[a] > peak[b]; });
    std::vector<Segment> merged;
    for (int k = 0; k < 200; ++k) {
        int cell = order[k];
        if (firstIndex[cell] < 0 || peak[cell] == 0) continue;
        int d = cell / kCols, t = cell % kCols;
        std::vector<int32_t> group;
        for (int dd = -2; dd <= 2; ++dd)
            for (int tt = -2; tt <= 2; ++tt) {
                int row = d + dd, col = t + tt;
                if (row < 0) row += kRows;
                if (row > kRows - 1) continue;
                if (col < 0) col += kCols;
                if (col > kCols - 1) continue;
                int neighbour = row * kCols + col;
                if (firstIndex[neighbour] < 0) continue;
                group.insert(group.end(), cellSegments[neighbour].begin(), cellSegments[neighbour].end());
            }
        if (group.empty()) continue;
        // The merged segment spans the box around the whole group, which bridges gaps: pieces
        // covering x 10..60 and 80..140 become one from 10 to 140.
        double xmin = 1e20, ymin = 1e20, xmax = -1e20, ymax = -1e20;
        for (int32_t i : group) {
            Segment const& s = segments[i];
            xmin = std::min({xmin, s.x1, s.x2});
            ymin = std::min({ymin, s.y1, s.y2});
            xmax = std::max({xmax, s.x1, s.x2});
            ymax = std::max({ymax, s.y1, s.y2});
        }
        // A box has two diagonals; the angle of the first segment in the peak's cell picks the one
        // that slopes the right way.
        if (segments[firstIndex[cell]].angle < 90) merged.push_back({xmin, ymin, xmax, ymax, 0});
        else merged.push_back({xmin, ymax, xmax, ymin, 0});
    }
    if (merged.empty()) return {};

    // 7. Corners where two merged segments meet at a plausible angle near their ends.
    std::array<std::vector<Corner>, 4> corners;
    for (size_t j = 0; j < merged.size(); ++j)
        for (size_t k = j + 1; k < merged.size(); ++k) {
            Segment const& a = merged[j];
            Segment const& b = merged[k];
            double dxj = a.x1 - a.x2, dyj = a.y1 - a.y2, cj = dyj * a.x1 - dxj * a.y1;
            double dxk = b.x1 - b.x2, dyk = b.y1 - b.y2, ck = dyk * b.x1 - dxk * b.y1;
            // Crosses the two infinite lines. The tiny term avoids a division by zero for parallel
            // ones, whose crossing then lies very far off or is not finite and is dropped below.
            double D = (dxj * dyk - dyj * dxk) + 1e-10;
            double X = (dxj * ck - cj * dxk) / D, Y = (dyj * ck - cj * dyk) / D;
            if (!std::isfinite(X) || std::abs(Y) > 1e8 || !std::isfinite(Y) || std::abs(X) > 1e8) continue;
            // The bearings and the distance tests below use the truncated corner, the same one the
            // quad is built from.
            X = std::trunc(X);
            Y = std::trunc(Y);
            double aj = bearing(a, X, Y), ak = bearing(b, X, Y);
            double diff = std::abs(aj - ak);
            // Takes the shorter way round: bearings of 350 and 80 differ by 270, which becomes 90.
            if (diff > 180) diff = 360 - diff;
            if (!(60 < diff && diff < 120)) continue;
            if (!reaches(a, X, Y) || !reaches(b, X, Y)) continue;
            int kind = kindOf(std::min(aj, ak), std::max(aj, ak));
            if (kind < 0) continue;
            corners[kind].push_back({X, Y, static_cast<int32_t>(j), static_cast<int32_t>(k)});
        }

    // 8. Closed chains TL → TR → BR → BL → TL. Each level only descends into corners linked to the
    // previous one, which visits the chains of the full nested walk in the same order.
    auto links = [&](std::vector<Corner> const& from, std::vector<Corner> const& to) {
        std::vector<std::vector<size_t>> out(from.size());
        for (size_t i = 0; i < from.size(); ++i)
            for (size_t k = 0; k < to.size(); ++k)
                if (linked(from[i], to[k])) out[i].push_back(k);
        return out;
    };
    auto next1 = links(corners[0], corners[1]), next2 = links(corners[1], corners[2]);
    auto next3 = links(corners[2], corners[3]);
    std::vector<ModelQuad> quads;
    for (size_t i0 = 0; i0 < corners[0].size(); ++i0) {
        Corner const& c0 = corners[0][i0];
        // The number of chains can grow with the product of the corner lists. check is called at
        // the two outer levels, and an exception thrown from it ends the walk.
        if (check) check();
        for (size_t i1 : next1[i0]) {
            Corner const& c1 = corners[1][i1];
            if (check) check();
            for (size_t i2 : next2[i1]) {
                Corner const& c2 = corners[2][i2];
                for (size_t i3 : next3[i2]) {
                    Corner const& c3 = corners[3][i3];
                    // The lists cover the first three links only; this closes the ring.
                    if (!linked(c3, c0)) continue;
                    std::array<Corner const*, 4> chain{&c0, &c1, &c2, &c3};
                    std::array<double, 4> alpha;
                    bool dropped = false;
                    for (int i = 0; i < 4 && !dropped; ++i) {
                        Corner const& p = *chain[(i + 3) % 4];
                        Corner const& c = *chain[i];
                        Corner const& n = *chain[(i + 1) % 4];
                        double ux = p.x - c.x, uy = p.y - c.y, vx = n.x - c.x, vy = n.y - c.y;
                        double cosine = (ux * vx + uy * vy) /
                                        ((std::hypot(ux, uy) + 1e-10) * (std::hypot(vx, vy) + 1e-10));
                        // Rounding can push the cosine of a flat angle just past 1, where acos
                        // gives NaN. Zero angles go too, since the angles divide each other in the
                        // score.
                        if (std::abs(cosine) > 1) dropped = true;
                        else alpha[i] = degrees(std::acos(cosine));
                        if (!dropped && alpha[i] == 0) dropped = true;
                    }
                    if (dropped) continue;
                    double shoelace = 0;
                    for (int i = 0; i < 4; ++i)
                        shoelace += chain[i]->x * chain[(i + 1) % 4]->y - chain[(i + 1) % 4]->x * chain[i]->y;
                    double mx = (((c0.x + c1.x) + c2.x) + c3.x) / 4, my = (((c0.y + c1.y) + c2.y) + c3.y) / 4;
                    double r = std::hypot(mx - 128, my - 128);
                    // 1 when opposite angles are equal, as in a parallelogram; a pair of 80 and
                    // 100 contributes 0.8 to the average.
                    double angleTerm = (std::min(alpha[0] / alpha[2], alpha[2] / alpha[0]) +
                                        std::min(alpha[1] / alpha[3], alpha[3] / alpha[1])) *
                                       0.5;
                    // The shoelace sum is twice the area, so this is 1.86 times the quad's share
                    // of the grid.
                    double areaTerm = std::abs(shoelace) * 1.86 * 0.5 / 65536;
                    // A centred parallelogram over half the grid scores 1.95 + 0.93 = 2.88. The
                    // distance penalty reaches 0.14 when the centre sits on a corner of the grid.
                    double score = std::fma(angleTerm, 1.95, areaTerm) - 0.14 * r / 181.01933598375615;
                    ModelQuad mq;
                    // Only here do the corners go from the grid to the width × height image,
                    // truncated to whole pixels: x = 100 at a width of 1024 becomes 400. The score
                    // does not depend on the image's shape.
                    for (int i = 0; i < 4; ++i)
                        mq.quad[i] = Point(std::trunc(chain[i]->x * width / 256), std::trunc(chain[i]->y * height / 256));
                    mq.score = score;
                    quads.push_back(mq);
                }
            }
        }
    }
    // Quads of equal score keep the order of the walk.
    std::stable_sort(quads.begin(), quads.end(), [](auto const& a, auto const& b) { return a.score > b.score; });
    return quads;
}

}  // namespace ql_mvp
