// Modal alerts that answer synchronously, as the quit guard and start-up need: the dialog runs in
// a nested main loop until the user answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillory {

struct Alert {
    std::string message;
    std::string detail;                 // informative text; may be empty
    std::vector<std::string> buttons;   // first is the default; empty means one "OK"
    // Asked a few times a second while the dialog is up; once true the question no longer applies,
    // the dialog closes by itself and runAlert answers kAlertWithdrawn.
    std::function<bool()> withdrawnWhen;
};

inline constexpr int kAlertWithdrawn = -1;

// The index of the chosen button (0 when the dialog was closed otherwise). parent may be null.
int runAlert(GtkWindow* parent, const Alert& alert);

// Tests answer alerts themselves; while set, runAlert shows nothing and returns its answer.
void setAlertResponder(std::function<int(const Alert&)> responder);

}  // namespace quillory
