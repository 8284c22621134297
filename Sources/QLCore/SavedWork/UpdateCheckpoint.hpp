// The records that pass between the backend and the update transaction: the sources captured
// under the update-checkpoint token, a saved checkpoint and the proof that it is the published one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlcore {

struct UpdateCaptureInventory {
    std::string token;
    std::string sourceRevision;              // the token without hyphens: 32 upper-case hex digits
    nlohmann::json bindings;                 // role -> null or {"ref", "path", "size", "kind"[, "fitFrame"]}
    std::map<std::string, std::string> files;   // role -> source file, bound roles only
};

struct UpdateSavedCheckpoint {
    std::string id;
    std::string model;
    std::optional<std::vector<double>> windowFrame;
};

struct UpdateCheckpointVerification {
    std::string pointer;   // the exact bytes of the published pointer record
    std::string id;
};

}  // namespace qlcore
