// Defaults for the parts of the shell that live in their own files (menus, title band, panels,
// automation endpoint): each definition here gives way to the real one when that file arrives.
#include "Quillory/AppDelegate.hpp"

namespace quillory {

void AppDelegate::buildMenus() {}
void AppDelegate::attachMenus(WebKitUserContentManager*) {}
void AppDelegate::attachTitleBar(WebKitUserContentManager*) {}
void AppDelegate::pageProcessEnded() {}
std::function<nlohmann::json()> AppDelegate::menuSnapshot() {
    return [] { return nlohmann::json::array(); };
}
std::function<bool(const std::string&)> AppDelegate::menuAction() {
    return [](const std::string&) { return false; };
}

std::optional<std::string> AppDelegate::pick(const std::string&, const std::optional<std::string>&) {
    return std::nullopt;
}
std::optional<std::string> AppDelegate::exportDestination(const std::string&, const std::string&) {
    return std::nullopt;
}
bool AppDelegate::openBrowser(const std::string&) { return false; }
void AppDelegate::reveal(const std::string&) {}

std::unique_ptr<AutomationEndpoint> startAutomation(AutomationSetup) { return nullptr; }

}  // namespace quillory
