#include "QLCore/Compositing/Grade.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "QLCore/Compositing/Bands.hpp"
#include "QLCore/Compositing/HostPool.hpp"

namespace qlcore {

namespace {

constexpr double kFar = 1e20;   // stands for an infinite distance

// The squared distance from each pixel of a w × h raster to the nearest set one (set(i, j)), in
// integers: a column pass (the distance to the nearest set pixel of the column) and, in each row,
// the lower envelope of the parabolas rooted at the columns that have one. Columns farther than
// `reach` are left out of a row, so a value is exact wherever it is at most reach², larger
// elsewhere, and −1 where no column is within reach. row(j, d2) gets each row's w values. Bands
// of columns, then of rows, run on several threads.
template <class Set, class Row>
void distanceRows(std::int64_t w, std::int64_t h, std::int64_t reach, Set&& set, Row&& row) {
    if (w <= 0 || h <= 0) return;
    const std::int32_t none = std::int32_t(std::min<std::int64_t>(reach, std::max(w, h)) + 1);
    std::vector<std::int32_t> g = HostPool::take<std::int32_t>(std::size_t(w) * std::size_t(h));
    inBands(w, [&](std::int64_t c0, std::int64_t c1) {
        for (std::int64_t j = 0; j < h; ++j) {
            std::int32_t* gj = g.data() + j * w;
            for (std::int64_t i = c0; i < c1; ++i)
                gj[i] = set(i, j) ? 0 : (j == 0 ? none : std::min(none, gj[i - w] + 1));
        }
        for (std::int64_t j = h - 2; j >= 0; --j) {
            std::int32_t* gj = g.data() + j * w;
            for (std::int64_t i = c0; i < c1; ++i) gj[i] = std::min(gj[i], gj[i + w] + 1);
        }
    }, 64);
    inBands(h, [&](std::int64_t j0, std::int64_t j1) {
        // The envelope's parabolas: root column, its value plus the root squared, and the left end
        // of its stretch as a fraction zn / zd (zd > 0; the first one's is −∞).
        const std::size_t n = std::size_t(w);
        std::vector<std::int64_t> v(n), fv(n), zn(n), zd(n), d2(n);
        for (std::int64_t j = j0; j < j1; ++j) {
            const std::int32_t* gj = g.data() + j * w;
            std::size_t m = 0;
            for (std::int64_t q = 0; q < w; ++q) {
                if (gj[q] >= none) continue;
                // Inside a run of set columns only the run's ends can be nearest to a column
                // outside it, and a column inside is at distance 0 (set below): its root is left out.
                if (gj[q] == 0 && q > 0 && q + 1 < w && gj[q - 1] == 0 && gj[q + 1] == 0) continue;
                const std::int64_t fq = std::int64_t(gj[q]) * gj[q] + q * q;
                while (m > 0) {
                    const std::int64_t num = fq - fv[m - 1], den = 2 * (q - v[m - 1]);
                    if (m > 1 && num * zd[m - 1] <= zn[m - 1] * den) {
                        --m;
                        continue;
                    }
                    zn[m] = num;
                    zd[m] = den;
                    break;
                }
                v[m] = q;
                fv[m] = fq;
                ++m;
            }
            if (m == 0) {
                std::fill(d2.begin(), d2.end(), -1);
            } else {
                std::size_t k = 0;
                for (std::int64_t i = 0; i < w; ++i) {
                    while (k + 1 < m && zn[k + 1] < i * zd[k + 1]) ++k;
                    const std::int64_t dx = i - v[k];
                    d2[std::size_t(i)] = gj[i] == 0 ? 0 : dx * dx + (fv[k] - v[k] * v[k]);
                }
            }
            row(j, d2.data());
        }
    }, 16);
    HostPool::give(std::move(g));
}

// xoshiro128**, the grain's generator; its fixed start ties every deviate to a photo position.
struct Xoshiro128 {
    std::uint32_t s0 = 0x347017F5u, s1 = 0x1EF7B6E8u, s2 = 0xDBBF95B1u, s3 = 0xED706F8Bu;
    static std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
    std::uint32_t next() {
        const std::uint32_t out = rotl(s1 * 5u, 7) * 9u;
        const std::uint32_t t = s1 << 9;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl(s3, 11);
        return out;
    }
    // The next accepted point of the polar method; the pair of deviates is (p, q) × √(−2 ln s / s).
    void polar(double& p, double& q, double& s) {
        do {
            p = 2 * (double(next()) * 0x1p-32) - 1;
            q = 2 * (double(next()) * 0x1p-32) - 1;
            s = p * p + q * q;
        } while (s >= 1 || s == 0);
    }
};

// The grain's standard normal deviates in scan order, by the polar method: each accepted point
// gives two, p·√(−2 ln s / s) then q·√(−2 ln s / s). Skipped deviates cost no logarithm.
class DeviateStream {
public:
    DeviateStream() = default;
    // The stream from a generator state between two pairs.
    explicit DeviateStream(const Xoshiro128& at) : gen_(at) {}
    // The generator, meaningful between two pairs (no deviate pending).
    const Xoshiro128& generator() const { return gen_; }
    double next() {
        if (pending_) {
            pending_ = false;
            return q_ * factor();
        }
        gen_.polar(p_, q_, s_);
        haveFactor_ = false;
        pending_ = true;
        return p_ * factor();
    }
    void skip(std::int64_t n) {
        if (n <= 0) return;
        if (pending_) {
            pending_ = false;
            --n;
        }
        for (std::int64_t k = n / 2; k > 0; --k) gen_.polar(p_, q_, s_);
        if (n % 2) {
            gen_.polar(p_, q_, s_);
            haveFactor_ = false;
            pending_ = true;
        }
    }

private:
    double factor() {
        if (!haveFactor_) {
            f_ = std::sqrt(-2 * std::log(s_) / s_);
            haveFactor_ = true;
        }
        return f_;
    }
    Xoshiro128 gen_;
    double p_ = 0, q_ = 0, s_ = 0, f_ = 0;
    bool pending_ = false, haveFactor_ = false;
};

// Where the deviate stream stands before every kStride-th deviate, found once per process as far
// as it has been needed, so a band of a field starts from the checkpoint before it.
class Checkpoints {
public:
    // Even (between two pairs), and shorter than a photo row, so a row of a field starts from the
    // checkpoint before it rather than stepping over the rest of the row above.
    static constexpr std::int64_t kStride = std::int64_t(1) << 10;

    static Checkpoints& shared() {
        static Checkpoints all;
        return all;
    }
    // Finds the checkpoints up to deviate `index`.
    void cover(std::int64_t index) {
        const std::size_t k = std::size_t(std::max<std::int64_t>(index, 0) / kStride);
        std::lock_guard<std::mutex> hold(lock_);
        if (states_.empty()) states_.emplace_back();
        while (states_.size() <= k) {
            DeviateStream d(states_.back());
            d.skip(kStride);
            states_.push_back(d.generator());
        }
    }
    // The stream standing before deviate `index`.
    DeviateStream at(std::int64_t index) {
        cover(index);
        DeviateStream d;
        {
            std::lock_guard<std::mutex> hold(lock_);
            d = DeviateStream(states_[std::size_t(index / kStride)]);
        }
        d.skip(index % kStride);
        return d;
    }

private:
    std::mutex lock_;
    std::vector<Xoshiro128> states_;
};

// The median of nine values by a fixed exchange network (its order is undone; only [4] counts).
// Each exchange is a min and a max rather than a branch, which noise would mispredict half the time.
int median9(std::array<int, 9> p) {
    auto sort2 = [&](int a, int b) {
        const int lo = std::min(p[std::size_t(a)], p[std::size_t(b)]), hi = std::max(p[std::size_t(a)], p[std::size_t(b)]);
        p[std::size_t(a)] = lo;
        p[std::size_t(b)] = hi;
    };
    sort2(1, 2), sort2(4, 5), sort2(7, 8), sort2(0, 1), sort2(3, 4), sort2(6, 7), sort2(1, 2), sort2(4, 5);
    sort2(7, 8), sort2(0, 3), sort2(5, 8), sort2(4, 7), sort2(3, 6), sort2(1, 4), sort2(2, 5), sort2(4, 7);
    sort2(4, 2), sort2(6, 4), sort2(4, 2);
    return p[4];
}

double byte8(double v) { return std::clamp(std::round(v), 0.0, 255.0); }

// Products of the linear channel values with the RGB → XYZ matrix, as lab8 forms them, and a
// cube root start for each of 256 steps of each binade from 2^−7 to 2.
struct LabTables {
    static constexpr std::uint64_t kFirst = 0x3F80000000000000ull >> 44;   // 2^−7's top 20 bits
    std::array<std::array<double, 256>, 9> product{};
    std::array<double, 2048> root{};
};

const LabTables& labTables() {
    static const LabTables tables = [] {
        static constexpr double kMatrix[9] = {0.412453, 0.357580, 0.180423, 0.212671, 0.715160,
                                              0.072169, 0.019334, 0.119193, 0.950227};
        LabTables t;
        for (std::size_t k = 0; k < 9; ++k)
            for (std::size_t c = 0; c < 256; ++c) t.product[k][c] = kMatrix[k] * LIN()[c];
        for (std::uint64_t k = 0; k < t.root.size(); ++k) {
            const std::uint64_t lo = (LabTables::kFirst + k) << 44, hi = (LabTables::kFirst + k + 1) << 44;
            double a, b;
            std::memcpy(&a, &lo, sizeof a);
            std::memcpy(&b, &hi, sizeof b);
            t.root[k] = std::cbrt((a + b) / 2);
        }
        return t;
    }();
    return tables;
}

// The cube root within 2e−10 relative: the step's start (within 7e−4) and one Halley step.
double roughCbrt(double t, const LabTables& tables) {
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    const std::uint64_t k = (bits >> 44) - LabTables::kFirst;
    if (k >= tables.root.size()) return std::cbrt(t);
    const double y = tables.root[k], y3 = y * y * y;
    return y * (y3 + 2 * t) / (2 * y3 + t);
}

// The 8-bit Lab values of an sRGB byte triple before rounding, with cbrt(t) as the cube root.
template <class Cbrt>
std::array<double, 3> labValues(int R, int G, int B, Cbrt&& cbrt) {
    const LabTables& t = labTables();
    const std::size_t r = std::size_t(R), g = std::size_t(G), b = std::size_t(B);
    const double X = (t.product[0][r] + t.product[1][g] + t.product[2][b]) / 0.950456;
    const double Y = t.product[3][r] + t.product[4][g] + t.product[5][b];
    const double Z = (t.product[6][r] + t.product[7][g] + t.product[8][b]) / 1.088754;
    auto f = [&](double v) { return v > 0.008856 ? cbrt(v) : 7.787 * v + 16.0 / 116.0; };
    const double fx = f(X), fy = f(Y), fz = f(Z);
    // Above the threshold fy is the cube root of Y already.
    const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
    return {L * 255.0 / 100.0, 500.0 * (fx - fy) + 128.0, 200.0 * (fy - fz) + 128.0};
}

// round(v) clamped to a byte, or −1 when v lies within 1e−5 of a value where that changes.
int clearByte(double v) {
    const double u = v + 0.5;
    if (u < 1 - 1e-5) return 0;
    if (u > 255 + 1e-5) return 255;
    const int k = int(u);
    const double f = u - k;
    return f < 1e-5 || f > 1 - 1e-5 ? -1 : k;
}

}  // namespace

const std::array<double, 256>& LIN() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double x = i / 255.0;
            t[std::size_t(i)] = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table;
}

std::array<double, 3> lab8(int R, int G, int B) {
    const auto v = labValues(R, G, B, [](double t) { return std::cbrt(t); });
    return {byte8(v[0]), byte8(v[1]), byte8(v[2])};
}

// lab8 with the cube roots taken roughly: their error moves L, a and b by less than 1e−6, so a
// byte whose value is more than 1e−5 from a rounding edge is lab8's; the few others are converted
// exactly. X, Y and Z are the same, so each takes lab8's branch.
Lab8 labBytes(int R, int G, int B) {
    const LabTables& t = labTables();
    const auto v = labValues(R, G, B, [&](double x) { return roughCbrt(x, t); });
    const int l = clearByte(v[0]), a = clearByte(v[1]), b = clearByte(v[2]);
    if ((l | a | b) >= 0) return {std::uint8_t(l), std::uint8_t(a), std::uint8_t(b)};
    const auto exact = lab8(R, G, B);
    return {std::uint8_t(exact[0]), std::uint8_t(exact[1]), std::uint8_t(exact[2])};
}

std::vector<double> edt(const std::vector<std::uint8_t>& flags, std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) return {};
    std::vector<double> d(std::size_t(w) * std::size_t(h));
    distanceRows(w, h, std::max(w, h), [&](std::int64_t i, std::int64_t j) { return flags[std::size_t(j * w + i)] != 0; },
                 [&](std::int64_t j, const std::int64_t* d2) {
                     for (std::int64_t i = 0; i < w; ++i) d[std::size_t(j * w + i)] = d2[i] < 0 ? kFar : double(d2[i]);
                 });
    return d;
}

Ring surroundRing(const MaskView& mask, std::int64_t pw, std::int64_t ph, std::int64_t inner, std::int64_t outer) {
    const std::int64_t margin = outer + 2;
    const std::int64_t x0 = std::max<std::int64_t>(0, mask.x0 - margin), x1 = std::min(pw, mask.x0 + margin + mask.w);
    const std::int64_t y0 = std::max<std::int64_t>(0, mask.y0 - margin), y1 = std::min(ph, mask.y0 + margin + mask.h);
    Ring ring;
    ring.win = {x0, y0, 0, 0};
    if (x1 - x0 <= 0 || y1 - y0 <= 0) return ring;
    const std::int64_t w = x1 - x0, h = y1 - y0;
    ring.win = {x0, y0, w, h};

    // Only distances up to outer matter: farther columns are left out.
    const std::int64_t lo = inner * inner, hi = outer * outer;
    ring.flags = HostPool::take<std::uint8_t>(std::size_t(w) * std::size_t(h));
    distanceRows(w, h, outer, [&](std::int64_t i, std::int64_t j) { return mask.at(x0 + i, y0 + j) > 127; },
                 [&](std::int64_t j, const std::int64_t* d2) {
                     std::uint8_t* f = ring.flags.data() + j * w;
                     for (std::int64_t i = 0; i < w; ++i) f[i] = lo < d2[i] && d2[i] <= hi;
                 });
    return ring;
}

LabStats stats(const std::vector<Lab8>& samples) { return statsOfParts(std::span(&samples, 1)); }

LabStats statsOfParts(std::span<const std::vector<Lab8>> parts) {
    LabStats out;
    std::size_t count = 0;
    for (const auto& p : parts) count += p.size();
    if (count == 0) {
        out.spread = {1, 1, 1};
        return out;
    }
    const double n = double(count);
    const bool threaded = count >= 65536;   // below that a thread costs more than it saves
    // Whole numbers: the sums are exact in any order, so the parts are summed on several threads.
    std::vector<std::array<std::uint64_t, 3>> partSums(parts.size());
    const std::int64_t partCount = std::int64_t(parts.size());
    bandsOf(partCount, threaded ? bandCount(partCount) : 1, [&](std::size_t, std::int64_t k0, std::int64_t k1) {
        for (std::int64_t k = k0; k < k1; ++k) {
            std::array<std::uint64_t, 3> sum{};
            for (const auto& s : parts[std::size_t(k)])
                for (std::size_t c = 0; c < 3; ++c) sum[c] += s[c];
            partSums[std::size_t(k)] = sum;
        }
    });
    std::array<std::uint64_t, 3> sum{};
    for (const auto& p : partSums)
        for (std::size_t c = 0; c < 3; ++c) sum[c] += p[c];
    // Each channel's squared deviations, from a table of the 256 values, summed in sample order:
    // the channels' sums are independent, so each runs on a thread of its own.
    std::array<double, 3> sq{};
    bandsOf(3, threaded ? 3 : 1, [&](std::size_t, std::int64_t c0, std::int64_t c1) {
        for (std::int64_t c = c0; c < c1; ++c) {
            const double mean = double(sum[std::size_t(c)]) / n;
            std::array<double, 256> square;
            for (std::size_t v = 0; v < 256; ++v) square[v] = (double(v) - mean) * (double(v) - mean);
            double acc = 0;
            for (const auto& p : parts)
                for (const auto& s : p) acc += square[s[std::size_t(c)]];
            sq[std::size_t(c)] = acc;
        }
    });
    for (std::size_t c = 0; c < 3; ++c) out.mean[c] = double(sum[c]) / n;
    for (std::size_t c = 0; c < 3; ++c) out.spread[c] = std::sqrt(sq[c] / n) + 1e-6;
    return out;
}

LightParams videoGrade(LightParams grade) {
    for (std::size_t c : {std::size_t(1), std::size_t(2)})
        if (grade.sIn[c] == 1e-6) grade.sOut[c] = 1e-6;
    return grade;
}

double measureGrain(const RGBAImage& photo, const Ring& ring) {
    const Win& r = ring.win;
    if (r.w <= 0 || r.h <= 0 || ring.flags.size() != std::size_t(r.w) * std::size_t(r.h)) return 0;
    const std::int64_t pw = photo.width, ph = photo.height;
    const std::int64_t gx0 = std::max<std::int64_t>(0, r.x0 - 1), gx1 = std::min(pw, r.x0 + r.w + 1);
    const std::int64_t gy0 = std::max<std::int64_t>(0, r.y0 - 1), gy1 = std::min(ph, r.y0 + r.h + 1);
    if (gx1 <= gx0 || gy1 <= gy0 || photo.byteCount() < std::size_t(pw) * std::size_t(ph) * 4) return 0;

    const std::int64_t gw = gx1 - gx0;
    std::vector<std::uint8_t> grey = HostPool::take<std::uint8_t>(std::size_t(gw) * std::size_t(gy1 - gy0));
    const std::uint8_t* px = photo.data();
    inBands(gy1 - gy0, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t y = gy0 + j0; y < gy0 + j1; ++y) {
            const std::uint8_t* p = px + (std::size_t(y) * std::size_t(pw) + std::size_t(gx0)) * 4;
            std::uint8_t* g = grey.data() + std::size_t((y - gy0) * gw);
            for (std::int64_t x = 0; x < gw; ++x, p += 4)
                g[x] = std::uint8_t((4899 * p[0] + 9617 * p[1] + 1868 * p[2] + 8192) >> 14);
        }
    }, 64);

    // Each ring pixel's difference from the median of its 3 × 3 neighbourhood, in scan order, a
    // band of rows at a time.
    const std::int64_t bands = bandCount(r.h, 64);
    std::vector<std::vector<std::int16_t>> residuals(static_cast<std::size_t>(bands));
    bandsOf(r.h, bands, [&](std::size_t band, std::int64_t j0, std::int64_t j1) {
        std::vector<std::int16_t>& out = residuals[band];
        for (std::int64_t j = j0; j < j1; ++j)
            for (std::int64_t i = 0; i < r.w; ++i) {
                const std::int64_t x = r.x0 + i, y = r.y0 + j;
                if (!ring.flags[std::size_t(j * r.w + i)] || x < gx0 || x >= gx1 || y < gy0 || y >= gy1) continue;
                std::array<int, 9> nb;
                int k = 0;
                for (std::int64_t dy = -1; dy <= 1; ++dy)
                    for (std::int64_t dx = -1; dx <= 1; ++dx) {
                        const std::int64_t yy = std::clamp(y + dy, gy0, gy1 - 1), xx = std::clamp(x + dx, gx0, gx1 - 1);
                        nb[std::size_t(k++)] = grey[std::size_t((yy - gy0) * gw + (xx - gx0))];
                    }
                out.push_back(std::int16_t(nb[4] - median9(nb)));
            }
    });
    HostPool::give(std::move(grey));
    std::size_t total = 0;
    for (const auto& part : residuals) total += part.size();
    if (total < 500) return 0;

    // Residuals beyond ±20 are edges, not noise. The kept ones are whole numbers, so their sum is
    // exact in any order; the absolute deviations are added in scan order.
    std::int64_t kept = 0, sum = 0;
    for (const auto& part : residuals)
        for (const std::int16_t v : part)
            if (v >= -20 && v <= 20) ++kept, sum += v;
    if (kept < 500) return 0;
    const double mu = double(sum) / double(kept);
    std::array<double, 41> away{};
    for (int v = -20; v <= 20; ++v) away[std::size_t(v + 20)] = std::fabs(double(v) - mu);
    double dev = 0;
    for (const auto& part : residuals)
        for (const std::int16_t v : part)
            if (v >= -20 && v <= 20) dev += away[std::size_t(v + 20)];
    return dev / double(kept) / 0.7979 / 0.909;
}

void prepareGrain(std::int64_t deviates) { Checkpoints::shared().cover(deviates); }

std::optional<std::vector<float>> grainField(const MaskView& mask, std::int64_t pw, std::int64_t ph, const Win& win,
                                             double sigma) {
    if (!(sigma > 0.05)) return std::nullopt;   // not a number gives no grain either
    const double A = std::min(sigma, 6.0);
    const std::size_t cells = std::size_t(std::max<std::int64_t>(0, win.w)) * std::size_t(std::max<std::int64_t>(0, win.h));
    // A kept buffer, cleared in bands.
    std::vector<float> field = HostPool::take<float>(cells);
    inBands(std::int64_t(cells), [&](std::int64_t a, std::int64_t b) {
        std::fill(field.begin() + a, field.begin() + b, 0.0f);
    }, 1 << 16);

    // Only pixels in the window, the mask view and the photo get grain; the scan still gives every
    // photo pixel before and between them its deviate, so those only advance the generator.
    const std::int64_t x0 = std::max({std::int64_t(0), win.x0, mask.x0});
    const std::int64_t x1 = std::min({pw, win.x0 + win.w, mask.x0 + mask.w});
    const std::int64_t y0 = std::max({std::int64_t(0), win.y0, mask.y0});
    const std::int64_t y1 = std::min({ph, win.y0 + win.h, mask.y0 + mask.h});
    if (x0 >= x1 || y0 >= y1) return field;

    // Each deviate belongs to one photo position, so bands of rows start where the stream stands
    // at their first pixel and the field is that of one scan.
    Checkpoints& stream = Checkpoints::shared();
    stream.cover((y1 - 1) * pw + x0);
    inBands(y1 - y0, [&](std::int64_t j0, std::int64_t j1) {
        DeviateStream dev = stream.at((y0 + j0) * pw + x0);
        for (std::int64_t y = y0 + j0; y < y0 + j1; ++y) {
            if (y > y0 + j0) {
                // The stream at the row's first pixel, from the checkpoint before it when nearer.
                const std::int64_t gap = pw - x1 + x0, at = y * pw + x0;
                if (at % Checkpoints::kStride < gap)
                    dev = stream.at(at);
                else
                    dev.skip(gap);
            }
            const float* cov = mask.data.data() + (y - mask.y0) * mask.w + (x0 - mask.x0);
            float* out = field.data() + (y - win.y0) * win.w + (x0 - win.x0);
            for (std::int64_t i = 0; i < x1 - x0; ++i) {
                const double c = double(cov[i]) / 255;
                if (c != 0)
                    out[i] = float((A * dev.next()) * c);
                else
                    dev.skip(1);
            }
        }
    }, 16);
    return field;
}

}  // namespace qlcore
