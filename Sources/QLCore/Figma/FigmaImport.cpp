// The import's operations: the service calls, frame links and the checked download of the frame.
#include "QLCore/Figma/FigmaImport.hpp"

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <vector>

#include <png.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/URL.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

constexpr std::size_t kCallLimit = 1000000;
// 64 × 1024 × 1024, the limit handed to transfer_ for the frame; service replies get the much
// smaller kCallLimit.
constexpr std::size_t kDownloadLimit = 67108864;
constexpr const char* kBadImage = "Figma\u2019s image is missing or too large. Try a smaller frame or export scale.";

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool alphanumeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// "^\d+[-:]\d+$"
bool isNodeID(std::string_view text) {
    // Splitting at the first separator lets the digit checks reject extra ones: "12-34" passes,
    // "1-2-3" fails on "2-3", and "-5" fails on its empty first half.
    auto separator = text.find_first_of("-:");
    return separator != std::string_view::npos && allDigits(text.substr(0, separator)) &&
           allDigits(text.substr(separator + 1));
}

std::optional<std::string> firstItem(const std::optional<std::string>& query, const std::string& name) {
    if (!query) return std::nullopt;
    for (auto& [key, value] : url::queryItems(*query))
        if (key == name) return value;
    return std::nullopt;
}

// The port as a number; nothing when the URL names none (or an empty one).
std::optional<long> portNumber(const url::Components& parts) {
    if (!parts.port || parts.port->empty()) return std::nullopt;
    long port = -1;
    const std::string& text = *parts.port;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Trailing characters or an overflowing number give -1 rather than nothing, so a malformed
    // port is not taken for an absent one.
    if (ec != std::errc() || end != text.data() + text.size()) return -1;
    return port;
}

std::string lower(std::string text) {
    // The cast matters: passing tolower a negative char is undefined.
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The added dot limits matches to real subdomains: for "example.org", "cdn.example.org" matches
// and "myexample.org" does not.
bool inFamily(const std::string& host, const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

// UTF-8 (valid, as JSON texts are) to scalars and back.
std::vector<char32_t> scalars(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the sequence length, and each following byte adds six bits. E2 80 99
        // starts as 2, becomes 0x80, then 0x2019.
        int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        // The second condition keeps a sequence cut short at the end from reading past the text.
        for (int k = 1; k < length && i + k < text.size(); ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

// The inverse of scalars: 0x2019 is split into 2, 0 and 0x19 and written as E2 80 99.
std::string utf8(const std::vector<char32_t>& values) {
    std::string out;
    for (char32_t c : values) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Covers the C0 and C1 controls, DEL, and the bidirectional embedding, override and isolate
// characters, which could reorder the text shown around a label. Tabs and line breaks are
// included, so label drops them instead of turning them into spaces.
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode White_Space, line breaks included.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The frame's pixel size from the IHDR chunk, which a PNG must begin with after its signature.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& body) {
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // 33 bytes hold the signature (8) and the whole IHDR chunk: length (4), type (4), data (13)
    // and checksum (4). That puts the type at 12, the width at 16 and the height at 20, all
    // big-endian.
    if (body.size() < 33 || body.compare(0, 8, reinterpret_cast<const char*>(signature), 8) != 0) return std::nullopt;
    if (body.compare(12, 4, "IHDR") != 0) return std::nullopt;
    auto word = [&](std::size_t at) {
        return std::uint32_t(static_cast<unsigned char>(body[at])) << 24 |
               std::uint32_t(static_cast<unsigned char>(body[at + 1])) << 16 |
               std::uint32_t(static_cast<unsigned char>(body[at + 2])) << 8 |
               std::uint32_t(static_cast<unsigned char>(body[at + 3]));
    };
    return std::pair{word(16), word(20)};
}

struct PngInput {
    const std::string* body;
    std::size_t at;
};

// libpng's read callback. The position never passes the end of the body, so the subtraction cannot
// wrap, and a request for more than is left ends decoding through png_error.
void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (input->body->size() - input->at < n) png_error(png, "truncated");
    std::memcpy(out, input->body->data() + input->at, n);
    input->at += n;
}
// libpng requires its error handler not to return. This jumps to the setjmp made last, in pngStart
// or pngRows, which then returns false.
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

// libpng leaves by longjmp: these two hold nothing that needs destroying.
bool pngStart(png_structp png, png_infop info, PngInput* input, png_size_t* rowBytes, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, input, pngRead);
    png_read_info(png, info);
    *passes = png_set_interlace_handling(png);
    // Interlace handling has to be requested before this update, and the row size read after it,
    // so that the size matches the rows png_read_row delivers.
    png_read_update_info(png, info);
    *rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool pngRows(png_structp png, png_infop info, png_bytep row, int passes) {
    // The jump target set in pngStart died when that function returned, so a new one is needed
    // before libpng can fail here.
    if (setjmp(png_jmpbuf(png))) return false;
    png_uint_32 height = png_get_image_height(png, info);
    // An interlaced image goes through all its rows once per pass. The same buffer is overwritten
    // each time, since only the success of decoding matters.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    return true;
}

// Whether every row of the PNG decodes (checksums and the compressed stream included), one row
// buffer at a time.
bool pngDecodes(const std::string& body) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    PngInput input{&body, 0};
    png_size_t rowBytes = 0;
    int passes = 1;
    bool ok = info && pngStart(png, info, &input, &rowBytes, &passes);
    if (ok) {
        // The buffer lives here, outside the two functions that longjmp can leave, so its
        // destructor runs normally after a decoding failure too.
        std::vector<png_byte> row(rowBytes);
        ok = pngRows(png, info, row.data(), passes);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return ok;
}

// The cheap checks on the header run first, so the dimensions are bounded before any row is
// allocated or decoded.
bool acceptableFrame(const TransferResult& download) {
    if (download.response.status != 200) return false;
    auto size = pngSize(download.body);
    if (!size) return false;
    auto [width, height] = *size;
    if (width < 1 || width > 16384 || height < 1 || height > 16384) return false;
    // The area limit is tighter than the two side limits together: 8000 × 8000 just passes, while
    // 16384 × 3907 = 64012288 does not.
    if (std::uint64_t(width) * height > 64000000) return false;
    return pngDecodes(download.body);
}

}  // namespace

// Accepts a frame link only in its exact expected shape and rebuilds it from the checked parts, so
// different spellings of one frame share a "source_id". A path /design/K1/Title with node-id=12-34
// gives "K1:12:34:", where the empty last field means no version.
std::optional<json> FigmaImport::frameSource(const std::string& link) {
    auto parts = url::split(link);
    if (!parts || parts->scheme != "https" || !parts->host) return std::nullopt;
    const std::string web = kWebAppHost;
    if (*parts->host != web && *parts->host != "www." + web) return std::nullopt;
    if (parts->userinfo || parts->port) return std::nullopt;

    auto node = firstItem(parts->query, "node-id");
    if (!node || !isNodeID(*node)) return std::nullopt;

    std::vector<std::string> pieces;
    // Empty pieces are skipped, so doubled or trailing slashes do not shift the positions tested
    // below.
    for (std::size_t start = 0; start <= parts->path.size();) {
        std::size_t end = parts->path.find('/', start);
        if (end == std::string::npos) end = parts->path.size();
        if (end > start) pieces.push_back(parts->path.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 2 || (pieces[0] != "design" && pieces[0] != "file")) return std::nullopt;
    // A branch has its own key: /design/K1/branch/K2/Title uses K2, while a path without "branch"
    // in third place uses K1.
    std::string key = pieces.size() > 3 && pieces[2] == "branch" ? pieces[3] : pieces[1];
    if (!alphanumeric(key)) return std::nullopt;

    std::string version = firstItem(parts->query, "version-id").value_or("");
    if (!version.empty() && !allDigits(version)) return std::nullopt;

    std::string hyphens = *node, colons = *node;
    std::replace(hyphens.begin(), hyphens.end(), ':', '-');
    std::replace(colons.begin(), colons.end(), '-', ':');
    std::string canonical = "https://www." + web + "/design/" + key + "?node-id=" + hyphens;
    if (!version.empty()) canonical += "&version-id=" + version;
    return json{{"source", "figma"}, {"url", canonical}, {"source_id", key + ":" + colons + ":" + version}};
}

// Checked before the service's image address is fetched: https, no user info, port absent or 443,
// and a host in one of the two domain families.
bool FigmaImport::isExportURL(const std::string& address) {
    auto parts = url::split(address);
    if (!parts || parts->scheme != "https" || !parts->host || parts->userinfo) return false;
    if (auto port = portNumber(*parts); port && *port != 443) return false;
    std::string host = lower(*parts->host);
    return inFamily(host, kWebAppHost) || inFamily(host, kExportStorageHost);
}

// Makes a service-supplied name fit to display. The limit of 240 counts scalars, not bytes, so no
// character is cut in half. It applies after controls are dropped but before blanks are trimmed,
// so leading blanks use up part of it.
std::string FigmaImport::label(const json* value, const std::string& fallback) {
    if (!value || !value->is_string()) return fallback;
    std::vector<char32_t> kept;
    for (char32_t c : scalars(value->get_ref<const std::string&>())) {
        if (isControl(c)) continue;
        if (kept.size() == 240) break;
        kept.push_back(c);
    }
    auto first = std::find_if_not(kept.begin(), kept.end(), isSpace);
    // Searching backwards stops at first, so a text of blanks only yields an empty range and the
    // fallback.
    auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), isSpace).base();
    if (first >= last) return fallback;
    return utf8(std::vector<char32_t>(first, last));
}

// Posts one operation to the service and returns its JSON object. It runs under the lock_ its
// callers hold and does not take it itself.
json FigmaImport::call(const std::string& op, const json& body, const std::optional<std::string>& credential) {
    requireSupportedOrigin();
    TransferRequest request;
    request.method = "POST";
    std::string base = origin_;
    while (base.ends_with("/")) base.pop_back();
    request.url = base + "/figma-import/" + op;
    request.timeout = std::chrono::seconds(40);
    request.headers.emplace_back("Content-Type", "application/json");
    if (credential) request.headers.emplace_back("Authorization", "Bearer " + *credential);
    request.body = body.dump();

    TransferResult result = transfer_(request, kCallLimit);
    // Parsing without exceptions turns an unreadable body into an empty object, so the HTTP status
    // still decides the outcome. A successful reply may therefore lack any field, and callers must
    // check for what they need.
    json answer = json::parse(result.body, nullptr, false);
    if (!answer.is_object()) answer = json::object();
    long status = result.response.status;
    if (status >= 200 && status <= 299) return answer;
    // The service no longer accepts the credential, so the stored connection is removed before the
    // error is raised. endStoredConnection recognises this case by finding nothing stored
    // afterwards.
    if (status == 401) write(std::nullopt, false);
    if (auto message = answer.find("message"); message != answer.end() && message->is_string())
        throw QLError::message(message->get<std::string>());
    if (status == 404) throw QLError::message("Figma import is not enabled on this server yet.");
    throw QLError::message("The Figma connection could not be completed. Try again.");
}

// Tells the service to end the connection and returns whether there was one. Apart from the 401
// case in call, the stored item stays, and removing it is left to the caller.
bool FigmaImport::endStoredConnection() {
    auto stored = read(true);
    if (!stored) return false;
    try {
        call("disconnect", json::object(), stored->credential);
    } catch (...) {
        // A 401 has deleted the connection already: then it is over. Otherwise the failure stands.
        if (read(false)) throw;
    }
    return true;
}

json FigmaImport::status(bool retryAccess) {
    std::lock_guard guard(lock_);
    // retryAccess does two things: it forgets a cached failure and lets the new read ask the user.
    // Without it, an earlier failure is simply thrown again.
    if (retryAccess) dropCachedError();
    auto stored = read(retryAccess);
    if (!stored) return {{"status", "disconnected"}};
    json answer = call("status", json::object(), stored->credential);
    if (auto expires = answer.find("expires_at"); expires != answer.end() && expires->is_number()) {
        double value = expires->get<double>();
        // The connection is rewritten only when the expiry has changed, so repeated status
        // requests do not each cause a keyring write.
        if (value != stored->expires) {
            Stored refreshed = *stored;
            refreshed.expires = value;
            write(refreshed, false);
        }
    }
    return answer;
}

std::pair<std::string, json> FigmaImport::start() {
    std::lock_guard guard(lock_);
    dropCachedError();
    // The previous connection is ended and removed before a new one is requested. If the service
    // cannot be told, the exception stops here and the old connection stays stored.
    if (endStoredConnection()) write(std::nullopt, true);
    json answer = call("start", {{"flow", "mac_callback"}}, std::nullopt);

    auto invalid = [] { return QLError::message("The server returned an invalid Figma connection."); };
    auto credential = answer.find("credential");
    auto address = answer.find("url");
    auto expires = answer.find("expires_at");
    if (credential == answer.end() || !credential->is_string() || address == answer.end() || !address->is_string() ||
        expires == answer.end() || !expires->is_number())
        throw invalid();
    // The authorization address must have the scheme, host and port of the configured origin and
    // exactly this path. Nothing is stored or returned until that holds.
    auto given = url::split(address->get<std::string>());
    auto own = url::split(origin_);
    if (!given || !own || given->scheme != own->scheme || given->host != own->host ||
        portNumber(*given) != portNumber(*own) || given->path != "/figma-import/authorize")
        throw invalid();

    // Stored as soon as it is issued, with an empty code, so later status calls can use the
    // credential while approval is pending.
    write(Stored{credential->get<std::string>(), "", address->get<std::string>(), expires->get<double>()}, true);
    return {address->get<std::string>(), {{"status", "pending"}}};
}

json FigmaImport::disconnect() {
    std::lock_guard guard(lock_);
    dropCachedError();
    // The result is ignored because the write below is harmless when nothing is stored. A failure
    // to tell the service throws first and keeps the connection.
    endStoredConnection();
    write(std::nullopt, true);
    return {{"status", "disconnected"}};
}

std::pair<std::string, json> FigmaImport::exportFrame(const std::string& link, std::int64_t scale,
                                                      const std::string& folder) {
    std::lock_guard guard(lock_);
    auto source = frameSource(link);
    // Link and scale are checked before the keyring or the network is touched.
    if (scale < 1 || scale > 4 || !source)
        throw QLError::message("Paste a Figma frame link and choose an import scale.");
    auto stored = read(false);
    if (!stored) throw QLError::message("Connect Figma first.");
    json answer = call("export", {{"url", link}, {"scale", scale}}, stored->credential);

    auto address = answer.find("url");
    if (address == answer.end() || !address->is_string() || !isExportURL(address->get<std::string>()))
        throw QLError::message("Figma returned an unsupported image address.");
    // A new request without the Authorization header, so the credential is not sent to the image
    // host.
    TransferRequest request;
    request.url = address->get<std::string>();
    request.timeout = std::chrono::seconds(120);
    TransferResult download = transfer_(request, kDownloadLimit);
    if (!acceptableFrame(download)) throw QLError::message(kBadImage);

    // The time has a resolution of one second; the eight UUID characters keep two exports within
    // the same second apart.
    std::string name = "screenshot-" + std::to_string(std::int64_t(std::time(nullptr))) + "-Figma-" +
                       newUUID().substr(0, 8) + ".png";
    std::string target = path::appending(folder, name);
    // Reached only after the whole image has decoded, so a rejected download leaves no file. Mode
    // 0600 limits access to the owner.
    if (!writeFileAtomically(download.body, target, 0600))
        throw QLError::pathed("The Figma frame could not be written to the session folder.", target);

    json metadata = *source;
    metadata["scale"] = scale;
    // Returns a pointer into answer, or null for a missing key, which label replaces with its
    // fallback.
    auto member = [&](const char* key) {
        auto it = answer.find(key);
        return it == answer.end() ? nullptr : &*it;
    };
    metadata["name"] = label(member("frame_name"), "Figma frame");
    metadata["file_name"] = label(member("file_name"), "Figma");
    return {target, metadata};
}

}  // namespace qlcore
