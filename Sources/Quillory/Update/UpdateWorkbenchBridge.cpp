/*
 * Carries the saved-work calls to the page and turns its answers into checked results. Acquire and
 * restore send the capture's revision and sources to the page's session and share one path back,
 * through leaseOfAnswer and workbenchLease, which yields a lease or an error. isCurrent then sends
 * back the lease's id and revision, release the id alone. Those two answer a plain flag, in which
 * a failed call and a false answer look the same. Between calls the bridge keeps only a weak
 * reference to the web view.
 */
#include "Quillory/Update/UpdateWorkbenchBridge.hpp"

#include <webkit/webkit.h>

#include "Quillory/Menus.hpp"
#include "Quillory/PageCall.hpp"

namespace quillory {

using nlohmann::json;
using qlcore::QLError;

namespace {

// Counted in bytes of the model's JSON text, not in characters; exactly 262144 still passes.
constexpr std::size_t kMaxModelBytes = 262144;
// Below 2^53 a JavaScript number holds each integer exactly, so a revision survives the trip to
// the page and back unchanged.
constexpr std::int64_t kRevisionLimit = std::int64_t(1) << 53;

const char* const kUnavailable = "The workbench is unavailable.";
const char* const kInvalid = "The workbench snapshot is invalid.";

// The page's side is window.QLWorkbenchSession; these bodies are the whole of what the native
// side asks of it.
const char* const kProbeScript =
    "const api = window.QLWorkbenchSession;\n"
    "if (!api || typeof api.ready?.then !== 'function' ||\n"
    "    !['acquire', 'restore', 'isCurrent', 'release'].every(name => typeof api[name] === 'function')) return false;\n"
    "await api.ready;\n"
    "return window.QLWorkbenchSession === api;";
const char* const kAcquireScript =
    "if(!window.QLWorkbenchSession)throw Error('Saved-work API unavailable');await window.QLWorkbenchSession.ready;"
    "return await window.QLWorkbenchSession.acquire({reason:'update',sourceRevision:revision,sources});";
const char* const kRestoreScript =
    "if(!window.QLWorkbenchSession)throw Error('Saved-work API unavailable');await window.QLWorkbenchSession.ready;"
    "return await window.QLWorkbenchSession.restore(model,{reason:'update',sourceRevision:revision,sources});";
const char* const kIsCurrentScript = "return window.QLWorkbenchSession?.isCurrent(id,revision)===true;";
// A release that throws still counts as done when the session reports itself unlocked. A missing
// session answers false.
const char* const kReleaseScript =
    "const api=window.QLWorkbenchSession;if(!api)return false;try{api.release(id);return true}catch(e){return "
    "api.locked===false}";

// Accepts 8 to 160 ASCII letters, digits, underscores or hyphens: "lease-01" has eight characters
// and passes, "lease-1" has seven and fails.
bool isLeaseID(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < 8 || text.size() > 160) return false;
    for (unsigned char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// An integer 0 <= r < 2^53, as JSON holds it (a fraction or an exponent is not an integer here).
std::optional<std::int64_t> revisionOf(const json& value) {
    // is_number_integer is also true for unsigned values, so the unsigned case is taken first and
    // compared before narrowing; a value of 2^63 or more is refused without a signed read.
    if (value.is_number_unsigned()) {
        auto r = value.get<std::uint64_t>();
        if (r < std::uint64_t(kRevisionLimit)) return std::int64_t(r);
    } else if (value.is_number_integer()) {
        auto r = value.get<std::int64_t>();
        if (r >= 0 && r < kRevisionLimit) return r;
    }
    return std::nullopt;
}

// A page call's named arguments may only be numbers, texts and dictionaries of them, so the capture's
// sources and a saved model (lists, null, booleans) travel as JSON text and become values again
// before the page's own script runs.
const char* const kDecodeSources = "sources=JSON.parse(sources);";
const char* const kDecodeModel = "model=JSON.parse(model);";

// Builds the named arguments for both lease scripts; model is null for acquire. The "s" format
// copies each text, so the local string may go when this returns. Bindings that are not an object
// are sent as {}.
GVariant* leaseArguments(const qlcore::UpdateCaptureInventory& inventory, const std::string* model) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "revision", "s", inventory.sourceRevision.c_str());
    const std::string sources = (inventory.bindings.is_object() ? inventory.bindings : json::object()).dump();
    g_variant_dict_insert(&arguments, "sources", "s", sources.c_str());
    if (model) g_variant_dict_insert(&arguments, "model", "s", model->c_str());
    return g_variant_dict_end(&arguments);
}

// A null value means the call failed, and the GError's text, if there is one, becomes the error;
// an answer that cannot be read as JSON gets the same error as a malformed lease.
UpdateLeaseResult leaseOfAnswer(JSCValue* value, const GError* error) {
    if (!value) return QLError::message(error && error->message ? error->message : "The page's script failed.");
    auto answer = jsonOf(value);
    if (!answer) return QLError::message(kInvalid);
    return workbenchLease(*answer);
}

// Only a real boolean true counts: null, undefined, 1 or the text "true" all give false.
bool isTrue(JSCValue* value) { return value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value); }

class WebKitUpdateWorkbenchBridge final : public UpdateWorkbenchBridge {
public:
    explicit WebKitUpdateWorkbenchBridge(WebKitWebView* web) { g_weak_ref_init(&web_, web); }
    ~WebKitUpdateWorkbenchBridge() override { g_weak_ref_clear(&web_); }
    WebKitUpdateWorkbenchBridge(const WebKitUpdateWorkbenchBridge&) = delete;
    WebKitUpdateWorkbenchBridge& operator=(const WebKitUpdateWorkbenchBridge&) = delete;

    void acquire(const qlcore::UpdateCaptureInventory& inventory, LeaseCompletion completion) override {
        g_autoptr(WebKitWebView) web = view();
        // With the view gone the completion runs before this function returns, so a caller must be
        // ready for it at once.
        if (!web) return completion(QLError::message(kUnavailable));
        const std::string body = std::string(kDecodeSources) + kAcquireScript;
        callPageFunction(web, body.c_str(), leaseArguments(inventory, nullptr),
                         [completion = std::move(completion)](JSCValue* value, const GError* error) {
                             completion(leaseOfAnswer(value, error));
                         });
    }

    void restore(const std::string& model, const qlcore::UpdateCaptureInventory& inventory,
                 LeaseCompletion completion) override {
        g_autoptr(WebKitWebView) web = view();
        if (!web) return completion(QLError::message(kUnavailable));
        std::string saved;
        try {
            saved = json::parse(model).dump();   // valid UTF-8 JSON, which the page's parser reads alike
        } catch (const json::exception& e) {
            return completion(QLError::message(e.what()));
        }
        const std::string body = std::string(kDecodeModel) + kDecodeSources + kRestoreScript;
        callPageFunction(web, body.c_str(), leaseArguments(inventory, &saved),
                         [completion = std::move(completion)](JSCValue* value, const GError* error) {
                             completion(leaseOfAnswer(value, error));
                         });
    }

    void isCurrent(const UpdateWorkbenchLease& lease, FlagCompletion completion) override {
        g_autoptr(WebKitWebView) web = view();
        if (!web) return completion(false);
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "id", "s", lease.id.c_str());
        // This is the lease's own revision, sent as a 64-bit number, whereas acquire and restore
        // send the capture's sourceRevision as text under the same name.
        g_variant_dict_insert(&arguments, "revision", "x", gint64(lease.revision));
        callFlag(web, kIsCurrentScript, g_variant_dict_end(&arguments), std::move(completion));
    }

    void release(const UpdateWorkbenchLease& lease, FlagCompletion completion) override {
        g_autoptr(WebKitWebView) web = view();
        if (!web) return completion(false);
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "id", "s", lease.id.c_str());
        callFlag(web, kReleaseScript, g_variant_dict_end(&arguments), std::move(completion));
    }

private:
    // A strong reference for the call, or null once the view is gone.
    WebKitWebView* view() { return static_cast<WebKitWebView*>(g_weak_ref_get(&web_)); }

    static void callFlag(WebKitWebView* web, const char* body, GVariant* arguments, FlagCompletion completion) {
        callPageFunction(web, body, arguments, [completion = std::move(completion)](JSCValue* value, const GError*) {
            completion(isTrue(value));
        });
    }

    // GLib tracks this reference by its address, so it must stay in place from init to clear; the
    // deleted copy operations keep it there.
    GWeakRef web_;
};

}  // namespace

// Accepts an answer only as a whole: a size of four with each of the four names present leaves no
// room for an extra key. Inside the model only compositionRevision is checked.
UpdateLeaseResult workbenchLease(const json& answer) {
    const QLError invalid = QLError::message(kInvalid);
    if (!answer.is_object() || answer.size() != 4) return invalid;
    for (const char* key : {"schemaVersion", "leaseID", "revision", "model"})
        if (!answer.contains(key)) return invalid;
    const json& version = answer["schemaVersion"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) return invalid;
    if (!isLeaseID(answer["leaseID"])) return invalid;
    const std::optional<std::int64_t> revision = revisionOf(answer["revision"]);
    if (!revision) return invalid;
    const json& model = answer["model"];
    if (!model.is_object() || !model.contains("compositionRevision")) return invalid;
    const json& modelRevision = model["compositionRevision"];
    // Both sides are optionals and revision is set by now, so a model revision out of range
    // compares unequal and is refused too. Revision 7 with compositionRevision 7 passes, 7 with 6
    // does not.
    if (!modelRevision.is_number_integer() || revisionOf(modelRevision) != revision) return invalid;
    std::string text;
    try {
        text = model.dump();   // objects keep their keys sorted
    } catch (const json::exception& e) {
        return QLError::message(e.what());
    }
    if (text.size() > kMaxModelBytes) return QLError::message("The workbench snapshot is too large.");
    return UpdateWorkbenchLease{answer["leaseID"].get<std::string>(), *revision, std::move(text)};
}

std::shared_ptr<UpdateWorkbenchBridge> makeWebKitUpdateWorkbenchBridge(WebKitWebView* web) {
    return std::make_shared<WebKitUpdateWorkbenchBridge>(web);
}

// The script waits for the session's ready promise and then checks that the same session object is
// still installed, so one replaced meanwhile gives false.
void probeUpdateWorkbench(WebKitWebView* web, std::function<void(bool)> completion) {
    if (!web) return completion(false);
    callPageFunction(web, kProbeScript, nullptr, [completion = std::move(completion)](JSCValue* value, const GError*) {
        completion(isTrue(value));
    });
}

}  // namespace quillory
