#include "QLCore/Support/Uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qlcore {

namespace {

// Bytes from the kernel's random source: UUIDs name files in shared folders and export jobs, so
// no one may predict them from earlier ones, as a seeded generator would let them.
void systemRandom(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        n -= std::size_t(got);
    }
}

}  // namespace

std::string newUUID() {
    std::array<std::uint8_t, 16> bytes{};
    systemRandom(bytes.data(), bytes.size());
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace qlcore
