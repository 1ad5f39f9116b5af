#pragma once
// "/api/statistics/hud-breakdown" and its "/hands" page (GET or POST) on the
// snapshot road: the request is admitted before a reader is reserved, held
// to the database and HUD context of the active store, then answered on
// the report snapshot.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::hud_breakdown_routes {

inline constexpr std::string_view SUMMARY_PATH = "/api/statistics/hud-breakdown";
inline constexpr std::string_view HANDS_PATH = "/api/statistics/hud-breakdown/hands";

bool is_breakdown_path(std::string_view path);

// The snapshot admissions of the two paths, before a reader is reserved.
void admit_summary(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                   const nlohmann::json& params);
void admit_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& params);

// The breakdown or its history page on the call's report snapshot.
server::ApiReply report(server::RouteCall& call);

}  // namespace qm::hud_breakdown_routes
