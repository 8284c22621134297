/*
 * Runs a function body in the page and hands its result to a callback once WebKit finishes the
 * call.
 */
#include "Quillory/PageCall.hpp"

#include <memory>

namespace quillory {

void callPageFunction(WebKitWebView* web, const char* body, GVariant* arguments,
                      std::function<void(JSCValue*, const GError*)> done) {
    using Callback = std::function<void(JSCValue*, const GError*)>;
    // The pending call owns the callback until it completes.
    webkit_web_view_call_async_javascript_function(
        web, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the callback released below, so it is freed after this one completion.
            // The value and the error are released when this function returns, so a callback that
            // keeps either must take its own reference or copy.
            std::unique_ptr<Callback> callback(static_cast<Callback*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            (*callback)(value, error);
        },
        std::make_unique<Callback>(std::move(done)).release());
}

}  // namespace quillory
