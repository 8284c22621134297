// The starting-fit search: up to three ranked screen quads for one photo, from the classical
// detectors, the notch recovery, the line-segment model and two refinements.
#pragma once

#include <atomic>
#include <cstdint>

#include "detect/Json.hpp"

namespace ql_mvp {

// Process-wide cancellation counter of starting-fit searches; never reset.
extern std::atomic<uint32_t> cancelEpoch;

// Throws std::runtime_error with the failure's message. budgetMs gates the refinement stages: 0
// or less refines nothing, an infinite budget never runs out.
ql::J generate(uint8_t const* rgba, int width, int height, int32_t const* points, float const* scores,
               float const* lineMap, bool model, bool hasClick, double x, double y, bool diagnostics, double budgetMs,
               uint32_t epoch);

}  // namespace ql_mvp
