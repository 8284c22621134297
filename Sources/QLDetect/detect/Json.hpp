// The library's JSON value: built as a tree, written once as compact text at the exported function.
// The library only writes JSON, never reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ql {

struct J {
    int32_t type = 0;  // 0 null, 1 bool, 2 number, 3 string, 4 array, 5 object
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<J> arr;
    std::vector<std::pair<std::string, J>> obj;

    J() = default;
    J(std::nullptr_t) {}
    J(bool v) : type(1), b(v) {}
    J(double v) : type(2), num(v) {}
    J(int v) : type(2), num(v) {}
    J(char const* s) : type(3), str(s) {}
    J(std::string s) : type(3), str(std::move(s)) {}
    J(J const&) = default;
    J(J&& o) noexcept;
    J& operator=(J const&) = default;
    J& operator=(J&& o) noexcept;
    ~J() = default;

    static J array() { J j; j.type = 4; return j; }
    static J object() { J j; j.type = 5; return j; }

    // Replaces the value of an existing key in place, else appends the member; returns *this.
    J& set(std::string const& key, J value);
    // The member's value, or null when the key is absent (or this is not an object).
    J* find(std::string const& key);
    J const* find(std::string const& key) const;

    std::string dump() const;
    void write(std::string& out) const;
};

// The shortest "%.*g" text of a finite number that reads back exactly (locale-free).
std::string numberText(double v);

}  // namespace ql
