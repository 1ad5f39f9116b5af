#pragma once
// "/api/statistics/hud-breakdown" and its "/hands" page (GET or POST): the
// request is admitted before any lock, then held to the database and HUD
// context of the active store.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::hud_breakdown_routes {

inline constexpr std::string_view SUMMARY_PATH = "/api/statistics/hud-breakdown";
inline constexpr std::string_view HANDS_PATH = "/api/statistics/hud-breakdown/hands";

bool is_breakdown_path(std::string_view path);

// GET controls or a POST body, answered the same way.
server::ApiReply read(server::RouteApplication& app, const std::string& path, const nlohmann::json& params);

}  // namespace qm::hud_breakdown_routes
