/*
 * Decides from a comma-separated environment variable whether an area is reported, and writes its
 * lines to standard error.
 */
#include "QLCore/Support/Debug.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qlcore {

bool debugging(std::string_view area) {
    const char* value = std::getenv("QL_DEBUG");
    if (!value) return false;
    std::string_view list(value);
    while (!list.empty()) {
        // Without a further comma, substr() takes the whole remainder and the loop ends after this
        // item. Blanks around items are ignored, so "a, b" names both.
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == area) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void debugLine(std::string_view area, std::string_view line) {
    if (!debugging(area)) return;
    std::string text;
    // The four extra characters are two brackets, a blank and the newline.
    text.reserve(area.size() + line.size() + 4);
    text.append("[").append(area).append("] ").append(line).append("\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qlcore
