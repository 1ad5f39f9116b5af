#pragma once
// Next-response reports: the certified response facet of an ordinary
// Research question. The question is admitted as Research admits any other;
// this module removes its four controls, runs the ordinary report for the
// base counts, prepares the same view to select the roots, classifies them
// (response_episodes) and pins the summary with `request_hash` and
// `episode_hash`, so that the histories page (and later the response
// branches) open against exactly the same evidence. Nothing is written.
//
// For callers above (the response branches): `prepare` gives the capsule of
// a question with its prepared view, engine, certificates and hashes; the
// certificate's `original_roots` and `digest` members and `matches` are the
// pieces a branch seeds from.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/research/research_routes.hpp"

namespace qm::report_service {
class ReportService;
}

namespace qm::response_episode_reports {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view PATH = "/api/statistics/research/response-episodes";
inline constexpr std::string_view HANDS_PATH = "/api/statistics/research/response-episodes/hands";
inline constexpr std::array<std::string_view, 4> CONTROLS = {
    "episode_definition_hash", "expected_episode_source_revision", "expected_episode_hash", "episode_selection"};
inline constexpr int64_t MAX_BYTES = 8388608;
// The base report's keys a result carries when present, in this order.
inline constexpr std::array<std::string_view, 42> OPTIONAL_CONTEXT = {
    "profile_selection", "profile_selection_receipt", "profile_original_inventory", "profile_alias",
    "research_group", "research_group_basis", "hud_manifest", "hud_context_revision", "hud_ownership_version",
    "ownership_policy_revision", "replay_anchor", "causal_wager_generation", "opponent_group_receipt",
    "opportunity_context", "context_authoring", "prior_line", "prior_line_coverage", "constraints",
    "numeric_constraints", "numeric_coverage", "opponent", "opponent_basis", "population", "holding_classifier",
    "holding_composition_conditions", "holding_group", "holding_group_hash", "matrix_selection",
    "matrix_selection_hash", "analysis_sizing_context", "spot_analysis", "projection_version", "holding_predicate",
    "holding_predicate_hash", "root_holding_context", "root_holding_coverage", "holding_predicate_inspection",
    "analysis_holding_context", "holding_condition_inspection", "analysis_depth_context", "depth_generation",
    "depth_condition_inspection"};

// The normalized episode selection {family, outcome, state, limit, offset};
// a text is read as strict JSON of at most 2000 characters.
json selection(const json& value);

struct Request {
    json question;   // the Research request without the controls
    json controls;   // the controls that were sent
    json selection;  // the normalized selection on the histories page, else null
};
// The request of the summary (`hands` false) or of the histories page.
Request request(const json& params, bool hands);

// The question, for the HTTP layer's ordinary Research admission.
json admission(const json& params, bool hands);

// The prepared, trusted state of one question for one call.
struct Capsule {
    json question;
    ordered_json base;
    research_routes::Prepared prepared;
    ordered_json episodes;
    std::vector<json> certificates;
    json lineages;  // null without connected navigation
    std::string request_hash;
    std::string episode_hash;
};

// Steps 1 to 9 of the summary on the service's admitted snapshot.
Capsule prepare(const report_service::ReportService& service, const json& params);

// Whether each non-null member of the selection equals the certificate's.
bool matches(const json& certificate, const json& selection);

// The "research_response_episodes" document; a caller that holds the
// capsule of the same question passes it.
ordered_json report(const report_service::ReportService& service, const json& params, bool hands,
                    Capsule* capsule = nullptr);

}  // namespace qm::response_episode_reports
