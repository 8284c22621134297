/*
 * Checks that an update configuration is given only when the update settings in a bundle's
 * Info.json have the values that fit the build settings, and when the bundle's seal holds. The
 * first tests call make() on JSON that releaseInfo builds in memory. The LoadTest cases need a
 * program inside a bundle, so the fixture copies this test executable to bin/quillory, seals the
 * bundle and starts the copy with QL_UPDATE_PROBE set. In the copy a static initializer prints
 * what load() gives as one line of JSON and ends the process before main; the parent parses that
 * line and compares it.
 */
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QLSeal/Seal.hpp"
#include "Quillory/Update/ProductionUpdateConfiguration.hpp"
#include "Quillory/Update/UpdateHost.hpp"
#include "Support/SealFixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using quillory::ProductionUpdateConfiguration;

namespace {

// The probe: when QL_UPDATE_PROBE is set, this program (copied into a bundle's bin/) prints what
// ProductionUpdateConfiguration::load() and the shell's update configuration give with the test
// variant's build settings, and ends.
const bool probeRan = [] {
    // Without the variable this is the normal test run, and the initializer must return so that
    // main and the tests follow.
    if (!std::getenv("QL_UPDATE_PROBE")) return false;
    auto configuration = ProductionUpdateConfiguration::load();
    // The shell's own configuration must exist exactly when this one does.
    bool shell = quillory::loadUpdateConfiguration().has_value();
    // The output has three forms: an object when load() gives a configuration, a message when only
    // the shell has one, and null when neither has. A test that expects null therefore also fails
    // when the two disagree.
    json out = configuration ? json{{"feedURL", configuration->feedURL},
                                    {"origin", configuration->downloadPolicy.origin},
                                    {"shell", shell}}
                             : shell ? json("shell configured without a configuration") : json(nullptr);
    // std::endl has to flush here, because _exit ends the process without flushing streams or
    // running static destructors.
    std::cout << out.dump() << std::endl;
    ::_exit(0);
}();

// Used by the tests that call make() directly. The LoadTest cases use qlseal::buildSettings()
// instead, since load() takes no settings and works with those of the build.
const qlseal::BuildSettings kSettings{"app.example.Updates", "TEAM012345", "", "https://updates.example.com",
                                      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};

// An Info.json with every update setting at its allowed value for the settings.
json releaseInfo(const qlseal::BuildSettings& settings) {
    // The identifier, feed address, public key and enclosure origin are taken from the settings
    // passed in, so the result agrees with whichever settings a test uses. Tests then alter single
    // keys of it.
    return {{"CFBundleIdentifier", settings.bundleIdentifier},
            {"CFBundleShortVersionString", "1.0.0"},
            {"CFBundleVersion", "12"},
            {"QLUpdateRecoveryEnabled", true},
            {"QLUpdaterEnabled", true},
            {"QLURequireSignedFeed", true},
            {"QLUVerifyUpdateBeforeExtraction", true},
            {"QLUAllowsAutomaticUpdates", false},
            {"QLUAutomaticallyUpdate", false},
            {"QLUSendsSystemProfile", false},
            {"QLUReleaseNotesScripts", false},
            {"QLCredentialEnvironment", "release"},
            {"QLServiceEnvironment", "production"},
            {"QLUpdaterChannel", "production"},
            {"QLUSignedFeedFailureGraceInterval", 0},
            {"NSAppTransportSecurity", {{"NSAllowsArbitraryLoads", false}}},
            {"QLUFeedURL", settings.updateOrigin + "/updates/linux/appcast.xml"},
            {"QLUPublicEDKey", settings.updatePublicKey},
            {"QLUpdaterEnclosurePolicy",
             {{"origin", settings.updateOrigin}, {"pathPrefix", "/updates/linux/"}, {"fileName", "Quillory.zip"}}}};
}

TEST(ProductionUpdateConfiguration, ReleaseInfoGivesTheConfiguration) {
    auto configuration = ProductionUpdateConfiguration::make(releaseInfo(kSettings), kSettings);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->feedURL, "https://updates.example.com/updates/linux/appcast.xml");
    // The policy must carry the three fields of QLUpdaterEnclosurePolicy unchanged.
    EXPECT_EQ(configuration->downloadPolicy,
              quillory::UpdateDownloadPolicy("https://updates.example.com", "/updates/linux/", "Quillory.zip"));
    // Keys that are none of the update settings' business do not matter.
    json extra = releaseInfo(kSettings);
    // An unknown key is tolerated here, though not inside QLUpdaterEnclosurePolicy or
    // NSAppTransportSecurity, where the table below refuses an extra entry.
    extra["CFBundleName"] = "Quillory";
    EXPECT_TRUE(ProductionUpdateConfiguration::make(extra, kSettings));
}

// One key of the release Info.json changed (nullptr: removed), and whether a configuration remains.
TEST(ProductionUpdateConfiguration, EachSettingHasOneAllowedValue) {
    // A discarded value marks a key to be erased. It is kept apart from nullptr, which puts a JSON
    // null under the key, so that both a missing and a null setting can be tried.
    const json absent = json::value_t::discarded;
    struct Case {
        const char* key;
        json value;
        bool configured;
    };
    // Types count as well as values: 1 or "true" does not pass for true, nor 0 for false. The
    // grace interval must be a number equal to zero, so 0.0 and -0.0 pass while false, "0" and 0.5
    // do not. QLUEnableDownloaderService is refused even as false or null, so its mere presence is
    // enough.
    const std::vector<Case> cases = {
        {"QLUpdateRecoveryEnabled", absent, false},
        {"QLUpdaterEnabled", 1, false},
        {"QLUpdaterEnabled", "true", false},
        {"QLURequireSignedFeed", false, false},
        {"QLUVerifyUpdateBeforeExtraction", absent, false},
        {"QLUAllowsAutomaticUpdates", absent, false},
        {"QLUAllowsAutomaticUpdates", 0, false},
        {"QLUAutomaticallyUpdate", true, false},
        {"QLUSendsSystemProfile", nullptr, false},
        {"QLUReleaseNotesScripts", "NO", false},
        {"CFBundleIdentifier", "app.example.Other", false},
        {"CFBundleIdentifier", absent, false},
        {"QLCredentialEnvironment", "development", false},
        {"QLCredentialEnvironment", absent, false},
        {"QLServiceEnvironment", "staging", false},
        {"QLUpdaterChannel", "beta", false},
        {"QLUSignedFeedFailureGraceInterval", false, false},
        {"QLUSignedFeedFailureGraceInterval", "0", false},
        {"QLUSignedFeedFailureGraceInterval", 0.5, false},
        {"QLUSignedFeedFailureGraceInterval", 86400, false},
        {"QLUSignedFeedFailureGraceInterval", absent, false},
        {"QLUSignedFeedFailureGraceInterval", 0.0, true},
        {"QLUSignedFeedFailureGraceInterval", -0.0, true},
        {"NSAppTransportSecurity", {{"NSAllowsArbitraryLoads", false}, {"NSAllowsLocalNetworking", false}}, false},
        {"NSAppTransportSecurity", {{"NSAllowsArbitraryLoads", true}}, false},
        {"NSAppTransportSecurity", {{"NSAllowsArbitraryLoads", 0}}, false},
        {"NSAppTransportSecurity", json::object(), false},
        {"NSAppTransportSecurity", absent, false},
        {"QLUEnableDownloaderService", false, false},
        {"QLUEnableDownloaderService", nullptr, false},
        {"QLUFeedURL", "https://updates.example.com/updates/mac/appcast.xml", false},
        {"QLUFeedURL", "http://updates.example.com/updates/linux/appcast.xml", false},
        {"QLUFeedURL", absent, false},
        {"QLUPublicEDKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
        {"QLUPublicEDKey", absent, false},
        {"QLUpdaterEnclosurePolicy", absent, false},
        {"QLUpdaterEnclosurePolicy", "https://updates.example.com/updates/linux/", false},
        {"QLUpdaterEnclosurePolicy",
         {{"origin", "https://updates.example.com"}, {"pathPrefix", "/updates/linux/"}, {"fileName", "Quillory.zip"}, {"x", 1}},
         false},
        {"QLUpdaterEnclosurePolicy",
         {{"origin", "https://updates.example.com"}, {"pathPrefix", "/updates/mac/"}, {"fileName", "Quillory.zip"}}, false},
        {"QLUpdaterEnclosurePolicy",
         {{"origin", "https://mirror.example.com"}, {"pathPrefix", "/updates/linux/"}, {"fileName", "Quillory.zip"}}, false},
        {"QLUpdaterEnclosurePolicy",
         {{"origin", "https://updates.example.com"}, {"pathPrefix", "/updates/linux/"}, {"fileName", "Other.zip"}}, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh release Info.json, so a refusal is due to the one key
        // changed and not to an earlier case.
        json info = releaseInfo(kSettings);
        // The marker must be caught before the assignment: it is no JSON value and must not end up
        // inside the object.
        if (c.value.is_discarded())
            info.erase(c.key);
        else
            info[c.key] = c.value;
        EXPECT_EQ(ProductionUpdateConfiguration::make(info, kSettings).has_value(), c.configured)
            << c.key << " = " << (c.value.is_discarded() ? "absent" : c.value.dump());
    }
    // A document that is no object gives no configuration rather than an exception.
    EXPECT_FALSE(ProductionUpdateConfiguration::make(json::array(), kSettings));
}

TEST(ProductionUpdateConfiguration, BuildWithoutAnUpdateKeyHasNoConfiguration) {
    qlseal::BuildSettings keyless = kSettings;
    // releaseInfo copies the key from these same settings, so Info.json and build agree and a
    // mismatch between them cannot be the cause of the refusal.
    keyless.updatePublicKey = "";
    EXPECT_FALSE(ProductionUpdateConfiguration::make(releaseInfo(keyless), keyless));
}

// load() in a copy of this program started from a bundle sealed with the test maker key.
class LoadTest : public ::testing::Test {
protected:
    std::string root, bundle;
    void SetUp() override {
        root = qltest::sealTempDir("update-load");
        bundle = root + "/Quillory";
        fs::create_directories(bundle + "/bin");
        // /proc/self/exe is Linux's link to the running executable. The copy therefore contains
        // the probe above and the same compiled-in build settings.
        fs::copy_file("/proc/self/exe", bundle + "/bin/quillory");
        // The settings must be those of the build, not kSettings, or load() in the copy would find
        // a different identifier, origin and key.
        qltest::writeBundleFile(bundle + "/Info.json", releaseInfo(qlseal::buildSettings()).dump());
        qltest::writeBundleFile(bundle + "/Resources/web/index.html", "<!doctype html>");
        qltest::closeBundle(bundle);
        // The seal is written last, after the files it has to cover: a file added later makes
        // load() give nothing, as a test below shows.
        qlseal::writeSeal(bundle, QL_TEST_MAKER_KEY_FILE, qlseal::buildSettings().bundleIdentifier, QL_TEST_TEAM_IDENTIFIER);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // What load() gives in the bundle's program, with the environment changes given.
    json loadInBundle(const std::vector<std::pair<std::string, const char*>>& environment = {}) {
        // env first drops any QL_WEB_ROOT inherited from the caller, then applies the assignments,
        // so a test can still set the variable itself. Values go between single quotes and must
        // not contain one.
        std::string command = "env -u QL_WEB_ROOT QL_UPDATE_PROBE=1";
        for (const auto& [name, value] : environment) command += " " + name + "='" + value + "'";
        command += " '" + bundle + "/bin/quillory'";
        // Parsing without exceptions turns output that is no JSON into a discarded value. That
        // does not equal json(nullptr), so a garbled answer cannot pass for "no configuration".
        return json::parse(qltest::commandOutput(command), nullptr, false);
    }
};

TEST_F(LoadTest, SealedReleaseBundleHasItsConfiguration) {
    // "shell" being true shows that the shell's own configuration exists along with this one.
    EXPECT_EQ(loadInBundle(), (json{{"feedURL", std::string(QL_TEST_UPDATE_ORIGIN) + "/updates/linux/appcast.xml"},
                                    {"origin", QL_TEST_UPDATE_ORIGIN},
                                    {"shell", true}}));
}

TEST_F(LoadTest, DevelopmentWebRootOrAnyFaultOfTheSealGivesNone) {
    // The bundle is still intact here, so the variable being present is the only reason for null.
    EXPECT_EQ(loadInBundle({{"QL_WEB_ROOT", ""}}), json(nullptr));
    // The file comes after the seal was written, so the seal does not know it.
    qltest::writeBundleFile(bundle + "/Resources/web/extra.js", "");
    // Clears the group write bit whatever mode the file was created with, so that the umask does
    // not decide this part of the mode.
    fs::permissions(bundle + "/Resources/web/extra.js", fs::perms::group_write, fs::perm_options::remove);
    EXPECT_EQ(loadInBundle(), json(nullptr));
    fs::remove(bundle + "/Resources/web/extra.js");
    // A control: with the extra file gone the same bundle loads again, so the null above came from
    // that file and the one below comes from the missing seal.
    ASSERT_NE(loadInBundle(), json(nullptr));
    fs::remove_all(bundle + "/Seal");
    EXPECT_EQ(loadInBundle(), json(nullptr));
}

// The bundle's own Info.json must name the identifier and turn recovery on before the seal is
// consulted; the seal's copy then decides.
TEST_F(LoadTest, BundleInfoIsCheckedBeforeTheSeal) {
    for (const char* change : {"CFBundleIdentifier", "QLUpdateRecoveryEnabled"}) {
        json info = releaseInfo(qlseal::buildSettings());
        // The identifier becomes another string, while the recovery switch becomes the number 1,
        // which is not the boolean true that is required.
        info[change] = change == std::string("CFBundleIdentifier") ? json("app.example.Other") : json(1);
        qltest::writeBundleFile(bundle + "/Info.json", info.dump());
        // Sealing again makes the seal cover the changed Info.json. With the old seal the null
        // below could simply mean a file that no longer matches.
        qlseal::writeSeal(bundle, QL_TEST_MAKER_KEY_FILE, qlseal::buildSettings().bundleIdentifier, QL_TEST_TEAM_IDENTIFIER);
        // Proves the new seal is valid for this build, so the refusal comes from the changed
        // setting.
        ASSERT_NO_THROW(qlseal::verifyBundle(bundle, qlseal::buildSettings().requirement()));
        EXPECT_EQ(loadInBundle(), json(nullptr)) << change;
    }
}

}  // namespace
