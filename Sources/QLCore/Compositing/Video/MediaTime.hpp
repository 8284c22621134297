// An exact media time: a 64-bit count of units over a 32-bit time scale, with validity flags.
// Arithmetic and comparison are exact rational operations, so a re-timed 24 → 30 fps walk lands
// every fifth output time exactly on a source time. A sum whose exact scale would not fit 32 bits
// is rounded to the larger scale and flagged.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace qlcore {

struct MediaTime {
    enum Flags : std::uint32_t {
        valid = 1,
        hasBeenRounded = 2,
        positiveInfinity = 4,
        negativeInfinity = 8,
        indefinite = 16,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;

    constexpr MediaTime() = default;
    constexpr MediaTime(std::int64_t v, std::int32_t scale) : value(v), timescale(scale), flags(scale > 0 ? std::uint32_t(valid) : 0u) {}

    static constexpr MediaTime zero() { return MediaTime(0, 1); }
    static constexpr MediaTime invalid() { return MediaTime(); }
    static constexpr MediaTime infinity() {
        MediaTime t(0, 1);
        t.flags = valid | positiveInfinity;
        return t;
    }
    // seconds × scale, rounded half away from zero.
    static MediaTime fromSeconds(double seconds, std::int32_t scale);

    constexpr bool isValid() const { return (flags & valid) != 0 && timescale > 0; }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (positiveInfinity | negativeInfinity | indefinite)) == 0;
    }
    constexpr bool isPositiveInfinity() const { return isValid() && (flags & positiveInfinity) != 0; }
    double seconds() const;

    // The same time at another scale, rounded toward positive infinity (whole units up).
    MediaTime convertScaleUp(std::int32_t scale) const;
    // The smallest scale that represents this numeric time exactly (1 for zero).
    std::int64_t reducedScale() const;
};

// Exact comparison of numeric times; infinities order at the ends, invalid times first.
int compare(const MediaTime& a, const MediaTime& b);
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
inline const MediaTime& minTime(const MediaTime& a, const MediaTime& b) { return compare(b, a) < 0 ? b : a; }
inline const MediaTime& maxTime(const MediaTime& a, const MediaTime& b) { return compare(b, a) > 0 ? b : a; }

}  // namespace qlcore
