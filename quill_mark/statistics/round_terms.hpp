#pragma once
// The first-round terms the derived participant columns share (whether a
// decision's player acted before it in the round, how many positive bets
// and raises and whether any positive payment preceded it), computed once
// per decision row of a set of hands by window functions instead of one
// correlated subquery per column and row. An import's counting statement
// reads them: the 32 derived columns repeat these few subqueries hundreds
// of times a hand.

#include <optional>
#include <string>
#include <string_view>

namespace qm::round_terms {

// The relation's name in a statement.
inline constexpr std::string_view RELATION = "first_round";

// The body of the relation: every decision row of the hands whose ids the
// one parameter lists as a JSON array that lies in any opening round
// (phase 0, betting round 0), with its terms as columns.
std::string relation_sql();

// A derived column's text with every subquery over `decision_facts` read
// from the relation instead and each term subquery replaced by its column.
// None when some subquery is not confined to one opening round of a hand
// the text already reads (the relation could not stand for it); the caller
// keeps the text as it is.
std::optional<std::string> over_terms(std::string_view sql);

}  // namespace qm::round_terms
