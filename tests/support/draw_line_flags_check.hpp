#pragma once
// The stored post-draw line columns against the engine's own expressions.

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/draw_line_flags.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "support/stored_rows_check.hpp"

namespace qm::testing {

inline std::string draw_line_columns() {
    std::string out;
    for (const auto field : draw_line_flags::FIELDS) out += ", " + std::string(field);
    return out;
}

inline const std::string DRAW_LINE_FLAG_ROWS = "SELECT hand_row_id, event_index" + draw_line_columns() +
                                               " FROM draw_line_flags";

// Decisions whose stored columns differ from the engine's expressions over
// the plain decision relation of all players, counted both ways (a decision
// with a non-null expression and no row counts too).
inline int64_t draw_line_flag_differences(core::Connection& db) {
    scope_compiler::ScopeOptions options;
    options.projection = std::set<std::string>{"hand_row_id", "player", "family", "room", "variant", "ruleset_id",
                                               "currency", "unit_scale", "table_name", "betting", "hero", "seat",
                                               "timestamp"};
    const auto scope = scope_compiler::compile_scope(nlohmann::json{{"hero_only", false}}, options);
    const std::set<std::string> fields(std::begin(draw_line_flags::FIELDS), std::end(draw_line_flags::FIELDS));
    const std::string plain = "SELECT * FROM (" + scope.sql + ", source AS (" +
                              scope_compiler::source_sql("decision", nullptr, &fields) +
                              ") SELECT hand_row_id, event_index" + draw_line_columns() +
                              " FROM source WHERE draw_line_first_unopened IS NOT NULL)";
    return differences_both_ways(db, DRAW_LINE_FLAG_ROWS, plain, scope.values);
}

}  // namespace qm::testing
