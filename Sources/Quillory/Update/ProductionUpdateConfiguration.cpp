/*
 * Decides whether this run gets an update configuration by a chain of tests in which the first
 * mismatch ends with nothing. load() rules out copies by environment and bundle, then fetches the
 * signed settings and hands them to make(), which compares them with the values the build settings
 * call for. The feed address and the download policy are built from those build settings and must
 * equal what the signed settings say, so the signed settings can confirm a location but not choose
 * another one.
 */
#include "Quillory/Update/ProductionUpdateConfiguration.hpp"

#include <cstdlib>

#include "QLCore/Support/Bundle.hpp"
#include "QLSeal/Seal.hpp"

namespace quillory {

namespace {

using nlohmann::json;

// A JSON boolean (not a number) with the expected truth value.
bool isBoolean(const json& info, const char* key, bool expected) {
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>() == expected;
}

bool isText(const json& info, const char* key, const std::string& expected) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A number that is not a boolean, whose integer and floating values are both 0.
bool isZeroNumber(const json& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->is_number()) return false;
    if (it->is_number_float()) return it->get<double>() == 0.0;
    // The library keeps integers as signed or unsigned, so the value is read in the type it is
    // stored in. A float is handled above, where 0.0 and -0.0 both count as zero.
    return it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() == 0;
}

}  // namespace

std::optional<ProductionUpdateConfiguration> ProductionUpdateConfiguration::make(const json& info,
                                                                                 const qlseal::BuildSettings& settings) {
    if (!info.is_object()) return std::nullopt;
    for (const char* key : {"QLUpdateRecoveryEnabled", "QLUpdaterEnabled", "QLURequireSignedFeed", "QLUVerifyUpdateBeforeExtraction"})
        if (!isBoolean(info, key, true)) return std::nullopt;
    for (const char* key : {"QLUAllowsAutomaticUpdates", "QLUAutomaticallyUpdate", "QLUSendsSystemProfile", "QLUReleaseNotesScripts"})
        if (!isBoolean(info, key, false)) return std::nullopt;
    if (!isText(info, "CFBundleIdentifier", settings.bundleIdentifier)) return std::nullopt;
    if (!isText(info, "QLCredentialEnvironment", "release")) return std::nullopt;
    if (!isText(info, "QLServiceEnvironment", "production")) return std::nullopt;
    if (!isText(info, "QLUpdaterChannel", "production")) return std::nullopt;
    if (!isZeroNumber(info, "QLUSignedFeedFailureGraceInterval")) return std::nullopt;

    auto transport = info.find("NSAppTransportSecurity");
    // The object must hold this one key and nothing else: a second entry beside it refuses the
    // configuration even when NSAllowsArbitraryLoads is false.
    if (transport == info.end() || !transport->is_object() || transport->size() != 1 ||
        !isBoolean(*transport, "NSAllowsArbitraryLoads", false))
        return std::nullopt;
    // The key's presence is enough to refuse, whatever its value.
    if (info.contains("QLUEnableDownloaderService")) return std::nullopt;

    std::string feedURL = settings.updateOrigin + kFeedPath;
    if (!isText(info, "QLUFeedURL", feedURL)) return std::nullopt;
    // A build without an update key has nothing the framework could verify a feed with.
    if (settings.updatePublicKey.size() != 44 || !isText(info, "QLUPublicEDKey", settings.updatePublicKey))
        return std::nullopt;

    auto record = info.find("QLUpdaterEnclosurePolicy");
    try {
        // A missing record reaches the constructor as null. A DomainError from this constructor or
        // from the one below ends as no configuration, not as an error for the caller.
        UpdateDownloadPolicy policy(record == info.end() ? nullptr : &*record);
        if (policy != UpdateDownloadPolicy(settings.updateOrigin, kArchivePathPrefix, kArchiveFileName)) return std::nullopt;
        return ProductionUpdateConfiguration{feedURL, policy};
    } catch (const DomainError&) {
        return std::nullopt;
    }
}

std::optional<ProductionUpdateConfiguration> ProductionUpdateConfiguration::make(const json& info) {
    return make(info, qlseal::buildSettings());
}

std::optional<ProductionUpdateConfiguration> ProductionUpdateConfiguration::load(const qlseal::BuildSettings& settings) {
    // A copy that serves a development web root never updates itself.
    if (std::getenv("QL_WEB_ROOT")) return std::nullopt;
    // This test and the next read the bundle's own file and can only rule a copy out early. make()
    // repeats both on the signed copy, whose values decide.
    if (qlcore::bundle::infoString("CFBundleIdentifier") != settings.bundleIdentifier) return std::nullopt;
    if (!isBoolean(qlcore::bundle::info(), "QLUpdateRecoveryEnabled", true)) return std::nullopt;
    // The settings come from the seal's copy of Info.json, not from the bundle's file.
    auto signedInfo = qlseal::signedInfoOfRunningCopy(qlcore::bundle::root(), settings.requirement());
    if (!signedInfo) return std::nullopt;
    return make(*signedInfo, settings);
}

std::optional<ProductionUpdateConfiguration> ProductionUpdateConfiguration::load() {
    return load(qlseal::buildSettings());
}

}  // namespace quillory
