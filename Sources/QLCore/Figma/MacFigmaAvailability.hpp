// The compiled-in switch that decides whether the Figma import is offered. It is off in this build:
// the page is told so by a read-only global, and every road into the import is closed.
#pragma once

#include <string>

namespace qlcore::MacFigmaAvailability {

inline constexpr bool enabled = false;
inline constexpr const char* message = "Figma connection coming soon";

// Defines window.QLMacFigmaImportAvailable as a read-only, non-configurable boolean.
std::string bootstrapScript();

// Whether a URL opened with the application's own scheme may be handled: while the import is off,
// one whose host is exactly "figma" is refused.
bool allowsCallback(const std::string& url);

}  // namespace qlcore::MacFigmaAvailability
