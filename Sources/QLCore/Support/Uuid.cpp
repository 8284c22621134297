#include "QLCore/Support/Uuid.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace qlcore {

std::string newUUID() {
    static std::mutex lock;
    static std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::array<std::uint8_t, 16> bytes{};
    {
        std::lock_guard guard(lock);
        std::uint64_t a = generator(), b = generator();
        for (int i = 0; i < 8; ++i) {
            bytes[i] = std::uint8_t(a >> (8 * i));
            bytes[8 + i] = std::uint8_t(b >> (8 * i));
        }
    }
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
