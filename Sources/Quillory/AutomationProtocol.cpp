/*
 * Turns the bytes arriving on one connection into a single accepted request or a refusal, and
 * formats the 200 answer. AutomationIntake::receive appends each delivery to its buffer and has
 * AutomationRequest::parse read the whole buffer from the start again, so parse keeps no state of
 * its own. Parse answers in three ways: nothing while bytes are missing, a request with an empty
 * route for a refusal, or the route and body. Either of the last two sets done_, after which
 * further deliveries yield Step::close.
 */
#include "Quillory/AutomationProtocol.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace quillory {

namespace {

// Twenty-four characters hold the 20 digits of the largest 64-bit value; to_chars writes no
// terminator, so the returned end bounds the string.
std::string decimal(std::uint64_t value) {
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Neighbouring separators give empty parts: "a  b" split at a space gives "a", "" and "b". The
// separator must not be empty, or the search would not advance. The parts point into text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

bool isTokenChar(char c) {
    // Capitals are missing because parse lowers them before asking.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool hasControl(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

// One or more decimal digits with a value of at most limit; leading zeros are allowed.
std::optional<std::size_t> contentLength(std::string_view text, std::size_t limit) {
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        // Checking after each digit keeps value at or below limit before the next multiplication,
        // so a long run of digits cannot overflow.
        if (value > limit) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<AutomationRequest> AutomationRequest::parse(std::string_view data, std::uint16_t port,
                                                          const std::vector<std::string>& extraRoutes) {
    const AutomationRequest refuse{};
    if (data.size() > maxRequest) return refuse;

    std::size_t separator = data.find("\r\n\r\n");
    if (separator == std::string_view::npos) {
        // A head of the largest allowed size is only known complete once its separator is in too:
        // refusing earlier would refuse in pieces what is accepted when it arrives at once.
        if (data.size() < maxHead + separatorSize) return std::nullopt;
        // A separator ending within the first 16388 bytes would have been found, so the head must
        // exceed 16384.
        return refuse;
    }
    std::string_view head = data.substr(0, separator);
    if (head.size() > maxHead) return refuse;
    if (std::any_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return refuse;

    std::vector<std::string_view> lines = split(head, "\r\n");
    // The parts must match exactly: two spaces in a row give a fourth part, and "/eval?x=1" is not
    // the route "/eval".
    std::vector<std::string_view> requestLine = split(lines.front(), " ");
    if (requestLine.size() != 3 || requestLine[0] != "POST" || requestLine[2] != "HTTP/1.1") return refuse;
    if (std::find(routes.begin(), routes.end(), requestLine[1]) == routes.end() &&
        std::find(extraRoutes.begin(), extraRoutes.end(), requestLine[1]) == extraRoutes.end())
        return refuse;

    std::set<std::string> seen;
    std::optional<std::string> host, length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse;
        std::string name(line.substr(0, colon));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!isTokenChar(c)) return refuse;
        }
        std::string_view value = trimBlanks(line.substr(colon + 1));
        if (hasControl(value)) return refuse;
        // Names are compared in lower case, so "Host" after "host" is a duplicate and refused.
        if (!seen.insert(name).second) return refuse;
        if (name == "host") host = std::string(value);
        if (name == "content-length") length = std::string(value);
    }

    if (host != "127.0.0.1:" + decimal(port)) return refuse;
    if (seen.count("origin") || seen.count("transfer-encoding")) return refuse;

    std::size_t expected = 0;
    if (length) {
        auto parsed = contentLength(*length, maxBody);
        if (!parsed) return refuse;
        expected = *parsed;
    }

    std::string_view body = data.substr(separator + separatorSize);
    // Without a Content-Length expected is 0, so a single byte after the head is refused.
    if (body.size() > expected) return refuse;
    if (body.size() < expected) return std::nullopt;
    return AutomationRequest{std::string(requestLine[1]), std::string(body)};
}

std::string automationResponse(std::string_view jsonBody) {
    std::string message = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
    message += decimal(jsonBody.size());
    message += "\r\nConnection: close\r\n\r\n";
    message += jsonBody;
    return message;
}

AutomationIntake::Step AutomationIntake::receive(std::string_view bytes, bool endOfInput) {
    if (done_) return Step::close;
    buffer_.append(bytes);
    if (auto parsed = AutomationRequest::parse(buffer_, port_, extraRoutes_)) {
        done_ = true;
        buffer_.clear();
        if (parsed->refused()) return Step::refused;
        request_ = std::move(*parsed);
        return Step::request;
    }
    // Checked after parsing, so a request completed by the last delivery is still handed on.
    if (endOfInput) {
        done_ = true;
        return Step::close;
    }
    return Step::more;
}

}  // namespace quillory
