// The measuring side of matching a screen to its photograph: the surround ring, the Lab conversion
// and its statistics for the colour grade, the photograph's noise level and the deterministic grain field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/RenderBounds.hpp"

namespace qlcore {

// A rectangle of photo pixels.
struct Win {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    bool operator==(const Win&) const = default;
};

// One measured colour grade on the 8-bit Lab scale (L, a, b each 0–255, a and b centred on 128).
struct LightParams {
    std::array<double, 3> mIn{};    // screen means
    std::array<double, 3> sIn{};    // screen spreads (never 0)
    std::array<double, 3> mOut{};   // surround means
    std::array<double, 3> sOut{};   // surround spreads
    double colour = 0;              // strength of the chroma transfer, 0 none, 1 full
    double light = 0;               // strength of the lightness shift
    double dL = 0;                  // the lightness shift, 8-bit L units
    bool operator==(const LightParams&) const = default;
};

// The grain gain used when the settings give none.
inline constexpr double SCREEN_GRAIN_GAIN = 0.7;

// Linear light of each 8-bit sRGB code.
const std::array<double, 256>& LIN();

// A window of the photo and one flag per pixel (non-zero: in the ring), in rows.
struct Ring {
    Win win;
    std::vector<std::uint8_t> flags;
};

// Squared Euclidean distance of every pixel to the nearest flagged one (about 1e20 when none is).
std::vector<double> edt(const std::vector<std::uint8_t>& flags, std::int64_t w, std::int64_t h);

// The photo pixels farther than inner and at most outer pixels from the screen (coverage > 127).
Ring surroundRing(const MaskView& mask, std::int64_t pw, std::int64_t ph, std::int64_t inner, std::int64_t outer);

struct LabStats {
    std::array<double, 3> mean{};
    std::array<double, 3> spread{};   // population standard deviation + 1e-6
};
// One 8-bit Lab sample.
using Lab8 = std::array<std::uint8_t, 3>;
// The 8-bit Lab triple of an sRGB byte triple, in double precision.
std::array<double, 3> lab8(int r, int g, int b);
// The same as bytes, several times faster.
Lab8 labBytes(int r, int g, int b);
LabStats stats(const std::vector<Lab8>& samples);
// The statistics of the samples of all parts, taken in order as one list.
LabStats statsOfParts(std::span<const std::vector<Lab8>> parts);

// The grade for a whole clip: a chroma channel without spread in the measured frame keeps scale 1.
LightParams videoGrade(LightParams grade);

// The photo's noise standard deviation in grey levels, measured in the ring; 0 when too few
// usable pixels.
double measureGrain(const RGBAImage& photo, const Ring& ring);

// Finds, once per process, where the grain's deviates stand at regular steps up to `deviates`
// photo pixels, so a later grain field within them is computed in parallel from the start.
void prepareGrain(std::int64_t deviates);

// Grain offsets over the render window in 8-bit units, weighted by screen coverage; nothing for
// a strength of 0.05 or less. A photo pixel gets the same deviate whatever the window.
std::optional<std::vector<float>> grainField(const MaskView& mask, std::int64_t pw, std::int64_t ph, const Win& win,
                                             double sigma);

}  // namespace qlcore
