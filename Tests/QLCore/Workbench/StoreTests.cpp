/*
 * Runs the JSON writer, the folder lookup, the preferences and the recent-files list against real
 * files in a temporary data folder. Most checks call the public function and then read the file it
 * left in that folder, so they pin down key order, permission bits and list order on disk as well
 * as return values. Environment variables are process-wide, so the tests that change them do so
 * through a scope guard. Within a test the steps build on each other: later expectations depend on
 * what earlier calls stored.
 */
#include <cmath>
#include <limits>

#include <sys/stat.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Workbench/Store.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
namespace Recents = qlcore::Recents;
namespace Prefs = qlcore::Prefs;
namespace Paths = qlcore::Paths;

namespace qltest {

namespace {
// The mask drops the file type bits, so the result compares directly with a mode such as 0600.
unsigned modeOf(const std::string& p) {
    struct stat info {};
    stat(p.c_str(), &info);
    return info.st_mode & 0777;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer getenv returned. A null value unsets the variable, while "" leaves it set but empty;
    // DataFolderChoice needs both cases.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // A variable that was not set before is unset again rather than left empty. Guards in one
    // scope unwind in reverse order.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

class StoreTest : public WorkbenchTest {};

TEST_F(StoreTest, WriteJSONIsAtomicSortedAndModed) {
    std::string target = data + "/x.json";
    // The writer takes only an object or array at the top level, and refuses NaN and infinity even
    // when nested, as JSON has no notation for them. A refusal must not create the target.
    for (const json& refused : {json(3), json("text"), json({{"n", std::nan("")}}),
                                json::array({std::numeric_limits<double>::infinity()})}) {
        EXPECT_FALSE(qlcore::writeJSON(refused, target)) << refused.dump();
        EXPECT_FALSE(fs::exists(target));
    }
    // The writer does not create a missing parent folder; it reports failure.
    EXPECT_FALSE(qlcore::writeJSON(json::object(), data + "/missing/x.json"));

    // With the process mask cleared, the mode found on disk is exactly the one the writer asked
    // for. The mask is restored straight after the write, before any check.
    mode_t old = umask(0);
    EXPECT_TRUE(qlcore::writeJSON({{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}, target, 0600));
    umask(old);
    EXPECT_EQ(modeOf(target), 0600u);
    std::string text = readFile(target);
    // The keys were given as b, a and d, c, so finding them in order shows sorting at both levels.
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_LT(text.find("\"c\""), text.find("\"d\""));
    EXPECT_NE(text.find("\n  \"a\""), std::string::npos);   // indented, a member a line

    // This write replaces an existing file, and the default mode argument is used.
    EXPECT_TRUE(qlcore::writeJSON(json::array({1.5}), target));
    EXPECT_EQ(readJSON(target), json::array({1.5}));
    for (const auto& entry : fs::directory_iterator(data))
        EXPECT_EQ(entry.path().filename(), "x.json");   // no temporary left behind
}

TEST_F(StoreTest, DataFolderChoice) {
    // The checks go down the order of precedence: the environment variable first, then the
    // bundle's key, then the XDG or home default.
    setInfo({{"QLReviewDataRoot", root + "/review"}, {"QLReviewOutputRoot", root + "/review-out"}});
    {
        ScopedEnv env("QL_DATA_DIR", (root + "/env").c_str());
        EXPECT_EQ(Paths::resolveRoot(), root + "/env");
    }
    {
        // Empty means unset, never the working folder.
        ScopedEnv env("QL_DATA_DIR", "");
        EXPECT_EQ(Paths::resolveRoot(), root + "/review");
    }
    // Both variables stay unset to the end of the test, so values from the machine running it
    // cannot hide the fallbacks below.
    ScopedEnv noData("QL_DATA_DIR", nullptr);
    ScopedEnv noOut("QL_OUT_DIR", nullptr);
    EXPECT_EQ(Paths::defaultOut(), root + "/review-out");
    // An empty Info.json removes both bundle keys, which exposes the last fallback.
    setInfo(json::object());
    ScopedEnv xdg("XDG_DATA_HOME", (root + "/xdg").c_str());
    EXPECT_EQ(Paths::resolveRoot(), root + "/xdg/Quillory");
    {
        ScopedEnv out("QL_OUT_DIR", "/somewhere/out");
        EXPECT_EQ(Paths::defaultOut(), "/somewhere/out");
    }
    ScopedEnv config("XDG_CONFIG_HOME", (root + "/config").c_str());
    EXPECT_EQ(Paths::defaultOut(), Paths::home() + "/Pictures/Quillory");

    // The data folder is created and taken canonical, so prefix checks agree with resolved paths.
    fs::create_directory_symlink(root, root + "/via-link");
    // The link points at root, so via-link/made has to come back as root/made.
    Paths::setRoot(root + "/via-link/made");
    EXPECT_EQ(Paths::root(), root + "/made");
    EXPECT_TRUE(fs::is_directory(root + "/made"));
}

TEST_F(StoreTest, PrefsMergeAndSurviveCorruption) {
    EXPECT_EQ(Prefs::get(), json::object());
    Prefs::set({{"save_mode", "photo"}, {"zoom", 2}});
    // The call returns the merged settings: save_mode is replaced and zoom, which was not passed,
    // survives.
    EXPECT_EQ(Prefs::set({{"save_mode", "custom"}}), json({{"save_mode", "custom"}, {"zoom", 2}}));
    EXPECT_EQ(Prefs::get(), json({{"save_mode", "custom"}, {"zoom", 2}}));

    // Three kinds of damage read as no settings: valid JSON that is not an object, text that does
    // not parse, and an empty file.
    for (const char* broken : {"[1, 2]", "{not json", ""}) {
        writeFile(data + "/prefs.json", broken);
        EXPECT_EQ(Prefs::get(), json::object()) << broken;
    }
    // The file is still the empty one from the loop, so the merge starts from nothing and only the
    // new key is stored.
    Prefs::set({{"save_mode", "project"}});
    EXPECT_EQ(readJSON(data + "/prefs.json"), json({{"save_mode", "project"}}));
    // The mask can only be read by setting it, hence the set and restore in the lambda. With a
    // mask of 022 the expected mode is 0644.
    EXPECT_EQ(modeOf(data + "/prefs.json"), 0666u & ~[] { mode_t m = umask(0); umask(m); return unsigned(m); }());

    fs::remove(data + "/prefs.json");
    fs::create_directory(data + "/prefs.json");   // the rename onto it must fail
    try {
        Prefs::set({{"save_mode", "photo"}});
        FAIL() << "expected a failed write";
    } catch (const qlcore::QLError& e) {
        EXPECT_EQ(e.errorDescription(), "Could not save settings. Try again.");
    }
}

TEST_F(StoreTest, RecentsKeepSixtyNewestFirstWithoutDuplicates) {
    std::vector<std::string> files;
    // One file more than the list holds, so exactly one entry must drop out.
    for (int i = 0; i < 61; ++i) {
        files.push_back(root + "/f" + std::to_string(i) + ".png");
        writeFile(files.back(), "x");
    }
    // The same path goes into two kinds, which are separate lists: pushing it out of photo later
    // leaves the screenshot entry alone.
    Recents::record("screenshot", files[0], {{"name", "Frame 1"}});
    Recents::record("photo", files[0], {{"name", "Kitchen"}});
    double firstUse = readJSON(data + "/recents.json")["photo"][0]["used"];
    // After this loop index i holds file 60 - i, so f60 is first and f1 is last at index 59.
    for (int i = 1; i < 61; ++i) Recents::record("photo", files[i]);
    json stored = readJSON(data + "/recents.json");
    ASSERT_EQ(stored["photo"].size(), 60u);
    EXPECT_EQ(stored["photo"][0]["path"], files[60]);
    EXPECT_EQ(stored["photo"][59]["path"], files[1]);   // the first one was pushed out
    EXPECT_EQ(stored["screenshot"].size(), 1u);

    // This file is already in the list at index 30. Recording it again moves it to the front
    // without growing the list.
    Recents::record("photo", files[30]);
    stored = readJSON(data + "/recents.json");
    EXPECT_EQ(stored["photo"].size(), 60u);
    EXPECT_EQ(stored["photo"][0]["path"], files[30]);
    // Without a given name, the entry takes the file name.
    EXPECT_EQ(stored["photo"][0]["name"], "f30.png");
    // Equality is allowed because two uses may fall on the same clock reading.
    EXPECT_GE(stored["photo"][0]["used"].get<double>(), firstUse);
    int copies = 0;
    for (const auto& e : stored["photo"]) copies += e["path"] == files[30];
    EXPECT_EQ(copies, 1);

    Recents::record("screenshot", files[0]);   // the earlier name stays
    EXPECT_EQ(readJSON(data + "/recents.json")["screenshot"][0]["name"], "Frame 1");
    EXPECT_EQ(Recents::metadata(files[0])["name"], "Frame 1");
    EXPECT_EQ(Recents::metadata(files[1]), json::object());   // only screen sources are searched
    EXPECT_EQ(modeOf(data + "/recents.json"), 0600u);
}

TEST_F(StoreTest, RecentsResolveLinksAndMatchFigmaSources) {
    std::string real = root + "/real.png", link = root + "/link.png";
    writeFile(real, "x");
    fs::create_symlink(real, link);
    // An unknown kind is ignored, and not even an empty list file is written.
    Recents::record("other", real);
    EXPECT_FALSE(fs::exists(data + "/recents.json"));

    // The link is resolved when recorded, but contains compares the path as given, so only the
    // real path matches.
    Recents::record("photo", link);
    EXPECT_EQ(readJSON(data + "/recents.json")["photo"][0]["path"], real);
    EXPECT_TRUE(Recents::contains(real));
    EXPECT_FALSE(Recents::contains(link));

    writeFile(root + "/frame-a.png", "a");
    writeFile(root + "/frame-b.png", "b");
    // Both frames carry the same source and source_id under different paths, so the second
    // replaces the first. The unrelated entry recorded between them must stay.
    Recents::record("screenshot", root + "/frame-a.png", {{"source", "figma"}, {"source_id", "12:5"}});
    Recents::record("screenshot", real);
    Recents::record("screenshot", root + "/frame-b.png", {{"source", "figma"}, {"source_id", "12:5"}});
    json screens = readJSON(data + "/recents.json")["screenshot"];
    ASSERT_EQ(screens.size(), 2u);   // the older frame of the same source is gone
    EXPECT_EQ(screens[0]["path"], root + "/frame-b.png");
    EXPECT_EQ(screens[1]["path"], real);
    json figma = Recents::figmaItems(5);
    ASSERT_EQ(figma.size(), 1u);
    EXPECT_EQ(figma[0]["source_id"], "12:5");
    EXPECT_EQ(Recents::figmaItems(0), json::array());

    // A kind whose value is not a list reads as empty instead of throwing.
    writeFile(data + "/recents.json", "{\"photo\": 3}");
    EXPECT_FALSE(Recents::contains(real));
    EXPECT_EQ(Recents::items("photo", 10), json::array());
}

TEST_F(StoreTest, RecentItemsForThePage) {
    std::string home = root + "/home";
    // The "~" shortening depends on the home folder, so HOME is moved into the temporary tree.
    ScopedEnv env("HOME", home.c_str());
    std::string desk = home + "/Desktop/Shot.PNG", direct = home + "/top.jpg", upload = data + "/sessions/s/up.png";
    std::string gone = root + "/gone.png", folder = root + "/folder.png", bare = root + "/Makefile";
    for (const auto& f : {desk, direct, upload, gone, bare}) writeFile(f, "12345");
    fs::create_directory(folder);
    // Recorded in reverse, so desk comes out first. Of the six, the deleted file and the directory
    // are left out, which leaves four.
    for (const auto& f : {bare, folder, gone, upload, direct, desk}) Recents::record("photo", f);
    fs::remove(gone);

    json items = Recents::items("photo", 10);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["path"], desk);
    EXPECT_EQ(items[0]["folder"], "~/Desktop");
    // The extension is lowercased from ".PNG"; a file without one, such as Makefile, gives "."
    // below.
    EXPECT_EQ(items[0]["ext"], ".png");
    EXPECT_EQ(items[0]["bytes"], 5);
    EXPECT_GT(items[0]["mtime"].get<double>(), 0);
    EXPECT_EQ(items[0].size(), 7u);
    EXPECT_EQ(items[1]["folder"], home);   // directly in the home folder: the full path
    // Files under the data folder's sessions get this label instead of a path.
    EXPECT_EQ(items[2]["folder"], "dropped in");
    EXPECT_EQ(items[3]["ext"], ".");
    EXPECT_EQ(Recents::items("photo", 1).size(), 1u);
    EXPECT_EQ(Recents::items("screenshot", 10), json::array());
}

}  // namespace qltest
