// The depth-of-field field and the fused mask warp on the real OpenCL device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "QLCore/Compositing/Masks.hpp"
#include "QLCore/Compositing/Plan.hpp"

using namespace qlcore;

namespace {

GPU& gpu() { return GPU::shared(); }

ComposeParams dofParams(double strength, double angle, double start, bool screen) {
    ComposeParams p;
    p.dofStrength = strength;
    p.dofAngle = angle;
    p.dofStart = start;
    p.dofScreen = screen;
    return p;
}

}  // namespace

// The coverage kernels against the supersampled buffer reduced 4:1 and rounded, on placements that
// take their shortcuts (whole blocks and single pixels all 255, all 0, off the frame) and their
// full sums (edges, corners): radii from almost none to the largest, a corner on a block's corner,
// strong perspective, and a vanishing line that crosses the window.
TEST(PlanMask, CoverageKernelEqualsTheSupersampledBufferBitForBit) {
    const std::int64_t fw = 60, fh = 40, mw = 100, mh = 70;
    const GPUBuffer big = gpu().buffer(std::size_t(16 * mw * mh) * 4), twoPass = gpu().buffer(std::size_t(mw * mh) * 4),
                    fused = gpu().buffer(std::size_t(mw * mh) * 4);
    struct Case {
        double radius;
        std::vector<Point> quad;   // photo pixels; the window starts at (1, 0)
    };
    const std::vector<Case> cases{
        {6.5, {{3.3, 2.1}, {87.9, 4.7}, {85.2, 61.8}, {1.6, 65.1}}},
        {0.3, {{3.3, 2.1}, {87.9, 4.7}, {85.2, 61.8}, {1.6, 65.1}}},
        {20, {{3.3, 2.1}, {87.9, 4.7}, {85.2, 61.8}, {1.6, 65.1}}},   // half the frame's height
        {6.5, {{17, 16}, {81, 16}, {81, 48}, {17, 48}}},               // corners on block corners
        {6.5, {{16.98, 15.99}, {97.02, 16.01}, {97.01, 64.02}, {16.99, 63.98}}},
        {6.5, {{-8.5, -3.2}, {89.1, 1.1}, {103.4, 75.8}, {-2.2, 69.9}}},
        {9, {{40.2, 8.1}, {60.4, 8.3}, {99.8, 68.7}, {1.1, 68.2}}},   // strong perspective
        {6.5, {{10.2, 8.1}, {20.4, 8.3}, {29.8, 18.7}, {1.1, 18.2}}},
    };
    int shortcut = 0, partial = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::vector<float> frame = roundedMask(fw, fh, cases[k].radius, 0.6);
        const std::vector<std::int32_t> c = maskCounts(frame, fw, fh);
        const GPUBuffer src = gpu().buffer(frame), counts = gpu().buffer(c.data(), c.size() * 4);
        const Homography H =
            perspectiveTransform({{0, 0}, {double(fw), 0}, {double(fw), double(fh)}, {0, double(fh)}}, cases[k].quad);
        const Homography hi = inv3(translate(H, 1, 0, 4));
        GPUBatch batch(gpu());
        batch.run("warp_linear_f1", GPUGrid::plane(std::size_t(4 * mw), std::size_t(4 * mh)),
                  {src, big, warpRecord(hi, fw, fh, 4 * mw, 4 * mh, 0)});
        batch.run("area_resize_f1", GPUGrid::plane(std::size_t(mw), std::size_t(mh)),
                  {big, twoPass, records::Dims{.sw = int(4 * mw), .sh = int(4 * mh), .dw = int(mw), .dh = int(mh)}});
        encodeCoverage(gpu(), batch, src, counts, fused, warpRecord(hi, fw, fh, mw, mh, 0));
        batch.wait();
        auto a = gpu().readFloats(twoPass, std::size_t(mw * mh));
        const auto b = gpu().readFloats(fused, std::size_t(mw * mh));
        for (float& v : a) {
            shortcut += v == 0 || (v != 255 && std::round(v) == 255);   // exact only in the full sum
            partial += v > 0 && v < 255;
            v = std::round(v);
        }
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << k;
    }
    EXPECT_GT(partial, 600);   // the edges are anti-aliased, so the averaging is exercised
    EXPECT_GT(shortcut, 6000);
}

TEST(PlanMask, CountsOfNon255AndNonZeroPixels) {
    const std::vector<float> m{255, 0, 10, 255, 255, 0};   // 3 × 2
    const std::vector<std::int32_t> c = maskCounts(m, 3, 2);
    ASSERT_EQ(c.size(), 2u * 4 * 3);
    auto at = [&](int x, int y, int k) { return c[std::size_t(2 * (y * 4 + x) + k)]; };
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(x, 0, 0) + at(x, 0, 1), 0);
    EXPECT_EQ(at(3, 1, 0), 2);
    EXPECT_EQ(at(3, 1, 1), 2);
    EXPECT_EQ(at(3, 2, 0), 3);
    EXPECT_EQ(at(3, 2, 1), 4);
    EXPECT_EQ(at(1, 2, 0), 0);
    EXPECT_EQ(at(1, 2, 1), 2);
}

TEST(DofField, LevelsAndRadii) {
    // Longest side 400: sigma = 0.02 × 0.5 × 400 = 4.
    Plan plan(RGBAImage(500, 500, 90), {100, 100}, {{50, 50}, {450, 50}, {450, 450}, {50, 450}},
              dofParams(0.5, 0, 0, false));
    const DofField* dof = plan.dof();
    ASSERT_NE(dof, nullptr);
    const std::array<double, 5> sigmas{0, 1, 2, 3, 4};
    EXPECT_EQ(dof->sigmas(), sigmas);
    EXPECT_FALSE(dof->radius(0));
    const std::int64_t radii[] = {3, 6, 9, 12};   // ceil of 0.75, 1.5, 2.25 and 3 × sigma
    for (int k = 1; k < 5; ++k) EXPECT_EQ(dof->radius(k), radii[k - 1]) << k;
    // The render window grows by the largest radius: 1 + 12 before, 2 + 12 after.
    EXPECT_EQ(plan.win(), (Win{37, 37, 427, 427}));
}

TEST(DofField, ScreenSpaceAmount) {
    ComposeParams p = dofParams(1, 0, 0, true);
    auto t = DofField::screenSpaceAmount(p, 8, 2);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(t[std::size_t(i)], float((i + 0.5) / 8));
        EXPECT_EQ(t[std::size_t(8 + i)], t[std::size_t(i)]);
    }
    // A band around the vertical centre line: sharp there, full blur toward both side edges.
    p.dofStart = 0.5;
    p.dofEnd2 = 0.0;
    t = DofField::screenSpaceAmount(p, 8, 1);
    const float band[] = {0.875f, 0.625f, 0.375f, 0.125f, 0.125f, 0.375f, 0.625f, 0.875f};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(t[std::size_t(i)], band[i]) << i;

    // Moved into the window: on an axis-aligned quad of the frame's size, window pixel (10 + i)
    // samples frame pixel i.
    p = dofParams(1, 0, 0, true);
    Plan plan(RGBAImage(120, 60, 90), {40, 20}, {{10, 10}, {50, 10}, {50, 30}, {10, 30}}, p);
    const Win w = plan.win();
    const auto field = gpu().readFloats(plan.dof()->t(), std::size_t(w.w * w.h));
    const std::int64_t row = (20 - w.y0) * w.w;
    for (std::int64_t i = 0; i < 40; ++i)
        EXPECT_FLOAT_EQ(field[std::size_t(row + 10 + i - w.x0)], float((double(i) + 0.5) / 40)) << i;
    EXPECT_EQ(field[std::size_t(row)], field[std::size_t(row + 10 - w.x0)]);   // replicated to the left
}

TEST(DofField, PhotoSpaceAmount) {
    const Quad q{{{10, 20}, {30, 20}, {30, 60}, {10, 60}}};
    const Win win{0, 0, 1, 80};
    struct Case {
        double start;
        int sharpUntil;   // the first row with t > 0
    };
    for (Case c : {Case{0, 21}, Case{-0.3, 21}, Case{0.95, 59}, Case{0.5, 41}}) {
        const auto t = DofField::photoSpaceAmount(q, dofParams(1, 90, c.start, false), win);
        for (int y = 0; y < 80; ++y) {
            const double start = 20 + 40 * std::clamp(c.start, 0.0, 0.95);
            EXPECT_FLOAT_EQ(t[std::size_t(y)], float(std::clamp((y - start) / (60 - start), 0.0, 1.0))) << y;
        }
        EXPECT_EQ(t[std::size_t(c.sharpUntil - 1)], 0.0f);
        EXPECT_GT(t[std::size_t(c.sharpUntil)], 0.0f);
        EXPECT_EQ(t[60], 1.0f);
    }
}

TEST(DofField, BlurKeepsAUniformScreenAndSoftensOnlyTheBlurredOutline) {
    // Blur grows downward from the quad's middle: the top half keeps its sharp coverage exactly.
    const RGBAImage photo(160, 160, 20);
    ComposeParams p = dofParams(1, 90, 0.5, false);
    p.radiusFrac = 0.1;
    Plan plan(photo, {60, 80}, {{40, 30}, {110, 30}, {110, 130}, {40, 130}}, p);
    const RGBAImage out = plan.render(plan.upload(RGBAImage(60, 80, 200)));
    const Win w = plan.win();
    const auto alpha = plan.alpha();
    const auto t = gpu().readFloats(plan.dof()->t(), alpha.size());
    int sharp = 0, soft = 0;
    for (std::int64_t j = 0; j < w.h; ++j)
        for (std::int64_t i = 0; i < w.w; ++i) {
            const std::size_t k = std::size_t(j * w.w + i);
            const float sharpCover = plan.mask().at(w.x0 + i, w.y0 + j) / 255.0f;
            if (t[k] == 0) {
                ASSERT_EQ(alpha[k], sharpCover);
                ++sharp;
            } else if (sharpCover == 0 && alpha[k] > 0.01f) {
                ++soft;   // blurred coverage spills beyond the outline
            }
            ASSERT_LE(alpha[k], 1.0f + 1e-6f);
            // Where the screen is fully shown its colour is the uniform 200, blurred or not.
            if (alpha[k] > 0.999f) {
                const std::uint8_t* o = out.data() + ((w.y0 + j) * 160 + (w.x0 + i)) * 4;
                ASSERT_NEAR(o[0], 200, 1) << i << "," << j;
            }
        }
    EXPECT_GT(sharp, 1000);
    EXPECT_GT(soft, 100);
}

TEST(DofField, LevelBoxesAndSpansHoldExactlyThePixelsWithWeight) {
    // Photo-space ramps at several angles and a screen-space band: each level's box is the
    // smallest one around the pixels where levelWeight is not 0, and so is its span in each row.
    ComposeParams band = dofParams(0.8, 30, 0.5, true);
    band.dofEnd = 0.8;
    band.dofEnd2 = 0.1;
    for (const ComposeParams& p : {dofParams(0.8, 0, 0, false), dofParams(0.8, 80, 0.3, false),
                                   dofParams(0.8, 135, 0.9, false), dofParams(0.8, 250, -0.4, false), band}) {
        const Quad q{{{90, 20}, {200, 35}, {190, 225}, {80, 210}}};
        Plan plan(RGBAImage(300, 240, 90), {50, 90}, std::vector<Point>(q.begin(), q.end()), p);
        const Win w = plan.win();
        const auto t = gpu().readFloats(plan.dof()->t(), std::size_t(w.w * w.h));
        const DofField::Amount amount = DofField::amount(gpu(), q, p, w, plan.H(), {plan.newW(), plan.newH()});
        for (int k = 0; k < DofField::kLevels; ++k) {
            DofField::Box want{w.w, w.h, 0, 0};
            for (std::int64_t j = 0; j < w.h; ++j) {
                std::int64_t x0 = w.w, x1 = 0;
                for (std::int64_t i = 0; i < w.w; ++i)
                    if (DofField::levelWeight(t[std::size_t(j * w.w + i)], k) != 0) {
                        want = {std::min(want.x0, i), std::min(want.y0, j), std::max(want.x1, i + 1), j + 1};
                        x0 = std::min(x0, i), x1 = i + 1;
                    }
                if (k == 0) continue;
                if (x0 >= x1) x0 = x1 = 0;
                ASSERT_EQ(amount.spans[std::size_t(k)][std::size_t(2 * j)], x0) << p.dofAngle << " level " << k << " row " << j;
                ASSERT_EQ(amount.spans[std::size_t(k)][std::size_t(2 * j + 1)], x1) << p.dofAngle << " level " << k << " row " << j;
            }
            if (k == 0) want = {0, 0, w.w, w.h};
            if (want.empty()) want = {};
            EXPECT_EQ(plan.dof()->levelBox(k), want) << p.dofAngle << " level " << k;
        }
    }
}

namespace {

// FNV-1a over bytes: a short fingerprint of a render to compare with one recorded earlier.
std::uint64_t fingerprint(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// A screenshot's content: flat panels, bars of text, a gradient band and a textured patch, so
// both flat and busy stretches reach every blur level.
RGBAImage uiScreen(std::int64_t w, std::int64_t h) {
    RGBAImage img(w, h, 0);
    std::uint8_t* px = img.mutableData();
    std::uint32_t s = 77;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = px + (y * w + x) * 4;
            s = s * 1664525u + 1013904223u;
            const bool text = y % 12 < 6 && x > 8 && x < w - 8 && (x / 3 * 7 + y / 12 * 3) % 11 > 2;
            const bool busy = x > w / 2 && y > h / 2 && x < w / 2 + 20 && y < h / 2 + 20;
            std::uint8_t v = text ? 40 : y < h / 5 ? std::uint8_t(60 + y * 120 / (h / 5)) : 245;
            if (busy) v = std::uint8_t(s >> 24);
            p[0] = v;
            p[1] = text ? 40 : std::uint8_t(std::min(255, v + (y % 5 == 0 ? 0 : 5)));
            p[2] = text ? 60 : 250;
            p[3] = 255;
        }
    return img;
}

}  // namespace

// Every effect on, in photo and screen space, on flat and busy screens: the renders and the
// blurred coverage are those recorded from the straightforward passes (any faster form of the
// blur must give the same bytes).
TEST(DofField, RendersEqualTheRecordedBytes) {
    RGBAImage photo(220, 200, 0);
    std::uint8_t* px = photo.mutableData();
    for (std::int64_t i = 0; i < 220 * 200; ++i) {
        const std::int64_t x = i % 220, y = i / 220;
        px[4 * i] = std::uint8_t(120 + 60 * std::sin(double(x) * 0.05) + double((x * 7 + y * 13) % 5));
        px[4 * i + 1] = std::uint8_t(100 + 50 * std::cos(double(y) * 0.04));
        px[4 * i + 2] = std::uint8_t(80 + (x + y) / 8);
        px[4 * i + 3] = 255;
    }
    ComposeParams ramp = dofParams(0.8, 80, 0.3, false);
    ramp.radiusFrac = 0.12;
    ramp.smoothing = 0.6;
    ramp.grade = 0.8;
    ramp.grain = true;
    ramp.emissive = true;
    ramp.reflection = 0.3;
    ComposeParams band = ramp;
    band.dofScreen = true;
    band.dofAngle = 20;
    band.dofStart = 0.5;
    band.dofEnd = 0.9;
    band.dofEnd2 = 0.1;
    ComposeParams plain = dofParams(1, 0, 0, false);
    struct Case {
        ComposeParams params;
        RGBAImage screen;
        std::uint64_t want;
    };
    const std::vector<Case> cases{
        {ramp, uiScreen(120, 160), 0xe2eddaf48b60368dull},
        {band, uiScreen(120, 160), 0xa3db273342329bcaull},
        {plain, uiScreen(240, 320), 0x8b6ab17af1d3d169ull},   // prescaled
        {ramp, RGBAImage(120, 160, 200), 0xbaa587c973b641baull},
    };
    const std::vector<Point> quad{{60.5, 12.25}, {170, 20}, {165.75, 190.5}, {55, 182}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Composed c = compose(photo, cases[k].screen, quad, cases[k].params);
        const std::vector<float> alpha = c.plan->alpha();
        const std::uint64_t got =
            fingerprint(alpha.data(), alpha.size() * sizeof(float), fingerprint(c.image.data(), c.image.byteCount()));
        EXPECT_EQ(got, cases[k].want) << k;
        // A plan that drew nothing yet makes the same blurred coverage on demand.
        Plan fresh(photo, {cases[k].screen.width, cases[k].screen.height}, quad, cases[k].params);
        const std::vector<float> before = fresh.alpha();
        ASSERT_EQ(before.size(), alpha.size());
        EXPECT_EQ(0, std::memcmp(before.data(), alpha.data(), alpha.size() * sizeof(float))) << k;
    }
}
