// The one object that owns the application's native side: the start-up sequence, the quit and
// close guards, the main window with its web view (MainWindow.cpp) and the backend's HostUI.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/HostUI.hpp"
#include "QLCore/Workbench/Jobs.hpp"
#include "Quillory/ShellHooks.hpp"
#include "Quillory/Sheets.hpp"
#include "Quillory/Update/UpdateCoordinator.hpp"
#include "Quillory/Update/UpdateHost.hpp"
#include "Quillory/WindowPlacement.hpp"

namespace quillory {

class SchemeHandler;
class MessageHandler;

// What a build of the program may choose for itself; the program's own build takes the defaults.
struct ShellVariant {
    std::function<std::optional<UpdateConfiguration>()> updateConfiguration = loadUpdateConfiguration;
    double updateWatchdogSeconds = 30;
    // Automation routes beside the six.
    std::map<std::string, std::function<nlohmann::json(const std::string&)>> automationRoutes;
};

class AppDelegate : public qlcore::HostUI, public std::enable_shared_from_this<AppDelegate> {
public:
    using TerminateReply = UpdateCoordinator::TerminateReply;

    explicit AppDelegate(GtkApplication* app, ShellVariant variant = {});
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The one delegate of the process (set by runApplication, or by a test).
    static std::shared_ptr<AppDelegate> shared();
    static void setShared(std::shared_ptr<AppDelegate> delegate);

    // Info.json's "CFBundleShortVersionString" when it is text, else "0.0.0".
    static std::string version();
    // QL_WEB_ROOT as given when set, else the bundle's Resources/web.
    static std::string webRoot();

    // The start-up sequence, on the main thread, when the application is activated.
    void applicationDidFinishLaunching();
    // Quit guard: now, cancel, or later (an update attempt then quits through terminate() itself
    // once it has committed).
    TerminateReply applicationShouldTerminate();
    // Close guard of the main window.
    bool windowShouldClose();
    // Asks once per run whether to stop a running export; whether quitting or closing may go on.
    bool confirmStopRender();
    // A quit request from the menu or the keyboard: runs the quit guard, then quits.
    void requestTermination();
    // Quits without asking (the guard has passed, or the system asked the process to end).
    void terminate();
    // After the main loop: stops running jobs and waits for them and for page requests at most
    // bound; whether everything ended, so that the process may run its static destructors.
    bool finishWork(std::chrono::milliseconds bound);

    // The page's web context, made before anything of JavaScriptCore runs in this process.
    void makeWebContext();
    // The main window, its web view, the page's interfaces and the automation endpoint.
    void buildWindow();
    // Loads "ql://app/".
    void loadPage();
    // Called when a load of the delegate's own view has finished.
    void webViewDidFinish();

    // Saved work across an update: restores a pending checkpoint into the page, starts the updater
    // once the page's saved-work interface answers, and the transaction's two sheets.
    void restoreSavedUpdate();
    void startUpdaterWhenWorkbenchReady();
    void showUpdateHold(const std::string& text);
    void showRecoveryFailure(const std::string& text, bool canRetry);
    // URLs the desktop opened with the program: those the import switch refuses are dropped, a
    // Figma call-back goes to the backend; then the window comes forward.
    void openURLs(const std::vector<std::string>& urls);
    // Files dropped on the window, reported to the backend before the page gets them.
    void noteDrops(const std::vector<std::string>& paths);
    // A drop of files at (x, y) in the view: the backend hears of them, then the page gets a drop
    // event holding the same files.
    void deliverDrop(const std::vector<std::string>& paths, double x, double y);

    // HostUI: the native panels, the browser and the file manager.
    std::optional<std::string> pick(const std::string& kind, const std::optional<std::string>& startIn) override;
    std::optional<std::string> exportDestination(const std::string& name, const std::string& format) override;
    bool openBrowser(const std::string& url) override;
    void reveal(const std::string& path) override;

    GtkApplication* app() const { return app_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* web() const { return web_; }
    // The container over the web view, where the title band lies.
    GtkOverlay* content() const { return content_; }
    const std::shared_ptr<qlcore::Backend>& backend() const { return backend_; }
    const std::optional<std::string>& recoveryStartupError() const { return recoveryStartupError_; }
    const std::shared_ptr<UpdateCoordinator>& updateRecovery() const { return updateRecovery_; }
    bool restoringUpdate() const { return restoringUpdate_; }
    SheetPresenter& sheets() { return sheets_; }
    // Page requests run on these threads (one per request).
    qlcore::JobThreads& requestThreads() { return requests_; }

    bool nativePickerOpen = false;   // an open or save panel is on screen
    bool stopConfirmed = false;      // the user agreed to stop a running export; never reset

private:
    // Pieces that the menu and title-bar code provides; each is a step of start-up or buildWindow().
    void buildMenus();
    void attachMenus();
    void attachTitleBar(WebKitUserContentManager* content);
    void pageProcessEnded();
    std::function<nlohmann::json()> menuSnapshot();
    std::function<bool(const std::string&)> menuAction();

    void startAutomationIfAsked();
    std::optional<ScreenPoint> restoreWindowFrame();
    void saveWindowFrame();
    // The window at the frame saved with a pending checkpoint, clamped onto a screen.
    void placeAtRecoveryFrame(std::optional<ScreenPoint>& origin);
    // The main window's frame as [x, y, width, height]: its X11 position where known, else 0, 0.
    std::vector<double> currentWindowFrame() const;
    void makeUpdateCoordinator();

    GtkApplication* app_;
    ShellVariant variant_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_ = nullptr;
    WebKitWebContext* webContext_ = nullptr;   // owned until the window's view takes it
    GtkOverlay* content_ = nullptr;
    std::shared_ptr<qlcore::Backend> backend_;
    std::optional<std::string> recoveryStartupError_;
    std::optional<UpdateConfiguration> updateConfiguration_;
    std::shared_ptr<UpdateCoordinator> updateRecovery_;
    bool restoringUpdate_ = false;
    SheetPresenter sheets_;
    std::unique_ptr<SchemeHandler> scheme_;
    std::unique_ptr<MessageHandler> messages_;
    std::unique_ptr<AutomationEndpoint> automation_;
    qlcore::JobThreads requests_;
    bool terminating_ = false;
};

// Creates the application and its delegate, runs the main loop and ends the process cleanly;
// the exit status.
int runApplication(int argc, char** argv, ShellVariant variant = {});

}  // namespace quillory
