#pragma once
// The positional allocation shared by the statistic breakdown, profile
// research and the HUD breakdown: every evaluated opportunity of a member
// list, located at its certified opportunity event, with the actor's
// recorded position and the position of the live bettor or raiser faced
// there. Callers append CTEs to the relation `profile_context` and read its
// columns by name, in the order of COLUMNS; that order is a contract.

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::positional_allocation {

// The columns of `profile_context`, in order.
inline constexpr std::array<std::string_view, 14> COLUMNS = {
    "hand_row_id", "player",        "room",          "timestamp",           "hit",
    "event_index", "kind",          "replay_round",  "replay_amount",       "replay_draw_count",
    "replay_source_order", "profile_position", "profile_opponent", "anchor_state"};

// The evaluation chain over exact {room, player} members: an unterminated
// WITH text ending in the relations `eligible`, `source` and `evaluated`,
// whose `evaluated` rows carry hand_row_id, player, room, timestamp,
// position, opportunity and hit (and event_index for a decision source).
// The report path passes AliasReports::evaluated; the HUD passes its own
// compiler.
using EvaluationChain = std::function<scope_compiler::CompiledScope(
    const nlohmann::json& members, const nlohmann::json& definition, const query_filters::QueryFilters& filters)>;

struct Source {
    core::Connection& db;
    EvaluationChain evaluated;
};

// True when the definition's opportunities have a certified event: every
// decision statistic, and a participant statistic whose anchor authoring is
// supported. Without it the opponent axis is "not_applicable" throughout.
bool certified(const nlohmann::json& definition);

// The unterminated WITH chain ending in `profile_anchors` and
// `profile_context`, and its bind values in text order. The definition's
// captured opponent groups must already be admitted on `source.db`.
scope_compiler::CompiledScope query(const Source& source, const nlohmann::json& definition,
                                    const query_filters::QueryFilters& filters, const nlohmann::json& members);

// SQL truth that a text column holds one of the 68 position labels.
std::string label_sql(std::string_view column);

}  // namespace qm::positional_allocation
