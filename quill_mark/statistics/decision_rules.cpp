/*
 * Supplies the out-of-line helpers of the rule terms: the tie to a player-hand, the alias check,
 * the alias rewrite and the JSON body of a percentage.
 */
#include "quill_mark/statistics/decision_rules.hpp"

#include <regex>

#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::decision_rules {

using nlohmann::json;

// The predicate is appended bare, so one with a top-level OR must bring its own parentheses.
std::string owned(const std::string& predicate) {
    return "d.hand_row_id=p.hand_row_id AND d.player=p.player AND " + predicate;
}

bool internal_alias(std::string_view alias) {
    // regex_match tests the whole text, so an empty alias or one with a trailing space is refused.
    static const std::regex pattern("[a-z][a-z0-9_]*");
    return std::regex_match(alias.begin(), alias.end(), pattern);
}

std::string rebound(const std::string& sql, std::string_view actor, std::string_view event) {
    return sql_rewrite::rebind_aliases(sql, actor, event);
}

// The id does double duty: it names the statistic and, through the hit condition, the provider
// column.
json body(const std::string& id, const std::string& name, const std::string& description, json opportunity,
          json families) {
    json groups = json::array();
    for (auto field : statistic_predicates::DEFAULT_GROUPS) groups.push_back(field);
    return {{"id", id},
            {"name", name},
            {"description", description},
            {"source", "participant"},
            {"opportunity", std::move(opportunity)},
            {"hit", statistic_predicates::condition(id)},
            {"unit", "percent"},
            {"version", 1},
            {"builtin", true},
            {"families", std::move(families)},
            {"group_by", std::move(groups)}};
}

}  // namespace qm::decision_rules
