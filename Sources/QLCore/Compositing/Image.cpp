/*
 * Keeps an RGBA image's pixels in a shared vector, which mutablePixels copies before a write when
 * another owner still holds it.
 */
#include "QLCore/Compositing/Image.hpp"

namespace qlcore {

ColorSpaceRef sRGB() {
    static const ColorSpaceRef space = std::make_shared<const ColorSpace>(ColorSpace{"sRGB", {}});
    return space;
}

RGBAImage::RGBAImage(std::int64_t w, std::int64_t h, std::vector<std::uint8_t> px, ColorSpaceRef cs)
    : width(w), height(h), colorSpace(cs ? std::move(cs) : sRGB()),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(std::move(px))) {}

RGBAImage::RGBAImage(std::int64_t w, std::int64_t h, std::uint8_t fill)
    : width(w), height(h), colorSpace(sRGB()),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(std::size_t(w * h * 4), fill)) {
    auto& px = *pixels_;
    // Byte 3 of a pixel is its alpha, so a fill of 0 gives opaque black rather than transparent
    // black.
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
}

std::vector<std::uint8_t>& RGBAImage::mutablePixels() {
    if (pixels_.use_count() > 1) pixels_ = std::make_shared<std::vector<std::uint8_t>>(*pixels_);
    return *pixels_;
}

}  // namespace qlcore
