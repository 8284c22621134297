/*
 * Takes URL text apart by position, without looking anything up or resolving it. split() first
 * checks every character, then cuts off scheme, fragment, query and authority in that order, and
 * what remains is the path. Only the path is decoded there; the query stays raw so that
 * queryItems() can separate items before decoding them. The functions keep no state and report
 * malformed text by an empty optional or, in queryItems(), by keeping it raw.
 */
#include "QLCore/Support/URL.hpp"

namespace qlcore::url {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Tests a byte standing by itself; split() checks "%" and its two digits separately.
bool allowedByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            return true;
    }
}

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie within the text, so "%4" at the end is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, "A". Any byte can result, NUL included.
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<Components> split(std::string_view text) {
    // The whole text is checked before cutting, so the parts returned raw have well-formed escapes
    // too, and so does a fragment that is later dropped.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
        } else if (!allowedByte(c)) {
            return std::nullopt;
        }
    }
    Components out;
    std::string_view rest = text;
    // A scheme is letters, digits, "+", "-", "." before the first ":" that comes before any "/", "?", "#".
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
        // If none of these characters occurs, the search gives npos, which is greater than any
        // position. In "a/b:c" the slash comes first, so the colon belongs to the path.
        bool scheme = rest.find_first_of("/?#") > colon;
        for (std::size_t i = 0; scheme && i < colon; ++i) scheme = isSchemeChar(rest[i], i == 0);
        if (scheme) {
            out.scheme = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    // The fragment goes first because a "?" inside it does not start a query: "x#a?b" has none.
    // The query goes before the authority so that a slash in it cannot end the host.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // From "//u@h:80/a" the authority is "u@h:80", which gives the userinfo "u", the port "80"
        // and the host "h". The last "@" divides, so earlier ones stay in the userinfo.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        // A port follows the last ":" unless that ":" lies inside an IPv6 literal.
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos &&
                                               authority.find(']', colon) == std::string_view::npos) {
            // "[::1]:80" has its last colon after the bracket and gives port "80"; "[::1]" has
            // none there. The host keeps its brackets.
            out.port = std::string(authority.substr(colon + 1));
            authority = authority.substr(0, colon);
        }
        out.host = std::string(authority);
    }
    // Decoding comes after all cuts, so an escaped "?" or "#" in the path is never taken for a
    // separator.
    auto path = percentDecode(rest);
    if (!path) return std::nullopt;
    out.path = std::move(*path);
    return out;
}

std::vector<std::pair<std::string, std::string>> queryItems(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            std::string_view name = item.substr(0, eq);
            // Only the first "=" divides: "a=1=2" has the value "1=2".
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
            auto decodedName = percentDecode(name), decodedValue = percentDecode(value);
            // A malformed escape leaves that name or value as written and does not drop the item;
            // the two are decoded independently.
            items.emplace_back(decodedName.value_or(std::string(name)), decodedValue.value_or(std::string(value)));
        }
        start = end + 1;
    }
    return items;
}

std::map<std::string, std::string> firstQueryValues(std::string_view query) {
    std::map<std::string, std::string> values;
    // emplace() does nothing when the name is already present, so "a=1&a=2" keeps "1".
    for (auto& [name, value] : queryItems(query)) values.emplace(std::move(name), std::move(value));
    return values;
}

}  // namespace qlcore::url
