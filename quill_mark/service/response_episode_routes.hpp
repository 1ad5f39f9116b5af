#pragma once
// "/api/statistics/research/response-episodes" and its "/hands" page (GET
// with each control once as text, or a strict JSON POST) on the snapshot
// road: the next-response request is checked and its Research question
// held to the active database (and HUD context for a HUD scope) before a
// reader is reserved; the answer is a group source, published only at the
// read revision it was answered at.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::response_episode_routes {

bool is_episode_path(std::string_view path);

void admit_summary(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                   const nlohmann::json& params);
void admit_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& params);

// The summary or its histories on the call's report snapshot.
server::ApiReply report(server::RouteCall& call);

// Response branch research (POST only), admitted as its Research question.
void admit_branch(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                  const nlohmann::json& params);
void admit_branch_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                        const nlohmann::json& params);
server::ApiReply branch_report(server::RouteCall& call);

}  // namespace qm::response_episode_routes
