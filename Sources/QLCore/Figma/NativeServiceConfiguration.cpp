/*
 * Holds the compiled-in service addresses and rejects a bundle whose packaged environment text
 * does not match them. The backend's check takes shipped() and hands the metadata to
 * validatePackagedMetadata, which compares it with rawValue of that configuration's environment.
 */
#include "QLCore/Figma/NativeServiceConfiguration.hpp"

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Workbench/Backend.hpp"

namespace qlcore {

std::string rawValue(NativeServiceEnvironment environment) {
    return environment == NativeServiceEnvironment::production ? "production" : "test";
}

std::optional<NativeServiceEnvironment> nativeServiceEnvironment(const std::string& rawValue) {
    if (rawValue == "test") return NativeServiceEnvironment::test;
    if (rawValue == "production") return NativeServiceEnvironment::production;
    return std::nullopt;
}

const NativeServiceConfiguration& NativeServiceConfiguration::production() {
    static const NativeServiceConfiguration value{NativeServiceEnvironment::production,
                                                  "https://api.quillory.app", "https://quillory.app"};
    return value;
}

const NativeServiceConfiguration& NativeServiceConfiguration::shipped() {
    // A copy of production(), so this line decides which service the program uses and which
    // metadata text passes the check.
    static const NativeServiceConfiguration value = production();
    return value;
}

void NativeServiceConfiguration::validatePackagedMetadata(const nlohmann::json* metadata,
                                                          bool runtimeOverridePresent) const {
    // The order matters: the pointer is tested before it is used, and the type before get_ref,
    // which would throw the JSON library's own error. For the shipped configuration "production"
    // passes, while "test", a number or a missing value throws.
    bool matches = !runtimeOverridePresent && metadata && metadata->is_string() &&
                   metadata->get_ref<const std::string&>() == rawValue(environment);
    if (!matches) throw QLError::message("This build has an unsupported service configuration.");
}

void Backend::validatePackagedServiceConfiguration(const nlohmann::json* metadata, bool runtimeOverridePresent) {
    NativeServiceConfiguration::shipped().validatePackagedMetadata(metadata, runtimeOverridePresent);
}

}  // namespace qlcore
