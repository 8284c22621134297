// The private copies of the workbench's sources for a new transaction of the saved-work store,
// each proven by digests taken before and after the copy to be exactly the file that was open.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace qlcore {

class UpdateSourceArchive {
public:
    // Copies one file to a destination that does not exist yet; throws on failure.
    using Copy = std::function<void(const std::string& source, const std::string& destination)>;

    struct Prepared {
        std::string directory;                                      // the new transaction directory
        std::map<std::string, std::map<std::string, std::string>> sources;   // role -> {"file", "sha256"}
    };

    // root: the folder transaction directories are made in (the store folder).
    explicit UpdateSourceArchive(std::string root, Copy copy = defaultCopy);

    // sources: role ("photo", "screenshot") -> source file. The copies are written with mode 0600
    // but not flushed; that is the caller's job. Throws; after a failure no transaction directory
    // is left behind.
    Prepared prepare(const std::map<std::string, std::string>& sources) const;

    // The SHA-256 digest of the file's content as 64 lower-case hexadecimal digits, read in pieces
    // of 1,048,576 bytes. Throws when the file cannot be opened or read.
    static std::string hash(const std::string& file);

    // Copies the bytes in the kernel where it can, never following a final link and never
    // replacing a file.
    static void defaultCopy(const std::string& source, const std::string& destination);

private:
    std::string root_;
    Copy copy_;
};

}  // namespace qlcore
