#pragma once
// GET "/api/hud" and "/api/hud/manifest": a HUD client reads the current
// tables with their manifests, admits them, and polls the values with those
// pins; every moved pin, context or line-up is a 409, never corrected.

#include <nlohmann/json.hpp>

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

inline constexpr const char* CAUSAL_UNCHECKED =
    "This version of Quillmark cannot prove causal wager statistics current. Remove them from the HUD profile.";
// A payload that names a causal-wager generation anywhere is refused with
// CAUSAL_UNCHECKED (a HudManifestConflict); other payloads pass.
void check_causal_generations(const nlohmann::json& payload);

server::ApiReply values(server::RouteCall& call);
server::ApiReply manifest(server::RouteCall& call);

}  // namespace qm::hud_routes
