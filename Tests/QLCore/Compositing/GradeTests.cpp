#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "QLCore/Compositing/Grade.hpp"

using namespace qlcore;

namespace {
// A photo whose grey level is base everywhere except where spike says otherwise.
template <class F>
RGBAImage greyPhoto(std::int64_t w, std::int64_t h, F level) {
    RGBAImage img(w, h, 0);
    auto& px = img.mutablePixels();
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) px[std::size_t((y * w + x) * 4 + c)] = std::uint8_t(level(x, y));
    return img;
}
Ring fullRing(Win win) { return {win, std::vector<std::uint8_t>(std::size_t(win.w * win.h), 1)}; }
MaskView solidView(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, float v = 255) {
    return {x0, y0, w, h, std::vector<float>(std::size_t(w * h), v)};
}
}  // namespace

TEST(LIN, FollowsTheSRGBTransfer) {
    EXPECT_EQ(LIN()[0], 0);
    EXPECT_EQ(LIN()[255], 1);
    EXPECT_DOUBLE_EQ(LIN()[10], (10 / 255.0) / 12.92);
    EXPECT_NEAR(LIN()[128], 0.2158605, 1e-7);
    EXPECT_EQ(&LIN(), &LIN());
}

TEST(Edt, IsTheExactSquaredDistance) {
    EXPECT_EQ(edt({0, 0, 1, 0, 0}, 5, 1), (std::vector<double>{4, 1, 0, 1, 4}));
    for (double d : edt(std::vector<std::uint8_t>(12, 0), 4, 3)) EXPECT_GT(d, 1e19);

    const std::int64_t w = 13, h = 9;
    std::vector<std::uint8_t> f(std::size_t(w * h), 0);
    for (auto [x, y] : {std::pair{1, 1}, {11, 2}, {6, 7}, {0, 8}, {7, 4}}) f[std::size_t(y * w + x)] = 1;
    const auto d = edt(f, w, h);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            double best = 1e30;
            for (std::int64_t v = 0; v < h; ++v)
                for (std::int64_t u = 0; u < w; ++u)
                    if (f[std::size_t(v * w + u)]) best = std::min(best, double((x - u) * (x - u) + (y - v) * (y - v)));
            EXPECT_EQ(d[std::size_t(y * w + x)], best) << x << "," << y;
        }
}

TEST(SurroundRing, KeepsTheBandBetweenInnerAndOuterDistance) {
    // A 20 × 10 screen whose top-left half-covered border column counts as outside.
    MaskView mask = solidView(70, 60, 20, 10);
    for (std::int64_t j = 0; j < 10; ++j) mask.data[std::size_t(j * 20)] = 127;
    const Ring ring = surroundRing(mask, 200, 150, 6, 48);
    EXPECT_EQ(ring.win, (Win{20, 10, 120, 110}));
    std::size_t count = 0;
    for (std::int64_t j = 0; j < ring.win.h; ++j)
        for (std::int64_t i = 0; i < ring.win.w; ++i) {
            const std::int64_t x = ring.win.x0 + i, y = ring.win.y0 + j;
            const std::int64_t dx = std::max<std::int64_t>({71 - x, 0, x - 89}), dy = std::max<std::int64_t>({60 - y, 0, y - 69});
            const std::int64_t d2 = dx * dx + dy * dy;
            EXPECT_EQ(ring.flags[std::size_t(j * ring.win.w + i)] != 0, d2 > 36 && d2 <= 48 * 48) << x << "," << y;
            count += ring.flags[std::size_t(j * ring.win.w + i)];
        }
    EXPECT_GT(count, 5000u);

    // Near the photo's corner the window is clipped, not padded.
    const Ring edge = surroundRing(solidView(5, 3, 20, 10), 40, 30, 6, 48);
    EXPECT_EQ(edge.win, (Win{0, 0, 40, 30}));
    EXPECT_EQ(edge.flags.size(), 1200u);
    // No screen at all, or a window outside the photo.
    const Ring none = surroundRing(MaskView{10, 10, 0, 0, {}}, 100, 100, 6, 48);
    EXPECT_EQ(std::count(none.flags.begin(), none.flags.end(), 1), 0);
    EXPECT_EQ(surroundRing(solidView(500, 10, 5, 5), 100, 100, 6, 48).win, (Win{450, 0, 0, 0}));
}

TEST(Stats, MeansAndPopulationSpreads) {
    const LabStats none = stats({});
    EXPECT_EQ(none.mean, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(none.spread, (std::array<double, 3>{1, 1, 1}));
    const LabStats same = stats({{10, 128, 140}, {10, 128, 140}, {10, 128, 140}});
    EXPECT_EQ(same.mean, (std::array<double, 3>{10, 128, 140}));
    EXPECT_EQ(same.spread, (std::array<double, 3>{1e-6, 1e-6, 1e-6}));
    const LabStats two = stats({{0, 0, 0}, {2, 4, 6}});
    EXPECT_EQ(two.mean, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(two.spread, (std::array<double, 3>{1 + 1e-6, 2 + 1e-6, 3 + 1e-6}));
}

TEST(VideoGrade, PinsTheScaleOfChromaWithoutSpread) {
    LightParams g{{50, 120, 130}, {3, 1e-6, 5}, {60, 125, 128}, {4, 2, 7}, 0.5, 0.8, 3};
    LightParams want = g;
    want.sOut[1] = 1e-6;
    EXPECT_EQ(videoGrade(g), want);
    g.sIn = {1e-6, 2e-6, 1e-6};
    want = g;
    want.sOut[2] = 1e-6;   // L is never touched
    EXPECT_EQ(videoGrade(g), want);
}

TEST(MeasureGrain, MeanAbsoluteResidualAsGaussianSigma) {
    // One spike of +10 in every 3 × 3 block: each neighbourhood's median is the base level, so a
    // ninth of the residuals are 10 and the rest 0.
    auto spiky = [](int amp) { return [amp](std::int64_t x, std::int64_t y) { return 100 + (x % 3 == 0 && y % 3 == 0 ? amp : 0); }; };
    const RGBAImage photo = greyPhoto(70, 40, spiky(10));
    const Win win{3, 3, 60, 30};
    const double mu = 10.0 / 9, dev = (200 * (10 - mu) + 1600 * mu) / 1800;
    EXPECT_NEAR(measureGrain(photo, fullRing(win)), dev / 0.7979 / 0.909, 1e-12);

    EXPECT_EQ(measureGrain(greyPhoto(70, 40, [](auto, auto) { return 77; }), fullRing(win)), 0);
    // Residuals of 20 are kept, 21 not.
    EXPECT_GT(measureGrain(greyPhoto(70, 40, spiky(20)), fullRing(win)), 1);
    EXPECT_EQ(measureGrain(greyPhoto(70, 40, spiky(21)), fullRing(win)), 0);

    // A thin bright line through the ring is ignored: the result is that of the ring without it.
    const RGBAImage lined = greyPhoto(70, 40, [](std::int64_t x, std::int64_t y) {
        return x == 31 ? 250 : 100 + (x % 3 == 0 && y % 3 == 0 ? 10 : 0);
    });
    Ring without = fullRing(win);
    for (std::int64_t j = 0; j < win.h; ++j) without.flags[std::size_t(j * win.w + 28)] = 0;
    EXPECT_EQ(measureGrain(lined, fullRing(win)), measureGrain(photo, without));
}

TEST(MeasureGrain, NeedsFiveHundredUsablePixels) {
    // Small texture everywhere, and a +60 spike in every 3 × 3 block whose residual is too large.
    auto spike = [](std::int64_t x, std::int64_t y) { return x % 3 == 0 && y % 3 == 0; };
    const RGBAImage photo = greyPhoto(70, 40, [&](std::int64_t x, std::int64_t y) {
        return 100 + int((x * 7 + y * 3) % 5) + (spike(x, y) ? 60 : 0);
    });
    const Win win{0, 0, 70, 40};
    // The first `flat` plain pixels and the first `spikes` spikes in scan order, from the photo's edge on.
    auto ring = [&](int flat, int spikes) {
        Ring r{win, std::vector<std::uint8_t>(std::size_t(win.w * win.h), 0)};
        for (std::int64_t k = 0; k < win.w * win.h; ++k) {
            int& left = spike(k % 70, k / 70) ? spikes : flat;
            if (left > 0) r.flags[std::size_t(k)] = 1, --left;
        }
        return r;
    };
    EXPECT_GT(measureGrain(photo, ring(500, 0)), 0.5);
    EXPECT_EQ(measureGrain(photo, ring(499, 0)), 0);
    EXPECT_GT(measureGrain(photo, ring(500, 101)), 0.5);
    EXPECT_EQ(measureGrain(photo, ring(499, 101)), 0);   // 600 residuals, 499 usable
    EXPECT_EQ(measureGrain(photo, ring(500, 101)), measureGrain(photo, ring(500, 0)));
}

namespace {
// The first standard normal deviates of the grain generator, computed independently; pairs 2 and 3
// each needed a second draw.
const float kDeviates[] = {
    1.494695782661438f,   -0.33020615577697754f, -0.647087037563324f,  0.5976467728614807f, -0.4532202482223511f,
    1.164507508277893f,   -0.9033308029174805f,  -0.18231597542762756f, 0.4534337520599365f, -0.9813557863235474f,
    1.2904040813446045f,  0.7457801699638367f,   -1.0239887237548828f, -0.04158962517976761f, -1.2404661178588867f,
    0.3430992662906647f,  -1.9986546039581299f,  1.0948331356048584f,  -0.9885371327400208f, 0.8069183826446533f,
};
}  // namespace

TEST(GrainField, DeviatesFollowTheScanOfThePhoto) {
    // Width 5: pairs run on across row ends.
    const MaskView full = solidView(0, 0, 5, 4);
    const auto all = grainField(full, 5, 4, {0, 0, 5, 4}, 1.0);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, std::vector<float>(std::begin(kDeviates), std::end(kDeviates)));
    const auto part = grainField(full, 5, 4, {2, 1, 2, 2}, 1.0);
    EXPECT_EQ(*part, (std::vector<float>{kDeviates[7], kDeviates[8], kDeviates[12], kDeviates[13]}));
    // A window starting on the second half of a pair, and one reaching beyond the photo.
    EXPECT_EQ(*grainField(full, 5, 4, {0, 1, 5, 1}, 1.0), std::vector<float>(kDeviates + 5, kDeviates + 10));
    const auto beyond = grainField(full, 5, 4, {3, 2, 4, 3}, 1.0);
    EXPECT_EQ(*beyond, (std::vector<float>{kDeviates[13], kDeviates[14], 0, 0, kDeviates[18], kDeviates[19], 0, 0, 0, 0, 0, 0}));
}

// In a wide photo a window's rows start from the stream's checkpoints, not from the row above:
// each pixel still gets the deviate of its photo position, as in the whole photo's field.
TEST(GrainField, WindowOfAWidePhotoMatchesTheWholeField) {
    const std::int64_t pw = 3000, ph = 40;
    const MaskView full = solidView(0, 0, pw, ph);
    const auto all = grainField(full, pw, ph, {0, 0, pw, ph}, 1.0);
    const Win win{1001, 5, 600, 30};
    const auto part = grainField(full, pw, ph, win, 1.0);
    ASSERT_TRUE(all && part);
    for (std::int64_t j = 0; j < win.h; ++j)
        for (std::int64_t i = 0; i < win.w; ++i)
            ASSERT_EQ((*part)[std::size_t(j * win.w + i)], (*all)[std::size_t((win.y0 + j) * pw + win.x0 + i)]) << i << "," << j;
}

TEST(GrainField, StrengthAndCoverageScaleTheDeviates) {
    const MaskView full = solidView(0, 0, 5, 4);
    EXPECT_FALSE(grainField(full, 5, 4, {0, 0, 5, 4}, 0.05));
    EXPECT_FALSE(grainField(full, 5, 4, {0, 0, 5, 4}, std::nan("")));
    EXPECT_TRUE(grainField(full, 5, 4, {0, 0, 5, 4}, 0.0501));
    EXPECT_EQ(*grainField(full, 5, 4, {0, 0, 5, 4}, 10), *grainField(full, 5, 4, {0, 0, 5, 4}, 6));
    EXPECT_EQ((*grainField(full, 5, 4, {0, 0, 5, 4}, 2.5))[0], float(2.5 * 1.494695828743838));

    // Coverage weights the grain; outside the view, or at coverage 0, it is exactly 0.
    MaskView half = solidView(1, 0, 3, 4, 51);
    half.data[1] = 0;
    const auto f = *grainField(half, 5, 4, {0, 0, 5, 4}, 1.0);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[4], 0);
    EXPECT_EQ(f[1], float(-0.3302061517496348 * (51.0 / 255)));
    EXPECT_EQ(f[3], float(0.5976467840929579 * (51.0 / 255)));
}

TEST(SurroundRing, AnyOutlineAgreesWithTheBruteForceDistance) {
    // A disc with a notch and a stray pixel, next to the photo's edge: every ring flag against
    // the nearest covered pixel found by a full search.
    const std::int64_t w = 150, h = 130;
    MaskView mask{2, 20, w, h, std::vector<float>(std::size_t(w * h), 0.0f)};
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const double dx = double(x) - 70, dy = double(y) - 60;
            if (dx * dx + dy * dy < 45 * 45 && !(x > 60 && x < 80 && y < 40)) mask.data[std::size_t(y * w + x)] = 200;
        }
    mask.data[std::size_t(125 * w + 140)] = 255;
    const Ring ring = surroundRing(mask, 170, 230, 6, 48);
    std::vector<std::pair<std::int64_t, std::int64_t>> screen;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            if (mask.data[std::size_t(y * w + x)] > 127) screen.emplace_back(mask.x0 + x, mask.y0 + y);
    for (std::int64_t j = 0; j < ring.win.h; ++j)
        for (std::int64_t i = 0; i < ring.win.w; ++i) {
            const std::int64_t x = ring.win.x0 + i, y = ring.win.y0 + j;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const auto& [u, v] : screen) best = std::min(best, (x - u) * (x - u) + (y - v) * (y - v));
            ASSERT_EQ(ring.flags[std::size_t(j * ring.win.w + i)] != 0, best > 36 && best <= 48 * 48) << x << "," << y;
        }
}

TEST(Stats, PartsAreOneListInOrder) {
    // A few thousand samples are measured on one thread, a few hundred thousand on several.
    for (const int count : {5000, 200000}) {
        SCOPED_TRACE(count);
        std::vector<Lab8> all;
        std::uint32_t s = 7;
        for (int i = 0; i < count; ++i) {
            s = s * 1664525u + 1013904223u;
            all.push_back({std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8)});
        }
        std::vector<std::vector<Lab8>> parts{{all.begin(), all.begin() + 1234}, {}};
        for (int k = 0; k < 5; ++k)
            parts.emplace_back(all.begin() + 1234 + (count - 1234) * k / 5, all.begin() + 1234 + (count - 1234) * (k + 1) / 5);
        const LabStats one = stats(all), split = statsOfParts(parts);
        EXPECT_EQ(split.mean, one.mean);
        EXPECT_EQ(split.spread, one.spread);
        // The sums run in sample order, as a plain loop adds them.
        for (std::size_t c = 0; c < 3; ++c) {
            double sum = 0, sq = 0;
            for (const auto& v : all) sum += v[c];
            const double mean = sum / double(all.size());
            for (const auto& v : all) sq += (v[c] - mean) * (v[c] - mean);
            EXPECT_EQ(one.mean[c], mean);
            EXPECT_EQ(one.spread[c], std::sqrt(sq / double(all.size())) + 1e-6);
        }
    }
}

TEST(GrainField, LargeFieldsFollowOneScanOfThePhoto) {
    // 400 × 300 pixels are past the stream's first checkpoints and split into bands: every
    // deviate is the one a single polar-method scan of the photo gives there.
    const std::int64_t pw = 400, ph = 300;
    MaskView mask{0, 0, pw, ph, std::vector<float>(std::size_t(pw * ph), 255.0f)};
    for (std::int64_t k = 0; k < pw * ph; k += 7) mask.data[std::size_t(k)] = 0;
    const Win win{5, 3, 390, 290};
    const auto field = grainField(mask, pw, ph, win, 1.0);
    ASSERT_TRUE(field);
    std::uint32_t s0 = 0x347017F5u, s1 = 0x1EF7B6E8u, s2 = 0xDBBF95B1u, s3 = 0xED706F8Bu;
    auto rotl = [](std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    auto next = [&] {
        const std::uint32_t out = rotl(s1 * 5u, 7) * 9u, t = s1 << 9;
        s2 ^= s0, s3 ^= s1, s1 ^= s2, s0 ^= s3, s2 ^= t, s3 = rotl(s3, 11);
        return out;
    };
    std::vector<double> deviates;
    while (deviates.size() < std::size_t(pw * ph)) {
        double p, q, r;
        do {
            p = 2 * (double(next()) * 0x1p-32) - 1;
            q = 2 * (double(next()) * 0x1p-32) - 1;
            r = p * p + q * q;
        } while (r >= 1 || r == 0);
        const double f = std::sqrt(-2 * std::log(r) / r);
        deviates.push_back(p * f);
        deviates.push_back(q * f);
    }
    for (std::int64_t j = 0; j < win.h; ++j)
        for (std::int64_t i = 0; i < win.w; ++i) {
            const std::int64_t k = (win.y0 + j) * pw + win.x0 + i;
            const float want = mask.data[std::size_t(k)] == 0 ? 0.0f : float(deviates[std::size_t(k)] * 1.0);
            ASSERT_EQ((*field)[std::size_t(j * win.w + i)], want) << i << "," << j;
        }
}

TEST(LabBytes, EqualsTheExactConversionForEveryColour) {
    // All 2^24 colours, a band of red values per thread.
    const int bands = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    std::vector<int> wrong(std::size_t(bands), -1);
    std::vector<std::thread> threads;
    for (int b = 0; b < bands; ++b)
        threads.emplace_back([&, b] {
            for (int r = 256 * b / bands; r < 256 * (b + 1) / bands; ++r)
                for (int g = 0; g < 256; ++g)
                    for (int bl = 0; bl < 256; ++bl) {
                        const auto exact = lab8(r, g, bl);
                        const Lab8 want{std::uint8_t(exact[0]), std::uint8_t(exact[1]), std::uint8_t(exact[2])};
                        if (labBytes(r, g, bl) != want && wrong[std::size_t(b)] < 0)
                            wrong[std::size_t(b)] = r << 16 | g << 8 | bl;
                    }
        });
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, -1) << std::hex << w;
}
