/*
 * Turns loosely typed JSON into corner points and does the double-precision algebra for mapping
 * one quad onto another. Request values pass through num and parseNumber into parseQuad, which
 * returns only finite points. Four point pairs become an 8 × 8 linear system whose solution is a
 * row-major 3 × 3 matrix, which can then be multiplied, inverted or applied to points. Bad corners
 * and singular matrices end in a thrown QLError. The only state kept between calls is the C locale
 * handle.
 */
#include "QLCore/Compositing/Geometry.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

namespace {
// Created on first use and kept for the life of the process, so "1.5" parses alike even where the
// process locale writes a decimal comma.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<double> parseNumber(std::string_view text) {
    // strtod skips leading blanks by itself, so they are refused here; trailing ones fail the end
    // check below.
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    std::string s(text);  // strtod needs a terminated string; an embedded NUL ends the parse early
    char* end = nullptr;
    double v = strtod_l(s.c_str(), &end, cLocale());
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> num(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parseNumber(v.get_ref<const std::string&>());
    return std::nullopt;
}

Quad parseQuad(const nlohmann::json& value) {
    const char* pairs = "corners must be four [x, y] pairs";
    if (!value.is_array()) throw QLError::message(pairs);
    std::vector<Point> pts;
    for (const auto& e : value) {
        if (!e.is_array() || e.size() != 2) throw QLError::message(pairs);
        auto x = num(e[0]), y = num(e[1]);
        if (!x || !y) throw QLError::message(pairs);
        pts.push_back({*x, *y});
    }
    if (pts.size() != 4) throw QLError::message("corners must be four points, got " + std::to_string(pts.size()));
    // strtod accepts "inf" and "nan", and "1e999" overflows to infinity, so finiteness needs its
    // own check.
    for (const auto& p : pts)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) throw QLError::message("corners contain a non-finite value");
    return {pts[0], pts[1], pts[2], pts[3]};
}

// Gauss-Jordan elimination on the n × (n + 1) matrix [a | b], with a row-major. Each column is
// cleared above and below its pivot, leaving a diagonal to divide by.
std::vector<double> solve(std::vector<double> a, const std::vector<double>& b, int n) {
    const int w = n + 1;
    std::vector<double> m(std::size_t(n) * w);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) m[i * w + j] = a[std::size_t(i) * n + j];
        m[i * w + n] = b[i];
    }
    for (int j = 0; j < n; ++j) {
        // Taking the largest remaining entry as pivot avoids dividing by a zero or tiny one and
        // limits rounding error.
        int p = j;
        for (int k = j + 1; k < n; ++k)
            if (std::fabs(m[k * w + j]) > std::fabs(m[p * w + j])) p = k;
        if (std::fabs(m[p * w + j]) < 1e-12) throw QLError::message("singular system");
        if (p != j)
            for (int l = 0; l < w; ++l) std::swap(m[p * w + l], m[j * w + l]);
        for (int k = 0; k < n; ++k) {
            if (k == j) continue;
            double f = m[k * w + j] / m[j * w + j];
            if (f == 0) continue;
            // Starting at j suffices: the pivot row is already zero to the left.
            for (int l = j; l < w; ++l) m[k * w + l] -= f * m[j * w + l];
        }
    }
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = m[i * w + n] / m[i * w + i];
    return x;
}

// Uses the first four pairs, so both vectors need at least four points.
Homography perspectiveTransform(const std::vector<Point>& src, const std::vector<Point>& dst) {
    std::vector<double> a(64, 0.0), b(8, 0.0);
    for (int i = 0; i < 4; ++i) {
        double x = src[i][0], y = src[i][1], u = dst[i][0], v = dst[i][1];
        double* r = &a[i * 8];
        // From u = (h0·x + h1·y + h2) / (h6·x + h7·y + 1), multiplied out to be linear in h.
        r[0] = x; r[1] = y; r[2] = 1; r[6] = -x * u; r[7] = -y * u;
        b[i] = u;
        double* q = &a[(i + 4) * 8];
        q[3] = x; q[4] = y; q[5] = 1; q[6] = -x * v; q[7] = -y * v;
        b[i + 4] = v;
    }
    auto h = solve(std::move(a), b, 8);
    return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
}

// The product applies b first, then a.
Homography mul3(const Homography& a, const Homography& b) {
    Homography c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            c[r * 3 + k] = a[r * 3 + 0] * b[0 * 3 + k] + a[r * 3 + 1] * b[1 * 3 + k] + a[r * 3 + 2] * b[2 * 3 + k];
    return c;
}

Homography inv3(const Homography& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    double det = c * (d * h - e * g) + (a * (e * i - f * h) - b * (d * i - f * g));
    if (std::fabs(det) < 1e-18) throw QLError::message("singular matrix");
    double r = 1.0 / det;
    return {(e * i - f * h) * r, -(b * i - c * h) * r, (b * f - c * e) * r,
            -(d * i - f * g) * r, (a * i - c * g) * r, -(a * f - c * d) * r,
            (d * h - e * g) * r, -(a * h - b * g) * r, (a * e - b * d) * r};
}

// Moves the output origin to (x0, y0), then scales: with s = 2 and x0 = 10, a mapped x of 15
// becomes 10.
Homography translate(const Homography& h, double x0, double y0, double s) {
    return mul3({s, 0, -s * x0, 0, s, -s * y0, 0, 0, 1}, h);
}

Point applyH(const Homography& h, double x, double y) {
    // Dividing by w cancels any common factor in h, so inv3's result needs no rescaling.
    double w = h[8] + (h[6] * x + h[7] * y);
    return {(h[2] + (h[0] * x + h[1] * y)) / w, (h[5] + (h[3] * x + h[4] * y)) / w};
}

double shoelace(const std::vector<Point>& p) {
    const std::size_t n = p.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = p[i];
        const Point& b = p[(i + 1) % n];
        sum += a[0] * b[1] - b[0] * a[1];
    }
    // The absolute value makes winding irrelevant; a 2 × 3 rectangle sums to ±12 and gives 6.
    return std::fabs(sum) * 0.5;
}

}  // namespace qlcore
