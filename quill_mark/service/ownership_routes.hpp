#pragma once
// The HUD ownership routes: the inventory of own accounts and reviewed
// sources, input-source resolution and the stored-hand review. Every request
// names the selected database and its epoch; a request whose database moved
// or that arrives during a restore is a conflict that keeps the draft.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::ownership_routes {

inline constexpr const char* CONTEXT_REQUIRED =
    "Ownership requests require the selected database and current database epoch";
inline constexpr const char* CONTEXT_MOVED =
    "The database changed or is being restored. Refresh ownership settings; your draft is preserved.";

// GET admission under the switch lock: the context present and current.
void admit_read(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                const nlohmann::json& params);

server::ApiReply accounts(server::RouteCall& call);
server::ApiReply sources(server::RouteCall& call);
server::ApiReply save_account(server::RouteCall& call);
server::ApiReply save_source(server::RouteCall& call);
server::ApiReply resolve_sources(server::RouteCall& call);
server::ApiReply preview(server::RouteCall& call);
server::ApiReply apply(server::RouteCall& call);

// Field rules of the writes: exactly their members and the context.
void account_fields(const nlohmann::json& body);
void source_fields(const nlohmann::json& body);
void resolve_fields(const nlohmann::json& body);
void preview_fields(const nlohmann::json& body);
void apply_fields(const nlohmann::json& body);

}  // namespace qm::ownership_routes
