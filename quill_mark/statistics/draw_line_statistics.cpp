/*
 * Builds the betting-line and draw-transition statistics of draw games in two halves that meet by
 * field name. decision_columns runs each builder on a new Sql object and gets an SQL expression
 * correlated to the decision row `d`; definitions produces JSON bodies whose conditions test those
 * fields. Inside Sql, small terms such as before, first and last_aggressor are nested into larger
 * ones: fold_donk contains donk, which contains unopened and funded_opponent. A change to a small
 * term therefore shifts several statistics at once, and a renamed field must be changed in both
 * halves.
 */
#include "quill_mark/statistics/draw_line_statistics.hpp"

#include <functional>

#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::draw_line_statistics {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

// Leaves out 'draw', so a player's draw earlier in the round does not use up their first betting
// decision or count as an answer to a bet.
constexpr const char* BETTING = "('fold','check','call','bet','raise')";

// Builds one column's text. Every nested row gets a fresh alias, so a test
// never shadows the row it is about; none is `d`, `e` or `p`, which
// consumers rebind by whole word.
class Sql {
public:
    using Where = std::function<std::string(const std::string&)>;

    // The alias is taken before the callback runs, so terms built inside it get other numbers. C++
    // does not fix the order in which the operands of + are evaluated, so numbers may differ
    // between builds; the code relies on their being distinct, not on their order.
    std::string exists(const Where& where) {
        const std::string x = fresh();
        return "EXISTS (SELECT 1 FROM decision_facts " + x + " WHERE " + where(x) + ")";
    }
    std::string none(const Where& where) { return "NOT " + exists(where); }

    // The amount test keeps a bet or raise recorded with a zero or null amount from counting as
    // aggression.
    static std::string aggressive(const std::string& x) {
        return x + ".kind IN ('bet','raise') AND " + x + ".amount>0";
    }
    // x is a row of a's hand before a.
    static std::string before(const std::string& x, const std::string& a) {
        return x + ".hand_row_id=" + a + ".hand_row_id AND " + x + ".event_index<" + a + ".event_index";
    }
    static std::string earlier(const std::string& x, const std::string& a) {
        return before(x, a) + " AND " + x + ".phase=" + a + ".phase";
    }
    static std::string own_earlier(const std::string& x, const std::string& a) {
        return earlier(x, a) + " AND " + x + ".player=" + a + ".player";
    }

    // The latest positive bet or raise before a in its round, or in the
    // round before; null after a checked-through round.
    std::string last_aggressor(const std::string& a, bool previous = false) {
        // MAX over no rows is NULL, and an event_index compared with NULL matches nothing, so an
        // enclosing EXISTS simply fails when there was no aggression. With `previous`, a row in
        // phase 2 looks at phase 1 alone; it does not search further back when that round was
        // checked through.
        const std::string g = fresh();
        return "(SELECT MAX(" + g + ".event_index) FROM decision_facts " + g + " WHERE " + before(g, a) + " AND " + g +
               ".phase=" + a + ".phase" + (previous ? "-1" : "") + " AND " + aggressive(g) + ")";
    }

    // a is the actor's first betting decision of the round.
    std::string first(const std::string& a) {
        return none([&](const std::string& x) { return own_earlier(x, a) + " AND " + x + ".kind IN " + BETTING; });
    }

    // The actor's draw of a's round is recorded before a.
    std::string has_draw(const std::string& a) {
        // Standing pat is a draw with count 0 and passes; a null or negative count does not.
        return exists([&](const std::string& x) {
            return own_earlier(x, a) + " AND " + x + ".kind='draw' AND " + x + ".draw_count>=0";
        });
    }

    // No post, returned bet or collection by `player` strictly between s and a.
    static std::string no_controls(const std::string& player, const std::string& s, const std::string& a) {
        // Works on the hand's stored event list, where the array key is compared with event_index
        // as a position in the same sequence. With s at 10 and a at 14 it inspects entries 11 to
        // 13. `player` is an SQL expression such as `dl1.player`, not a literal value.
        return "NOT EXISTS (SELECT 1 FROM hands source_hand, json_each(source_hand.canonical,'$.events') control "
               "WHERE source_hand.id=" + a + ".hand_row_id AND CAST(control.key AS INTEGER)>" + s +
               ".event_index AND CAST(control.key AS INTEGER)<" + a + ".event_index AND "
               "json_extract(control.value,'$.actor')=" + player +
               " AND json_extract(control.value,'$.kind') IN ('post','return','collect'))";
    }

    // Another player still in before a with chips behind; optionally a fixed
    // player, and one whose draw of a's round is recorded as pat (=0) or a
    // draw (>0).
    std::string funded_opponent(const std::string& a, const std::string& fixed = "",
                                const std::string& drew = "") {
        // Finds the opponent through one row l, their latest before a, which may lie in an earlier
        // round. The chips behind are worked out from that row: 500 before a raise of 200 leaves
        // 300 and passes, while a call of 500 leaves 0 and fails. A check or draw subtracts
        // nothing. The closing no_controls term rejects a player with a post, return or collection
        // since l, because the stack read from l would no longer be current.
        return exists([&](const std::string& l) {
            std::string where = before(l, a) + " AND " + l + ".player<>" + a + ".player";
            // Both optional arguments are SQL text: `fixed` is a player expression, and `drew` is
            // the tail of a comparison, so "=0" becomes `draw_count=0`.
            if (!fixed.empty()) where += " AND " + l + ".player=" + fixed;
            where += " AND " + l + ".kind<>'fold' AND " + l + ".stack_before-CASE WHEN " + l +
                     ".kind IN ('bet','raise','call') THEN " + l + ".amount ELSE 0 END>0";
            where += " AND " + none([&](const std::string& m) {
                         // Pins l to the player's latest row. Without it an older row with a
                         // deeper stack could make a player who is now all-in look funded.
                         return before(m, a) + " AND " + m + ".player=" + l + ".player AND " + m + ".event_index>" + l +
                                ".event_index";
                     });
            // The selective draw test prunes before the fold and event lookups.
            if (!drew.empty()) {
                where += " AND " + exists([&](const std::string& w) {
                             // The draw must lie in a's own round and before a, so an opponent who
                             // has yet to draw, or whose count is known from an earlier round
                             // alone, does not qualify.
                             return earlier(w, a) + " AND " + w + ".player=" + l + ".player AND " + w +
                                    ".kind='draw' AND " + w + ".draw_count" + drew;
                         });
            }
            where += " AND " + none([&](const std::string& f) {
                         // Fold decisions are looked up here across the whole hand up to a; the
                         // term after it looks in the stored events for folds flagged automatic.
                         return before(f, a) + " AND " + f + ".player=" + l + ".player AND " + f + ".kind='fold'";
                     });
            where += " AND NOT EXISTS (SELECT 1 FROM hands live_source, json_each(live_source.canonical,'$.events') "
                     "live_fold WHERE live_source.id=" + a + ".hand_row_id AND "
                     "json_extract(live_fold.value,'$.actor')=" + l + ".player AND "
                     "json_extract(live_fold.value,'$.kind')='fold' AND json_extract(live_fold.value,'$.automatic')=1 "
                     "AND CAST(live_fold.key AS INTEGER)<" + a + ".event_index)";
            where += " AND " + no_controls(l + ".player", l, a);
            return where;
        });
    }

    // Both a check and a bet qualify, which makes the check a miss in the denominator. first looks
    // at the actor's own earlier decisions, while the aggression test covers the whole table, so a
    // player acting after someone else's bet is kept out even on their first turn.
    std::string unopened(const std::string& a) {
        return a + ".kind IN ('check','bet') AND " + a + ".facing_bet=0 AND " + a + ".stack_before>0 AND " +
               has_draw(a) + " AND " + first(a) + " AND " +
               none([&](const std::string& x) { return earlier(x, a) + " AND " + aggressive(x); }) + " AND " +
               funded_opponent(a);
    }

    // a answers the row x at its round's last aggression: a's own terms.
    static std::string responds(const std::string& a) {
        // Kept apart from answered so that these plain column tests can stand ahead of the search
        // for the aggressor's row.
        return a + ".kind IN ('fold','call','raise') AND " + a + ".facing_bet>0 AND " + a + ".stack_before>0";
    }
    // ... and x's terms (an opening bet returned in between does not count).
    std::string answered(const std::string& a, const std::string& x) {
        // Ties x to the newest aggression before a, not to the first one. With a bet at 20 and a
        // raise at 22, a decision at 24 answers the raise; another raise at 26 lets the same
        // player answer again at 28. With no aggression in the round, no x matches.
        return x + ".hand_row_id=" + a + ".hand_row_id AND " + x + ".event_index=" + last_aggressor(a) + " AND " + x +
               ".player<>" + a + ".player AND " +
               none([&](const std::string& r) {
                   // Rejects a if its player has already made a betting decision since x, so one
                   // aggression yields at most one answer per player.
                   return own_earlier(r, a) + " AND " + r + ".event_index>" + x + ".event_index AND " + r +
                          ".kind IN " + BETTING;
               }) +
               " AND " + no_controls(x + ".player", x, a);
    }
    // The callback's text is joined on directly, so it must be empty or begin with " AND ". It
    // receives the alias of the aggressor's row.
    std::string direct_response(const std::string& a, const Where& also) {
        return responds(a) + " AND " + exists([&](const std::string& x) { return answered(a, x) + also(x); });
    }

    // Cheap tests of the row itself come before any search.
    std::string check_raise(const std::string& a) {
        // The stack must exceed the amount to call, otherwise a raise is impossible and a fold or
        // call would wrongly weigh as a miss. For example, the actor checks at 10, an opponent
        // bets 50 at 12, and the actor at 14 with 200 has an opportunity whether they fold, call
        // or raise. responds appears again inside direct_response, which does not alter the
        // result.
        return responds(a) + " AND " + a + ".stack_before>" + a + ".facing_bet AND " + has_draw(a) + " AND " +
               direct_response(a, [&](const std::string& b) {
                   // b is already the latest aggression before a; requiring none before it as well
                   // makes it the round's sole aggression so far, so a raise in between closes the
                   // opportunity. The bettor must also keep chips after betting.
                   return " AND " + b + ".kind='bet' AND " + b + ".amount>0 AND " + b + ".stack_before>" + b +
                          ".amount AND " +
                          none([&](const std::string& y) { return earlier(y, b) + " AND " + aggressive(y); }) +
                          " AND " + exists([&](const std::string& c) {
                              // The check has to come before the bet and be the actor's first
                              // betting decision in the round. A player who had not yet acted when
                              // the bet was made has no such row and is left out.
                              return earlier(c, b) + " AND " + c + ".player=" + a + ".player AND " + c +
                                     ".kind='check' AND " + first(c);
                          });
               });
    }

    // v is the row of the previous round's last aggression. After a checked-through round its
    // index is NULL, no v exists and there is no opportunity. In phase 1 the previous round is
    // phase 0.
    std::string donk(const std::string& a) {
        return unopened(a) + " AND " + exists([&](const std::string& v) {
                   return v + ".hand_row_id=" + a + ".hand_row_id AND " + v + ".event_index=" +
                          last_aggressor(a, true) + " AND " + v + ".player<>" + a + ".player AND " +
                          none([&](const std::string& y) {
                              // Once the earlier aggressor has acted in this round, a lead no
                              // longer comes ahead of them. The funded_opponent call below then
                              // narrows the general test in unopened to that one player.
                              return earlier(y, a) + " AND " + y + ".player=" + v + ".player AND " + y + ".kind IN " +
                                     BETTING;
                          }) +
                          " AND " + funded_opponent(a, v + ".player");
               });
    }

    // `count` is the number of the current round, and the loop adds one EXISTS for each round
    // before it: 3 requires qualifying bets in rounds 1 and 2. The phase of a itself is not tested
    // here; the statistic's body supplies it, so a body must pair this column with the same round
    // number.
    std::string barrel(const std::string& a, int count) {
        std::string out = unopened(a);
        for (int round = 1; round < count; ++round) {
            const std::string r = std::to_string(round);
            out += " AND " + exists([&](const std::string& t) {
                       // t must open its round: a bet, made as the player's first betting decision
                       // after a recorded draw, with no earlier aggression.
                       return before(t, a) + " AND " + t + ".player=" + a + ".player AND " + t + ".phase=" + r +
                              " AND " + t + ".kind='bet' AND " + t + ".amount>0 AND " + has_draw(t) + " AND " +
                              first(t) + " AND " +
                              none([&](const std::string& y) { return earlier(y, t) + " AND " + aggressive(y); }) +
                              " AND " + none([&](const std::string& y) {
                                  // Looks past t for later aggression in the same round, so a bet
                                  // that was raised breaks the chain. The no_controls window after
                                  // it runs from t right up to a, so for round 1 of a three-round
                                  // chain it also spans round 2.
                                  return before(y, a) + " AND " + y + ".phase=" + r + " AND " + y + ".event_index>" +
                                         t + ".event_index AND " + aggressive(y);
                              }) +
                              " AND " + no_controls(a + ".player", t, a);
                   });
        }
        return out;
    }

    // D made the bet that was check-raised and answers the check-raise.
    std::string fold_check_raise(const std::string& a) {
        // r is the check-raise and a the first answer to it by the original bettor.
        return direct_response(a, [&](const std::string& r) {
            // check_raise describes the opportunity and so also accepts folds and calls; the kind
            // and amount tests narrow it to a raise that was really made.
            return " AND " + r + ".kind='raise' AND " + r + ".amount>" + r + ".facing_bet AND " + check_raise(r) +
                   " AND " + exists([&](const std::string& b) {
                       // The bet is located from r, since the last aggression before a is r
                       // itself. With a bet at 12, a raise at 14 and an answer at 16,
                       // last_aggressor(r) gives 12, and that row must belong to the player at 16.
                       return b + ".hand_row_id=" + r + ".hand_row_id AND " + b + ".event_index=" + last_aggressor(r) +
                              " AND " + b + ".kind='bet' AND " + b + ".player=" + a + ".player";
                   });
        });
    }

    // D was the previous round's final aggressor and answers the donk bet.
    std::string fold_donk(const std::string& a) {
        // donk accepts a check as well, so the bet test is needed to pick out leads that were
        // made.
        return direct_response(a, [&](const std::string& b) {
            return " AND " + b + ".kind='bet' AND " + b + ".amount>0 AND " + donk(b) + " AND " +
                   exists([&](const std::string& v) {
                       // Looks back from the donk bet to the last aggression of the round before
                       // and requires its player to be the one now answering, which excludes other
                       // callers and folders.
                       return v + ".hand_row_id=" + b + ".hand_row_id AND " + v + ".event_index=" +
                              last_aggressor(b, true) + " AND " + v + ".player=" + a + ".player";
                   });
        });
    }

    // Takes the player's latest draw row in the preceding round. The result is NULL when there is
    // no such row, which stays distinct from 0 for standing pat; substituting 0 would turn a
    // missing draw into a pat hand.
    std::string previous_count(const std::string& a) {
        const std::string x = fresh();
        return "(SELECT " + x + ".draw_count FROM decision_facts " + x + " WHERE " + before(x, a) + " AND " + x +
               ".player=" + a + ".player AND " + x + ".phase=" + a + ".phase-1 AND " + x + ".kind='draw' ORDER BY " +
               x + ".event_index DESC LIMIT 1)";
    }

    // The count is read from the aggressor's betting row, but has_draw must first find a recorded
    // draw in that round. Otherwise the CASE gives NULL, which is neither 0 nor above 0, so the
    // aggressor is classed as neither pat nor drawing.
    std::string aggressor_draw_count(const std::string& a) {
        const std::string x = fresh();
        return "(SELECT CASE WHEN " + has_draw(x) + " THEN " + x + ".draw_count END FROM decision_facts " + x +
               " WHERE " + x + ".hand_row_id=" + a + ".hand_row_id AND " + x + ".event_index=" + last_aggressor(a) +
               ")";
    }

private:
    // The counter belongs to the object, so aliases are unique within one column when a single Sql
    // builds it.
    std::string fresh() { return "dl" + std::to_string(++next_); }
    int next_ = 0;
};

using Build = std::function<std::string(Sql&)>;

// The single table behind both decision_columns and fields, so their names and order agree. The
// builders take the Sql object as an argument because each column needs its own alias counter.
// They pass "d", the row under test, as the outermost alias.
const std::vector<std::pair<std::string, Build>>& builders() {
    static const std::vector<std::pair<std::string, Build>> all = {
        {"draw_line_previous_count", [](Sql& s) { return s.previous_count("d"); }},
        {"draw_line_first_unopened", [](Sql& s) { return s.unopened("d"); }},
        {"draw_line_live_pat", [](Sql& s) { return s.funded_opponent("d", "", "=0"); }},
        {"draw_line_live_drew", [](Sql& s) { return s.funded_opponent("d", "", ">0"); }},
        {"draw_line_first_response", [](Sql& s) { return s.direct_response("d", [](const std::string&) { return ""; }); }},
        {"draw_line_aggressor_draw_count", [](Sql& s) { return s.aggressor_draw_count("d"); }},
        {"draw_line_check_raise_opportunity", [](Sql& s) { return s.check_raise("d"); }},
        {"draw_line_fold_check_raise_opportunity", [](Sql& s) { return s.fold_check_raise("d"); }},
        {"draw_line_donk_opportunity", [](Sql& s) { return s.donk("d"); }},
        {"draw_line_fold_donk_opportunity", [](Sql& s) { return s.fold_donk("d"); }},
        {"draw_line_barrel_2_opportunity", [](Sql& s) { return s.barrel("d", 2); }},
        {"draw_line_barrel_3_opportunity", [](Sql& s) { return s.barrel("d", 3); }},
    };
    return all;
}

// ---- bodies ----------------------------------------------------------------------

const char* const TRANSITION_TAIL = " Missing/skipped prior draws are excluded; cards, later shows and hand strength "
                                    "are not inferred.";
const char* const LINE_TAIL = " At most one opportunity per actor in this betting round; no future action qualifies "
                              "the denominator.";

// One statistic before its round is chosen. definitions appends "_draw_" and the round number to
// `stem`, so break_pat becomes break_pat_draw_2 and break_pat_draw_3.
struct Stem {
    const char* stem;
    const char* name;
    std::vector<json> conditions;  // after `phase`
    json hit;
    std::string description;
};

// Break pat and retain pat share one denominator and split it by count above 0 or equal to 0, so
// together they cover it completely. The drawing cases are separated by the previous count: 1, 2,
// or 3 and more.
std::vector<Stem> transitions() {
    const auto previous = [](json value, const char* op = "eq") {
        return std::vector<json>{condition("kind", "draw"), condition("draw_count", 0, "gte"),
                                 condition("draw_line_previous_count", std::move(value), op)};
    };
    const std::string after_pat = "Current recorded draw decisions immediately after an own pat on the preceding draw.";
    const std::string drawing = "Current recorded draw decisions immediately after drawing ";
    return {
        {"break_pat", "Break pat", previous(0), condition("draw_count", 0, "gt"), after_pat + " Hit: draws at least one card."},
        {"pat_retention", "Retain pat", previous(0), condition("draw_count", 0), after_pat + " Hit: stands pat again."},
        {"pat_after_draw_1", "Pat after drawing one", previous(1), condition("draw_count", 0),
         drawing + "exactly one card on the preceding draw. Hit: stands pat."},
        {"pat_after_draw_2", "Pat after drawing two", previous(2), condition("draw_count", 0),
         drawing + "exactly two cards on the preceding draw. Hit: stands pat."},
        {"pat_after_draw_3plus", "Pat after drawing three or more", previous(3, "gte"), condition("draw_count", 0),
         drawing + "at least three cards on the preceding draw. Hit: stands pat."},
    };
}

std::vector<Stem> lines() {
    const std::string bets =
        "First recorded check/bet with nothing to call and no earlier aggression in this betting round, with the "
        "stated own current-round draw and at least one live funded opponent with the stated already recorded "
        "current-round draw. Hit: bets. Missing or later opponent draws are excluded. Multiway populations may "
        "overlap when opponents made different draws; this does not mean all opponents have that draw.";
    const std::string folds =
        "First direct recorded fold/call/raise response to the current positive bet/raise, with the aggressor\u2019s "
        "current-round draw already recorded. Hit: folds. The current aggressor is the last bettor/raiser, not an "
        "arbitrary pat player. A new raise can create another response opportunity in the same hand; later draws "
        "never qualify an earlier response.";
    // flag serves statistics whose column already holds the full opportunity test; unopened and
    // facing instead combine a general column with a draw count.
    const auto flag = [](const char* field) { return std::vector<json>{condition(field)}; };
    // `own` tests draw_count on the betting row itself, while `opponent` names a column that looks
    // for another player's draw.
    const auto unopened = [](json own, const char* opponent) {
        return std::vector<json>{condition("draw_line_first_unopened"), std::move(own), condition(opponent)};
    };
    const auto facing = [](json aggressor) {
        return std::vector<json>{condition("draw_line_first_response"), std::move(aggressor)};
    };
    return {
        {"check_raise", "Check-raise \u00b7 response %", flag("draw_line_check_raise_opportunity"),
         condition("kind", "raise"),
         "First direct fold/call/raise response to the round\u2019s opening bet after the actor\u2019s first betting "
         "decision was a check. Actor has chips above the call; the opening bettor was not all-in. An intervening "
         "raise or returned opening bet excludes this response. Hit: raises. Recorded response percentage; minimum "
         "raises and room caps are not certified."},
        {"fold_to_check_raise", "Fold to check-raise", flag("draw_line_fold_check_raise_opportunity"),
         condition("kind", "fold"),
         "Original opening bettor\u2019s first direct response to a qualifying recorded check-raise. Other cold "
         "responders and responses after another raise are excluded. Hit: folds."},
        {"donk", "Donk lead \u00b7 first decision %", flag("draw_line_donk_opportunity"), condition("kind", "bet"),
         "First check/bet with nothing to call, before any aggression and before the immediately preceding "
         "round\u2019s final aggressor acts. Actor differs from that aggressor; both have chips and an own "
         "current-round draw is recorded. A checked-through preceding round has no aggressor. Hit: bets. A first "
         "check is a miss; a later bet after that aggressor checks is a probe and is excluded."},
        {"fold_to_donk", "Fold to donk lead", flag("draw_line_fold_donk_opportunity"), condition("kind", "fold"),
         "Immediately preceding round\u2019s final aggressor makes the first direct fold/call/raise response to a "
         "qualifying donk bet, before any intervening raise. Cold responders are excluded. Hit: folds."},
        {"bet_pat_vs_draw", "Bet pat versus a drawing opponent",
         unopened(condition("draw_count", 0), "draw_line_live_drew"), condition("kind", "bet"), bets},
        {"bet_draw_vs_pat", "Bet after drawing versus a pat opponent",
         unopened(condition("draw_count", 0, "gt"), "draw_line_live_pat"), condition("kind", "bet"), bets},
        {"bet_draw_vs_draw", "Bet after drawing versus a drawing opponent",
         unopened(condition("draw_count", 0, "gt"), "draw_line_live_drew"), condition("kind", "bet"), bets},
        {"fold_vs_pat", "Fold facing a pat aggressor", facing(condition("draw_line_aggressor_draw_count", 0)),
         condition("kind", "fold"), folds},
        {"fold_vs_draw", "Fold facing a drawing aggressor",
         facing(condition("draw_line_aggressor_draw_count", 0, "gt")), condition("kind", "fold"), folds},
    };
}

// The round becomes the leading condition. The columns are computed for phases 1 to 3 alike, so
// without it decisions from the other rounds would enter the denominator.
json body(const std::string& id, const std::string& name, const std::string& description, int round,
          const std::vector<json>& conditions, const json& hit) {
    // json::array keeps this a list even while it holds a single condition.
    json opportunity = json::array({condition("phase", round)});
    for (const json& item : conditions) opportunity.push_back(item);
    json groups = json::array();
    for (auto field : statistic_predicates::DEFAULT_GROUPS) groups.push_back(field);
    return {{"id", id},
            {"name", name + " \u00b7 draw " + std::to_string(round)},
            {"description", description},
            {"source", "decision"},
            {"opportunity", {{"all", std::move(opportunity)}}},
            {"hit", hit},
            {"unit", "percent"},
            {"version", VERSION},
            {"builtin", true},
            {"families", json::array({"draw"})},
            {"group_by", std::move(groups)}};
}

}  // namespace

// Yields 39 bodies: five transitions for two rounds, nine lines for three rounds and two barrels.
std::vector<json> DrawLineStatistics::definitions() const {
    std::vector<json> out;
    // Starts at 2 because a transition compares with the draw of the round before.
    for (int round = 2; round <= 3; ++round) {
        for (const Stem& stem : transitions()) {
            out.push_back(body(std::string(stem.stem) + "_draw_" + std::to_string(round), stem.name,
                               stem.description + TRANSITION_TAIL, round, stem.conditions, stem.hit));
        }
    }
    for (int round = 1; round <= 3; ++round) {
        for (const Stem& stem : lines()) {
            out.push_back(body(std::string(stem.stem) + "_draw_" + std::to_string(round), stem.name,
                               stem.description + LINE_TAIL, round, stem.conditions, stem.hit));
        }
    }
    // A barrel needs at least one earlier post-draw round. The number built into the field name
    // must have a matching entry in builders, so a longer chain needs a new entry there as well as
    // a wider loop.
    for (int round = 2; round <= 3; ++round) {
        const std::string n = std::to_string(round);
        const std::string description =
            "First current-round check/bet with nothing to call, another live funded opponent and no earlier "
            "current-round aggression. The actor opened with a bet as their first betting decision after every "
            "earlier draw 1\u2013" + std::to_string(round - 1) +
            ", and remained the final aggressor in each. Prior checks, intervening raises, missing own draws and "
            "returned prior wagers are excluded. Hit: bets again. This is a chain of post-draw opening bets, not a "
            "claim of pre-draw initiative or future success; a current check is a denominator miss.";
        out.push_back(body("barrel_draw_" + n, round == 2 ? "Double barrel" : "Triple barrel", description, round,
                           {condition("draw_line_barrel_" + n + "_opportunity")}, condition("kind", "bet")));
    }
    return out;
}

statistic_catalogue::Columns DrawLineStatistics::decision_columns() const {
    statistic_catalogue::Columns out;
    for (const auto& [field, build] : builders()) {
        // A new object per column restarts the aliases at dl1; the columns are separate
        // expressions, so the repeats do not meet.
        Sql sql;
        // With no ELSE, rows of other families or phases give NULL rather than 0. SQLite evaluates
        // CASE lazily, so the nested searches are skipped for them. The surrounding query must
        // bind both `e` and `d`.
        out.emplace_back(field, "CASE WHEN e.family='draw' AND d.phase IN (1,2,3) THEN (" + build(sql) + ") END");
    }
    return out;
}

// Lists the names without building their SQL.
std::vector<std::string> DrawLineStatistics::fields() const {
    std::vector<std::string> out;
    for (const auto& [field, build] : builders()) out.push_back(field);
    return out;
}

// The provider holds no state, so one instance, created on first use, serves all callers, and the
// reference stays valid until static objects are destroyed at exit.
const DrawLineStatistics& provider() {
    static const DrawLineStatistics instance;
    return instance;
}

}  // namespace qm::draw_line_statistics
