// The native side's contact with the page while work is saved for an update or restored after
// the relaunch: the page leases its model (frozen at one revision) until the lease is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/UpdateCheckpoint.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace quillory {

struct UpdateWorkbenchLease {
    std::string id;             // the page's lease identifier: 8 to 160 of A-Z a-z 0-9 _ -
    std::int64_t revision = 0;  // the page's composition revision: 0 or more, below 2^53
    std::string model;          // the page model as JSON text with sorted keys, at most 262,144 bytes

    bool operator==(const UpdateWorkbenchLease&) const = default;
};

// A lease, or the error that refused or prevented it.
using UpdateLeaseResult = std::variant<UpdateWorkbenchLease, qlcore::QLError>;

// Every operation starts on the main thread and calls its completion exactly once, on the main
// thread (at once when the web view is gone). Several calls may be outstanding together.
class UpdateWorkbenchBridge {
public:
    using LeaseCompletion = std::function<void(UpdateLeaseResult)>;
    using FlagCompletion = std::function<void(bool)>;

    virtual ~UpdateWorkbenchBridge() = default;

    // Locks the page's workbench and leases its model for the captured sources.
    virtual void acquire(const qlcore::UpdateCaptureInventory& inventory, LeaseCompletion completion) = 0;
    // Replaces the page's workbench with a saved model (JSON bytes), locks it and leases it.
    virtual void restore(const std::string& model, const qlcore::UpdateCaptureInventory& inventory,
                         LeaseCompletion completion) = 0;
    // True only while the page still holds the lease at the lease's revision.
    virtual void isCurrent(const UpdateWorkbenchLease& lease, FlagCompletion completion) = 0;
    // True when the page gave the lease back (unlocked).
    virtual void release(const UpdateWorkbenchLease& lease, FlagCompletion completion) = 0;
};

// Checks a page's lease answer: exactly {"schemaVersion": 1, "leaseID", "revision", "model"}, with
// the model's "compositionRevision" equal to "revision"; the model is kept as sorted-key JSON text.
UpdateLeaseResult workbenchLease(const nlohmann::json& answer);

// The bridge over the application's web view, held weakly: once the view is gone, acquire and
// restore fail with "The workbench is unavailable." and isCurrent and release answer false.
std::shared_ptr<UpdateWorkbenchBridge> makeWebKitUpdateWorkbenchBridge(WebKitWebView* web);

// Whether the page offers its saved-work interface (after waiting for it to be ready); false when
// the view is gone, the interface is missing or incomplete, or the script fails. On the main thread.
void probeUpdateWorkbench(WebKitWebView* web, std::function<void(bool)> completion);

}  // namespace quillory
