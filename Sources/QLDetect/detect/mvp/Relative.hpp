// The last scoring step of a starting-fit search: finer edge profiles and the band to a nested
// partner give 20 more features, and a clamped linear model gives the learned score.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "detect/mvp/Candidates.hpp"

namespace ql_mvp {

extern double const boundaryMean[54];
extern double const boundaryScale[54];
extern double const boundaryWeights[54];
inline constexpr double kLearnedIntercept = -2.1373555660247803;

// b's corners reordered so that each corresponds to the same-numbered corner of a.
Quad aligned(Quad const& a, Quad const& b);
// Features 34..41 of a quad.
std::array<double, 8> profiles(cv::Mat const& photo, Quad const& quad);
// The band between two nested quads.
std::array<double, 5> bandFeatures(cv::Mat const& photo, Quad const& inner, Quad const& outer);
// The learned score of a 54-feature vector.
double learnedScore(std::vector<double> const& f);
// Appends the 20 features to every candidate (which must hold 34) and writes its score.
void relative(cv::Mat const& photo, std::vector<Candidate>& all);

}  // namespace ql_mvp
