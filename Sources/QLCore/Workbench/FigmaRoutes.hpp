// The routes of the design-service frame import. Backend::post refuses every "/api/figma" path
// while the import is switched off, before these run; "/api/figma/recent" is refused in the GET
// table the same way. With the switch on they are the routes' bodies; tests call them directly.
#pragma once

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "QLCore/Workbench/Backend.hpp"

namespace qlcore {

struct FigmaRoutes {
    static Reply status(Backend& b, const nlohmann::json& body);
    static Reply connect(Backend& b, const nlohmann::json& body);
    static Reply disconnect(Backend& b, const nlohmann::json& body);
    // "/api/figma": one frame into the session folder, pending until adopted or discarded.
    static Reply importFrame(Backend& b, const nlohmann::json& body);
    static Reply discard(Backend& b, const nlohmann::json& body);
    static Reply adopt(Backend& b, const nlohmann::json& body);
    // {"items": the recent Figma imports, newest first}; "limit" 1-60, 12 by default.
    static Reply recent(Backend& b, const Query& query);

    static void addGet(std::unordered_map<std::string, Backend::GetRoute>& routes);
    static void addPost(std::unordered_map<std::string, Backend::PostRoute>& routes);
};

}  // namespace qlcore
