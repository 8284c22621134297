// The program's own web service, compiled in: which environment the build belongs to and where the
// service lives. Not a run-time setting, so that a build never talks to a service it was not built for.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlcore {

enum class NativeServiceEnvironment { test, production };

// "test" or "production".
std::string rawValue(NativeServiceEnvironment environment);
// Exactly "test" or "production" (case-sensitive); nothing for any other text.
std::optional<NativeServiceEnvironment> nativeServiceEnvironment(const std::string& rawValue);

struct NativeServiceConfiguration {
    NativeServiceEnvironment environment;
    std::string apiOrigin;       // https origin of the service API, no path
    std::string websiteOrigin;   // https origin of the website, no path

    static const NativeServiceConfiguration& production();
    // The configuration the program uses.
    static const NativeServiceConfiguration& shipped();

    // Passes only when no run-time override is present and metadata (the bundle's
    // QLServiceEnvironment, absent as nullptr) is the text of this environment; otherwise throws
    // QLError "This build has an unsupported service configuration.".
    void validatePackagedMetadata(const nlohmann::json* metadata, bool runtimeOverridePresent) const;
};

}  // namespace qlcore
