// The check of the page's saved-work model: the bundled schema script, refused unless it is the
// one this build was made with, run in a fresh script context for every model.
#pragma once

#include <string>

namespace qlcore {

class WorkbenchSessionValidator {
public:
    // The SHA-256 digest of the schema script this build ships, 64 lower-case hexadecimal digits,
    // fixed when the program is built.
    static const char* const resourceSHA256;
    static constexpr std::size_t kScriptCap = 65536;
    static constexpr std::size_t kModelCap = 262144;

    // resourceRoot: the folder "workbench-session". Read errors and the manifest's JSON error pass
    // through; a script or manifest that does not match is "The saved-work validator does not
    // match this build.".
    explicit WorkbenchSessionValidator(const std::string& resourceRoot);
    // The same against another digest: for scripts other than the shipped one (tests).
    WorkbenchSessionValidator(const std::string& resourceRoot, const std::string& expectedSHA256);

    // Throws "The saved work is not supported by this build." unless the script accepts the model.
    // Safe on any thread; nothing is kept between calls.
    void validate(const std::string& model) const;

    const std::string& source() const { return source_; }

private:
    std::string source_;
};

}  // namespace qlcore
