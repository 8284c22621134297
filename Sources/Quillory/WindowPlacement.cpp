/*
 * Reads and sets the window's position by talking to the X server directly. Both directions first
 * look up the X window behind the GTK one and stop quietly when there is none, so callers need no
 * check for the display type. Placing also compares the wanted point with the current monitor
 * rectangles and falls back to centring.
 */
#include "Quillory/WindowPlacement.hpp"

#include <algorithm>

#include <gdk/x11/gdkx.h>

namespace quillory {

namespace {

// The X window behind a realized GTK window on an X11 display, or 0.
Window xWindow(GtkWindow* window, Display** display) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    // The display is written only on success, so callers must test the returned id before using
    // it.
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return 0;
    *display = GDK_SURFACE_XDISPLAY(surface);
    return gdk_x11_surface_get_xid(surface);
}

}  // namespace

std::vector<GdkRectangle> monitorAreas(GdkDisplay* display) {
    std::vector<GdkRectangle> areas;
    if (!display) return areas;
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
        // The list hands out a new reference for each item, which the autoptr releases every
        // round.
        g_autoptr(GdkMonitor) monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        areas.push_back(area);
    }
    return areas;
}

std::optional<ScreenPoint> windowOrigin(GtkWindow* window) {
    Display* display = nullptr;
    Window xid = xWindow(window, &display);
    if (!xid) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // Translates the window's own 0, 0 to the root window, because its plain X position would be
    // relative to a parent, often the window manager's frame.
    if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
    return ScreenPoint{x, y};
}

void placeWindow(GtkWindow* window, std::optional<ScreenPoint> origin) {
    Display* display = nullptr;
    Window xid = xWindow(window, &display);
    if (!xid) return;
    const std::vector<GdkRectangle> areas = monitorAreas(gtk_widget_get_display(GTK_WIDGET(window)));
    // A saved place on a screen that is no longer there is forgotten.
    if (origin && std::none_of(areas.begin(), areas.end(), [&](const GdkRectangle& r) {
            // The right and bottom edges are excluded: a monitor at 0 that is 1920 wide holds 0 to
            // 1919, and 1920 belongs to its neighbour.
            return origin->first >= r.x && origin->first < r.x + r.width && origin->second >= r.y &&
                   origin->second < r.y + r.height;
        }))
        origin.reset();
    if (!origin) {
        if (areas.empty()) return;
        const GdkRectangle& r = areas.front();
        int width = 0, height = 0;
        gtk_window_get_default_size(window, &width, &height);
        origin = ScreenPoint{r.x + std::max(0, (r.width - width) / 2), r.y + std::max(0, (r.height - height) / 2)};
    }
    XMoveWindow(display, xid, origin->first, origin->second);
    // Xlib buffers requests, so without the flush the move could wait until something else is
    // sent.
    XFlush(display);
}

}  // namespace quillory
