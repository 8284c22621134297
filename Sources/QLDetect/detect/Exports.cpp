/*
 * Builds the answer texts as malloc blocks, which is why ql_free releases them with plain free.
 * The text builders are noexcept: when memory runs out they fall back to a fixed message, and to
 * null if even that fails.
 */
#include "detect/Exports.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "ql_detect.h"
#include "detect/Json.hpp"

namespace ql {

// The caller must not read a failed allocation as "nothing found": answer a short error when
// that still fits.
static char* outOfMemoryText() noexcept {
    static char const text[] = "{\"error\":\"out of memory\"}";
    char* out = static_cast<char*>(std::malloc(sizeof text));
    if (out) std::memcpy(out, text, sizeof text);
    return out;
}

char* answerText(std::string const& text) noexcept {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return outOfMemoryText();
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char* errorText(char const* message) noexcept {
    try {
        J root = J::object();
        root.set("error", message);
        return answerText(root.dump());
    } catch (...) {
        // Building the JSON allocates as well, so its failure must end here and not leave a
        // noexcept function.
        return outOfMemoryText();
    }
}

char* currentErrorText() noexcept {
    try {
        throw;
    } catch (std::exception const& e) {
        return errorText(e.what());
    } catch (...) {
        return errorText("unknown error");
    }
}

double detectionCap() {
    char const* env = std::getenv("QUILLORY_DETECT_MAX");
    if (!env || !*env) return 2400;
    // Text without a leading number reads as 0, so "abc" and "-5" both return 0, while an unset or
    // empty variable gives 2400.
    int v = std::atoi(env);
    return v >= 1 ? v : 0;
}

}  // namespace ql

extern "C" void ql_free(void* pointer) { std::free(pointer); }
