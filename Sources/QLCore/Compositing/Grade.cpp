#include "QLCore/Compositing/Grade.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace qlcore {

namespace {

constexpr double kFar = 1e20;   // stands for an infinite distance

// One line of the exact distance transform: the lower envelope of parabolas rooted at f.
void edtLine(const double* f, std::int64_t n, std::vector<std::int64_t>& v, std::vector<double>& z, double* d) {
    if (n <= 0) return;
    auto meet = [&](std::int64_t q, std::int64_t p) {
        const double dq = double(q), dp = double(p);
        return ((f[q] + dq * dq) - (f[p] + dp * dp)) / (2 * dq - 2 * dp);
    };
    std::int64_t k = 0;
    v[0] = 0;
    z[0] = -kFar;
    z[1] = kFar;
    for (std::int64_t q = 1; q < n; ++q) {
        double s = meet(q, v[std::size_t(k)]);
        while (k > 0 && s <= z[std::size_t(k)]) s = meet(q, v[std::size_t(--k)]);
        ++k;
        v[std::size_t(k)] = q;
        z[std::size_t(k)] = s;
        z[std::size_t(k + 1)] = kFar;
    }
    k = 0;
    for (std::int64_t q = 0; q < n; ++q) {
        while (z[std::size_t(k + 1)] < double(q)) ++k;
        const double dv = double(q - v[std::size_t(k)]);
        d[q] = dv * dv + f[v[std::size_t(k)]];
    }
}

// Runs work(a, b) over consecutive bands [a, b) of 0 … n − 1 on several threads; an exception
// thrown in a band (out of memory) is rethrown on the caller's thread.
template <class Work>
void inBands(std::int64_t n, Work&& work) {
    const std::int64_t bands = std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 16);
    const std::size_t count = std::size_t(std::clamp<std::int64_t>(n, 1, bands));
    std::vector<std::exception_ptr> failed(count);
    auto band = [&](std::size_t k) {
        try {
            work(n * std::int64_t(k) / std::int64_t(count), n * std::int64_t(k + 1) / std::int64_t(count));
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < count; ++k) threads.emplace_back(band, k);
    band(0);
    for (auto& t : threads) t.join();
    for (const auto& e : failed)
        if (e) std::rethrow_exception(e);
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

std::vector<double> edt(const std::vector<std::uint8_t>& flags, std::int64_t w, std::int64_t h) {
    if (w <= 0 || h <= 0) return {};
    const std::size_t n = std::size_t(w) * std::size_t(h);
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = flags[i] ? 0.0 : kFar;
    const std::size_t longest = std::size_t(std::max(w, h));
    // Every column, then every row, is a line of its own: bands of them go to several threads.
    std::vector<double> d(n);
    for (const bool columns : {true, false}) {
        inBands(columns ? w : h, [&](std::int64_t a, std::int64_t b) {
            std::vector<std::int64_t> v(longest);
            std::vector<double> z(longest + 1), line(longest), out(longest);
            for (std::int64_t k = a; k < b; ++k) {
                if (!columns) {
                    edtLine(f.data() + k * w, w, v, z, d.data() + k * w);
                    continue;
                }
                for (std::int64_t y = 0; y < h; ++y) line[std::size_t(y)] = f[std::size_t(y * w + k)];
                edtLine(line.data(), h, v, z, out.data());
                for (std::int64_t y = 0; y < h; ++y) f[std::size_t(y * w + k)] = out[std::size_t(y)];
            }
        });
    }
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

    std::vector<std::uint8_t> screen(std::size_t(w) * std::size_t(h));
    for (std::int64_t j = 0; j < h; ++j)
        for (std::int64_t i = 0; i < w; ++i) screen[std::size_t(j * w + i)] = mask.at(x0 + i, y0 + j) > 127;
    const std::vector<double> d2 = edt(screen, w, h);
    const double lo = double(inner) * double(inner), hi = double(outer) * double(outer);
    ring.flags.resize(d2.size());
    for (std::size_t k = 0; k < d2.size(); ++k) ring.flags[k] = lo < d2[k] && d2[k] <= hi;
    return ring;
}

LabStats stats(const std::vector<Lab8>& samples) {
    LabStats out;
    if (samples.empty()) {
        out.spread = {1, 1, 1};
        return out;
    }
    const double n = double(samples.size());
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (const auto& s : samples) sum += double(s[std::size_t(c)]);
        const double mean = sum / n;
        double sq = 0;
        for (const auto& s : samples) sq += (double(s[std::size_t(c)]) - mean) * (double(s[std::size_t(c)]) - mean);
        out.mean[std::size_t(c)] = mean;
        out.spread[std::size_t(c)] = std::sqrt(sq / n) + 1e-6;
    }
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
    std::vector<std::uint8_t> grey(std::size_t(gw) * std::size_t(gy1 - gy0));
    const std::uint8_t* px = photo.data();
    for (std::int64_t y = gy0; y < gy1; ++y)
        for (std::int64_t x = gx0; x < gx1; ++x) {
            const std::uint8_t* p = px + (std::size_t(y) * std::size_t(pw) + std::size_t(x)) * 4;
            grey[std::size_t((y - gy0) * gw + (x - gx0))] =
                std::uint8_t((4899 * p[0] + 9617 * p[1] + 1868 * p[2] + 8192) >> 14);
        }

    std::vector<double> residuals;
    for (std::int64_t j = 0; j < r.h; ++j)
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
            const int centre = nb[4];
            std::nth_element(nb.begin(), nb.begin() + 4, nb.end());
            residuals.push_back(double(centre - nb[4]));
        }
    if (residuals.size() < 500) return 0;

    std::vector<double> kept;
    for (double v : residuals)
        if (std::fabs(v) <= 20) kept.push_back(v);
    if (kept.size() < 500) return 0;
    double sum = 0;
    for (double v : kept) sum += v;
    const double mu = sum / double(kept.size());
    double dev = 0;
    for (double v : kept) dev += std::fabs(v - mu);
    return dev / double(kept.size()) / 0.7979 / 0.909;
}

std::optional<std::vector<float>> grainField(const MaskView& mask, std::int64_t pw, std::int64_t ph, const Win& win,
                                             double sigma) {
    if (!(sigma > 0.05)) return std::nullopt;   // not a number gives no grain either
    const double A = std::min(sigma, 6.0);
    const std::size_t cells = std::size_t(std::max<std::int64_t>(0, win.w)) * std::size_t(std::max<std::int64_t>(0, win.h));
    std::vector<float> field(cells, 0.0f);

    // Only pixels in the window, the mask view and the photo get grain; the scan still gives every
    // photo pixel before and between them its deviate, so those only advance the generator.
    const std::int64_t x0 = std::max({std::int64_t(0), win.x0, mask.x0});
    const std::int64_t x1 = std::min({pw, win.x0 + win.w, mask.x0 + mask.w});
    const std::int64_t y0 = std::max({std::int64_t(0), win.y0, mask.y0});
    const std::int64_t y1 = std::min({ph, win.y0 + win.h, mask.y0 + mask.h});
    if (x0 >= x1 || y0 >= y1) return field;

    DeviateStream dev;
    dev.skip(y0 * pw + x0);
    for (std::int64_t y = y0; y < y1; ++y) {
        if (y > y0) dev.skip(pw - x1 + x0);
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
    return field;
}

}  // namespace qlcore
