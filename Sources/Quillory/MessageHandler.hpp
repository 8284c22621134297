// The page's request bridge, window side. The web-process extension has already refused every
// frame but the main frame of ql://app; what reaches here is the message as JSON text. Each request
// runs on a thread of its own; the answer goes back to the page on the main thread.
#pragma once

#include <memory>
#include <string>

#include <webkit/webkit.h>

#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Jobs.hpp"

namespace quillory {

class MessageHandler {
public:
    MessageHandler(std::shared_ptr<qlcore::Backend> backend, qlcore::JobThreads& threads);

    // Takes the view's "ql" user messages.
    void attach(WebKitWebView* web);

    // One request, as JSON text: the reply's status and JSON text, or the refusal "bad message"
    // (status 0). Runs on the calling thread.
    struct Outcome {
        int status = 0;
        std::string body;
        std::string error;
    };
    Outcome answer(const std::string& messageJSON);

private:
    static gboolean received(WebKitWebView* web, WebKitUserMessage* message, gpointer self);

    std::shared_ptr<qlcore::Backend> backend_;
    qlcore::JobThreads& threads_;
};

}  // namespace quillory
