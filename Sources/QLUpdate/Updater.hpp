// The update framework's interface to the application: the standard updater controller, the
// delegate it asks, the user interface it drives and what it needs of its host.
//
// A check fetches the signed feed, chooses the newest build above the running one and asks the
// delegate whether it may proceed; the user then chooses Install, Remind Me Later or Skip This
// Version. Install downloads and verifies the archive (progress with Cancel), extracts it and checks
// the new bundle's seal; "Install and Relaunch" tells the delegate that the update will be
// installed and asks the host to quit. Only once the host's quit goes ahead
// (applicationWillTerminate) is the installer started; it waits for the process to end, swaps the
// bundles and starts the new copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "QLSeal/Seal.hpp"
#include "QLUpdate/Types.hpp"

namespace qlupdate {

enum class CheckKind { userInitiated, background };

// What the framework asks of the application. Every callback runs on the main thread.
class QLU_API UpdaterDelegate {
public:
    virtual ~UpdaterDelegate();
    // The feed's URL; nothing leaves the bundle's "QLUFeedURL".
    virtual std::optional<std::string> feedURLString() { return std::nullopt; }
    // Whether the offered update may go on; an error refuses it and is handed back as the abort.
    virtual std::optional<Error> mayProceed(const Item&, CheckKind) { return std::nullopt; }
    // Whether the item's release notes may be fetched; never fetched when answered false.
    virtual bool shouldDownloadReleaseNotes(const Item&) { return true; }
    // The user chose to install: the host is asked to quit next.
    virtual void willInstallUpdate(const Item&) {}
    // An update attempt ended with an error (refused, failed download, bad archive, ...).
    virtual void didAbort(const Error&) {}
    // The user cancelled the download.
    virtual void userDidCancelDownload() {}
};

enum class UpdateChoice { install, remindLater, skip };

// The framework's user interface. Each show… replaces what was shown before; replies come at most
// once, on the main thread.
class QLU_API UserDriver {
public:
    virtual ~UserDriver();
    virtual void showUpdateFound(const Item& item, const std::optional<std::string>& releaseNotes,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpToDate(std::function<void()> acknowledged) = 0;
    virtual void showDownloadStarted(std::function<void()> cancel) = 0;
    virtual void showDownloadProgress(std::uint64_t received, std::uint64_t expected) = 0;
    virtual void showReadyToInstall(const Item& item, std::function<void(bool install)> reply) = 0;
    virtual void showError(const Error& error, std::function<void()> acknowledged) = 0;
    virtual void dismiss() = 0;
};

// The framework's own dialogs (GTK). appName and ourVersion appear in their texts.
QLU_API std::shared_ptr<UserDriver> makeStandardUserDriver(const std::string& appName, const std::string& ourVersion);

// The dialog the standard user interface shows now, as {"title", "message", "detail", "buttons"},
// or nothing; and pressing one of its buttons by label (whether there was one). For drivers of the
// application (tests, the automation endpoint).
QLU_API std::optional<nlohmann::json> currentDialog();
QLU_API bool pressDialogButton(const std::string& label);

// What the framework needs of the application that hosts it.
struct UpdaterHost {
    std::string bundle;                 // the running bundle folder
    qlseal::Requirement requirement;    // the seal every new bundle must carry (the running copy's maker)
    // Asks the application to quit the way the user's quit does; its quit road decides, and calls
    // applicationWillTerminate() when the quit goes ahead.
    std::function<void()> requestTermination;
    // The program the installer starts after the swap, relative to the bundle.
    std::string relaunchPath = "bin/quillory";
};

struct UpdaterOptions {
    std::uint64_t feedLimit = 1u << 20;
    std::uint64_t releaseNotesLimit = 64u << 10;
    std::uint64_t archiveLimit = 512u << 20;
    std::uint64_t contentLimit = std::uint64_t(2) << 30;
    std::chrono::seconds checkInterval{24 * 60 * 60};
    std::string installerPath;   // empty: ql-update-installer beside the framework's library
    std::string statePath;       // empty: $XDG_CONFIG_HOME/<CFBundleName>/update-state.json
};

class QLU_API StandardUpdaterController {
public:
    enum class Phase { idle, checking, offering, downloading, ready, awaitingTermination, installing };

    // Nothing happens before startUpdater(). The delegate must outlive the controller; a null
    // driver means the standard dialogs.
    StandardUpdaterController(UpdaterDelegate* delegate, UpdaterHost host, std::shared_ptr<UserDriver> driver = nullptr,
                              UpdaterOptions options = {});
    ~StandardUpdaterController();
    StandardUpdaterController(const StandardUpdaterController&) = delete;
    StandardUpdaterController& operator=(const StandardUpdaterController&) = delete;

    // Reads the bundle's settings, finishes an interrupted install and schedules the automatic
    // checks (the first one when the last check is a check interval old). Once.
    void startUpdater();
    bool started() const;

    // The check-for-updates action: a check the user asked for (its outcome is always shown).
    void checkForUpdates();
    // An automatic check: says nothing unless it finds an update.
    void checkInBackground();
    // The action as a GAction ("check-for-updates"), enabled while a check may start.
    GAction* checkForUpdatesAction() const;

    // The host's quit goes ahead: when an install awaits it, the installer is started now.
    void applicationWillTerminate();

    Phase phase() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qlupdate
