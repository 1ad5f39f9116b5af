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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/statistics/replay_targets.hpp"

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

// ---- Pieces of the histories pages, shared with the response branches ----

// The replay pointer statement of `fact_target`.
core::Statement fact_statement(core::Connection& db);
// The decision's replay target from `decision_facts`; nullopt when the row
// is missing or has no integer round or amount.
std::optional<replay_targets::Target> fact_target(core::Statement& fact, int64_t hand, const std::string& player,
                                                  int64_t event_index);

// The participant statement of `attach_accounts`.
core::Statement account_statement(core::Connection& db);
// Sets `members` ({room, player, net} of each player with a participant
// row, in name order) and `net` (their exact sum, null when any net or the
// sum is not an exact safe integer, or nobody is listed) on `row`; returns
// the number of members.
std::size_t attach_accounts(core::Statement& accounts, int64_t hand, const std::set<std::string>& players,
                            json& row);

// One navigation witness of the summary's walk, with the subject it reached.
struct RootWitness {
    int64_t hand = 0;
    json player;
    json subject_event;
    json witness;
};
// The witnesses of the lineages that reach the certificates' subjects, by
// hand, then root event, then player; none when the summary has no walk.
std::vector<RootWitness> navigation_witnesses(const report_service::ReportService& service, const Capsule& capsule,
                                              const std::vector<const json*>& certificates);

// Refuses a document whose UTF-8 JSON text (non-ASCII as itself) exceeds
// MAX_BYTES: an oversized answer is refused whole, never cut.
void require_budget(const ordered_json& document, const char* refusal);

}  // namespace qm::response_episode_reports
