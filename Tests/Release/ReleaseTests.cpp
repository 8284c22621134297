// tools/release run with the test keys: the archive it packs holds a bundle whose seal verifies
// with the test maker key and whose signed Info.json gives the update configuration.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "QLSeal/Seal.hpp"
#include "Quillory/Update/ProductionUpdateConfiguration.hpp"
#include "Support/SealFixture.hpp"

namespace fs = std::filesystem;
using quillory::ProductionUpdateConfiguration;

namespace {

// Gives each test a temporary folder of its own for logs and extracted files. The release script's
// build folder is shared, so what it writes there outlasts the test.
class ReleaseTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override { root = qltest::sealTempDir("release"); }
    void TearDown() override {
        std::error_code ignored;
        // The error code overload keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(root, ignored);
    }
    // The script's exit status with these options after the test keys, team and origin.
    int release(const std::string& options, const std::string& log) {
        // Inherited key variables are removed so that only the options choose the keys. The
        // caller's options come last and unquoted: the shell splits them into words, and a test
        // can repeat an option already given, as the refusal cases do with --team and --origin.
        std::string command = std::string("env -u QL_MAKER_KEY_FILE -u QL_UPDATE_KEY_FILE '") + QL_TEST_SOURCE_DIR +
                              "/tools/release' --maker-key '" QL_TEST_MAKER_KEY_FILE "' --update-key '" QL_TEST_UPDATE_KEY_FILE
                              "' --team " QL_TEST_TEAM_IDENTIFIER " --origin " QL_TEST_UPDATE_ORIGIN
                              " --build-dir '" QL_TEST_RELEASE_BUILD_DIR "' " + options +
                              " >'" + log + "' 2>&1";
        int status = std::system(command.c_str());
        // A run ended by a signal, or one that could not be started, gives -1, which matches
        // neither the 0 nor the 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ReleaseTest, ArchiveHoldsASealedBundleWithTheReleaseConfiguration) {
    // Everything below reads what this run leaves behind, so a failure stops the test and prints
    // the script's log.
    ASSERT_EQ(release("--build 27 --version 2.1.0", root + "/release.log"), 0) << qltest::readFile(root + "/release.log");

    // The archive as the framework will find it: extracted, then checked as an update is.
    fs::create_directories(root + "/extracted");
    qltest::commandOutput("cd '" + root + "/extracted' && '" QL_TEST_CMAKE "' -E tar xf '" + std::string(QL_TEST_RELEASE_BUILD_DIR) + "/release/Quillory.zip'");
    const std::string bundle = root + "/extracted/Quillory";
    // This verified seal supplies both the Info values and the file list that the rest of the test
    // compares against.
    qlseal::Seal seal = qlseal::verifyBundle(bundle, qlseal::buildSettings().requirement());
    EXPECT_EQ(seal.info["CFBundleShortVersionString"], "2.1.0");
    EXPECT_EQ(seal.info["CFBundleVersion"], "27");
    EXPECT_TRUE(seal.files.count("bin/quillory"));
    EXPECT_TRUE(seal.files.count("Resources/web/index.html"));

    auto configuration = ProductionUpdateConfiguration::make(seal.info);
    ASSERT_TRUE(configuration) << seal.info.dump(2);
    EXPECT_EQ(configuration->feedURL, std::string(QL_TEST_UPDATE_ORIGIN) + "/updates/linux/appcast.xml");
    // The policy is given the build number along with the URL, whose path holds the same 27.
    EXPECT_NO_THROW(configuration->downloadPolicy.validate(
        std::string(QL_TEST_UPDATE_ORIGIN) + "/updates/linux/27/Quillory.zip", "27"));

    // The signed feed beside it offers exactly that archive at its place on the origin.
    const std::string release = QL_TEST_RELEASE_BUILD_DIR "/release";
    // Keeps the last 32 bytes of the DER encoding, in base64 without line breaks so that it fits
    // in one argument.
    std::string updatePublic = qltest::commandOutput("openssl pkey -in '" QL_TEST_UPDATE_KEY_FILE "' -pubout -outform DER | tail -c 32 | base64 -w0");
    std::string items = qltest::commandOutput("'" QL_TEST_RELEASE_BUILD_DIR "/Sources/QLUpdate/ql-update-feed' verify --public-key " +
                                              updatePublic + " '" + release + "/appcast.xml'");
    std::string archiveSize = std::to_string(fs::file_size(release + "/Quillory.zip"));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The space after the size keeps a size of 123 from matching 1234.
    EXPECT_EQ(items.rfind("27 2.1.0 " + std::string(QL_TEST_UPDATE_ORIGIN) + "/updates/linux/27/Quillory.zip " + archiveSize + " ", 0), 0u)
        << items;
    // One newline means one item, so no older build is offered beside this one.
    EXPECT_EQ(std::count(items.begin(), items.end(), '\n'), 1);
    // The signature is the last field on the line; the newline taken along with it is removed
    // next.
    std::string signature = items.substr(items.rfind(' ') + 1);
    signature.pop_back();
    qltest::writeBundleFile(root + "/archive.sig", signature);
    // The signature is checked a second time with openssl alone, independently of the feed tool.
    // It needs the raw signature bytes and the public key as files, and && stops the chain at the
    // first step that fails.
    EXPECT_NO_THROW(qltest::commandOutput("base64 -d '" + root + "/archive.sig' > '" + root + "/archive.bin' && openssl pkey -in '"
                                          QL_TEST_UPDATE_KEY_FILE "' -pubout -out '" + root + "/update.pub' && openssl pkeyutl -verify -pubin -inkey '" +
                                          root + "/update.pub' -rawin -in '" + release + "/Quillory.zip' -sigfile '" + root + "/archive.bin'"));

    // The sealed folder beside the archive is the same bundle.
    EXPECT_EQ(qlseal::verifyBundle(QL_TEST_RELEASE_BUILD_DIR "/release/Quillory", qlseal::buildSettings().requirement()).files,
              seal.files);
}

TEST_F(ReleaseTest, RefusesBadOptionsBeforeBuilding) {
    const std::string log = root + "/refused.log";
    // Each entry breaks one rule while the other options stay valid, so the refusal can be put
    // down to that option. The two key cases differ: one file doesn't exist, the other isn't a
    // key.
    for (const char* options : {"--build 0", "--build 01", "--build 10000", "--build 12 --version v1",
                                "--build 12 --origin http://updates.quillory.test",
                                "--build 12 --origin https://updates.quillory.test:8443",
                                "--build 12 --team SHORT", "--build 12 --maker-key /nonexistent.pem",
                                "--build 12 --update-key /etc/hostname", "--build 12 --colour blue"}) {
        EXPECT_EQ(release(options, log), 1) << options;
        // The script's own prefix must open the log, which shows that it refused the option itself
        // and that no other output came first. Each run overwrites the log, so an earlier message
        // can't satisfy a later case.
        EXPECT_EQ(qltest::readFile(log).rfind("tools/release: ", 0), 0u) << options;
    }
}

}  // namespace
