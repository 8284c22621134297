/*
 * Shows native file panels and hands work to the desktop on behalf of threads that wait for the
 * answer. pick() and exportDestination() choose a PanelSetup and pass showPanel() to awaitMain(),
 * which runs it on the main thread and holds the caller until the response handler answers.
 * openBrowser() waits in the same way, while reveal() hands its work to the main thread without
 * waiting for a result. The count of open panels changes before the menus are refreshed, because
 * the refresh reads it.
 */
#include "Quillory/Panels.hpp"

#include <unistd.h>

#include <future>
#include <memory>

#include "QLCore/Support/Path.hpp"
#include "Quillory/MainThread.hpp"

namespace quillory {

namespace {

// True for the thread that owns the default main context, which is the one running the main loop.
bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `start` on the main thread, which calls the answer function once the user has answered, and
// waits for that answer. On the main thread it waits in a nested loop, so the panel stays usable.
template <typename T>
T awaitMain(const std::function<void(std::function<void(T)>)>& start) {
    if (onMainThread()) {
        std::optional<T> answer;
        g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
        start([&](T value) {
            answer = std::move(value);
            g_main_loop_quit(loop);
        });
        // If start answered at once, the quit came before the loop ran and is lost, so running the
        // loop now would never end.
        if (!answer) g_main_loop_run(loop);
        return std::move(*answer);
    }
    // std::function needs copyable callables and a promise can only be moved, so it is shared. It
    // takes one answer: a second set_value would throw.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    onMain([start, promise] { start([promise](T value) { promise->set_value(std::move(value)); }); });
    return future.get();
}

std::string executablePath() {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty string.
    ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return size > 0 ? std::string(buffer, std::size_t(size)) : std::string();
}

void openFolderOf(const std::string& path) {
    std::string folder = qlcore::path::deletingLastComponent(qlcore::path::absolute(path));
    g_autofree char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
}

}  // namespace

// An unknown kind falls through to the photo panel. Kinds other than folder keep the default open
// action.
PanelSetup pickSetup(const std::string& kind) {
    PanelSetup setup;
    if (kind == "folder") {
        setup.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        setup.title = "Choose where Quillory saves mockups";
        setup.acceptLabel = "Save here";
        setup.createFolders = true;
    } else if (kind == "fit") {
        setup.title = "Choose a .fit.json saved beside a photo";
        setup.mimeTypes = {"application/json"};
        setup.suffixes = {"json"};
    } else if (kind == "screenshot") {
        setup.title = "Choose the screen: a screenshot or a recording";
        setup.mimeTypes = {"image/*", "video/*"};
    } else {
        setup.title = "Choose the photo of the device";
        setup.mimeTypes = {"image/*"};
    }
    return setup;
}

// An unknown format falls through to MP4.
PanelSetup exportSetup(const std::string& format) {
    PanelSetup setup;
    setup.action = GTK_FILE_CHOOSER_ACTION_SAVE;
    setup.title = "Export";
    setup.createFolders = true;
    if (format == "jpeg") {
        setup.mimeTypes = {"image/jpeg"};
    } else if (format == "png") {
        setup.mimeTypes = {"image/png"};
    } else if (format == "prores") {
        setup.mimeTypes = {"video/quicktime"};
    } else {
        setup.mimeTypes = {"video/mp4"};
    }
    return setup;
}

// Main thread only. Returns once the panel is shown; done is called later from the response
// handler, with nothing when the user cancels.
void Panels::showPanel(const PanelSetup& setup, const std::optional<std::string>& startIn, const std::string& name,
                       std::function<void(std::optional<std::string>)> done) {
    // Counted before the menus are refreshed, because the refresh callback reads open() to learn
    // whether a panel is up.
    ++open_;
    if (refreshMenus_) refreshMenus_();
    GtkWindow* parent = window_ ? window_() : nullptr;
    // GTK keeps no reference to a native chooser, so this one is ours until the response handler
    // releases it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(setup.title.c_str(), parent, setup.action,
                                    setup.acceptLabel.empty() ? nullptr : setup.acceptLabel.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    if (setup.createFolders) gtk_file_chooser_set_create_folders(files, TRUE);
    if (!setup.mimeTypes.empty()) {
        g_autoptr(GtkFileFilter) filter = gtk_file_filter_new();
        for (const std::string& type : setup.mimeTypes) gtk_file_filter_add_mime_type(filter, type.c_str());
        for (const std::string& suffix : setup.suffixes) gtk_file_filter_add_suffix(filter, suffix.c_str());
        gtk_file_chooser_add_filter(files, filter);
        gtk_file_chooser_set_filter(files, filter);
    }
    if (startIn) {
        g_autoptr(GFile) folder = g_file_new_for_path(startIn->c_str());
        gtk_file_chooser_set_current_folder(files, folder, nullptr);
    }
    if (setup.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(files, name.c_str());

    // The state of one panel, deleted with the signal connection. It holds a bare pointer, so the
    // Panels object must outlive the dialog.
    struct Pending {
        Panels* panels;
        std::function<void(std::optional<std::string>)> done;
    };
    g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                              auto* pending = static_cast<Pending*>(data);
                              std::optional<std::string> answer;
                              // Any other response, and a chosen file with no local path, leaves
                              // the answer empty.
                              if (response == GTK_RESPONSE_ACCEPT) {
                                  g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                                  g_autofree char* path = file ? g_file_get_path(file) : nullptr;
                                  if (path) answer = path;
                              }
                              --pending->panels->open_;
                              if (pending->panels->refreshMenus_) pending->panels->refreshMenus_();
                              // Moved out and called last: the caller goes on after the panel is
                              // closed, and nothing here depends on pending once the dialog has
                              // been released.
                              auto done = std::move(pending->done);
                              pending->done = nullptr;
                              gtk_native_dialog_destroy(dialog);
                              g_object_unref(dialog);
                              done(std::move(answer));
                          }),
                          new Pending{this, std::move(done)},
                          [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::optional<std::string> Panels::pick(const std::string& kind, const std::optional<std::string>& startIn) {
    PanelSetup setup = pickSetup(kind);
    // startIn is captured by reference, which holds because awaitMain() does not return until the
    // panel has been answered.
    return awaitMain<std::optional<std::string>>(
        [&, setup](std::function<void(std::optional<std::string>)> answer) { showPanel(setup, startIn, "", answer); });
}

std::optional<std::string> Panels::exportDestination(const std::string& name, const std::string& format) {
    // The caller would wait for an answer that only the main loop can bring.
    if (onMainThread()) return std::nullopt;
    PanelSetup setup = exportSetup(format);
    return awaitMain<std::optional<std::string>>(
        [&, setup](std::function<void(std::optional<std::string>)> answer) { showPanel(setup, std::nullopt, name, answer); });
}

// Prefers the installed desktop entry, then an entry that already points at this executable, and
// creates one only when neither is found.
bool claimQuilloryScheme() {
    const char* type = "x-scheme-handler/quillory";
    std::string self = executablePath();
    // The installed desktop entry, when there is one.
    GList* all = g_app_info_get_all();
    g_autoptr(GAppInfo) ours = nullptr;
    for (GList* entry = all; entry; entry = entry->next) {
        auto* info = G_APP_INFO(entry->data);
        const char* id = g_app_info_get_id(info);
        // The first match wins; it takes its own reference because the list and the references it
        // holds are freed below.
        if (!ours && id && std::string(id) == "app.quillory.Quillory.desktop") ours = G_APP_INFO(g_object_ref(info));
    }
    g_list_free_full(all, g_object_unref);
    if (!ours) {
        // Already ours (an earlier run made the entry)?
        g_autoptr(GAppInfo) current = g_app_info_get_default_for_type(type, FALSE);
        if (current) {
            // The entry's program as written in it, possibly quoted.
            g_autofree char* executable = g_shell_unquote(g_app_info_get_executable(current), nullptr);
            if (executable && self == executable) return true;
        }
        if (self.empty()) return false;
        // Quoting keeps a path with a space as one argument: /opt/My App/quillory becomes '/opt/My
        // App/quillory'.
        g_autofree gchar* quoted = g_shell_quote(self.c_str());
        std::string commandLine = std::string(quoted) + " %u";
        ours = g_app_info_create_from_commandline(commandLine.c_str(), "Quillory", G_APP_INFO_CREATE_SUPPORTS_URIS,
                                                  nullptr);
        if (!ours) return false;
    }
    return g_app_info_set_as_default_for_type(ours, type, nullptr);
}

bool Panels::openBrowser(const std::string& url) {
    if (onMainThread()) return false;
    return awaitMain<bool>([url](std::function<void(bool)> answer) {
        // The scheme is claimed first, so that a quillory link followed in the browser finds its
        // way back; if the claim fails, no page is opened.
        if (!claimQuilloryScheme()) return answer(false);
        answer(g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr));
    });
}

void Panels::reveal(const std::string& path) {
    onMain([path] {
        std::string absolute = qlcore::path::absolute(path);
        g_autofree char* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
        if (!uri) return;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return openFolderOf(absolute);
        const char* uris[] = {uri, nullptr};
        // The file manager's standard call selects the file; without one, the folder opens.
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) {
                                   // Takes back the path released below. No reply means the call
                                   // failed, for instance because no file manager offers the
                                   // service or the 5000 ms ran out, and the containing folder is
                                   // opened instead.
                                   std::unique_ptr<std::string> folderOf(static_cast<std::string*>(data));
                                   g_autoptr(GError) error = nullptr;
                                   g_autoptr(GVariant) reply =
                                       g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                                   if (!reply) openFolderOf(*folderOf);
                               },
                               std::make_unique<std::string>(absolute).release());
    });
}

}  // namespace quillory
