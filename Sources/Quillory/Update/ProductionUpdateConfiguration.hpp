// Whether this copy may update itself: only a sealed production build whose signed Info.json holds
// every update setting at its one allowed value, running from its own bundle, has a configuration.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "QLSeal/BuildSettings.hpp"
#include "Quillory/Update/UpdateDownloadPolicy.hpp"

namespace quillory {

struct ProductionUpdateConfiguration {
    std::string feedURL;                  // the update origin followed by kFeedPath
    UpdateDownloadPolicy downloadPolicy;  // the reviewed release location of archives

    // Where feed and archives lie on the update origin.
    static constexpr const char* kFeedPath = "/updates/linux/appcast.xml";
    static constexpr const char* kArchivePathPrefix = "/updates/linux/";
    static constexpr const char* kArchiveFileName = "Quillory.zip";

    // The configuration of this run, or nothing: none when QL_WEB_ROOT is set (with any value), when
    // the bundle's Info.json names another bundle identifier or lacks QLUpdateRecoveryEnabled true,
    // when the running copy's seal does not hold, and otherwise make() of the seal's Info.json copy.
    static std::optional<ProductionUpdateConfiguration> load();
    static std::optional<ProductionUpdateConfiguration> load(const qlseal::BuildSettings& settings);

    // A configuration from an Info.json object when every update setting has its one allowed value
    // for the build settings, else nothing.
    static std::optional<ProductionUpdateConfiguration> make(const nlohmann::json& info);
    static std::optional<ProductionUpdateConfiguration> make(const nlohmann::json& info,
                                                             const qlseal::BuildSettings& settings);
};

}  // namespace quillory
