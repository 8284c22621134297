// The composite plan on the real OpenCL device: placement, creation checks, prescaling, the grade,
// the composite arithmetic against a host reference, and identical renders across processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "QLCore/Compositing/HostPool.hpp"
#include "QLCore/Compositing/Plan.hpp"

using namespace qlcore;

namespace {

// A textured picture: every pixel differs from its neighbours, so misplacement shows.
RGBAImage pattern(std::int64_t w, std::int64_t h, int seed) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    std::uint32_t s = 2463534242u + std::uint32_t(seed);
    for (std::size_t i = 0; i < px.size(); ++i) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        px[i] = i % 4 == 3 ? 255 : std::uint8_t(s >> 24);
    }
    return RGBAImage(w, h, std::move(px), sRGB());
}

// A smooth photograph with a little noise, so grade and grain have something to measure.
RGBAImage photoScene(std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    std::uint32_t s = 12345;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            const int n = int((s >> 28) & 7) - 3;
            std::uint8_t* p = &px[std::size_t(y * w + x) * 4];
            p[0] = std::uint8_t(std::clamp(int(120 + 60 * std::sin(x * 0.03)) + n, 0, 255));
            p[1] = std::uint8_t(std::clamp(int(100 + 50 * std::cos(y * 0.04)) + n, 0, 255));
            p[2] = std::uint8_t(std::clamp(int(80 + x / 4 % 60) + n, 0, 255));
            p[3] = 255;
        }
    return RGBAImage(w, h, std::move(px), sRGB());
}

const std::uint8_t* at(const RGBAImage& img, std::int64_t x, std::int64_t y) {
    return img.data() + (y * img.width + x) * 4;
}

ComposeParams everyEffect() {
    ComposeParams p;
    p.radiusFrac = 0.12;
    p.smoothing = 0.6;
    p.grade = 0.8;
    p.grain = true;
    p.grainGain = 1.5;
    p.emissive = true;
    p.reflection = 0.3;
    p.dofStrength = 0.6;
    p.dofAngle = 30;
    p.dofStart = 0.2;
    return p;
}

const std::vector<Point> kTilted{{70.5, 40.25}, {190, 55}, {180.75, 215.5}, {62, 200}};

// The every-effect still: a tilted quad on a 256 × 256 photo.
RGBAImage everyEffectRender() {
    return compose(photoScene(256, 256), pattern(90, 120, 7), kTilted, everyEffect()).image;
}

void expectCreationError(const RGBAImage& photo, std::array<std::int64_t, 2> frame, const std::vector<Point>& q,
                         const ComposeParams& params, const std::string& message) {
    try {
        Plan plan(photo, frame, q, params);
        ADD_FAILURE() << "created; expected: " << message;
    } catch (const QLError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

TEST(Plan, IdentityPlacementCopiesTheScreenAndLeavesThePhoto) {
    const RGBAImage photo = pattern(64, 48, 1), screen = pattern(20, 10, 2);
    const auto [out, plan] = compose(photo, screen, {{10, 8}, {30, 8}, {30, 18}, {10, 18}}, ComposeParams());
    ASSERT_EQ(out.width, 64);
    ASSERT_EQ(out.height, 48);
    EXPECT_FALSE(plan->prescaled());
    const Win w = plan->win();
    for (std::int64_t y = 0; y < 48; ++y)
        for (std::int64_t x = 0; x < 64; ++x) {
            const std::uint8_t* o = at(out, x, y);
            ASSERT_EQ(o[3], 255) << x << "," << y;
            const bool inWindow = x >= w.x0 && x < w.x0 + w.w && y >= w.y0 && y < w.y0 + w.h;
            // Coverage samples each pixel from its top-left corner, so the last column and row of
            // the quad are partly covered; everything inside them is the screen itself.
            const bool interior = x >= 10 && x < 29 && y >= 8 && y < 17;
            const std::uint8_t* want = interior ? at(screen, x - 10, y - 8) : !inWindow ? at(photo, x, y) : nullptr;
            if (want) {
                ASSERT_EQ(0, std::memcmp(o, want, 3)) << x << "," << y;
            }
        }
    EXPECT_FALSE(plan->ring());
    EXPECT_FALSE(plan->grade());
    EXPECT_FALSE(plan->hasGrain());
    EXPECT_EQ(plan->compRecord(64, 48).grain, 0);
    EXPECT_EQ(plan->dof(), nullptr);
}

TEST(Plan, CreationChecksInOrder) {
    const RGBAImage photo = pattern(64, 48, 1);
    const std::vector<Point> unit{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    ComposeParams badRadius;
    badRadius.validRadius = false;
    ComposeParams dof;
    dof.dofStrength = 1;
    struct Case {
        std::vector<Point> q;
        std::array<std::int64_t, 2> frame;
        ComposeParams params;
        RGBAImage photo;
        std::string message;
    };
    const std::string degenerate = "degenerate quad (near-zero area) \u2014 check corner order TL,TR,BR,BL";
    const Case cases[] = {
        // The radius is refused before the corners are even looked at.
        {{{0, 0}, {1, 0}}, {0, 0}, badRadius, photo, "invalid corner radius"},
        {{{0, 0}, {1, 0}, {1, 1}}, {0, 0}, {}, photo, "corners must be four points, got 3"},
        {{{0, 0}, {NAN, 0}, {1, 1}, {0, 1}}, {0, 0}, {}, photo, "corners contain a non-finite value"},
        {{{0, 0}, {1e300, 0}, {1e300, 1e300}, {0, 1e300}}, {0, 0}, {}, photo, "quad geometry is too large to render"},
        {{{0, 0}, {1, 0}, {1, 0.5}, {0, 0.5}}, {0, 0}, {}, photo, degenerate},
        {{{0, 0}, {1, 1}, {1, 0}, {0, 1}}, {0, 0}, {}, photo, degenerate},
        {{{0, 0}, {4e10, 0}, {4e10, 4e10}, {0, 4e10}}, {0, 0}, dof, photo,
         "depth-of-field blur is too large for the renderer"},
        // Area exactly 1 passes; the empty frame is next.
        {unit, {0, 5}, {}, photo, "the screen source is empty"},
        {unit, {20000, 5}, {}, photo,
         "This image is too large for this computer\u2019s GPU (maximum " + std::to_string(GPU::shared().textureLimit()) +
             " pixels per side). Choose a smaller image."},
        {unit, {5, 5}, {}, RGBAImage(0, 10, 0), "invalid render bounds"},
        {{{100, 0}, {120, 0}, {120, 10}, {100, 10}}, {5, 5}, {}, photo, "the quad lies outside the photograph"},
    };
    for (const Case& c : cases) expectCreationError(c.photo, c.frame, c.q, c.params, c.message);
    EXPECT_NO_THROW(Plan(photo, {5, 5}, unit, {}));
}

TEST(Plan, PrescalesOnlyWhenTheQuadIsMuchSmaller) {
    const RGBAImage photo = pattern(1100, 800, 3);
    ComposeParams p;
    p.radiusFrac = 0.1;
    // Top 1000, left 600: J = max(1000 / 4000, 600 / 3000) = 0.25.
    Plan small(photo, {4000, 3000}, {{50, 100}, {1050, 100}, {1050, 700}, {50, 700}}, p);
    EXPECT_TRUE(small.prescaled());
    EXPECT_EQ(small.newW(), 1000);
    EXPECT_EQ(small.newH(), 750);
    EXPECT_DOUBLE_EQ(small.radiusPx(), 100);
    // 96 % of the picture's size is warped directly.
    Plan near(photo, {1000, 700}, {{10, 10}, {970, 10}, {970, 682}, {10, 682}}, p);
    EXPECT_FALSE(near.prescaled());
    EXPECT_EQ(near.newW(), 1000);
    EXPECT_DOUBLE_EQ(near.radiusPx(), 100);
}

TEST(Plan, PrescaledRenderShowsTheReducedPicture) {
    // A picture of 4 × 4 blocks, 8 times the quad's size: the area reduction keeps block colours.
    std::vector<std::uint8_t> px(320 * 320 * 4);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 320; ++x) {
            std::uint8_t* p = &px[std::size_t(y * 320 + x) * 4];
            p[0] = std::uint8_t(40 + 50 * (x / 80)), p[1] = std::uint8_t(30 + 60 * (y / 80)), p[2] = 90, p[3] = 255;
        }
    const RGBAImage screen(320, 320, std::move(px), sRGB());
    const auto [out, plan] = compose(pattern(80, 80, 4), screen, {{20, 20}, {60, 20}, {60, 60}, {20, 60}}, {});
    ASSERT_TRUE(plan->prescaled());
    EXPECT_EQ(plan->newW(), 40);
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            const std::uint8_t* o = at(out, 20 + bx * 10 + 5, 20 + by * 10 + 5);
            EXPECT_EQ(o[0], 40 + 50 * bx);
            EXPECT_EQ(o[1], 30 + 60 * by);
            EXPECT_EQ(o[2], 90);
        }
}

TEST(Plan, QuadHalfOutsideRendersThePartInside) {
    const RGBAImage photo = pattern(64, 48, 1);
    const auto [out, plan] = compose(photo, RGBAImage(40, 20, 200), {{44, 10}, {84, 10}, {84, 30}, {44, 30}}, {});
    EXPECT_EQ(plan->win().x0 + plan->win().w, 64);
    EXPECT_EQ(at(out, 63, 20)[0], 200);
    EXPECT_EQ(0, std::memcmp(at(out, 10, 20), at(photo, 10, 20), 4));
}

TEST(Plan, GradeShiftIsBoundedAndNeedsEnoughSamples) {
    // Surround grey 150, screen grey 100: far more than 12 L units apart, so dL = 0.5 × 12.
    const RGBAImage photo(200, 200, 150), screen(60, 60, 100);
    ComposeParams p;
    p.gradeLight = 0.5;
    p.gradeColour = 0.0;
    const std::vector<Point> q{{70, 70}, {130, 70}, {130, 130}, {70, 130}};
    Plan plan(photo, {60, 60}, q, p);
    ASSERT_TRUE(plan.ring());
    plan.bindGrade(plan.upload(screen));
    ASSERT_TRUE(plan.grade());
    EXPECT_DOUBLE_EQ(plan.grade()->dL, 6);
    EXPECT_DOUBLE_EQ(plan.grade()->light, 0.5);
    EXPECT_EQ(plan.grade()->mOut[0], lab8(150, 150, 150)[0]);
    EXPECT_EQ(plan.grade()->mIn[0], lab8(100, 100, 100)[0]);
    // The grade moves the screen's lightness up by 6 L units.
    const RGBAImage out = plan.render(plan.upload(screen));
    EXPECT_GT(at(out, 100, 100)[0], 100);

    // A 10 × 10 screen gives fewer than 500 screen samples: no grade, no error.
    Plan tiny(photo, {10, 10}, {{95, 95}, {105, 95}, {105, 105}, {95, 105}}, p);
    tiny.bindGrade(tiny.upload(RGBAImage(10, 10, 100)));
    EXPECT_FALSE(tiny.grade());
}

// The page's default Realism settings on a plain grey photo: the screen's chroma moves 60 % of the
// way to the surround's (grey) and its lightness 0.8 × the difference (at most 12) toward it, so a
// blue loses saturation but keeps its hue, and white stays neutral. The expected values are the
// Lab formulas worked by hand for these colours: #3B82F6 is Lab8 (142, 146, 64), grey 128 is
// (137, 128, 128); dL = 0.8 × −5 = −4; a' = 146 − 0.6 × 18 = 135.2, b' = 64 + 0.6 × 64 = 102.4,
// truncated to (138, 135, 102), which is RGB (116, 128, 174). White: (255, 128, 128), dL = −9.6,
// L' = 245 → (244, 244, 244).
TEST(Plan, DefaultGradeOnANeutralPhotoKeepsHueAndNeutrals) {
    ComposeParams p;
    p.radiusFrac = 0.12;
    p.smoothing = 0.6;
    p.grade = 0.8;
    p.gradeLight = 0.8;
    p.gradeColour = 0.6;
    p.grain = true;
    p.grainGain = 0.7;
    const RGBAImage photo(240, 240, 128);
    const std::vector<Point> q{{60, 50}, {180, 50}, {180, 190}, {60, 190}};
    struct Case {
        std::array<std::uint8_t, 3> screen, expected;
    } cases[] = {{{0x3b, 0x82, 0xf6}, {116, 128, 174}}, {{255, 255, 255}, {244, 244, 244}}};
    for (const Case& c : cases) {
        RGBAImage screen(60, 70, 0);
        for (std::int64_t i = 0; i < 60 * 70; ++i) std::memcpy(screen.mutableData() + i * 4, c.screen.data(), 3);
        const auto [out, plan] = compose(photo, screen, q, p);
        ASSERT_TRUE(plan->grade());
        EXPECT_FALSE(plan->hasGrain()) << "a flat photo has no grain to match";
        const std::uint8_t* px = at(out, 120, 120);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(int(px[k]), int(c.expected[k]), 1) << "channel " << k << " of screen " << int(c.screen[0]);
    }
}

TEST(Plan, CompositeMatchesAHostReference) {
    const RGBAImage photo = photoScene(256, 256), screen = pattern(90, 120, 7);
    Plan plan(photo, {90, 120}, kTilted, everyEffect());
    const GPUTexture frame = plan.upload(screen);
    plan.bindGrade(frame);
    ASSERT_TRUE(plan.grade());
    ASSERT_TRUE(plan.hasGrain());
    ASSERT_NE(plan.dof(), nullptr);
    const RGBAImage out = plan.render(frame);

    // The window buffers as the composite read them (the render leaves them in place).
    const Win w = plan.win();
    const std::size_t n = std::size_t(w.w * w.h);
    const auto colour = GPU::shared().readFloats(plan.warped(), 4 * n);
    const auto alpha = plan.alpha();
    const auto grain = GPU::shared().readFloats(plan.grainBuffer(), n);
    const float refl = float(plan.params().reflection);
    int differing = 0;
    for (std::int64_t y = 0; y < 256; ++y)
        for (std::int64_t x = 0; x < 256; ++x) {
            const std::uint8_t* P = at(photo, x, y);
            std::uint8_t want[3] = {P[0], P[1], P[2]};
            const std::int64_t lx = x - w.x0, ly = y - w.y0;
            if (lx >= 0 && ly >= 0 && lx < w.w && ly < w.h) {
                const std::size_t i = std::size_t(ly * w.w + lx);
                for (int c = 0; c < 3; ++c) {
                    const float p = float(P[c]), u = colour[4 * i + std::size_t(c)], a = alpha[i];
                    const float s = 255.0f - (255.0f - p * refl) * (255.0f - u) / 255.0f;
                    float v = std::floor(std::clamp(p * (1.0f - a) + s * a, 0.0f, 255.0f));
                    v = std::floor(std::clamp(v + grain[i], 0.0f, 255.0f));
                    want[c] = std::uint8_t(v);
                }
            }
            if (std::memcmp(want, at(out, x, y), 3) != 0) ++differing;
        }
    EXPECT_EQ(differing, 0);

    // No state carries over: the same frame renders the same image again.
    const RGBAImage again = plan.render(frame);
    EXPECT_EQ(0, std::memcmp(again.data(), out.data(), out.byteCount()));
}

// Runs only as a child of the next test: writes the every-effect render's bytes to a file.
TEST(PlanChild, WritesEveryEffectRender) {
    const char* path = std::getenv("QL_PLAN_CHILD_OUT");
    if (!path) GTEST_SKIP() << "run by Plan.RendersAreIdenticalAcrossProcesses";
    const RGBAImage out = everyEffectRender();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.byteCount()));
    if (const char* png = std::getenv("QL_PLAN_CHILD_PNG")) saveImage(out, png, 0.9);
}

TEST(Plan, RendersAreIdenticalAcrossProcesses) {
    const RGBAImage here = everyEffectRender();
    std::string files[2];
    for (int k = 0; k < 2; ++k) {
        files[k] = ::testing::TempDir() + "plan_child_" + std::to_string(getpid()) + "_" + std::to_string(k);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QL_PLAN_CHILD_OUT", files[k].c_str(), 1);
            execl("/proc/self/exe", "qlcore_tests", "--gtest_filter=PlanChild.WritesEveryEffectRender", nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string bytes[2];
    for (int k = 0; k < 2; ++k) {
        std::ifstream in(files[k], std::ios::binary);
        bytes[k].assign(std::istreambuf_iterator<char>(in), {});
        std::remove(files[k].c_str());
    }
    ASSERT_EQ(bytes[0].size(), here.byteCount());
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_EQ(0, std::memcmp(bytes[0].data(), here.data(), here.byteCount()));
}

// Host buffers kept from one still are reused by the next: a pass that counted on fresh memory
// (zeros) would draw what the last still left there. Large enough that the buffers are kept.
TEST(Plan, KeptHostBuffersLeaveNoTrace) {
    const RGBAImage photo = photoScene(1400, 1000), screen = pattern(420, 800, 3);
    const std::vector<Point> q{{300.5, 60}, {1000, 110.25}, {960, 940}, {340, 900.5}};
    ComposeParams plain;
    plain.radiusFrac = 0.12;
    ComposeParams band = everyEffect();
    band.dofScreen = true;
    band.dofStart = 0.5;
    band.dofEnd = 0.9;
    band.dofEnd2 = 0.1;
    for (const ComposeParams& p : {plain, everyEffect(), band}) {
        const RGBAImage first = compose(photo, screen, q, p).image;
        ASSERT_GT(HostPool::keptBytes(), 0u);
        HostPool::fillKept(0xff);
        const RGBAImage again = compose(photo, screen, q, p).image;
        ASSERT_EQ(first.byteCount(), again.byteCount());
        EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.byteCount()));
    }
}

TEST(Plan, VideoFrameMatchesTheStillAndPadsByRepeating) {
    const RGBAImage photo = photoScene(255, 131), screen = pattern(60, 40, 5);
    ComposeParams p = everyEffect();
    const std::vector<Point> q{{40, 20}, {200, 30}, {190, 120}, {50, 110}};
    Plan plan(photo, {60, 40}, q, p);
    const GPUTexture frame = plan.upload(screen);
    plan.bindGrade(frame);
    const RGBAImage still = plan.render(frame);

    GPU& gpu = GPU::shared();
    const GPUTexture target = gpu.texture(256, 132);
    GPUBatch batch(gpu);
    plan.encodeFrame(batch, frame, target);
    batch.commit();
    batch.wait();
    const RGBAImage video = gpu.readImage(target, sRGB());
    for (std::int64_t y = 0; y < 132; ++y)
        for (std::int64_t x = 0; x < 256; ++x)
            ASSERT_EQ(0, std::memcmp(at(video, x, y), at(still, std::min<std::int64_t>(x, 254), std::min<std::int64_t>(y, 130)), 4))
                << x << "," << y;
}

// render reuses the warp bindGrade made of the same frame, never one of older contents.
TEST(Plan, RenderAfterTheGradeDrawsTheFrameAsItIsNow) {
    const RGBAImage photo = photoScene(256, 256), a = pattern(90, 120, 7), b = pattern(90, 120, 8);
    Plan plan(photo, {90, 120}, kTilted, everyEffect());
    GPUTexture frame = plan.upload(a);
    plan.bindGrade(frame);
    ASSERT_TRUE(plan.grade());
    const RGBAImage first = plan.render(frame);
    EXPECT_EQ(0, std::memcmp(first.data(), plan.render(frame).data(), first.byteCount()));

    Plan fresh(photo, {90, 120}, kTilted, everyEffect());
    fresh.setGrade(plan.grade());
    const RGBAImage want = fresh.render(fresh.upload(b));
    plan.bindGrade(frame);
    GPUBatch batch(GPU::shared());
    batch.write(frame, b);   // the same texture, new contents
    batch.wait();
    const GPUTexture copy = frame;
    plan.setGrade(fresh.grade());
    EXPECT_EQ(0, std::memcmp(want.data(), plan.render(copy).data(), want.byteCount()));
}

TEST(Plan, FrameOfTheWrongSizeIsRefusedNotDrawn) {
    Plan plan(pattern(64, 48, 1), {20, 10}, {{10, 8}, {30, 8}, {30, 18}, {10, 18}}, {});
    GPU& gpu = GPU::shared();
    const GPUTexture wrong = gpu.texture(pattern(10, 10, 2)), target = gpu.texture(64, 48);
    GPUBatch batch(gpu);
    EXPECT_ANY_THROW(plan.encodeFrame(batch, wrong, target));
    EXPECT_ANY_THROW(plan.render(wrong));
    EXPECT_ANY_THROW(plan.upload(pattern(10, 10, 2)));
}
