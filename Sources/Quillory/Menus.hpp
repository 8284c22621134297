// The menu bar: one GMenu model (the application's menu bar, so desktops with a global menu show it,
// and the popover menu bar in the title band) with one action per item. Page commands are driven by
// the page's command state (MenuModel); the page carries them out through window.QLCommands.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "Quillory/MenuModel.hpp"

namespace quillory {

// A script value as JSON: nothing for undefined and for what JSON cannot hold.
std::optional<nlohmann::json> jsonOf(JSCValue* value);

class MenuController {
public:
    explicit MenuController(GtkApplication* app);
    ~MenuController();
    MenuController(const MenuController&) = delete;
    MenuController& operator=(const MenuController&) = delete;

    // Builds the model and the actions and installs the model as the application's menu bar; once.
    void build();
    GMenuModel* model() const { return G_MENU_MODEL(bar_); }
    // A popover menu bar of the model for the window; the page's state is asked for whenever one of
    // its menus opens.
    GtkWidget* makeMenuBar();

    // The page to ask and to command, held weakly.
    void setWeb(WebKitWebView* web);
    // True while a native panel or sheet is up.
    void setNativeBusy(std::function<bool()> busy) { model_.isNativeBusy = std::move(busy); }

    // What the native items do beyond the web view's own editing commands.
    struct Standard {
        std::function<void()> about, quit, closeWindow, minimize, zoom, fullscreen;
    };
    Standard standard;

    // Asks the page for its command state; the answer is applied when it arrives.
    void refresh();
    // A state the page pushed to "qlmenus" (the sender already vetted).
    void receivePush(const nlohmann::json& state);
    // The page's process ended: its state is gone.
    void pageProcessEnded();
    // Puts the held state into the items and actions.
    void apply();
    // The action of every command item.
    void execute(const std::string& id);
    // Items that another part of the program inserted straight into a top-level menu (the
    // updater's "Check for Updates…") join the model, so that the menu walk and
    // performForTesting() know them by their action's name.
    void adoptAddedItems();

    nlohmann::json snapshotForTesting();
    bool performForTesting(const std::string& id);

private:
    struct Place {
        GMenu* section;
        int position;
    };

    GMenuItem* makeItem(const MenuNode& node) const;
    GMenu* buildMenu(const std::vector<MenuNode>& nodes);
    void addCommandAction(const std::string& id);
    void rebuildRecents();
    void sync(const MenuModel::Changes& changes);
    void standardAction(const std::string& name);
    WebKitWebView* web() const;
    void menuWillOpen();

    GtkApplication* app_;
    GMenu* bar_ = nullptr;
    MenuModel model_;
    GWeakRef web_;
    std::map<std::string, Place> places_;           // command id -> where its item sits
    std::map<std::string, GMenu*> recentMenus_;     // "photo" / "screenshot" -> submenu
    std::map<std::string, GSimpleAction*> actions_; // command id -> its action
};

// The application's one controller (made at start-up), or nothing.
MenuController* menuControllerOf(GtkApplication* app);

}  // namespace quillory
