// Calls into the page: an async function body run in the main frame and the page's own world.
#pragma once

#include <functional>

#include <webkit/webkit.h>

namespace quillory {

// `done` runs on the main thread with the function's awaited value, or with null and the error
// when the body threw or its promise was rejected. `arguments` (an a{sv} dictionary, floating or
// not) are the body's named arguments.
void callPageFunction(WebKitWebView* web, const char* body, GVariant* arguments,
                      std::function<void(JSCValue* value, const GError* error)> done);

}  // namespace quillory
