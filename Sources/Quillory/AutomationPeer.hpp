// Who is at the other end of a loopback TCP connection. The automation endpoint runs page scripts and
// grants files, so it serves only processes of the user the program runs as.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace quillory {

// The owner of the socket whose local end is `peer` and whose remote end is `local` (both IPv4, as
// seen from our accepted socket): asked of the kernel's socket diagnostics, else read from
// /proc/net/tcp. Nothing when neither knows the socket.
std::optional<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local);

// The /proc/net/tcp lookup on given text (its header line included).
std::optional<uid_t> peerUidFromProcNetTcp(std::string_view table, const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace quillory
