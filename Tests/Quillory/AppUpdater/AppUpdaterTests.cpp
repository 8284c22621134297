/*
 * Checks how AppUpdater joins an application's menu, the update framework and the coordinator's
 * two callbacks. The tests build it from a host with a temporary bundle and a silent driver, call
 * configure, and then call its delegate methods directly with items made by hand. What those
 * methods answer depends on whether configure was given a configuration, so most tests look at
 * both sides of that call or at the policy inside it.
 */
#include <gtest/gtest.h>

#include "Quillory/Update/AppUpdater.hpp"
#include "Support/TempFiles.hpp"

using namespace quillory;

namespace {

// Shows nothing and calls none of the replies it is handed, so no choice is ever made on the
// user's behalf.
struct SilentDriver : qlupdate::UserDriver {
    void showUpdateFound(const qlupdate::Item&, const std::optional<std::string>&, std::function<void(qlupdate::UpdateChoice)>) override {}
    void showUpToDate(std::function<void()>) override {}
    void showDownloadStarted(std::function<void()>) override {}
    void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
    void showReadyToInstall(const qlupdate::Item&, std::function<void(bool)>) override {}
    void showError(const qlupdate::Error&, std::function<void()>) override {}
    void dismiss() override {}
};

// Has no slash at the end, because the paths joined to it begin with one.
const char* kOrigin = "https://updates.quillory.test";

ProductionUpdateConfiguration configuration() {
    // The policy gets the origin, the folder and the file name as separate parts; the build number
    // stands between the last two, as in "/updates/linux/12/Quillory.zip".
    return {std::string(kOrigin) + "/updates/linux/appcast.xml", UpdateDownloadPolicy(kOrigin, "/updates/linux/", "Quillory.zip")};
}

// Sets just the address and the build text, the two values these tests vary; the rest keeps its
// defaults.
qlupdate::Item item(const std::string& url, const std::string& build) {
    qlupdate::Item offered;
    offered.archiveURL = url;
    offered.buildText = build;
    return offered;
}

class AppUpdaterTest : public ::testing::Test {
protected:
    std::string folder = qltest::makeTempDir("app-updater");
    // The fixture holds one reference to this group and one to the menu, dropped in TearDown. An
    // AppUpdater made in a test body is destroyed before that.
    GSimpleActionGroup* actions = g_simple_action_group_new();
    GMenu* menu = g_menu_new();

    void SetUp() override {
        qltest::writeFile(folder + "/Quillory/Info.json", "{}");
        // Two entries, so a test can see that the new one goes between them and not at the end.
        g_menu_append(menu, "About Quillory", "app.std.about");
        g_menu_append(menu, "Quit Quillory", "app.std.quit");
    }
    void TearDown() override {
        g_object_unref(menu);
        g_object_unref(actions);
        std::filesystem::remove_all(folder);
    }
    AppUpdaterHost host() {
        AppUpdaterHost h;
        h.actions = G_ACTION_MAP(actions);
        h.bundle = folder + "/Quillory";
        h.requirement = qlseal::Requirement{"app.quillory.Quillory", "QLTESTTEAM", ""};
        h.driver = std::make_shared<SilentDriver>();
        // Lies in the test's own folder, so no saved state passes from one test to another.
        h.options.statePath = folder + "/state.json";
        return h;
    }
    std::vector<std::string> titles(GMenu* m) const {
        std::vector<std::string> out;
        for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(m)); ++i) {
            // Starts as null and stays so when an item has no label, which then counts as an empty
            // title. The string is a copy and is freed at the end of each round.
            g_autofree char* title = nullptr;
            g_menu_model_get_item_attribute(G_MENU_MODEL(m), i, G_MENU_ATTRIBUTE_LABEL, "s", &title);
            out.push_back(title ? title : "");
        }
        return out;
    }
};

TEST_F(AppUpdaterTest, ConfigureStartsOnceAndAddsOneMenuItem) {
    AppUpdater updater(host());
    EXPECT_FALSE(updater.controller());
    updater.configure(menu, {}, configuration());
    ASSERT_TRUE(updater.controller());
    EXPECT_TRUE(updater.controller()->started());
    // Kept to show that the second configure leaves the same controller in place and does not
    // build another.
    auto* first = updater.controller();
    updater.configure(menu, {}, configuration());
    EXPECT_EQ(updater.controller(), first);
    // One new item after two calls of configure, placed directly after the first entry.
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"About Quillory", "Check for Updates…", "Quit Quillory"}));
    g_autofree char* action = nullptr;
    g_menu_model_get_item_attribute(G_MENU_MODEL(menu), 1, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    EXPECT_STREQ(action, "app.check-for-updates");
    EXPECT_TRUE(g_action_map_lookup_action(G_ACTION_MAP(actions), "check-for-updates"));
    // A null value means that the item carries no shortcut.
    EXPECT_EQ(g_menu_model_get_item_attribute_value(G_MENU_MODEL(menu), 1, "accel", nullptr), nullptr);

    // An empty menu gets the item first.
    g_autoptr(GMenu) empty = g_menu_new();
    AppUpdater other(host());
    other.configure(empty, {}, configuration());
    EXPECT_EQ(titles(empty), std::vector<std::string>{"Check for Updates…"});
}

TEST_F(AppUpdaterTest, WithoutConfigurationEveryOfferIsRefusedAsUnsupported) {
    AppUpdater updater(host());
    // An address the policy would accept for build 12, so the refusal can come only from the
    // missing configuration.
    const std::string good = std::string(kOrigin) + "/updates/linux/12/Quillory.zip";
    // The first round runs before configure, the second after configure without a configuration;
    // both must refuse alike. The order matters, since configuring cannot be undone here.
    for (bool configured : {false, true}) {
        if (configured) updater.configure(menu, {}, std::nullopt);
        auto refusal = updater.mayProceed(item(good, "12"), qlupdate::CheckKind::userInitiated);
        // Ends the test when there is no refusal, because the next lines read through it.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, 3328);
        EXPECT_EQ(refusal->domain, AppUpdater::kErrorDomain);
        EXPECT_FALSE(updater.feedURLString());
    }
}

TEST_F(AppUpdaterTest, WithAConfigurationThePolicyDecides) {
    AppUpdater updater(host());
    updater.configure(menu, {}, configuration());
    EXPECT_EQ(updater.feedURLString(), std::string(kOrigin) + "/updates/linux/appcast.xml");
    const std::string base = std::string(kOrigin) + "/updates/linux/";
    // The build text must equal the folder in the address: folder 12 with build "13" is refused.
    // The numbers mark the range, with 12 and 9999 accepted and 0, 10000 and the leading zero of
    // "01" refused. A query or an explicit port also fails, even on the right host.
    struct Case {
        std::string url, build;
        bool accepted;
    } cases[] = {
        {base + "12/Quillory.zip", "12", true},
        {base + "9999/Quillory.zip", "9999", true},
        {base + "12/Quillory.zip?x=1", "12", false},
        {"https://updates.quillory.test:443/updates/linux/12/Quillory.zip", "12", false},
        {"https://other.quillory.test/updates/linux/12/Quillory.zip", "12", false},
        {"http://updates.quillory.test/updates/linux/12/Quillory.zip", "12", false},
        {base + "12/Quillory.zip", "13", false},
        {base + "01/Quillory.zip", "01", false},
        {base + "0/Quillory.zip", "0", false},
        {base + "10000/Quillory.zip", "10000", false},
        {"", "12", false},   // no archive URL at all
    };
    for (const auto& c : cases) {
        auto refusal = updater.mayProceed(item(c.url, c.build), qlupdate::CheckKind::background);
        // An empty refusal means accepted, hence the negation.
        EXPECT_EQ(!refusal, c.accepted) << c.url << " " << c.build;
        if (refusal) {
            EXPECT_EQ(refusal->domain, "Quillory.UpdateDownloadPolicy");
            EXPECT_EQ(refusal->code, 1);
            EXPECT_EQ(refusal->message, "This update download does not match the reviewed release location.");
        }
    }
    // Release notes are declined even for an item that the policy accepts.
    EXPECT_FALSE(updater.shouldDownloadReleaseNotes(item(base + "12/Quillory.zip", "12")));
}

TEST_F(AppUpdaterTest, InstallAbortAndCancelReachTheCoordinator) {
    std::vector<std::string> calls;
    AppUpdater updater(host());
    // Before configure, and with a coordinator that is gone (no callbacks), nothing happens.
    updater.willInstallUpdate({});
    // Comes before configure supplies the callbacks, so it must leave no "deny" in the list
    // checked at the end.
    updater.didAbort({});
    // The first callback answers an install that is about to start; the second answers both an
    // abort and a cancelled download.
    updater.configure(menu, {[&] { calls.push_back("update requested"); }, [&] { calls.push_back("deny"); }}, configuration());
    updater.willInstallUpdate({});
    updater.didAbort(qlupdate::frameworkError(qlupdate::kDownloadFailed));
    updater.userDidCancelDownload();
    // Two denials, one from the abort and one from the cancel, and nothing from the calls made
    // before configure.
    EXPECT_EQ(calls, (std::vector<std::string>{"update requested", "deny", "deny"}));
}

}  // namespace
