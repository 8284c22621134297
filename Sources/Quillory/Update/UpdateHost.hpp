// What the shell needs of software updates: whether this copy may update itself at all (an update
// configuration exists only for a validly sealed production build) and how its updater starts once
// the page's saved-work interface has answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <gio/gio.h>

namespace quillory {

class UpdateCoordinator;

struct UpdateConfiguration {
    // Starts the updater with this configuration, at most once per run: the updater puts "Check for
    // Updates…" into the application menu, sets the coordinator's updateRequested when the framework
    // announces an install and unwinds its attempt when the framework aborts.
    std::function<void(GMenu* applicationMenu, const std::shared_ptr<UpdateCoordinator>& recovery)> startUpdater;
    // The quit of an update goes ahead: an install that waits for it starts its installer now.
    std::function<void()> applicationWillTerminate;
};

// This run's update configuration, or none: only a sealed production copy that runs from its own
// bundle has one (without it there are no updates and no saved-work recovery).
std::optional<UpdateConfiguration> loadUpdateConfiguration();

}  // namespace quillory
