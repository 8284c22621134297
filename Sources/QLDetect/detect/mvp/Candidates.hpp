// The candidate list of a starting-fit search and the small quad operations its stages share.
#pragma once

#include <string>
#include <vector>

#include "detect/Quad.hpp"
#include "detect/Json.hpp"

namespace ql_mvp {

using Quad = ql::Quad;
using Point = cv::Point_<double>;

struct Candidate {
    Quad quad{};                       // in corner order
    std::vector<std::string> sources;  // tags in order of first contribution, each once
    double prior = 0;                  // the creating source's score; merges leave it
    std::vector<double> features;      // 34 after features(), 54 after relative()
    double seedScore = 0;
    double score = 0;                  // the learned score
};

// Convex, not the photo's own border, inside the photo, sides of 18 px or more, and an area
// between 1.5 % and 98.5 % of the photo.
bool valid(Quad const& q, int width, int height);
// Unoriented area of the single-precision corners.
double area(Quad const& q);
// The least over the four cyclic corner shifts of the largest corner distance (at most 1e20).
double gap(Quad const& a, Quad const& b);
// Appends quad (put in corner order) as a new candidate, or merges the tag into the first
// candidate within 1 px; true when a candidate was appended.
bool add(std::vector<Candidate>& list, Quad quad, std::string const& tag, double prior);
// [[x, y] × 4] with the numbers as stored.
ql::J qjson(Quad const& q);

// The shortest of the four sides (lengths with hypot).
double shortestSide(Quad const& q);

}  // namespace ql_mvp
