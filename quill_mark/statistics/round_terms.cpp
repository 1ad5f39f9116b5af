/*
 * Rewrites correlated SQL subqueries over earlier opening-round decisions into reads of
 * precomputed columns. relation_sql writes a window query with one column per pairing of term and
 * round test, and over_terms scans a column's text from left to right, swapping recognised
 * subqueries for those columns and pointing the rest at the relation. Both draw on the same two
 * tables and name columns through one function, so an entry added there reaches the query and the
 * matcher together. Recognition is by text, so a differently spelled subquery keeps its form and
 * only changes its source.
 */
#include "quill_mark/statistics/round_terms.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace qm::round_terms {

namespace {

// The opening-round tests the providers write, each named by a letter.
struct Round {
    const char* name;
    std::string (*test)(const std::string& alias);
};
const Round ROUNDS[] = {
    {"p", [](const std::string& a) { return a + ".phase=0"; }},
    {"b", [](const std::string& a) { return a + ".betting_round=0"; }},
    {"c", [](const std::string& a) { return "COALESCE(" + a + ".phase," + a + ".betting_round)=0"; }},
};

// A term over the opening-round rows A recorded before row X of its hand:
// EXISTS or COUNT(*) of those rows, of X's player only or of anyone, of
// some kinds only and of a positive amount only.
struct Term {
    const char* name;
    bool count;
    bool own;
    const char* kinds;
    bool positive;
};
const Term TERMS[] = {
    {"own", false, true, "('fold','check','call','bet','raise')", false},
    {"own_any", false, true, nullptr, false},
    {"paid", false, false, "('call','bet','raise')", true},
    {"aggressions", true, false, "('bet','raise')", true},
};

std::string column(const Term& term, const Round& round) {
    return std::string("t_") + term.name + "_" + round.name;
}

// The row's own conditions of a term: the round, then kinds and amount.
std::string row_conditions(const Term& term, const Round& round, const std::string& a) {
    std::string out = round.test(a);
    if (term.kinds != nullptr) out += " AND " + a + ".kind IN " + term.kinds;
    if (term.positive) out += " AND " + a + ".amount>0";
    return out;
}

std::vector<std::string> conjuncts_of(const Term& term, const Round& round, const std::string& a,
                                      const std::string& x) {
    std::vector<std::string> out = {a + ".hand_row_id=" + x + ".hand_row_id", round.test(a),
                                    a + ".event_index<" + x + ".event_index"};
    if (term.own) out.push_back(a + ".player=" + x + ".player");
    if (term.kinds != nullptr) out.push_back(a + ".kind IN " + term.kinds);
    if (term.positive) out.push_back(a + ".amount>0");
    // Sorted, as over_terms sorts what it parsed, so the order in which a provider wrote its
    // conditions does not matter; their spelling and spacing still do.
    std::sort(out.begin(), out.end());
    return out;
}

// The index of the parenthesis closing the one at `open`; quoted text is
// skipped. npos when unbalanced.
std::size_t closing(std::string_view sql, std::size_t open) {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < sql.size(); ++i) {
        const char c = sql[i];
        // A doubled quote inside a literal flips the flag twice, so an escaped apostrophe leaves
        // it as it was.
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// The conjuncts of a WHERE text at its own depth.
std::vector<std::string> conjuncts(std::string_view where) {
    std::vector<std::string> out;
    int depth = 0;
    bool quoted = false;
    std::size_t from = 0;
    constexpr std::string_view AND = " AND ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        const char c = where[i];
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth == 0 && where.substr(i, AND.size()) == AND) {
            out.emplace_back(where.substr(from, i - from));
            from = i + AND.size();
            // The loop's own increment then lands on the first character after the separator.
            i = from - 1;
        }
    }
    out.emplace_back(where.substr(from));
    return out;
}

std::string identifier_at(std::string_view sql, std::size_t at) {
    std::size_t end = at;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
    return std::string(sql.substr(at, end - at));
}

// The alias X of the conjunct `a.hand_row_id=X.hand_row_id`, when there is one.
std::string hand_of(const std::vector<std::string>& where, const std::string& a) {
    const std::string head = a + ".hand_row_id=";
    for (const auto& conjunct : where) {
        if (!conjunct.starts_with(head)) continue;
        const std::string x = identifier_at(conjunct, head.size());
        // The whole conjunct must match, so `a.hand_row_id=x.hand_row_id+1` names no alias.
        if (!x.empty() && conjunct == head + x + ".hand_row_id") return x;
    }
    return {};
}

// The round test must stand as a conjunct of its own; inside an OR it would not confine the rows.
bool in_one_round(const std::vector<std::string>& where, const std::string& a) {
    return std::any_of(std::begin(ROUNDS), std::end(ROUNDS), [&](const Round& round) {
        return std::find(where.begin(), where.end(), round.test(a)) != where.end();
    });
}

}  // namespace

std::string relation_sql() {
    std::string columns;
    for (const Round& round : ROUNDS) {
        for (const Term& term : TERMS) {
            // The round is tested again inside the count because the relation holds rows that pass
            // either clock: one with phase 0 and betting_round 1 counts for `p` but not for `b`.
            // Over the first row's empty frame COUNT gives 0, as the replaced EXISTS or COUNT(*)
            // would.
            columns += ",COUNT(CASE WHEN " + row_conditions(term, round, "d") + " THEN 1 END) OVER " +
                       (term.own ? "own_before" : "hand_before") + (term.count ? "" : ">0") + " AS " +
                       column(term, round);
        }
    }
    // Event indexes are unique in a hand, so the rows before a row are those
    // of a smaller index.
    return "SELECT d.*" + columns +
           " FROM decision_facts d WHERE d.hand_row_id IN (SELECT value FROM json_each(?)) AND (d.phase=0 OR "
           "d.betting_round=0) WINDOW hand_before AS (PARTITION BY d.hand_row_id ORDER BY d.event_index ROWS "
           "BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), own_before AS (PARTITION BY d.hand_row_id,d.player ORDER "
           "BY d.event_index ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)";
}

std::optional<std::string> over_terms(std::string_view sql) {
    constexpr std::string_view TABLE = "decision_facts ";
    constexpr std::string_view EXISTS_HEAD = "EXISTS (SELECT 1 FROM ";
    constexpr std::string_view COUNT_HEAD = "(SELECT COUNT(*) FROM ";
    // Aliases of rows the relation stands for; `p` is the participant row,
    // of a hand of the statement.
    std::set<std::string> rows = {"p"};
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = sql.find(TABLE); found != std::string_view::npos; found = sql.find(TABLE, at)) {
        const bool count = found >= COUNT_HEAD.size() &&
                           sql.substr(found - COUNT_HEAD.size(), COUNT_HEAD.size()) == COUNT_HEAD;
        const bool exists = found >= EXISTS_HEAD.size() &&
                            sql.substr(found - EXISTS_HEAD.size(), EXISTS_HEAD.size()) == EXISTS_HEAD;
        // A read in any other shape, such as a join, gives up on the whole text, since the
        // relation lacks later rounds.
        if (!count && !exists) return std::nullopt;
        const std::size_t head = found - (count ? COUNT_HEAD.size() : EXISTS_HEAD.size());
        // An EXISTS is replaced from its keyword on, so a NOT before it stays and negates the
        // column; the parenthesis to balance lies seven characters further.
        const std::size_t open = count ? head : head + std::string_view("EXISTS ").size();
        const std::size_t close = closing(sql, open);
        const std::string a = identifier_at(sql, found + TABLE.size());
        constexpr std::string_view WHERE = " WHERE ";
        const std::size_t where_at = found + TABLE.size() + a.size();
        if (close == std::string_view::npos || a.empty() || sql.substr(where_at, WHERE.size()) != WHERE) {
            return std::nullopt;
        }
        const std::string_view where = sql.substr(where_at + WHERE.size(), close - where_at - WHERE.size());
        const std::vector<std::string> terms = conjuncts(where);
        const std::string x = hand_of(terms, a);
        // A missing hand link leaves x empty, which is never among the known rows, so it is
        // refused here too.
        if (!rows.contains(x) || !in_one_round(terms, a)) return std::nullopt;
        // Registered before the scan moves on into this subquery's WHERE, where nested subqueries
        // may refer to `a`.
        rows.insert(a);
        std::optional<std::string> replaced;
        // The participant row has no term columns, so a subquery tied to `p` only changes its
        // source.
        if (x != "p" && where.find("SELECT") == std::string_view::npos) {
            std::vector<std::string> sorted = terms;
            std::sort(sorted.begin(), sorted.end());
            for (const Term& term : TERMS) {
                if (term.count != count) continue;
                for (const Round& round : ROUNDS) {
                    // For example `EXISTS (SELECT 1 FROM decision_facts v WHERE
                    // v.hand_row_id=d.hand_row_id AND v.phase=0 AND v.event_index<d.event_index
                    // AND v.kind IN ('call','bet','raise') AND v.amount>0)`, with `d` already
                    // known, becomes `(d.t_paid_p)`.
                    if (sorted == conjuncts_of(term, round, a, x)) replaced = "(" + x + "." + column(term, round) + ")";
                }
            }
        }
        if (replaced) {
            out += sql.substr(at, head - at);
            out += *replaced;
            at = close + 1;
        } else {
            out += sql.substr(at, found - at);
            out += RELATION;
            out += ' ';
            // Resuming just past the table name, not past the closing parenthesis, lets the next
            // search find subqueries nested in this one.
            at = found + TABLE.size();
        }
    }
    // A text that never reads the table comes back unchanged.
    out += sql.substr(at);
    return out;
}

}  // namespace qm::round_terms
