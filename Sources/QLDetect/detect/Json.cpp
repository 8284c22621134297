/*
 * Holds a JSON value as a tagged record and writes it as compact text. The type field selects the
 * part that counts: 1 boolean, 2 number, 3 string, 4 array, 5 object, and anything else is null.
 * Objects are lists of pairs, so members come out in the order they were first set and lookups
 * scan the list.
 */
#include "detect/Json.hpp"

#include <charconv>
#include <cmath>

namespace ql {

J::J(J&& o) noexcept
    : type(o.type), b(o.b), num(o.num), str(std::move(o.str)), arr(std::move(o.arr)),
      obj(std::move(o.obj)) {
    // The source becomes a plain null; with its old type it would still print as an empty string,
    // array or object.
    o.type = 0;
    o.b = false;
    o.num = 0;
    o.str.clear();
    o.arr.clear();
    o.obj.clear();
}

J& J::operator=(J&& o) noexcept {
    if (this != &o) {
        // Move the parts out first: o may be a member of this value's own subtree.
        J tmp(std::move(o));
        type = tmp.type;
        b = tmp.b;
        num = tmp.num;
        str = std::move(tmp.str);
        arr = std::move(tmp.arr);
        obj = std::move(tmp.obj);
    }
    return *this;
}

// A key that exists keeps its place and gets the new value, so keys set this way stay unique.
// Returning the object allows chained calls.
J& J::set(std::string const& key, J value) {
    for (auto& member : obj) {
        if (member.first == key) {
            member.second = std::move(value);
            return *this;
        }
    }
    obj.emplace_back(key, std::move(value));
    return *this;
}

// The pointer leads into the member list, so adding a member may invalidate it.
J* J::find(std::string const& key) {
    for (auto& member : obj)
        if (member.first == key) return &member.second;
    return nullptr;
}

J const* J::find(std::string const& key) const { return const_cast<J*>(this)->find(key); }

// Finds the fewest significant digits that read back as exactly v: 0.1 needs one, 0.25 two, and 17
// are enough for any finite double. The general format may choose an exponent, so 2400 becomes
// 2.4e+03, still valid JSON.
std::string numberText(double v) {
    char buf[40];
    for (int p = 1; p <= 17; ++p) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, p);
        if (ec != std::errc()) continue;
        double back = 0;
        auto parsed = std::from_chars(buf, end, back);
        if (parsed.ec == std::errc() && parsed.ptr == end && back == v) return std::string(buf, end);
        if (p == 17) return std::string(buf, end);
    }
    return "null";
}

static void writeString(std::string const& s, std::string& out) {
    static char const hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void J::write(std::string& out) const {
    switch (type) {
    case 1: out += b ? "true" : "false"; break;
    // JSON has no notation for infinity or NaN.
    case 2: out += std::isfinite(num) ? numberText(num) : std::string("null"); break;
    case 3: writeString(str, out); break;
    case 4:
        out.push_back('[');
        for (size_t i = 0; i < arr.size(); ++i) {
            if (i) out.push_back(',');
            arr[i].write(out);
        }
        out.push_back(']');
        break;
    case 5:
        out.push_back('{');
        for (size_t i = 0; i < obj.size(); ++i) {
            if (i) out.push_back(',');
            writeString(obj[i].first, out);
            out.push_back(':');
            obj[i].second.write(out);
        }
        out.push_back('}');
        break;
    default: out += "null"; break;
    }
}

std::string J::dump() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace ql
