// The automation endpoint's request parser, connection intake and peer check, without GTK.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Quillory/AutomationPeer.hpp"
#include "Quillory/AutomationProtocol.hpp"

using quillory::AutomationIntake;
using quillory::AutomationRequest;

namespace {

// Only compared with the Host header, never opened. The literal 8123 in the requests below has to
// change with it.
constexpr std::uint16_t port = 8123;

// Each header passed in must bring its own line end; the blank line after the head is added here.
// No Content-Length is worked out, so a case can announce a length that differs from its body.
std::string request(std::string_view headers, std::string_view body = "", std::string_view line = "POST /eval HTTP/1.1") {
    std::string text(line);
    text += "\r\nHost: 127.0.0.1:8123\r\n";
    text += headers;
    text += "\r\n";
    text += body;
    return text;
}

// "more", "refused" or "route|body".
std::string outcome(std::string_view data) {
    auto parsed = AutomationRequest::parse(data, port);
    if (!parsed) return "more";
    // A refused request is also a parsed one, so this has to be asked before route and body are
    // used.
    if (parsed->refused()) return "refused";
    return parsed->route + "|" + parsed->body;
}

// Delivers data one byte at a time through the intake, as a slow peer would.
std::string outcomeByteByByte(std::string_view data) {
    // expired() is not asked here, so the start time has no effect on the result.
    AutomationIntake intake(port, AutomationIntake::Clock::now());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The false says that the peer has not finished sending. Here continue goes on with the
        // loop over the bytes, while any other step ends the delivery at once and leaves the
        // remaining bytes unsent.
        switch (intake.receive(data.substr(i, 1), false)) {
        case AutomationIntake::Step::more: continue;
        case AutomationIntake::Step::refused: return "refused";
        case AutomationIntake::Step::request: return intake.request().route + "|" + intake.request().body;
        case AutomationIntake::Step::close: return "closed";
        }
    }
    return "more";
}

// expected uses the format of outcome(), and name is what a failure prints.
struct Case {
    const char* name;
    std::string data;
    std::string expected;
    // Delivered byte by byte, a request is answered as soon as its body is complete; what follows
    // it can only be seen when it arrives together with it.
    bool wholeOnly = false;
};

std::vector<Case> cases() {
    // Twelve bytes fill the announced length of the last case exactly, so the added "x" is the
    // thirteenth.
    std::string body12(12, 'b');
    // Some cases work only through what request() already adds: its own Host line makes the extra
    // one a second. The body limit is 1048576 bytes, and one more is refused from the header
    // alone, although just one body byte has arrived. Refusing must win over waiting there, or the
    // case would yield "more".
    return {
        {"eval with body", request("Content-Length: 5\r\n", "1 + 2"), "/eval|1 + 2"},
        {"no content length is an empty body", request(""), "/eval|"},
        {"every route", request("", "", "POST /snapshot HTTP/1.1"), "/snapshot|"},
        {"header names in any case, values trimmed", request("CONTENT-length: \t3 \r\n", "abc"), "/eval|abc"},
        {"leading zeros in the length", request("Content-Length: 0003\r\n", "abc"), "/eval|abc"},
        {"largest body", request("Content-Length: 1048576\r\n", std::string(1048576, 'x')),
         "/eval|" + std::string(1048576, 'x')},
        {"head without its end", "POST /eval HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n", "more"},
        {"body still arriving", request("Content-Length: 12\r\n", "short"), "more"},

        {"GET", request("", "", "GET /eval HTTP/1.1"), "refused"},
        {"two blanks in the request line", request("", "", "POST  /eval HTTP/1.1"), "refused"},
        {"query string", request("", "", "POST /eval?x=1 HTTP/1.1"), "refused"},
        {"unknown route", request("", "", "POST /file HTTP/1.1"), "refused"},
        {"HTTP/1.0", request("", "", "POST /eval HTTP/1.0"), "refused"},
        {"localhost as host", "POST /eval HTTP/1.1\r\nHost: localhost:8123\r\n\r\n", "refused"},
        {"host without port", "POST /eval HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "refused"},
        {"host with another port", "POST /eval HTTP/1.1\r\nHost: 127.0.0.1:8124\r\n\r\n", "refused"},
        {"no host", "POST /eval HTTP/1.1\r\n\r\n", "refused"},
        {"two hosts", request("Host: 127.0.0.1:8123\r\n"), "refused"},
        {"any origin", request("Origin: ql://app\r\n"), "refused"},
        {"empty origin", request("Origin:\r\n"), "refused"},
        {"transfer encoding", request("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), "refused"},
        {"length twice in other case", request("Content-Length: 3\r\ncontent-LENGTH: 3\r\n", "abc"), "refused"},
        {"signed length", request("Content-Length: +3\r\n", "abc"), "refused"},
        {"empty length", request("Content-Length: \r\n"), "refused"},
        {"length past the limit", request("Content-Length: 1048577\r\n", "x"), "refused"},
        {"header without colon", request("X-Thing\r\n"), "refused"},
        {"header name with a blank", request("X Thing: 1\r\n"), "refused"},
        {"empty header name", request(": 1\r\n"), "refused"},
        {"control character in a value", request("X-Thing: a\x01z\r\n"), "refused"},
        {"bare line feed in a value", request("X-Thing: a\nz\r\n"), "refused"},
        {"tab inside a value is allowed", request("X-Thing: a\tz\r\n"), "/eval|"},
        {"non-ASCII head", request("X-Thing: caf\xc3\xa9\r\n"), "refused"},
        {"body longer than its length", request("Content-Length: 12\r\n", body12 + "x"), "refused", true},
    };
}

TEST(AutomationProtocol, ParsesAndRefusesAlikeWholeAndByteByByte) {
    for (const Case& c : cases()) {
        EXPECT_EQ(outcome(c.data), c.expected) << c.name;
        // The size check leaves out the case with the largest body, which would take over a
        // million receive calls.
        if (!c.wholeOnly && c.data.size() < 100000) {
            EXPECT_EQ(outcomeByteByByte(c.data), c.expected) << c.name << " (byte by byte)";
        }
    }
}

TEST(AutomationProtocol, HeadSizeLimitHoldsTheSameInPieces) {
    // A request head of exactly the limit, then one byte more.
    auto headOf = [](std::size_t size) {
        std::string head = "POST /eval HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Pad: ";
        head += std::string(size - head.size(), 'p');
        EXPECT_EQ(head.size(), size);
        return head + "\r\n\r\n";
    };
    std::string largest = headOf(AutomationRequest::maxHead);
    EXPECT_EQ(outcome(largest), "/eval|");
    EXPECT_EQ(outcomeByteByByte(largest), "/eval|");
    // Without its last byte the head may still turn out complete.
    EXPECT_EQ(outcome(std::string_view(largest).substr(0, largest.size() - 1)), "more");

    std::string tooLarge = headOf(AutomationRequest::maxHead + 1);
    EXPECT_EQ(outcome(tooLarge), "refused");
    EXPECT_EQ(outcomeByteByByte(tooLarge), "refused");
    // Bytes without any separator are refused as soon as no allowed head can fit in them.
    EXPECT_EQ(outcome(std::string(AutomationRequest::maxHead + 3, 'a')), "more");
    EXPECT_EQ(outcome(std::string(AutomationRequest::maxHead + 4, 'a')), "refused");
    // Far more than any request may hold.
    EXPECT_EQ(outcome(std::string(AutomationRequest::maxRequest + 1, 'a')), "refused");
}

TEST(AutomationProtocol, ResponseCarriesTheBodyLength) {
    // The body {"ok":true} has 11 bytes, which is the length announced.
    EXPECT_EQ(quillory::automationResponse("{\"ok\":true}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
              "{\"ok\":true}");
}

// Times are passed in rather than waited for, so ten seconds and even an hour are tested at once.
// The deadline counts from the start given to the constructor.
TEST(AutomationProtocol, IntakeClosesIncompleteRequestsAfterTenSeconds) {
    auto start = AutomationIntake::Clock::now();
    using std::chrono::milliseconds;

    // A peer that keeps trickling bytes does not extend the deadline.
    AutomationIntake slow(port, start);
    EXPECT_EQ(slow.receive("POST /eval HTTP/1.1\r\n", false), AutomationIntake::Step::more);
    EXPECT_FALSE(slow.expired(start + milliseconds(9999)));
    EXPECT_EQ(slow.receive("Host: 127.0.0.1:8123\r\n", false), AutomationIntake::Step::more);
    // The limit itself already counts as expired: 9999 ms is in time, 10000 ms is not.
    EXPECT_TRUE(slow.expired(start + milliseconds(10000)));

    // Once the request is in, its answer may take as long as it takes.
    AutomationIntake answered(port, start);
    EXPECT_EQ(answered.receive(request(""), false), AutomationIntake::Step::request);
    EXPECT_FALSE(answered.expired(start + std::chrono::hours(1)));

    // A refused request is answered at once and never times out.
    AutomationIntake refused(port, start);
    EXPECT_EQ(refused.receive("GET / HTTP/1.1\r\n\r\n", false), AutomationIntake::Step::refused);
    EXPECT_FALSE(refused.expired(start + std::chrono::hours(1)));

    // A peer that stops sending half-way is closed without an answer.
    AutomationIntake gone(port, start);
    EXPECT_EQ(gone.receive("POST /eval", false), AutomationIntake::Step::more);
    // Empty data with the end flag set is how the end of the stream is reported. The result is
    // close and not refused, because a refused request still gets an answer.
    EXPECT_EQ(gone.receive("", true), AutomationIntake::Step::close);
}

// A loopback connection: the listening side's accepted socket and both of its endpoints.
struct Loopback {
    int listener = -1;
    sockaddr_in bound{};

    Loopback() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        // The port is still zero here, so the system picks a free one and getsockname below puts
        // it into bound for the clients. The checks are EXPECT because gtest's ASSERT macros
        // cannot be used in a constructor.
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    }
    ~Loopback() { close(listener); }

    // Accepts one connection; the peer and local endpoints as the server sees them.
    std::pair<sockaddr_in, sockaddr_in> accept1(int& connection) {
        sockaddr_in peer{}, local{};
        socklen_t size = sizeof peer;
        connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
        size = sizeof local;
        getsockname(connection, reinterpret_cast<sockaddr*>(&local), &size);
        return {peer, local};
    }
};

// Returns -1 if the connection fails; otherwise the caller owns the socket.
int connectTo(const sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

TEST(AutomationPeer, FindsTheUserOfTheConnectingSocket) {
    Loopback server;
    // The system completes the connection from the listen queue, so connect returns before accept1
    // is called and one thread is enough.
    int client = connectTo(server.bound);
    ASSERT_GE(client, 0);
    int connection = -1;
    auto [peer, local] = server.accept1(connection);
    EXPECT_EQ(quillory::loopbackPeerUid(peer, local), getuid());
    // Both ends stay open until the lookup is done, so the connection still exists while its user
    // is sought.
    close(connection);
    close(client);
}

TEST(AutomationPeer, FindsAnotherUsersSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Loopback server;
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, while the process still has the right to do so. Exit code 2
        // means the switch failed, 3 that the connection did.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connectTo(server.bound);
        char byte;
        if (fd >= 0) (void)read(fd, &byte, 1);  // hold the connection until the parent closes it
        _exit(fd >= 0 ? 0 : 3);
    }
    int connection = -1;
    auto [peer, local] = server.accept1(connection);
    EXPECT_EQ(quillory::loopbackPeerUid(peer, local), std::optional<uid_t>(65534));
    // This ends the child's read and so has to come before waitpid, or parent and child would wait
    // for each other. The child was forked before the accept and holds no copy of this socket.
    close(connection);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AutomationPeer, ReadsTheProcTable) {
    sockaddr_in peer{}, local{};
    peer.sin_family = local.sin_family = AF_INET;
    peer.sin_addr.s_addr = local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The table writes ports in hexadecimal: C350 is 50000, the client's, and 1FBB is 8123, the
    // server's.
    peer.sin_port = htons(0xC350);
    local.sin_port = htons(0x1FBB);
    // Addresses appear as on a little-endian machine, so 0100007F is 127.0.0.1. Row 0 is the
    // listener, row 1 the server's end of the connection and row 2 the client's. Only row 2 has
    // the peer as its local address and the server as its remote one; taking row 1 would give user
    // 0 instead of 1000.
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:1FBB 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
        "   2: 0100007F:C350 0100007F:1FBB 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
    EXPECT_EQ(quillory::peerUidFromProcNetTcp(table, peer, local), std::optional<uid_t>(1000));
    // Port 8124 is in no row, so there must be no user at all rather than that of a similar row.
    local.sin_port = htons(0x1FBC);
    EXPECT_EQ(quillory::peerUidFromProcNetTcp(table, peer, local), std::nullopt);
}

}  // namespace

// A build's own routes are taken beside the six and only where that build named them.
TEST(AutomationProtocol, ExtraRoutesOnlyWhereNamed) {
    std::string data = request("", "", "POST /update HTTP/1.1");
    EXPECT_EQ(outcome(data), "refused");
    auto parsed = AutomationRequest::parse(data, port, {"/update"});
    // An incomplete request gives an empty result, so this is checked before route is read.
    ASSERT_TRUE(parsed && !parsed->refused());
    EXPECT_EQ(parsed->route, "/update");
    // The intake takes its own list of extra routes, so naming them is tested on both paths.
    AutomationIntake intake(port, AutomationIntake::Clock::now(), {"/update"});
    EXPECT_EQ(intake.receive(data, false), AutomationIntake::Step::request);
    EXPECT_EQ(AutomationRequest::parse(request(""), port, {"/update"})->route, "/eval") << "the six still answer";
}
