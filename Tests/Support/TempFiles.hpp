// Temporary folders and whole-file reads and writes for tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qltest {

// A fresh folder /tmp/ql-<label>-XXXXXX, by its canonical path.
inline std::string makeTempDir(const std::string& label) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / ("ql-" + label + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return fs::canonical(buffer.data()).string();
}

// Writes text as the whole file, making its folders.
inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qltest
