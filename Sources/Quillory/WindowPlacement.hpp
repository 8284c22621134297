// Where the main window stands on the screen. Only X11 lets a program place its windows; elsewhere
// these do nothing and answer nothing, and the desktop places the window.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace quillory {

using ScreenPoint = std::pair<int, int>;

// The screen rectangles of the display's monitors, in their order.
std::vector<GdkRectangle> monitorAreas(GdkDisplay* display);

// The top-left corner of the window's content on the screen, once it is realized.
std::optional<ScreenPoint> windowOrigin(GtkWindow* window);

// Moves a realized window's content to origin; without one, or when no monitor holds it, centres
// the window's default size on the first monitor.
void placeWindow(GtkWindow* window, std::optional<ScreenPoint> origin);

}  // namespace quillory
