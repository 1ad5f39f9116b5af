#pragma once
// The rule terms the first-round statistic providers share, as SQL over
// `decision_facts` rows named by alias: what came before a target row in the
// opening round, whether it is its player's first action, how many
// aggressions preceded it and whether anyone had paid. Each provider names
// its own opening round; and the provider tables become participant columns
// and fields the same way.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::decision_rules {

inline constexpr const char* ACTIONS = "('fold','check','call','bet','raise')";

struct Rules {
    // The test that row `x` lies in the opening round.
    std::string (*round)(const std::string& x);

    // Row x is an opening row of T's hand recorded before T.
    std::string before(const std::string& x, const std::string& t) const {
        return x + ".hand_row_id=" + t + ".hand_row_id AND " + round(x) + " AND " + x + ".event_index<" + t +
               ".event_index";
    }

    static std::string rows(const std::string& alias, const std::string& where) {
        return "EXISTS (SELECT 1 FROM decision_facts " + alias + " WHERE " + where + ")";
    }

    // T is its player's first opening action.
    std::string first(const std::string& t) const {
        return "NOT " + rows("prior", before("prior", t) + " AND prior.player=" + t + ".player AND prior.kind IN " +
                                          ACTIONS);
    }

    // The recorded count and the positive bets and raises before T agree on
    // n; a zero-amount raise makes them disagree and closes the opportunity.
    std::string aggressions(int n, const std::string& t) const {
        const std::string count = std::to_string(n);
        return t + ".prior_aggressor=" + count + " AND (SELECT COUNT(*) FROM decision_facts ag WHERE " +
               before("ag", t) + " AND ag.kind IN ('bet','raise') AND ag.amount>0)=" + count;
    }

    // Nobody paid before T (forced posts are no decision rows).
    std::string unopened(const std::string& t) const {
        return "NOT " + rows("paid", before("paid", t) + " AND paid.kind IN ('call','bet','raise') AND paid.amount>0");
    }
};

// The tested decision `d` belongs to the player-hand `p`.
std::string owned(const std::string& predicate);

// `[a-z][a-z0-9_]*`: an alias fit to be written into SQL.
bool internal_alias(std::string_view alias);

// `sql` with whole-word `p.` rebound to `actor` and `d.` to `event` in one pass
// (inner aliases such as `prior.` or `paid.` stay as they are).
std::string rebound(const std::string& sql, std::string_view actor, std::string_view event);

// A version-1 built-in participant percentage over the provider's columns
// `<id>_opportunity` (or the given opportunity) and `<id>`.
nlohmann::json body(const std::string& id, const std::string& name, const std::string& description,
                    nlohmann::json opportunity, nlohmann::json families);

// For every row of a provider table: `<id>_opportunity` (its opportunity)
// and `<id>` (opportunity and hit), each through `column(predicate, field)`.
template <class Row, class Column>
statistic_catalogue::Columns participant_columns(const std::vector<Row>& table, Column column) {
    statistic_catalogue::Columns out;
    for (const Row& row : table) {
        out.emplace_back(row.id + "_opportunity", column(row.opportunity, row.id + "_opportunity"));
        out.emplace_back(row.id, column(row.opportunity + " AND " + row.hit, row.id));
    }
    return out;
}

template <class Row>
std::vector<std::string> fields(const std::vector<Row>& table) {
    std::vector<std::string> out;
    for (const Row& row : table) {
        out.push_back(row.id + "_opportunity");
        out.push_back(row.id);
    }
    return out;
}

}  // namespace qm::decision_rules
