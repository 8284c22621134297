// The exported entry points of the starting-fit search. The search itself is not built yet: its
// entry answers the error object, so callers see a failure and never an empty success.
#include <atomic>

#include "ql_detect.h"
#include "detect/Exports.hpp"

namespace ql_mvp {

// Process-wide cancellation counter of starting-fit searches; never reset.
std::atomic<uint32_t> cancelEpoch{0};

}  // namespace ql_mvp

extern "C" {

char* ql_mvp_candidates_json_with_epoch(const uint8_t*, int, int, const int32_t*, const float*, const float*, int,
                                        int, double, double, double, uint32_t) {
    return ql::errorText("starting fits are not available in this build");
}

uint32_t ql_mvp_cancel_epoch(void) { return ql_mvp::cancelEpoch.load(); }

void ql_mvp_cancel(void) { ql_mvp::cancelEpoch.fetch_add(1); }

}
