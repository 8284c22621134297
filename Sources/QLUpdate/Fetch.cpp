/*
 * Runs one libcurl download per call, to memory or to a new file. fetch and fetchToFile each give
 * perform a sink for the body; perform sets the options and blocks until the transfer ends. The
 * callbacks stop a transfer by noting the reason in a shared Transfer and returning a value
 * libcurl takes as an abort, and perform turns that note into an exception once libcurl has
 * returned.
 */
#include "QLUpdate/Fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace qlupdate {

namespace {

// call_once makes a second thread wait until the global setup has finished, so no handle is
// created before it.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between perform and its callbacks. It refers to the caller's request and lives on
// perform's stack, so it is valid for that one transfer.
struct Transfer {
    const FetchRequest& request;
    std::function<bool(const char*, std::size_t)> sink;
    std::uint64_t received = 0;
    std::optional<ErrorCode> failure;
    bool cancelled = false;
    CURL* handle = nullptr;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t n = size * count;
    // The status is checked before the first bytes are passed on, so the body of an error page
    // never reaches the sink.
    if (t.received == 0) {
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t.failure = t.request.failure;
            // libcurl aborts when the returned count differs from n. For an empty block 0 would
            // mean success, hence 1.
            return n == 0 ? 1 : 0;
        }
    }
    // Subtracting from the limit avoids overflow in received + n. With limit 100 and 90 received,
    // 10 bytes pass and 11 are refused.
    if (n > t.request.limit - std::min(t.request.limit, t.received)) {
        t.failure = t.request.tooLarge;
        return n == 0 ? 1 : 0;
    }
    if (!t.sink(data, n)) {
        t.failure = t.request.failure;
        return n == 0 ? 1 : 0;
    }
    t.received += n;
    return n;
}

int onProgress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    // An announced length over the limit ends the transfer before its body is read.
    if (total > 0 && std::uint64_t(total) > t.request.limit) {
        t.failure = t.request.tooLarge;
        return 1;
    }
    if (t.request.progress && !t.request.progress(std::uint64_t(now), std::uint64_t(std::max<curl_off_t>(total, 0)))) {
        // Kept apart from failure so that perform throws Cancelled and not an error.
        t.cancelled = true;
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void perform(const FetchRequest& request, std::function<bool(const char*, std::size_t)> sink) {
    if (!request.url.starts_with("https://")) throw frameworkError(request.failure);
    initialiseOnce();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw frameworkError(request.failure);
    CURL* h = handle.get();
    Transfer transfer{request, std::move(sink), 0, std::nullopt, false, h};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect therefore ends as a status other than 200 and fails.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends; a slow one that keeps moving does not.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // This refuses an announced size over the limit; onData still counts, for answers that
    // announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.limit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Without this libcurl does not call onProgress, and cancelling would not work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    std::unique_ptr<curl_slist, ListDeleter> connectTo;
#ifdef QLU_TEST_TRUST
    // Test builds only: the tests' own authority and the update host mapped to a local server.
    if (const char* ca = std::getenv("QLU_TEST_CA_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    if (const char* mapping = std::getenv("QLU_TEST_CONNECT_TO")) {
        connectTo.reset(curl_slist_append(nullptr, mapping));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    }
#endif
    CURLcode code = curl_easy_perform(h);
    // An abort by a callback also sets code to an error, so the recorded reasons are tested before
    // the general failure below.
    if (transfer.cancelled) throw Cancelled{};
    if (code == CURLE_FILESIZE_EXCEEDED) throw frameworkError(request.tooLarge);
    if (transfer.failure) throw frameworkError(*transfer.failure);
    // Checked again because an answer with an empty body may never pass through onData's status
    // test.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) throw frameworkError(request.failure);
}

}  // namespace

std::string fetch(const FetchRequest& request) {
    std::string body;
    perform(request, [&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    });
    return body;
}

void fetchToFile(const FetchRequest& request, const std::string& path) {
    // O_EXCL refuses an existing file, and as this stands before the try, that file is not
    // unlinked.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw frameworkError(request.failure);
    bool closed = false;
    try {
        perform(request, [fd](const char* data, std::size_t n) {
            while (n > 0) {
                ssize_t wrote = ::write(fd, data, n);
                if (wrote <= 0) return false;
                data += wrote;
                n -= std::size_t(wrote);
            }
            return true;
        });
        // Set before close, because on Linux a failing close still releases the descriptor;
        // closing again could hit one another thread has just opened.
        closed = true;
        if (::close(fd) != 0) throw frameworkError(request.failure);
    } catch (...) {
        if (!closed) ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

}  // namespace qlupdate
