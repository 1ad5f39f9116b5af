#pragma once
// "/api/statistics/player-comparison" and its "/hands" page on the snapshot
// road. A POST body is the profile-versus-group comparison, validated before
// a reader is reserved; a GET is the account-versus-group comparison (query
// values are text, so a GET never carries the profile schema). The cohort
// preview shares the road.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::player_comparison_routes {

// POST admissions: the closed request, then the database context.
void admit_report(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                  const nlohmann::json& body);
void admit_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body);

// The profile comparison report or page on the call's report snapshot.
server::ApiReply profile_comparison(server::RouteCall& call);

// The account-versus-group comparison and its page (every GET).
server::ApiReply account_group_comparison(server::RouteCall& call);

// The cohort preview of GET "/api/players/cohorts".
server::ApiReply player_cohorts(server::RouteCall& call);

// The study library, one study's detail, or a study preview.
server::ApiReply statistical_studies(server::RouteCall& call);

}  // namespace qm::player_comparison_routes
