#pragma once
// The stored draw-outcome columns against the engine's own expressions.

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "support/stored_rows_check.hpp"

namespace qm::testing {

inline const std::string OUTCOME_FLAG_ROWS =
    "SELECT hand_row_id, player, draw_outcome_participated, draw_outcome_saw_first, draw_outcome_terminal_known, "
    "draw_outcome_went, draw_outcome_wtsd_opportunity FROM outcome_flags";

// Player-hands whose stored columns differ from the engine's expressions
// over the plain scope of all players, counted both ways.
inline int64_t outcome_flag_differences(core::Connection& db) {
    scope_compiler::ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "player"};
    options.derived = std::set<std::string>(std::begin(outcome_flags::FIELDS), std::end(outcome_flags::FIELDS));
    const auto scope = scope_compiler::compile_scope(nlohmann::json{{"hero_only", false}}, options);
    const std::string plain =
        "SELECT * FROM (" + scope.sql +
        " SELECT hand_row_id, player, draw_outcome_participated, draw_outcome_saw_first, draw_outcome_terminal_known, "
        "draw_outcome_went, draw_outcome_wtsd_opportunity FROM eligible)";
    return differences_both_ways(db, OUTCOME_FLAG_ROWS, plain, scope.values);
}

}  // namespace qm::testing
