// The one object that answers every page request: the workbench state, the job records, the
// session folder, the file-access grants and the dispatch of GET and POST routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Imaging/ImageCache.hpp"
#include "QLCore/Detection/Detection.hpp"
#include "QLCore/SavedWork/InstallGeneration.hpp"
#include "QLCore/SavedWork/ResumeStore.hpp"
#include "QLCore/SavedWork/UpdateCheckpoint.hpp"
#include "QLCore/Workbench/Access.hpp"
#include "QLCore/Workbench/HostUI.hpp"
#include "QLCore/Workbench/Jobs.hpp"

namespace qlcore {

struct ExportWork;
class FigmaImport;
class WorkbenchSessionValidator;

// A page reply: a status and any JSON value.
struct Reply {
    int status = 200;
    nlohmann::json json;

    // Compact JSON text of json (a bare text or number is valid). Text that is not UTF-8, such as
    // a file name, is written with replacement characters rather than failing the whole reply.
    std::string data() const;
};

using Query = std::map<std::string, std::string>;

// The detection library's calls as the fitting routes make them; tests put their own in, to hold
// a search open.
struct DetectionCalls {
    std::function<nlohmann::json(const RGBAImage&, DetectionClick)> screen = detectScreen;
    std::function<nlohmann::json(const RGBAImage&, DetectionClick, bool)> startingFits = detectStartingFits;
    std::function<void()> cancel = cancelStartingFits;
};

// Owned by a shared_ptr (std::make_shared<Backend>(...)); job threads hold it weakly.
class Backend : public std::enable_shared_from_this<Backend> {
public:
    // Creates this launch's session folder, grants the saved save folder and prunes older session
    // folders. recoveryResourceRoot: the "workbench-session" resource folder when saved-work
    // recovery is configured.
    explicit Backend(std::string version, std::optional<std::string> recoveryResourceRoot = std::nullopt);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The start-up check of the bundle's QLServiceEnvironment (nullptr when absent) and of a run-time
    // service override (QL_FIGMA_API) against the shipped service configuration; throws QLError.
    static void validatePackagedServiceConfiguration(const nlohmann::json* metadata, bool runtimeOverridePresent);

    // Answers one page request; never throws. body: the request's JSON text, if any.
    Reply handle(const std::string& method, const std::string& path, const Query& query,
                 const std::optional<std::string>& body);
    Reply get(const std::string& path, const Query& query);
    Reply post(const std::string& path, const nlohmann::json& body);

    // One workbench state value; JSON null and absence both answer nothing.
    std::optional<nlohmann::json> stateValue(const std::string& key) const;
    // Merges the patch (an object) into the workbench state and rewrites "state.json".
    void update(const nlohmann::json& patch);
    // Files dropped on the window, newest first; each is granted.
    void noteDrops(const std::vector<std::string>& paths);
    // An export is active, or a video render (not a preview) is running.
    bool isRendering() const;
    // Nothing changes the workbench now (no source change, preview, render or export under way):
    // what a checkpoint for an update waits for.
    bool isIdle() const;
    // Quitting: asks every running job to stop and waits for their threads at most bound; whether
    // they all ended.
    bool stopJobs(std::chrono::milliseconds bound);

    // The photograph, screen source and outputs the page may read now.
    std::vector<std::string> currentFiles() const;
    // Whether the page may read the file's bytes ("/file").
    bool mayServe(const std::string& path) const;
    // The current photograph's pixels ("/raw"); throws QLError for any other file.
    RGBAImage rawPhoto(const std::string& path);
    // A still file decoded through the image cache, valid while its modification time holds.
    RGBAImage image(const std::string& path);

    // Sources. Makes the file the workbench's "photo" or "screenshot" and answers its metadata
    // record; recordRecent adds it to the recent files. Throws QLError.
    nlohmann::json adopt(const std::string& role, const std::string& path, bool recordRecent);
    // The screen picture: a video's frame at index (else the state's "fit_frame"), or the still.
    RGBAImage sourceFrame(const std::string& path, std::optional<std::int64_t> index = std::nullopt);
    // "<file number>:<size>:<modification time>" of the path itself (a final link is not followed).
    static std::string workbenchFileStamp(const std::string& path);
    // Still mockups. still: "/api/preview" (save false) or "/api/save" (save true); throws QLError.
    nlohmann::json still(const nlohmann::json& body, bool save);
    // Where saves go now: {"mode", "dir", "project", "note", "custom", "outside_project"}.
    nlohmann::json saveTarget() const;
    // The photograph's and the screen source's paths; throws "choose a ... first".
    std::pair<std::string, std::string> needSources() const;
    // The renderer named in save records: the compositor runs on OpenCL.
    static constexpr const char* kRenderEngine = "opencl";

    // "/api/fit": a fit document (or its text, or a fit file's path) applied to the photograph.
    nlohmann::json fit(const nlohmann::json& body);

    std::shared_ptr<HostUI> ui() const;
    void setUI(const std::shared_ptr<HostUI>& ui);
    const std::string& version() const { return version_; }
    const std::string& sessionDir() const { return sessionDir_; }
    Access& access() { return access_; }
    const Access& access() const { return access_; }
    std::optional<std::string> updateRecoveryError() const;
    // Checks a page model with the saved-work validator, outside the backend lock; without one,
    // "Recovery validation is unavailable.".
    void validateUpdateModel(const std::string& model) const;
    // The window frame saved with a restored checkpoint that awaits acknowledgement.
    std::optional<std::vector<double>> updateRecoveryWindow() const;

    // Saved work across an update (BackendRecovery.cpp). The token is held by at most one update
    // or restore capture; reserving it needs an idle workbench and, while a restored checkpoint
    // awaits acknowledgement, that checkpoint's id. Failures throw QLError.
    std::string reserveUpdateCheckpoint(const std::optional<std::string>& recoveryID);
    bool updateCheckpointIsCurrent(const std::string& token) const;
    void releaseUpdateCheckpoint(const std::string& token);
    UpdateCaptureInventory beginUpdateCapture();
    bool updateCaptureCurrent(const std::string& token) const { return updateCheckpointIsCurrent(token); }
    void releaseUpdateCapture(const std::string& token) { releaseUpdateCheckpoint(token); }
    UpdateSavedCheckpoint saveUpdateCheckpoint(const std::string& model, const UpdateCaptureInventory& inventory,
                                               const std::optional<std::vector<double>>& windowFrame);
    UpdateCheckpointVerification verifyUpdateCheckpoint(const std::string& id);
    // The generation's permit only while the checkpoint, sources and workbench are as captured
    // and idle; never throws.
    std::shared_ptr<UpdateInstallGeneration::Permit> claimUpdateInstall(const UpdateCaptureInventory& inventory,
                                                                        const UpdateCheckpointVerification& verification,
                                                                        UpdateInstallGeneration& gate,
                                                                        const std::string& generation);
    void cancelUpdateCheckpoint(const std::string& id);
    // Opens the store and re-adopts a pending checkpoint's sources; run by the constructor.
    void configureUpdateRecovery(const std::string& resourceRoot);
    bool updateRecoveryConfigured() const;
    std::optional<UpdateSavedCheckpoint> pendingUpdateRecovery() const;
    UpdateCaptureInventory beginRestoreCapture(const std::string& id);
    void acknowledgeUpdateRecovery(const std::string& id);
    // A browser call-back of the Figma connection: it completes nothing (the connection becomes
    // usable through the service's status answer alone), so always false.
    bool completeFigmaCallback(const std::string& url);
    // The process's frame import, on the shipped service origin.
    FigmaImport& figma() { return *figma_; }

    std::uint64_t compositionRevision() const;
    std::int64_t sourceMutationCount() const;

    // The export job record; with an id, only while that job is the current one.
    nlohmann::json exportStatus(const std::optional<std::string>& id) const;

    // Video jobs. startClip: kind "preview" or "render"; prepares the job, publishes the running
    // render record and returns while the job runs on a tracked thread. Throws QLError.
    nlohmann::json startClip(const nlohmann::json& body, const std::string& kind);
    // Exports. startExport blocks on the save panel and returns once the worker has started.
    nlohmann::json startExport(const nlohmann::json& body);
    nlohmann::json cancelExport(const std::optional<std::string>& id);
    void exportUpdate(const nlohmann::json& patch);
    // The one rename that puts a finished export in place; throws QLError::message.
    static void commitExport(const std::string& temporary, const std::string& destination);

    // Session folder, thumbnails and output names.
    std::optional<std::string> thumb(const nlohmann::json& item) const;
    static void prune(const std::string& sessions, const std::string& keep);
    static std::string stem(const std::string& path);
    static std::string fitPath(const std::optional<std::string>& photo, const std::string& output);
    static std::string uniquePath(const std::string& dir, const std::string& stem, const std::string& ext);
    static double mtime(const std::string& path);
    // The session-folder file whose advisory lock marks the folder as in use by a running launch.
    static constexpr const char* kSessionLockName = ".session.lock";

    using GetRoute = std::function<Reply(Backend&, const Query&)>;
    // The admission gates a POST route passes before it runs (after the Figma switch).
    enum class Gate {
        none,             // not a source mutation: passes no gate and is not counted
        exportAndUpdate,  // a source mutation: refused while an export is active, then as updateOnly
        updateOnly,       // a source mutation that an export does not block: refused while an update
                          // or restore capture holds the workbench, else counted while it runs
    };
    // Registered with its gate beside it: routes["/api/use"] = {Gate::sourceMutation, handler}.
    struct PostRoute {
        Gate gate = Gate::none;
        std::function<Reply(Backend&, const nlohmann::json&)> run;
    };

private:
    friend class BackendProbe;   // tests
    friend struct FigmaRoutes;

    // A downloaded frame awaiting the page's adopt or discard: the screen source when it was asked
    // for (empty: none) and the import's metadata.
    struct FigmaDownload {
        std::string previous;
        nlohmann::json metadata;
    };

    bool exportActiveLocked() const;
    void exportWorker(ExportWork& work);
    static std::unordered_map<std::string, GetRoute> makeGetRoutes();
    static std::unordered_map<std::string, PostRoute> makePostRoutes();
    static void addReadRoutes(std::unordered_map<std::string, GetRoute>& routes);
    static void addSourceRoutes(std::unordered_map<std::string, PostRoute>& routes);
    static void addStillRoutes(std::unordered_map<std::string, PostRoute>& routes);
    static void addClipRoutes(std::unordered_map<std::string, PostRoute>& routes);
    static void addExportRoutes(std::unordered_map<std::string, PostRoute>& routes);
    static void addDetectRoutes(std::unordered_map<std::string, PostRoute>& routes);
    // Saved-work capture: the inventory under a held token, and a reservation plus capture that
    // gives the token back when the capture fails.
    UpdateCaptureInventory updateCaptureInventory(const std::string& token);
    UpdateCaptureInventory captureUnder(const std::optional<std::string>& recoveryID);
    bool idleLocked() const;
    // update() for a caller that already holds the backend lock.
    void updateLocked(const nlohmann::json& patch);

    // Locks, in the order they may be taken (never one while a later one is held):
    //   1. the saved-work store's two locks: its process-wide lock, then the file lock on
    //      ".transaction-lock", both for the whole of one store operation;
    //   2. saveLock_ and detectionLock_ (never held together);
    //   3. lock_, the backend lock;
    //   4. the install generation's lock, and the JSON-writing lock of writeJSON (updateLocked
    //      writes "state.json" under the backend lock);
    //   5. uiLock_, innermost.
    // The image cache, the held large photo, the fits, the settings and the recent files take
    // their own locks, never while the backend lock is held.
    // The backend lock is held only for short steps: never while decoding, rendering, detecting,
    // or calling the HostUI or the detection library.
    std::weak_ptr<HostUI> ui_;
    mutable std::mutex uiLock_;   // guards ui_ only
    std::string version_;
    std::string sessionDir_;
    int sessionLockFD_ = -1;

    // The backend lock guards the fields from state_ to previewSeq_ (recoveryResourceRoot_ is only
    // set at construction), drops_ and written_: each change of them is
    // made under it, and the job threads read the cancellation flags under it between frames.
    mutable std::mutex lock_;
    nlohmann::json state_;
    nlohmann::json render_;
    nlohmann::json exportJob_;
    std::int64_t sourceMutationCount_ = 0;
    std::optional<std::string> updateCheckpointToken_;
    std::uint64_t updateCheckpointRevision_ = 0;
    std::uint64_t compositionRevision_ = 0;
    nlohmann::json workbenchSourceMetadata_ = nlohmann::json::object();
    std::map<std::string, std::string> workbenchSourceStamps_;
    std::optional<std::string> recoveryResourceRoot_;
    std::optional<UpdateResumeStore::Checkpoint> recoveryCheckpoint_;   // restored, awaiting acknowledgement
    std::shared_ptr<UpdateResumeStore> recoveryStore_;
    std::optional<std::string> updateRecoveryError_;
    std::shared_ptr<const WorkbenchSessionValidator> recoveryModelValidator_;
    bool exportCancelled_ = false;
    std::vector<std::string> exportRequestIDs_;
    bool cancelFlag_ = false;
    std::int64_t previewSeq_ = 0;
    // Serialises still saves with the finishing of full video renders; exports do not take it.
    std::mutex saveLock_;
    // Held for a whole starting-fit search; guards the starting-fit cache and its keys.
    std::mutex detectionLock_;
    std::map<std::string, nlohmann::json> startingFitCache_;
    std::vector<std::string> startingFitKeys_;
    DetectionCalls detection_;
    std::vector<std::string> drops_;
    Access access_;
    JobThreads jobs_;   // start long jobs here, never on a detached thread of their own
    ImageCache imageCache_{134217728, 6};
    // The workbench photo's pixels when they are beyond the image cache's byte limit, so that such
    // a photo too is decoded once per modification time rather than at every preview and save.
    // One photo at most, the workbench's: another photo, or none, releases it.
    struct LargePhoto {
        std::string path;
        double mtime = 0;
        RGBAImage image;
    };
    std::mutex largePhotoLock_;
    std::optional<LargePhoto> largePhoto_;
    // Holds the photo when it is too large for the cache, else releases the held one.
    void holdLargePhoto(const RGBAImage& photo, const std::string& path, double mtime);
    std::optional<RGBAImage> heldLargePhoto(const std::string& path, double mtime);
    void releaseLargePhoto();
    std::vector<std::string> written_;
    std::shared_ptr<FigmaImport> figma_;
    std::map<std::string, FigmaDownload> figmaDownloads_;   // under lock_, by the frame's path

    std::unordered_map<std::string, GetRoute> getRoutes_;
    std::unordered_map<std::string, PostRoute> postRoutes_;
};

}  // namespace qlcore
