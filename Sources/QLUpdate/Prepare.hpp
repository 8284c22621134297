// Everything between "Install" and "ready to install": the archive downloaded beside the bundle,
// its signature verified, extracted, and the extracted bundle's seal checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QLSeal/Seal.hpp"
#include "QLUpdate/Types.hpp"

namespace qlupdate {

struct PrepareRequest {
    Item item;
    std::string updatePublicKey;      // signs the archive (Base64, 32 bytes)
    qlseal::Requirement requirement;  // the seal the new bundle must carry: the running copy's maker
    std::string bundle;               // the installed bundle folder; the staging folder goes beside it
    std::uint64_t archiveLimit = 0;   // the largest archive accepted
    std::uint64_t contentLimit = 0;   // the most bytes an archive may unpack to
    std::function<bool(std::uint64_t, std::uint64_t)> progress;   // false cancels the download
};

struct StagedUpdate {
    std::string folder;   // the private staging folder beside the bundle; removed after the install
    std::string bundle;   // the verified new bundle folder inside it
};

// The staged update. Throws Error (kDownloadTooLarge before any download when the item announces
// more than archiveLimit; kDownloadFailed, kArchiveSignature, kArchiveUnsafe, kSealInvalid) or
// Cancelled; whatever was written is removed then.
StagedUpdate prepareUpdate(const PrepareRequest& request);

}  // namespace qlupdate
