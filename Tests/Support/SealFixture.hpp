// Keys and bundle folders for the tests of the seal and of what relies on it: keys are made with the
// openssl command, bundles are small folders written by the test.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TempFiles.hpp"

namespace qltest {

// Runs a shell command and answers what it printed; throws when it fails.
inline std::string commandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run " + command);
    std::string out;
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Makes an Ed25519 private key file (PEM) and answers its public key as base64 of the 32 raw bytes.
inline std::string makeSealKey(const std::string& file) {
    commandOutput("openssl genpkey -algorithm ed25519 -out '" + file + "' 2>&1");
    std::string key = commandOutput("openssl pkey -in '" + file + "' -pubout -outform DER | tail -c 32 | base64 -w0");
    return key;
}

inline std::string sealTempDir(const std::string& label) { return makeTempDir(label); }

inline void writeBundleFile(const std::string& path, const std::string& bytes) { writeFile(path, bytes); }

// Takes write access from group and others everywhere under the folder, as a release does.
inline void closeBundle(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::permissions(folder, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink())
            fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
}

}  // namespace qltest
