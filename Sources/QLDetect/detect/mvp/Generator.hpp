// The starting-fit search: up to three ranked screen quads for one photo, from the classical
// detectors, the notch recovery, the line-segment model, outlines only colour shows and two
// refinements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Json.hpp"
#include "detect/mvp/Candidates.hpp"

namespace ql_mvp {

// Process-wide cancellation counter of starting-fit searches; never reset.
extern std::atomic<uint32_t> cancelEpoch;

// Up to three distinct candidates in learned-score order, those more than one working pixel away
// from a click left out, then the baseline candidate when it is distinct from them (in place of a
// third). scale: working pixels per photo pixel. offered: the baseline is the arbitration's answer
// and it did not abstain. screenInside: the screen a pick stands for when it outlines a device
// body or a screen's content below its header bar, or nothing; that screen goes before the pick.
// screenAtEnds: the screen in a body whose edges run along both ends of its sides, for the offered
// screen, which the arbitration settled by their middles already (a notch hides a top edge's).
using ScreenInside = std::function<std::optional<Quad>(Quad const&)>;

std::vector<Quad> pickFits(std::vector<Candidate> const& list, std::optional<Quad> const& baseline,
                           std::optional<cv::Point2f> const& click, double scale, bool offered = false,
                           ScreenInside const& screenInside = {}, ScreenInside const& screenAtEnds = {});

// Throws std::runtime_error with the failure's message. budgetMs gates the refinement stages: 0
// or less refines nothing, an infinite budget never runs out.
ql::J generate(uint8_t const* rgba, int width, int height, int32_t const* points, float const* scores,
               float const* lineMap, bool model, bool hasClick, double x, double y, bool diagnostics, double budgetMs,
               uint32_t epoch);

}  // namespace ql_mvp
