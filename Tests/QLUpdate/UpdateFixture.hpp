// What the update framework's tests share: a temporary folder removed afterwards, Ed25519 keys made
// with openssl, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "QLUpdate/Crypto.hpp"
#include "QLUpdate/Types.hpp"
#include "Support/TempFiles.hpp"

namespace qlutest {

namespace fs = std::filesystem;

using qltest::makeTempDir;
using qltest::readFile;
using qltest::writeFile;

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct TempDir {
    std::string path;
    explicit TempDir(const std::string& label) : path(makeTempDir(label)) {}
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A fresh Ed25519 key pair: the private key's PEM file and the Base64 public key.
struct KeyPair {
    std::string privateFile;
    std::string publicKey;
    KeyPair(const TempDir& dir, const std::string& name) : privateFile(dir / (name + ".pem")) {
        if (run("openssl genpkey -algorithm ed25519 -out " + privateFile) != 0) throw std::runtime_error("openssl genpkey failed");
        publicKey = qlupdate::publicKeyOf(privateFile);
    }
};

// The error code a call throws, or 0 when it throws none.
template <typename F>
long errorCode(F&& call) {
    try {
        call();
    } catch (const qlupdate::Error& error) {
        return error.code;
    }
    return 0;
}

}  // namespace qlutest
