// Downloads over https only (libcurl): the peer's certificate and name verified, no redirect
// followed, a hard byte limit, progress and cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QLUpdate/Types.hpp"

namespace qlupdate {

// Thrown when the progress callback asked to stop.
struct Cancelled {};

struct FetchRequest {
    std::string url;
    std::uint64_t limit = 0;             // more bytes than this (announced or received) is a failure
    ErrorCode failure = kDownloadFailed; // the error of a failed transfer or a status other than 200
    ErrorCode tooLarge = kDownloadTooLarge;
    // Told (received, expected or 0) as data arrives; answering false cancels the transfer.
    std::function<bool(std::uint64_t, std::uint64_t)> progress;
};

// The body of a 200 answer in memory.
std::string fetch(const FetchRequest& request);
// The same, written to a new file at path (mode 0600); the file is removed on any failure.
void fetchToFile(const FetchRequest& request, const std::string& path);

}  // namespace qlupdate
