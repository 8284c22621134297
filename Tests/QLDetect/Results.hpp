// Detector results made by hand for the tests of what happens after the detectors.
#pragma once

#include "detect/Quad.hpp"
#include "detect/Records.hpp"

namespace results {

// A detector result with the given radius tier (2 confident, 1 consistent, 0 neither), its
// corners rounded by px when they measure one.
inline ql::Result result(char const* method, ql::Quad q, int tier, double rounded = 10) {
    ql::Result r;
    r.method = method;
    r.quad = q;
    double px = tier > 0 ? rounded : 0;
    r.radius.photo_px = px;
    r.radius.per_corner_px = {px, px, px, px};
    r.radius.confident = tier == 2;
    r.json.set("corners", ql::quadJ(q)).set("method", method);
    return r;
}

}  // namespace results
