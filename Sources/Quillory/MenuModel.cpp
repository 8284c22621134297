/*
 * Builds the fixed menu tree and lays the page's latest command state over it, without any toolkit
 * calls. setState() only stores a state; apply() then rebuilds the recent-file submenus when their
 * lists differ, updates titles, check marks and enabled flags, and reports what it changed. Each
 * change is reported once, so code that mirrors the tree has to act on that report. Commands are
 * matched to the state by id, through its "items" object. Pointers from find(), findAdded() and
 * commands() lead into the tree, and a rebuild of the recents or an addItem() can invalidate them.
 */
#include "Quillory/MenuModel.hpp"

#include <algorithm>
#include <charconv>

#include "QLCore/Support/Path.hpp"

namespace quillory {

using nlohmann::json;

namespace {

// to_chars writes no terminating null, so the end pointer it returns sets the string's length: 12
// gives "12". The buffer has room for the 20 digits of the largest 64-bit value.
std::string decimal(std::size_t value) {
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Bit flags: control | shift is 3, and accelerator() tests each bit by itself. The enum is
// unscoped so that the combination converts to the `int mods` parameters without a cast.
enum Mods { none = 0, control = 1, shift = 2 };

// GTK accelerators use key names, so "=" and "-" become "equal" and "minus"; other keys pass
// unchanged. "=" with control gives "<Control>equal", and "f" with control | shift gives
// "<Control><Shift>f". An empty key gives an empty accelerator whatever the modifiers, so commands
// without a shortcut can leave `mods` at its default.
std::string accelerator(const std::string& key, int mods) {
    if (key.empty()) return "";
    std::string name = key == "=" ? "equal" : key == "-" ? "minus" : key;
    std::string accel;
    if (mods & control) accel += "<Control>";
    if (mods & shift) accel += "<Shift>";
    return accel + name;
}

// The item keeps MenuNode's default of disabled until apply() finds it enabled in the page's
// state.
MenuNode command(std::string title, std::string id, std::string key = "", int mods = control) {
    MenuNode node;
    node.kind = MenuNode::Kind::command;
    node.title = std::move(title);
    node.id = std::move(id);
    // Has to run before `key` is moved from on the next line, or the accelerator could be built
    // from an emptied string.
    node.accel = accelerator(key, mods);
    node.key = std::move(key);
    return node;
}

// Enabled from the start and left so: apply() skips everything but commands, and validate()
// returns this flag as it stands. The name goes into `action`, not `id`, and find() doesn't return
// such items.
MenuNode standard(std::string title, std::string action, std::string key = "", int mods = control) {
    MenuNode node;
    node.kind = MenuNode::Kind::standard;
    node.title = std::move(title);
    node.action = std::move(action);
    node.accel = accelerator(key, mods);
    node.key = std::move(key);
    node.enabled = true;
    return node;
}

MenuNode separator() {
    MenuNode node;
    node.kind = MenuNode::Kind::separator;
    return node;
}

MenuNode submenu(std::string title, std::vector<MenuNode> children) {
    MenuNode node;
    node.kind = MenuNode::Kind::submenu;
    node.title = std::move(title);
    node.enabled = true;
    node.children = std::move(children);
    return node;
}

// Starts without children; apply() recognises the node by its non-empty `recents` and fills it.
// Pass "photo" or "screenshot": apply() gives the screenshot list to any text other than "photo".
MenuNode recentMenu(std::string title, std::string kind) {
    MenuNode node = submenu(std::move(title), {});
    node.recents = std::move(kind);
    return node;
}

// Gives nine nodes: four moves by one pixel, a separator and four moves by ten. The ids join
// direction and count, as in "moveLeft1" and "moveUp10", with the titles "Left 1 Pixel" and "Up 10
// Pixels".
std::vector<MenuNode> moveSelection() {
    std::vector<MenuNode> items;
    for (int step : {1, 10}) {
        if (step == 10) items.push_back(separator());
        for (const char* direction : {"Left", "Right", "Up", "Down"}) {
            std::string count = step == 1 ? "1" : "10";
            items.push_back(command(std::string(direction) + " " + count + (step == 1 ? " Pixel" : " Pixels"),
                                    std::string("move") + direction + count));
        }
    }
    return items;
}

// Order matters beyond looks: addItem() takes the index of a top-level menu, so File is 1, and a
// position among its items that counts separators. Command ids have to be unique over the whole
// tree, because find() returns the first match and the page's state is looked up by id.
std::vector<MenuNode> menuBar() {
    // Hide, Hide Others and Show All have no counterpart on these desktops and are left out.
    return {
        submenu("Quillory", {standard("About Quillory", "about"), separator(), standard("Quit Quillory", "quit", "q")}),
        submenu("File",
                {
                    command("Open Photo…", "openPhoto", "o"),
                    command("Open Screenshot or Video…", "openScreen", "o", control | shift),
                    command("Import Frame from Figma…", "figma"),
                    command("Load Saved Fit…", "loadFit", "f", control | shift),
                    recentMenu("Recent Photos", "photo"),
                    recentMenu("Recent Screens", "screenshot"),
                    separator(),
                    command("Export…", "save", "s"),
                    command("Reveal Last Output in the File Manager", "reveal"),
                    separator(),
                    standard("Close Window", "close-window", "w"),
                }),
        submenu("Edit",
                {
                    command("Undo Fit Change", "undo", "z"),
                    command("Redo Fit Change", "redo", "z", control | shift),
                    separator(),
                    standard("Cut", "cut", "x"),
                    standard("Copy", "copy", "c"),
                    standard("Paste", "paste", "v"),
                    standard("Select All", "select-all", "a"),
                    separator(),
                    command("Rotate Design Clockwise", "rotateCW"),
                    command("Rotate Design Anticlockwise", "rotateCCW"),
                }),
        submenu("View",
                {
                    command("Zoom In", "zoomIn", "="),
                    command("Zoom Out", "zoomOut", "-"),
                    command("Actual Size", "actualSize"),
                    command("Fit Photo to View", "fitView", "0"),
                    separator(),
                    command("Hide Settings Sidebar", "sidebar"),
                    submenu("Edge View",
                            {command("Floating Edge View", "edgeFloat"), command("Docked Edge View", "edgeDock"),
                             separator(), command("Zoom Edge View In", "edgeIn"),
                             command("Zoom Edge View Out", "edgeOut"), command("High Contrast", "contrast")}),
                    submenu("Video Preview",
                            {command("Play Live Video", "live"), command("Rendered Video Preview", "preview")}),
                    separator(),
                    // Command and Control both become Control here.
                    standard("Enter Full Screen", "fullscreen", "f"),
                }),
        submenu("Fit",
                {
                    command("Find Screen", "find"),
                    command("Point at Screen", "point"),
                    command("Other Fits…", "other"),
                    command("Start Manually", "manual"),
                    command("Cancel Screen Search", "cancelSearch"),
                    submenu("Select", {command("Next Edge", "nextEdge"), command("Top Left", "corner0"),
                                       command("Top Right", "corner1"), command("Bottom Right", "corner2"),
                                       command("Bottom Left", "corner3")}),
                    submenu("Move Selection", moveSelection()),
                }),
        submenu("Adjust",
                {
                    command("Corner Radius", "radius"),
                    command("Realism", "realism"),
                    command("Emissive Screen", "emissive"),
                    command("Depth of Field", "dof"),
                    separator(),
                    command("Corner Radius Settings…", "radiusSettings"),
                    command("Realism Settings…", "realismSettings"),
                    command("Emissive Screen Settings…", "emissiveSettings"),
                    command("Depth of Field Settings…", "dofSettings"),
                    command("Measure Depth of Field", "measure"),
                }),
        submenu("Window", {standard("Minimize", "minimize", "m"), standard("Zoom", "zoom")}),
        submenu("Help", {command("Keyboard Shortcuts", "shortcuts"), command("Quillory Help", "help"),
                         command("Contact Support…", "support")}),
    };
}

// Visits a node before its children, so a visitor may replace the children of the node it is
// given, as apply() does for the recents, and the new ones are visited next. It must not add or
// remove siblings, which would invalidate the loop over them. `Nodes` may be const, so the lookups
// in const methods share this walk.
template <typename Nodes, typename Visit>
void walk(Nodes& nodes, const Visit& visit) {
    for (auto& node : nodes) {
        visit(node);
        walk(node.children, visit);
    }
}

// "recents" as lists of maps of texts per kind; any other shape counts as no lists at all.
bool readRecents(const json& state, json& photo, json& screenshot) {
    // Both lists start empty and are filled only after all of "recents" has passed the checks. One
    // bad entry, such as a number as "path", therefore leaves both empty, even if it belongs to
    // another kind.
    photo = json::array();
    screenshot = json::array();
    auto recents = state.find("recents");
    if (recents == state.end() || !recents->is_object()) return false;
    for (const auto& [kind, list] : recents->items()) {
        if (!list.is_array()) return false;
        for (const auto& entry : list) {
            if (!entry.is_object()) return false;
            // recentItem() reads these values as strings without a test of its own, and
            // get<std::string>() throws for other types.
            for (const auto& value : entry) {
                if (!value.is_string()) return false;
            }
        }
    }
    if (recents->contains("photo")) photo = (*recents)["photo"];
    if (recents->contains("screenshot")) screenshot = (*recents)["screenshot"];
    return true;
}

// The title is "name", else the last component of "path", else "Image". The id names a place in
// the list, not a file: the first photo is "recent.photo.0", and another file takes over that id
// when the list changes.
MenuNode recentItem(const std::string& kind, std::size_t index, const json& entry) {
    std::string title = "Image";
    if (auto name = entry.find("name"); name != entry.end()) {
        title = name->get<std::string>();
    } else if (auto path = entry.find("path"); path != entry.end()) {
        title = qlcore::path::lastComponent(path->get<std::string>());
    }
    MenuNode node = command(title, "recent." + kind + "." + decimal(index));
    if (auto path = entry.find("path"); path != entry.end()) node.tooltip = path->get<std::string>();
    return node;
}

// The result points into `state` and is good only until that changes. Null stands for a missing
// "items", an unknown id or an entry that isn't an object, so callers can look up fields in a
// non-null result directly.
const json* itemState(const json& state, const std::string& id) {
    auto items = state.find("items");
    if (items == state.end() || !items->is_object()) return nullptr;
    auto entry = items->find(id);
    if (entry == items->end() || !entry->is_object()) return nullptr;
    return &*entry;
}

// Asks validate() for "enabled" instead of reading the stored flag, because an added item's flag
// is never updated: its answer comes from its application action.
json walkSnapshot(const std::vector<MenuNode>& nodes, const MenuModel& model) {
    json list = json::array();
    for (const MenuNode& node : nodes) {
        list.push_back({{"title", node.title},
                        {"id", node.id},
                        {"enabled", model.validate(node)},
                        {"checked", node.checked},
                        {"key", node.key},
                        {"children", walkSnapshot(node.children, model)}});
    }
    return list;
}

}  // namespace

// `recentKey_` is still empty here, while two empty lists give the signature "[][]", so this first
// apply() always puts the placeholders in.
MenuModel::MenuModel() : menus_(menuBar()) { apply(); }

bool MenuModel::isState(const json& state) {
    if (!state.is_object()) return false;
    auto version = state.find("version");
    // The type test keeps out 1.0, which is a floating-point value here, and the text "1".
    return version != state.end() && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

// A refused state leaves the previous one in force. The items don't change until apply() runs.
bool MenuModel::setState(const json& state) {
    if (!isState(state)) return false;
    state_ = state;
    return true;
}

// With no entries left, the next apply() disables and unchecks every command and empties the
// recents; titles stay as last set.
void MenuModel::clearState() { state_ = json::object(); }

std::string MenuModel::source() const {
    auto source = state_.find("source");
    return source != state_.end() && source->is_string() ? source->get<std::string>() : std::string();
}

MenuModel::Changes MenuModel::apply() {
    Changes changes;
    json photo, screenshot;
    readRecents(state_, photo, screenshot);
    // The JSON library's default objects keep their keys sorted, so entries that differ only in
    // key order give the same signature and cause no rebuild.
    std::string signature = photo.dump() + screenshot.dump();
    if (signature != recentKey_) {
        recentKey_ = signature;
        changes.recents = true;
        walk(menus_, [&](MenuNode& node) {
            if (node.recents.empty()) return;
            const json& list = node.recents == "photo" ? photo : screenshot;
            // Destroys the old recent nodes, and with them the targets of pointers handed out
            // earlier.
            node.children.clear();
            for (std::size_t i = 0; i < list.size(); ++i) node.children.push_back(recentItem(node.recents, i, list[i]));
            if (node.children.empty()) {
                MenuNode empty;
                empty.kind = MenuNode::Kind::placeholder;
                empty.title = "No Recent Files";
                node.children.push_back(empty);
            }
        });
    }
    // Comes after the rebuild so that new recent items are covered too: "recent.photo.0" stays
    // disabled unless "items" has an entry for it.
    walk(menus_, [&](MenuNode& node) {
        if (node.kind != MenuNode::Kind::command) return;
        const json* entry = itemState(state_, node.id);
        if (entry) {
            auto title = entry->find("title");
            // Only a real difference is reported, so the same state applied twice retitles
            // nothing. A missing or non-text title keeps the current one.
            if (title != entry->end() && title->is_string() && title->get<std::string>() != node.title) {
                node.title = title->get<std::string>();
                changes.retitled.push_back(node.id);
            }
        }
        // Only a JSON true sets the mark; 1, "true" and a missing field all clear it.
        node.checked = entry && entry->value("checked", json()) == json(true);
        node.enabled = validate(node);
    });
    return changes;
}

// An added item follows its application action, and other items that aren't commands return their
// stored flag. A command is refused while a native panel is up, whatever the page says; otherwise
// its entry must hold the boolean true.
bool MenuModel::validate(const MenuNode& node) const {
    if (node.kind == MenuNode::Kind::added) return isActionEnabled(node.action);
    if (node.kind != MenuNode::Kind::command) return node.enabled;
    if (isNativeBusy()) return false;
    const json* entry = itemState(state_, node.id);
    if (!entry) return false;
    auto enabled = entry->find("enabled");
    return enabled != entry->end() && enabled->is_boolean() && enabled->get<bool>();
}

const MenuNode* MenuModel::find(const std::string& id) const {
    for (const MenuNode* node : commands()) {
        if (node->id == id) return node;
    }
    return nullptr;
}

// A menu index past the end is ignored, while a position past the end is clamped: 99 in a menu of
// three items inserts at 3.
void MenuModel::addItem(std::size_t menu, std::size_t position, const std::string& title, const std::string& action) {
    if (menu >= menus_.size() || findAdded(action)) return;
    MenuNode node;
    node.kind = MenuNode::Kind::added;
    node.title = title;
    node.id = action;
    node.action = action;
    auto& children = menus_[menu].children;
    children.insert(children.begin() + std::ptrdiff_t(std::min(position, children.size())), std::move(node));
}

const MenuNode* MenuModel::findAdded(const std::string& action) const {
    const MenuNode* found = nullptr;
    // walk() can't stop early, so `!found` keeps the first match.
    walk(menus_, [&](const MenuNode& node) {
        if (!found && node.kind == MenuNode::Kind::added && node.action == action) found = &node;
    });
    return found;
}

std::vector<const MenuNode*> MenuModel::commands() const {
    std::vector<const MenuNode*> found;
    walk(menus_, [&](const MenuNode& node) {
        if (node.kind == MenuNode::Kind::command) found.push_back(&node);
    });
    return found;
}

// Drops the report of apply(), so a mirror of the tree has to take its own changes before calling
// this.
json MenuModel::snapshot() {
    apply();
    return walkSnapshot(menus_, *this);
}

}  // namespace quillory
