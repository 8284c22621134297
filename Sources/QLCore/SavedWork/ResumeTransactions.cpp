/*
 * Makes a transaction current by filling its own directory first and renaming a small pointer onto
 * "pending.json" last. Cancelling writes a receipt before the pointer goes back to an earlier
 * transaction; acknowledging writes a receipt and leaves the pointer alone. The pointer carries
 * the manifest's digest and the manifest carries the digests of the source copies, so the pointer
 * bytes pin down the whole checkpoint. The operations hold a Section while they work on the store,
 * and writeReceipt relies on its caller for that. The order of flushes matters: copies, manifest,
 * directory, pointer file, then the store folder.
 */
#include "QLCore/SavedWork/ResumeStore.hpp"

#include <cstdio>

#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/SourceArchive.hpp"
#include "QLCore/Support/Base64.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Sha256.hpp"
#include "QLCore/Support/Uuid.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

// Both kinds of receipt share this body, which repeats the id from the file name; only the name
// tells a cancellation from an acknowledgement.
json record(const std::string& id) { return json{{"schemaVersion", 1}, {"transaction", id}}; }

// Removes a temporary file at the end of an operation whatever happened; errors are ignored.
struct TemporaryFile {
    // May be empty: save() declares its object before the name is known, and unlinking "" fails
    // without effect.
    std::string path;
    // After a successful rename the temporary name is gone, so this removes nothing and the
    // published file stays.
    ~TemporaryFile() { ::unlink(path.c_str()); }
};

}  // namespace

// Call it with the section held: the existence test and the rename are separate steps, and a
// rename would replace a receipt made in between.
void UpdateResumeStore::writeReceipt(const std::string& name, const std::string& id, const char* temporaryPrefix,
                                     const char* renameFailure) const {
    if (resume::existsFollowing(path(name))) return;
    TemporaryFile temporary{path(temporaryPrefix + newUUID())};
    resume::writeNew(temporary.path, record(id).dump());
    // The record is complete under its temporary name before this step, so the final name never
    // shows a half-written receipt.
    if (::rename(temporary.path.c_str(), path(name).c_str()) != 0) throw QLError::message(renameFailure);
    resume::sync(root_);
}

UpdateResumeStore::Checkpoint UpdateResumeStore::save(const std::string& model, std::int64_t revision,
                                                      const std::map<std::string, std::string>& sources,
                                                      const std::optional<std::vector<double>>& windowFrame) {
    // The process lock is taken before the checks and later moved into the Section, so it is not
    // released between the two.
    std::unique_lock guard(processLock());
    // The largest revision accepted is 9007199254740991; up to there a double holds each integer
    // exactly.
    if (revision < 0 || revision >= kRevisionLimit || model.size() > kModelCap)
        throw QLError::message("Unsupported update composition.");
    json window = windowFrame ? json(*windowFrame) : json(nullptr);
    if (windowFrame && windowFrame->size() != 4) throw QLError::message("The saved window geometry is unsupported.");
    validWindow(window);
    validateModel_(model);
    json modelObject = object(model);
    // What a load hands back is the model written out again; a model that would not survive that
    // is refused here, before anything is published that every later save would then trip over.
    const std::string rewritten = modelObject.dump();
    // Rewriting can lengthen a model: 1e2 comes back as 100.0. The cap is therefore tested again
    // on the new text, and a text that differs is validated again.
    if (rewritten.size() > kModelCap) throw QLError::message("Unsupported update composition.");
    if (rewritten != model) validateModel_(rewritten);

    Section section(*this, std::move(guard));
    loadLocked(true);
    // Read after loadLocked(true), so that the predecessor is whatever "pending.json" holds once
    // that check has passed.
    std::optional<std::string> predecessor = pendingData();

    UpdateSourceArchive::Prepared prepared = UpdateSourceArchive(root_).prepare(sources);
    bool published = false;
    TemporaryFile temporary;
    // Removes the new directory when any step before the rename throws. It is declared after the
    // section, so it is destroyed first and still runs under the locks.
    struct Cleanup {
        const std::string& directory;
        const bool& published;
        ~Cleanup() {
            if (!published) resume::removeTree(directory);
        }
    } cleanup{prepared.directory, published};

    // Keeps the old pointer's exact bytes, or null for a first save, as the way back for a cancel.
    // Base64 turns a pointer of 4096 bytes into 5464 characters, which leaves room for the rest of
    // the record under kPredecessorCap.
    resume::writeNew(path::appending(prepared.directory, "predecessor.json"),
                     json{{"pointer", predecessor ? json(encodeBase64(*predecessor)) : json(nullptr)}, {"schemaVersion", 1}}
                         .dump());
    fault(Stage::copied);
    for (const auto& [role, entry] : prepared.sources) resume::sync(path::appending(prepared.directory, entry.at("file")));

    const std::string id = path::lastComponent(prepared.directory);
    const std::string manifest = json{{"model", modelObject},   {"nativeWindow", window}, {"revision", revision},
                                      {"schemaVersion", 1},     {"sources", prepared.sources}, {"transaction", id}}
                                     .dump();
    if (manifest.size() > kManifestCap) throw QLError::message("Update recovery record is too large.");
    resume::writeNew(path::appending(prepared.directory, "manifest.json"), manifest);
    resume::sync(prepared.directory);
    fault(Stage::manifestSaved);

    // The digest is taken from the same string that was written as "manifest.json"; writing the
    // JSON out differently in either place would break the later comparison.
    const std::string pointer =
        json{{"manifestSha256", sha256Hex(manifest)}, {"schemaVersion", 1}, {"transaction", id}}.dump();
    temporary.path = path(".pending-" + newUUID());
    resume::writeNew(temporary.path, pointer);
    fault(Stage::beforePointer);
    if (::rename(temporary.path.c_str(), path("pending.json").c_str()) != 0)
        throw QLError::message("Could not publish update recovery.");
    // Set directly after the rename: "pending.json" now names this directory, so it must stay even
    // if the hook, the flush or the reload below throws.
    published = true;
    fault(Stage::pointerRenamed);
    resume::sync(root_);

    // Reads the transaction back from disk, so the caller gets what a later load would give and
    // not the values passed in.
    std::optional<Checkpoint> saved = loadLocked(true);
    if (!saved) throw QLError::message("Update recovery was not published.");
    return std::move(*saved);
}

bool UpdateResumeStore::cancel(const std::string& id) {
    Section section(*this);
    std::optional<std::string> pending = pendingData();
    if (!pending) return false;
    const std::string current = pointerIdentity(*pending).first;
    if (current != resume::canonicalUUID(id)) return false;
    // The receipt comes before the pointer change. If the process stops in between, the
    // transaction is already marked as withdrawn, and calling cancel again skips the receipt and
    // finishes the rollback.
    writeReceipt("cancelled-" + current + ".json", current, ".cancel-", "Could not cancel recovery transaction.");
    fault(Stage::cancelMarked);
    std::optional<std::string> earlier = resolvedPointer(pending, {});
    // The result is dropped; the call is here so that an unreadable earlier checkpoint throws
    // while "pending.json" is still untouched.
    if (earlier) readCheckpoint(*earlier, true);
    fault(Stage::rollbackBeforePointer);
    replacePointer(earlier);
    return true;
}

void UpdateResumeStore::acknowledge(const std::string& id) {
    Section section(*this);
    // Acknowledged transactions are included, so a repeated call still finds its transaction and
    // writeReceipt returns early.
    std::optional<Checkpoint> current = loadLocked(true);
    if (!current || current->id != resume::canonicalUUID(id))
        throw QLError::message("That recovery transaction is no longer current.");
    writeReceipt("ack-" + current->id + ".json", current->id, ".ack-", "Could not acknowledge update recovery.");
}

std::string UpdateResumeStore::verificationPointer(const std::string& id) {
    Section section(*this);
    const QLError stale = QLError::message("The saved transaction is no longer current.");
    // Here an acknowledged transaction does not count as current and ends in the stale error.
    std::optional<Checkpoint> current = loadLocked(false);
    if (!current || current->id != resume::canonicalUUID(id)) throw stale;
    std::optional<std::string> pending = pendingData();
    if (!pending) throw stale;
    return *pending;
}

// The locks stay held while body runs. The process lock is a plain std::mutex, so body must not
// call an operation of the store on the same thread.
void UpdateResumeStore::verifiedSection(const std::string& pointer, const std::function<void()>& body) {
    Section section(*this);
    const QLError changed = QLError::message("The saved transaction changed before termination.");
    std::optional<std::string> pending = pendingData();
    // Compares bytes, not parsed fields: the same JSON with one more space is refused.
    if (!pending || *pending != pointer) throw changed;
    const auto [id, digest] = pointerIdentity(*pending);
    if (resume::existsItself(path("cancelled-" + id + ".json")) || resume::existsItself(path("ack-" + id + ".json")))
        throw QLError::message("The transaction was cancelled or consumed.");
    std::string manifest;
    {
        resume::Descriptor fd = resume::privateItem(path::appending(path(id), "manifest.json"), false);
        manifest = resume::readCapped(fd.get(), kManifestCap);
    }
    if (sha256Hex(manifest) != digest) throw changed;
    body();
}

}  // namespace qlcore
