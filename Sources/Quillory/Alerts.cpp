/*
 * Shows a modal question and blocks its caller in a nested main loop until a button, a closed
 * window or the withdrawal check ends it. Timers and other events of the default main context keep
 * running meanwhile, so a caller's state may have changed by the time the answer arrives. A
 * responder, when set, replaces the dialog entirely.
 */
#include "Quillory/Alerts.hpp"

#include <mutex>

namespace quillory {

namespace {

// A function-local static is built on first use, so it does not depend on the initialization order
// of other files.
std::function<int(const Alert&)>& responder() {
    static std::function<int(const Alert&)> value;
    return value;
}

// Lives on the stack of runAlert and is shared with the callbacks by pointer, which holds because
// the dialog and the timer are gone before runAlert returns.
struct Run {
    GMainLoop* loop;
    int response = GTK_RESPONSE_DELETE_EVENT;
    const std::function<bool()>* withdrawnWhen = nullptr;
    bool withdrawn = false;
};

}  // namespace

void setAlertResponder(std::function<int(const Alert&)> value) { responder() = std::move(value); }

int runAlert(GtkWindow* parent, const Alert& alert) {
    if (responder()) return responder()(alert);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.detail.c_str());
    // Window lists (and anyone looking for the alert) see its message as the title.
    gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
    std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    // The response id is the button's index, so it can be returned directly. GTK's own responses
    // are negative and cannot collide with it.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // Closing the window only hides it, so that it is destroyed once, below.
    gtk_window_set_hide_on_close(GTK_WINDOW(dialog), TRUE);
    if (!parent) {
        if (auto* app = GTK_APPLICATION(g_application_get_default())) gtk_window_set_application(GTK_WINDOW(dialog), app);
    }

    Run run{g_main_loop_new(nullptr, FALSE)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* r = static_cast<Run*>(data);
                         r->response = response;
                         g_main_loop_quit(r->loop);
                     }),
                     &run);
    guint watch = 0;
    if (alert.withdrawnWhen) {
        run.withdrawnWhen = &alert.withdrawnWhen;
        watch = g_timeout_add(200, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                                  auto* r = static_cast<Run*>(data);
                                  if (!(*r->withdrawnWhen)()) return G_SOURCE_CONTINUE;
                                  r->withdrawn = true;
                                  g_main_loop_quit(r->loop);
                                  return G_SOURCE_CONTINUE;   // removed below, once
                              }),
                              &run);
    }
    gtk_window_present(GTK_WINDOW(dialog));
    g_main_loop_run(run.loop);
    // The timer callback keeps its source alive even after quitting the loop, so the id is still
    // valid here and is removed exactly once.
    if (watch) g_source_remove(watch);
    g_main_loop_unref(run.loop);
    gtk_window_destroy(GTK_WINDOW(dialog));
    if (run.withdrawn) return kAlertWithdrawn;
    // With two buttons, response 1 returns 1, while closing the window gives a negative response
    // and returns 0, the default button.
    return run.response >= 0 && run.response < int(buttons.size()) ? run.response : 0;
}

}  // namespace quillory
