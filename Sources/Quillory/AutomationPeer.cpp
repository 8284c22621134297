/*
 * Finds the user that owns the client end of a loopback TCP connection by asking the kernel. A
 * netlink query comes first, and the text table in /proc is read if that yields nothing. Both look
 * for the socket whose source is the peer and whose destination is our end, since on loopback each
 * connection has two sockets. An empty result means the owner is unknown.
 */
#include "Quillory/AutomationPeer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillory {

namespace {

// An exact lookup of one socket by its four-tuple.
std::optional<uid_t> askSocketDiagnostics(const sockaddr_in& peer, const sockaddr_in& local) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // The caller blocks in recv(), so a lost reply may cost it one second at most.
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Seen from the client's socket, the peer is the source. Ports and addresses are already in
    // network order, as these fields expect.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // The socket's cookie is not known, so the lookup goes by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        // A timeout or error gives -1, which skips the loop and leaves the owner empty.
        ssize_t got = recv(fd, reply, sizeof reply, 0);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); got > 0 && NLMSG_OK(header, static_cast<unsigned>(got));
             header = NLMSG_NEXT(header, got)) {
            // An error reply has another type and ends the search without an owner.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            // The owner is taken only from a socket with exactly the requested ends.
            if (found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == local.sin_port &&
                found->id.idiag_src[0] == peer.sin_addr.s_addr && found->id.idiag_dst[0] == local.sin_addr.s_addr) {
                uid = found->idiag_uid;
                break;
            }
        }
    }
    close(fd);
    return uid;
}

// "0100007F:1F90": the address as the kernel prints the stored network-order word, the port in host order.
bool endpointIs(std::string_view text, const sockaddr_in& endpoint) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::uint32_t address = 0;
    unsigned port = 0;
    auto a = std::from_chars(text.data(), text.data() + colon, address, 16);
    auto p = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port, 16);
    if (a.ec != std::errc() || a.ptr != text.data() + colon) return false;
    if (p.ec != std::errc() || p.ptr != text.data() + text.size()) return false;
    return address == endpoint.sin_addr.s_addr && port == ntohs(endpoint.sin_port);
}

}  // namespace

// The first eight columns suffice: 1 is the socket's own end, 2 the remote end and 7 the user id.
// For a client on port 50000 connected to 8080, the line with 0100007F:C350 and then 0100007F:1F90
// is the client's; the line with the two reversed is ours and is passed over.
std::optional<uid_t> peerUidFromProcNetTcp(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> columns;
        std::string column;
        while (columns.size() < 8 && fields >> column) columns.push_back(column);
        if (columns.size() < 8) continue;
        if (!endpointIs(columns[1], peer) || !endpointIs(columns[2], local)) continue;
        uid_t uid = 0;
        auto parsed = std::from_chars(columns[7].data(), columns[7].data() + columns[7].size(), uid);
        if (parsed.ec == std::errc() && parsed.ptr == columns[7].data() + columns[7].size()) return uid;
    }
    return std::nullopt;
}

// If the table cannot be opened, the text stays empty and so does the result.
std::optional<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
    if (auto uid = askSocketDiagnostics(peer, local)) return uid;
    std::ifstream file("/proc/net/tcp");
    std::stringstream text;
    text << file.rdbuf();
    return peerUidFromProcNetTcp(text.str(), peer, local);
}

}  // namespace quillory
