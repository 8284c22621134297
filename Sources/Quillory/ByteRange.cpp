/*
 * Reads a Range header into the inclusive byte positions to send from a file of known size.
 * parseByteRange cuts the text after "bytes=" at its dashes, reads both sides with parseDecimal,
 * and falls back to the whole file when the header is absent, lists several ranges or ends before
 * it starts.
 */
#include "Quillory/ByteRange.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quillory {

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars would take a minus sign, so the digits are checked first.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ByteRange parseByteRange(const std::optional<std::string_view>& header, std::int64_t size) {
    const std::int64_t last = size - 1;
    const ByteRange whole{0, last, false};
    if (!header || !header->starts_with("bytes=") || header->find(',') != std::string_view::npos) return whole;
    std::string_view ranges = header->substr(6);
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        std::size_t dash = ranges.find('-', from);
        pieces.push_back(ranges.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (pieces.size() != 2) return whole;
    auto a = parseDecimal(pieces[0]);
    auto b = parseDecimal(pieces[1]);
    std::int64_t start, end;
    if (a) {
        start = *a;
        end = b ? *b : last;
    } else {
        // With size 1000, "-200" means the last 200 bytes, 800 to 999, and "-5000" starts at 0.
        start = b ? std::max<std::int64_t>(size - *b, 0) : 0;
        end = last;
    }
    end = std::min(end, last);
    // With size 1000, "1000-" gives start 1000 and end 999, hence the whole file; size 0 always
    // lands here.
    if (end < start) return whole;
    return {start, end, true};
}

}  // namespace quillory
