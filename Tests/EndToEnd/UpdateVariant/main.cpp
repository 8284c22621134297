// The tests' build of the program: the shell of the real program with an update configuration of
// its own (a stand-in updater that only counts its starts) and automation routes of its own:
// "/update" announces an install (the framework's will-install), chooses Quit as the menu item
// does (the endpoint's "/menu" runs only the page's commands) and reports the coordinator's state;
// "/sheet" and "/idle" (Routes.hpp) answer the sheets and tell whether the backend is idle. The program's
// own build has none of this.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QLCore/Support/Bundle.hpp"
#include "Quillory/AppDelegate.hpp"
#include "Routes.hpp"

using nlohmann::json;
using quillory::AppDelegate;

namespace {

json updateRoute(const std::string& body, const std::shared_ptr<int>& updaterStarts) {
    auto delegate = AppDelegate::shared();
    auto coordinator = delegate ? delegate->updateRecovery() : nullptr;
    json request = json::parse(body, nullptr, false);
    if (request.is_object() && request.value("install", false)) {
        if (!coordinator) return {{"ok", false}, {"error", "no update coordinator"}};
        coordinator->updateRequested = true;
    }
    if (request.is_object() && request.value("quit", false)) {
        // After this answer has gone out: the quit may end the program at once.
        g_timeout_add_once(100, [](gpointer) {
            if (auto d = AppDelegate::shared()) d->requestTermination();
        }, nullptr);
    }
    return {{"ok", true},
            {"value",
             {{"coordinator", coordinator != nullptr},
              {"requested", coordinator && coordinator->updateRequested},
              {"active", coordinator && coordinator->hasActiveAttempt()},
              {"restoring", delegate && delegate->restoringUpdate()},
              {"pending", delegate && delegate->backend() && delegate->backend()->pendingUpdateRecovery().has_value()},
              {"updaterStarts", *updaterStarts}}}};
}

}  // namespace

int main(int argc, char** argv) {
    qlcore::bundle::setRoot(std::string(QL_TEST_BUNDLE_DIR));
    auto updaterStarts = std::make_shared<int>(0);
    quillory::ShellVariant variant;
    variant.updateConfiguration = [updaterStarts] {
        return quillory::UpdateConfiguration{
            [updaterStarts](GMenu*, const std::shared_ptr<quillory::UpdateCoordinator>&) { ++*updaterStarts; },
            {}};
    };
    if (const char* seconds = std::getenv("QL_TEST_UPDATE_WATCHDOG")) {
        double value = 0;
        auto [end, error] = std::from_chars(seconds, seconds + std::strlen(seconds), value);
        if (error == std::errc() && *end == '\0' && value > 0) variant.updateWatchdogSeconds = value;
    }
    variant.automationRoutes["/update"] = [updaterStarts](const std::string& body) { return updateRoute(body, updaterStarts); };
    variant.automationRoutes["/sheet"] = qltest::sheetRoute;
    variant.automationRoutes["/idle"] = qltest::idleRoute;
    return quillory::runApplication(argc, argv, std::move(variant));
}
