// The shell's part in saved work across an update, in the test process with the real start-up and
// window, an update configuration of the test's own and the test page, which has no saved-work
// interface: the updater never starts, and an update attempt fails at the page and is unwound.
#include <gtest/gtest.h>

#include "ShellHarness.hpp"

using quillory::AppDelegate;

namespace {

class UpdateHooksShell : public ::testing::Test {
protected:
    void SetUp() override { qltest::prepareShellEnvironment(); }

    quillory::ShellVariant variant() {
        quillory::ShellVariant v;
        v.updateConfiguration = [this] {
            return quillory::UpdateConfiguration{[this](GMenu*, const std::shared_ptr<quillory::UpdateCoordinator>&) { ++starts; }, {}};
        };
        return v;
    }
    int starts = 0;
};

TEST_F(UpdateHooksShell, WithoutTheSavedWorkInterfaceTheUpdaterStaysOffAndAQuitForAnUpdateIsDeferred) {
    qltest::runShell(
        [&](AppDelegate& d) {
            ASSERT_TRUE(qltest::waitForLoad(d.web()));
            auto coordinator = d.updateRecovery();
            ASSERT_TRUE(coordinator) << "configured: the bundle has its saved-work resources";
            qltest::spinUntil([] { return false; }, std::chrono::milliseconds(500));
            EXPECT_EQ(starts, 0) << "the probe found no saved-work interface";

            // "Retry Cleanup" with nothing to clean up does nothing.
            d.showUpdateHold("text");
            ASSERT_TRUE(d.sheets().showing());
            EXPECT_EQ(d.sheets().showing()->title, "Update deferred");
            EXPECT_TRUE(d.sheets().press("Retry Cleanup"));
            EXPECT_FALSE(d.sheets().showing());
            EXPECT_FALSE(coordinator->hasActiveAttempt());

            // Closing the window while an install waits turns into the update's quit, which the
            // page cannot serve: the close is refused, the attempt unwinds and says so.
            coordinator->updateRequested = true;
            EXPECT_FALSE(d.windowShouldClose());
            EXPECT_TRUE(coordinator->hasActiveAttempt());
            EXPECT_FALSE(d.windowShouldClose()) << "refused while the attempt runs";
            EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::cancel);
            ASSERT_TRUE(qltest::spinUntil([&] { return !coordinator->hasActiveAttempt(); }));
            ASSERT_TRUE(d.sheets().showing());
            EXPECT_EQ(d.sheets().showing()->detail, "The update was deferred. Your work is kept open.");
            EXPECT_TRUE(d.sheets().press("Keep Working"));
            EXPECT_FALSE(d.backend()->pendingUpdateRecovery());
            EXPECT_EQ(starts, 0);
        },
        variant());
}

TEST_F(UpdateHooksShell, WithoutAnUpdateConfigurationNothingOfItExists) {
    qltest::runShell([&](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        EXPECT_FALSE(d.updateRecovery());
        EXPECT_FALSE(d.backend()->updateRecoveryConfigured()) << "no saved-work folder handed over";
        EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    });
}

}  // namespace
