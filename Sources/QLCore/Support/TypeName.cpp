/*
 * Turns runtime type information into a short readable class name by demangling it and cutting off
 * the qualifiers.
 */
#include "QLCore/Support/TypeName.hpp"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace qlcore {

std::string plainTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // If demangling fails, the raw name from type_info is used.
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    // Cut after the last "::" that is not inside template arguments or a parameter list.
    int depth = 0;
    // In "n::Box<a::B>" only the first "::" lies at depth 0, so start becomes 3 and the result is
    // "Box<a::B>".
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<' || c == '(') ++depth;
        else if (c == '>' || c == ')') --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? plainTypeName(*type) : "Error";
}

}  // namespace qlcore
