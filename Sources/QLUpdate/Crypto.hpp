// Ed25519 signatures and Base64 for the update framework (OpenSSL). Keys and signatures travel as
// standard Base64 of their raw bytes: 32 bytes for a key, 64 for a signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qlupdate {

// Standard Base64, strictly decoded (see QLCore/Support/Base64.hpp).
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// Whether signature (Base64 of 64 bytes) is the Ed25519 signature of message by publicKey (Base64 of
// 32 bytes). Any malformed key or signature answers false.
bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view message);

// The Base64 signature of message by the private key in the PEM file (as `openssl genpkey
// -algorithm ed25519` writes it); throws std::runtime_error when the key cannot be used.
std::string signEd25519(const std::string& privateKeyPEMFile, std::string_view message);
// The Base64 of the raw public key of that private key.
std::string publicKeyOf(const std::string& privateKeyPEMFile);

}  // namespace qlupdate
