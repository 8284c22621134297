// The native services the backend asks of the shell: open and save panels, the browser and the file
// manager. The backend calls them from its request and job threads; the work runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillory {

// How a panel is set up for a kind of pick or a format of export.
struct PanelSetup {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title;        // the panel's message line
    std::string acceptLabel;  // empty: the panel's own
    std::vector<std::string> mimeTypes;  // empty: anything the action allows
    std::vector<std::string> suffixes;   // extra file name endings, for files whose type is not detected
    bool createFolders = false;
};

PanelSetup pickSetup(const std::string& kind);
PanelSetup exportSetup(const std::string& format);

class Panels {
public:
    // `window` answers the main window (or none); `refreshMenus` asks the page for its command state.
    Panels(std::function<GtkWindow*()> window, std::function<void()> refreshMenus)
        : window_(std::move(window)), refreshMenus_(std::move(refreshMenus)) {}

    std::optional<std::string> pick(const std::string& kind, const std::optional<std::string>& startIn);
    std::optional<std::string> exportDestination(const std::string& name, const std::string& format);
    bool openBrowser(const std::string& url);
    void reveal(const std::string& path);

    // True while a panel of pick or exportDestination is on screen; panels asked for by two request
    // threads may be up at once, so this counts them. Main thread only.
    bool open() const { return open_ > 0; }

private:
    void showPanel(const PanelSetup& setup, const std::optional<std::string>& startIn, const std::string& name,
                   std::function<void(std::optional<std::string>)> done);

    std::function<GtkWindow*()> window_;
    std::function<void()> refreshMenus_;
    int open_ = 0;
};

// Makes this program the handler of "quillory" links; whether that worked.
bool claimQuilloryScheme();

}  // namespace quillory
