/*
 * Builds a stored hand's verified evidence and uses it to decide how opponents answered one
 * recorded bet, raise or check. Loader reads the hand's rows, proves them against stored digests,
 * counts and hashes, and returns a TypedSourceBag that is either known or carries a state and
 * reason. classify takes one root action and such a bag, replays the later events of the same
 * round and writes a certificate with the outcome and its proof. report collects distinct roots,
 * groups them by hand so that each needed bag is loaded once, classifies them and tallies both
 * families into a packet. Proofs run before rows are moved into the bag, and a failed check ends
 * as a named reason instead of a guessed outcome.
 */
#include "quill_mark/spots/response_episodes.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>
#include <tuple>
#include <utility>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/storage/statement_cache.hpp"

namespace qm::response_episodes {

using core::AnalyticsError;
using core::SqlValue;

namespace {

// Thrown by Loader::load when the batch it is given was built over a different service or database
// connection, because rows from two snapshots must not be checked against each other.
constexpr const char* OTHER_SNAPSHOT = "The typed source rows belong to another report snapshot";
// Participants and the roster come by seat, then player.
constexpr std::string_view PARTICIPANTS_SQL = "SELECT * FROM participant_facts WHERE hand_row_id=?1";
constexpr std::string_view ROSTER_SQL = "SELECT player,seat FROM hand_rosters WHERE hand_row_id=?1";
// A hand's identity columns; digest and family lie behind the wide texts,
// so the narrow entry answers them without reading the row's overflow.
constexpr std::string_view SOURCE_SQL = "SELECT id,room,digest,status,family FROM hands WHERE id=?1";
// SQLite refuses to prepare a statement whose INDEXED BY index is absent or unusable, so this text
// may run only after hand_identity_entries has confirmed the index. SOURCE_SQL returns the same
// five columns and is the fallback.
constexpr std::string_view NARROW_SOURCE_SQL =
    "SELECT id,room,digest,status,family FROM hands INDEXED BY hands_context_scope WHERE id=?1";

const SqlValue& at(const Row& row, std::string_view name) { return row[name]; }

// Strict by storage type: a REAL 3.0 or a text '3' gives nullopt, just as NULL does. The proof
// checks rely on this, since an empty optional compares unequal to the expected number and the
// check fails.
std::optional<int64_t> int_of(const SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    return std::nullopt;
}

std::optional<std::string> text_of(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::nullopt;
}

bool is_betting(std::string_view kind) { return std::find(BETTING.begin(), BETTING.end(), kind) != BETTING.end(); }

// Makes a bag that carries no evidence, just a state and its reason. classify copies both into the
// certificate before it would read events, so the remaining members can stay at their defaults.
TypedSourceBag state_bag(std::string state, std::string reason) {
    TypedSourceBag bag;
    bag.state = std::move(state);
    bag.reason = std::move(reason);
    return bag;
}

// Used when the evidence is absent, changed or unsupported. Its counterpart below marks evidence
// whose projection is still pending; the report counts the two states separately, though either
// one makes a family incomplete.
TypedSourceBag unavailable(std::string reason) { return state_bag("unavailable", std::move(reason)); }
TypedSourceBag calculating(std::string reason) { return state_bag("calculating", std::move(reason)); }

}  // namespace

// Both the family order and the outcome order here become the order of the report's arrays. The
// outcome strings must match those classify assigns, otherwise a known certificate would be
// counted in its family but under no outcome.
const std::vector<Family>& outcomes() {
    static const std::vector<Family> list = {
        {"wager", {"all_opponents_folded", "called_without_raise", "faced_raise"}},
        {"check", {"checked_through", "faced_bet"}},
    };
    return list;
}

// An unknown family answers false, and an outcome is accepted only under its own family:
// "faced_bet" is valid for "check" but not for "wager".
bool is_outcome(std::string_view family, std::string_view outcome) {
    for (const auto& entry : outcomes()) {
        if (entry.name != family) continue;
        return std::find(entry.outcomes.begin(), entry.outcomes.end(), outcome) != entry.outcomes.end();
    }
    return false;
}

// Accepts integers from 0 to MAX_SAFE. Unsigned values are compared as unsigned first, because
// reading one above the int64 range as signed could turn it negative; booleans, fractions and null
// are refused.
bool safe(const json& value) {
    if (value.is_boolean() || !value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(MAX_SAFE);
    const int64_t number = value.get<int64_t>();
    return number >= 0 && number <= MAX_SAFE;
}

bool safe(const SqlValue& value) {
    const auto number = int_of(value);
    return number && *number >= 0 && *number <= MAX_SAFE;
}

// NULL, and any stored type other than integer, real or text, becomes JSON null. Roots and events
// both pass through this conversion, so classify can compare their amounts as JSON values.
json value_json(const SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

int64_t TypedSourceBag::hand_row_id() const { return int_of(at(source, "id")).value_or(0); }
std::string TypedSourceBag::room() const { return text_of(at(source, "room")).value_or(""); }
std::string TypedSourceBag::digest() const { return text_of(at(source, "digest")).value_or(""); }

// ---- Stacks -----------------------------------------------------------------------

int64_t stack(const TypedSourceBag& bag, const std::string& player, int64_t index) {
    // Gives the player's chips just before event `index`: the starting stack changed by every
    // transfer with a smaller event index. Passing index + 1 therefore includes the event itself.
    // A player without a starting stack throws, which callers turn into an unavailable
    // certificate.
    const auto start = bag.starting.find(player);
    if (start == bag.starting.end()) throw core::ValueError("'" + player + "'");
    // Amounts are safe, so the running sum stays far inside 64 bits.
    __int128 total = start->second;
    for (const Transfer& t : bag.transfers) {
        if (t.player != player || t.event_index >= index) continue;
        if (!t.amount) throw core::ValueError("Invalid transfer amount");
        // A return adds chips back and every other kind takes them away. Starting at 1000, with
        // payments of 100 and 300 and a return of 200, the result is 1000 - 100 - 300 + 200 = 800.
        total += t.kind == "return" ? *t.amount : -*t.amount;
    }
    // A negative total would mean the player paid more than they held, so the transfers contradict
    // the starting stack. That throws instead of being clamped to zero, which would look like a
    // genuine all-in.
    if (total < 0 || total > MAX_SAFE) throw core::ValueError("Invalid stack");
    return static_cast<int64_t>(total);
}

// Sums what the player put in during one round before event `index`, from the recorded
// contribution steps. Steps of 0 to 100 and 100 to 300 add 100 and 200, giving 300. A step with
// either end missing throws, since the total could not be proved.
int64_t street(const TypedSourceBag& bag, const std::string& player, int64_t index, int64_t round) {
    __int128 total = 0;
    for (const Transfer& t : bag.transfers) {
        if (t.player != player || t.event_index >= index || t.round != round) continue;
        if (!t.contribution_before || !t.contribution_after) throw core::ValueError("Invalid contribution");
        total += static_cast<__int128>(*t.contribution_after) - *t.contribution_before;
    }
    if (total < 0 || total > MAX_SAFE) throw core::ValueError("Invalid contribution");
    return static_cast<int64_t>(total);
}

// The compact reference to an event used for a certificate's root, end, responses and checks. A
// missing phase is written as null, so the "round" key is present either way.
json pointer(const Event& event) {
    return {{"player", event.player},
            {"event_index", event.event_index},
            {"kind", event.kind},
            {"amount", value_json(event.amount)},
            {"source_order", value_json(event.source_order)},
            {"round", event.phase ? json(*event.phase) : json(nullptr)}};
}

// ---- Loading ----------------------------------------------------------------------

// Column positions a loader reads, by source; each resolves its names once
// per column set (per statement, or per batch).
namespace {
using report_snapshots::Positions;
// load reads these lists by position, not by name: sc[3] is status and sc[4] is family. Reordering
// or inserting a name in this or the following lists silently changes what the numbered accesses
// in load mean.
constexpr std::array<std::string_view, 5> SOURCE_COLUMNS = {"id", "room", "digest", "status", "family"};
constexpr std::array<std::string_view, 5> MARKER_COLUMNS = {"state", "source_digest", "format_version",
                                                            "research_format", "decision_count"};
// FACT_FIELDS, then event_index.
constexpr std::array<std::string_view, 13> COMPARED_COLUMNS = [] {
    std::array<std::string_view, 13> out{};
    for (std::size_t i = 0; i < FACT_FIELDS.size(); ++i) out[i] = FACT_FIELDS[i];
    // The event index takes the last slot, 12, so that the first twelve positions can be copied
    // straight into Event::places while load still finds the index at ec[12].
    out[12] = "event_index";
    return out;
}();
constexpr std::array<std::string_view, 10> HEADER_COLUMNS = {
    "state",      "source_digest", "format_version",      "source_schema_version", "source_family",
    "validation_version", "fact_version", "fact_binding_sha256", "decision_count", "proof_rows_sha256"};
constexpr std::array<std::string_view, 1> LIVE_COLUMNS = {"live_players"};
constexpr std::array<std::string_view, 10> TRANSFER_COLUMNS = {
    "event_index",      "player",           "kind",       "round",         "amount", "contribution_before",
    "contribution_after", "price_before", "new_increase_low", "new_increase_high"};
constexpr std::array<std::string_view, 8> MONEY_COLUMNS = {"event_index", "state",       "wager_event_index",
                                                           "wager_actor", "wager_kind",  "facing_amount",
                                                           "required_payment", "actor_stack"};
constexpr std::array<std::string_view, 4> PARTICIPANT_COLUMNS = {"player", "seat", "room", "data"};
constexpr std::array<std::string_view, 2> ROSTER_COLUMNS = {"player", "seat"};

// Where one table's proof fields lie in its rows: resolved again only when
// rows of another column set arrive, so a loader pays the name scans once.
struct ReducedPlaces {
    // Compared by pointer in append_reduced. Holding the shared pointer keeps the column set
    // alive, so a later set cannot be allocated at the same address and be mistaken for this one.
    std::shared_ptr<const report_snapshots::Columns> seen;
    std::vector<int> positions;
};
}  // namespace

// State that outlives a single load: prepared statements, column sets, resolved positions and the
// schema answers. Reusing one Loader for many hands pays for these once, but it also assumes the
// schema stays the same while the Loader lives.
struct Loader::Statements {
    explicit Statements(core::Connection& db) : cache(db) {}
    statement_cache::StatementCache cache;
    // One column set per statement text: a cached statement's columns
    // change only with the schema, which one call's snapshot never sees.
    std::map<std::string, std::shared_ptr<const report_snapshots::Columns>, std::less<>> columns;
    // Events and facts share the same names but keep separate resolvers, because they come from
    // two tables whose column positions may differ. load compares them row by row in alternation.
    Positions<5> source{SOURCE_COLUMNS}, marker{MARKER_COLUMNS};
    Positions<13> events{COMPARED_COLUMNS}, facts{COMPARED_COLUMNS};
    Positions<1> live{LIVE_COLUMNS};
    Positions<10> header{HEADER_COLUMNS}, transfers{TRANSFER_COLUMNS};
    Positions<8> money{MONEY_COLUMNS};
    Positions<4> participants{PARTICIPANT_COLUMNS};
    Positions<2> roster{ROSTER_COLUMNS};
    // The fact bag's columns in the rows the loader reads anyway.
    Positions<schema::DECISION_COLUMNS.size()> decision_facts{schema::DECISION_COLUMNS};
    Positions<schema::PARTICIPANT_COLUMNS.size()> participant_facts{schema::PARTICIPANT_COLUMNS};
    Positions<schema::SUMMARY_COLUMNS.size()> summary_facts{schema::SUMMARY_COLUMNS};
    // Whether rows of participant_facts and hand_rosters sort in memory as
    // SQLite sorts them: no collation declared and no temporary table of
    // either name.
    std::optional<bool> plain_participants;
    std::map<int64_t, std::string> round_sql;  // checked-through statements by round
    std::optional<bool> narrow_hands;          // hand_identity_entries, asked once
    ReducedPlaces decision_proof, transition_proof;

    // Returns the shared column set for a statement text and builds it on first use. The text is
    // copied into the key, so a caller may pass a temporary string. A different column count
    // replaces the entry, which keeps rows from being read with an outdated layout.
    const std::shared_ptr<const report_snapshots::Columns>& columns_of(std::string_view sql,
                                                                       const core::Statement& statement) {
        auto found = columns.find(sql);
        if (found == columns.end() || found->second->size() != static_cast<std::size_t>(statement.column_count())) {
            found = columns.insert_or_assign(std::string(sql), report_snapshots::columns_of(statement)).first;
        }
        return found->second;
    }
};

// The service is held by pointer, not owned, so it must outlive the Loader. The statement cache is
// bound to that service's connection.
Loader::Loader(const report_service::ReportService& service)
    : service_(&service), statements_(std::make_unique<Statements>(service.db())) {}

Loader::~Loader() = default;

namespace {

// One descriptor's reads for one hand: the batch's rows when it holds them
// (read in place, never copied), otherwise the descriptor's own indexed
// query, with the check before the statement and before each row kept.
class Reads {
public:
    Reads(const report_service::ReportService& service, Loader::Statements& statements,
          report_snapshots::TypedSourceBatch* batch, int64_t id)
        : service_(service), statements_(statements), batch_(batch), id_(id) {}

    // A descriptor read twice in one load (participants) is read once.
    const std::vector<Row>& many(std::string_view name, std::string_view sql) {
        // The batch is asked first and its list is returned by reference. A miss falls through to
        // this hand's own query, so a batch that holds just some of the tables still works.
        if (batch_ != nullptr) {
            if (const std::vector<Row>* cached = batch_->cached_rows(name, id_)) return *cached;
        }
        for (const auto& [read, list] : read_)
            if (read == name) return *list;
        // The service's check runs before the statement is obtained and again for each row, so an
        // interruption raised there can end a long read between rows.
        service_.check();
        auto statement = statements_.cache.use(sql);
        // Every statement passed here names the hand as its first parameter, ?1. Text that orders
        // its parameters differently would bind the id to the wrong place.
        statement->bind(1, id_);
        const auto& columns = statements_.columns_of(sql, *statement);
        std::vector<Row>& out = owned_.emplace_back();
        out.reserve(16);
        while (statement->step()) {
            service_.check();
            out.emplace_back(columns, *statement);
        }
        // The key is kept as a string_view, so the name must outlive this object; callers pass
        // string literals. The pointer stays valid because owned_ is a deque that only grows at
        // its end.
        read_.emplace_back(name, &out);
        return out;
    }

    // The row to keep in the bag: moved out of a list this read owns,
    // copied from a batch's list (which other loads may still read).
    Row keep(const std::vector<Row>& list, std::size_t i) {
        // Ownership is decided by the address of the list. A row of an owned list is moved out and
        // left hollow, so each index may be kept once and nothing may read that row from the list
        // afterwards.
        for (auto& owned : owned_) {
            if (&owned == &list) return std::move(owned[i]);
        }
        return list[i];
    }

    // `keep` of the row `one` answered.
    Row keep_one(const Row* row) {
        // Finds the owning list by comparing the address of its first row, so it accepts just the
        // pointers that `one` returned. A pointer into a batch matches no owned list and is
        // copied.
        for (auto& owned : owned_) {
            if (!owned.empty() && &owned.front() == row) return std::move(owned.front());
        }
        return *row;
    }

    // Takes the first row when there are several and gives null for none. The pointer refers into
    // a list held by this object or by the batch, not to a copy.
    const Row* one(std::string_view name, std::string_view sql) {
        const std::vector<Row>& rows = many(name, sql);
        return rows.empty() ? nullptr : &rows.front();
    }

    // The rows of `sql` (unordered) by seat, then player, as ORDER BY
    // seat,player gives them. Player is unique per hand, so no two rows tie;
    // where a collation could make SQLite's order differ, SQLite sorts.
    const std::vector<Row>& by_seat(std::string_view name, std::string_view sql) {
        // A batch list is returned in the order it already has; no sort is applied to it here.
        // Sorting happens in SQLite or below, and just for rows this object reads itself.
        if (batch_ != nullptr) {
            if (const std::vector<Row>* cached = batch_->cached_rows(name, id_)) return *cached;
        }
        if (!plain_tables()) return many(name, std::string(sql) + " ORDER BY seat,player");
        for (const auto& [read, list] : read_)
            if (read == name) return *list;
        const std::vector<Row>& rows = many(name, sql);
        // The lookup above found no earlier read of this name and the batch had none, so `many`
        // has just appended a list and the back of owned_ is that list. The repeat lookup must
        // stay, or a second call would sort some other table's rows.
        auto& owned = owned_.back();
        if (owned.size() > 1) {
            const int seat = owned.front().index("seat"), player = owned.front().index("player");
            std::sort(owned.begin(), owned.end(), [&](const Row& a, const Row& b) {
                const int c = report_snapshots::compare_values(a.at(seat), b.at(seat));
                return c != 0 ? c < 0 : report_snapshots::compare_values(a.at(player), b.at(player)) < 0;
            });
        }
        return rows;
    }

    // The hash of the causal wager fact bag written from the rows this load
    // reads anyway (the decision facts of step 4, the participants of step 9
    // read early, the summary), or nullopt when those rows cannot stand in
    // for the ledger's own read.
    std::optional<std::string> fact_binding(const std::vector<Row>& decisions, std::string_view participants_sql,
                                            std::string_view summary_sql) {
        // Uses by_seat with the same name that step 9 uses later, so the participants are read
        // once and served from read_ the second time.
        const std::vector<Row>& participants = by_seat("participants", participants_sql);
        // Without a batch and without plain tables the in-memory order by player might differ from
        // SQLite's under a declared collation. The hash depends on row order, so the caller is
        // told to let the ledger read the rows itself.
        if (!came_from_batch("participants") && !plain_tables()) return std::nullopt;
        const std::vector<Row>& summary = many("summary", summary_sql);
        std::array<causal_wager_projection::FactTable, 3> tables;
        if (!table(tables[0], "facts", decisions, statements_.decision_facts) ||
            !table(tables[1], "participants", participants, statements_.participant_facts) ||
            !table(tables[2], "summary", summary, statements_.summary_facts)) {
            return std::nullopt;
        }
        // The ledger reads participants by player; they were read by seat.
        const int player = tables[1].places[1];
        // Sorts the pointers in the fact table, not the rows, so the list shared with step 9 keeps
        // its order by seat.
        std::stable_sort(tables[1].rows.begin(), tables[1].rows.end(), [&](const auto* a, const auto* b) {
            return report_snapshots::compare_values((*a)[player], (*b)[player]) < 0;
        });
        return causal_wager_projection::fact_binding(tables, id_);
    }

private:
    bool came_from_batch(std::string_view name) const { return batch_ != nullptr && batch_->cached(name, id_); }

    // Asked once per Loader. The answer is true when both tables exist in main without the word
    // COLLATE in their definition and no temporary object bears either name; a temporary table
    // would shadow the main one in unqualified queries.
    bool plain_tables() {
        auto& plain = statements_.plain_participants;
        if (!plain) {
            service_.check();
            auto main = statements_.cache.use(
                "SELECT COUNT(*) FROM main.sqlite_master WHERE type='table' AND name IN "
                "('participant_facts','hand_rosters') AND instr(upper(sql),'COLLATE')=0");
            main->step();
            auto temporary = statements_.cache.use(
                "SELECT COUNT(*) FROM temp.sqlite_master WHERE lower(name) IN ('participant_facts','hand_rosters')");
            temporary->step();
            // Two matches are required, one for each table. If one of them is missing or declares
            // a collation, the count falls below 2 and SQLite does the sorting.
            plain = main->column_int64(0) == 2 && temporary->column_int64(0) == 0;
        }
        return *plain;
    }

    // One table's rows with its fact columns' places and stored bytes; false
    // when a fact column is missing (the ledger's own read then fails alike).
    template <std::size_t N>
    bool table(causal_wager_projection::FactTable& out, std::string_view name, const std::vector<Row>& rows,
               Positions<N>& positions) {
        // Fills pointers and a byte total without copying values. The positions of the first row
        // serve for the whole table, so its rows must share one column layout.
        out.rows.reserve(rows.size());
        for (const Row& row : rows) {
            const auto& places = positions.of(row);
            if (out.places.empty()) {
                if (std::find(places.begin(), places.end(), -1) != places.end()) return false;
                out.places.assign(places.begin(), places.end());
            }
            // The table points into the row lists, so those rows must not be moved until the
            // binding is computed. That is one reason load calls fact_binding before its first
            // `keep`.
            out.rows.push_back(&row.values());
        }
        // The batch names its sizes by kind rather than by table name, hence the mapping. A size
        // it already knows is used as it is; otherwise the loop below adds up the stored length of
        // each fact column in each row.
        if (came_from_batch(name)) {
            const char* kind = name == "facts" ? "decision" : (name == "participants" ? "participant" : "summary");
            if (const auto bytes = batch_->fact_size(kind, id_)) {
                out.bytes = *bytes;
                return true;
            }
        }
        for (const auto* row : out.rows) {
            for (const int place : out.places) {
                out.bytes += report_snapshots::stored_length(service_.db(), (*row)[static_cast<std::size_t>(place)]);
            }
        }
        return true;
    }

public:
private:
    const report_service::ReportService& service_;
    Loader::Statements& statements_;
    report_snapshots::TypedSourceBatch* batch_;
    int64_t id_;
    std::deque<std::vector<Row>> owned_;  // a deque: earlier lists stay where they are
    // Remembers which names were read in this load, pointing at lists inside owned_. Batch hits
    // are not entered, as the batch answers those itself.
    std::vector<std::pair<std::string_view, const std::vector<Row>*>> read_;
};

// The ledger's field names of a column list, in code-point order (the
// order of a canonical object's members).
std::vector<std::string> sorted_fields(const char* columns) {
    // Duplicate names are dropped after sorting because a JSON object can hold a member once. An
    // input of "b, a, b" gives a, b.
    std::vector<std::string> names;
    for (const auto name : core::split_list(columns)) names.emplace_back(core::trim(name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Appends one read value as `value_json` renders it, without a JSON value.
void append_value(std::string& out, const SqlValue& value) {
    // The hash is taken over this text, so each branch must render exactly as the canonical writer
    // would. 24 characters are enough for an integer, since the longest int64 with its minus sign
    // has 20.
    if (const auto* number = std::get_if<int64_t>(&value)) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, *number).ptr);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        core::append_json_string(out, *text, {});
    } else if (const auto* real = std::get_if<double>(&value)) {
        core::append_canonical_json(out, json(*real));
    } else {
        out += "null";
    }
}

// Appends the canonical text of the rows, each reduced to an object of
// `names` (absent columns as null), without building the objects.
// `members` holds each name's opening text: `{"name":` for the first,
// `,"name":` for the rest.
void append_reduced(std::string& out, const std::vector<Row>& rows, const std::vector<std::string>& names,
                    const std::vector<std::string>& members, ReducedPlaces& places) {
    // `names` and `members` run in parallel: members[i] is the text that comes before the value of
    // names[i]. Both must be in the same sorted order or the values would be filed under the wrong
    // names.
    out += '[';
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        // Positions are looked up again only when the column set's address changes. A list whose
        // rows share one set therefore scans the names at most once, and the next hand reuses the
        // result if its rows share that set too.
        if (row.columns() != places.seen) {
            places.seen = row.columns();
            places.positions.clear();
            for (const auto& name : names) places.positions.push_back(row.index(name));
        }
        if (r > 0) out += ',';
        for (std::size_t i = 0; i < names.size(); ++i) {
            out += members[i];
            append_value(out, row.at(places.positions[i]));
        }
        out += '}';
    }
    out += ']';
}

// For the names a and b this gives `{"a":` and `,"b":`. The opening brace comes with the first
// member, so append_reduced needs at least one name to write a well-formed object.
std::vector<std::string> member_openings(const std::vector<std::string>& names) {
    std::vector<std::string> members;
    for (const auto& name : names) {
        std::string member = members.empty() ? "{" : ",";
        core::append_json_string(member, name, {});
        members.push_back(member + ':');
    }
    return members;
}

// `canonical_hash` of {decisions, transitions}: the stored proof rows
// reduced to the ledger's fields.
std::string proof_rows_hash(const std::vector<Row>& decisions, const std::vector<Row>& transitions,
                            ReducedPlaces& decision_places, ReducedPlaces& transition_places) {
    // Built on the first call and then shared by later ones, because the field lists are
    // constants. The members below are derived from them, so the order of these four declarations
    // matters.
    static const std::vector<std::string> decision_fields = sorted_fields(causal_wager_projection::DECISION_COLUMNS);
    static const std::vector<std::string> transition_fields =
        sorted_fields(causal_wager_projection::TRANSITION_COLUMNS);
    static const std::vector<std::string> decision_members = member_openings(decision_fields);
    static const std::vector<std::string> transition_members = member_openings(transition_fields);
    std::string text;
    text.reserve(256 * (decisions.size() + transitions.size()) + 64);
    // The two keys are written by hand in sorted order, decisions before transitions, as the
    // canonical form requires. Swapping them would change every hash and make unchanged proof rows
    // look altered.
    text += "{\"decisions\":";
    append_reduced(text, decisions, decision_fields, decision_members, decision_places);
    text += ",\"transitions\":";
    append_reduced(text, transitions, transition_fields, transition_members, transition_places);
    text += '}';
    return core::sha256_hex(text);
}

// The decoded live-player list, or false when it is not a JSON array of
// strings. The stored form (compact, plain printable ASCII names) is read
// directly; anything else goes through the strict reader.
bool live_list(const SqlValue& stored, std::vector<std::string>& out) {
    // A value that is not text, NULL included, answers false. The direct scan then tries the
    // compact form, and anything it cannot vouch for is parsed again from the beginning.
    const auto* text = std::get_if<std::string>(&stored);
    if (text == nullptr) return false;
    out.clear();
    const std::string_view t = *text;
    bool plain = t.size() >= 2 && t.front() == '[' && t.back() == ']';
    // For ["A","B"] the scan opens at 1, takes A, steps over the comma at 4, takes B and stops on
    // the closing bracket at 8. For [] the loop body never runs and the list is empty, which
    // counts as decoded.
    for (std::size_t at = 1; plain && at + 1 < t.size();) {
        if (t[at] != '"') {
            plain = false;
            break;
        }
        const std::size_t start = ++at;
        while (at + 1 < t.size() && t[at] != '"' && t[at] != '\\' && t[at] >= 0x20 && t[at] < 0x7f) ++at;
        if (at + 1 >= t.size() || t[at] != '"') {
            plain = false;
            break;
        }
        out.emplace_back(t.substr(start, at - start));
        ++at;
        if (at + 1 < t.size()) {
            // The second test catches a comma that is directly followed by the closing bracket, as
            // in ["A",]. Without it the loop would simply end and accept a malformed list.
            if (t[at] != ',' || at + 2 >= t.size()) {
                plain = false;
                break;
            }
            ++at;
        }
    }
    if (plain) return true;
    // The direct scan may have collected names before it gave up; they must go, or the strict path
    // would append the same names again.
    out.clear();
    json decoded;
    try {
        decoded = core::parse_strict_json(*text);
    } catch (const std::exception&) {
        return false;
    }
    if (!decoded.is_array()) return false;
    for (const json& name : decoded) {
        if (!name.is_string()) return false;
        out.push_back(name.get<std::string>());
    }
    return true;
}

// A scan of a participant's data text that answers as the strict reader
// would, without building a tree, for the texts the fact writer stores:
// objects whose names rise strictly (so none repeats), integers of at most
// 18 characters, literals and plain printable ASCII strings. Anything else
// (an escape, a fraction, a long integer, an unsorted object, deep nesting)
// is left to the strict reader.
class PlainJson {
public:
    explicit PlainJson(std::string_view text) : t_(text) {}

    // False when the scan cannot vouch for the text; otherwise `found` says
    // whether the top-level object has `starting_stack` and `number` holds
    // it when it is an integer.
    bool starting(bool& found, std::optional<int64_t>& number) {
        // Returning false means "not decided", not "invalid": the caller then uses the strict
        // reader. When it returns true, the whole text was consumed, since trailing characters
        // make the last comparison fail.
        space();
        if (at_ >= t_.size() || t_[at_] != '{') return false;
        if (!value(0)) return false;
        space();
        found = found_;
        number = number_;
        return at_ == t_.size();
    }

private:
    // Bounds the recursion of `value`. Text nested deeper is not rejected as such; the scan just
    // declines it and leaves the verdict to the strict reader.
    static constexpr int MAX_DEPTH = 32;

    void space() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }

    // Returns a view into the scanned text without unescaping. That is correct because a
    // backslash, a control character or a byte from 0x7f upward ends the scan, so the raw bytes
    // are the string's value.
    bool text(std::string_view& out) {
        if (at_ >= t_.size() || t_[at_] != '"') return false;
        const std::size_t start = ++at_;
        for (; at_ < t_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') {
                out = t_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x7f) return false;
        }
        return false;
    }

    bool integer(std::optional<int64_t>* out) {
        const std::size_t start = at_;
        if (at_ < t_.size() && t_[at_] == '-') ++at_;
        if (at_ >= t_.size()) return false;
        if (t_[at_] == '0') {
            ++at_;
        } else if (t_[at_] >= '1' && t_[at_] <= '9') {
            while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        } else {
            return false;
        }
        // 18 characters, a minus sign included, always fit in int64, so from_chars cannot overflow
        // here. A longer number may still be valid, and the strict reader decides about it.
        if (at_ - start > 18) return false;
        // The digits scanned so far could be the start of 1.5 or 1e3. Accepting them would read
        // such a number as the integer 1, so the scan declines instead.
        if (at_ < t_.size() && (t_[at_] == '.' || t_[at_] == 'e' || t_[at_] == 'E')) return false;
        if (out != nullptr) {
            int64_t number = 0;
            std::from_chars(t_.data() + start, t_.data() + at_, number);
            *out = number;
        }
        return true;
    }

    bool word(std::string_view literal) {
        if (t_.substr(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        return true;
    }

    // One value; `member` is set for the top level's starting stack.
    bool value(int depth, std::optional<int64_t>* member = nullptr) {
        // Consumes one value and leaves at_ just behind it. A leading zero as in 012 stops after
        // the 0, and the next character then fails the comma or closing test of the enclosing
        // object.
        if (at_ >= t_.size()) return false;
        const char c = t_[at_];
        if (c == '{' || c == '[') {
            if (depth >= MAX_DEPTH) return false;
            const bool object = c == '{';
            ++at_;
            space();
            if (at_ < t_.size() && t_[at_] == (object ? '}' : ']')) {
                ++at_;
                return true;
            }
            std::optional<std::string_view> previous;
            for (;;) {
                std::optional<int64_t>* slot = nullptr;
                if (object) {
                    std::string_view name;
                    // Names must rise strictly: {"a":1,"b":2} passes, while {"b":1,"a":2} and
                    // {"a":1,"a":2} do not. This detects duplicates without storing the names
                    // seen, at the cost of sending unsorted objects to the strict reader.
                    if (!text(name) || (previous && !(*previous < name))) return false;
                    previous = name;
                    space();
                    if (at_ >= t_.size() || t_[at_] != ':') return false;
                    ++at_;
                    space();
                    // Limited to the outermost object, so a starting_stack nested in some inner
                    // object is skipped like any other member. found_ is set even if the value
                    // turns out not to be an integer, and number_ then stays empty.
                    if (depth == 0 && name == "starting_stack") {
                        found_ = true;
                        slot = &number_;
                    }
                }
                if (!value(depth + 1, slot)) return false;
                space();
                if (at_ >= t_.size()) return false;
                if (t_[at_] == ',') {
                    ++at_;
                    space();
                    continue;
                }
                if (t_[at_] != (object ? '}' : ']')) return false;
                ++at_;
                return true;
            }
        }
        if (c == '"') {
            std::string_view ignored;
            return text(ignored);
        }
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return integer(member);
    }

    std::string_view t_;
    std::size_t at_ = 0;
    bool found_ = false;
    std::optional<int64_t> number_;
};

// The participant's starting stack: `starting_stack` of the data object as
// a safe integer, or nullopt when the text is no such JSON object.
std::optional<int64_t> starting_stack(std::string_view text) {
    // Both paths must agree on the result: a missing member, a non-integer, a negative number or
    // one above MAX_SAFE gives nullopt, whichever reader saw the text.
    bool found = false;
    std::optional<int64_t> number;
    if (PlainJson(text).starting(found, number)) {
        if (!found || !number || *number < 0 || *number > MAX_SAFE) return std::nullopt;
        return number;
    }
    json data;
    try {
        data = core::parse_strict_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const json starting = data.is_object() ? data.value("starting_stack", json()) : json();
    if (!safe(starting)) return std::nullopt;
    return starting.get<int64_t>();
}

}  // namespace

bool hand_identity_entries(core::Connection& db) {
    // The entry must lead with id (so a seek by id can use it) and no
    // temporary table may shadow hands (the hint would then name an index
    // of another table).
    return db.query_int64("SELECT COUNT(*) FROM main.sqlite_master WHERE type='index' AND "
                          "name='hands_context_scope' AND tbl_name='hands'") == 1 &&
           db.query_text("SELECT name FROM pragma_index_info('hands_context_scope') WHERE seqno=0") == "id" &&
           db.query_int64("SELECT COUNT(*) FROM temp.sqlite_master WHERE lower(name)='hands'") == 0;
}

// Runs numbered checks in a fixed order, and the first that fails gives the bag its state and
// reason, so reordering them changes which reason is reported. Rows are compared and hashed while
// still in their lists, and only after that moved into the bag.
TypedSourceBag Loader::load(int64_t hand_row_id, report_snapshots::TypedSourceBatch* typed) {
    const report_service::ReportService& service = *service_;
    Statements& st = *statements_;
    // 1
    if (typed != nullptr && (&typed->service() != static_cast<const report_snapshots::ReportSource*>(&service) ||
                             &typed->db() != &service.db())) {
        throw AnalyticsError(OTHER_SNAPSHOT);
    }
    Reads reads(service, st, typed, hand_row_id);
    // 2
    if (!st.narrow_hands) st.narrow_hands = hand_identity_entries(service.db());
    const Row* source = reads.one("source", *st.narrow_hands ? NARROW_SOURCE_SQL : SOURCE_SQL);
    if (!source) return unavailable("source_not_complete");
    const auto& sc = st.source.of(*source);
    // text_of gives an empty optional for NULL, which is unequal to the literal, so a hand without
    // a status counts as not complete.
    if (text_of(source->at(sc[3])) != "complete") return unavailable("source_not_complete");
    if (text_of(source->at(sc[4])) != "draw") return unavailable("unsupported_source_contract");
    const std::string digest = text_of(source->at(sc[2])).value_or("");
    // 3
    const Row* marker = reads.one("prefix", "SELECT * FROM line_prefix_hands WHERE hand_row_id=?1");
    if (!marker) {
        // A missing marker has two meanings. A pending entry says the proof is still to come and
        // the result is calculating; without one the proof is simply missing.
        if (reads.one("choice_pending", "SELECT hand_row_id FROM stat_research_pending WHERE hand_row_id=?1")) {
            return calculating("choice_proof_pending");
        }
        return unavailable("choice_proof_missing");
    }
    const auto& mc = st.marker.of(*marker);
    // The marker must be bound to the current digest and carry format 1 and research format 3. A
    // hand whose source changed after its prefix rows were written fails here, before those rows
    // are read.
    if (text_of(marker->at(mc[0])) != "known" || text_of(marker->at(mc[1])) != digest ||
        int_of(marker->at(mc[2])) != 1 || int_of(marker->at(mc[3])) != 3) {
        return unavailable("choice_proof_changed");
    }
    // 4
    const std::vector<Row>& events =
        reads.many("events", "SELECT * FROM line_prefix_events WHERE hand_row_id=?1 ORDER BY event_index");
    const std::vector<Row>& facts =
        reads.many("facts", "SELECT * FROM decision_facts WHERE hand_row_id=?1 ORDER BY event_index,player");
    // Three counts must agree: the marker's decision count, the prefix events and the decision
    // facts. Equal sizes are also what lets the loop below index both lists with one i.
    if (int_of(marker->at(mc[4])) != static_cast<int64_t>(events.size()) || facts.size() != events.size() ||
        static_cast<int64_t>(events.size()) > MAX_EVENTS) {
        return unavailable("choice_fact_bag_changed");
    }
    // Both lists are ordered by event index, so row i of one should describe the same decision as
    // row i of the other. All thirteen compared columns must match; one difference rejects the
    // hand.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& ec = st.events.of(events[i]);
        const auto& fc = st.facts.of(facts[i]);
        for (std::size_t f = 0; f < COMPARED_COLUMNS.size(); ++f) {
            if (events[i].at(ec[f]) != facts[i].at(fc[f])) return unavailable("choice_fact_bag_changed");
        }
    }
    // 5
    const Row* header = reads.one("wager_header", "SELECT * FROM causal_wager_hands WHERE hand_row_id=?1");
    // Tested before the header is judged, so a pending entry wins even if an older header still
    // exists. Such a header may describe rows that are about to be replaced.
    if (reads.one("wager_pending", "SELECT hand_row_id FROM causal_wager_pending WHERE hand_row_id=?1")) {
        return calculating("wager_proof_pending");
    }
    if (!header) {
        // A hand beyond the ledger's scan cursor has not been reached yet: with the cursor at 500,
        // hand 620 is calculating. Hand 480 without a header was already passed, so its proof is
        // missing.
        if (hand_row_id > causal_wager_projection::scan_cursor(service.db())) return calculating("wager_proof_pending");
        return unavailable("wager_proof_missing");
    }
    // 6
    const auto& hc = st.header.of(*header);
    // Binds the header to this digest and to the validation and fact versions compiled into the
    // program. Raising either constant makes older headers count as changed until they are written
    // again.
    if (text_of(header->at(hc[0])) != "known" || text_of(header->at(hc[1])) != digest ||
        int_of(header->at(hc[2])) != 1 || int_of(header->at(hc[3])) != 1 || text_of(header->at(hc[4])) != "draw" ||
        int_of(header->at(hc[5])) != causal_wager_projection::VALIDATION_VERSION ||
        int_of(header->at(hc[6])) != causal_wager_projection::FACT_VERSION) {
        return unavailable("wager_proof_changed");
    }
    // 7
    try {
        // The hash of the rebuilt fact inputs, written without a JSON tree.
        auto binding = reads.fact_binding(facts, PARTICIPANTS_SQL, "SELECT * FROM hand_summaries WHERE hand_row_id=?1");
        if (!binding) binding = causal_wager_projection::fact_binding(st.cache, hand_row_id);
        // Compared as SqlValue, so a header whose hash is NULL or of another type is simply
        // unequal and the hand is rejected, with no separate test needed.
        if (SqlValue(std::move(*binding)) != header->at(hc[7])) {
            return unavailable("wager_fact_bag_changed");
        }
    } catch (const AnalyticsError&) {
        // Passed on unchanged, so an AnalyticsError ends the report. A ValueError from rebuilding
        // the facts is treated as a property of this one hand instead.
        throw;
    } catch (const core::ValueError&) {
        return unavailable("wager_fact_bag_changed");
    }
    // 8
    const std::vector<Row>& money =
        reads.many("money", "SELECT * FROM causal_wager_decisions WHERE hand_row_id=?1 ORDER BY event_index");
    const std::vector<Row>& transfers =
        reads.many("transfers", "SELECT * FROM causal_wager_transitions WHERE hand_row_id=?1 ORDER BY event_index");
    if (int_of(header->at(hc[8])) != static_cast<int64_t>(money.size()) ||
        static_cast<int64_t>(money.size()) > MAX_EVENTS || static_cast<int64_t>(transfers.size()) > MAX_EVENTS) {
        return unavailable("wager_rows_changed");
    }
    // Must run before any row of money or transfers is kept, because keep moves rows out of owned
    // lists and the hash would then be taken over hollow rows.
    if (SqlValue(proof_rows_hash(money, transfers, st.decision_proof, st.transition_proof)) != header->at(hc[9])) {
        return unavailable("wager_rows_changed");
    }
    // 9
    const std::vector<Row>& participants = reads.by_seat("participants", PARTICIPANTS_SQL);
    const std::vector<Row>& roster = reads.by_seat("roster", ROSTER_SQL);
    // Equal sizes come first, so the loop can compare participant i with roster entry i. Both
    // lists are in seat and player order, which makes a position-by-position comparison enough.
    if (static_cast<int64_t>(participants.size()) > MAX_PARTICIPANTS || roster.size() != participants.size()) {
        return unavailable("roster_changed");
    }
    const SqlValue& room = source->at(sc[1]);
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const auto& pc = st.participants.of(participants[i]);
        const auto& rc = st.roster.of(roster[i]);
        // Player, seat and room must agree. The room is compared with the hand's source row, since
        // the roster query does not select it.
        if (participants[i].at(pc[0]) != roster[i].at(rc[0]) || participants[i].at(pc[1]) != roster[i].at(rc[1]) ||
            participants[i].at(pc[2]) != room) {
            return unavailable("roster_changed");
        }
    }
    // 10
    TypedSourceBag bag;
    for (const Row& participant : participants) {
        const auto& pc = st.participants.of(participant);
        const auto* text = std::get_if<std::string>(&participant.at(pc[3]));
        const auto* player = std::get_if<std::string>(&participant.at(pc[0]));
        // One participant whose data or name is not text rejects the whole hand. Leaving that
        // player out would make later stack lookups throw or misjudge who could still act.
        if (!text || !player) return unavailable("causal_roster_unavailable");
        const auto starting = starting_stack(*text);
        if (!starting) return unavailable("causal_roster_unavailable");
        bag.starting[*player] = *starting;
    }
    if (bag.starting.empty()) return unavailable("causal_roster_unavailable");
    bag.events.reserve(events.size());
    bool beyond_limit = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        Event event;
        // Moved out of a list this load read itself; only the bag reads it on.
        event.row = reads.keep(events, i);
        // Refers to the row now held by the event, because events[i] may be hollow after the move.
        // The reference is last used before the event itself is moved into the bag.
        const Row& row = event.row;
        const auto& ec = st.events.of(row);
        std::copy(ec.begin(), ec.begin() + FACT_FIELDS.size(), event.places.begin());
        event.player = text_of(event.fact(F_PLAYER)).value_or("");
        event.kind = text_of(event.fact(F_KIND)).value_or("");
        event.phase = int_of(event.fact(F_PHASE));
        event.source_order = event.fact(F_SOURCE_ORDER);
        event.amount = event.fact(F_AMOUNT);
        if (!live_list(row.at(st.live.of(row)[0]), event.live)) return unavailable("causal_roster_unavailable");
        // Live lists are short: pairwise beats building a set per event.
        const auto& live = event.live;
        for (std::size_t a = 0; a < live.size(); ++a) {
            // The live list must not name the acting player, and each name in it must have a
            // starting stack. classify relies on this when it adds the actor itself and looks up
            // the stack of every opponent.
            if (live[a] == event.player || !bag.starting.contains(live[a])) {
                return unavailable("causal_roster_unavailable");
            }
            for (std::size_t b = a + 1; b < live.size(); ++b) {
                if (live[a] == live[b]) return unavailable("causal_roster_unavailable");
            }
        }
        const SqlValue& index = row.at(ec[12]);
        // An unreadable index becomes -1 for now. It never reaches the index map, because the flag
        // set below ends the load after the loop.
        event.event_index = int_of(index).value_or(-1);
        // 11 is decided once every event decoded: a roster fault comes first.
        if (!safe(index) || event.event_index >= MAX_EVENTS) beyond_limit = true;
        bag.events.push_back(std::move(event));
    }
    if (beyond_limit) return unavailable("source_limit");
    // 12
    for (std::size_t i = 0; i < bag.events.size(); ++i) bag.events_by_index[bag.events[i].event_index] = i;
    bag.transfers.reserve(transfers.size());
    for (const Row& row : transfers) {
        const auto& tc = st.transfers.of(row);
        Transfer t;
        t.event_index = int_of(row.at(tc[0])).value_or(-1);
        t.player = text_of(row.at(tc[1])).value_or("");
        t.kind = text_of(row.at(tc[2])).value_or("");
        t.round = int_of(row.at(tc[3]));
        t.amount = int_of(row.at(tc[4]));
        t.contribution_before = int_of(row.at(tc[5]));
        t.contribution_after = int_of(row.at(tc[6]));
        t.price_before = int_of(row.at(tc[7]));
        t.new_increase_low = int_of(row.at(tc[8]));
        t.new_increase_high = int_of(row.at(tc[9]));
        bag.transfer[t.event_index] = bag.transfers.size();
        bag.transfers.push_back(std::move(t));
    }
    // Runs after the typed fields were read from the same rows. transfers and bag.transfers have
    // the same order and length, so i addresses the matching entry in both.
    for (std::size_t i = 0; i < transfers.size(); ++i) bag.transfers[i].row = reads.keep(transfers, i);
    for (std::size_t i = 0; i < money.size(); ++i) {
        const Row& row = money[i];
        const auto& mc2 = st.money.of(row);
        Money m;
        m.state = text_of(row.at(mc2[1])).value_or("");
        m.wager_event_index = int_of(row.at(mc2[2]));
        m.wager_actor = text_of(row.at(mc2[3]));
        m.wager_kind = text_of(row.at(mc2[4]));
        m.facing_amount = row.at(mc2[5]);
        m.required_payment = row.at(mc2[6]);
        m.actor_stack = row.at(mc2[7]);
        const int64_t at_index = int_of(row.at(mc2[0])).value_or(-1);
        // Kept only after every field, the event index included, has been read: `row` refers to
        // this same list entry, which the move may empty.
        m.row = reads.keep(money, i);
        bag.money[at_index] = std::move(m);
    }
    // The source and header rows are moved last because earlier steps still read them through
    // pointers; the room comparison, for example, refers into the source row.
    bag.source = reads.keep_one(source);
    bag.header = reads.keep_one(header);
    bag.state = "known";
    bag.reason.reset();
    return bag;
}

TypedSourceBag load(const report_service::ReportService& service, int64_t hand_row_id,
                    report_snapshots::TypedSourceBatch* typed) {
    // A Loader made for one call, so its cached statements and positions are discarded afterwards.
    // Code that goes through many hands should hold a Loader, as report does.
    Loader loader(service);
    return loader.load(hand_row_id, typed);
}

// ---- Checked-through rounds ---------------------------------------------------------

std::string checked_round_sql(const std::vector<std::string>& parts, int64_t round) {
    std::string stages;
    // Each stage is a CTE definition, so a leading comma lets it follow the three CTEs that the
    // returned text declares first.
    for (const std::string& stage : parts) stages += "," + stage;
    const std::string r = std::to_string(round);
    // The complete stored hand closes the round instead of a later anchor.
    stages = sql_rewrite::replace_marker(stages, "WHEN COALESCE(a.phase,a.betting_round)<=" + r + " THEN 3",
                                         "WHEN (SELECT status FROM hands WHERE id=?)!='complete' THEN 3", 1,
                                         "Checked-through proof contract changed");
    // The text carries two placeholders, one in line_stream and one in the replaced closing
    // condition, and round_state binds the hand id to both. The header and anchor CTEs are
    // constant stand-alone rows, since the stages expect them but no later anchor exists here.
    return "WITH line_stream AS (SELECT * FROM line_prefix_events WHERE hand_row_id=?),line_wager_header AS (SELECT "
           "'known' AS state),line_anchor AS (SELECT 0 AS phase,NULL AS betting_round)" +
           stages + " SELECT state FROM sequence_round_state_" + r;
}

namespace {

// Runs the prepared query and stores the answer in the bag, so several checks in one round of a
// hand cost one query.
int64_t round_state(const report_service::ReportService& service, core::Statement& statement, TypedSourceBag& bag,
                    int64_t round) {
    statement.bind(1, bag.hand_row_id()).bind(2, bag.hand_row_id());
    // 3 is the answer when no row comes back or the value is not an integer. classify accepts just
    // state 1, so a missing answer can never certify a checked-through round.
    int64_t state = 3;
    if (statement.step()) {
        service.check();
        state = int_of(statement.column_value(0)).value_or(3);
    }
    bag.checked_rounds[round] = state;
    return state;
}

}  // namespace

int64_t checked_round(const report_service::ReportService& service, TypedSourceBag& bag, int64_t round) {
    if (const auto found = bag.checked_rounds.find(round); found != bag.checked_rounds.end()) return found->second;
    const std::string sql = checked_round_sql(line_sequence::round_ctes(round), round);
    service.check();
    auto statement = service.db().prepare(sql);
    return round_state(service, statement, bag, round);
}

int64_t Loader::checked_round(TypedSourceBag& bag, int64_t round) {
    if (const auto found = bag.checked_rounds.find(round); found != bag.checked_rounds.end()) return found->second;
    auto text = statements_->round_sql.find(round);
    // The text depends on the round alone and the hand id is bound, so one text serves every hand.
    // Keeping it unchanged also lets the statement cache find the prepared statement again.
    if (text == statements_->round_sql.end()) {
        text = statements_->round_sql.emplace(round, checked_round_sql(line_sequence::round_ctes(round), round)).first;
    }
    service_->check();
    auto statement = statements_->cache.use(text->second);
    return round_state(*service_, *statement, bag, round);
}

// ---- Classifying ------------------------------------------------------------------

namespace {

// Bets and raises form the wager family whatever their round. A check belongs to a family only in
// a round above 0, so a check in round 0, like a call or a fold, gives null and is not applicable.
json family_of(const json& root) {
    const json kind = root.value("kind", json());
    if (kind == "bet" || kind == "raise") return "wager";
    const json round = root.value("decision_round", json());
    if (kind == "check" && round.is_number_integer() && !round.is_boolean() && round.get<int64_t>() > 0) {
        return "check";
    }
    return nullptr;
}

json sorted_names(std::set<std::string> names) { return json(std::vector<std::string>(names.begin(), names.end())); }

}  // namespace

// Works through numbered steps and leaves at the first that settles the case. The certificate
// starts as not_applicable with every result null, so an early return is already complete. The bag
// is not const because the checked-round answers are stored in it; a Loader is optional and just
// saves statement preparation.
json classify(const report_service::ReportService& service, const json& root, TypedSourceBag& bag, Loader* loader) {
    const json family = family_of(root);
    json certificate = {
        {"subject",
         {{"hand_row_id", root.value("hand_row_id", json())},
          {"room", root.value("room", json())},
          {"player", root.value("player", json())},
          {"event_index", root.value("event_index", json())}}},
        {"family", family},
        {"state", "not_applicable"},
        {"reason", "unsupported_root_action"},
        {"outcome", nullptr},
        {"root", nullptr},
        {"end", nullptr},
        {"proof", nullptr}};
    // Captures the certificate by reference and returns a copy of it. Whatever was filled in
    // before the failure stays, so a certificate that fails after step 3 still shows its root.
    const auto fail = [&](const char* reason) {
        certificate["state"] = "unavailable";
        certificate["reason"] = reason;
        return certificate;
    };
    // 1
    if (family.is_null()) {
        // A missing kind differs from an unsupported one: the root itself is incomplete, so it is
        // unavailable with a null family. The report counts such roots as unallocated and treats
        // both families as incomplete.
        if (!root.contains("kind") || root["kind"].is_null()) return fail("root_anchor_unavailable");
        return certificate;
    }
    // 2
    if (!bag.known()) {
        certificate["state"] = bag.state;
        certificate["reason"] = bag.reason ? json(*bag.reason) : json(nullptr);
        return certificate;
    }
    // 3
    const json& root_index = root.value("event_index", json()).is_number_integer() ? root["event_index"] : json();
    const auto found = root_index.is_null() ? bag.events_by_index.end()
                                            : bag.events_by_index.find(root_index.get<int64_t>());
    if (found == bag.events_by_index.end()) return fail("root_event_changed");
    const Event& event = bag.events[found->second];
    const json phase = event.phase ? json(*event.phase) : json(nullptr);
    // The root came from a different query than the bag, so player, kind, round, amount and room
    // are all compared. A null on one side only counts as a change.
    if (json(event.player) != root.value("player", json()) || json(event.kind) != root.value("kind", json()) ||
        phase != root.value("decision_round", json()) || value_json(event.amount) != root.value("amount", json()) ||
        json(bag.room()) != root.value("room", json())) {
        return fail("root_event_changed");
    }
    if (!event.phase) return fail("unsupported_source_contract");
    certificate["root"] = pointer(event);
    // 4
    const int64_t round = *event.phase;
    const std::string& actor = event.player;
    const int64_t index = event.event_index;
    // The stored live list leaves out the acting player, so the actor is added for the full set of
    // players still in, and removed again to get the opponents.
    std::set<std::string> live(event.live.begin(), event.live.end());
    live.insert(actor);
    std::set<std::string> opponents = live;
    opponents.erase(actor);
    std::set<std::string> funded;
    bool actor_funded = false;
    try {
        // index + 1 makes stack include the root's own transfer. An actor who held 500 and bets
        // 500 at event 7 has stack(8) = 0, so actor_funded is false; an opponent at 0 is already
        // all-in and owes no response.
        for (const auto& opponent : opponents)
            if (stack(bag, opponent, index + 1) > 0) funded.insert(opponent);
        actor_funded = stack(bag, actor, index + 1) > 0;
    } catch (const core::ValueError&) {
        return fail("causal_stack_unavailable");
    }
    // 5
    const bool wager = family == "wager";
    // The state is still not_applicable from the start, so setting the reason is enough. A check
    // needs an opponent with chips, since nobody else could bet; a wager with live but all-in
    // opponents goes on to the later steps.
    if (opponents.empty() || (!wager && funded.empty())) {
        certificate["reason"] = "no_actionable_opponent";
        return certificate;
    }
    // 6
    const auto proved_increase = [&](int64_t at_index) {
        const auto t = bag.transfer.find(at_index);
        if (t == bag.transfer.end()) return false;
        const Transfer& transfer = bag.transfers[t->second];
        // The upper end must lie strictly above the lower one. A range from 200 to 600 proves an
        // increase; 200 to 200, or a range with an end missing, does not.
        return transfer.new_increase_low && transfer.new_increase_high &&
               *transfer.new_increase_high > *transfer.new_increase_low;
    };
    if (wager && !proved_increase(index)) return fail("root_wager_unproved");
    // The ledger must name the root event and its actor as the wager this response faces. If
    // another wager stood in between, the response answers that one and proves nothing about the
    // root.
    const auto price_proved = [&](int64_t at_index) {
        const auto m = bag.money.find(at_index);
        return m != bag.money.end() && m->second.state == "known" && m->second.wager_event_index == index &&
               m->second.wager_actor == actor;
    };
    // 7
    std::set<std::string> current = live;
    std::set<std::string> responded, callers;
    json responses = json::array();
    // Points into bag.events, which nothing changes during classification; the checked-round
    // lookup writes to another member of the bag.
    const Event* end = nullptr;
    json outcome;
    bool acted_again = false;
    for (std::size_t i = found->second + 1; i < bag.events.size() && outcome.is_null(); ++i) {
        const Event& next = bag.events[i];
        // Skips other rounds and kinds that are not betting actions without ending the replay.
        // Events are in index order, so the first raise found is the earliest one.
        if (next.phase != event.phase || !is_betting(next.kind)) continue;
        service.check();
        std::set<std::string> seen(next.live.begin(), next.live.end());
        seen.insert(next.player);
        // The recorded live players must equal the set left by the folds seen so far. With A, B
        // and C live and no fold recorded, a next event that shows just A and B means C left
        // without an event, so the replay stops.
        if (seen != current) return fail("automatic_or_unobserved_fold_evidence");
        if (next.player == actor) {
            acted_again = true;
            break;
        }
        if (!opponents.contains(next.player)) return fail("causal_roster_changed");
        // Until someone raises, each opponent answers a wager once, so a second answer means the
        // record does not fit. After a check a repeated action is not refused here.
        if (wager && responded.contains(next.player)) return fail("unexpected_repeated_response");
        responded.insert(next.player);
        responses.push_back(pointer(next));
        end = &next;
        if (next.kind == "fold") {
            if (wager && !price_proved(next.event_index)) return fail("response_price_unproved");
            current.erase(next.player);
        } else if (next.kind == "call") {
            // A call counts only against a wager and only with a positive amount. In the check
            // family a call before any bet has nothing to match, so it is refused.
            const auto amount = int_of(next.amount);
            if (!wager || !price_proved(next.event_index) || !amount || *amount <= 0) {
                return fail("response_price_unproved");
            }
            callers.insert(next.player);
        } else if (next.kind == "bet" || next.kind == "raise") {
            if (!proved_increase(next.event_index)) return fail("response_price_unproved");
            int64_t before = 0;
            try {
                // Read just before the raise, so it shows what the actor still had to answer with.
                // With nothing behind, the raise concerns a side pot among others and cannot be
                // called a raise the actor faced.
                before = stack(bag, actor, next.event_index);
            } catch (const core::ValueError&) {
                return fail("causal_stack_unavailable");
            }
            if (wager) {
                if (!price_proved(next.event_index)) return fail("response_price_unproved");
                if (!actor_funded || before == 0) return fail("all_in_sidepot_attribution");
                outcome = "faced_raise";
            } else {
                // proved_increase has already found this entry, so at() cannot throw. The opening
                // bet must raise the price from exactly 0; a missing price_before compares unequal
                // to 0 and also fails.
                const Transfer& transfer = bag.transfers[bag.transfer.at(next.event_index)];
                if (next.kind != "bet" || transfer.price_before != 0 || before <= 0) {
                    return fail("response_price_unproved");
                }
                outcome = "faced_bet";
            }
            break;
        }
        // The pot is the actor's once nobody else is left in `current`. A recorded caller at that
        // point contradicts the folds, because a caller stays in without a second answer.
        if (wager && current == std::set<std::string>{actor}) {
            if (!callers.empty()) return fail("unexpected_repeated_response");
            outcome = "all_opponents_folded";
        }
    }
    json closure = nullptr;
    // 8
    if (wager && outcome.is_null()) {
        // The actor acting again with no raise recorded in between means that the round did not
        // close on the calls, so called_without_raise cannot be claimed.
        if (acted_again) return fail("unproved_round_closure");
        // Every opponent who still had chips must have answered. All-in opponents are exempt, yet
        // at least one call is needed, so a wager against all-in players alone ends as
        // unavailable.
        for (const auto& player : funded)
            if (!responded.contains(player)) return fail("missing_required_response");
        if (callers.empty()) return fail("live_all_in_or_missing_response");
        // The first event index that belongs to a later round, taken from events and transfers
        // alike. MAX_EVENTS stands in when no later round exists, and so every transfer is
        // included.
        int64_t boundary = MAX_EVENTS;
        for (const Event& e : bag.events)
            if (e.phase && *e.phase > round) boundary = std::min(boundary, e.event_index);
        for (const Transfer& t : bag.transfers)
            if (t.round && *t.round > round) boundary = std::min(boundary, t.event_index);
        try {
            // Each remaining player must have paid the highest amount or be out of chips. With
            // 300, 300 and 120 paid, the third player passes at a stack of 0 and fails with 50
            // left.
            std::map<std::string, int64_t> paid;
            int64_t price = 0;
            for (const auto& player : current) {
                paid[player] = street(bag, player, boundary, round);
                price = std::max(price, paid[player]);
            }
            for (const auto& player : current) {
                if (stack(bag, player, boundary) > 0 && paid[player] < price) return fail("unproved_round_closure");
            }
        } catch (const core::ValueError&) {
            return fail("unproved_round_closure");
        }
        outcome = "called_without_raise";
    }
    // 9
    if (!wager && outcome.is_null()) {
        const int64_t state = loader != nullptr ? loader->checked_round(bag, round) : checked_round(service, bag, round);
        // The replay found no bet, but that is not proof that the round closed by checks. The
        // sequence query has to confirm it with state 1; every other state leaves the root
        // unavailable.
        if (state != 1) return fail("round_not_certified_checked_through");
        outcome = "checked_through";
        json checks = json::array();
        const Event* first = nullptr;
        // Collects the checks of the whole round, those before the root included, so `end` becomes
        // the round's last check rather than the last response seen in the replay.
        for (const Event& e : bag.events) {
            if (e.phase != round || e.kind != "check") continue;
            if (first == nullptr) first = &e;
            checks.push_back(pointer(e));
            end = &e;
        }
        // Players who had no chips when the round's first check was made could not act. They are
        // listed so that a reader can see why they have no check of their own.
        std::set<std::string> exempt;
        if (first != nullptr) {
            std::set<std::string> at_first(first->live.begin(), first->live.end());
            at_first.insert(first->player);
            try {
                for (const auto& player : at_first)
                    if (stack(bag, player, first->event_index) == 0) exempt.insert(player);
            } catch (const core::ValueError&) {
                return fail("causal_stack_unavailable");
            }
        }
        closure = {{"round", round}, {"checks", std::move(checks)}, {"all_in_exemptions", sorted_names(exempt)}};
    }
    // 10
    std::set<std::string> exemptions;
    for (const auto& opponent : opponents)
        if (!funded.contains(opponent)) exemptions.insert(opponent);
    certificate["state"] = "known";
    certificate["reason"] = nullptr;
    certificate["outcome"] = outcome;
    certificate["end"] = end ? pointer(*end) : json(nullptr);
    // Ties the outcome to the hashes that load verified, so the certificate can be matched to the
    // same evidence later. had_prior_caller is true when somebody called the root before a raise
    // ended the episode.
    certificate["proof"] = {
        {"source_digest", bag.digest()},
        {"fact_binding_sha256", value_json(at(bag.header, "fact_binding_sha256"))},
        {"roster_sha256", value_json(at(bag.header, "roster_sha256"))},
        {"proof_rows_sha256", value_json(at(bag.header, "proof_rows_sha256"))},
        {"live_opponents", sorted_names(opponents)},
        {"actionable_opponents", sorted_names(funded)},
        {"all_in_exemptions", sorted_names(exemptions)},
        {"responses", std::move(responses)},
        {"check_closure", std::move(closure)},
        {"had_prior_caller", !callers.empty()},
        {"round_closure", outcome == "called_without_raise" || outcome == "checked_through" ? "known" : "not_required"}};
    return certificate;
}

// ---- Report -----------------------------------------------------------------------

namespace {

// Gives a reference to a shared null when the value is no object or lacks the key, so lookups can
// be chained without tests. The result must not outlive the object passed in; binding it to a
// temporary would leave it dangling.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// Without these six tables and a working ledger no bag can be loaded, so report asks once and
// gives every root the same reason. Damaged ledger storage is treated like absent storage instead
// of ending the report.
bool proof_storage(core::Connection& db) {
    auto select = db.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('line_prefix_hands','line_prefix_events',"
        "'causal_wager_hands','causal_wager_pending','causal_wager_decisions','causal_wager_transitions')");
    select.step();
    if (select.column_int64(0) != 6) return false;
    try {
        return causal_wager_projection::capability(db);
    } catch (const causal_wager_projection::StorageDamaged&) {
        return false;
    }
}

// Where each of ROOT_FIELDS sits among a root statement's columns.
std::vector<std::size_t> root_positions(const std::vector<std::string>& names) {
    // Positions follow the order of ROOT_FIELDS, not that of the query, so a root query may return
    // its columns in any order and may add others. A missing field throws.
    std::vector<std::size_t> positions;
    for (const auto field : ROOT_FIELDS) {
        const auto found = std::find(names.begin(), names.end(), field);
        if (found == names.end()) throw AnalyticsError("Response roots lost their exact actor/event contract");
        positions.push_back(static_cast<std::size_t>(found - names.begin()));
    }
    return positions;
}

// 100 * part / whole to 6 decimals, ties to even; null for no whole.
json percent(int64_t part, int64_t whole) {
    // 1 of 3 gives 33.333333. Null for an empty whole keeps "no opportunities" apart from a real 0
    // percent.
    if (whole == 0) return nullptr;
    return queries::round_half_even(100.0 * static_cast<double>(part) / static_cast<double>(whole), 6);
}

}  // namespace

RootRows read_roots(const report_service::ReportService& service, const std::string& sql,
                    const std::vector<SqlValue>& args) {
    // Reads the roots up front so that they can be handed to report through roots_read. Values
    // keep their SQL types, and report converts them as it does rows it reads itself.
    service.check();
    auto statement = service.db().prepare(sql);
    for (std::size_t i = 0; i < args.size(); ++i) statement.bind(static_cast<int>(i + 1), args[i]);
    RootRows out;
    out.names = statement.column_names();
    while (statement.step()) {
        service.check();
        std::vector<SqlValue> values;
        values.reserve(out.names.size());
        for (int i = 0; i < static_cast<int>(out.names.size()); ++i) values.push_back(statement.column_value(i));
        out.rows.push_back(std::move(values));
    }
    return out;
}

// Checks the request, then does all its reading inside one configuration snapshot. It confirms the
// generation, statistic and database epoch before roots are collected, classified by hand and
// tallied. A mismatch throws, whereas an unreadable hand lowers coverage and leaves the report
// standing.
ordered_json report(const report_service::ReportService& service, const View& view, const ReportOptions& options) {
    const json& members = view.members;
    // 1
    if (!options.witnesses.is_boolean() || !members.is_object() || view.sql.empty()) {
        throw AnalyticsError("Response episodes require one admitted Research view");
    }
    // Query and bindings must come together. Rows read beforehand also need the query text,
    // because the root selection hash is taken over the text and its arguments, even when the
    // query is not run here.
    if (options.roots_sql.has_value() != options.roots_args.has_value() ||
        (options.roots_read && !options.roots_sql)) {
        throw AnalyticsError("Use the complete trusted response-root query and bindings");
    }
    const auto& revision = service.source_revision();
    if (!revision || revision->empty()) throw AnalyticsError("Response episodes require an admitted source snapshot");
    const bool witnesses = options.witnesses.get<bool>();
    // 2
    const json& profile = member(members, "profile_selection");
    if (!profile.is_null() && (member(profile, "expected_source_revision") != json(*revision) ||
                               member(profile, "expected_dataset") != json(service.dataset()))) {
        throw AnalyticsError("The exact response-episode profile source changed");
    }
    core::Connection& db = service.db();
    return hud_manifest::configuration_snapshot(db, service.check_callable(), [&]() -> ordered_json {
        // 3.1
        const std::string generation =
            stat_research_projection::schema_ready(db) ? stat_research_projection::generation(db) : "missing";
        // The view was built against a particular projection generation. If that has moved on, the
        // roots and the evidence would describe different states, so the view has to be opened
        // again.
        if (json(generation) != member(members, "generation")) {
            throw AnalyticsError("Response-episode projection changed; reopen the Research view");
        }
        // 3.2
        const json& definition = member(members, "definition");
        const json current = service.analytics().definition(member(definition, "id"), member(definition, "version"));
        if (hud_manifest::canonical_hash(current) != hud_manifest::canonical_hash(definition)) {
            throw AnalyticsError("Response-episode statistic changed");
        }
        // 3.3
        const json& unit = member(definition, "unit");
        // Accepts plain percentage statistics; a missing unit counts as percent. Expressions are
        // refused because they have no single event to anchor a response, and participant
        // statistics need a decision context that declares support.
        bool certified = !statistic_expressions::is_expression(definition) && (unit.is_null() || unit == "percent");
        if (certified && member(definition, "source") == "participant") {
            const auto capability = decision_context::authoring(definition);
            certified = capability && member(*capability, "supported") == true;
        }
        if (!certified) throw AnalyticsError("Response episodes require a certified ordinary opportunity anchor");
        // 3.4
        const auto epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
        const json database_epoch = epoch ? json(*epoch) : json(nullptr);
        if (!profile.is_null() && member(profile, "expected_database_epoch") != database_epoch) {
            throw AnalyticsError("Response-episode database changed");
        }
        // 3.5
        std::string roots_sql;
        std::vector<SqlValue> roots_args;
        if (options.roots_sql) {
            roots_sql = *options.roots_sql;
            roots_args = *options.roots_args;
        } else {
            // view.sql is used as a prefix, so it must end where a SELECT may follow and must
            // define context_population.
            roots_sql = view.sql +
                        " SELECT hand_row_id,room,player,event_index,kind,decision_round,amount FROM context_population";
            roots_args = view.args;
        }
        // 3.6
        std::vector<json> roots;
        std::map<std::tuple<json, json, json, json>, std::size_t> seen;
        const auto take = [&](const std::vector<std::size_t>& positions, const auto& value_at) {
            json root = json::object();
            for (std::size_t f = 0; f < ROOT_FIELDS.size(); ++f) {
                root[std::string(ROOT_FIELDS[f])] = value_json(value_at(positions[f]));
            }
            // The same recorded action may be returned by several rows. Hand, room, player and
            // event index identify it; kind, round and amount are its content.
            auto key = std::make_tuple(root["hand_row_id"], root["room"], root["player"], root["event_index"]);
            const auto known = seen.find(key);
            if (known != seen.end()) {
                // An identical repeat is dropped, so it is counted once. If the same event comes
                // back with, say, another amount, neither row can be preferred and the report
                // stops.
                if (roots[known->second] != root) throw AnalyticsError("Response root evidence conflicts");
                return;
            }
            seen.emplace(std::move(key), roots.size());
            roots.push_back(std::move(root));
        };
        if (options.roots_read) {
            const std::vector<std::size_t> positions = root_positions(options.roots_read->names);
            for (const auto& values : options.roots_read->rows) {
                service.check();
                take(positions, [&](std::size_t i) -> const SqlValue& { return values[i]; });
            }
        } else {
            service.check();
            auto statement = db.prepare(roots_sql);
            for (std::size_t i = 0; i < roots_args.size(); ++i) statement.bind(static_cast<int>(i + 1), roots_args[i]);
            const std::vector<std::size_t> positions = root_positions(statement.column_names());
            while (statement.step()) {
                service.check();
                take(positions, [&](std::size_t i) { return statement.column_value(static_cast<int>(i)); });
            }
        }
        // 3.7: each hand's roots are classified together, so its bag is
        // loaded once and freed before the next hand's (holding every bag
        // until the end cost more in fresh memory than the loads did).
        const bool storage = proof_storage(db);
        Loader loader(service);
        // certificates[i] belongs to roots[i]. Hands are handled in groups, so entries are filled
        // out of sequence but end up in root order.
        std::vector<json> certificates(roots.size());
        std::vector<std::size_t> without_bag;
        std::map<int64_t, std::vector<std::size_t>> by_hand;
        std::vector<int64_t> hand_order;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const json& id = roots[i]["hand_row_id"];
            if (!storage || !id.is_number_integer()) {
                without_bag.push_back(i);
                continue;
            }
            auto& listed = by_hand[id.get<int64_t>()];
            // An empty list means that this hand is new, so hand_order records hands in the order
            // in which their first root appeared.
            if (listed.empty()) hand_order.push_back(id.get<int64_t>());
            listed.push_back(i);
        }
        for (const int64_t hand : hand_order) {
            // A root of no family is decided before any evidence is read, so
            // a hand holding only such roots (calls, folds, pre-draw checks)
            // is never loaded.
            const auto& listed = by_hand[hand];
            const bool needed = std::any_of(listed.begin(), listed.end(),
                                            [&](std::size_t i) { return !family_of(roots[i]).is_null(); });
            // The placeholder reason is never seen: classify decides a root without a family
            // before it looks at the bag's state.
            TypedSourceBag bag = needed ? loader.load(hand) : unavailable("source_not_complete");
            for (const std::size_t i : listed) certificates[i] = classify(service, roots[i], bag, &loader);
        }
        for (const std::size_t i : without_bag) {
            TypedSourceBag missing = unavailable(storage ? "source_not_complete" : "proof_storage_unavailable");
            certificates[i] = classify(service, roots[i], missing, &loader);
        }
        // 3.8
        const json coverage = options.coverage ? options.coverage() : json(nullptr);
        // Absent coverage does not count as incomplete; coverage that is given must have the state
        // "ready".
        const bool input_incomplete = !coverage.is_null() && member(coverage, "state") != "ready";
        // 3.9
        int64_t not_applicable = 0, unallocated = 0;
        for (const json& c : certificates) {
            // A root with a family can also be not applicable, for example a bet with no opponents
            // left, so this total may exceed the roots without a family.
            if (c["state"] == "not_applicable") ++not_applicable;
            if (c["family"].is_null() && c["state"] != "not_applicable") ++unallocated;
        }
        ordered_json families = ordered_json::array();
        for (const Family& family : outcomes()) {
            int64_t roots_of = 0;
            std::map<std::string, int64_t> states = {
                {"known", 0}, {"not_applicable", 0}, {"calculating", 0}, {"unavailable", 0}};
            const json name = std::string(family.name);
            for (const json& c : certificates) {
                if (c["family"] != name) continue;
                ++roots_of;
                ++states[c["state"].get<std::string>()];
            }
            // Unresolved roots remain in the denominator. Of 10 roots with 2 not applicable, 1
            // calculating and 7 known, there are 8 opportunities.
            const int64_t opportunities = roots_of - states["not_applicable"];
            // An unallocated root could belong to either family, so it makes both incomplete, even
            // the one whose own roots are all known.
            const bool incomplete =
                states["calculating"] > 0 || states["unavailable"] > 0 || unallocated > 0 || input_incomplete;
            ordered_json groups = ordered_json::array();
            for (const auto outcome_name : family.outcomes) {
                const json outcome = std::string(outcome_name);
                int64_t hits = 0;
                std::set<json> hands;
                for (const json& c : certificates) {
                    if (c["family"] != name || c["outcome"] != outcome) continue;
                    ++hits;
                    hands.insert(c["subject"]["hand_row_id"]);
                }
                // `value` is withheld while the family is incomplete; known_frequency divides by
                // the known roots alone. With 3 hits, 7 known and 1 calculating, value is null and
                // known_frequency is 42.857143. Two hits in one hand count as 2 hits and 1 unique
                // hand.
                groups.push_back({{"outcome", outcome},
                                  {"hits", hits},
                                  {"opportunities", opportunities},
                                  {"value", incomplete ? json(nullptr) : percent(hits, opportunities)},
                                  {"known_frequency", percent(hits, states["known"])},
                                  {"unique_hands", static_cast<int64_t>(hands.size())}});
            }
            families.push_back({{"family", name},
                                {"roots", roots_of},
                                {"opportunities", opportunities},
                                {"coverage",
                                 {{"known", states["known"]},
                                  {"not_applicable", states["not_applicable"]},
                                  {"calculating", states["calculating"]},
                                  {"unavailable", states["unavailable"]}}},
                                {"incomplete", incomplete},
                                {"outcomes", std::move(groups)}});
        }
        // 3.10
        json args = json::array();
        for (const auto& value : roots_args) args.push_back(value_json(value));
        ordered_json packet;
        packet["schema_version"] = 1;
        packet["kind"] = "recorded_response_episodes";
        packet["basis"] = "recorded_response_episode_v1";
        packet["dataset"] = service.dataset();
        packet["database_epoch"] = database_epoch;
        packet["source_revision"] = *revision;
        packet["generation"] = generation;
        packet["causal_wager_generation"] =
            storage ? json(causal_wager_projection::generation(db)) : json(nullptr);
        packet["statistic"] = {{"id", member(definition, "id")},
                               {"version", member(definition, "version")},
                               {"definition_hash", hud_manifest::canonical_hash(definition)}};
        packet["filters"] = member(members, "filters");
        // Covers the view's parameters and identities together with the exact query text and
        // arguments, so two packets with equal hashes were asked for the same roots. Even a change
        // of spacing in the query gives a new hash.
        packet["root_selection_hash"] = hud_manifest::canonical_hash({{"params", member(members, "params")},
                                                                      {"identities", member(members, "identities")},
                                                                      {"query", roots_sql},
                                                                      {"args", args}});
        packet["roots"] = static_cast<int64_t>(certificates.size());
        packet["counting_unit"] = "distinct recorded source actor/event";
        packet["input_coverage"] = coverage;
        packet["input_incomplete"] = input_incomplete;
        packet["not_applicable_roots"] = not_applicable;
        packet["unallocated_roots"] = unallocated;
        packet["families"] = std::move(families);
        if (!profile.is_null()) packet["profile_selection"] = profile;
        packet["boundaries"] = ordered_json(std::vector<std::string>(BOUNDARIES.begin(), BOUNDARIES.end()));
        // Certificates are moved into the caller's vector when one is supplied, otherwise copied
        // into the packet. Nothing may read the local list after this; the tallies above are
        // already finished.
        if (witnesses && options.certificates) {
            *options.certificates = std::move(certificates);
        } else if (witnesses) {
            packet["certificates"] = json(certificates);
        }
        service.check();
        return packet;
    });
}

}  // namespace qm::response_episodes
