#include "Quillory/AppDelegate.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <glib-unix.h>
#include <unistd.h>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Activity.hpp"
#include "Quillory/Alerts.hpp"
#include "Quillory/MainThread.hpp"
#include "Quillory/MessageHandler.hpp"
#include "Quillory/OpenedURLs.hpp"
#include "Quillory/SchemeHandler.hpp"

namespace quillory {

namespace {

std::shared_ptr<AppDelegate>& sharedSlot() {
    static std::shared_ptr<AppDelegate> delegate;
    return delegate;
}

// How long quitting waits for running jobs and page requests before the process ends regardless.
constexpr std::chrono::seconds kQuitBound{5};

// Renders and exports keep the desktop awake through the application's inhibition (the session
// manager or the desktop portal, where either is running). Both hops run on the main thread in the
// order they were asked for, so the end always finds the cookie its beginning stored.
void keepAwakeDuringJobs(GtkApplication* app) {
    qlcore::Activity::setInhibitor([app](const std::string& reason) -> std::function<void()> {
        auto cookie = std::make_shared<guint>(0);
        g_object_ref(app);
        onMain([app, cookie, reason] {
            *cookie = gtk_application_inhibit(
                app, nullptr, GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
                reason.c_str());
        });
        return [app, cookie] {
            onMain([app, cookie] {
                if (*cookie) gtk_application_uninhibit(app, *cookie);
                g_object_unref(app);
            });
        };
    });
}

}  // namespace

AppDelegate::AppDelegate(GtkApplication* app, ShellVariant variant) : app_(app), variant_(std::move(variant)) {}

AppDelegate::~AppDelegate() {
    qlcore::Activity::setInhibitor(nullptr);
    if (webContext_) g_object_unref(webContext_);
}

std::shared_ptr<AppDelegate> AppDelegate::shared() { return sharedSlot(); }
void AppDelegate::setShared(std::shared_ptr<AppDelegate> delegate) { sharedSlot() = std::move(delegate); }

std::string AppDelegate::version() {
    return qlcore::bundle::infoString("CFBundleShortVersionString").value_or("0.0.0");
}

std::string AppDelegate::webRoot() {
    if (const char* root = std::getenv("QL_WEB_ROOT")) return root;
    return qlcore::bundle::resource("web");
}

// MARK: Start-up

void AppDelegate::applicationDidFinishLaunching() {
    // 1. The packaged service configuration; a failure ends the launch here.
    nlohmann::json info = qlcore::bundle::info();
    const nlohmann::json* metadata = info.contains("QLServiceEnvironment") ? &info["QLServiceEnvironment"] : nullptr;
    try {
        qlcore::Backend::validatePackagedServiceConfiguration(metadata, std::getenv("QL_FIGMA_API") != nullptr);
    } catch (const std::exception& error) {
        runAlert(nullptr, {"Quillory could not start", error.what(), {}, {}});
        g_application_quit(G_APPLICATION(app_));
        return;
    }

    // 2. The update configuration: only a copy that may update itself has one, and only then is
    // saved work carried across a quit for an update.
    updateConfiguration_ = variant_.updateConfiguration ? variant_.updateConfiguration() : std::nullopt;

    // 3. The saved-work resource folder, handed to the backend only with an update configuration.
    std::optional<std::string> recoveryResourceRoot;
    if (updateConfiguration_) {
        std::string resources = qlcore::path::appending(qlcore::bundle::root(), "Resources");
        std::error_code ec;
        if (std::filesystem::is_directory(resources, ec)) recoveryResourceRoot = qlcore::path::appending(resources, "workbench-session");
    }

    // 4. The backend and its start-up error. WebKit must set itself up in this process before the
    // backend validates saved work in a JavaScriptCore context: a context made first leaves WebKit
    // unable to start the page's process, so the page would never load.
    makeWebContext();
    backend_ = std::make_shared<qlcore::Backend>(version(), recoveryResourceRoot);
    recoveryStartupError_ = backend_->updateRecoveryError();
    if (updateConfiguration_ && !recoveryResourceRoot)
        recoveryStartupError_ = "Saved-work recovery resources are unavailable. The checkpoint is kept.";

    // 5. The backend's native services.
    backend_->setUI(shared_from_this());
    keepAwakeDuringJobs(app_);

    // 6. GPU warm-up, once, in the background: a failure is remembered and reported by later renders.
    // The OpenCL runtime is opened here first, on the main thread, before the window's GL renderer
    // or WebKit start: it brings LLVM, whose set-up is not safe beside another LLVM user (the GL
    // driver may be one) and which takes over signals that WebKit's collector needs.
    qlcore::GPU::openRuntime();
    requests_.start([] { qlcore::GPU::warmUp(); });

    // 7. Menus, then the window and its page (not loaded when recovery could not be prepared).
    buildMenus();
    buildWindow();

    // 8. Hand-over to saved-work recovery and updates, then the window comes forward.
    if (recoveryStartupError_) {
        showRecoveryFailure(*recoveryStartupError_, false);
    } else if (updateConfiguration_ && backend_->updateRecoveryConfigured()) {
        makeUpdateCoordinator();
    }
    gtk_window_present(window_);
}

// MARK: Quit and close guards

bool AppDelegate::confirmStopRender() {
    if (!backend_ || !backend_->isRendering() || stopConfirmed) return true;
    std::weak_ptr<qlcore::Backend> backend = backend_;
    int choice = runAlert(window_, {"An export is still in progress",
                                    "Quitting now stops this export. Any previously saved file stays unchanged.",
                                    {"Keep Exporting", "Stop and Quit"},
                                    [backend] {
                                        auto b = backend.lock();
                                        return !b || !b->isRendering();
                                    }});
    // The work ended while the question was up: nothing is left to stop, so the quit goes ahead.
    if (choice == kAlertWithdrawn) return true;
    stopConfirmed = choice == 1;
    return stopConfirmed;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (updateRecovery_ && (updateRecovery_->updateRequested || updateRecovery_->hasActiveAttempt())) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        return updateRecovery_->requestTermination([weak](bool quit) {
            if (auto d = weak.lock(); d && quit) d->terminate();
        });
    }
    return confirmStopRender() ? TerminateReply::now : TerminateReply::cancel;
}

bool AppDelegate::windowShouldClose() {
    if (updateRecovery_ && updateRecovery_->hasActiveAttempt()) return false;
    if (updateRecovery_ && updateRecovery_->updateRequested) {
        requestTermination();
        return false;
    }
    return confirmStopRender();
}

void AppDelegate::requestTermination() {
    if (applicationShouldTerminate() == TerminateReply::now) terminate();
}

void AppDelegate::terminate() {
    if (terminating_) return;
    terminating_ = true;
    if (window_) saveWindowFrame();
    // Only a quit for an update (the coordinator has let it go ahead) hands over to the installer.
    if (updateConfiguration_ && updateConfiguration_->applicationWillTerminate && updateRecovery_ &&
        updateRecovery_->updateRequested)
        updateConfiguration_->applicationWillTerminate();
    g_application_quit(G_APPLICATION(app_));
}

bool AppDelegate::finishWork(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    bool jobsEnded = !backend_ || backend_->stopJobs(bound);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool requestsEnded = requests_.waitAll(std::max(left, std::chrono::milliseconds(0)));
    return jobsEnded && requestsEnded;
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    if (!backend_) return;   // start-up was refused
    for (const auto& url : urls)
        if (classifyOpenedURL(url) == OpenedURL::figmaCallback) backend_->completeFigmaCallback(url);
    if (window_) gtk_window_present(window_);
}

void AppDelegate::noteDrops(const std::vector<std::string>& paths) {
    if (backend_) backend_->noteDrops(paths);
}

// MARK: Process

int runApplication(int argc, char** argv, ShellVariant variant) {
    // One program per session bus: a second launch hands its URLs ("quillory:" links from the
    // browser) to the running one and ends. Tests give each program a bus of its own.
    GtkApplication* app = gtk_application_new("app.quillory.Quillory", G_APPLICATION_HANDLES_OPEN);
    auto delegate = std::make_shared<AppDelegate>(app, std::move(variant));
    AppDelegate::setShared(delegate);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, gpointer) {
                         if (auto d = AppDelegate::shared(); d && !d->window()) d->applicationDidFinishLaunching();
                     }),
                     nullptr);
    // Only the running (primary) copy starts up.
    bool primary = false;
    g_signal_connect(app, "startup", G_CALLBACK(+[](GtkApplication*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &primary);
    g_signal_connect(app, "open", G_CALLBACK(+[](GtkApplication*, GFile** files, gint count, gchar*, gpointer) {
                         auto d = AppDelegate::shared();
                         if (!d) return;
                         if (!d->window()) d->applicationDidFinishLaunching();
                         std::vector<std::string> urls;
                         for (gint i = 0; i < count; ++i) {
                             char* uri = g_file_get_uri(files[i]);
                             if (uri) urls.emplace_back(uri);
                             g_free(uri);
                         }
                         d->openURLs(urls);
                     }),
                     nullptr);
    // The system's request to end the process quits as the guard's "yes" would.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, +[](gpointer) -> gboolean {
            if (auto d = AppDelegate::shared()) d->terminate();
            return G_SOURCE_CONTINUE;
        }, nullptr);

    int status = g_application_run(G_APPLICATION(app), argc, argv);
    // A copy that only handed its links to the running program never starts up and has no backend.
    if (primary && !delegate->backend()) status = status ? status : 1;   // start-up refused

    // Jobs and page requests must be gone before static objects are destroyed; when one does not
    // end within the bound, the process ends without running destructors.
    if (!delegate->finishWork(kQuitBound)) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    AppDelegate::setShared(nullptr);
    delegate.reset();
    g_object_unref(app);
    return status;
}

}  // namespace quillory
