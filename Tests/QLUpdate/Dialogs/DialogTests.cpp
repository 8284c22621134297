// The framework's own dialogs on a virtual display, answered by pressing their buttons.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "QLUpdate/Updater.hpp"
#include "Support/VirtualDisplay.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;
using json = nlohmann::json;
using Phase = StandardUpdaterController::Phase;

namespace {

class DialogTest : public ::testing::Test {
protected:
    UpdateWorld world;
    std::string bundle = world.dir / "apps/Quillory";
    RecordingDelegate delegate;
    int quits = 0;
    std::unique_ptr<StandardUpdaterController> controller;

    // Runs once for all tests of the class. The display has to exist before gtk_init, which cannot
    // start without one.
    static void SetUpTestSuite() {
        qltest::ensureDisplay();
        gtk_init();
    }
    void SetUp() override {
        world.installBundle(bundle);
        UpdaterOptions options;
        options.statePath = world.dir / "state.json";
        // A last check of just now means that no automatic check is due at the start, which could
        // add a delegate call or a dialog of its own.
        writeFile(options.statePath, json{{"lastCheck", std::time(nullptr)}}.dump());
        options.installerPath = "/bin/true";
        // With no driver given, the controller shows its own dialogs, and those are what the tests
        // press. The quit callback only counts, so the test process goes on.
        controller = std::make_unique<StandardUpdaterController>(
            &delegate, UpdaterHost{bundle, world.requirement(), [this] { ++quits; }}, nullptr, options);
        controller->startUpdater();
    }
    void TearDown() override {
        controller.reset();
        // Whatever dialog a test left goes with the test.
        if (auto dialog = currentDialog()) pressDialogButton(dialog->at("buttons").back());
    }

    // Waits for a dialog with this message, and answers its buttons.
    json waitForDialog(const std::string& message) {
        spinUntil([&] {
            auto dialog = currentDialog();
            return dialog && dialog->at("message") == message;
        });
        // The outcome of the wait is not passed on: after a timeout this returns whatever dialog
        // is up, or null JSON when there is none, so a missing message shows only in what the
        // caller compares.
        auto dialog = currentDialog();
        return dialog ? *dialog : json();
    }
    // The toplevel window showing the dialog, found as the user would see it: by its title.
    static GtkWindow* dialogWindow() {
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
            // The list hands out a new reference, which g_autoptr drops at the end of each pass
            // and also on return. The caller gets a borrowed pointer, good only for as long as GTK
            // keeps the window.
            g_autoptr(GtkWindow) window = GTK_WINDOW(g_list_model_get_item(windows, i));
            const char* title = gtk_window_get_title(window);
            if (title && std::string(title) == "Software Update" && gtk_widget_get_visible(GTK_WIDGET(window))) return window;
        }
        return nullptr;
    }
};

TEST_F(DialogTest, OfferDownloadAndInstallThroughTheDialogs) {
    world.publishFeed({world.publish(2, world.sealedArchive(2))});
    g_action_activate(controller->checkForUpdatesAction(), nullptr);
    json offer = waitForDialog("A new version of Quillory is available.");
    EXPECT_EQ(offer["buttons"], json::array({"Skip This Version", "Remind Me Later", "Install"}));
    EXPECT_EQ(offer["detail"], "Quillory 1.2 is available (you have 1.1). Would you like to install it now?");
    ASSERT_TRUE(dialogWindow());
    ASSERT_TRUE(pressDialogButton("Install"));
    json ready = waitForDialog("Ready to install.");
    EXPECT_EQ(ready["buttons"], json::array({"Install and Relaunch"}));
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"feed", "may proceed " + UpdateWorld::url(UpdateWorld::archiveTarget(2)) + " 2 user"}));
    ASSERT_TRUE(pressDialogButton("Install and Relaunch"));
    // Checked without spinning: the press closes the dialog and reaches the delegate and the quit
    // callback before it returns.
    EXPECT_FALSE(currentDialog());
    EXPECT_EQ(delegate.calls.back(), "will install 2");
    EXPECT_EQ(quits, 1);
}

TEST_F(DialogTest, ProgressWithCancel) {
    world.publishFeed({world.publish(2, world.sealedArchive(2))});
    world.hold(UpdateWorld::archiveTarget(2));
    controller->checkForUpdates();
    waitForDialog("A new version of Quillory is available.");
    pressDialogButton("Install");
    json progress = waitForDialog("Downloading the update…");
    EXPECT_EQ(progress["buttons"], json::array({"Cancel"}));
    // Cancel is pressed only once the request has been seen, so a transfer under way is what gets
    // cancelled.
    ASSERT_TRUE(spinUntil([&] { return world.requestsFor(UpdateWorld::archiveTarget(2)) == 1; }));
    ASSERT_TRUE(pressDialogButton("Cancel"));
    ASSERT_TRUE(spinUntil([&] { return controller->phase() == Phase::idle; }));
    EXPECT_EQ(delegate.calls.back(), "cancelled");
    EXPECT_FALSE(currentDialog());
}

TEST_F(DialogTest, ClosingTheOfferRemindsLaterAndErrorsAreShown) {
    world.publishFeed({world.publish(2, world.sealedArchive(2))});
    controller->checkForUpdates();
    waitForDialog("A new version of Quillory is available.");
    // The window's close button: the offer stands for the next check.
    GtkWindow* window = dialogWindow();
    ASSERT_TRUE(window);
    gtk_window_close(window);
    EXPECT_FALSE(currentDialog());
    EXPECT_EQ(controller->phase(), Phase::idle);

    // The body carries no signature, so the check fails with kFeedSignature, and the dialog must
    // show that error's own message.
    world.serve(UpdateWorld::kFeedTarget, "not signed");
    controller->checkForUpdates();
    json error = waitForDialog("The update could not be completed.");
    EXPECT_EQ(error["detail"], frameworkError(kFeedSignature).message);
    ASSERT_TRUE(pressDialogButton("OK"));

    // A feed without items is no error and leads to the up-to-date dialog. The check also shows
    // that the failed one before it left the controller usable.
    world.publishFeed({});
    controller->checkForUpdates();
    json current = waitForDialog("You’re up to date.");
    EXPECT_EQ(current["detail"], "Quillory 1.1 is the newest version available.");
    // A button the dialog does not have gives false and leaves the dialog open for the OK press
    // that follows.
    EXPECT_FALSE(pressDialogButton("Install"));
    ASSERT_TRUE(pressDialogButton("OK"));
    EXPECT_FALSE(currentDialog());
}

}  // namespace
