// Runs inside the page's web process, the only place where the sender of a bridge message is known.
// It gives every frame window.webkit.messageHandlers.ql and .qlmenus. A request to "ql" from any
// frame but the main frame of ql://app is refused here with "not allowed", and the rest goes to the
// window's process as a user message whose reply settles the page's promise; a command state pushed
// to "qlmenus" travels the same way, one way, and only from that frame.
#include <cstring>
#include <memory>
#include <string_view>

#include <webkit/webkit-web-process-extension.h>

namespace {

// Installs the handlers and hands their calls to the native post(message, resolve, reject), where
// resolve takes (status, body) and reject takes the error text, and postMenus(state).
constexpr const char* kInstall = R"JS((function (post, postMenus) {
  'use strict';
  const ql = Object.freeze({
    postMessage(message) {
      return new Promise((resolve, reject) => {
        post(message, (status, body) => resolve({ status, body }), (text) => reject(new Error(text)));
      });
    },
  });
  const qlmenus = Object.freeze({ postMessage(state) { postMenus(state); } });
  const existing = window.webkit && window.webkit.messageHandlers;
  if (existing) {
    // WebKit makes window.webkit and its messageHandlers anew, without what was added to them, once
    // nothing in the page's heap holds them and a collection ran: hold both from the window.
    Object.defineProperty(existing, 'ql', { value: ql, enumerable: true });
    Object.defineProperty(existing, 'qlmenus', { value: qlmenus, enumerable: true });
    Object.defineProperty(window.webkit, 'messageHandlers', { value: existing, enumerable: true });
    Object.defineProperty(window, Symbol('webkit'), { value: window.webkit });
  } else {
    const messageHandlers = Object.freeze({ ql, qlmenus });
    Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers }), configurable: true });
  }
}))JS";

struct Sender {
    WebKitWebProcessExtension* extension;
    guint64 pageID;
    bool mainFrame;
};

// A message on its way to the window: the page's two promise functions, owned until the reply.
struct Pending {
    JSCValue* resolve;
    JSCValue* reject;

    Pending(JSCValue* resolveWith, JSCValue* rejectWith)
        : resolve(JSC_VALUE(g_object_ref(resolveWith))), reject(JSC_VALUE(g_object_ref(rejectWith))) {}
    ~Pending() {
        g_clear_object(&resolve);
        g_clear_object(&reject);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
};

void rejectWith(JSCValue* reject, const char* text) {
    g_autoptr(JSCValue) result = jsc_value_function_call(reject, G_TYPE_STRING, text, G_TYPE_NONE);
}

// Scheme "ql" and host "app", by exact comparison, of the page's committed URL.
bool isAppOrigin(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    if (!u.starts_with("ql://app")) return false;
    u.remove_prefix(8);
    return u.empty() || u.front() == '/' || u.front() == '?' || u.front() == '#';
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        rejectWith(pending->reject, error ? error->message : "no reply");
    } else {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        const char* name = webkit_user_message_get_name(reply);
        if (parameters && std::strcmp(name, "reply") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
            gint32 status = 0;
            const char* body = nullptr;
            g_variant_get(parameters, "(i&s)", &status, &body);
            g_autoptr(JSCValue) done =
                jsc_value_function_call(pending->resolve, G_TYPE_INT, status, G_TYPE_STRING, body, G_TYPE_NONE);
        } else if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
            rejectWith(pending->reject, g_variant_get_string(parameters, nullptr));
        } else {
            rejectWith(pending->reject, "bad message");
        }
    }
}

// The sender's page when the sender is the main frame of ql://app; else null.
WebKitWebPage* appPage(const Sender* sender) {
    WebKitWebPage* page = sender->mainFrame ? webkit_web_process_extension_get_page(sender->extension, sender->pageID)
                                            : nullptr;
    const char* uri = page ? webkit_web_page_get_uri(page) : nullptr;   // the main frame's
    return uri && isAppOrigin(uri) ? page : nullptr;
}

// The window's side checks the shape; here a message only travels, as JSON text ("null" for what
// JSON cannot hold).
WebKitUserMessage* userMessage(const char* name, JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    g_autofree char* json = jsc_value_to_json(value, 0);
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    return webkit_user_message_new(name, g_variant_new_string(json ? json : "null"));
}

void post(JSCValue* message, JSCValue* resolve, JSCValue* reject, gpointer data) {
    WebKitWebPage* page = appPage(static_cast<Sender*>(data));
    if (!page) {
        rejectWith(reject, "not allowed");
        return;
    }
    auto pending = std::make_unique<Pending>(resolve, reject);
    webkit_web_page_send_message_to_view(page, userMessage("ql", message), nullptr, replied, pending.release());
}

// One way: a push from anywhere else is dropped, as the window would drop a state it cannot take.
void postMenus(JSCValue* state, gpointer data) {
    if (WebKitWebPage* page = appPage(static_cast<Sender*>(data)))
        webkit_web_page_send_message_to_view(page, userMessage("qlmenus", state), nullptr, nullptr, nullptr);
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
    auto* extension = static_cast<WebKitWebProcessExtension*>(data);
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    const Sender sender{extension, webkit_web_page_get_id(page), bool(webkit_frame_is_main_frame(frame))};
    auto forget = [](gpointer p) { delete static_cast<Sender*>(p); };
    g_autoptr(JSCValue) native = jsc_value_new_function(context, "post", G_CALLBACK(post), new Sender(sender), forget,
                                              G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    g_autoptr(JSCValue) nativeMenus = jsc_value_new_function(context, "postMenus", G_CALLBACK(postMenus), new Sender(sender),
                                                   forget, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    g_autoptr(JSCValue) install = jsc_context_evaluate(context, kInstall, -1);
    if (install && jsc_value_is_function(install)) {
        g_autoptr(JSCValue) result =
            jsc_value_function_call(install, JSC_TYPE_VALUE, native, JSC_TYPE_VALUE, nativeMenus, G_TYPE_NONE);
    }
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     extension);
}
