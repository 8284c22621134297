// Diagnostics on request: QL_DEBUG names the areas (comma-separated) whose events go to standard
// error, one line each. "opencl" is the GPU layer: its builds, refused enqueues and fallbacks.
#pragma once

#include <string_view>

namespace qlcore {

// Whether QL_DEBUG names the area. Read at each call, so a test may set it.
bool debugging(std::string_view area);

// Writes "[area] line" to standard error as one write when QL_DEBUG names the area.
void debugLine(std::string_view area, std::string_view line);

}  // namespace qlcore
