#pragma once
// Study situation selectors: the closed, bounded JSON record that restricts
// report filters to player-hands in which the selected player recorded a
// kind of decision (draws, betting actions, a draw then a bet, a bet after an
// opponent's draw, ordered sequences of own decisions), combined by "all",
// "any" and one root exclusion. `parse_situation` validates and
// canonicalises; `compile_situation` turns a selector into one SQL predicate
// over a participant row, answered by the decision_facts indexes, with every
// value bound.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::study_filters {

inline constexpr size_t MAX_SITUATION_JSON_BYTES = 2048;  // atom or sequence root
inline constexpr size_t MAX_GROUP_JSON_BYTES = 8192;      // group or difference root
inline constexpr int MAX_GROUP_DEPTH = 4;
inline constexpr int MAX_GROUP_NODES = 31;
inline constexpr int MAX_GROUP_LEAVES = 16;
inline constexpr int MAX_SEQUENCE_STEPS = 6;
inline constexpr int MAX_TREE_SEQUENCE_STEPS = 32;
inline constexpr int POSITIVE_WORK_LIMIT = 8192;

// Null, JSON text or an object; returns null or a fresh canonical selector.
// core::ValueError carries the refusal.
nlohmann::json parse_situation(const nlohmann::json& value);

// The families declared by the sequence and betting-versus-opponent-draw
// nodes of a selector (through groups and both sides of a difference).
std::set<std::string> sequence_families(const nlohmann::json& selector);

struct CompiledSituation {
    std::string sql;
    std::vector<core::SqlValue> values;
};

// How a selector is compiled. The defaults are the only production choice;
// the others exist so that the fast forms can be checked against the general
// ones.
struct CompileOptions {
    bool simplify_groups = true;    // the positive-group simplifier
    bool sequence_fast_paths = true;  // false: every sequence by suffix propagation
};

// One SQL predicate over the participant row `participant_alias` (a letter
// or underscore and at most 63 letters, digits or underscores); "1=1" for
// null. Raw or canonical input is accepted (it is parsed again).
CompiledSituation compile_situation(const nlohmann::json& selector, std::string_view participant_alias = "p",
                                    const CompileOptions& options = {});

using core::materialized_hint;

}  // namespace qm::study_filters
