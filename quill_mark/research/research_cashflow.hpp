#pragma once
// Remaining cashflow of research decisions: the player's final recorded
// stack (recorded starting stack plus the hand's net) minus the recorded
// stack before the decision, in source units; its aggregates per group in
// source units and in big blinds; and the validation and shape of the
// cashflow packet. Amounts are never pooled across players, games,
// currencies or unit scales, and an aggregate that is not exact or does not
// reconcile rejects the whole answer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::research_cashflow {

using Check = std::function<void()>;

inline constexpr std::array<std::string_view, 10> GROUP_FIELDS = {
    "room", "player", "family", "variant", "ruleset_id", "betting", "game_kind", "tournament_id", "currency",
    "unit_scale"};
inline constexpr int64_t MAX_GROUPS = 300;
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr std::array<std::string_view, 4> BB_COUNTS = {
    "bb_decision_count", "bb_known_decisions", "bb_missing_cashflow_decisions", "bb_unavailable_blind_decisions"};
inline constexpr std::array<std::string_view, 4> BB_FLOATS = {"bb_sum", "bb_average", "bb_minimum", "bb_maximum"};

inline constexpr const char* BASIS =
    "Final recorded stack minus stack before the selected decision; includes this decision and every later "
    "recorded transfer. Earlier investments are excluded. Each selected decision is a separate observation. "
    "This is historical remaining cashflow, not action EV or a causal comparison.";

// The SQL expression of a decision's remaining net: integer source units,
// or null when any input is missing or not a non-negative integer. Only the
// aliases "p" (participant facts) and "d" (decision facts) are accepted;
// ValueError otherwise.
std::string remaining_net_sql(std::string_view participant = "p", std::string_view decision = "d");

// The same value where "pc" is the participant's narrow cashflow row
// (participant_cashflow_reads), whose starting stack is already the checked
// one or null.
std::string remaining_net_from_reads_sql();

// The select list of the eight big-blind aggregates (BB_COUNTS, BB_FLOATS)
// over the columns `remaining_net` and `cashflow_big_blind` of the grouped
// rows; each decision is divided by its own big blind before aggregating.
std::string big_blind_aggregates_sql();

// What the summary reads of a prepared research view: its stage chain (text
// from "WITH " to the closing parenthesis of `research`, no final SELECT),
// its bind values, its dimension and, when the report set them, the visible
// buckets (must be an array of at most 100 texts of at most 2000
// characters; an empty array reads no rows).
struct ViewSource {
    std::string_view sql;
    const std::vector<core::SqlValue>* args = nullptr;
    std::string_view dimension;
    const nlohmann::json* visible_buckets = nullptr;
};

// The cashflow packet of the view's `research` stage: one grouped statement,
// at most MAX_GROUPS + 1 rows, formatted as read; `check` runs before the
// statement and each row. The statement is finalised on every path.
nlohmann::json cashflow_summary(core::Connection& db, const ViewSource& view, const Check& check = {});

// Validates aggregate rows (maps keyed by column: the bucket under
// `bucket`, GROUP_FIELDS, decision_count, known_decisions, net_sum,
// net_min, net_max, net_average and the eight big-blind members) and
// returns the packet. AnalyticsError for an aggregate that is not exact or
// does not reconcile; ValueError for a dimension outside the research
// dimensions.
nlohmann::json format_cashflow_groups(const std::vector<nlohmann::json>& rows, std::string_view dimension,
                                      const Check& check = {});

// Removes the eight big-blind members from `row`, validates them (against
// `decision_count` when given) and returns the big-blind summary.
// AnalyticsError when they do not reconcile or are out of range.
nlohmann::json format_big_blinds(nlohmann::json& row, std::optional<int64_t> decision_count = std::nullopt);

}  // namespace qm::research_cashflow
