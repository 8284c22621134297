/*
 * Resolves grants once as they are added, and resolves the path of each query before comparing, so
 * both sides have the same form. One mutex guards the two grant sets; paths are resolved before it
 * is taken, which keeps slow link lookups out of it. Paths holding a NUL are skipped or refused.
 */
#include "QLCore/Workbench/Access.hpp"

#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace qlcore {

Access::Access(const std::string& scratch) : scratch_(real(scratch)) {}

std::string Access::real(const std::string& path) { return path::resolvingSymlinks(path); }

void Access::grant(const std::string& path) {
    if (path::hasNul(path)) return;
    std::string p = real(path);
    std::lock_guard guard(lock_);
    files_.insert(std::move(p));
}

void Access::grant(const std::vector<std::string>& paths) {
    std::vector<std::string> resolved;
    for (const auto& p : paths)
        if (!path::hasNul(p)) resolved.push_back(real(p));
    std::lock_guard guard(lock_);
    files_.insert(resolved.begin(), resolved.end());
}

void Access::grantDir(const std::string& path) {
    if (path::hasNul(path)) return;
    std::string p = real(path);
    std::lock_guard guard(lock_);
    dirs_.insert(std::move(p));
}

bool Access::isGranted(const std::string& path) const {
    // A NUL would cut the path short in every C call that follows a yes.
    if (path::hasNul(path)) return false;
    std::string p = real(path);
    {
        std::lock_guard guard(lock_);
        if (files_.count(p)) return true;
        for (const auto& d : dirs_)
            if (path::isInside(p, d)) return true;
    }
    // Asked after the scope above has released the lock, so no call into Recents runs under it.
    return Recents::contains(p);
}

bool Access::mayRead(const std::string& path, const std::vector<std::string>& current) const {
    if (path::hasNul(path)) return false;
    std::string p = real(path);
    if (path::isInside(p, scratch_)) return true;
    // The current files arrive unresolved, so each is resolved before the exact comparison.
    for (const auto& c : current)
        if (!path::hasNul(c) && real(c) == p) return true;
    return isGranted(p);
}

std::optional<std::string> Access::bundledAsset(const std::string& name, const std::string& root) {
    if (path::hasNul(name) || path::hasNul(root)) return std::nullopt;
    std::string r = real(root);
    std::string c = real(path::appending(root, name));
    // Both sides are already resolved, so a name such as "../x", or a link leading out of root,
    // answers nothing.
    if (c == r || !path::isInside(c, r)) return std::nullopt;
    return c;
}

}  // namespace qlcore
