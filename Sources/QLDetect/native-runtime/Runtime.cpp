// The model-assisted entry points. The line-segment model runtime is not built yet: the search
// answers the error object and no model input is made.
#include "ql_detect.h"
#include "detect/Exports.hpp"

extern "C" {

char* ql_detect_candidates_native(const uint8_t*, int, int, const char*, int, int, double, double, double) {
    return ql::errorText("the line-segment model runtime is not available in this build");
}

float* ql_mvp_input(const uint8_t*, int, int) { return nullptr; }

}
