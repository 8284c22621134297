// The workbench's calls into the screen-detection library (libqldetect): the one-shot detection in
// the form the page uses, the starting fits of automatic fitting, their cancellation, and the
// device-type guess from a quad's proportions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

// A click on the photo, in photo pixels (x, y).
using DetectionClick = std::optional<std::pair<double, double>>;

// The time budget of the starting fits' refinement, in milliseconds.
inline constexpr double kStartingFitBudgetMs = 8000;
// The line-segment model inside the bundle's resource folder.
inline constexpr char kDetectionModelResource[] = "detection/mlsd-512-tiny-fp32.tflite";

// One-shot detection: the detector's result with "found", "confidence", "type_guess" and "engine"
// added, or a "found" false reply with a message. Throws QLError for a click outside the photo, an
// unreadable answer or a library error ("detection failed: ..."); a malformed text throws the JSON
// parser's own error.
nlohmann::json detectScreen(const RGBAImage& photo, DetectionClick click);

// Up to three starting fits, as the library answers them ("runtime_error" says why the model was
// not used). Throws QLError with the library's error text unchanged (e.g. "automatic fitting
// cancelled"), or for an unreadable answer; a malformed text throws the JSON parser's own error.
nlohmann::json detectStartingFits(const RGBAImage& photo, DetectionClick click, bool diagnostics);

// Makes every running or waiting starting-fit search end with "automatic fitting cancelled".
void cancelStartingFits() noexcept;

// "phone", "tablet", "laptop" or "desktop" from the quad's height-to-width ratio (corners in the
// library's order: top-left, top-right, bottom-right, bottom-left); nothing for a degenerate quad.
std::optional<std::string> guessType(const std::array<std::array<double, 2>, 4>& corners);

// The model file that detectStartingFits hands the library: QL_DETECTION_MODEL when it is set
// (even empty), else the bundled resource, else the empty string.
std::string detectionModelPath();

// The library's answer texts turned into the replies above (null: the library could not allocate
// its answer). Exposed for the tests of answers the library does not produce on demand.
nlohmann::json screenAnswer(const char* text, bool clicked);
nlohmann::json startingFitsAnswer(const char* text);

}  // namespace qlcore
