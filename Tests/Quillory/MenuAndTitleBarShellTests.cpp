// The menu bar's actions and model, and the title band's layer, in the real window under a virtual
// display.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "Quillory/Menus.hpp"
#include "Quillory/TitleBar.hpp"
#include "ShellHarness.hpp"

using nlohmann::json;
using quillory::AppDelegate;

namespace {

// The action name is the command id behind "cmd.", so "save" is looked up as "cmd.save". GLib
// answers false for an action the group does not have as well, so a false result alone does not
// show that the action exists.
bool enabled(GtkApplication* app, const std::string& id) {
    return g_action_group_get_action_enabled(G_ACTION_GROUP(app), ("cmd." + id).c_str());
}

// An action without a state gives null here and counts as unchecked. GLib hands over a reference
// to the state, which is why it is released once the value has been read.
bool checked(GtkApplication* app, const std::string& id) {
    GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(app), ("cmd." + id).c_str());
    bool on = state && g_variant_get_boolean(state);
    if (state) g_variant_unref(state);
    return on;
}

// The labels of a model's items, sections flattened, submenus by their own label.
void labels(GMenuModel* model, std::vector<std::string>& found, const std::string& under, std::vector<std::string>& out,
            bool inside = false) {
    // Every label met goes into found. A label goes into out when the recursion entered the
    // current level with inside set, that is, below the submenu named by under.
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        char* label = nullptr;
        // GLib allocates the string it returns, and label stays null when the item has none, as a
        // bare section link does. g_free accepts null, so both cases share one path.
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        std::string text = label ? label : "";
        g_free(label);
        if (!text.empty()) found.push_back(text);
        if (inside && !text.empty()) out.push_back(text);
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            // A section is part of the menu around it, so it inherits inside unchanged.
            labels(section, found, under, out, inside);
            g_object_unref(section);
        }
        if (GMenuModel* submenu = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
            // A submenu starts a new level, so inside is decided afresh from its own label. Asked
            // for "File", the walk therefore returns "Recent Photos" as an item but not the photos
            // below it.
            labels(submenu, found, under, out, text == under);
            g_object_unref(submenu);
        }
    }
}

// An absent submenu and an empty one both give an empty list, so callers compare against expected
// labels.
std::vector<std::string> itemsOf(GMenuModel* bar, const std::string& submenu) {
    std::vector<std::string> all, inside;
    labels(bar, all, submenu, inside);
    return inside;
}

// Searches depth first and tests each child before going below it. The widget passed in is not
// tested itself, and null means that no layer lies beneath it.
quillory::TitleBarOverlay* findLayer(GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (auto* layer = quillory::TitleBarOverlay::of(child)) return layer;
        if (auto* layer = findLayer(child)) return layer;
    }
    return nullptr;
}

// The steps build on one another: window.state and the executed list set by the first script are
// read and changed by the later ones, so moving a step changes what the following checks see.
TEST(MenuShell, ActionsAndModelFollowThePageState) {
    qltest::prepareShellEnvironment();
    qltest::runShell([](AppDelegate& d) {
        // The page has to be loaded before the scripts below run, as a later load would throw away
        // the objects they put on window.
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        GtkApplication* app = d.app();
        quillory::MenuController* menus = quillory::menuControllerOf(app);
        ASSERT_NE(menus, nullptr);
        // The same model object is compared, so reading menus->model() below reads what the
        // application uses as its menu bar.
        EXPECT_EQ(gtk_application_get_menubar(app), menus->model());
        EXPECT_FALSE(enabled(app, "openPhoto"));
        EXPECT_EQ(itemsOf(menus->model(), "Recent Photos"), std::vector<std::string>{"No Recent Files"});

        // The script replaces the page's command object with a stub. snapshot() returns whatever
        // window.state holds at that moment, execute() records its arguments, and the postMessage
        // call pushes the first state. The second recent photo has a path but no name, and only
        // that row has an entry among the items.
        qltest::js(d.web(), R"(
          window.executed = [];
          window.QLCommands = { snapshot: () => window.state, execute: async (id, source) => { executed.push([id, source]); } };
          window.state = { version: 1, items: { openPhoto: { enabled: true }, sidebar: { enabled: true, checked: true,
            title: "Show Settings Sidebar" }, "recent.photo.1": { enabled: true } },
            recents: { photo: [{ name: "desk.jpg", path: "/p/desk.jpg" }, { path: "/p/phone.png" }] } };
          window.webkit.messageHandlers.qlmenus.postMessage(window.state);
          return true;)");
        // The message arrives through the main loop, so the test waits for one visible effect. The
        // checks after it read the same state and need no wait of their own.
        ASSERT_TRUE(qltest::spinUntil([&] { return enabled(app, "openPhoto"); }, std::chrono::seconds(10)));
        EXPECT_TRUE(checked(app, "sidebar"));
        EXPECT_FALSE(checked(app, "openPhoto"));
        // The state has no entry for save, which leaves it disabled.
        EXPECT_FALSE(enabled(app, "save"));
        std::vector<std::string> view = itemsOf(menus->model(), "View");
        EXPECT_NE(std::find(view.begin(), view.end(), "Show Settings Sidebar"), view.end());
        EXPECT_EQ(std::find(view.begin(), view.end(), "Hide Settings Sidebar"), view.end());
        // The row without a name takes the last part of its path: "/p/phone.png" becomes
        // "phone.png".
        EXPECT_EQ(itemsOf(menus->model(), "Recent Photos"), (std::vector<std::string>{"desk.jpg", "phone.png"}));
        EXPECT_TRUE(enabled(app, "recent.photo.1"));
        // Row ids count from zero, so recent.photo.1 is phone.png. desk.jpg is listed too, but
        // stays disabled because the state has no entry for recent.photo.0.
        EXPECT_FALSE(enabled(app, "recent.photo.0"));

        // Choosing a command (as the menu or its shortcut does) runs the page's execute with the source.
        g_action_group_activate_action(G_ACTION_GROUP(app), "cmd.openPhoto", nullptr);
        // The command runs in the page asynchronously, so its record is polled from there.
        ASSERT_TRUE(qltest::spinUntil([&] { return qltest::js(d.web(), "return executed.length") == 1; },
                                      std::chrono::seconds(10)));
        // The pushed state had no source, so execute receives an empty string as its second
        // argument.
        EXPECT_EQ(qltest::js(d.web(), "return executed"), json::parse(R"([["openPhoto", ""]])"));

        // Before a menu opens, the page is asked for its state afresh.
        qltest::js(d.web(), "window.state = {...window.state, items: {...window.state.items, save: {enabled: true}}}; return true;");
        // window.state was changed without a push, so the action still shows the old state. This
        // makes the later change attributable to the menu being opened.
        EXPECT_FALSE(enabled(app, "save"));
        quillory::TitleBarOverlay* layer = findLayer(GTK_WIDGET(d.window()));
        ASSERT_NE(layer, nullptr);
        std::vector<GtkWidget*> popovers;
        // The lambda calls itself, which needs a named std::function captured by reference.
        // Popovers are gathered in tree order, each before those nested inside it.
        std::function<void(GtkWidget*)> collect = [&](GtkWidget* widget) {
            for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
                if (GTK_IS_POPOVER(child)) popovers.push_back(child);
                collect(child);
            }
        };
        collect(layer->widget());
        ASSERT_FALSE(popovers.empty()) << "the menu bar lies in the band";
        gtk_popover_popup(GTK_POPOVER(popovers[1]));
        // Nothing was posted by the page this time. save turns on because the shell called the
        // stub's snapshot(), which returns the changed window.state.
        EXPECT_TRUE(qltest::spinUntil([&] { return enabled(app, "save"); }, std::chrono::seconds(10)));
        gtk_popover_popdown(GTK_POPOVER(popovers[1]));

        // While a panel is up, every command is off; afterwards the state applies again.
        d.nativePickerOpen = true;
        // apply() carries the flag over to the actions, so it is called after each change of
        // nativePickerOpen.
        menus->apply();
        EXPECT_FALSE(enabled(app, "openPhoto"));
        d.nativePickerOpen = false;
        menus->apply();
        // No new push is needed here: the state received earlier was kept and is applied again.
        EXPECT_TRUE(enabled(app, "openPhoto"));

        // The page's process ends: its state goes with it until the page answers again.
        qltest::js(d.web(), "window.state = null; return true;");
        // The process is not really ended; the handler is called directly. window.state is null by
        // now, so a fresh question to the page could not bring the old commands back and hide a
        // missing reset.
        menus->pageProcessEnded();
        EXPECT_FALSE(enabled(app, "openPhoto"));
        EXPECT_EQ(itemsOf(menus->model(), "Recent Photos"), std::vector<std::string>{"No Recent Files"});
    });
}

// Only the application page's main frame sets the command state; a frame inside it cannot.
TEST(MenuShell, PushesFromAFrameInsideThePageAreDropped) {
    qltest::prepareShellEnvironment();
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        GtkApplication* app = d.app();
        // The first push comes from the main frame and proves that the channel works. The frame's
        // load is awaited because its window is the one that must send the second push, and its
        // relative address keeps it in the page's origin, so the script may reach into it.
        json pushed = qltest::js(d.web(), R"JS(
            window.webkit.messageHandlers.qlmenus.postMessage({ version: 1, items: { openPhoto: { enabled: true } } });
            const frame = document.createElement('iframe');
            await new Promise((resolve) => { frame.onload = resolve; frame.src = 'frame.html'; document.body.append(frame); });
            frame.contentWindow.webkit.messageHandlers.qlmenus.postMessage({ version: 1, items: { save: { enabled: true } } });
            // Messages to the window keep their order: once this is answered, the frame's push was handled.
            return (await window.webkit.messageHandlers.ql.postMessage({ path: '/api/ping' })).status;)JS");
        ASSERT_EQ(pushed, 200);
        // A state replaces the one before it, and a command without an entry is disabled. Had the
        // frame's push been taken, save would be on and openPhoto off, so the two checks support
        // each other.
        EXPECT_TRUE(qltest::spinUntil([&] { return enabled(app, "openPhoto"); }, std::chrono::seconds(10)));
        EXPECT_FALSE(enabled(app, "save"));
    });
}

TEST(TitleBarShell, BandTakesClicksOutsideThePageRectangles) {
    qltest::prepareShellEnvironment();
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        GtkWidget* window = GTK_WIDGET(d.window());
        quillory::TitleBarOverlay* layer = findLayer(window);
        ASSERT_NE(layer, nullptr);
        // Until the first layout the layer has no size, and picking a point in it would find
        // nothing useful.
        ASSERT_TRUE(qltest::spinUntil([&] { return gtk_widget_get_width(layer->widget()) > 0; }, std::chrono::seconds(10)));
        // A window without a title bar and one whose title bar is hidden both pass.
        EXPECT_EQ(gtk_window_get_titlebar(d.window()) ? gtk_widget_get_visible(gtk_window_get_titlebar(d.window())) : false,
                  false);

        // Points are given relative to the layer, but gtk_widget_pick expects coordinates of the
        // widget it starts from, so they are translated to the window first.
        auto pickedAt = [&](double x, double y) {
            double wx = 0, wy = 0;
            gtk_widget_translate_coordinates(layer->widget(), window, x, y, &wx, &wy);
            return gtk_widget_pick(window, wx, wy, GTK_PICK_DEFAULT);
        };
        // The picked widget may be the web view or something inside it; both count as the page.
        auto reachesPage = [&](double x, double y) {
            GtkWidget* picked = pickedAt(x, y);
            return picked && (picked == GTK_WIDGET(d.web()) || gtk_widget_is_ancestor(picked, GTK_WIDGET(d.web())));
        };
        // The band covers the rows from 0 to 47, so 47 still hits the layer and 48 is the first
        // row that belongs to the page.
        EXPECT_EQ(pickedAt(700, 47), layer->widget());
        EXPECT_TRUE(reachesPage(700, 48));
        EXPECT_TRUE(reachesPage(700, 400));

        // The first rectangle spans x from 650 to 770 and y from 8 to 40. The second has three
        // numbers instead of four and is dropped without spoiling the first.
        qltest::js(d.web(), R"(window.webkit.messageHandlers.qlchrome.postMessage({rects: [[650, 8, 120, 32], [1, 2, 3]]});
                               return true;)");
        ASSERT_TRUE(qltest::spinUntil([&] { return !layer->interactive().empty(); }, std::chrono::seconds(10)));
        EXPECT_EQ(layer->interactive(), (std::vector<quillory::BandRect>{{650, 8, 120, 32}}));
        EXPECT_TRUE(reachesPage(700, 20)) << "inside a page rectangle";
        // x = 800 lies to the right of the rectangle's edge at 770, so the band takes the click
        // although the row is the same.
        EXPECT_EQ(pickedAt(800, 20), layer->widget());

        qltest::js(d.web(), R"(window.webkit.messageHandlers.qlchrome.postMessage({rects: "x"}); return true;)");
        // A message without effect gives nothing to wait for, so the loop simply runs for 300 ms
        // with a condition that stays false, giving the message time to arrive.
        qltest::spinUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(layer->interactive().size(), 1u) << "a malformed message changes nothing";

        // The window buttons sit at 17, 40 and 63, centred in the band; the menu bar is in the band too.
        GtkWidget* close = pickedAt(17 + 7, 24);
        ASSERT_NE(close, nullptr);
        // Picking returns the innermost widget, which can be the button's content, so the parent
        // is accepted as well.
        EXPECT_TRUE(GTK_IS_BUTTON(close) || GTK_IS_BUTTON(gtk_widget_get_parent(close)));
        double x = 0, y = 0;
        GtkWidget* button = GTK_IS_BUTTON(close) ? close : gtk_widget_get_parent(close);
        gtk_widget_translate_coordinates(button, layer->widget(), 0, 0, &x, &y);
        // The button's own origin is translated into the layer. The probe at 17 + 7 = 24 is its
        // middle, and a button 14 high centred in a band of 48 starts at (48 - 14) / 2 = 17.
        EXPECT_EQ(x, 17);
        EXPECT_EQ(y, 17);
        GtkWidget* menu = pickedAt(quillory::TitleBarOverlay::menuBarX + 20, 24);
        ASSERT_NE(menu, nullptr);
        // A point on the menu bar must reach neither the bare layer nor the page beneath it.
        EXPECT_NE(menu, layer->widget());
        EXPECT_FALSE(reachesPage(quillory::TitleBarOverlay::menuBarX + 20, 24));
    });
}

}  // namespace
