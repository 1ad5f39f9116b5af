#pragma once
// The compiler of lines with earlier holdings, opening roles and retained
// prices, and the role assignment every prior-line compiler shares.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::prior_line_parts {

// The SQL of each opponent role's current value while a step's assignments
// are made. Whether a role is bound is known when compiling: every step
// naming it binds it to a non-null player, and no row binds it before that
// step. So a bound role is compared with "=" and an unbound one needs no
// test at all.
struct Bound {
    std::string b1 = "NULL";
    std::string b2 = "NULL";
    bool has1 = false;
    bool has2 = false;
};

// Assigns `role` to the SQL value `value`; the condition it needs, and
// `bound` updated so that a later assignment of the same step sees it.
inline std::string assign(std::string_view role, const std::string& value, const std::string& anchor_player,
                          Bound& bound) {
    if (role == "self") return value + "=" + anchor_player;
    const bool first = role == "opponent_1";
    std::string& own = first ? bound.b1 : bound.b2;
    bool& has_own = first ? bound.has1 : bound.has2;
    std::string condition = value + " IS NOT NULL AND " + value + "<>" + anchor_player;
    if (has_own) condition += " AND " + own + "=" + value;
    if (first ? bound.has2 : bound.has1) condition += " AND " + (first ? bound.b2 : bound.b1) + "<>" + value;
    if (!has_own) own = value;
    has_own = true;
    return condition;
}

// The scalar "(WITH ... SELECT ...)" of a clean line of schema 2, 3 or 4:
// the state, or with `witness` the JSON of the earliest fully known chain.
// Aliases are checked by the caller.
std::string compile_line(const nlohmann::json& clean, std::vector<core::SqlValue>& args, std::string_view event,
                         std::string_view hand, bool witness);

// The candidate stages of a clean line of schema 3 or 4, never in the
// counting form: the wager header under the retained basis, the anchor, the
// stream, the opening roles, the holdings and one "line_step_" stage per
// step (with its frame columns and mask). `preview` is the step whose
// selector is bypassed (-1: none), `pin` the classifier pin or null. For
// compilers that build their own frontiers.
std::vector<std::string> candidate_stages(const nlohmann::json& clean, std::vector<core::SqlValue>& args,
                                          std::string_view event, std::string_view hand, int preview,
                                          const nlohmann::json& pin);

// The hand's certified money-ledger header stage ("line_wager_header").
std::string wager_header_stage(std::string_view event, std::string_view hand);

// The earlier-holding preview of step `step_index` of a clean line of
// schema 1 to 4 under the clean classifier `pin`: a JSON array text of the
// step's possible decisions with their holdings. Checked by the caller.
std::string preview_line(const nlohmann::json& clean, std::vector<core::SqlValue>& args, std::size_t step_index,
                         const nlohmann::json& pin, std::string_view event, std::string_view hand);

}  // namespace qm::prior_line_parts
