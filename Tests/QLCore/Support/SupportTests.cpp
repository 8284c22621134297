/*
 * Checks the small support helpers: path text, UUIDs, debug switches, type names, the bundle root
 * and the XDG folders. The path cases work on plain strings, except for link resolving, which
 * needs real folders. Tests that touch the disk build a folder with a fresh UUID in its name and
 * delete it at the end. The debug, bundle and folder tests change state shared by the whole
 * process (environment variables, the bundle root), so what they set must not outlive them.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/Debug.hpp"
#include "QLCore/Support/Folders.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/TypeName.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "Support/EnvScope.hpp"

namespace fs = std::filesystem;
namespace path = qlcore::path;

namespace outer::inner {
// Sits two namespaces deep, so a name stripped of just one level would still fail the comparison.
struct Odd : std::exception {};
// A template whose argument has a namespace of its own, to show how far the stripping goes.
template <typename T> struct Boxed {};
}  // namespace outer::inner

// These functions look at the text alone, so none of the paths has to exist. A trailing slash is
// ignored: "/a/b.JPG/" still has the last component "b.JPG" and the extension "JPG".
TEST(PathTest, ComponentsAndExtensions) {
    struct Case {
        const char* in;
        const char* last;
        const char* folder;
        const char* ext;
        // The path without its extension. A leading dot or a final dot starts no extension, so
        // ".profile" and "file." come back whole, and "x.tar.gz" loses just "gz".
        const char* noExt;
    } cases[] = {
        {"a/b/", "b", "a", "", "a/b"},
        {"/a/b.png", "b.png", "/a", "png", "/a/b"},
        {"/a", "a", "/", "", "/a"},
        {"/", "/", "/", "", "/"},
        {"", "", "", "", ""},
        {"file.", "file.", "", "", "file."},
        {".profile", ".profile", "", "", ".profile"},
        {"x.tar.gz", "x.tar.gz", "", "gz", "x.tar"},
        {"dir.d/name", "name", "dir.d", "", "dir.d/name"},
        {"/a/b.JPG/", "b.JPG", "/a", "JPG", "/a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::lastComponent(c.in), c.last) << c.in;
        EXPECT_EQ(path::deletingLastComponent(c.in), c.folder) << c.in;
        EXPECT_EQ(path::extension(c.in), c.ext) << c.in;
        EXPECT_EQ(path::deletingExtension(c.in), c.noExt) << c.in;
    }
}

TEST(PathTest, JoiningStandardisingAndTilde) {
    EXPECT_EQ(path::appending("a/", "/b"), "a/b");
    EXPECT_EQ(path::appending("/", "b"), "/b");
    EXPECT_EQ(path::appending("", "b"), "b");
    // Joining does not standardise: the ".." stays until a caller asks for that.
    EXPECT_EQ(path::appending("/a", "b/../c"), "/a/b/../c");

    EXPECT_EQ(path::standardizing("/a//./b/../c/"), "/a/c");
    EXPECT_EQ(path::standardizing("/../x"), "/x");
    // The first ".." cancels "a". The second has nothing left to cancel and no root to stop at, so
    // it is kept; under "/" it is dropped, as in the line above.
    EXPECT_EQ(path::standardizing("a/../../x"), "../x");
    EXPECT_EQ(path::standardizing("./"), ".");

    std::string home = path::home();
    EXPECT_EQ(path::expandingTilde("~"), home);
    EXPECT_EQ(path::expandingTilde("~/Pictures/x.png"), path::appending(home, "Pictures/x.png"));
    EXPECT_EQ(path::expandingTilde("/a/~/b"), "/a/~/b");
    // A tilde with an unknown user name is left as it is rather than turned into an error or an
    // empty path.
    EXPECT_EQ(path::expandingTilde("~no-such-user-here/x"), "~no-such-user-here/x");

    EXPECT_TRUE(path::isInside("/a/Photos/x.png", "/a/Photos"));
    EXPECT_TRUE(path::isInside("/a/Photos", "/a/Photos"));
    EXPECT_TRUE(path::isInside("/a/x", "/"));
    // Containment goes by whole components: "/a/Photos2" begins with the text "/a/Photos" but is a
    // sibling.
    EXPECT_FALSE(path::isInside("/a/Photos2/x.png", "/a/Photos"));
}

TEST(PathTest, ResolvesLinksForTheExistingPart) {
    // The temp folder may itself be reached through a link. Without canonical() the expected
    // strings would then differ from the resolved ones.
    fs::path dir = fs::canonical(fs::temp_directory_path()) / ("ql-path-" + qlcore::newUUID());
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // "link/.." cancels out first, which leaves link/new/file.png. The link then becomes "real",
    // and "new/file.png", which does not exist, is appended unchanged.
    EXPECT_EQ(path::resolvingSymlinks((dir / "link/../link/new/file.png").string()),
              (dir / "real/new/file.png").string());
    // ".." is taken textually before links are resolved, as the platform's standardising does.
    EXPECT_EQ(path::resolvingSymlinks((dir / "link/..").string()), dir.string());
    fs::remove_all(dir);
}

TEST(UuidTest, CanonicalVersionFourAndNeverRepeated) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string u = qlcore::newUUID();
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t k = 0; k < u.size(); ++k) {
            // The 8-4-4-4-12 layout puts the hyphens at 8, 13, 18 and 23. Lower-case hex digits
            // fail.
            if (k == 8 || k == 13 || k == 18 || k == 23) ASSERT_EQ(u[k], '-') << u;
            else ASSERT_TRUE(std::isdigit(u[k]) || (u[k] >= 'A' && u[k] <= 'F')) << u;
        }
        ASSERT_EQ(u[14], '4') << u;
        // Index 19 holds the variant: its top two bits are 10, which leaves 8, 9, A or B.
        ASSERT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
        // insert() reports false in its second member when the value was already there.
        ASSERT_TRUE(seen.insert(u).second) << u;
    }
}

TEST(DebugTest, QLDebugNamesAreasInAList) {
    struct Case { const char* setting; bool opencl; };
    // A null setting stands for an unset variable. Entries are split at commas, trimmed and
    // compared whole, so "video, opencl " matches while "openclx" and "open" do not.
    for (Case c : {Case{nullptr, false}, Case{"", false}, Case{"opencl", true}, Case{"video, opencl ", true},
                   Case{"openclx", false}, Case{"open", false}, Case{",,", false}}) {
        EnvScope debug("QL_DEBUG", c.setting);
        EXPECT_EQ(qlcore::debugging("opencl"), c.opencl) << (c.setting ? c.setting : "(unset)");
    }
}

TEST(TypeNameTest, PlainClassNameWithoutNamespaces) {
    EXPECT_EQ(qlcore::plainTypeName(typeid(outer::inner::Odd)), "Odd");
    EXPECT_EQ(qlcore::plainTypeName(typeid(std::runtime_error)), "runtime_error");
    // Just the outer name loses its namespaces; the argument keeps "std::". The space in "> >" is
    // part of the expected spelling.
    EXPECT_EQ(qlcore::plainTypeName(typeid(outer::inner::Boxed<std::pair<int, int>>)), "Boxed<std::pair<int, int> >");
    EXPECT_EQ(qlcore::plainTypeName(typeid(int)), "int");
}

TEST(BundleTest, InfoFromTheBundleRoot) {
    fs::path dir = fs::canonical(fs::temp_directory_path()) / ("ql-bundle-" + qlcore::newUUID());
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // root is set.
    std::ofstream(dir / "Info.json") << R"({"CFBundleShortVersionString": "2.0", "QLFlag": true})";
    qlcore::bundle::setRoot(dir.string());
    EXPECT_EQ(qlcore::bundle::infoString("CFBundleShortVersionString"), "2.0");
    // A key whose value is not a string gives no string, yet infoHas still finds it.
    EXPECT_FALSE(qlcore::bundle::infoString("QLFlag").has_value());
    EXPECT_TRUE(qlcore::bundle::infoHas("QLFlag"));
    EXPECT_EQ(qlcore::bundle::resource("web"), (dir / "Resources/web").string());
    std::ofstream(dir / "Info.json", std::ios::trunc) << "[1]";
    // "[1]" is valid JSON but not an object, so the info reads as empty. Setting the root again
    // means the test does not depend on a rewritten file being noticed.
    qlcore::bundle::setRoot(dir.string());
    EXPECT_EQ(qlcore::bundle::info(), nlohmann::json::object());

    // Drops the override, which would otherwise point later tests at a deleted folder.
    qlcore::bundle::setRoot(std::nullopt);
    // The test program lives in the build tree's Tests/ folder; its bundle root is the build tree.
    EXPECT_EQ(qlcore::bundle::root(), fs::canonical("/proc/self/exe").parent_path().parent_path().string());
    fs::remove_all(dir);
}

TEST(FoldersTest, XDGFoldersAndPictures) {
    fs::path dir = fs::canonical(fs::temp_directory_path()) / ("ql-xdg-" + qlcore::newUUID());
    fs::create_directories(dir / "config");
    std::string home = path::home();
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    EXPECT_EQ(qlcore::folders::dataHome(), (dir / "data").string());
    // No user-dirs.dirs exists yet, so the answer is the default under the home folder.
    EXPECT_EQ(qlcore::folders::pictures(), path::appending(home, "Pictures"));
    std::ofstream(dir / "config/user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(qlcore::folders::pictures(), path::appending(home, "Bilder"));
    // A relative XDG path counts as unset, so the default under the home folder applies.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(qlcore::folders::dataHome(), path::appending(home, ".local/share"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
}
