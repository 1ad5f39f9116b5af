#pragma once
// GET "/api/hud" and "/api/hud/manifest": a HUD client reads the current
// tables with their manifests, admits them, and polls the values with those
// pins; every moved pin, context or line-up is a 409, never corrected.

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

#include "quill_mark/service/server_routes.hpp"

namespace qm::hud_routes {

inline constexpr const char* RESTORING =
    "A database restore is in progress. Admit the HUD configuration when it finishes.";

// Under the store's lock, in this order: the HUD context, a running
// restore, the table request (manifest pins required for values only).
void admit_values(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                  const nlohmann::json& params);
void admit_manifest(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                    const nlohmann::json& params);

inline constexpr const char* CAUSAL_MOVED =
    "Causal wager authority changed while the cards were loading. Refresh their statistics.";
// Every causal-wager generation the payload names, at any depth, must be the
// database's current one, else CAUSAL_MOVED (a HudManifestConflict); a
// malformed one is refused as the publication fences refuse it.
void check_causal_generations(core::Connection& db, const nlohmann::json& payload);

server::ApiReply values(server::RouteCall& call);
server::ApiReply manifest(server::RouteCall& call);

}  // namespace qm::hud_routes
