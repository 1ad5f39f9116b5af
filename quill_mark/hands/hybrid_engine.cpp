/*
 * Replays a recorded hand of the draw_community family event by event and stops at the first event
 * that breaks the rules of its ruleset. Limits and terminal evidence are looked at first, then
 * check_hand validates the whole-hand fields and sets the rule, blinds, roster and opening state
 * that the replay methods depend on. Each event is applied by process to a copy of the current
 * State, and the copy replaces the original only after the event and its frame have succeeded.
 * Handlers may therefore throw halfway through a change. Knowledge traces and the offer log live
 * outside State, which records how much of them belongs to it.
 */
#include "quill_mark/hands/hybrid_engine.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/history_knowledge.hpp"
#include "quill_mark/hands/hybrid_engine_replay.hpp"
#include "quill_mark/hands/reconstruction_limits.hpp"
#include "quill_mark/hands/game_declaration.hpp"

namespace qm::hybrid_engine {

namespace detail {

namespace {

using core::ValueError;
namespace hk = history_knowledge;

// A top-level field not in this set makes check_hand refuse the whole hand, so a new hand field
// has to be added here as well.
const std::set<std::string, std::less<>> HAND_FIELDS = {
    "schema_version", "family", "ruleset_id", "variant", "room", "hand_id", "timestamp", "table_name",
    "currency", "unit_scale", "betting", "small_blind", "big_blind", "button_seat", "rake", "max_seats",
    "hero", "players", "events", "complete", "reported_total", "game_context", "terminal_observations",
    "_raw_text"};

// Fields each event kind may carry besides kind, source_order, betting_round
// and source_line.
struct KindFields {
    std::string_view kind;
    std::initializer_list<std::string_view> fields;
    // Set for kinds that exist only under a rule with one_open; under other rules process reports
    // them as unsupported.
    bool one_open_only = false;
};

// The fields listed are permitted, not required: the handlers check for presence and type. Under
// one_open rules process also lets a deal carry offer_id.
const KindFields KINDS[] = {
    {"post", {"actor", "amount", "dead"}},
    {"bet", {"actor", "amount"}},
    {"call", {"actor", "amount"}},
    {"raise", {"actor", "amount", "raise_to"}},
    {"check", {"actor"}},
    {"fold", {"actor", "reason", "automatic"}},
    {"return", {"actor", "amount"}},
    {"collect", {"actor", "amount", "component", "allocations"}},
    {"deal", {"actor", "cards", "reason", "draw_round", "public_cards", "unknown_count"}},
    {"show", {"actor", "cards"}},
    {"draw", {"actor", "draw_count", "draw_round", "discard_cards", "retained_cards"}},
    {"board", {"cards"}},
    {"round_end", {}},
    {"draw_end", {"draw_round"}},
    {"draw_offer", {"actor", "cards", "offer_id", "draw_round"}, true},
    {"draw_offer_decision", {"actor", "decision", "offer_id", "draw_round"}, true},
};

bool is_common_field(std::string_view key) {
    return key == "kind" || key == "source_order" || key == "betting_round" || key == "source_line";
}

bool blank(const json* value) {
    return value == nullptr || !value->is_string() || core::trim(value->get_ref<const std::string&>()).empty();
}

// Returns false on overflow, when total already holds the wrapped sum; callers must then throw so
// that the damaged state is dropped.
bool add_checked(int64_t& total, int64_t amount) {
    return !__builtin_add_overflow(total, amount, &total);
}

}  // namespace

// Null means that the key is absent. A key present with JSON null still gives a pointer, so a
// caller that treats the two alike must test both, as check_hand does for hero.
const json* member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> integer(const json& value) { return engine::detail::int_value(value); }

// A missing member and one that is not an integer both give nullopt; a caller that must tell them
// apart looks the member up first.
std::optional<int64_t> integer_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value == nullptr ? std::nullopt : integer(*value);
}

std::vector<Card> card_list(const json& event, std::string_view key, bool required) {
    const json* value = member(event, key);
    if (value == nullptr) {
        // A missing required list is passed on as JSON null, which leaves its handling to
        // normalize_card_codes; a missing optional list is simply empty.
        if (required) return engine::normalize_card_codes(json());
        return {};
    }
    return engine::normalize_card_codes(*value);
}

Replay::Replay(const json& hand, const json* terminal_observations)
    : hand_(hand), terminal_argument_(terminal_observations) {}

// Counts everyone who has not folded, including all-in players and those sitting out.
int Replay::active_count(const State& s) const {
    int n = 0;
    for (int p = 0; p < player_count(); ++p) n += s.players[p].folded ? 0 : 1;
    return n;
}

// The price is the highest street contribution, with the big blind as a floor in the first round
// while at least two players are funded. If the big blind is 100 and its poster had only 60, two
// funded players must still match 100.
int64_t Replay::street_price(const State& s) const {
    int64_t price = 0;
    int funded_players = 0;
    for (int p = 0; p < player_count(); ++p) {
        price = std::max(price, s.players[p].street_contributed);
        funded_players += funded(s, p) ? 1 : 0;
    }
    if (s.betting_round == 0 && funded_players > 1) price = std::max(price, big_blind_);
    return price;
}

// Clamped at zero: with a price of 100, a player who has put in 40 owes 60, and one who has put in
// 100 owes nothing.
int64_t Replay::owed(const State& s, int p) const {
    return std::max<int64_t>(0, street_price(s) - s.players[p].street_contributed);
}

bool Replay::all_active_declared(const State& s) const {
    for (int p = 0; p < player_count(); ++p) {
        if (!s.players[p].folded && !s.players[p].declared) return false;
    }
    return true;
}

// Under triple rules draw n belongs to betting round n. Otherwise there is one draw, whose round
// depends on whether the turn comes before the replacements, and draw_number is ignored.
int Replay::draw_betting_round(int draw_number) const {
    if (triple()) return draw_number;
    return rule_->draw_timing == hybrid_rules::TURN_BEFORE_REPLACEMENT ? 2 : 1;
}

// A player sitting out is not counted at the start, but acting shows that cards were dealt to that
// seat. The dealt flag makes sure that a holding enters the deck count once.
void Replay::count_as_dealt(State& s, int p) const {
    PlayerState& player = s.players[p];
    if (player.sitting_out && !player.dealt) {
        player.dealt = true;
        s.physical_dealt += HOLDING;
    }
}

// Matches an offer in any state. The log belongs to the Replay, so s.offer_count limits the search
// to the entries that this state knows.
bool Replay::offered(const State& s, Card card) const {
    for (int i = 0; i < s.offer_count; ++i) {
        if (offer_log_[i].card == card) return true;
    }
    return false;
}

// The card comes from the shared log but its status from the state, so each copy of the state can
// hold its own decision for the same offer.
bool Replay::pending_or_rejected_offer(const State& s, Card card) const {
    for (int i = 0; i < s.offer_count; ++i) {
        if (offer_log_[i].card == card && s.offers[i].status != OfferStatus::accepted) return true;
    }
    return false;
}

void Replay::append_trace(State& s, int p, const hybrid_knowledge::KnowledgeOp& op) {
    auto& trace = traces_[p];
    // Traces are not copied with the state, so entries left by an abandoned copy are cut off
    // before the new one is added.
    trace.resize(s.players[p].trace_length);
    trace.push_back(op);
    // Validation comes before the length grows: if it throws, the rejected entry lies beyond
    // trace_length and does not count.
    hybrid_knowledge::validate_knowledge_trace(trace);
    ++s.players[p].trace_length;
}

// Depends on draw_component_, which check_hand sets from the rule; a name that is neither
// component gives nullopt.
std::optional<Component> Replay::component_of(std::string_view name) const {
    if (name == hybrid_eval::OMAHA_HIGH) return OMAHA;
    if (name == draw_component_) return DRAW;
    return std::nullopt;
}

std::string_view Replay::component_name(Component c) const {
    return c == OMAHA ? hybrid_eval::OMAHA_HIGH : draw_component_;
}

int Replay::find_actor(const json& event) const {
    const json* actor = member(event, "actor");
    if (actor != nullptr && actor->is_string()) {
        const auto& name = actor->get_ref<const std::string&>();
        for (int p = 0; p < player_count(); ++p) {
            if (roster_[p].name == name) return p;
        }
        throw ValueError("Unknown event actor: " + name);
    }
    // A missing actor is reported as None and one of another type as its JSON text.
    throw ValueError("Unknown event actor: " + (actor == nullptr ? std::string("None") : actor->dump()));
}

// Whole-hand checks; the first failure is the only error.
bool Replay::check_hand() {
    auto fail = [&](std::string message) {
        errors_.push_back(std::move(message));
        return false;
    };
    if (!hand_.is_object()) return fail("Hand must be an object");
    // A missing or non-integer version gives an empty optional, which also differs from 2 and is
    // refused.
    if (integer_member(hand_, "schema_version") != 2) return fail("schema_version must be two");
    if (const json* family = member(hand_, "family"); family == nullptr || *family != "draw_community") {
        return fail("family must be draw_community");
    }
    std::string unknown;
    for (const auto& [key, value] : hand_.items()) {
        if (HAND_FIELDS.count(key) == 0) unknown += (unknown.empty() ? "" : ", ") + key;
    }
    // Stored with the hand's validation: earlier databases hold this wording.
    if (!unknown.empty()) return fail("Unknown canonical schema2 hand fields: " + unknown);
    try {
        // The declaration is optional but must parse if present. The ruleset lookup shares this
        // try, so that a ValueError from either becomes the hand's one error.
        if (const json* context = member(hand_, "game_context")) game_declaration::parse_declaration(*context);
        const json* ruleset = member(hand_, "ruleset_id");
        rule_ = &hybrid_rules::get_hybrid_rule(ruleset == nullptr ? json() : *ruleset);
    } catch (const ValueError& error) {
        return fail(error.what());
    }
    // A ruleset can be known to the lookup and still lack a supported replay, hence the separate
    // test.
    if (!hybrid_rules::is_supported_hybrid_rule(rule_->id)) {
        return fail("Hybrid procedure is not yet supported: " + std::string(rule_->id));
    }
    draw_component_ = hybrid_eval::draw_component(*rule_);
    if (const json* variant = member(hand_, "variant"); variant == nullptr || *variant != rule_->variant) {
        return fail("variant must exactly match ruleset_id");
    }
    for (const char* field : {"hand_id", "room", "timestamp", "table_name", "currency"}) {
        if (blank(member(hand_, field))) return fail(std::string(field) + " must be a nonempty string");
    }
    // The loop above has proved that timestamp is a nonblank string, which get_ref needs.
    const auto stamp = engine::detail::read_timestamp(hand_["timestamp"].get_ref<const std::string&>());
    if (!stamp) return fail("timestamp must be an ISO-8601 date and time");
    // The offset must be written and be zero; a stamp at +02:00 is refused even though it names a
    // definite instant.
    if (!stamp->offset || stamp->offset->count() != 0) return fail("timestamp requires explicit UTC");
    if (const json* complete = member(hand_, "complete"); complete == nullptr || !complete->is_boolean()) {
        return fail("complete must be boolean");
    }
    const json* betting = member(hand_, "betting");
    if (betting == nullptr || !betting->is_string() ||
        std::find(rule_->betting_structures.begin(), rule_->betting_structures.end(),
                  betting->get_ref<const std::string&>()) == rule_->betting_structures.end()) {
        return fail("Betting structure is not documented by the exact profile");
    }
    // Amounts may be zero but unit_scale must be at least 1. Only rake may be absent and then
    // counts as zero. The loop also makes the dereferences of big_blind and button_seat further
    // down valid.
    for (const char* field : {"unit_scale", "small_blind", "big_blind", "button_seat", "rake"}) {
        const json* value = member(hand_, field);
        if (value == nullptr && std::string_view(field) == "rake") continue;
        const auto n = value == nullptr ? std::nullopt : integer(*value);
        const int64_t minimum = std::string_view(field) == "unit_scale" ? 1 : 0;
        if (!n || *n < minimum) return fail(std::string(field) + " must be a bounded integer source value");
    }
    big_blind_ = *integer_member(hand_, "big_blind");
    rake_ = member(hand_, "rake") == nullptr ? 0 : *integer_member(hand_, "rake");
    if (const json* total = member(hand_, "reported_total")) {
        const auto n = integer(*total);
        if (!n || *n < 0) return fail("reported_total must be a nonnegative integer");
    }
    std::optional<int64_t> max_seats;
    if (const json* seats = member(hand_, "max_seats")) {
        max_seats = integer(*seats);
        if (!max_seats || *max_seats < 2 || *max_seats > 10) return fail("max_seats must be two through ten");
    }
    const json* players = member(hand_, "players");
    if (players == nullptr || !players->is_array() || players->size() < 2 || players->size() > 10) {
        return fail("players must contain two through ten players");
    }
    for (size_t i = 0; i < players->size(); ++i) {
        const json& player = (*players)[i];
        if (!player.is_object()) return fail("Player must be an object");
        const json* name = member(player, "name");
        // The roster holds just the players accepted so far, so each name is compared with the
        // earlier ones.
        if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty() ||
            std::any_of(roster_.begin(), roster_.end(),
                        [&](const RosterEntry& r) { return r.name == name->get_ref<const std::string&>(); })) {
            return fail("Player names must be nonempty and unique");
        }
        const auto seat = integer_member(player, "seat");
        // The upper bound keeps the later cast to int exact even when max_seats is not given.
        if (!seat || *seat < 1 || (max_seats && *seat > *max_seats) || *seat > INT32_MAX ||
            std::any_of(roster_.begin(), roster_.end(), [&](const RosterEntry& r) { return r.seat == *seat; })) {
            return fail("Invalid or duplicate seat");
        }
        const auto stack = integer_member(player, "stack");
        if (!stack || *stack < 0) return fail("Starting stack must be nonnegative bounded integer");
        const json* sitting_out = member(player, "sitting_out");
        if (sitting_out != nullptr && !sitting_out->is_boolean()) return fail("sitting_out must be boolean");
        const bool out = sitting_out != nullptr && sitting_out->get<bool>();
        roster_.push_back({name->get<std::string>(), static_cast<int>(*seat), out});
        // roster_ and state_.players use the same index, the position in the players array, and
        // the replay methods identify players by it. The limit of ten players was checked before
        // this loop.
        PlayerState& state = state_.players[i];
        state.stack = *stack;
        state.sitting_out = out;
        // Players sitting out start as not dealt and are added to the deck count by count_as_dealt
        // once they act.
        state.dealt = !out;
        if (!out) state_.physical_dealt += HOLDING;
    }
    if (const json* hero = member(hand_, "hero"); hero != nullptr && !hero->is_null()) {
        if (!hero->is_string() ||
            std::none_of(roster_.begin(), roster_.end(),
                         [&](const RosterEntry& r) { return r.name == hero->get_ref<const std::string&>(); })) {
            return fail("Hero must be a seated player");
        }
    }
    const int64_t button = *integer_member(hand_, "button_seat");
    if (max_seats && button > *max_seats) return fail("Button exceeds recorded capacity");
    // A button at an empty seat is only a warning. As seats start at 1, a button_seat of 0 always
    // ends up here.
    if (std::none_of(roster_.begin(), roster_.end(), [&](const RosterEntry& r) { return r.seat == button; })) {
        warnings_.emplace_back("Button seat is not among recorded players");
    }
    const json* events = member(hand_, "events");
    if (events == nullptr || !events->is_array()) return fail("events must be an array");
    // Starting from zero, orders such as 1, 4, 9 pass because gaps are allowed, while a repeated
    // or falling number fails.
    int64_t previous = 0;
    for (const json& event : *events) {
        if (!event.is_object()) return fail("Event must be an object");
        if (member(event, "phase") != nullptr) return fail("Legacy phase is unavailable in canonical schema2 events");
        const auto order = integer_member(event, "source_order");
        if (!order || *order < 1 || *order <= previous) {
            return fail("source_order must be strictly increasing positive integers");
        }
        previous = *order;
        // Checked for all events in advance, so run may dereference betting_round and process may
        // read kind as a string without testing again.
        const auto round = integer_member(event, "betting_round");
        if (!round || *round < 0 || *round > 3) return fail("betting_round must be zero through three");
        if (const json* kind = member(event, "kind"); kind == nullptr || !kind->is_string()) {
            return fail("Event kind must be a string");
        }
    }
    return true;
}

// Works on the caller's copy of the state and reports a broken rule by throwing ValueError, which
// leaves that copy unfit for use.
void Replay::process(State& s, const json& event, int64_t event_round) {
    const std::string& kind = event["kind"].get_ref<const std::string&>();
    const KindFields* spec = nullptr;
    for (const KindFields& k : KINDS) {
        if (k.kind == kind && (!k.one_open_only || rule_->one_open)) spec = &k;
    }
    if (spec == nullptr) throw ValueError("Unsupported hybrid event kind: " + kind);
    std::string extra;
    // Collects every unexpected field before throwing, so that one message names them all.
    for (const auto& [key, value] : event.items()) {
        if (is_common_field(key) ||
            std::find(spec->fields.begin(), spec->fields.end(), key) != spec->fields.end() ||
            (rule_->one_open && kind == "deal" && key == "offer_id")) {
            continue;
        }
        extra += (extra.empty() ? "" : ", ") + key;
    }
    if (!extra.empty()) throw ValueError("Unsupported fields for " + kind + ": " + extra);
    if (const json* line = member(event, "source_line")) {
        const auto n = integer(*line);
        if (!n || *n < 1) throw ValueError("source_line must be a positive integer");
    }
    // A board event bypasses the comparison with the current round below; event_round is handed to
    // board instead.
    if (kind == "board") {
        board(s, event, event_round);
        return;
    }
    if (event_round != s.betting_round) throw ValueError("Event betting_round must match the current betting round");
    // Once payouts have begun only shows and collects get through, so money to be returned must be
    // returned before that.
    if (s.payout_started && kind != "show" && kind != "collect") {
        throw ValueError("Betting, drawing or returns cannot resume after payouts begin");
    }
    if (kind == "round_end") {
        round_end(s);
        return;
    }
    if (kind == "draw_end") {
        draw_end(s, event);
        return;
    }
    const int actor = find_actor(event);
    if (s.players[actor].folded && kind != "show" && kind != "return") {
        throw ValueError("Folded player cannot " + kind);
    }
    if (kind == "deal") {
        deal(s, actor, event);
    } else if (kind == "draw") {
        declare(s, actor, event);
    } else if (kind == "draw_offer") {
        offer(s, actor, event);
    } else if (kind == "draw_offer_decision") {
        offer_decision(s, actor, event);
    } else if (kind == "show") {
        show(s, actor, event);
    } else if (kind == "return") {
        give_back(s, actor, event);
    } else if (kind == "collect") {
        collect(s, actor, event);
    } else {
        // The kinds left here are post, bet, call, raise, check and fold; the lookup in KINDS has
        // refused unknown ones and the others were dispatched above.
        betting(s, actor, kind, event);
    }
    // Runs after every event with an actor, so an inconsistent holding or amount is reported at
    // the event that caused it.
    check_known(s);
}

void Replay::round_end(State& s) {
    if (triple() && s.draw_due) throw ValueError("Street betting cannot close before its required draw ends");
    if (s.closed || s.draw_started) throw ValueError("Betting round is not open");
    std::string owing;
    // The debt test applies even to a lone funded player: facing an all-in of 100 after putting in
    // 40, that player must still call 60 or fold.
    for (int p = 0; p < player_count(); ++p) {
        if (funded(s, p) && owed(s, p) > 0) owing += (owing.empty() ? "" : ", ") + roster_[p].name;
    }
    if (!owing.empty()) throw ValueError("Betting round closes while funded players still owe a call: " + owing);
    std::vector<std::string> missing;
    int funded_players = 0;
    for (int p = 0; p < player_count(); ++p) {
        if (!funded(s, p)) continue;
        ++funded_players;
        if (!s.players[p].responded) missing.push_back(roster_[p].name);
    }
    // A single funded player with nothing to call has nobody left to bet against, so a response is
    // demanded only when at least two are funded. The names are sorted to make the message
    // independent of player order.
    if (funded_players > 1 && !missing.empty()) {
        std::sort(missing.begin(), missing.end());
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw ValueError("Betting round closes before every live funded player responds: " + names);
    }
    // Marks the round as closed without touching the contributions; betting refuses further
    // decisions while the flag is set.
    s.closed = true;
}

void Replay::draw_end(State& s, const json& event) {
    const auto number = integer_member(event, "draw_round");
    if (triple()) {
        // Zero means that no draw is active, so it is refused before the numbers are compared.
        if (!number || s.active_draw_round == 0 || *number != s.active_draw_round) {
            throw ValueError("draw_end must match the active consecutive draw round");
        }
    } else if (number != 1) {
        throw ValueError("draw_end requires draw_round one");
    }
    if (!s.draw_started || !all_active_declared(s)) throw ValueError("Draw cannot end before every live player declares");
    // Declaring is not enough: each live player must also have received the replacements for the
    // discarded cards.
    for (int p = 0; p < player_count(); ++p) {
        if (!s.players[p].folded && s.players[p].pending_replacements > 0) {
            throw ValueError("Draw cannot end with pending replacements");
        }
    }
    for (int i = 0; i < s.offer_count; ++i) {
        if (s.offers[i].status == OfferStatus::pending) throw ValueError("Draw cannot end with unresolved public offers");
    }
    if (s.betting_round != draw_betting_round(s.active_draw_round)) {
        throw ValueError("Draw ends on the wrong side of the turn reveal");
    }
    // The active number has to be saved before it is cleared below. Clearing draw_due then lets
    // betting begin under triple rules.
    s.completed_draw_rounds = s.active_draw_round;
    s.draw_started = false;
    s.active_draw_round = 0;
    s.draw_due = false;
}

void Replay::betting(State& s, int actor, const std::string& kind, const json& event) {
    if (triple() && s.draw_due) throw ValueError("Street betting cannot begin before its required draw ends");
    if (s.closed || s.draw_started) throw ValueError("Betting decisions require an open betting round outside a draw");
    PlayerState& player = s.players[actor];
    bool automatic = false;
    if (kind == "fold") {
        const json* flag = member(event, "automatic");
        const json* reason = member(event, "reason");
        // An automatic fold needs the flag, the reason "sitting_out" and a roster entry marked as
        // sitting out at the start. Any one missing makes it an ordinary fold, for which a true
        // flag or any reason is refused.
        automatic = flag != nullptr && *flag == true && reason != nullptr && *reason == "sitting_out" &&
                    roster_[actor].sitting_out;
        if (flag != nullptr && (!flag->is_boolean() || (flag->get<bool>() && !automatic))) {
            throw ValueError("Automatic fold requires an initially sitting-out source player");
        }
        if (reason != nullptr && !automatic) throw ValueError("Fold reason requires a sourced automatic sitting-out fold");
    }
    if (kind != "post") {
        // An automatic fold is not an act of the player, so it leaves the seat undealt and its
        // cards out of the deck count. Posting does not count a seat as dealt either.
        if (!automatic) count_as_dealt(s, actor);
        if (!automatic && player.stack <= 0) throw ValueError("All-in player cannot make a betting decision");
    }
    if (kind == "check") {
        if (owed(s, actor) > 0) throw ValueError("Cannot check while owing a call");
        player.responded = true;
        return;
    }
    if (kind == "fold") {
        // Checked before the fold is applied, so at least one player stays live to receive the
        // pot.
        if (active_count(s) <= 1) throw ValueError("Every player cannot fold");
        player.folded = true;
        player.responded = true;
        return;
    }
    const auto amount = integer_member(event, "amount");
    // A forced post may be zero, whereas a call, bet or raise must move at least one unit.
    if (!amount || *amount < (kind == "post" ? 0 : 1)) {
        throw ValueError("Payment must be a nonnegative forced post or positive action delta");
    }
    if (*amount > player.stack) throw ValueError("Payment exceeds remaining stack");
    // Price and debt are taken before any money moves, because the payment itself changes both.
    const int64_t price = street_price(s);
    const int64_t owes = owed(s, actor);
    bool dead = false;
    if (kind == "post") {
        // A bet or raise clears the flags of all players but then sets its own player's, so a post
        // that follows any decision in the opening round is still detected.
        const bool anyone_responded =
            std::any_of(s.players.begin(), s.players.begin() + player_count(), [](const PlayerState& p) { return p.responded; });
        if (s.betting_round != 0 || anyone_responded) throw ValueError("Forced posts precede opening betting decisions");
        if (const json* flag = member(event, "dead")) {
            if (!flag->is_boolean()) throw ValueError("Dead forced-post flag must be boolean");
            dead = flag->get<bool>();
        }
    } else if (kind == "call") {
        // With 100 owed, a stack of 150 must pay exactly 100, while a stack of 60 must pay all 60;
        // a partial call with chips left is refused.
        if (owes <= 0 || (*amount != owes && !(*amount == player.stack && player.stack < owes))) {
            throw ValueError("Call must pay the owed amount or exhaust remaining stack");
        }
    } else if (kind == "bet") {
        // A nonzero big blind already sets a price in the first round while two players are
        // funded, so opening aggression there is a raise.
        if (price != 0) throw ValueError("Cannot bet into an existing street price");
    } else {  // raise
        // The amount is what the player adds, not the new total. With 50 in and a price of 100,
        // adding 150 covers the 50 owed and raises to 200, the value that raise_to must then
        // state.
        if (price <= 0 || *amount <= owes) {
            throw ValueError("Raise must exceed call amount and increase an existing street price");
        }
        if (const json* raise_to = member(event, "raise_to")) {
            const auto target = integer(*raise_to);
            int64_t expected = player.street_contributed;
            if (!target || !add_checked(expected, *amount) || *target != expected) {
                throw ValueError("raise_to differs from delta plus street contribution");
            }
        }
    }
    if (kind == "bet" || kind == "raise") {
        // Nobody could answer the bet if all other players are folded or all-in, so at least one
        // other funded player is required.
        bool opponent = false;
        for (int p = 0; p < player_count(); ++p) opponent = opponent || (p != actor && funded(s, p));
        if (!opponent) throw ValueError("Cannot bet or raise without another funded opponent");
    }
    player.stack -= *amount;
    // Dead money enters the pot and the total contribution but not the street contribution: a
    // player who posts 50 dead against a price of 100 still owes 100. An overflow leaves the sums
    // half updated, and the throw below discards them.
    const bool fits = add_checked(player.contributed, *amount) && add_checked(s.pot, *amount) &&
                      add_checked(dead ? player.dead_contributed : player.street_contributed, *amount);
    if (!fits) throw ValueError("Reconstructed money exceeds bounded integer source units");
    if (kind == "bet" || kind == "raise") {
        // A new price reopens the action for everyone. The actor's own flag is cleared as well and
        // set again just below, so the order of the two steps matters.
        for (int p = 0; p < player_count(); ++p) s.players[p].responded = false;
    }
    // A post is no decision, so the blinds still have to respond before the round can close.
    if (kind != "post") player.responded = true;
}

void Replay::give_back(State& s, int actor, const json& event) {
    PlayerState& player = s.players[actor];
    const auto amount = integer_member(event, "amount");
    if (!amount || *amount < 1 || *amount > player.contributed) {
        throw ValueError("Return must be positive and within player contribution");
    }
    // The maxima include folded players, whose chips still match the actor's. They split the
    // return into live street money above the highest other street contribution and dead money
    // that nobody can match.
    int64_t other_street = 0, other_dead = 0, other_total = 0;
    bool contested = false;
    for (int p = 0; p < player_count(); ++p) {
        if (p == actor) continue;
        other_street = std::max(other_street, s.players[p].street_contributed);
        other_dead = std::max(other_dead, s.players[p].dead_contributed);
        other_total = std::max(other_total, s.players[p].contributed);
        contested = contested || funded(s, p);
    }
    const int64_t live = std::min(*amount, std::max<int64_t>(0, player.street_contributed - other_street));
    int64_t allowed_dead = 0;
    // Dead money can come back only if no other player is funded. With 50 dead against 20 and
    // equal street money, the excess is 30 both in dead and in total contribution, so up to 30 may
    // be returned.
    if (!contested) {
        allowed_dead = std::min(std::max<int64_t>(0, player.dead_contributed - other_dead),
                                std::max<int64_t>(0, player.contributed - other_total - live));
    }
    if (*amount - live > allowed_dead) {
        throw ValueError("Return exceeds unmatched street contribution or uncallable dead ante");
    }
    if (!add_checked(player.stack, *amount)) throw ValueError("Reconstructed money exceeds bounded integer source units");
    player.contributed -= *amount;
    s.pot -= *amount;
    // The live part leaves the street contribution and the rest leaves the dead one, so together
    // they account for the whole amount taken from contributed and the pot.
    player.street_contributed -= live;
    player.dead_contributed -= *amount - live;
}

void Replay::check_known(const State& s) const {
    // Counts cards physically dealt, known or not, so the deck can run out even when no known card
    // repeats.
    if (s.physical_dealt > DECK) {
        throw ValueError("Standard deck exhausted; canonical reshuffle procedure is not supported");
    }
    int64_t collected = 0, contributed = 0;
    // The two sums are computed only to prove that the totals over all players fit int64_t; their
    // values are not used further.
    bool bounded = s.pot >= 0;
    for (int p = 0; p < player_count(); ++p) {
        const PlayerState& player = s.players[p];
        bounded = bounded && add_checked(collected, player.paid) && add_checked(contributed, player.contributed) &&
                  player.stack >= 0 && player.contributed >= 0 && player.street_contributed >= 0 &&
                  player.dead_contributed >= 0;
    }
    if (!bounded) throw ValueError("Reconstructed money exceeds bounded integer source units");
    // One bit per card, shared by the board, pending offers and live holdings, so a card found in
    // two of these places is detected wherever it was marked first.
    uint64_t seen = 0;
    auto mark = [&](Card card) {
        const uint64_t bit = uint64_t{1} << card;
        if (seen & bit) throw ValueError("Duplicate known card across current holdings or board");
        seen |= bit;
    };
    for (int p = 0; p < player_count(); ++p) {
        const PlayerState& player = s.players[p];
        if (player.folded) continue;
        // Known, unknown and pending cards must fill the holding: 3 known, 1 unknown and 1
        // awaiting replacement make five. Folded players are exempt.
        if (static_cast<int>(player.cards.size()) + player.unknown_count + player.pending_replacements != HOLDING) {
            throw ValueError("Known/unknown/pending private card count must remain five");
        }
        for (Card card : player.public_cards) {
            if (!contains(player.cards, card)) throw ValueError("Public cards must be currently known holding cards");
        }
    }
    for (Card card : s.board) mark(card);
    // An offered card awaiting a decision is reserved as well, so it cannot be on the board or in
    // a live holding at the same time.
    for (int i = 0; i < s.offer_count; ++i) {
        if (s.offers[i].status == OfferStatus::pending) mark(offer_log_[i].card);
    }
    for (int p = 0; p < player_count(); ++p) {
        if (s.players[p].folded) continue;
        for (Card card : s.players[p].cards) mark(card);
    }
}

HybridValidation Replay::run() {
    result_.history_knowledge = hk::knowledge_result();
    // The limits are tested before anything else examines the hand, and a refusal ends the run
    // without any frames.
    if (auto refusal = reconstruction_limits::preflight_error(hand_)) {
        errors_.push_back(std::move(*refusal));
        return finish();
    }
    if (hand_.is_object()) {
        try {
            if (auto evidence = hk::resolve_declared_evidence(hand_, terminal_argument_)) {
                envelope_ = std::move(*evidence);
            }
        } catch (const ValueError& error) {
            // Evidence errors are kept apart from replay errors and do not stop the replay.
            terminal_errors_.emplace_back(error.what());
        }
    }
    // Without the rule, roster and opening state that a successful check leaves behind, no event
    // can be replayed.
    if (!check_hand()) return finish();

    // Holds player indexes ordered by seat number; the roster itself keeps the order of the
    // players array.
    by_seat_.resize(roster_.size());
    for (size_t i = 0; i < roster_.size(); ++i) by_seat_[i] = static_cast<uint8_t>(i);
    std::sort(by_seat_.begin(), by_seat_.end(), [&](uint8_t a, uint8_t b) { return roster_[a].seat < roster_[b].seat; });
    const json& events = hand_["events"];
    result_.frames.reserve(events.size() + 2);
    // Frame 0 shows the state before any event, so event i of the array gets frame i + 1, the
    // number that error messages use too.
    append_frame(state_, 0, std::nullopt, "Initial seats", nullptr);
    for (size_t i = 0; i < events.size(); ++i) {
        const json& event = events[i];
        State next = state_;
        try {
            process(next, event, *integer_member(event, "betting_round"));
            const json* actor = member(event, "actor");
            std::string label = event["kind"].get<std::string>();
            if (actor != nullptr && actor->is_string()) label = actor->get<std::string>() + ": " + label;
            // Building the frame is part of the attempt: if it throws ValueError, the event counts
            // as failed and its state is dropped.
            append_frame(next, static_cast<int>(i + 1), integer_member(event, "source_order"), std::move(label), &event);
        } catch (const ValueError& error) {
            errors_.push_back("Event " + std::to_string(i + 1) + ": " + error.what());
            break;
        } catch (const json::exception& error) {
            errors_.push_back("Event " + std::to_string(i + 1) + ": " + error.what());
            break;
        }
        // Reached only when the event succeeded, so after a failure state_ still describes the
        // hand before the faulty event.
        state_ = next;
    }
    // Also runs when the loop stopped at a faulty event, and is given the number of recorded
    // events, not of those replayed.
    close_hand(events.size());
    return finish();
}

}  // namespace detail

// Each call needs a fresh Replay, because run appends to the roster and the error lists and would
// find its own players as duplicates the second time.
HybridValidation validate_hybrid_hand(const nlohmann::json& hand, const nlohmann::json* terminal_observations) {
    return detail::Replay(hand, terminal_observations).run();
}

std::string_view offer_status_text(OfferStatus status) {
    switch (status) {
        case OfferStatus::pending: return "pending";
        case OfferStatus::accepted: return "accepted";
        case OfferStatus::rejected: return "rejected";
    }
    // Covers a value outside the cases above, so that every path returns a text.
    return "pending";
}

}  // namespace qm::hybrid_engine
