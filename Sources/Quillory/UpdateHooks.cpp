// Saved work across an update, as the shell takes part in it: the coordinator over the backend and
// the page, the window placed where a pending checkpoint was saved, the restore once the page has
// loaded, the updater's start once the page's saved-work interface answers, and the two sheets.
#include <cmath>

#include "QLCore/Support/URL.hpp"
#include "Quillory/AppDelegate.hpp"
#include "Quillory/MainThread.hpp"
#include "Quillory/Menus.hpp"
#include "Quillory/Update/UpdateWorkbenchBridge.hpp"

namespace quillory {

namespace {

bool showsApplicationPage(WebKitWebView* web) {
    const char* uri = web ? webkit_web_view_get_uri(web) : nullptr;
    auto parts = uri ? qlcore::url::split(uri) : std::nullopt;
    return parts && parts->scheme == "ql" && parts->host == "app";
}

}  // namespace

// Needs the delegate to be owned by a shared_ptr already, and web_ to be set, since the bridge is
// built over it here. The delegate keeps the coordinator in updateRecovery_, so each callback
// holds the delegate weakly; a strong capture would make a cycle that keeps both alive.
void AppDelegate::makeUpdateCoordinator() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    UpdateCoordinator::Dependencies deps;
    deps.backend = backendUpdateSteps(backend_);
    deps.bridge = makeWebKitUpdateWorkbenchBridge(web_);
    deps.windowFrame = [weak] {
        auto d = weak.lock();
        return d ? d->currentWindowFrame() : std::vector<double>{};
    };
    deps.report = [weak](const std::string& text) {
        if (auto d = weak.lock()) d->showUpdateHold(text);
    };
    deps.watchdogInterval = variant_.updateWatchdogSeconds;
    // Backend steps run on the request threads, which quitting waits for.
    deps.runStep = [weak](UpdateCoordinator::Step step) {
        // The step runs on a request thread, and what it returns is handed to onMain to be run
        // there. Once the delegate is gone the step is dropped without being run.
        if (auto d = weak.lock()) d->requests_.start([step = std::move(step)] { onMain(step()); });
    };
    updateRecovery_ = UpdateCoordinator::make(std::move(deps));
}

// The order is x, y, width, height, the same that placeAtRecoveryFrame reads back. Without a known
// origin the place is 0, 0 but the size is still real; without a window the list is empty.
std::vector<double> AppDelegate::currentWindowFrame() const {
    if (!window_) return {};
    ScreenPoint origin = windowOrigin(window_).value_or(ScreenPoint{0, 0});
    return {double(origin.first), double(origin.second), double(gtk_widget_get_width(GTK_WIDGET(window_))),
            double(gtk_widget_get_height(GTK_WIDGET(window_)))};
}

// The origin is both input and output: the place planned so far goes in, the recovery place comes
// out. Without a saved window both it and the default size stay as they were.
void AppDelegate::placeAtRecoveryFrame(std::optional<ScreenPoint>& origin) {
    std::optional<std::vector<double>> hint = backend_->updateRecoveryWindow();
    if (!hint) return;
    std::vector<std::vector<double>> screens;
    for (const GdkRectangle& r : monitorAreas(gdk_display_get_default()))
        screens.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
    int width = 0, height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    ScreenPoint place = origin.value_or(ScreenPoint{0, 0});
    // Centres the default size on the first monitor: 1440 by 900 on a 1920 by 1080 monitor at 0, 0
    // gives 240, 90. The max keeps a window larger than the monitor at its top-left corner instead
    // of pushing it off the edge.
    if (!origin && !screens.empty()) {
        const auto& first = screens.front();
        place = ScreenPoint{int(first[0] + std::max(0.0, (first[2] - width) / 2)), int(first[1] + std::max(0.0, (first[3] - height) / 2))};
    }
    std::vector<double> fallback{double(place.first), double(place.second), double(width), double(height)};
    std::vector<double> frame = UpdateCoordinator::recoveryWindowFrame(hint, screens, fallback);
    // Rounds to the nearest pixel, where a plain cast would cut 99.6 down to 99.
    gtk_window_set_default_size(window_, int(std::lround(frame[2])), int(std::lround(frame[3])));
    origin = ScreenPoint{int(std::lround(frame[0])), int(std::lround(frame[1]))};
}

// Does nothing while a restore is running, so the flag is set before the coordinator is called and
// a second call cannot start another one. The Retry button of the failure sheet comes back through
// here.
void AppDelegate::restoreSavedUpdate() {
    if (restoringUpdate_ || !updateRecovery_) return;
    auto pending = backend_->pendingUpdateRecovery();
    if (!pending) return;
    restoringUpdate_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    updateRecovery_->restore(pending, [weak](bool restored) {
        auto d = weak.lock();
        if (!d) return;
        // Must be cleared before either branch: the updater's start returns early while it is set,
        // and so would a retry from the sheet.
        d->restoringUpdate_ = false;
        if (restored) {
            if (MenuController* menus = menuControllerOf(d->app_)) menus->refresh();
            d->startUpdaterWhenWorkbenchReady();
        } else {
            d->showRecoveryFailure("Saved work could not be restored. The checkpoint is kept for retry.", true);
        }
    });
}

// The updater waits until no checkpoint is pending and no restore is running, so a successful
// restore calls this again. Each missing condition simply returns, without an error shown.
void AppDelegate::startUpdaterWhenWorkbenchReady() {
    if (!updateConfiguration_ || !updateRecovery_ || recoveryStartupError_ || !backend_->updateRecoveryConfigured() ||
        backend_->pendingUpdateRecovery() || restoringUpdate_ || !web_)
        return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    probeUpdateWorkbench(web_, [weak](bool ready) {
        auto d = weak.lock();
        // The probe answers later, so what may have changed meanwhile is tested again: the view
        // may show another page, a checkpoint may have become pending or a restore may have begun.
        if (!d || !ready || !showsApplicationPage(d->web_) || d->backend_->pendingUpdateRecovery() || d->restoringUpdate_)
            return;
        MenuController* menus = menuControllerOf(d->app_);
        GMenuModel* bar = menus ? menus->model() : nullptr;
        if (!bar || g_menu_model_get_n_items(bar) == 0) return;
        // The submenu of the bar's first item is the one given to the updater. The link comes with
        // its own reference, released at the end of the scope, and it must be a GMenu because a
        // plain GMenuModel cannot be added to.
        g_autoptr(GMenuModel) applicationMenu = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
        if (!applicationMenu || !G_IS_MENU(applicationMenu)) return;
        d->updateConfiguration_->startUpdater(G_MENU(applicationMenu), d->updateRecovery_);
        menus->adoptAddedItems();
    });
}

void AppDelegate::showUpdateHold(const std::string& text) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    sheets_.show(window_, {"Update deferred", text, {"Keep Working", "Retry Cleanup"}, [weak](int choice) {
                               auto d = weak.lock();
                               // The choice is the button's position: 1 is "Retry Cleanup", and
                               // any other answer leaves the held update alone.
                               if (d && choice == 1 && d->updateRecovery_) d->updateRecovery_->retryCleanup();
                           }});
}

void AppDelegate::showRecoveryFailure(const std::string& text, bool canRetry) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::vector<std::string> buttons = canRetry ? std::vector<std::string>{"Retry", "Quit"} : std::vector<std::string>{"Quit"};
    sheets_.show(window_, {"Saved work is kept safe", text, buttons, [weak, canRetry](int choice) {
                               auto d = weak.lock();
                               if (!d) return;
                               // Position 0 is "Retry" only when retrying is offered; otherwise it
                               // is "Quit", so the position alone cannot decide. Every answer but
                               // a permitted retry ends the program.
                               if (canRetry && choice == 0) {
                                   d->restoreSavedUpdate();
                               } else {
                                   d->requestTermination();
                               }
                           }});
}

}  // namespace quillory
