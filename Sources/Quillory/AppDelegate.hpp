// The one object that owns the application's native side: start-up, the quit and close guards,
// and (in the window's code) the main window with its web view.
#pragma once

namespace quillory {

// Creates the application and its delegate, runs the main loop, and ends the process; the exit status.
int runApplication(int argc, char** argv);

}  // namespace quillory
