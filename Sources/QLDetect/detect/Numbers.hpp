// Rounding and number text of the detection library. Rounding is rint under round-to-nearest
// (halves to even), unlike the core library's std::round; text never depends on the C locale.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace ql {

// v brought to the nearest multiple of 1 / scale, halves to even (rint(v × scale) / scale).
inline double roundTo(double v, double scale) { return std::rint(v * scale) / scale; }
inline double round1(double v) { return roundTo(v, 10); }
inline double round4(double v) { return roundTo(v, 10000); }
inline double round5(double v) { return roundTo(v, 100000); }
// The nearest integer, halves to even.
inline int rintInt(double v) { return static_cast<int>(std::rint(v)); }

// What printf's "%.<precision>f" writes in the C locale.
inline std::string fixed(double v, int precision) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (ec != std::errc()) return "inf";
    return std::string(buf, end);
}

// Text cut as a formatting buffer of the given size would cut it (size − 1 bytes at most).
inline std::string cut(std::string s, size_t bufferSize) {
    if (s.size() > bufferSize - 1) s.resize(bufferSize - 1);
    return s;
}

}  // namespace ql
