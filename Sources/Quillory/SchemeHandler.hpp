// Serves the private URL scheme "ql": the page's files from the web root, local files the backend
// allows ("/file", whole or one byte range, streamed from the opened file), and the current
// photograph's pixels ("/raw"). Work runs on a thread per request; answers go back on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <webkit/webkit.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Jobs.hpp"

namespace quillory {

// One answer, before it is handed to WebKit. The body is bytes, pixels, or a region of an open file.
struct SchemeAnswer {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bytes;
    std::optional<qlcore::RGBAImage> pixels;
    int fd = -1;   // owned; the region [offset, offset + length)
    std::int64_t offset = 0;
    std::int64_t length = 0;

    SchemeAnswer() = default;
    SchemeAnswer(SchemeAnswer&& other) noexcept;
    SchemeAnswer& operator=(SchemeAnswer&& other) noexcept;
    ~SchemeAnswer();

    std::int64_t bodyLength() const;
    // The first header of that name (exact), if any.
    std::optional<std::string> header(const std::string& name) const;
};

class SchemeHandler {
public:
    SchemeHandler(std::shared_ptr<qlcore::Backend> backend, std::string webRoot, qlcore::JobThreads& threads);

    // Registers "ql" with the context (before any view loads it) as a secure, CORS-enabled scheme.
    void registerWith(WebKitWebContext* context);

    // Routes one request, off the main thread; nothing for a URL that cannot be split. The answer
    // already carries "Content-Length" and "Cache-Control".
    std::optional<SchemeAnswer> serve(const std::string& uri, const std::optional<std::string>& range);
    SchemeAnswer serveFile(const std::string& path, const std::optional<std::string>& range);

private:
    static void start(WebKitURISchemeRequest* request, gpointer self);
    void reply(WebKitURISchemeRequest* request, SchemeAnswer answer);

    std::shared_ptr<qlcore::Backend> backend_;
    std::string webRoot_;
    qlcore::JobThreads& threads_;
};

}  // namespace quillory
