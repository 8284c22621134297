// The program's one HTTP client: a single blocking transfer of one request with a hard byte limit,
// no redirects, no cookies and no cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlcore {

// One request, used exactly as given.
struct TransferRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Bounds the connection and the whole transfer.
    std::chrono::milliseconds timeout{60000};
    // A PEM file of certificate authorities to trust instead of the system's; only tests set it.
    std::optional<std::string> trustedCertificates;
};

struct HTTPResponse {
    long status = 0;
    // Header fields of the final response in their order, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name, compared without letter case.
    std::optional<std::string> header(const std::string& name) const;
};

struct TransferResult {
    std::string body;
    HTTPResponse response;
};

class NativeTransfer {
public:
    // Runs the request on the calling thread until it ends. Any HTTP status is an answer (a 3xx is
    // not followed). Throws QLError::message with the size, transport or no-response text.
    static TransferResult run(const TransferRequest& request, std::size_t limit);

private:
    explicit NativeTransfer(std::size_t limit) : limit_(limit) {}
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);

    std::size_t limit_;
    std::string data_;
    std::optional<HTTPResponse> response_;
    HTTPResponse pending_;   // the response whose header lines are arriving
    std::optional<std::string> failure_;
    bool inHead_ = false;
    void* handle_ = nullptr;
};

}  // namespace qlcore
