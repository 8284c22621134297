// The framework's own dialogs: one small GTK window at a time, never modal, so the application
// keeps working while an update is offered or downloads.
#include <gtk/gtk.h>

#include <cmath>

#include "QLUpdate/Updater.hpp"

namespace qlupdate {

using json = nlohmann::json;

namespace {

// One button of a dialog. The widget belongs to the window and is gone once the window is
// destroyed.
struct Button {
    std::string label;
    std::function<void()> action;
    GtkWidget* widget = nullptr;
};

// The dialog on screen. Each reply is given once: by a button, or by closing the window
// (`onClose`), never both.
struct Dialog {
    GtkWindow* window = nullptr;
    // Null unless the dialog shows progress.
    GtkProgressBar* bar = nullptr;
    // Null when the dialog has neither a detail text nor progress.
    GtkLabel* detailLabel = nullptr;
    std::string title, message, detail;
    std::vector<Button> buttons;
    std::function<void()> onClose;
};

// The one slot for the dialog on screen, null when there is none. GTK calls belong on the main
// thread, so the slot has no lock.
Dialog*& current() {
    static Dialog* dialog = nullptr;
    return dialog;
}

// Empties the slot first and calls onClose last, after the window and the Dialog are gone, so
// onClose may open the next dialog. With reply false the callback is dropped uncalled.
void closeCurrent(bool reply) {
    Dialog* dialog = current();
    if (!dialog) return;
    current() = nullptr;
    auto onClose = std::move(dialog->onClose);
    gtk_window_destroy(dialog->window);
    delete dialog;
    if (reply && onClose) onClose();
}

void choose(std::size_t index) {
    Dialog* dialog = current();
    if (!dialog || index >= dialog->buttons.size()) return;
    // Copied, because closeCurrent deletes the dialog and its buttons. The action runs when
    // nothing is on screen any more, so it can show the next dialog, as "Install" does with the
    // download.
    auto action = dialog->buttons[index].action;
    dialog->onClose = nullptr;
    closeCurrent(false);
    if (action) action();
}

// Builds and presents a dialog in place of the current one. The replaced dialog gets no reply, so
// a caller must not count on hearing from it.
void show(const std::string& title, const std::string& message, const std::string& detail, std::vector<Button> buttons,
          std::function<void()> onClose, const std::optional<std::string>& notes = std::nullopt, bool progress = false) {
    closeCurrent(false);
    auto* dialog = new Dialog{nullptr, nullptr, nullptr, title, message, detail, std::move(buttons), std::move(onClose)};
    GtkWidget* window = gtk_window_new();
    dialog->window = GTK_WINDOW(window);
    gtk_window_set_title(dialog->window, title.c_str());
    // Only release notes gain from more room.
    gtk_window_set_resizable(dialog->window, notes.has_value());
    if (auto* app = GTK_APPLICATION(g_application_get_default())) {
        gtk_window_set_application(dialog->window, app);
        // The new window has just joined the application and may itself count as the active one;
        // it must not become its own parent.
        if (GtkWindow* parent = gtk_application_get_active_window(app); parent && parent != dialog->window)
            gtk_window_set_transient_for(dialog->window, parent);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    gtk_widget_set_size_request(box, 420, -1);
    GtkWidget* heading = gtk_label_new(nullptr);
    // Escaping keeps a name with & or < from being read as markup.
    g_autofree char* markup = g_markup_printf_escaped("<b>%s</b>", message.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_label_set_wrap(GTK_LABEL(heading), TRUE);
    gtk_box_append(GTK_BOX(box), heading);
    // A progress dialog gets the label even without text, since showDownloadProgress writes the
    // figures into it.
    if (!detail.empty() || progress) {
        GtkWidget* text = gtk_label_new(detail.c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_label_set_wrap(GTK_LABEL(text), TRUE);
        gtk_box_append(GTK_BOX(box), text);
        dialog->detailLabel = GTK_LABEL(text);
    }
    if (notes) {
        // Release notes are plain text: nothing in them runs or loads.
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes->c_str(), int(notes->size()));
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
        gtk_widget_set_size_request(scroller, -1, 200);
        gtk_widget_set_vexpand(scroller, TRUE);
        gtk_box_append(GTK_BOX(box), scroller);
    }
    if (progress) {
        GtkWidget* bar = gtk_progress_bar_new();
        dialog->bar = GTK_PROGRESS_BAR(bar);
        gtk_box_append(GTK_BOX(box), bar);
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    for (std::size_t i = 0; i < dialog->buttons.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(dialog->buttons[i].label.c_str());
        // The index is stored in the pointer itself. Index 0 becomes a null pointer, which reads
        // back as 0.
        g_object_set_data(G_OBJECT(button), "qlu-index", GSIZE_TO_POINTER(i));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* self, gpointer) {
                             choose(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(self), "qlu-index")));
                         }),
                         nullptr);
        gtk_box_append(GTK_BOX(row), button);
        dialog->buttons[i].widget = button;
        // The last button becomes the default, the one Enter presses, so the order of the list
        // matters: in the update offer it is "Install", not "Skip This Version".
        if (i + 1 == dialog->buttons.size()) gtk_window_set_default_widget(dialog->window, button);
    }
    gtk_box_append(GTK_BOX(box), row);
    gtk_window_set_child(dialog->window, box);
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow* self, gpointer) -> gboolean {
                         // A window that is no longer the current dialog must not answer for the
                         // one that replaced it.
                         if (current() && current()->window == self) closeCurrent(true);
                         return TRUE;   // destroyed by closeCurrent
                     }),
                     nullptr);
    current() = dialog;
    gtk_window_present(dialog->window);
}

std::string sizeText(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", std::round(double(bytes) / 1e5) / 10.0);
    // The C library's locale may write a decimal comma; the figure is shown, never parsed.
    return text;
}

// Puts the updater's questions and news into dialogs. It keeps only the name and version; the
// dialog itself lives in the shared slot, so each show method replaces what the one before it put
// up.
class StandardUserDriver : public UserDriver {
public:
    StandardUserDriver(std::string appName, std::string version) : app_(std::move(appName)), version_(std::move(version)) {}

    void showUpdateFound(const Item& item, const std::optional<std::string>& notes,
                         std::function<void(UpdateChoice)> reply) override {
        // Three buttons and the close handler need the same reply, so they share one function
        // object; whichever comes first uses it.
        auto shared = std::make_shared<std::function<void(UpdateChoice)>>(std::move(reply));
        std::string detail = app_ + " " + item.displayVersion + " is available";
        detail += version_.empty() ? "." : " (you have " + version_ + ").";
        detail += " Would you like to install it now?";
        show("Software Update", "A new version of " + app_ + " is available.", detail,
             {{"Skip This Version", [shared] { (*shared)(UpdateChoice::skip); }, nullptr},
              {"Remind Me Later", [shared] { (*shared)(UpdateChoice::remindLater); }, nullptr},
              {"Install", [shared] { (*shared)(UpdateChoice::install); }, nullptr}},
             [shared] { (*shared)(UpdateChoice::remindLater); }, notes);
    }

    void showUpToDate(std::function<void()> acknowledged) override {
        std::string detail = app_ + (version_.empty() ? "" : " " + version_) + " is the newest version available.";
        show("Software Update", "You’re up to date.", detail, {{"OK", acknowledged, nullptr}}, acknowledged);
    }

    void showDownloadStarted(std::function<void()> cancel) override {
        // The blank detail holds the line until the first figures arrive. Closing the window
        // cancels the download, just as the button does.
        show("Software Update", "Downloading the update…", " ", {{"Cancel", cancel, nullptr}}, cancel, std::nullopt, true);
    }

    void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override {
        Dialog* dialog = current();
        // A report may arrive after the dialog was closed or replaced by one without a bar.
        if (!dialog || !dialog->bar) return;
        // An expected size of 0 means the total is unknown, so the bar only pulses. Otherwise
        // 5,000,000 of 20,000,000 bytes fill a quarter of it, and the fraction stops at 1 if more
        // arrives than announced.
        if (expected > 0) {
            gtk_progress_bar_set_fraction(dialog->bar, std::min(1.0, double(received) / double(expected)));
            dialog->detail = sizeText(received) + " of " + sizeText(expected);
        } else {
            gtk_progress_bar_pulse(dialog->bar);
            // The stored text is updated along with the label, because currentDialog reads the
            // stored one.
            dialog->detail = sizeText(received);
        }
        if (dialog->detailLabel) gtk_label_set_text(dialog->detailLabel, dialog->detail.c_str());
    }

    void showReadyToInstall(const Item& item, std::function<void(bool)> reply) override {
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(reply));
        show("Software Update", "Ready to install.",
             app_ + " " + item.displayVersion + " is downloaded and verified. " + app_ +
                 " will quit, keeping your work, and open again with the new version.",
             {{"Install and Relaunch", [shared] { (*shared)(true); }, nullptr}}, [shared] { (*shared)(false); });
    }

    void showError(const Error& error, std::function<void()> acknowledged) override {
        show("Software Update", "The update could not be completed.", error.message, {{"OK", acknowledged, nullptr}}, acknowledged);
    }

    // Closes without a reply: the updater itself ends the step, so there is nobody to answer.
    void dismiss() override { closeCurrent(false); }

private:
    std::string app_, version_;
};

}  // namespace

std::shared_ptr<UserDriver> makeStandardUserDriver(const std::string& appName, const std::string& ourVersion) {
    return std::make_shared<StandardUserDriver>(appName, ourVersion);
}

// Describes the dialog from the stored texts, not from the widgets, or returns nothing when none
// is on screen.
std::optional<json> currentDialog() {
    Dialog* dialog = current();
    if (!dialog) return std::nullopt;
    json buttons = json::array();
    for (const auto& button : dialog->buttons) buttons.push_back(button.label);
    return json{{"title", dialog->title}, {"message", dialog->message}, {"detail", dialog->detail}, {"buttons", buttons}};
}

// Presses the first button with exactly this label, and returns false if there is no dialog or no
// such button.
bool pressDialogButton(const std::string& label) {
    Dialog* dialog = current();
    if (!dialog) return false;
    for (const auto& button : dialog->buttons) {
        if (button.label == label && button.widget) {
            // Through the button itself, as a click would.
            g_signal_emit_by_name(button.widget, "clicked");
            // Returns at once: the click has deleted the dialog and with it the list this loop
            // walks through.
            return true;
        }
    }
    return false;
}

}  // namespace qlupdate
