// `cmake --install` to a temporary prefix, and the installed program started through its launcher.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/AppDriver.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so the searches below fail as ordinary
// expectations.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Install, InstalledProgramStartsFromItsPrefixAndServesItsPage) {
    char pattern[] = "/tmp/ql-install-XXXXXX";
    // mkdtemp writes the final name into the array, so it must be modifiable and is read only
    // afterwards.
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string prefix = std::string(pattern) + "/prefix";
    // The single quotes keep paths with spaces whole for the shell. Only standard output is
    // discarded, so install errors still show.
    std::string command = "'" QL_TEST_CMAKE "' --install '" QL_TEST_BINARY_DIR "' --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string bundle = prefix + "/lib/quillory";
    for (const char* part : {"bin/quillory", "lib/libqldetect.so", "lib/web-extension", "Resources/web", "Info.json"})
        EXPECT_TRUE(fs::exists(bundle + "/" + part)) << part;
    // The shared files belong directly under the prefix, not inside the bundle as well.
    EXPECT_FALSE(fs::exists(bundle + "/share"));
    EXPECT_NE(fs::status(prefix + "/bin/quillory").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::exists(prefix + "/share/icons/hicolor/scalable/apps/app.quillory.Quillory.svg"));
    const std::string entry = readText(prefix + "/share/applications/app.quillory.Quillory.desktop");
    // The line breaks on both sides make this match a whole line, so the entry must name the
    // launcher under this very prefix.
    EXPECT_NE(entry.find("\nExec=\"" + prefix + "/bin/quillory\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillory;\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=app.quillory.Quillory\n"), std::string::npos);

    // Nothing of the build folder is needed any more: the program finds its libraries and files in
    // the installed bundle.
    qltest::AppOptions options;
    options.program = prefix + "/bin/quillory";
    qltest::AppDriver app(options);
    ASSERT_TRUE(app.started()) << app.log();
    // The link names the file that the process is executing, so this fails if the process runs a
    // build folder's copy or is still a launcher's interpreter.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe").string(), bundle + "/bin/quillory");
    EXPECT_EQ(app.evalValue("return location.href"), "ql://app/");
    EXPECT_EQ(app.evalValue("return document.querySelectorAll('script').length > 0"), true) << app.lastError();

    std::error_code ignored;
    // The program is still running here, as the driver is destroyed later; Linux allows removing
    // files in use. The error code form does not throw, so a failed cleanup does not fail the
    // test. A failed ASSERT above returns early and leaves the folder in place.
    fs::remove_all(pattern, ignored);
}

}  // namespace
