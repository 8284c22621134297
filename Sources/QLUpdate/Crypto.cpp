/*
 * Signs and verifies messages with Ed25519 through OpenSSL's EVP interface and turns keys and
 * signatures to and from Base64. Verification reports every failure as false, while the signing
 * side throws, and both private-key functions load their key through the same PEM reader. OpenSSL
 * objects sit in unique pointers, so early returns and exceptions free them.
 */
#include "QLUpdate/Crypto.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "QLCore/Support/Base64.hpp"

namespace qlupdate {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// The type check turns away other keys that PEM can hold, such as RSA, before they reach code that
// counts on 32-byte keys and 64-byte signatures.
Key readPrivateKey(const std::string& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) throw std::runtime_error("cannot read the key file " + file);
    Key key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 private key: " + file);
    return key;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) { return qlcore::decodeBase64(text); }
std::string encodeBase64(std::string_view bytes) { return qlcore::encodeBase64(bytes); }

bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view message) {
    auto rawKey = decodeBase64(publicKey);
    auto rawSignature = decodeBase64(signature);
    // Sizes are checked after decoding: a 32-byte key is 44 characters of Base64, a 64-byte
    // signature 88.
    if (!rawKey || rawKey->size() != 32 || !rawSignature || rawSignature->size() != 64) return false;
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
    Context context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; for the same reason the whole
    // message goes in with one call, not in pieces.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The comparison with 1 matters: a mismatch gives 0, but other errors can give negative
    // values, which would count as true.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(rawSignature->data()),
                            rawSignature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string signEd25519(const std::string& privateKeyPEMFile, std::string_view message) {
    Key key = readPrivateKey(privateKeyPEMFile);
    Context context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written, which must be the
    // full 64.
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64)
        throw std::runtime_error("signing failed");
    return encodeBase64(signature);
}

// Derives the public half from the private key, in the form verifyEd25519 takes.
std::string publicKeyOf(const std::string& privateKeyPEMFile) {
    Key key = readPrivateKey(privateKeyPEMFile);
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 || length != 32)
        throw std::runtime_error("no public key");
    return encodeBase64(raw);
}

}  // namespace qlupdate
