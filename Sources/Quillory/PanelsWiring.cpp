// The backend's native services, as the application delegate offers them.
#include "Quillory/AppDelegate.hpp"
#include "Quillory/Menus.hpp"
#include "Quillory/Panels.hpp"

namespace quillory {

namespace {

Panels& panels() {
    static Panels shared(
        [] {
            auto d = AppDelegate::shared();
            return d ? d->window() : nullptr;
        },
        [] {
            // Runs on the main thread whenever a panel opens or closes.
            auto d = AppDelegate::shared();
            if (!d) return;
            d->nativePickerOpen = panels().open();
            if (MenuController* menus = menuControllerOf(d->app())) {
                menus->apply();
                menus->refresh();
            }
        });
    return shared;
}

}  // namespace

std::optional<std::string> AppDelegate::pick(const std::string& kind, const std::optional<std::string>& startIn) {
    return panels().pick(kind, startIn);
}

std::optional<std::string> AppDelegate::exportDestination(const std::string& name, const std::string& format) {
    return panels().exportDestination(name, format);
}

bool AppDelegate::openBrowser(const std::string& url) { return panels().openBrowser(url); }

void AppDelegate::reveal(const std::string& path) { panels().reveal(path); }

}  // namespace quillory
