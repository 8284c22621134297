/*
 * Finds the checkpoint that is still valid on disk and proves it whole before returning it. Under
 * the section's locks, load reads pending.json, follows cancellation receipts back to the newest
 * pointer not cancelled, then checks manifest and sources. Hashes form a chain: the pointer holds
 * the manifest's digest and the manifest holds each source's. When cancellations moved the
 * pointer, pending.json is rewritten to match.
 */
#include "QLCore/SavedWork/ResumeStore.hpp"

#include <cerrno>
#include <cmath>
#include <mutex>
#include <regex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Base64.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Sha256.hpp"
#include "QLCore/Support/Uuid.hpp"

using nlohmann::json;

namespace qlcore {

using resume::Descriptor;

namespace {

// Equal size plus every key present means no unknown key, as long as the given keys are distinct.
bool hasExactly(const json& object, std::initializer_list<const char*> keys) {
    if (object.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!object.contains(key)) return false;
    return true;
}

bool isLowerHexDigest(const json& value) {
    static const std::regex pattern("^[a-f0-9]{64}$");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

bool isCanonicalID(const json& value, const std::string& id) {
    return value.is_string() && value.get_ref<const std::string&>() == id;
}

// A receipt: exactly "schemaVersion" 1 and "transaction" naming id.
bool validReceipt(const json& receipt, const std::string& id) {
    // The key is tested before indexing, because operator[] on a const object is undefined for a
    // missing key. "transaction" is safe to index only after hasExactly has passed.
    const json* version = receipt.contains("schemaVersion") ? &receipt["schemaVersion"] : nullptr;
    return hasExactly(receipt, {"schemaVersion", "transaction"}) && UpdateResumeStore::integer(version) == 1 &&
           isCanonicalID(receipt["transaction"], id);
}

}  // namespace

std::mutex& UpdateResumeStore::processLock() {
    // One mutex for all stores in the process, whatever their root.
    static std::mutex lock;
    return lock;
}

// An flock belongs to the open file description, so a duplicate inherited by a child process would
// keep it after a mere close. The explicit unlock ends it for all duplicates.
UpdateResumeStore::Section::~Section() {
    ::flock(lockFile_.get(), LOCK_UN);
    lockFile_.reset();
}

UpdateResumeStore::UpdateResumeStore(std::string root, ModelCheck validateModel, FaultHook fault)
    : root_(std::move(root)), validateModel_(std::move(validateModel)), fault_(std::move(fault)) {}

std::string UpdateResumeStore::path(const std::string& name) const { return path::appending(root_, name); }

void UpdateResumeStore::fault(Stage stage) const {
    // Without a hook this does nothing; a hook that throws stops the operation at that stage.
    if (fault_) fault_(stage);
}

json UpdateResumeStore::object(const std::string& bytes) {
    // The size is tested before parsing. Malformed text throws the JSON library's own exception,
    // not a QLError.
    if (bytes.size() > kManifestCap) throw QLError::message("Update recovery record is too large.");
    json value = json::parse(bytes);
    if (!value.is_object()) throw QLError::message("Invalid update recovery record.");
    return value;
}

std::optional<std::int64_t> UpdateResumeStore::integer(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(v);
    }
    if (value->is_number_float()) {
        // A whole float counts as an integer: 3.0 gives 3, while 3.5, NaN and infinity give
        // nothing. The upper bound is excluded because 2^63 itself does not fit.
        double v = value->get<double>();
        // [-2^63, 2^63): every double in that range converts exactly.
        if (!std::isfinite(v) || v != std::trunc(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            return std::nullopt;
        return std::int64_t(v);
    }
    return std::nullopt;
}

std::optional<std::vector<double>> UpdateResumeStore::validWindow(const json& value) {
    // Null means that no frame was saved and is not an error; everything else off the rule throws.
    if (value.is_null()) return std::nullopt;
    const QLError refused = QLError::message("The saved window geometry is unsupported.");
    if (!value.is_array() || value.size() != 4) throw refused;
    std::vector<double> frame;
    for (const auto& item : value) {
        if (!item.is_number()) throw refused;
        double v = item.get<double>();
        if (!std::isfinite(v)) throw refused;
        frame.push_back(v);
    }
    // The first two numbers may be negative, the last two have minimums: [-200, 0, 1000, 640]
    // passes, [0, 0, 999, 640] is refused.
    if (std::fabs(frame[0]) > 1000000 || std::fabs(frame[1]) > 1000000 || frame[2] < 1000 || frame[2] > 131072 ||
        frame[3] < 640 || frame[3] > 131072)
        throw refused;
    return frame;
}

Descriptor UpdateResumeStore::openRoot() const {
    struct stat info {};
    // A missing root is created; one that already exists, even as a link, goes on to the
    // private-item check, which refuses a link or an open mode.
    if (::lstat(root_.c_str(), &info) != 0 && ::mkdir(root_.c_str(), 0700) != 0) resume::throwErrno(root_);
    resume::privateItem(root_, true);
    // Flushing the parent makes the entry of a newly created root survive a crash.
    resume::sync(path::deletingLastComponent(root_));
    Descriptor fd(::open(path(".transaction-lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw QLError::message("Could not lock update recovery.");
    int locked;
    // A signal can interrupt the wait for another holder, so only EINTR is retried. The returned
    // descriptor carries the lock, which ends if it is closed.
    do locked = ::flock(fd.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) throw QLError::message("Could not lock update recovery.");
    return fd;
}

std::optional<std::string> UpdateResumeStore::pendingData() const {
    const std::string pending = path("pending.json");
    // Asking both ways makes a dangling link count as present, so it is refused below instead of
    // passing for no saved work.
    if (!resume::existsFollowing(pending) && !resume::existsItself(pending)) return std::nullopt;
    Descriptor fd = resume::privateItem(pending, false);
    return resume::readCapped(fd.get(), kPointerCap);
}

std::pair<std::string, std::string> UpdateResumeStore::pointerIdentity(const std::string& bytes) const {
    json pointer = object(bytes);
    const QLError refused = QLError::message("Unsupported update recovery pointer.");
    if (!hasExactly(pointer, {"manifestSha256", "schemaVersion", "transaction"})) throw refused;
    const json& transaction = pointer["transaction"];
    if (!transaction.is_string()) throw refused;
    const auto& id = transaction.get_ref<const std::string&>();
    // The id becomes part of file and folder names, so only the upper-case canonical form is
    // accepted; a lower-case UUID differs from its canonical text and is refused.
    if (resume::canonicalUUID(id) != id) throw refused;
    if (!isLowerHexDigest(pointer["manifestSha256"])) throw refused;
    if (integer(&pointer["schemaVersion"]) != 1) throw refused;
    return {id, pointer["manifestSha256"].get<std::string>()};
}

// Walks back one cancellation per call. If B is cancelled and its predecessor is A, A's pointer
// bytes are returned when A has no receipt; if A is cancelled too and its predecessor is null,
// nothing is left.
std::optional<std::string> UpdateResumeStore::resolvedPointer(const std::optional<std::string>& bytes,
                                                              std::set<std::string> visited) const {
    if (!bytes) return std::nullopt;
    const std::string id = pointerIdentity(*bytes).first;
    // The visited ids stop a loop such as A to B to A, and the limit bounds a long chain.
    if (visited.size() >= kChainLimit || visited.count(id)) throw QLError::message("Recovery cancellation chain is invalid.");
    const std::string receiptPath = path("cancelled-" + id + ".json");
    if (!resume::existsFollowing(receiptPath) && !resume::existsItself(receiptPath)) return bytes;

    {
        Descriptor fd = resume::privateItem(receiptPath, false);
        json receipt = object(resume::readCapped(fd.get(), kReceiptCap));
        if (!validReceipt(receipt, id)) throw QLError::message("Invalid recovery cancellation receipt.");
    }
    const std::string directory = path(id);
    resume::privateItem(directory, true);
    Descriptor fd = resume::privateItem(path::appending(directory, "predecessor.json"), false);
    json predecessor = object(resume::readCapped(fd.get(), kPredecessorCap));
    const QLError invalid = QLError::message("Invalid recovery predecessor.");
    if (!hasExactly(predecessor, {"pointer", "schemaVersion"}) || integer(&predecessor["schemaVersion"]) != 1) throw invalid;
    const json& earlier = predecessor["pointer"];
    if (earlier.is_null()) return std::nullopt;
    if (!earlier.is_string()) throw invalid;
    // The predecessor holds the earlier pointer's exact bytes in Base64. The next call checks them
    // in full, so only the size is tested here.
    std::optional<std::string> decoded = decodeBase64(earlier.get_ref<const std::string&>());
    if (!decoded || decoded->size() > kPointerCap) throw invalid;
    visited.insert(id);
    return resolvedPointer(decoded, std::move(visited));
}

std::optional<UpdateResumeStore::Checkpoint> UpdateResumeStore::readCheckpoint(const std::string& pointer,
                                                                                bool includeAcknowledged) const {
    const auto [id, digest] = pointerIdentity(pointer);
    const std::string directory = path(id);
    resume::privateItem(directory, true);
    std::string manifestBytes;
    {
        Descriptor fd = resume::privateItem(path::appending(directory, "manifest.json"), false);
        manifestBytes = resume::readCapped(fd.get(), kManifestCap);
    }
    // The digest is compared before the bytes are parsed, so a manifest that differs from the one
    // the pointer names is never interpreted.
    if (sha256Hex(manifestBytes) != digest) throw QLError::message("Update recovery integrity check failed.");
    json manifest = object(manifestBytes);
    // "nativeWindow" may be absent; no other key may be missing or added.
    if (!hasExactly(manifest, {"model", "nativeWindow", "revision", "schemaVersion", "sources", "transaction"}) &&
        !hasExactly(manifest, {"model", "revision", "schemaVersion", "sources", "transaction"}))
        throw QLError::message("Unsupported update recovery fields.");

    const QLError contents = QLError::message("Unsupported update recovery contents.");
    std::optional<std::int64_t> revision = integer(&manifest["revision"]);
    if (integer(&manifest["schemaVersion"]) != 1 || !isCanonicalID(manifest["transaction"], id) || !revision ||
        *revision < 0 || *revision >= kRevisionLimit || !manifest["model"].is_object() || !manifest["sources"].is_object())
        throw contents;
    for (const auto& [role, entry] : manifest["sources"].items()) {
        if (role != "photo" && role != "screenshot") throw contents;
        if (!entry.is_object()) throw contents;
        // Ensures that reading "file" and "sha256" as strings below cannot fail on the type.
        for (const auto& member : entry)
            if (!member.is_string()) throw contents;
    }

    Checkpoint checkpoint;
    checkpoint.id = id;
    checkpoint.revision = *revision;
    // The model is written out again as compact text, and the cap and the validator apply to that
    // text, not to the manifest's bytes.
    checkpoint.model = manifest["model"].dump();
    if (checkpoint.model.size() > kModelCap) throw QLError::message("Update composition is too large.");
    validateModel_(checkpoint.model);

    for (const auto& [role, entry] : manifest["sources"].items()) {
        if (!hasExactly(entry, {"file", "sha256"})) throw QLError::message("Unsupported update source fields.");
        const std::string file = entry["file"].get<std::string>();
        // "photo.png" passes for the photo; "photo.PNG", "screenshot.png" and "../photo.png" do
        // not, so the path stays inside the checkpoint's folder.
        if (!std::regex_match(file, std::regex("^" + role + "\\.[a-z0-9]{1,10}$")))
            throw QLError::message("Invalid update source path.");
        const std::string copy = path::appending(directory, file);
        Descriptor fd = resume::privateItem(copy, false);
        // The hash is read from the descriptor that was checked, not from the path again.
        if (sha256HexOfDescriptor(fd.get()) != entry["sha256"].get<std::string>())
            throw QLError::message("An update source changed.");
        checkpoint.sourcePaths[role] = copy;
    }

    // Looked at after the integrity checks, so a damaged checkpoint throws even when acknowledged.
    // A malformed receipt is an error whether or not acknowledged checkpoints are wanted.
    const std::string ackPath = path("ack-" + id + ".json");
    bool acknowledged = false;
    if (resume::existsFollowing(ackPath) || resume::existsItself(ackPath)) {
        Descriptor fd = resume::privateItem(ackPath, false);
        json receipt = object(resume::readCapped(fd.get(), kReceiptCap));
        if (!validReceipt(receipt, id)) throw QLError::message("Invalid recovery acknowledgement.");
        acknowledged = true;
    }
    if (acknowledged && !includeAcknowledged) return std::nullopt;

    try {
        checkpoint.windowFrame = validWindow(manifest.contains("nativeWindow") ? manifest["nativeWindow"] : json());
    } catch (const QLError&) {
        checkpoint.windowFrame.reset();   // a frame off the rule is no frame, not a broken checkpoint
    }
    return checkpoint;
}

// The caller holds the section. With pending.json naming a cancelled B whose predecessor is A, A
// is read and returned and pending.json is changed to name A.
std::optional<UpdateResumeStore::Checkpoint> UpdateResumeStore::loadLocked(bool includeAcknowledged) const {
    std::optional<std::string> pending = pendingData();
    if (!pending) return std::nullopt;
    std::optional<std::string> resolved = resolvedPointer(pending, {});
    std::optional<Checkpoint> checkpoint;
    if (resolved) {
        // Read before the pointer is replaced, so a predecessor that fails its checks leaves
        // pending.json as it was.
        checkpoint = readCheckpoint(*resolved, includeAcknowledged);
        if (*resolved == *pending) return checkpoint;
    }
    replacePointer(resolved);
    return checkpoint;
}

void UpdateResumeStore::replacePointer(const std::optional<std::string>& bytes) const {
    const std::string pending = path("pending.json");
    if (bytes) {
        // The temporary file lies in the same folder, so rename replaces the pointer in one step
        // and a reader sees either the old or the new one whole.
        const std::string temporary = path(".rollback-" + newUUID());
        try {
            resume::writeNew(temporary, *bytes);
            if (::rename(temporary.c_str(), pending.c_str()) != 0) throw QLError::message("Could not roll back recovery pointer.");
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    } else if (::unlink(pending.c_str()) != 0) {
        throw QLError::message("Could not invalidate recovery pointer.");
    }
    fault(Stage::rollbackPointerChanged);
    // The rename or removal changed the folder, so the folder is flushed to make it last through a
    // crash.
    resume::sync(root_);
}

std::optional<UpdateResumeStore::Checkpoint> UpdateResumeStore::load() {
    // The section lives until the return, so the locks cover both the reading and a possible
    // pointer change. An acknowledged checkpoint counts as none.
    Section section(*this);
    return loadLocked(false);
}

}  // namespace qlcore
