// The size of a still output: the requested long edge and the shrink to it.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

inline constexpr std::int64_t kMaxOutputEdge = 16384;

// The request's "output_edge" (nullptr when absent): a JSON number, not a Boolean, holding a whole
// number from 0 to 16384; 0 stands for the photograph's own size. Anything else throws
// QLError::message("Choose a valid output size.").
std::int64_t outputEdge(const nlohmann::json* value);

// The image scaled down so that its longer side is edge pixels (each side at least 1); never
// enlarged. edge is above 0.
RGBAImage fitOutput(const RGBAImage& image, std::int64_t edge);

}  // namespace qlcore
