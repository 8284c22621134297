// The title band's place in the window: the page reaches under where the title bar would be, and a
// layer over the web view holds the window buttons and the menu bar and moves the window.
#include "Quillory/AppDelegate.hpp"
#include "Quillory/Menus.hpp"
#include "Quillory/TitleBar.hpp"

namespace quillory {

void AppDelegate::attachTitleBar(WebKitUserContentManager* content) {
    MenuController* menus = menuControllerOf(app_);
    TitleBarOverlay* overlay = TitleBarOverlay::create(menus ? menus->makeMenuBar() : nullptr);
    GtkWidget* layer = g_object_ref_sink(overlay->widget());
    ChromeHandler::attach(content, overlay);

    // The window is made next: it gets no title bar of its own, and the menu bar shows in the band.
    g_signal_connect_data(app_, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* window, gpointer data) {
                              GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
                              gtk_widget_set_visible(none, FALSE);
                              gtk_window_set_titlebar(window, none);
                              if (GTK_IS_APPLICATION_WINDOW(window))
                                  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
                              g_signal_connect_swapped(window, "notify::fullscreened",
                                                       G_CALLBACK(+[](GtkWidget* layer) {
                                                           TitleBarOverlay::of(layer)->placeTrafficLights(titleBandHeight, 17, 23);
                                                       }),
                                                       data);
                          }),
                          layer, nullptr, GConnectFlags(0));
    // The layer lies over the web view, in the same container.
    g_signal_connect_data(web_, "notify::parent", G_CALLBACK(+[](GtkWidget* web, GParamSpec*, gpointer data) {
                              auto* layer = static_cast<GtkWidget*>(data);
                              GtkWidget* parent = gtk_widget_get_parent(web);
                              if (GTK_IS_OVERLAY(parent) && !gtk_widget_get_parent(layer)) {
                                  gtk_overlay_add_overlay(GTK_OVERLAY(parent), layer);
                              }
                          }),
                          layer, [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
}

}  // namespace quillory
