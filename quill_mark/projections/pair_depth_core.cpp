/*
 * Pairs every decision fact of a hand with each other declared seat and fills one row per pair
 * from the validated frame at that decision's event. `project` first checks the hand as a whole,
 * and a fault there returns an envelope with a reason and no rows. It then walks the events once
 * in index order, carrying the round, the enrolled players and a certification flag from one
 * decision to the next. A fault in a single decision leaves its rows in place but marks them with
 * a reason. The small helpers above it read JSON strictly, so a wrong type or an out-of-range
 * number counts as missing.
 */
#include "quill_mark/projections/pair_depth_core.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/core/utf8.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::pair_depth_core {

using nlohmann::json;

namespace {

// The kinds that enrol their actor. "deal" is among them but is no choice, so a deal enrols a
// player while a decision fact resting on a deal event is refused.
constexpr std::array<std::string_view, 7> ENROLLS = {"fold", "check", "call", "bet", "raise", "draw", "deal"};

bool is_choice(std::string_view kind) {
    return kind != "deal" && std::find(ENROLLS.begin(), ENROLLS.end(), kind) != ENROLLS.end();
}
bool enrols(std::string_view kind) { return std::find(ENROLLS.begin(), ENROLLS.end(), kind) != ENROLLS.end(); }

bool safe_int(int64_t value) { return value >= 0 && value <= MAX_SAFE; }

// Reads a member only when it is stored as a JSON integer, so 5.0 or "5" gives null. The unsigned
// test comes before the conversion because a value above INT64_MAX would otherwise turn into a
// different signed number.
std::optional<int64_t> integer(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned() && found->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return found->get<int64_t>();
}

// Like `integer`, but also null for a negative value or one above 2^53 - 1. Amounts go through
// here, which is what keeps later sums of a few of them within int64.
std::optional<int64_t> safe_member(const json& object, const char* key) {
    const auto value = integer(object, key);
    if (!value || !safe_int(*value)) return std::nullopt;
    return value;
}

// Exactly false when present (absent counts as false).
bool not_automatic(const json& event) {
    // A present value that is not a boolean, such as 0 or null, fails the test, so such an event
    // neither enrols its actor nor matches a decision.
    const auto found = event.find("automatic");
    return found == event.end() || (found->is_boolean() && !found->get<bool>());
}

// A name must be valid UTF-8 of 1 to 160 code points, counted after decoding and not in bytes.
// Control characters (below 0x20, and 0x7f to 0x9f) and surrogates are refused.
bool valid_name(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const auto decoded = core::decode_utf8(text);
    if (!decoded || decoded->empty() || decoded->size() > 160) return false;
    for (char32_t c : *decoded) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xd800 && c <= 0xdfff)) return false;
    }
    return true;
}

// Gives an envelope without rows whose state stays at its default, "unavailable". Callers pass 0
// for `decisions` until the decision facts themselves have been checked against the hand.
Envelope refused(const char* reason, int64_t decisions) {
    Envelope out;
    out.reason = reason;
    out.decision_count = decisions;
    return out;
}

// The eight value names followed by the two position names. Every row starts with all ten set to
// "unavailable", so a quantity that no later step reaches still has a state.
constexpr std::array<std::string_view, 10> STATE_KEYS = {
    "actor_stack", "opponent_stack", "actor_live_commitment", "opponent_live_commitment", "pot_before",
    "big_blind",   "simple_min_remaining", "call_inclusive_pair_cap", "actor_position", "opponent_position"};

// Indexes both `VALUE_FIELDS` and `PairRow::values`, so the order here must stay the same as in
// the header; a swap would store numbers under the wrong name without any error.
enum Field { ACTOR_STACK, OPPONENT_STACK, ACTOR_LIVE, OPPONENT_LIVE, POT, BIG_BLIND, SIMPLE_MIN, PAIR_CAP };

// One entry of the hand's player list. `raw` points into the caller's JSON and is valid only while
// that document is unchanged, which holds for the length of one `project` call.
struct Declared {
    std::string name;
    int64_t seat;
    const json* raw;
};

}  // namespace

// UTG, then UTG+1 to UTG+60, then seven late labels: 1 + 60 + 7 = 68.
const std::vector<std::string>& positions() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> out = {"UTG"};
        for (int i = 1; i <= 60; ++i) out.push_back("UTG+" + std::to_string(i));
        for (const char* label : {"MP", "LJ", "HJ", "CO", "BTN", "SB", "BB"}) out.push_back(label);
        return out;
    }();
    return labels;
}

// The texts are part of the hashed record, so even a change of wording here gives a different
// `contract_hash`. The limits are taken from the constants, so changing one of those changes the
// hash as well.
const json& contract() {
    static const json record = {
        {"id", CONTRACT_ID},
        {"version", CONTRACT_VERSION},
        {"clock",
         "Values are read from the validated frame at the zero-based decision event, before its action and "
         "payment; a round advance by that event resets live commitments to zero."},
        {"opponents",
         "One explicit row for every other declared seat, in state live, folded, not_enrolled or unavailable; "
         "nothing is inferred from an absent row."},
        {"enrollment",
         "A seat is enrolled when its source sitting-out flag is false or it made an earlier non-automatic deal, "
         "betting or draw action; later enrolment never changes an earlier row; an all-in player with a zero "
         "stack stays live until it folds."},
        {"simple_min_remaining", "For a live opponent only: min(actor_stack, opponent_stack)."},
        {"call_inclusive_pair_cap",
         "For a live opponent only: min(actor_stack, max(0, opponent_stack + opponent_live_commitment - "
         "actor_live_commitment))."},
        {"money",
         "Amounts are nonnegative exact integers up to 2^53 - 1 with exact intermediate arithmetic; zero stacks "
         "and a zero pot are observed zeros; the big blind needs a positive recorded value; no stack is inferred "
         "from the end of the hand."},
        {"states",
         "Each scalar is independently known or unavailable; the two pair quantities may also be not_applicable "
         "for a certified folded or not-enrolled opponent; null never means zero."},
        {"positions",
         "Positions come only from the producer's mapping taken from the fact projection at position version 3, "
         "for exact declared names; UNKNOWN, missing or invalid positions stay unavailable; the actor's label "
         "must match the decision fact's position; no guessing from the current roster."},
        {"limits", {{"players", MAX_PLAYERS}, {"events", MAX_EVENTS}, {"decisions", MAX_DECISIONS}}},
        {"producer",
         "The pure result has no source authority; source digest, typed fact bag and research generation are "
         "bound atomically when it is stored."},
    };
    return record;
}

const std::string& contract_hash() {
    static const std::string hash = hud_manifest::canonical_hash(contract());
    return hash;
}

// A name that is not in `VALUE_FIELDS` gives index 8, one past the end, and `at` then throws
// std::out_of_range.
const std::optional<int64_t>& PairRow::value(std::string_view field) const {
    const auto at = std::find(VALUE_FIELDS.begin(), VALUE_FIELDS.end(), field);
    return values.at(size_t(at - VALUE_FIELDS.begin()));
}

// The unsigned case is compared as unsigned first, since a huge value converted to int64 could
// come out negative or small.
bool safe(const json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t(MAX_SAFE);
    return safe_int(value.get<int64_t>());
}

// The checks run from the whole hand down to the single pair: shape and limits, roster, decision
// identities, validation result, position mapping, then each decision and each opponent. Later
// steps dereference lookups without testing them because an earlier step has already proved that
// they succeed, so the order must be kept. At the limits the result holds 4096 * 63 = 258048 rows.
Envelope project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const json& validation,
                 const Check& check, const std::optional<std::map<std::string, std::string>>& position_by_player,
                 std::optional<int64_t> position_version) {
    // Runs the caller's check, if there is one, at every decision, event and row. As it returns
    // nothing, throwing is its way to stop the work, and the partly built envelope is then lost.
    const auto tick = [&] {
        if (check) check();
    };
    // `integer` gives null for a hand that is not an object, so reading the version before testing
    // the type does no harm.
    const auto schema = integer(hand, "schema_version");
    if (!hand.is_object() || !schema || (*schema != 1 && *schema != 2)) {
        return refused("unsupported_source_contract", 0);
    }
    // Schema 1 keeps its round in "phase" and schema 2 in "betting_round". The same flag later
    // decides which fact member is compared and whether source orders and draw rounds are
    // expected.
    const bool legacy = *schema == 1;
    const char* clock = legacy ? "phase" : "betting_round";
    const auto players_at = hand.find("players");
    const auto events_at = hand.find("events");
    if (players_at == hand.end() || !players_at->is_array() || players_at->size() < 2 ||
        int64_t(players_at->size()) > MAX_PLAYERS || events_at == hand.end() || !events_at->is_array() ||
        int64_t(events_at->size()) > MAX_EVENTS || int64_t(decisions.size()) > MAX_DECISIONS) {
        return refused("source_limit_or_shape", 0);
    }
    const json& events = *events_at;
    std::vector<Declared> declared;
    for (const auto& player : *players_at) {
        const auto seat = integer(player, "seat");
        // The order of the tests matters: `player["name"]` on a const object needs the member to
        // exist, so `contains` has to come first.
        if (!player.is_object() || !player.contains("name") || !valid_name(player["name"]) || !seat || *seat < 1 ||
            *seat > MAX_SAFE) {
            return refused("declared_roster_unavailable", 0);
        }
        declared.push_back({player["name"].get<std::string>(), *seat, &player});
    }
    {
        // Names and seats must both be unique, because players are looked up by name below while
        // rows are ordered and frames are checked by seat.
        std::set<std::string> names;
        std::set<int64_t> seats;
        for (const auto& d : declared) {
            if (!names.insert(d.name).second || !seats.insert(d.seat).second) {
                return refused("declared_roster_ambiguous", 0);
            }
        }
    }
    const auto find_declared = [&](const std::string& name) -> const Declared* {
        for (const auto& d : declared) {
            if (d.name == name) return &d;
        }
        return nullptr;
    };
    // Each decision must name a declared player and have an event of its own inside the list. The
    // forward walk relies on this: with distinct indexes the cursor always reaches the decision's
    // event, and `events[...]` stays in range.
    std::set<int64_t> decision_events;
    for (const auto& decision : decisions) {
        if (!find_declared(decision.player) || decision.event_index < 0 ||
            decision.event_index >= int64_t(events.size()) || !decision_events.insert(decision.event_index).second) {
            return refused("decision_identity_unavailable", 0);
        }
    }
    const int64_t count = int64_t(decisions.size());
    // Accepts only the JSON boolean true; a missing member, 1 or "true" does not count.
    const auto exactly_true = [&](const char* key) {
        if (!validation.is_object()) return false;
        const auto found = validation.find(key);
        return found != validation.end() && found->is_boolean() && found->get<bool>();
    };
    // From here on the decisions are known to belong to the hand, so a refusal reports their
    // number instead of 0.
    if (!exactly_true("valid") || !exactly_true("complete")) return refused("source_invalid_or_incomplete", count);
    const auto frames_at = validation.find("frames");
    if (frames_at == validation.end() || !frames_at->is_array() || frames_at->size() > size_t(MAX_EVENTS + 1)) {
        return refused("validated_frames_unavailable", count);
    }
    // Only frames at decision events are kept. When two frames carry the same decision index, the
    // index goes into `duplicate` and that decision fails later, whichever frame the map holds.
    std::map<int64_t, const json*> frames;
    std::set<int64_t> duplicate;
    for (const auto& frame : *frames_at) {
        const auto index = integer(frame, "index");
        if (!frame.is_object() || !index || !decision_events.contains(*index)) continue;
        if (!frames.emplace(*index, &frame).second) {
            duplicate.insert(*index);
            frames[*index] = &frame;
        }
    }

    // The position mapping, validated once.
    std::optional<std::map<std::string, std::string>> mapping;
    // Two reasons are kept apart: nothing was passed at all, or something was passed but did not
    // hold up. Passing only the mapping or only the version is the second case.
    std::string mapping_reason = "position_mapping_not_supplied";
    if (position_by_player || position_version) {
        mapping_reason = "position_mapping_unavailable";
        bool valid = position_version == 3 && position_by_player.has_value();
        if (valid) {
            // One bad entry drops the whole mapping. Two players cannot both be "BTN", but several
            // may be "UNKNOWN", since only known labels are entered in `used`.
            std::set<std::string> used;
            for (const auto& [name, label] : *position_by_player) {
                const bool known = std::find(positions().begin(), positions().end(), label) != positions().end();
                if (!find_declared(name) || (!known && label != "UNKNOWN") || (known && !used.insert(label).second)) {
                    valid = false;
                }
            }
        }
        if (valid) mapping = position_by_player;
    }
    // Call only when `mapping` holds a value. A player who is absent from it and one marked
    // "UNKNOWN" both give null.
    const auto mapped = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = mapping->find(name);
        if (found == mapping->end()) return std::nullopt;
        if (std::find(positions().begin(), positions().end(), found->second) == positions().end()) {
            return std::nullopt;
        }
        return found->second;
    };

    // The facts may arrive in any order, but the cursor below only moves forward, so they must be
    // sorted by event. Rows therefore come out by event and, within one event, by opponent seat.
    std::vector<const facts::DecisionFact*> ordered;
    for (const auto& decision : decisions) ordered.push_back(&decision);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return a->event_index < b->event_index; });
    std::vector<const Declared*> by_seat;
    for (const auto& d : declared) by_seat.push_back(&d);
    std::sort(by_seat.begin(), by_seat.end(), [](const auto* a, const auto* b) { return a->seat < b->seat; });

    Envelope out;
    out.decision_count = count;
    // These four live across all decisions. `certified` is never set back to true: once the event
    // stream shows a fault, every decision from that event on fails, while the earlier ones keep
    // their rows.
    int64_t cursor = 0;
    int64_t round = 0;
    bool certified = true;
    std::set<std::string> enrolled;
    for (const auto* decision : ordered) {
        tick();
        // Takes in every event not yet seen, up to and including the decision's own, so that each
        // event is counted once for the whole hand.
        std::set<std::string> prior;
        for (; cursor <= decision->event_index; ++cursor) {
            tick();
            const json& event = events[size_t(cursor)];
            if (!event.is_object()) {
                certified = false;
            } else {
                // A round may stay or go up by one, to at most 63. From round 1, a 2 is accepted,
                // while a 3 or a 0 ends the certification. An event without the member keeps the
                // current round.
                const auto field = event.find(clock);
                if (field == event.end()) {
                    // the round stays
                } else if (const auto value = integer(event, clock);
                           value && *value >= round && *value <= round + 1 && *value <= 63) {
                    round = *value;
                } else {
                    certified = false;
                }
            }
            // Copied before the event's own actor is added, so that enrolment reflects only what
            // happened before the choice.
            if (cursor == decision->event_index) prior = enrolled;
            if (event.is_object()) {
                const auto kind = event.find("kind");
                if (kind != event.end() && kind->is_string() && enrols(kind->get<std::string>()) &&
                    not_automatic(event)) {
                    // An enrolling event whose actor is not a declared player would leave the
                    // enrolled set incomplete, so it ends the certification instead of being
                    // passed over.
                    const auto actor = event.find("actor");
                    if (actor != event.end() && valid_name(*actor) && find_declared(actor->get<std::string>())) {
                        enrolled.insert(actor->get<std::string>());
                    } else {
                        certified = false;
                    }
                }
            }
        }
        const Declared& actor = *find_declared(decision->player);
        const auto decision_round = legacy ? decision->phase : decision->betting_round;
        // The rows of this decision are those from `first` to the end. They are added before any
        // test, so a decision that fails still has a row for each opponent.
        const size_t first = out.rows.size();
        for (const auto* seat : by_seat) {
            if (seat->name == actor.name) continue;
            PairRow row;
            row.player = actor.name;
            row.actor_seat = actor.seat;
            row.event_index = decision->event_index;
            // The source order is copied only for schema 2, and only when it is within the safe
            // range.
            if (!legacy && decision->source_order && safe_int(*decision->source_order)) {
                row.source_order = decision->source_order;
            }
            if (decision_round && *decision_round >= 0 && *decision_round <= 63) row.round = decision_round;
            row.opponent = seat->name;
            row.opponent_seat = seat->seat;
            for (auto key : STATE_KEYS) row.states[std::string(key)] = "unavailable";
            out.rows.push_back(std::move(row));
        }

        // Decision tests; the last failure wins.
        const json& event = events[size_t(decision->event_index)];
        std::optional<std::string> failure;
        {
            bool mismatch = !certified || !event.is_object();
            if (!mismatch) {
                const auto actor_at = event.find("actor");
                const auto kind_at = event.find("kind");
                // An absent amount counts as 0 and so matches a fact with amount 0. A present but
                // unusable one sets `amount_safe` to false, which is a mismatch by itself; the -1
                // only fills the variable.
                int64_t event_amount = 0;
                bool amount_safe = true;
                if (event.contains("amount")) {
                    const auto amount = safe_member(event, "amount");
                    amount_safe = amount.has_value();
                    event_amount = amount.value_or(-1);
                }
                // The event must tell the same story as the fact: actor, kind, round and amount.
                // `decision_round` is optional, and an empty one is unequal to any round, so a
                // fact without a round fails here.
                mismatch = actor_at == event.end() || *actor_at != decision->player || kind_at == event.end() ||
                           !kind_at->is_string() || !is_choice(kind_at->get<std::string>()) ||
                           !not_automatic(event) || kind_at->get<std::string>() != decision->kind ||
                           decision_round != round || !amount_safe || !safe_int(decision->amount) ||
                           event_amount != decision->amount || !safe_int(decision->facing_bet);
            }
            if (mismatch) failure = "decision_event_mismatch";
        }
        // The type test has to come first because `value` throws when called on anything but an
        // object.
        const bool is_draw = event.is_object() && event.value("kind", json()) == "draw";
        // In schema 1 the fact must have no source order at all. In schema 2 both sides must have
        // one and they must be equal; the presence tests keep two missing values from passing as a
        // match.
        if (legacy ? decision->source_order.has_value()
                   : (!safe_member(event, "source_order") || !decision->source_order ||
                      safe_member(event, "source_order") != decision->source_order)) {
            failure = "source_order_mismatch";
        }
        if (!legacy && is_draw && (!integer(event, "draw_round") || !decision->draw_round ||
                                   integer(event, "draw_round") != decision->draw_round)) {
            failure = "draw_clock_mismatch";
        }
        if (is_draw) {
            // Zero is a valid count, so a draw of no cards passes when the fact also says 0. A
            // missing count on either side is a failure and is not read as zero.
            const auto count_at = integer(event, "draw_count");
            if (!count_at || *count_at < 0 || *count_at > 5 || !decision->draw_count ||
                *count_at != *decision->draw_count) {
                failure = "draw_count_mismatch";
            }
        }
        const auto frame_at = frames.find(decision->event_index);
        if (frame_at == frames.end() || duplicate.contains(decision->event_index)) {
            failure = "validated_frame_missing_or_ambiguous";
        }

        // The frame, first failure wins.
        std::map<std::string, const json*> entries;
        bool reset = false;
        if (!failure) {
            const json& frame = *frame_at->second;
            const auto players = frame.find("players");
            if (players == frame.end() || !players->is_array()) {
                failure = "frame_roster_unavailable";
            } else {
                // Every entry must be a declared name, and no name may come twice. Together with
                // the size test after the loop, this means that each declared player has exactly
                // one entry, which the `entries.at` calls below depend on.
                for (const auto& entry : *players) {
                    if (!entry.is_object() || !entry.contains("name") || !valid_name(entry["name"]) ||
                        !find_declared(entry["name"].get<std::string>()) ||
                        !entries.emplace(entry["name"].get<std::string>(), &entry).second) {
                        failure = "frame_roster_ambiguous";
                        break;
                    }
                }
            }
            if (!failure && entries.size() != declared.size()) failure = "declared_seat_missing_from_frame";
            if (!failure) {
                // "phase" is read only when the clock member is absent; one that is present but
                // malformed is a failure.
                auto frame_round = integer(frame, clock);
                if (!frame.contains(clock)) frame_round = integer(frame, "phase");
                if (!frame_round || *frame_round < 0 || *frame_round > 63 ||
                    (*frame_round != round && *frame_round != round - 1)) {
                    failure = "frame_round_mismatch";
                } else {
                    // The frame shows the state before the event. If it says round 1 while the
                    // event has moved `round` to 2, this event opened the new round, and the
                    // contributions in the frame belong to the old one.
                    reset = *frame_round == round - 1;
                }
            }
            if (!failure) {
                // The actor's own entry must agree with the roster and with the fact: same seat,
                // not folded, same stack and same pot. The hand must also declare a usable stack
                // for the actor, even though its amount is not compared.
                const json& own = *entries.at(actor.name);
                const auto folded = own.find("folded");
                const auto stack = safe_member(own, "stack");
                const auto pot = safe_member(frame, "pot");
                if (integer(own, "seat") != actor.seat || folded == own.end() || *folded != false || !stack ||
                    !safe_member(*actor.raw, "stack") || decision->stack_before != *stack || !pot ||
                    decision->pot_before != *pot) {
                    failure = "actor_frame_or_fact_mismatch";
                }
            }
        }
        if (failure) {
            // The rows keep their null values and "unavailable" states, and "decision" holds the
            // reason. The walk goes on, so a later decision can still succeed if the events remain
            // certified.
            for (size_t i = first; i < out.rows.size(); ++i) out.rows[i].reasons["decision"] = *failure;
            continue;
        }

        const json& frame = *frame_at->second;
        const json& own = *entries.at(actor.name);
        // After a reset the answer is zero whatever the frame holds, even when
        // "street_contributed" is missing. Otherwise a missing amount stays null.
        const auto commitment = [&](const json& entry) -> std::optional<int64_t> {
            if (reset) return 0;
            return safe_member(entry, "street_contributed");
        };
        const auto big_blind = safe_member(hand, "big_blind");
        for (size_t i = first; i < out.rows.size(); ++i) {
            tick();
            PairRow& row = out.rows[i];
            // Writes either a value with the state "known" or a reason, never both. On failure the
            // state is left as it was, which is "unavailable" for each field set here.
            const auto set = [&](Field field, std::optional<int64_t> value, const char* reason = "scalar_unavailable") {
                const std::string key(VALUE_FIELDS[field]);
                if (value && safe_int(*value)) {
                    row.values[field] = value;
                    row.states[key] = "known";
                } else {
                    row.reasons[key] = reason;
                }
            };
            set(ACTOR_STACK, safe_member(own, "stack"));
            set(ACTOR_LIVE, commitment(own));
            set(POT, safe_member(frame, "pot"));
            set(BIG_BLIND, big_blind && *big_blind > 0 ? big_blind : std::nullopt, "recorded_big_blind_unavailable");
            const Declared& opponent = *find_declared(row.opponent);
            const json& theirs = *entries.at(row.opponent);
            // When the seats disagree, nothing is read from the opponent's entry. The actor's
            // amounts, the pot and the big blind are already set and remain usable.
            if (integer(theirs, "seat") == opponent.seat) {
                // A stack in the frame is used only when the hand also declared a starting stack
                // for that opponent; without one it stays unavailable, whatever number the frame
                // gives.
                if (safe_member(*opponent.raw, "stack")) {
                    set(OPPONENT_STACK, safe_member(theirs, "stack"));
                } else {
                    row.reasons["opponent_stack"] = "initial_opponent_stack_unavailable";
                }
                set(OPPONENT_LIVE, commitment(theirs));
                const auto folded = theirs.find("folded");
                const auto sitting = theirs.find("sitting_out");
                // Folded is decided first and needs no "sitting_out" flag. For the rest, a player
                // flagged as sitting out is still live if enrolled by an earlier event. A missing
                // or non-boolean flag leaves the state "unavailable".
                if (folded != theirs.end() && folded->is_boolean()) {
                    if (folded->get<bool>()) {
                        row.opponent_state = "folded";
                    } else if (sitting != theirs.end() && sitting->is_boolean()) {
                        row.opponent_state =
                            sitting->get<bool>() && !prior.contains(row.opponent) ? "not_enrolled" : "live";
                    }
                }
            } else {
                row.reasons["opponent"] = "opponent_seat_mismatch";
            }
            if (row.opponent_state == "folded" || row.opponent_state == "not_enrolled") {
                // Only the two pair quantities become "not_applicable"; the opponent's stack and
                // commitment stay known where they were read.
                row.states["simple_min_remaining"] = "not_applicable";
                row.states["call_inclusive_pair_cap"] = "not_applicable";
            } else if (row.opponent_state == "live") {
                const auto& mine = row.values[ACTOR_STACK];
                const auto& theirs_stack = row.values[OPPONENT_STACK];
                if (mine && theirs_stack) {
                    set(SIMPLE_MIN, std::min(*mine, *theirs_stack));
                    // With actor stack 900, opponent stack 500, and live commitments of 20 and
                    // 100, the smaller stack is 500 but the cap is min(900, 500 + 100 - 20) = 580,
                    // since the 80 needed to call comes on top. With an opponent stack of 0 and
                    // commitments of 80 and 50, the difference is -30 and the cap is 0.
                    if (row.values[ACTOR_LIVE] && row.values[OPPONENT_LIVE]) {
                        // Safe amounts, so the sum stays far below 2^63.
                        set(PAIR_CAP, std::min(*mine, std::max<int64_t>(0, *theirs_stack + *row.values[OPPONENT_LIVE] -
                                                                              *row.values[ACTOR_LIVE])));
                    } else {
                        // The smaller stack needs no commitments, so it stays known when only the
                        // cap is missing.
                        row.reasons["call_inclusive_pair_cap"] = "scalar_unavailable";
                    }
                } else {
                    row.reasons["simple_min_remaining"] = "scalar_unavailable";
                    row.reasons["call_inclusive_pair_cap"] = "scalar_unavailable";
                }
            } else {
                row.reasons["opponent_state"] = "opponent_presence_unavailable";
            }
            if (mapping) {
                row.position_version = 3;
                const auto actor_label = mapped(row.player);
                // A label that contradicts the decision fact puts the mapping in doubt, so the
                // opponent's label is withheld too. An actor without a known label is no
                // contradiction, and the opponent's label can still be given.
                if (actor_label && *actor_label != decision->position) {
                    row.reasons["positions"] = "actor_position_fact_mismatch";
                } else {
                    const auto opponent_label = mapped(row.opponent);
                    for (auto [key, label] : {std::pair{"actor_position", actor_label},
                                              std::pair{"opponent_position", opponent_label}}) {
                        if (label) {
                            (std::string_view(key) == "actor_position" ? row.actor_position : row.opponent_position) =
                                label;
                            row.states[key] = "known";
                        } else {
                            row.reasons[key] = "position_not_certified";
                        }
                    }
                }
            } else {
                row.reasons["positions"] = mapping_reason;
            }
        }
    }
    // "known" says that the hand passed the whole-hand checks, not that every row is usable:
    // single rows may still carry failures. A hand with no decisions is also "known", with no
    // rows.
    out.state = "known";
    return out;
}

}  // namespace qm::pair_depth_core
