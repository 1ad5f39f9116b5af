#pragma once
// Card conditions on the holding one chosen player had just before one
// recorded event of a connected-analysis stage: the subject's decision or an
// action of the last selected faced episode. A stored before-event snapshot
// is admitted only when its own clock equals the decision's and the hand's
// digest binds it; anything else is an "unavailable" witness, never an error.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::analysis_holding_conditions {

using nlohmann::json;

inline constexpr std::size_t MAX_CONDITIONS = 12;

// The canonical stage list ({target, expression} in normal form, sorted by
// the target's compact JSON and the expression hash), or AnalyticsError.
json normalize(const json& value, bool subject_only = false);

// Whether every saved condition is present, unchanged, in `current`.
bool extends(const json& current, const json& saved);

// Whether a selection of schema 4 or 5 has a stage with holding conditions.
bool active(const json& selection);

// Every expression must name the filters' {family, variant, ruleset_id},
// else AnalyticsError "Holding expressions require the exact selected
// pure-draw game".
void validate_game(const json& conditions, const json& filters);

// A copy of a valid partition {stage_index, state}, or AnalyticsError
// "Choose one exact holding-condition partition".
json normalize_inspection(const json& value, const json& selection);

// Admits the holding part of a research request into the view (members
// `params`, `analysis_selection`, `filters`): the inspection, the game check
// before any read, `_holding_active` and `_holding_generation`.
void prepare_request(core::Connection& db, json& view);

// The receipt {schema_version, contract, projection_generation,
// selection_hash} of a prepared view.
json context(const json& view);

// {source, snapshot, source_state}: the binding of the four identity
// arguments (null when any is invalid) and the snapshot's three card
// members, present only when `raw` was recorded for exactly that event and
// source order.
json admit_context(const json& raw, const json& player, const json& event_index, const json& source_order,
                   const json& canonical_digest, std::string_view source_state = "known");

// The same from one envelope {player, event_index, source_order,
// canonical_digest, source_state, raw} (JSON text accepted).
json admit_envelope(const json& envelope);

// One materialised stage `name` (leading comma) adding `_holding_envelope`
// to every row of `source`, whose rows carry hand_row_id, player and
// event_index; `ready` is whether the research projection is installed.
std::string tree_context_sql(std::string_view source, std::string_view name, bool ready);

// Compiled programs keyed by expression hash, one per distinct expression.
using Programs = std::map<std::string, holding_predicates::CompiledPredicate>;
Programs compile_conditions(const json& conditions);

// One witness {condition, state, source, snapshot, evaluation} per
// condition, in order. Programs missing from `programs` are compiled here.
json evaluate_conditions(const json& conditions, const json& envelope, const Programs* programs = nullptr);

// "nonmatch", then "unavailable", then "indeterminate", else "match".
std::string combined(const json& witnesses);

// Conditions (JSON text or list) evaluated over one envelope column value.
json tree_witnesses(const json& conditions, const json& envelope, const Programs* programs = nullptr);

// The combined state of one condition list over envelope texts, as
// combined(tree_witnesses(list, text)) gives it, read without a JSON tree;
// the tree function and in-process callers use it. Not shared between
// threads.
class TreeReader {
public:
    explicit TreeReader(const json& conditions);
    ~TreeReader();
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;
    // No text reads as a missing envelope.
    std::string state(const std::string* envelope);
    // An envelope given as the stage filter's six columns (player,
    // event_index, source_order, canonical_digest, source_state, raw).
    std::string state(const std::vector<core::SqlValue>& columns);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

inline constexpr const char* TREE_FUNCTION = "quillmark_line_holding_conditions_v1";

// Registers TREE_FUNCTION(conditions text, envelope text) -> combined state
// on `db`, with the programs of `conditions` compiled once; a condition
// whose expression was not registered fails the call. Results are kept per
// pair of argument texts for the life of the registration.
void register_tree(core::Connection& db, const json& conditions);

// The stage's coverage receipt over the combined state of each input.
json coverage(int64_t stage, const json& conditions, const std::vector<std::string>& states);

// The lineages (JSON objects of the lineage fields) that survive one stage's
// holding conditions, in input order, and the stage's receipt; one statement
// on the caller's snapshot for all lineages and conditions, `check` before
// it and before each row. Survivors match, or, with an inspection
// {stage_index, state}, are those rejected in that state. With `witnesses`
// each survivor's `holding_witnesses` gains {stage_index, measurements}.
using analysis_size_ranges::Filtered;
Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& conditions, int64_t stage, bool witnesses = false,
                         const json& inspection = nullptr);

}  // namespace qm::analysis_holding_conditions
