/*
 * Keeps a queue of sheets and shows the front one as a modal GTK dialog. The front stays queued
 * while it is on screen, so showing and press read it from there. A response, from a click or from
 * press, ends in answer, which removes the sheet, closes its dialog, presents the next and then
 * runs the callback.
 */
#include "Quillory/Sheets.hpp"

#include <algorithm>

namespace quillory {

SheetPresenter::~SheetPresenter() { close(); }

void SheetPresenter::close() {
    if (!dialog_) return;
    GtkWidget* dialog = dialog_;
    // Removed before the destroy because GObject holds the address of dialog_ and would write null
    // there, even over a dialog presented since.
    g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_));
    dialog_ = nullptr;
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void SheetPresenter::show(GtkWindow* parent, Sheet sheet) {
    queue_.push_back(std::move(sheet));
    parent_ = parent;
    if (!dialog_) present();
}

void SheetPresenter::present() {
    if (queue_.empty()) return;
    const Sheet& sheet = queue_.front();
    dialog_ = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL,
                                     GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", sheet.title.c_str());
    if (!sheet.detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", sheet.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog_), sheet.title.c_str());
    for (std::size_t i = 0; i < sheet.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog_), sheet.buttons[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_), 0);
    // Whoever destroys the dialog (the window going away included), the pointer follows.
    g_object_add_weak_pointer(G_OBJECT(dialog_), reinterpret_cast<gpointer*>(&dialog_));
    g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer self) {
                         static_cast<SheetPresenter*>(self)->answer(response);
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(dialog_));
}

bool SheetPresenter::press(const std::string& button) {
    const Sheet* sheet = showing();
    if (!sheet || !dialog_) return false;
    auto it = std::find(sheet->buttons.begin(), sheet->buttons.end(), button);
    if (it == sheet->buttons.end()) return false;
    // The response signal runs answer before this call returns, and answer pops the queue, so
    // neither sheet nor it may be used afterwards.
    gtk_dialog_response(GTK_DIALOG(dialog_), int(it - sheet->buttons.begin()));
    return true;
}

void SheetPresenter::answer(int response) {
    if (queue_.empty()) return;
    Sheet sheet = std::move(queue_.front());
    queue_.pop_front();
    close();
    // Closing the window sends a negative response, which becomes 0; with two buttons, 1 stays 1.
    int index = response >= 0 && response < int(sheet.buttons.size()) ? response : 0;
    // The next sheet first: the choice may itself ask for one.
    present();
    if (sheet.chosen) sheet.chosen(index);
}

}  // namespace quillory
