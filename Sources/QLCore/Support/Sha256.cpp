/*
 * Computes SHA-256 through OpenSSL's digest interface and writes the result as hexadecimal text. A
 * digest is started by the constructor, fed by update() and finished once by hex(); the two free
 * functions run that sequence over a text or a descriptor. OpenSSL failures are thrown as QLError.
 */
#include "QLCore/Support/Sha256.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    // Freeing a null context is allowed. This destructor also runs when the Sha256 constructor
    // throws, since context_ is already built by then.
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw QLError::message("could not start a SHA-256 digest");
}

// Defined here because unique_ptr needs the complete Context to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(context_->md, data, size) != 1)
        throw QLError::message("could not compute a SHA-256 digest");
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1)
        throw QLError::message("could not compute a SHA-256 digest");
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0x0A is written "0a".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

// Reading starts at the descriptor's current offset and moves it, so a caller wanting the whole
// file must be at its start.
std::string sha256HexOfDescriptor(int fd) {
    constexpr std::size_t kPiece = 1048576;
    std::vector<unsigned char> buffer(kPiece);
    Sha256 digest;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), kPiece);
        if (got < 0) {
            // A signal interrupted the read before it delivered data; it is simply repeated.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "could not read the file");
        }
        if (got == 0) break;
        digest.update(buffer.data(), std::size_t(got));
    }
    return digest.hex();
}

}  // namespace qlcore
