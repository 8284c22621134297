// The automation endpoint as the window starts it.
#include "Quillory/Automation.hpp"
#include "Quillory/ShellHooks.hpp"

namespace quillory {

namespace {

// Keeps the Automation alive for as long as the caller holds the endpoint it was given.
struct RunningAutomation : AutomationEndpoint {
    std::unique_ptr<Automation> automation;
};

}  // namespace

std::unique_ptr<AutomationEndpoint> startAutomation(AutomationSetup setup) {
    auto automation = Automation::make(setup.port, setup.web, std::move(setup.onDrop), std::move(setup.extraRoutes));
    if (!automation) return nullptr;
    // The menu callbacks are not arguments of make, so they are set here, before the caller gets
    // the endpoint.
    automation->menuSnapshot = std::move(setup.menuSnapshot);
    automation->menuAction = std::move(setup.menuAction);
    auto running = std::make_unique<RunningAutomation>();
    running->automation = std::move(automation);
    return running;
}

}  // namespace quillory
