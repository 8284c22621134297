/*
 * Runs NativeTransfer::run against a local server whose handler decides each answer, and checks
 * what comes back or which error text is thrown. Successful transfers are judged by the returned
 * status, body and headers, failing ones through failure(), which turns the throw into its text.
 * What the client really sent is read afterwards from the server's own record of requests. Servers
 * are local to each test, so no recorded request passes from one test to another.
 */
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Figma/ErrorText.hpp"
#include "QLCore/Figma/NativeTransfer.hpp"
#include "QLCore/Figma/LocalServer.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using namespace qlcore;
using qltest::httpResponse;
using qltest::LocalHTTPServer;

namespace {

// One text stands for several causes here: a time-out, a closed port, a scheme other than http or
// https, and a certificate that does not verify.
constexpr const char* kUnreachable = "The server could not be reached. Check your connection and try again.";

TransferRequest get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    TransferRequest request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

std::string failure(const TransferRequest& request, std::size_t limit) {
    return qltest::errorText([&] { NativeTransfer::run(request, limit); });
}

}  // namespace

TEST(NativeTransfer, BodyLimitWithAndWithoutAnnouncedLength) {
    constexpr std::size_t limit = 100000;
    LocalHTTPServer server([](const qltest::HTTPRequest& request) -> std::optional<std::string> {
        // The path picks the case: "/over-unannounced" gives 100001 bytes without a length,
        // "/exact" gives 100000 with one.
        std::size_t size = request.target.find("over") != std::string::npos ? limit + 1 : limit;
        bool announced = request.target.find("unannounced") == std::string::npos;
        return httpResponse(200, std::string(size, 'x'), {}, announced);
    });
    for (const char* path : {"/exact", "/exact-unannounced"}) {
        auto result = NativeTransfer::run(get(server.url(path)), limit);
        EXPECT_EQ(result.response.status, 200) << path;
        EXPECT_EQ(result.body, std::string(limit, 'x')) << path;
    }
    // One byte over the limit fails in both forms, but the texts differ: an announced length is
    // refused from the head, an unannounced body once the bytes received pass the limit.
    EXPECT_EQ(failure(get(server.url("/over")), limit), "The response is too large.");
    EXPECT_EQ(failure(get(server.url("/over-unannounced")), limit), "The download is too large.");
}

TEST(NativeTransfer, AnnouncedOversizeStopsBeforeTheBody) {
    // Announces a gigabyte and then sends nothing: only the head's check can end this before the
    // request's time-out would.
    LocalHTTPServer server([](const qltest::HTTPRequest&) -> std::optional<std::string> {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
    });
    // The server closes the connection after that head, so a failure alone would prove little; the
    // text shows that 1000000000 was refused against the limit of 1000000.
    EXPECT_EQ(failure(get(server.url("/big"), std::chrono::seconds(120)), 1000000), "The response is too large.");
}

TEST(NativeTransfer, StatusesAreAnswersAndRedirectsAreNotFollowed) {
    LocalHTTPServer server([](const qltest::HTTPRequest& request) -> std::optional<std::string> {
        if (request.target == "/moved") return httpResponse(302, "see other", {{"Location", "/target"}});
        if (request.target == "/missing") return httpResponse(404, "no such thing");
        return httpResponse(500, "broken", {{"X-Reason", "test"}});
    });
    auto moved = NativeTransfer::run(get(server.url("/moved")), 1000);
    EXPECT_EQ(moved.response.status, 302);
    EXPECT_EQ(moved.body, "see other");
    EXPECT_EQ(moved.response.header("location"), "/target");
    auto missing = NativeTransfer::run(get(server.url("/missing")), 1000);
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.body, "no such thing");
    auto broken = NativeTransfer::run(get(server.url("/broken")), 1000);
    EXPECT_EQ(broken.response.status, 500);
    EXPECT_EQ(broken.response.header("X-REASON"), "test");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);   // nothing went on to /target
    EXPECT_EQ(requests[0].target, "/moved");
}

TEST(NativeTransfer, SilentServerTimesOutAndClosedPortIsUnreachable) {
    LocalHTTPServer silent([](const qltest::HTTPRequest&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(failure(get(silent.url("/"), std::chrono::milliseconds(500)), 1000), kUnreachable);
    // The request did arrive, so the failure came from waiting for an answer, and it was not sent
    // a second time.
    EXPECT_EQ(silent.requests().size(), 1u);

    int closedPort;
    {
        // Lives just long enough to be given a port; the end of the block closes it, leaving a
        // number on which nothing should listen.
        LocalHTTPServer gone([](const qltest::HTTPRequest&) -> std::optional<std::string> { return ""; });
        closedPort = gone.port();
    }
    EXPECT_EQ(failure(get("http://127.0.0.1:" + std::to_string(closedPort) + "/"), 1000), kUnreachable);
    // Only http and https are spoken.
    EXPECT_EQ(failure(get("file:///etc/hostname"), 1000), kUnreachable);
}

TEST(NativeTransfer, RequestGoesAsGivenAndTwoThreadsShareNoCookies) {
    LocalHTTPServer server([](const qltest::HTTPRequest& request) -> std::optional<std::string> {
        return httpResponse(200, request.method + " " + request.body,
                            {{"Set-Cookie", "session=" + request.target.substr(1) + "; Path=/"}});
    });
    // Sends the same request twice in a row: the second would carry the cookie set by the first
    // answer if the client kept any, and a cookie shared with the other thread would show in the
    // same way.
    auto twice = [&](const std::string& name) {
        TransferRequest request;
        request.method = "POST";
        request.url = server.url("/" + name);
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + name}};
        request.body = std::string(4000, 'b');   // long enough that a client might wait for "100 Continue"
        request.timeout = std::chrono::seconds(20);
        std::vector<std::string> bodies;
        for (int i = 0; i < 2; ++i) bodies.push_back(NativeTransfer::run(request, 10000).body);
        return bodies;
    };
    auto a = std::async(std::launch::async, twice, "a");
    auto b = std::async(std::launch::async, twice, "b");
    for (const auto& body : a.get()) EXPECT_EQ(body, "POST " + std::string(4000, 'b'));
    b.get();
    // Both futures are done by now, so the record is complete: two threads times two requests.
    // Their order may vary, so the checks below take the name from each target.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.count("cookie"), 0u) << request.target;
        EXPECT_EQ(request.headers.count("expect"), 0u);
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        EXPECT_EQ(request.headers.at("authorization"), "Bearer " + request.target.substr(1));
    }
}

TEST(NativeTransfer, HttpsVerifiesTheCertificate) {
    std::string dir = qltest::makeTempDir("tls");
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
                          cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    LocalHTTPServer server([](const qltest::HTTPRequest&) -> std::optional<std::string> {
        return httpResponse(200, "secure");
    }, qltest::TLSFiles{cert, key});

    auto trusted = get(server.url("/"));
    trusted.trustedCertificates = cert;
    EXPECT_EQ(NativeTransfer::run(trusted, 100).body, "secure");
    // Same server, but its certificate is not given as trusted: that is the one difference from
    // the transfer above, so this failure comes from verification.
    EXPECT_EQ(failure(get(server.url("/")), 100), kUnreachable);
    std::filesystem::remove_all(dir);
}
