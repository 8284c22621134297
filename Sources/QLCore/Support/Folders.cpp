/*
 * Finds per-user folders from environment variables and the user-dirs.dirs file, falling back to
 * fixed places below the home folder. The results are only path text: nothing here creates a
 * folder or checks that it exists.
 */
#include "QLCore/Support/Folders.hpp"

#include <cstdlib>
#include <fstream>

#include "QLCore/Support/Path.hpp"

namespace qlcore::folders {

namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A relative or empty value counts as unset.
    if (value && value[0] == '/') return path::standardizing(value);
    return path::appending(path::home(), fallback);
}

}  // namespace

std::string dataHome() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }
std::string configHome() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }

std::string pictures() {
    // Lines look like XDG_PICTURES_DIR="$HOME/Bilder"; only $HOME-relative and absolute values are valid.
    std::ifstream in(path::appending(configHome(), "user-dirs.dirs"));
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        const std::string key = "XDG_PICTURES_DIR=\"";
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        auto end = line.rfind('"');
        // With only the opening quote on the line, rfind() finds that one and there is no value to
        // take.
        if (end <= start + key.size() - 1) continue;
        std::string value = line.substr(start + key.size(), end - start - key.size());
        if (value.starts_with("$HOME")) value = path::home() + value.substr(5);
        // A later valid line replaces an earlier one.
        if (!value.empty() && value.front() == '/') found = path::standardizing(value);
    }
    // By the user-dirs convention, an entry pointing at the home folder itself means the folder is
    // disabled, so the fallback is used.
    if (!found.empty() && found != path::standardizing(path::home())) return found;
    return path::appending(path::home(), "Pictures");
}

}  // namespace qlcore::folders
