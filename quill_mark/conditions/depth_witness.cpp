/*
 * Measures stack-depth conditions on hand events and sorts each result into a state such as match,
 * not_applicable or unavailable. raw_sql joins the depth projections to a source row and yields a
 * JSON envelope or raw columns, both laid out by one slot order. The same rules then run on two
 * roads that must agree: over json trees (evaluate, decide), which can also describe the
 * counterparty, and over flat_json nodes (EnvelopeReader), which just decide. filter_lineages
 * joins the two, deciding rows on the flat road and building full witnesses for surviving
 * lineages. register_tree offers the flat road to SQL, for envelopes such as those
 * tree_context_sql builds.
 */
#include "quill_mark/conditions/depth_witness.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/flat_json.hpp"
#include "quill_mark/conditions/navigation_lineages.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"

namespace qm::depth_witness {

namespace {

using closed_members::exact_members;
using closed_members::integer_in;
using core::AnalyticsError;

constexpr const char* NOT_ADMITTED = "Depth tree conditions were not admitted for this request";
// Thrown when a list of states or witnesses is not an array, or when coverage meets a state
// outside its five words.
constexpr const char* BAD_STATES = "Use explicit event depth evidence partitions";
constexpr const char* BAD_READINESS = "Depth source reads require exact projection readiness";
constexpr const char* LOST = "Event depth lost an original lineage";
constexpr const char* BAD_SOURCE = "Depth source reads require a named row source";

using core::member;

// The length test comes first: for a text shorter than the tail, the subtraction would wrap around
// and compare would throw out_of_range.
bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// rfind with position 0 tries a match at the first character and nowhere else, so a long text is
// not searched through.
bool starts_with(const std::string& text, std::string_view head) { return text.rfind(head, 0) == 0; }

// Upper-case digits are refused, so two equal digests are also equal as text. The check that a
// faced identity belongs to the same hand version compares them that way.
bool lower_hex64(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True for exactly the string "known"; any other text or type counts as not known, so a projection
// word added later would refuse rather than pass.
bool known(const json& row, const char* state_key) { return member(row, state_key) == "known"; }

// Numerator and denominator stay null unless the state is known; the measuring functions pass both
// numbers together or neither.
json scalar(std::string_view state, const json& numerator = nullptr, const json& denominator = nullptr) {
    return {{"state", state}, {"numerator", numerator}, {"denominator", denominator}};
}

// Names the formats a witness was measured under. For a pair, the contract hash and position
// version are the ones raw_sql demands in its join on pair_depth_hands, so change both places
// together or a witness will name a contract its row was not read under.
json projection(bool pair) {
    return {{"kind", pair ? "pair" : "aggregate"},
            {"format_version", 1},
            {"research_format", 3},
            {"position_version", 3},
            {"contract_hash", pair ? json(analysis_depth_conditions::PAIR_CONTRACT_HASH)
                                   : event_depth_conditions::contract_pin()["contract_hash"]}};
}

// Result of one condition before membership is decided. An empty reason goes with a known scalar.
// Counterparty and identity stay null for aggregate conditions and for refusals made before the
// counterparty is resolved.
struct Answer {
    json scalar;
    std::string reason;
    json counterparty;
    json identity;
};

// Extends the object that event_depth_conditions::evaluate returns with where the numbers came
// from. The presence of a counterparty member is what makes a condition a pair condition, here as
// in every other place that chooses between the two projections.
json witness(const json& item, const json& binding, const Answer& answer) {
    json out = event_depth_conditions::evaluate(item, answer.scalar);
    out["source"] = binding;
    out["counterparty"] = answer.counterparty;
    out["identity"] = answer.identity;
    out["projection"] = projection(item.contains("counterparty"));
    out["reason"] = answer.reason.empty() ? json() : json(answer.reason);
    return out;
}

// For refusals that have no counterparty to describe; measure_pair uses its own answer lambda once
// one has been resolved.
Answer refuse(std::string_view state, std::string reason) { return {scalar(state), std::move(reason), nullptr, nullptr}; }

// The chips a divisor needs: a known, safe, non-zero integer.
bool divisor_ok(const json& value) { return safe(value) && value.get<int64_t>() != 0; }

// Declared ahead because measure_pair needs it. The definition stands in a later unnamed namespace
// block of the same translation unit, which is the same namespace.
Resolution resolve_with(const json& item, const json& envelope, bool describe);

// Checks run from the whole to the part: shape of the envelope, counterparty, state of the
// measured column, divisor, numerator. The first failure gives the reason, so reordering them
// changes the reasons that witnesses report even where the state stays the same.
Answer measure_pair(const json& item, const json& envelope, bool describe) {
    const json& pairs = member(envelope, "pairs");
    const json& expected = member(envelope, "expected_pairs");
    // The opponents' rows must be complete before one is chosen. With a roster of 6 the SQL
    // expects 5 rows; if 4 arrive, a missing opponent might have been a second live one, so the
    // answer is source_mismatch. The range check stands before the conversion to an unsigned
    // number.
    if (!pairs.is_array() || !safe(expected) || pairs.size() != expected.get<uint64_t>() ||
        !member(envelope, "actor").is_object()) {
        return refuse("unavailable", "source_mismatch");
    }
    Resolution resolved = resolve_with(item, envelope, describe);
    // State and reason pass through unchanged, so a folded counterparty stays not_applicable and
    // is not turned into unavailable.
    if (resolved.state != "known") {
        return {scalar(resolved.state), resolved.reason, resolved.counterparty, resolved.identity};
    }
    const auto& field = item["field"].get_ref<const std::string&>();
    // A field such as pair_remaining_ plus a unit reads simple_min_remaining, and a field with
    // neither prefix falls to call_inclusive_pair_cap. read_by and the EnvelopeReader constructor
    // make the same choice; if they differed, the chosen column would be absent from a reduced
    // envelope and read as scalar_unavailable.
    const char* column = starts_with(field, "opponent_")       ? "opponent_stack"
                         : starts_with(field, "pair_remaining_") ? "simple_min_remaining"
                                                                 : "call_inclusive_pair_cap";
    // Keeps the resolved counterparty and identity on refusals too, so a witness can say whose
    // stack could not be measured.
    const auto answer = [&](std::string_view state, std::string reason, const json& n = nullptr,
                            const json& d = nullptr) {
        return Answer{scalar(state, n, d), std::move(reason), resolved.counterparty, resolved.identity};
    };
    // Each measured column has a companion named with _state, for example opponent_stack and
    // opponent_stack_state. The state is asked first, so a number stored beside any state other
    // than known is not used.
    if (!known(resolved.row, (std::string(column) + "_state").c_str())) return answer("unavailable", "scalar_unavailable");
    const json& actor = envelope["actor"];
    const bool bb = ends_with(field, "_bb");
    const json& divisor = member(actor, bb ? "big_blind" : "pot_before");
    // The divisor comes from the actor's part of the envelope, not from the opponent's row, and
    // needs both a known state and a non-zero value. Zero would leave the ratio undefined.
    if (!known(actor, bb ? "big_blind_state" : "pot_before_state") || !divisor_ok(divisor)) {
        return answer("unavailable", "denominator_unavailable");
    }
    const json& numerator = member(resolved.row, column);
    if (!safe(numerator)) return answer("unavailable", "scalar_unavailable");
    return answer("known", "", numerator, divisor);
}

// Reads the single aggregate row. It carries no state column for its divisor, so divisor_ok on the
// value is the whole test there, while measure_pair checks a state as well.
Answer measure_aggregate(const json& item, const json& envelope) {
    const json& row = member(envelope, "aggregate");
    if (!row.is_object()) return refuse("unavailable", "source_mismatch");
    const auto& field = item["field"].get_ref<const std::string&>();
    // A field that does not begin with actor_ is measured on the effective stack.
    const bool actor = starts_with(field, "actor_");
    const json& state = member(row, actor ? "actor_state" : "effective_state");
    // Tested apart from the other states because having no live opponent is an answer about the
    // hand, while the remaining non-known states mean missing knowledge.
    if (state == "not_applicable") return refuse("not_applicable", "no_live_opponent");
    if (state != "known") return refuse("unavailable", "scalar_unavailable");
    const json& divisor = member(row, ends_with(field, "_bb") ? "big_blind" : "pot_before");
    if (!divisor_ok(divisor)) return refuse("unavailable", "denominator_unavailable");
    const json& numerator = member(row, actor ? "actor_stack" : "effective_stack");
    if (!safe(numerator)) return refuse("unavailable", "scalar_unavailable");
    return {scalar("known", numerator, divisor), "", nullptr, nullptr};
}

// Describes the actor when a selector turns out to name the actor. A position selector passes its
// label, which has just been matched; the faced-action selector passes null, and the position then
// appears only if the actor's own is known. The position version is set exactly when a position
// may be shown.
json actor_counterparty(const json& binding, const json& actor, const json& label) {
    const bool position = known(actor, "actor_position_state");
    return {{"player", binding["player"]},
            {"seat", actor["actor_seat"]},
            {"position", label.is_null() ? (position ? member(actor, "actor_position") : json()) : label},
            {"position_version", (position || !label.is_null()) ? json(3) : json()},
            {"opponent_state", "live"}};
}

// Checks the rows that resolve_with goes on to index directly. The actor's seat must be a non-zero
// integer, since each opponent's seat is compared with it.
bool valid_opponents(const json& pairs, const json& actor, const json& binding) {
    const json& actor_seat = member(actor, "actor_seat");
    if (!safe(actor_seat) || actor_seat.get<int64_t>() == 0) return false;
    // A handful of rows: repeated players or seats are found by scanning.
    std::vector<const json*> players, seats;
    for (const json& row : pairs) {
        const json& player = member(row, "opponent");
        const json& seat = member(row, "opponent_seat");
        const json& state = member(row, "opponent_state");
        // Every row needs a named player, a non-zero seat and one of four states. This must pass
        // before row["opponent_state"] and its neighbours are read elsewhere, because operator[]
        // on a const json requires the key to exist.
        if (!player.is_string() || player.get_ref<const std::string&>().empty() || !safe(seat) ||
            seat.get<int64_t>() == 0 ||
            !(state == "live" || state == "folded" || state == "not_enrolled" || state == "unavailable")) {
            return false;
        }
        // The actor must not appear among the opponents, neither by name nor by seat; otherwise a
        // selector could measure the actor against itself.
        if (player == binding["player"] || seat == actor_seat) return false;
        // Compares the values behind the pointers, so two rows that both say seat 5 are caught.
        // The pointers remain valid because pairs is not changed during the scan.
        const auto seen = [](const std::vector<const json*>& values, const json& value) {
            return std::any_of(values.begin(), values.end(), [&](const json* other) { return *other == value; });
        };
        if (seen(players, player) || seen(seats, seat)) return false;
        players.push_back(&player);
        seats.push_back(&seat);
    }
    return true;
}

// Tells raw_sql which projections it may join; one that is false leaves its provider state at
// calculating.
struct Readiness {
    bool pair = false;
    bool aggregate = false;
};

// A plain boolean speaks for both projections. Otherwise exactly the two members pair and
// aggregate are needed, both boolean; a missing, extra or numeric member throws instead of being
// taken for false.
Readiness readiness_of(const json& ready) {
    if (ready.is_boolean()) return {ready.get<bool>(), ready.get<bool>()};
    if (!exact_members(ready, {"pair", "aggregate"}) || !ready["pair"].is_boolean() ||
        !ready["aggregate"].is_boolean()) {
        throw AnalyticsError(BAD_READINESS);
    }
    return {ready["pair"].get<bool>(), ready["aggregate"].get<bool>()};
}

// A projection no condition reads is left unread: its part of the envelope
// stays pending, which no witness of the others looks at.
json projections_read(const json& items, const json& ready) {
    // If both projections are ready and no condition has a counterparty, the result is pair false
    // and aggregate true, so raw_sql leaves out the pair joins. A projection that is not ready
    // stays false whatever the conditions ask for.
    const Readiness given = readiness_of(ready);
    const bool pair_read =
        std::any_of(items.begin(), items.end(), [](const json& item) { return item.contains("counterparty"); });
    const bool aggregate_read =
        std::any_of(items.begin(), items.end(), [](const json& item) { return !item.contains("counterparty"); });
    return {{"pair", given.pair && pair_read}, {"aggregate", given.aggregate && aggregate_read}};
}

// Names spliced into statement text: lower-case identifiers, and for the
// hand expression one qualifying dot.
bool sql_name(std::string_view text, bool qualified) {
    // The empty text is refused by hand because all_of is true for an empty range. "q.hand_row_id"
    // passes only with qualified set, and a space, quote or capital letter fails either way.
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (qualified && c == '.');
    });
}

}  // namespace

namespace {

// The members of the envelope's objects. A stage for known conditions may
// carry only what their witnesses read.
struct Members {
    // Each name is both a JSON key and a column of the joined table, and its place in the list
    // fixes its slot. Statement and reader must therefore build their Layout from the same lists,
    // or values land under the wrong keys.
    std::vector<const char*> aggregate = {"actor_state", "effective_state", "actor_stack", "effective_stack",
                                          "big_blind",   "pot_before",      "live_opponents"};
    std::vector<const char*> actor = {"actor_seat",        "actor_position",        "actor_position_state",
                                      "actor_stack",       "actor_stack_state",     "actor_live_commitment",
                                      "actor_live_commitment_state", "pot_before", "pot_before_state",
                                      "big_blind",         "big_blind_state"};
    // These names take no slots of their own: SQL joins the opponents' rows into one JSON text,
    // which fills a single slot whatever the length of this list.
    std::vector<const char*> opponent = {"opponent",
                                         "opponent_seat",
                                         "opponent_position",
                                         "opponent_position_state",
                                         "opponent_state",
                                         "opponent_stack",
                                         "opponent_stack_state",
                                         "opponent_live_commitment",
                                         "opponent_live_commitment_state",
                                         "simple_min_remaining",
                                         "simple_min_remaining_state",
                                         "call_inclusive_pair_cap",
                                         "call_inclusive_pair_cap_state"};
};

// What measure_aggregate, measure_pair, resolve and the counterparty read
// for these conditions.
Members read_by(const json& items) {
    // The aggregate and actor lists are the same for every set of conditions; what varies is the
    // list of measured opponent columns. A new read in measure_aggregate, measure_pair or
    // resolve_with must be added here, otherwise reduced envelopes lack the member.
    Members out;
    out.aggregate = {"actor_state", "effective_state", "actor_stack", "effective_stack", "big_blind", "pot_before"};
    out.actor = {"actor_seat", "actor_position", "actor_position_state", "pot_before", "pot_before_state",
                 "big_blind", "big_blind_state"};
    out.opponent = {"opponent", "opponent_seat", "opponent_position", "opponent_position_state", "opponent_state"};
    // Comparing with a string_view compares characters and not pointers. Two conditions with an
    // opponent_ field thus add the column and its state once; adding them twice would give the SQL
    // object repeated keys.
    const auto add = [&](const char* column, const char* state) {
        if (std::find(out.opponent.begin(), out.opponent.end(), std::string_view(column)) != out.opponent.end()) return;
        out.opponent.push_back(column);
        out.opponent.push_back(state);
    };
    for (const json& item : items) {
        const auto& field = item["field"].get_ref<const std::string&>();
        // Aggregate conditions need nothing more, because the fixed aggregate list already holds
        // both stacks and both divisors.
        if (!item.contains("counterparty")) continue;
        if (starts_with(field, "opponent_")) {
            add("opponent_stack", "opponent_stack_state");
        } else if (starts_with(field, "pair_remaining_")) {
            add("simple_min_remaining", "simple_min_remaining_state");
        } else {
            add("call_inclusive_pair_cap", "call_inclusive_pair_cap_state");
        }
    }
    return out;
}

// The stage's raw values in slots, and the envelope made of them: the same
// layout serves the SQL envelope (one json_object over the values) and the
// filter, which reads the values as columns and makes the envelope's text
// itself (envelope_text).
struct Layout {
    // Just a reference is held, so the Members object must outlive the layout.
    const Members& members;
    // Slots: binding (4), the two flags, aggregate state, presence and
    // members, pair state, actor presence and members, expected pairs, the
    // pairs' text, then identity wanted, located and its binding (3).
    std::size_t aggregate_at() const { return 8; }
    // With the full Members (7 aggregate and 11 actor names) the positions are: aggregate 8, pair
    // state 15, actor 17, expected pairs 28, identity 30, size 35. With read_by's lists (6 and 7
    // names) they are 8, 14, 16, 23, 25 and 30.
    std::size_t pair_at() const { return aggregate_at() + members.aggregate.size(); }
    std::size_t actor_at() const { return pair_at() + 2; }
    std::size_t expected_at() const { return actor_at() + members.actor.size(); }
    // Skips the expected number of pairs and the pairs' joined text.
    std::size_t identity_at() const { return expected_at() + 2; }
    // The five identity slots are wanted, located, player, event index and source order. The
    // digest has none, since the faced event lies in the same hand and shares slot 3.
    std::size_t size() const { return identity_at() + 5; }
};

// The slots' expressions: the raw values themselves, or columns holding them.
using Slots = std::vector<std::string>;

// With at = 8 and names beginning actor_state, effective_state, this yields
// 'actor_state',c[8],'effective_state',c[9] and so on. The names come from the constant lists in
// this unit, so they are spliced in as plain literals.
std::string json_member_list(const Slots& c, const std::vector<const char*>& names, std::size_t at) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += std::string(i ? "," : "") + "'" + names[i] + "'," + c[at + i];
    }
    return out;
}

// Gives NULL unless player, event and digest are all there, as the CASE has no ELSE. The source
// order may itself be NULL: bound_source accepts a null order, so it is not part of the condition.
std::string binding_of(const Slots& c, std::size_t player, std::size_t event, std::size_t order, const std::string& present) {
    return "CASE WHEN " + present + " AND " + c[player] + " IS NOT NULL AND " + c[event] +
           " IS NOT NULL AND " + c[3] + " IS NOT NULL THEN json_object('player'," + c[player] +
           ",'event_index'," + c[event] + ",'source_order'," + c[order] + ",'canonical_digest'," +
           c[3] + ") END";
}

// SQLite has no boolean type, so a bare comparison would enter the object as 1 or 0 and fail the
// readers' test against true. A NULL expression takes the ELSE branch and becomes false.
std::string flag_of(const Slots& c, std::size_t slot) { return "json(CASE WHEN " + c[slot] + " THEN 'true' ELSE 'false' END)"; }

// The envelope over the slots' expressions. Nested objects pass through
// json(): a CASE may drop the JSON subtype, and the text would be embedded
// as a string.
std::string envelope_sql(const Layout& l, const Slots& c) {
    const std::size_t a = l.aggregate_at(), p = l.pair_at(), t = l.actor_at(), e = l.expected_at(),
                      i = l.identity_at();
    // json(NULL) is NULL, so an identity that is not wanted becomes a JSON null, and one that is
    // wanted but not located keeps its object with a null source.
    const std::string identity = "CASE WHEN " + c[i] + " THEN json_object('available'," + flag_of(c, i + 1) +
                                 ",'source',json(" + binding_of(c, i + 2, i + 3, i + 4, c[i + 1]) + ")) END";
    // The key order and the empty objects for absent rows are repeated in append_envelope, whose
    // text must equal this one. A change to a key here has to be made there and in
    // envelope_document too.
    return "json_object('source',json(" + binding_of(c, 0, 1, 2, "1") + "),'target_available'," + flag_of(c, 4) +
           ",'choice_known'," + flag_of(c, 5) + ",'aggregate_state'," + c[6] + ",'aggregate',json(CASE WHEN " +
           c[7] + " THEN json_object(" + json_member_list(c, l.members.aggregate, a) +
           ") ELSE json_object() END),'pair_state'," + c[p] + ",'actor',json(CASE WHEN " + c[p + 1] +
           " THEN json_object(" + json_member_list(c, l.members.actor, t) + ") ELSE json_object() END)," +
           "'expected_pairs'," + c[e] + ",'pairs',json(" + c[e + 1] + "),'identity_source',json(" +
           identity + "))";
}

// One raw value as the statement gives it, read in place (its text lives
// until the next step).
struct Cell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    std::string_view text;
};

// The text view points into the given value, so the vector of values must outlive the cells. A
// blob keeps its type without its bytes, because no later step renders one; any other alternative
// stays NULL.
Cell cell_of(const core::SqlValue& value) {
    Cell out;
    if (const auto* n = std::get_if<int64_t>(&value)) {
        out.type = SQLITE_INTEGER;
        out.integer = *n;
    } else if (const auto* x = std::get_if<double>(&value)) {
        out.type = SQLITE_FLOAT;
        out.real = *x;
    } else if (const auto* t = std::get_if<std::string>(&value)) {
        out.type = SQLITE_TEXT;
        out.text = *t;
    } else if (std::holds_alternative<core::Blob>(value)) {
        out.type = SQLITE_BLOB;
    }
    return out;
}

Cell cell_of(sqlite3_stmt* statement, int column) {
    Cell out;
    // The type is read before any value, since SQLite leaves the reported type undefined once a
    // column access has converted the value.
    out.type = sqlite3_column_type(statement, column);
    if (out.type == SQLITE_INTEGER) {
        out.integer = sqlite3_column_int64(statement, column);
    } else if (out.type == SQLITE_FLOAT) {
        out.real = sqlite3_column_double(statement, column);
    } else if (out.type == SQLITE_TEXT) {
        // The text pointer is asked for before the byte count, the order in which SQLite
        // guarantees that the two fit together. The explicit length keeps a zero byte inside the
        // text from ending it early.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        out.text = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    return out;
}

// json_object's rendering of one value; a blob fails as it does there.
void append_value(std::string& out, const Cell& value) {
    // A 64-bit integer needs at most 20 characters with its sign. to_chars writes no terminator,
    // which is why the result is appended as a range.
    if (value.type == SQLITE_INTEGER) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.integer).ptr;
        out.append(buffer, end);
    } else if (value.type == SQLITE_FLOAT) {
        // SQLite's own format for reals (an infinity becomes text no strict
        // reader takes, so the envelope reads as missing).
        char buffer[64];
        // The ! flag keeps the decimal point, so a stored 2.0 is written as 2.0 and not as 2. It
        // therefore stays a real for the reader instead of turning into an integer that could pass
        // as a chip count.
        sqlite3_snprintf(sizeof buffer, buffer, "%!.15g", value.real);
        out += buffer;
    } else if (value.type == SQLITE_TEXT) {
        static constexpr char HEX[] = "0123456789abcdef";
        out += '"';
        for (const char ch : value.text) {
            // Where char is signed, a byte from 0x80 up would be negative and fall under the
            // control-character test; as unsigned it is copied through as part of its UTF-8
            // sequence.
            const auto u = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += ch;
            } else if (u <= 0x1f) {
                switch (ch) {
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default: out += "\\u00"; out += HEX[u >> 4]; out += HEX[u & 15];
                }
            } else {
                out += ch;
            }
        }
        out += '"';
    } else if (value.type == SQLITE_BLOB) {
        throw core::ValueError("JSON cannot hold BLOB values");
    } else {
        out += "null";
    }
}

// SQLite's truth of a value in CASE WHEN for the flags the statement gives
// (0 or 1): a non-zero number.
bool truth(const Cell& value) {
    if (value.type == SQLITE_INTEGER) return value.integer != 0;
    if (value.type == SQLITE_FLOAT) return value.real != 0;
    // Text, blobs and NULL count as false. The flag slots hold comparison results or the constant
    // 0, so none of these is expected to stand for true.
    return false;
}

bool present(const Cell& value) { return value.type != SQLITE_NULL; }

// The counterpart of binding_of: the same three values decide between an object and null, and the
// digest comes from slot 3 for both bindings. The caller passes true for the row's own source and
// the located flag for the faced one.
void append_binding(std::string& out, const std::vector<Cell>& v, std::size_t player, std::size_t event,
                    std::size_t order, bool located) {
    if (!located || !present(v[player]) || !present(v[event]) || !present(v[3])) {
        out += "null";
        return;
    }
    out += "{\"player\":";
    append_value(out, v[player]);
    out += ",\"event_index\":";
    append_value(out, v[event]);
    out += ",\"source_order\":";
    append_value(out, v[order]);
    out += ",\"canonical_digest\":";
    append_value(out, v[3]);
    out += '}';
}

void append_object(std::string& out, const std::vector<Cell>& v, const std::vector<const char*>& names,
                   std::size_t at, bool kept) {
    // Without a joined row the object is written as {}, like the ELSE json_object() of the SQL
    // road. The loop condition tests kept first, so the empty slots are not visited.
    out += '{';
    for (std::size_t i = 0; kept && i < names.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += names[i];
        out += "\":";
        append_value(out, v[at + i]);
    }
    out += '}';
}

// The text envelope_sql makes of the same values, without a JSON function
// per row; the pairs arrive as their joined text.
void append_envelope(std::string& out, const Layout& l, const std::vector<Cell>& v) {
    // Keys follow the order of envelope_sql one for one. The first eight slots are addressed by
    // number because they do not depend on the member lists; later ones go through the layout.
    const auto boolean = [&](std::size_t slot) { out += truth(v[slot]) ? "true" : "false"; };
    out += "{\"source\":";
    append_binding(out, v, 0, 1, 2, true);
    out += ",\"target_available\":";
    boolean(4);
    out += ",\"choice_known\":";
    boolean(5);
    out += ",\"aggregate_state\":";
    append_value(out, v[6]);
    out += ",\"aggregate\":";
    append_object(out, v, l.members.aggregate, l.aggregate_at(), truth(v[7]));
    out += ",\"pair_state\":";
    append_value(out, v[l.pair_at()]);
    out += ",\"actor\":";
    append_object(out, v, l.members.actor, l.actor_at(), truth(v[l.pair_at() + 1]));
    out += ",\"expected_pairs\":";
    append_value(out, v[l.expected_at()]);
    out += ",\"pairs\":";
    const Cell& pairs = v[l.expected_at() + 1];
    // The pairs already are JSON text, so they go in without quotes or escapes; append_value would
    // turn the whole list into one string. A NULL here is written as null.
    if (pairs.type == SQLITE_TEXT) {
        out += pairs.text;
    } else {
        append_value(out, v[l.expected_at() + 1]);
    }
    out += ",\"identity_source\":";
    const std::size_t i = l.identity_at();
    // Not wanted gives null. Wanted but not found gives an object with available false and a null
    // source, which the faced-action selector refuses.
    if (truth(v[i])) {
        out += "{\"available\":";
        boolean(i + 1);
        out += ",\"source\":";
        append_binding(out, v, i + 2, i + 3, i + 4, truth(v[i + 1]));
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

// Whether the strict reader gives back exactly this text from the string
// append_value makes of it (a NUL byte decodes, but is left to that road).
bool plain_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        // A zero byte counts as length 0 and refuses at once; ASCII bytes move by one without a
        // call, and a three-byte character moves by three. A length of 0 from the UTF-8 helper
        // means no valid sequence starts here.
        const std::size_t length = c == 0 ? 0 : c < 0x80 ? 1 : core::utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// One value as the strict reader would read append_value's text of it;
// false for a real or a blob, left to the text.
bool add_value(flat_json::Document& out, std::string_view name, const Cell& value) {
    using flat_json::Kind;
    if (value.type == SQLITE_INTEGER) {
        out.add(Kind::Integer, name, value.integer);
    } else if (value.type == SQLITE_NULL) {
        out.add(Kind::Null, name);
    } else if (value.type == SQLITE_TEXT && plain_text(value.text)) {
        out.add(Kind::String, name, 0, value.text);
    } else {
        // The document is then incomplete. envelope_document reports false in turn, and the row
        // has to be decided from its text instead.
        return false;
    }
    return true;
}

bool add_binding(flat_json::Document& out, std::string_view name, const std::vector<Cell>& v, std::size_t player,
                 std::size_t event, std::size_t order, bool located) {
    if (!located || !present(v[player]) || !present(v[event]) || !present(v[3])) {
        out.add(flat_json::Kind::Null, name);
        return true;
    }
    const std::size_t at = out.open(flat_json::Kind::Object, name);
    // The members stand in the order append_binding writes them, and the && chain stops at the
    // first value that cannot be taken over. The object is closed even then, and the failure
    // travels back in the return value.
    const bool ok = add_value(out, "player", v[player]) && add_value(out, "event_index", v[event]) &&
                    add_value(out, "source_order", v[order]) && add_value(out, "canonical_digest", v[3]);
    out.close(at);
    return ok;
}

// With kept false the object exists but is empty. The measuring code then finds an object whose
// state is not known, the same outcome the text {} gives.
bool add_object(flat_json::Document& out, std::string_view name, const std::vector<Cell>& v,
                const std::vector<const char*>& names, std::size_t at, bool kept) {
    const std::size_t object = out.open(flat_json::Kind::Object, name);
    bool ok = true;
    for (std::size_t i = 0; ok && kept && i < names.size(); ++i) ok = add_value(out, names[i], v[at + i]);
    out.close(object);
    return ok;
}

// The document the strict reader makes of append_envelope's text, built
// from the values without that text: making and re-reading it was most of
// the filter's own work. False for a row whose text must be read (a real, a
// blob, text that is not plain UTF-8, pairs that are not one document);
// `pairs` holds the pairs' nodes while `out` is read.
bool envelope_document(flat_json::Document& out, flat_json::Document& pairs, const Layout& l,
                       const std::vector<Cell>& v) {
    using flat_json::Kind;
    // The document is reused from row to row, so it is emptied first; an earlier row may have
    // returned false halfway, with objects still open.
    out.clear();
    const auto boolean = [&](std::string_view name, std::size_t slot) {
        out.add(truth(v[slot]) ? Kind::True : Kind::False, name);
    };
    const std::size_t root = out.open(Kind::Object);
    if (!add_binding(out, "source", v, 0, 1, 2, true)) return false;
    boolean("target_available", 4);
    boolean("choice_known", 5);
    // Evaluation order matters: || runs left to right, so the nodes are added in envelope order,
    // and the first value that cannot be represented ends the attempt.
    if (!add_value(out, "aggregate_state", v[6]) ||
        !add_object(out, "aggregate", v, l.members.aggregate, l.aggregate_at(), truth(v[7])) ||
        !add_value(out, "pair_state", v[l.pair_at()]) ||
        !add_object(out, "actor", v, l.members.actor, l.actor_at(), truth(v[l.pair_at() + 1])) ||
        !add_value(out, "expected_pairs", v[l.expected_at()])) {
        return false;
    }
    const Cell& joined = v[l.expected_at() + 1];
    if (joined.type == SQLITE_TEXT) {
        // Inside the envelope the pairs sit one level down.
        if (!pairs.parse(joined.text, 1)) return false;
        out.graft(pairs, "pairs");
    } else if (!add_value(out, "pairs", joined)) {
        return false;
    }
    const std::size_t i = l.identity_at();
    if (truth(v[i])) {
        const std::size_t identity = out.open(Kind::Object, "identity_source");
        boolean("available", i + 1);
        if (!add_binding(out, "source", v, i + 2, i + 3, i + 4, truth(v[i + 1]))) return false;
        out.close(identity);
    } else {
        out.add(Kind::Null, "identity_source");
    }
    out.close(root);
    return true;
}

// The stage's joins and, per row, its envelope or its raw values as
// `_depth_v<slot>` columns.
std::string raw_sql(std::string_view source, const json& ready, std::string_view hand, bool identity,
                    const Layout& l, bool envelope) {
    // Readiness and names are checked before any text is assembled, because source and hand are
    // spliced into the statement and cannot be bound as parameters.
    const Readiness r = readiness_of(ready);
    if (!sql_name(source, false) || !sql_name(hand, true)) throw AnalyticsError(BAD_SOURCE);
    const std::string h(hand);
    const std::string research_format = std::to_string(stat_research_projection::FORMAT_VERSION);
    // Each slot starts as NULL, so a projection that is not joined still fills its places. The
    // number of columns depends on the member lists alone, which is what the readers check it
    // against.
    std::vector<std::string> values(l.size(), "NULL");
    const auto members = [&](std::string_view alias, const std::vector<const char*>& names, std::size_t at) {
        for (std::size_t i = 0; i < names.size(); ++i) values[at + i] = std::string(alias) + "." + names[i];
    };
    values[0] = "q.player";
    values[1] = "q.event_index";
    values[2] = "q.source_order";
    values[3] = "dh.digest";
    // IS 1 yields 0 or 1 even for NULL, where = would yield NULL, so the flag has one of two
    // definite values.
    values[4] = "q._range_target_available IS 1";
    values[5] = "q._range_choice_known IS 1";
    // Until a join below replaces them, both providers read as calculating, without a row and with
    // an empty pair list. Conditions on a projection that is not ready thus end as
    // projection_calculating instead of being taken for nonmatches.
    values[6] = values[l.pair_at()] = "'calculating'";
    values[7] = values[l.pair_at() + 1] = "0";
    values[l.expected_at() + 1] = "'[]'";
    values[l.identity_at()] = "0";
    // The digest from a narrow read index, not behind the wide row's texts.
    std::string joins = " LEFT JOIN hands dh INDEXED BY hands_row_identity ON dh.id=" + h;
    if (r.aggregate) {
        // Only a row bound to this exact hand version and these formats is
        // read; any other is still being recalculated.
        joins += " LEFT JOIN stack_depth_hands sh ON sh.hand_row_id=" + h +
                 " AND sh.source_digest=dh.digest AND sh.format_version=" +
                 std::to_string(stack_depth_projection::FORMAT_VERSION) + " AND sh.research_format=" +
                 research_format +
                 " LEFT JOIN stack_depth_decisions sd ON sh.state='known' AND sd.hand_row_id=sh.hand_row_id AND "
                 "sd.player=q.player AND sd.event_index=q.event_index";
        // No hand row under this digest and these formats means calculating. A hand row without a
        // decision row means unavailable; since sd joins on sh.state='known', that covers hands in
        // any other state as well as decisions that have no stored depth.
        values[6] =
            "CASE WHEN sh.hand_row_id IS NULL THEN 'calculating' WHEN sd.hand_row_id IS NOT NULL THEN 'known' ELSE "
            "'unavailable' END";
        values[7] = "sd.hand_row_id IS NOT NULL";
        members("sd", l.members.aggregate, l.aggregate_at());
    }
    if (r.pair) {
        // The hand must agree on digest, formats, contract hash and position version, and the
        // event on player, index, order and round. IS is used for order and round so that two
        // NULLs match; with = such an event would find no row and look unavailable.
        joins += " LEFT JOIN pair_depth_hands ph ON ph.hand_row_id=" + h +
                 " AND ph.source_digest=dh.digest AND ph.format_version=" +
                 std::to_string(pair_depth_projection::FORMAT_VERSION) + " AND ph.research_format=" + research_format +
                 " AND ph.contract_hash='" + analysis_depth_conditions::PAIR_CONTRACT_HASH +
                 "' AND ph.position_version=3 LEFT JOIN pair_depth_events pe ON ph.state='known' AND "
                 "pe.hand_row_id=ph.hand_row_id AND pe.player=q.player AND pe.event_index=q.event_index AND "
                 "pe.source_order IS q.source_order AND pe.round IS COALESCE(q.phase,q.betting_round)";
        // A hand still in state building counts as calculating although its row exists. Any other
        // hand row without a matching event is unavailable.
        values[l.pair_at()] =
            "CASE WHEN ph.hand_row_id IS NULL OR ph.state='building' THEN 'calculating' WHEN pe.hand_row_id IS NOT "
            "NULL THEN 'known' ELSE 'unavailable' END";
        values[l.pair_at() + 1] = "pe.hand_row_id IS NOT NULL";
        members("pe", l.members.actor, l.actor_at());
        // The actor is part of the roster but has no opponent row of its own, so 6 players give 5
        // expected pairs. measure_pair compares this with the number of rows joined.
        values[l.expected_at()] = "ph.roster_count-1";
        // The rows joined as text, read once as a whole list: in seat order
        // for the envelope, whose text others read; the filter's rows stay in
        // key order, as no decision or witness depends on the pairs' order
        // (each selector takes the one row that qualifies or refuses), and
        // sorting them cost a sorter per row.
        std::string opponents = "json_object(";
        for (std::size_t i = 0; i < l.members.opponent.size(); ++i) {
            opponents += std::string(i ? "," : "") + "'" + l.members.opponent[i] + "',po." + l.members.opponent[i];
        }
        // group_concat over no rows gives NULL, and joining NULL with the brackets would lose the
        // whole text; COALESCE makes it the empty list []. That list then fails the comparison
        // with expected_pairs if the roster has more than one player.
        values[l.expected_at() + 1] =
            "CASE WHEN pe.hand_row_id IS NULL THEN '[]' ELSE (SELECT '['||COALESCE(group_concat(o.v,','),'')||']' "
            "FROM (SELECT " + opponents + ") AS v FROM pair_depth_opponents po WHERE po.hand_row_id=pe.hand_row_id AND "
            "po.player=pe.player AND po.event_index=pe.event_index" + (envelope ? " ORDER BY po.opponent_seat" : "") +
            ") o) END";
    }
    if (identity) {
        // The faced player's event is looked up in the same hand. Being a LEFT JOIN it keeps the
        // row when nothing is found, so each input still yields an answer.
        joins += " LEFT JOIN decision_facts fd ON fd.hand_row_id=" + h +
                 " AND fd.player=q._depth_identity_player AND fd.event_index=q._depth_identity_event";
        const std::size_t i = l.identity_at();
        values[i] = "q._depth_identity_wanted IS 1";
        // The claim that an identity is available must be borne out by a found fact row. The
        // binding values below come from that row and not from the request, so the binding
        // describes an event that exists.
        values[i + 1] = "q._depth_identity_available IS 1 AND fd.hand_row_id IS NOT NULL";
        values[i + 2] = "fd.player";
        values[i + 3] = "fd.event_index";
        values[i + 4] = "fd.source_order";
    }
    // With the envelope the values are its parts; without it each is a
    // column of its own.
    std::string list;
    // The parentheses keep each expression whole when it is spliced into a larger one, for example
    // ph.roster_count-1 or a comparison followed by IS NOT NULL or THEN.
    for (std::size_t slot = 0; slot < values.size(); ++slot) {
        values[slot] = "(" + values[slot] + ")";
        if (!envelope) list += "," + values[slot] + " AS _depth_v" + std::to_string(slot);
    }
    if (envelope) list = "," + envelope_sql(l, values) + " AS _depth_envelope";
    return "SELECT q.*" + list + " FROM " + std::string(source) + " q" + joins;
}

// One stage `name` over `source`: with `envelope` every row gains
// `_depth_envelope`, else the raw columns stand in its place.
std::string stage_sql(std::string_view source, std::string_view name, const json& ready, std::string_view hand,
                      bool identity, bool kept, const Members& members, bool envelope = true) {
    if (!sql_name(name, false)) throw AnalyticsError(BAD_SOURCE);
    const Layout layout{members};
    // The text starts with a comma and so continues a WITH list that has already begun. LIMIT -1
    // sets no limit in SQLite, but the presence of a LIMIT clause keeps the planner from
    // flattening the stage into an outer query that joins or filters.
    return "," + std::string(name) + " AS " + std::string(kept ? core::materialized_hint() : "") + "(" +
           raw_sql(source, ready, hand, identity, layout, envelope) + " LIMIT -1)";
}

}  // namespace

// Describes the raw slots to a caller that fetches them itself: their number, the SQL that makes
// the envelope of them, and a path for each. Null items select the full member lists; otherwise
// the items must be those the stage was built for.
EnvelopeColumns envelope_columns(const json& items) {
    const Members members = items.is_null() ? Members{} : read_by(items);
    const Layout layout{members};
    // These eight names stand for slots 0 to 7, and a trailing question mark marks a presence
    // flag. The names are appended in slot order, so a new slot in Layout needs its name at the
    // same place.
    std::vector<std::string> names = {"source.player",    "source.event_index", "source.source_order",
                                      "source.canonical_digest", "target_available", "choice_known",
                                      "aggregate_state", "aggregate?"};
    for (const char* name : members.aggregate) names.push_back(std::string("aggregate.") + name);
    names.insert(names.end(), {"pair_state", "actor?"});
    for (const char* name : members.actor) names.push_back(std::string("actor.") + name);
    names.insert(names.end(), {"expected_pairs", "pairs", "identity_source?", "identity_source.available",
                               "identity_source.source.player", "identity_source.source.event_index",
                               "identity_source.source.source_order"});
    Slots columns;
    // The expression refers to the slots through the alias r, which the statement using it has to
    // give to the stage.
    for (std::size_t slot = 0; slot < layout.size(); ++slot) columns.push_back("r._depth_v" + std::to_string(slot));
    return {layout.size(), envelope_sql(layout, columns), std::move(names)};
}

std::string envelope_text(const json& items, const std::vector<core::SqlValue>& values) {
    const Members members = items.is_null() ? Members{} : read_by(items);
    const Layout layout{members};
    // Tells apart a full row of 35 values from a reduced one of 30, which would otherwise be read
    // with shifted slots.
    if (values.size() != layout.size()) throw core::ValueError("Depth envelope columns do not match their layout");
    std::vector<Cell> cells;
    // The cells borrow the texts of values, which outlives them; the loop variable is a reference
    // for that reason, since a copy would leave the views dangling.
    for (const core::SqlValue& value : values) cells.push_back(cell_of(value));
    std::string out;
    append_envelope(out, layout, cells);
    return out;
}

std::string context_sql(std::string_view source, std::string_view name, const json& ready, std::string_view hand,
                        bool identity) {
    // No conditions are known here, so the envelope carries the full member lists, and each
    // projection that ready allows is joined.
    return stage_sql(source, name, ready, hand, identity, true, Members{});
}

std::string tree_context_sql(std::string_view source, std::string_view name, const json& conditions,
                             const json& ready) {
    // The tree function admits only these conditions, so the envelope
    // carries only what their witnesses read: the whole pair rows made it
    // about three times longer, and writing and re-reading that text was
    // most of the stage.
    const json items = normalize(conditions.is_string() ? decode(conditions) : conditions, true);
    // Identity is off, so identity_source is null in these envelopes and a selector needing the
    // faced player would end in faced_identity_unavailable. A projection that no condition reads
    // is dropped by projections_read, which saves its joins.
    return stage_sql(source, name, projections_read(items, ready), "q.hand_row_id", false, true, read_by(items));
}

json normalize(const json& value, bool subject_only) {
    // An AnalyticsError passes through as it is, and its handler has to stand first in case the
    // type is a kind of ValueError. Other value errors are turned into AnalyticsError with the
    // same message, so callers have one type to handle.
    try {
        return event_depth_conditions::normalize(value, subject_only);
    } catch (const AnalyticsError&) {
        throw;
    } catch (const core::ValueError& error) {
        throw AnalyticsError(error.what());
    }
}

// Zero passes: a stack of 0 chips is a valid numerator. Divisors and seats exclude zero by a test
// of their own.
bool safe(const json& value) { return integer_in(value, 0, event_depth_conditions::MAX_SAFE); }

// A value that is not text is taken as already decoded. Text that does not parse becomes null;
// evaluate then answers target_unavailable for it instead of failing the whole query.
json decode(const json& value) {
    if (!value.is_string()) return value;
    try {
        return core::parse_strict_json(value.get_ref<const std::string&>());
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

// Exactly four members are required, with a non-empty player and a lower-case digest. Only the
// source order may be null, which is also the only value the SQL binding lets through as NULL.
bool bound_source(const json& value) {
    if (!exact_members(value, {"player", "event_index", "source_order", "canonical_digest"})) return false;
    const json& player = value["player"];
    const json& order = value["source_order"];
    return player.is_string() && !player.get_ref<const std::string&>().empty() && safe(value["event_index"]) &&
           (order.is_null() || safe(order)) && lower_hex64(value["canonical_digest"]);
}

}  // namespace

// Lets callers test for null instead of repeating the binding checks.
json source(const json& value) { return bound_source(value) ? value : json(); }

namespace {

// The resolution; without `describe` only its state, reason and row, as a
// decision needs them.
Resolution resolve_with(const json& item, const json& envelope, bool describe) {
    const json& binding = member(envelope, "source");
    const json& actor = member(envelope, "actor");
    const json& pairs = member(envelope, "pairs");
    const json& selector = item["counterparty"];
    // The order matters: valid_opponents indexes binding["player"], which is proved to exist by
    // bound_source just before it. At this point nothing is known about the counterparty, so both
    // descriptions stay null.
    if (!bound_source(binding) || !pairs.is_array() || !valid_opponents(pairs, actor, binding)) {
        return {nullptr, nullptr, "unavailable", "source_mismatch", nullptr};
    }
    std::vector<const json*> live;
    bool any_unavailable = false;
    for (const json& row : pairs) {
        if (row["opponent_state"] == "live") live.push_back(&row);
        if (row["opponent_state"] == "unavailable") any_unavailable = true;
    }
    json identity;
    if (describe) {
        // The count of live opponents is null when one opponent's state is unavailable, since that
        // one may be live too. The state begins as unavailable, so the refusals below need to note
        // a state just when it is something else.
        identity = {{"selector", selector},
                    {"state", "unavailable"},
                    {"live_opponents", any_unavailable ? json() : json(live.size())},
                    {"candidates", nullptr},
                    {"source", nullptr}};
    }
    const auto note = [&](const char* key, const json& value) {
        if (describe) identity[key] = value;
    };
    // The identity is copied when the lambda is called, so every note has to be made before give.
    // The row stays null, since a refusal has nothing to measure.
    const auto give = [&](std::string state, std::string reason, json counterparty = nullptr) {
        return Resolution{std::move(counterparty), identity, std::move(state), std::move(reason), nullptr};
    };
    const json* chosen = nullptr;
    const json& kind = selector["kind"];
    if (kind == "only_live") {
        // An opponent of unknown state could be a second live one, so even a single visible live
        // row proves nothing. With all states known, 0 or 2 live rows give not_applicable with
        // different reasons, and exactly 1 is chosen.
        if (any_unavailable) return give("unavailable", "counterparty_unavailable");
        note("candidates", live.size());
        if (live.size() != 1) {
            note("state", "not_applicable");
            return give("not_applicable", live.empty() ? "no_live_opponent" : "multiple_live_opponents");
        }
        chosen = live.front();
    } else if (kind == "position") {
        const json& label = selector["position"];
        // The actor is tested before the opponents: if the actor holds the named position, the
        // condition has no opponent to measure. If the actor's position is not known, the search
        // goes on.
        if (known(actor, "actor_position_state") && member(actor, "actor_position") == label) {
            note("state", "not_applicable");
            note("candidates", 1);
            return give("not_applicable", "counterparty_self",
                        describe ? actor_counterparty(binding, actor, label) : json());
        }
        std::vector<const json*> candidates;
        for (const json& row : pairs) {
            const bool position_known = known(row, "opponent_position_state");
            // A player who is enrolled but has no known position might hold the label, so the
            // search cannot be settled and refuses. One that is not enrolled is simply passed over
            // when its position is unknown.
            if (row["opponent_state"] != "not_enrolled" && !position_known) {
                return give("unavailable", "position_unavailable");
            }
            if (position_known && member(row, "opponent_position") == label) candidates.push_back(&row);
        }
        note("candidates", candidates.size());
        // Two rows with the same label are contradictory data and therefore unavailable, while no
        // row at all is a definite not_applicable.
        if (candidates.size() > 1) return give("unavailable", "position_ambiguous");
        if (candidates.empty()) {
            note("state", "not_applicable");
            return give("not_applicable", "counterparty_absent");
        }
        chosen = candidates.front();
    } else {
        const json& faced = member(envelope, "identity_source");
        const json& bound = member(faced, "source");
        // The faced event must come from the same hand version: a differing digest means its
        // player and event index may no longer describe this hand.
        if (member(faced, "available") != true || !bound_source(bound) ||
            bound["canonical_digest"] != binding["canonical_digest"]) {
            return give("unavailable", "faced_identity_unavailable");
        }
        note("source", bound);
        note("candidates", 1);
        if (bound["player"] == binding["player"]) {
            note("state", "not_applicable");
            return give("not_applicable", "counterparty_self",
                        describe ? actor_counterparty(binding, actor, nullptr) : json());
        }
        const auto named = std::count_if(pairs.begin(), pairs.end(),
                                         [&](const json& row) { return row["opponent"] == bound["player"]; });
        // valid_opponents has refused repeated names, so the count is 0 or 1. A faced player who
        // is missing from the opponents means the sources disagree; this test also makes the
        // dereference of find_if below valid.
        if (named != 1) return give("unavailable", "source_mismatch");
        chosen = &*std::find_if(pairs.begin(), pairs.end(),
                                [&](const json& row) { return row["opponent"] == bound["player"]; });
    }
    // The identity state says that the selector found a player. The answer itself may still be a
    // refusal, as for a folded player named by position.
    note("state", "known");
    const json& row = *chosen;
    json counterparty;
    if (describe) {
        const bool position = known(row, "opponent_position_state");
        counterparty = {{"player", row["opponent"]},
                        {"seat", row["opponent_seat"]},
                        {"position", position ? member(row, "opponent_position") : json()},
                        {"position_version", position ? json(3) : json()},
                        {"opponent_state", row["opponent_state"]}};
    }
    // Matters for the position and faced-action selectors, as only_live has chosen a live row
    // already. The counterparty is handed on with the refusal, so a witness can show who folded.
    const json& state = row["opponent_state"];
    if (state == "unavailable") return give("unavailable", "counterparty_unavailable", counterparty);
    if (state == "folded") return give("not_applicable", "counterparty_folded", counterparty);
    if (state == "not_enrolled") return give("not_applicable", "counterparty_not_enrolled", counterparty);
    return {counterparty, identity, "known", "", row};
}

}  // namespace

Resolution resolve(const json& item, const json& envelope) { return resolve_with(item, envelope, true); }

namespace {

// What one condition measures in one envelope and, with `describe`, the
// binding it names and its counterparty.
Answer answer_of(const json& item, const json& envelope, json& binding, bool describe) {
    // The gate before both measurements: target, binding, choice, then projection state. An
    // envelope that is not an object, such as the null of an undecodable text, stops at the first
    // step as target_unavailable.
    const bool pair = item.contains("counterparty");
    if (!envelope.is_object() || envelope.value("target_available", json()) != true) {
        return refuse("unavailable", "target_unavailable");
    }
    const json& bound = member(envelope, "source");
    if (!bound_source(bound)) return refuse("unavailable", "source_mismatch");
    // Set as soon as the binding is proved, so the later refusals still name the event they are
    // about, while the two earlier ones leave it null.
    if (describe) binding = bound;
    if (envelope.value("choice_known", json()) != true) return refuse("unavailable", "choice_unavailable");
    const json& provider = member(envelope, pair ? "pair_state" : "aggregate_state");
    // Kept apart from unavailable because the value may still come; coverage_state relies on this
    // word to tell pending rows from lost ones.
    if (provider == "calculating") return refuse("calculating", "projection_calculating");
    if (provider != "known") return refuse("unavailable", "projection_unavailable");
    return pair ? measure_pair(item, envelope, describe) : measure_aggregate(item, envelope);
}

}  // namespace

json evaluate(const json& item, const json& envelope) {
    json binding;
    const Answer answer = answer_of(item, envelope, binding, true);
    return witness(item, binding, answer);
}

// The light form of evaluate: the same gate and measurement without building identity and
// counterparty. The knowledge is kept beside the state because membership alone does not show why
// a value is missing.
Decision decide(const json& item, const json& envelope) {
    json binding;
    const Answer answer = answer_of(item, envelope, binding, false);
    const json& knowledge = answer.scalar["state"];
    return {std::string(event_depth_conditions::membership(item, knowledge, answer.scalar["numerator"],
                                                           answer.scalar["denominator"])),
            knowledge.get<std::string>()};
}

// Accepts conditions and envelope as JSON text or as values. The envelope is decoded once and
// shared by the conditions, whose witnesses come out in the normalized order.
json tree_witnesses(const json& conditions, const json& envelope) {
    const json items = normalize(conditions.is_string() ? decode(conditions) : conditions, true);
    const json decoded = decode(envelope);
    json out = json::array();
    for (const json& item : items) out.push_back(evaluate(item, decoded));
    return out;
}

// Reports the combined state without the calculating distinction; tree_coverage_state makes that
// one.
std::string tree_state(const json& conditions, const json& envelope) {
    return event_depth_conditions::combined(tree_witnesses(conditions, envelope));
}

std::string coverage_state(const std::vector<Decision>& decisions) {
    std::vector<std::string> states;
    for (const Decision& decision : decisions) states.push_back(decision.state);
    const std::string state = event_depth_conditions::combined_states(states);
    if (state != "unavailable") return state;
    // Relabels a combined unavailable as calculating if every unavailable part is still pending. A
    // match beside one pending part becomes calculating; add a part that is unavailable for
    // another reason and the result stays unavailable, since waiting would not settle it.
    const bool pending = std::all_of(decisions.begin(), decisions.end(), [](const Decision& decision) {
        return decision.state != "unavailable" || decision.knowledge == "calculating";
    });
    return pending ? "calculating" : state;
}

std::string coverage_state(const json& witnesses) {
    if (!witnesses.is_array()) throw core::ValueError(BAD_STATES);
    std::vector<Decision> decisions;
    for (const json& witness : witnesses) {
        // A missing or non-text member becomes an empty string. An empty knowledge is not
        // calculating, so such a witness cannot make the result look pending.
        const json& state = witness.is_object() ? witness.value("state", json()) : json();
        const json& knowledge = witness.is_object() ? witness.value("knowledge", json()) : json();
        decisions.push_back({state.is_string() ? state.get<std::string>() : "",
                             knowledge.is_string() ? knowledge.get<std::string>() : ""});
    }
    return coverage_state(decisions);
}

std::string tree_coverage_state(const json& conditions, const json& envelope) {
    return coverage_state(tree_witnesses(conditions, envelope));
}

json coverage(int64_t stage, const json& conditions, const json& states) {
    if (!states.is_array()) throw core::ValueError(BAD_STATES);
    // The four counts matching, nonmatching, not_applicable and unavailable add up to the input,
    // and calculating is a part of unavailable. For 10 anchors this can be 4, 3, 1 and 2, with 1
    // of the last 2 calculating.
    int64_t calculating = 0, matching = 0, nonmatching = 0, not_applicable = 0, unavailable = 0;
    for (const json& state : states) {
        if (state == "calculating") {
            ++calculating;
            ++unavailable;
        } else if (state == "match") {
            ++matching;
        } else if (state == "nonmatch") {
            ++nonmatching;
        } else if (state == "not_applicable") {
            ++not_applicable;
        } else if (state == "unavailable") {
            ++unavailable;
        } else {
            throw core::ValueError(BAD_STATES);
        }
    }
    return {{"stage_index", stage},
            {"condition_hash", event_depth_conditions::canonical_hash(conditions)},
            {"unit", "root_anchors"},
            {"input_root_anchors", states.size()},
            {"calculating_root_anchors", calculating},
            {"matching_root_anchors", matching},
            {"nonmatching_root_anchors", nonmatching},
            {"not_applicable_root_anchors", not_applicable},
            {"unavailable_root_anchors", unavailable}};
}

// The typed road's helpers; named, so a unity batch keeps them apart.
namespace typed_road {

using flat_json::Kind;
using flat_json::Node;
using flat_json::is_text;

// One condition as the typed road reads it.
struct DepthReading {
    // Points into the items that EnvelopeReader::State owns, so those must not be changed or moved
    // once the readings exist.
    const json* item = nullptr;
    bool pair = false;
    bool actor = false;  // an aggregate field on the actor's own stack
    bool bb = false;     // divided by the big blind, else by the pot
    std::string column;  // the pair row's numerator
    std::string column_state;
    std::string selector;  // "only_live", "position" or "faced_action"
    std::string label;     // the position a position selector names
};

// The flat form of safe. A node marked wide is refused before its integer is looked at, and a null
// pointer from a failed find counts as not an integer.
bool flat_safe(const Node* node) {
    return node != nullptr && node->kind == Kind::Integer && !node->wide && node->integer >= 0 &&
           node->integer <= event_depth_conditions::MAX_SAFE;
}

bool flat_divisor(const Node* node) { return flat_safe(node) && node->integer != 0; }

bool flat_hex64(const Node* node) {
    if (node == nullptr || node->kind != Kind::String || node->text.size() != 64) return false;
    return std::all_of(node->text.begin(), node->text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The text of a string node; empty views never name a player here.
std::string_view flat_text(const Node* node) {
    return node != nullptr && node->kind == Kind::String ? node->text : std::string_view();
}

// The views refer to string literals, so an answer can be copied and kept without owning text. The
// two numbers are meaningful with state known and stay 0 otherwise.
struct DepthAnswer {
    std::string_view state;
    std::string_view reason;
    int64_t numerator = 0;
    int64_t denominator = 0;
};

DepthAnswer depth_refuse(std::string_view state, std::string_view reason) { return {state, reason}; }

// Repeats answer_of, the two measurements and resolve_with over flat nodes, in the same order and
// with the same reasons but without descriptions. A rule changed on one road must be changed on
// the other, or a lineage could be kept by one decision and carry a witness that says otherwise.
class FlatEnvelope {
public:
    explicit FlatEnvelope(const flat_json::Document& document) : d_(document) {}

    bool bound_source(const Node* value) const {
        // Four members in number and four names found together prove that nothing else is in the
        // object, so no extra member slips through.
        if (value == nullptr || value->kind != Kind::Object || value->count != 4) return false;
        const Node* player = d_.find(value, "player");
        const Node* event = d_.find(value, "event_index");
        const Node* order = d_.find(value, "source_order");
        const Node* digest = d_.find(value, "canonical_digest");
        return player != nullptr && event != nullptr && order != nullptr && digest != nullptr &&
               player->kind == Kind::String && !player->text.empty() && flat_safe(event) &&
               (order->kind == Kind::Null || flat_safe(order)) && flat_hex64(digest);
    }

    bool known(const Node* row, std::string_view state_key) const { return is_text(d_.find(row, state_key), "known"); }

    DepthAnswer answer(const DepthReading& r) const {
        const Node* envelope = d_.root();
        if (envelope == nullptr || envelope->kind != Kind::Object ||
            !kind_is(d_.find(envelope, "target_available"), Kind::True)) {
            return depth_refuse("unavailable", "target_unavailable");
        }
        if (!bound_source(d_.find(envelope, "source"))) return depth_refuse("unavailable", "source_mismatch");
        if (!kind_is(d_.find(envelope, "choice_known"), Kind::True)) {
            return depth_refuse("unavailable", "choice_unavailable");
        }
        const Node* provider = d_.find(envelope, r.pair ? "pair_state" : "aggregate_state");
        if (is_text(provider, "calculating")) return depth_refuse("calculating", "projection_calculating");
        if (!is_text(provider, "known")) return depth_refuse("unavailable", "projection_unavailable");
        return r.pair ? pair(r, envelope) : aggregate(r, envelope);
    }

private:
    // Accepts the null pointer of a failed find, which lets callers test a member's kind without
    // looking for its presence first.
    static bool kind_is(const Node* node, Kind kind) { return node != nullptr && node->kind == kind; }

    DepthAnswer aggregate(const DepthReading& r, const Node* envelope) const {
        const Node* row = d_.find(envelope, "aggregate");
        if (!kind_is(row, Kind::Object)) return depth_refuse("unavailable", "source_mismatch");
        const Node* state = d_.find(row, r.actor ? "actor_state" : "effective_state");
        if (is_text(state, "not_applicable")) return depth_refuse("not_applicable", "no_live_opponent");
        if (!is_text(state, "known")) return depth_refuse("unavailable", "scalar_unavailable");
        const Node* divisor = d_.find(row, r.bb ? "big_blind" : "pot_before");
        if (!flat_divisor(divisor)) return depth_refuse("unavailable", "denominator_unavailable");
        const Node* numerator = d_.find(row, r.actor ? "actor_stack" : "effective_stack");
        if (!flat_safe(numerator)) return depth_refuse("unavailable", "scalar_unavailable");
        return {"known", "", numerator->integer, divisor->integer};
    }

    DepthAnswer pair(const DepthReading& r, const Node* envelope) const {
        const Node* pairs = d_.find(envelope, "pairs");
        const Node* expected = d_.find(envelope, "expected_pairs");
        const Node* actor = d_.find(envelope, "actor");
        if (!kind_is(pairs, Kind::Array) || !flat_safe(expected) ||
            static_cast<int64_t>(pairs->count) != expected->integer || !kind_is(actor, Kind::Object)) {
            return depth_refuse("unavailable", "source_mismatch");
        }
        // Filled by resolve through its reference parameter. It may stay null or hold a refused
        // row, so it is used only after the state has proved to be known.
        const Node* row = nullptr;
        const DepthAnswer resolved = resolve(r, envelope, actor, pairs, row);
        if (resolved.state != "known") return resolved;
        if (!known(row, r.column_state)) return depth_refuse("unavailable", "scalar_unavailable");
        const Node* divisor = d_.find(actor, r.bb ? "big_blind" : "pot_before");
        if (!known(actor, r.bb ? "big_blind_state" : "pot_before_state") || !flat_divisor(divisor)) {
            return depth_refuse("unavailable", "denominator_unavailable");
        }
        const Node* numerator = d_.find(row, r.column);
        if (!flat_safe(numerator)) return depth_refuse("unavailable", "scalar_unavailable");
        return {"known", "", numerator->integer, divisor->integer};
    }

    bool valid_opponents(const Node* pairs, const Node* actor, std::string_view player) const {
        const Node* actor_seat = d_.find(actor, "actor_seat");
        // Seats must be non-zero integers, and flat_divisor happens to test just that.
        if (!flat_divisor(actor_seat)) return false;
        const Node* row = d_.first(pairs);
        for (uint32_t i = 0; i < pairs->count; ++i, row = d_.next(row)) {
            const std::string_view name = flat_text(d_.find(row, "opponent"));
            const Node* seat = d_.find(row, "opponent_seat");
            const Node* state = d_.find(row, "opponent_state");
            if (name.empty() || !flat_divisor(seat) ||
                !(is_text(state, "live") || is_text(state, "folded") || is_text(state, "not_enrolled") ||
                  is_text(state, "unavailable"))) {
                return false;
            }
            if (name == player || seat->integer == actor_seat->integer) return false;
            // A handful of rows: earlier ones are scanned for repeats.
            const Node* other = d_.first(pairs);
            // Looks at earlier rows only, which have passed the checks above; that is why the seat
            // node of other can be dereferenced without a null test. Row 3 is compared with rows 0
            // to 2, so each pair is compared once.
            for (uint32_t j = 0; j < i; ++j, other = d_.next(other)) {
                if (flat_text(d_.find(other, "opponent")) == name ||
                    d_.find(other, "opponent_seat")->integer == seat->integer) {
                    return false;
                }
            }
        }
        return true;
    }

    DepthAnswer resolve(const DepthReading& r, const Node* envelope, const Node* actor, const Node* pairs,
                  const Node*& chosen) const {
        const Node* binding = d_.find(envelope, "source");
        if (!bound_source(binding)) return depth_refuse("unavailable", "source_mismatch");
        const std::string_view player = flat_text(d_.find(binding, "player"));
        if (!valid_opponents(pairs, actor, player)) return depth_refuse("unavailable", "source_mismatch");
        const auto state_of = [&](const Node* row) { return flat_text(d_.find(row, "opponent_state")); };
        if (r.selector == "only_live") {
            const Node* live = nullptr;
            std::size_t lives = 0;
            const Node* row = d_.first(pairs);
            for (uint32_t i = 0; i < pairs->count; ++i, row = d_.next(row)) {
                // Returning at the first unavailable opponent gives the same result as the tree
                // road, which collects the flag over the rows before it looks at the live count.
                if (state_of(row) == "unavailable") return depth_refuse("unavailable", "counterparty_unavailable");
                // The counter rises for live rows alone, because && skips it otherwise, and its
                // value before the increment makes the first live row the one kept.
                if (state_of(row) == "live" && lives++ == 0) live = row;
            }
            if (lives != 1) {
                return depth_refuse("not_applicable", lives == 0 ? "no_live_opponent" : "multiple_live_opponents");
            }
            chosen = live;
        } else if (r.selector == "position") {
            if (known(actor, "actor_position_state") && is_text(d_.find(actor, "actor_position"), r.label)) {
                return depth_refuse("not_applicable", "counterparty_self");
            }
            std::size_t candidates = 0;
            const Node* row = d_.first(pairs);
            for (uint32_t i = 0; i < pairs->count; ++i, row = d_.next(row)) {
                const bool position_known = known(row, "opponent_position_state");
                // The refusal comes as soon as such a row is met, even if a matching row was seen
                // before it: the unknown position could be a second holder of the label.
                if (state_of(row) != "not_enrolled" && !position_known) {
                    return depth_refuse("unavailable", "position_unavailable");
                }
                if (position_known && is_text(d_.find(row, "opponent_position"), r.label) && candidates++ == 0) {
                    chosen = row;
                }
            }
            if (candidates > 1) return depth_refuse("unavailable", "position_ambiguous");
            if (candidates == 0) return depth_refuse("not_applicable", "counterparty_absent");
        } else {
            const Node* faced = d_.find(envelope, "identity_source");
            const Node* bound = d_.find(faced, "source");
            // Both digests have passed the hex test by the time they are compared, so two empty
            // views cannot count as equal.
            if (!kind_is(d_.find(faced, "available"), Kind::True) || !bound_source(bound) ||
                flat_text(d_.find(bound, "canonical_digest")) != flat_text(d_.find(binding, "canonical_digest"))) {
                return depth_refuse("unavailable", "faced_identity_unavailable");
            }
            const std::string_view named = flat_text(d_.find(bound, "player"));
            if (named == player) return depth_refuse("not_applicable", "counterparty_self");
            std::size_t count = 0;
            const Node* row = d_.first(pairs);
            for (uint32_t i = 0; i < pairs->count; ++i, row = d_.next(row)) {
                if (flat_text(d_.find(row, "opponent")) == named && count++ == 0) chosen = row;
            }
            if (count != 1) return depth_refuse("unavailable", "source_mismatch");
        }
        // Each branch above returns unless it found exactly one row, so chosen is set here.
        const std::string_view state = state_of(chosen);
        if (state == "unavailable") return depth_refuse("unavailable", "counterparty_unavailable");
        if (state == "folded") return depth_refuse("not_applicable", "counterparty_folded");
        if (state == "not_enrolled") return depth_refuse("not_applicable", "counterparty_not_enrolled");
        return {"known", ""};
    }

    const flat_json::Document& d_;
};

}  // namespace typed_road

using typed_road::DepthAnswer;
using typed_road::DepthReading;
using typed_road::FlatEnvelope;

// Held through a pointer, so moving the reader does not move the items that the readings point
// into. The two documents and the decisions are kept between rows to reuse their storage.
struct EnvelopeReader::State {
    json items;
    std::vector<DepthReading> readings;
    flat_json::Document document;
    flat_json::Document pairs;
    std::vector<Decision> decisions;
};

// Translates the conditions once, so that a row needs no look into their JSON except for
// membership. The items must already be normalized: field and selector members are read without
// checks.
EnvelopeReader::EnvelopeReader(const json& items) : state_(std::make_unique<State>()) {
    state_->items = items;
    for (const json& item : state_->items) {
        DepthReading r;
        // Points at the element in state_->items and not at the parameter, which may be gone after
        // the constructor returns.
        r.item = &item;
        r.pair = item.contains("counterparty");
        const auto& field = item["field"].get_ref<const std::string&>();
        r.actor = starts_with(field, "actor_");
        r.bb = ends_with(field, "_bb");
        if (r.pair) {
            r.column = starts_with(field, "opponent_")       ? "opponent_stack"
                       : starts_with(field, "pair_remaining_") ? "simple_min_remaining"
                                                               : "call_inclusive_pair_cap";
            r.column_state = r.column + "_state";
            const json& selector = item["counterparty"];
            r.selector = selector["kind"].get<std::string>();
            // The other selectors have no position member; their label stays empty and is not
            // read.
            if (r.selector == "position") r.label = selector["position"].get<std::string>();
        }
        state_->readings.push_back(std::move(r));
    }
    // One place per condition, overwritten by each decide; a caller that needs a row's decisions
    // longer has to copy them.
    state_->decisions.resize(state_->readings.size());
}

// Defined here because unique_ptr needs the complete State to destroy it.
EnvelopeReader::~EnvelopeReader() = default;

const std::vector<Decision>& EnvelopeReader::decide(const std::string* text) {
    State& s = *state_;
    // Text that is not one strict document reads as no envelope at all.
    if (text == nullptr || !s.document.parse(*text)) s.document.parse("null");
    return decide(s.document);
}

// A null result means that these values cannot be taken as a document, for example because of a
// real number; the row must then be decided from the text that envelope_text makes. layout_items
// describes the slots and may cover more than this reader's own conditions.
const std::vector<Decision>* EnvelopeReader::decide(const json& layout_items, const std::vector<core::SqlValue>& values) {
    const Members members = layout_items.is_null() ? Members{} : read_by(layout_items);
    const Layout layout{members};
    if (values.size() != layout.size()) throw core::ValueError("Depth envelope columns do not match their layout");
    std::vector<Cell> cells;
    for (const core::SqlValue& value : values) cells.push_back(cell_of(value));
    State& s = *state_;
    if (!envelope_document(s.document, s.pairs, layout, cells)) return nullptr;
    return &decide(s.document);
}

const std::vector<Decision>& EnvelopeReader::decide(const flat_json::Document& document) {
    State& s = *state_;
    const FlatEnvelope envelope(document);
    for (std::size_t n = 0; n < s.readings.size(); ++n) {
        const DepthAnswer typed = envelope.answer(s.readings[n]);
        Decision& out = s.decisions[n];
        // Assigning into the existing string reuses its storage. This is the place where
        // calculating survives, which coverage_state needs.
        out.knowledge.assign(typed.state);
        // Shared knowledge values: a row allocates no JSON text here.
        static const json KNOWN("known"), NOT_APPLICABLE("not_applicable"), UNAVAILABLE("unavailable");
        // A calculating answer is given to membership as unavailable; the distinction is carried
        // by out.knowledge alone.
        const json& knowledge = typed.state == "known"            ? KNOWN
                                : typed.state == "not_applicable" ? NOT_APPLICABLE
                                                                  : UNAVAILABLE;
        out.state.assign(event_depth_conditions::membership(*s.readings[n].item, knowledge, json(typed.numerator),
                                                            json(typed.denominator)));
    }
    return s.decisions;
}

Filtered filter_lineages(core::Connection& db, const std::function<void()>& check, const json& view,
                         const json& lineages, const json& conditions, int64_t stage, bool witnesses,
                         const json& inspection) {
    Filtered out;
    // Without conditions the lineages pass through unchanged, no statement is run and the receipt
    // keeps its default.
    if (!conditions.is_array() || conditions.empty()) {
        out.lineages = lineages;
        return out;
    }
    const json items = normalize(conditions);
    // Conditions on one target (and one faced counterparty) read one
    // envelope: one row per lineage and distinct key.
    std::vector<json> keyed;
    std::vector<std::size_t> key_of;
    for (const json& item : items) {
        const json& counterparty = member(item, "counterparty");
        // Take three conditions on one target: an aggregate one, one with only_live and one with
        // faced_action. The first two share the key [target, null] and the third has its own, so
        // key_of is 0, 0, 1 and each lineage reads two rows instead of three.
        const json key = {item["target"], member(counterparty, "kind") == "faced_action" ? counterparty : json()};
        const auto found = std::find(keyed.begin(), keyed.end(), key);
        key_of.push_back(static_cast<std::size_t>(found - keyed.begin()));
        if (found == keyed.end()) keyed.push_back(key);
    }
    std::string keys;
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        const auto t = analysis_size_ranges::target_event({{"target", keyed[k][0]}}, "a");
        // The four identity columns are wanted, player, event and available, in the order of the
        // depth_keys column list. For keys without a faced counterparty the leading 0 makes
        // identity_source null.
        std::string identity = "0,NULL,NULL,0";
        if (!keyed[k][1].is_null()) {
            const auto c = analysis_size_ranges::target_event({{"target", keyed[k][1]}}, "a");
            identity = "1," + c.player + "," + c.event + "," + c.available;
        }
        // One SELECT per key over depth_proved, so that each lineage gives one row for each key.
        // The constant k comes back as _depth_key and tells where the row belongs.
        keys += std::string(k ? " UNION ALL " : "") + "SELECT a.hand_row_id AS _depth_hand_id,a._depth_input_index AS " +
                "_depth_index," + std::to_string(k) + " AS _depth_key," + t.event + " AS _depth_target_event," +
                t.player + " AS _depth_target_player," + t.available +
                " AS _range_target_available,a._depth_choice_known AS _range_choice_known," + identity +
                " FROM depth_proved a";
    }
    const json read = projections_read(items, member(view, "_depth_ready"));
    const Members members = read_by(items);
    const Layout layout{members};
    std::string raw;
    for (std::size_t slot = 0; slot < layout.size(); ++slot) raw += ",_depth_v" + std::to_string(slot);
    const std::string materialized(core::materialized_hint());
    // The stages follow one another: inputs from the bound seed, their proofs, one row per key,
    // the matching fact, then the depth values. substr(1) removes the comma with which the first
    // fragment starts, as nothing precedes it after WITH. The LEFT JOIN to decision_facts keeps a
    // row whose target event is absent, which later reads as unavailable instead of vanishing.
    const std::string sql =
        "WITH " +
        navigation_lineages::target_inputs_sql("depth_seed", "?1", "depth_inputs", "_depth_input_index").substr(1) +
        navigation_lineages::proved_sql(view, "depth_inputs", "depth_proved", "_depth_input_index",
                                        "_depth_choice_known", navigation_lineages::verdicts(db)) +
        ",depth_keys(_depth_hand_id,_depth_index,_depth_key,_depth_target_event,_depth_target_player,"
        "_range_target_available,_range_choice_known,_depth_identity_wanted,_depth_identity_player,"
        "_depth_identity_event,_depth_identity_available) AS " + materialized + "(" + keys +
        " LIMIT -1),depth_events AS (SELECT k.*,d.player,d.event_index,d.source_order,d.phase,d.betting_round FROM "
        "depth_keys k LEFT JOIN decision_facts d ON d.hand_row_id=k._depth_hand_id AND d.player=k._depth_target_player "
        "AND d.event_index=k._depth_target_event)" +
        stage_sql("depth_events", "depth_contexts", read, "q._depth_hand_id", true, false, members, false) +
        " SELECT _depth_index,_depth_key" + raw + " FROM depth_contexts";

    // Each row's envelope text is made here from its raw columns: the same
    // text as the stage's json_object, without a JSON function per row. It
    // is decided at once and kept only when witnesses are asked for.
    auto statement = navigation_lineages::stage_statement(db, check, sql, navigation_lineages::target_fields(lineages),
                                                          navigation_lineages::walk_proofs(view));
    navigation_lineages::Places places(lineages.size(), keyed.size(), LOST);
    EnvelopeReader reader(items);
    // Indexed by lineage and condition, while texts is indexed by lineage and key, because
    // conditions with the same key share an envelope. Without witnesses no text is stored at all.
    std::vector<Decision> decided(lineages.size() * items.size());
    std::vector<std::string> texts(witnesses ? places.size() : 0);
    std::vector<Cell> values(layout.size());
    std::string text;
    flat_json::Document document, pairs;
    while (statement.step()) {
        if (check) check();
        const std::size_t at = places.place(statement.column_value(0), statement.column_value(1));
        // Columns 0 and 1 are the lineage index and the key, so slot c stands in column c + 2. The
        // texts are borrowed from SQLite and must be used before the next step.
        for (std::size_t c = 0; c < values.size(); ++c) values[c] = cell_of(statement.handle(), static_cast<int>(c) + 2);
        // Most rows are decided from a document built of their values; the
        // text is made only for witnesses and for rows it must decide.
        const bool built = envelope_document(document, pairs, layout, values);
        if (witnesses || !built) {
            text.clear();
            append_envelope(text, layout, values);
        }
        // Both calls decide all conditions against this one envelope, including those that belong
        // to another key; the loop below picks out the ones that do belong.
        const std::vector<Decision>& row = built ? reader.decide(document) : reader.decide(&text);
        // The place counts keys within lineages: with 2 keys, place 7 is lineage 3 and key 1. The
        // remainder is used below to choose the conditions whose target this row describes.
        const std::size_t lineage = at / keyed.size();
        for (std::size_t n = 0; n < items.size(); ++n) {
            if (key_of[n] == at % keyed.size()) decided[lineage * items.size() + n] = row[n];
        }
        if (witnesses) texts[at] = text;
    }
    // Called once the rows are exhausted and before any decision is used, so that a lineage
    // without its rows is not judged by default-made decisions.
    places.complete();
    // An inspection may ask for another partition than match, for example the lineages that did
    // not match.
    const std::string wanted = inspection.is_object() ? inspection.value("state", std::string("match")) : "match";
    // A JSON tree is built only for survivors that carry whole witnesses.
    std::vector<std::optional<json>> decoded(texts.size());
    // Decodes a text on first use and keeps the tree, so conditions sharing a key parse it once.
    // It may be called only when witnesses are wanted, since texts and decoded are empty
    // otherwise.
    const auto envelope_of = [&](std::size_t lineage, std::size_t n) -> const json& {
        const std::size_t at = lineage * keyed.size() + key_of[n];
        if (!decoded[at]) decoded[at] = decode(json(texts[at]));
        return *decoded[at];
    };
    json states = json::array();
    std::vector<Decision> decisions(items.size());
    std::vector<std::string> partition(items.size());
    for (std::size_t i = 0; i < lineages.size(); ++i) {
        for (std::size_t n = 0; n < items.size(); ++n) {
            decisions[n] = decided[i * items.size() + n];
            partition[n] = decisions[n].state;
        }
        // Recorded for every lineage before the filter below, so the receipt counts the dropped
        // ones as well. The filter compares the plain combined state and not this relabelled one.
        states.push_back(coverage_state(decisions));
        if (event_depth_conditions::combined_states(partition) != wanted) continue;
        if (!witnesses) {
            out.lineages.push_back(lineages[i]);
            continue;
        }
        json measurements = json::array();
        // Survivors are measured again on the tree road, because a witness also needs the source,
        // counterparty and identity that the flat decision does not build.
        for (std::size_t n = 0; n < items.size(); ++n) measurements.push_back(evaluate(items[n], envelope_of(i, n)));
        out.lineages.push_back(
            navigation_lineages::with_witnesses(lineages[i], "depth_witnesses", stage, std::move(measurements)));
    }
    out.receipt = coverage(stage, items, states);
    return out;
}

void register_tree(core::Connection& db, const json& conditions) {
    // Shared pointers are used throughout because the registered functions keep copies of the
    // lambdas after this function has returned.
    auto admitted = std::make_shared<std::set<std::string>>();
    for (const json& item : normalize(conditions, true)) {
        admitted->insert(event_depth_conditions::canonical_hash(item));
    }
    // Readers of the lists by their text, for the life of this registration.
    auto cache = std::make_shared<std::unordered_map<std::string, std::unique_ptr<EnvelopeReader>>>();
    // Rows of one statement mostly carry the same list: the last one is
    // compared before the cache hashes the text again.
    auto last = std::make_shared<std::pair<std::string, EnvelopeReader*>>();
    const auto reader_of = [admitted, cache, last](const core::SqlValue& value) -> EnvelopeReader& {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) throw AnalyticsError(NOT_ADMITTED);
        // The pointer test comes first, so an empty first argument is not taken for the list
        // remembered before any call was made.
        if (last->second != nullptr && last->first == *text) return *last->second;
        auto hit = cache->find(*text);
        if (hit == cache->end()) {
            json items = normalize(decode(*text), true);
            // Every condition of the list must be among the admitted ones; a part of them is
            // enough, in any order. A refused list throws before it is cached, so it is examined
            // and refused again on the next call.
            for (const json& item : items) {
                if (admitted->count(event_depth_conditions::canonical_hash(item)) == 0) {
                    throw AnalyticsError(NOT_ADMITTED);
                }
            }
            // The map owns readers through pointers, so their addresses hold when it grows; last
            // depends on that. The readers reuse their buffers, which means that a result must be
            // read before the next call with the same list.
            hit = cache->emplace(*text, std::make_unique<EnvelopeReader>(items)).first;
        }
        *last = {*text, hit->second.get()};
        return *hit->second;
    };
    const auto decisions = [reader_of](const std::vector<core::SqlValue>& args) -> const std::vector<Decision>& {
        // An envelope argument that is not text gives a null pointer here, which the reader treats
        // as no envelope: each condition then ends as target_unavailable.
        return reader_of(args[0]).decide(std::get_if<std::string>(&args[1]));
    };
    auto states = std::make_shared<std::vector<std::string>>();
    db.create_function(TREE_FUNCTION, 2, [decisions, states](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const std::vector<Decision>& decided = decisions(args);
        // The vector is shared between calls to spare an allocation per row, and it is resized
        // each time because lists with different numbers of conditions may alternate.
        states->resize(decided.size());
        for (std::size_t n = 0; n < decided.size(); ++n) (*states)[n] = decided[n].state;
        return event_depth_conditions::combined_states(*states);
    });
    db.create_function(TREE_COVERAGE_FUNCTION, 2,
                       [decisions](const std::vector<core::SqlValue>& args) -> core::SqlValue {
                           // Uses the same reader and cached list as the state function, but keeps
                           // calculating apart from unavailable, so both functions can be applied
                           // to one row without translating the list twice.
                           return coverage_state(decisions(args));
                       });
}

}  // namespace qm::depth_witness
