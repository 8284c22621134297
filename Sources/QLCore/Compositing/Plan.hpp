// One prepared composite of a screen picture into a photograph: everything that does not depend
// on the picture's content (homography, coverage, render window, surround ring, grain, depth of
// field, device buffers) is made once; each frame then costs only GPU passes over the window.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QLCore/Compositing/DofField.hpp"
#include "QLCore/Compositing/Video/FrameChanges.hpp"
#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Grade.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Params.hpp"
#include "QLCore/Compositing/RenderBounds.hpp"

namespace qlcore {

// The counts mask_coverage4 reads for a w × h mask: at each of the (w + 1) × (h + 1) corners, how
// many pixels above and to the left are not 255, then how many are not 0.
std::vector<std::int32_t> maskCounts(const std::vector<float>& mask, std::int64_t w, std::int64_t h);
// Encodes the coverage of the window warp.dw × warp.dh into `out`: its blocks classified first
// (mask_classes), then mask_coverage4. src: the frame's mask; counts: maskCounts of it.
void encodeCoverage(GPU& gpu, GPUBatch& batch, const GPUBuffer& src, const GPUBuffer& counts, const GPUBuffer& out,
                    const records::Warp& warp);

class Plan {
public:
    // frameSize: the screen picture's width and height. corners: top-left, top-right, bottom-right,
    // bottom-left in photo pixels. Throws QLError::message; a failed creation leaves nothing behind.
    Plan(const RGBAImage& photo, std::array<std::int64_t, 2> frameSize, const std::vector<Point>& corners,
         const ComposeParams& params);
    ~Plan();
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // The frame picture uploaded as a device texture (frame size checked first). Throws QLError.
    GPUTexture upload(const RGBAImage& frame) const;

    // Measures the grade from one frame; sets grade() (none when nothing applies). On failure the
    // plan stays usable and grade() unchanged.
    void bindGrade(const GPUTexture& frame);
    // The composite of one frame, photo-sized.
    RGBAImage render(const GPUTexture& frame);
    // Encodes one frame's passes into the caller's batch with `target` (RGBA, at least the photo's
    // size; larger repeats the last column and row) as the output. The caller commits and waits.
    // Throws QLError when the work cannot be encoded, so no frame goes out undrawn.
    void encodeFrame(GPUBatch& batch, const GPUTexture& frame, const GPUTexture& target) const;

    // The photo's pixels under an output rectangle that starts inside the photo: the photo
    // argument of encodeRegion, made once.
    GPUBuffer regionPhoto(const Win& region) const;
    // The same, its copy enqueued in `batch` (so work encoded after it sees the pixels).
    GPUBuffer regionPhoto(const Win& region, GPUBatch& batch) const;
    // Encodes the pixels encodeFrame would draw in `region` (which must hold the render window)
    // into a target of the region's size. Outside the window every frame is the photo, so a movie
    // composites and converts only this part per frame. Throws like encodeFrame.
    void encodeRegion(GPUBatch& batch, const GPUTexture& frame, const GPUBuffer& photo, const Win& region,
                      const GPUTexture& target) const;
    // encodeRegion for the next frame of a movie, which differs from the last one drawn into
    // `target` only in `changes` (blocks of the frame): only the tiles those blocks can reach are
    // drawn again. The target, and this plan's prescaled frame and warp, must still hold that
    // last frame's results, so a movie draws every frame this way (the first with nothing known
    // of it: all of it). With depth of field, whose blurs reach far, all of the region is drawn.
    void encodeRegion(GPUBatch& batch, const GPUTexture& frame, const GPUBuffer& photo, const Win& region,
                      const GPUTexture& target, const FrameChanges* changes) const;

    void encodeWarp(GPUBatch& batch, const GPUTexture& frame) const;
    // Encodes the warp unless warped_ still holds this frame's, then the grade and depth of field.
    void encodeLayer(GPUBatch& batch, const GPUTexture& frame) const;
    records::Comp compRecord(std::int64_t ow, std::int64_t oh) const;
    // Binds arguments 0–4 of a composite call.
    void bindComposite(GPUCall& call, const GPUBuffer& photo, std::int64_t ow, std::int64_t oh) const;

    const RGBAImage& photo() const { return photo_; }
    const ComposeParams& params() const { return params_; }
    double radiusPx() const { return radiusPx_; }
    double grainSigma() const { return grainSigma_; }
    const std::optional<LightParams>& grade() const { return grade_; }
    void setGrade(std::optional<LightParams> grade) { grade_ = std::move(grade); }

    std::int64_t srcW() const { return srcW_; }
    std::int64_t srcH() const { return srcH_; }
    std::int64_t newW() const { return newW_; }
    std::int64_t newH() const { return newH_; }
    bool prescaled() const { return prescaled_; }
    const Homography& H() const { return H_; }
    const Win& win() const { return win_; }
    const MaskView& mask() const { return mask_; }
    const std::optional<Ring>& ring() const { return ring_; }
    bool hasGrain() const { return bool(grainBuf_); }
    const DofField* dof() const { return dof_.get(); }
    // The window's coverage as composited (blurred by depth of field when that is on).
    std::vector<float> alpha() const;
    // The window buffers the composite reads: the screen colour (float4) and the grain, if any.
    const GPUBuffer& warped() const { return warped_; }
    const GPUBuffer& grainBuffer() const { return grainBuf_; }

private:
    std::array<std::int64_t, 2> regionPhotoSize(const Win& region) const;
    // The composite record of an ow × oh output whose photo (pw × ph) starts at photo pixel (dx, dy).
    records::Comp compRecordAt(std::int64_t pw, std::int64_t ph, std::int64_t ow, std::int64_t oh, std::int64_t dx,
                               std::int64_t dy) const;
    // The grade record with n as its count (pixels or tiles).
    records::Grade gradeRecord(std::int32_t n) const;
    void checkRegion(const GPUBuffer& photo, const Win& region, const GPUTexture& target) const;
    // The region's composite call (its tiles' list, for a _tiles kernel, still to be set).
    GPUCall regionComposite(const char* kernel, const GPUBuffer& photo, const Win& region, const GPUTexture& target,
                            std::optional<std::int32_t> tiles) const;

    GPU* gpu_;
    RGBAImage photo_;
    // The whole photo on the device, made on first use (a video frame's whole composite).
    const GPUBuffer& photoBuffer() const;
    mutable std::once_flag photoOnce_;
    mutable GPUBuffer photoBuf_;
    Quad quad_{};
    ComposeParams params_;
    std::int64_t srcW_ = 0, srcH_ = 0, newW_ = 0, newH_ = 0;
    bool prescaled_ = false;
    Homography H_{};
    Win win_;
    MaskView mask_;
    GPUBuffer alpha_;
    GPUBuffer grainBuf_;
    std::optional<LightParams> grade_;
    GPUBuffer linear_;   // the grade's sRGB decoding table
    std::unique_ptr<DofField> dof_;
    double radiusPx_ = 0;
    GPUBuffer warped_;
    // The versions of a frame and of warped_ when warped_ last held that frame's bare warp (by
    // bindGrade): render then starts from it instead of warping again. Buffers' versions start
    // at 1, so 0 keeps nothing.
    std::uint64_t keptFrame_ = 0, keptWarp_ = 0;
    std::optional<GPUTexture> preTex_;
    std::optional<Ring> ring_;
    double grainSigma_ = 0;
};

// A still in one call: the plan, the picture uploaded, the grade measured, one render.
struct Composed {
    RGBAImage image;
    std::unique_ptr<Plan> plan;
};
Composed compose(const RGBAImage& photo, const RGBAImage& screenshot, const std::vector<Point>& corners,
                 const ComposeParams& params);

}  // namespace qlcore
