#include "QLCore/Figma/NativeTransfer.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <strings.h>

#include <curl/curl.h>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

namespace {

constexpr const char* kResponseTooLarge = "The response is too large.";
constexpr const char* kDownloadTooLarge = "The download is too large.";
constexpr const char* kUnreachable = "The server could not be reached. Check your connection and try again.";
constexpr const char* kNoResponse = "The server did not respond. Check your internet connection.";

// curl_global_init is not safe to race with itself or with the first easy handle.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HTTPResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
}

// Called once per header line, the blank line that ends a response's head included. Informational
// (1xx) heads are skipped; the final head becomes the response and its announced length is checked
// before any of the body arrives.
std::size_t NativeTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<NativeTransfer*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        transfer.pending_ = HTTPResponse{};
        transfer.inHead_ = true;
        return n;
    }
    if (!transfer.inHead_) return n;   // trailers
    if (trimmed(line).empty()) {
        transfer.inHead_ = false;
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(transfer.handle_), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return n;   // 100 Continue and the like: the real head follows
        transfer.pending_.status = status;
        transfer.response_ = std::move(transfer.pending_);
        curl_off_t length = -1;
        curl_easy_getinfo(static_cast<CURL*>(transfer.handle_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && static_cast<std::uint64_t>(length) > transfer.limit_) {
            transfer.failure_ = kResponseTooLarge;
            return 0;   // ends the transfer
        }
        return n;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos)
        transfer.pending_.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return n;
}

std::size_t NativeTransfer::onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<NativeTransfer*>(self);
    std::size_t n = size * count;
    if (n > transfer.limit_ - std::min(transfer.limit_, transfer.data_.size())) {
        transfer.failure_ = kDownloadTooLarge;
        return n == 0 ? 1 : 0;   // any count other than n ends the transfer
    }
    transfer.data_.append(data, n);
    return n;
}

TransferResult NativeTransfer::run(const TransferRequest& request, std::size_t limit) {
    initialiseOnce();
    NativeTransfer transfer(limit);
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw QLError::message(kUnreachable);
    CURL* h = handle.get();
    transfer.handle_ = h;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.trustedCertificates) curl_easy_setopt(h, CURLOPT_CAINFO, request.trustedCertificates->c_str());
    // The request's own interval bounds both the connection and the whole transfer.
    long timeout = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
    // Sent at once, never held back for a "100 Continue".
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &NativeTransfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &NativeTransfer::onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    handle.reset();

    // A size failure survives the abort it caused; a transport error counts only without one.
    if (!transfer.failure_ && code != CURLE_OK) transfer.failure_ = kUnreachable;
    if (transfer.failure_) throw QLError::message(*transfer.failure_);
    if (!transfer.response_) throw QLError::message(kNoResponse);
    return {std::move(transfer.data_), std::move(*transfer.response_)};
}

}  // namespace qlcore
