#pragma once
// The raw sections of a holding x recorded-action matrix over one admitted
// Research population, of two populations on shared axes, and one
// population's sample metadata. Each call is one read-only statement built
// on the view's own stage chain: nothing is written and nothing is kept, so
// totals describe the whole population while cells and cash-flow groups
// describe only what the presentation limits leave visible. Admission of the
// population (definition, filters, pins, identities) is the caller's.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::matrix_aggregation {

using json = nlohmann::json;
using Row = std::map<std::string, core::SqlValue>;

inline constexpr int64_t MAX_ROWS = 60;
inline constexpr int64_t MAX_ACTIONS = 12;
inline constexpr int64_t MAX_CASHFLOW_GROUPS = 300;

// What the aggregation reads through. The research engine implements it:
// this group ranks below the engine, so it cannot name it.
class Engine {
public:
    virtual ~Engine() = default;
    // One statement on the engine's snapshot: the check before it and before
    // each row, every row as a map from column name to value.
    virtual std::vector<Row> rows(std::string_view sql, const std::vector<core::SqlValue>& args) = 0;
    virtual void check() = 0;
    // The select list of the eight big-blind aggregates over the grouped
    // rows' `remaining_net` and `cashflow_big_blind`.
    virtual std::string big_blind_aggregates() const = 0;
};

// A prepared Research view: its stage chain (ending with the stage
// `research`, no final SELECT), its binds in text order, and the members
// read here: `row_axis` (aggregate_matrix), `filters`, `identities`,
// `reviewed_ownership` and `retrospective` (aggregate_comparison; a view
// carrying a retrospective envelope is refused there).
struct View {
    const std::string& sql;
    const std::vector<core::SqlValue>& args;
    const json& members;
};

// The columns of a view's `research` stage that the matrix and the
// comparison read when no row axis is asked for: a caller that keeps the
// population for them keeps these.
std::string population_columns();

// The sections totals, inconsistent, columns, rows, cells, cashflow and,
// when `grouped`, participation, each a list of items. `limits` must be an
// object with exactly the three limits; `axes` (null for none) an object
// with exactly `actions` (at most 12 labels) and `rows` (at most 60
// {holding, holding_state}), which then replace the chosen columns and rows.
json aggregate_matrix(Engine& engine, const View& view, const json& limits, const json& grouped,
                      const json& axes = nullptr);

// Two populations (`views` with exactly `left` and `right`) laid on shared
// axes: axis_actions, axis_rows, axis_totals, overlap, and per side
// (`sides.left`, `sides.right`) the matrix sections plus participation and
// population. Both sides may name the same view, which is then evaluated
// once.
json aggregate_comparison(Engine& engine, const std::map<std::string, View>& views, const json& limits);

// One population's counts and participation without the matrix.
json aggregate_side_summary(Engine& engine, const View& view);

}  // namespace qm::matrix_aggregation
