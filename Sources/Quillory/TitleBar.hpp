// The window's title band: the page draws it, and a transparent layer over the web view makes it
// behave like a title bar. The layer takes clicks only in the top 48 pixels outside the rectangles
// where the page has controls of its own, and turns them into window moves and the desktop's
// double-click action; it also holds the window buttons and the menu bar.
#pragma once

#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "Quillory/TitleBand.hpp"

namespace quillory {

class TitleBarOverlay {
public:
    // A new layer, owned by its widget (it goes when the widget is destroyed). `menuBar` (optional)
    // is placed in the band after the window buttons.
    static TitleBarOverlay* create(GtkWidget* menuBar);
    static TitleBarOverlay* of(GtkWidget* widget);

    GtkWidget* widget() const { return widget_; }
    const std::vector<BandRect>& interactive() const { return interactive_; }
    void setInteractive(std::vector<BandRect> rects) { interactive_ = std::move(rects); }

    // Whether the layer takes a click at (x, y) in its own (top-left) coordinates.
    bool takes(double x, double y) const;

    // Places the close, minimise and zoom buttons in a bar of the given height; nothing in full screen.
    void placeTrafficLights(double barHeight, double left, double spacing);

    // The x where the menu bar starts, right of the window buttons.
    static constexpr double menuBarX = 94;

private:
    TitleBarOverlay() = default;
    void pressed(int count, double x, double y);
    void dragged(GtkGestureDrag* drag, double dx, double dy);

    GtkWidget* widget_ = nullptr;
    GtkWidget* buttons_[3] = {};
    GtkWidget* menuBar_ = nullptr;
    std::vector<BandRect> interactive_;
    bool moving_ = false;
};

// Takes the page's title-band rectangles from the script message handler "qlchrome".
class ChromeHandler {
public:
    // Registers "qlchrome" with the content manager; the handler lives as long as the overlay.
    static void attach(WebKitUserContentManager* content, TitleBarOverlay* overlay);
    // One message: applied when it has the right shape, else ignored.
    static void receive(TitleBarOverlay* overlay, const nlohmann::json& message);
};

}  // namespace quillory
