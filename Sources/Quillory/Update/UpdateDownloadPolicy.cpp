#include "Quillory/Update/UpdateDownloadPolicy.hpp"

#include <algorithm>
#include <memory>
#include <regex>

#include <glib.h>

namespace quillory {

namespace {

// The patterns are written for a whole-text search. ECMAScript's "$" matches only at the very end
// (not before a final line break, as some engines allow); the printable-ASCII rule below refuses
// line breaks and other bytes anyway, so both readings give the same answers.
bool matches(const std::string& text, const std::regex& pattern) { return std::regex_search(text, pattern); }

const std::regex& originPattern() {
    static const std::regex pattern(
        R"(^https://[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)");
    return pattern;
}

// Bytes 33 to 126 only, and no backslash.
bool plainASCII(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126 && c != '\\';
    });
}

bool hasPunycodeLabel(const std::string& host) {
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        if (host.compare(start, 4, "xn--") == 0 && end - start >= 4) return true;
        start = end + 1;
    }
    return false;
}

struct UriFree {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Parsed by GLib's URI parser: scheme https, no user information, port, query or fragment, and the
// URI written back from its parts is the same text.
bool plainHttpsURL(const std::string& text) {
    std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return false;
    const char* scheme = g_uri_get_scheme(uri.get());
    if (!scheme || std::string(scheme) != "https" || g_uri_get_userinfo(uri.get()) || g_uri_get_user(uri.get()) ||
        g_uri_get_password(uri.get()) || g_uri_get_port(uri.get()) != -1 || g_uri_get_query(uri.get()) ||
        g_uri_get_fragment(uri.get()))
        return false;
    std::unique_ptr<char, decltype(&g_free)> back(g_uri_to_string(uri.get()), g_free);
    return back && text == back.get();
}

}  // namespace

DomainError UpdateDownloadPolicy::failure() {
    return DomainError(kErrorDomain, kErrorCode, "This update download does not match the reviewed release location.");
}

UpdateDownloadPolicy::UpdateDownloadPolicy(const nlohmann::json* record) {
    if (!record || !record->is_object() || record->size() != 3 || !record->contains("origin") ||
        !record->contains("pathPrefix") || !record->contains("fileName"))
        throw failure();
    const nlohmann::json& o = (*record)["origin"];
    const nlohmann::json& p = (*record)["pathPrefix"];
    const nlohmann::json& f = (*record)["fileName"];
    if (!o.is_string() || !p.is_string() || !f.is_string()) throw failure();
    origin = o.get<std::string>();
    pathPrefix = p.get<std::string>();
    fileName = f.get<std::string>();

    static const std::regex pathPattern(R"(^/(?:[A-Za-z0-9_-]+/)+$)");
    static const std::regex filePattern(R"(^[A-Za-z0-9_-]+\.zip$)");
    if (!matches(origin, originPattern())) throw failure();
    std::string host = origin.substr(8);
    if (host.size() > 253 || hasPunycodeLabel(host)) throw failure();
    if (!matches(pathPrefix, pathPattern) || !matches(fileName, filePattern)) throw failure();
    if (!plainASCII(origin) || !plainASCII(pathPrefix) || !plainASCII(fileName)) throw failure();
}

void UpdateDownloadPolicy::validate(const std::optional<std::string>& urlString, const std::string& build) const {
    static const std::regex buildPattern(R"(^[1-9][0-9]{0,3}$)");
    if (!matches(build, buildPattern) ||
        !std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw failure();
    if (!urlString) throw failure();
    if (*urlString != origin + pathPrefix + build + "/" + fileName) throw failure();
    if (!plainHttpsURL(*urlString)) throw failure();
}

}  // namespace quillory
