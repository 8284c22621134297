/*
 * Turns the detection library's JSON texts into the replies the rest of the program uses. Both
 * detection calls hand the photo's pixels to the library, hold the returned text in an owner that
 * frees it, and parse that text in a separate function that needs no photo. One-shot detection
 * reshapes the result and adds a device guess taken from the corner geometry, while starting fits
 * pass through unchanged once errors are ruled out. Library errors leave as exceptions; finding no
 * screen is an ordinary reply.
 */
#include "QLCore/Detection/Detection.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "QLCore/Support/Bundle.hpp"
#include "ql_detect.h"

namespace qlcore {

namespace {

// Names the library that did the work: the classical OpenCV detectors of libqldetect.
constexpr char kEngineLabel[] = "tessel-detect (qldetect-opencv)";

constexpr char kNothingNearClick[] =
    "Nothing screen-shaped was found around that point — try clicking nearer the middle of the screen.";
constexpr char kNothingFound[] =
    "Neither detector could find a screen here (nothing separable by tone, no screen-shaped boundary). Place the "
    "four corners by hand.";

// unique_ptr skips its deleter for a null pointer, so ql_free is not called when the library
// returned no text.
struct TextFree {
    void operator()(char* text) const { ql_free(text); }
};
// The library's text, released with ql_free however the call ends.
using LibraryText = std::unique_ptr<char, TextFree>;

// The library takes 32-bit sides; a side it cannot be given becomes 0, which it refuses itself.
int side(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max() ? int(v) : 0; }

// The library's answer as a JSON value. A null text means the library could not even allocate its
// error answer, so it is an error here, never an empty success.
nlohmann::json readAnswer(const char* text, const char* unreadable) {
    if (!text) throw QLError::message(unreadable);
    nlohmann::json parsed = nlohmann::json::parse(text);
    // A bare array, number or string is refused here, so the callers can look up members without
    // checking the type again.
    if (!parsed.is_object()) throw QLError::message(unreadable);
    return parsed;
}

// The pointer refers to the string inside answer, so it is valid only while answer lives
// unchanged. An "error" that is not a string counts as no error.
const std::string* errorString(const nlohmann::json& answer) {
    auto it = answer.find("error");
    return it != answer.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Only a JSON true counts: 1, "true", null, a missing key or a value that is not an object all
// give false.
bool isTrue(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// All or nothing: one malformed corner discards the whole quad, so guessType never sees a partly
// filled array.
std::optional<std::array<std::array<double, 2>, 4>> quad(const nlohmann::json& corners) {
    if (!corners.is_array() || corners.size() != 4) return std::nullopt;
    std::array<std::array<double, 2>, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) {
        const nlohmann::json& p = corners[k];
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
        out[k] = {p[0].get<double>(), p[1].get<double>()};
    }
    return out;
}

}  // namespace

nlohmann::json screenAnswer(const char* text, bool clicked) {
    nlohmann::json answer = readAnswer(text, "detection returned nothing readable");
    // The error check comes first; otherwise a failed detection without a "result" would be
    // reported as an empty photo.
    if (const std::string* error = errorString(answer)) throw QLError::message("detection failed: " + *error);

    auto found = answer.find("result");
    if (found == answer.end() || !found->is_object())
        return {{"found", false}, {"clicked", clicked}, {"message", clicked ? kNothingNearClick : kNothingFound}};
    // The result is moved out of answer, so found and answer must not be read for it after this
    // line.
    nlohmann::json result = std::move(*found);
    // An abstention becomes a "found" false reply. Its corners travel as "inspect", null when
    // there are none, so they cannot be mistaken for a detection.
    if (isTrue(result, "abstained")) {
        auto reason = result.find("abstain_reason");
        auto corners = result.find("corners");
        return {{"found", false},
                {"message", reason != result.end() ? *reason : nlohmann::json("")},
                {"abstained", true},
                {"inspect", corners != result.end() ? *corners : nlohmann::json(nullptr)}};
    }
    result["found"] = true;
    auto agreement = result.find("agreement");
    result["confidence"] = agreement != result.end() && isTrue(*agreement, "agree") ? "corroborated" : "unconfirmed";
    // "type_guess" is null for a degenerate quad, but the key is not added at all when the corners
    // are missing or malformed.
    if (auto corners = result.find("corners"); corners != result.end()) {
        if (auto q = quad(*corners)) {
            auto guess = guessType(*q);
            result["type_guess"] = guess ? nlohmann::json(*guess) : nlohmann::json(nullptr);
        }
    }
    result["engine"] = kEngineLabel;
    return result;
}

nlohmann::json startingFitsAnswer(const char* text) {
    nlohmann::json answer = readAnswer(text, "automatic fitting returned nothing readable");
    if (const std::string* error = errorString(answer)) throw QLError::message(*error);
    return answer;
}

nlohmann::json detectScreen(const RGBAImage& photo, DetectionClick click) {
    double x = 0, y = 0;
    if (click) {
        // The range is half-open: in a photo 100 wide, x = 99.9 passes and x = 100 is refused.
        std::tie(x, y) = *click;
        // Written so that a NaN coordinate fails too.
        if (!(x >= 0 && x < double(photo.width) && y >= 0 && y < double(photo.height)))
            throw QLError::message("the click is outside the photograph");
    }
    LibraryText text(ql_detect_json(photo.data(), side(photo.width), side(photo.height), click ? 1 : 0, x, y));
    return screenAnswer(text.get(), bool(click));
}

std::string detectionModelPath() {
    if (const char* env = std::getenv("QL_DETECTION_MODEL")) return env;
    std::string resources = bundle::resource("");
    std::error_code ec;
    // Only the resource folder is checked, not the model file itself. The error_code overload
    // makes a failed lookup count as no folder instead of throwing.
    if (!std::filesystem::is_directory(resources, ec)) return "";
    return bundle::resource(kDetectionModelResource);
}

nlohmann::json detectStartingFits(const RGBAImage& photo, DetectionClick click, bool diagnostics) {
    double x = click ? click->first : 0, y = click ? click->second : 0;
    // Kept in a local because the library receives a pointer into this string, which must stay
    // alive for the whole call.
    std::string model = detectionModelPath();
    LibraryText text(ql_detect_candidates_native(photo.data(), side(photo.width), side(photo.height), model.c_str(),
                                                 click ? 1 : 0, diagnostics ? 1 : 0, x, y, kStartingFitBudgetMs));
    return startingFitsAnswer(text.get());
}

void cancelStartingFits() noexcept { ql_mvp_cancel(); }

// Opposite edges are averaged to even out perspective. Corners (0,0), (100,0), (100,150), (0,150)
// give width 100, height 150 and r = 1.5, hence "tablet". The limits are exclusive: exactly 1.6 is
// still a tablet and exactly 0.5 a desktop.
std::optional<std::string> guessType(const std::array<std::array<double, 2>, 4>& c) {
    auto length = [&](int a, int b) { return std::hypot(c[b][0] - c[a][0], c[b][1] - c[a][1]); };
    double width = (length(0, 1) + length(3, 2)) / 2;
    double height = (length(0, 3) + length(1, 2)) / 2;
    // Written as negations so that NaN lengths are refused along with zero ones, before the
    // division.
    if (!(width > 0) || !(height > 0)) return std::nullopt;
    double r = height / width;
    if (r > 1.6) return "phone";
    if (r > 1.1) return "tablet";
    if (r > 0.5) return "laptop";
    return "desktop";
}

}  // namespace qlcore
