#pragma once
// The snapshot routes of the player page and of saved aliases: GET
// "/api/players", the alias metadata of GET "/api/aliases" (stamped with the
// admission read revision, which publication holds it to) and the pooled
// alias reports, whose pinned `alias_revision` becomes the alias guard that
// publication re-resolves.

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::alias_routes {

server::ApiReply players(server::RouteCall& call);
server::ApiReply alias_metadata(server::RouteCall& call);
// The pooled alias reads; the first three carry the alias guard when the
// request pins `alias_revision`.
server::ApiReply alias_report(server::RouteCall& call);
server::ApiReply alias_hands(server::RouteCall& call);
server::ApiReply alias_statistic(server::RouteCall& call);
server::ApiReply alias_sessions(server::RouteCall& call);
server::ApiReply alias_session_hands(server::RouteCall& call);

// Under the store's lock at publication: AliasScopeConflict "Alias metadata
// changed while it was read; refresh it" when the metadata's admission
// revision is no longer the store's read revision.
void check_metadata_revision(store::Store& store, const nlohmann::ordered_json& data);

}  // namespace qm::alias_routes
