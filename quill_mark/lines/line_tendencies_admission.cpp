// Semantic line keys: whether one candidate decision is admitted into a
// line, and the key that names the line by positions, rounds, draw counts
// and causal prices only, never by names, event indices or amounts. Reads
// nothing but the hand's verified bag and its participants' positions.

#include <algorithm>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/lines/line_tendencies.hpp"

namespace qm::line_tendencies {

using core::SqlValue;
using response_episodes::Event;
using response_episodes::safe;
using response_episodes::value_json;
using response_episodes::FactField;
using enum response_episodes::FactField;

namespace {

// The candidate's columns that must equal its verified choice event, with
// their places among the event's stored facts.
constexpr std::array<std::pair<std::string_view, FactField>, 10> ANCHOR_FIELDS = {{
    {"player", F_PLAYER}, {"kind", F_KIND}, {"phase", F_PHASE}, {"amount", F_AMOUNT}, {"pot_before", F_POT_BEFORE},
    {"stack_before", F_STACK_BEFORE}, {"facing_bet", F_FACING_BET}, {"draw_count", F_DRAW_COUNT},
    {"position", F_POSITION}, {"source_order", F_SOURCE_ORDER}}};

const SqlValue& column(const report_snapshots::Row& row, std::string_view name) { return row[name]; }

// Gives the value when the cell holds a 64-bit integer. Null, text or a real number comes back
// empty, so a wrongly typed cell is handled like a missing one.
std::optional<int64_t> integer(const SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    return std::nullopt;
}

std::optional<std::string> text(const SqlValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

// A cell passes as a position when it is text that position_rank() places at 0 or above, so null
// and unknown labels fail together.
bool label(const SqlValue& value) {
    const auto t = text(value);
    return t && position_rank(*t) >= 0;
}

// "draw", "positive" or "none"; nothing when the price is not proved.
std::optional<std::string> price(const TypedSourceBag& bag, const Event& event) {
    // Draws are answered before the money lookup, so a draw step needs no entry in bag.money to be
    // accepted in a prefix.
    if (event.kind == "draw") return "draw";
    const auto found = bag.money.find(event.event_index);
    if (found == bag.money.end()) return std::nullopt;
    const auto& money = found->second;
    // Any state but these two leaves the price unproved, even if facing_amount is filled. The
    // safe() test below must stay ahead of the final line, which dereferences integer() without a
    // check.
    if (money.state != "known" && money.state != "no_voluntary_wager") return std::nullopt;
    const SqlValue& facing = money.facing_amount;
    if (!safe(facing)) return std::nullopt;
    return *integer(facing) > 0 ? "positive" : "none";
}

// Phase comes first and betting_round is the fallback, the same order as the coalesce in the
// report's candidate query.
std::optional<int64_t> round_of(const Event& event) {
    if (const auto phase = integer(event.fact(response_episodes::F_PHASE))) return phase;
    return integer(event.fact(response_episodes::F_BETTING_ROUND));
}

// The state decides which counter the report raises, and the reason becomes a key in its coverage.
// The null key marks that no line was named.
Outcome refuse(const char* state, const char* reason) { return {state, std::string(reason), nullptr}; }

}  // namespace

// Scans the loaded rows, each held as player, position, seat. The pointer refers into rows, so it
// must not be kept past a read_participants() call for another hand. A found player may still have
// a position that is no label, which callers test separately with position_label().
const json* Participants::position(const std::string& player) const {
    for (const auto& row : rows) {
        if (row[0] == player) return &row[1];
    }
    return nullptr;
}

// Fills the roster for one hand and does nothing when that hand is already loaded. The statement
// is prepared once, on the first connection passed in, so a Participants object belongs with a
// single connection.
void read_participants(core::Connection& db, int64_t hand_row_id, Participants& into) {
    if (into.hand_row_id == hand_row_id) return;
    into.rows.clear();
    if (!into.select) {
        into.select.emplace(
            db.prepare("SELECT player,position,seat FROM participant_facts WHERE hand_row_id=?1 ORDER BY seat,player"));
    }
    core::Statement& select = *into.select;
    select.reset();
    select.bind(1, hand_row_id);
    while (select.step()) {
        into.rows.push_back({value_json(select.column_value(0)), value_json(select.column_value(1)),
                             value_json(select.column_value(2))});
    }
    select.reset();
    // Written after the last row has been read, so a throw in the loop does not mark this hand as
    // loaded.
    into.hand_row_id = hand_row_id;
}

// Runs the numbered checks in order and returns at the first that fails, so their order decides
// which reason is counted. "excluded" means the decision is understood but falls outside the
// question, while "unavailable" means something could not be proved. The participants must already
// be loaded for the row's hand.
Outcome line(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants, bool bluffs,
             int64_t round, const json& opponent_position, bool zero) {
    // 1
    if (!bag.known()) return {bag.state, bag.reason, nullptr};
    // 2
    const auto index = integer(column(row, "event_index"));
    // A null or non-integer event_index takes the same path as an index the bag does not hold;
    // both are refused as a changed anchor.
    const auto at = index ? bag.events_by_index.find(*index) : bag.events_by_index.end();
    if (at == bag.events_by_index.end()) return refuse("unavailable", "anchor_changed");
    const Event& event = bag.events[at->second];
    for (const auto& [name, field] : ANCHOR_FIELDS) {
        // One differing column is enough to refuse: the stored row and the verified event must
        // describe the same choice before anything is derived from either.
        if (event.fact(field) != column(row, name)) return refuse("unavailable", "anchor_changed");
    }
    const std::string& player = event.player;
    const int64_t event_index = event.event_index;
    // 3-4
    const std::size_t earlier = at->second;
    // Before a choice in round 1 or later, the actor and each live player must have exactly one
    // earlier draw event for that round. With two live opponents in round 3, three names are
    // checked: no draw leaves the clock open and two make it ambiguous. Draws of rounds 1 and 2
    // are not counted here.
    if (round >= 1) {
        std::vector<std::string> drawers = {player};
        drawers.insert(drawers.end(), event.live.begin(), event.live.end());
        for (const auto& name : drawers) {
            int draws = 0;
            for (std::size_t i = 0; i < earlier; ++i) {
                const Event& e = bag.events[i];
                if (e.kind == "draw" && e.player == name && integer(e.fact(F_DRAW_ROUND)) == round) ++draws;
            }
            if (draws != 1) return refuse("unavailable", "final_draw_clock_unproved");
        }
    } else {
        // For round 0 the test is reversed, and a single earlier draw by anyone refuses the
        // choice.
        for (std::size_t i = 0; i < earlier; ++i) {
            if (bag.events[i].kind == "draw") return refuse("unavailable", "predraw_choice_clock_unproved");
        }
    }
    // 5
    const SqlValue& position = event.fact(F_POSITION);
    if (!label(position)) return refuse("unavailable", "table_context_unproved");
    json opponents = json::array();
    std::set<std::string> seen;
    for (const auto& name : event.live) {
        const json* found = participants.position(name);
        if (found == nullptr || !position_label(*found)) return refuse("unavailable", "table_context_unproved");
        int64_t stack = 0;
        try {
            // The stack is taken as of this choice. A ValueError becomes a refusal of this one
            // decision, while other exceptions pass through and end the report.
            stack = response_episodes::stack(bag, name, event_index);
        } catch (const core::ValueError&) {
            return refuse("unavailable", "table_context_unproved");
        }
        // Opponents appear in the key by position alone, so two live players with the same label
        // could not be told apart.
        if (!seen.insert(found->get<std::string>()).second) return refuse("unavailable", "table_context_unproved");
        // Just the fact of a zero stack is kept. The amount stays out, so hands that differ in
        // stack depth can still share a line.
        opponents.push_back({{"position", *found}, {"all_in", stack == 0}});
    }
    // The order of event.live must not influence the key. Sorting by position rank makes the same
    // opponents give the same array, and so the same hash.
    std::sort(opponents.begin(), opponents.end(), [](const json& a, const json& b) {
        return position_rank(a["position"].get_ref<const std::string&>()) <
               position_rank(b["position"].get_ref<const std::string&>());
    });
    // 6
    const auto betting = text(column(row, "betting"));
    if (!betting || (*betting != "limit" && *betting != "pot_limit" && *betting != "no_limit")) {
        return refuse("unavailable", "betting_structure_unproved");
    }
    // 7
    const auto variant = text(column(row, "variant")).value_or("");
    // A missing or unlisted variant leaves cards at 0. The walk below then accepts a draw count of
    // 0 but refuses a count of 1 as out of range.
    const variants::VariantRecord* game = variants::VARIANTS.find(variant);
    const int64_t cards = game ? game->cards : 0;
    json prefix = json::array();
    // Turns each event before the choice into one prefix step. A single step without a ranked
    // position, price or round refuses the whole decision, since a shortened prefix would place it
    // in the wrong line.
    for (std::size_t i = 0; i < earlier; ++i) {
        const Event& e = bag.events[i];
        const auto step_price = price(bag, e);
        const auto step_round = round_of(e);
        // A step may not lie in a later round than the choice. For a choice in round 1, steps in
        // rounds 0 and 1 pass and a step in round 2 refuses it.
        if (!label(e.fact(F_POSITION)) || !step_price || !step_round || *step_round < 0 || *step_round > round) {
            return refuse("unavailable", "prior_choice_context_unproved");
        }
        const bool draw = e.kind == "draw";
        json draw_round = nullptr;
        json draw_count = nullptr;
        if (draw) {
            const auto count = integer(e.fact(F_DRAW_COUNT));
            const auto drawn_round = integer(e.fact(F_DRAW_ROUND));
            // The count must lie between 0 and the variant's card number, both included. With 5
            // cards, 5 passes and 6 is refused.
            if (!count || *count < 0 || *count > cards || !drawn_round) {
                return refuse("unavailable", "prior_choice_context_unproved");
            }
            draw_round = *drawn_round;
            draw_count = *count;
        }
        // The size is written as null so that bet amounts cannot split a line, and the cohort
        // tells the actor's own steps from the others' without storing a name.
        prefix.push_back({{"action",
                           {{"position", *text(e.fact(F_POSITION))},
                            {"round", *step_round},
                            {"draw_round", draw_round},
                            {"facing", *step_price},
                            {"kind", e.kind},
                            {"draw_count", draw_count},
                            {"size", nullptr}}},
                          {"cohort", e.player == player ? "selected" : "opponents"}});
    }
    // 8
    const auto facing = price(bag, event);
    const auto money_at = bag.money.find(event_index);
    // A choice that is itself a draw has no price to face. Passing this test also guarantees that
    // money_at can be dereferenced below.
    if (!facing || *facing == "draw" || money_at == bag.money.end()) {
        return refuse("unavailable", "current_price_unproved");
    }
    const auto& money = money_at->second;
    // 9
    if (!bluffs) {
        // Fold mode asks about answers to a wager, so a proved price of zero is excluded, not
        // counted as unproved.
        if (*facing != "positive") return refuse("excluded", "not_facing_positive_price");
        const auto& wager_kind = money.wager_kind;
        // Before the first draw the price may come from forced money alone: no voluntary wager, a
        // post, or a known price with neither kind nor actor. This must run before the next check,
        // which would report the same cases as unavailable.
        if (zero) {
            const bool forced = money.state == "no_voluntary_wager" ||
                                (money.state == "known" &&
                                 (wager_kind == "post" || (!wager_kind && !money.wager_actor)));
            if (forced) return refuse("excluded", "not_facing_voluntary_raise");
        }
        // The price must trace back to a bet or raise that another player made at an earlier
        // event. A missing wager_kind also fails, because an empty optional equals neither word.
        if (money.state != "known" || (wager_kind != "bet" && wager_kind != "raise") || !money.wager_event_index ||
            *money.wager_event_index >= event_index || money.wager_actor == player) {
            return refuse("unavailable", "facing_wager_unproved");
        }
        const SqlValue& required = money.required_payment;
        const SqlValue& stack = money.actor_stack;
        const SqlValue& amount_owed = money.facing_amount;
        const auto amount = integer(column(row, "amount"));
        // The required payment is capped by the stack. Owing 100 with 40 left must give 40, and
        // with 500 left it must give 100. The safe() tests come first because the values are
        // dereferenced after them.
        bool proved = safe(required) && safe(stack) && safe(amount_owed) && *integer(stack) != 0 &&
                      *integer(required) == std::min(*integer(stack), *integer(amount_owed));
        // A fold must have paid 0 and a call exactly the required payment. A missing amount equals
        // neither and is refused. A raise's amount is not compared here.
        if (proved && event.kind == "fold") proved = amount == 0;
        if (proved && event.kind == "call") proved = amount == integer(required);
        if (!proved) return refuse("unavailable", "choice_payment_unproved");
    } else if ((event.kind == "bet" && *facing != "none") || (event.kind == "raise" && *facing != "positive")) {
        return refuse("unavailable", "wager_context_unproved");
    }
    // 10
    if (event.kind == "bet" || event.kind == "raise") {
        const auto transfer = bag.transfer.find(event_index);
        const auto* t = transfer == bag.transfer.end() ? nullptr : &bag.transfers[transfer->second];
        // Applies to raises in fold mode too. The increase must be a range with high above low:
        // 100 to 200 passes, while 150 to 150 or a missing end is refused.
        if (t == nullptr || !t->new_increase_low || !t->new_increase_high || *t->new_increase_high <= *t->new_increase_low) {
            return refuse("unavailable", "wager_increase_unproved");
        }
    }
    // 11
    json price_actor = nullptr;
    // A price actor whose position is unknown does not refuse the decision here. The position
    // stays null in the key and matters just when a certain opponent position was requested.
    if (money.state == "known" && money.wager_actor) {
        const json* found = participants.position(*money.wager_actor);
        if (found != nullptr && position_label(*found)) price_actor = *found;
    }
    json counterparty = nullptr;
    if (!bluffs) {
        counterparty = price_actor;
    } else if (opponents.size() == 1) {
        // With several live opponents no single one is the counterparty, so it stays null. The
        // position is copied now because the opponents array is moved into the key later.
        counterparty = opponents[0]["position"];
    }
    // 12
    if (!opponent_position.is_null()) {
        // The order matters: multiway bluff decisions have a null counterparty, and the next line
        // would otherwise report them as unproved instead of excluded.
        if (bluffs && opponents.size() != 1) return refuse("excluded", "opponent_position_requires_heads_up");
        if (counterparty.is_null()) return refuse("unavailable", "requested_opponent_position_unproved");
        if (counterparty != opponent_position) return refuse("excluded", "opponent_position_mismatch");
    }
    // 13
    json key = {{"schema_version", 1},
                {"mode", bluffs ? "bluffs" : "folds"},
                {"variant", variant},
                {"ruleset_id", "legacy." + variant + ".v1"},
                {"prefix", std::move(prefix)},
                {"current", {{"position", *text(position)}, {"round", round}, {"draw_round", nullptr}, {"facing", *facing}}},
                {"table_context",
                 {{"betting", *betting},
                  {"players_dealt", bag.starting.size()},
                  {"live_opponents", std::move(opponents)},
                  {"price_actor_position", price_actor},
                  {"counterparty_position", counterparty}}},
                {"anchor_kind", bluffs ? json(event.kind) : json(nullptr)}};
    // The report hashes this key into the line_id, so adding, dropping or renaming a member gives
    // the lines new ids.
    return {"eligible", std::nullopt, std::move(key)};
}

// Describes the concrete event for the hand page, including the name, index and amount that the
// line key leaves out. The round is taken from phase alone, without the betting_round fallback.
json target(const Event& event) {
    const bool draw = event.kind == "draw";
    return {{"player", event.player},
            {"event_index", event.event_index},
            {"kind", event.kind},
            {"round", event.phase ? json(*event.phase) : json(nullptr)},
            {"amount", value_json(event.amount)},
            {"draw_count", draw ? value_json(event.fact(F_DRAW_COUNT)) : json(nullptr)},
            {"source_order", value_json(event.source_order)}};
}

// Builds the table evidence shown with a sampled decision. Unlike line() it refuses nothing; what
// cannot be found is written as null. The participants must be those of the row's hand.
json source_table(const CandidateRow& row, const TypedSourceBag& bag, const Participants& participants) {
    json listed = json::array();
    for (const auto& p : participants.rows) listed.push_back({{"player", p[0]}, {"position", p[1]}, {"seat", p[2]}});
    const auto index = integer(column(row, "event_index")).value_or(-1);
    json live = json::array();
    json price_actor = nullptr;
    if (const auto at = bag.events_by_index.find(index); at != bag.events_by_index.end()) {
        for (const auto& name : bag.events[at->second].live) {
            json stack = nullptr;
            // An unproved stack stays null, and all_in is then false because null does not equal
            // 0.
            try {
                stack = response_episodes::stack(bag, name, index);
            } catch (const core::ValueError&) {
            }
            const json* position = participants.position(name);
            live.push_back({{"player", name},
                            {"position", position ? *position : json(nullptr)},
                            {"stack_before", stack},
                            {"all_in", stack == 0}});
        }
    }
    if (const auto money = bag.money.find(index);
        money != bag.money.end() && money->second.state == "known" && money->second.wager_actor) {
        const json* position = participants.position(*money->second.wager_actor);
        price_actor = {{"player", *money->second.wager_actor},
                       {"event_index", money->second.wager_event_index ? json(*money->second.wager_event_index)
                                                                      : json(nullptr)},
                       {"position", position ? *position : json(nullptr)}};
    }
    // The count here comes from the participant rows, whereas the line key counts the bag's
    // starting entries.
    return {{"betting", value_json(column(row, "betting"))},
            {"players_dealt", participants.rows.size()},
            {"participants", std::move(listed)},
            {"live_opponents", std::move(live)},
            {"price_actor", std::move(price_actor)}};
}

}  // namespace qm::line_tendencies
