// The native services the shell offers the backend: panels, the browser and the file manager.
// The shell implements it and the backend holds it weakly (Backend::setUI).
#pragma once

#include <optional>
#include <string>

namespace qlcore {

class HostUI {
public:
    virtual ~HostUI() = default;

    // An open panel for kind "photo", "screenshot", "fit" or "folder", starting in startIn when
    // given; the chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> pick(const std::string& kind, const std::optional<std::string>& startIn) = 0;
    // A save panel for an export with a proposed file name and the format; the chosen path or nothing.
    virtual std::optional<std::string> exportDestination(const std::string& name, const std::string& format) {
        (void)name;
        (void)format;
        return std::nullopt;
    }
    // Opens the URL in the user's browser; whether that worked.
    virtual bool openBrowser(const std::string& url) = 0;
    // Shows the file in the file manager; does not wait.
    virtual void reveal(const std::string& path) = 0;
};

}  // namespace qlcore
