// The native panels, the browser and the file manager as the backend's threads use them.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Quillory/Panels.hpp"
#include "Support/AppDriver.hpp"

using quillory::Panels;
using quillory::PanelSetup;

namespace {

// Covers the tables behind the panels without opening one, so this test needs no display.
TEST(Panels, SetUpByKindAndFormat) {
    PanelSetup folder = quillory::pickSetup("folder");
    EXPECT_EQ(folder.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(folder.acceptLabel, "Save here");
    EXPECT_EQ(folder.title, "Choose where Quillory saves mockups");
    EXPECT_TRUE(folder.createFolders);
    EXPECT_TRUE(folder.mimeTypes.empty());

    // The kind "anything" stands for any unknown word: it gets the same panel as "photo".
    struct Case {
        std::string kind, title;
        std::vector<std::string> types;
    } picks[] = {
        {"photo", "Choose the photo of the device", {"image/*"}},
        {"anything", "Choose the photo of the device", {"image/*"}},
        {"screenshot", "Choose the screen: a screenshot or a recording", {"image/*", "video/*"}},
        {"fit", "Choose a .fit.json saved beside a photo", {"application/json"}},
    };
    for (const Case& c : picks) {
        PanelSetup setup = quillory::pickSetup(c.kind);
        EXPECT_EQ(setup.action, GTK_FILE_CHOOSER_ACTION_OPEN) << c.kind;
        EXPECT_EQ(setup.title, c.title) << c.kind;
        EXPECT_EQ(setup.mimeTypes, c.types) << c.kind;
        // An empty label means that the setup names no button text of its own; among the kinds
        // tested here, the folder panel is the one that does.
        EXPECT_EQ(setup.acceptLabel, "") << c.kind;
    }

    // Each format allows exactly one type. hevc and h264 share video/mp4, so the type alone does
    // not tell them apart.
    std::pair<std::string, std::string> exports[] = {
        {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"prores", "video/quicktime"}, {"hevc", "video/mp4"}, {"h264", "video/mp4"}};
    for (const auto& [format, type] : exports) {
        PanelSetup setup = quillory::exportSetup(format);
        EXPECT_EQ(setup.action, GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_EQ(setup.title, "Export");
        EXPECT_EQ(setup.mimeTypes, std::vector<std::string>{type}) << format;
    }
}

// Runs the main loop until done() or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the iteration return at once when nothing is pending. Conditions such as a
        // finished future do not wake the main loop, so a blocking iteration could sleep past
        // them; the short pause below keeps the polling from using a whole core.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lists the visible file dialogs among the program's windows. The list model hands out a reference
// for each item, which is released at once, so the returned pointers are borrowed and must not be
// used after their dialog is destroyed.
std::vector<GtkWidget*> openDialogs() {
    std::vector<GtkWidget*> found;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window)) found.push_back(window);
        g_object_unref(window);
    }
    return found;
}

TEST(Panels, CountsPanelsOpenAtOnceAndAnswersNoneWhenCancelled) {
    pid_t display = -1;
    // With -displayfd the X server chooses a free display itself and writes its number to the
    // descriptor, so parallel runs do not collide. A reported "5" becomes ":5" below.
    auto number = qltest::startReporting({"Xvfb", "-displayfd", "@fd", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, display);
    ASSERT_TRUE(number) << "no virtual display";
    setenv("DISPLAY", (":" + *number).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    // No session bus: GLib would otherwise start one for the virtual display, and the file
    // chooser's cloud-provider lookup on it leaks a path whenever it finishes before the exit.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ql-no-bus", 1);
    // GTK reads the display settings while it starts, so the environment has to be complete before
    // this call.
    ASSERT_TRUE(gtk_init_check());
    // This thread plays the main thread: it owns the main loop's context.
    g_main_context_acquire(nullptr);

    int refreshes = 0;
    // The first callback supplies the window that panels belong to, here none; the second counts
    // how often the menus would be refreshed.
    Panels panels([] { return static_cast<GtkWindow*>(nullptr); }, [&] { ++refreshes; });
    // The main thread may not wait for an export panel: only the main loop could answer it.
    EXPECT_EQ(panels.exportDestination("mockup.png", "png"), std::nullopt);
    // Opening the browser is refused on the main thread as well.
    EXPECT_FALSE(panels.openBrowser("https://example.com/"));

    // Both calls block their own threads until their panel is answered, while this thread keeps
    // the main loop running for them.
    auto first = std::async(std::launch::async, [&] { return panels.exportDestination("mockup.png", "png"); });
    auto second = std::async(std::launch::async, [&] { return panels.pick("photo", std::nullopt); });
    ASSERT_TRUE(spinUntil([] { return openDialogs().size() == 2; }));
    EXPECT_TRUE(panels.open());

    std::vector<GtkWidget*> dialogs = openDialogs();
    // It does not matter which of the two dialogs comes first, because a cancelled panel answers
    // with no value in either case.
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spinUntil([] { return openDialogs().size() == 1; }));
    EXPECT_TRUE(panels.open()) << "the other panel is still up";
    gtk_dialog_response(GTK_DIALOG(openDialogs()[0]), GTK_RESPONSE_CANCEL);
    // The futures are polled while the loop keeps running. Calling get() straight away could block
    // the thread that the workers need in order to finish.
    ASSERT_TRUE(spinUntil([&] {
        return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_FALSE(panels.open());
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
    // Two panels, each counted on opening and on closing, make four. The call refused on the main
    // thread adds nothing.
    EXPECT_EQ(refreshes, 4) << "the menus are refreshed as each panel opens and closes";
    g_main_context_release(nullptr);
    qltest::stopGroup(display);
}

// A stand-in for the user's browser and file manager (neither runs here): a desktop entry whose
// program writes each address it is given to a file.
struct StandIn {
    // opened is the file that the script appends to, one address per line.
    std::string folder, opened;

    StandIn() {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char pattern[] = "/tmp/ql-panels-XXXXXX";
        folder = mkdtemp(pattern);
        opened = folder + "/opened";
        std::filesystem::create_directories(folder + "/share/applications");
        std::filesystem::create_directories(folder + "/config");
        std::string script = folder + "/open.sh";
        // The script appends, so several launches add up until the file is emptied. The path is
        // quoted for the shell, and printf writes the address without interpreting it.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
        chmod(script.c_str(), 0755);
        // %u hands over a single address. The two types cover web links and folders, which are the
        // two things this test has opened.
        std::ofstream(folder + "/share/applications/ql-stand-in.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << script
            << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
        std::ofstream(folder + "/config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=ql-stand-in.desktop\ninode/directory=ql-stand-in.desktop\n";
        // GLib reads these folders once per process and keeps the result, so they have to be set
        // before anything asks for them.
        setenv("XDG_DATA_HOME", (folder + "/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    }
    ~StandIn() { std::filesystem::remove_all(folder); }

    // Returns the whole file, and an empty string as long as the script has not created it.
    std::string lines() const {
        std::ifstream file(opened);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST(Panels, OpensTheBrowserAndRevealsFiles) {
    StandIn standIn;
    // When an earlier test in this process has already made GLib read its folders, the entries
    // written above would not be found, so the test is skipped.
    if (g_get_user_config_dir() != standIn.folder + "/config") GTEST_SKIP() << "GLib already read the user folders";
    pid_t bus = -1;
    auto address = qltest::startReporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@fd"}, bus);
    ASSERT_TRUE(address);
    // The address must be in place before the first connection to the session bus, because GLib
    // then shares that connection throughout the process.
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

    g_main_context_acquire(nullptr);
    Panels panels([] { return static_cast<GtkWindow*>(nullptr); }, [] {});
    // The call comes from another thread because the main thread is refused, and the loop is kept
    // running until it has answered.
    auto opened = std::async(std::launch::async, [&] { return panels.openBrowser("https://example.com/authorize"); });
    ASSERT_TRUE(spinUntil([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(opened.get());
    // A true answer means that the program was launched, not that it has finished, so its output
    // is awaited separately.
    ASSERT_TRUE(spinUntil([&] { return !standIn.lines().empty(); }));
    EXPECT_EQ(standIn.lines(), "https://example.com/authorize\n");
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("quillory");
    ASSERT_NE(handler, nullptr) << "the program claimed its own scheme";
    // A desktop entry stores its executable quoted for the shell, so it is unquoted before the
    // comparison. The program in question is the running test itself, found through
    // /proc/self/exe.
    char* program = g_shell_unquote(g_app_info_get_executable(handler), nullptr);
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), program);
    g_free(program);
    g_object_unref(handler);

    // A file manager on the bus is asked to show the file, selected.
    std::string file = standIn.folder + "/shown file.png";
    // The space in the name makes sure that the file is passed on as a properly escaped address,
    // with %20.
    std::ofstream(file) << "x";
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    std::vector<std::string> shown;
    GDBusInterfaceVTable table{};
    // data is the vector given as user data at registration. A lambda without captures is needed
    // here because GLib takes a plain function pointer.
    table.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
        GVariant* uris = g_variant_get_child_value(parameters, 0);
        gsize count = 0;
        const char** list = g_variant_get_strv(uris, &count);
        for (gsize i = 0; i < count; ++i) static_cast<std::vector<std::string>*>(data)->push_back(list[i]);
        // g_variant_get_strv allocates just the array; the strings belong to the variant. They are
        // copied into the vector before either is released.
        g_free(list);
        g_variant_unref(uris);
        // The method returns nothing, but the caller still needs a reply to complete its call.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    // The object is registered before the name is claimed, so a caller that sees the name finds
    // the object already there.
    guint object = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                     &table, &shown, nullptr, nullptr);
    bool owned = false;
    guint name = g_bus_own_name_on_connection(
        connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr, &owned, nullptr);
    // The name is granted asynchronously. Calling reveal() earlier could find no file manager and
    // open the folder instead.
    ASSERT_TRUE(spinUntil([&] { return owned; }));
    panels.reveal(file);
    ASSERT_TRUE(spinUntil([&] { return !shown.empty(); }));
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{uri});
    g_free(uri);

    // Without one, the folder opens.
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(connection, object);
    // The file still holds the address from the browser check, so without emptying it the wait
    // below would end at once on old text.
    std::ofstream(standIn.opened, std::ios::trunc).close();
    panels.reveal(file);
    ASSERT_TRUE(spinUntil([&] { return !standIn.lines().empty(); }));
    // A local folder may be handed over as its path.
    char* folderURI = g_filename_to_uri(standIn.folder.c_str(), nullptr, nullptr);
    // Both forms name the folder that contains the file, not the file itself, so the selection is
    // lost on this route.
    EXPECT_TRUE(standIn.lines() == std::string(folderURI) + "\n" || standIn.lines() == standIn.folder + "\n")
        << standIn.lines();
    g_free(folderURI);

    // The registration used an interface out of info, so info is released after the object has
    // been unregistered.
    g_dbus_node_info_unref(info);
    g_object_unref(connection);
    g_main_context_release(nullptr);
    qltest::stopGroup(bus);
}

}  // namespace
