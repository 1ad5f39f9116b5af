#pragma once
// POST "/api/players/line-tendencies" and its "/hands" page on the snapshot
// road: the closed question is admitted before a reader is reserved, the
// report runs on the snapshot, and its result is published only at the read
// revision it was answered at, after its own kind's publication check.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::line_tendency_routes {

inline constexpr std::string_view PATH = "/api/players/line-tendencies";
inline constexpr std::string_view HANDS_PATH = "/api/players/line-tendencies/hands";

bool is_tendency_path(std::string_view path);

void admit(server::RouteApplication& app, const std::string& dataset, store::Store& store,
           const nlohmann::json& body);
void admit_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body);

server::ApiReply report(server::RouteCall& call);

// The publication check of a "line_tendencies" result: the newer module's
// for a schema_version of the integer 2, the first one's otherwise.
void assert_publication(core::Connection& db, const nlohmann::ordered_json& result);

}  // namespace qm::line_tendency_routes
