// Path text helpers with the meanings of the platform's path API that the rest of the core was
// written against: a trailing slash never makes an empty last component, a leading dot is part of
// a name rather than an extension separator, and "file." has no extension.
#pragma once

#include <string>
#include <string_view>

namespace qlcore::path {

// "a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastComponent(std::string_view path);
// The folder part: "a/b" -> "a", "/a" -> "/", "a" -> "", "/" -> "/".
std::string deletingLastComponent(std::string_view path);
// "x.tar.gz" -> "gz", "file." -> "", ".profile" -> "", "a.b/c" -> "".
std::string extension(std::string_view path);
// "a/b.png" -> "a/b"; a path without an extension comes back without its trailing slash.
std::string deletingExtension(std::string_view path);
// Joins with exactly one separator: ("a/", "/b") -> "a/b", ("", "b") -> "b".
std::string appending(std::string_view base, std::string_view component);
// "~" and "~/x" use the home folder, "~user/x" that user's; anything else is unchanged.
std::string expandingTilde(std::string_view path);
// Removes empty and "." components and resolves ".." textually; no trailing slash except "/".
std::string standardizing(std::string_view path);
// Absolute (against the working folder), tilde expanded, standardised.
std::string absolute(std::string_view path);
// absolute(), then symbolic links resolved for the part of the path that exists; the rest is
// appended as it stands.
std::string resolvingSymlinks(std::string_view path);
// Whether path equals folder or lies below it, by text: "/a/Photos2" is not inside "/a/Photos".
bool isInside(std::string_view path, std::string_view folder);
// Paths handed in from outside that hold NUL would be cut short by every C call.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The user's home folder: $HOME, else the password database.
std::string home();

}  // namespace qlcore::path
