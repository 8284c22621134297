/*
 * Lays a transparent GtkFixed over the page and turns clicks on it into window moves and
 * double-click actions. GTK asks the layer's contains hook about a point; the hook finds the
 * TitleBarOverlay stored on the widget, which applies titleBandTakes to the rectangles last sent
 * by the page. ChromeHandler receives those rectangles as script messages and replaces the earlier
 * set. Two gestures on the layer lead to pressed and dragged, which pick again to leave out points
 * over the buttons and the menu bar.
 */
#include "Quillory/TitleBar.hpp"

#include <string>

#include "Quillory/Menus.hpp"

// The layer is a GtkFixed whose "contains" answers the band's rule; its children (the window buttons
// and the menu bar) are picked before it, and wherever it does not take a click the pick falls
// through to the web view underneath.
struct QlTitleBarLayer {
    // Must stay the first member: GObject treats a pointer to the layer as a pointer to its parent
    // type.
    GtkFixed parent;
};
struct QlTitleBarLayerClass {
    GtkFixedClass parent_class;
};
G_DEFINE_TYPE(QlTitleBarLayer, ql_title_bar_layer, GTK_TYPE_FIXED)

static gboolean ql_title_bar_layer_contains(GtkWidget* widget, double x, double y) {
    // Null until create has stored the overlay on the widget; the layer then takes no clicks.
    auto* overlay = quillory::TitleBarOverlay::of(widget);
    return overlay && overlay->takes(x, y);
}

static void ql_title_bar_layer_class_init(QlTitleBarLayerClass* klass) {
    GTK_WIDGET_CLASS(klass)->contains = ql_title_bar_layer_contains;
}

static void ql_title_bar_layer_init(QlTitleBarLayer*) {}

namespace quillory {

namespace {

constexpr double buttonSize = 14;
constexpr const char* ownerKey = "ql-title-bar";

void addStyle() {
    static bool added = false;
    // The provider applies to the whole display, so one per process is enough, however many
    // overlays are created.
    if (added) return;
    added = true;
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "button.ql-window-button { min-width: 14px; min-height: 14px; padding: 0;"
                                    " margin: 0; border: none; border-radius: 7px; box-shadow: none; }"
                                    "button.ql-close { background: #ff5f57; }"
                                    "button.ql-minimize { background: #febc2e; }"
                                    "button.ql-zoom { background: #28c840; }"
                                    "button.ql-window-button:backdrop { background: #4d4d50; }"
                                    ".ql-title-band popovermenubar { background: none; }",
                                    -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindow* windowOf(GtkWidget* widget) {
    GtkRoot* root = gtk_widget_get_root(widget);
    // Null while the widget is not yet in a window, as during create, so callers have to check.
    return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

}  // namespace

TitleBarOverlay* TitleBarOverlay::create(GtkWidget* menuBar) {
    addStyle();
    auto* overlay = new TitleBarOverlay();
    overlay->widget_ = GTK_WIDGET(g_object_new(ql_title_bar_layer_get_type(), nullptr));
    gtk_widget_add_css_class(overlay->widget_, "ql-title-band");
    // From here the widget owns the overlay and deletes it along with its data. Pointers from
    // create or of are valid only that long and must not be deleted by the caller.
    g_object_set_data_full(G_OBJECT(overlay->widget_), ownerKey, overlay,
                           [](gpointer data) { delete static_cast<TitleBarOverlay*>(data); });
    gtk_widget_set_cursor_from_name(overlay->widget_, "default");

    // Both arrays run in button order, which is also the left-to-right order in
    // placeTrafficLights. The names are actions GtkWindow itself provides, looked up through the
    // button's ancestors, so the buttons need no click handlers.
    const char* actions[] = {"window.close", "window.minimize", "window.toggle-maximized"};
    const char* classes[] = {"ql-close", "ql-minimize", "ql-zoom"};
    for (int i = 0; i < 3; ++i) {
        GtkWidget* button = gtk_button_new();
        gtk_widget_add_css_class(button, "ql-window-button");
        gtk_widget_add_css_class(button, classes[i]);
        gtk_widget_set_size_request(button, int(buttonSize), int(buttonSize));
        // Keeps a click on a window button from moving the keyboard focus away from the page.
        gtk_widget_set_focusable(button, FALSE);
        gtk_actionable_set_action_name(GTK_ACTIONABLE(button), actions[i]);
        // A provisional position; placeTrafficLights moves the buttons at the end of create.
        gtk_fixed_put(GTK_FIXED(overlay->widget_), button, 0, 0);
        overlay->buttons_[i] = button;
    }
    if (menuBar) {
        overlay->menuBar_ = menuBar;
        int height = 0;
        // Asks for the natural height with no width limit (-1). A menu bar 28 high is then placed
        // at y = (48 - 28) / 2 = 10.
        gtk_widget_measure(menuBar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &height, nullptr, nullptr);
        gtk_fixed_put(GTK_FIXED(overlay->widget_), menuBar, menuBarX, trafficLightY(titleBandHeight, height));
    }

    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick*, int count, double x, double y, gpointer data) {
                         static_cast<TitleBarOverlay*>(data)->pressed(count, x, y);
                     }),
                     overlay);
    gtk_widget_add_controller(overlay->widget_, GTK_EVENT_CONTROLLER(click));

    GtkGesture* drag = gtk_gesture_drag_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
    // Each drag starts with the flag cleared; otherwise the first window move would make dragged
    // ignore every later one.
    g_signal_connect(drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag*, double, double, gpointer data) {
                         static_cast<TitleBarOverlay*>(data)->moving_ = false;
                     }),
                     overlay);
    g_signal_connect(drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag* gesture, double dx, double dy, gpointer data) {
                         static_cast<TitleBarOverlay*>(data)->dragged(gesture, dx, dy);
                     }),
                     overlay);
    gtk_widget_add_controller(overlay->widget_, GTK_EVENT_CONTROLLER(drag));

    // Gives x = 17, 40 and 63 with y = 17. The last button ends at 63 + 14 = 77, clear of the menu
    // bar at 94.
    overlay->placeTrafficLights(titleBandHeight, 17, 23);
    return overlay;
}

TitleBarOverlay* TitleBarOverlay::of(GtkWidget* widget) {
    return static_cast<TitleBarOverlay*>(g_object_get_data(G_OBJECT(widget), ownerKey));
}

bool TitleBarOverlay::takes(double x, double y) const {
    // Before the first layout the width and height are 0, so no point is inside and nothing is
    // taken.
    return titleBandTakes(x, y, gtk_widget_get_width(widget_), gtk_widget_get_height(widget_), interactive_);
}

void TitleBarOverlay::placeTrafficLights(double barHeight, double left, double spacing) {
    GtkWindow* window = windowOf(widget_);
    // The state is read only at this moment, so entering or leaving full screen needs another
    // call. Without a window the layer counts as not full screen.
    bool fullscreen = window && gtk_window_is_fullscreen(window);
    for (int i = 0; i < 3; ++i) {
        // Full screen has no window buttons.
        gtk_widget_set_visible(buttons_[i], !fullscreen);
        if (fullscreen) continue;
        gtk_fixed_move(GTK_FIXED(widget_), buttons_[i], trafficLightX(i, left, spacing),
                       trafficLightY(barHeight, buttonSize));
    }
}

void TitleBarOverlay::pressed(int count, double x, double y) {
    // Only clicks the layer itself took; the buttons and the menu bar handle their own.
    if (gtk_widget_pick(widget_, x, y, GTK_PICK_DEFAULT) != widget_) return;
    GtkWindow* window = windowOf(widget_);
    // GTK counts presses in a row, so the action runs on the second one and a third does not
    // repeat it.
    if (!window || count != 2) return;
    char* setting = nullptr;
    g_object_get(gtk_widget_get_settings(widget_), "gtk-titlebar-double-click", &setting, nullptr);
    DoubleClickAction action = doubleClickAction(setting ? std::optional<std::string>(setting) : std::nullopt);
    // g_object_get returned a copy that belongs to the caller; the action has already been worked
    // out from it.
    g_free(setting);
    switch (action) {
    case DoubleClickAction::minimize: gtk_window_minimize(window); break;
    case DoubleClickAction::none: break;
    case DoubleClickAction::zoom:
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        break;
    }
}

void TitleBarOverlay::dragged(GtkGestureDrag* drag, double dx, double dy) {
    // One drag starts at most one window move; later updates of the same drag stop here.
    if (moving_) return;
    double startX = 0, startY = 0;
    gtk_gesture_drag_get_start_point(drag, &startX, &startY);
    // Tests where the drag began, not where the pointer is now, so a press on a window button
    // pulled across the band does not move the window.
    if (gtk_widget_pick(widget_, startX, startY, GTK_PICK_DEFAULT) != widget_) return;
    // Like a title bar: the window moves once the pointer has really moved, so double-clicks stay clicks.
    if (!gtk_drag_check_threshold(widget_, 0, 0, int(dx), int(dy))) return;
    GtkNative* native = gtk_widget_get_native(widget_);
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
    double nativeX = 0, nativeY = 0, offsetX = 0, offsetY = 0;
    // The move needs surface coordinates: first from the layer to the native widget, then by that
    // widget's offset within its surface. A start at (200, 10) with an offset of (12, 12) becomes
    // (212, 22), if the layer fills the native widget.
    gtk_widget_translate_coordinates(widget_, GTK_WIDGET(native), startX, startY, &nativeX, &nativeY);
    gtk_native_get_surface_transform(native, &offsetX, &offsetY);
    moving_ = true;
    GtkEventController* controller = GTK_EVENT_CONTROLLER(drag);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gtk_gesture_get_device(GTK_GESTURE(drag)),
                            int(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(drag))), nativeX + offsetX,
                            nativeY + offsetY, gtk_event_controller_get_current_event_time(controller));
    // The window system now has the pointer, so the gesture may not see the release; resetting
    // lets the next press start a new drag. It comes last because the device, button and time
    // above are read from the live gesture.
    gtk_event_controller_reset(controller);
}

void ChromeHandler::receive(TitleBarOverlay* overlay, const nlohmann::json& message) {
    auto rects = parseChromeRects(message);
    // A malformed message leaves the earlier rectangles in place, whereas an empty list is valid
    // and clears them.
    if (!rects || !overlay) return;
    overlay->setInteractive(std::move(*rects));
}

void ChromeHandler::attach(WebKitUserContentManager* content, TitleBarOverlay* overlay) {
    webkit_user_content_manager_register_script_message_handler(content, "qlchrome", nullptr);
    // The content manager can outlive the layer, so the handler holds a weak reference to the
    // widget instead of the overlay pointer. It sits on the heap because a GWeakRef must keep its
    // address.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, overlay->widget());
    g_signal_connect_data(
        content, "script-message-received::qlchrome",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
            // Yields a strong reference, or null once the widget is gone, so the overlay stays
            // alive while the message is applied.
            g_autoptr(GtkWidget) widget = static_cast<GtkWidget*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
            if (!widget) return;
            if (auto message = jsonOf(value)) ChromeHandler::receive(TitleBarOverlay::of(widget), *message);
        }),
        weak,
        [](gpointer data, GClosure*) {
            // Runs when the signal connection ends, and is the one place where the weak reference
            // is released.
            g_weak_ref_clear(static_cast<GWeakRef*>(data));
            delete static_cast<GWeakRef*>(data);
        },
        GConnectFlags(0));
}

}  // namespace quillory
