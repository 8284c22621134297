// The seal of a bundle folder: Seal/seal.json names the bundle identifier, the maker's team
// identifier, the whole Info.json object and the SHA-256 of every other file of the bundle by its
// relative path; Seal/seal.sig is the maker's Ed25519 signature of seal.json's exact bytes.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qlseal {

// What a seal must name and whose key must have signed it.
struct Requirement {
    std::string bundleIdentifier;
    std::string teamIdentifier;
    std::string makerPublicKey;   // base64 of the 32 raw bytes of an Ed25519 public key
};

// Why a bundle could not be sealed or a seal does not hold; the text names the first fault found.
class SealError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kSealFolder = "Seal";
inline constexpr const char* kSealFile = "Seal/seal.json";
inline constexpr const char* kSignatureFile = "Seal/seal.sig";

// Writes Seal/seal.json and Seal/seal.sig for the bundle folder (a former seal is replaced) with the
// Ed25519 private key of the PEM file. The bundle must already be what the check demands: regular
// files and folders only, none of them group- or other-writable, and an Info.json holding an object.
void writeSeal(const std::string& bundle, const std::string& privateKeyFile,
               const std::string& bundleIdentifier, const std::string& teamIdentifier);

// A seal whose signature verified with the requirement's key and which names its identifiers.
struct Seal {
    std::string bundle;                          // the bundle folder, canonical
    nlohmann::json info;                         // the signed copy of Info.json
    std::map<std::string, std::string> files;    // relative path -> SHA-256, lower-case hex
};

// Reads the bundle's seal and checks its signature and identifiers; the contents are not hashed.
Seal readSeal(const std::string& bundle, const Requirement& requirement);

// Strict static validity of a read seal: every listed file is present and matches, nothing unlisted
// exists (Seal/ holds exactly the two seal files), no symbolic link or other special file, nothing
// group- or other-writable, the bundle folder itself included.
void checkContents(const Seal& seal);

// Dynamic validity: the running executable (the file behind /proc/self/exe) lies inside the sealed
// bundle, is the file at its path there and hashes to its entry.
void checkRunning(const Seal& seal);

// readSeal() followed by checkContents(): what an extracted update must pass.
Seal verifyBundle(const std::string& bundle, const Requirement& requirement);

// The running copy's seal: readSeal(), checkRunning(), then checkContents(); the signed Info.json
// copy, or nothing when any of them fails.
std::optional<nlohmann::json> signedInfoOfRunningCopy(const std::string& bundle, const Requirement& requirement);

}  // namespace qlseal
