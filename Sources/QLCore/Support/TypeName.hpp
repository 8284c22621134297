#pragma once

#include <string>
#include <typeinfo>

namespace qlcore {

// The plain class name of a type as its source spells it, without namespaces or enclosing
// classes: std::filesystem::filesystem_error gives "filesystem_error".
std::string plainTypeName(const std::type_info& type);
// The same for the exception being handled in a catch block; "Error" when there is none.
std::string currentExceptionTypeName();

}  // namespace qlcore
