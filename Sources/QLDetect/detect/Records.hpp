// The records the classical detectors, their back end and their callers pass around.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Json.hpp"
#include "detect/Quad.hpp"

namespace ql {

struct Cand {
    double score = 0;
    Quad quad{};
    std::vector<cv::Point> contour;
    int32_t param0 = 0;
    int32_t param1 = 0;
    bool paramPair = false;
};

struct CR {
    double photo_px = 0;
    double frac_of_width = 0;
    std::array<double, 4> per_corner_px{};
    bool confident = false;
    std::string note;

    J json() const;
};

// photo_px > 2, every corner estimate positive, and the estimates within twice the median.
bool radiusConsistent(CR const& r);
// 2 confident, 1 consistent, 0 neither.
int radiusTier(CR const& r);

struct Result {
    J json = J::object();
    Quad quad{};
    CR radius;
    std::string method;
    int32_t param0 = 0;
    int32_t param1 = 0;
    bool paramPair = false;
    // The edge detector only: a larger outline of the same search surrounds the quad like a
    // device body around its screen (every corner more than 2 px inside, 55 % of its area or more).
    bool inOutline = false;
    Quad outline{};  // the smallest such outline, when inOutline
    // Seen on the image: an even bezel runs around the quad out to a body's edge.
    bool bodySeen = false;
};

struct MVPObservation {
    Quad refined{};
    Quad raw{};
    double score = 0;
    std::string channel;
};

struct RecoveryCollector {
    std::vector<std::pair<Quad, std::string>> items;
    std::string tag;
};

// What a detector run collects besides (or instead of) choosing one quad, handed to the
// detectors by the callers that want every candidate.
struct Collection {
    // The starting-fit search: every candidate of every detector; the detectors' area ceiling
    // is 0.985 and finalize answers nothing unless baselinePass asks for the one-shot choice too.
    std::vector<MVPObservation>* observations = nullptr;
    bool baselinePass = false;
    // The notch recovery (when there are no observations): every refined candidate; ceiling 0.98.
    RecoveryCollector* recovery = nullptr;
};

}  // namespace ql
