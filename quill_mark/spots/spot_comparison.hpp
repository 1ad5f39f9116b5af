#pragma once
// What the spot comparison fixes below the research engine: its conflict
// kind, bounds, the sentences every answer carries and the cell pin's
// intersections. The admission and the matrix run in the research layer,
// which prepares the population.

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"

namespace qm::spot_comparison {

using json = nlohmann::json;

// A pin of the comparison (group source, statistic body, database) moved
// between the request and its answer: answered 409.
class SpotComparisonConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

inline constexpr int64_t MAX_ROWS = 60;
inline constexpr int64_t MAX_ACTIONS = 12;
inline constexpr int64_t MAX_CASHFLOW_GROUPS = 300;
inline constexpr int64_t MAX_SAFE = 9007199254740991;
inline constexpr int64_t DEFAULT_ROWS = 24;
inline constexpr int64_t DEFAULT_ACTIONS = 8;
inline constexpr int64_t DEFAULT_CASHFLOW_GROUPS = 100;

inline constexpr std::array<std::string_view, 7> BOUNDARIES = {
    "One exact opportunity population is partitioned by recorded action and holding known before that source "
    "decision. Cell counts do not independently recalculate the statistic.",
    "Unknown, partial and unavailable holdings are separate observations; later shows and replacements never "
    "supply earlier cards. Known holdings can be selection-biased.",
    "Recorded actions are observations, not strategically equivalent alternatives, optimal actions or leak "
    "judgments.",
    "Continuation cashflow includes the selected action and all later recorded transfers, excludes earlier "
    "investments, and is not EV or a causal action comparison.",
    "Money groups retain room, player, game, currency and source unit scale; they must not be pooled across "
    "identities or units.",
    "Limits cap presentation only. Row/action totals retain the full population; omitted counts and incomplete "
    "coverage are explicit. Exact drilldowns require this definition, generation, filters and intersection.",
    "This first comparison contract is historical only. HUD populations require separate explicit admission and "
    "are refused here.",
};
inline constexpr std::string_view GROUP_BOUNDARY =
    "Raw opportunities are pooled across the frozen group accounts. Histories are deduplicated; selected accounts "
    "can share histories or face one another. Counts are not independent samples or person/HUD identity "
    "authority.";

// The three presentation limits of a request ({row_limit, action_limit,
// cashflow_limit}), defaults where absent; digit texts are integers.
// AnalyticsError "<label> must be an integer between <min> and <max>".
json limits(const json& params);

// The cell's Research intersections: the view's admitted constraints keyed
// by dimension, with "action" and "holding" set to the cell's, replacing
// constraints of those dimensions.
json cell_constraints(const json& constraints, const json& action, const json& holding);

// The `membership_hash` of a saved group: the canonical hash of
// {"members": [{room, player}, ...]} sorted by room, then player.
std::string membership_hash(const json& members);

}  // namespace qm::spot_comparison
