// The menu tables and the page's command state, without GTK.
#include <gtest/gtest.h>

#include "Quillory/MenuModel.hpp"

using nlohmann::json;
using quillory::MenuModel;
using quillory::MenuNode;

namespace {

// Returns a pointer into list, so the list must outlive it; null means that no entry has the
// title. The first match wins, and each entry must have a title key, which separators satisfy with
// an empty one.
const json* child(const json& list, const std::string& title) {
    for (const auto& item : list) {
        if (item["title"] == title) return &item;
    }
    return nullptr;
}

// Builds a state that the model accepts. extra is merged last, so it can add keys such as source
// or replace one of the three set here.
json state(json items, json recents = json::object(), json extra = json::object()) {
    json s = {{"version", 1}, {"items", std::move(items)}, {"recents", std::move(recents)}};
    s.update(extra);
    return s;
}

TEST(MenuModel, StartsWithEveryCommandDisabledAndNoRecentFiles) {
    MenuModel model;
    json walk = model.snapshot();
    std::vector<std::string> tops;
    for (const auto& menu : walk) tops.push_back(menu["title"]);
    // Comparing the whole list fixes the order of the menus as well as their names.
    EXPECT_EQ(tops, (std::vector<std::string>{"Quillory", "File", "Edit", "View", "Fit", "Adjust", "Window", "Help"}));

    for (const MenuNode* node : model.commands()) EXPECT_FALSE(node->enabled) << node->id;
    // The lower bound keeps the loop above from passing merely because the list of commands is
    // empty.
    EXPECT_GT(model.commands().size(), 50u);

    const json& file = child(walk, "File")->at("children");
    // key holds the bare letter, while accel on the node, checked further down, holds the whole
    // combination in GTK's notation. An item without a shortcut has an empty key.
    EXPECT_EQ(child(file, "Open Photo…")->at("key"), "o");
    EXPECT_EQ(child(file, "Open Photo…")->at("id"), "openPhoto");
    EXPECT_EQ(child(file, "Import Frame from Figma…")->at("key"), "");
    EXPECT_TRUE(child(file, "Close Window")->at("enabled")) << "standard items work without a state";
    // An empty list still shows one row. That row has no id and is disabled, so it cannot be
    // chosen as a command.
    for (const char* recent : {"Recent Photos", "Recent Screens"}) {
        const json& items = child(file, recent)->at("children");
        ASSERT_EQ(items.size(), 1u) << recent;
        EXPECT_EQ(items[0]["title"], "No Recent Files");
        EXPECT_EQ(items[0]["enabled"], false);
        EXPECT_EQ(items[0]["id"], "");
    }
    EXPECT_EQ(model.find("openPhoto")->accel, "<Control>o");
    EXPECT_EQ(model.find("openScreen")->accel, "<Control><Shift>o");
    // "equal" is GTK's name for the = key; accelerators use key names rather than the characters.
    EXPECT_EQ(model.find("zoomIn")->accel, "<Control>equal");

    // The move submenu is built from steps and directions, a separator between the steps.
    const json& move = child(child(walk, "Fit")->at("children"), "Move Selection")->at("children");
    // Each row is written as id:title, so a separator, which has neither, appears as a lone ":".
    // Two steps with four directions and one separator make nine rows, and the unit is singular
    // for 1 and plural for 10.
    std::vector<std::string> moves;
    for (const auto& item : move) moves.push_back(item["id"].get<std::string>() + ":" + item["title"].get<std::string>());
    EXPECT_EQ(moves, (std::vector<std::string>{"moveLeft1:Left 1 Pixel", "moveRight1:Right 1 Pixel",
                                               "moveUp1:Up 1 Pixel", "moveDown1:Down 1 Pixel", ":",
                                               "moveLeft10:Left 10 Pixels", "moveRight10:Right 10 Pixels",
                                               "moveUp10:Up 10 Pixels", "moveDown10:Down 10 Pixels"}));
}

TEST(MenuModel, AcceptsOnlyVersionOneStates) {
    MenuModel model;
    json enabled = {{"openPhoto", {{"enabled", true}}}};
    // The four objects carry the same valid items, so their version alone gets them refused:
    // another number, a string, a fraction, or none at all. The last value is not an object in the
    // first place.
    for (const json& refused : {json{{"version", 2}, {"items", enabled}}, json{{"version", "1"}, {"items", enabled}},
                                json{{"version", 1.5}, {"items", enabled}}, json{{"items", enabled}},
                                json::array({1})}) {
        EXPECT_FALSE(model.setState(refused)) << refused;
    }
    // Applying after the refusals shows that none of them left anything behind in the model.
    model.apply();
    EXPECT_FALSE(model.find("openPhoto")->enabled);
    // The same items pass once the version is the integer 1. setState() takes the state in, and
    // apply() then brings it to the nodes.
    EXPECT_TRUE(model.setState(state(enabled)));
    model.apply();
    EXPECT_TRUE(model.find("openPhoto")->enabled);
}

TEST(MenuModel, AppliesEnabledCheckedAndTitles) {
    MenuModel model;
    // Each entry tests one rule: a plain enabled, an enabled of the wrong type, a title alone, all
    // three fields together, and a checked that is a number instead of a Bool.
    model.setState(state({{"openPhoto", {{"enabled", true}}},
                          {"save", {{"enabled", "yes"}}},
                          {"undo", {{"title", "Undo Corner Move"}}},
                          {"sidebar", {{"enabled", true}, {"checked", true}, {"title", "Show Settings Sidebar"}}},
                          {"contrast", {{"enabled", true}, {"checked", 1}}}}));
    auto changes = model.apply();
    EXPECT_TRUE(model.find("openPhoto")->enabled);
    EXPECT_FALSE(model.find("save")->enabled) << "enabled must be a Bool";
    EXPECT_FALSE(model.find("undo")->enabled) << "a missing enabled means disabled";
    EXPECT_FALSE(model.find("redo")->enabled) << "no entry means disabled";
    EXPECT_EQ(model.find("undo")->title, "Undo Corner Move");
    EXPECT_TRUE(model.find("sidebar")->checked);
    EXPECT_FALSE(model.find("contrast")->checked) << "checked must be the Bool true";
    // undo is reported although it stays disabled, so a title is applied independently of enabled.
    // openPhoto is missing from the list because its title did not change.
    EXPECT_EQ(changes.retitled, (std::vector<std::string>{"undo", "sidebar"}));
    EXPECT_TRUE(model.apply().retitled.empty()) << "an unchanged title is not reported again";

    // While a panel is up every command is disabled, whatever the state says; afterwards it applies again.
    bool busy = true;
    // busy is captured by reference, so changing the variable is enough for the next apply() to
    // see the new value.
    model.isNativeBusy = [&] { return busy; };
    model.apply();
    EXPECT_FALSE(model.find("openPhoto")->enabled);
    busy = false;
    model.apply();
    EXPECT_TRUE(model.find("openPhoto")->enabled);

    EXPECT_EQ(model.source(), "");
    // The bare braces given for items make a JSON null rather than an empty object, and the state
    // is taken all the same. The source can be read right after setState(), without an apply() in
    // between.
    model.setState(state({}, json::object(), {{"source", "menu-bar"}}));
    EXPECT_EQ(model.source(), "menu-bar");
}

TEST(MenuModel, BuildsRecentSubmenus) {
    MenuModel model;
    // json::array keeps the outer braces a list, while the inner pairs become objects. The five
    // entries cover name and path, name alone, both again, path alone, and neither.
    json photos = json::array({{{"name", "desk.jpg"}, {"path", "/p/desk.jpg"}},
                               {{"name", "phone.heic"}},
                               {{"name", "laptop.png"}, {"path", "/p/laptop.png"}},
                               {{"path", "/photos/mockups/tablet.png"}},
                               json::object()});
    model.setState(state({{"recent.photo.1", {{"enabled", true}}}}, {{"photo", photos}}));
    // recents tells the caller that the recent lists changed and their submenus have to be built
    // again.
    EXPECT_TRUE(model.apply().recents);
    // This is a copy, so recent below refers to data held by this variable. Once file is assigned
    // anew near the end, recent must not be used any more.
    json file = child(model.snapshot(), "File")->at("children");
    const json& recent = child(file, "Recent Photos")->at("children");
    std::vector<std::string> rows;
    for (const auto& item : recent) rows.push_back(item["id"].get<std::string>() + ":" + item["title"].get<std::string>());
    // The title is the name, else the last part of the path ("/photos/mockups/tablet.png" gives
    // "tablet.png"), else "Image". Ids number the rows by position, so an entry lacking fields
    // still takes its place.
    EXPECT_EQ(rows, (std::vector<std::string>{"recent.photo.0:desk.jpg", "recent.photo.1:phone.heic",
                                              "recent.photo.2:laptop.png", "recent.photo.3:tablet.png",
                                              "recent.photo.4:Image"}));
    EXPECT_EQ(model.find("recent.photo.3")->tooltip, "/photos/mockups/tablet.png");
    // A row is enabled by the items entry with its id, just like a fixed command; being listed is
    // not enough.
    EXPECT_TRUE(model.find("recent.photo.1")->enabled);
    EXPECT_FALSE(model.find("recent.photo.0")->enabled);
    EXPECT_EQ(child(file, "Recent Screens")->at("children")[0]["title"], "No Recent Files");

    // The same lists again leave the submenus untouched.
    model.setState(state({}, {{"photo", photos}}));
    // The entry that enabled recent.photo.1 is gone from this state, yet recents is false: it
    // reports changes of the lists and not of the commands.
    EXPECT_FALSE(model.apply().recents);

    // Fewer entries: the stale items are gone.
    model.setState(state({}, {{"photo", json::array({{{"name", "only.jpg"}}})}}));
    EXPECT_TRUE(model.apply().recents);
    EXPECT_NE(model.find("recent.photo.0"), nullptr);
    EXPECT_EQ(model.find("recent.photo.1"), nullptr);

    // One entry with a non-text value makes both lists empty.
    model.setState(state({}, {{"photo", photos}, {"screenshot", json::array({{{"name", 3}}})}}));
    // The photo list alone would be valid. The number given as a screenshot's name discards it
    // too, so the photos go from one entry to none, which counts as a change.
    EXPECT_TRUE(model.apply().recents);
    EXPECT_EQ(model.find("recent.photo.0"), nullptr);
    file = child(model.snapshot(), "File")->at("children");
    EXPECT_EQ(child(file, "Recent Photos")->at("children")[0]["title"], "No Recent Files");
}

// An item the updater puts into the application menu later joins the walk under its action's name
// and is enabled as that action is, whatever the page says.
TEST(MenuModel, AddedItemsFollowTheirAction) {
    MenuModel model;
    bool actionEnabled = true;
    // This answers false for any other action. The About and Quit items are still on below, so
    // standard items do not depend on it.
    model.isActionEnabled = [&](const std::string& action) { return action == "check-for-updates" && actionEnabled; };
    // The arguments are the menu's index, the position within it, the title and the action. The
    // second call names the same action at position 0 and has no effect: the item stays after
    // About, at position 1.
    model.addItem(0, 1, "Check for Updates…", "check-for-updates");
    model.addItem(0, 0, "Check for Updates…", "check-for-updates");
    const json walk = model.snapshot();
    std::vector<std::string> rows;
    for (const auto& item : walk[0]["children"])
        rows.push_back(item["id"].get<std::string>() + ":" + item["title"].get<std::string>() + ":" +
                       (item["enabled"].get<bool>() ? "on" : "off"));
    EXPECT_EQ(rows, (std::vector<std::string>{":About Quillory:on", "check-for-updates:Check for Updates…:on", "::off",
                                              ":Quit Quillory:on"}))
        << "once, where it was put";
    // Added items are kept apart from the page's commands: find() does not return them,
    // findAdded() does.
    EXPECT_EQ(model.find("check-for-updates"), nullptr) << "not a page command";
    ASSERT_NE(model.findAdded("check-for-updates"), nullptr);

    model.isNativeBusy = [] { return true; };
    // A panel being up disables the page's commands but not this item.
    EXPECT_TRUE(model.validate(*model.findAdded("check-for-updates")));
    actionEnabled = false;
    // validate() asks the action at the time of the call, so the change shows without an apply().
    EXPECT_FALSE(model.validate(*model.findAdded("check-for-updates")));
}

}  // namespace
