/*
 * Builds a catalogue of ready-made poker questions as plain JSON records. The builders nest:
 * bindings, steps and contexts make up a line, a line goes into a card as its prior line, and two
 * cards go into a spec. Each builder writes a complete record with fixed defaults, so a recipe
 * names only what differs from them. The builders copy what they are given without checking it, so
 * role names, round numbers and gap counts have to be kept in agreement by hand. Nothing is shared
 * between calls, and the result lists the recipes in the order in which they are written.
 */
#include "quill_mark/research/professional_templates.hpp"

namespace qm::professional_templates {

namespace {

// The guard that restricts nothing: the null list names no allowed actions and raises stay
// admitted. line() puts it in each gap and before the anchor unless a recipe's sequence replaces
// it.
json open_guard() { return {{"allowed_actions", nullptr}, {"no_raise", false}}; }

// The guard of a gap that admits any recorded choice except a raise.
json no_raise_guard() { return {{"allowed_actions", nullptr}, {"no_raise", true}}; }

// Zero repetitions give an empty array, not null, because the result starts as json::array().
// line() depends on that for lines of one step or none.
json repeated(const json& item, std::size_t times) {
    json out = json::array();
    for (std::size_t i = 0; i < times; ++i) out.push_back(item);
    return out;
}

// No opponent is bound here, and no context is set. The single step is the player's own check,
// while the guard speaks for the whole round: round 1 gives checked_through_rounds [1] and leaves
// the other guard members open. The cards ask about the round after it, so 1 goes with a round 2
// card and 2 with a round 3 card.
json checked_through_probe(int64_t round) {
    return line(json::array(), json::array({betting("self", round, {"check"})}), json::array(), "next_actor_betting",
                json{{"checked_through_rounds", {round}}});
}

// The hero member is not among the defaults of context(), so the overlay adds it, and only the
// lines built here carry it. Apart from key and label, the two cards made from this line differ in
// this one boolean.
json hero_line(bool hero) {
    return line(json::array({binding("opponent_1", "original_opener", "current_aggressor")}),
                json::array({betting("self", 0, {"call"}, "positive", "opponent_1")}),
                json::array({context({{"hero", hero}})}));
}

// Both ends of the range count. 1 to 1 is the heads-up card, and 2 to 5 begins right after it, so
// the two cards cannot share a hand.
json roster_line(int64_t min, int64_t max) {
    return line(json::array({binding()}), json::array({drawing("opponent_1", 1, 0)}),
                json::array({context({{"table_opponents", {{"min", min}, {"max", max}}}})}));
}

}  // namespace

// The views are copied into JSON strings, so the record does not depend on the caller's text
// staying alive. Actions are a list even for one choice: {"check"} at the call becomes ["check"].
// Unrestricted steps still carry their empty arrays and null holding, which gives betting steps
// one common shape.
json betting(std::string_view actor, int64_t round, const json& actions, std::string_view facing,
             std::string_view facing_actor, std::string_view occurrence) {
    return {{"actor", actor},
            {"mode", "betting"},
            {"round", round},
            {"actions", actions},
            {"facing", facing},
            {"facing_actor", facing_actor},
            {"occurrence", occurrence},
            {"constraints", json::array()},
            {"numeric_constraints", json::array()},
            {"holding", nullptr}};
}

// A count of 0 means standing pat, so it must not be mixed up with the default null, which names
// no count at all. Draw steps have no facing, actions or occurrence members.
json drawing(std::string_view actor, int64_t round, const json& count) {
    return {{"actor", actor},
            {"mode", "draw"},
            {"round", round},
            {"count", count},
            {"constraints", json::array()},
            {"numeric_constraints", json::array()},
            {"holding", nullptr}};
}

// The role is the name by which the steps and contexts of the same line refer to this opponent. A
// step for opponent_2 therefore needs a binding with that role beside it, as in l3 and l11.
json binding(std::string_view role, std::string_view basis, std::string_view anchor_relation) {
    return {{"role", role}, {"basis", basis}, {"anchor_relation", anchor_relation}};
}

json context(const json& changes) {
    json out = {{"at", "anchor"},
                {"role", "opponent_1"},
                {"subject_position", nullptr},
                {"opponent_position", nullptr},
                {"relative_position", "any"},
                {"action_order", "any"},
                {"presence", "live"},
                {"table_opponents", nullptr},
                {"draw_history", nullptr}};
    // A change replaces the whole member and is not merged into it. A key outside the defaults is
    // added as it stands, so a misspelt one would leave the default in force and put a stray
    // member next to it.
    for (const auto& [key, value] : changes.items()) out[key] = value;
    return out;
}

json line(const json& bindings, const json& steps, const json& contexts, std::string_view anchor_gap,
          const std::optional<json>& sequence) {
    // A gap lies between two neighbouring steps, so four steps have three gaps. The size is
    // unsigned: without the test, an empty step list would wrap round to a huge count instead of
    // giving 0.
    const std::size_t gaps = steps.size() > 1 ? steps.size() - 1 : 0;
    json out = {{"schema_version", 6},
                {"family", "draw"},
                {"actor_basis", "recorded_actor_v3"},
                {"bindings", bindings},
                {"steps", steps},
                {"gaps", repeated("later", gaps)},
                {"anchor_gap", anchor_gap},
                {"holding_classifier", nullptr},
                {"opponent_groups", json::array()},
                {"bound_context", contexts}};
    // The guards are sized from the steps, so l7 with its five steps gets five "any" occurrences
    // and four open gap guards. A line without a sequence has no such member and keeps schema
    // version 6.
    if (sequence) {
        json guards = {{"schema_version", 1},
                       {"occurrences", repeated("any", steps.size())},
                       {"gaps", repeated(open_guard(), gaps)},
                       {"anchor_gap", open_guard()},
                       {"checked_through_rounds", json::array()}};
        // Members are replaced whole, so a recipe that supplies its own gaps must supply one guard
        // fewer than it has steps. The anchor_gap in here is a guard object and leaves the line's
        // own anchor_gap string untouched.
        for (const auto& [key, value] : sequence->items()) guards[key] = value;
        out["schema_version"] = 7;
        out["sequence"] = std::move(guards);
    }
    return out;
}

// The round is not derived from the statistic, so the caller has to keep the two in step:
// draw_2_cards_1 goes with round 2 and bet_no_bet_draw_3 with round 3. Numeric constraints passed
// here apply to the card and are separate from the empty lists inside the steps.
json card(std::string_view key, std::string_view label, std::string_view statistic, int64_t round,
          std::string_view decision, const json& prior_line, const json& numeric_constraints) {
    return {{"key", key},
            {"label", label},
            {"definition", {{"id", statistic}, {"version", 1}}},
            {"controls",
             {{"population", "opportunities"},
              {"round", round},
              {"decision", decision},
              {"facing", "any"},
              {"opponent", "any"},
              {"opponent_basis", "aggressor"}}},
            {"presentation",
             {{"dimension", "action"}, {"metric", "observations"}, {"group_limit", 25}, {"samples_mode", "opportunities"}}},
            {"constraints", json::array()},
            {"numeric_constraints", numeric_constraints},
            {"prior_line", prior_line}};
}

// The cards are taken by value and moved into the array, which saves another deep copy of their
// lines. The common suffix begins with its own space, so a description ends at its full stop. In
// this catalogue triple_only is true exactly for the templates whose cards ask about round 2 or 3;
// those about rounds 0 and 1 pass false.
json spec(std::string_view id, std::string_view name, bool triple_only, std::string_view description, json a,
          json b) {
    return {{"id", id},
            {"version", 1},
            {"name", name},
            {"triple_only", triple_only},
            {"description", std::string(description) + std::string(COMMON_SUFFIX)},
            {"cards", json::array({std::move(a), std::move(b)})}};
}

json specs() {
    // These shared pieces are const because many recipes use them. A recipe that needs a variation
    // copies one first, as l2_context does with btn_vs_bb.
    const json standard = json::array({binding()});
    const json plain = json::array({context()});
    const json btn_vs_bb = {{"subject_position", "BTN"}, {"opponent_position", "BB"}};
    const json bb_vs_btn = {{"subject_position", "BB"}, {"opponent_position", "BTN"}};
    json out = json::array();

    // The two cards look at the same pair of seats from opposite sides, so each has its own line
    // and mirrored positions. The first has no steps at all and rests on its context alone; the
    // second needs the opener's raise as a step.
    out.push_back(spec(
        "position-opening-responses", "Position versus position", false,
        "The unopened BTN opportunity binds the live BB before any voluntary action. Blind defence binds the original "
        "BTN opener after its raise. Edit either position, opponent role or captured group. Heads-up button remains "
        "SB. No legal re-raise availability is inferred.",
        card("a", "BTN raises first in with a live BB", "rfi", 0, "betting",
             line(standard, json::array(), json::array({context(btn_vs_bb)}))),
        card("b", "BB defends versus the original BTN opener", "blind_defence_open", 0, "betting",
             line(json::array({binding("opponent_1", "original_opener", "live")}),
                  json::array({betting("opponent_1", 0, {"raise"}, "any", "any", "first_actor_betting_in_round")}),
                  json::array({context(bb_vs_btn)})))));

    // The single history entry repeats the count of opponent_1's round 1 step in the line below.
    // The two have to change together, or the line would ask for two different draws by the same
    // player.
    json l2_context = btn_vs_bb;
    l2_context["draw_history"] = {0};
    const json l2 = line(standard, json::array({drawing("opponent_1", 1, 0)}), json::array({context(l2_context)}));
    out.push_back(spec("button-draw-vs-bb-pat", "Button drawing against BB pat", false,
                       "The BB declaration must precede the selected BTN draw. A later declaration cannot enter this "
                       "population.",
                       card("a", "BTN draws one after BB pats", "draw_1_cards_1", 1, "draw", l2),
                       card("b", "BTN pats after BB pats", "draw_1_cards_0", 1, "draw", l2)));

    // Two roles keep the opener apart from the player who bets later: opponent_1 raises in round 0
    // and then calls opponent_2 in round 1. The second context changes only the role, since the
    // default is opponent_1.
    const json l3 = line(json::array({binding("opponent_1", "original_opener", "live"), binding("opponent_2")}),
                         json::array({betting("opponent_1", 0, {"raise"}),
                                      betting("self", 0, {"call"}, "positive", "opponent_1"),
                                      betting("opponent_2", 1, {"bet", "raise"}),
                                      betting("opponent_1", 1, {"call"}, "positive", "opponent_2")}),
                         json::array({context(bb_vs_btn), context({{"role", "opponent_2"}})}));
    out.push_back(spec(
        "original-opener-after-initiative", "Original opener after initiative changes", true,
        "The original opener and later aggressor are distinct bound accounts. The original opener remains bound after "
        "calling the other player.",
        card("a", "BB draws one against the original BTN after another player bets", "draw_2_cards_1", 2, "draw", l3),
        card("b", "BB pats against that same original BTN", "draw_2_cards_0", 2, "draw", l3)));

    // The player's own pat is in round 1 and the opponent's in round 2, ahead of the round 2 draw
    // that both cards ask about. That earlier own pat is what makes drawing now a break.
    const json l4 = line(standard, json::array({drawing("self", 1, 0), drawing("opponent_1", 2, 0)}),
                         json::array({context(btn_vs_bb)}));
    out.push_back(spec("break-pat-vs-specified-pat", "Breaking pat against a specified opponent", true,
                       "The selected player previously patted; the same BB opponent has already patted on draw2. Pat "
                       "status does not establish holding strength.",
                       card("a", "Break pat after the BB pats", "break_pat_draw_2", 2, "draw", l4),
                       card("b", "Retain pat after the BB pats", "pat_retention_draw_2", 2, "draw", l4)));

    json l5_context = btn_vs_bb;
    l5_context["draw_history"] = {1};
    // Both round 1 draws are steps, and the history of [1] matches the opponent's count. The cards
    // then split the round 2 draw into none and one.
    const json l5 = line(standard, json::array({drawing("self", 1, 1), drawing("opponent_1", 1, 1)}),
                         json::array({context(l5_context)}));
    out.push_back(spec("draw-one-to-pat-positions", "Drawing one into pat", true,
                       "Both players\u2019 recorded draw1 counts and their individual positions are retained. Use the "
                       "builder to change either history.",
                       card("a", "BTN pats after both players drew one", "draw_2_cards_0", 2, "draw", l5),
                       card("b", "BTN draws one again in the same situation", "draw_2_cards_1", 2, "draw", l5)));

    // Unlike the standard binding, this one also requires the bound opponent to be the aggressor
    // at the decision. l6 and l7 need that because their cards answer that opponent's bet.
    const json bound_aggressor = json::array({binding("opponent_1", "prior_opponent", "current_aggressor")});
    const json l6 = line(bound_aggressor,
                         json::array({drawing("self", 1, 1), drawing("opponent_1", 1, 0), betting("self", 1, {"check"}),
                                      betting("opponent_1", 1, {"bet"})}),
                         json::array({context({{"draw_history", {0}}})}));
    out.push_back(spec("checkraise-one-vs-pat", "Check-raise after drawing one", false,
                       "The actor checked before facing the same bound pat opponent\u2019s bet. These are recorded "
                       "facing-bet decisions, not a certificate that a legal raise was available.",
                       card("a", "Recorded raise after drawing one against a pat bettor", "raise_facing_bet_draw_1", 1,
                            "betting", l6),
                       card("b", "Fold in the same recorded response situation", "fold_facing_bet_draw_1", 1, "betting",
                            l6)));

    // The empty object asks for a sequence line with all guards open. The player's check and the
    // opponent's bet in round 2 come last, so a raise at the decision is a check-raise.
    const json l7 = line(bound_aggressor,
                         json::array({betting("self", 1, {"check"}), betting("opponent_1", 1, {"bet"}),
                                      betting("self", 1, {"call"}, "positive", "opponent_1"),
                                      betting("self", 2, {"check"}), betting("opponent_1", 2, {"bet"})}),
                         plain, "later", json::object());
    out.push_back(spec("checkcall-next-checkraise", "Check-call then next-round check-raise", true,
                       "A stable opponent is bound across both betting rounds. Intervening draw choices may be refined "
                       "independently.",
                       card("a", "Raise after the recorded check-call \u2192 check-bet prefix", "raise_facing_bet_draw_2",
                            2, "betting", l7),
                       card("b", "Fold at the same response point", "fold_facing_bet_draw_2", 2, "betting", l7)));

    out.push_back(spec("certified-checked-through-probe", "Checked-through round \u2192 probe", true,
                       "Every required live funded participant must have checked exactly once and the round must have "
                       "closed before the opportunity. Two selected checks alone do not certify a multiway round. "
                       "All-in exemptions require exact retained-money evidence.",
                       card("a", "Probe after betting round 1 checked through", "bet_no_bet_draw_2", 2, "betting",
                            checked_through_probe(1)),
                       card("b", "Probe after betting round 2 checked through", "bet_no_bet_draw_3", 3, "betting",
                            checked_through_probe(2))));

    // The guard counts are written by hand: four steps here need three no-raise guards, and the
    // six steps of l9b need five. Adding or removing a step means changing the number too. The
    // guard before the anchor is not replaced and stays open.
    const json l9a = line(standard,
                          json::array({betting("self", 1, {"bet"}), betting("opponent_1", 1, {"call"}, "positive", "self"),
                                       drawing("self", 2, 1), drawing("opponent_1", 2, 0)}),
                          plain, "later", json{{"gaps", repeated(no_raise_guard(), 3)}});
    const json l9b = line(standard,
                          json::array({betting("self", 1, {"bet"}), betting("opponent_1", 1, {"call"}, "positive", "self"),
                                       drawing("self", 2, 1), betting("self", 2, {"bet"}),
                                       betting("opponent_1", 2, {"call"}, "positive", "self"), drawing("self", 3, 0)}),
                          plain, "later", json{{"gaps", repeated(no_raise_guard(), 5)}});
    out.push_back(spec("barrels-with-draw-transitions", "Barrels with intervening draw changes", true,
                       "Earlier bets and the same opponent\u2019s calls are retained; intervening raises are excluded. "
                       "Draw2 exchange and draw3 pat conditions are explicit, rather than inferred improvement.",
                       card("a", "Bet through draw 2 with the selected draw transition", "bet_no_bet_draw_2", 2,
                            "betting", l9a),
                       card("b", "Bet through draw 3 with the selected draw transition", "bet_no_bet_draw_3", 3,
                            "betting", l9b)));

    const json l10 = line(json::array({binding("opponent_1", "current_aggressor", "current_aggressor")}),
                          json::array({betting("opponent_1", 1, {"bet", "raise"})}), plain);
    // A call price of 25% to under 75% of the pot, an effective stack of 10
    // to under 100 big blinds.
    const json price_and_stack = json::array(
        {{{"field", "call_pot_percent"}, {"lower_bps", 2500}, {"upper_bps", 7500}},
         {{"field", "effective_stack_bb"}, {"lower_bps", 100000}, {"upper_bps", 1000000}}});
    // The two fields use different scales. The price is in hundredths of a percent, so 25% is
    // 2500, while the stack is in ten-thousandths of a big blind, so 10 big blinds are 100000 and
    // 100 are 1000000.
    out.push_back(spec("responses-price-stack-role", "Responses by facing price and stack", false,
                       "Literal inclusive lower and exclusive upper bounds apply to the current decision. Effective "
                       "depth is the existing recorded all-live-opponent cap; arbitrary bound-opponent-only effective "
                       "depth is not substituted.",
                       card("a", "Fold to the bound aggressor \u00b7 25\u201375% pot \u00b7 10\u2013100bb",
                            "fold_facing_bet_draw_1", 1, "betting", l10, price_and_stack),
                       card("b", "Recorded raise in the same price/stack interval", "raise_facing_bet_draw_1", 1,
                            "betting", l10, price_and_stack)));

    // The caller only has to be live, while the three-bettor must be the current aggressor,
    // because the decision answers that last raise. The anchor gap is next_actor_betting, not the
    // default later.
    const json l11 = line(json::array({binding("opponent_1", "opening_caller", "live"),
                                       binding("opponent_2", "opening_three_bettor", "current_aggressor")}),
                          json::array({betting("self", 0, {"raise"}), betting("opponent_1", 0, {"call"}, "positive", "self"),
                                       betting("opponent_2", 0, {"raise"})}),
                          json::array({context(), context({{"role", "opponent_2"}})}), "next_actor_betting",
                          json::object());
    out.push_back(spec("complete-opening-response", "Complete opening-response sequence", false,
                       "Original caller and recorded 3-bettor remain distinct named accounts. Existing certified "
                       "first-response equations retain their exact exclusions; a recorded fourth wager is not "
                       "automatically a legal-raise opportunity.",
                       card("a", "Call after opening \u2192 caller \u2192 recorded 3-bet", "call_three_bet", 0, "betting",
                            l11),
                       card("b", "Recorded 4-bet response to that same sequence", "four_bet_response", 0, "betting",
                            l11)));

    out.push_back(spec("same-line-versus-hero", "Same bound line versus Hero", false,
                       "The selected bound opener is compared to the explicitly recorded Hero account, not whichever "
                       "opponent became the aggressor. Missing Hero metadata makes this condition unavailable.",
                       card("a", "Fold versus the original opener \u00b7 Hero", "fold_facing_bet_draw_1", 1, "betting",
                            hero_line(true)),
                       card("b", "Fold versus the original opener \u00b7 other known account", "fold_facing_bet_draw_1",
                            1, "betting", hero_line(false))));

    out.push_back(spec("live-roster-pat-matchup", "Heads-up and multiway pat matchups", false,
                       "Opponent count is measured from the current non-folded live roster, including recorded all-in "
                       "accounts. Later folds cannot change the earlier count.",
                       card("a", "Bet versus a pat opponent \u00b7 heads-up", "bet_no_bet_draw_1", 1, "betting",
                            roster_line(1, 1)),
                       card("b", "Bet versus a pat opponent \u00b7 multiway", "bet_no_bet_draw_1", 1, "betting",
                            roster_line(2, 5))));
    return out;
}

}  // namespace qm::professional_templates
