/*
 * Answers the page's requests: a "ql" user message carries JSON text, the backend handles it, and
 * the reply goes back as a status with a JSON body. received() takes the message on WebKit's
 * signal and starts a thread, answer() does the work there, and onMain() brings the result back to
 * be sent. A message that cannot be decoded gets an "error" reply instead of a "reply".
 */
#include "Quillory/MessageHandler.hpp"

#include <cstring>

#include "Quillory/MainThread.hpp"
#include "Quillory/WebHostRules.hpp"

namespace quillory {

MessageHandler::MessageHandler(std::shared_ptr<qlcore::Backend> backend, qlcore::JobThreads& threads)
    : backend_(std::move(backend)), threads_(threads) {}

void MessageHandler::attach(WebKitWebView* web) {
    g_signal_connect(web, "user-message-received", G_CALLBACK(&MessageHandler::received), this);
}

MessageHandler::Outcome MessageHandler::answer(const std::string& messageJSON) {
    auto request = decodeBridgeMessage(nlohmann::json::parse(messageJSON, nullptr, false));
    if (!request) return {0, {}, "bad message"};
    qlcore::Reply reply = backend_->handle(request->method, request->route, request->query, request->body);
    std::string text = reply.data();
    // A GVariant string must be valid UTF-8, so a body that is not is replaced by an empty object;
    // the status stays as the backend gave it.
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) text = "{}";
    return {reply.status, std::move(text), {}};
}

gboolean MessageHandler::received(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (std::strcmp(webkit_user_message_get_name(message), "ql") != 0) return FALSE;
    auto* self = static_cast<MessageHandler*>(data);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        webkit_user_message_send_reply(message, webkit_user_message_new("error", g_variant_new_string("bad message")));
        return TRUE;
    }
    std::string text = g_variant_get_string(parameters, nullptr);
    // Keeps the message alive after this handler returns, until the reply is sent.
    g_object_ref(message);
    self->threads_.start([self, message, text = std::move(text)] {
        auto outcome = std::make_shared<Outcome>(self->answer(text));
        onMain([message, outcome] {
            g_autoptr(WebKitUserMessage) answered = message;   // the reference taken above
            GVariant* reply = outcome->error.empty()
                                  ? g_variant_new("(is)", gint32(outcome->status), outcome->body.c_str())
                                  : g_variant_new_string(outcome->error.c_str());
            webkit_user_message_send_reply(answered,
                                           webkit_user_message_new(outcome->error.empty() ? "reply" : "error", reply));
        });
    });
    return TRUE;
}

}  // namespace quillory
