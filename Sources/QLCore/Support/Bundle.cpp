/*
 * Locates the application folder and serves paths and Info.json values from it. One process-wide
 * state, guarded by a mutex, holds the folder override, the executable's own folder and the parsed
 * Info.json, the latter two filled on first use. Changing the override drops the parsed object, so
 * the next info() reads from the new folder.
 */
#include "QLCore/Support/Bundle.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <climits>
#include <unistd.h>

#include "QLCore/Support/Path.hpp"

namespace qlcore::bundle {

namespace {

struct State {
    std::mutex lock;
    std::optional<std::string> override;
    std::optional<std::string> root;
    std::optional<nlohmann::json> info;
};

State& state() {
    static State s;
    return s;
}

std::string executableBundle() {
    char buffer[PATH_MAX];
    // readlink() writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return path::absolute(".");
    std::string exe(buffer, std::size_t(n));
    // Two cuts: "/opt/x/bin/app" becomes "/opt/x/bin", then "/opt/x".
    return path::deletingLastComponent(path::deletingLastComponent(exe));
}

// The caller must hold the lock. info() uses this instead of root(), which would lock the same
// non-recursive mutex again.
std::string rootLocked(State& s) {
    if (s.override) return *s.override;
    if (!s.root) s.root = executableBundle();
    return *s.root;
}

}  // namespace

std::string root() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return rootLocked(s);
}

void setRoot(std::optional<std::string> folder) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.override = std::move(folder);
    s.info.reset();
}

nlohmann::json info() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.info) {
        std::ifstream in(path::appending(rootLocked(s), "Info.json"), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions turned off, malformed or empty text gives a discarded value, which is
        // not an object and so becomes the empty one.
        auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
        s.info = parsed.is_object() ? parsed : nlohmann::json::object();
    }
    return *s.info;
}

std::optional<std::string> infoString(const std::string& key) {
    nlohmann::json i = info();
    auto it = i.find(key);
    if (it == i.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool infoHas(const std::string& key) { return info().contains(key); }

std::string resource(const std::string& name) {
    return path::appending(path::appending(root(), "Resources"), name);
}

}  // namespace qlcore::bundle
