/*
 * Mirrors the menu model into a GMenu and application actions, and carries the user's choices back
 * to the page. build() creates both once; later states arrive through refresh(), receivePush() or
 * pageProcessEnded(), go into the model, and apply() hands the model's change report to sync(),
 * which updates the menu and actions. A chosen command runs through its action to execute(), which
 * calls the page and then asks it for a new state. The menus in places_ and recentMenus_ are
 * borrowed pointers, kept alive by the menu tree under bar_.
 */
#include "Quillory/Menus.hpp"

#include <memory>
#include <vector>

#include "Quillory/PageCall.hpp"

namespace quillory {

using nlohmann::json;

namespace {

// The prefixes keep page commands and native items apart from each other and from the
// application's other actions, as all share one action map. A menu item adds "app." in front, as
// in "app.cmd.openPhoto".
const std::string commandPrefix = "cmd.";
const std::string standardPrefix = "std.";

// build() registers one action for each name. A new standard item in the model needs its action
// listed here and a branch in standardAction(), or choosing it does nothing.
const char* const standardActions[] = {"about", "quit", "close-window", "cut", "copy", "paste",
                                       "select-all", "fullscreen", "minimize", "zoom"};

// True only for a prefix match, since rfind() may look at position 0 alone. It relies on the ids
// recentItem() makes, such as "recent.photo.0"; another command whose id began this way would be
// removed by rebuildRecents().
bool isRecentId(const std::string& id) { return id.rfind("recent.", 0) == 0; }

// Runs a script function in the page's own world and main frame; `done` gets its value (or null).
void callPage(WebKitWebView* web, const char* body, GVariant* arguments, std::function<void(JSCValue*)> done) {
    callPageFunction(web, body, arguments, [done = std::move(done)](JSCValue* value, const GError*) { done(value); });
}

// Searches depth first and goes on inside the popovers it finds, so nested ones are collected too.
void collectPopovers(GtkWidget* widget, std::vector<GtkWidget*>& found) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER(child)) found.push_back(child);
        collectPopovers(child, found);
    }
}

}  // namespace

// Undefined, a value with no JSON form and unparsable text give nullopt, while a script null gives
// a JSON null.
std::optional<json> jsonOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return std::nullopt;
    g_autofree char* text = jsc_value_to_json(value, 0);
    JSCContext* context = jsc_value_get_context(value);
    // A failed conversion can leave an exception in the context; it is cleared so that it doesn't
    // linger there for later calls.
    if (context && jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (!text) return std::nullopt;
    // With exceptions turned off, a parse error comes back as a discarded value, which the next
    // line tests.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

MenuController::MenuController(GtkApplication* app) : app_(app) {
    g_weak_ref_init(&web_, nullptr);
    // The application's action group knows its actions without "app.", so the model has to hold
    // added actions in that short form; adoptAddedItems() strips the prefix.
    model_.isActionEnabled = [app](const std::string& action) {
        return bool(g_action_group_get_action_enabled(G_ACTION_GROUP(app), action.c_str()));
    };
}

MenuController::~MenuController() {
    for (auto& [id, action] : actions_) g_clear_object(&action);
    g_clear_object(&bar_);
    g_weak_ref_clear(&web_);
}

void MenuController::setWeb(WebKitWebView* web) { g_weak_ref_set(&web_, web); }

// Null before a view is set and after it is gone. The pointer carries no reference, so fetch it
// for each use instead of storing it.
WebKitWebView* MenuController::web() const {
    // The view lives as long as the window; the reference is only for the lifetime check.
    g_autoptr(GObject) object = static_cast<GObject*>(g_weak_ref_get(const_cast<GWeakRef*>(&web_)));
    return object ? WEBKIT_WEB_VIEW(object) : nullptr;
}

// The caller owns the item. Only commands and standard items get an action; the recents
// placeholder has none. GTK takes the part before the first dot as the action group, so further
// dots, as in "app.cmd.recent.photo.0", belong to the name.
GMenuItem* MenuController::makeItem(const MenuNode& node) const {
    std::string action;
    if (node.kind == MenuNode::Kind::command) action = "app." + commandPrefix + node.id;
    if (node.kind == MenuNode::Kind::standard) action = "app." + standardPrefix + node.action;
    GMenuItem* item = g_menu_item_new(node.title.c_str(), action.empty() ? nullptr : action.c_str());
    if (!node.accel.empty()) g_menu_item_set_attribute(item, "accel", "s", node.accel.c_str());
    if (!node.tooltip.empty()) g_menu_item_set_attribute(item, "tooltip", "s", node.tooltip.c_str());
    return item;
}

// Separators become section borders: the File menu's two separators split its items into sections
// of six, two and one. Commands are registered on the way, and recent submenus are left empty for
// rebuildRecents(). The caller owns the returned menu.
GMenu* MenuController::buildMenu(const std::vector<MenuNode>& nodes) {
    GMenu* menu = g_menu_new();
    g_autoptr(GMenu) section = g_menu_new();
    auto closeSection = [&] {
        // An empty section is dropped, so leading, trailing or doubled separators leave no trace.
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_clear_object(&section);
    };
    for (const MenuNode& node : nodes) {
        if (node.kind == MenuNode::Kind::separator) {
            closeSection();
            section = g_menu_new();
            continue;
        }
        // Counts within the current section, not the whole menu, because sync() later replaces
        // items through the section itself. "Export…" is at 0 in the File menu's second section.
        int position = g_menu_model_get_n_items(G_MENU_MODEL(section));
        if (node.kind == MenuNode::Kind::submenu) {
            g_autoptr(GMenu) submenu = node.recents.empty() ? buildMenu(node.children) : g_menu_new();
            if (!node.recents.empty()) recentMenus_[node.recents] = submenu;   // kept by its parent
            g_menu_append_submenu(section, node.title.c_str(), G_MENU_MODEL(submenu));
            continue;
        }
        g_autoptr(GMenuItem) item = makeItem(node);
        g_menu_append_item(section, item);
        if (node.kind == MenuNode::Kind::command) {
            places_[node.id] = {section, position};
            addCommandAction(node.id);
        }
    }
    closeSection();
    return menu;
}

// Does nothing for a known id, so an action can only be renewed after it has been taken out of
// actions_. It starts disabled and unchecked, and sync() brings it in line with the model.
void MenuController::addCommandAction(const std::string& id) {
    if (actions_.count(id)) return;
    std::string name = commandPrefix + id;
    GSimpleAction* action = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(FALSE));
    g_simple_action_set_enabled(action, FALSE);
    // The handler gets only the action and the controller, so the action carries its own copy of
    // the id, freed along with it.
    g_object_set_data_full(G_OBJECT(action), "ql-command", g_strdup(id.c_str()), g_free);
    // With a handler connected, GLib doesn't toggle the boolean state on activation; the check
    // mark changes only when sync() sets it.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                         static_cast<MenuController*>(data)->execute(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(self), "ql-command")));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    // Takes over the reference from creation; the action map holds its own.
    actions_[id] = action;
    if (const MenuNode* node = model_.find(id); node && !node->accel.empty()) {
        std::string full = "app." + name;
        const char* accels[] = {node->accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, full.c_str(), accels);
    }
}

// Runs once; later calls return at the first line. Menus come first because they register the
// command actions and the recent submenus that the last two steps fill and update.
void MenuController::build() {
    if (bar_) return;
    bar_ = g_menu_new();
    for (const MenuNode& top : model_.menus()) {
        g_autoptr(GMenu) menu = buildMenu(top.children);
        g_menu_append_submenu(bar_, top.title.c_str(), G_MENU_MODEL(menu));
    }
    for (const char* name : standardActions) {
        std::string full = standardPrefix + name;
        g_autoptr(GSimpleAction) action = g_simple_action_new(full.c_str(), nullptr);
        g_object_set_data_full(G_OBJECT(action), "ql-standard", g_strdup(name), g_free);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                             static_cast<MenuController*>(data)->standardAction(
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(self), "ql-standard")));
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    }
    // The accelerators of the native items.
    std::vector<const MenuNode*> natives;
    // Goes through submenus as well. The collected pointers lead into the model and are used up
    // before apply() below can change it.
    std::function<void(const std::vector<MenuNode>&)> collect = [&](const std::vector<MenuNode>& nodes) {
        for (const MenuNode& node : nodes) {
            if (node.kind == MenuNode::Kind::standard && !node.accel.empty()) natives.push_back(&node);
            collect(node.children);
        }
    };
    collect(model_.menus());
    for (const MenuNode* node : natives) {
        std::string full = "app." + standardPrefix + node->action;
        const char* accels[] = {node->accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, full.c_str(), accels);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar_));
    // Called outright because the model's constructor has already used up the first recents
    // change, so apply() alone would report none and leave the submenus empty.
    rebuildRecents();
    apply();
}

GtkWidget* MenuController::makeMenuBar() {
    GtkWidget* bar = gtk_popover_menu_bar_new_from_model(model());
    std::vector<GtkWidget*> popovers;
    collectPopovers(bar, popovers);
    for (GtkWidget* popover : popovers) {
        g_signal_connect_swapped(popover, "show", G_CALLBACK(+[](MenuController* self) { self->menuWillOpen(); }), this);
    }
    return bar;
}

// The page answers refresh() through a callback, so apply() shows the state already held, with the
// busy check made anew; the answer is applied when it comes.
void MenuController::menuWillOpen() {
    refresh();
    apply();
}

// Recent ids are list positions, so old actions and places can't be kept: when four photos become
// three, "recent.photo.3" has to go. The old actions are removed first, as addCommandAction()
// would skip ids it still knows. recentMenus_ must already be filled by buildMenu(). New actions
// are disabled until sync() reaches them.
void MenuController::rebuildRecents() {
    for (auto it = actions_.begin(); it != actions_.end();) {
        if (!isRecentId(it->first)) {
            ++it;
            continue;
        }
        g_action_map_remove_action(G_ACTION_MAP(app_), (commandPrefix + it->first).c_str());
        g_clear_object(&it->second);
        places_.erase(it->first);
        // Comes last, since the lines above still read the id from this entry; erase() returns the
        // next one to visit.
        it = actions_.erase(it);
    }
    std::function<void(const std::vector<MenuNode>&)> fill = [&](const std::vector<MenuNode>& nodes) {
        for (const MenuNode& node : nodes) {
            if (node.recents.empty()) {
                fill(node.children);
                continue;
            }
            GMenu* menu = recentMenus_[node.recents];
            g_menu_remove_all(menu);
            for (const MenuNode& entry : node.children) {
                int position = g_menu_model_get_n_items(G_MENU_MODEL(menu));
                g_autoptr(GMenuItem) item = makeItem(entry);
                g_menu_append_item(menu, item);
                if (entry.kind == MenuNode::Kind::command) {
                    places_[entry.id] = {menu, position};
                    addCommandAction(entry.id);
                }
            }
        }
    };
    fill(model_.menus());
}

// The recents go first, because the steps after it look up places and actions that the rebuild
// replaces.
void MenuController::sync(const MenuModel::Changes& changes) {
    if (changes.recents) rebuildRecents();
    for (const std::string& id : changes.retitled) {
        auto place = places_.find(id);
        const MenuNode* node = model_.find(id);
        if (place == places_.end() || !node) continue;
        // A GMenu copies an item's attributes on insertion, so a new title needs a new item.
        // Removing and inserting at the same position keeps the places of its neighbours right.
        g_autoptr(GMenuItem) item = makeItem(*node);
        g_menu_remove(place->second.section, place->second.position);
        g_menu_insert_item(place->second.section, place->second.position, item);
    }
    for (const MenuNode* node : model_.commands()) {
        auto action = actions_.find(node->id);
        if (action == actions_.end()) continue;
        if (bool(g_action_get_enabled(G_ACTION(action->second))) != node->enabled) {
            g_simple_action_set_enabled(action->second, node->enabled);
        }
        // Returns a reference of its own, or null, hence the unref.
        GVariant* state = g_action_get_state(G_ACTION(action->second));
        bool checked = state && g_variant_get_boolean(state);
        if (state) g_variant_unref(state);
        if (checked != node->checked) g_simple_action_set_state(action->second, g_variant_new_boolean(node->checked));
    }
}

void MenuController::apply() { sync(model_.apply()); }

void MenuController::refresh() {
    WebKitWebView* view = web();
    if (!view) return;
    // `?.` gives undefined while the page has no QLCommands, jsonOf() turns that into nullopt, and
    // the state held so far stays.
    callPage(view, "return window.QLCommands?.snapshot()", nullptr, [this](JSCValue* value) {
        auto state = jsonOf(value);
        if (state && model_.setState(*state)) apply();
    });
}

void MenuController::receivePush(const json& state) {
    if (model_.setState(state)) apply();
}

// The empty state is applied first, so commands are disabled until a page answers the refresh()
// that follows.
void MenuController::pageProcessEnded() {
    model_.clearState();
    apply();
    refresh();
}

// Checks again with validate(), because a native panel may have opened since sync() last set the
// action's enabled flag.
void MenuController::execute(const std::string& id) {
    const MenuNode* node = model_.find(id);
    if (!node || !model_.validate(*node)) return;
    WebKitWebView* view = web();
    if (!view) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "id", "s", id.c_str());
    g_variant_dict_insert(&arguments, "source", "s", model_.source().c_str());
    // Because of `await`, the callback comes after the command has finished, and refresh() then
    // picks up its effects.
    callPage(view, "return await window.QLCommands?.execute(id, source)", g_variant_dict_end(&arguments),
             [this](JSCValue*) { refresh(); });
}

// Finds items that were put straight into the top-level menus from outside and enters them in the
// model. It can be called repeatedly, as addItem() ignores an action it already has.
void MenuController::adoptAddedItems() {
    if (!bar_) return;
    const std::string prefix = "app.";
    const auto& tops = model_.menus();
    for (int m = 0; m < g_menu_model_get_n_items(G_MENU_MODEL(bar_)) && std::size_t(m) < tops.size(); ++m) {
        g_autoptr(GMenuModel) menu = g_menu_model_get_item_link(G_MENU_MODEL(bar_), m, G_MENU_LINK_SUBMENU);
        if (!menu) continue;
        // The menus built here hold only sections and submenus; each section stands for the run of
        // the model's items up to its next separator.
        std::size_t sections = 0;
        for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
            g_autoptr(GMenuModel) section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION);
            g_autoptr(GMenuModel) submenu = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU);
            if (section || submenu) {
                sections += section != nullptr;
                continue;
            }
            g_autofree char* label = nullptr;
            g_autofree char* action = nullptr;
            if (!g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label) ||
                !g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_ACTION, "s", &action) ||
                std::string(action).rfind(prefix, 0) != 0)
                continue;
            // Before the separator that opens the next section (its place in the model).
            const auto& children = tops[std::size_t(m)].children;
            std::size_t position = 0;
            // With no section before the item, the position is 0. After the File menu's first
            // section it stops at index 6, the first separator; a second item there gets 7, as
            // that separator has moved, so their order holds. After the last section no separator
            // is left, and the position is the end.
            for (std::size_t separators = 0; position < children.size() && separators < sections; ++position)
                if (children[position].kind == MenuNode::Kind::separator && ++separators == sections) break;
            model_.addItem(std::size_t(m), position, label, std::string(action).substr(prefix.size()));
        }
    }
}

// Editing commands go to the web view and are dropped without one; the others run hooks, and an
// unset hook or unknown name does nothing.
void MenuController::standardAction(const std::string& name) {
    auto run = [](const std::function<void()>& hook) {
        if (hook) hook();
    };
    WebKitWebView* view = web();
    if (name == "cut" || name == "copy" || name == "paste" || name == "select-all") {
        if (!view) return;
        const char* command = name == "cut"    ? WEBKIT_EDITING_COMMAND_CUT
                              : name == "copy" ? WEBKIT_EDITING_COMMAND_COPY
                              : name == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                                : WEBKIT_EDITING_COMMAND_SELECT_ALL;
        webkit_web_view_execute_editing_command(view, command);
    } else if (name == "about") {
        run(standard.about);
    } else if (name == "quit") {
        run(standard.quit);
    } else if (name == "close-window") {
        run(standard.closeWindow);
    } else if (name == "minimize") {
        run(standard.minimize);
    } else if (name == "zoom") {
        run(standard.zoom);
    } else if (name == "fullscreen") {
        run(standard.fullscreen);
    }
}

// apply() comes first because the model's snapshot() drops its change report; without it, new
// recents and titles would never reach the menu.
json MenuController::snapshotForTesting() {
    apply();
    return model_.snapshot();
}

// Activates through the action group, as a menu choice does. True means the action was activated,
// not that the page has finished. Added items are tried first and use their bare action name,
// while commands need the prefix.
bool MenuController::performForTesting(const std::string& id) {
    if (const MenuNode* added = model_.findAdded(id)) {
        if (!model_.validate(*added)) return false;
        g_action_group_activate_action(G_ACTION_GROUP(app_), added->action.c_str(), nullptr);
        return true;
    }
    const MenuNode* node = model_.find(id);
    if (!node || !model_.validate(*node) || !actions_.count(id)) return false;
    g_action_group_activate_action(G_ACTION_GROUP(app_), (commandPrefix + id).c_str(), nullptr);
    return true;
}

}  // namespace quillory
