#pragma once
// Saved exact studies: a workbook card that keeps the semantic root of a
// richer Research panel (a positional profile selection or an ordinary
// saved question) with its study controls, the immutable definition it
// names and a frozen proof of its population. The card never keeps a
// certificate, sample, source revision or generation: each run rebuilds
// the root through the panels' normal admission on a fresh snapshot, and
// the answer carries a server-owned proof that `assert_publication`
// re-checks on the live database under the locks before it may leave.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::report_service {
class ReportService;
}
namespace qm::research_workbooks {
class Cards;
}

namespace qm::saved_exact_studies {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view KIND = "saved_exact_study";
inline constexpr std::string_view PROOF = "_exact_study_publication";
inline constexpr std::array<std::string_view, 5> PANELS = {"actions", "holdings", "after", "outcomes", "sizes"};
inline constexpr std::array<std::string_view, 9> VIEW_CONTROLS = {
    "bucket",       "row_axis",         "dimension",        "group_limit",       "group_offset",
    "group_search", "matrix_selection", "sizing_dimension", "analysis_selection"};
inline constexpr std::array<std::string_view, 21> CONTROLS = {
    "bucket",           "row_axis",           "dimension",        "group_limit",       "group_offset",
    "group_search",     "matrix_selection",   "sizing_dimension", "analysis_selection", "round",
    "facing",           "decision",           "opponent",         "population",         "prior_line",
    "constraints",      "holding_group",      "opponent_basis",   "holding_predicate",  "holding_classifier",
    "numeric_constraints"};
inline constexpr std::array<std::string_view, 6> PROFILE_FIELDS = {"schema_version", "statistic", "population",
                                                                   "filters",        "dimension", "bucket"};
// The report facade of the dry admission at hydration.
inline constexpr const char* VALIDATION_SOURCE = "saved-exact-validation";

// The table-line explorer ranks above Saved Research, so it hands in the
// checks and panels a table-line study uses, once per program
// (`line_explorer_studies::register_studies`); until then table-line
// recipes are refused as not available.
struct TableLines {
    std::function<json(const json& body)> request;  // the request check
    std::function<void(const json& context)> check_context;
    std::function<void(const json& action, bool sizes)> check_action;
    std::function<void(const json& list, const char* refusal)> canonical_depths;
    // The node report (a selection pages its hands) and the selected-node
    // details panel, on the facade's snapshot.
    std::function<json(const report_service::ReportService& service, const json& body)> report;
    std::function<json(const report_service::ReportService& service, const json& body)> details;
};
void install_table_lines(TableLines lines);

// The line tendencies rank above Saved Research as well; they hand in the
// version-2 question check, report, bookmark resolution and publication
// check once per program (`line_tendency_studies::register_studies`); until
// then line-tendency recipes are refused as not available.
struct LineTendencies {
    // The version-2 question check: the question's canonical filters.
    std::function<json(const json& body)> request;
    // The canonical component cutoff of a variant.
    std::function<json(const json& value, const std::string& variant)> cutoff;
    // The running version-2 definition pin.
    std::function<std::string()> definition_hash;
    // A bookmark canonical for its saved question, else AnalyticsError.
    std::function<json(const json& bookmark, const json& question)> normalize_focus;
    // The version-2 report on the facade's snapshot.
    std::function<ordered_json(const report_service::ReportService& service, const json& body)> report;
    // (the request moved to the bookmarked line's page, that page, the
    // resolution).
    std::function<std::tuple<json, json, json>(const report_service::ReportService& service, const json& question,
                                               const json& bookmark)>
        resolve;
    std::function<json(const json& bookmark, const json& question, const json& resolution, const json& report)>
        validate_resolution;
    // The version-2 publication check of one nested report.
    std::function<void(core::Connection& db, const json& result)> assert_publication;
};
void install_line_tendencies(LineTendencies tendencies);

// The stored card of a draft exact-study card, checked against the current
// database through `cards` (its connection, check and ordinary hydration).
json hydrate(research_workbooks::Cards& cards, const json& card, bool opponent_current = false);
// Checks a stored card without consulting the current database.
void validate_card(research_workbooks::Cards& cards, const json& card);
// The draft of a stored card: no authority, no proofs, the ordinary root
// card in its draft form.
json draft(const json& card);
json question_value(const json& card);
// {key, label, study_kind, population {kind, name, member_count}, question_hash}.
json summary(const json& card);

// "saved-exact-v1:" and the hash of the generations a run relies on (the
// depth components too when the stored recipe uses event depth; a null
// recipe leaves them out).
std::string execution_generation(core::Connection& db, const json& recipe);

// The study report (or sample page with `hands`) of a stored card on the
// facade's snapshot, with its execution proof. `body` is the study run
// request (`expected_source_revision`, `expected_generation`, `selection`).
ordered_json execute(const report_service::ReportService& service, const json& card, const json& body,
                     bool hands = false);

// Raises when the answer may no longer be published: every authority the
// run relied on is read again on `db` (the live writer, under the locks).
void assert_publication(core::Connection& db, const ordered_json& result);

// A copy without any object member whose name begins with "_", at every
// depth.
ordered_json without_private(const ordered_json& value);

}  // namespace qm::saved_exact_studies
