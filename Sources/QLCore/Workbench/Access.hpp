// The registry of files the page may use and read: what the user gave this window (panels, drops,
// the saved save folder, export destinations), the session folder, and the recent files.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qlcore {

class Access {
public:
    // scratch: the session folder, every file of which the page may read.
    explicit Access(const std::string& scratch);

    // Tilde expanded, made absolute, standardised and with symbolic links resolved; every
    // comparison here is between such paths, by exact text.
    static std::string real(const std::string& path);

    void grant(const std::string& path);
    void grant(const std::vector<std::string>& paths);
    void grantDir(const std::string& path);

    // May the page use the file as a source: granted, inside a granted folder, or a recent file.
    bool isGranted(const std::string& path) const;
    // May the page read the file's bytes: inside the scratch folder, one of the current files, or granted.
    bool mayRead(const std::string& path, const std::vector<std::string>& current) const;
    // The web asset's resolved path when it lies strictly inside root, else nothing.
    static std::optional<std::string> bundledAsset(const std::string& name, const std::string& root);

    const std::string& scratch() const { return scratch_; }

private:
    mutable std::mutex lock_;
    std::set<std::string> files_;
    std::set<std::string> dirs_;
    std::string scratch_;
};

}  // namespace qlcore
