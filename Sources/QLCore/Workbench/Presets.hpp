// The device presets the page offers for the screen's corner radius.
#pragma once

#include <nlohmann/json.hpp>

namespace qlcore {

// The 19 preset records ("id", "type", "frac", "label", and "smoothing" and "full" where known),
// in the order the page lists them. Built once on first use.
const nlohmann::json& PRESETS();

}  // namespace qlcore
