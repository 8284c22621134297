// What both detection entries do before and after their own work: check the photo, convert it
// once and shrink it to the working cap, and fall back to the visible-notch recovery.
#pragma once

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

#include "detect/Json.hpp"

namespace ql {

// Throws "invalid photo dimensions" unless the photo is 2..30000 px a side, at most 100
// megapixels and has pixels, and "the click is outside the photograph" for a click that is not
// a finite point of it.
void checkPhoto(uint8_t const* rgba, int width, int height, bool hasClick, double x, double y);

struct WorkingImages {
    cv::Mat bgr, grey;          // the photo at full size
    cv::Mat workBgr, workGrey;  // shrunk by scale when the photo's shorter side exceeds the cap
    double scale = 1;           // working pixels per photo pixel, at most 1
};

// The cap is read from QUILLORY_DETECT_MAX on every call.
WorkingImages prepareWorking(uint8_t const* rgba, int width, int height);

// The visible-notch recovery on the photo at most 1000 px on its shorter side (or on the working
// images when the photo is smaller): its answer object, or nothing.
std::optional<J> notchFallback(WorkingImages const& images);

}  // namespace ql
