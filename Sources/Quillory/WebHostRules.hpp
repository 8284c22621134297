// The shell's decisions that need no window: the navigation policy, the page's request messages,
// content types, the automation port and the first window size. Kept free of GTK so they test headless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "QLCore/Workbench/Backend.hpp"

namespace quillory {

enum class Navigation { allow, cancel, openOutside };

// What a navigation to uri does: ql, about and blob load; http, https and mailto open in the
// user's own program; anything else, or no URL, is cancelled. Schemes compare exactly.
Navigation navigationPolicy(const char* uri);
// A request for a new window opens http and https URLs outside and nothing else.
bool opensOutsideFromNewWindow(const char* uri);

// A page request, checked and split: the route is percent-decoded, the first of repeated query
// names wins.
struct BridgeRequest {
    std::string method;
    std::string route;
    qlcore::Query query;
    std::optional<std::string> body;
};
// The message posted to "ql", as JSON: an object whose "path" is text, with an optional text
// "method" (default "GET") and text "body"; anything else gives nothing ("bad message").
std::optional<BridgeRequest> decodeBridgeMessage(const nlohmann::json& message);
// Route and query of a path as the page gives it ("/api/job?id=a"); a path that is not a URL
// stays the route unchanged, with no query.
void splitRoute(const std::string& path, std::string& route, qlcore::Query& query);

// The content type of a served file from its extension (any case).
std::string mimeType(const std::string& path);

// QL_AUTOMATION_PORT's value when all of it is a decimal unsigned 16-bit number.
std::optional<std::uint16_t> automationPort(const char* value);

// The first window's content size for a screen's visible size: 90% of it, at most 1600 by 1000.
struct Size {
    double width, height;
};
Size initialContentSize(std::optional<Size> visible);

}  // namespace quillory
