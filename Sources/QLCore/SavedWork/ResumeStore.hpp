// The crash-safe store of saved work: write-once transaction directories in the folder
// "update-resume" of the data folder, the pointer record "pending.json" that names the current
// one, and the receipts that cancel or acknowledge a transaction. Every operation holds the
// process-wide lock and then the exclusive file lock on ".transaction-lock" for its whole length,
// and trusts nothing on disk until it has checked it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "QLCore/SavedWork/ResumeFiles.hpp"

namespace qlcore {

class UpdateResumeStore {
public:
    // The points at which the fault hook is called, in the order an operation reaches them.
    enum class Stage {
        copied,                  // sources copied, predecessor record written and flushed
        manifestSaved,           // manifest and transaction directory flushed
        beforePointer,           // temporary pointer file flushed, not yet renamed
        pointerRenamed,          // new pointer renamed onto "pending.json", store folder not flushed
        cancelMarked,            // the cancellation receipt exists
        rollbackBeforePointer,   // the pointer to fall back to is resolved and verified
        rollbackPointerChanged,  // "pending.json" replaced or removed, store folder not flushed
    };

    // One saved transaction as read back and verified.
    struct Checkpoint {
        std::string id;                                 // the transaction id, canonical text
        std::string model;                              // the manifest's model, compact with sorted keys
        std::int64_t revision = 0;
        std::map<std::string, std::string> sourcePaths;  // role -> the verified copy
        std::optional<std::vector<double>> windowFrame;  // x, y, width, height when it keeps the rule
    };

    using ModelCheck = std::function<void(const std::string& model)>;
    using FaultHook = std::function<void(Stage)>;

    static constexpr std::size_t kModelCap = 262144;
    static constexpr std::size_t kManifestCap = 1048576;
    static constexpr std::size_t kPointerCap = 4096;
    static constexpr std::size_t kReceiptCap = 1024;
    static constexpr std::size_t kPredecessorCap = 8192;
    static constexpr std::int64_t kRevisionLimit = 9007199254740992;   // 2^53, excluded
    static constexpr std::size_t kChainLimit = 32;

    // root: the store folder. Touches no file.
    UpdateResumeStore(std::string root, ModelCheck validateModel, FaultHook fault = {});

    const std::string& root() const { return root_; }

    // The pending, unacknowledged checkpoint, repairing a "pending.json" left stale by a cancel.
    std::optional<Checkpoint> load();
    // Saves a checkpoint: private copies of the sources, the manifest, then the pointer by one
    // rename. sources: role ("photo", "screenshot") -> source file.
    Checkpoint save(const std::string& model, std::int64_t revision, const std::map<std::string, std::string>& sources,
                    const std::optional<std::vector<double>>& windowFrame);
    // Withdraws the transaction when "pending.json" names it; false when it does not.
    bool cancel(const std::string& id);
    // Marks the current transaction consumed; repeating it is harmless.
    void acknowledge(const std::string& id);
    // The exact bytes of "pending.json" when they name that transaction, current, intact and not
    // acknowledged.
    std::string verificationPointer(const std::string& id);
    // Runs body inside both locks, only while "pending.json" still holds exactly pointer, its
    // transaction is neither cancelled nor acknowledged and its manifest is unchanged.
    template <class Body>
    auto withVerifiedPointer(const std::string& pointer, Body body) -> decltype(body()) {
        if constexpr (std::is_void_v<decltype(body())>) {
            verifiedSection(pointer, [&] { body(); });
        } else {
            std::optional<decltype(body())> result;
            verifiedSection(pointer, [&] { result.emplace(body()); });
            return std::move(*result);
        }
    }

    // Record primitives, public for the tests of their rules.
    // The record's JSON object; "too large" over 1,048,576 bytes, "Invalid update recovery
    // record." when the bytes parse but not as an object; the parser's own error otherwise.
    static nlohmann::json object(const std::string& bytes);
    // A number with an integral value that fits in 64 bits (1 and 1.0 alike; never a Boolean).
    static std::optional<std::int64_t> integer(const nlohmann::json* value);
    // The window rule: null gives nothing; anything else must be four finite numbers in bounds.
    static std::optional<std::vector<double>> validWindow(const nlohmann::json& value);

private:
    // One locked section: the process-wide lock, then the file lock taken by openRoot(); released
    // in the opposite order whatever happens.
    class Section {
    public:
        explicit Section(const UpdateResumeStore& store) : Section(store, std::unique_lock(processLock())) {}
        // For an operation that made its checks without files under the process lock first.
        Section(const UpdateResumeStore& store, std::unique_lock<std::mutex> held)
            : guard_(std::move(held)), lockFile_(store.openRoot()) {}
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        std::unique_lock<std::mutex> guard_;
        resume::Descriptor lockFile_;
    };

    static std::mutex& processLock();

    std::string path(const std::string& name) const;
    resume::Descriptor openRoot() const;
    std::optional<std::string> pendingData() const;
    std::pair<std::string, std::string> pointerIdentity(const std::string& bytes) const;
    std::optional<std::string> resolvedPointer(const std::optional<std::string>& bytes, std::set<std::string> visited) const;
    std::optional<Checkpoint> readCheckpoint(const std::string& pointer, bool includeAcknowledged) const;
    std::optional<Checkpoint> loadLocked(bool includeAcknowledged) const;
    void replacePointer(const std::optional<std::string>& bytes) const;
    void fault(Stage stage) const;
    // Writes a receipt through a temporary name unless one is there already.
    void writeReceipt(const std::string& name, const std::string& id, const char* temporaryPrefix,
                      const char* renameFailure) const;
    void verifiedSection(const std::string& pointer, const std::function<void()>& body);


    std::string root_;
    ModelCheck validateModel_;
    FaultHook fault_;
};

}  // namespace qlcore
