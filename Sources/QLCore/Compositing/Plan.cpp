#include "QLCore/Compositing/Plan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "QLCore/Compositing/Bands.hpp"
#include "QLCore/Compositing/HostPool.hpp"
#include "QLCore/Compositing/Masks.hpp"

namespace qlcore {

namespace {

std::int32_t i32(std::int64_t v) { return std::int32_t(v); }

bool gradeWanted(const ComposeParams& p) {
    return p.grain || p.grade > 0 || (p.gradeLight && *p.gradeLight > 0) || (p.gradeColour && *p.gradeColour > 0);
}

// The 8-bit Lab triples of the pixels that row(j, take) hands to take(r, g, b), rows 0 … h − 1, as
// consecutive parts in row order; perRow bounds how many one row hands over. Bands of rows are
// converted on several threads; a run of one colour is converted once, and so is a colour met
// again soon (a band remembers the last colour of each of 4096 slots).
template <class Row>
std::vector<std::vector<Lab8>> labSamples(std::int64_t h, std::int64_t perRow, Row&& row) {
    const std::int64_t bands = bandCount(h, 16);
    std::vector<std::vector<Lab8>> parts(static_cast<std::size_t>(bands));
    bandsOf(h, bands, [&](std::size_t b, std::int64_t j0, std::int64_t j1) {
        std::vector<Lab8>& out = parts[b];
        out.reserve(std::size_t((j1 - j0) * perRow));
        constexpr int kSlotBits = 12;
        std::vector<std::uint32_t> keys(std::size_t(1) << kSlotBits, 0);   // colour + 1; 0 for none
        std::vector<Lab8> labs(keys.size());
        std::uint32_t last = 0;
        Lab8 lab{};
        for (std::int64_t j = j0; j < j1; ++j)
            row(j, [&](int r, int g, int bl) {
                if (const std::uint32_t key = std::uint32_t(r << 16 | g << 8 | bl) + 1; key != last) {
                    const std::size_t slot = (key * 2654435761u) >> (32 - kSlotBits);
                    if (keys[slot] != key) {
                        keys[slot] = key;
                        labs[slot] = labBytes(r, g, bl);
                    }
                    lab = labs[slot];
                    last = key;
                }
                out.push_back(lab);
            });
    });
    return parts;
}

std::size_t sampleCount(const std::vector<std::vector<Lab8>>& parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

}  // namespace

std::vector<std::int32_t> maskCounts(const std::vector<float>& mask, std::int64_t w, std::int64_t h) {
    const std::size_t row = 2 * std::size_t(w + 1);
    std::vector<std::int32_t> counts = HostPool::take<std::int32_t>(row * std::size_t(h + 1));
    std::fill(counts.begin(), counts.begin() + std::ptrdiff_t(row), 0);
    // Whole numbers, so the sums are exact in any order: each row's running counts in bands of
    // rows, then each column's running sums down the rows in bands of columns.
    inBands(h, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t y = j0; y < j1; ++y) {
            std::int32_t not255 = 0, not0 = 0;
            const float* m = mask.data() + std::size_t(y * w);
            std::int32_t* out = counts.data() + row * std::size_t(y + 1);
            out[0] = out[1] = 0;
            for (std::int64_t x = 0; x < w; ++x) {
                not255 += m[x] != 255.0f;
                not0 += m[x] != 0.0f;
                out[2 * (x + 1)] = not255;
                out[2 * (x + 1) + 1] = not0;
            }
        }
    }, 64);
    inBands(std::int64_t(row), [&](std::int64_t c0, std::int64_t c1) {
        for (std::int64_t y = 1; y < h; ++y) {
            const std::int32_t* above = counts.data() + row * std::size_t(y);
            std::int32_t* out = counts.data() + row * std::size_t(y + 1);
            for (std::int64_t c = c0; c < c1; ++c) out[c] += above[c];
        }
    }, 256);
    return counts;
}

void encodeCoverage(GPU& gpu, GPUBatch& batch, const GPUBuffer& src, const GPUBuffer& counts, const GPUBuffer& out,
                    const records::Warp& warp) {
    const auto blocks = [](int n) { return std::size_t((n + records::MASK_BLOCK - 1) / records::MASK_BLOCK); };
    const std::size_t bw = blocks(warp.dw), bh = blocks(warp.dh);
    GPUBuffer classes = gpu.buffer(bw * bh * sizeof(float));
    batch.run("mask_classes", GPUGrid::plane(bw, bh), {counts, classes, warp});
    batch.run("mask_coverage4", GPUGrid::plane(std::size_t(warp.dw), std::size_t(warp.dh)), {src, out, warp, counts, classes});
}

Plan::Plan(const RGBAImage& photo, std::array<std::int64_t, 2> frameSize, const std::vector<Point>& corners,
           const ComposeParams& params)
    : photo_(photo), params_(params) {
    if (!params.validRadius) throw QLError::message("invalid corner radius");
    quad_ = parseQuad(nlohmann::json(corners));
    const double area = shoelace(quad_);
    if (!std::isfinite(area)) throw QLError::message("quad geometry is too large to render");
    if (area < 1) throw QLError::message("degenerate quad (near-zero area) \u2014 check corner order TL,TR,BR,BL");
    const double r = params.dofStrength > 0 ? double(gaussianSupportRadius(sigmaMax(quad_, params.dofStrength))) : 0;

    GPU& gpu = GPU::shared();
    gpu_ = &gpu;
    srcW_ = frameSize[0];
    srcH_ = frameSize[1];
    if (srcW_ < 1 || srcH_ < 1) throw QLError::message("the screen source is empty");
    GPU::validateTextureSize(srcW_, srcH_, gpu.textureLimit());

    // A picture much larger than the quad is area-reduced first, so the warp neither aliases nor
    // reads a huge source.
    auto dist = [](const Point& a, const Point& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); };
    const Quad& q = quad_;
    const double J = std::max(std::max(dist(q[0], q[1]), dist(q[3], q[2])) / double(srcW_),
                              std::max(dist(q[0], q[3]), dist(q[1], q[2])) / double(srcH_));
    radiusPx_ = params.radiusFrac * double(srcW_);
    if (J > 0 && J < 0.95) {
        newW_ = std::max<std::int64_t>(1, std::int64_t(std::round(J * double(srcW_))));
        newH_ = std::max<std::int64_t>(1, std::int64_t(std::round(J * double(srcH_))));
        prescaled_ = true;
        radiusPx_ = radiusPx_ * double(newW_) / double(srcW_);
    } else {
        newW_ = srcW_;
        newH_ = srcH_;
    }
    const double fw = double(newW_), fh = double(newH_);
    H_ = perspectiveTransform({{0, 0}, {fw, 0}, {fw, fh}, {0, fh}}, std::vector<Point>(q.begin(), q.end()));

    const std::int64_t pw = photo.width, ph = photo.height;

    // The blur amount needs only the render window and the map, so it is made beside the mask's
    // building and warping; its error is reported where the amount is needed.
    const ClippedRenderBounds wb = clippedRenderBounds(q, pw, ph, r + 1, r + 2);
    const Win win{wb.x0, wb.y0, wb.x1 - wb.x0, wb.y1 - wb.y0};
    std::optional<DofField::Amount> amount;
    std::optional<Beside> amounts;
    if (params.dofStrength > 0 && win.w > 0 && win.h > 0)
        amounts.emplace([&] { amount = DofField::amount(gpu, q, params, win, H_, {newW_, newH_}); });

    std::vector<float> frameMask;
    if (params.cornerRadiusFracs) {
        std::array<double, 4> radii{};
        for (std::size_t k = 0; k < 4; ++k) radii[k] = (*params.cornerRadiusFracs)[k] * fw;
        frameMask = roundedMask(newW_, newH_, radii, params.smoothing);
    } else {
        frameMask = roundedMask(newW_, newH_, radiusPx_, params.smoothing);
    }

    // The coverage in photo pixels, sampled 4x finer in each direction and averaged, in one pass
    // on the device while the host goes on.
    const ClippedRenderBounds mb = clippedRenderBounds(q, pw, ph, 2, 2);
    const std::int64_t mw = std::max<std::int64_t>(0, mb.x1 - mb.x0), mh = std::max<std::int64_t>(0, mb.y1 - mb.y0);
    mask_ = MaskView{mb.x0, mb.y0, mw, mh, {}};
    GPUBatch coverage4(gpu);
    if (mw >= 1 && mh >= 1) {
        const Homography hi = inv3(translate(H_, double(mb.x0), double(mb.y0), 4));
        GPUBuffer counts = coverage4.upload(maskCounts(frameMask, newW_, newH_));
        GPUBuffer src = coverage4.upload(std::move(frameMask));
        GPUBuffer out = gpu.buffer(std::size_t(mw * mh) * sizeof(float));
        encodeCoverage(gpu, coverage4, src, counts, out, warpRecord(hi, newW_, newH_, mw, mh, 0));
        mask_.data = HostPool::take<float>(std::size_t(mw * mh));
        coverage4.read(out, mask_.data.data(), mask_.data.size() * sizeof(float));
        coverage4.commit();
    }

    if (!(wb.x0 < wb.x1 && wb.y0 < wb.y1)) throw QLError::message("the quad lies outside the photograph");
    win_ = win;
    const std::size_t n = std::size_t(win_.w * win_.h);
    warped_ = gpu.buffer(n * 16);

    if (prescaled_) {
        GPU::validateTextureSize(newW_, newH_, gpu.textureLimit());
        preTex_ = gpu.texture(int(newW_), int(newH_));
    }

    // Made while the ring is measured; any grade set later reads it.
    linear_ = gpu.buffer(256 * sizeof(float));
    GPUBatch table(gpu);
    table.run("srgb_table", GPUGrid::ofLength(256), {linear_, records::Count{.n = 256}});
    table.commit();

    // What needs no coverage is done while the device finds it.
    if (params.grain) prepareGrain(std::min(ph, win_.y0 + win_.h) * pw);
    if (amounts) amounts->join();
    coverage4.wait();

    // The surround (ring, the photo's noise, the grain field) needs only the mask and the photo:
    // it is measured beside the making of the coverage and the depth-of-field field.
    std::optional<std::vector<float>> grain;
    std::optional<Beside> surround;
    if (gradeWanted(params))
        surround.emplace([&] {
            Ring ring = surroundRing(mask_, pw, ph, 6, 48);
            if (ring.win.w > 0 && ring.win.h > 0) ring_ = std::move(ring);
            grainSigma_ = params.grain && ring_ ? measureGrain(photo, *ring_) * params.grainGain : 0;
            grain = grainField(mask_, pw, ph, win_, grainSigma_);
        });

    std::vector<float> coverage = HostPool::take<float>(n);
    inBands(win_.h, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j)
            for (std::int64_t i = 0; i < win_.w; ++i)
                coverage[std::size_t(j * win_.w + i)] = mask_.at(win_.x0 + i, win_.y0 + j) / 255.0f;
    }, 64);
    // With depth of field, each frame's passes blur the coverage beside the colour. The window
    // buffers are copied to the device while the host goes on.
    GPUBatch uploads(gpu);
    if (amount) {
        dof_ = std::make_unique<DofField>(gpu, uploads, q, params, std::move(*amount), std::move(coverage), win_);
        alpha_ = dof_->alphaBuffer();
    } else {
        alpha_ = uploads.upload(std::move(coverage));
    }

    if (surround) surround->join();
    if (grain) grainBuf_ = uploads.upload(std::move(*grain));
    uploads.commit();
    uploads.wait();
    table.wait();
}

Plan::~Plan() {
    HostPool::give(std::move(mask_.data));
    if (ring_) HostPool::give(std::move(ring_->flags));
}

GPUTexture Plan::upload(const RGBAImage& frame) const {
    if (frame.width != srcW_ || frame.height != srcH_)
        throw std::invalid_argument("the frame's size differs from the plan's frame size");
    GPU::validateTextureSize(frame.width, frame.height, gpu_->textureLimit());
    return gpu_->texture(frame);
}

namespace {

// A frame of another size would be read out of bounds by the kernels.
void checkFrame(const GPUTexture& frame, std::int64_t w, std::int64_t h) {
    if (frame.width != w || frame.height != h || frame.pixels.size() < std::size_t(w * h) * 4)
        throw std::invalid_argument("the frame texture's size differs from the plan's frame size");
}

}  // namespace

void Plan::encodeWarp(GPUBatch& batch, const GPUTexture& frame) const {
    checkFrame(frame, srcW_, srcH_);
    const GPUTexture* source = &frame;
    if (preTex_) {
        batch.run("area_resize_rgba", GPUGrid::plane(std::size_t(newW_), std::size_t(newH_)),
                  {frame, *preTex_, records::Dims{.sw = i32(srcW_), .sh = i32(srcH_), .dw = i32(newW_), .dh = i32(newH_)}});
        source = &*preTex_;
    }
    // No fallback to the forward map: that would draw a wrong picture. inv3 throws instead.
    const Homography hi = inv3(translate(H_, double(win_.x0), double(win_.y0), 1));
    batch.run("warp_lanczos", GPUGrid::plane(std::size_t(win_.w), std::size_t(win_.h)),
              {*source, warped_, warpRecord(hi, newW_, newH_, win_.w, win_.h, 1), gpu_->lanczos()});
}

void Plan::encodeLayer(GPUBatch& batch, const GPUTexture& frame) const {
    // Made (once per GPU) before this batch's work is enqueued.
    const GPUBuffer enc = grade_ ? gpu_->srgbThresholds() : GPUBuffer();
    checkFrame(frame, srcW_, srcH_);
    // Any write to the frame or any kernel on warped_ since (the grade and depth of field rewrite
    // it in place) changes their versions.
    if (frame.version() != keptFrame_ || warped_.version() != keptWarp_) encodeWarp(batch, frame);
    const std::int64_t n = win_.w * win_.h;
    if (grade_)
        batch.run("grade_apply", GPUGrid::ofLength(std::size_t((n + 15) / 16)), {warped_, gradeRecord(i32(n)), linear_, enc});
    if (dof_) dof_->encodeBlur(batch, warped_);
}

records::Grade Plan::gradeRecord(std::int32_t n) const {
    const LightParams& g = *grade_;
    records::Grade r{};
    for (std::size_t c = 0; c < 3; ++c) {
        r.mIn[c] = float(g.mIn[c]), r.sIn[c] = float(g.sIn[c]);
        r.mOut[c] = float(g.mOut[c]), r.sOut[c] = float(g.sOut[c]);
    }
    r.colour = float(g.colour), r.dL = float(g.dL), r.n = n;
    return r;
}

records::Comp Plan::compRecord(std::int64_t ow, std::int64_t oh) const {
    return compRecordAt(photo_.width, photo_.height, ow, oh, 0, 0);
}

records::Comp Plan::compRecordAt(std::int64_t pw, std::int64_t ph, std::int64_t ow, std::int64_t oh, std::int64_t dx,
                                 std::int64_t dy) const {
    return {.pw = i32(pw), .ph = i32(ph), .ow = i32(ow), .oh = i32(oh),
            .x0 = i32(win_.x0 - dx), .y0 = i32(win_.y0 - dy), .w = i32(win_.w), .h = i32(win_.h),
            .emissive = params_.emissive ? 1 : 0, .reflection = float(params_.reflection), .grain = grainBuf_ ? 1 : 0};
}

const GPUBuffer& Plan::photoBuffer() const {
    std::call_once(photoOnce_, [&] {
        photoBuf_ = gpu_->buffer(photo_.data(), std::size_t(std::max<std::int64_t>(0, photo_.width * photo_.height)) * 4);
    });
    return photoBuf_;
}

void Plan::bindComposite(GPUCall& call, const GPUBuffer& photo, std::int64_t ow, std::int64_t oh) const {
    call.set(0, photo);
    call.set(1, warped_);
    call.set(2, alpha_);
    call.set(3, grainBuf_ ? grainBuf_ : alpha_);   // not read without grain
    call.set(4, compRecord(ow, oh));
}

RGBAImage Plan::render(const GPUTexture& frame) {
    // Outside the render window every pixel is the photo's, so the device composites only the
    // window and the host lays it into a copy of the rest of the photo, made while the device
    // works. The image's buffer is a kept one (a fresh one would be paged in at every still).
    const Win& r = win_;
    const GPUTexture target = gpu_->texture(int(r.w), int(r.h));
    GPUBatch batch(*gpu_);
    encodeRegion(batch, frame, regionPhoto(r, batch), r, target);
    batch.commit();
    const std::vector<std::uint8_t>& from = photo_.pixels();
    auto px = HostPool::shared(HostPool::take<std::uint8_t>(from.size()));
    std::uint8_t* to = px->data();
    const std::size_t row = std::size_t(photo_.width) * 4, part = std::size_t(r.w) * 4;
    const std::size_t left = std::size_t(r.x0) * 4, right = left + part;
    const std::int64_t rows = std::int64_t(from.size() / std::max<std::size_t>(row, 1));
    inBands(rows, [&](std::int64_t j0, std::int64_t j1) {
        for (std::int64_t j = j0; j < j1; ++j) {
            const std::size_t at = std::size_t(j) * row;
            if (j < r.y0 || j >= r.y0 + r.h) {
                std::memcpy(to + at, from.data() + at, row);
            } else {
                std::memcpy(to + at, from.data() + at, left);
                std::memcpy(to + at + right, from.data() + at + right, row - right);
            }
        }
    }, 64);
    if (const std::size_t done = std::size_t(rows) * row; done < from.size())
        std::memcpy(to + done, from.data() + done, from.size() - done);
    batch.readMapped(target.pixels, part * std::size_t(r.h), [&](const std::uint8_t* drawn) {
        inBands(r.h, [&](std::int64_t j0, std::int64_t j1) {
            for (std::int64_t j = j0; j < j1; ++j)
                std::memcpy(to + std::size_t(r.y0 + j) * row + left, drawn + std::size_t(j) * part, part);
        }, 64);
    });
    return RGBAImage::sharing(photo_.width, photo_.height, std::move(px), photo_.colorSpace);
}

namespace {

void checkTarget(const GPUTexture& target) {
    if (target.width < 1 || target.height < 1 ||
        target.pixels.size() < std::size_t(target.width) * std::size_t(target.height) * 4)
        throw std::invalid_argument("the target texture is empty or shorter than its size");
}

}  // namespace

void Plan::encodeFrame(GPUBatch& batch, const GPUTexture& frame, const GPUTexture& target) const {
    checkTarget(target);
    encodeLayer(batch, frame);
    GPUCall call("composite_tex");
    bindComposite(call, photoBuffer(), target.width, target.height);
    call.set(5, target);
    batch.dispatch(call, GPUGrid::plane(std::size_t(target.width), std::size_t(target.height)));
}

// The part of the photo under a region: beyond the photo's last column and row the composite
// repeats what it drew there, so the region's photo ends where the photo does.
std::array<std::int64_t, 2> Plan::regionPhotoSize(const Win& r) const {
    if (r.x0 < 0 || r.y0 < 0 || r.w < 1 || r.h < 1 || r.x0 >= photo_.width || r.y0 >= photo_.height)
        throw std::invalid_argument("the region is empty or starts outside the photo");
    return {std::min(r.w, photo_.width - r.x0), std::min(r.h, photo_.height - r.y0)};
}

GPUBuffer Plan::regionPhoto(const Win& r) const {
    GPUBatch batch(*gpu_);
    GPUBuffer photo = regionPhoto(r, batch);
    batch.wait();
    return photo;
}

GPUBuffer Plan::regionPhoto(const Win& r, GPUBatch& batch) const {
    const auto [cw, ch] = regionPhotoSize(r);
    GPUBuffer photo = gpu_->buffer(std::size_t(cw * ch) * 4);
    batch.writeRect(photo, photo_, r.x0, r.y0, cw, ch);
    return photo;
}

void Plan::checkRegion(const GPUBuffer& photo, const Win& r, const GPUTexture& target) const {
    checkTarget(target);
    const auto [cw, ch] = regionPhotoSize(r);
    if (target.width != r.w || target.height != r.h || photo.size() < std::size_t(cw * ch) * 4)
        throw std::invalid_argument("the target or the photo differs from the region's size");
    if (r.x0 > win_.x0 || r.y0 > win_.y0 || r.x0 + r.w < win_.x0 + win_.w || r.y0 + r.h < win_.y0 + win_.h)
        throw std::invalid_argument("the region does not hold the render window");
}

void Plan::encodeRegion(GPUBatch& batch, const GPUTexture& frame, const GPUBuffer& photo, const Win& r,
                        const GPUTexture& target) const {
    checkRegion(photo, r, target);
    encodeLayer(batch, frame);
    batch.dispatch(regionComposite("composite_region", photo, r, target, std::nullopt),
                   GPUGrid::plane((std::size_t(r.w) + 7) / 8, std::size_t(r.h)));
}

GPUCall Plan::regionComposite(const char* kernel, const GPUBuffer& photo, const Win& r, const GPUTexture& target,
                              std::optional<std::int32_t> tiles) const {
    // The region's photo as the whole photo and the window moved by the region's origin: every
    // pixel is the one the whole frame has there.
    const auto [cw, ch] = regionPhotoSize(r);
    GPUCall call(kernel);
    bindComposite(call, photo, r.w, r.h);
    records::Comp record = compRecordAt(cw, ch, r.w, r.h, r.x0, r.y0);
    if (tiles) record.n = *tiles;
    call.set(4, record);
    call.set(5, target);
    return call;
}

namespace {

constexpr int kTileW = 64, kTileH = 16;   // the _tiles kernels' tiles
constexpr int kReachBlock = 16;           // the prescaled frame's changes, finer than its tiles

}  // namespace

void Plan::encodeRegion(GPUBatch& batch, const GPUTexture& frame, const GPUBuffer& photo, const Win& r,
                        const GPUTexture& target, const FrameChanges* changes) const {
    if (!changes || dof_) return encodeRegion(batch, frame, photo, r, target);
    const GPUBuffer enc = grade_ ? gpu_->srgbThresholds() : GPUBuffer();   // made before this batch's work
    checkRegion(photo, r, target);
    checkFrame(frame, srcW_, srcH_);
    if (changes->width() != srcW_ || changes->height() != srcH_)
        throw std::invalid_argument("the changes are not of a frame of this size");
    const auto upload = [&](std::vector<std::int32_t> tiles) {
        return gpu_->freshBuffer(tiles.data(), tiles.size() * sizeof(std::int32_t));
    };

    // The prescaled frame: an output averages the frame over its span of the scale, so a tile
    // changes where the frame does within a pixel or two of the tile's span.
    const GPUTexture* source = &frame;
    const FrameChanges* reach = changes;
    std::optional<FrameChanges> scaled;
    if (preTex_) {
        const double sx = double(srcW_) / double(newW_), sy = double(srcH_) / double(newH_);
        scaled = changesWhere(newW_, newH_, kReachBlock, kReachBlock,
                              [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
                                  return changes->any(std::int64_t(std::floor(double(x0) * sx)) - 2,
                                                      std::int64_t(std::floor(double(y0) * sy)) - 2,
                                                      std::int64_t(std::ceil(double(x1 + 1) * sx)) + 2,
                                                      std::int64_t(std::ceil(double(y1 + 1) * sy)) + 2);
                              });
        reach = &*scaled;
        std::vector<std::int32_t> tiles = tilesWhere(newW_, newH_, kTileW, kTileH, [&](auto x0, auto y0, auto x1, auto y1) {
            return scaled->any(x0, y0, x1, y1);
        });
        source = &*preTex_;
        if (!tiles.empty()) {
            const std::size_t n = tiles.size() / 4;
            const GPUBuffer list = upload(std::move(tiles));
            batch.run("area_resize_rgba_tiles", GPUGrid::ofLength(64 * n),
                      {frame, *preTex_,
                       records::TileDims{.sw = i32(srcW_), .sh = i32(srcH_), .dw = i32(newW_), .dh = i32(newH_),
                                         .n = i32(std::int64_t(n))},
                       list});
        }
    }

    // The warp: a window tile reads the 8 × 8 taps around the source positions of its pixels.
    // While the map's denominator keeps its sign over the tile, those positions lie in the hull
    // of its corners' positions; a tile it changes sign in is drawn again whatever changed.
    const Homography hi = inv3(translate(H_, double(win_.x0), double(win_.y0), 1));
    std::array<double, 9> f{};
    for (std::size_t i = 0; i < 9; ++i) f[i] = double(float(hi[i]));   // as the device has them
    std::vector<std::int32_t> tiles =
        tilesWhere(win_.w, win_.h, kTileW, kTileH, [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
            double u0 = INFINITY, u1 = -INFINITY, v0 = INFINITY, v1 = -INFINITY;
            int positive = 0;
            for (const auto [x, y] : {std::array{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
                const double fx = double(x), fy = double(y), den = f[6] * fx + f[7] * fy + f[8];
                positive += den > 0;
                const double u = (f[0] * fx + f[1] * fy + f[2]) / den, v = (f[3] * fx + f[4] * fy + f[5]) / den;
                if (!std::isfinite(u) || !std::isfinite(v)) return true;
                u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
            }
            if (positive != 0 && positive != 4) return true;
            // Positions are clamped to [−8, n + 8] and the taps run from floor(p) − 3 to
            // floor(p) + 5 (a phase rounding up moves on a pixel), all clamped to the frame; two
            // more pixels cover the device's float arithmetic.
            // The clamp to the frame comes first: a footprint wholly past an edge reads that edge.
            const auto tap = [](double p, std::int64_t n, std::int64_t by) {
                return std::clamp<std::int64_t>(std::int64_t(std::floor(std::clamp(p, -8.0, double(n) + 8.0))) + by, 0, n - 1);
            };
            return reach->any(tap(u0, newW_, -5), tap(v0, newH_, -5), tap(u1, newW_, 7), tap(v1, newH_, 7));
        });
    if (tiles.empty()) return;
    const std::size_t n = tiles.size() / 4;
    const std::int32_t count = i32(std::int64_t(n));
    // The composite's tiles: the same pixels in the region, widened to its runs of eight.
    const std::int64_t dx = win_.x0 - r.x0, dy = win_.y0 - r.y0;
    std::vector<std::int32_t> regionTiles(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); i += 4) {
        const std::int64_t x0 = (tiles[i] + dx) / 8 * 8, x1 = std::min(r.w, (tiles[i] + tiles[i + 2] + dx + 7) / 8 * 8);
        regionTiles[i] = i32(x0);
        regionTiles[i + 1] = i32(tiles[i + 1] + dy);
        regionTiles[i + 2] = i32(x1 - x0);
        regionTiles[i + 3] = tiles[i + 3];
    }
    const GPUBuffer list = upload(std::move(tiles));
    records::Warp warp = warpRecord(hi, newW_, newH_, win_.w, win_.h, 1);
    warp.n = count;
    batch.run("warp_lanczos_tiles", GPUGrid::plane(64, 16 * n), {*source, warped_, warp, gpu_->lanczos(), list});
    if (grade_) {
        records::Grade grade = gradeRecord(count);
        grade.w = i32(win_.w);
        batch.run("grade_tiles", GPUGrid::ofLength(64 * n), {warped_, grade, linear_, enc, list});
    }
    GPUCall call = regionComposite("composite_region_tiles", photo, r, target, count);
    call.set(6, upload(std::move(regionTiles)));
    batch.dispatch(call, GPUGrid::ofLength(144 * n));
}

void Plan::bindGrade(const GPUTexture& frame) {
    const double light = params_.gradeLight.value_or(params_.grade);
    const double colour = params_.gradeColour.value_or(params_.grade);
    if (!(light > 0 || colour > 0) || !ring_) {
        grade_.reset();
        return;
    }
    const std::size_t n = std::size_t(win_.w * win_.h);
    // Read back as bytes. The bare warp stays in warped_ for the render of the same frame.
    GPUBuffer bytes = gpu_->buffer(4 * n);
    GPUBatch batch(*gpu_);
    encodeWarp(batch, frame);
    batch.run("colour_bytes", GPUGrid::ofLength(n), {warped_, bytes, records::Count{.n = i32(std::int64_t(n))}});
    batch.commit();

    // The surround is converted and measured while the device warps the frame.
    const Ring& ring = *ring_;
    const std::uint8_t* px = photo_.data();
    const auto surround = labSamples(ring.win.h, ring.win.w, [&](std::int64_t j, auto&& take) {
        const std::uint8_t* flags = ring.flags.data() + j * ring.win.w;
        const std::uint8_t* p = px + ((ring.win.y0 + j) * photo_.width + ring.win.x0) * 4;
        for (std::int64_t i = 0; i < ring.win.w; ++i)
            if (flags[i]) take(p[4 * i], p[4 * i + 1], p[4 * i + 2]);
    });
    const bool enough = sampleCount(surround) >= 500;
    const LabStats out = enough ? statsOfParts(surround) : LabStats{};
    // The screen's samples straight from the mapped bytes, without a copy.
    std::vector<std::vector<Lab8>> screen;
    batch.readMapped(bytes, 4 * n, [&](const std::uint8_t* warped) {
        if (!enough) return;
        screen = labSamples(win_.h, win_.w, [&](std::int64_t j, auto&& take) {
            const std::int64_t y = win_.y0 + j;
            if (y < mask_.y0 || y >= mask_.y0 + mask_.h) return;
            // The columns the mask covers, and its row there.
            const std::int64_t i0 = std::max<std::int64_t>(0, mask_.x0 - win_.x0);
            const std::int64_t i1 = std::min(win_.w, mask_.x0 + mask_.w - win_.x0);
            const float* m = mask_.data.data() + (y - mask_.y0) * mask_.w;
            const std::uint8_t* c = warped + std::size_t(j * win_.w) * 4;
            for (std::int64_t i = i0; i < i1; ++i)
                if (m[win_.x0 + i - mask_.x0] > 200) take(c[4 * i], c[4 * i + 1], c[4 * i + 2]);
        });
    });
    keptFrame_ = frame.version();
    keptWarp_ = warped_.version();
    if (!enough || sampleCount(screen) < 500) {
        grade_.reset();
        return;
    }
    const LabStats in = statsOfParts(screen);
    const double dL = light * std::clamp(out.mean[0] - in.mean[0], -12.0, 12.0);
    grade_ = LightParams{in.mean, in.spread, out.mean, out.spread, colour, light, dL};
}

std::vector<float> Plan::alpha() const {
    return gpu_->readFloats(dof_ ? dof_->alpha() : alpha_, std::size_t(win_.w * win_.h));
}

Composed compose(const RGBAImage& photo, const RGBAImage& screenshot, const std::vector<Point>& corners,
                 const ComposeParams& params) {
    auto plan = std::make_unique<Plan>(photo, std::array{screenshot.width, screenshot.height}, corners, params);
    const GPUTexture frame = plan->upload(screenshot);
    plan->bindGrade(frame);
    RGBAImage image = plan->render(frame);
    return {std::move(image), std::move(plan)};
}

}  // namespace qlcore
