#pragma once

#include <string>

namespace qlcore {

// A new random (version 4) UUID in its canonical upper-case text form with hyphens.
std::string newUUID();

}  // namespace qlcore
