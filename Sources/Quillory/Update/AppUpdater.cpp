/*
 * Creates the update framework's controller on the first configure() call and then answers the
 * framework from what that call stored. Until a configuration is present there is no feed address
 * and an offered update is refused; until a controller exists, the termination call does nothing.
 * Install, abort and cancel events pass straight to the recovery callbacks, and a callback that
 * was left empty is skipped.
 */
#include "Quillory/Update/AppUpdater.hpp"

#include "QLCore/Support/Bundle.hpp"
#include "QLSeal/BuildSettings.hpp"

namespace quillory {

AppUpdater::AppUpdater(AppUpdaterHost host) : host_(std::move(host)) {}

AppUpdater::~AppUpdater() {
    // The controller's action may outlive it in the application's action map; it holds no pointer
    // back to a controller that is gone.
    controller_.reset();
}

void AppUpdater::configure(GMenu* menu, UpdateRecoveryCallbacks recovery,
                           std::optional<ProductionUpdateConfiguration> configuration) {
    // The controller doubles as the mark of a finished setup, so a repeated call leaves the
    // callbacks, the configuration and the menu as they are.
    if (controller_) return;
    recovery_ = std::move(recovery);
    configuration_ = std::move(configuration);

    qlupdate::UpdaterHost host;
    host.bundle = host_.bundle.empty() ? qlcore::bundle::root() : host_.bundle;
    host.requirement = host_.requirement ? *host_.requirement : qlseal::buildSettings().requirement();
    host.requestTermination = host_.requestTermination;
    // Callbacks and configuration are stored above this line because the controller receives this
    // object as its delegate and can ask it for them.
    controller_ = std::make_unique<qlupdate::StandardUpdaterController>(this, host, host_.driver, host_.options);

    GAction* action = controller_->checkForUpdatesAction();
    if (host_.actions) g_action_map_add_action(host_.actions, action);
    if (menu) {
        // GTK finds actions of the application's own map under the prefix "app.".
        std::string detailed = std::string("app.") + g_action_get_name(action);
        g_autoptr(GMenuItem) item = g_menu_item_new(kMenuTitle, detailed.c_str());
        int count = g_menu_model_get_n_items(G_MENU_MODEL(menu));
        g_menu_insert_item(menu, count == 0 ? 0 : 1, item);
    }
    controller_->startUpdater();
}

void AppUpdater::applicationWillTerminate() {
    if (controller_) controller_->applicationWillTerminate();
}

std::optional<std::string> AppUpdater::feedURLString() {
    if (!configuration_) return std::nullopt;
    return configuration_->feedURL;
}

std::optional<qlupdate::Error> AppUpdater::mayProceed(const qlupdate::Item& item, qlupdate::CheckKind) {
    if (!configuration_)
        return qlupdate::Error(kErrorDomain, kFeatureUnsupported,
                               "The requested operation couldn’t be completed because the feature is not supported.");
    try {
        std::optional<std::string> url;
        // An item without an archive address reaches the policy as no value, not as an empty
        // string.
        if (!item.archiveURL.empty()) url = item.archiveURL;
        configuration_->downloadPolicy.validate(url, item.buildText);
    } catch (const DomainError& error) {
        return qlupdate::Error(error.domain(), error.code(), error.localizedDescription());
    }
    return std::nullopt;
}

bool AppUpdater::shouldDownloadReleaseNotes(const qlupdate::Item&) { return false; }

void AppUpdater::willInstallUpdate(const qlupdate::Item&) {
    if (recovery_.updateRequested) recovery_.updateRequested();
}

void AppUpdater::didAbort(const qlupdate::Error&) {
    if (recovery_.denyActiveAttempt) recovery_.denyActiveAttempt();
}

void AppUpdater::userDidCancelDownload() {
    if (recovery_.denyActiveAttempt) recovery_.denyActiveAttempt();
}

}  // namespace quillory
