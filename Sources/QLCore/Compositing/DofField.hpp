// Depth of field: a per-pixel blur amount over the render window, five fixed Gaussian levels mixed
// by that amount, and the screen's coverage blurred the same way. Colour is blurred premultiplied
// by the sharp coverage and divided by the blurred coverage, so the outline softens without fringes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Compositing/Grade.hpp"
#include "QLCore/Compositing/Params.hpp"

namespace qlcore {

// The Warp record of a warp kernel: the inverse map hi, source and destination sizes, border mode
// (0 constant 0, 1 replicate).
records::Warp warpRecord(const Homography& hi, std::int64_t sw, std::int64_t sh, std::int64_t dw, std::int64_t dh,
                         int border);

class DofField {
public:
    static constexpr int kLevels = 5;

    // The window pixels where level k has a non-zero weight, as a box [x0, x1) × [y0, y1) of
    // window coordinates (empty when the level is never used).
    struct Box {
        std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool empty() const { return x0 >= x1 || y0 >= y1; }
        bool operator==(const Box&) const = default;
    };
    // The host side of a field: the blur amount of every window pixel, 0 (sharp) to 1, each
    // level's box (empty where the level has no weight; level 0's is the window) and, for levels
    // 1 and up, its span in every window row: x0, x1 of the pixels with weight (0, 0 for none).
    struct Amount {
        std::vector<float> t;
        std::array<Box, kLevels> boxes{};
        std::array<std::vector<std::int32_t>, kLevels> spans;
    };
    // H: the plan's homography from the warped frame rectangle (srcSize) to the quad; only a
    // screen-space amount uses it (and the device). Throws QLError.
    static Amount amount(GPU& gpu, const Quad& corners, const ComposeParams& params, const Win& win, const Homography& H,
                         std::array<std::int64_t, 2> srcSize);

    // The field of an amount made before, over a window whose coverage is maskWin (w × h floats
    // 0–1); the amount and the coverage are copied to the device in `uploads`, which the caller
    // waits for before any frame. Throws QLError::message.
    DofField(GPU& gpu, GPUBatch& uploads, const Quad& corners, const ComposeParams& params, Amount amount,
             std::vector<float> maskWin, const Win& win);

    // Encodes the passes that replace `colour` (n float4, 0–255) by its depth-of-field version
    // and write the blurred coverage into alphaBuffer(), where the composite after them reads it.
    void encodeBlur(GPUBatch& batch, const GPUBuffer& colour) const;

    // The blur amount of every window pixel, 0 (sharp) to 1, computed on the host before upload.
    static std::vector<float> photoSpaceAmount(const Quad& corners, const ComposeParams& params, const Win& win);
    static std::vector<float> screenSpaceAmount(const ComposeParams& params, std::int64_t newW, std::int64_t newH);

    std::int64_t n() const { return n_; }
    const std::array<double, kLevels>& sigmas() const { return sigmas_; }
    // The radius of level k's kernel, or none for a level without one.
    std::optional<std::int64_t> radius(int k) const;
    const GPUBuffer& t() const { return t_; }
    // The buffer encodeBlur writes the blurred coverage into.
    const GPUBuffer& alphaBuffer() const { return alpha_; }
    // That buffer once it holds the blurred coverage: made here (waiting for it) when no frame's
    // passes have been encoded yet.
    const GPUBuffer& alpha() const;

    const Box& levelBox(int k) const { return boxes_[std::size_t(k)]; }
    // The weight of level k at blur amount t, with the device's single-precision steps.
    static float levelWeight(float t, int k) {
        const float pos = t * float(kLevels - 1);
        const float lo = std::clamp(std::floor(pos), 0.0f, float(kLevels - 2));
        const float f = pos - lo;
        const int l = int(lo);
        return k == l ? 1.0f - f : (k == l + 1 ? f : 0.0f);
    }

private:
    // Levels 1 and up of `source`, accumulated into `acc` (which holds level 0's share).
    void encodeLevels(GPUBatch& batch, const GPUBuffer& source, const GPUBuffer& acc) const;

    GPU* gpu_;
    std::int64_t n_ = 0, w_ = 0, h_ = 0;
    std::array<double, kLevels> sigmas_{};
    std::array<Box, kLevels> boxes_{};
    GPUBuffer t_, coverage_, alpha_;
    std::array<std::optional<std::pair<GPUBuffer, std::int64_t>>, kLevels> kernels_;
    // Per level with a kernel: the spans of its vertical pass and of its horizontal pass.
    std::array<std::pair<GPUBuffer, GPUBuffer>, kLevels> spans_;
    GPUBuffer pm_, num_, tmp_;
    mutable bool alphaMade_ = false;   // alpha_ written by encoded passes
};

}  // namespace qlcore
