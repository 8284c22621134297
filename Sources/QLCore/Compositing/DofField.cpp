/*
 * Works out how strongly each window pixel is blurred and encodes the device passes that apply it.
 * The amount step fills a 0–1 map, from the quad's corners or by warping a screen-space ramp, and
 * finds where in each row a blur level has weight. The constructor turns that into device data:
 * Gaussian kernels, row spans for the two blur passes, and the coverage. For a frame, colour is
 * premultiplied, the levels are blurred and summed in one accumulator, and the sum is resolved
 * into colour and alpha. The passes share scratch buffers, so they depend on the queue running
 * commands in order.
 */
#include "QLCore/Compositing/DofField.hpp"

#include <algorithm>
#include <cmath>

#include "QLCore/Compositing/Bands.hpp"
#include "QLCore/Compositing/HostPool.hpp"
#include "QLCore/Compositing/RenderBounds.hpp"

namespace qlcore {

namespace {

constexpr double kPi = 3.141592653589793;

// std::clamp hands a NaN back, since both of its comparisons are false, so NaN becomes 0 (sharp)
// before it can reach the level arithmetic.
float clamp01(double v) { return std::isnan(v) ? 0.0f : float(std::clamp(v, 0.0, 1.0)); }

}  // namespace

records::Warp warpRecord(const Homography& hi, std::int64_t sw, std::int64_t sh, std::int64_t dw, std::int64_t dh,
                         int border) {
    records::Warp w{};
    for (std::size_t i = 0; i < 9; ++i) w.hi[i] = float(hi[i]);
    w.sw = std::int32_t(sw), w.sh = std::int32_t(sh), w.dw = std::int32_t(dw), w.dh = std::int32_t(dh);
    w.border = border;
    return w;
}

// Projects the quad's corners on the direction of dofAngle and lets the amount rise from 0 at the
// start line to 1 at the farthest corner. With an angle of 0, corners from x = 100 to 500 and
// dofStart 0.25, start is 200 and range 300, so a pixel at x = 350 gets 0.5.
std::vector<float> DofField::photoSpaceAmount(const Quad& q, const ComposeParams& params, const Win& win) {
    const double theta = params.dofAngle * kPi / 180, c = std::cos(theta), s = std::sin(theta);
    double lo = INFINITY, hi = -INFINITY;
    for (const Point& p : q) {
        const double v = c * p[0] + s * p[1];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The cap of 0.95 leaves a twentieth of the quad's extent for the ramp.
    const double d = std::isnan(params.dofStart) ? 0.0 : std::clamp(params.dofStart, 0.0, 0.95);
    const double start = lo + (hi - lo) * d, range = hi - start;
    std::vector<float> t = HostPool::take<float>(std::size_t(win.w * win.h));
    // Written as a negation so that a NaN range, as a NaN angle gives, also ends here with a sharp
    // picture.
    if (!(range >= 1e-6)) {
        std::fill(t.begin(), t.end(), 0.0f);
        return t;
    }
    inBands(win.h, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j)
            for (std::int64_t i = 0; i < win.w; ++i) {
                const double p = c * double(win.x0 + i) + s * double(win.y0 + j);
                t[std::size_t(j * win.w + i)] = clamp01((p - start) / range);
            }
    }, 64);
    return t;
}

// Ramps are laid over the flat frame rectangle, before any perspective. With an angle of 0, newW =
// 1000, dofStart 0.2 and dofEnd 0.6, s0 is 200 and w1 is 400, so the pixel centre 400.5 gets about
// 0.501.
std::vector<float> DofField::screenSpaceAmount(const ComposeParams& params, std::int64_t newW, std::int64_t newH) {
    const double theta = params.dofAngle * kPi / 180, c = std::cos(theta), s = std::sin(theta);
    const double W = double(newW), Hh = double(newH);
    double lo = INFINITY, hi = -INFINITY;
    for (const Point& p : {Point{0, 0}, Point{W, 0}, Point{W, Hh}, Point{0, Hh}}) {
        const double v = c * p[0] + s * p[1];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const double range = hi - lo, s0 = lo + params.dofStart * range;
    double w1 = (lo + params.dofEnd * range) - s0;
    // An end at or before the start becomes a ramp 1e-6 wide, in effect a hard step, and the
    // division below stays finite.
    if (w1 <= 1e-6) w1 = 1e-6;
    std::optional<double> w2;
    if (params.dofEnd2) {
        w2 = s0 - (lo + *params.dofEnd2 * range);
        if (*w2 <= 1e-6) w2 = 1e-6;
    }
    std::vector<float> t = HostPool::take<float>(std::size_t(newW * newH));
    inBands(newH, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j)
            for (std::int64_t i = 0; i < newW; ++i) {
                const double p = c * (double(i) + 0.5) + s * (double(j) + 0.5);
                double amount = (p - s0) / w1;
                if (w2) {
                    // The second ramp grows the other way from s0. Away from s0 one of the two is
                    // negative, so the larger one applies. With s0 = 200 and w2 = 100, a centre at
                    // 150 gives 0.5.
                    const double b = (s0 - p) / *w2;
                    if (b >= amount) amount = b;
                }
                t[std::size_t(j * newW + i)] = clamp01(amount);
            }
    }, 64);
    return t;
}

// Makes the amounts first and derives spans and boxes from them. The blur passes skip what lies
// outside the spans, so amounts changed afterwards would no longer match.
DofField::Amount DofField::amount(GPU& gpu, const Quad& corners, const ComposeParams& params, const Win& win,
                                  const Homography& H, std::array<std::int64_t, 2> srcSize) {
    Amount out;
    const std::size_t n = std::size_t(win.w * win.h);
    if (params.dofScreen) {
        const auto [newW, newH] = srcSize;
        // Inverted because the warp looks up, for a window pixel, the place in the field it comes
        // from.
        const Homography hi = inv3(translate(H, double(win.x0), double(win.y0), 1));
        GPUBuffer field = gpu.buffer(screenSpaceAmount(params, newW, newH));
        GPUBuffer t = gpu.buffer(n * sizeof(float));
        GPUBatch batch(gpu);
        batch.run("warp_linear_f1", GPUGrid::plane(std::size_t(win.w), std::size_t(win.h)),
                  {field, t, warpRecord(hi, newW, newH, win.w, win.h, 1)});
        out.t = HostPool::take<float>(n);
        // The copy is only queued here and has landed in out.t once wait() returns, so the vector
        // must not be resized or moved in between.
        batch.read(t, out.t.data(), n * sizeof(float));
        batch.wait();
        inBands(std::int64_t(n), [&](std::int64_t a, std::int64_t b) {
            for (std::int64_t k = a; k < b; ++k) out.t[std::size_t(k)] = clamp01(out.t[std::size_t(k)]);
        }, 1 << 16);
    } else {
        out.t = photoSpaceAmount(corners, params, win);
    }

    // Each level's span in every row, then its box around them. Level k >= 1 has weight exactly
    // where t·4 lies above k − 1 and below k + 1 (level 4: up to 4 itself), so in a row whose
    // amounts never fall (or never rise) the span lies between two partition points. A
    // photo-space row is such a row: its amount is a rounded linear function of the column, and
    // rounding keeps order. Other rows are scanned (at any amount only the two levels around it
    // can have weight).
    const std::int64_t w = win.w, h = win.h;
    // Two numbers per row, x0 and x1; the zeros already mean an empty span, so rows without weight
    // need no write.
    for (auto& spans : out.spans) spans.assign(std::size_t(2 * h), 0);
    const bool monotone = !params.dofScreen;
    const bool rising = std::cos(params.dofAngle * kPi / 180) >= 0;
    inBands(h, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j) {
            const float* row = out.t.data() + std::size_t(j * w);
            if (monotone) {
                for (int k = 1; k < kLevels; ++k) {
                    const float pos0 = float(k - 1), pos1 = float(k + 1);
                    // For k = 2 the bounds are 1 and 3, so the level has weight for t strictly
                    // between 0.25 and 0.75. The top level has no upper bound, which keeps t = 1
                    // inside its span.
                    auto below = [&](float t) { return t * float(kLevels - 1) <= pos0; };
                    auto above = [&](float t) { return k < kLevels - 1 && t * float(kLevels - 1) >= pos1; };
                    // The first search skips the pixels before the span: those too sharp in a
                    // rising row, those too blurred in a falling one. The second starts from there
                    // and finds where the span ends.
                    const float* a = std::partition_point(row, row + w, [&](float t) { return rising ? below(t) : above(t); });
                    const float* b = std::partition_point(a, row + w, [&](float t) { return !(rising ? above(t) : below(t)); });
                    if (a < b) {
                        out.spans[std::size_t(k)][std::size_t(2 * j)] = std::int32_t(a - row);
                        out.spans[std::size_t(k)][std::size_t(2 * j + 1)] = std::int32_t(b - row);
                    }
                }
                continue;
            }
            std::array<std::int32_t, kLevels> first, last;
            first.fill(std::int32_t(w));
            last.fill(-1);
            for (std::int32_t i = 0; i < std::int32_t(w); ++i) {
                // The same lower level as in levelWeight. At t = 1 it is 3, not 4, so the pair is
                // 3 and 4 and the whole weight falls on level 4.
                const int l = int(std::clamp(std::floor(row[i] * float(kLevels - 1)), 0.0f, float(kLevels - 2)));
                for (const int k : {l, l + 1})
                    if (levelWeight(row[i], k) != 0) {
                        first[std::size_t(k)] = std::min(first[std::size_t(k)], i);
                        last[std::size_t(k)] = i;
                    }
            }
            for (std::size_t k = 1; k < std::size_t(kLevels); ++k)
                if (last[k] >= 0) {
                    out.spans[k][std::size_t(2 * j)] = first[k];
                    out.spans[k][std::size_t(2 * j + 1)] = last[k] + 1;
                }
        }
    }, 16);
    for (std::size_t k = 1; k < std::size_t(kLevels); ++k) {
        // Starts inside out, so the first non-empty span sets all four sides; a level without
        // spans stays empty and is skipped later.
        Box b{w, h, 0, 0};
        for (std::int64_t j = 0; j < h; ++j) {
            const std::int64_t x0 = out.spans[k][std::size_t(2 * j)], x1 = out.spans[k][std::size_t(2 * j + 1)];
            if (x0 < x1) b = {std::min(b.x0, x0), std::min(b.y0, j), std::max(b.x1, x1), j + 1};
        }
        if (!b.empty()) out.boxes[k] = b;
    }
    // Level 0 is handled by the premultiply pass, which runs over the whole window, so it needs no
    // spans.
    out.boxes[0] = {0, 0, w, h};
    out.spans[0].clear();
    return out;
}

DofField::DofField(GPU& gpu, GPUBatch& uploads, const Quad& corners, const ComposeParams& params, Amount amount,
                   std::vector<float> maskWin, const Win& win)
    : gpu_(&gpu), n_(win.w * win.h), w_(win.w), h_(win.h) {
    const double sigma = sigmaMax(corners, params.dofStrength);
    // Sigma grows linearly with the level: a largest sigma of 12 gives 0, 3, 6, 9 and 12. Level 0
    // therefore never gets a kernel.
    for (int k = 0; k < kLevels; ++k) sigmas_[std::size_t(k)] = (sigma * k) * 0.25;
    const std::size_t n = std::size_t(n_);
    t_ = uploads.upload(std::move(amount.t));
    boxes_ = amount.boxes;
    pm_ = gpu.buffer(n * 16);
    tmp_ = gpu.buffer(n * 16);
    num_ = gpu.buffer(n * 16);

    for (int k = 0; k < kLevels; ++k) {
        const double sl = sigmas_[std::size_t(k)];
        if (!(sl > 0)) continue;
        const std::int64_t r = gaussianSupportRadius(sl);
        // The kernel has 2r + 1 taps of 4 bytes, so it fits only while 2r is below a quarter of
        // the largest allocation. A limit of 0 means unknown and is not checked.
        if (gpu.maxAllocation() && std::uint64_t(2 * r) >= gpu.maxAllocation() / 4)
            throw QLError::message("depth-of-field kernel exceeds the device buffer limit");
        std::vector<double> g;
        double sum = 0;
        // The taps are summed in double and divided by that sum before narrowing, so that blurring
        // a flat area leaves its value unchanged up to rounding.
        for (std::int64_t i = -r; i <= r; ++i) sum += g.emplace_back(std::exp(-double(i * i) / (sl * 2 * sl)));
        std::vector<float> taps;
        for (double v : g) taps.push_back(float(v / sum));
        kernels_[std::size_t(k)] = std::make_pair(gpu.buffer(taps), r);
    }

    // The vertical pass works in each row's span; the horizontal one in every span its rows read.
    for (int k = 1; k < kLevels; ++k) {
        const Box& b = boxes_[std::size_t(k)];
        if (b.empty() || !kernels_[std::size_t(k)]) continue;
        const std::int64_t r = kernels_[std::size_t(k)]->second;
        const std::vector<std::int32_t>& v = amount.spans[std::size_t(k)];
        // A row's horizontal result is read by the vertical pass of rows up to r away. Its reach
        // is therefore the union of their spans: with r = 2, the span of row 10 counts for rows 8
        // to 12.
        std::vector<std::int32_t> reach(v.size(), 0);
        for (std::int64_t j = std::max<std::int64_t>(0, b.y0 - r); j < std::min(h_, b.y1 + r); ++j) {
            std::int32_t x0 = std::int32_t(w_), x1 = 0;
            for (std::int64_t i = std::max(b.y0, j - r); i < std::min(b.y1, j + r + 1); ++i)
                if (v[std::size_t(2 * i)] < v[std::size_t(2 * i + 1)])
                    x0 = std::min(x0, v[std::size_t(2 * i)]), x1 = std::max(x1, v[std::size_t(2 * i + 1)]);
            reach[std::size_t(2 * j)] = x0 < x1 ? x0 : 0;
            reach[std::size_t(2 * j + 1)] = x0 < x1 ? x1 : 0;
        }
        spans_[std::size_t(k)] = {gpu.buffer(v.data(), v.size() * sizeof(std::int32_t)),
                                  gpu.buffer(reach.data(), reach.size() * sizeof(std::int32_t))};
    }

    // The coverage is blurred in the colour's fourth lane, so every frame's passes make alpha
    // beside the colour; a field that drew no frame yet makes it on demand (alpha()).
    coverage_ = uploads.upload(std::move(maskWin));
    alpha_ = gpu.buffer(n * sizeof(float));
}

const GPUBuffer& DofField::alpha() const {
    // The flag says the passes are encoded, not that they have run; a later command on the
    // in-order queue still finds the coverage written.
    if (!alphaMade_) {
        // The fourth lane does not depend on the colour, so any contents will do.
        const GPUBuffer scratch = gpu_->buffer(std::size_t(n_) * 16);
        GPUBatch batch(*gpu_);
        encodeBlur(batch, scratch);
        batch.wait();
    }
    return alpha_;
}

std::optional<std::int64_t> DofField::radius(int k) const {
    const auto& e = kernels_[std::size_t(k)];
    return e ? std::optional<std::int64_t>(e->second) : std::nullopt;
}

// Levels 1 and up of `source`, each blurred where the level has a kernel, added into `acc` with
// each pixel's level weights. Outside a level's box and its rows' spans its weight is 0, and
// adding nothing is skipped.
void DofField::encodeLevels(GPUBatch& batch, const GPUBuffer& source, const GPUBuffer& acc) const {
    for (int k = 1; k < kLevels; ++k) {
        const Box& b = boxes_[std::size_t(k)];
        if (b.empty()) continue;
        const auto& e = kernels_[std::size_t(k)];
        if (!e) {
            // Without a kernel the level adds the unblurred source, so the pixel's level weights
            // still sum to 1.
            batch.run("dof_accum", GPUGrid::ofLength(std::size_t(n_)),
                      {acc, source, t_, records::Accum{.k = k, .n = std::int32_t(n_), .first = 0, .levels = kLevels}});
            continue;
        }
        const std::int64_t r = e->second;
        auto box = [&](std::int64_t y0, std::int64_t y1) {
            return records::BlurBox{.w = std::int32_t(w_), .h = std::int32_t(h_), .r = std::int32_t(r), .k = k,
                                    .x0 = std::int32_t(b.x0), .y0 = std::int32_t(y0), .x1 = std::int32_t(b.x1),
                                    .y1 = std::int32_t(y1), .levels = kLevels};
        };
        // The vertical pass reads r rows above and below the box. An item takes sixteen pixels.
        const std::int64_t h0 = std::max<std::int64_t>(0, b.y0 - r), h1 = std::min(h_, b.y1 + r);
        // Rounded up: a box 33 pixels wide takes 3 runs.
        const std::int64_t runs = (b.x1 - b.x0 + 15) / 16;
        const auto& [spans, reach] = spans_[std::size_t(k)];
        // tmp_ serves one level after another. The vertical pass of this level must have read it
        // before the next level's horizontal pass overwrites it, which the in-order queue ensures.
        batch.run("blur_h", GPUGrid::plane(std::size_t(runs), std::size_t(h1 - h0)),
                  {source, tmp_, box(h0, h1), e->first, reach});
        batch.run("blur_v_accum", GPUGrid::plane(std::size_t(runs), std::size_t(b.y1 - b.y0)),
                  {tmp_, acc, box(b.y0, b.y1), e->first, t_, spans});
    }
}

// The premultiply pass must come first, as it starts num_ with level 0's share, and the resolve
// last, as it overwrites colour. Frames of one field share pm_, tmp_ and num_.
void DofField::encodeBlur(GPUBatch& batch, const GPUBuffer& colour) const {
    const auto line = GPUGrid::ofLength(std::size_t(n_));
    batch.run("dof_premul", line, {colour, coverage_, pm_, num_, t_, records::Accum{.k = 0, .n = std::int32_t(n_), .first = 1, .levels = kLevels}});
    encodeLevels(batch, pm_, num_);
    batch.run("dof_resolve", line, {num_, alpha_, colour, records::Count{.n = std::int32_t(n_)}});
    alphaMade_ = true;
}

}  // namespace qlcore
