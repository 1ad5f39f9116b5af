/*
 * Turns a canonical hand record into decisions, participants and a summary, and keeps the fact,
 * totals, roster, table head and table presentation rows in step with it. The projection functions
 * work on JSON alone, and FactWriter stores their result. Its write_facts takes a hand's old
 * numbers out of player_totals before deleting the old rows and adding new ones, so the totals
 * follow the stored participants. Table heads hold the newest active hand of a table and game, and
 * presentations are chosen from the heads. Registered sidecar publishers run last, on the finished
 * projection.
 */
#include "quill_mark/storage/import/facts.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/time.hpp"
#include "quill_mark/hands/hybrid_rules.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::facts {

using nlohmann::json;

// The index of a label is its sort rank, shared by position_sort_sql and position_key: UTG is 0,
// UTG+1 to UTG+60 take 1 to 60, and MP to BB take 61 to 67. Moving an entry therefore reorders
// both at once. MP has a rank although labels_for does not hand it out.
const std::array<std::string, 68> POSITION_LABELS = [] {
    std::array<std::string, 68> labels;
    labels[0] = "UTG";
    for (int n = 1; n <= 60; ++n) labels[n] = "UTG+" + std::to_string(n);
    const char* tail[] = {"MP", "LJ", "HJ", "CO", "BTN", "SB", "BB"};
    for (int i = 0; i < 7; ++i) labels[61 + i] = tail[i];
    return labels;
}();

// Each key names a hit counter of count_player that has a matching _opportunity counter as its
// base. The wording repeats the conditions coded there, so changing a condition means changing its
// text too.
const std::array<StatDefinition, 4> STAT_DEFINITIONS = {{
    {"vpip",
     "Hands with a recorded first-round decision. Hit: voluntarily calls, bets or raises for a positive amount "
     "before the first draw; forced bets are excluded."},
    {"pfr",
     "Hands with a recorded first-round decision. Hit: bets or raises before the first draw. PFR is the "
     "familiar label for first-round aggression in draw games."},
    {"showdown",
     "Hands with a recorded betting or draw decision. Hit: this player has an explicit show event. "
     "Unrecorded/mucked holdings are not assumed shown."},
    {"pat",
     "Hands with at least one recorded draw decision. Hit: stands pat on at least one draw. This is a hand "
     "frequency, not a per-draw frequency."},
}};

namespace {

using core::ValueError;

// ---- Reading the canonical record -------------------------------------------

const json& field(const json& object, const char* key) {
    // A member that is present with a null value is returned as found, so it is left to to_int or
    // text_field to reject it.
    if (object.is_object()) {
        auto found = object.find(key);
        if (found != object.end()) return *found;
    }
    throw ValueError("Hand record lacks the field " + core::quote_text(key));
}

// nlohmann::json parses a non-negative integer as unsigned, so the first branch is the usual one,
// and a value above 9223372036854775807 throws instead of wrapping to a negative amount. Floats,
// even 5.0, and booleans are refused.
int64_t to_int(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        auto raw = value.get<uint64_t>();
        if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw ValueError("Hand field " + core::quote_text(key) + " is out of range");
        }
        return static_cast<int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    throw ValueError("Hand field " + core::quote_text(key) + " must be an integer");
}

int64_t int_field(const json& object, const char* key) {
    return to_int(field(object, key), key);
}

// An optional integer member: `fallback` when absent or null.
int64_t int_or(const json& object, const char* key, int64_t fallback) {
    // Absence and null give the fallback, but a member of the wrong type still throws in to_int,
    // so an amount stored as text is not quietly read as 0.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    return to_int(*found, key);
}

// Just a JSON true counts. Absent, null, 1 and the text "true" all give false without an error.
bool flag(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string text_field(const json& object, const char* key) {
    const json& value = field(object, key);
    if (!value.is_string()) throw ValueError("Hand field " + core::quote_text(key) + " must be text");
    return value.get<std::string>();
}

enum class Kind { Phase, Deal, Post, Bet, Raise, Call, Check, Fold, Draw, Show, Return, Collect, Other };

// An unknown or missing kind becomes Other instead of throwing. The event then has no effect on
// the money or the counters, yet keeps its place, so the indexes of later events do not shift.
Kind kind_of(const json& event) {
    auto found = event.find("kind");
    if (found == event.end() || !found->is_string()) return Kind::Other;
    const auto& text = found->get_ref<const std::string&>();
    static const std::pair<std::string_view, Kind> kinds[] = {
        {"phase", Kind::Phase}, {"deal", Kind::Deal},   {"post", Kind::Post},     {"bet", Kind::Bet},
        {"raise", Kind::Raise}, {"call", Kind::Call},   {"check", Kind::Check},   {"fold", Kind::Fold},
        {"draw", Kind::Draw},   {"show", Kind::Show},   {"return", Kind::Return}, {"collect", Kind::Collect}};
    for (const auto& [name, kind] : kinds) {
        if (text == name) return kind;
    }
    return Kind::Other;
}

// Draw is what sets this apart from is_betting_decision: a draw gets a decision row in
// project_hand, while count_player tallies it separately from bets, calls, checks and folds.
bool is_decision_kind(Kind kind) {
    return kind == Kind::Bet || kind == Kind::Raise || kind == Kind::Call || kind == Kind::Check ||
           kind == Kind::Fold || kind == Kind::Draw;
}

bool is_betting_decision(Kind kind) {
    return kind == Kind::Bet || kind == Kind::Raise || kind == Kind::Call || kind == Kind::Check ||
           kind == Kind::Fold;
}

// Kinds whose amount moves from the stack to the pot. The amount is taken as the chips added by
// this one event, so a raise from 100 to 300 must carry 200 to be summed correctly.
bool pays(Kind kind) {
    return kind == Kind::Post || kind == Kind::Bet || kind == Kind::Raise || kind == Kind::Call;
}

struct Player {
    std::string name;
    int64_t seat = 0;
    int64_t stack = 0;
    bool sitting_out = false;
};

// The pointers lead into the hand's JSON, so a view must not outlive the hand it was read from,
// and that hand must not be changed while the view is in use.
struct EventView {
    const json* event = nullptr;
    Kind kind = Kind::Other;
    const std::string* actor = nullptr;  // the actor text, when it is text
    int player = -1;                      // index in the player list, -1 when not listed
    int64_t round = 0;                    // the phase or betting round, carried forward
    int64_t amount = 0;
    bool automatic = false;
    bool sitting_out_fold = false;  // an automatic fold of a player listed as sitting out
};

struct HandView {
    int64_t schema = 1;
    std::vector<Player> players;
    std::vector<EventView> events;
};

int64_t schema_of(const json& hand) {
    // The contains test has to come first, because operator[] on a const nlohmann::json object
    // requires the key to exist. A missing version reaches the throw below as null; no default
    // version is assumed.
    const json& version = hand.is_object() && hand.contains("schema_version") ? hand["schema_version"] : json();
    if (version.is_number_integer()) {
        auto value = to_int(version, "schema_version");
        if (value == 1 || value == 2) return value;
    }
    throw ValueError("Unsupported canonical schema version: " + core::quote_value(version));
}

// Checks the shape once so that later code can work with typed players and events. A player
// without a name, seat or stack throws, while an event with an unknown kind, no actor or no amount
// still yields an entry. One entry per array element keeps view indexes equal to positions in the
// events array, which project_hand stores as event_index.
HandView read_hand(const json& hand) {
    HandView view;
    view.schema = schema_of(hand);
    const json& players = field(hand, "players");
    if (!players.is_array()) throw ValueError("Hand field 'players' must be an array");
    view.players.reserve(players.size());
    for (const auto& entry : players) {
        Player player;
        player.name = text_field(entry, "name");
        player.seat = int_field(entry, "seat");
        player.stack = int_field(entry, "stack");
        player.sitting_out = flag(entry, "sitting_out");
        view.players.push_back(std::move(player));
    }
    const json& events = field(hand, "events");
    if (!events.is_array()) throw ValueError("Hand field 'events' must be an array");
    // Schema 1 numbers its rounds in phase, schema 2 in betting_round. An event without an integer
    // there inherits the last one seen, so the sequence 0, none, 1, none reads as 0, 0, 1, 1.
    // Events before the first number belong to round 0.
    const char* round_key = view.schema == 1 ? "phase" : "betting_round";
    int64_t round = 0;
    view.events.reserve(events.size());
    for (const auto& event : events) {
        EventView item;
        item.event = &event;
        item.kind = kind_of(event);
        if (auto found = event.find(round_key); found != event.end() && found->is_number_integer()) {
            round = to_int(*found, round_key);
        }
        item.round = round;
        if (auto actor = event.find("actor"); actor != event.end() && actor->is_string()) {
            item.actor = &actor->get_ref<const std::string&>();
            // With duplicate names the first listed player gets the events. An actor who is not
            // listed keeps player at -1 but still has the actor text, which money_net and
            // player_fact match on.
            for (size_t i = 0; i < view.players.size(); ++i) {
                if (view.players[i].name == *item.actor) {
                    item.player = static_cast<int>(i);
                    break;
                }
            }
        }
        item.amount = int_or(event, "amount", 0);
        item.automatic = flag(event, "automatic");
        // An automatic fold by a listed player who sits out is no choice of theirs:
        // position_labels does not seat them for it, count_player counts no decision, and
        // project_hand writes no decision row.
        item.sitting_out_fold = item.kind == Kind::Fold && item.automatic && item.player >= 0 &&
                                view.players[item.player].sitting_out;
        view.events.push_back(item);
    }
    return view;
}

// ---- Positions -----------------------------------------------------------------

std::vector<std::string> labels_for(size_t n) {
    // Labels follow the seats upward from the button, which is index 0. From seven players on,
    // four fixed labels stand in front and three at the end, and k + 7 <= n fills the gap between
    // them: 7 players need no UTG+ label, 9 get UTG+1 and UTG+2. With two players the button is
    // the SB and nobody is labelled BTN.
    switch (n) {
        case 0: return {};
        case 1: return {"BTN"};
        case 2: return {"SB", "BB"};
        case 3: return {"BTN", "SB", "BB"};
        case 4: return {"BTN", "SB", "BB", "CO"};
        case 5: return {"BTN", "SB", "BB", "HJ", "CO"};
        case 6: return {"BTN", "SB", "BB", "LJ", "HJ", "CO"};
        default: break;
    }
    std::vector<std::string> labels = {"BTN", "SB", "BB", "UTG"};
    for (size_t k = 1; k + 7 <= n; ++k) labels.push_back("UTG+" + std::to_string(k));
    for (const char* label : {"LJ", "HJ", "CO"}) labels.emplace_back(label);
    return labels;
}

// Labels by player index; empty for players who are not seated.
std::vector<std::string> position_labels(const json& hand, const HandView& view) {
    // A player is seated either by having chips and not sitting out, or by what the events show.
    // Labels depend on the number of seated players, so one wrong entry here shifts the labels of
    // others as well.
    std::vector<bool> seated(view.players.size(), false);
    for (size_t i = 0; i < view.players.size(); ++i) {
        const auto& player = view.players[i];
        seated[i] = !player.sitting_out && player.stack > 0;
    }
    // This can seat a player whom the first test left out, such as one marked as sitting out who
    // still posts or is dealt cards. Show, return and collect do not seat a player.
    for (const auto& event : view.events) {
        if (event.player < 0 || event.sitting_out_fold) continue;
        switch (event.kind) {
            case Kind::Post:
            case Kind::Deal:
            case Kind::Bet:
            case Kind::Raise:
            case Kind::Call:
            case Kind::Check:
            case Kind::Fold:
            case Kind::Draw: seated[event.player] = true; break;
            default: break;
        }
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < seated.size(); ++i) {
        if (seated[i]) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return view.players[a].seat < view.players[b].seat; });
    std::vector<std::string> labels(view.players.size());
    if (order.empty()) return labels;
    // Read after the empty check, so a hand in which nobody is seated needs no button_seat.
    int64_t button_seat = int_field(hand, "button_seat");
    auto button = std::find_if(order.begin(), order.end(),
                               [&](size_t i) { return view.players[i].seat == button_seat; });
    // If the button's seat is not among the seated players there is no starting point to count
    // from, so all seated players get UNKNOWN_POSITION rather than labels shifted by an unknown
    // number of places.
    if (button == order.end()) {
        for (size_t i : order) labels[i] = UNKNOWN_POSITION;
        return labels;
    }
    // Brings the button to the front and keeps the seat order going round: seats 2, 5 and 8 with
    // the button on 5 become 5, 8, 2 and receive BTN, SB and BB.
    std::rotate(order.begin(), button, order.end());
    auto names = labels_for(order.size());
    for (size_t k = 0; k < order.size(); ++k) labels[order[k]] = names[k];
    return labels;
}

// ---- Counters --------------------------------------------------------------------

template <typename Belongs>
PlayerCounters count_player(const HandView& view, Belongs belongs) {
    // The belongs test picks one player's events, by actor text or by list index, and the counting
    // is the same for both. The hit and opportunity fields are set to 1 rather than added to, so
    // they count hands, while aggressive, calls, draws and drawn_cards count events or cards.
    PlayerCounters counters;
    bool decided = false;
    bool drew = false;
    for (const auto& event : view.events) {
        if (!belongs(event)) continue;
        // Returned chips were never really risked, so they come off the investment and are not
        // winnings. A bet of 100, a return of 40 and a collect of 130 give invested 60, won 130
        // and net 70.
        if (pays(event.kind)) counters.invested += event.amount;
        if (event.kind == Kind::Return) counters.invested -= event.amount;
        if (event.kind == Kind::Collect) counters.won += event.amount;
        if (event.kind == Kind::Show) counters.showdown = 1;
        if (is_betting_decision(event.kind) && !event.sitting_out_fold) {
            decided = true;
            bool aggressive = event.kind == Kind::Bet || event.kind == Kind::Raise;
            if (aggressive) ++counters.aggressive;
            if (event.kind == Kind::Call) ++counters.calls;
            // The first-round counters are filled for schema 1 alone. A check or fold in round 0
            // opens both opportunities without a hit. Posts are not betting decisions and never
            // get here, so a blind alone is neither. A vpip hit also needs a positive amount, a
            // pfr hit does not.
            if (view.schema == 1 && event.round == 0) {
                counters.vpip_opportunity = 1;
                counters.pfr_opportunity = 1;
                if ((aggressive || event.kind == Kind::Call) && event.amount > 0) counters.vpip = 1;
                if (aggressive) counters.pfr = 1;
            }
        }
        if (event.kind == Kind::Draw) {
            drew = true;
            ++counters.draws;
            // An absent draw_count is read as 0 here and so counts as standing pat, whereas
            // project_hand reads the same member with int_field and throws.
            int64_t count = int_or(*event.event, "draw_count", 0);
            counters.drawn_cards += count;
            if (count == 0) counters.pat = 1;
        }
    }
    // A draw on its own is enough for the showdown base, so a player who was all in before the
    // first bet but still drew is included.
    counters.showdown_opportunity = decided || drew ? 1 : 0;
    counters.pat_opportunity = drew ? 1 : 0;
    counters.net = counters.won - counters.invested;
    return counters;
}

// ---- JSON text of the data columns ----------------------------------------

void append_rounds(std::string& out, const DrawRounds& rounds) {
    // Written by hand so that spacing and member order are fixed. Keys go out without escaping,
    // which suits the decimal numbers that project_hand uses as keys; keys holding quotes or
    // backslashes would give broken JSON.
    out += '{';
    bool first = true;
    for (const auto& [key, round] : rounds) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += key;
        out += "\": {\"cards\": ";
        out += std::to_string(round.cards);
        out += ", \"distribution\": {";
        bool first_count = true;
        for (const auto& [drawn, count] : round.distribution) {
            if (!first_count) out += ", ";
            first_count = false;
            out += '"';
            out += drawn;
            out += "\": ";
            out += std::to_string(count);
        }
        out += "}, \"opportunities\": ";
        out += std::to_string(round.opportunities);
        out += ", \"pat_hits\": ";
        out += std::to_string(round.pat_hits);
        out += '}';
    }
    out += '}';
}

// Shares the draw_rounds member with draw_rounds_json, so parse_draw_rounds can read the text of a
// participant row and that of a totals row alike. write_facts relies on this when it takes a
// stored hand out of the totals.
std::string participant_data(const DrawRounds& rounds, bool participated, int64_t starting_stack) {
    std::string out = "{\"draw_rounds\": ";
    append_rounds(out, rounds);
    out += ", \"fact_version\": ";
    out += std::to_string(FACT_VERSION);
    out += ", \"participated\": ";
    out += participated ? "true" : "false";
    out += ", \"starting_stack\": ";
    out += std::to_string(starting_stack);
    out += '}';
    return out;
}

}  // namespace

// ---- Public projection functions --------------------------------------------

GameIdentity game_identity(const json& hand) {
    // Schema 1 has no ruleset id, so one is built from its variant: a known variant named x gives
    // the family "draw" and the id "legacy.x.v1". Unknown variants throw, which keeps unlisted
    // names out of the totals scopes.
    int64_t schema = schema_of(hand);
    if (schema == 1) {
        const json& variant = hand.contains("variant") ? hand["variant"] : json();
        if (!variant.is_string() || variants::VARIANTS.find(variant.get_ref<const std::string&>()) == nullptr) {
            throw ValueError("Unsupported legacy variant: " + core::quote_value(variant));
        }
        return {"draw", "legacy." + variant.get<std::string>() + ".v1"};
    }
    const auto& rule = hybrid_rules::get_hybrid_rule(hand.contains("ruleset_id") ? hand["ruleset_id"] : json());
    const json& family = hand.contains("family") ? hand["family"] : json();
    const json& variant = hand.contains("variant") ? hand["variant"] : json();
    // The ruleset id decides the game, and the family and variant in the record must agree with
    // it. A record that contradicts itself is refused instead of being filed under one of its two
    // games.
    if (!family.is_string() || !variant.is_string() || family.get_ref<const std::string&>() != rule.family ||
        variant.get_ref<const std::string&>() != rule.variant) {
        throw ValueError("Hybrid family/variant does not match its exact ruleset");
    }
    return {std::string(rule.family), std::string(rule.id)};
}

std::string indexed_timestamp(std::string_view text) {
    std::string normalised;
    // Each Z is one character replaced by the six of "+00:00", hence the five spare ones.
    normalised.reserve(text.size() + 5);
    for (char c : text) {
        if (c == 'Z') {
            normalised += "+00:00";
        } else {
            normalised += c;
        }
    }
    auto parsed = core::parse_iso_datetime(normalised);
    if (!parsed) throw ValueError("timestamp must be an ISO-8601 date and time: " + core::quote_text(text));
    // Another offset is refused rather than converted: 12:00+02:00 throws although it names a
    // clear instant, and so does a time without an offset. What passes is formatted anew, so equal
    // instants get equal text whichever UTC spelling they came in.
    if (!parsed->offset || parsed->offset->count() != 0) {
        throw ValueError("timestamp must have an explicit UTC timezone");
    }
    return core::format_utc_micros(parsed->instant());
}

std::string indexed_timestamp(const json& value) {
    if (!value.is_string()) throw ValueError("timestamp must be text");
    return indexed_timestamp(std::string_view(value.get_ref<const std::string&>()));
}

// No result means that no name was given; a name without any events gives 0. Events are matched by
// actor text rather than by player index, so an actor missing from the player list is still
// counted.
std::optional<int64_t> money_net(const json& hand, const json& name) {
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
    HandView view = read_hand(hand);
    const auto& text = name.get_ref<const std::string&>();
    return count_player(view, [&](const EventView& event) { return event.actor && *event.actor == text; }).net;
}

// Matches on actor text, as money_net does. A name that acts nowhere is no error; the loop then
// simply finds nothing to count.
PlayerCounters player_fact(const json& hand, std::string_view name) {
    HandView view = read_hand(hand);
    return count_player(view, [&](const EventView& event) { return event.actor && *event.actor == name; });
}

// Players without a seat in position_labels are left out, so a missing name means not seated,
// while a seated player without a usable button appears with UNKNOWN_POSITION. For a repeated name
// emplace keeps the first listed player's label.
std::map<std::string, std::string> positions(const json& hand) {
    HandView view = read_hand(hand);
    auto labels = position_labels(hand, view);
    std::map<std::string, std::string> result;
    for (size_t i = 0; i < view.players.size(); ++i) {
        if (!labels[i].empty()) result.emplace(view.players[i].name, labels[i]);
    }
    return result;
}

// Builds a CASE that maps UTG to 0 and so on up to BB at 67; a null or unlisted value falls to
// ELSE. The column goes into the SQL as it stands, so callers must pass a column name or
// expression and never user text.
std::string position_sort_sql(std::string_view column) {
    std::string sql = "(CASE ";
    sql += column;
    for (size_t i = 0; i < POSITION_LABELS.size(); ++i) {
        sql += " WHEN '";
        sql += POSITION_LABELS[i];
        sql += "' THEN ";
        sql += std::to_string(i);
    }
    sql += " ELSE ";
    sql += std::to_string(UNKNOWN_POSITION_RANK);
    sql += " END)";
    return sql;
}

// The same ranking as position_sort_sql, for sorting in memory. Known labels return an empty
// second part, since their rank is already unique. Unknown ones share a rank and carry their text,
// so they sort among themselves by name, with a missing label as the empty text.
std::pair<int, std::string> position_key(std::optional<std::string_view> label) {
    if (label) {
        for (size_t i = 0; i < POSITION_LABELS.size(); ++i) {
            if (POSITION_LABELS[i] == *label) return {static_cast<int>(i), ""};
        }
    }
    return {UNKNOWN_POSITION_RANK, std::string(label.value_or(""))};
}

std::string draw_rounds_json(const DrawRounds& rounds) {
    std::string out = "{\"draw_rounds\": ";
    append_rounds(out, rounds);
    out += '}';
    return out;
}

// Reads only the draw_rounds member and ignores any others, which is why it takes both participant
// data and totals data. Missing or mistyped numbers throw; reading them as 0 would corrupt the
// totals at the next accumulate.
DrawRounds parse_draw_rounds(std::string_view data) {
    json document = core::parse_strict_json(data);
    DrawRounds rounds;
    const json& stored = field(document, "draw_rounds");
    if (!stored.is_object()) throw ValueError("Stored draw rounds must be an object");
    for (const auto& [key, value] : stored.items()) {
        DrawRound round;
        round.cards = int_field(value, "cards");
        round.opportunities = int_field(value, "opportunities");
        round.pat_hits = int_field(value, "pat_hits");
        const json& distribution = field(value, "distribution");
        if (!distribution.is_object()) throw ValueError("Stored draw distribution must be an object");
        for (const auto& [drawn, count] : distribution.items()) round.distribution[drawn] = to_int(count, "count");
        rounds.emplace(key, std::move(round));
    }
    return rounds;
}

// The order is a contract with schema::NUMERIC_TOTALS from its second column on; the first is the
// number of hands, which accumulate handles itself. write_facts lists the same fields in the same
// order when it reads stored rows back.
std::array<int64_t, 15> ParticipantFact::totals() const {
    return {net,  invested,         won,  aggressive,      calls,    draws,
            drawn_cards, vpip_opportunity, vpip, pfr_opportunity, pfr,      showdown_opportunity,
            showdown,    pat_opportunity,  pat};
}

// Works in two passes. The first replays the events in order with running stacks, pot and street
// bets, and records each decision as the player faced it. The second goes through the players and
// gathers one participant row for each who took part; the summary is then drawn from those rows.
// Nothing is stored, and any malformed field throws before a result exists.
Projection project_hand(const json& hand, int64_t hand_row_id) {
    GameIdentity identity = game_identity(hand);
    HandView view = read_hand(hand);
    auto labels = position_labels(hand, view);
    const int64_t big_blind = int_field(hand, "big_blind");
    const std::string betting = text_field(hand, "betting");
    const bool schema2 = view.schema == 2;

    Projection projection;

    // First pass: the decisions, with the running state before each event.
    const size_t count = view.players.size();
    std::vector<int64_t> stack(count), street(count, 0);
    std::vector<std::optional<int64_t>> last_draw(count), last_pat(count);
    std::vector<bool> folded(count, false);
    for (size_t i = 0; i < count; ++i) stack[i] = view.players[i].stack;
    int64_t pot = 0;
    int64_t aggressions = 0;
    int64_t current = 0;
    for (size_t index = 0; index < view.events.size(); ++index) {
        const EventView& event = view.events[index];
        // Done before unlisted actors are skipped, because the event that opens a new round may
        // have no player at all. Otherwise the old street bets would remain and inflate facing_bet
        // in the new round.
        if (event.round != current) {
            current = event.round;
            aggressions = 0;
            std::fill(street.begin(), street.end(), 0);
        }
        if (event.player < 0) continue;
        const auto a = static_cast<size_t>(event.player);
        // The street is not empty here: an event that names a listed player proves that there is
        // at least one.
        int64_t price = *std::max_element(street.begin(), street.end());
        // A blind posted short does not lower the price to continue. With a big blind of 100 and a
        // largest post of 60, an opponent with nothing in faces 100. This holds while at least two
        // players who have not folded still have chips; with one such player left the price stays
        // at what was really put in.
        if (current == 0) {
            size_t live = 0;
            for (size_t i = 0; i < count; ++i) {
                if (!folded[i] && stack[i] > 0) ++live;
            }
            if (live > 1) price = std::max(price, big_blind);
        }
        if (is_decision_kind(event.kind) && !event.sitting_out_fold) {
            DecisionFact decision;
            decision.hand_row_id = hand_row_id;
            decision.event_index = static_cast<int64_t>(index);
            decision.player = view.players[a].name;
            // The two schemas fill different columns: phase for schema 1, betting_round and
            // source_order for schema 2. The columns of the other schema stay as constructed.
            if (schema2) {
                decision.betting_round = current;
                decision.source_order = int_field(*event.event, "source_order");
            } else {
                decision.phase = current;
            }
            decision.kind = event.event->at("kind").get<std::string>();
            decision.amount = event.amount;
            // Taken before the switch below applies the event. After posts of 50 and 100, the
            // first raise sees a pot of 150, a facing_bet of 100 and a prior_aggressor count of 0,
            // since posts are not aggression.
            decision.pot_before = pot;
            decision.stack_before = stack[a];
            decision.facing_bet = std::max<int64_t>(price - street[a], 0);
            decision.prior_aggressor = aggressions;
            if (event.kind == Kind::Draw) {
                decision.draw_round = schema2 ? int_field(*event.event, "draw_round") : current;
                int64_t drawn = int_field(*event.event, "draw_count");
                decision.draw_count = drawn;
                decision.pat = drawn == 0 ? 1 : 0;
            } else {
                // Betting decisions carry the player's latest draw, so they can be grouped by what
                // was drawn before. Both values stay empty until the player's first draw.
                decision.draw_count = last_draw[a];
                decision.pat = last_pat[a];
            }
            decision.position = labels[a].empty() ? std::string(UNKNOWN_POSITION) : labels[a];
            projection.decisions.push_back(std::move(decision));
        }
        switch (event.kind) {
            case Kind::Post:
            case Kind::Bet:
            case Kind::Raise:
            case Kind::Call:
                stack[a] -= event.amount;
                pot += event.amount;
                // A dead post goes into the pot and leaves the stack but does not help to match
                // the price, so a player with 50 dead on a street priced at 100 still faces 100.
                if (!flag(*event.event, "dead")) street[a] += event.amount;
                if (event.kind == Kind::Bet || event.kind == Kind::Raise) ++aggressions;
                break;
            case Kind::Return: {
                // Only the part of the street bet above every other player's is taken back from
                // it. After a bet of 300 against a call of 200, a return of 100 brings the street
                // to 200. If the round has already moved on, the street is 0 and stays 0 instead
                // of going negative, while stack and pot still change by the full amount.
                int64_t others = 0;
                for (size_t i = 0; i < count; ++i) {
                    if (i != a) others = std::max(others, street[i]);
                }
                int64_t live = std::min(event.amount, std::max<int64_t>(street[a] - others, 0));
                stack[a] += event.amount;
                street[a] -= live;
                pot -= event.amount;
                break;
            }
            case Kind::Collect:
                stack[a] += event.amount;
                pot -= event.amount;
                break;
            // Also set for the automatic fold of a player who sits out, so that such a player no
            // longer counts as live in the price test above.
            case Kind::Fold: folded[a] = true; break;
            case Kind::Draw: {
                int64_t drawn = int_field(*event.event, "draw_count");
                last_draw[a] = drawn;
                last_pat[a] = drawn == 0 ? 1 : 0;
                break;
            }
            default: break;
        }
    }

    // Second pass: one record per player who took part.
    const std::string room = text_field(hand, "room");
    const std::string variant = text_field(hand, "variant");
    const std::string currency = text_field(hand, "currency");
    const int64_t unit_scale = int_field(hand, "unit_scale");
    const std::string timestamp = indexed_timestamp(field(hand, "timestamp"));
    const std::string table_name = text_field(hand, "table_name");
    const json hero = hand.contains("hero") ? hand["hero"] : json();
    for (size_t i = 0; i < count; ++i) {
        const Player& player = view.players[i];
        bool takes_part = false;
        bool acted = false;
        int64_t posted = 0;
        DrawRounds rounds;
        // Events are matched by list index, so one by an unlisted actor goes to nobody. Return and
        // collect alone do not make a participant; a post, a show, a deal or any action does.
        for (const auto& event : view.events) {
            if (event.player != static_cast<int>(i)) continue;
            switch (event.kind) {
                case Kind::Post:
                    posted += event.amount;
                    takes_part = true;
                    break;
                case Kind::Show: takes_part = true; break;
                case Kind::Deal:
                case Kind::Bet:
                case Kind::Raise:
                case Kind::Call:
                case Kind::Check:
                case Kind::Fold:
                case Kind::Draw:
                    takes_part = true;
                    // Being dealt cards already counts as acting, while an automatic fold does
                    // not. A player whose events are just a post and an automatic fold therefore
                    // gets a row with participated false.
                    if (!(event.kind == Kind::Fold && event.automatic)) acted = true;
                    break;
                default: break;
            }
            if (event.kind == Kind::Draw) {
                // The round must stand on the draw event itself; unlike the carried round of the
                // first pass, a missing number throws. Drawing 2 cards in round 1 gives the key
                // "1" with opportunities 1, cards 2 and the distribution {"2": 1}.
                int64_t round = int_field(*event.event, schema2 ? "draw_round" : "phase");
                int64_t drawn = int_field(*event.event, "draw_count");
                DrawRound& tally = rounds[std::to_string(round)];
                ++tally.opportunities;
                if (drawn == 0) ++tally.pat_hits;
                tally.cards += drawn;
                ++tally.distribution[std::to_string(drawn)];
            }
        }
        if (!takes_part) continue;
        PlayerCounters counters =
            count_player(view, [&](const EventView& event) { return event.player == static_cast<int>(i); });
        ParticipantFact fact;
        fact.hand_row_id = hand_row_id;
        fact.player = player.name;
        fact.room = room;
        fact.family = identity.family;
        fact.variant = variant;
        fact.ruleset_id = identity.ruleset_id;
        fact.currency = currency;
        fact.unit_scale = unit_scale;
        fact.timestamp = timestamp;
        fact.table_name = table_name;
        fact.seat = player.seat;
        fact.position = labels[i].empty() ? std::string(UNKNOWN_POSITION) : labels[i];
        fact.hero = hero.is_string() && hero.get_ref<const std::string&>() == player.name ? 1 : 0;
        fact.net = counters.net;
        fact.invested = counters.invested;
        fact.won = counters.won;
        fact.big_blind = big_blind;
        fact.betting = betting;
        fact.vpip_opportunity = counters.vpip_opportunity;
        fact.vpip = counters.vpip;
        fact.pfr_opportunity = counters.pfr_opportunity;
        fact.pfr = counters.pfr;
        fact.showdown_opportunity = counters.showdown_opportunity;
        fact.showdown = counters.showdown;
        fact.pat_opportunity = counters.pat_opportunity;
        fact.pat = counters.pat;
        fact.aggressive = counters.aggressive;
        fact.calls = counters.calls;
        fact.draws = counters.draws;
        fact.drawn_cards = counters.drawn_cards;
        fact.starting_stack = player.stack;
        // A player put all in by forced bets has no decision left to make but is still in the
        // hand. With a stack of 80, posts of 80 count as participation; posts of 50 alone do not.
        fact.participated = acted || (!player.sitting_out && player.stack > 0 && posted >= player.stack);
        fact.draw_rounds = std::move(rounds);
        fact.data = participant_data(fact.draw_rounds, fact.participated, fact.starting_stack);
        projection.participants.push_back(std::move(fact));
    }

    HandSummary& summary = projection.summary;
    summary.hand_row_id = hand_row_id;
    summary.player_count = static_cast<int64_t>(projection.participants.size());
    summary.event_count = static_cast<int64_t>(view.events.size());
    summary.big_blind = big_blind;
    summary.betting = betting;
    // Invested amounts are already net of returned chips, so an uncalled bet does not swell the
    // pot. Chips of actors who are not on the player list are not included.
    for (const auto& fact : projection.participants) summary.total_pot += fact.invested;
    summary.rake = int_or(hand, "rake", 0);
    // Matched by actor text like money_net. The value stays unset when the record names no hero,
    // which keeps an unknown result apart from a net of 0.
    if (hero.is_string() && !hero.get_ref<const std::string&>().empty()) {
        const auto& name = hero.get_ref<const std::string&>();
        summary.hero_net =
            count_player(view, [&](const EventView& event) { return event.actor && *event.actor == name; }).net;
    }
    return projection;
}

// ---- Table identity and presentation -------------------------------------------

std::string table_binding_id(std::string_view room, std::string_view table_name) {
    // Hashing a JSON array keeps the border between the two names, so "ab" with "c" and "a" with
    // "bc" get different ids. The id is the prefix followed by 32 hex digits, or 128 bits of the
    // digest.
    std::string text = core::canonical_json(json::array({std::string(room), std::string(table_name)}));
    return "table_" + core::sha256_hex(text).substr(0, 32);
}

namespace {

// An integer that is not a boolean, clamped into int64 for comparisons.
std::optional<int64_t> plain_int(const json& value) {
    // Unlike to_int this never throws: anything that is not an integer gives no value, and one too
    // large for int64 becomes the largest int64. The clamped value still fails the range checks
    // made on it, which is what the presentation code needs.
    if (value.is_number_unsigned()) {
        auto raw = value.get<uint64_t>();
        if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::numeric_limits<int64_t>::max();
        }
        return static_cast<int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Returns a reference to one shared null when the member is missing, so lookups can be chained
// over incomplete records without copies or exceptions.
const json& member_or_null(const json& object, const char* key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

}  // namespace

// Reads the hand leniently, since a table should be presentable even when parts of the record are
// missing or contradict each other. Doubtful capacity is reported through capacity_evidence and
// capacity_issue instead of an exception.
PresentationRecord presentation_record(const HandRowIdentity& row, const json& hand) {
    PresentationRecord record;
    record.binding_id = table_binding_id(row.room, row.table_name);
    record.room = row.room;
    record.table_name = row.table_name;
    record.hand_row_id = row.row_id;
    record.hand_digest = row.digest;
    record.hand_status = row.status;

    json roster = json::array();
    const json& players = member_or_null(hand, "players");
    if (players.is_array()) {
        for (const auto& entry : players) {
            if (!entry.is_object()) continue;
            const json& sitting_out = member_or_null(entry, "sitting_out");
            roster.push_back(json{{"name", member_or_null(entry, "name")},
                                  {"seat", member_or_null(entry, "seat")},
                                  {"starting_stack", member_or_null(entry, "stack")},
                                  {"initial_sitting_out", sitting_out.is_boolean() ? sitting_out : json()}});
        }
    }
    auto sort_seat = [](const json& entry) { return plain_int(entry["seat"]).value_or(0); };
    auto sort_name = [](const json& entry) {
        return entry["name"].is_string() ? entry["name"].get<std::string>() : std::string();
    };
    // Sorting makes the roster text, and with it roster_digest, independent of the order in which
    // the record lists its players. A seat that is not an integer sorts as 0, and equal seats are
    // ordered by name.
    std::stable_sort(roster.begin(), roster.end(), [&](const json& a, const json& b) {
        auto seat_a = sort_seat(a), seat_b = sort_seat(b);
        if (seat_a != seat_b) return seat_a < seat_b;
        return sort_name(a) < sort_name(b);
    });
    record.roster = core::canonical_json(roster);
    record.roster_digest = core::sha256_hex(record.roster);

    record.capacity_evidence = "unknown";
    if (hand.is_object() && hand.contains("max_seats")) {
        // A capacity is kept only if it is 2 to 10 and fits all the recorded seats. With max_seats
        // 6, a player in seat 7 or without an integer seat clears it and marks it as conflicting.
        // A max_seats member that is present but not an integer is conflicting too; without the
        // member the evidence stays "unknown".
        auto capacity = plain_int(hand["max_seats"]);
        if (capacity && *capacity >= 2 && *capacity <= 10) {
            record.max_seats = capacity;
            record.capacity_evidence = "recorded";
            for (const auto& entry : roster) {
                auto seat = plain_int(entry["seat"]);
                if (!seat || *seat < 1 || *seat > *capacity) {
                    record.max_seats.reset();
                    record.capacity_evidence = "conflicting";
                    record.capacity_issue = "Recorded seats conflict with the recorded table capacity.";
                    break;
                }
            }
            auto button = plain_int(member_or_null(hand, "button_seat"));
            // Checked whatever the seat loop found, so with both conflicts present the button's
            // text is the one that remains. A missing, zero or negative button is no conflict.
            if (button && *button > *capacity) {
                record.max_seats.reset();
                record.capacity_evidence = "conflicting";
                record.capacity_issue = "Recorded button conflicts with the recorded table capacity.";
            }
        } else {
            record.capacity_evidence = "conflicting";
            record.capacity_issue = "Legacy table capacity is outside the supported integer range 2 through 10.";
        }
    }

    auto button = plain_int(member_or_null(hand, "button_seat"));
    // Kept even when it conflicts with the capacity, because the record does state it. Zero and
    // negative numbers leave the field unset.
    if (button && *button > 0) record.button_seat = button;

    const json& hero = member_or_null(hand, "hero");
    if (hero.is_string()) {
        for (const auto& entry : roster) {
            if (entry["name"] == hero) {
                record.hero_seat = plain_int(entry["seat"]);
                break;
            }
        }
    }

    // Changes whenever the hand row, its content, its status, its file name or the roster changes,
    // so comparing one value is enough to notice a different source for the lineup.
    record.lineup_revision = core::sha256_hex(
        core::canonical_json(json::array({row.row_id, row.digest, row.status, row.filename, record.roster_digest})));

    const json& betting = member_or_null(hand, "betting");
    if (betting.is_string()) {
        const auto& text = betting.get_ref<const std::string&>();
        // Other texts leave the field unset, so a reader meets one of these three or nothing.
        if (text == "limit" || text == "pot_limit" || text == "no_limit") record.betting = text;
    }
    return record;
}

// ---- Writers ------------------------------------------------------------------

namespace {

std::string column_list(const auto& columns) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        out += columns[i];
    }
    return out;
}

// Numbers the placeholders in column order, so the table t with columns a and b gives "(a, b)
// VALUES (?1, ?2)". The bind calls below depend on that: reordering a column list in the schema
// without reordering its binds would store values in the wrong columns.
std::string insert_sql(std::string_view verb, std::string_view table, const auto& columns) {
    std::string sql(verb);
    sql += " INTO ";
    sql += table;
    sql += " (" + column_list(columns) + ") VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        sql += "?" + std::to_string(i + 1);
    }
    return sql + ")";
}

// Seven scope columns, sixteen numbers and the data text, which is why accumulate binds 1 to 7,
// then 8 to 23, then 24.
std::vector<std::string_view> totals_columns() {
    std::vector<std::string_view> columns(schema::SCOPE_COLUMNS.begin(), schema::SCOPE_COLUMNS.end());
    columns.insert(columns.end(), schema::NUMERIC_TOTALS.begin(), schema::NUMERIC_TOTALS.end());
    columns.push_back("data");
    return columns;
}

// The placeholders are numbered as bind_scope in accumulate binds them, and the same seven columns
// form the conflict target of the totals upsert.
const std::string SCOPE_MATCH =
    "room = ?1 AND family = ?2 AND variant = ?3 AND ruleset_id = ?4 AND player = ?5 AND currency = ?6 AND "
    "unit_scale = ?7";

const std::string& insert_summary_sql() {
    static const std::string sql = insert_sql("INSERT", "hand_summaries", schema::SUMMARY_COLUMNS);
    return sql;
}
const std::string& insert_participant_sql() {
    static const std::string sql = insert_sql("INSERT", "participant_facts", schema::PARTICIPANT_COLUMNS);
    return sql;
}
// Decision rows go in several per statement (see multi_row_inserts); the
// rows, their order and what the triggers do stay the same.
const std::vector<std::string>& insert_decisions_sql() {
    static const std::vector<std::string> texts = multi_row_inserts(
        "INSERT INTO decision_facts (" + column_list(schema::DECISION_COLUMNS) + ")", schema::DECISION_COLUMNS.size(),
        INSERT_BATCH);
    return texts;
}
const std::vector<std::string>& insert_events_sql() {
    // The width of 5 must equal the number of columns listed here and the number of binds in
    // insert_source_events.
    static const std::vector<std::string> texts = multi_row_inserts(
        "INSERT INTO fact_source_events (hand_row_id, event_index, actor, kind, automatic)", 5, INSERT_BATCH);
    return texts;
}
// The hand's fold, post, return and collect events, stored beside its fact
// rows so that reads never decode the canonical text for them.
void insert_source_events(statement_cache::StatementCache& sql, int64_t row_id, const json& hand) {
    insert_batched(sql, insert_events_sql(), 5, fact_events::source_events(hand, row_id),
                   [](core::Statement& insert, int at, const fact_events::SourceEvent& e) {
                       insert.bind(at + 1, e.hand_row_id)
                           .bind(at + 2, e.event_index)
                           .bind(at + 3, e.actor)
                           .bind(at + 4, e.kind)
                           .bind(at + 5, e.automatic);
                   });
}
// The row of a scope is replaced; updating it in place spares the key
// indexes a delete and an insert.
const std::string& replace_totals_sql() {
    static const std::string sql = [] {
        std::string text = insert_sql("INSERT", "player_totals", totals_columns()) + " ON CONFLICT(" +
                           column_list(schema::SCOPE_COLUMNS) + ") DO UPDATE SET ";
        std::vector<std::string_view> values(schema::NUMERIC_TOTALS.begin(), schema::NUMERIC_TOTALS.end());
        values.push_back("data");
        // All columns outside the scope are overwritten with the new values. The adding and
        // subtracting has been done in accumulate, so running the statement twice with the same
        // values changes nothing further.
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) text += ", ";
            text += std::string(values[i]) + " = excluded." + std::string(values[i]);
        }
        return text;
    }();
    return sql;
}
const std::string& select_totals_sql() {
    // Results 0 to 15 are the numbers and 16 is the data text, as accumulate reads them.
    static const std::string sql = "SELECT " +
                                   column_list(schema::NUMERIC_TOTALS) +
                                   ", data FROM player_totals WHERE " + SCOPE_MATCH;
    return sql;
}
const std::string& select_stored_participants_sql() {
    static const std::string sql = [] {
        // Leaves out the first numeric total, the hand count, since a participant row is always
        // one hand. The results are the scope at 0 to 6, fifteen numbers at 7 to 21 and the data
        // text at 22.
        std::vector<std::string_view> columns(schema::SCOPE_COLUMNS.begin(), schema::SCOPE_COLUMNS.end());
        columns.insert(columns.end(), schema::NUMERIC_TOTALS.begin() + 1, schema::NUMERIC_TOTALS.end());
        columns.push_back("data");
        return "SELECT " + column_list(columns) + " FROM participant_facts WHERE hand_row_id = ?1";
    }();
    return sql;
}

// Takes ?1 to ?5, bound by bind_key. Statements that also name a hand continue with ?6.
constexpr std::string_view HEAD_KEY_MATCH =
    "room = ?1 AND table_name = ?2 AND family = ?3 AND variant = ?4 AND ruleset_id = ?5";

using HeadKey = std::array<std::string, 5>;

void bind_key(core::Statement& statement, const HeadKey& key) {
    for (int i = 0; i < 5; ++i) statement.bind(i + 1, key[static_cast<size_t>(i)]);
}

bool is_active(std::string_view status) {
    // The same two states are written out in the queries of rechoose_head and newest_head_hand.
    // All of them must agree, or a hand could become head here and be dropped at the next choice.
    return status == "complete" || status == "pending";
}

}  // namespace

ProjectedAhead project_ahead(const json& hand) {
    ProjectedAhead ahead;
    // Projects without a database and before the row id is known, so 0 stands in until write_facts
    // sets the real one. An exception is kept and thrown again by write_facts, at the point where
    // projecting there would have thrown. Either projection or failure is set afterwards.
    try {
        ahead.projection = project_hand(hand, 0);
    } catch (...) {
        ahead.failure = std::current_exception();
    }
    return ahead;
}

void FactWriter::write_facts(int64_t row_id, const json* hand, const json* validation) {
    write_facts(row_id, hand, validation, nullptr);
}

void FactWriter::write_facts(int64_t row_id, const json& hand, const json* validation, ProjectedAhead& ahead) {
    write_facts(row_id, &hand, validation, &ahead);
}

// Replaces all that is derived from one hand: the old rows are read, subtracted from the totals
// and deleted, then the new projection is inserted, added to the totals and passed to the
// publishers. A null hand stops after the removal. The method opens no transaction of its own, so
// a caller must provide one if a failure midway is to leave nothing behind.
void FactWriter::write_facts(int64_t row_id, const json* hand, const json* validation, ProjectedAhead* ahead) {
    std::vector<ParticipantFact> stored;
    {
        // The stored numbers are read back rather than projected again, so that what is subtracted
        // is exactly what was once added, even if the hand or the projection rules have changed
        // since.
        auto select = cache_->use(select_stored_participants_sql());
        select->bind(1, row_id);
        while (select->step()) {
            ParticipantFact fact;
            fact.room = select->column_text(0);
            fact.family = select->column_text(1);
            fact.variant = select->column_text(2);
            fact.ruleset_id = select->column_text(3);
            fact.player = select->column_text(4);
            fact.currency = select->column_text(5);
            fact.unit_scale = select->column_int64(6);
            // The order of ParticipantFact::totals, matching columns 7 to 21 of the select.
            int64_t* totals[] = {&fact.net,
                                 &fact.invested,
                                 &fact.won,
                                 &fact.aggressive,
                                 &fact.calls,
                                 &fact.draws,
                                 &fact.drawn_cards,
                                 &fact.vpip_opportunity,
                                 &fact.vpip,
                                 &fact.pfr_opportunity,
                                 &fact.pfr,
                                 &fact.showdown_opportunity,
                                 &fact.showdown,
                                 &fact.pat_opportunity,
                                 &fact.pat};
            for (int i = 0; i < 15; ++i) *totals[i] = select->column_int64(7 + i);
            fact.draw_rounds = parse_draw_rounds(select->column_text(22));
            stored.push_back(std::move(fact));
        }
    }
    // Must come after the read and before the new rows are added; skipping it would count a
    // rewritten hand twice for each of its players.
    for (const auto& fact : stored) accumulate(fact, -1);
    for (const char* sql : {"DELETE FROM hand_summaries WHERE hand_row_id = ?1",
                            "DELETE FROM participant_facts WHERE hand_row_id = ?1",
                            "DELETE FROM decision_facts WHERE hand_row_id = ?1",
                            "DELETE FROM fact_source_events WHERE hand_row_id = ?1"}) {
        auto remove = cache_->use(sql);
        remove->bind(1, row_id).run();
    }
    if (hand == nullptr) return;
    Projection projection;
    if (ahead == nullptr) {
        projection = project_hand(*hand, row_id);
    } else {
        // The kept exception surfaces after the old rows are gone, just as one from project_hand
        // in the other branch would.
        if (ahead->failure) std::rethrow_exception(ahead->failure);
        // Moves the projection out, so a ProjectedAhead can serve one write only. The rows were
        // made with id 0 and are given the real id here; a row left at 0 would not belong to this
        // hand.
        projection = std::move(*ahead->projection);
        projection.summary.hand_row_id = row_id;
        for (auto& fact : projection.participants) fact.hand_row_id = row_id;
        for (auto& decision : projection.decisions) decision.hand_row_id = row_id;
    }
    insert_projection(projection);
    insert_source_events(*cache_, row_id, *hand);
    // Held back until the facts and source events are written, so that a failure while preparing
    // sidecars appears where publishing them would have failed. A failure of the projection itself
    // has already been thrown above.
    if (ahead != nullptr && ahead->sidecar_failure) std::rethrow_exception(ahead->sidecar_failure);
    const PreparedSidecars* prepared = ahead != nullptr && ahead->sidecars ? &*ahead->sidecars : nullptr;
    publish_sidecar_projections(*cache_, row_id, *hand, validation, projection, prepared);
}

// Inserts the summary first, then each participant together with its share of the totals, then the
// decisions. The old rows and their share must already have been removed, which write_facts does.
void FactWriter::insert_projection(const Projection& projection) {
    {
        const HandSummary& s = projection.summary;
        auto insert = cache_->use(insert_summary_sql());
        insert->bind(1, s.hand_row_id)
            .bind(2, s.player_count)
            .bind(3, s.event_count)
            .bind(4, s.big_blind)
            .bind(5, s.betting)
            .bind(6, s.total_pot)
            .bind(7, s.rake)
            .bind(8, s.hero_net)
            .run();
    }
    for (const auto& f : projection.participants) {
        {
            auto insert = cache_->use(insert_participant_sql());
            insert->bind(1, f.hand_row_id)
                .bind(2, f.player)
                .bind(3, f.room)
                .bind(4, f.family)
                .bind(5, f.variant)
                .bind(6, f.ruleset_id)
                .bind(7, f.currency)
                .bind(8, f.unit_scale)
                .bind(9, f.timestamp)
                .bind(10, f.table_name)
                .bind(11, f.seat)
                .bind(12, f.position)
                .bind(13, f.hero)
                .bind(14, f.net)
                .bind(15, f.invested)
                .bind(16, f.won)
                .bind(17, f.big_blind)
                .bind(18, f.betting);
            // Columns 19 to 30 in the order of schema::PARTICIPANT_COLUMNS. It differs from the
            // order of ParticipantFact::totals, so the two lists cannot be swapped for each other.
            const int64_t counters[] = {f.vpip_opportunity, f.vpip,        f.pfr_opportunity, f.pfr,
                                        f.showdown_opportunity, f.showdown, f.pat_opportunity, f.pat,
                                        f.aggressive, f.calls, f.draws, f.drawn_cards};
            for (int i = 0; i < 12; ++i) insert->bind(19 + i, counters[i]);
            insert->bind(31, f.data).run();
        }
        accumulate(f, 1);
    }
    insert_batched(*cache_, insert_decisions_sql(), schema::DECISION_COLUMNS.size(), projection.decisions,
                   [](core::Statement& insert, int at, const DecisionFact& d) {
                       // The offset at points just before the row's first placeholder, so the
                       // sixteen binds cover one row's width. A new decision column needs a bind
                       // here and an entry in schema::DECISION_COLUMNS.
                       insert.bind(at + 1, d.hand_row_id)
                           .bind(at + 2, d.event_index)
                           .bind(at + 3, d.player)
                           .bind(at + 4, d.phase)
                           .bind(at + 5, d.betting_round)
                           .bind(at + 6, d.draw_round)
                           .bind(at + 7, d.source_order)
                           .bind(at + 8, d.kind)
                           .bind(at + 9, d.amount)
                           .bind(at + 10, d.pot_before)
                           .bind(at + 11, d.stack_before)
                           .bind(at + 12, d.facing_bet)
                           .bind(at + 13, d.prior_aggressor)
                           .bind(at + 14, d.draw_count)
                           .bind(at + 15, d.pat)
                           .bind(at + 16, d.position);
                   });
}

// Adds a participant to the player's totals row with sign 1 and takes it out with sign -1. The
// scope is room, family, variant, ruleset, player, currency and unit scale, so amounts in
// different currencies or units are never summed together.
void FactWriter::accumulate(const ParticipantFact& fact, int sign) {
    auto bind_scope = [&](core::Statement& statement) {
        statement.bind(1, fact.room)
            .bind(2, fact.family)
            .bind(3, fact.variant)
            .bind(4, fact.ruleset_id)
            .bind(5, fact.player)
            .bind(6, fact.currency)
            .bind(7, fact.unit_scale);
    };
    StoredTotals scratch;
    StoredTotals* stored = &scratch;
    bool known = false;
    if (remember_totals_) {
        // try_emplace both finds and creates: an entry that already existed holds the current
        // totals and spares the read, a new one has to be loaded below. While a scope is
        // remembered, changes made to its row by other code go unseen here.
        auto [found, inserted] = totals_->rows_.try_emplace(RememberedTotals::ScopeKey{fact.room, fact.family, fact.variant, fact.ruleset_id,
                                                               fact.player, fact.currency, fact.unit_scale});
        stored = &found->second;
        known = !inserted;
    }
    if (!known) {
        auto select = cache_->use(select_totals_sql());
        bind_scope(*select);
        // Without a stored row the totals stay at zero, and the upsert below creates the row.
        if (select->step()) {
            for (int i = 0; i < 16; ++i) stored->totals[static_cast<size_t>(i)] = select->column_int64(i);
            stored->rounds = parse_draw_rounds(select->column_text(16));
        }
    }
    // Work on a copy: the remembered row changes only once the statement
    // that changes the stored one has run.
    std::array<int64_t, 16> totals = stored->totals;
    DrawRounds rounds = stored->rounds;
    // Index 0 counts hands and so changes by one; the fifteen sums follow from index 1. Taking out
    // a hand with a net of 70 adds -70.
    totals[0] += sign;
    auto values = fact.totals();
    for (size_t i = 0; i < values.size(); ++i) totals[i + 1] += sign * values[i];
    // The last hand of the scope is gone, so the row is deleted instead of being left with zeros.
    // A remembered entry is reset but kept, and the next hand then starts from zero without
    // another read.
    if (totals[0] <= 0) {
        auto remove = cache_->use("DELETE FROM player_totals WHERE " + SCOPE_MATCH);
        bind_scope(*remove);
        remove->run();
        *stored = StoredTotals{};
        return;
    }
    for (const auto& [key, round] : fact.draw_rounds) {
        DrawRound& merged = rounds[key];
        merged.opportunities += sign * round.opportunities;
        merged.pat_hits += sign * round.pat_hits;
        merged.cards += sign * round.cards;
        for (const auto& [drawn, count] : round.distribution) {
            int64_t& slot = merged.distribution[drawn];
            slot += sign * count;
            // Empty counts are dropped so that adding a hand and removing it again leads back to
            // the same data text. Taking {"2": 1} from {"0": 2, "2": 1} leaves {"0": 2} and not a
            // "2" with 0. The slot reference is dead after the erase and must not be used again.
            if (slot == 0) merged.distribution.erase(drawn);
        }
        // A round nobody drew in any more disappears for the same reason.
        if (merged.opportunities == 0) rounds.erase(key);
    }
    auto replace = cache_->use(replace_totals_sql());
    bind_scope(*replace);
    for (int i = 0; i < 16; ++i) replace->bind(8 + i, totals[static_cast<size_t>(i)]);
    replace->bind(24, draw_rounds_json(rounds)).run();
    // Reached only if the statement ran; an exception above leaves the remembered totals at their
    // former values.
    stored->totals = totals;
    stored->rounds = std::move(rounds);
}

// Deletes before inserting, so players who no longer appear in the record lose their rows.
// roster_rows decides which entries qualify.
void FactWriter::write_roster(int64_t row_id, const json& hand) {
    {
        auto remove = cache_->use("DELETE FROM hand_rosters WHERE hand_row_id = ?1");
        remove->bind(1, row_id).run();
    }
    for (const auto& [player, seat] : roster_rows(hand)) {
        auto insert = cache_->use("INSERT INTO hand_rosters (hand_row_id, player, seat) VALUES (?1, ?2, ?3)");
        insert->bind(1, row_id).bind(2, player).bind(3, seat).run();
    }
}

// Entry n - 1 inserts n rows. One string grows by a row at a time and is copied at each length,
// with numbering that runs on: for width 2 the second text ends in "(?1, ?2), (?3, ?4)". With most
// at 0 the result is empty.
std::vector<std::string> multi_row_inserts(std::string_view head, size_t width, size_t most) {
    std::vector<std::string> out;
    std::string sql = std::string(head) + " VALUES ";
    for (size_t n = 1; n <= most; ++n) {
        sql += n > 1 ? ", (" : "(";
        for (size_t i = 0; i < width; ++i) {
            if (i) sql += ", ";
            sql += '?';
            sql += std::to_string((n - 1) * width + i + 1);
        }
        sql += ")";
        out.push_back(sql);
    }
    return out;
}

// Entries without a text name or an integer seat are skipped instead of failing the import. For a
// repeated name the first qualifying entry wins, so the result holds each name once.
std::vector<std::pair<std::string, int64_t>> roster_rows(const json& hand) {
    std::vector<std::pair<std::string, int64_t>> out;
    const json& players = member_or_null(hand, "players");
    if (!players.is_array()) return out;
    std::set<std::string> seen;
    for (const auto& entry : players) {
        if (!entry.is_object()) continue;
        const json& name = member_or_null(entry, "name");
        auto seat = plain_int(member_or_null(entry, "seat"));
        if (!name.is_string() || !seat) continue;
        if (!seen.insert(name.get<std::string>()).second) continue;
        out.emplace_back(name.get<std::string>(), *seat);
    }
    return out;
}

// Searches the hands again for the head of one table and game. Needed when the current head is
// withdrawn or its time changes, because a comparison with that head alone cannot say which other
// hand comes next.
void FactWriter::rechoose_head(const HeadKey& key) {
    std::optional<std::pair<int64_t, std::string>> newest;
    {
        // julianday compares instants rather than text, and the higher id wins between equal
        // times, the same rule as in the upsert of write_table_head. A different tie rule here
        // would let the head depend on the order of imports.
        auto select = cache_->use(
            "SELECT id, timestamp FROM hands WHERE " + std::string(HEAD_KEY_MATCH) +
            " AND status IN ('complete', 'pending') ORDER BY julianday(timestamp) DESC, id DESC LIMIT 1");
        bind_key(*select, key);
        if (select->step()) newest.emplace(select->column_int64(0), select->column_text(1));
    }
    if (!newest) {
        auto remove = cache_->use("DELETE FROM table_heads WHERE " + std::string(HEAD_KEY_MATCH));
        bind_key(*remove, key);
        remove->run();
        return;
    }
    // Replaces whatever head the key had, without comparing, since the query above has already
    // looked at all active hands of the key.
    auto replace = cache_->use(
        "INSERT OR REPLACE INTO table_heads (room, table_name, family, variant, ruleset_id, hand_row_id, "
        "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    bind_key(*replace, key);
    replace->bind(6, newest->first).bind(7, newest->second).run();
}

// Updates the heads after a hand was added, changed, moved, withdrawn or deleted. It compares the
// key in the hand's row with the heads that still point to the hand, repairs those keys, and then
// refreshes the presentation of each table involved. If the hand's row is gone, own_key stays
// empty and only the old heads are dealt with.
void FactWriter::write_table_head(int64_t row_id, const json* hand) {
    struct Head {
        HeadKey key;
        std::string timestamp;
    };
    std::optional<HeadKey> own_key;
    std::string status;
    std::string stamp;
    {
        auto select = cache_->use(
            "SELECT room, table_name, family, variant, ruleset_id, status, timestamp FROM hands WHERE id = ?1");
        select->bind(1, row_id);
        if (select->step()) {
            own_key = HeadKey{select->column_text(0), select->column_text(1), select->column_text(2),
                              select->column_text(3), select->column_text(4)};
            status = select->column_text(5);
            stamp = select->column_text(6);
        }
    }
    std::vector<Head> heads;
    {
        auto select = cache_->use(
            "SELECT room, table_name, family, variant, ruleset_id, timestamp FROM table_heads WHERE hand_row_id = ?1");
        select->bind(1, row_id);
        while (select->step()) {
            heads.push_back({HeadKey{select->column_text(0), select->column_text(1), select->column_text(2),
                                     select->column_text(3), select->column_text(4)},
                             select->column_text(5)});
        }
    }
    // Gathered before heads are changed, so the table a hand has left is refreshed along with the
    // one it joined. A set, because several games may share a table that needs one refresh.
    std::set<std::pair<std::string, std::string>> affected;
    if (own_key) affected.emplace((*own_key)[0], (*own_key)[1]);
    for (const auto& head : heads) affected.emplace(head.key[0], head.key[1]);

    const Head* own_head = nullptr;
    for (const auto& head : heads) {
        if (own_key && head.key == *own_key) {
            // Points into heads, which must not grow or shrink from here on.
            own_head = &head;
            continue;
        }
        // The hand moved to another table or game: release the old key.
        auto remove = cache_->use("DELETE FROM table_heads WHERE " + std::string(HEAD_KEY_MATCH));
        bind_key(*remove, head.key);
        remove->run();
        rechoose_head(head.key);
    }
    if (own_key) {
        if (!is_active(status)) {
            // An inactive hand that was not the head never influenced it, so there is nothing to
            // repair. Otherwise the next newest active hand takes over, or the key loses its row.
            if (own_head) {
                auto remove = cache_->use("DELETE FROM table_heads WHERE " + std::string(HEAD_KEY_MATCH) +
                                         " AND hand_row_id = ?6");
                bind_key(*remove, *own_key);
                remove->bind(6, row_id).run();
                rechoose_head(*own_key);
            }
        } else if (own_head && own_head->timestamp != stamp) {
            // The head itself got another time, and the upsert below would compare it with its own
            // old entry. If it moves from 12:00 to 10:00 while another hand stands at 11:00, the
            // upsert would refuse the earlier time and leave 12:00 in place; choosing again finds
            // the 11:00 hand.
            rechoose_head(*own_key);
        } else {
            // The usual case takes one statement: the hand becomes head if it is newer, or equally
            // old with an id at least as high. The >= lets a hand that is already head write its
            // row again, and an older hand changes nothing.
            auto upsert = cache_->use(
                "INSERT INTO table_heads (room, table_name, family, variant, ruleset_id, hand_row_id, timestamp) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                "ON CONFLICT(room, table_name, family, variant, ruleset_id) DO UPDATE SET "
                "hand_row_id = excluded.hand_row_id, timestamp = excluded.timestamp "
                "WHERE julianday(excluded.timestamp) > julianday(table_heads.timestamp) "
                "OR (julianday(excluded.timestamp) = julianday(table_heads.timestamp) "
                "AND excluded.hand_row_id >= table_heads.hand_row_id)");
            bind_key(*upsert, *own_key);
            upsert->bind(6, row_id).bind(7, stamp).run();
        }
    }
    for (const auto& [room, table_name] : affected) refresh_presentation(room, table_name, row_id, hand);
}

// A table can have a head for each game played there; this picks the newest hand among them. The
// join tests room, table and status on the hand itself too, so a head that no longer fits its hand
// is not used.
std::optional<HandRowIdentity> FactWriter::newest_head_hand(const std::string& room, const std::string& table_name) {
    auto select = cache_->use(
        "SELECT h.id, h.digest, h.status, h.filename FROM table_heads AS th JOIN hands AS h ON h.id = "
        "th.hand_row_id WHERE th.room = ?1 AND th.table_name = ?2 AND h.room = ?1 AND h.table_name = ?2 AND "
        "h.status IN ('complete', 'pending') ORDER BY julianday(h.timestamp) DESC, h.id DESC LIMIT 1");
    select->bind(1, room).bind(2, table_name);
    if (!select->step()) return std::nullopt;
    return HandRowIdentity{select->column_int64(0), room, table_name, select->column_text(1),
                           select->column_text(2), select->column_text(3)};
}

// A table has one row, keyed by binding_id. On conflict all other columns are overwritten,
// including those that are now null, so a capacity or hero seat from the previous hand does not
// linger.
void FactWriter::insert_presentation(const HandRowIdentity& row, const json& hand) {
    PresentationRecord r = presentation_record(row, hand);
    auto insert = cache_->use(
        "INSERT INTO table_presentations (binding_id, room, table_name, hand_row_id, hand_digest, "
        "hand_status, max_seats, capacity_evidence, capacity_issue, button_seat, hero_seat, roster, roster_digest, "
        "lineup_revision, betting) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
        "ON CONFLICT(binding_id) DO UPDATE SET room = excluded.room, table_name = excluded.table_name, "
        "hand_row_id = excluded.hand_row_id, hand_digest = excluded.hand_digest, hand_status = excluded.hand_status, "
        "max_seats = excluded.max_seats, capacity_evidence = excluded.capacity_evidence, "
        "capacity_issue = excluded.capacity_issue, button_seat = excluded.button_seat, "
        "hero_seat = excluded.hero_seat, roster = excluded.roster, roster_digest = excluded.roster_digest, "
        "lineup_revision = excluded.lineup_revision, betting = excluded.betting");
    insert->bind(1, r.binding_id)
        .bind(2, r.room)
        .bind(3, r.table_name)
        .bind(4, r.hand_row_id)
        .bind(5, r.hand_digest)
        .bind(6, r.hand_status)
        .bind(7, r.max_seats)
        .bind(8, r.capacity_evidence)
        .bind(9, r.capacity_issue)
        .bind(10, r.button_seat)
        .bind(11, r.hero_seat)
        .bind(12, r.roster)
        .bind(13, r.roster_digest)
        .bind(14, r.lineup_revision)
        .bind(15, r.betting)
        .run();
}

namespace {

// Throws when the row is missing, as the caller has just read its id from the hands table and has
// nothing to show without it.
json stored_canonical(statement_cache::StatementCache& cache, int64_t row_id) {
    auto select = cache.use("SELECT canonical FROM hands WHERE id = ?1");
    select->bind(1, row_id);
    if (!select->step()) throw ValueError("Stored hand " + std::to_string(row_id) + " is missing");
    return core::parse_strict_json(select->column_text(0));
}

}  // namespace

// Brings a table's presentation in line with its heads, so the heads must be up to date first. A
// table without an active head loses its row.
void FactWriter::refresh_presentation(const std::string& room, const std::string& table_name, int64_t given_row,
                                      const json* given_hand) {
    auto chosen = newest_head_hand(room, table_name);
    const std::string binding = table_binding_id(room, table_name);
    if (!chosen) {
        auto remove = cache_->use("DELETE FROM table_presentations WHERE binding_id = ?1");
        remove->bind(1, binding).run();
        return;
    }
    {
        // The same hand with the same digest and status is already shown, so the write is skipped.
        // This is the common outcome when an older hand is imported for a busy table.
        auto stored = cache_->use(
            "SELECT 1 FROM table_presentations WHERE binding_id = ?1 AND hand_row_id = ?2 AND hand_digest = ?3 "
            "AND hand_status = ?4");
        stored->bind(1, binding).bind(2, chosen->row_id).bind(3, chosen->digest).bind(4, chosen->status);
        if (stored->step()) return;
    }
    // The caller's parsed hand is used only if it is the chosen one; often another hand is newer,
    // and its canonical text must then be read and parsed. given_hand may be null, for instance
    // after a deletion.
    if (given_hand != nullptr && chosen->row_id == given_row) {
        insert_presentation(*chosen, *given_hand);
    } else {
        insert_presentation(*chosen, stored_canonical(*cache_, chosen->row_id));
    }
}

// Rebuilds all presentations from table_heads, which must already be right. The check runs before
// the delete, before each table and at the end, so a long rebuild can be stopped between tables.
// Stopping midway leaves rows missing unless the caller's transaction is rolled back.
void FactWriter::hydrate_table_presentations(const layout::Check& check) {
    layout::run_check(check);
    cache_->db().exec("DELETE FROM table_presentations");
    std::vector<std::pair<std::string, std::string>> tables;
    {
        auto select = cache_->use("SELECT DISTINCT room, table_name FROM table_heads ORDER BY room, table_name");
        while (select->step()) tables.emplace_back(select->column_text(0), select->column_text(1));
    }
    for (const auto& [room, table_name] : tables) {
        layout::run_check(check);
        auto chosen = newest_head_hand(room, table_name);
        if (chosen) insert_presentation(*chosen, stored_canonical(*cache_, chosen->row_id));
    }
    layout::run_check(check);
}

void write_facts(core::Connection& db, int64_t row_id, const json* hand, const json* validation) {
    FactWriter(db).write_facts(row_id, hand, validation);
}

void accumulate(core::Connection& db, const ParticipantFact& fact, int sign) {
    FactWriter(db).accumulate(fact, sign);
}

void write_roster(core::Connection& db, int64_t row_id, const json& hand) {
    FactWriter(db).write_roster(row_id, hand);
}

void write_table_head(core::Connection& db, int64_t row_id, const json* hand) {
    FactWriter(db).write_table_head(row_id, hand);
}

void hydrate_table_presentations(core::Connection& db, const layout::Check& check) {
    FactWriter(db).hydrate_table_presentations(check);
}

namespace {

// A static inside the function is built at first use, so publishers may register themselves during
// static initialisation of other source files, whatever order that runs in.
std::vector<SidecarPublisher>& publishers() {
    static std::vector<SidecarPublisher> list;
    return list;
}

}  // namespace

// A second publisher of the same name is ignored and the first stays, so repeated registration
// does not publish twice. The order of registration is also the order of publishing and the slot
// order of PreparedSidecars.
void add_sidecar_publisher(SidecarPublisher publisher) {
    auto& list = publishers();
    for (const auto& known : list) {
        if (known.name == publisher.name) return;
    }
    list.push_back(std::move(publisher));
}

std::vector<std::string_view> sidecar_publisher_names() {
    std::vector<std::string_view> names;
    for (const auto& publisher : publishers()) names.push_back(publisher.name);
    return names;
}

PreparedSidecars prepare_sidecars(const json& hand, const Projection& projection, const json& validation,
                                  std::string_view digest, std::string_view canonical) {
    PreparedSidecars out;
    for (const auto& publisher : publishers()) {
        // A publisher without a prepare step still gets an empty slot, because
        // publish_sidecar_projections pairs the slots with the publishers by position.
        out.push_back(publisher.prepare ? publisher.prepare(hand, projection, validation, digest, canonical)
                                        : nullptr);
    }
    return out;
}

void publish_sidecar_projections(core::Connection& db, int64_t row_id, const json& hand, const json* validation,
                                 const Projection& projection, const PreparedSidecars* prepared) {
    // Lasts for this one call, so prepared statements are shared among the publishers but not
    // between hands; a caller with many hands should pass its own cache to the other overload.
    statement_cache::StatementCache statements(db);
    publish_sidecar_projections(statements, row_id, hand, validation, projection, prepared);
}

void publish_sidecar_projections(statement_cache::StatementCache& statements, int64_t row_id, const json& hand,
                                 const json* validation, const Projection& projection,
                                 const PreparedSidecars* prepared) {
    const auto& list = publishers();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Null tells a publisher that nothing was prepared. The size test covers a publisher
        // registered after the sidecars were prepared, which has no slot of its own.
        const void* ahead = prepared != nullptr && i < prepared->size() ? (*prepared)[i].get() : nullptr;
        list[i].publish(statements, row_id, hand, validation, projection, ahead);
    }
}

}  // namespace qm::facts
