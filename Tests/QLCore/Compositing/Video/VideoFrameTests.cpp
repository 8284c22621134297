// How a movie's frames are made cheaply without changing them: the device composites only the
// region around the screen, exactly as in the whole frame, and the encoder's YUV is converted
// block by block, exactly as in the whole frame.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>

#include "QLCore/Compositing/Video/FrameChanges.hpp"
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Compositing/Video/Video.hpp"
#include "QLCore/Compositing/Video/VideoMedia.hpp"

using namespace qlcore;

namespace {

RGBAImage noise(std::int64_t w, std::int64_t h, std::uint32_t seed) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        px[i] = i % 4 == 3 ? 255 : std::uint8_t(seed >> 24);
    }
    return RGBAImage(w, h, std::move(px), sRGB());
}

media::FramePtr picture(AVPixelFormat format, int w, int h) {
    media::FramePtr f = media::makeFrame();
    f->format = format;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
    for (int p = 0; p < 3; ++p)
        std::memset(f->data[p], 0x55, std::size_t(f->linesize[p]) * std::size_t(p && format == AV_PIX_FMT_YUV420P ? h / 2 : h));
    return f;
}

bool samePlanes(const AVFrame& a, const AVFrame& b) {
    const int bytes = a.format == AV_PIX_FMT_YUV420P ? 1 : 2;
    for (int p = 0; p < 3; ++p) {
        const int w = (p == 0 ? a.width : a.width / 2) * bytes;
        const int h = p == 0 || a.format != AV_PIX_FMT_YUV420P ? a.height : a.height / 2;
        for (int y = 0; y < h; ++y)
            if (std::memcmp(a.data[p] + y * a.linesize[p], b.data[p] + y * b.linesize[p], std::size_t(w)) != 0)
                return false;
    }
    return true;
}

}  // namespace

TEST(VideoFrame, RegionCompositeIsTheWholeFrameThere) {
    // An odd-sized photo (the frame repeats its last column and row) and every effect; one screen
    // inside the photo and one cut by its right and bottom edges.
    const RGBAImage photo = noise(201, 151, 99);
    const RGBAImage screen = noise(60, 90, 7);
    ComposeParams params;
    params.radiusFrac = 0.1;
    params.grade = 0.8;
    params.grain = true;
    params.emissive = true;
    params.reflection = 0.3;
    params.dofStrength = 0.5;
    const std::vector<std::vector<Point>> quads{{{41.5, 20.25}, {120, 30}, {115, 130}, {37, 121}},
                                                {{150, 90}, {230, 95}, {225, 190}, {145, 180}}};
    const std::int64_t ow = 202, oh = 152;
    GPU& gpu = GPU::shared();
    for (const auto& quad : quads) {
        Plan plan(photo, {screen.width, screen.height}, quad, params);
        const GPUTexture frame = plan.upload(screen);
        plan.bindGrade(frame);
        const Win& w = plan.win();
        const Win r{w.x0 & ~1, w.y0 & ~1, std::min(ow, (w.x0 + w.w + 1) & ~1) - (w.x0 & ~1),
                    std::min(oh, (w.y0 + w.h + 1) & ~1) - (w.y0 & ~1)};
        const GPUTexture whole = gpu.texture(int(ow), int(oh)), part = gpu.texture(int(r.w), int(r.h));
        GPUBatch batch(gpu);
        plan.encodeFrame(batch, frame, whole);
        plan.encodeRegion(batch, frame, plan.regionPhoto(r), r, part);
        batch.wait();
        const RGBAImage a = gpu.readImage(whole, sRGB()), b = gpu.readImage(part, sRGB());
        int differing = 0;
        for (std::int64_t y = 0; y < r.h; ++y)
            differing += std::memcmp(a.data() + ((r.y0 + y) * ow + r.x0) * 4, b.data() + y * r.w * 4,
                                     std::size_t(r.w) * 4) != 0;
        EXPECT_EQ(differing, 0) << "rows of the region that differ, window at " << w.x0 << "," << w.y0;

        // A region that does not hold the window would leave part of the screen undrawn.
        const Win small{r.x0 + 2, r.y0, r.w - 2, r.h};
        const GPUTexture smallTarget = gpu.texture(int(small.w), int(small.h));
        EXPECT_THROW(plan.encodeRegion(batch, frame, plan.regionPhoto(small), small, smallTarget),
                     std::invalid_argument);
    }
}

TEST(VideoFrame, RedrawnTilesMakeTheSameFramesAsWholeRedraws) {
    // One plan draws each frame from what its last frame changed, another draws it whole: the
    // regions must be equal byte for byte, frame after frame. Screens larger than their quad
    // (prescaled) and smaller (a steep perspective, cut by the photo's edge), with and without
    // the grade; and depth of field, which always draws it all.
    const RGBAImage photo = noise(420, 300, 5);
    struct Case {
        std::int64_t sw, sh;
        std::vector<Point> quad;
        bool grade, dof;
    };
    const Case cases[] = {
        {300, 420, {{60.5, 20.25}, {330, 35}, {320, 280}, {50, 270}}, true, false},
        {90, 120, {{120, 10}, {419.5, 60}, {440, 240}, {100, 290}}, false, false},
        {90, 120, {{120, 10}, {419.5, 60}, {440, 240}, {100, 290}}, true, false},
        {300, 420, {{60.5, 20.25}, {330, 35}, {320, 280}, {50, 270}}, false, true},
    };
    GPU& gpu = GPU::shared();
    for (const Case& c : cases) {
        ComposeParams params;
        params.radiusFrac = 0.1;
        params.grade = c.grade ? 0.8 : 0;
        params.grain = true;
        params.emissive = true;
        params.reflection = 0.3;
        params.dofStrength = c.dof ? 0.5 : 0;
        RGBAImage screen = noise(c.sw, c.sh, 7);
        Plan byTiles(photo, {c.sw, c.sh}, c.quad, params), whole(photo, {c.sw, c.sh}, c.quad, params);
        for (Plan* plan : {&byTiles, &whole}) plan->bindGrade(plan->upload(screen));
        const Win& w = whole.win();
        const Win r{w.x0 & ~1, w.y0 & ~1, std::min<std::int64_t>(420, (w.x0 + w.w + 1) & ~1) - (w.x0 & ~1),
                    std::min<std::int64_t>(300, (w.y0 + w.h + 1) & ~1) - (w.y0 & ~1)};
        const GPUBuffer regionPhoto = whole.regionPhoto(r);
        const GPUTexture source = gpu.texture(int(c.sw), int(c.sh));
        const GPUTexture kept = gpu.texture(int(r.w), int(r.h)), fresh = gpu.texture(int(r.w), int(r.h));
        const auto poke = [&](RGBAImage& im, std::int64_t x, std::int64_t y) {
            std::uint8_t* p = im.mutableData() + (y * im.width + x) * 4;
            p[0] ^= 0x5a, p[1] += 1, p[2] ^= 0x80;
        };
        // Edits: a small block, the first and last pixels (read, clamped, by tiles far outside
        // the screen), nothing at all, two rows across, single pixels anywhere (each near the
        // edge of what some tiles read), then a whole new picture.
        std::uint32_t seed = 17;
        const int steps = 48;
        for (int step = 0; step < steps; ++step) {
            const RGBAImage before = screen;
            if (step == 1)
                for (std::int64_t y = 50; y < 55; ++y)
                    for (std::int64_t x = 37; x < 42; ++x) poke(screen, x, y);
            if (step == 2) poke(screen, 0, 0), poke(screen, c.sw - 1, c.sh - 1);
            if (step == 4)
                for (std::int64_t x = 0; x < c.sw; ++x) poke(screen, x, 60), poke(screen, x, 61);
            // A single pixel is told as itself (a block of one), so what each tile is found to
            // read is tested to the pixel.
            std::vector<std::uint8_t> marks;
            if (step > 4 && step < steps - 1) {
                seed = seed * 1664525u + 1013904223u;
                const std::int64_t x = std::int64_t(seed >> 8) % c.sw, y = std::int64_t(seed >> 20) % c.sh;
                poke(screen, x, y);
                marks.assign(std::size_t(c.sw * c.sh), 0);
                marks[std::size_t(y * c.sw + x)] = 1;
            }
            if (step == steps - 1) screen = noise(c.sw, c.sh, 11);
            const FrameChanges changes =
                marks.empty() ? FrameChanges::between(before, screen) : FrameChanges(c.sw, c.sh, 1, 1, marks);
            EXPECT_EQ(changes.none(), step == 3 || step == 0);
            GPUBatch batch(gpu);
            batch.write(source, screen);
            byTiles.encodeRegion(batch, source, regionPhoto, r, kept, step == 0 ? nullptr : &changes);
            whole.encodeRegion(batch, source, regionPhoto, r, fresh);
            batch.wait();
            const RGBAImage a = gpu.readImage(kept, sRGB()), b = gpu.readImage(fresh, sRGB());
            std::int64_t differing = 0;
            for (std::size_t i = 0; i < a.byteCount(); ++i) differing += a.data()[i] != b.data()[i];
            EXPECT_EQ(differing, 0) << "bytes that differ at step " << step << ", screen " << c.sw << "x" << c.sh
                                    << (c.grade ? " graded" : "") << (c.dof ? " with depth of field" : "");
        }
    }
}

TEST(VideoFrame, ChangesAreFoundByBlock) {
    const RGBAImage a = noise(40, 33, 3);
    RGBAImage b = a;
    b.mutableData()[(32 * 40 + 39) * 4 + 3] ^= 1;   // alpha of the last pixel
    const FrameChanges c = FrameChanges::between(a, b);
    EXPECT_FALSE(c.none());
    EXPECT_TRUE(c.any(32, 32, 39, 32));
    EXPECT_TRUE(c.any(39, 32, 100, 100));   // clipped to the frame
    EXPECT_FALSE(c.any(0, 0, 31, 39));
    EXPECT_FALSE(c.any(0, 0, 39, 31));
    EXPECT_FALSE(c.any(50, 0, 60, 10));     // outside the frame
    using Runs = std::vector<std::array<std::int64_t, 2>>;
    EXPECT_EQ(c.changedRows(), (Runs{{32, 33}}));   // the last block row is one row tall
    EXPECT_EQ(FrameChanges(40, 50, 16, 10, {1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0}).changedRows(),
              (Runs{{0, 10}, {20, 30}, {40, 50}}));
    // Runs closer than `join` unchanged rows go as one; ten rows apart is not closer than ten.
    const FrameChanges gaps(40, 50, 16, 10, {1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(gaps.changedRows(10), (Runs{{0, 10}, {20, 30}}));
    EXPECT_EQ(gaps.changedRows(11), (Runs{{0, 30}}));
    EXPECT_EQ(FrameChanges(40, 50, 16, 10, {0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}).changedRows(),
              (Runs{{10, 30}}));
    EXPECT_TRUE(FrameChanges::between(a, a).none());
    EXPECT_TRUE(FrameChanges::between(a, a).changedRows().empty());
    EXPECT_THROW(FrameChanges::between(a, noise(40, 32, 3)), std::invalid_argument);
}

TEST(VideoFrame, YuvIsBt709LimitedRange) {
    struct Case {
        std::array<std::uint8_t, 3> rgb;
        std::array<int, 3> yuv8, yuv10;
    };
    const Case cases[] = {
        {{255, 255, 255}, {235, 128, 128}, {940, 512, 512}}, {{0, 0, 0}, {16, 128, 128}, {64, 512, 512}},
        {{255, 0, 0}, {63, 102, 240}, {250, 409, 960}},      {{0, 255, 0}, {173, 42, 26}, {691, 167, 105}},
        {{0, 0, 255}, {32, 240, 118}, {127, 960, 471}},      {{128, 128, 128}, {126, 128, 128}, {504, 512, 512}},
    };
    for (const Case& c : cases) {
        const std::uint8_t px[16] = {c.rgb[0], c.rgb[1], c.rgb[2], 255, c.rgb[0], c.rgb[1], c.rgb[2], 255,
                                     c.rgb[0], c.rgb[1], c.rgb[2], 255, c.rgb[0], c.rgb[1], c.rgb[2], 255};
        auto f8 = picture(AV_PIX_FMT_YUV420P, 2, 2);
        media::rgbaToYuv(px, 8, 2, 2, *f8, 0, 0);
        EXPECT_EQ((std::array<int, 3>{f8->data[0][f8->linesize[0] + 1], f8->data[1][0], f8->data[2][0]}), c.yuv8) << int(c.rgb[0]);
        auto f10 = picture(AV_PIX_FMT_YUV422P10LE, 2, 1);
        media::rgbaToYuv(px, 8, 2, 1, *f10, 0, 0);
        const auto at = [&](int p) { return int(reinterpret_cast<const std::uint16_t*>(f10->data[p])[0]); };
        EXPECT_EQ((std::array<int, 3>{at(0), at(1), at(2)}), c.yuv10) << int(c.rgb[0]);
    }
    // Chroma is the mean of its block: red and blue side by side give the colour between them.
    const std::uint8_t pair[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    auto f = picture(AV_PIX_FMT_YUV422P10LE, 2, 1);
    media::rgbaToYuv(pair, 8, 2, 1, *f, 0, 0);
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(f->data[1])[0], (409 + 960 + 1) / 2);
}

TEST(VideoFrame, YuvBlocksConvertAsTheWholePicture) {
    const int w = 38, h = 26;
    const RGBAImage img = noise(w, h, 5);
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE}) {
        auto whole = picture(format, w, h), pieces = picture(format, w, h);
        media::rgbaToYuv(img.data(), w * 4, w, h, *whole, 0, 0);
        // A background first, then blocks on the chroma grid over it, as a movie's frames are made.
        media::rgbaToYuv(noise(w, h, 11).data(), w * 4, w, h, *pieces, 0, 0);
        for (auto [x, y, bw, bh] : {std::array{0, 0, 10, 26}, {10, 0, 28, 14}, {10, 14, 28, 12}})
            media::rgbaToYuv(img.data() + (y * w + x) * 4, w * 4, bw, bh, *pieces, x, y);
        EXPECT_TRUE(samePlanes(*whole, *pieces)) << int(format);
    }
    auto f = picture(AV_PIX_FMT_YUV420P, 8, 8);
    const RGBAImage small = noise(8, 8, 3);
    for (auto [x, y, bw, bh] : {std::array{1, 0, 2, 2}, {0, 0, 3, 2}, {0, 1, 2, 2}, {6, 0, 4, 2}})
        EXPECT_THROW(media::rgbaToYuv(small.data(), 32, bw, bh, *f, x, y), MediaError) << x << "," << y << " " << bw;
    auto rgb = picture(AV_PIX_FMT_YUV444P, 2, 2);
    EXPECT_THROW(media::rgbaToYuv(small.data(), 32, 2, 2, *rgb, 0, 0), MediaError);
}

// Pictures come out opaque to the last pixel from every kind of clip picture, also in sizes
// shorter than the runs that make them so. The converter itself leaves the last pixels of a row
// whose width is not a multiple of its vector width transparent, even from a picture without
// alpha. Noise in every plane, alpha included.
TEST(VideoFrame, ConvertedPicturesAreOpaque) {
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
                                       AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUVA420P,
                                       AV_PIX_FMT_RGBA})
        for (const auto& [w, h] : {std::pair{6, 2}, {70, 34}}) {
            media::FramePtr f = media::makeFrame();
            f->format = format;
            f->width = w;
            f->height = h;
            ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
            std::uint32_t seed = 99;
            for (int p = 0; p < 4 && f->buf[p]; ++p)
                for (std::size_t i = 0; i < f->buf[p]->size; ++i) {
                    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                    f->buf[p]->data[i] = std::uint8_t(seed >> 24);
                }
            const RGBAImage image = media::PictureConverter().convert(*f, media::Transform{});
            ASSERT_EQ(image.byteCount(), std::size_t(w * h * 4));
            std::size_t clear = 0;
            for (std::size_t i = 3; i < image.byteCount(); i += 4) clear += image.data()[i] != 255;
            EXPECT_EQ(clear, 0u) << av_get_pix_fmt_name(format) << " " << w << "x" << h;
        }
}

// A movie's frames must come out the same on every run: the conversion from the clip's YUV may
// not depend on how threads meet. A phone-sized picture of noise, converted again and again.
TEST(VideoFrame, PictureConversionIsReproducible) {
    media::FramePtr yuv = picture(AV_PIX_FMT_YUV420P, 1080, 2340);
    std::uint32_t seed = 12345;
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < yuv->linesize[p] * (p ? 1170 : 2340); ++i) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            yuv->data[p][i] = std::uint8_t(16 + (seed >> 24) % 220);
        }
    yuv->color_range = AVCOL_RANGE_MPEG;
    yuv->colorspace = AVCOL_SPC_BT709;
    media::PictureConverter converter;
    const RGBAImage first = converter.convert(*yuv, media::Transform{});
    ASSERT_EQ(first.byteCount(), std::size_t(1080 * 2340 * 4));
    for (int run = 0; run < 6; ++run) {
        media::PictureConverter again;
        RGBAImage into;
        again.convert(*yuv, media::Transform{}, into);
        EXPECT_EQ(into.pixels(), first.pixels()) << "run " << run;
        EXPECT_EQ(converter.convert(*yuv, media::Transform{}).pixels(), first.pixels()) << "run " << run;
    }
}
