/*
 * Sorts a URL by scheme first, without regard to case, then by the import switch, and last by
 * host, so refused is answered only for quillory URLs.
 */
#include "Quillory/OpenedURLs.hpp"

#include <strings.h>

#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Support/URL.hpp"

namespace quillory {

OpenedURL classifyOpenedURL(const std::string& url) {
    auto parts = qlcore::url::split(url);
    if (!parts || strcasecmp(parts->scheme.c_str(), "quillory") != 0) return OpenedURL::ignored;
    if (!qlcore::MacFigmaAvailability::allowsCallback(url)) return OpenedURL::refused;
    return parts->host == "figma" ? OpenedURL::figmaCallback : OpenedURL::ignored;
}

}  // namespace quillory
