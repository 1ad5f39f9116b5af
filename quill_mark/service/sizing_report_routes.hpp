#pragma once
// POST "/api/players/sizing-tells", "/api/players/sizing-responses" and
// their "/hands" pages on the snapshot road: the request is checked before
// a reader is reserved, the report runs on the snapshot and is published
// only at the read revision it was answered at, after its kind's check.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::sizing_report_routes {

bool is_sizing_path(std::string_view path);

// Each route's own request check, then the database context.
void admit_tells(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body);
void admit_tell_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                      const nlohmann::json& body);
void admit_responses(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                     const nlohmann::json& body);
void admit_response_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                          const nlohmann::json& body);

server::ApiReply report(server::RouteCall& call);

// The publication check of a sizing tells or sizing responses result; other
// kinds pass.
void assert_publication(core::Connection& db, const nlohmann::ordered_json& result);

}  // namespace qm::sizing_report_routes
