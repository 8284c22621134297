/*
 * Checks which files the workbench may use or read, against real files and links on disk. A grant
 * opens a file or a folder tree, and paths are compared after links and ".." are resolved. Reading
 * is wider than use: mayRead also accepts session files and the paths passed to it. Bundled web
 * assets go through a separate static check that needs no grants.
 */
#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Access.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using qlcore::Access;

namespace qltest {

class AccessTest : public WorkbenchTest {
protected:
    std::string photos, session;
    // The base set-up comes first because the paths below build on root. The two links matter
    // most: "escape" leads out of Photos, and "alias.png" leads into it from outside.
    void SetUp() override {
        WorkbenchTest::SetUp();
        photos = root + "/Photos";
        session = root + "/session";
        writeFile(photos + "/a.png", "a");
        writeFile(photos + "/sub/b.png", "b");
        writeFile(root + "/Photos2/c.png", "c");
        writeFile(root + "/loose.png", "l");
        writeFile(session + "/upload.png", "u");
        fs::create_directory_symlink(root + "/Photos2", photos + "/escape");
        fs::create_symlink(photos + "/a.png", root + "/alias.png");
    }
};

TEST_F(AccessTest, GrantedFilesAndFolders) {
    Access access(session);
    EXPECT_FALSE(access.isGranted(root + "/loose.png"));
    access.grant(root + "/loose.png");
    access.grantDir(photos);

    EXPECT_TRUE(access.isGranted(root + "/loose.png"));
    EXPECT_TRUE(access.isGranted(photos));
    EXPECT_TRUE(access.isGranted(photos + "/sub/b.png"));
    EXPECT_TRUE(access.isGranted(photos + "/sub/../a.png"));
    EXPECT_TRUE(access.isGranted(root + "/alias.png"));        // a link to a granted file
    EXPECT_FALSE(access.isGranted(root + "/Photos2/c.png"));   // shares the prefix, not the folder
    EXPECT_FALSE(access.isGranted(photos + "/../Photos2/c.png"));
    EXPECT_FALSE(access.isGranted(photos + "/escape/c.png"));  // a link inside that leaves it
    // The explicit length keeps the zero byte inside the string; a plain literal would end there
    // and name the granted a.png.
    EXPECT_FALSE(access.isGranted(photos + std::string("/a.png\0/../../loose.png", 24)));
}

TEST_F(AccessTest, TildeMatchesTheResolvedGrant) {
    std::string home = root + "/home";
    writeFile(home + "/Desktop/shot.png", "s");
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string previous = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);
    Access access(session);
    access.grant(home + "/Desktop/shot.png");
    EXPECT_TRUE(access.isGranted("~/Desktop/shot.png"));
    EXPECT_TRUE(access.isGranted("~/Desktop/./shot.png"));
    setenv("HOME", previous.c_str(), 1);
}

TEST_F(AccessTest, ReadableFilesAndRecents) {
    Access access(session);
    EXPECT_TRUE(access.mayRead(session + "/upload.png", {}));
    EXPECT_FALSE(access.isGranted(session + "/upload.png"));   // readable, not usable
    // The alias resolves to the listed photo, so reading is allowed without a grant.
    EXPECT_TRUE(access.mayRead(root + "/alias.png", {photos + "/a.png"}));
    EXPECT_FALSE(access.mayRead(root + "/loose.png", {photos + "/a.png"}));
    // A zero byte is refused even under the session folder, whose files are otherwise readable.
    EXPECT_FALSE(access.mayRead(session + std::string("\0x", 2), {}));

    // Recent files are usable in a fresh launch before anything is granted.
    qlcore::Recents::record("photo", root + "/loose.png");
    EXPECT_TRUE(Access(session).isGranted(root + "/loose.png"));
    EXPECT_TRUE(Access(session).mayRead(root + "/loose.png", {}));
}

TEST_F(AccessTest, BundledAssetsStayInsideTheRoot) {
    std::string web = root + "/web";
    writeFile(web + "/index.html", "<html>");
    writeFile(web + "/js/app.js", "");
    writeFile(root + "/secret.txt", "s");
    fs::create_symlink(root + "/secret.txt", web + "/leak.txt");
    fs::create_symlink(web + "/index.html", web + "/home.html");

    EXPECT_EQ(Access::bundledAsset("index.html", web), web + "/index.html");
    EXPECT_EQ(Access::bundledAsset("js/../js/app.js", web), web + "/js/app.js");
    // A link that stays inside the root is served under its resolved name.
    EXPECT_EQ(Access::bundledAsset("home.html", web), web + "/index.html");
    // The empty name, "." and ".." name no file inside the root, and leak.txt is a link to a file
    // outside it. The last entry needs its length of 11 to keep the trailing zero byte.
    for (const std::string& refused : std::vector<std::string>{"", ".", "..", "../secret.txt", "js/../../secret.txt", "leak.txt",
                                std::string("index.html\0", 11)})
        EXPECT_FALSE(Access::bundledAsset(refused, web).has_value()) << refused;
}

}  // namespace qltest
