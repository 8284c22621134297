// The main window and its web view: the page's interfaces wired into the view, the navigation
// policy, new windows, the page process ending, the page's panels and file drops.
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/Folders.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/URL.hpp"
#include "Quillory/Alerts.hpp"
#include "Quillory/AppDelegate.hpp"
#include "Quillory/MessageHandler.hpp"
#include "Quillory/SchemeHandler.hpp"
#include "Quillory/WebHostRules.hpp"
#include "Quillory/WindowPlacement.hpp"

namespace quillory {

namespace {

// The key file group that restoreWindowFrame reads and saveWindowFrame writes; a changed name
// would lose the frames already saved.
constexpr const char* kFrameGroup = "QuilloryMain";

// Only builds the path. The folder may not exist yet; saveWindowFrame creates it before writing.
std::string defaultsFile() {
    return qlcore::path::appending(qlcore::path::appending(qlcore::folders::configHome(), "Quillory"), "defaults.ini");
}

// The script runs at the start of each document in the top frame, ahead of the page's own scripts,
// so it must be added before the page loads to take effect there. The two null lists mean no
// filter by address. The manager keeps its own reference, so ours is dropped at once.
void addScript(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Fire and forget: with no callback, neither the script's result nor an error it throws comes back
// here. The length -1 means the text ends at its terminator.
void runScript(WebKitWebView* web, const std::string& source) {
    webkit_web_view_evaluate_javascript(web, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Opens a URL with the user's own program for it (browser, mail), without waiting.
void openOutside(const char* uri) { g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr); }

// Returning TRUE tells WebKit that the decision has been made here, and FALSE leaves it to the
// default handling. Each path that returns TRUE must therefore have called use or ignore on the
// decision.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A response decision is another type, without a navigation action, so it must leave before
    // the cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // The address can be null, and both rule functions are then called with null.
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window is ever made; web links still reach the user's browser.
        if (opensOutsideFromNewWindow(uri)) openOutside(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (navigationPolicy(uri)) {
        case Navigation::allow:
            webkit_policy_decision_use(decision);
            break;
        case Navigation::openOutside:
            openOutside(uri);
            webkit_policy_decision_ignore(decision);
            break;
        case Navigation::cancel:
            webkit_policy_decision_ignore(decision);
            break;
    }
    return TRUE;
}

// A null answer means no view is made, so a script that asks for a new window gets none. The
// handler is the counterpart of the new-window branch in decidePolicy.
GtkWidget* createWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's alert and confirm panels, as dialogs on the main window; a text prompt gets no text.
gboolean scriptDialog(WebKitWebView* web, WebKitScriptDialog* dialog, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT || type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        // An alert names no buttons of its own and its result goes unused; a confirm names two,
        // and their order matters below.
        Alert alert{webkit_script_dialog_get_message(dialog), {}, {}, {}};
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) alert.buttons = {"OK", "Cancel"};
        auto* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(web)));
        int choice = runAlert(window, alert);
        // Button 0 is "OK". Whatever else runAlert returns counts as a refusal.
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, choice == 0);
    } else if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        // The page may ask whether to stay when it is being left; it is answered with yes, without
        // showing a dialog.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    }
    // TRUE keeps WebKit from showing its own dialog, also for the kinds not handled above.
    return TRUE;
}

// The page's file input: an open panel, multiple selection exactly when the page asks for it.
gboolean runFileChooser(WebKitWebView* web, WebKitFileChooserRequest* request, gpointer) {
    auto* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(web)));
    // A native chooser is not a widget and its parent window does not own it. The reference made
    // here has to last until the response handler releases it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    // The response takes both references back: the request's and the panel's own.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
                         // These two owners release the references on leaving the handler,
                         // whichever branch is taken. The request must stay valid until it has
                         // been cancelled or given its files.
                         g_autoptr(WebKitFileChooserRequest) request = static_cast<WebKitFileChooserRequest*>(data);
                         g_autoptr(GtkNativeDialog) panel = native;
                         std::vector<std::string> paths;
                         // A dismissed panel skips this block, leaves paths empty and so ends in
                         // the cancel below.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             g_autoptr(GListModel) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
                             for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                                 g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, i));
                                 g_autofree char* path = g_file_get_path(file);
                                 // A file without a local path gives null here and is left out; if
                                 // no path remains, the request is cancelled.
                                 if (path) paths.emplace_back(path);
                             }
                         }
                         if (paths.empty()) {
                             webkit_file_chooser_request_cancel(request);
                         } else {
                             std::vector<const char*> list;
                             // The list only borrows the characters held by paths, so paths must
                             // not change before select_files has been called. WebKit expects the
                             // array to end with a null pointer.
                             for (const auto& p : paths) list.push_back(p.c_str());
                             list.push_back(nullptr);
                             webkit_file_chooser_request_select_files(request, list.data());
                         }
                     }),
                     g_object_ref(request));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // The panel is still open at this point. TRUE tells WebKit that the request will be answered
    // later, which is why the handler was given its own reference to it.
    return TRUE;
}

// Hands dropped files to the page as a drop event with the same files, read back through "/file"
// (which serves them because the backend has just been told of them). A folder goes as an empty
// file of the folder type, so that the page can say it cannot use one.
std::string dropScript(const std::vector<std::string>& paths, double x, double y) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& p : paths) {
        std::error_code ec;
        // The error code overload does not throw: a path that cannot be examined counts as a plain
        // file, and its fetch in the page then decides.
        items.push_back({{"path", p}, {"name", qlcore::path::lastComponent(p)}, {"folder", std::filesystem::is_directory(p, ec)}});
    }
    // Two numbers in braces make a JSON array, which the script reads as point[0] and point[1].
    nlohmann::json point = {x, y};
    // Paths and names enter the script only as JSON, so quotes or line breaks in a file name stay
    // inside their string literals; the last argument of dump also escapes what is not ASCII.
    // Files are fetched one after another, which keeps their order, and one that fails is skipped
    // while the rest go on. The three events are sent after the last fetch, because the page must
    // find the data complete. A point outside the viewport has no element, so the body gets the
    // events.
    return "(async (items, point) => {\n"
           "  const data = new DataTransfer();\n"
           "  for (const item of items) {\n"
           "    try {\n"
           "      if (item.folder) { data.items.add(new File([], item.name, { type: 'inode/directory' })); continue; }\n"
           "      const reply = await fetch('ql://app/file?path=' + encodeURIComponent(item.path));\n"
           "      if (!reply.ok) continue;\n"
           "      const blob = await reply.blob();\n"
           "      data.items.add(new File([blob], item.name, { type: blob.type }));\n"
           "    } catch (e) {}\n"
           "  }\n"
           "  const target = document.elementFromPoint(point[0], point[1]) || document.body;\n"
           "  for (const type of ['dragenter', 'dragover', 'drop'])\n"
           "    target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, composed: true,\n"
           "      clientX: point[0], clientY: point[1], dataTransfer: data }));\n"
           "})(" + items.dump(-1, ' ', true) + ", " + point.dump() + ");";
}

}  // namespace

// Makes the web context and leaves it in webContext_ until buildWindow takes it, so it can be
// called ahead of buildWindow. A second call before then changes nothing.
void AppDelegate::makeWebContext() {
    if (webContext_) return;
    // The page's process is sandboxed and sees only the folders named here; the extension's folder
    // must be known before the first view exists.
    WebKitWebContext* context = webContext_ = webkit_web_context_new();
    // Static because the signal handler below is a plain C callback that captures nothing, and
    // because it runs after this method has returned.
    static std::string extensions;
    extensions = qlcore::path::appending(qlcore::bundle::root(), QL_WEB_EXTENSION_FOLDER);
    // TRUE makes the folder read-only for the page's process.
    webkit_web_context_add_path_to_sandbox(context, extensions.c_str(), TRUE);
    // The signal comes when WebKit is about to start a web process, the time to name the extension
    // folder.
    g_signal_connect(context, "initialize-web-process-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                         webkit_web_context_set_web_process_extensions_directory(c, extensions.c_str());
                     }),
                     nullptr);
}

// Builds the view and its window in dependent steps: context, scheme and scripts first, then the
// view that takes them, then its handlers, and finally the window around it. Loading the page
// comes near the end, so that the handlers are connected before the first navigation. The signal
// handlers carry no pointer to this object; those that need it ask AppDelegate::shared() and do
// without it when it is gone.
void AppDelegate::buildWindow() {
    makeWebContext();
    // From here the view owns the context, as it would had it been made here.
    g_autoptr(WebKitWebContext) context = std::exchange(webContext_, nullptr);
    // The scheme is registered before the view exists, and so before loadPage asks for a ql:
    // address.
    scheme_ = std::make_unique<SchemeHandler>(backend_, webRoot(), requests_);
    scheme_->registerWith(context);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    addScript(content, qlcore::MacFigmaAvailability::bootstrapScript());
    messages_ = std::make_unique<MessageHandler>(backend_, requests_);

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    // The context and the content manager can only be given while the view is being constructed,
    // so they are passed as properties here and not set afterwards.
    web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
    messages_->attach(web_);
    attachMenus();

    g_signal_connect(web_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(web_, "create", G_CALLBACK(createWebView), nullptr);
    g_signal_connect(web_, "script-dialog", G_CALLBACK(scriptDialog), nullptr);
    g_signal_connect(web_, "run-file-chooser", G_CALLBACK(runFileChooser), nullptr);
    g_signal_connect(web_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* web, WebKitWebProcessTerminationReason, gpointer) {
                         // The delegate hears of the ended process before the reload starts a new
                         // one. The comparison drops a signal from a view that is not the
                         // delegate's current one.
                         if (auto d = AppDelegate::shared(); d && d->web() == web) d->pageProcessEnded();
                         webkit_web_view_reload(web);
                     }),
                     nullptr);
    g_signal_connect(web_, "load-changed", G_CALLBACK(+[](WebKitWebView* web, WebKitLoadEvent event, gpointer) {
                         // WebKit reports a finished load after a failed one too, so this alone
                         // does not prove that the page arrived.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         if (auto d = AppDelegate::shared(); d && d->web() == web) d->webViewDidFinish();
                     }),
                     nullptr);

    // Drops: the backend hears of the files first, then the page gets the same drop.
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    // In the capture phase this target is asked before handlers of the later phases, such as those
    // the web view has itself.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    g_signal_connect(drop, "drop", G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double x, double y, gpointer) -> gboolean {
                         auto d = AppDelegate::shared();
                         if (!d || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
                         std::vector<std::string> paths;
                         // The list still belongs to the value and is not freed here; only the
                         // path strings made from it are.
                         for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
                             g_autofree char* path = g_file_get_path(G_FILE(l->data));
                             if (path) paths.emplace_back(path);
                         }
                         d->deliverDrop(paths, x, y);
                         return TRUE;
                     }),
                     nullptr);
    // The widget takes over the reference to the drop target, so there is nothing to release.
    gtk_widget_add_controller(GTK_WIDGET(web_), GTK_EVENT_CONTROLLER(drop));

    // The view draws no background: the window's colour shows where the page is transparent.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_, &clear);

    attachTitleBar(content);
    // As a user script this sets the class at the start of each load, so it is there again after a
    // reload.
    addScript(content, "document.documentElement.classList.add('mac-titlebar')");

    // Geometry: 90% of the first monitor, at most 1600 by 1000.
    std::optional<Size> visible;
    // Without a monitor visible stays empty, and initialContentSize has to choose a size without
    // one.
    if (auto areas = monitorAreas(gdk_display_get_default()); !areas.empty())
        visible = Size{double(areas.front().width), double(areas.front().height)};
    Size size = initialContentSize(visible);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, "Quillory");
    gtk_window_set_default_size(window_, int(size.width), int(size.height));
    // The same minimum of 1000 by 640 is the limit for saved sizes in restoreWindowFrame; change
    // both together.
    gtk_widget_set_size_request(GTK_WIDGET(window_), 1000, 640);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.quillory-main { background-color: rgb(22, 22, 24); }", -1);
    // The style is added for the whole display, so the class in its selector is what confines the
    // colour to this window.
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_add_css_class(GTK_WIDGET(window_), "quillory-main");

    content_ = GTK_OVERLAY(gtk_overlay_new());
    gtk_widget_set_hexpand(GTK_WIDGET(web_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(web_), TRUE);
    gtk_overlay_set_child(content_, GTK_WIDGET(web_));
    gtk_window_set_child(window_, GTK_WIDGET(content_));

    g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean {
                         auto d = AppDelegate::shared();
                         // TRUE stops the close. The window stays open when the delegate is gone
                         // or windowShouldClose says no; otherwise terminate runs first and FALSE
                         // lets GTK close the window.
                         if (!d || !d->windowShouldClose()) return TRUE;
                         d->terminate();
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer) {
                         auto d = AppDelegate::shared();
                         if (!d || !d->web()) return;
                         bool full = gtk_window_is_fullscreen(GTK_WINDOW(window));
                         // This changes the page already loaded, while the user script above
                         // covers new loads.
                         runScript(d->web(), full ? "document.documentElement.classList.remove('mac-titlebar')"
                                                  : "document.documentElement.classList.add('mac-titlebar')");
                     }),
                     nullptr);
    // Centred, unless a saved frame says otherwise (its position only where the display lets a
    // program place windows).
    std::optional<ScreenPoint> origin = restoreWindowFrame();
    placeAtRecoveryFrame(origin);
    // Realizing creates the native surface without showing the window, so placeWindow has one to
    // work with before the window is presented.
    gtk_widget_realize(GTK_WIDGET(window_));
    placeWindow(window_, origin);

    gtk_window_present(window_);
    // When startup recovery has failed, the page is not loaded here, but the window is still
    // shown.
    if (!recoveryStartupError_) loadPage();
    startAutomationIfAsked();
}

// Telling the backend has to come first, as the script's requests for "/file" depend on it. The
// files are noted even when there is no view to receive the event.
void AppDelegate::deliverDrop(const std::vector<std::string>& paths, double x, double y) {
    noteDrops(paths);
    if (web_) runScript(web_, dropScript(paths, x, y));
}

// webViewDidFinish checks for this scheme and host, so a new address here needs the same change
// there.
void AppDelegate::loadPage() { webkit_web_view_load_uri(web_, "ql://app/"); }

void AppDelegate::webViewDidFinish() {
    const char* uri = webkit_web_view_get_uri(web_);
    auto parts = uri ? qlcore::url::split(uri) : std::nullopt;
    // Only the program's own page goes on to the update steps; an empty view, an address that
    // cannot be split or another page ends here.
    if (!parts || parts->scheme != "ql" || parts->host != "app") return;
    // Runs after each finished load of the page, reloads included, so both branches can be entered
    // more than once. A pending recovery takes the place of starting the updater.
    if (backend_->pendingUpdateRecovery()) {
        restoreSavedUpdate();
    } else {
        startUpdaterWhenWorkbenchReady();
    }
}

void AppDelegate::startAutomationIfAsked() {
    // An unset variable arrives as null. Without a port the endpoint is not started.
    auto port = automationPort(std::getenv("QL_AUTOMATION_PORT"));
    if (!port) return;
    // The delegate holds automation_, so a strong pointer in the callback would keep each alive
    // through the other. Once the delegate is gone, the callback does nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    AutomationSetup setup;
    setup.port = *port;
    setup.web = web_;
    setup.onDrop = [weak](const std::vector<std::string>& paths) {
        if (auto d = weak.lock()) d->noteDrops(paths);
    };
    setup.menuSnapshot = menuSnapshot();
    setup.menuAction = menuAction();
    setup.extraRoutes = variant_.automationRoutes;
    // The result is null when the endpoint could not be made, and the program carries on without
    // it.
    automation_ = startAutomation(std::move(setup));
}

// Applies the saved size itself but only returns the position, because the window cannot be placed
// until buildWindow has realized it. Nothing is returned when no full position was saved.
std::optional<ScreenPoint> AppDelegate::restoreWindowFrame() {
    std::optional<ScreenPoint> origin;
    GKeyFile* file = g_key_file_new();
    // On a first run there is no file: the load fails and the default size stays.
    if (g_key_file_load_from_file(file, defaultsFile().c_str(), G_KEY_FILE_NONE, nullptr)) {
        auto number = [file](const char* key) -> std::optional<int> {
            GError* error = nullptr;
            int value = g_key_file_get_integer(file, kFrameGroup, key, &error);
            // The integer getter returns 0 on failure, and 0 is also a valid coordinate, so only
            // the error tells a missing key from a stored zero.
            if (!error) return value;
            g_error_free(error);
            return std::nullopt;
        };
        auto width = number("width"), height = number("height");
        // Width and height count only as a pair. A saved 900 by 700 is below the minimum width and
        // is ignored, while its position is still used.
        if (width && height && *width >= 1000 && *height >= 640) gtk_window_set_default_size(window_, *width, *height);
        auto x = number("x"), y = number("y");
        if (x && y) origin = ScreenPoint{*x, *y};
    }
    g_key_file_free(file);
    return origin;
}

void AppDelegate::saveWindowFrame() {
    int width = 0, height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    // A fullscreen or maximized window is not saved, so the last ordinary frame remains in the
    // file for the next start.
    if (width <= 0 || height <= 0 || gtk_window_is_fullscreen(window_) || gtk_window_is_maximized(window_)) return;
    std::string path = defaultsFile();
    std::error_code ignored;
    // A failure here is not reported; the save below then fails as well, and the window simply has
    // no stored frame.
    std::filesystem::create_directories(qlcore::path::deletingLastComponent(path), ignored);
    GKeyFile* file = g_key_file_new();
    // Loading the present file first keeps its other groups, keys and comments through the
    // rewrite. If there is none, the key file stays empty and a new one is written.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(file, kFrameGroup, "width", width);
    g_key_file_set_integer(file, kFrameGroup, "height", height);
    // Where the position cannot be learned, x and y from an earlier save stay in the file beside
    // the new size.
    if (auto origin = windowOrigin(window_)) {
        g_key_file_set_integer(file, kFrameGroup, "x", origin->first);
        g_key_file_set_integer(file, kFrameGroup, "y", origin->second);
    }
    g_key_file_save_to_file(file, path.c_str(), nullptr);
    g_key_file_free(file);
}

}  // namespace quillory
