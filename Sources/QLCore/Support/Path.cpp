/*
 * Works on paths mostly as plain text; the file system is consulted only for symbolic links and
 * the working folder, and the password database for homes. The component functions first drop
 * trailing slashes and keep "/" as a special case. The larger ones build on each other:
 * resolvingSymlinks() starts from absolute(), which expands the tilde, joins a relative path to
 * the working folder and standardises the result.
 */
#include "QLCore/Support/Path.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace qlcore::path {

namespace {

// Trailing separators do not count, except for the root itself.
std::string_view trimTrailing(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

// Answers an empty string for an unknown user, which expandingTilde() takes as a sign to leave its
// text unchanged.
std::string homeOf(const std::string& user) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r() also returns 0 when no such user exists, leaving found null, so both are
    // tested. pw_dir points into the buffer and is copied into the result before the buffer goes.
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

std::string home() {
    // An empty HOME counts as unset.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string lastComponent(std::string_view path) {
    std::string_view p = trimTrailing(path);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string deletingLastComponent(std::string_view path) {
    std::string_view p = trimTrailing(path);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return {};
    // The slash is kept in the cut so that "/a" leaves "/" and not an empty text. Trimming then
    // removes it elsewhere: "a//b" gives "a//", then "a".
    std::string_view head = trimTrailing(p.substr(0, slash + 1));
    return std::string(head);
}

std::string extension(std::string_view path) {
    std::string name = lastComponent(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "/") return {};
    return name.substr(dot + 1);
}

std::string deletingExtension(std::string_view path) {
    std::string_view p = trimTrailing(path);
    std::string ext = extension(p);
    if (ext.empty()) return std::string(p);
    // The extra 1 is the dot. The extension came from the same trimmed text, so the lengths match.
    return std::string(p.substr(0, p.size() - ext.size() - 1));
}

std::string appending(std::string_view base, std::string_view component) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    std::string_view b = trimTrailing(base);
    if (b.empty()) return std::string(component);
    std::string out(b);
    if (out != "/") out += '/';
    out += component;
    // An empty component would leave the added separator at the end: "a" and "" give "a/", trimmed
    // to "a".
    return std::string(trimTrailing(out));
}

std::string expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    auto slash = path.find('/');
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string dir = user.empty() ? home() : homeOf(std::string(user));
    if (dir.empty()) return std::string(path);
    if (slash == std::string_view::npos) return dir;
    return appending(dir, path.substr(slash));
}

// Keeps a stack of components: "/a/./b/../c" pushes a and b, pops b at "..", pushes c and gives
// "/a/c". Because this is textual, a ".." after a symbolic link removes the link's name, not a
// level of its target.
std::string standardizing(std::string_view path) {
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." at the top of a rooted path is dropped, while a relative path keeps it:
            // "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A path that cancels out, such as "a/..", is the current folder; only empty input stays
    // empty.
    if (out.empty() && !path.empty()) return std::string(1, '.');
    return out;
}

std::string absolute(std::string_view path) {
    std::string p = expandingTilde(path);
    if (p.empty() || p.front() != '/') {
        // Given a null buffer, getcwd() allocates the text with malloc, hence free() as the
        // deleter. If it fails, the path is taken from the root.
        std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
        p = appending(cwd ? cwd.get() : "/", p);
    }
    return standardizing(p);
}

std::string resolvingSymlinks(std::string_view path) {
    std::string p = absolute(path);
    if (hasNul(p)) return p;
    // Resolve the longest prefix that exists, then put the missing tail back on.
    std::string head = p;
    std::string tail;
    while (true) {
        char buffer[PATH_MAX];
        // If "/a" links to "/b" and "/a/x/y" does not exist, two failures move "y" and then "x"
        // into the tail; "/a" resolves and the result is "/b/x/y".
        if (realpath(head.c_str(), buffer)) return tail.empty() ? std::string(buffer) : appending(buffer, tail);
        // Cutting a rooted path ends at "/", so this test ends the loop even if nothing resolves.
        if (head == "/") return p;
        std::string name = lastComponent(head);
        tail = tail.empty() ? name : appending(name, tail);
        head = deletingLastComponent(head);
    }
}

bool isInside(std::string_view path, std::string_view folder) {
    if (path == folder) return true;
    if (folder.empty()) return false;
    if (folder.back() == '/') return path.starts_with(folder);
    // The length test comes first so that the index after the prefix is within the path.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace qlcore::path
