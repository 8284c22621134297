/*
 * Answers the page's ql: requests with files the backend permits, raw photo pixels and bundled web
 * assets. start() takes a request from WebKit and passes its URL and Range header to a thread,
 * where serve() picks the route and builds a SchemeAnswer; reply() then turns that into a WebKit
 * response on the main thread. An answer carries its body as an open descriptor, an image or
 * bytes, and bodyStream() hands that body to a stream. Files are streamed from the descriptor that
 * was checked, not opened a second time.
 */
#include "Quillory/SchemeHandler.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/URL.hpp"
#include "QLCore/Workbench/Access.hpp"
#include "Quillory/ByteRange.hpp"
#include "Quillory/MainThread.hpp"
#include "Quillory/WebHostRules.hpp"

namespace quillory {

// MARK: Answers

SchemeAnswer::SchemeAnswer(SchemeAnswer&& other) noexcept { *this = std::move(other); }

// Closes the descriptor held so far and takes over the other's, which is set to -1 so that the two
// destructors cannot close it twice.
SchemeAnswer& SchemeAnswer::operator=(SchemeAnswer&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        status = other.status;
        headers = std::move(other.headers);
        bytes = std::move(other.bytes);
        pixels = std::move(other.pixels);
        fd = std::exchange(other.fd, -1);
        offset = other.offset;
        length = other.length;
    }
    return *this;
}

SchemeAnswer::~SchemeAnswer() {
    if (fd >= 0) ::close(fd);
}

// An open descriptor outranks pixels, and pixels outrank bytes, the same order in which
// bodyStream() picks the body.
std::int64_t SchemeAnswer::bodyLength() const {
    if (fd >= 0) return length;
    if (pixels) return std::int64_t(pixels->byteCount());
    return std::int64_t(bytes.size());
}

std::optional<std::string> SchemeAnswer::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

namespace {

SchemeAnswer status(int code) {
    SchemeAnswer answer;
    answer.status = code;
    return answer;
}

// Every answer says how long it is and that nothing may be cached.
SchemeAnswer finished(SchemeAnswer answer) {
    // The body must be in place before this call, since its length is measured here.
    answer.headers.emplace_back("Content-Length", std::to_string(answer.bodyLength()));
    if (!answer.header("Cache-Control")) answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file marks only out as failed, so it is returned as an empty string and not as an
    // error.
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// The path the open descriptor refers to, as the kernel has it.
std::optional<std::string> openedPath(int fd) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, std::size_t(n));
}

}  // namespace

// MARK: Routing

SchemeHandler::SchemeHandler(std::shared_ptr<qlcore::Backend> backend, std::string webRoot, qlcore::JobThreads& threads)
    : backend_(std::move(backend)), webRoot_(std::move(webRoot)), threads_(threads) {}

// Runs on a request thread. Returns nothing only for a URL that cannot be split; refusals and
// missing files are finished answers with their status. Paths other than /file and /raw name a
// bundled asset.
std::optional<SchemeAnswer> SchemeHandler::serve(const std::string& uri, const std::optional<std::string>& range) {
    auto parts = qlcore::url::split(uri);
    if (!parts) return std::nullopt;
    auto query = parts->query ? qlcore::url::firstQueryValues(*parts->query) : std::map<std::string, std::string>{};
    std::string path = parts->path.empty() ? "/" : parts->path;

    if (path == "/file") {
        auto it = query.find("path");
        if (it == query.end()) return finished(status(400));
        if (!backend_->mayServe(it->second)) return finished(status(403));
        return finished(serveFile(it->second, range));
    }
    if (path == "/raw") {
        auto it = query.find("path");
        if (it == query.end()) return finished(status(404));
        try {
            SchemeAnswer answer;
            // Whatever is thrown while the photo is loaded becomes a 404 below.
            answer.pixels = backend_->rawPhoto(it->second);
            answer.status = 200;
            answer.headers = {{"Content-Type", "application/octet-stream"},
                              {"X-Width", std::to_string(answer.pixels->width)},
                              {"X-Height", std::to_string(answer.pixels->height)}};
            return finished(std::move(answer));
        } catch (...) {
            return finished(status(404));
        }
    }
    // Drops the leading slash: /app.js becomes app.js, and / stands for index.html.
    std::string name = path == "/" ? "index.html" : path.substr(1);
    auto file = qlcore::Access::bundledAsset(name, webRoot_);
    std::optional<std::string> bytes = file ? readWhole(*file) : std::nullopt;
    if (!bytes) return finished(status(404));
    SchemeAnswer answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", mimeType(*file)}};
    answer.bytes = std::move(*bytes);
    return finished(std::move(answer));
}

SchemeAnswer SchemeHandler::serveFile(const std::string& path, const std::optional<std::string>& range) {
    // The check is made again on the file that was actually opened, so a link swapped in after the
    // first check cannot lead outside what the page may read. Non-blocking, so a FIFO cannot hold
    // the thread; only regular files are served.
    int fd = qlcore::path::hasNul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return status(404);
    SchemeAnswer answer;
    // Stored at once, so that the early returns below close the descriptor through the answer's
    // destructor.
    answer.fd = fd;
    auto opened = openedPath(fd);
    if (!opened || !backend_->mayServe(*opened)) return status(403);
    struct stat info {};
    // fstat asks about the descriptor, so it describes the same file that was opened and checked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return status(404);
    std::int64_t size = info.st_size;
    ByteRange bytes = parseByteRange(range ? std::optional<std::string_view>(*range) : std::nullopt, size);
    answer.offset = bytes.start;
    answer.length = bytes.length();
    answer.status = bytes.partial ? 206 : 200;
    answer.headers = {{"Content-Type", mimeType(path)}, {"Accept-Ranges", "bytes"}};
    // The end is inclusive: bytes 0 to 99 of a 1000-byte file give a length of 100 and the header
    // bytes 0-99/1000.
    if (bytes.partial)
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(bytes.start) + "-" +
                                                         std::to_string(bytes.end) + "/" + std::to_string(size));
    return answer;
}

// MARK: WebKit

namespace {

// A stream over [offset, offset + length) of an open file, read with pread so that the bytes are
// never held whole in memory; it owns the descriptor.
struct RangeStream {
    // Must stay the first member: GObject and the casts below treat a pointer to the stream as a
    // pointer to its parent.
    GInputStream parent;
    int fd;
    std::int64_t next;
    std::int64_t end;
};
struct RangeStreamClass {
    GInputStreamClass parent;
};

// Defines range_stream_get_type() and range_stream_parent_class, and expects range_stream_init()
// and range_stream_class_init() under exactly these names.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize rangeStreamRead(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<RangeStream*>(stream);
    // Clipped to the range: with next at 900, end at 1000 and a count of 4096, 100 bytes are asked
    // for. At the end this is 0, which GIO reads as end of stream.
    std::int64_t want = std::min<std::int64_t>(std::int64_t(count), self->end - self->next);
    if (want <= 0) return 0;
    for (;;) {
        // pread may return fewer bytes than asked; next moves on by what came, and the
        // descriptor's own position is not used.
        ssize_t n = ::pread(self->fd, buffer, std::size_t(want), self->next);
        if (n >= 0) {
            self->next += n;
            return n;
        }
        if (errno != EINTR) {
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), "read failed");
            return -1;
        }
    }
}

gboolean rangeStreamClose(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<RangeStream*>(stream);
    if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
    return TRUE;
}

// Closes a descriptor still held; after rangeStreamClose() it is -1 and nothing is closed twice.
void rangeStreamFinalize(GObject* object) {
    auto* self = reinterpret_cast<RangeStream*>(object);
    if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = rangeStreamRead;
    G_INPUT_STREAM_CLASS(klass)->close_fn = rangeStreamClose;
    G_OBJECT_CLASS(klass)->finalize = rangeStreamFinalize;
}

// GObject fills a new instance with zeros, and 0 is a valid descriptor, so -1 has to mark the
// stream as holding none.
void range_stream_init(RangeStream* self) { self->fd = -1; }

// Takes the body out of the answer: a descriptor or bytes move to the stream, which frees them
// when it is done, so the answer cannot be measured or sent again.
GInputStream* bodyStream(SchemeAnswer& answer) {
    if (answer.fd >= 0) {
        auto* stream = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
        stream->fd = std::exchange(answer.fd, -1);
        stream->next = answer.offset;
        stream->end = answer.offset + answer.length;
        return G_INPUT_STREAM(stream);
    }
    GBytes* bytes;
    if (answer.pixels) {
        auto* held = new qlcore::RGBAImage(*answer.pixels);
        bytes = g_bytes_new_with_free_func(held->data(), held->byteCount(),
                                           [](gpointer p) { delete static_cast<qlcore::RGBAImage*>(p); }, held);
    } else {
        auto* held = new std::string(std::move(answer.bytes));
        // The pointer is taken after the move, because a short string may keep its characters
        // inside the object itself.
        bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

}  // namespace

void SchemeHandler::registerWith(WebKitWebContext* context) {
    // this is handed over as a bare pointer with no destroy function, so the handler must outlive
    // the context's requests.
    webkit_web_context_register_uri_scheme(context, "ql", &SchemeHandler::start, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ql");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ql");
}

void SchemeHandler::start(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<SchemeHandler*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    // Keeps the request alive across the thread and the return to the main thread; it is dropped
    // after the reply.
    g_object_ref(request);
    self->threads_.start([self, request, uri = std::move(uri), range = std::move(range)] {
        std::optional<SchemeAnswer> answer = self->serve(uri, range);
        // A URL that cannot be split has no route: it is answered as a missing asset.
        auto shared = std::make_shared<SchemeAnswer>(answer ? std::move(*answer) : finished(status(404)));
        onMain([self, request, shared] {
            g_autoptr(WebKitURISchemeRequest) answered = request;   // the reference taken above
            self->reply(answered, std::move(*shared));
        });
    });
}

void SchemeHandler::reply(WebKitURISchemeRequest* request, SchemeAnswer answer) {
    // Read before bodyStream(), which sets the descriptor to -1 and would leave bodyLength()
    // measuring the empty bytes instead.
    std::int64_t length = answer.bodyLength();
    g_autoptr(GInputStream) stream = bodyStream(answer);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace quillory
