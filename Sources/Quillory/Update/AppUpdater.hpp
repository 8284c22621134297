// The application's host of the update framework: it starts the framework's standard controller
// once, puts "Check for Updates…" into the application menu and answers the framework's delegate
// callbacks: the feed, the reviewed release location of archives, no release notes, and the
// install, abort and cancel events handed to the update coordinator.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "QLSeal/Seal.hpp"
#include "QLUpdate/Updater.hpp"
#include "Quillory/Update/ProductionUpdateConfiguration.hpp"

namespace quillory {

// How the updater reaches the update coordinator without owning it. Each callback does nothing
// once the coordinator is gone.
struct UpdateRecoveryCallbacks {
    std::function<void()> updateRequested;     // sets UpdateCoordinator::updateRequested
    std::function<void()> denyActiveAttempt;   // UpdateCoordinator::denyActiveAttempt()
};

// What the framework's controller needs of the application, fixed when the updater is made.
struct AppUpdaterHost {
    GActionMap* actions = nullptr;   // the application, which holds the menu item's action
    std::string bundle;              // the running bundle folder; empty: the program's own
    std::optional<qlseal::Requirement> requirement;   // empty: the build settings' requirement
    // The user's quit, through the quit guard and the coordinator; the shell calls
    // applicationWillTerminate() once the quit goes ahead.
    std::function<void()> requestTermination;
    std::shared_ptr<qlupdate::UserDriver> driver;    // empty: the framework's dialogs
    qlupdate::UpdaterOptions options;
};

class AppUpdater : public qlupdate::UpdaterDelegate {
public:
    // The refusal of an offered update while there is no configuration: the platform's "feature
    // unsupported" error, as an error of ours.
    static constexpr const char* kErrorDomain = "Quillory.AppUpdater";
    static constexpr long kFeatureUnsupported = 3328;

    explicit AppUpdater(AppUpdaterHost host = {});
    ~AppUpdater() override;

    // Starts the updater, once per run: later calls do nothing. Adds "Check for Updates…" to the
    // menu (the application menu) at index 1, or 0 when it is empty.
    void configure(GMenu* menu, UpdateRecoveryCallbacks recovery, std::optional<ProductionUpdateConfiguration> configuration);

    // The shell's quit goes ahead: a waiting install starts its installer now.
    void applicationWillTerminate();

    qlupdate::StandardUpdaterController* controller() const { return controller_.get(); }
    const std::optional<ProductionUpdateConfiguration>& configuration() const { return configuration_; }

    // The framework's delegate callbacks.
    std::optional<std::string> feedURLString() override;
    std::optional<qlupdate::Error> mayProceed(const qlupdate::Item& item, qlupdate::CheckKind kind) override;
    bool shouldDownloadReleaseNotes(const qlupdate::Item& item) override;
    void willInstallUpdate(const qlupdate::Item& item) override;
    void didAbort(const qlupdate::Error& error) override;
    void userDidCancelDownload() override;

    static constexpr const char* kMenuTitle = "Check for Updates…";

private:
    AppUpdaterHost host_;
    std::unique_ptr<qlupdate::StandardUpdaterController> controller_;
    UpdateRecoveryCallbacks recovery_;
    std::optional<ProductionUpdateConfiguration> configuration_;
};

}  // namespace quillory
