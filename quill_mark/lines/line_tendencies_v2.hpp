#pragma once
// The newer line tendencies report: one explicit selected round, a grouping
// that may pool earlier lines by projecting the prior line onto that round,
// and a source Merkle commitment per line. It runs the engine of
// `line_tendencies` inside one report snapshot with bounded typed-source
// batches; this module adds the question, the grouping projection, the
// source leaf, the definition that pins all of it, and its publication
// check.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/lines/line_tendencies.hpp"

namespace qm::line_tendencies_v2 {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 2> GROUPINGS = {"round_line", "full_line"};
inline constexpr std::array<std::string_view, 9> LEAF_FIELDS = {
    "actor", "classification", "event_index", "full_prefix_hash", "hand_id", "line_id", "round", "source_digest",
    "source_order"};

// The 17-member question; the same filter map as the first report.
json request(const json& body, bool hands);
json admission(const json& body, bool hands);

// The grouped prior line of a decision from its full prior line.
json project_prefix(const json& full_prefix, std::string_view grouping, int64_t round, const json& current,
                    const json& table_context);

// The source leaf of one admitted decision.
json source_leaf(const line_tendencies::CandidateRow& row, const std::string& line_id,
                 const std::string& classification, const json& full_prefix);

const json& contract();
const std::string& definition_hash();
// AliasScopeConflict "Version 2 line decision, wager or holding evidence
// changed; refresh the exact question" unless the result is a current
// version-2 line tendencies result.
void assert_publication(core::Connection& db, const json& result);

// The report; `hooks` are for callers inside the process that observe one
// summary pass (never with the hands route or a selection).
ordered_json report(const report_service::ReportService& service, const json& body, bool hands,
                    const line_tendencies::Hooks& hooks = {});

}  // namespace qm::line_tendencies_v2
