#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlcore {

// Standard Base64 (RFC 4648 alphabet with "+" and "/") decoded strictly: the length is a multiple
// of four, "=" appears only as one or two final padding characters, and any other character,
// whitespace and line breaks included, refuses the whole text.
std::optional<std::string> decodeBase64(std::string_view text);

// Standard Base64 with padding and without line breaks.
std::string encodeBase64(std::string_view bytes);

}  // namespace qlcore
