// The values fixed when the program is built (CMake cache variables of the same names, see
// cmake/QLBuildSettings.cmake). A test variant of a program links other values in their place.
#pragma once

#include <string>

#include "QLSeal/Seal.hpp"

namespace qlseal {

struct BuildSettings {
    std::string bundleIdentifier;   // QL_BUNDLE_IDENTIFIER
    std::string teamIdentifier;     // QL_TEAM_IDENTIFIER, ten characters
    std::string makerPublicKey;     // QL_MAKER_PUBLIC_KEY: Ed25519, base64 of the 32 raw bytes; empty: none
    std::string updateOrigin;       // QL_UPDATE_ORIGIN: an https origin
    std::string updatePublicKey;    // QL_UPDATE_PUBLIC_KEY: Ed25519, 44 characters of base64; empty: none

    // The requirement a seal of this program's bundle must meet.
    Requirement requirement() const { return {bundleIdentifier, teamIdentifier, makerPublicKey}; }
};

// The values compiled into this program.
const BuildSettings& buildSettings();

}  // namespace qlseal
