/*
 * Composes SQL predicates that decide, for a player-hand row aliased `p`, whether a draw hand
 * reached a known end and whether the player was in a contested one. Small helpers return text for
 * folded, live and settled players; contest() and sole() combine them, terminal_known() adds the
 * player's own fold, and went() narrows the result to unfolded players in a contest.
 * participant_columns() publishes the predicates as named columns, and definitions() refers to
 * those columns by name. The fragments assume `p` is in scope, and the exported texts are built
 * once, on first call.
 */
#include "quill_mark/statistics/draw_outcome_statistics.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/hands/variants.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::draw_outcome_statistics {

namespace {

using nlohmann::json;
using statistic_predicates::condition;

// Constants, not string globals: the catalogue may assemble during another
// unit's static initialisation.
constexpr const char* PARTICIPATED = "(json_extract(p.data,'$.participated')=1 OR p.showdown=1)";

// Player `who` of p's hand folded: a recorded fold decision, or a fold the
// source marked automatic.
std::string folded(const std::string& who) {
    // The second EXISTS reads the hand's canonical JSON, so a fold marked automatic counts even
    // without a row in decision_facts. Both branches take the hand from `p`, so `who` must be a
    // player of that same hand.
    return "(EXISTS (SELECT 1 FROM decision_facts outcome_decision WHERE outcome_decision.hand_row_id=p.hand_row_id "
           "AND outcome_decision.player=" + who + " AND outcome_decision.kind='fold') OR EXISTS (SELECT 1 FROM hands "
           "outcome_source, json_each(outcome_source.canonical,'$.events') outcome_fold WHERE "
           "outcome_source.id=p.hand_row_id AND json_extract(outcome_fold.value,'$.actor')=" + who +
           " AND json_extract(outcome_fold.value,'$.kind')='fold' AND json_extract(outcome_fold.value,'$.automatic')=1))";
}

// Row `z` took part or showed down, and has not folded. Since folded() looks only in p's hand,
// callers must also tie z.hand_row_id to p.hand_row_id, as live(), contest() and settled() do.
std::string active(const std::string& z) {
    return "(json_extract(" + z + ".data,'$.participated')=1 OR " + z + ".showdown=1) AND NOT " + folded(z + ".player");
}

// Scalar count of players still in. With four participants, one recorded fold and one automatic
// fold, it yields 2. sole() needs exactly 1 and contest() at least 2, so a count of 0 satisfies
// neither.
std::string live() {
    return "(SELECT COUNT(*) FROM participant_facts outcome_live WHERE outcome_live.hand_row_id=p.hand_row_id AND " +
           active("outcome_live") + ")";
}

// Row x is one of the hand's final-round rows: the last draw and the betting after it.
std::string final_row(const std::string& x) {
    return x + ".hand_row_id=p.hand_row_id AND " + x + ".phase=" + final_round();
}

// Player z has a recorded draw in the final round. A draw_count of 0, standing pat, passes, while
// a null count does not. `extra` lands inside the subquery, so it must start with AND and may
// refer to outcome_draw.
std::string final_draw(const std::string& z, const std::string& extra = "") {
    return "EXISTS (SELECT 1 FROM decision_facts outcome_draw WHERE " + final_row("outcome_draw") +
           " AND outcome_draw.player=" + z + ".player AND outcome_draw.kind='draw' AND outcome_draw.draw_count>=0" +
           extra + ")";
}

// Player z has no betting decision left in the final round. This holds if z acted at or after the
// last aggression, went all-in during the round, or drew with an empty stack, or if every other
// live player drew with an empty stack and nobody is left to bet against.
std::string settled(const std::string& z) {
    // Falls back to -1 when nobody bet, so any recorded check is enough. If A checks at event 19,
    // B bets at 20 and C calls at 21, the threshold is 20: B and C are settled, but A is not until
    // it acts again.
    const std::string last_aggression =
        "COALESCE((SELECT MAX(outcome_aggression.event_index) FROM decision_facts outcome_aggression WHERE " +
        final_row("outcome_aggression") +
        " AND outcome_aggression.kind IN ('bet','raise') AND outcome_aggression.amount>0),-1)";
    const std::string all_in_before_draw = " AND outcome_draw.stack_before=0";
    // The amount test keeps all-in players settled after later raises: a bet of 500 from a stack
    // of 500 at event 20 still counts when someone raises at 25. Players who were already without
    // chips are covered by the draw test instead.
    return "(EXISTS (SELECT 1 FROM decision_facts outcome_settle WHERE " + final_row("outcome_settle") +
           " AND outcome_settle.player=" + z + ".player AND outcome_settle.kind IN ('check','call','bet','raise') AND "
           "(outcome_settle.event_index>=" + last_aggression +
           " OR (outcome_settle.kind IN ('call','bet','raise') AND outcome_settle.amount>=outcome_settle.stack_before "
           "AND outcome_settle.stack_before>0))) OR " + final_draw(z, all_in_before_draw) +
           " OR NOT EXISTS (SELECT 1 FROM participant_facts outcome_other WHERE outcome_other.hand_row_id=p.hand_row_id "
           "AND outcome_other.player<>" + z + ".player AND " + active("outcome_other") + " AND NOT " +
           final_draw("outcome_other", all_in_before_draw) + "))";
}

// At least two players are live, and no live player lacks a final draw or is unsettled. One live
// player with a missing final draw is enough to make the whole contest unproven.
std::string contest() {
    return std::string("(") + live() + ">=2 AND NOT EXISTS (SELECT 1 FROM participant_facts outcome_contest WHERE "
           "outcome_contest.hand_row_id=p.hand_row_id AND " + active("outcome_contest") + " AND NOT (" +
           final_draw("outcome_contest") + " AND " + settled("outcome_contest") + ")))";
}

// One player is left and at least one fold is on record. The fold is required so that a hand
// listing just one active participant does not pass as won uncontested.
std::string sole() {
    return std::string("(") + live() + "=1 AND EXISTS (SELECT 1 FROM participant_facts outcome_gone WHERE "
           "outcome_gone.hand_row_id=p.hand_row_id AND " + folded("outcome_gone.player") + "))";
}

// The player has a first-round draw with a recorded count. Standing pat counts as having drawn.
const std::string& saw_first() {
    static const std::string text =
        "EXISTS (SELECT 1 FROM decision_facts outcome_first WHERE outcome_first.hand_row_id=p.hand_row_id AND "
        "outcome_first.player=p.player AND outcome_first.phase=1 AND outcome_first.kind='draw' AND "
        "outcome_first.draw_count>=0)";
    return text;
}

const char* const FIELDS[] = {"draw_outcome_participated", "draw_outcome_saw_first", "draw_outcome_terminal_known",
                              "draw_outcome_went", "draw_outcome_wtsd_opportunity"};

bool names_any(const json& predicate, std::initializer_list<const char*> fields) {
    const auto named = statistic_predicates::predicate_fields(predicate);
    return std::any_of(named.begin(), named.end(), [&](const std::string& field) {
        return std::find(fields.begin(), fields.end(), field) != fields.end();
    });
}

}  // namespace

const std::vector<std::string>& ids() {
    static const std::vector<std::string> out = {"wtsd_after_first_draw", "won_at_draw_showdown",
                                                 "won_after_first_draw"};
    return out;
}

// The CASE has no ELSE, so an unlisted variant yields null. Phase comparisons against it then
// match no row, and terminal_known() tests for the null explicitly.
const std::string& final_round() {
    static const std::string text = [] {
        std::string out = "CASE p.variant";
        for (const auto& variant : variants::VARIANTS) {
            out += " WHEN '" + std::string(variant.id) + "' THEN " + std::to_string(variant.draws);
        }
        return out + " END";
    }();
    return text;
}

// A player who folded has a known end even if the rest of the hand cannot be proven. A player who
// did not fold needs the hand to end with a sole survivor or a settled contest.
const std::string& terminal_known() {
    static const std::string text = "(p.family='draw' AND (" + final_round() + ") IS NOT NULL AND (" +
                                    folded("p.player") + " OR " + sole() + " OR " + contest() + "))";
    return text;
}

// With the player unfolded and two or more live, the fold and sole-survivor branches of
// terminal_known() cannot hold, so only a proven contest remains.
const std::string& went() {
    static const std::string text =
        std::string("(") + PARTICIPATED + " AND " + terminal_known() + " AND NOT " + folded("p.player") + " AND " + live() + ">=2)";
    return text;
}

std::vector<json> DrawOutcomeStatistics::definitions() const {
    const std::string tail = " Unknown terminal chronology masks the percentage; exact known contributing hands remain "
                             "inspectable. One opportunity per player-hand.";
    struct Row {
        const char* id;
        const char* name;
        const char* opportunity;
        json hit;
        const char* text;
    };
    // The two first-draw statistics share a denominator, while the payout-at-showdown one uses the
    // contest itself as its opportunity. Hits on `won` test for more than 0, so a split-pot share
    // counts.
    const Row rows[] = {
        {"wtsd_after_first_draw", "WTSD after first draw", "draw_outcome_wtsd_opportunity",
         condition("draw_outcome_went"),
         "Reached a settled multi-player terminal contest, whether shown or mucked, divided by hands with a recorded "
         "first draw and certifiable terminal state. This is the draw-game analogue of WTSD after seeing the flop. A "
         "pre-draw fold supplies no opportunity."},
        {"won_at_draw_showdown", "W$SD \u00b7 received a payout", "draw_outcome_went", condition("won", 0, "gt"),
         "Received any positive source payout among certifiable draw showdowns, including unshown/mucked "
         "participants. Split-pot/partial/tied payouts count as positive payouts, not profit or scoops. This "
         "explicitly measures money received rather than comparing hidden hand ranks."},
        {"won_after_first_draw", "Won after first draw", "draw_outcome_wtsd_opportunity", condition("won", 0, "gt"),
         "Received any positive source payout among first-draw participant hands with a certifiable finish, "
         "including wins without showdown. Split-pot partial payouts count; this does not mean net profit."},
    };
    json groups = json::array();
    for (auto field : statistic_predicates::DEFAULT_GROUPS) groups.push_back(field);
    std::vector<json> out;
    for (const Row& row : rows) {
        out.push_back({{"id", row.id},
                       {"name", row.name},
                       {"description", std::string(row.text) + tail},
                       {"source", "participant"},
                       {"opportunity", condition(row.opportunity)},
                       {"hit", row.hit},
                       {"unit", "percent"},
                       {"version", VERSION},
                       {"builtin", true},
                       {"families", json::array({"draw"})},
                       {"group_by", groups}});
    }
    return out;
}

statistic_catalogue::Columns DrawOutcomeStatistics::participant_columns() const {
    // Paired with FIELDS by index, so both lists must keep the same order and length; a swap would
    // publish a predicate under another column's name.
    const std::string expressions[] = {PARTICIPATED, saw_first(), terminal_known(), went(),
                                       "(" + saw_first() + " AND " + terminal_known() + ")"};
    statistic_catalogue::Columns out;
    for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
        out.emplace_back(FIELDS[i], expressions[i] + " AS \"" + FIELDS[i] + "\"");
    }
    return out;
}

std::vector<std::string> DrawOutcomeStatistics::fields() const { return {std::begin(FIELDS), std::end(FIELDS)}; }

const DrawOutcomeStatistics& provider() {
    static const DrawOutcomeStatistics instance;
    return instance;
}

// Checks the hit as well as the opportunity, so a definition that names one of these columns only
// in its hit still matches. Absent keys are skipped because indexing a const JSON object with a
// missing key is undefined.
bool uses(const json& definition) {
    for (const char* key : {"opportunity", "hit"}) {
        if (!definition.contains(key)) continue;
        const auto named = statistic_predicates::predicate_fields(definition[key]);
        for (const auto& field : named)
            if (std::find(std::begin(FIELDS), std::end(FIELDS), field) != std::end(FIELDS)) return true;
    }
    return false;
}

// Looks at the opportunity alone. won_at_draw_showdown therefore gives false here although uses()
// gives true, because its opportunity names draw_outcome_went.
bool first_draw_population(const json& definition) {
    return definition.contains("opportunity") &&
           names_any(definition["opportunity"], {"draw_outcome_saw_first", "draw_outcome_wtsd_opportunity"});
}

}  // namespace qm::draw_outcome_statistics
