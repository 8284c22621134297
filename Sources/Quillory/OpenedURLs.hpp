// URLs of the application's own "quillory" scheme that the desktop hands to the program (a browser
// following a link, the desktop entry's %u). A second launch forwards them to the running program.
#pragma once

#include <string>

namespace quillory {

enum class OpenedURL {
    refused,         // the import switch refuses it: dropped without a word
    figmaCallback,   // a call-back of the Figma connection, for Backend::completeFigmaCallback
    ignored,         // another URL (of this scheme or not): nothing to do
};

OpenedURL classifyOpenedURL(const std::string& url);

}  // namespace quillory
