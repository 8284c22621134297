// The records, quad operations and thread-local context shared by the whole detection library, and
// the shared back end of the classical detectors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/Json.hpp"

namespace ql {

// Four corners in the order of orderQuad: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point_<double>, 4>;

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

Quad orderQuad(Quad const& q);
std::vector<cv::Point_<float>> f32(Quad const& q);
double area32(Quad const& q);
// Fraction of a's area inside b, in [0, 1]; computed by our own polygon clip on the f32 corners.
double overlapFrac(Quad const& a, Quad const& b);
J quadJ(Quad const& q);
double dist(cv::Point_<double> a, cv::Point_<double> b);

std::pair<Quad, bool> refineCorners(std::vector<cv::Point> const& contour, Quad const& q, double edgeBand);
std::pair<bool, std::string> validateQuad(Quad const& q, std::vector<cv::Point> const* contour,
                                          double imageArea, cv::Size_<int> size);
CR measureCornerRadius(std::vector<cv::Point> const& contour, Quad const& q);

// channel: the calling detector's name, recorded with each observation.
std::optional<Result> finalize(std::vector<Cand> const& cands, double imageArea, bool refine,
                               cv::Size_<int> size, std::optional<cv::Point_<double>> const& click,
                               double edgeBand, Collection const& collect = {}, std::string const& channel = {});

// Linear interpolation between neighbouring order statistics of a sorted list, from the nearer end.
double interpolatePercentile(double a, double b, double f);

}  // namespace ql
