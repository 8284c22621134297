// Unpacking an update archive (a zip file, libarchive) into a folder that only it fills.
#pragma once

#include <cstdint>
#include <string>

#include "QLUpdate/Types.hpp"

namespace qlupdate {

// Extracts the zip archive into folder, which must not exist yet; it is made private (0700) and
// receives regular files and folders only. Any entry that is a symbolic or hard link or a special
// file, or whose path is absolute, holds a ".." component or is empty, refuses the whole archive,
// as do more than maxBytes of content: kArchiveUnsafe (kDownloadFailed for an archive that cannot be
// read), and folder is removed again. Files keep their owner's execute bit and lose every write
// bit but the owner's.
void extractArchive(const std::string& archive, const std::string& folder, std::uint64_t maxBytes);

// The bundle folder inside an extracted archive: the folder itself when it holds Info.json, else
// its one entry when that is a folder holding Info.json; kSealInvalid otherwise.
std::string bundleInside(const std::string& folder);

}  // namespace qlupdate
