// Splitting URL text into its components without resolving it against a base: what the page's
// request bridge, the ql: scheme and the application's own URL callbacks need of a URL.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlcore::url {

struct Components {
    std::string scheme;                 // as written, without the colon
    std::optional<std::string> host;    // absent without an authority ("//"); may be empty
    std::optional<std::string> userinfo;   // the raw text before "@" in the authority, if any
    std::optional<std::string> port;       // the raw text after the host's ":", if any (may be empty)
    std::string path;                   // percent-decoded
    std::optional<std::string> query;   // the raw text after "?", absent without "?"
};

// Nothing when the text is not a URL or a relative reference that can be split: characters that a
// URL never holds as they stand (controls, blanks, bytes above 127, '"', '<', '>', '\', '^', '`',
// '{', '|', '}') or a '%' that does not start two hexadecimal digits.
std::optional<Components> split(std::string_view text);

// "name=value&..." as (name, value) pairs in their order, percent-decoded ('+' stays '+'); an item
// without "=" has the empty value; empty items are skipped.
std::vector<std::pair<std::string, std::string>> queryItems(std::string_view query);

// queryItems as a map in which the first occurrence of a name wins.
std::map<std::string, std::string> firstQueryValues(std::string_view query);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace qlcore::url
