// Small readers shared by the route files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "QLCore/Workbench/Store.hpp"

namespace qlcore::routes {

// The body's value for key, or nothing when the key is absent.
inline const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// The body's text for key; absent, null and other kinds count as missing.
inline const std::string* text(const nlohmann::json& body, const char* key) {
    const nlohmann::json* value = member(body, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Until saves land, the save target is the default output folder.
inline nlohmann::json interimSaveTarget() {
    nlohmann::json prefs = Prefs::get();
    const nlohmann::json* custom = member(prefs, "save_dir");
    return {{"mode", "project"}, {"dir", Paths::defaultOut()}, {"project", Paths::defaultOut()},
            {"note", nullptr}, {"custom", custom ? *custom : nlohmann::json(nullptr)}, {"outside_project", false}};
}

}  // namespace qlcore::routes
