/*
 * Writes a CR as JSON and grades it, its confident flag outranking the agreement of its corners.
 */
#include "detect/Records.hpp"

#include <algorithm>

namespace ql {

J CR::json() const {
    J corners = J::array();
    for (double v : per_corner_px) corners.arr.emplace_back(v);
    J o = J::object();
    o.set("photo_px", photo_px)
        .set("frac_of_width", frac_of_width)
        .set("per_corner_px", std::move(corners))
        .set("confident", confident)
        .set("note", note);
    return o;
}

bool radiusConsistent(CR const& r) {
    auto [lo, hi] = std::minmax_element(r.per_corner_px.begin(), r.per_corner_px.end());
    // With photo_px 10 the spread may reach 20: corners from 5 to 25 pass, 5 to 26 fail.
    return r.photo_px > 2 && *lo > 0 && (*hi - *lo) / std::max(r.photo_px, 1e-6) <= 2;
}

int radiusTier(CR const& r) { return r.confident ? 2 : radiusConsistent(r) ? 1 : 0; }

}  // namespace ql
