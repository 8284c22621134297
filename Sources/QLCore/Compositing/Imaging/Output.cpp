/*
 * Reads the requested long edge from JSON and shrinks a picture to it. A 0 from outputEdge has to
 * be handled before fitOutput, which would turn it into a 1 × 1 picture.
 */
#include "QLCore/Compositing/Imaging/Output.hpp"

#include <algorithm>
#include <cmath>

namespace qlcore {

std::int64_t outputEdge(const nlohmann::json* value) {
    const QLError invalid = QLError::message("Choose a valid output size.");
    if (!value || !value->is_number()) throw invalid;
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        // Compared while unsigned, so a huge value cannot wrap to a negative one.
        if (v > std::uint64_t(kMaxOutputEdge)) throw invalid;
        return std::int64_t(v);
    }
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v < 0 || v > kMaxOutputEdge) throw invalid;
        return v;
    }
    const double v = value->get<double>();
    if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > double(kMaxOutputEdge)) throw invalid;
    return std::int64_t(v);
}

RGBAImage fitOutput(const RGBAImage& image, std::int64_t edge) {
    const double s = double(edge) / double(std::max(image.width, image.height));
    if (s >= 1) return image;
    // At edge 1000, 4000 × 3 has s = 0.25 and gives 1000 × 1, the short side being raised from 0.
    const auto side = [s](std::int64_t n) { return std::max<std::int64_t>(1, std::int64_t(std::trunc(s * double(n)))); };
    return resizeFast(image, side(image.width), side(image.height));
}

}  // namespace qlcore
