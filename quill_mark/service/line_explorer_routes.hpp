#pragma once
// The two line-explorer POST reads on the snapshot road: admission of the
// closed request before a reader is reserved, then the report on the
// snapshot's connection. Publication re-checks live in the snapshot road.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::line_explorer_routes {

// The request's own admission, then the database context of the admitted
// controls (400 or 409), under the road's admission locks.
void admit(server::RouteApplication& app, const std::string& dataset, store::Store& store,
           const nlohmann::json& body);
void admit_details(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                   const nlohmann::json& body);

server::ApiReply explore(server::RouteCall& call);
server::ApiReply details(server::RouteCall& call);

}  // namespace qm::line_explorer_routes
