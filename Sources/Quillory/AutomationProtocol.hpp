// The automation endpoint's wire protocol: a deliberately narrow HTTP/1.1 subset (POST only, six
// routes, strict header syntax, one request per connection). Pure logic, so it tests without GTK.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct AutomationRequest {
    // Empty for a refused request.
    std::string route;
    std::string body;

    bool refused() const { return route.empty(); }

    static constexpr std::size_t maxHead = 16384;
    static constexpr std::size_t maxBody = 1048576;
    static constexpr std::size_t separatorSize = 4;
    static constexpr std::size_t maxRequest = maxHead + separatorSize + maxBody;
    static constexpr std::array<std::string_view, 6> routes = {"/eval", "/drop", "/finish", "/menu", "/menus",
                                                                "/snapshot"};

    // The bytes received so far on one connection and the port listened on: nothing while more bytes
    // are needed, a refused request (empty route), or the route with its body. extraRoutes are
    // accepted beside the six (a build may add its own; the program's own build adds none).
    static std::optional<AutomationRequest> parse(std::string_view data, std::uint16_t port,
                                                  const std::vector<std::string>& extraRoutes = {});
};

// The fixed answer to every protocol violation.
inline constexpr std::string_view automationBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The whole 200 answer carrying a JSON body.
std::string automationResponse(std::string_view jsonBody);

// One connection's receive side: the buffer, and the deadline by which a whole request must arrive.
class AutomationIntake {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds requestTimeout{10};

    enum class Step {
        more,      // keep receiving
        refused,   // answer automationBadRequest, then close
        request,   // request() holds the route and body
        close,     // close without an answer
    };

    AutomationIntake(std::uint16_t port, Clock::time_point accepted, std::vector<std::string> extraRoutes = {})
        : port_(port), deadline_(accepted + requestTimeout), extraRoutes_(std::move(extraRoutes)) {}

    // One delivery: the bytes (possibly none) and whether the peer has finished sending or the
    // receive failed.
    Step receive(std::string_view bytes, bool endOfInput);

    const AutomationRequest& request() const { return request_; }
    Clock::time_point deadline() const { return deadline_; }
    // Whether the connection is to be closed without an answer: the deadline passed before a whole
    // request arrived. Once a request is in, the connection waits for its answer however long it takes.
    bool expired(Clock::time_point now) const { return !done_ && now >= deadline_; }

private:
    std::uint16_t port_;
    Clock::time_point deadline_;
    std::vector<std::string> extraRoutes_;
    std::string buffer_;
    AutomationRequest request_;
    bool done_ = false;
};

}  // namespace quillory
