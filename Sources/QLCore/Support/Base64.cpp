/*
 * Converts between bytes and Base64 text by collecting bits in one 32-bit word: four characters of
 * six bits make three bytes, and the reverse. Decoding finds each character's value from its ASCII
 * range and stops at the first one outside the alphabet. Encoding looks characters up in a table.
 * Both treat a shorter last group apart from the full ones.
 */
#include "QLCore/Support/Base64.hpp"

namespace qlcore {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Only the last two characters are examined. A "=" further forward stays in the body, where
    // sextet() gives -1 and the text is refused.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t body = text.size() - padding;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int value = sextet(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | std::uint32_t(value);
        if (++count == 4) {
            out.push_back(char((bits >> 16) & 0xFF));
            out.push_back(char((bits >> 8) & 0xFF));
            out.push_back(char(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // What is left of the last group: two sextets give one byte, three give two.
    if (count == 2) out.push_back(char((bits >> 4) & 0xFF));
    else if (count == 3) {
        // Three sextets hold 18 bits, the lowest two being filler: "QUI=" gives 16, 20, 8, and so
        // the bytes 65 and 66, "AB".
        out.push_back(char((bits >> 10) & 0xFF));
        out.push_back(char((bits >> 2) & 0xFF));
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through uint8_t matters where char is signed: a byte such as 0xFF would
        // otherwise widen to a negative value and set bits above its own eight.
        std::uint32_t bits = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                             std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(bits >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        std::uint32_t bits = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) bits |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(bits >> 18) & 63];
        out += alphabet[(bits >> 12) & 63];
        out += rest == 2 ? alphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qlcore
