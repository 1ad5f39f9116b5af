#pragma once
// The watched-folder routes: POST "/api/watch" (the three request shapes
// and their context), and the table routes whose rows carry their capture
// state.

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::watch_routes {

inline constexpr const char* SHAPE =
    "Provide the complete watched-folder choices and revisions, or the separate Pause request";

// Field rules before any lock.
void watch_fields(const nlohmann::json& body);
server::ApiReply watch(server::RouteCall& call);
server::ApiReply tables(server::RouteCall& call);
server::ApiReply table_lookup(server::RouteCall& call);

}  // namespace qm::watch_routes
