/*
 * Checks which packaged service configuration is accepted, what the shipped one contains, and
 * which callback addresses are let through while an import feature is switched off. Refusals and
 * callbacks are run from tables of cases, and each refused configuration must throw the same text.
 * The tests share no state of their own.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Figma/NativeServiceConfiguration.hpp"
#include "QLCore/Workbench/Backend.hpp"

using namespace qlcore;
using nlohmann::json;

TEST(ServiceConfiguration, PassesOnlyForProductionTextWithoutOverride) {
    const json production = "production";
    EXPECT_NO_THROW(Backend::validatePackagedServiceConfiguration(&production, false));

    struct Case {
        std::optional<json> metadata;
        bool overridePresent;
    };
    // Just the exact string passes: the override alone spoils a good value, and absent metadata,
    // other case, a leading space and values that are not strings are refused.
    const Case failing[] = {
        {json("production"), true}, {std::nullopt, false}, {json("test"), false},
        {json("Production"), false}, {json(" production"), false}, {json(1), false},
        {json(true), false},
    };
    for (const auto& c : failing) {
        // An empty optional becomes a null pointer, which is how the validator is told that the
        // metadata is absent.
        const json* metadata = c.metadata ? &*c.metadata : nullptr;
        try {
            Backend::validatePackagedServiceConfiguration(metadata, c.overridePresent);
            ADD_FAILURE() << "passed: " << (metadata ? metadata->dump() : "absent") << " " << c.overridePresent;
        } catch (const QLError& error) {
            EXPECT_EQ(error.errorDescription(), "This build has an unsupported service configuration.");
        }
    }
}

TEST(ServiceConfiguration, ShippedIsProductionWithHttpsOrigins) {
    const auto& shipped = NativeServiceConfiguration::shipped();
    EXPECT_EQ(shipped.environment, NativeServiceEnvironment::production);
    EXPECT_EQ(nativeServiceEnvironment("test"), NativeServiceEnvironment::test);
    EXPECT_EQ(nativeServiceEnvironment("Test"), std::nullopt);
    for (const auto& origin : {shipped.apiOrigin, shipped.websiteOrigin}) {
        EXPECT_TRUE(origin.starts_with("https://")) << origin;
        EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
    }
}

TEST(FigmaAvailability, SwitchedOffScriptAndCallbacks) {
    EXPECT_FALSE(MacFigmaAvailability::enabled);
    EXPECT_EQ(MacFigmaAvailability::bootstrapScript(),
              "Object.defineProperty(window, 'QLMacFigmaImportAvailable', {value: false, writable: false, "
              "configurable: false});");
    struct Case {
        const char* url;
        bool allowed;
    };
    // Refused are addresses whose host is exactly figma in lower case, with or without path or
    // query. Another case, no host, figma in the path or a longer host passes.
    const Case cases[] = {
        {"quillory://figma", false},       {"quillory://figma/callback?code=1", false},
        {"quillory://figma?x=1", false},   {"quillory://FIGMA/callback", true},
        {"quillory:figma", true},          {"quillory:///figma", true},
        {"quillory://open/figma", true},   {"quillory://figmax/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MacFigmaAvailability::allowsCallback(c.url), c.allowed) << c.url;
}
