/*
 * Does exact arithmetic and ordering on times held as a count over a scale. rank() first separates
 * invalid, infinite and numeric times, so the numeric paths of combine() and compare() can rely on
 * positive scales. Products are formed in 128 bits, because a 64-bit count times a 32-bit scale
 * overflows 64. Addition and subtraction share combine(), which differs only by a sign.
 */
#include "QLCore/Compositing/Video/MediaTime.hpp"

#include <cmath>

namespace qlcore {

namespace {

using i128 = __int128;

constexpr std::int64_t kMaxScale = std::numeric_limits<std::int32_t>::max();

// An exact time's rank among the special values: -inf < numeric < +inf; invalid and indefinite
// before all of them.
int rank(const MediaTime& t) {
    // Indefinite is tested before the infinities, so it outranks any infinity flag set beside it.
    if (!t.isValid() || (t.flags & MediaTime::indefinite)) return 0;
    if (t.flags & MediaTime::negativeInfinity) return 1;
    if (t.flags & MediaTime::positiveInfinity) return 3;
    return 2;
}

// v × to / from rounded half away from zero.
std::int64_t rescaleNearest(i128 v, i128 to, i128 from) {
    const i128 n = v * to;
    const i128 q = n / from, r = n % from;
    i128 out = q;
    // The remainder carries the sign of n, hence the two signs here: 5 / 2 gives 3 and -5 / 2
    // gives -3. The divisor must be positive.
    if (2 * (r < 0 ? -r : r) >= from) out += (n < 0 ? -1 : 1);
    return std::int64_t(out);
}

MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
    const int ra = rank(a), rb = rank(b);
    if (ra == 0 || rb == 0) return MediaTime::invalid();
    if (ra != 2 || rb != 2) {
        // inf − inf and inf + (−inf) are indefinite; any other infinity wins.
        const int ea = ra == 2 ? 0 : (ra == 3 ? 1 : -1);
        // Subtraction flips b's infinity, so inf - (-inf) stays positive infinity.
        const int eb = rb == 2 ? 0 : sign * (rb == 3 ? 1 : -1);
        MediaTime t(0, 1);
        if (ea != 0 && eb != 0 && ea != eb) t.flags |= MediaTime::indefinite;
        else t.flags |= (ea + eb > 0 ? MediaTime::positiveInfinity : MediaTime::negativeInfinity);
        return t;
    }
    // The sum goes over the least common multiple of the scales: 1/24 + 1/30 has g = 6 and l =
    // 120, giving 5 + 4 = 9 over 120.
    const std::int64_t g = std::gcd(std::int64_t(a.timescale), std::int64_t(b.timescale));
    const std::int64_t l = std::int64_t(a.timescale) / g * b.timescale;
    MediaTime out;
    if (l <= kMaxScale) {
        const i128 v = i128(a.value) * (l / a.timescale) + sign * i128(b.value) * (l / b.timescale);
        out = MediaTime(std::int64_t(v), std::int32_t(l));
        // The range test reads the 128-bit v, since the value already stored in out has been
        // narrowed.
        if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min())
            return MediaTime::invalid();
    } else {
        // The exact scale would not fit: use the larger one, rounding.
        const std::int32_t s = std::max(a.timescale, b.timescale);
        // The numerator stays below 2^95 in magnitude, so multiplying it by a 31-bit scale still
        // fits 128 bits.
        const i128 num = i128(a.value) * b.timescale + sign * i128(b.value) * a.timescale;
        out = MediaTime(rescaleNearest(num, s, i128(a.timescale) * b.timescale), s);
        out.flags |= MediaTime::hasBeenRounded;
    }
    // A rounded operand marks the result as rounded even when this step was exact.
    out.flags |= (a.flags | b.flags) & MediaTime::hasBeenRounded;
    return out;
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t scale) {
    if (!std::isfinite(seconds) || scale < 1) return invalid();
    return MediaTime(std::int64_t(std::round(seconds * double(scale))), scale);
}

double MediaTime::seconds() const {
    switch (rank(*this)) {
        case 1: return -INFINITY;
        case 2: return double(value) / double(timescale);
        case 3: return INFINITY;
        default: return NAN;
    }
}

MediaTime MediaTime::convertScaleUp(std::int32_t scale) const {
    if (!isNumeric() || scale < 1) return *this;
    const i128 n = i128(value) * scale;
    // Division truncates toward zero, which is already upward for negatives, so only a positive
    // remainder adds one. 1/24 at scale 30 is 30 / 24, giving 2 with the rounded flag; -1/24 gives
    // -1.
    i128 q = n / timescale;
    if (n % timescale != 0 && n > 0) q += 1;
    MediaTime out(std::int64_t(q), scale);
    if (i128(q) * timescale != n) out.flags |= hasBeenRounded;
    return out;
}

std::int64_t MediaTime::reducedScale() const {
    // 20/600 has gcd 20 and reduces to scale 30. For value 0 the gcd is the timescale itself,
    // hence 1.
    return std::int64_t(timescale) / std::gcd(std::llabs(value), std::int64_t(timescale));
}

int compare(const MediaTime& a, const MediaTime& b) {
    const int ra = rank(a), rb = rank(b);
    // Times of equal special rank compare equal, so two invalid times satisfy ==, unlike NaN.
    if (ra != rb || ra != 2) return ra < rb ? -1 : (ra > rb ? 1 : 0);
    // Cross-multiplying avoids division: 1/24 and 2/48 both give 48.
    const i128 l = i128(a.value) * b.timescale, r = i128(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

}  // namespace qlcore
