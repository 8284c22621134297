// The menu bar's place in the application: built at start-up, tied to the page and its command
// pushes, emptied when the page's process ends, and offered to the automation endpoint.
#include <cstring>

#include "Quillory/AppDelegate.hpp"
#include "Quillory/Menus.hpp"

namespace quillory {

namespace {

// The controller hangs on the application object under this key; buildMenus() stores it and
// menuControllerOf() looks it up by the same string.
constexpr const char* menusKey = "ql-menus";

// Whether a modal window (a panel or an alert) hangs on the main window.
bool hasSheet(GtkWindow* main) {
    // GTK owns this list, so it is not released here; the items taken from it below are references
    // of our own, which g_autoptr drops at each turn.
    GListModel* toplevels = gtk_window_get_toplevels();
    bool found = false;
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !found; ++i) {
        g_autoptr(GtkWindow) window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        found = window != main && gtk_window_get_transient_for(window) == main && gtk_window_get_modal(window) &&
                gtk_widget_get_visible(GTK_WIDGET(window));
    }
    return found;
}

}  // namespace

void AppDelegate::buildMenus() {
    auto* menus = new MenuController(app_);
    // The application owns the controller from here on: the destroy function deletes it when the
    // application goes away or the key is set again.
    g_object_set_data_full(G_OBJECT(app_), menusKey, menus, [](gpointer data) { delete static_cast<MenuController*>(data); });
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Wraps a window action so that it looks up the delegate and its window at the moment of use;
    // with either gone, the item does nothing. act is a plain function pointer, so the lambdas
    // passed in cannot capture.
    auto withWindow = [weak](void (*act)(GtkWindow*)) {
        return [weak, act] {
            if (auto d = weak.lock(); d && d->window()) act(d->window());
        };
    };
    menus->standard.about = withWindow([](GtkWindow* window) {
        gtk_show_about_dialog(window, "program-name", "Quillory", "version", AppDelegate::version().c_str(), nullptr);
    });
    menus->standard.quit = [weak] {
        if (auto d = weak.lock()) d->requestTermination();
    };
    menus->standard.closeWindow = withWindow([](GtkWindow* window) { gtk_window_close(window); });
    menus->standard.minimize = withWindow([](GtkWindow* window) { gtk_window_minimize(window); });
    menus->standard.zoom = withWindow([](GtkWindow* window) {
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
    });
    menus->standard.fullscreen = withWindow([](GtkWindow* window) {
        if (gtk_window_is_fullscreen(window)) {
            gtk_window_unfullscreen(window);
        } else {
            gtk_window_fullscreen(window);
        }
    });
    menus->build();
}

// Needs buildMenus() to have run: without a controller it returns before anything is connected,
// and pushes from the page go unheard.
void AppDelegate::attachMenus() {
    MenuController* menus = menuControllerOf(app_);
    if (!menus) return;
    menus->setWeb(web_);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Busy covers both the file panels noted in nativePickerOpen and other modal windows found by
    // hasSheet(); a delegate that is gone counts as not busy.
    menus->setNativeBusy([weak] {
        auto d = weak.lock();
        return d && (d->nativePickerOpen || (d->window() && hasSheet(d->window())));
    });
    // The page's pushes arrive through the web process's extension, which forwards only those of
    // the main frame of ql://app.
    g_signal_connect(web_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer) -> gboolean {
                         // FALSE passes the message on to the signal's other handlers, such as
                         // MessageHandler, which takes the messages named "ql".
                         if (std::strcmp(webkit_user_message_get_name(message), "qlmenus") != 0) return FALSE;
                         GVariant* parameters = webkit_user_message_get_parameters(message);
                         auto d = AppDelegate::shared();
                         MenuController* menus = d ? menuControllerOf(d->app()) : nullptr;
                         if (menus && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
                             // Parsing with exceptions off turns malformed text into a discarded
                             // value, which is dropped below instead of throwing through WebKit's
                             // signal code.
                             auto state = nlohmann::json::parse(g_variant_get_string(parameters, nullptr), nullptr, false);
                             if (!state.is_discarded()) menus->receivePush(state);
                         }
                         return TRUE;
                     }),
                     nullptr);
}

void AppDelegate::pageProcessEnded() {
    if (MenuController* menus = menuControllerOf(app_)) menus->pageProcessEnded();
}

std::function<nlohmann::json()> AppDelegate::menuSnapshot() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The delegate is looked up at each call, so this function may be kept longer than the
    // delegate lives; with no delegate or controller it gives an empty array.
    return [weak] {
        auto d = weak.lock();
        MenuController* menus = d ? menuControllerOf(d->app()) : nullptr;
        return menus ? menus->snapshotForTesting() : nlohmann::json::array();
    };
}

std::function<bool(const std::string&)> AppDelegate::menuAction() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    return [weak](const std::string& id) {
        auto d = weak.lock();
        MenuController* menus = d ? menuControllerOf(d->app()) : nullptr;
        return menus && menus->performForTesting(id);
    };
}

// Answers null for a null application and before buildMenus() has run, so callers check the
// result.
MenuController* menuControllerOf(GtkApplication* app) {
    return app ? static_cast<MenuController*>(g_object_get_data(G_OBJECT(app), menusKey)) : nullptr;
}

}  // namespace quillory
