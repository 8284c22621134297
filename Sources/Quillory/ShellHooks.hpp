// The automation endpoint's entry, which the window starts when QL_AUTOMATION_PORT is set. The
// endpoint lives in its own files; the window only knows this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

namespace quillory {

class AutomationEndpoint {
public:
    virtual ~AutomationEndpoint() = default;
};

struct AutomationSetup {
    std::uint16_t port = 0;
    WebKitWebView* web = nullptr;
    // Reports dropped paths to the backend, as a drop on the window does (without the page's drop).
    std::function<void(const std::vector<std::string>&)> onDrop;
    // The menu bar as data for tests, and a command triggered by id; empty and false when gone.
    std::function<nlohmann::json()> menuSnapshot;
    std::function<bool(const std::string&)> menuAction;
    // Routes of a build's own beside the six (the tests' build of the program adds some).
    std::map<std::string, std::function<nlohmann::json(const std::string&)>> extraRoutes;
};

// The running endpoint, or nothing when it could not start.
std::unique_ptr<AutomationEndpoint> startAutomation(AutomationSetup setup);

}  // namespace quillory
