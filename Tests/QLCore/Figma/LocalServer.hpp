// A small HTTP/1.1 server of the tests' own on 127.0.0.1 (any free port): each connection is read
// on a thread of its own and answered with the raw bytes the test's handler gives, or held open
// without an answer. With certificate files it speaks TLS. Nothing listens beyond the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qltest {

// One parsed request. Method and target come from the request line unchanged, the body holds
// exactly Content-Length bytes, and when a header name comes twice the later value replaces the
// earlier one.
struct HTTPRequest {
    std::string method, target, body;
    std::map<std::string, std::string> headers;   // names in lower case
};

// "HTTP/1.1 <status>" with the fields and body; Content-Length unless announceLength is false (then
// the body ends with the connection).
inline std::string httpResponse(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& fields = {},
                                bool announceLength = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    if (announceLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

struct TLSFiles {
    std::string certificate, key;   // PEM files
};

// One thread accepts connections and each connection gets a thread running serve, which reads one
// request, records it and asks the handler. lock_ guards the two vectors those threads share;
// stopping_ is atomic and read without it. The destructor joins every thread, so what the handler
// captures by reference must outlive the server.
class LocalHTTPServer {
public:
    // The handler's answer is written as it stands; nothing keeps the connection open, unanswered,
    // until the client goes away or the server stops.
    using Handler = std::function<std::optional<std::string>(const HTTPRequest&)>;

    explicit LocalHTTPServer(Handler handler, std::optional<TLSFiles> tls = std::nullopt)
        : handler_(std::move(handler)) {
        if (tls) {
            tls_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(tls_, tls->certificate.c_str());
            SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM);
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero from the braces, so bind takes any free one and getsockname below
        // reads back which.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LocalHTTPServer() {
        // The order matters: raise the flag so the loops end, join the acceptor so no further
        // connection is added, then join the connections, and free the TLS context when no thread
        // can use it.
        stopping_ = true;
        acceptor_.join();
        ::close(listener_);
        // The threads are moved out and joined without lock_, since a connection still recording
        // its request needs that lock and joining it under the lock would hang.
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(connections_);
        }
        for (auto& thread : threads) thread.join();
        if (tls_) SSL_CTX_free(tls_);
    }

    int port() const { return port_; }
    std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::vector<HTTPRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            // Waits at most 50 ms at a time, so that stopping_ is noticed; a blocking accept could
            // keep the destructor's join waiting.
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard guard(lock_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for the socket to be readable; false once the server stops.
    bool readable(int fd) {
        while (!stopping_) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            // A failed handshake, such as a client refusing the certificate, ends here with
            // nothing recorded and the handler not called.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        auto receive = [&](char* buffer, int size) -> long {
            // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling
            // for them could wait without end; they are read first.
            if (ssl && SSL_pending(ssl) == 0 && !readable(fd)) return -1;
            if (!ssl && !readable(fd)) return -1;
            return ssl ? SSL_read(ssl, buffer, size) : ::read(fd, buffer, size);
        };
        std::string input;
        char buffer[16384];
        std::optional<HTTPRequest> request;
        while (!request) {
            long n = receive(buffer, sizeof buffer);
            // Zero or less means the client left, the read failed or the server is stopping;
            // request stays empty and no answer is sent.
            if (n <= 0) break;
            input.append(buffer, std::size_t(n));
            request = parse(input);
        }
        if (request) {
            {
                // Recorded before the handler runs, so a client that has its answer finds its
                // request in requests(), and so does a test whose handler gives none.
                std::lock_guard guard(lock_);
                requests_.push_back(*request);
            }
            if (auto answer = handler_(*request)) {
                std::size_t done = 0;
                while (done < answer->size()) {
                    long n = ssl ? SSL_write(ssl, answer->data() + done, int(answer->size() - done))
                                 : ::write(fd, answer->data() + done, answer->size() - done);
                    if (n <= 0) break;
                    done += std::size_t(n);
                }
                // Sends the TLS closing notice, so that a body without Content-Length ends
                // properly instead of looking cut off.
                if (ssl) SSL_shutdown(ssl);
            } else {
                while (receive(buffer, sizeof buffer) > 0) {}   // held until the client leaves
            }
        }
        if (ssl) SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // A whole request (head and Content-Length body) from the start of input, or nothing yet.
    static std::optional<HTTPRequest> parse(const std::string& input) {
        auto end = input.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        HTTPRequest request;
        std::size_t lineEnd = input.find("\r\n");
        std::string first = input.substr(0, lineEnd);
        auto space = first.find(' ');
        request.method = first.substr(0, space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters
        // from position 4: "/a".
        request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
        std::size_t at = lineEnd + 2;
        // The last field's line break is the one at end, so at becomes end + 2 and the loop stops;
        // with no fields it starts there and does not run.
        while (at < end) {
            std::size_t next = input.find("\r\n", at);
            std::string line = input.substr(at, next - at);
            if (auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[name] = value;
            }
            at = next + 2;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
        // Four bytes are the blank line: with end at 50 and a length of 10, 64 bytes are needed.
        // Until then serve reads more and parses again from the start.
        if (input.size() < end + 4 + length) return std::nullopt;
        request.body = input.substr(end + 4, length);
        return request;
    }

    Handler handler_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> connections_;
    std::vector<HTTPRequest> requests_;
};

}  // namespace qltest
