// SHA-256 digests written as 64 lower-case hexadecimal digits, two per byte in byte order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qlcore {

// A digest fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the object is spent afterwards.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view bytes);

// Feeds everything that can be read from the descriptor, in pieces of 1,048,576 bytes, and answers
// the digest. Throws std::system_error when a read fails; the descriptor stays open.
std::string sha256HexOfDescriptor(int fd);

}  // namespace qlcore
