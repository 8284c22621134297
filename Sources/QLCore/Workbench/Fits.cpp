/*
 * Keeps the four corners fitted to a photograph in two forms: a local store keyed by a hash of the
 * pixels, and a portable JSON record that can be applied to another copy of the photograph. In
 * Fits, remember rewrites the whole store under a mutex and recall looks an entry up by key. In
 * FitFile, build makes the record, parse checks one that was read back, and apply carries its
 * corners over to the current photograph's size and reports how well the two match. Since apply
 * fills unreadable values with zero instead of refusing them, parse should come first.
 */
#include "QLCore/Workbench/Fits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "QLCore/Compositing/Geometry.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Sha256.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace Fits {

namespace {
// Covers the load, change and write in remember. Without it two saves could start from the same
// file, and the later write would drop the other's entry.
std::mutex lock;

std::string fitsFile() { return Paths::file("fits.json"); }
}  // namespace

std::string key(const RGBAImage& image) {
    // The dimensions go in ahead of the pixels because the bytes alone do not tell the shape: a
    // 2x8 and a 4x4 image of one colour hold the same bytes. Changing this text would make stored
    // keys miss.
    std::string header = std::to_string(image.height) + "x" + std::to_string(image.width) + "x4|";
    Sha256 digest;
    digest.update(header);
    digest.update(image.data(), image.byteCount());
    return digest.hex();
}

json load() {
    json file = readJSONObject(fitsFile());
    auto it = file.find("fits");
    // A "fits" member that is missing or not an object gives an empty object, so callers can
    // search or add to the result without checking it.
    return it != file.end() && it->is_object() ? *it : json::object();
}

std::optional<json> recall(const std::string& key) {
    json fits = load();
    auto it = fits.find(key);
    if (it == fits.end() || !it->is_object()) return std::nullopt;
    json fit = *it;
    auto corners = fit.find("corners");
    // An entry without exactly four corners counts as not remembered.
    if (corners == fit.end() || !corners->is_array() || corners->size() != 4) return std::nullopt;
    json numeric = json::array();
    for (const auto& corner : *corners) {
        if (!corner.is_array()) return std::nullopt;
        json point = json::array();
        for (const auto& v : corner)
            if (auto n = num(v)) point.push_back(*n);
        numeric.push_back(point);
    }
    fit["corners"] = numeric;
    return fit;
}

void remember(const std::string& key, const json& corners, const json& radiusFrac, const std::optional<json>& device,
              const std::optional<std::string>& photo, Size2 size) {
    std::lock_guard guard(lock);
    json fits = load();
    json entry = {{"corners", corners},
                  {"radius_frac", radiusFrac},
                  {"device", device ? *device : json(nullptr)},
                  {"saved", nowSeconds()},
                  {"size", {size.first, size.second}}};
    // Only the file's name is kept, not the folder it was in.
    if (photo) entry["photo"] = path::lastComponent(*photo);
    fits[key] = entry;
    // The oldest entries go first once the store is over the limit: with 501 entries, the one with
    // the smallest "saved" time is erased. An entry without a numeric time counts as 0 and so goes
    // before dated ones.
    if (fits.size() > kLimit) {
        std::vector<std::pair<double, std::string>> bySaved;
        for (const auto& [k, v] : fits.items()) {
            double saved = 0;
            if (v.is_object())
                if (auto s = v.find("saved"); s != v.end() && s->is_number()) saved = s->get<double>();
            bySaved.emplace_back(saved, k);
        }
        std::stable_sort(bySaved.begin(), bySaved.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The subtraction is unsigned and cannot wrap, because this block runs only when there are
        // more than kLimit entries.
        for (std::size_t i = 0; i < bySaved.size() - kLimit; ++i) fits.erase(bySaved[i].second);
    }
    writeJSON({{"version", 1}, {"fits", fits}}, fitsFile());
}

}  // namespace Fits

namespace FitFile {

namespace {

// Rounds to two decimals, so 10.127 becomes 10.13.
double round2(double v) { return std::round(v * 100) / 100; }

// to_chars ignores the locale, so the decimal mark is a point everywhere: 0.5 gives "0.500".
std::string fixed3(double v) {
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 3).ptr;
    return std::string(buffer, end);
}

// Zero is allowed, for square corners; negative and non-finite values are not.
bool isRadiusNumber(const json& v) {
    auto n = num(v);
    return n && std::isfinite(*n) && *n >= 0;
}

}  // namespace

std::string besidePhoto(const std::string& photo) { return path::deletingExtension(photo) + SUFFIX; }
std::string besideOutput(const std::string& output) { return path::deletingExtension(output) + SUFFIX; }

json build(const json& corners, const json& radiusFrac, const std::optional<json>& device,
           const std::optional<std::string>& photo, Size2 size, const std::string& key) {
    json rounded = json::array();
    if (corners.is_array())
        for (const auto& corner : corners) {
            // A corner that is not an array still adds an empty point, so the number of corners
            // stays as given.
            json point = json::array();
            if (corner.is_array())
                for (const auto& v : corner) point.push_back(round2(num(v).value_or(0)));
            rounded.push_back(point);
        }
    // A list of numeric radii raises the record to version 2; a single radius stays at version 1,
    // so a reader that knows only version 1 can still accept it.
    bool fourRadii = radiusFrac.is_array() &&
                     std::all_of(radiusFrac.begin(), radiusFrac.end(), [](const json& v) { return v.is_number(); });
    return {{"kind", KIND},
            {"version", fourRadii ? 2 : 1},
            {"corners", rounded},
            {"radius_frac", radiusFrac},
            {"device", device ? *device : json(nullptr)},
            {"photo",
             {{"name", photo ? path::lastComponent(*photo) : std::string()},
              {"size", {size.first, size.second}},
              {"key", key}}}};
}

// Accepts whole numbers at or above the minimum, even when written as floating point: 3.0 gives 3,
// while 3.5 gives nothing.
std::optional<std::int64_t> metadataInt(const json* value, std::int64_t minimum) {
    auto n = num(value);
    // 2^63 is the first double past the signed range.
    if (!n || !std::isfinite(*n) || std::trunc(*n) != *n || *n < -9223372036854775808.0 || *n >= 9223372036854775808.0)
        return std::nullopt;
    // The range check has to come before this cast, since converting a double outside the
    // integer's range is undefined.
    auto whole = std::int64_t(*n);
    if (whole < minimum) return std::nullopt;
    return whole;
}

std::pair<std::optional<json>, std::optional<std::string>> parse(const std::string& text) {
    // The false turns off exceptions, so malformed text comes back as a discarded value.
    json decoded = json::parse(text, nullptr, false);
    if (decoded.is_discarded()) return {std::nullopt, "that file is not JSON"};
    return parse(&decoded);
}

// Returns either the fit or a message, not both; the first failed check picks the message. The fit
// is a copy of the input, so keys not examined here pass through unchanged.
std::pair<std::optional<json>, std::optional<std::string>> parse(const json* value) {
    auto refuse = [](const char* message) {
        return std::pair<std::optional<json>, std::optional<std::string>>{std::nullopt, std::string(message)};
    };
    if (!value || !value->is_object()) return refuse("that file does not contain a fit");
    json fit = *value;
    // contains() is asked first because [] on this mutable copy would insert a missing key as
    // null.
    if (!(fit.contains("kind") && fit["kind"].is_string() && fit["kind"] == KIND))
        return refuse("that file is not a quillory fit — a fit is the .fit.json written next to a mockup you saved");

    // A fit without a version counts as version 0 and is accepted; 3 is refused as newer than
    // VERSION.
    json zero = 0;
    const json* version = fit.contains("version") ? &fit["version"] : &zero;
    auto v = metadataInt(version, 0);
    if (!v) return refuse("that fit has an invalid version");
    if (*v > VERSION) return refuse("that fit was written by a newer version of quillory than this one");

    auto corners = fit.find("corners");
    if (corners == fit.end() || !corners->is_array() || corners->size() != 4 ||
        !std::all_of(corners->begin(), corners->end(), [](const json& c) { return c.is_array() && c.size() == 2; }))
        return refuse("that fit does not carry four corners");
    json numeric = json::array();
    for (const auto& corner : *corners) {
        auto x = num(corner[0]), y = num(corner[1]);
        if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return refuse("that fit's corners are not numbers");
        numeric.push_back({*x, *y});
    }

    // The size may be absent, but if present it must be two whole numbers of at least 1, since
    // apply divides by them.
    if (auto photo = fit.find("photo"); photo != fit.end() && photo->is_object() && photo->contains("size")) {
        const json& size = (*photo)["size"];
        if (!size.is_array() || size.size() != 2 || !metadataInt(&size[0], 1) || !metadataInt(&size[1], 1))
            return refuse("that fit has invalid photograph dimensions");
    }

    // The radius may be absent; otherwise it is a single value or a list of exactly four.
    if (auto radius = fit.find("radius_frac"); radius != fit.end()) {
        bool valid = radius->is_array()
                         ? radius->size() == 4 && std::all_of(radius->begin(), radius->end(), [](const json& r) {
                               return r.is_number() && isRadiusNumber(r);
                           })
                         : isRadiusNumber(*radius);
        if (!valid) return refuse("that fit has an invalid corner radius");
    }

    fit["corners"] = numeric;
    return {fit, std::nullopt};
}

// Tries the matches from strongest to weakest: same key, no recorded size, same size, then a
// comparison of the two scale factors. Only the last case moves the corners.
Applied apply(const json& fit, Size2 size, const std::optional<std::string>& key) {
    json photo = fit.contains("photo") && fit["photo"].is_object() ? fit["photo"] : json::object();
    std::int64_t fw = 0, fh = 0;
    if (auto s = photo.find("size"); s != photo.end() && s->is_array() && s->size() == 2) {
        // 0 stands for an unknown size, which returns below before anything is divided by it.
        fw = metadataInt(&(*s)[0], 1).value_or(0);
        fh = metadataInt(&(*s)[1], 1).value_or(0);
    }
    std::string name = "another photograph";
    if (auto n = photo.find("name"); n != photo.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
        name = n->get<std::string>();

    Applied out;
    if (auto c = fit.find("corners"); c != fit.end() && c->is_array())
        for (const auto& corner : *c) {
            if (!corner.is_array() || corner.size() != 2) {
                // One malformed corner drops them all, so the caller gets no corners rather than a
                // partial set.
                out.corners.clear();
                break;
            }
            out.corners.push_back({num(corner[0]).value_or(0), num(corner[1]).value_or(0)});
        }

    auto [w, h] = size;
    // A matching key settles it even when the record has no usable size.
    if (key && photo.contains("key") && photo["key"].is_string() && photo["key"] == *key) {
        out.match = "exact";
        out.note = "This is the photograph the fit was made for.";
        return out;
    }
    if (fw == 0 || fh == 0) {
        out.match = "unknown";
        out.note = "This fit does not say which photograph it came from — check all four corners.";
        return out;
    }
    if (w == fw && h == fh) {
        out.match = "same-size";
        out.note = "Different pixels, same dimensions as " + name +
                   " — most likely the same photograph exported again. Corners applied unchanged.";
        return out;
    }
    // Each axis has its own factor: a fit made at 1000x2000 and applied at 1500x3000 gives 1.5 for
    // both, moving corner (100, 200) to (150, 300).
    double sx = double(w) / double(fw), sy = double(h) / double(fh);
    for (auto& corner : out.corners) corner = {corner[0] * sx, corner[1] * sy};
    std::string sizes = name + " was " + std::to_string(fw) + "x" + std::to_string(fh) + " and this is " +
                        std::to_string(w) + "x" + std::to_string(h);
    // The factors may differ by 1% of the larger, which leaves room for sizes rounded to whole
    // pixels. From 1000x2000, 500x1005 gives 0.5 and 0.5025, about 0.5% apart, so "scaled";
    // 500x1100 gives 0.5 and 0.55, about 9% apart, so "reshaped".
    if (std::abs(sx - sy) / std::max(sx, sy) <= 0.01) {
        out.match = "scaled";
        out.note = sizes + " — corners scaled by " + fixed3(sx) + ". Worth checking at a corner.";
    } else {
        out.match = "reshaped";
        out.note = sizes + " — a different SHAPE, not just a different size, so this was probably cropped. "
                           "The corners are stretched to fit and will need correcting.";
    }
    return out;
}

}  // namespace FitFile

}  // namespace qlcore
