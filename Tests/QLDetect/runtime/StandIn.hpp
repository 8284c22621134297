// Where the tests find the stand-in LiteRT libraries and their model fixture.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace standin {

// The stand-in library of one variant (see FakeLiteRt.cpp).
inline std::string library(std::string const& variant) {
    return std::string(QL_TEST_FAKE_LITERT_DIR) + "/libLiteRt-" + variant + ".so";
}

// The runtime keeps its model by path, so each test names its own copy of the fixture. The copies
// live in a folder of this process, removed at exit.
inline std::string modelCopy(std::string const& name) {
    namespace fs = std::filesystem;
    struct Folder {
        fs::path path = fs::temp_directory_path() / ("ql-standin-models-" + std::to_string(getpid()));
        ~Folder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Folder const dir;
    fs::create_directories(dir.path);
    fs::path to = dir.path / (name + ".mlsd");
    fs::copy_file(QL_TEST_MLSD_FIXTURE, to, fs::copy_options::overwrite_existing);
    return to.string();
}

}  // namespace standin
