/*
 * Replays a recorded hand event by event and reports its errors, warnings, money totals and one
 * table snapshot per accepted step. Replay::run() checks limits, resolves the declared card
 * evidence, validates the hand and its players, applies the events, then adds terminal evidence
 * and settles the money; finish() closes every path, early exits included. Bad input becomes a
 * text in a shared error list instead of stopping the replay, so one pass can report many
 * problems. Hands of schema version 2 are handed to the hybrid engine. The last part renders the
 * results as ordered JSON.
 */
#include "quill_mark/hands/engine.hpp"
#include "quill_mark/hands/hybrid_engine.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/engine_cards.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/reconstruction_limits.hpp"
#include "quill_mark/hands/variants.hpp"

namespace qm::engine {

using core::ValueError;
using draw_knowledge::CardList;
using draw_knowledge::DrawKnowledge;
using nlohmann::json;
namespace hk = history_knowledge;

namespace detail {

// Gives a value only for JSON integers that fit a signed 64-bit number. Fractions, booleans and
// texts yield nothing, so 2.0 is not accepted where 2 is expected.
std::optional<int64_t> int_value(const json& value) {
    // The stored numbers are read where they lie: every amount passes here.
    if (const auto* v = value.get_ptr<const json::number_unsigned_t*>()) {
        // The unsigned form has to be tested first, because the library's signed accessor also
        // accepts unsigned numbers and would show one above INT64_MAX as negative.
        if (*v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(*v);
    }
    if (const auto* v = value.get_ptr<const json::number_integer_t*>()) return *v;
    return std::nullopt;
}

// Spells the Z suffix as a numeric offset before parsing, and leaves text without a Z as it is.
std::optional<core::IsoDateTime> read_timestamp(std::string_view text) {
    if (text.find('Z') == std::string_view::npos) return core::parse_iso_datetime(text);
    std::string spelled(text);
    // The search resumes six characters on, just past the inserted "+00:00", so each Z is replaced
    // once.
    for (size_t at = spelled.find('Z'); at != std::string::npos; at = spelled.find('Z', at + 6)) {
        spelled.replace(at, 1, "+00:00");
    }
    return core::parse_iso_datetime(spelled);
}

}  // namespace detail

namespace {

using detail::int_value;

enum class Kind { bet, call, deal, draw, fold, post, show, check, phase, raise, return_, collect };

// Returns nothing for an unknown kind. The first letter and a length or second letter only choose
// the candidate; the full comparison decides, so a text like "cards" is compared with "check" and
// refused.
std::optional<Kind> kind_of(std::string_view text) {
    // By first letter and length: every event reads its kind, and each text
    // is then compared with one name only.
    const auto is = [text](std::string_view name, Kind kind) -> std::optional<Kind> {
        if (text == name) return kind;
        return std::nullopt;
    };
    // No kind is shorter than three letters, and this test also makes the reads of text[0] and
    // text[1] below valid.
    if (text.size() < 3) return std::nullopt;
    switch (text[0]) {
        case 'b': return is("bet", Kind::bet);
        case 'c': return text.size() == 4 ? is("call", Kind::call)
                         : text.size() == 5 ? is("check", Kind::check)
                                            : is("collect", Kind::collect);
        case 'd': return text[1] == 'e' ? is("deal", Kind::deal) : is("draw", Kind::draw);
        case 'f': return is("fold", Kind::fold);
        case 'p': return text.size() == 4 ? is("post", Kind::post) : is("phase", Kind::phase);
        case 'r': return text.size() == 5 ? is("raise", Kind::raise) : is("return", Kind::return_);
        case 's': return is("show", Kind::show);
        default: return std::nullopt;
    }
}

// Checks count as betting here although they move no chips, because a check also ends the drawing
// part of a round.
bool is_betting(Kind kind) {
    return kind == Kind::bet || kind == Kind::call || kind == Kind::raise || kind == Kind::check;
}
// The kinds that take chips from a stack. A post belongs here but not to the betting decisions,
// since it is forced.
bool is_payment(Kind kind) {
    return kind == Kind::post || kind == Kind::bet || kind == Kind::call || kind == Kind::raise;
}

// Returns null for an absent member, which keeps it distinct from a member holding a JSON null.
// The object itself must be a JSON object.
const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// How messages show a kind or actor: text as it is, anything else in the
// quoted form of values; an absent member reads as None.
std::string text_form(const json* value) {
    if (value == nullptr) return "None";
    if (value->is_string()) return value->get<std::string>();
    return core::quote_value(*value);
}

// A member that is the string `text`, compared without building a JSON value.
bool is_text(const json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Stands for an absent member where a reference is needed, so that a present
// one is never copied.
const json NO_VALUE;

bool nonempty_text(const json* value) {
    return value != nullptr && value->is_string() && !core::trim(value->get_ref<const std::string&>()).empty();
}

// Masks make the test for a card held by two players a single AND.
uint64_t mask_of(const CardList& cards) {
    uint64_t mask = 0;
    for (Card card : cards) mask |= uint64_t{1} << card;
    return mask;
}

// The members of a hand that the replay reads, found in one pass over the
// hand instead of one lookup per read: the checks read some thirty of them.
enum class HandKey : uint8_t {
    schema_version, hand_id, room, timestamp, table_name, currency, complete, variant, betting, unit_scale,
    small_blind, big_blind, button_seat, rake, max_seats, players, hero, events, reported_total, other,
};

// The names stand in the order of the HandKey enumerators, one for each before other. A new member
// has to be added at the same position in both lists.
constexpr std::array<std::string_view, static_cast<size_t>(HandKey::other)> HAND_KEY_NAMES = {
    "schema_version", "hand_id", "room", "timestamp", "table_name", "currency", "complete",
    "variant", "betting", "unit_scale", "small_blind", "big_blind", "button_seat", "rake",
    "max_seats", "players", "hero", "events", "reported_total",
};

HandKey hand_key(std::string_view name) { return member_key<HandKey>(name, HAND_KEY_NAMES); }

struct HandFields {
    // The pointers lead into the hand that was read, so that hand must outlive this table. A
    // member that is absent stays null.
    std::array<const json*, static_cast<size_t>(HandKey::other)> values{};

    // Nothing is found in a hand that is not an object.
    explicit HandFields(const json& hand) {
        if (!hand.is_object()) return;
        for (const auto& [name, value] : hand.get_ref<const json::object_t&>()) {
            const HandKey key = hand_key(name);
            if (key != HandKey::other) values[static_cast<size_t>(key)] = &value;
        }
    }
    const json* operator[](HandKey key) const { return values[static_cast<size_t>(key)]; }
};

// The members of a player that the replay reads, in one pass likewise.
struct PlayerFields {
    const json* name = nullptr;
    const json* seat = nullptr;
    const json* stack = nullptr;
    const json* sitting_out = nullptr;

    // Requires a JSON object; check_players tests for that before building one.
    explicit PlayerFields(const json& player) {
        for (const auto& [key, value] : player.get_ref<const json::object_t&>()) {
            if (key == "name") {
                name = &value;
            } else if (key == "seat") {
                seat = &value;
            } else if (key == "stack") {
                stack = &value;
            } else if (key == "sitting_out") {
                sitting_out = &value;
            }
        }
    }
};

// The members of one event that the replay reads, found in one pass over the
// event instead of one lookup per member.
struct EventFields {
    const json* kind = nullptr;
    const json* phase = nullptr;
    const json* actor = nullptr;
    const json* amount = nullptr;
    const json* automatic = nullptr;
    const json* reason = nullptr;
    const json* dead = nullptr;
    const json* post_type = nullptr;
    const json* raise_to = nullptr;
    const json* draw_count = nullptr;
    const json* discard_cards = nullptr;
    const json* cards = nullptr;

    // The event and every member in recorded order, for the frame's copy.
    const json* event;
    // Kept separately from the named pointers because the frame shows every member, including
    // those the replay does not interpret.
    boost::container::small_vector<FrameEvent::Recorded, 8> members;

    // Requires a JSON object, which replay_events has tested. Members outside the switch are still
    // recorded for the frame but have no effect on the replay.
    explicit EventFields(const json& recorded) : event(&recorded) {
        for (const auto& [name, member] : recorded.get_ref<const json::object_t&>()) {
            const json* value = &member;
            const EventKey key = event_key(name);
            members.push_back({key, value});
            switch (key) {
                case EventKey::kind: kind = value; break;
                case EventKey::dead: dead = value; break;
                case EventKey::phase: phase = value; break;
                case EventKey::actor: actor = value; break;
                case EventKey::cards: cards = value; break;
                case EventKey::amount: amount = value; break;
                case EventKey::reason: reason = value; break;
                case EventKey::raise_to: raise_to = value; break;
                case EventKey::automatic: automatic = value; break;
                case EventKey::post_type: post_type = value; break;
                case EventKey::draw_count: draw_count = value; break;
                case EventKey::discard_cards: discard_cards = value; break;
                default: break;
            }
        }
    }
};

// An absent member and a value that is not an integer read alike, so callers report both with one
// message.
std::optional<int64_t> int_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    return int_value(*value);
}

// One player during the replay. The snapshot is what frames copy; the other members are
// bookkeeping that frames do not show.
struct PlayerState {
    PlayerSnapshot snap;
    DrawKnowledge knowledge;
    // Must follow every change of the cards, which is why sync_knowledge writes both together.
    uint64_t known = 0;  // mask of snap.cards
    // Collections are summed apart from the contributions, because settling the money compares
    // what was paid in with what was paid out.
    int64_t paid = 0;
    // Dead money is split by its post type: this part may be returned when no one could match it,
    // while dead blinds stay in the pot.
    int64_t refundable_antes = 0;
    int64_t dead_blinds = 0;
    uint8_t drawn_phases = 0;  // bit per phase in which the player drew
};

// Holds the state of one replay and the result being filled. run() moves the result out at its
// end, so an object serves for one run.
class Replay {
public:
    Replay(const json& hand, const json* terminal_argument)
        : hand_(hand), fields_(hand), terminal_argument_(terminal_argument) {}
    Replay(const json& hand, const hk::TerminalEnvelope& resolved) : hand_(hand), fields_(hand), resolved_(&resolved) {}

    HandValidation run();

private:
    const json& hand_;
    // Built once from the hand; its pointers stay valid because hand_ refers to the caller's
    // object for the whole replay.
    const HandFields fields_;
    const json* terminal_argument_ = nullptr;
    const hk::TerminalEnvelope* resolved_ = nullptr;  // instead of the argument
    HandValidation result_;
    // These two are references into result_, so result_ has to be declared before them and the
    // object must not be copied.
    std::vector<std::string>& errors_ = result_.errors;
    std::vector<std::string>& warnings_ = result_.warnings;

    // Terminal evidence.
    hk::TerminalEnvelope envelope_;
    // Problems with the evidence are kept apart from the errors until finish() has them settled.
    std::vector<std::string> terminal_issues_;
    bool evidence_applied_ = false;

    // Game and replay state.
    int card_count_ = 5;
    int draws_ = 1;
    int64_t big_blind_ = 0;
    int64_t rake_ = 0;
    std::vector<PlayerState> players_;  // roster order
    // Frames list players by seat, while the replay indexes them in roster order; this table joins
    // the two.
    std::vector<uint8_t> by_seat_;      // roster indexes in seat order
    int phase_ = 0;
    int64_t pot_ = 0;
    int64_t money_in_ = 0;  // starting stacks plus collections: bounds every amount
    // Set by accepted betting after the first round, and cleared when the next round starts; a
    // draw is refused while it is set.
    bool draw_betting_ = false;
    // Once a collection has been applied the hand can only pay out, return chips or reveal cards.
    bool payout_seen_ = false;

    bool check_hand();
    bool check_players();
    void resolve_declared_evidence();
    void replay_events(const json& events);
    void apply_terminal_evidence(size_t event_count);
    HandValidation finish();

    int find_player(const json* actor) const;
    int64_t street_price() const;
    int64_t owed(const PlayerState& p) const { return std::max<int64_t>(0, street_price() - p.snap.street_contributed); }
    std::vector<int> unresolved() const;
    void settle_replacements();
    void sync_knowledge(PlayerState& p);
    void apply_knowledge(int actor, const DrawKnowledge& candidate);
    bool active_cards_repeat() const;
    // `event` is the accepted event's reading; none for the initial and
    // summary frames.
    void take_frame(int index, std::string label, const EventFields* event);
};

// Matches the exact name and returns -1 for an absent, non-text or unknown actor. Names are unique
// because check_players refuses repetitions with this same function.
int Replay::find_player(const json* actor) const {
    if (actor == nullptr || !actor->is_string()) return -1;
    const auto& name = actor->get_ref<const std::string&>();
    for (size_t i = 0; i < players_.size(); ++i) {
        if (players_[i].snap.name == name) return static_cast<int>(i);
    }
    return -1;
}

// The street contribution a player must reach to stay in. Folded players count towards it, since
// their chips remain a price for the others; dead money does not, as it never enters
// street_contributed.
int64_t Replay::street_price() const {
    int64_t price = 0;
    int funded = 0;
    for (const auto& p : players_) {
        price = std::max(price, p.snap.street_contributed);
        if (!p.snap.folded && p.snap.stack > 0) ++funded;
    }
    // Before the first draw a short big blind does not lower the price: with a blind of 100 posted
    // as 60, the others still owe 100. With fewer than two funded players left, only the chips
    // actually paid set the price.
    if (phase_ == 0 && funded > 1) price = std::max(price, big_blind_);
    return price;
}

// Lists those who still owe a call. All-in and folded players are left out, as neither can
// respond.
std::vector<int> Replay::unresolved() const {
    std::vector<int> out;
    const int64_t price = street_price();
    for (size_t i = 0; i < players_.size(); ++i) {
        const auto& s = players_[i].snap;
        if (!s.folded && s.stack > 0 && s.street_contributed < price) out.push_back(static_cast<int>(i));
    }
    return out;
}

// Must be called after each change of knowledge; otherwise frames and collision tests would go on
// using the earlier cards.
void Replay::sync_knowledge(PlayerState& p) {
    p.snap.cards = p.knowledge.cards();
    p.snap.public_cards = p.knowledge.public_cards();
    p.snap.unknown_count = p.knowledge.unknown_count();
    p.snap.pending_replacements = p.knowledge.pending_replacements();
    p.known = mask_of(p.snap.cards);
}

// Clears the awaited replacements of every player at once. It runs on a new round and after any
// event that moves chips, checks or folds, but not after a draw, so several players' draws can
// stay pending together.
void Replay::settle_replacements() {
    for (auto& p : players_) {
        if (p.knowledge.pending_replacements() == 0) continue;
        p.knowledge = p.knowledge.settle();
        sync_knowledge(p);
    }
}

// Accepts new knowledge only if no other active player is known to hold one of its cards. The
// throw comes before any write, so a refused candidate leaves the player as before.
void Replay::apply_knowledge(int actor, const DrawKnowledge& candidate) {
    const auto& self = players_[actor];
    // A folded player's cards are left out of the comparison, both here and in the loop below,
    // because thrown cards may turn up again in another holding.
    uint64_t seen = self.snap.folded ? 0 : mask_of(candidate.cards());
    for (size_t i = 0; i < players_.size(); ++i) {
        const auto& other = players_[i];
        if (static_cast<int>(i) == actor || other.snap.folded) continue;
        if (seen & other.known) throw ValueError("duplicate known card across current active holdings");
        seen |= other.known;
    }
    auto& p = players_[actor];
    p.knowledge = candidate;
    sync_knowledge(p);
}

bool Replay::active_cards_repeat() const {
    uint64_t seen = 0;
    for (const auto& p : players_) {
        if (p.snap.folded) continue;
        if (seen & p.known) return true;
        seen |= p.known;
    }
    return false;
}

// Stores a copy of the current state, so later events do not alter earlier frames. It must be
// called after the event has been applied.
void Replay::take_frame(int index, std::string label, const EventFields* event) {
    ReplayFrame& frame = result_.frames.emplace_back();
    frame.index = index;
    frame.phase = phase_;
    frame.label = std::move(label);
    frame.pot = pot_;
    frame.players.reserve(players_.size());
    // Copied in seat order, whatever order the roster had.
    for (uint8_t i : by_seat_) frame.players.push_back(players_[i].snap);
    if (event != nullptr) frame.event.assign(*event->event, event->members);
}

// Evidence comes either already resolved or as the raw argument, depending on the constructor
// used. It runs before the hand checks, so the envelope is filled even when those end the replay
// early.
void Replay::resolve_declared_evidence() {
    if (!hand_.is_object()) return;
    try {
        if (resolved_ != nullptr) {
            envelope_ = hk::resolve_declared_evidence(hand_, *resolved_);
        } else if (auto evidence = hk::resolve_declared_evidence(hand_, terminal_argument_)) {
            envelope_ = std::move(*evidence);
        }
    } catch (const ValueError& error) {
        // The replay goes on after a failure here, but apply_terminal_evidence is then skipped.
        terminal_issues_.emplace_back(error.what());
    }
}

// Gathers as many errors as it can in one pass. It returns false only where nothing further could
// be read: no object, no usable variant, or no list of at least two players.
bool Replay::check_hand() {
    if (!hand_.is_object()) {
        errors_.emplace_back("Hand must be an object");
        return false;
    }
    const json* schema = fields_[HandKey::schema_version];
    if (schema == nullptr || int_value(*schema) != 1) errors_.emplace_back("schema_version must be 1");
    constexpr std::pair<HandKey, std::string_view> texts[] = {{HandKey::hand_id, "hand_id"},
                                                              {HandKey::room, "room"},
                                                              {HandKey::timestamp, "timestamp"},
                                                              {HandKey::table_name, "table_name"},
                                                              {HandKey::currency, "currency"}};
    for (const auto& [key, name] : texts) {
        if (!nonempty_text(fields_[key])) errors_.push_back(std::string(name) + " must be a nonempty string");
    }
    if (const json* stamp = fields_[HandKey::timestamp]; stamp != nullptr && stamp->is_string()) {
        const auto parsed = detail::read_timestamp(stamp->get_ref<const std::string&>());
        if (!parsed) {
            // Replay errors are part of every stored validation text, so
            // this one keeps the wording earlier databases hold.
            errors_.emplace_back("timestamp must be an ISO8601 UTC timestamp");
        } else if (!parsed->offset || parsed->offset->count() != 0) {
            errors_.emplace_back("timestamp must include an explicit UTC timezone");
        }
    }
    if (const json* complete = fields_[HandKey::complete]; complete == nullptr || !complete->is_boolean()) {
        errors_.emplace_back("complete must be a boolean");
    }
    const variants::VariantRecord* record = nullptr;
    try {
        const json* variant = fields_[HandKey::variant];
        record = variants::VARIANTS.find(variants::normalize_variant(variant ? *variant : NO_VALUE));
    } catch (const ValueError& error) {
        errors_.emplace_back(error.what());
        // Card count and draw rounds come from the variant, and all that follows depends on them.
        return false;
    }
    card_count_ = record->cards;
    draws_ = record->draws;
    const json* betting = fields_[HandKey::betting];
    if (!is_text(betting, "limit") && !is_text(betting, "pot_limit") && !is_text(betting, "no_limit")) {
        errors_.emplace_back("betting must be limit, pot_limit or no_limit");
    }
    constexpr std::pair<HandKey, std::string_view> amounts[] = {{HandKey::unit_scale, "unit_scale"},
                                                                {HandKey::small_blind, "small_blind"},
                                                                {HandKey::big_blind, "big_blind"},
                                                                {HandKey::button_seat, "button_seat"},
                                                                {HandKey::rake, "rake"}};
    for (const auto& [key, name] : amounts) {
        // Rake is the one amount that may be absent; it then stays at zero.
        if (fields_[key] == nullptr && key == HandKey::rake) continue;
        const auto number = int_of(fields_[key]);
        if (key == HandKey::unit_scale) {
            if (!number || *number < 1) errors_.emplace_back("unit_scale must be a positive integer");
        } else if (!number || *number < 0) {
            errors_.push_back(std::string(name) + " must be a nonnegative integer");
        } else if (key == HandKey::big_blind) {
            // Stored even when other fields failed, which is harmless because no event is replayed
            // while an error stands.
            big_blind_ = *number;
        } else if (key == HandKey::rake) {
            rake_ = *number;
        }
    }
    if (const json* max_seats = fields_[HandKey::max_seats]) {
        const auto seats = int_value(*max_seats);
        if (!seats || *seats < 2 || *seats > 10) {
            errors_.emplace_back("max_seats must be an integer from 2 through 10 when recorded");
        } else if (const json* button = fields_[HandKey::button_seat]) {
            const auto seat = int_value(*button);
            // Compared only when the seat limit itself is valid, so one bad limit does not cause a
            // second message.
            if (seat && *seat > *seats) errors_.emplace_back("button_seat exceeds recorded max_seats");
        }
    }
    const json* players = fields_[HandKey::players];
    if (players == nullptr || !players->is_array() || players->size() < 2) {
        errors_.emplace_back("players must contain at least two players");
        return false;
    }
    return true;
}

// Adds only entries that pass every test to the roster and reports one error for each of the
// others. It relies on check_hand having found an array of players.
bool Replay::check_players() {
    const json& players = *fields_[HandKey::players];
    std::optional<int64_t> max_seats;
    if (const json* value = fields_[HandKey::max_seats]) {
        const auto seats = int_value(*value);
        // An invalid limit has already been reported by check_hand and is ignored here, so it does
        // not add an error for each player.
        if (seats && *seats >= 2 && *seats <= 10) max_seats = seats;
    }
    players_.reserve(players.size());
    for (const json& player : players) {
        if (!player.is_object()) {
            errors_.emplace_back("Player must be an object");
            continue;
        }
        const PlayerFields fields(player);
        const json* name_value = fields.name;
        if (name_value == nullptr || !name_value->is_string() || name_value->get_ref<const std::string&>().empty() ||
            find_player(name_value) >= 0) {
            errors_.emplace_back("Player names must be nonempty and unique");
            continue;
        }
        const std::string& name = name_value->get_ref<const std::string&>();
        const auto seat = int_of(fields.seat);
        bool seat_taken = false;
        for (const auto& p : players_) seat_taken = seat_taken || (seat && p.snap.seat == *seat);
        // Distinct seats from 1 to MAX_PLAYERS also cap the size of the roster.
        if (!seat || *seat <= 0 || *seat > reconstruction_limits::MAX_PLAYERS || seat_taken) {
            errors_.push_back("Invalid or duplicate seat for " + name);
            continue;
        }
        if (max_seats && *seat > *max_seats) {
            errors_.push_back("Seat for " + name + " exceeds recorded max_seats");
            continue;
        }
        const auto stack = int_of(fields.stack);
        // Starting stacks and later collections together bound every amount of
        // the replay, so their sum must stay within 64-bit money.
        if (!stack || *stack < 0 || *stack > INT64_MAX - money_in_) {
            errors_.push_back("Invalid starting stack for " + name);
            continue;
        }
        const json* sitting_out = fields.sitting_out;
        if (sitting_out != nullptr && !sitting_out->is_boolean()) {
            errors_.push_back("sitting_out must be a boolean for " + name);
            continue;
        }
        // Added only for accepted players. The test above has shown that this sum cannot overflow.
        money_in_ += *stack;
        PlayerState state{PlayerSnapshot{}, DrawKnowledge(card_count_, draws_)};
        state.snap.name = name;
        state.snap.seat = static_cast<int>(*seat);
        state.snap.stack = *stack;
        state.snap.unknown_count = card_count_;
        state.snap.sitting_out = sitting_out != nullptr && sitting_out->get<bool>();
        players_.push_back(std::move(state));
    }
    // Errors left by check_hand count too, so events are replayed only for a hand whose header and
    // players passed entirely.
    return errors_.empty();
}

// Applies the events in order. A failing event normally records its error and is skipped without a
// frame, and the replay goes on from the state reached so far. The tests come before the changes
// of chips and cards, but a valid step to the next round takes effect even if the rest of the
// event is refused.
void Replay::replay_events(const json& events) {
    const int event_count = static_cast<int>(events.size());
    for (int position = 1; position <= event_count; ++position) {
        const json& event = events[static_cast<size_t>(position - 1)];
        // Remembered so that the end of the loop can tell whether this event raised an error
        // without being skipped.
        const size_t errors_before = errors_.size();
        auto fail = [&](std::string_view message) {
            errors_.push_back("Event " + std::to_string(position) + ": " + std::string(message));
        };
        if (!event.is_object()) {
            fail("must be an object");
            continue;
        }
        const EventFields f(event);
        const json* kind_value = f.kind;
        const auto kind_opt = kind_value && kind_value->is_string()
                                  ? kind_of(kind_value->get_ref<const std::string&>())
                                  : std::nullopt;
        if (!kind_opt) {
            fail("unsupported kind " + text_form(kind_value));
            continue;
        }
        const Kind kind = *kind_opt;
        const std::string& kind_text = kind_value->get_ref<const std::string&>();

        // An event that names no phase belongs to the current one.
        int event_phase = phase_;
        if (const json* phase_value = f.phase) {
            const auto value = int_value(*phase_value);
            if (!value || *value < 0 || *value > draws_) {
                fail("phase outside variant draw rounds");
                continue;
            }
            event_phase = static_cast<int>(*value);
        }
        // Going back or skipping a round is refused. With one draw, the phases are 0 and 1, so a
        // hand has draws_ + 1 betting rounds.
        if (event_phase < phase_ || event_phase > phase_ + 1) {
            fail("phase must advance monotonically one round at a time");
            continue;
        }
        // Deals, shows, returns and collections are not in this list, since cards can be revealed
        // and chips moved while the pot is being paid.
        const bool resumes = kind == Kind::post || is_betting(kind) || kind == Kind::fold || kind == Kind::draw ||
                             kind == Kind::phase;
        if (payout_seen_ && (resumes || event_phase != phase_)) {
            fail("betting or drawing cannot resume after payouts begin");
            continue;
        }
        if (event_phase == phase_ + 1) {
            const auto owing = unresolved();
            if (!owing.empty()) {
                std::string names;
                for (int i : owing) names += (names.empty() ? "" : ", ") + players_[i].snap.name;
                // The error is recorded but the round still advances, so that later events are
                // judged in the round they name.
                fail("round advances while funded players still owe a call: " + names);
            }
            phase_ = event_phase;
            draw_betting_ = false;
            settle_replacements();
            // Contributions are measured per round and start again at zero; the total in
            // contributed stays for the settlement. This must come after unresolved(), which needs
            // the old values.
            for (auto& p : players_) p.snap.street_contributed = 0;
        }
        // A phase event has no actor, so it takes its frame here, before the actor is looked up.
        // In round 1 the label reads "Draw 1 / betting round 2".
        if (kind == Kind::phase) {
            settle_replacements();
            take_frame(position,
                       "Draw " + std::to_string(phase_) + " / betting round " + std::to_string(phase_ + 1), &f);
            continue;
        }

        const json* actor_value = f.actor;
        const int actor = find_player(actor_value);
        if (actor < 0) {
            fail("unknown actor " + text_form(actor_value));
            continue;
        }
        PlayerState& p = players_[actor];
        // A folded player may still show cards or take back an unmatched bet.
        if (p.snap.folded && kind != Kind::show && kind != Kind::return_) {
            fail("folded player cannot " + kind_text);
            continue;
        }
        const json* automatic = f.automatic;
        const json* reason = f.reason;
        // An automatic fold needs all of this together: the flag, the stated reason and a player
        // marked as sitting out at the start. It is also the only fold open to a player without
        // chips.
        const bool sitting_out_fold = kind == Kind::fold && automatic != nullptr && automatic->is_boolean() &&
                                      automatic->get<bool>() && is_text(reason, "sitting_out") &&
                                      p.snap.sitting_out;
        if (automatic != nullptr && (!automatic->is_boolean() || (automatic->get<bool>() && !sitting_out_fold))) {
            fail("automatic action requires a sourced fold from an initially sitting-out player");
            continue;
        }
        // An all-in player has no decision left, so a recorded bet, call, raise, check or fold
        // contradicts the stack.
        if ((is_betting(kind) || kind == Kind::fold) && p.snap.stack <= 0 && !sitting_out_fold) {
            fail("all-in player has no chips for a betting decision");
            continue;
        }
        if (kind == Kind::check) {
            const int64_t debt = owed(p);
            if (debt > 0) {
                fail("cannot check while owing " + std::to_string(debt));
                continue;
            }
        }
        const json* dead_value = f.dead;
        if (dead_value != nullptr &&
            (!dead_value->is_boolean() || (dead_value->get<bool>() && kind != Kind::post))) {
            fail("dead must be a boolean used only for forced posts");
            continue;
        }
        const bool dead = dead_value != nullptr && dead_value->get<bool>();

        int64_t amount = 0;
        const bool moves_money = is_payment(kind) || kind == Kind::return_ || kind == Kind::collect;
        if (moves_money) {
            const auto value = int_of(f.amount);
            if (!value || *value < 0) {
                fail("amount must be a nonnegative integer delta");
                continue;
            }
            amount = *value;
        }
        // A collection raises the total that bounds all amounts, so it must leave that total
        // within 64 bits.
        if (kind == Kind::collect && amount > INT64_MAX - money_in_) {
            fail("amount exceeds the 64-bit money range of this reconstruction");
            continue;
        }
        // Posts, returns and collections may be zero, but a betting payment of zero would be a
        // check.
        if ((kind == Kind::bet || kind == Kind::call || kind == Kind::raise) && amount == 0) {
            fail(kind_text + " requires a positive payment");
            continue;
        }
        if (is_payment(kind) && amount > p.snap.stack) {
            fail("payment exceeds remaining stack");
            continue;
        }
        if (kind == Kind::call) {
            const int64_t debt = owed(p);
            // A call pays the debt exactly or the whole stack. With a price of 400 and 100 already
            // in, the debt is 300; a stack of 250 must call for 250, while a larger stack must pay
            // 300.
            if (debt == 0 || amount != std::min(debt, p.snap.stack)) {
                fail("call must pay the owed amount " + std::to_string(debt) + " or exhaust the remaining stack");
                continue;
            }
        }
        // Before the first draw the big blind already makes a price while two players are funded,
        // so opening there is a raise, not a bet.
        if (kind == Kind::bet && street_price() > 0) {
            fail("cannot bet into an existing street price; use call or raise");
            continue;
        }
        // The amount is what is paid now, not the new total. With a price of 200 and 50 already
        // in, 150 would only call, so a raise needs at least 151.
        if (kind == Kind::raise && (street_price() == 0 || amount <= owed(p))) {
            fail("raise must exceed the call amount and increase an existing street price");
            continue;
        }
        if (kind == Kind::bet || kind == Kind::raise) {
            // Raising the price is pointless when every opponent is folded or all-in, as no one
            // could answer.
            bool opponent = false;
            for (size_t i = 0; i < players_.size(); ++i) {
                const auto& s = players_[i].snap;
                opponent = opponent || (static_cast<int>(i) != actor && !s.folded && s.stack > 0);
            }
            if (!opponent) {
                fail("cannot bet or raise without another funded opponent");
                continue;
            }
        }
        if (kind == Kind::raise) {
            if (const json* raise_to = f.raise_to) {
                const auto total = int_value(*raise_to);
                // The field names the street total after the raise: with 50 already in and 350
                // paid now, it must be 400. Hands without it are accepted.
                if (!total || *total != p.snap.street_contributed + amount) {
                    fail("raise_to does not match paid delta plus street contribution");
                    continue;
                }
            }
        }
        // A return is split into an unmatched live bet and an uncallable dead ante, because the
        // two are taken back from different counters.
        int64_t live_refund = 0;
        int64_t dead_refund = 0;
        if (kind == Kind::return_) {
            if (amount > p.snap.contributed) {
                fail("return exceeds player contribution");
                continue;
            }
            // The highest amounts of the other players, folded ones included, since their chips in
            // the pot still match the actor's.
            int64_t other_street = 0, other_dead = 0, other_contributed = 0;
            bool funded_opponent = false;
            for (size_t i = 0; i < players_.size(); ++i) {
                if (static_cast<int>(i) == actor) continue;
                const auto& s = players_[i].snap;
                other_street = std::max(other_street, s.street_contributed);
                other_dead = std::max(other_dead, s.dead_contributed);
                other_contributed = std::max(other_contributed, s.contributed);
                funded_opponent = funded_opponent || (!s.folded && s.stack > 0);
            }
            // Only the part of the bet above everyone else's can come back as live money. A bet of
            // 500 against a highest other contribution of 300 gives back at most 200; the rest of
            // a larger return has to be covered as dead money.
            live_refund = std::min(amount, std::max<int64_t>(0, p.snap.street_contributed - other_street));
            dead_refund = amount - live_refund;
            int64_t refundable = 0;
            if (!funded_opponent) {
                // The smallest of three limits: the actor's remaining antes, the dead money above
                // any other player's, and the total above any other player's once the live part is
                // gone. An ante of 50 against an all-in ante of 20 allows 30 back. A funded
                // opponent leaves the limit at zero.
                refundable = std::min({std::max<int64_t>(0, p.refundable_antes),
                                       std::max<int64_t>(0, p.snap.dead_contributed - other_dead),
                                       std::max<int64_t>(0, p.snap.contributed - other_contributed - live_refund)});
            }
            if (dead_refund > refundable) {
                fail("return exceeds unmatched street contribution or uncallable dead ante");
                continue;
            }
        }
        if (kind == Kind::collect) {
            // Tested for the first collection only. A payout gives an all-in winner chips again,
            // and such a player would then seem to owe a call.
            if (!payout_seen_ && !unresolved().empty()) {
                fail("cannot collect while a funded active player still owes a response");
            }
            // Neither of these two failures skips the event: the collection is still applied and
            // framed, and the error makes the hand invalid.
            if (pot_ - amount < 0) fail("payout exceeds current pot");
        }

        // Built in place: a draw adds its count.
        std::string label;
        label.reserve(p.snap.name.size() + 2 + kind_text.size() + (kind == Kind::draw ? 2 : 0));
        label += p.snap.name;
        label += ':';
        label += ' ';
        label += kind_text;
        if (kind == Kind::draw) {
            if (draw_betting_) {
                fail("draw cannot follow accepted betting in the same draw round");
                continue;
            }
            const auto count = int_of(f.draw_count);
            // Round 0 has no draw before it, so a draw there is refused whatever its count.
            if (phase_ == 0 || !count || *count < 0 || *count > card_count_) {
                fail("draw requires phase 1..draws and legal draw_count");
                continue;
            }
            // One bit per round is enough to allow each player a single draw in each.
            if (p.drawn_phases & (1u << phase_)) {
                fail("player draws twice in the same draw round");
                continue;
            }
            try {
                const json* discards_value = f.discard_cards;
                const json* cards_value = f.cards;
                CardCodes discards, held;
                // A null discard or card list means the same as an absent one: not reported.
                const bool has_discards = discards_value != nullptr && !discards_value->is_null();
                const bool has_cards = cards_value != nullptr && !cards_value->is_null();
                if (has_discards) normalize_card_codes(*discards_value, discards);
                if (has_cards) normalize_card_codes(*cards_value, held);
                const auto next = p.knowledge.draw(
                    static_cast<int>(*count),
                    has_discards ? std::optional<std::span<const Card>>(discards) : std::nullopt,
                    has_cards ? std::optional<std::span<const Card>>(held) : std::nullopt);
                // Two gates in turn: draw() tests the player's own history, then this call tests
                // the cards against the other active players. The counters below change only after
                // both pass.
                apply_knowledge(actor, next);
            } catch (const ValueError& error) {
                fail(error.what());
                continue;
            }
            p.drawn_phases |= static_cast<uint8_t>(1u << phase_);
            p.snap.draw_count = static_cast<int>(*count);
            // A draw of zero cards is a pat hand. Both values stay in the snapshot until the
            // player's next draw.
            p.snap.pat = *count == 0;
            label += ' ';
            label += std::to_string(*count);
        } else if (kind == Kind::deal || kind == Kind::show) {
            try {
                const json* cards_value = f.cards;
                CardCodes cards;
                normalize_card_codes(cards_value ? *cards_value : NO_VALUE, cards);
                // A deal has to give the whole holding, while a show may reveal part of it.
                if (kind == Kind::deal && cards.size() != static_cast<size_t>(card_count_)) {
                    throw ValueError("full observed holding must contain " + std::to_string(card_count_) + " cards");
                }
                // The flag makes the cards of a show public; dealt cards stay private to the
                // player.
                apply_knowledge(actor, p.knowledge.observe(cards, kind == Kind::show));
            } catch (const ValueError& error) {
                fail(error.what());
                continue;
            }
        } else {
            switch (kind) {
                case Kind::post:
                case Kind::bet:
                case Kind::call:
                case Kind::raise:
                    p.snap.stack -= amount;
                    p.snap.contributed += amount;
                    // Dead money goes into the pot without counting towards the street, so it
                    // neither raises the price nor pays off a debt.
                    if (dead) {
                        p.snap.dead_contributed += amount;
                        const json* post_type = f.post_type;
                        if (is_text(post_type, "dead blind")) {
                            p.dead_blinds += amount;
                        } else {
                            p.refundable_antes += amount;
                        }
                    } else {
                        p.snap.street_contributed += amount;
                    }
                    pot_ += amount;
                    break;
                case Kind::return_:
                    p.snap.stack += amount;
                    p.snap.contributed -= amount;
                    // Taking the live part off the street contribution lowers the street price to
                    // what the others have matched.
                    p.snap.street_contributed -= live_refund;
                    p.snap.dead_contributed -= dead_refund;
                    p.refundable_antes -= dead_refund;
                    pot_ -= amount;
                    break;
                case Kind::collect:
                    // Set even when the collected amount is zero; from here on betting, drawing
                    // and a change of round are refused.
                    payout_seen_ = true;
                    p.snap.stack += amount;
                    p.paid += amount;
                    // Keeps the bound true as the stack grows, so that later additions cannot
                    // overflow.
                    money_in_ += amount;
                    pot_ -= amount;
                    break;
                case Kind::fold: p.snap.folded = true; break;
                default: break;
            }
            // Replacements the source has not reported by now stay unknown.
            settle_replacements();
        }
        if (active_cards_repeat()) fail("duplicate known card across current active holdings");
        // Checks count, folds and posts do not. A betting event that raised an error leaves the
        // round open for draws.
        if (phase_ >= 1 && is_betting(kind) && errors_.size() == errors_before) draw_betting_ = true;
        take_frame(position, std::move(label), &f);
    }
}

// Adds the cards that the source reported after the last event. It works all or nothing: any
// conflict becomes a terminal issue, and the replayed state stays untouched.
void Replay::apply_terminal_evidence(size_t event_count) {
    try {
        hk::check_terminal_intervals(hand_, result_.frames, envelope_.observations);
        // The observations are applied to a copy, so a failure on a later one does not leave the
        // earlier ones behind.
        std::vector<PlayerState> updated = players_;
        for (const auto& observation : envelope_.observations) {
            const json actor(observation.actor);
            const int index = find_player(&actor);
            if (index < 0) throw ValueError("Terminal card actor must be an exact, unique seated player");
            std::vector<Card> cards;
            for (const auto& text : observation.cards) cards.push_back(*parse_card(text));
            auto& p = updated[static_cast<size_t>(index)];
            // These cards become known but not public. They pass through the same history check as
            // any observation, so they cannot contradict recorded draws.
            p.knowledge = p.knowledge.observe(cards, false);
            sync_knowledge(p);
        }
        // Collisions are tested once all observations are in, because two of them can collide with
        // each other. Folded players are left out, as during the replay.
        uint64_t seen = 0;
        for (const auto& p : updated) {
            if (p.snap.folded) continue;
            if (seen & p.known) throw ValueError("Summary cards collide across current active holdings");
            seen |= p.known;
        }
        players_ = std::move(updated);
        result_.history_knowledge = hk::knowledge_result(&envelope_);
        evidence_applied_ = true;
        // The summary is an extra frame numbered one past the last event. Without observations the
        // evidence counts as applied, but no frame is added.
        if (!envelope_.observations.empty()) {
            take_frame(static_cast<int>(event_count) + 1, "Source summary: recorded mucked cards", nullptr);
            auto& frame = result_.frames.back();
            frame.history_summary = true;
            frame.basis = envelope_.basis;
            frame.source_line = envelope_.observations.back().source_line;
            frame.terminal_observations = envelope_.observations;
        }
    } catch (const ValueError& error) {
        terminal_issues_.emplace_back(error.what());
    }
}

// The common end of every path, so a hand refused early still gets its evidence settled and its
// flags set.
HandValidation Replay::finish() {
    // Has to run before valid is computed, because it receives the error list along with the open
    // issues.
    hk::settle_terminal_evidence(envelope_, terminal_issues_, evidence_applied_, errors_, result_.history_knowledge);
    result_.valid = errors_.empty();
    const json* complete = fields_[HandKey::complete];
    // The recorded flag counts only for a valid hand.
    result_.complete = result_.valid && complete != nullptr && complete->is_boolean() && complete->get<bool>();
    result_.reconstruction_version = VALIDATION_VERSION;
    return std::move(result_);
}

HandValidation Replay::run() {
    // Set first, so that a refused hand carries a history result too.
    result_.history_knowledge = hk::knowledge_result();
    // Comes before all other work, so an input over the limits is not read any further.
    if (auto refusal = reconstruction_limits::preflight_error(hand_)) {
        errors_.push_back(std::move(*refusal));
        return finish();
    }
    resolve_declared_evidence();
    if (!check_hand()) return finish();
    if (!check_players() || !errors_.empty()) return finish();

    // An unknown hero makes the hand invalid but does not stop the replay, since no event depends
    // on it.
    if (const json* hero = fields_[HandKey::hero]; hero != nullptr && !hero->is_null() && find_player(hero) < 0) {
        errors_.emplace_back("hero is not a seated player");
    }
    const auto button_seat = int_of(fields_[HandKey::button_seat]);
    // An empty button seat is only a warning, because the replay does not derive anything from its
    // position.
    if (std::none_of(players_.begin(), players_.end(),
                     [&](const PlayerState& p) { return button_seat && p.snap.seat == *button_seat; })) {
        warnings_.emplace_back("Button seat is not among recorded players");
    }
    const json* events = fields_[HandKey::events];
    if (events == nullptr || !events->is_array()) {
        errors_.emplace_back("events must be an array");
        return finish();
    }
    result_.totals.rake = rake_;
    by_seat_.resize(players_.size());
    for (size_t i = 0; i < players_.size(); ++i) by_seat_[i] = static_cast<uint8_t>(i);
    // Sorted once, as seats do not change during a hand.
    std::sort(by_seat_.begin(), by_seat_.end(),
              [&](uint8_t a, uint8_t b) { return players_[a].snap.seat < players_[b].snap.seat; });
    // Room for one frame per event plus the initial one and a possible summary, which avoids
    // moving the frames while they are collected.
    result_.frames.reserve(events->size() + 2);
    take_frame(0, "Initial seats", nullptr);

    replay_events(*events);
    // The evidence is tried only on a clean replay, since conflicts with a faulty one would say
    // nothing about the evidence.
    if (errors_.empty() && terminal_issues_.empty()) apply_terminal_evidence(events->size());

    // The settlement gets just the figures it needs, in roster order. It runs after errors as well
    // and can add its own, so finish() must come after it.
    std::vector<PotPlayer> money;
    money.reserve(players_.size());
    for (const auto& p : players_) {
        money.push_back({p.snap.name, p.snap.contributed, p.snap.folded, p.paid, p.dead_blinds});
    }
    const json* complete = fields_[HandKey::complete];
    settle_money(money, pot_, complete != nullptr && complete->is_boolean() && complete->get<bool>(),
                 fields_[HandKey::reported_total], result_.totals, errors_, warnings_);
    for (const auto& p : players_) {
        // One active player with an incomplete holding is enough, and the warning is given once.
        if (!p.snap.folded && static_cast<int>(p.snap.cards.size()) < card_count_) {
            warnings_.emplace_back(
                "Some opponent cards are unknown; holding rankings and winner correctness cannot be established");
            break;
        }
    }
    // Added to every hand that gets this far, valid or not; hands refused earlier go without it.
    warnings_.emplace_back(CERTIFICATION_WARNING);
    return finish();
}


}  // namespace

namespace {

// Reads the version before anything else has checked the hand, so it has to cope with a value that
// is not an object and with a missing version.
bool is_schema_two(const json& hand) {
    if (!hand.is_object()) return false;
    const json* schema = member(hand, "schema_version");
    return schema != nullptr && int_value(*schema) == 2;
}

}  // namespace

// Lets a caller that has already resolved the evidence pass it on without resolving it again from
// JSON.
HandValidation validate_hand(const json& hand, const hk::TerminalEnvelope& resolved) {
    if (is_schema_two(hand)) {
        // The hybrid path takes its evidence as JSON, so the envelope is converted. The local
        // value must live until the call below returns.
        const json given(hk::to_json(resolved));
        return validate_hand(hand, &given);
    }
    return Replay(hand, resolved).run();
}

HandValidation validate_hand(const json& hand, const json* terminal_observations) {
    if (is_schema_two(hand)) {
        auto hybrid = std::make_shared<hybrid_engine::HybridValidation>(
            hybrid_engine::validate_hybrid_hand(hand, terminal_observations));
        hybrid->reconstruction_version = VALIDATION_VERSION;
        // The outer result repeats the figures that both kinds of hand share, so callers can read
        // them without looking at the kind. The hybrid frames stay in the attached result and are
        // not copied here.
        HandValidation result;
        result.valid = hybrid->valid;
        result.complete = hybrid->complete;
        result.errors = hybrid->errors;
        result.warnings = hybrid->warnings;
        result.totals = static_cast<const ReplayTotals&>(hybrid->totals);
        result.history_knowledge = hybrid->history_knowledge;
        // Comes last, because the pointer is moved away and the lines above still read through it.
        result.hybrid = std::move(hybrid);
        return result;
    }
    return Replay(hand, terminal_observations).run();
}

// Pending means that the replay found no error but the hand is not marked as complete.
std::string_view hand_status(const HandValidation& validation) {
    if (!validation.valid) return "invalid";
    return validation.complete ? "complete" : "pending";
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// Builds an object of known, distinct members in order: the member vector is
// sized once and no member is searched for, which matters for the many
// snapshots of a long hand.
class ObjectBuilder {
public:
    // The argument only reserves space; a wrong count costs a reallocation and does not lose a
    // member.
    explicit ObjectBuilder(size_t members) : value_(OrderedJson::object()) {
        members_().reserve(members);
    }
    ObjectBuilder& add(const char* key, OrderedJson value) {
        // Appends straight to the library's member vector, which skips its test for an existing
        // key. Adding a key twice would therefore write it twice.
        members_().emplace_back(key, std::move(value));
        return *this;
    }
    // Moves the object out, so the builder must not be used afterwards.
    OrderedJson take() { return std::move(value_); }

private:
    OrderedJson value_;
    std::vector<std::pair<const std::string, OrderedJson>>& members_() {
        return value_.get_ref<OrderedJson::object_t&>();
    }
};

OrderedJson cards_array(const CardList& cards) {
    OrderedJson out = OrderedJson::array();
    out.get_ref<OrderedJson::array_t&>().reserve(cards.size());
    for (Card card : cards) out.push_back(card_text(card));
    return out;
}

}  // namespace

// The order of the calls is the order of the members in the output. A draw count is null until the
// player has drawn, which keeps it apart from a pat draw of 0.
nlohmann::ordered_json to_json(const PlayerSnapshot& s) {
    return ObjectBuilder(14)
        .add("name", s.name)
        .add("seat", s.seat)
        .add("stack", s.stack)
        .add("contributed", s.contributed)
        .add("street_contributed", s.street_contributed)
        .add("folded", s.folded)
        .add("cards", cards_array(s.cards))
        .add("draw_count", s.draw_count ? OrderedJson(*s.draw_count) : OrderedJson())
        .add("pat", s.pat)
        .add("unknown_count", s.unknown_count)
        .add("pending_replacements", s.pending_replacements)
        .add("public_cards", cards_array(s.public_cards))
        .add("sitting_out", s.sitting_out)
        .add("dead_contributed", s.dead_contributed)
        .take();
}

// Ordinary frames have six members and a summary frame has four more, so ten are reserved for
// both.
nlohmann::ordered_json to_json(const ReplayFrame& frame) {
    OrderedJson players = OrderedJson::array();
    players.get_ref<OrderedJson::array_t&>().reserve(frame.players.size());
    for (const auto& s : frame.players) players.push_back(to_json(s));
    ObjectBuilder out(10);
    out.add("index", frame.index)
        .add("phase", frame.phase)
        .add("label", frame.label)
        .add("pot", frame.pot)
        .add("players", std::move(players))
        .add("event", to_json(frame.event));
    // These members appear only on the summary frame, and frame_kind is what tells a reader the
    // two apart.
    if (frame.history_summary) {
        OrderedJson observations = OrderedJson::array();
        for (const auto& o : frame.terminal_observations) observations.push_back(hk::to_json(o));
        out.add("frame_kind", "history_summary")
            .add("basis", hk::basis_text(frame.basis))
            .add("source_line", frame.source_line)
            .add("terminal_observations", std::move(observations));
    }
    return out.take();
}

nlohmann::ordered_json to_json(const HandValidation& v) {
    // A hybrid result is written in its own form, from the attached object; none of the members
    // below are used for it.
    if (v.hybrid) return hybrid_engine::to_json(*v.hybrid);
    nlohmann::ordered_json out;
    out["valid"] = v.valid;
    out["complete"] = v.complete;
    out["errors"] = v.errors;
    out["warnings"] = v.warnings;
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const auto& frame : v.frames) frames.push_back(to_json(frame));
    out["frames"] = std::move(frames);
    out["totals"] = to_json(v.totals);
    out["reconstruction_version"] = v.reconstruction_version;
    out["history_knowledge"] = hk::to_json(v.history_knowledge);
    return out;
}

}  // namespace qm::engine
