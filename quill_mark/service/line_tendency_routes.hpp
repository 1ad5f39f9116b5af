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
inline constexpr std::string_view DETAILS_PATH = "/api/players/line-tendencies/details";
inline constexpr std::string_view DETAILS_HANDS_PATH = "/api/players/line-tendencies/details/hands";
inline constexpr std::string_view RESPONSES_PATH = "/api/players/line-tendencies/responses";
inline constexpr std::string_view RESPONSES_HANDS_PATH = "/api/players/line-tendencies/responses/hands";

// Every line tendency route: the summary, its details and its responses,
// each with its hands page.
bool is_tendency_path(std::string_view path);
// The controls that pin a route's source: the captured question of the
// details and responses, the body itself otherwise.
nlohmann::json source_controls(std::string_view path, const nlohmann::json& params);

void admit(server::RouteApplication& app, const std::string& dataset, store::Store& store,
           const nlohmann::json& body);
void admit_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body);

// The details and responses routes, report and hands alike.
void admit_details(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                   const nlohmann::json& body);
void admit_details_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                         const nlohmann::json& body);
void admit_responses(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                     const nlohmann::json& body);
void admit_responses_hands(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                           const nlohmann::json& body);

server::ApiReply report(server::RouteCall& call);
server::ApiReply details(server::RouteCall& call);
server::ApiReply responses(server::RouteCall& call);

// Whether a result's kind is one this family checks at publication.
bool publishes(const nlohmann::ordered_json& kind);
// The publication check of a result of that family: for "line_tendencies"
// the newer module's for a schema_version of the integer 2 and the first
// one's otherwise; the details' and responses' own for theirs.
void assert_publication(core::Connection& db, const nlohmann::ordered_json& result);

}  // namespace qm::line_tendency_routes
