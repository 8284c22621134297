// Hops to the GLib main loop (the main thread), where every GTK and WebKit object lives.
#pragma once

#include <functional>
#include <utility>

#include <glib.h>

namespace quillory {

// Runs work on the main thread: at once when called there, else queued without waiting.
inline void onMain(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillory
