// Sheets on the main window that do not block: a modal dialog whose answer arrives later, on the
// main loop, so the update transaction can report while it runs. A sheet asked for while another
// shows waits behind it.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillory {

struct Sheet {
    std::string title;
    std::string detail;                 // informative text
    std::vector<std::string> buttons;   // first is the default
    // The index of the chosen button; the first when the sheet was closed otherwise.
    std::function<void(int)> chosen;
};

class SheetPresenter {
public:
    SheetPresenter() = default;
    ~SheetPresenter();
    SheetPresenter(const SheetPresenter&) = delete;
    SheetPresenter& operator=(const SheetPresenter&) = delete;

    // Shows the sheet on parent now, or once the sheets before it are answered.
    void show(GtkWindow* parent, Sheet sheet);
    // The sheet on screen, if any.
    const Sheet* showing() const { return queue_.empty() ? nullptr : &queue_.front(); }
    // Chooses a button of the sheet on screen by its title; whether there was one to choose.
    bool press(const std::string& button);

private:
    void present();
    void answer(int index);
    void close();

    std::deque<Sheet> queue_;
    GtkWindow* parent_ = nullptr;
    GtkWidget* dialog_ = nullptr;
};

}  // namespace quillory
