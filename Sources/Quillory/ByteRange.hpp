// The single byte range of a "Range" request header, as the ql: scheme's "/file" route reads it.
// Pure logic, kept apart from GTK so it tests headless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillory {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = -1;   // inclusive; -1 with start 0 for an empty file
    bool partial = false;    // 206 with Content-Range, else 200 and the whole file

    std::int64_t length() const { return end >= start ? end - start + 1 : 0; }
    bool operator==(const ByteRange&) const = default;
};

// The bytes to send of a file of size bytes for the header (absent when the request has none).
// Anything but one "bytes=A-B" range, and a range that ends before it starts, means the whole file.
ByteRange parseByteRange(const std::optional<std::string_view>& header, std::int64_t size);

// ASCII digits with an optional leading "+", fitting a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace quillory
