// The program's keyring utilities on the Secret Service: the process-wide lock held around every
// keyring call, the item calls of one generic-password item, and the rule that names items.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qlcore::NativeKeychain {

// Held for each keyring call, and for nothing else.
std::mutex& lock();

// Info.json's QLCredentialEnvironment when it is a text, else "development".
std::string defaultBuildMode();

// The bundle identifier (nothing: the headless name), ".development" unless the build mode is
// exactly "release", "." feature ".", the origin's host, and "." and its port when it names one.
std::string service(const std::string& feature, const std::string& origin,
                    const std::optional<std::string>& bundleID, const std::string& buildMode);
// The same for this bundle's identifier and build mode.
std::string service(const std::string& feature, const std::string& origin);

// The account attribute of every item of ours.
inline constexpr const char* kAccount = "connection";

enum class Status { success, itemNotFound, failure };

// One item call each, made under lock(). interactive false: a locked collection is a failure and
// never a prompt; true: the desktop may ask the user to unlock it. A failure is logged with the
// error's domain and code.
Status read(const std::string& service, bool interactive, std::string& secret);
// Replaces the secret of the existing item; itemNotFound when there is none.
Status update(const std::string& service, bool interactive, const std::string& secret);
// Adds the item to the default collection.
Status add(const std::string& service, bool interactive, const std::string& secret);
// Deletes the item; itemNotFound when there is none.
Status remove(const std::string& service, bool interactive);

}  // namespace qlcore::NativeKeychain
