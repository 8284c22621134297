// The menu bar's tables and the page's command state applied to them. Almost every command belongs
// to the page: it says which are possible, which are checked and what some are called. This part is
// pure logic; MenuController mirrors it into a GMenu model and actions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory {

struct MenuNode {
    enum class Kind {
        command,      // a page command, identified by `id`
        standard,     // a native item; `action` names what it does
        submenu,
        separator,
        placeholder,  // the disabled "No Recent Files"
        added,        // an item another part of the program put into a menu later ("Check for
                      // Updates…"): `action` names its application action, which is also its `id`
    };
    Kind kind = Kind::command;
    std::string title;
    std::string id;       // command id (commands only)
    std::string action;   // native action name (standard items only), e.g. "quit"
    std::string key;      // key equivalent as shown ("o", "="), empty when none
    std::string accel;    // the same as a GTK accelerator ("<Control><Shift>o"), empty when none
    std::string tooltip;  // recent files: the file's path
    std::string recents;  // recent-file submenus: "photo" or "screenshot"
    bool enabled = false;
    bool checked = false;
    std::vector<MenuNode> children;
};

class MenuModel {
public:
    // Builds the whole menu bar and applies the empty state, so every command starts disabled and
    // both recent submenus read "No Recent Files".
    MenuModel();

    // True while a native panel or sheet is up: every page command is disabled then.
    std::function<bool()> isNativeBusy = [] { return false; };
    // Whether an application action may run now: an added item is enabled as its action is.
    std::function<bool(const std::string& action)> isActionEnabled = [](const std::string&) { return false; };

    const std::vector<MenuNode>& menus() const { return menus_; }

    // A command state the page sent: only a JSON object whose "version" is the integer 1 counts.
    static bool isState(const nlohmann::json& state);
    // Replaces the state whole when isState(state); answers whether it did.
    bool setState(const nlohmann::json& state);
    // Empties the state (the page's process ended).
    void clearState();
    const nlohmann::json& state() const { return state_; }
    // The state's "source" when it is text, else empty.
    std::string source() const;

    struct Changes {
        bool recents = false;               // the recent submenus were rebuilt
        std::vector<std::string> retitled;  // command ids whose title changed
    };
    // Puts the state into the items: recent submenus (only when their lists changed), titles,
    // check marks and enabled flags.
    Changes apply();

    // Whether an item may be chosen now.
    bool validate(const MenuNode& node) const;

    // An item another part of the program inserted into the top-level menu `menu`, at `position`
    // among that menu's items (separators count); once per action, later calls do nothing.
    void addItem(std::size_t menu, std::size_t position, const std::string& title, const std::string& action);

    // The command item of an id, or nothing.
    const MenuNode* find(const std::string& id) const;
    // The added item of an action, or nothing.
    const MenuNode* findAdded(const std::string& action) const;
    // Every command item, in menu order.
    std::vector<const MenuNode*> commands() const;

    // apply(), then the menu bar as a list of {"title", "id", "enabled", "checked", "key", "children"}.
    nlohmann::json snapshot();

private:
    std::vector<MenuNode> menus_;
    nlohmann::json state_ = nlohmann::json::object();
    std::string recentKey_;
};

}  // namespace quillory
