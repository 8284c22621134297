/*
 * Builds coverage masks for rounded rectangles by one of two routes. roundedMask clamps the
 * radius, then either measures distances to circular corners or, with smoothing, hands over to
 * squircleMask. That one traces a single corner outline, turns it into a tile and stamps the tile,
 * mirrored, into the four corners of a solid mask. The tile is made in bands on several threads:
 * polygon fill at a higher resolution, area average, rounding. Differing radii are pieced together
 * from quadrants of single-radius masks.
 */
#include "QLCore/Compositing/Masks.hpp"

#include <algorithm>
#include <cmath>

#include "QLCore/Compositing/Bands.hpp"
#include "QLCore/Compositing/HostPool.hpp"

namespace qlcore {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr int kCornerSamples = 192;
// Supersampled cells filled and reduced at once while building a corner tile (16 MiB of floats).
constexpr std::int64_t kBandCells = std::int64_t(1) << 22;

double radians(double degrees) { return degrees * kPi / 180; }

// A negative side counts as 0, and both sides are widened to size_t before they are multiplied.
std::size_t cells(std::int64_t w, std::int64_t h) {
    return std::size_t(std::max<std::int64_t>(0, w)) * std::size_t(std::max<std::int64_t>(0, h));
}

// Starts with every pixel inside; the corner code then lowers or overwrites cells.
std::vector<float> solidMask(std::int64_t w, std::int64_t h) {
    std::vector<float> mask = HostPool::take<float>(cells(w, h));
    std::fill(mask.begin(), mask.end(), 255.0f);
    return mask;
}

// Circular corners: each pixel's distance from the rectangle of the corner circles' centres,
// with a one-pixel ramp at the arc.
std::vector<float> circularMask(std::int64_t w, std::int64_t h, double r) {
    // Distance along one axis from each pixel centre to the span [r, n - r], 0 within it. For n =
    // 10 and r = 3, pixel 0 (centre 0.5) gives 2.5 and pixel 3 gives 0.
    auto dist = [r](std::int64_t n) {
        std::vector<double> d{};
        d.resize(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const double c = double(i) + 0.5;
            d[std::size_t(i)] = std::max(0.0, std::max(r - c, c - (double(n) - r)));
        }
        return d;
    };
    const std::vector<double> dx = dist(w), dy = dist(h);
    std::vector<float> out(cells(w, h));
    for (std::int64_t i = 0; i < h; ++i) {
        float* row = out.data() + std::size_t(i) * std::size_t(w);
        for (std::int64_t j = 0; j < w; ++j) {
            // Needed for radii below 0.5, where the ramp formula would give less than 255 even at
            // distance 0.
            if (dx[std::size_t(j)] == 0 && dy[std::size_t(i)] == 0) {
                row[j] = 255.0f;
                continue;
            }
            // Full up to distance r - 0.5, nothing from r + 0.5 on. With r = 3, pixel (0, 0) is
            // 3.54 away and gets 0; pixel (1, 0) is 2.92 away, so k = 0.58 and the value is 149.
            const double k = r + 0.5 - std::hypot(dx[std::size_t(j)], dy[std::size_t(i)]);
            row[j] = k < 0 ? 0.0f : float(std::round(std::min(k, 1.0) * 255));
        }
    }
    return out;
}

// Rows [row0, row0 + rows) of the even-odd fill of a polygon on a raster w wide.
std::vector<float> fillPolyRows(const std::vector<Point>& v, std::int64_t w, std::int64_t row0, std::int64_t rows) {
    std::vector<float> out(cells(w, rows), 0.0f);
    if (w <= 0 || v.empty()) return out;
    std::vector<double> xs;
    xs.reserve(v.size());
    for (std::int64_t i = 0; i < rows; ++i) {
        const double y = double(row0 + i) + 0.5;
        xs.clear();
        for (std::size_t k = 0; k < v.size(); ++k) {
            const Point& a = v[k];
            const Point& b = v[(k + 1) % v.size()];
            // The half-open test counts a vertex lying on the scan line once where the outline
            // passes through it. Horizontal and zero-length edges never match, so the division by
            // b[1] - a[1] cannot be by zero.
            if ((y >= a[1]) != (y >= b[1])) xs.push_back(a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]));
        }
        // Crossings of a closed outline come in pairs; once sorted, the inside lies between the
        // first and second, the third and fourth, and so on.
        std::sort(xs.begin(), xs.end());
        float* row = out.data() + std::size_t(i) * std::size_t(w);
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
            // The pixels whose centres lie between the two crossings, ends included: crossings at
            // 1.2 and 4.5 fill pixels 1 to 4. Clamping keeps the writes within the row when
            // vertices lie outside the raster.
            const double first = std::max(0.0, std::ceil(xs[k] - 0.5));
            const double last = std::min(double(w - 1), std::floor(xs[k + 1] - 0.5));
            for (double x = first; x <= last; ++x) row[std::int64_t(x)] = 255.0f;
        }
    }
    return out;
}

// The source spans of one axis of an area average: for each output index, the first source index
// and the overlap weights of the source indices from there on (weights ≤ 1e-9 stored as 0).
struct Spans {
    std::vector<std::int64_t> first;
    std::vector<std::size_t> offset;   // into weights, one more entry than outputs
    std::vector<double> weights;
};

// For src = 5 and dst = 2 the ratio is 2.5: output 0 takes sources 0 to 2 with weights 1, 1, 0.5,
// and output 1 takes sources 2 to 4 with 0.5, 1, 1. dst must be above 0.
Spans spans(std::int64_t src, std::int64_t dst) {
    Spans s;
    const double ratio = double(src) / double(dst);
    s.offset.push_back(0);
    for (std::int64_t i = 0; i < dst; ++i) {
        const double start = ratio * double(i), end = ratio * double(i + 1);
        const std::int64_t k0 = std::int64_t(std::floor(start));
        // The cap at src - 1 matters when rounding pushes `end` just past the source.
        const std::int64_t k1 = std::min(std::int64_t(std::ceil(end)) - 1, src - 1);
        s.first.push_back(k0);
        for (std::int64_t k = k0; k <= k1; ++k) {
            const double wgt = std::min(end, double(k + 1)) - std::max(double(k), start);
            // Tiny overlaps are stored as 0, not left out, because a weight's position in the list
            // gives its source index.
            s.weights.push_back(wgt > 1e-9 ? wgt : 0.0);
        }
        s.offset.push_back(s.weights.size());
    }
    return s;
}

}  // namespace

std::vector<float> areaDown1(const std::vector<float>& src, std::int64_t sw, std::int64_t sh, std::int64_t dw,
                             std::int64_t dh) {
    std::vector<float> out(cells(dw, dh), 0.0f);
    if (dw <= 0 || dh <= 0) return out;
    const Spans cs = spans(sw, dw), rs = spans(sh, dh);
    for (std::int64_t i = 0; i < dh; ++i) {
        for (std::int64_t j = 0; j < dw; ++j) {
            double sum = 0, wsum = 0;
            for (std::size_t a = rs.offset[i]; a < rs.offset[i + 1]; ++a) {
                const double wy = rs.weights[a];
                if (wy == 0) continue;
                const float* row = src.data() + std::size_t(rs.first[i] + std::int64_t(a - rs.offset[i])) * std::size_t(sw);
                for (std::size_t b = cs.offset[j]; b < cs.offset[j + 1]; ++b) {
                    const double wx = cs.weights[b];
                    if (wx == 0) continue;
                    sum += wy * (wx * double(row[cs.first[j] + std::int64_t(b - cs.offset[j])]));
                    wsum += wy * wx;
                }
            }
            // Dividing by the summed weights makes this an average whatever the ratio, including
            // enlargement, where the weights sum to less than 1.
            out[std::size_t(i) * std::size_t(dw) + std::size_t(j)] = wsum > 0 ? float(sum / wsum) : 0.0f;
        }
    }
    return out;
}

std::vector<float> fillPoly(const std::vector<Point>& points, std::int64_t w, std::int64_t h) {
    return fillPolyRows(points, w, 0, h);
}

// Works out a corner so that p = a + b + c + d + arc. For r = 10, s = 0.6 and ample budget: p =
// 16, arc ≈ 4.37, c ≈ 2.14, d ≈ 1.09, b ≈ 2.80, a ≈ 5.60. With s = 0, a to d vanish and arc = p =
// r, a plain quarter circle.
CornerParams cornerParams(double r, double s, double budget) {
    CornerParams cp;
    // Smoothing gives way when the corner would outgrow its budget: r = 40, s = 1 and budget 50
    // leave sp = 0.25 and p = 50.
    const double sp = std::min(budget / r - 1, s);
    cp.p = std::min(budget, (1 + s) * r);
    const double m = 90 * (1 - sp);
    cp.arc = r * std::sin(radians(m / 2)) * kSqrt2;
    cp.c = r * std::tan(radians(((90 - m) / 2) / 2)) * std::cos(radians(45 * sp));
    cp.d = cp.c * std::tan(radians(45 * sp));
    cp.b = (cp.p - cp.arc - cp.c - cp.d) / 3;
    cp.a = 2 * cp.b;
    return cp;
}

CornerOutline squircleCorner(double r, double s, double budget, int n) {
    const CornerParams cp = cornerParams(r, s, budget);
    // By the sum in cornerParams, q0 equals d + arc and q1 equals d, so the arc runs from (d, d +
    // arc) to (d + arc, d), symmetric about the diagonal.
    const double q0 = cp.p - cp.a - cp.b - cp.c;
    const double q1 = q0 - cp.arc;
    CornerOutline out;
    out.p = cp.p;
    out.points.reserve(std::size_t(std::max(0, n)) * 3);
    // Runs from 0 to 1 with both ends included, so n must be at least 2.
    auto t = [n](int i) { return double(i) / double(n - 1); };
    auto cubic = [&](Point p0, Point p1, Point p2, Point p3) {
        for (int i = 0; i < n; ++i) {
            const double u = t(i), v = 1 - u;
            const double b0 = v * v * v, b1 = 3 * u * v * v, b2 = 3 * u * u * v, b3 = u * u * u;
            out.points.push_back({b0 * p0[0] + b1 * p1[0] + b2 * p2[0] + b3 * p3[0],
                                  b0 * p0[1] + b1 * p1[1] + b2 * p2[1] + b3 * p3[1]});
        }
    };

    cubic({0, cp.p}, {0, cp.p - cp.a}, {0, cp.p - cp.a - cp.b}, {cp.d, q0});
    // At an effective smoothing of 1 the arc has no length; q0 and q1 then coincide and the two
    // cubics join directly.
    if (cp.arc > 1e-9) {
        const Point S{cp.d, q0}, E{cp.d + cp.arc, q1};
        const Point M{(S[0] + E[0]) / 2, (S[1] + E[1]) / 2};
        const double len = std::hypot(E[0] - S[0], E[1] - S[1]);
        const double nl = len == 0 ? 1 : len;
        const Point N{-(E[1] - S[1]) / nl, (E[0] - S[0]) / nl};
        // Distance from the chord's midpoint to the circle's centre. The max guards the root
        // against a slightly negative value from rounding.
        const double h = std::sqrt(std::max(0.0, r * r - (len / 2) * (len / 2)));
        const Point c1{M[0] + h * N[0], M[1] + h * N[1]}, c2{M[0] - h * N[0], M[1] - h * N[1]};
        // The arc bulges toward the outer corner, so its centre is the candidate away from it.
        const Point C = std::hypot(c2[0], c2[1]) > std::hypot(c1[0], c1[1]) ? c2 : c1;
        const double th0 = std::atan2(S[1] - C[1], S[0] - C[0]);
        // atan2 jumps by a full turn at ±180°, so the end angle is shifted until the sweep is at
        // most half a turn. Without smoothing the start can come out as 180° and the end as -90°;
        // the end becomes 270°, a quarter turn instead of three quarters.
        double th1 = std::atan2(E[1] - C[1], E[0] - C[0]);
        while (th1 - th0 > kPi) th1 -= 6.283185307179586;
        while (th1 - th0 < -kPi) th1 += 6.283185307179586;
        for (int i = 0; i < n; ++i) {
            const double th = th0 + (th1 - th0) * t(i);
            out.points.push_back({C[0] + r * std::cos(th), C[1] + r * std::sin(th)});
        }
    }
    // Mirrors the first cubic. Segments repeat their shared end points, which the fill ignores as
    // zero-length edges.
    cubic({cp.d + cp.arc, q1}, {cp.d + cp.arc + cp.c, q1 - cp.d}, {cp.d + cp.arc + cp.c + cp.b, q1 - cp.d}, {cp.p, 0});
    return out;
}

std::vector<float> cornerTile(const CornerOutline& outline, std::int64_t bandRows) {
    const std::int64_t H = std::int64_t(std::ceil(outline.p));
    if (H <= 0) return {};
    const std::int64_t S = H < 1025 ? 8 : 4;
    const std::int64_t L = H * S;

    // Vertices on supersampled pixel centres, closed around the inside of the corner.
    std::vector<Point> poly;
    poly.reserve(outline.points.size() + 3);
    for (const Point& q : outline.points)
        poly.push_back({std::round(q[0] * double(S) - 0.5) + 0.5, std::round(q[1] * double(S) - 0.5) + 0.5});
    // Half a cell past the last sampled centre at L - 0.5, so the closing edges leave the tile's
    // last row and column filled.
    const double far = double(L) + 0.5;
    poly.push_back({far, 0.5});
    poly.push_back({far, far});
    poly.push_back({0.5, far});

    // Bands run on several threads, which share the budget.
    const std::int64_t threads = bandCount(H);
    // One tile row costs S * L supersampled cells. For H = 1000 that is 8 * 8000 = 64000, so four
    // threads get 1048576 / 64000 = 16 rows each.
    if (bandRows <= 0) bandRows = std::max<std::int64_t>(1, kBandCells / threads / (S * L));
    const std::int64_t band = std::min(bandRows, H);
    std::vector<float> tile(cells(H, H));
    const std::int64_t bands = (H + band - 1) / band;
    // Each band writes only its own tile rows, so the threads need no lock.
    inBands(bands, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t t0 = b0 * band; t0 < std::min(H, b1 * band); t0 += band) {
            const std::int64_t rows = std::min(band, H - t0);
            // The block rows are whole, so averaging a band gives exactly the rows of the full reduction.
            const std::vector<float> small = areaDown1(fillPolyRows(poly, L, t0 * S, rows * S), L, rows * S, H, rows);
            float* dst = tile.data() + std::size_t(t0) * std::size_t(H);
            // Restores whole numbers: at 8×, 32 of 64 cells covered average 127.5, stored as 128.
            for (std::size_t k = 0; k < small.size(); ++k) dst[k] = std::round(small[k]);
        }
    });
    return tile;
}

std::vector<float> squircleMask(std::int64_t w, std::int64_t h, double radius, double smoothing) {
    std::vector<float> mask = solidMask(w, h);
    if (w <= 0 || h <= 0) return mask;
    const CornerOutline outline = squircleCorner(radius, smoothing, double(std::min(w, h)) * 0.5, kCornerSamples);
    const std::int64_t H = std::int64_t(std::ceil(outline.p));
    const std::vector<float> tile = cornerTile(outline);
    // Tiles can overlap on a middle row or column: with w = 5 and H = 3, column 2 belongs to both
    // the left and right tiles. Taking the minimum keeps the result independent of the writing
    // order.
    auto put = [&](std::int64_t i, std::int64_t j, float v) {
        float& m = mask[std::size_t(i) * std::size_t(w) + std::size_t(j)];
        m = std::min(m, v);
    };
    for (std::int64_t i = 0; i < std::min(h, H); ++i) {
        for (std::int64_t j = 0; j < std::min(w, H); ++j) {
            const float v = tile[std::size_t(i) * std::size_t(H) + std::size_t(j)];
            put(i, j, v);
            put(i, w - 1 - j, v);
            put(h - 1 - i, j, v);
            put(h - 1 - i, w - 1 - j, v);
        }
    }
    return mask;
}

std::vector<float> roundedMask(std::int64_t w, std::int64_t h, double radius, double smoothing) {
    // Not a number counts as no rounding, like a radius of 0.
    if (!(radius > 0) || w <= 0 || h <= 0) return solidMask(w, h);
    // An infinite radius also ends up as half the shorter side.
    const double r = std::max(0.0, std::min({radius, double(w) / 2, double(h) / 2}));
    if (smoothing > 0) return squircleMask(w, h, r, std::min(smoothing, 1.0));
    return circularMask(w, h, r);
}

std::vector<float> roundedMask(std::int64_t w, std::int64_t h, const std::array<double, 4>& radii, double smoothing) {
    if (std::all_of(radii.begin(), radii.end(), [&](double r) { return r == radii[0]; }))
        return roundedMask(w, h, radii[0], smoothing);
    std::vector<float> mask = solidMask(w, h);
    // The middle row or column of an odd size goes to the top or left: h = 5 gives rows 0–2 and
    // 3–4. The quadrants cover the mask without overlapping.
    const std::int64_t top = (h + 1) / 2, left = (w + 1) / 2;
    // Quadrant rows and columns of each corner, in the corner order.
    const std::int64_t rows[4][2] = {{0, top}, {0, top}, {top, h}, {top, h}};
    const std::int64_t cols[4][2] = {{0, left}, {left, w}, {left, w}, {0, left}};
    std::array<bool, 4> done{};
    for (int c = 0; c < 4; ++c) {
        if (done[c] || !(radii[c] > 0)) continue;
        const std::vector<float> single = roundedMask(w, h, radii[c], smoothing);
        // Corners with the same radius share one computed mask, and `done` stops a later pass from
        // building it again.
        for (int k = c; k < 4; ++k) {
            if (radii[k] != radii[c]) continue;
            done[k] = true;
            for (std::int64_t i = rows[k][0]; i < rows[k][1]; ++i) {
                const std::size_t at = std::size_t(i) * std::size_t(w);
                std::copy(single.begin() + std::ptrdiff_t(at + cols[k][0]), single.begin() + std::ptrdiff_t(at + cols[k][1]),
                          mask.begin() + std::ptrdiff_t(at + cols[k][0]));
            }
        }
    }
    return mask;
}

}  // namespace qlcore
