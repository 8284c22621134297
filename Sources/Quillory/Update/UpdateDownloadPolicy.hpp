// The reviewed release location of update archives, from the signed Info.json: an offered update
// is accepted only when its archive lies exactly there.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Quillory/Update/DomainError.hpp"

namespace quillory {

struct UpdateDownloadPolicy {
    std::string origin;       // "https://" and a host of two or more lower-case labels; no port, no path
    std::string pathPrefix;   // "/" then one or more segments, each followed by "/"
    std::string fileName;     // the archive's name, ending in ".zip"

    // From the Info.json value QLUpdaterEnclosurePolicy (nullptr when absent). Throws the refusal
    // error (a DomainError) unless the value is exactly such a record.
    explicit UpdateDownloadPolicy(const nlohmann::json* record);
    UpdateDownloadPolicy(std::string origin, std::string pathPrefix, std::string fileName)
        : origin(std::move(origin)), pathPrefix(std::move(pathPrefix)), fileName(std::move(fileName)) {}

    // Whether the offered archive (its absolute URL text, nothing when the item has none) of the
    // offered build is at the reviewed location; throws the refusal error when it is not.
    void validate(const std::optional<std::string>& urlString, const std::string& build) const;

    bool operator==(const UpdateDownloadPolicy&) const = default;

    // The one refusal of this policy, in parsing as in checking.
    static constexpr const char* kErrorDomain = "Quillory.UpdateDownloadPolicy";
    static constexpr long kErrorCode = 1;

private:
    static DomainError failure();
};

}  // namespace quillory
