// The backend's side of saved-work recovery: capturing the workbench's sources under the
// update-checkpoint token, saving, verifying and claiming an update checkpoint, and restoring a
// pending checkpoint at start-up until the page acknowledges it.
//
// Lock order: the store's process lock, its file lock, the backend lock, the install generation's
// lock. The backend lock is never held across a store operation, a file check or a validation.
#include <algorithm>

#include "QLCore/SavedWork/SessionValidator.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Store.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

// Every loop over the sources walks these two roles in this order, so at start-up the photo is
// adopted before the screenshot. The same strings are the keys of the state, the metadata, the
// stamps, the bindings and the saved model's "sources".
constexpr const char* kRoles[] = {"photo", "screenshot"};
const char* const kBusy = "Wait for the current import, preview or export to finish.";
const char* const kSourceChanged = "The selected source changed. Open it again before updating.";
const char* const kStale = "The source capture is stale.";
const char* const kNotConfigured = "Saved-work recovery is not configured.";
const char* const kUnavailable = "Recovery is unavailable.";

// A null pointer fails and an empty array passes, since all_of holds over no elements. [1080,
// 1920.0] passes because integer() accepts whole floats; [1080, 1920.5] does not.
bool integerArray(const json* value) {
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const json& item) { return UpdateResumeStore::integer(&item).has_value(); });
}

// The result points into the given object, so it must not outlive that object or a change to it. A
// missing key and a non-object both give a null pointer, while a key holding JSON null gives a
// pointer to that null; the callers rely on the difference.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The same integers in the same order (1 and 1.0 alike).
bool sameIntegers(const json& a, const json& b) {
    // Both sides are checked as integer arrays first, because two elements that are not integers
    // would both convert to an empty optional and compare equal.
    if (!integerArray(&a) || !integerArray(&b) || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpdateResumeStore::integer(&a[i]) != UpdateResumeStore::integer(&b[i])) return false;
    return true;
}

}  // namespace

// The validator is copied out under the lock and run after it is released. The shared pointer
// keeps it alive even if configureUpdateRecovery puts another in its place meanwhile.
void Backend::validateUpdateModel(const std::string& model) const {
    std::shared_ptr<const WorkbenchSessionValidator> validator;
    {
        std::lock_guard guard(lock_);
        validator = recoveryModelValidator_;
    }
    if (!validator) throw QLError::message("Recovery validation is unavailable.");
    validator->validate(model);
}

// MARK: Token and capture

bool Backend::idleLocked() const {
    // The caller already holds lock_. A render state that is absent or not a string counts as not
    // running.
    if (sourceMutationCount_ != 0 || exportActiveLocked()) return false;
    const json* state = member(render_, "state");
    return !(state && state->is_string() && state->get_ref<const std::string&>() == "running");
}

// The given id must equal that of the pending checkpoint, or be empty when none is pending. An
// ordinary capture is therefore refused during a restore, and a restore capture is refused for any
// other checkpoint. Only one token can be held at a time.
std::string Backend::reserveUpdateCheckpoint(const std::optional<std::string>& recoveryID) {
    std::lock_guard guard(lock_);
    std::optional<std::string> pending;
    if (recoveryCheckpoint_) pending = recoveryCheckpoint_->id;
    if (recoveryID != pending || updateCheckpointToken_ || !idleLocked()) throw QLError::busy(kBusy);
    updateCheckpointToken_ = newUUID();
    // Stored beside the token so that edits need not know about it: if the token was reserved at
    // revision 7 and the composition moves to 8, updateCheckpointIsCurrent turns false by itself.
    updateCheckpointRevision_ = compositionRevision_;
    return *updateCheckpointToken_;
}

bool Backend::updateCheckpointIsCurrent(const std::string& token) const {
    std::lock_guard guard(lock_);
    // With no token reserved the optional is empty and equals no string, so a released token is
    // never current.
    return updateCheckpointToken_ == token && updateCheckpointRevision_ == compositionRevision_ && idleLocked();
}

void Backend::releaseUpdateCheckpoint(const std::string& token) {
    std::lock_guard guard(lock_);
    // A token other than the held one is ignored, so a late release cannot drop a newer
    // reservation.
    if (updateCheckpointToken_ == token) updateCheckpointToken_.reset();
}

// On success the token stays reserved and the caller has to release it. On failure it is released
// here, because the caller never learns the token and every later reservation would be refused as
// busy.
UpdateCaptureInventory Backend::captureUnder(const std::optional<std::string>& recoveryID) {
    const std::string token = reserveUpdateCheckpoint(recoveryID);
    try {
        return updateCaptureInventory(token);
    } catch (...) {
        releaseUpdateCheckpoint(token);
        throw;
    }
}

UpdateCaptureInventory Backend::beginUpdateCapture() { return captureUnder(std::nullopt); }

UpdateCaptureInventory Backend::updateCaptureInventory(const std::string& token) {
    // Called for the first capture and again by the save and the claim, so a stale token fails at
    // each of those steps before any file is looked at.
    if (!updateCheckpointIsCurrent(token)) throw QLError::busy("The composition changed before it could be saved.");
    json state, metadata;
    std::map<std::string, std::string> stamps;
    {
        // The three are copied under one lock and so belong to the same moment; the file checks
        // below work on the copies without holding it.
        std::lock_guard guard(lock_);
        state = state_;
        metadata = workbenchSourceMetadata_;
        stamps = workbenchSourceStamps_;
    }
    UpdateCaptureInventory inventory;
    inventory.token = token;
    // The token without its hyphens, so "AB-12" would become "AB12". The page's model has to carry
    // this text, which ties it to this one reservation.
    inventory.sourceRevision = token;
    std::erase(inventory.sourceRevision, '-');
    // Both roles start as null, so a role without a source still has a key and the save can index
    // either one.
    inventory.bindings = {{"photo", nullptr}, {"screenshot", nullptr}};
    const std::vector<std::string> current = currentFiles();
    for (const char* role : kRoles) {
        const json* value = member(state, role);
        // A path that is missing or not a string means no source: the binding stays null and files
        // gets no entry.
        if (!value || !value->is_string()) continue;
        const std::string path = value->get<std::string>();
        const json* record = member(metadata, role);
        const json* recordPath = record ? member(*record, "path") : nullptr;
        // The metadata must describe the very path the state names now, and that path must still
        // be readable under the current grants. A record left from an earlier selection fails on
        // the path comparison.
        if (!record || !record->is_object() || record->empty() || !recordPath || *recordPath != path ||
            !access_.mayRead(path, current))
            throw QLError::message(kSourceChanged);
        // The stamp is computed afresh and compared with the stored one, which catches a file
        // whose stamp differs although its path is the same.
        const std::string stamp = workbenchFileStamp(path);
        auto stored = stamps.find(role);
        const json* ref = member(*record, "ref");
        const json* size = member(*record, "size");
        if (stored == stamps.end() || stored->second != stamp || !ref || !ref->is_string() || !integerArray(size))
            throw QLError::message(kSourceChanged);
        const json* video = member(*record, "video");
        const bool isVideo = video && video->is_boolean() && video->get<bool>();
        json binding = {{"ref", *ref}, {"path", path}, {"size", *size}, {"kind", isVideo ? "video" : "image"}};
        // Only a video binding carries "fitFrame", with 0 when the state holds no integer there.
        // For an image the key is absent, which the save reads as frame 0.
        if (isVideo) {
            const json* frame = member(state, "fit_frame");
            binding["fitFrame"] = frame && frame->is_number_integer() ? *frame : json(0);
        }
        inventory.bindings[role] = std::move(binding);
        inventory.files[role] = path;
    }
    return inventory;
}

// MARK: Save, verify, claim, cancel

UpdateSavedCheckpoint Backend::saveUpdateCheckpoint(const std::string& model, const UpdateCaptureInventory& inventory,
                                                    const std::optional<std::vector<double>>& windowFrame) {
    std::shared_ptr<UpdateResumeStore> store;
    std::shared_ptr<const WorkbenchSessionValidator> validator;
    bool restorePending = false;
    {
        std::lock_guard guard(lock_);
        store = recoveryStore_;
        validator = recoveryModelValidator_;
        restorePending = recoveryCheckpoint_.has_value();
    }
    // A checkpoint still waiting for its acknowledgement blocks a new save, so the work being
    // restored is not replaced half-way.
    if (!store || !validator || restorePending) throw QLError::message(kNotConfigured);
    validator->validate(model);
    // Only the token of the caller's inventory is used; bindings and files are captured afresh, so
    // nothing in the caller's copy can decide what is saved.
    const UpdateCaptureInventory first = updateCaptureInventory(inventory.token);

    const json parsed = json::parse(model);
    const json* revision = member(parsed, "sourceRevision");
    const json* sources = member(parsed, "sources");
    const std::optional<std::int64_t> composition = UpdateResumeStore::integer(member(parsed, "compositionRevision"));
    // The model must come from this reservation. A "sourceRevision" that is not a string compares
    // unequal and is refused as stale too.
    if (!parsed.is_object() || !revision || *revision != first.sourceRevision || !sources || !sources->is_object() ||
        !composition)
        throw QLError::message(kStale);
    for (const char* role : kRoles) {
        // Each role must be present in the model: null where nothing is bound, otherwise an object
        // equal to ref, size and kind. An extra key in the entry makes it unequal, and the path is
        // left out of the comparison.
        const json& binding = first.bindings[role];
        const json* entry = member(*sources, role);
        if (!entry) throw QLError::message(kStale);
        if (binding.is_null()) {
            if (!entry->is_null()) throw QLError::message(kStale);
        } else if (*entry != json{{"ref", binding["ref"]}, {"size", binding["size"]}, {"kind", binding["kind"]}}) {
            throw QLError::message(kStale);
        }
    }
    const json* video = member(parsed, "video");
    const std::optional<std::int64_t> fitFrame = video ? UpdateResumeStore::integer(member(*video, "fitFrame")) : std::nullopt;
    if (!fitFrame) throw QLError::message("The fitting frame capture is invalid.");
    // Without a screenshot video there is no "fitFrame" in the binding and the model must say 0.
    // With a video bound at frame 12 it must say 12.
    std::int64_t expected = 0;
    if (auto frame = UpdateResumeStore::integer(member(first.bindings["screenshot"], "fitFrame"))) expected = *frame;
    if (*fitFrame != expected) throw QLError::message("The fitting frame changed before it could be saved.");

    const UpdateResumeStore::Checkpoint saved = store->save(model, *composition, first.files, windowFrame);
    try {
        // The state is free to change while the store is writing, since no backend lock is held.
        // The second capture checks token, revision and stamps again, and the comparison catches
        // changed bindings; on either failure the new checkpoint is cancelled before the error
        // goes on.
        const UpdateCaptureInventory second = updateCaptureInventory(inventory.token);
        if (second.bindings != first.bindings || second.files != first.files)
            throw QLError::busy("Work changed before update preparation finished.");
    } catch (...) {
        store->cancel(saved.id);   // its own error, if any, replaces the capture's
        throw;
    }
    return {saved.id, saved.model, saved.windowFrame};
}

UpdateCheckpointVerification Backend::verifyUpdateCheckpoint(const std::string& id) {
    std::shared_ptr<UpdateResumeStore> store;
    {
        std::lock_guard guard(lock_);
        store = recoveryStore_;
    }
    if (!store) throw QLError::message(kUnavailable);
    // The pointer returned here is what claimUpdateInstall later gives back to the store, so the
    // claim is tied to the checkpoint verified now.
    return {store->verificationPointer(id), id};
}

// Every refusal and every exception comes back as a null permit, so a caller needs one test and
// must not install without a permit.
std::shared_ptr<UpdateInstallGeneration::Permit> Backend::claimUpdateInstall(
    const UpdateCaptureInventory& inventory, const UpdateCheckpointVerification& verification,
    UpdateInstallGeneration& gate, const std::string& generation) {
    try {
        updateCaptureInventory(inventory.token);
        std::shared_ptr<UpdateResumeStore> store;
        {
            std::lock_guard guard(lock_);
            store = recoveryStore_;
        }
        if (!store) return nullptr;
        return store->withVerifiedPointer(verification.pointer, [&]() -> std::shared_ptr<UpdateInstallGeneration::Permit> {
            // The capture above finished without the lock, so token, revision, pending checkpoint
            // and idleness are tested again here. Keeping the lock through gate.claim leaves no
            // gap between these tests and the permit.
            std::lock_guard guard(lock_);
            if (updateCheckpointToken_ != inventory.token || updateCheckpointRevision_ != compositionRevision_ ||
                recoveryCheckpoint_ || !idleLocked())
                return nullptr;
            return gate.claim(generation);
        });
    } catch (...) {
        return nullptr;
    }
}

void Backend::cancelUpdateCheckpoint(const std::string& id) {
    std::shared_ptr<UpdateResumeStore> store;
    {
        std::lock_guard guard(lock_);
        store = recoveryStore_;
    }
    if (!store) throw QLError::message(kUnavailable);
    store->cancel(id);
}

// MARK: Restore after relaunch

bool Backend::updateRecoveryConfigured() const {
    std::lock_guard guard(lock_);
    // A recorded recovery error makes this false even though the store and the validator are set.
    return recoveryStore_ && recoveryModelValidator_ && !updateRecoveryError_;
}

std::optional<UpdateSavedCheckpoint> Backend::pendingUpdateRecovery() const {
    std::lock_guard guard(lock_);
    if (!recoveryCheckpoint_) return std::nullopt;
    // The copy leaves out the source paths; the page gets only the id, the model and the window
    // frame.
    return UpdateSavedCheckpoint{recoveryCheckpoint_->id, recoveryCheckpoint_->model, recoveryCheckpoint_->windowFrame};
}

std::optional<std::vector<double>> Backend::updateRecoveryWindow() const {
    std::lock_guard guard(lock_);
    if (!recoveryCheckpoint_) return std::nullopt;
    // Empty in two cases: nothing is pending, or the checkpoint has no usable window frame.
    return recoveryCheckpoint_->windowFrame;
}

// Passing the id lets the reservation succeed while this checkpoint is pending, which
// beginUpdateCapture cannot do.
UpdateCaptureInventory Backend::beginRestoreCapture(const std::string& id) { return captureUnder(id); }

void Backend::acknowledgeUpdateRecovery(const std::string& id) {
    std::shared_ptr<UpdateResumeStore> store;
    bool matches = false;
    {
        std::lock_guard guard(lock_);
        store = recoveryStore_;
        matches = recoveryCheckpoint_ && recoveryCheckpoint_->id == id;
    }
    if (!matches || !store) throw QLError::message("The restored checkpoint is stale.");
    // The store runs outside the lock, so the id is compared again before the reset. If the store
    // throws, the checkpoint stays pending and can be acknowledged again.
    store->acknowledge(id);
    std::lock_guard guard(lock_);
    if (recoveryCheckpoint_ && recoveryCheckpoint_->id == id) recoveryCheckpoint_.reset();
}

void Backend::configureUpdateRecovery(const std::string& resourceRoot) {
    auto validator = std::make_shared<const WorkbenchSessionValidator>(resourceRoot);
    // The store shares the validator through the lambda, so load() below already checks the saved
    // model before any of it is used here.
    auto store = std::make_shared<UpdateResumeStore>(
        path::appending(Paths::root(), "update-resume"), [validator](const std::string& model) { validator->validate(model); });
    // Loaded before the members are set, so an unreadable checkpoint throws and leaves the backend
    // without a store from this call.
    const std::optional<UpdateResumeStore::Checkpoint> checkpoint = store->load();
    {
        std::lock_guard guard(lock_);
        recoveryStore_ = store;
        recoveryModelValidator_ = validator;
    }
    if (!checkpoint) return;

    const json model = json::parse(checkpoint->model);
    const json* sources = member(model, "sources");
    const json* fit = member(model, "fit");
    const json* video = member(model, "video");
    const std::optional<std::int64_t> fitFrame = video ? UpdateResumeStore::integer(member(*video, "fitFrame")) : std::nullopt;
    if (!sources || !sources->is_object() || !fit || !fit->is_object() || !video || !video->is_object() || !fitFrame)
        throw QLError::message("Saved work has no complete native recovery metadata.");
    const std::int64_t savedFrame = *fitFrame;

    for (const char* role : kRoles) {
        const json* entry = member(*sources, role);
        auto copy = checkpoint->sourcePaths.find(role);
        const bool hasCopy = copy != checkpoint->sourcePaths.end();
        // A null entry must have no copied file and any other entry must have one; either mismatch
        // ends the restore.
        if (entry && entry->is_null()) {
            if (hasCopy) throw QLError::message("Saved source binding mismatch.");
            continue;
        }
        const json* ref = entry ? member(*entry, "ref") : nullptr;
        if (!entry || !entry->is_object() || entry->empty() || !hasCopy || !ref || !ref->is_string())
            throw QLError::message("Saved source binding mismatch.");
        // The restored source is the checkpoint's own copy, not the file first chosen. It needs
        // its own grant, since a later capture asks whether the path may be read.
        access_.grant(copy->second);
        json record = adopt(role, copy->second, false);
        const json* size = member(*entry, "size");
        const json* kind = member(*entry, "kind");
        const json* recordVideo = member(record, "video");
        const bool isVideo = recordVideo && recordVideo->is_boolean() && recordVideo->get<bool>();
        // The adopted file is measured against the saved entry: same size numbers, and "video" or
        // "image" as the adopted record reports it.
        if (!size || !member(record, "size") || !sameIntegers(record["size"], *size) || !kind || !kind->is_string() ||
            *kind != (isVideo ? "video" : "image"))
            throw QLError::message("Saved source metadata changed.");
        // The saved ref takes the place of any that adopt gave, so the record agrees with the ref
        // inside the saved model.
        record["ref"] = *ref;
        if (std::string(role) == "screenshot" && isVideo) {
            const json* framesValue = member(record, "frames");
            if (!framesValue) throw QLError::message("Saved fitting frame is unavailable.");
            // A count that is not an integer becomes 0, which puts every saved frame out of range.
            // With 120 frames, 0 to 119 are accepted.
            const std::int64_t frames = UpdateResumeStore::integer(framesValue).value_or(0);
            if (savedFrame < 0 || savedFrame >= frames) throw QLError::message("Saved fitting frame is unavailable.");
            const RGBAImage frame = sourceFrame(copy->second, savedFrame);
            const std::string poster = path::appending(sessionDir_, "restored-fitting-frame.jpg");
            if (!saveImage(frame, poster, 0.9)) throw QLError::message("Saved fitting frame could not be prepared.");
            record["poster"] = poster;
            update({{"fit_frame", savedFrame}});
            record["fit_frame"] = savedFrame;
        } else if (std::string(role) == "screenshot" && savedFrame != 0) {
            // A still screenshot has only frame 0, the same value the save demanded for it.
            throw QLError::message("Saved fitting frame is invalid.");
        }
        // Taken for this one write only; adopting, decoding and updating above run without it.
        std::lock_guard guard(lock_);
        workbenchSourceMetadata_[role] = std::move(record);
    }
    // A key missing from "fit" is passed on as JSON null. Note the changed names: "frac" goes to
    // radius_frac and "type" to device.
    auto orNull = [&](const char* key) {
        const json* value = member(*fit, key);
        return value ? *value : json(nullptr);
    };
    update({{"corners", orNull("corners")}, {"radius_frac", orNull("frac")}, {"device", orNull("type")}});
    std::lock_guard guard(lock_);
    // Set last, so the checkpoint is reported as pending only after sources and fit are in place.
    // An exception anywhere above leaves it unset.
    recoveryCheckpoint_ = checkpoint;
}

}  // namespace qlcore
