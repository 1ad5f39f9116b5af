/*
 * Builds SQL predicate texts that pick out pre-draw decisions in pure draw hands and turns them
 * into catalogue definitions and participant columns. Small builders describe one decision row `d`
 * and, through nested subqueries, the earlier rows that led to it. `table()` pairs each resulting
 * opportunity with a hit condition, and the ids, definitions, columns, fields and anchors all read
 * that one table, so they keep the same order and wording. Nothing here runs a query; the output
 * is text and JSON. The table and the rules are built on first use and then shared unchanged.
 */
#include "quill_mark/statistics/opening_statistics.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/decision_rules.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::opening_statistics {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

// Functions, not globals: the catalogue may assemble during another unit's
// static initialisation.
using decision_rules::ACTIONS;

// The opening round of a pure draw hand.
const decision_rules::Rules& rules() {
    // The lambda is the phase filter for whatever alias it is given. The wrappers below that go
    // through `rules()` share this instance, so a change here alters who counts as an earlier
    // actor or raiser in every predicate.
    static const decision_rules::Rules pure_draw{[](const std::string& x) { return x + ".phase=0"; }};
    return pure_draw;
}

std::string before(const std::string& x, const std::string& t) { return rules().before(x, t); }
std::string rows(const std::string& alias, const std::string& where) { return decision_rules::Rules::rows(alias, where); }
std::string first(const std::string& t) { return rules().first(t); }
// `n` is how many positive bets or raises precede row `t`: 0 is an unraised pot, 1 means facing
// the first raise, 2 a 3-bet and 3 a 4-bet. The test is on the row named, so nested rows carry
// lower counts than `d`.
std::string aggressions(int n, const std::string& t) { return rules().aggressions(n, t); }
std::string unopened(const std::string& t) { return rules().unopened(t); }

// D is its player's first action after X.
std::string response_after(const std::string& x) {
    // Looks for an earlier action by D's player that already came after X, and rejects D if there
    // is one. With X at event 5 and that player acting at 8 and 11, the row at 8 passes, while 11
    // fails because 8 has already answered.
    return "NOT " + rows("answered", before("answered", "d") + " AND answered.player=d.player AND answered.event_index>" +
                                          x + ".event_index AND answered.kind IN " + ACTIONS);
}

// The kind alone is not enough: a bet or raise recorded with a zero or null amount does not count
// as aggression.
std::string aggressive(const std::string& x) { return x + ".kind IN ('bet','raise') AND " + x + ".amount>0"; }

// First-in means more than unraised. `aggressions(0)` alone would still accept a raise over
// limpers; `unopened` removes that case, and `first` demands that the raiser has not acted before.
std::string initial_raise(const std::string& x) {
    return aggressive(x) + " AND " + aggressions(0, x) + " AND " + first(x) + " AND " + unopened(x);
}

// Row x is an opening row before D, recorded after row `after`.
std::string between(const std::string& x, const std::string& after) {
    // The lower bound is strict, so `after` can never match itself as the later row.
    return before(x, "d") + " AND " + x + ".event_index>" + after + ".event_index";
}

// The shared floor of every opportunity. `facing_bet>0` drops free checks, and also null amounts,
// since a null comparison is not true in SQL. There is no test on D's own amount, so a call
// recorded at zero stays in the denominator without becoming a hit.
std::string base() {
    return "d.phase=0 AND d.kind IN ('fold','call','raise') AND d.stack_before>0 AND d.facing_bet>0";
}

std::string unraised() { return base() + " AND " + first("d") + " AND " + aggressions(0, "d"); }

// An empty `player` accepts either blind and an empty `opponent` accepts a raiser from any
// position. Since D faces exactly one aggression, `o` must be that raise. The negated subquery
// then refuses a positive call in between: BTN raises, SB calls, BB acts is excluded, but the same
// hand with SB folding counts for BB.
std::string blind(const std::string& opponent, const std::string& player) {
    const std::string seat = player.empty() ? "d.position IN ('SB','BB')" : "d.position='" + player + "'";
    const std::string raiser = opponent.empty() ? "" : " AND o.position='" + opponent + "'";
    return base() + " AND " + first("d") + " AND " + aggressions(1, "d") + " AND " + seat + " AND " +
           rows("o", before("o", "d") + " AND o.player<>d.player AND " + initial_raise("o") + raiser + " AND NOT " +
                         rows("caller", between("caller", "o") + " AND caller.kind='call' AND caller.amount>0"));
}

// Traces the opener's answer to a 3-bet. If the opener raises at event 3, another player raises at
// 5 and the opener acts at 8, the aggression counts are 0, 1 and 2, and all three tests hold. A
// 4-bet by a third player at 6 makes the count at 8 three, so the row drops out.
std::string three_response() {
    return base() + " AND " + aggressions(2, "d") + " AND " +
           rows("o", before("o", "d") + " AND o.player=d.player AND " + initial_raise("o") + " AND " +
                         rows("three", between("three", "o") + " AND three.player<>d.player AND " +
                                           aggressive("three") + " AND " + aggressions(1, "three") + " AND " +
                                           response_after("three")));
}

// The raiser needs no earlier aggression but is not required to be first-in, which is why earlier
// limpers are allowed. The caller must come after that raise, so a limp before it does not make a
// squeeze. Whether D could legally raise is not tested here; `definitions()` adds that condition.
std::string squeeze() {
    return base() + " AND " + first("d") + " AND " + aggressions(1, "d") + " AND " +
           rows("raiser", before("raiser", "d") + " AND raiser.player<>d.player AND " + aggressive("raiser") + " AND " +
                              aggressions(0, "raiser") + " AND " +
                              rows("caller", between("caller", "raiser") +
                                                 " AND caller.kind='call' AND caller.amount>0 AND "
                                                 "caller.player<>raiser.player AND caller.player<>d.player"));
}

// `first("cold")` is what makes the 4-bet cold: an original opener who 4-bets has already acted
// and fails it. The 3-bet row has no such test, so a player who limped and then 3-bet still
// qualifies. A 5-bet before D raises the count to four and excludes the row.
std::string cold_four_response() {
    return base() + " AND " + aggressions(3, "d") + " AND " +
           rows("three", before("three", "d") + " AND three.player=d.player AND " + aggressive("three") + " AND " +
                             aggressions(1, "three") + " AND " +
                             rows("cold", between("cold", "three") + " AND cold.player<>d.player AND " +
                                              aggressive("cold") + " AND " + aggressions(2, "cold") + " AND " +
                                              first("cold") + " AND " + response_after("cold")));
}

// The limp may follow other limps, since only aggression before it is ruled out. The raise must be
// the first one and come from another player; a re-raise before the limper acts again makes D's
// count two and removes the opportunity.
std::string limp_response() {
    return base() + " AND " + aggressions(1, "d") + " AND " +
           rows("limper", before("limper", "d") +
                              " AND limper.player=d.player AND limper.kind='call' AND limper.amount>0 AND "
                              "limper.facing_bet>0 AND " +
                              first("limper") + " AND " + aggressions(0, "limper") + " AND " +
                              rows("raiser", between("raiser", "limper") + " AND raiser.player<>d.player AND " +
                                                 aggressive("raiser") + " AND " + aggressions(0, "raiser") + " AND " +
                                                 response_after("raiser")));
}

// The opportunity and hit texts stay separate so that `opportunity_anchor()` can hand out the
// first without the second. Both describe the same row `d`.
struct Row {
    std::string id;
    std::string name;
    std::string opportunity;
    // Holds only the extra condition on D's own action, and means nothing without the opportunity.
    std::string hit;
    std::string explanation;
};

// Row order is the catalogue order seen through `ids()`, `definitions()` and `fields()`, so moving
// a row changes all of them.
const std::vector<Row>& table() {
    static const std::vector<Row> rows_ = [] {
        const std::string call = "d.kind='call' AND d.amount>0";
        const std::string defend = "d.kind IN ('call','raise') AND d.amount>0";
        const std::string raise = "d.kind='raise' AND d.amount>0";
        const std::string fold = "d.kind='fold'";
        // The earlier positive call separates this from `open_limp`, which demands that nobody has
        // voluntarily entered.
        const std::string over =
            unraised() + " AND " +
            rows("limper", before("limper", "d") + " AND limper.player<>d.player AND limper.kind='call' AND "
                                                   "limper.amount>0");
        // Unlike `blind()`, this neither requires a first-in raise nor refuses callers in between.
        // Rows without a known position are left out, not counted as non-blinds.
        const std::string cold = base() + " AND " + first("d") + " AND " + aggressions(1, "d") +
                                 " AND d.position IS NOT NULL AND d.position NOT IN ('SB','BB','UNKNOWN','')";
        const std::string first_response =
            "First SB/BB recorded response facing a first-in raise, with no intervening positive caller. Hit: ";
        // Rows built from the same opportunity share a denominator and can be compared directly.
        // With 10 blind decisions of 5 folds, 3 positive calls and 2 positive raises, defence is
        // 50%, call 30% and fold 50%.
        return std::vector<Row>{
            {"limp", "Limp in an unraised pot", unraised(), call,
             "First recorded pre-draw fold/call/raise facing a positive blind price, before any positive voluntary "
             "bet/raise. Hit: positive call. Open limps and overlimps count; free big-blind checks and forced posts "
             "do not."},
            {"open_limp", "Open limp", unraised() + " AND " + unopened("d"), call,
             "First recorded pre-draw fold/call/raise facing a positive blind price, with no earlier positive "
             "voluntary call/bet/raise by anyone. Hit: positive call; forced posts do not close the opportunity."},
            {"overlimp", "Overlimp", over, call,
             "First recorded pre-draw fold/call/raise in an unraised pot with an earlier positive call by another "
             "player. Hit: positive call. No prior voluntary action by this player; free checks excluded."},
            {"cold_call_open", "Cold call a single raise \u00b7 non-blinds", cold, call,
             "First recorded pre-draw fold/call/raise facing one positive prior bet/raise, from a known non-blind "
             "position. Hit: positive call. Isolation raises and intervening callers are included; prior voluntary "
             "callers and SB/BB are excluded."},
            {"blind_defence_open", "Blind defence vs first-in raise", blind("", ""), defend,
             first_response + "positive call or raise. This is an observed response distribution, not a certified "
                              "legal re-raise opportunity."},
            {"blind_call_open", "Blind call vs first-in raise", blind("", ""), call,
             first_response + "positive call, including a call for the remaining stack."},
            {"blind_fold_open", "Blind fold vs first-in raise", blind("", ""), fold,
             first_response + "fold. Calls and raises are non-fold responses."},
            {"bb_defence_vs_btn", "BB defence vs BTN first-in raise", blind("BTN", "BB"), defend,
             "First recorded BB response facing a known BTN first-in raise, with no intervening positive caller. "
             "Hit: positive call or raise. Unknown positions contribute no opportunities."},
            {"bb_defence_vs_sb", "BB defence vs SB first-in raise", blind("SB", "BB"), defend,
             "First recorded BB response facing a known SB first-in raise, with no intervening positive caller. "
             "Hit: positive call or raise. Heads-up SB/button is included as SB, not relabelled BTN."},
            {"call_three_bet", "Call 3-bet \u00b7 recorded response %", three_response(), call,
             "The original first-in raiser makes their first recorded fold/call/raise response facing the second "
             "positive voluntary bet/raise. Hit: positive call, including all-in calls. Limped opens, cold callers "
             "and later four/five-bet responses are excluded."},
            {"four_bet_response", "4-bet \u00b7 recorded 3-bet response %", three_response(), raise,
             "The original first-in raiser makes their first recorded response facing a 3-bet. Hit: a positive "
             "recorded raise. Denominator is ALL observed fold/call/raise responses, including short-stack calls, "
             "not certified legal four-bet opportunities. Room caps and reopening legality are not asserted."},
            {"squeeze", "Squeeze \u00b7 established raise opportunity", squeeze(), raise,
             "First recorded response facing one positive prior bet/raise plus a subsequent positive call by a "
             "different opponent. Hit: raise. The existing v2 3-bet opportunity must establish funded opposition, "
             "chips above the call and reopening; uncertain room/cap rules or stale projection remain unavailable. "
             "Earlier limpers are allowed; this player has no earlier action."},
            {"fold_cold_four_bet", "Fold to cold 4-bet \u00b7 recorded response %", cold_four_response(), fold,
             "The recorded 3-bettor makes their first response facing a third-party 4-bet by a player with no "
             "earlier pre-draw action. Hit: fold. Original-opener 4-bets, later five-bets and prior calls by the "
             "cold 4-bettor are excluded. This describes recorded responses, not certified raise legality."},
            {"call_cold_four_bet", "Call cold 4-bet \u00b7 recorded response %", cold_four_response(), call,
             "Same observed first-response population as fold to cold 4-bet. Hit: a positive call, including a call "
             "for the remaining stack. No certified legal re-raise availability is asserted."},
            {"limp_fold_raise", "Limp then fold to first raise", limp_response(), fold,
             "An initial unraised-pot caller later makes their first recorded response facing the first positive "
             "raise. Hit: fold. Initial open limps and overlimps count; re-raises, free checks and second responses "
             "do not."},
        };
    }();
    return rows_;
}

using decision_rules::owned;

// Hands of other families yield 0, not null. EXISTS makes one matching decision enough, so several
// matching rows still count once per player-hand. The text adds no link between `d` and `p` itself
// and relies on `owned()` for it.
std::string column(const std::string& predicate, const std::string& field) {
    return "CASE WHEN p.family='draw' THEN EXISTS (SELECT 1 FROM decision_facts d WHERE " + owned(predicate) +
           ") ELSE 0 END AS \"" + field + "\"";
}

}  // namespace

const std::vector<std::string>& ids() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> list;
        for (const Row& row : table()) list.push_back(row.id);
        return list;
    }();
    return out;
}

std::vector<json> OpeningStatistics::definitions() const {
    const std::string suffix =
        " At most one opportunity per player-hand; only pure draw phase zero is considered. Unknown facing amounts "
        "are excluded.";
    std::vector<json> out;
    for (const Row& row : table()) {
        // Refers to the projected column by name, so it must keep the `_opportunity` suffix used
        // by the participant columns.
        json opportunity = condition(row.id + "_opportunity");
        // Only squeeze claims a legal raise, borrowed from the 3-bet projection.
        if (row.id == "squeeze") {
            // The existing condition is copied into the array before the assignment replaces it,
            // giving an "all" of two conditions. This exists only in the definition: the table
            // row, and thus `opportunity_anchor("squeeze")`, carries the recorded pattern without
            // the raise condition.
            opportunity = {{"all", json::array({opportunity, condition("raise_v2_three_bet_opportunity")})}};
        }
        out.push_back(decision_rules::body(row.id, row.name, row.explanation + suffix, std::move(opportunity),
                                           json::array({"draw"})));
    }
    return out;
}

statistic_catalogue::Columns OpeningStatistics::participant_columns() const {
    return decision_rules::participant_columns(table(), column);
}

// Reads the same table as `participant_columns()`, so a new row reaches both without further
// edits.
std::vector<std::string> OpeningStatistics::fields() const { return decision_rules::fields(table()); }

const OpeningStatistics& provider() {
    static const OpeningStatistics instance;
    return instance;
}

// Aliases are checked before the lookup because they become part of the SQL text; a bad alias
// therefore throws even when the identity is unknown too.
std::string opportunity_anchor(std::string_view ident, std::string_view actor, std::string_view event) {
    if (!decision_rules::internal_alias(actor) || !decision_rules::internal_alias(event)) {
        throw core::ValueError("Use internal SQL aliases for opening opportunity anchors");
    }
    for (const Row& row : table()) {
        // Rebinding runs after `owned()`, so references to `p.` and `d.` that it adds are renamed
        // as well. The event alias should differ from the inner ones, such as `o`, `three` or
        // `limper`, or the subquery would capture it.
        if (row.id == ident) return decision_rules::rebound(owned(row.opportunity), actor, event);
    }
    throw core::ValueError("Unknown opening opportunity identity");
}

}  // namespace qm::opening_statistics
