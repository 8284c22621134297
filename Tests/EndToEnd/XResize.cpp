// A user's resize of a program's window on an X display, for the end-to-end tests.
#include <string>

#include <X11/Xlib.h>

// Resizes the top-level window with this title on the display, as a user dragging its edge would.
bool resizeWindow(const std::string& display, const std::string& title, int width, int height) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    bool done = false;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !done; ++i) {
            char* name = nullptr;
            if (XFetchName(x, children[i], &name) && name) {
                if (title == name) {
                    XResizeWindow(x, children[i], unsigned(width), unsigned(height));
                    XSync(x, False);
                    done = true;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(x);
    return done;
}
