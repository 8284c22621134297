/*
 * Builds the script that tells the page whether the import is offered, and filters callback
 * addresses by their host while it is off.
 */
#include "QLCore/Figma/MacFigmaAvailability.hpp"

#include "QLCore/Support/URL.hpp"

namespace qlcore::MacFigmaAvailability {

std::string bootstrapScript() {
    return std::string("Object.defineProperty(window, 'QLMacFigmaImportAvailable', {value: ") +
           (enabled ? "true" : "false") + ", writable: false, configurable: false});";
}

bool allowsCallback(const std::string& url) {
    if (enabled) return true;
    auto parts = url::split(url);
    if (!parts) return false;   // not a URL at all: nothing to handle
    // A URL without a host cannot name the import, so it passes.
    if (!parts->host || parts->host->empty()) return true;
    return *parts->host != "figma";
}

}  // namespace qlcore::MacFigmaAvailability
