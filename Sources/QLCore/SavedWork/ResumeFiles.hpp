// File primitives of the saved-work store: descriptors that close themselves, private items
// checked on the descriptor that is then read, capped reads, flushes and write-once files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qlcore::resume {

// An owned descriptor; closed (errors ignored) when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Throws std::system_error for errno with the path as its text.
[[noreturn]] void throwErrno(const std::string& path);

// Whether anything is at the path when links are followed (stat) or not (lstat).
bool existsFollowing(const std::string& path);
bool existsItself(const std::string& path);

// The store's private-item rule: the item is not a symbolic link and is a directory (directory
// true) or a regular file, belongs to the real user and has no group or other permission bit.
// The checks are made on the descriptor that is returned, opened without following a link, so
// what was checked is what the caller reads. Errors of the queries pass through.
Descriptor privateItem(const std::string& path, bool directory);

// Everything the descriptor holds, read in pieces of at most 65,536 bytes; more than maximum
// bytes is "Update recovery record is too large." as soon as they have been read.
std::string readCapped(int fd, std::size_t maximum);

// Opens the path read-only without following a final link and fsyncs it.
void sync(const std::string& path);

// Writes bytes under a name that must not exist yet (never following a link), gives the file
// mode 0600 and flushes it.
void writeNew(const std::string& path, std::string_view bytes);

// Removes a folder with everything it holds; errors are ignored.
void removeTree(const std::string& path);

// The canonical text of a UUID given in either case (five groups of 8-4-4-4-12 hexadecimal digits,
// upper case), or nothing when the text is not a UUID.
std::optional<std::string> canonicalUUID(std::string_view text);

}  // namespace qlcore::resume
