// Decoding of the line-segment model's outputs into scored screen quads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "detect/mvp/Candidates.hpp"

namespace ql_mvp {

struct Segment {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // grid units
    double angle = 0;                        // degrees 0..180 when decoded; 0 when merged
};

struct ModelQuad {
    Quad quad{};  // whole photo pixels, TL, TR, BR, BL
    double score = 0;
};

// points: 200 (row, column) junctions; scores: 200; lineMap: 256 × 256 × 4. Best score first.
// `check` is called while chains of corners are searched, so a cancellation can end the decoding
// (it throws); it may be empty.
std::vector<ModelQuad> modelQuads(int32_t const* points, float const* scores, float const* lineMap, int width,
                                  int height, std::function<void()> const& check = {});

}  // namespace ql_mvp
