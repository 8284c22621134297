/*
 * Joins the updater, the shell's quit path and the update coordinator through callbacks, provided
 * a production configuration loads; otherwise the caller gets nothing and no updater is built. One
 * updater is made per call and shared by both returned functions, so it lives at least as long as
 * either. The coordinator comes in only later, when startUpdater runs.
 */
#include "Quillory/Update/UpdateHost.hpp"

#include "Quillory/AppDelegate.hpp"
#include "Quillory/Update/AppUpdater.hpp"
#include "Quillory/Update/ProductionUpdateConfiguration.hpp"

namespace quillory {

std::optional<UpdateConfiguration> loadUpdateConfiguration() {
    std::optional<ProductionUpdateConfiguration> production = ProductionUpdateConfiguration::load();
    if (!production) return std::nullopt;
    AppUpdaterHost host;
    if (GApplication* app = g_application_get_default()) host.actions = G_ACTION_MAP(app);
    // The framework's quit goes through the shell's quit guard, which asks the coordinator.
    host.requestTermination = [] {
        if (auto delegate = AppDelegate::shared()) delegate->requestTermination();
    };
    auto updater = std::make_shared<AppUpdater>(std::move(host));
    UpdateConfiguration configuration;
    configuration.startUpdater = [updater, production](GMenu* menu, const std::shared_ptr<UpdateCoordinator>& recovery) {
        // Held weakly, so the callbacks do not keep the coordinator alive and do nothing once it
        // is gone.
        std::weak_ptr<UpdateCoordinator> weak = recovery;
        updater->configure(menu,
                           {[weak] {
                                if (auto c = weak.lock()) c->updateRequested = true;
                            },
                            [weak] {
                                if (auto c = weak.lock()) c->denyActiveAttempt();
                            }},
                           production);
    };
    configuration.applicationWillTerminate = [updater] { updater->applicationWillTerminate(); };
    return configuration;
}

}  // namespace quillory
