// Pair depth publication: the producer binds the core's envelope to what it
// was computed from; the writers publish it only while the stored hand, its
// research parent, its typed fact rows and its roster still match.

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::pair_depth_projection {

namespace {

using json = nlohmann::json;
using core::SqlValue;
using core::ValueError;
using pair_depth_core::PairRow;
using Row = std::vector<SqlValue>;

constexpr int64_t MAX_SAFE = pair_depth_core::MAX_SAFE;
// The decision and roster limits equal the upper bounds in the CHECKs of pair_depth_hands, so
// raising one here needs the DDL changed as well.
constexpr size_t MAX_PARTICIPANT_ROWS = 64;
constexpr size_t MAX_DECISION_ROWS = 4096;
constexpr size_t MAX_ROSTER_ROWS = 64;

// One set of options for all texts here: the producer's text and the text rebuilt from stored rows
// are compared byte for byte.
const core::JsonTextOptions CANONICAL{};

// ---- Canonical texts of stored values --------------------------------------------

// False for a value canonical JSON cannot hold (a blob).
bool append_value(std::string& out, const SqlValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
        out += "null";
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
        out += std::to_string(*number);
    } else if (const auto* real = std::get_if<double>(&value)) {
        out += core::format_double(*real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        core::append_json_string(out, *text, CANONICAL);
    } else {
        return false;
    }
    return true;
}

// On false `out` holds a half-written list, so the caller has to discard it: bag_text throws and
// identity_text returns an empty text.
bool append_list(std::string& out, const Row& values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        if (!append_value(out, values[i])) return false;
    }
    out += ']';
    return true;
}

// An absent value becomes SQL NULL and so "null" in the canonical text, the same as a NULL column
// read back.
SqlValue optional_value(const std::optional<int64_t>& value) {
    return value ? SqlValue(*value) : SqlValue(nullptr);
}

// ---- The fact bag ---------------------------------------------------------------

template <size_t N>
constexpr size_t index_of(const std::array<std::string_view, N>& columns, std::string_view name) {
    // Column 0 is hand_row_id, which the rows here do not carry, so positions shift down by one: a
    // name at columns[2] is found at row index 1.
    for (size_t i = 1; i < N; ++i) {
        if (columns[i] == name) return i - 1;  // hand_row_id is left out
    }
    // Never a usable index, since a row holds only N - 1 values.
    return N;
}

// These positions come from the schema's column lists at compile time and follow a reordering
// there. rows_of lists its values by hand and has to be changed together with those lists.
constexpr size_t D_EVENT = index_of(schema::DECISION_COLUMNS, "event_index");
constexpr size_t D_PLAYER = index_of(schema::DECISION_COLUMNS, "player");
constexpr size_t D_PHASE = index_of(schema::DECISION_COLUMNS, "phase");
constexpr size_t D_ROUND = index_of(schema::DECISION_COLUMNS, "betting_round");
constexpr size_t D_ORDER = index_of(schema::DECISION_COLUMNS, "source_order");
constexpr size_t D_POT = index_of(schema::DECISION_COLUMNS, "pot_before");
constexpr size_t D_STACK = index_of(schema::DECISION_COLUMNS, "stack_before");
constexpr size_t D_POSITION = index_of(schema::DECISION_COLUMNS, "position");
constexpr size_t P_PLAYER = index_of(schema::PARTICIPANT_COLUMNS, "player");
constexpr size_t P_POSITION = index_of(schema::PARTICIPANT_COLUMNS, "position");

// The rows leave out hand_row_id, so the bag of a hand is the same whatever row id it is stored
// under.
struct FactRows {
    std::vector<Row> summary, participants, decisions;
};

template <size_t N>
void append_columns(std::string& out, const std::array<std::string_view, N>& columns) {
    out += '[';
    for (size_t i = 1; i < N; ++i) {
        if (i > 1) out += ',';
        core::append_json_string(out, columns[i], CANONICAL);
    }
    out += ']';
}

// Keys are written by hand in alphabetical order. Column names and the fact version are part of
// the text, so changing either changes the hash and older bindings stop matching even where the
// values are equal. A blob in any row is refused, as it has no canonical form.
std::string bag_text(const FactRows& rows) {
    std::string out = "{\"decision_columns\":";
    append_columns(out, schema::DECISION_COLUMNS);
    const auto append_rows = [&](const std::vector<Row>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            if (!append_list(out, list[i])) throw ValueError(FACTS_CHANGED);
        }
        out += ']';
    };
    out += ",\"decision_rows\":";
    append_rows(rows.decisions);
    out += ",\"fact_version\":" + std::to_string(facts::FACT_VERSION) + ",\"participant_columns\":";
    append_columns(out, schema::PARTICIPANT_COLUMNS);
    out += ",\"participant_rows\":";
    append_rows(rows.participants);
    out += ",\"summary_columns\":";
    append_columns(out, schema::SUMMARY_COLUMNS);
    out += ",\"summary_rows\":";
    append_rows(rows.summary);
    out += '}';
    return out;
}

// The rows the fact writer stores for this projection, in column order and
// in the order the stored bag is read.
FactRows rows_of(const facts::Projection& projection) {
    FactRows rows;
    const auto& s = projection.summary;
    // The order must be that of the schema's columns after hand_row_id. A value out of place gives
    // a text that differs from the stored one, and guard then refuses the hand.
    rows.summary.push_back({s.player_count, s.event_count, s.big_blind, s.betting, s.total_pot, s.rake,
                            optional_value(s.hero_net)});
    for (const auto& f : projection.participants) {
        rows.participants.push_back({f.player,
                                     f.room,
                                     f.family,
                                     f.variant,
                                     f.ruleset_id,
                                     f.currency,
                                     f.unit_scale,
                                     f.timestamp,
                                     f.table_name,
                                     f.seat,
                                     f.position,
                                     f.hero,
                                     f.net,
                                     f.invested,
                                     f.won,
                                     f.big_blind,
                                     f.betting,
                                     f.vpip_opportunity,
                                     f.vpip,
                                     f.pfr_opportunity,
                                     f.pfr,
                                     f.showdown_opportunity,
                                     f.showdown,
                                     f.pat_opportunity,
                                     f.pat,
                                     f.aggressive,
                                     f.calls,
                                     f.draws,
                                     f.drawn_cards,
                                     f.data});
    }
    // Reproduces ORDER BY player: std::string compares by bytes, as SQLite's default binary
    // collation does. The bag is one ordered text, so a different order alone would look like
    // changed facts.
    std::sort(rows.participants.begin(), rows.participants.end(), [](const Row& a, const Row& b) {
        return std::get<std::string>(a[P_PLAYER]) < std::get<std::string>(b[P_PLAYER]);
    });
    for (const auto& d : projection.decisions) {
        rows.decisions.push_back({d.event_index, d.player, optional_value(d.phase), optional_value(d.betting_round),
                                  optional_value(d.draw_round), optional_value(d.source_order), d.kind, d.amount,
                                  d.pot_before, d.stack_before, d.facing_bet, d.prior_aggressor,
                                  optional_value(d.draw_count), optional_value(d.pat), d.position});
    }
    // The same order as "event_index, player" in stored_facts, with the player as tie-breaker.
    std::sort(rows.decisions.begin(), rows.decisions.end(), [](const Row& a, const Row& b) {
        return std::tie(std::get<int64_t>(a[D_EVENT]), std::get<std::string>(a[D_PLAYER])) <
               std::tie(std::get<int64_t>(b[D_EVENT]), std::get<std::string>(b[D_PLAYER]));
    });
    return rows;
}

template <size_t N>
std::string select_sql(std::string_view table, const std::array<std::string_view, N>& columns,
                       std::string_view order, size_t limit) {
    // Starts at column 1 so that hand_row_id stays out, matching the indexes from index_of.
    std::string sql = "SELECT ";
    for (size_t i = 1; i < N; ++i) {
        if (i > 1) sql += ", ";
        sql += columns[i];
    }
    sql += " FROM " + std::string(table) + " WHERE hand_row_id = ?1";
    if (!order.empty()) sql += " ORDER BY " + std::string(order);
    // Asks for one row more than allowed, so that read_rows can tell a full result from an
    // overflowing one: with a limit of 64 the query returns up to 65 rows, and the 65th makes
    // read_rows throw.
    return sql + " LIMIT " + std::to_string(limit + 1);
}

std::vector<Row> read_rows(sidecar::Statements& sql, const std::string& text, int64_t row_id, size_t limit) {
    auto select = sql.use(text);
    select->bind(1, row_id);
    std::vector<Row> out;
    while (select->step()) {
        if (out.size() == limit) throw ValueError("Pair-depth fact bag exceeds its bounded contract");
        Row row;
        row.reserve(static_cast<size_t>(select->column_count()));
        for (int i = 0; i < select->column_count(); ++i) row.push_back(select->column_value(i));
        out.push_back(std::move(row));
    }
    return out;
}

// Keeps the rows beside the text made from them, so that the row checks in dedupe work on exactly
// what guard compared.
struct StoredFacts {
    FactRows rows;
    std::string text;
};

// The bound applies to the finished text in bytes: 2097152 is accepted, one more is refused.
// `project` calls bag_text directly, so an oversized hand is still given a value and is refused
// only when its sources are checked.
StoredFacts bounded_bag(FactRows rows) {
    StoredFacts out{std::move(rows), {}};
    out.text = bag_text(out.rows);
    if (static_cast<int64_t>(out.text.size()) > MAX_FACT_BYTES) {
        throw ValueError("Pair-depth fact bag exceeds its byte bound");
    }
    return out;
}

// A hand without a summary row is no error here; it gives an empty summary list, which cannot
// equal the producer's bag with its one summary row. A second summary row exceeds the limit of 1
// and throws.
StoredFacts stored_facts(sidecar::Statements& sql, int64_t row_id) {
    static const std::string summary = select_sql("hand_summaries", schema::SUMMARY_COLUMNS, "", 1);
    static const std::string participants =
        select_sql("participant_facts", schema::PARTICIPANT_COLUMNS, "player", MAX_PARTICIPANT_ROWS);
    static const std::string decisions =
        select_sql("decision_facts", schema::DECISION_COLUMNS, "event_index, player", MAX_DECISION_ROWS);
    FactRows rows;
    rows.summary = read_rows(sql, summary, row_id, 1);
    rows.participants = read_rows(sql, participants, row_id, MAX_PARTICIPANT_ROWS);
    rows.decisions = read_rows(sql, decisions, row_id, MAX_DECISION_ROWS);
    return bounded_bag(std::move(rows));
}

// The bag the fact writer stores for `projected`, read back as stored_facts
// reads it: every column is declared with the type the writer binds, and
// each table's key makes the read order total.
StoredFacts written_facts(const facts::Projection& projected) {
    FactRows rows = rows_of(projected);
    // These rows never pass through read_rows, so its limits are applied here with the same
    // message.
    if (rows.participants.size() > MAX_PARTICIPANT_ROWS || rows.decisions.size() > MAX_DECISION_ROWS) {
        throw ValueError("Pair-depth fact bag exceeds its bounded contract");
    }
    return bounded_bag(std::move(rows));
}

// ---- Roster and identity ----------------------------------------------------------

using Roster = std::vector<std::pair<std::string, int64_t>>;

// Gives, for example, [{"player":"Ann","seat":3}]. The order is taken as it comes and decides the
// text and its hash, so rosters have to be sorted by seat, then name, before they get here.
std::string roster_text(const Roster& roster) {
    std::string out = "[";
    for (size_t i = 0; i < roster.size(); ++i) {
        if (i) out += ',';
        out += "{\"player\":";
        core::append_json_string(out, roster[i].first, CANONICAL);
        out += ",\"seat\":" + std::to_string(roster[i].second) + "}";
    }
    return out + "]";
}

// The stored roster by seat, then name; nullopt when a row is not a name
// and an integer seat.
std::optional<Roster> stored_roster(sidecar::Statements& sql, int64_t row_id) {
    // Fetches up to 65 rows but does not refuse the 65th; it stays in the result so that a caller
    // can see the roster is over the limit, as write_unavailable does with its size test.
    auto select = sql.use("SELECT player, seat FROM hand_rosters WHERE hand_row_id = ?1 ORDER BY seat, player LIMIT " +
                          std::to_string(MAX_ROSTER_ROWS + 1));
    select->bind(1, row_id);
    Roster out;
    while (select->step()) {
        const SqlValue player = select->column_value(0);
        const SqlValue seat = select->column_value(1);
        if (!std::holds_alternative<std::string>(player) || !std::holds_alternative<int64_t>(seat)) {
            return std::nullopt;
        }
        out.emplace_back(std::get<std::string>(player), std::get<int64_t>(seat));
    }
    return out;
}

// An empty result means the list could not be written. Even an empty list gives "[]", so the two
// cannot be confused, and both guard and write_unavailable refuse an empty identity.
std::string identity_text(const Row& values) {
    std::string out;
    if (!append_list(out, values)) return {};
    return out;
}

// The stored hand: its digest and status, and the identity list.
struct StoredHand {
    SqlValue digest;
    SqlValue status;
    std::string identity;
};

std::optional<StoredHand> stored_hand(sidecar::Statements& sql, int64_t row_id) {
    // `status` is selected twice: once for write_unavailable to test by itself, and once in its
    // place within the identity list.
    auto select = sql.use(
        "SELECT digest, status, room, hand_id, family, variant, ruleset_id, currency, unit_scale, status, timestamp,"
        " table_name, hero FROM hands WHERE id = ?1");
    select->bind(1, row_id);
    if (!select->step()) return std::nullopt;
    Row identity;
    // Columns 2 to 12 are the eleven identity values. Their order has to equal that of the list
    // built in `project`, because the two texts are compared whole.
    for (int i = 2; i < 13; ++i) identity.push_back(select->column_value(i));
    return StoredHand{select->column_value(0), select->column_value(1), identity_text(identity)};
}

// The same rule as hex_column in the DDL, so a digest refused by the tables is refused here first,
// before any row is read.
bool is_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A JSON member as the import stores it in the hands row.
SqlValue identity_member(const json& hand, const char* key) {
    // The result is text in each case: absent or null gives an empty text, the integer 42 gives
    // "42", and other kinds give their canonical JSON. A number left as a number would be written
    // without quotes and not match a text column.
    const auto found = hand.find(key);
    if (found == hand.end() || found->is_null()) return std::string();
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return found->dump();
    return core::canonical_json(*found);
}

// Unlike identity_member this converts nothing: a currency given as the number 5 counts as absent
// and becomes "UNKNOWN". Without a fallback the result is SQL NULL, as for a hand with no hero.
SqlValue text_or(const json& hand, const char* key, std::optional<std::string> fallback) {
    const auto found = hand.find(key);
    if (found != hand.end() && found->is_string()) return found->get<std::string>();
    return fallback ? SqlValue(*fallback) : SqlValue(nullptr);
}

// Absent, zero and negative scales all become 100.
int64_t unit_scale_of(const json& hand) {
    const auto value = sidecar::int_member(hand, "unit_scale");
    return value && *value > 0 ? *value : 100;
}

}  // namespace

// Failures are kept as exceptions instead of being thrown while this is built. The value can
// therefore be prepared early, and the error surfaces inside write_rows, at the step where
// checking the stored rows would have raised it.
struct WrittenSources {
    // Checked ahead only: the stored sources are still read back.
    bool read_back = false;
    // The rows below were checked against these sources.
    bool checked = false;
    std::exception_ptr refusal;  // what reading the fact bag back raises
    StoredFacts facts;
    std::string facts_sha256;
    Roster roster;
    std::string roster_text;
    std::string roster_sha256;
    // The checked and collapsed rows (indexes into the envelope's rows, with
    // their reasons text), or what checking them raises.
    std::exception_ptr rows_refusal;
    // Indexes rather than pointers, because a Value may be copied or moved after it was checked;
    // checked_ahead resolves them against the rows of the Value it is given.
    std::vector<std::pair<size_t, std::string>> events, pairs;
};

namespace {

// ---- The guard ------------------------------------------------------------------

struct Guarded {
    std::string parent_state;
    // Shared pointers let one type serve both routes: they either own rows just read from the
    // database or point into the value's WrittenSources.
    std::shared_ptr<const StoredFacts> facts;
    std::shared_ptr<const Roster> roster;
};

// A missing row and a value that is not text both give an empty text, so a version stored as the
// integer 3 does not pass a comparison with "3".
std::string meta_text(sidecar::Statements& sql, std::string_view key) {
    auto select = sql.use("SELECT value FROM meta WHERE key = ?1");
    select->bind(1, key);
    if (!select->step()) return {};
    const SqlValue value = select->column_value(0);
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

// Compares what a value was computed from with what is stored now, going from the hand to its
// research parent, the position version, the facts and the roster, and throws at the first
// difference. On success it hands over the facts and roster it compared, for dedupe to use.
// write_rows calls it before and after writing, so it must stay free of side effects.
Guarded guard(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value) {
    const Bindings& bindings = value.bindings;
    if (!is_digest(digest) || digest != bindings.source_digest) throw ValueError("Pair-depth source digest changed");
    const auto hand = stored_hand(sql, row_id);
    // Compared as SqlValue, so a stored digest of another type counts as different. The identity
    // is tested as well because it covers columns of the row itself, such as status and
    // table_name.
    if (!hand || hand->digest != SqlValue(std::string(digest)) || hand->identity.empty() ||
        hand->identity != bindings.identity) {
        throw ValueError("Pair-depth source identity changed");
    }
    Guarded out;
    {
        auto parent =
            sql.use("SELECT source_digest, format_version, state FROM stat_research_hands WHERE hand_row_id = ?1");
        parent->bind(1, row_id);
        if (!parent->step() || parent->column_value(0) != SqlValue(std::string(digest)) ||
            parent->column_value(1) != SqlValue(int64_t{3})) {
            throw ValueError("Pair-depth research parent changed");
        }
        // Reported, not judged: write_rows asks for a known parent only when the envelope itself
        // is known, and an unavailable value may sit under a parent in another state.
        out.parent_state = parent->column_text(2);
    }
    if (meta_text(sql, "position_projection_version") != "3") {
        throw ValueError("Pair-depth position projection changed");
    }
    if (const auto& written = value.written; written && !written->read_back) {
        // Raised only now, after the hand and parent checks, so both routes refuse in the same
        // order.
        if (written->refusal) std::rethrow_exception(written->refusal);
        if (written->facts.text != bindings.facts || written->facts_sha256 != bindings.fact_binding_sha256) {
            throw ValueError(FACTS_CHANGED);
        }
        if (written->roster_text != bindings.roster || written->roster_sha256 != bindings.roster_sha256) {
            throw ValueError("Pair-depth declared roster changed");
        }
        // Aliasing pointers: each points at a member but shares ownership of the whole
        // WrittenSources, which keeps it alive for as long as the guard's result is used, without
        // copying the rows.
        out.facts = std::shared_ptr<const StoredFacts>(written, &written->facts);
        out.roster = std::shared_ptr<const Roster>(written, &written->roster);
        return out;
    }
    auto facts = std::make_shared<const StoredFacts>(stored_facts(sql, row_id));
    // The text shows that the stored rows are the ones the value was computed from; the hash shows
    // that the binding about to be written to the header belongs to that text. Either one alone
    // would leave the other unproved.
    if (facts->text != bindings.facts || core::sha256_hex(facts->text) != bindings.fact_binding_sha256) {
        throw ValueError(FACTS_CHANGED);
    }
    auto roster = stored_roster(sql, row_id);
    // A roster that could not be read gives an empty text, and the test for it comes first in the
    // condition, so that text is never compared or hashed.
    const std::string text = roster ? roster_text(*roster) : std::string();
    if (!roster || text != bindings.roster || core::sha256_hex(text) != bindings.roster_sha256) {
        throw ValueError("Pair-depth declared roster changed");
    }
    out.facts = std::move(facts);
    out.roster = std::make_shared<const Roster>(std::move(*roster));
    return out;
}

// ---- Row check and deduplication ---------------------------------------------------

constexpr std::array<std::string_view, 10> STATE_KEYS = {
    "actor_stack", "opponent_stack", "actor_live_commitment", "opponent_live_commitment", "pot_before",
    "big_blind",   "simple_min_remaining", "call_inclusive_pair_cap", "actor_position", "opponent_position"};
// Splits a pair row's reasons between the two tables: these keys go to the event row, all other
// keys to the opponent row. A key moved here must then carry the same reason from every opponent
// of a decision.
constexpr std::array<std::string_view, 7> EVENT_REASONS = {
    "decision", "positions", "actor_position", "actor_stack", "actor_live_commitment", "pot_before", "big_blind"};
// The order is also the column order: bind_side writes these fields one after another into the
// value columns of pair_depth_events, beginning with actor_stack.
constexpr std::array<size_t, 4> EVENT_VALUES = {0, 2, 4, 5};  // in VALUE_FIELDS
// The opponent's stack and live commitment, then the two pair quantities, in the column order of
// pair_depth_opponents.
constexpr std::array<size_t, 4> PAIR_VALUES = {1, 3, 6, 7};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool known_reason_key(std::string_view key) {
    return key == "decision" || key == "opponent" || key == "opponent_state" || key == "positions" ||
           key == "actor_position" || key == "opponent_position" ||
           among(pair_depth_core::VALUE_FIELDS, key);
}

// A std::map iterates in key order, so equal reasons always give equal text, which the comparison
// of event rows relies on. With no matching key the result is "{}", which still satisfies the
// json_valid CHECK.
std::string reasons_text(const std::map<std::string, std::string>& reasons, bool event) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, code] : reasons) {
        if (among(EVENT_REASONS, key) != event) continue;
        if (!first) out += ',';
        first = false;
        core::append_json_string(out, key, CANONICAL);
        out += ':';
        core::append_json_string(out, code, CANONICAL);
    }
    return out + "}";
}

// The key has to be present, because the lookup is dereferenced directly. dedupe proves that for
// each row before it asks for a state.
const std::string& state_of(const PairRow& row, std::string_view key) {
    return row.states.find(std::string(key))->second;
}

// Searches the list that position_column puts into the CHECK, so a label accepted here is accepted
// by the table too.
bool is_position(const std::string& label) {
    const auto& labels = pair_depth_core::positions();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

const std::string* text_at(const Row& row, size_t index) { return std::get_if<std::string>(&row[index]); }

// One decision's event row: the actor's side of every pair row of it.
struct EventRow {
    // Points into the envelope's rows, so the Value has to outlive the deduplicated rows and its
    // row vector must not be resized meanwhile.
    const PairRow* row;
    std::string reasons;
    // Covers the columns of the event table apart from the row id, plus the position version. The
    // opponent's side is left out, as it rightly differs between the rows of one decision.
    bool operator==(const EventRow& other) const {
        const PairRow& a = *row;
        const PairRow& b = *other.row;
        for (size_t field : EVENT_VALUES) {
            const auto key = pair_depth_core::VALUE_FIELDS[field];
            if (a.values[field] != b.values[field] || state_of(a, key) != state_of(b, key)) return false;
        }
        return a.player == b.player && a.event_index == b.event_index && a.source_order == b.source_order &&
               a.round == b.round && a.actor_seat == b.actor_seat && a.actor_position == b.actor_position &&
               state_of(a, "actor_position") == state_of(b, "actor_position") &&
               a.position_version == b.position_version && reasons == other.reasons;
    }
};

struct PairOut {
    const PairRow* row;
    std::string reasons;
};

// Ten decisions with a roster of six give 50 envelope rows, which become 10 events and 50 pairs.
struct Deduped {
    std::vector<EventRow> events;
    std::vector<PairOut> pairs;
};

void check_scalar(const PairRow& row, size_t field) {
    const auto key = pair_depth_core::VALUE_FIELDS[field];
    const std::string& state = state_of(row, key);
    // Fields 6 and 7, simple_min_remaining and call_inclusive_pair_cap, are the only ones that may
    // be 'not_applicable', as with pair_quantity in the DDL.
    const bool pair_quantity = field >= 6;
    if (state != "known" && state != "unavailable" && !(pair_quantity && state == "not_applicable")) {
        throw ValueError("Unsupported pair-depth scalar state");
    }
    const auto& value = row.values[field];
    if (state == "known") {
        // A big blind of 0 is refused while a stack or pot of 0 is a valid known value; the
        // table's CHECKs draw the same line.
        const int64_t low = key == "big_blind" ? 1 : 0;
        if (!value || *value < low || *value > MAX_SAFE) {
            throw ValueError("Pair-depth known scalar is not exact and typed");
        }
    } else if (value) {
        throw ValueError("Pair-depth unavailable scalar must be null");
    }
}

// Verifies the whole envelope against the guarded facts and roster, then folds one row per pair
// into one event per decision plus its pairs. It only reads and throws at the first mismatch, so a
// refused value has written nothing. That also allows sources_of to run it ahead of time, without
// a database.
Deduped dedupe(const Value& value, const Guarded& guarded) {
    const auto& envelope = value.envelope;
    if (value.schema_version != 1 || value.contract != pin() ||
        (envelope.state != "known" && envelope.state != "unavailable")) {
        throw ValueError("Unsupported pair-depth producer envelope");
    }
    Deduped out;
    if (envelope.state == "unavailable") {
        // An unavailable value is a header alone, so the empty result returned below is its
        // complete row set.
        if (!envelope.rows.empty()) throw ValueError("Unavailable pair-depth producer cannot publish partial rows");
        return out;
    }
    const auto& decisions = guarded.facts->rows.decisions;
    if (envelope.decision_count != static_cast<int64_t>(decisions.size())) {
        throw ValueError("Pair-depth source decision bag changed");
    }
    const Roster& roster = *guarded.roster;
    // Each decision is paired with every roster seat but the actor's: 10 decisions and 6 seats
    // need 10 * 5 = 50 rows. The empty test comes first because size() - 1 is unsigned and would
    // wrap around.
    if (roster.empty() || envelope.rows.size() != decisions.size() * (roster.size() - 1)) {
        throw ValueError("Pair-depth declared pair bag is incomplete");
    }
    std::map<std::string, int64_t> seats;
    // A name listed twice keeps its first seat. If the hand has decisions it is still refused
    // below, because the distinct opponents can then never number roster.size() - 1.
    for (const auto& [player, seat] : roster) seats.emplace(player, seat);
    std::map<std::pair<std::string, int64_t>, const Row*> facts_by_key;
    // A decision without a text player and integer index is left out, and a repeated key
    // overwrites the earlier entry. Either leaves the map smaller than the decision list, which
    // the size test after the loops turns into a refusal.
    for (const auto& fact : decisions) {
        const auto* player = text_at(fact, D_PLAYER);
        const auto* index = std::get_if<int64_t>(&fact[D_EVENT]);
        if (player != nullptr && index != nullptr) facts_by_key[{*player, *index}] = &fact;
    }
    std::map<std::string, std::string> participant_positions;
    // A participant without a text position gets no entry, so a known label for that player is
    // refused further down.
    for (const auto& fact : guarded.facts->rows.participants) {
        const auto* player = text_at(fact, P_PLAYER);
        const auto* position = text_at(fact, P_POSITION);
        if (player != nullptr && position != nullptr) participant_positions[*player] = *position;
    }

    std::map<std::pair<std::string, int64_t>, size_t> event_at;
    std::map<std::pair<std::string, int64_t>, std::set<std::string>> opponents;
    for (const PairRow& row : envelope.rows) {
        // The row's shape.
        bool shaped = row.states.size() == STATE_KEYS.size();
        // Together with the size comparison this means exactly the ten expected keys, and it is
        // what makes the later state_of lookups valid.
        for (const auto key : STATE_KEYS) shaped = shaped && row.states.contains(std::string(key));
        for (const auto& [key, code] : row.reasons) {
            // The limit of 100 counts decoded characters, not bytes, and a code that is not valid
            // UTF-8 fails the row.
            const auto decoded = core::decode_utf8(code);
            shaped = shaped && known_reason_key(key) && decoded && decoded->size() <= 100;
        }
        if (!shaped) throw ValueError("Unsupported pair-depth producer row");

        // Identity and clock against the stored facts and roster.
        const auto fact_at = facts_by_key.find({row.player, row.event_index});
        const auto actor_seat = seats.find(row.player);
        const auto opponent_seat = seats.find(row.opponent);
        // Short-circuiting guards the iterators: a seat is read only after its lookup has
        // succeeded. The row must name two different roster players in their own seats.
        bool same = fact_at != facts_by_key.end() && actor_seat != seats.end() &&
                    actor_seat->second == row.actor_seat && row.opponent != row.player &&
                    opponent_seat != seats.end() && opponent_seat->second == row.opponent_seat;
        const Row* fact = same ? fact_at->second : nullptr;
        if (same) {
            const SqlValue& phase = (*fact)[D_PHASE];
            // A decision's round is its phase if it has one, otherwise its betting round: phase
            // NULL with betting_round 2 requires round 2. With both NULL no round can match and
            // the row is refused.
            const SqlValue& round = std::holds_alternative<std::nullptr_t>(phase) ? (*fact)[D_ROUND] : phase;
            same = row.round && round == SqlValue(*row.round) &&
                   (*fact)[D_ORDER] == optional_value(row.source_order) &&
                   (row.opponent_state == "live" || row.opponent_state == "folded" ||
                    row.opponent_state == "not_enrolled" || row.opponent_state == "unavailable") &&
                   (!row.position_version || *row.position_version == POSITION_VERSION);
        }
        if (!same) throw ValueError("Pair-depth event/seat/source clock changed");

        // Each value against its state.
        for (size_t field = 0; field < pair_depth_core::VALUE_FIELDS.size(); ++field) check_scalar(row, field);
        for (const auto& [key, label, player] :
             {std::tuple{"actor_position", &row.actor_position, &row.player},
              std::tuple{"opponent_position", &row.opponent_position, &row.opponent}}) {
            const std::string& state = state_of(row, key);
            if (state != "known" && state != "unavailable") throw ValueError("Unsupported pair-depth scalar state");
            if (state != "known") {
                if (*label) throw ValueError("Pair-depth unavailable scalar must be null");
                continue;
            }
            if (!*label || !is_position(**label)) throw ValueError("Pair-depth known scalar is not exact and typed");
            const auto bound = value.bindings.positions.find(*player);
            const auto participant = participant_positions.find(*player);
            const bool actor = std::string_view(key) == "actor_position";
            const auto* decision_position = text_at(*fact, D_POSITION);
            // A known label needs agreement between the envelope, the label bound by `project` and
            // the participant's fact row, and for the actor also the decision's own row. An absent
            // position version was accepted above, but it differs from POSITION_VERSION here, so a
            // certified label cannot do without one.
            if (row.position_version != POSITION_VERSION || bound == value.bindings.positions.end() ||
                bound->second != **label || participant == participant_positions.end() ||
                participant->second != **label ||
                (actor && (decision_position == nullptr || *decision_position != **label))) {
                throw ValueError("Pair-depth position certification changed");
            }
        }
        const auto& values = row.values;
        // Of the amounts only the actor's stack and the pot are compared with the decision's fact
        // row; a type other than integer in the fact counts as a change.
        if (state_of(row, "actor_stack") == "known" && (*fact)[D_STACK] != SqlValue(*values[0])) {
            throw ValueError("Pair-depth actor stack changed");
        }
        if (state_of(row, "pot_before") == "known" && (*fact)[D_POT] != SqlValue(*values[4])) {
            throw ValueError("Pair-depth pre-action pot changed");
        }

        // The two pair quantities.
        const bool inactive = row.opponent_state == "folded" || row.opponent_state == "not_enrolled";
        // 'not_applicable' and an inactive opponent go together in both directions. An opponent
        // whose own state is 'unavailable' therefore needs 'unavailable' quantities, which keeps
        // "no such pair" apart from "not known".
        for (const auto key : {"simple_min_remaining", "call_inclusive_pair_cap"}) {
            const bool not_applicable = state_of(row, key) == "not_applicable";
            if (inactive && !not_applicable) throw ValueError("Inactive pair depth must be not applicable");
            if (!inactive && not_applicable) throw ValueError("A live or unknown pair cannot borrow nonapplicability");
        }
        const bool live = row.opponent_state == "live";
        // The smaller of the two stacks: 500 against 320 must give 320. A known result is refused
        // unless the opponent is live and both stacks are known.
        if (values[6]) {
            if (!live || !values[0] || !values[1]) throw ValueError("Known pair depth requires known live inputs");
            if (*values[6] != std::min(*values[0], *values[1])) {
                throw ValueError("Pair-depth commitment arithmetic changed");
            }
        }
        // Caps the actor's stack by the opponent's stack plus the difference in live commitments.
        // With an actor stack of 200, an opponent stack of 120 and commitments of 10 and 40, it is
        // min(200, 120 + 40 - 10) = 150. Had the actor committed 200, the sum would be -40 and is
        // raised to 0.
        if (values[7]) {
            if (!live || !values[0] || !values[1] || !values[2] || !values[3]) {
                throw ValueError("Known pair depth requires known live inputs");
            }
            // Safe amounts: the sum stays far inside 64 bits.
            if (*values[7] != std::min(*values[0], std::max<int64_t>(0, *values[1] + *values[3] - *values[2]))) {
                throw ValueError("Pair-depth commitment arithmetic changed");
            }
        }

        // One event row per decision, the same from every opponent.
        EventRow event{&row, reasons_text(row.reasons, true)};
        const std::pair<std::string, int64_t> key{row.player, row.event_index};
        // The first row of a decision records the position its event is about to take in
        // out.events. Later rows of the same decision find that position and have to carry
        // identical actor data, so it does not matter which of them came first.
        const auto [at, inserted] = event_at.emplace(key, out.events.size());
        if (inserted) {
            out.events.push_back(std::move(event));
        } else if (!(out.events[at->second] == event)) {
            throw ValueError("Pair-depth common event evidence disagrees across opponents");
        }
        // The row count alone would accept one opponent twice in place of another who is absent.
        if (!opponents[key].insert(row.opponent).second) throw ValueError("Pair-depth opponent duplicated");
        out.pairs.push_back({&row, reasons_text(row.reasons, false)});
    }
    // The reverse check: the loop above showed that each row has a stored decision, and this one
    // shows that each stored decision has a row for every other roster name.
    for (const auto& [key, fact] : facts_by_key) {
        const auto found = opponents.find(key);
        if (found == opponents.end() || found->second.size() != roster.size() - 1) {
            throw ValueError("Pair-depth declared pair names do not match");
        }
        for (const auto& [player, seat] : roster) {
            if (player != key.first && !found->second.contains(player)) {
                throw ValueError("Pair-depth declared pair names do not match");
            }
        }
    }
    if (facts_by_key.size() != decisions.size()) throw ValueError("Pair-depth declared pair names do not match");
    // Both lists are put in the order of their table's key within the hand, so the write order
    // does not depend on how the producer ordered its rows.
    std::sort(out.events.begin(), out.events.end(), [](const EventRow& a, const EventRow& b) {
        return std::tie(a.row->event_index, a.row->player) < std::tie(b.row->event_index, b.row->player);
    });
    std::sort(out.pairs.begin(), out.pairs.end(), [](const PairOut& a, const PairOut& b) {
        return std::tie(a.row->event_index, a.row->player, a.row->opponent) <
               std::tie(b.row->event_index, b.row->player, b.row->opponent);
    });
    return out;
}

// The rows dedupe gave for a value's written sources, computed ahead.
Deduped checked_ahead(const Value& value) {
    // Meaningful only once guard has accepted the same sources. Where the sources did not match
    // the bindings, the row lists stay empty with no refusal recorded, and guard has thrown before
    // this is reached.
    const WrittenSources& written = *value.written;
    if (written.rows_refusal) std::rethrow_exception(written.rows_refusal);
    const auto& rows = value.envelope.rows;
    Deduped out;
    out.events.reserve(written.events.size());
    // The stored index is resolved through at(), so an envelope with fewer rows than were checked
    // throws instead of reading past the end.
    for (const auto& [at, reasons] : written.events) out.events.push_back({&rows.at(at), reasons});
    out.pairs.reserve(written.pairs.size());
    for (const auto& [at, reasons] : written.pairs) out.pairs.push_back({&rows.at(at), reasons});
    return out;
}

// ---- Writing -------------------------------------------------------------------

void tick(const Check& check) {
    if (check) check();
}

// The positions are relied on by number: 0 to 2 identify the decision, 3 to 7 differ between the
// tables, 8 to 15 hold four value and state pairs, and 16 holds the reasons. PAIR_COLUMNS follows
// the same plan, which lets bind_side serve both.
constexpr std::array<std::string_view, 17> EVENT_COLUMNS = {
    "hand_row_id", "player", "event_index", "source_order", "round", "actor_seat", "actor_position",
    "actor_position_state", "actor_stack", "actor_stack_state", "actor_live_commitment",
    "actor_live_commitment_state", "pot_before", "pot_before_state", "big_blind", "big_blind_state", "reasons"};
constexpr std::array<std::string_view, 17> PAIR_COLUMNS = {
    "hand_row_id", "player", "event_index", "opponent", "opponent_seat", "opponent_position",
    "opponent_position_state", "opponent_state", "opponent_stack", "opponent_stack_state",
    "opponent_live_commitment", "opponent_live_commitment_state", "simple_min_remaining",
    "simple_min_remaining_state", "call_inclusive_pair_cap", "call_inclusive_pair_cap_state", "reasons"};
constexpr size_t COLUMNS = 17;

// "INSERT INTO table(columns)" for facts::multi_row_inserts.
std::vector<std::string> batch_inserts(std::string_view table, const std::array<std::string_view, COLUMNS>& columns) {
    std::string head = "INSERT INTO " + std::string(table) + "(";
    for (size_t i = 0; i < COLUMNS; ++i) {
        if (i) head += ',';
        head += columns[i];
    }
    return facts::multi_row_inserts(head + ")", COLUMNS, sidecar::INSERT_BATCH);
}

// The columns both tables share: the hand, the decision, the side's four
// values with their states, and the reasons.
void bind_side(core::Statement& insert, int at, int64_t row_id, const PairRow& r, const std::array<size_t, 4>& fields,
               const std::string& reasons) {
    // `at` is the parameter number of the row's first column. With at = 18 the player is bound at
    // 19, the value and state pairs at 26 to 33 and the reasons at 34; the caller fills 21 to 25.
    insert.bind(at, row_id).bind(at + 1, r.player).bind(at + 2, r.event_index);
    int index = at + 8;
    for (size_t field : fields) {
        insert.bind(index, r.values[field]).bind(index + 1, state_of(r, pair_depth_core::VALUE_FIELDS[field]));
        index += 2;
    }
    insert.bind(at + 16, reasons);
}

// Events are written before pairs because each pair row refers to its event row. The header must
// already exist and be 'building': the events refer to it, and under a published header the first
// insert would remove the hand.
void insert_rows(sidecar::Statements& sql, int64_t row_id, const Deduped& rows, const Check& check) {
    static const std::vector<std::string> event_inserts = batch_inserts("pair_depth_events", EVENT_COLUMNS);
    static const std::vector<std::string> pair_inserts = batch_inserts("pair_depth_opponents", PAIR_COLUMNS);
    sidecar::insert_batched(sql, event_inserts, COLUMNS, rows.events,
                            [&](core::Statement& insert, int offset, const EventRow& event) {
                       tick(check);
                       // SQLite numbers parameters from 1, while the offset is counted from 0.
                       const int at = offset + 1;
                       const PairRow& r = *event.row;
                       bind_side(insert, at, row_id, r, EVENT_VALUES, event.reasons);
                       insert.bind(at + 3, r.source_order)
                           .bind(at + 4, r.round)
                           .bind(at + 5, r.actor_seat)
                           .bind(at + 6, r.actor_position)
                           .bind(at + 7, state_of(r, "actor_position"));
                   });
    sidecar::insert_batched(sql, pair_inserts, COLUMNS, rows.pairs,
                   [&](core::Statement& insert, int offset, const PairOut& pair) {
                       tick(check);
                       const int at = offset + 1;
                       const PairRow& r = *pair.row;
                       bind_side(insert, at, row_id, r, PAIR_VALUES, pair.reasons);
                       insert.bind(at + 3, r.opponent)
                           .bind(at + 4, r.opponent_seat)
                           .bind(at + 5, r.opponent_position)
                           .bind(at + 6, state_of(r, "opponent_position"))
                           .bind(at + 7, r.opponent_state);
                   });
}

// 1 to `longest` characters, none of them a control character or a
// surrogate.
bool valid_text(std::string_view text, size_t longest) {
    const auto decoded = core::decode_utf8(text);
    if (!decoded || decoded->empty() || decoded->size() > longest) return false;
    for (char32_t c : *decoded) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xd800 && c <= 0xdfff)) return false;
    }
    return true;
}

}  // namespace

// Works from the hand alone and touches no database: it predicts the texts that the stored rows
// should give, and guard later compares them with what is there. The bindings therefore have to be
// built with the same helpers, order and defaults as the stored side.
Value project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const json& validation,
              const Check& check, std::optional<std::string_view> source_digest,
              std::optional<std::string_view> source_literal, const facts::Projection* projected) {
    tick(check);
    const std::string literal =
        source_literal ? std::string(*source_literal) : canonical_identity::stable_canonical(hand);
    const std::string digest = source_digest ? std::string(*source_digest) : core::sha256_hex(literal);
    // Only a digest or literal from the caller has to be tied to the hand; when neither is given,
    // both were just derived from it.
    if (source_digest || source_literal) canonical_identity::bind_canonical(hand, digest, literal);

    Value value;
    value.contract = pin();
    // The same labels go into the core and into the bindings, so dedupe can later require each
    // known label to equal the one bound for its player.
    const auto labels = facts::positions(hand);
    value.bindings.positions = std::map<std::string, std::string>(labels.begin(), labels.end());
    value.envelope =
        pair_depth_core::project(hand, decisions, validation, check, value.bindings.positions, POSITION_VERSION);

    std::optional<facts::Projection> own;
    // `own` is declared outside the condition so that the projection stays alive while the pointer
    // is in use. Row id 0 does no harm because the bag leaves hand_row_id out.
    if (projected == nullptr) projected = &own.emplace(facts::project_hand(hand, 0));
    Bindings& b = value.bindings;
    b.source_digest = digest;
    b.facts = bag_text(rows_of(*projected));
    b.fact_binding_sha256 = core::sha256_hex(b.facts);
    Roster roster;
    for (const auto& player : hand.at("players")) {
        // A seat that cannot be read as an integer becomes 0, which is below the minimum of 1 that
        // the tables' seat CHECKs ask for.
        roster.emplace_back(sidecar::text_member(player, "name"), sidecar::int_member(player, "seat").value_or(0));
    }
    // The order in which stored_roster reads, by seat and then by name.
    std::sort(roster.begin(), roster.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    b.roster = roster_text(roster);
    b.roster_sha256 = core::sha256_hex(b.roster);
    const auto game = facts::game_identity(hand);
    // Follows the column order of stored_hand value by value. The status is the fixed text
    // "complete", so a stored hand with any other status fails the identity comparison.
    b.identity = identity_text({identity_member(hand, "room"), identity_member(hand, "hand_id"), game.family,
                                identity_member(hand, "variant"), game.ruleset_id,
                                text_or(hand, "currency", "UNKNOWN"), unit_scale_of(hand), std::string("complete"),
                                facts::indexed_timestamp(hand.at("timestamp")), text_or(hand, "table_name", ""),
                                text_or(hand, "hero", std::nullopt)});
    tick(check);
    return value;
}

namespace {

// Prepares what guard and dedupe would otherwise work out from stored rows. Refusals are caught as
// ValueError and kept for write_rows to raise; other exceptions pass straight through.
std::shared_ptr<WrittenSources> sources_of(const Value& value, const json& hand, const facts::Projection& projected) {
    auto out = std::make_shared<WrittenSources>();
    try {
        out->facts = written_facts(projected);
        out->facts_sha256 = core::sha256_hex(out->facts.text);
    } catch (const ValueError&) {
        out->refusal = std::current_exception();
    }
    out->roster = facts::roster_rows(hand);
    std::sort(out->roster.begin(), out->roster.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    // The stored roster is read with this limit.
    if (out->roster.size() > MAX_ROSTER_ROWS + 1) out->roster.resize(MAX_ROSTER_ROWS + 1);
    out->roster_text = roster_text(out->roster);
    out->roster_sha256 = core::sha256_hex(out->roster_text);
    // The row checks depend only on the value and these sources; where the
    // guard itself refuses, write_rows never reaches them.
    const bool bound = !out->refusal && out->facts.text == value.bindings.facts &&
                       out->facts_sha256 == value.bindings.fact_binding_sha256 &&
                       out->roster_text == value.bindings.roster && out->roster_sha256 == value.bindings.roster_sha256;
    // `checked` is set even if the rows are then refused: it says that the check ran against these
    // sources, and its outcome is either the row lists or the stored refusal.
    if (bound) {
        out->checked = true;
        try {
            // The parent state stays empty because dedupe does not read it. The pointers share
            // ownership of `out` itself, but they live only in this block, so no reference cycle
            // is left behind.
            const Guarded sources{{},
                                  std::shared_ptr<const StoredFacts>(out, &out->facts),
                                  std::shared_ptr<const Roster>(out, &out->roster)};
            const Deduped rows = dedupe(value, sources);
            const PairRow* base = value.envelope.rows.data();
            for (const auto& event : rows.events) {
                // Subtracting the start of the row vector turns the pointer into an index.
                out->events.emplace_back(static_cast<size_t>(event.row - base), event.reasons);
            }
            for (const auto& pair : rows.pairs) {
                out->pairs.emplace_back(static_cast<size_t>(pair.row - base), pair.reasons);
            }
        } catch (const ValueError&) {
            out->rows_refusal = std::current_exception();
        }
    }
    return out;
}

}  // namespace

void expect_written(Value& value, const json& hand, const facts::Projection& projected) {
    // read_back stays false, so guard compares these sources with the bindings and does not query
    // the fact and roster tables at all.
    value.written = sources_of(value, hand, projected);
}

void check_ahead(Value& value, const json& hand, const facts::Projection& projected) {
    auto out = sources_of(value, hand, projected);
    // Has to be set while the object is still mutable, as the Value holds it as const. With it
    // guard reads the stored rows, and the prepared result counts only if they are equal.
    out->read_back = true;
    value.written = std::move(out);
}

bool installed(sidecar::Statements& sql) {
    return sidecar::cached_ready(sql, "pair_depth", [&] { return schema_ready(sql.db()); });
}

std::optional<std::string> current_state(core::Connection& db, int64_t row_id) {
    auto select = db.prepare(
        "SELECT p.state FROM pair_depth_hands p JOIN hands h ON h.id = p.hand_row_id WHERE p.hand_row_id = ?1"
        " AND p.source_digest = h.digest AND p.format_version = 1 AND p.research_format = 3"
        " AND p.contract_hash = ?2 AND p.position_version = 3");
    select.bind(1, row_id).bind(2, pair_depth_core::contract_hash());
    if (!select.step()) return std::nullopt;
    return select.column_text(0);
}

bool positions_current(sidecar::Statements& sql) { return meta_text(sql, "position_projection_version") == "3"; }

bool write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value,
                const Check& check) {
    // These Statements last for this one call; a caller publishing many hands can pass its own to
    // the other overload.
    sidecar::Statements sql(db);
    return write_rows(sql, row_id, digest, value, check);
}

// Guards, checks the rows, writes them under a 'building' header, guards again and only then sets
// the final state. False means only that the projection is not installed; every other obstacle is
// an exception, and one raised after the savepoint was opened undoes the whole publication.
bool write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& value,
                const Check& check) {
    core::Connection& db = sql.db();
    sidecar::require_transaction(db, "Pair-depth publication requires caller transaction");
    if (!installed(sql)) return false;
    if (row_id < 1) throw ValueError("Pair-depth publication requires exact producer bindings");
    tick(check);
    const Guarded first = guard(sql, row_id, digest, value);
    // Rows checked ahead stand for the stored sources only where those are
    // the ones they were checked against.
    const WrittenSources* ahead = value.written.get();
    // For sources that are not read back, guard has already matched them with the bindings. For a
    // value checked ahead, the stored facts and roster must equal the prepared ones; otherwise
    // dedupe runs afresh on the rows just read.
    const bool same_sources =
        ahead != nullptr && (!ahead->read_back || (ahead->checked && ahead->facts.text == first.facts->text &&
                                                   ahead->roster == *first.roster));
    const Deduped rows = same_sources ? checked_ahead(value) : dedupe(value, first);
    const bool known = value.envelope.state == "known";
    // Tested before the savepoint is opened, so this refusal leaves an existing header and its
    // rows as they were.
    if (known && first.parent_state != "known") throw ValueError("Known pair depth requires a known research parent");

    auto savepoint = core::Savepoint::named(db, "publish_pair_depth");
    try {
        tick(check);
        // The header goes first: its delete trigger clears the children, and with it gone the row
        // triggers find no published header to react to. The other two statements then catch child
        // rows that had no header. Removing an old header also queues the hand and raises the
        // generation.
        for (const char* remove : {"DELETE FROM pair_depth_hands WHERE hand_row_id = ?1",
                                   "DELETE FROM pair_depth_opponents WHERE hand_row_id = ?1",
                                   "DELETE FROM pair_depth_events WHERE hand_row_id = ?1"}) {
            sql.use(remove)->bind(1, row_id).run();
        }
        // Any state but 'building' would be aborted by the insert trigger. The literals 1, 3 and 3
        // are the format, research and position versions, the values the CHECKs allow and
        // current_state looks for.
        sql.use(
               "INSERT INTO pair_depth_hands(hand_row_id, source_digest, format_version, research_format,"
               " contract_hash, position_version, roster_sha256, fact_binding_sha256, state, reason, decision_count,"
               " pair_count, roster_count) VALUES (?1, ?2, 1, 3, ?3, 3, ?4, ?5, 'building', ?6, ?7, ?8, ?9)")
            ->bind(1, row_id)
            .bind(2, digest)
            .bind(3, pair_depth_core::contract_hash())
            .bind(4, value.bindings.roster_sha256)
            .bind(5, value.bindings.fact_binding_sha256)
            .bind(6, value.envelope.reason)
            .bind(7, static_cast<int64_t>(first.facts->rows.decisions.size()))
            .bind(8, static_cast<int64_t>(rows.pairs.size()))
            .bind(9, static_cast<int64_t>(first.roster->size()))
            .run();
        insert_rows(sql, row_id, rows, check);

        tick(check);
        // The callback runs the caller's code between the writes, so neither the schema nor the
        // sources can be assumed to be as they were at the first check.
        if (!installed(sql)) throw std::runtime_error("Pair-depth schema changed during publication");
        const Guarded second = guard(sql, row_id, digest, value);
        if (known && second.parent_state != "known") {
            throw ValueError("Pair-depth research parent retired during publication");
        }
        // Changes the state only if the header is still there and still 'building'. If a trigger
        // has removed it meanwhile, no row matches, changes() is 0 and the publication is refused.
        sql.use("UPDATE pair_depth_hands SET state = ?2 WHERE hand_row_id = ?1 AND state = 'building'")
            ->bind(1, row_id)
            .bind(2, value.envelope.state)
            .run();
        if (db.changes() != 1) throw ValueError("Pair-depth source retired during publication");
        // Inside the savepoint, so a publication that is rolled back leaves the generation
        // unchanged. A first publication removes no header, and this is then the step that raises
        // it.
        sidecar::raise_generation(sql, GENERATION_KEY, EXHAUSTED);
    } catch (...) {
        if (db.in_transaction()) savepoint.rollback();
        throw;
    }
    savepoint.release();
    return true;
}

bool write_unavailable(core::Connection& db, int64_t row_id, std::string_view digest, std::string_view reason,
                       const Check& check) {
    sidecar::Statements sql(db);
    return write_unavailable(sql, row_id, digest, reason, check);
}

// Takes the bindings from the stored rows themselves and hands an envelope without rows to
// write_rows, so a refusal goes through the same guards and state change as a computed value.
// `written` stays unset, which makes guard read the facts and roster again.
bool write_unavailable(sidecar::Statements& sql, int64_t row_id, std::string_view digest, std::string_view reason,
                       const Check& check) {
    sidecar::require_transaction(sql.db(), "Pair-depth publication requires caller transaction");
    if (!installed(sql)) return false;
    if (row_id < 1 || !is_digest(digest) || !valid_text(reason, 240)) {
        throw ValueError("Choose an exact pair-depth refusal source and reason");
    }
    tick(check);
    const auto hand = stored_hand(sql, row_id);
    // Checked here because the identity is copied from the stored row: guard would find it equal
    // whatever the status, whereas `project` builds "complete" into its own.
    if (!hand || hand->digest != SqlValue(std::string(digest)) || hand->status != SqlValue(std::string("complete"))) {
        throw ValueError("Pair-depth refusal source changed");
    }
    const StoredFacts stored = stored_facts(sql, row_id);
    const auto roster = stored_roster(sql, row_id);
    // The range of the header's roster_count CHECK: with fewer than two seats there is no pair,
    // and a 65th row fetched by stored_roster is refused here.
    bool exact = roster && roster->size() >= 2 && roster->size() <= MAX_ROSTER_ROWS;
    if (exact) {
        std::set<std::string> names;
        std::set<int64_t> seats;
        for (const auto& [player, seat] : *roster) {
            // Names and seats each have to be unique; insert() reports a repeat through its second
            // member. After the first failure `exact` stays false and nothing more is inserted.
            exact = exact && valid_text(player, 160) && seat >= 1 && seat <= MAX_SAFE && names.insert(player).second &&
                    seats.insert(seat).second;
        }
    }
    if (!exact || hand->identity.empty()) {
        throw ValueError("Pair-depth refusal requires the exact bounded declared roster");
    }
    Value value;
    value.contract = pin();
    value.envelope.state = "unavailable";
    value.envelope.reason = std::string(reason);
    value.envelope.decision_count = static_cast<int64_t>(stored.rows.decisions.size());
    Bindings& b = value.bindings;
    b.source_digest = std::string(digest);
    b.identity = hand->identity;
    b.facts = stored.text;
    b.fact_binding_sha256 = core::sha256_hex(b.facts);
    b.roster = roster_text(*roster);
    b.roster_sha256 = core::sha256_hex(b.roster);
    // write_rows reads everything again, so a row changed since it was read above no longer
    // matches the bindings and the refusal is not published.
    return write_rows(sql, row_id, digest, value, check);
}

}  // namespace qm::pair_depth_projection
