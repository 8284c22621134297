/*
 * Turns text from outside, such as URLs, page messages, file names and a port setting, into
 * checked values or a refusal, without keeping state between calls. Both navigation rules read the
 * scheme through one helper and compare it with fixed lists. A page message is checked first, and
 * its path is then split into route and query by the same function that other callers can use
 * directly. Input that does not fit yields a cancel, an empty optional or a default rather than an
 * error.
 */
#include "Quillory/WebHostRules.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <gio/gio.h>

#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/URL.hpp"
#include "Quillory/ByteRange.hpp"

namespace quillory {

namespace {

// The scheme as the URL gives it; empty when there is none.
std::string schemeOf(const char* uri) {
    std::string_view u(uri);
    auto colon = u.find(':');
    if (colon == std::string_view::npos || colon == 0 || u.find_first_of("/?#") < colon) return {};
    return std::string(u.substr(0, colon));
}

}  // namespace

Navigation navigationPolicy(const char* uri) {
    if (!uri || !*uri) return Navigation::cancel;
    std::string scheme = schemeOf(uri);
    if (scheme == "ql" || scheme == "about" || scheme == "blob") return Navigation::allow;
    if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::openOutside;
    return Navigation::cancel;
}

bool opensOutsideFromNewWindow(const char* uri) {
    if (!uri) return false;
    std::string scheme = schemeOf(uri);
    return scheme == "http" || scheme == "https";
}

void splitRoute(const std::string& path, std::string& route, qlcore::Query& query) {
    query.clear();
    // The prefix makes the path a full URL that the parser can take: "/api/job?id=a" becomes route
    // "/api/job" with id = a. The query was emptied first, so a failed parse leaves no old values
    // behind.
    auto parts = qlcore::url::split("ql://app" + path);
    if (!parts) {
        route = path;
        return;
    }
    route = parts->path;
    if (parts->query) query = qlcore::url::firstQueryValues(*parts->query);
}

std::optional<BridgeRequest> decodeBridgeMessage(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto path = message.find("path");
    if (path == message.end() || !path->is_string()) return std::nullopt;
    BridgeRequest request;
    auto method = message.find("method");
    // Only a missing or non-text path refuses the message. A method of 5 becomes "GET", and a body
    // that is not text counts as no body.
    request.method = method != message.end() && method->is_string() ? method->get<std::string>() : "GET";
    if (auto body = message.find("body"); body != message.end() && body->is_string()) request.body = body->get<std::string>();
    splitRoute(path->get<std::string>(), request.route, request.query);
    return request;
}

std::string mimeType(const std::string& path) {
    std::string ext = qlcore::path::extension(path);
    // The unsigned char matters: tolower is undefined for negative values, which bytes above 127
    // can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript"}, {"css", "text/css"},
        {"woff2", "font/woff2"}, {"json", "application/json"}};
    if (auto it = types.find(ext); it != types.end()) return it->second;
    // Everything else from the system's shared MIME database, by file name alone.
    std::string result = "application/octet-stream";
    if (ext.empty()) return result;
    gboolean uncertain = FALSE;
    // The guess sees a made-up name such as "file.png" and no content. An uncertain answer is not
    // used, so the general binary type stays.
    char* type = g_content_type_guess(("file." + ext).c_str(), nullptr, 0, &uncertain);
    char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    if (mime && !uncertain) result = mime;
    g_free(mime);
    g_free(type);
    return result;
}

std::optional<std::uint16_t> automationPort(const char* value) {
    if (!value) return std::nullopt;
    auto number = parseDecimal(value);
    // Tested before the cast, which would wrap 65536 to 0.
    if (!number || *number > 65535) return std::nullopt;
    return std::uint16_t(*number);
}

Size initialContentSize(std::optional<Size> visible) {
    Size screen = visible.value_or(Size{1440, 900});
    // Each side is limited by itself: 1920 by 1080 gives 1600 by 972, and the 1440 by 900 default
    // gives 1296 by 810.
    return {std::min(screen.width * 0.9, 1600.0), std::min(screen.height * 0.9, 1000.0)};
}

}  // namespace quillory
