/*
 * Walks the events of one hand in order and reads the replay frame before and after each of them.
 * For each player it keeps a stack of contribution layers whose top must equal the player's street
 * contribution, both before and after every event. A betting choice is priced from the state
 * before its event and gives a decision row; a money event then changes the actor's stack and
 * gives a transition row. A failed check throws a refusal that `project` turns into an unavailable
 * ledger, so rows gathered before the failure are dropped.
 */
#include "quill_mark/projections/causal_wager_ledger.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"

namespace qm::causal_wager_ledger {

using nlohmann::json;

namespace {

// A refusal met while walking; caught once at the top.
struct Refusal {
    // The view is not copied on the throw; it stays valid because the callers pass string
    // literals.
    std::string_view reason;
};
// Anything unreadable inside one event's guard.
struct Unreadable {};

// The thrown type is neither `Unreadable` nor a JSON exception, so it passes the handlers inside
// `walk` and keeps its own reason up to `project`.
[[noreturn]] void refuse(std::string_view reason) { throw Refusal{reason}; }

// Overlaps with `is_money` in bet, raise and call, which give both a decision row and a transition
// row. Check and fold give a decision row alone, post and return a transition row alone.
bool is_betting(std::string_view kind) {
    return kind == "bet" || kind == "raise" || kind == "call" || kind == "check" || kind == "fold";
}
bool is_money(std::string_view kind) {
    return kind == "post" || kind == "bet" || kind == "raise" || kind == "call" || kind == "return";
}

// With both operands in this range a sum stays below 2^54, so adding an amount to a contribution
// cannot overflow 64 bits.
bool is_safe(int64_t value) { return value >= 0 && value <= MAX_SAFE; }

// A frame amount: an integer as read; a fraction or an integer beyond 64
// bits reads as -1, which no safe test passes. Anything else is unreadable.
int64_t amount_of(const json& value) {
    // The integer test holds for signed and unsigned JSON numbers alike. The unsigned case is
    // looked at first because a value above the 64-bit signed maximum would wrap on conversion.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            return -1;
        }
        return value.get<int64_t>();
    }
    // A fraction is kept apart from unreadable data so that a later range test can refuse it as
    // "source_limit" and not as "frame_mismatch".
    if (value.is_number_float()) return -1;
    throw Unreadable{};
}

using core::member;

// A missing key and an explicit null both read as false; a number or a text under the key is
// unreadable and is not converted.
bool flag(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return false;
    if (!found->is_boolean()) throw Unreadable{};
    return found->get<bool>();
}

std::string text(const json& value) {
    if (!value.is_string()) throw Unreadable{};
    return value.get<std::string>();
}

// `street` is what the player has in for the current round and is what the layers mirror. `dead`
// counts chips that went to the pot without counting towards the street, and `stack` is what is
// left to bet.
struct Seat {
    int64_t street = 0, stack = 0, contributed = 0, dead = 0;
    bool folded = false;
};

// `pot` is filled in by `walk` for the frame before an event; the pot after it is read from the
// JSON where it is compared. Players are keyed by name, so loops over them run in name order.
struct Frame {
    std::map<std::string, Seat> players;
    int64_t pot = 0;
    const json* raw = nullptr;
};

// Accepts a frame only if it holds exactly the players of the hand. A repeated name fails on
// insertion; then equal sizes plus each name being present prove that the sets are equal. With
// names A and B, a frame of A and C has the right size but fails on B.
Frame read_frame(const json& raw, const std::set<std::string>& names) {
    Frame frame;
    frame.raw = &raw;
    const json& players = member(raw, "players");
    if (!players.is_array()) throw Unreadable{};
    for (const auto& player : players) {
        Seat seat;
        seat.street = amount_of(member(player, "street_contributed"));
        seat.stack = amount_of(member(player, "stack"));
        seat.contributed = amount_of(member(player, "contributed"));
        seat.dead = amount_of(member(player, "dead_contributed"));
        seat.folded = flag(player, "folded");
        if (!frame.players.emplace(text(member(player, "name")), seat).second) refuse("frame_mismatch");
    }
    if (frame.players.size() != names.size()) refuse("frame_mismatch");
    for (const auto& name : names) {
        if (!frame.players.contains(name)) refuse("frame_mismatch");
    }
    return frame;
}

// One span of a player's street contribution, from `low` up to `high`. The layers of a stack join
// without gaps, so the `high` of the last one is the whole contribution. A refund lowers `high`
// but leaves the original bounds, which is how a row can show both. The event index, original
// bounds and source kind are filled in for "increase" layers alone.
struct Layer {
    int64_t low = 0, high = 0;
    std::string kind;  // "forced", "call" or "increase"
    int64_t event_index = 0;
    int64_t original_low = 0, original_high = 0;
    std::string source_kind;
};

// Leaves the origin fields at their defaults, which is enough because the search for the wager
// behind a price looks at "increase" layers only.
Layer plain_layer(int64_t low, int64_t high, const std::string& kind) {
    Layer layer;
    layer.low = low;
    layer.high = high;
    layer.kind = kind;
    return layer;
}

struct Price {
    int64_t price = 0;
    int64_t floor = 0;
};

// The price is the highest street contribution, folded players included, lifted to the big blind
// in round 0 while more than one unfolded player still has chips. With contributions of 50 and 60
// and a big blind of 100, two live players give price 100 and floor 100; in round 1 the same seats
// give price 60 and floor 0.
Price price_of(const Frame& frame, int64_t round, int64_t big_blind) {
    int64_t value = 0;
    int live = 0;
    for (const auto& [name, seat] : frame.players) {
        value = std::max(value, seat.street);
        if (!seat.folded && seat.stack > 0) ++live;
    }
    const int64_t floor = round == 0 && live > 1 ? big_blind : 0;
    return {std::max(value, floor), floor};
}

// An empty stack counts as 0, which matches a player who has put nothing in on this street.
int64_t top_high(const std::vector<Layer>& layers) { return layers.empty() ? 0 : layers.back().high; }

// Checks on the input as a whole return an unavailable ledger directly, and checks made per event
// throw. The order of the checks decides which reason is reported when several apply.
Ledger walk(const json& hand, const std::vector<facts::DecisionFact>& decisions, const json& validation,
            const std::function<void()>& check) {
    if (!hand.is_object()) return unavailable("unsupported_source_contract");
    const auto version = hand.find("schema_version");
    if (version == hand.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
        return unavailable("unsupported_source_contract");
    }
    // `events` and `players` may refer to this value, so it has to live as long as they do. A
    // missing or wrongly typed list is thereby treated as an empty one.
    const json empty = json::array();
    const auto events_at = hand.find("events");
    const auto players_at = hand.find("players");
    const json& events = events_at != hand.end() && events_at->is_array() ? *events_at : empty;
    const json& players = players_at != hand.end() && players_at->is_array() ? *players_at : empty;
    if (int64_t(events.size()) > MAX_EVENTS || int64_t(players.size()) > MAX_PLAYERS) {
        return unavailable("source_limit");
    }
    const auto big_blind_at = hand.find("big_blind");
    if (big_blind_at == hand.end() || !safe(*big_blind_at)) return unavailable("source_limit");
    const int64_t big_blind = big_blind_at->get<int64_t>();
    // True only for a JSON boolean true; a missing key, a number or a text counts as no. Once both
    // flags have passed, `validation` is known to be an object and can be searched for its frames.
    const auto yes = [&](const char* key) {
        const auto found = validation.is_object() ? validation.find(key) : validation.end();
        return validation.is_object() && found != validation.end() && found->is_boolean() && found->get<bool>();
    };
    if (!yes("valid") || !yes("complete")) return unavailable("source_invalid_or_incomplete");

    // Frames are found by their own "index" member, not by their place in the list. Entries
    // without an integer index are skipped, and of two with the same index the first stays.
    std::map<int64_t, const json*> frames;
    const auto frames_at = validation.find("frames");
    if (frames_at != validation.end() && frames_at->is_array()) {
        for (const auto& frame : *frames_at) {
            if (!frame.is_object()) continue;
            const auto index = frame.find("index");
            if (index == frame.end() || !index->is_number_integer()) continue;
            frames.emplace(index->get<int64_t>(), &frame);
        }
    }
    // Frame i is the state before event i, so three events need frames 0 to 3. The count alone
    // does not prove that each index is there, which is why the loop looks up both neighbours
    // again.
    if (frames.size() < events.size() + 1 || !frames.contains(0)) return unavailable("frame_mismatch");

    std::map<int64_t, const facts::DecisionFact*> by_event;
    for (const auto& decision : decisions) by_event.emplace(decision.event_index, &decision);
    std::set<std::string> names;
    try {
        for (const auto& player : players) names.insert(text(member(player, "name")));
    } catch (const Unreadable&) {
        return unavailable("frame_mismatch");
    }
    std::map<std::string, std::vector<Layer>> layers;
    // Creates an empty stack for each player, so that clearing them at a new round and searching
    // them for a wager covers the full table.
    for (const auto& name : names) layers[name];

    Ledger out;
    // Starting at 0 means the first event must lie in round 0 or 1. `transition_end` holds the
    // index of the last money event handled, or -1 before the first.
    int64_t previous_round = 0;
    int64_t transition_end = -1;
    for (int64_t index = 0; index < int64_t(events.size()); ++index) {
        if (check) check();
        const json& event = events[size_t(index)];
        const auto before_at = frames.find(index);
        const auto after_at = frames.find(index + 1);
        if (before_at == frames.end() || after_at == frames.end()) refuse("frame_mismatch");
        // An event without a phase belongs to the round of the event before it. A phase may repeat
        // the current round or go up by one; going back or skipping a round is refused.
        int64_t round = previous_round;
        const auto phase = event.is_object() ? event.find("phase") : event.end();
        if (event.is_object() && phase != event.end() && !phase->is_null()) {
            if (!phase->is_number_integer()) refuse("ledger_mismatch");
            round = phase->get<int64_t>();
        }
        if (round != previous_round && round != previous_round + 1) refuse("ledger_mismatch");
        const bool new_round = round != previous_round;
        previous_round = round;
        try {
            Frame before = read_frame(*before_at->second, names);
            const Frame after = read_frame(*after_at->second, names);
            before.pot = amount_of(member(*before_at->second, "pot"));
            // The frame before the first event of a round still shows the street contributions of
            // the round that ended. They are zeroed together with the stacks, or the comparison of
            // the two below would fail.
            if (new_round) {
                for (auto& [name, stack] : layers) stack.clear();
                for (auto& [name, seat] : before.players) seat.street = 0;
            }
            const json& after_phase = member(*after_at->second, "phase");
            if (!after_phase.is_number_integer() || after_phase.get<int64_t>() != round) refuse("frame_mismatch");
            for (const auto& [name, seat] : before.players) {
                if (!is_safe(seat.street) || !is_safe(seat.stack) || !is_safe(seat.contributed) ||
                    !is_safe(seat.dead)) {
                    refuse("source_limit");
                }
                // Before the first event the stacks are empty, so that frame must show no street
                // contribution for any player.
                if (top_high(layers[name]) != seat.street) refuse("ledger_mismatch");
            }
            const Price price = price_of(before, round, big_blind);
            if (!is_safe(price.price) || !is_safe(price.floor)) refuse("source_limit");

            const std::string kind = text(member(event, "kind"));
            // Only choices and money events have an actor the ledger reads.
            const bool acted = is_betting(kind) || is_money(kind);
            const std::string actor = acted ? text(member(event, "actor")) : std::string();
            int64_t amount = 0;
            // A missing amount reads as 0, as for a check or a fold, and is then compared with the
            // amount in the decision fact.
            if (const auto found = event.find("amount"); acted && found != event.end()) amount = amount_of(*found);
            const auto actor_seat = before.players.find(actor);
            if (acted && actor_seat == before.players.end()) refuse("frame_mismatch");
            const Seat own = acted ? actor_seat->second : Seat{};

            // An automatic choice gets no decision row, but the money it moves is still booked
            // further down.
            if (is_betting(kind) && !flag(event, "automatic")) {
                const int64_t facing = std::max<int64_t>(0, price.price - own.street);
                if (!is_safe(facing)) refuse("source_limit");
                const auto fact = by_event.find(index);
                // The decision fact must agree with what the frames say about this moment in
                // player, kind, round, amount, stack, pot and price to call. Any difference
                // refuses the whole ledger, not just this row.
                if (fact == by_event.end()) refuse("frame_mismatch");
                const facts::DecisionFact& d = *fact->second;
                if (d.player != actor || d.kind != kind || d.phase != round || d.amount != amount ||
                    d.stack_before != own.stack || d.pot_before != before.pot || d.facing_bet != facing) {
                    refuse("frame_mismatch");
                }
                DecisionRow row;
                row.player = actor;
                row.event_index = index;
                row.round = round;
                // These are the defaults for a price that no bet or raise has set. They are
                // overwritten below when a wager is found.
                row.state = "no_voluntary_wager";
                row.reason = facing == 0 ? "no_price_to_call" : "forced_price_only";
                row.actor_contribution = own.street;
                row.actor_stack = own.stack;
                row.effective_price = price.price;
                row.facing_amount = facing;
                // A short stack pays no more than it has: facing 200 with 150 left requires 150.
                row.required_payment = std::min(own.stack, facing);
                row.price_floor = price.floor;
                // This is the last money event before the choice. The chips of the choice itself
                // are booked after this row, so they are not part of its evidence.
                row.transition_end = transition_end;
                if (facing > 0) {
                    std::vector<std::pair<std::string, const Layer*>> candidates;
                    for (const auto& [name, stack] : layers) {
                        if (stack.empty()) continue;
                        const Layer& top = stack.back();
                        // The wager behind the price is a top layer of kind "increase" that
                        // contains the price. If C raises from price 100 to 300, C's top layer is
                        // 100 to 300 and contains 300. A player who then calls has a "call" layer
                        // on top and does not match.
                        if (top.kind == "increase" && top.low < price.price && price.price <= top.high) {
                            candidates.emplace_back(name, &top);
                        }
                    }
                    // Two matches leave the origin open. That makes this one row unavailable,
                    // while the ledger as a whole can still be known.
                    if (candidates.size() > 1) {
                        row.state = "unavailable";
                        row.reason = "price_origin_ambiguous";
                    } else if (candidates.size() == 1) {
                        const auto& [name, top] = candidates.front();
                        const Seat& wager_seat = before.players.at(name);
                        row.state = "known";
                        row.reason.reset();
                        row.wager_actor = name;
                        row.wager_event_index = top->event_index;
                        row.wager_kind = top->source_kind;
                        row.wager_original_low = top->original_low;
                        row.wager_original_high = top->original_high;
                        row.wager_retained_low = top->low;
                        row.wager_retained_high = top->high;
                        row.wager_actor_folded = wager_seat.folded ? 1 : 0;
                        // Funded means that the bettor can still act with chips: not folded and
                        // with a stack above 0. Someone who is all in counts as neither folded nor
                        // funded.
                        row.wager_actor_funded = !wager_seat.folded && wager_seat.stack > 0 ? 1 : 0;
                    }
                }
                // The row is stored before the stack changes, since it describes the state before
                // the event and `top` points into the layers.
                out.rows.push_back(std::move(row));
            }

            if (is_money(kind)) {
                if (!is_safe(amount)) refuse("source_limit");
                // The lookup cannot miss: both frames were checked against the same set of names,
                // and the actor was found in the frame before.
                const Seat& next = after.players.at(actor);
                TransitionRow transition;
                transition.event_index = index;
                transition.player = actor;
                transition.round = round;
                transition.kind = kind;
                transition.amount = amount;
                transition.contribution_before = own.street;
                transition.contribution_after = next.street;
                transition.dead_before = own.dead;
                transition.dead_after = next.dead;
                transition.price_before = price.price;
                auto& stack = layers[actor];
                if (kind == "return") {
                    const int64_t live_return = own.street - next.street;
                    const int64_t dead_return = own.dead - next.dead;
                    int64_t live_max = 0;
                    // The live part of a refund is what the actor has in beyond the highest other
                    // contribution, capped at the amount. With 300 in against 220, a return of 80
                    // is all live; a return of 100 is 80 live and 20 dead. Stack, total
                    // contribution and pot must confirm the split.
                    for (const auto& [name, seat] : before.players) {
                        if (name != actor) live_max = std::max(live_max, seat.street);
                    }
                    const bool proved = is_safe(live_return) && is_safe(dead_return) &&
                                        live_return + dead_return == amount &&
                                        live_return == std::min(amount, std::max<int64_t>(0, own.street - live_max)) &&
                                        next.stack == own.stack + amount &&
                                        next.contributed == own.contributed - amount &&
                                        amount_of(member(*after_at->second, "pot")) == before.pot - amount;
                    if (!proved) refuse("return_split_unproved");
                    int64_t remaining = live_return;
                    // Takes the refund from the top downwards. With layers 0 to 100 and 100 to
                    // 300, returning 80 leaves 100 to 220 on top; returning 250 removes that layer
                    // and cuts the lower one to 0 to 50.
                    while (remaining > 0) {
                        if (stack.empty()) refuse("return_split_unproved");
                        Layer& top = stack.back();
                        const int64_t take = std::min(remaining, top.high - top.low);
                        top.high -= take;
                        remaining -= take;
                        if (top.high == top.low) stack.pop_back();
                    }
                    transition.live_return = live_return;
                    transition.dead_return = dead_return;
                } else {
                    const bool dead = flag(event, "dead");
                    // A dead payment goes to the pot and the dead total but leaves the street
                    // alone, so it adds no layer. A live one must raise the street by exactly the
                    // amount.
                    const bool reconciled = next.street == own.street + (dead ? 0 : amount) &&
                                            next.dead == own.dead + (dead ? amount : 0) &&
                                            next.stack == own.stack - amount &&
                                            amount_of(member(*after_at->second, "pot")) == before.pot + amount;
                    if (!reconciled) refuse("ledger_mismatch");
                    if (!dead && amount > 0) {
                        const int64_t live_after = next.street;
                        // Splits the payment at the old price: up to it the chips only match,
                        // beyond it they raise. Going from 50 to 300 at price 100 gives a "call"
                        // layer 50 to 100 and an "increase" 100 to 300. An all-in raise to 80 at
                        // price 100 gives just the "call" layer 50 to 80.
                        const int64_t middle = std::min(price.price, live_after);
                        const std::string plain = kind == "post" ? "forced" : "call";
                        if (middle > own.street) stack.push_back(plain_layer(own.street, middle, plain));
                        if (live_after > middle) {
                            if (kind == "bet" || kind == "raise") {
                                stack.push_back(Layer{.low = price.price,
                                                      .high = live_after,
                                                      .kind = "increase",
                                                      .event_index = index,
                                                      .original_low = price.price,
                                                      .original_high = live_after,
                                                      .source_kind = kind});
                                transition.new_increase_low = price.price;
                                transition.new_increase_high = live_after;
                            } else {
                                // A post or call above the old price adds a plain layer. It can
                                // lift the price, but it does not become a voluntary wager.
                                stack.push_back(plain_layer(middle, live_after, plain));
                            }
                        }
                    }
                }
                // Worked out from the frame after the event, so a player who just went all in no
                // longer counts as live and the big blind floor can fall away.
                const Price price_after = price_of(after, round, big_blind);
                if (!is_safe(price_after.price)) refuse("source_limit");
                transition.price_after = price_after.price;
                out.transitions.push_back(std::move(transition));
                transition_end = index;
            }
            // This runs for events without money as well, so a street contribution that changes
            // with no payment behind it is refused here.
            for (const auto& [name, seat] : after.players) {
                if (top_high(layers[name]) != seat.street) refuse("ledger_mismatch");
            }
        } catch (const Unreadable&) {
            refuse("frame_mismatch");
        } catch (const json::exception&) {
            refuse("frame_mismatch");
        }
    }
    // Checks the other direction: each betting fact that is not automatic must have produced a
    // row, in the same order. A fact whose event index lies outside the list counts as not
    // automatic and therefore finds no partner.
    std::vector<std::pair<std::string, int64_t>> paired;
    for (const auto& decision : decisions) {
        if (!is_betting(decision.kind)) continue;
        bool automatic = false;
        if (decision.event_index >= 0 && decision.event_index < int64_t(events.size())) {
            const json& event = events[size_t(decision.event_index)];
            try {
                automatic = event.is_object() && flag(event, "automatic");
            } catch (const Unreadable&) {
                refuse("frame_mismatch");
            }
        }
        if (!automatic) paired.emplace_back(decision.player, decision.event_index);
    }
    if (paired.size() != out.rows.size()) refuse("frame_mismatch");
    for (size_t i = 0; i < paired.size(); ++i) {
        if (paired[i].first != out.rows[i].player || paired[i].second != out.rows[i].event_index) {
            refuse("frame_mismatch");
        }
    }
    // The state stays "unavailable" until this point, after the last check has passed.
    out.state = "known";
    return out;
}

}  // namespace

// Values stored as unsigned are compared as unsigned, because converting a very large one to a
// signed number first could make it look negative.
bool safe(const json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(MAX_SAFE);
    const int64_t number = value.get<int64_t>();
    return number >= 0 && number <= MAX_SAFE;
}

Ledger unavailable(std::string_view reason) {
    // Reasons are held to the fixed list, so a mistyped one fails loudly instead of reaching a
    // stored header.
    if (std::find(REASONS.begin(), REASONS.end(), reason) == REASONS.end()) {
        throw core::ValueError("Choose an exact wager refusal");
    }
    Ledger out;
    out.reason = std::string(reason);
    return out;
}

Ledger project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const json& validation,
               const std::function<void()>& check) {
    // Catches refusals only. What `check` throws is of another type and leaves through here, which
    // lets a caller stop a long walk.
    try {
        return walk(hand, decisions, validation, check);
    } catch (const Refusal& refusal) {
        return unavailable(refusal.reason);
    }
}

}  // namespace qm::causal_wager_ledger
