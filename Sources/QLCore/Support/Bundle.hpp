// The application bundle: the folder laid out like an application bundle (bin/, lib/, Resources/,
// Frameworks/, Info.json) that the running executable belongs to.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlcore::bundle {

// The bundle folder: the parent of the folder holding the executable (its bin/ folder), found from
// /proc/self/exe; or the folder set with setRoot().
std::string root();
// Points root() and info() at another folder (tests use a temporary bundle); nullopt restores the
// executable's own bundle.
void setRoot(std::optional<std::string> folder);

// Info.json, the typed replacement of the property list: its top-level object, read once per root;
// an empty object when the file is missing or is not a JSON object.
nlohmann::json info();
// A text member of info(), or nothing when it is missing or not text.
std::optional<std::string> infoString(const std::string& key);
// Whether info() has the key at all, whatever its value.
bool infoHas(const std::string& key);

// root()/Resources/name.
std::string resource(const std::string& name);

}  // namespace qlcore::bundle
