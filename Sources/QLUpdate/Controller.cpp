/*
 * Takes an update from a scheduled or user-started check to the launch of a separate installer as
 * the application quits. The public methods pass their work to one shared state, which moves
 * through the phases: check, offer, download, ready, awaiting termination, installing. Slow steps
 * run on a worker thread, one at a time, and each hands back a continuation that runs on the main
 * loop's thread, where the phase, the item and the staged update are read and changed. Callbacks
 * hold weak pointers to the state, so a reply that comes after its end does nothing. Checks have
 * no effect until startUpdater has run, and the installer starts when applicationWillTerminate is
 * called after the user agreed to install.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "QLUpdate/Feed.hpp"
#include "QLUpdate/Fetch.hpp"
#include "QLUpdate/Prepare.hpp"
#include "QLUpdate/Swap.hpp"
#include "QLUpdate/Updater.hpp"

namespace qlupdate {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Phase = StandardUpdaterController::Phase;

UpdaterDelegate::~UpdaterDelegate() = default;
UserDriver::~UserDriver() = default;

namespace {

// A missing file gives empty text, which does not parse; with exceptions turned off the parser
// returns a discarded value instead of throwing. That, like an array or a bare number at the top
// level, becomes an empty object, so callers can look up keys without checking first.
json readJSONFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json value = json::parse(text.str(), nullptr, false);
    return value.is_object() ? value : json::object();
}

// A value of another type counts as absent: for a key holding the number 12 instead of the string
// "12" the fallback is returned, where get<std::string>() would throw.
std::string textOf(const json& object, const char* key, const std::string& fallback = "") {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The bundle's settings of the framework (Info.json).
struct Settings {
    bool requireSignedFeed = true;
    std::string publicKey;
    std::string feedURL;
    long build = 0;
    std::string appName = "Quillory";
    std::string version;
};

Settings readSettings(const std::string& bundle) {
    json info = readJSONFile(bundle + "/Info.json");
    Settings s;
    // Only an explicit false turns the signed feed off.
    auto required = info.find("QLURequireSignedFeed");
    // The type is tested before get<bool>(), which would throw on anything but a boolean. A
    // missing key, null, 0 or the string "false" therefore leaves the requirement on.
    s.requireSignedFeed = !(required != info.end() && required->is_boolean() && !required->get<bool>());
    s.publicKey = textOf(info, "QLUPublicEDKey");
    s.feedURL = textOf(info, "QLUFeedURL");
    s.build = parseBuild(textOf(info, "CFBundleVersion")).value_or(0);
    // The default of the struct is passed as its own fallback, so a bundle without the key keeps
    // the built-in name.
    s.appName = textOf(info, "CFBundleName", s.appName);
    s.version = textOf(info, "CFBundleShortVersionString");
    return s;
}

// Asks the dynamic loader which loaded file contains readSettings, a function of this code, and
// returns that file's folder. The result is empty when the loader cannot tell.
std::string libraryFolder() {
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(&readSettings), &where) && where.dli_fname)
        return fs::path(where.dli_fname).parent_path().string();
    return {};
}

// Runs `call` on the main loop's thread, later, unless the state is gone by then. Always through a
// source of the default context: g_main_context_invoke would run it on the calling thread whenever
// that thread can take the context.
template <typename State>
void onMain(const std::weak_ptr<State>& weak, std::function<void(State&)> call) {
    struct Hop {
        std::weak_ptr<State> weak;
        std::function<void(State&)> call;
    };
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind redrawing; the default priority keeps results
    // from waiting while the interface is busy.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* hop = static_cast<Hop*>(data);
            // The locked pointer keeps the state alive until the call returns, even if the call
            // itself leads to the controller being destroyed.
            if (auto state = hop->weak.lock()) hop->call(*state);
            return G_SOURCE_REMOVE;
        },
        new Hop{weak, std::move(call)}, [](gpointer data) { delete static_cast<Hop*>(data); });
    g_source_attach(source, g_main_context_default());
    // The context took its own reference in g_source_attach, so the one from creation is dropped
    // here.
    g_source_unref(source);
}

}  // namespace

// Everything the controller knows. The worker touches nothing here but the atomic flags and the
// three progress values under progressLock; the other fields belong to the main thread and need no
// lock. item is set from the moment an update is accepted until the phase returns to idle, which
// is why offer, download and offerInstall can rely on it.
struct StandardUpdaterController::State : std::enable_shared_from_this<State> {
    UpdaterDelegate* delegate;
    UpdaterHost host;
    std::shared_ptr<UserDriver> driver;
    UpdaterOptions options;
    Settings settings;
    bool started = false;
    Phase phase = Phase::idle;
    CheckKind kind = CheckKind::background;
    std::optional<Item> item;
    std::optional<StagedUpdate> staged;
    std::thread worker;
    std::atomic<bool> cancel{false};
    std::atomic<bool> closing{false};
    GSimpleAction* action = nullptr;
    guint timer = 0;
    std::mutex progressLock;
    bool progressPosted = false;
    std::uint64_t received = 0, expected = 0;

    ~State() {
        // The flag goes up before the join so that a running fetch or download can stop early; the
        // join then waits for the job to end. Jobs hold a raw pointer to this state in their
        // callbacks, so the thread must be over before any member is destroyed. Continuations
        // still queued find their weak pointer expired.
        closing = true;
        cancel = true;
        if (worker.joinable()) worker.join();
        if (timer) g_source_remove(timer);
        g_clear_object(&action);
    }

    // The action is enabled in just the phases where check() has something to do for the user:
    // start a check when idle, or show the install offer again when an update is ready. Changing
    // phase directly would leave the menu item out of step.
    void setPhase(Phase next) {
        phase = next;
        if (action) g_simple_action_set_enabled(action, phase == Phase::idle || phase == Phase::ready ||
                                                            phase == Phase::awaitingTermination);
    }

    // Runs job on the worker thread; its result (a continuation) runs on the main thread.
    void work(std::function<std::function<void(State&)>()> job) {
        if (worker.joinable()) worker.join();
        // Cleared after the join, not before, or a job still running could miss its cancellation.
        cancel = false;
        // The thread gets a weak pointer: with a strong one the last reference could go away on
        // the worker, and the destructor would then try to join its own thread.
        std::weak_ptr<State> weak = weak_from_this();
        worker = std::thread([weak, job = std::move(job)] { onMain<State>(weak, job()); });
    }

    // --- the state file: the skipped build and the time of the last check ---
    std::string statePath() const {
        if (!options.statePath.empty()) return options.statePath;
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        std::string base = config && *config == '/' ? config : std::string(home ? home : "/tmp") + "/.config";
        return base + "/" + settings.appName + "/update-state.json";
    }
    json readState() const { return readJSONFile(statePath()); }
    // Writes a neighbouring file and renames it over the old one, so a reader sees either the old
    // record or the new one, not half of each. If writing fails the old record stays. Errors are
    // not reported: losing this record costs at most an extra check or a repeated offer.
    void writeState(const json& record) const {
        std::string path = statePath();
        std::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        std::string temporary = path + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << record.dump();
            if (!out.flush()) return;
        }
        fs::rename(temporary, path, ignored);
    }
    // Reads the record back before changing it, so the skipped build in the same file survives.
    // Failed checks are noted too, which keeps a restart from retrying a broken feed at once.
    void noteCheck() {
        json record = readState();
        record["lastCheck"] = std::int64_t(std::time(nullptr));
        writeState(record);
    }
    std::optional<long> skippedBuild() const {
        json record = readState();
        auto it = record.find("skippedBuild");
        if (it == record.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long>();
    }

    // --- automatic checks ---
    void schedule(std::chrono::seconds delay) {
        if (timer) g_source_remove(timer);
        auto* weak = new std::weak_ptr<State>(weak_from_this());
        timer = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT_IDLE, guint(std::max<std::int64_t>(delay.count(), 0)),
            [](gpointer data) -> gboolean {
                if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) {
                    // This source is being dispatched and removes itself by its return value.
                    // Without the reset, schedule() would remove it a second time under its old
                    // number.
                    state->timer = 0;
                    // The next round is armed before the check, so the rhythm goes on even when
                    // check() returns early because something else is under way.
                    state->schedule(state->options.checkInterval);
                    state->check(CheckKind::background);
                }
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    }

    // --- the update road ---
    void abort(const Error& error, bool show) {
        item.reset();
        setPhase(Phase::idle);
        if (delegate) delegate->didAbort(error);
        if (show) {
            driver->showError(error, [] {});
        } else {
            driver->dismiss();
        }
    }

    void check(CheckKind how) {
        if (!started) return;
        if (phase == Phase::ready || phase == Phase::awaitingTermination) {
            // The downloaded update is still waiting: offer to install it again.
            if (how == CheckKind::userInitiated) offerInstall();
            return;
        }
        if (phase != Phase::idle) return;
        kind = how;
        const bool show = how == CheckKind::userInitiated;
        // A copy the user cannot replace is never offered an update.
        if (!canInstall(host.bundle)) {
            if (show) abort(frameworkError(kNotWritable), true);
            return;
        }
        std::optional<std::string> url = delegate ? delegate->feedURLString() : std::nullopt;
        // The bundle's address stands in only when the delegate gives none. An empty string from
        // the delegate is an answer too and ends in kNoFeedURL.
        if (!url) url = settings.feedURL;
        if (url->empty()) {
            abort(frameworkError(kNoFeedURL), show);
            return;
        }
        setPhase(Phase::checking);
        // The skipped build is passed on for background checks alone, so skipping a version has no
        // effect on a check the user asks for.
        std::optional<long> skipped = how == CheckKind::background ? skippedBuild() : std::nullopt;
        FetchRequest request{*url, options.feedLimit, kFeedUnavailable, kFeedTooLarge,
                             [this](std::uint64_t, std::uint64_t) { return !cancel.load(); }};
        // The job works on a copy, so it shares no settings with the main thread.
        Settings s = settings;
        work([request, s, skipped]() -> std::function<void(State&)> {
            try {
                auto items = readFeed(fetch(request), s.publicKey, s.requireSignedFeed);
                auto chosen = chooseItem(items, s.build, skipped);
                return [chosen](State& state) { state.checked(chosen); };
            } catch (const Error& error) {
                return [error](State& state) {
                    state.noteCheck();
                    state.abort(error, state.kind == CheckKind::userInitiated);
                };
            } catch (const Cancelled&) {
                return [](State& state) { state.setPhase(Phase::idle); };
            }
        });
    }

    // Runs on the main thread with the chosen item, or nothing when there is no update to offer.
    // The delegate may still refuse the item; otherwise its notes are fetched first, if wanted,
    // and the phase stays at checking meanwhile, which holds off other checks.
    void checked(const std::optional<Item>& found) {
        noteCheck();
        if (!found) {
            setPhase(Phase::idle);
            if (kind == CheckKind::userInitiated) driver->showUpToDate([] {});
            return;
        }
        if (delegate) {
            if (auto refusal = delegate->mayProceed(*found, kind)) {
                abort(*refusal, kind == CheckKind::userInitiated);
                return;
            }
        }
        item = found;
        if (found->releaseNotesURL && delegate && delegate->shouldDownloadReleaseNotes(*found)) {
            FetchRequest request{*found->releaseNotesURL, options.releaseNotesLimit, kFeedUnavailable, kFeedTooLarge,
                                 [this](std::uint64_t, std::uint64_t) { return !cancel.load(); }};
            work([request]() -> std::function<void(State&)> {
                std::optional<std::string> notes;
                try {
                    notes = fetch(request);
                    // GTK text must be valid UTF-8, so notes in another encoding are dropped
                    // whole.
                    if (!g_utf8_validate(notes->data(), gssize(notes->size()), nullptr)) notes.reset();
                } catch (...) {
                    notes.reset();   // the offer stands without its notes
                }
                return [notes](State& state) { state.offer(notes); };
            });
            return;
        }
        offer(std::nullopt);
    }

    void offer(const std::optional<std::string>& notes) {
        if (!item) return;
        setPhase(Phase::offering);
        std::weak_ptr<State> weak = weak_from_this();
        driver->showUpdateFound(*item, notes, [weak](UpdateChoice choice) {
            auto state = weak.lock();
            // A driver may answer late or twice. The first answer moves the phase on, and the
            // check turns later ones away.
            if (!state || state->phase != Phase::offering) return;
            if (choice == UpdateChoice::install) return state->download();
            if (choice == UpdateChoice::skip) {
                json record = state->readState();
                record["skippedBuild"] = state->item->build;
                state->writeState(record);
            }
            state->item.reset();
            state->setPhase(Phase::idle);
        });
    }

    void download() {
        setPhase(Phase::downloading);
        std::weak_ptr<State> weak = weak_from_this();
        // Cancelling only raises the flag. The phase changes when the worker has stopped and its
        // Cancelled continuation runs, so no new check can start in between.
        driver->showDownloadStarted([weak] {
            if (auto state = weak.lock()) state->cancel = true;
        });
        PrepareRequest request;
        request.item = *item;
        request.updatePublicKey = settings.publicKey;
        request.requirement = host.requirement;
        request.bundle = host.bundle;
        request.archiveLimit = options.archiveLimit;
        request.contentLimit = options.contentLimit;
        // Runs on the worker; false asks the download to stop. Reports may come far faster than
        // the main loop can show them, so at most one hop is queued at a time: if three reports
        // arrive before it runs, the dialog is updated once, with the figures of the third.
        request.progress = [this, weak](std::uint64_t now, std::uint64_t total) {
            if (cancel) return false;
            std::lock_guard guard(progressLock);
            received = now;
            expected = total;
            if (!progressPosted) {
                progressPosted = true;
                onMain<State>(weak, [](State& state) {
                    std::uint64_t got, of;
                    {
                        std::lock_guard inner(state.progressLock);
                        // Cleared under the same lock that guards the figures, so a report
                        // arriving after this point queues a new hop and the latest figures are
                        // not lost.
                        state.progressPosted = false;
                        got = state.received;
                        of = state.expected;
                    }
                    // The download may have ended or been cancelled while the hop was queued.
                    if (state.phase == Phase::downloading) state.driver->showDownloadProgress(got, of);
                });
            }
            return true;
        };
        work([request]() -> std::function<void(State&)> {
            try {
                StagedUpdate staged = prepareUpdate(request);
                return [staged](State& state) { state.downloaded(staged); };
            } catch (const Error& error) {
                return [error](State& state) { state.abort(error, true); };
            } catch (const Cancelled&) {
                return [](State& state) {
                    state.item.reset();
                    state.setPhase(Phase::idle);
                    state.driver->dismiss();
                    if (state.delegate) state.delegate->userDidCancelDownload();
                };
            }
        });
    }

    void downloaded(const StagedUpdate& ready) {
        staged = ready;
        setPhase(Phase::ready);
        offerInstall();
    }

    // Deletes the unpacked files and forgets the update. Callers set the phase to idle afterwards,
    // as the ready phases need an item.
    void discardStaged() {
        if (staged) {
            std::error_code ignored;
            fs::remove_all(staged->folder, ignored);
        }
        staged.reset();
        item.reset();
    }

    void offerInstall() {
        std::weak_ptr<State> weak = weak_from_this();
        driver->showReadyToInstall(*item, [weak](bool install) {
            auto state = weak.lock();
            if (!state || (state->phase != Phase::ready && state->phase != Phase::awaitingTermination)) return;
            if (!install) {
                // Declining a ready update deletes the download. Once termination has been
                // requested, a later "no" changes nothing, and the update is still installed when
                // the application quits.
                if (state->phase == Phase::ready) {
                    state->discardStaged();
                    state->setPhase(Phase::idle);
                }
                return;
            }
            // Set before requestTermination, which may lead straight to terminating(), and that
            // does nothing in any other phase. If the application stays open after all, the phase
            // stays here and the user can ask for the offer again.
            state->setPhase(Phase::awaitingTermination);
            if (state->delegate) state->delegate->willInstallUpdate(*state->item);
            if (state->host.requestTermination) state->host.requestTermination();
        });
    }

    // Starts the installer with this process's id to wait for, since the bundle is still in use
    // until the process ends. The local started hides the member of the same name.
    void terminating() {
        if (phase != Phase::awaitingTermination || !staged) return;
        std::string installer = options.installerPath.empty() ? libraryFolder() + "/ql-update-installer" : options.installerPath;
        std::string relaunch = host.relaunchPath.empty() ? "bin/quillory" : host.relaunchPath;
        bool started = launchDetached(installer, {"--bundle", host.bundle, "--wait-pid", std::to_string(::getpid()),
                                                  "--staging", staged->folder, "--staged", staged->bundle,
                                                  "--relaunch", relaunch});
        if (!started) {
            discardStaged();
            setPhase(Phase::idle);
            // The application is already quitting, so the delegate hears of the failure but no
            // dialog is shown.
            if (delegate) delegate->didAbort(frameworkError(kInstallFailed));
            return;
        }
        // The installer owns the staging folder now.
        staged.reset();
        // No step leads out of this phase, so further checks return at once.
        setPhase(Phase::installing);
    }
};

// The order matters: the settings are read from the host's bundle, and the standard driver needs
// the name and version from them. The delegate is a plain pointer, not owned, and is used for as
// long as the state lives.
StandardUpdaterController::StandardUpdaterController(UpdaterDelegate* delegate, UpdaterHost host,
                                                     std::shared_ptr<UserDriver> driver, UpdaterOptions options)
    : state_(std::make_shared<State>()) {
    state_->delegate = delegate;
    state_->host = std::move(host);
    state_->options = std::move(options);
    state_->settings = readSettings(state_->host.bundle);
    state_->driver = driver ? std::move(driver) : makeStandardUserDriver(state_->settings.appName, state_->settings.version);
    state_->action = g_simple_action_new("check-for-updates", nullptr);
    std::weak_ptr<State> weak = state_;
    // The state owns the action, so a strong pointer in the signal handler would form a cycle and
    // neither would be freed.
    auto* holder = new std::weak_ptr<State>(weak);
    g_signal_connect_data(state_->action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                              if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->check(CheckKind::userInitiated);
                          }),
                          holder, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
                          GConnectFlags(0));
}

StandardUpdaterController::~StandardUpdaterController() = default;

void StandardUpdaterController::startUpdater() {
    State& s = *state_;
    if (s.started) return;
    s.started = true;
    recoverInterruptedInstall(s.host.bundle);
    json record = s.readState();
    std::int64_t last = record.contains("lastCheck") && record["lastCheck"].is_number_integer() ? record["lastCheck"].get<std::int64_t>() : 0;
    // The seconds left until the next check, held between 0 and the interval. With an interval of
    // 86400 and a last check 1000 seconds ago it is 85400; with no record the sum is far below 0
    // and the check comes at once; a last check in the future, after the clock was set back, waits
    // one interval at most.
    std::int64_t due = last + s.options.checkInterval.count() - std::int64_t(std::time(nullptr));
    s.schedule(std::chrono::seconds(std::clamp<std::int64_t>(due, 0, s.options.checkInterval.count())));
}

bool StandardUpdaterController::started() const { return state_->started; }
void StandardUpdaterController::checkForUpdates() { state_->check(CheckKind::userInitiated); }
void StandardUpdaterController::checkInBackground() { state_->check(CheckKind::background); }
// The reference stays with the state; a caller that keeps the action longer must take its own.
GAction* StandardUpdaterController::checkForUpdatesAction() const { return G_ACTION(state_->action); }
void StandardUpdaterController::applicationWillTerminate() { state_->terminating(); }
Phase StandardUpdaterController::phase() const { return state_->phase; }

}  // namespace qlupdate
