/*
 * Holds a report to one SQLite read snapshot and loads the evidence rows of a window of hands
 * ahead of use. ReportSnapshot opens a savepoint, records the change count, source revision and
 * schema cookies, and compares them again before release. TypedSourceBatch needs that snapshot
 * already entered: its enter picks the tables it can answer for, then prefetches them into
 * per-hand row lists under one shared row and byte budget. Lookups of rows and sizes recheck the
 * snapshot first, and a miss sends the caller to its own query. candidate_windows cuts a cursor's
 * rows into windows within the same hand limit.
 */
#include "quill_mark/storage/queries/report_snapshots.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <limits>
#include <stdexcept>
#include <variant>

#include <sqlite3.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::report_snapshots {

namespace {

using core::SqlValue;
using nlohmann::json;

constexpr const char* BAD_BATCH = "A typed source batch requires at most 64 exact snapshot-owned hand IDs";
constexpr const char* SNAPSHOT_CHANGED = "The line source snapshot changed during its report";
constexpr const char* BATCH_STALE = "The typed source batch is no longer current";
// A wider table is not prefetched; its hands then count as uncached.
constexpr std::size_t MAX_TABLE_COLUMNS = 512;

// Quotes an identifier for SQL text. An embedded quote is doubled, so a"b becomes "a""b" and
// cannot end the name early.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The detour through unsigned char is required: tolower on a negative char is undefined, and
    // bytes above 127 are negative where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Ties the kind a caller asks for to the cache that holds its rows, with the columns to return and
// the order to return them in.
struct FactKind {
    std::string_view kind;
    std::string_view cache;
    std::vector<std::string_view> columns;
    // Exclusive row limit per hand: prefetch drops a hand once its count reaches this. With 65, a
    // hand of 64 rows is kept and the 65th row drops the whole hand.
    int64_t bound;
    std::vector<std::string_view> order;
};

// Built on the first call and not changed afterwards, so the pointers that fact_kind and
// fact_of_cache return stay valid.
const std::vector<FactKind>& fact_kinds() {
    static const std::vector<FactKind> kinds = {
        {"decision", "facts", {schema::DECISION_COLUMNS.begin(), schema::DECISION_COLUMNS.end()}, 4097,
         {"event_index", "player"}},
        {"participant", "participants", {schema::PARTICIPANT_COLUMNS.begin(), schema::PARTICIPANT_COLUMNS.end()}, 65,
         {"player"}},
        {"summary", "summary", {schema::SUMMARY_COLUMNS.begin(), schema::SUMMARY_COLUMNS.end()}, 2, {"hand_row_id"}},
    };
    return kinds;
}

const FactKind* fact_kind(std::string_view kind) {
    for (const auto& entry : fact_kinds())
        if (entry.kind == kind) return &entry;
    return nullptr;
}

// Null is a normal answer here: most descriptors feed no fact kind, and prefetch then sums no fact
// size and applies no per-hand bound.
const FactKind* fact_of_cache(std::string_view cache) {
    for (const auto& entry : fact_kinds())
        if (entry.cache == cache) return &entry;
    return nullptr;
}

// Separates an interrupt, which must stop the report, from other SQLite errors, which only cost
// the prefetch.
bool interrupted(const core::SqliteError& error) { return error.is_interrupt(); }

// SQLite's order of values: null, numbers by value, text by bytes, blobs.
int rank(const SqlValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) return 0;
    // Integers and reals share a rank, so 1 and 1.0 are compared by value and not by type.
    if (std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value)) return 1;
    if (std::holds_alternative<std::string>(value)) return 2;
    return 3;
}

// An integer against a real as SQLite compares them: exactly, where casting
// the integer to a real would round one beyond 2^53 onto its neighbour.
int integer_to_real(int64_t integer, double real) {
    // These two bounds keep the cast below defined. 2^63 has an exact double while the largest
    // int64 has none, hence >= above and < below.
    if (real < -9223372036854775808.0) return 1;
    if (real >= 9223372036854775808.0) return -1;
    const auto truncated = static_cast<int64_t>(real);
    // For 9007199254740993 against 9007199254740992.0 the integers differ here and the answer is
    // 1; as doubles both would look equal.
    if (integer != truncated) return integer < truncated ? -1 : 1;
    // The whole parts match, so only a fraction can decide: 3 against 3.5 gives -1, and -3 against
    // -3.5 gives 1. Widening is exact because the integer equals a truncated double.
    const auto widened = static_cast<double>(integer);
    return widened < real ? -1 : (widened > real ? 1 : 0);
}

}  // namespace

int compare_values(const SqlValue& a, const SqlValue& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        const auto* ia = std::get_if<int64_t>(&a);
        const auto* ib = std::get_if<int64_t>(&b);
        if (ia && ib) return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
        if (ia) return integer_to_real(*ia, std::get<double>(b));
        // The helper takes the integer first, so the sides are swapped and the sign is turned
        // back.
        if (ib) return -integer_to_real(*ib, std::get<double>(a));
        const double da = std::get<double>(a), db = std::get<double>(b);
        return da < db ? -1 : (da > db ? 1 : 0);
    }
    const std::string* sa = nullptr;
    const std::string* sb = nullptr;
    if (ra == 2) {
        sa = &std::get<std::string>(a);
        sb = &std::get<std::string>(b);
    } else {
        sa = &std::get<core::Blob>(a).bytes;
        sb = &std::get<core::Blob>(b).bytes;
    }
    // std::string compares chars as unsigned bytes and puts a prefix first, so "ab" sorts before
    // "abc" and bytes above 127 sort after ASCII.
    const int c = sa->compare(*sb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

int digits(int64_t value) {
    // The magnitude as unsigned: INT64_MIN has no positive counterpart.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // A negative number starts at 2 to count its minus sign: -120 goes 2, 3, 4, the length of its
    // text.
    int count = value < 0 ? 2 : 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++count;
    }
    return count;
}

// Budget cost of a value in a candidate window. Numbers and nulls get a flat 32, so unlike
// stored_length it needs no connection and runs no query for a real.
int64_t charge(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return static_cast<int64_t>(text->size());
    if (const auto* blob = std::get_if<core::Blob>(&value)) return static_cast<int64_t>(blob->bytes.size());
    return 32;
}

}  // namespace

int64_t stored_length(core::Connection& db, const SqlValue& value) {
    if (const auto* integer = std::get_if<int64_t>(&value)) return digits(*integer);
    if (const auto* text = std::get_if<std::string>(&value)) return static_cast<int64_t>(text->size());
    if (const auto* blob = std::get_if<core::Blob>(&value)) return static_cast<int64_t>(blob->bytes.size());
    if (std::holds_alternative<std::nullptr_t>(value)) return 0;
    // A real's text is SQLite's own rendering: ask it (reals are rare here).
    auto length = db.prepare("SELECT length(CAST(?1 AS BLOB))");
    length.bind(1, value);
    length.step();
    return length.column_int64(0);
}

// ---- Rows --------------------------------------------------------------------

int Columns::index(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i);
    return -1;
}

// Each call builds a new object. Positions recognises a source by this pointer, so call it once
// per statement and share the result among its rows, or the names are resolved again for each row.
std::shared_ptr<const Columns> columns_of(const core::Statement& statement) {
    return std::make_shared<const Columns>(statement.column_names());
}

Row::Row(std::shared_ptr<const Columns> columns, std::vector<SqlValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
    // A null column set is refused even with no values; only a default-constructed Row, or one
    // read from a statement with a null set, has none.
    if (!columns_ || columns_->size() != values_.size()) throw std::logic_error("A row needs one value per column");
}

// Each value is built where the row keeps it, through the C API: the
// wrapper's column_value checks the index and returns a value to move, which
// cost more than SQLite's own reading in the loaders that read whole rows.
Row::Row(std::shared_ptr<const Columns> columns, const core::Statement& statement) : columns_(std::move(columns)) {
    const int count = columns_ ? static_cast<int>(columns_->size()) : 0;
    sqlite3_stmt* handle = statement.handle();
    // A statement may have more columns than the set: the surplus at the end is ignored. prefetch
    // relies on this to keep its trailing hand id out of the row.
    if (count > 0 && (handle == nullptr || sqlite3_column_count(handle) < count)) {
        throw std::logic_error("A row needs one value per column");
    }
    values_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        sqlite3_value* value = sqlite3_column_value(handle, i);
        switch (sqlite3_value_type(value)) {
            case SQLITE_INTEGER:
                values_.emplace_back(std::in_place_type<int64_t>, sqlite3_value_int64(value));
                break;
            case SQLITE_FLOAT:
                values_.emplace_back(std::in_place_type<double>, sqlite3_value_double(value));
                break;
            case SQLITE_TEXT:
                // The length comes from SQLite and not from a terminator, so text with embedded
                // zero bytes is kept whole.
                values_.emplace_back(std::in_place_type<std::string>,
                                     reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                     static_cast<std::size_t>(sqlite3_value_bytes(value)));
                break;
            case SQLITE_NULL:
                values_.emplace_back(nullptr);
                break;
            default:
                values_.push_back(statement.column_value(i));  // a blob: rare here
        }
    }
}

const SqlValue& Row::at(int position) const {
    // Static, so the returned reference outlives the call. A missing column therefore reads the
    // same as a stored null; contains tells them apart.
    static const SqlValue NONE = nullptr;
    return position < 0 || static_cast<std::size_t>(position) >= values_.size()
               ? NONE
               : values_[static_cast<std::size_t>(position)];
}

bool operator==(const Row& a, const Row& b) {
    if (a.values_ != b.values_) return false;
    if (a.columns_ == b.columns_) return true;
    // A row without a column set compares as one with no names. The conditional yields a temporary
    // vector, which the reference keeps alive to the end of the function.
    const auto& an = a.columns_ ? a.columns_->names() : std::vector<std::string>{};
    const auto& bn = b.columns_ ? b.columns_->names() : std::vector<std::string>{};
    return an == bn;
}

// ---- ReportSnapshot ----------------------------------------------------------

ReportSnapshot::ReportSnapshot(const ReportSource& service)
    : service_(&service), db_(&service.report_connection()), name_("line_source_" + core::random_hex(32)) {}

// closed_ starts out true, so a snapshot that was not entered, or was already exited, does nothing
// here.
ReportSnapshot::~ReportSnapshot() {
    if (!closed_) abandon();
}

// ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE must follow
// to remove it. Each step has its own try so that RELEASE still runs when the rollback fails.
void ReportSnapshot::abandon() noexcept {
    for (const char* step : {"ROLLBACK TO ", "RELEASE "}) {
        try {
            db_->exec(std::string(step) + name_);
        } catch (...) {
        }
    }
    closed_ = true;
}

void ReportSnapshot::enter() {
    // Runs before the savepoint exists, so a report that must stop leaves nothing to undo.
    service_->report_check();
    db_->exec("SAVEPOINT " + name_);
    try {
        // Baselines for verify. They are taken inside the savepoint, so a write made through this
        // connection from here on shows as a difference.
        changes_ = db_->total_changes();
        revision_ = service_->report_revision();
        closed_ = false;
        schema_cookie_ = db_->query_int64("PRAGMA schema_version").value_or(0);
        temp_schema_cookie_ = db_->query_int64("PRAGMA temp.schema_version").value_or(0);
        // A savepoint opened outside a transaction is deferred: SQLite takes its read snapshot at
        // the first read, not at SAVEPOINT. Stepping a query on the schema table makes sure the
        // snapshot is held before the body's first query.
        auto fix = db_->prepare("SELECT name FROM sqlite_master LIMIT 1");
        fix.step();
    } catch (...) {
        // abandon does not look at closed_, so the savepoint is removed even when the failure came
        // before closed_ was set to false.
        abandon();
        throw;
    }
}

// Compares state without running SQL, which keeps it cheap enough to run for each row.
// total_changes counts rows written, not schema changes; exit compares the schema cookies for
// those.
void ReportSnapshot::verify() const {
    if (closed_ || &service_->report_connection() != db_ || !db_->in_transaction() ||
        db_->total_changes() != changes_ || service_->report_revision() != revision_) {
        throw SnapshotConflict(SNAPSHOT_CHANGED);
    }
}

void ReportSnapshot::check() {
    verify();
    service_->report_check();
    // The service's check is arbitrary code that may itself write, end the transaction or switch
    // connection, so the state is compared once more after it.
    verify();
}

void ReportSnapshot::exit(bool succeeded) {
    // Makes a second exit harmless, including one after a failed exit(true), which has already
    // closed the snapshot.
    if (closed_) return;
    if (!succeeded) {
        try {
            db_->exec("ROLLBACK TO " + name_);
            db_->exec("RELEASE " + name_);
            closed_ = true;
        } catch (...) {
            // Tries both steps again separately, so a failed rollback does not keep the savepoint
            // from being released.
            abandon();
        }
        return;
    }
    try {
        check();
        if (db_->query_int64("PRAGMA schema_version").value_or(0) != schema_cookie_ ||
            db_->query_int64("PRAGMA temp.schema_version").value_or(0) != temp_schema_cookie_) {
            throw SnapshotConflict("The line source schema changed during its report");
        }
        db_->exec("RELEASE " + name_);
        // Set only once RELEASE has succeeded; if it throws, the handlers below still roll back.
        closed_ = true;
    } catch (const core::SqliteError&) {
        abandon();
        // A SQLite error at this point, such as no savepoint of this name, means the transaction
        // was ended from outside. It is reported as a conflict with the original error nested
        // inside.
        std::throw_with_nested(SnapshotConflict("The line source snapshot was released or restarted"));
    } catch (...) {
        abandon();
        throw;
    }
}

// ---- TypedSourceBatch --------------------------------------------------------

struct TypedSourceBatch::Descriptor {
    // Key of the cache, the name callers pass to rows and cached_rows.
    std::string_view name;
    std::string_view table;
    // Column holding the hand id; rows are selected, grouped and cached by it.
    std::string_view identity;
    std::vector<std::string_view> columns;  // empty: every column of the table
    // Order of the rows within one hand, pasted into the SQL as it stands, so it may list several
    // columns.
    std::string_view order;
};

namespace {

using Descriptor = TypedSourceBatch::Descriptor;

}  // namespace

TypedSourceBatch::TypedSourceBatch(const ReportSource& service, const json& ids, ReportSnapshot& snapshot)
    : service_(&service), snapshot_(&snapshot), db_(&service.report_connection()) {
    if (&snapshot.service() != &service || &snapshot.db() != db_ || !ids.is_array()) throw core::ValueError(BAD_BATCH);
    for (const json& id : ids) {
        // is_number_integer also accepts unsigned values, and one above the int64 maximum would
        // wrap when converted: 9223372036854775808 would turn into the lowest int64. A float such
        // as 3.0 is refused.
        const bool exact = id.is_number_integer() && !id.is_boolean() &&
                           !(id.is_number_unsigned() &&
                             id.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        if (!exact) throw core::ValueError(BAD_BATCH);
        const int64_t value = id.get<int64_t>();
        // Repeats are dropped before the limit is applied, so 65 entries with one duplicate still
        // pass. The linear search keeps the order of first appearance.
        if (std::find(ids_.begin(), ids_.end(), value) == ids_.end()) ids_.push_back(value);
    }
    if (ids_.size() > MAX_HANDS) throw core::ValueError(BAD_BATCH);
}

namespace {

const std::vector<Descriptor>& descriptors() {
    // Order matters: the tables draw on one budget, so earlier entries are cached first and later
    // ones may find it used up.
    static const std::vector<Descriptor> list = {
        {"source", "hands", "id", {"id", "room", "digest", "status", "family"}, "id"},
        {"prefix", "line_prefix_hands", "hand_row_id", {}, "hand_row_id"},
        {"choice_pending", "stat_research_pending", "hand_row_id", {"hand_row_id"}, "hand_row_id"},
        {"events", "line_prefix_events", "hand_row_id", {}, "event_index"},
        {"facts", "decision_facts", "hand_row_id", {}, "event_index, player"},
        {"wager_header", "causal_wager_hands", "hand_row_id", {}, "hand_row_id"},
        {"wager_pending", "causal_wager_pending", "hand_row_id", {"hand_row_id"}, "hand_row_id"},
        {"money", "causal_wager_decisions", "hand_row_id", {}, "event_index"},
        {"transfers", "causal_wager_transitions", "hand_row_id", {}, "event_index"},
        {"participants", "participant_facts", "hand_row_id", {}, "seat, player"},
        {"roster", "hand_rosters", "hand_row_id", {"player", "seat"}, "seat, player"},
        {"summary", "hand_summaries", "hand_row_id", {}, "hand_row_id"},
    };
    return list;
}

}  // namespace

void TypedSourceBatch::batch_check() {
    // closed_ is not reset anywhere, so a closed batch stays stale and cannot be entered again.
    if (closed_ || &service_->report_connection() != db_) throw SnapshotConflict(BATCH_STALE);
    snapshot_->check();
}

// Picks the tables whose grouped query can stand in for the per-hand one. Leaving a table out
// costs only speed, so each test leans towards exclusion.
std::set<std::string> TypedSourceBatch::eligible_tables() {
    std::set<std::string> tables;
    for (const auto& descriptor : descriptors()) tables.emplace(descriptor.table);
    std::set<std::string> out;
    try {
        batch_check();
        auto main_tables = db_->prepare("SELECT name, sql FROM main.sqlite_master WHERE type='table'");
        while (main_tables.step()) {
            const std::string name = main_tables.column_text(0);
            if (!tables.contains(name)) continue;
            const std::string sql = main_tables.column_optional_text(1).value_or("");
            // A declared collation could change how SQLite matches and orders values, while
            // compare_values works on plain bytes. The search covers the whole CREATE text, so the
            // word in a mere comment excludes the table too.
            if (upper(sql).find("COLLATE") == std::string::npos) out.insert(name);
        }
        batch_check();
        auto temporary = db_->prepare("SELECT name FROM temp.sqlite_master");
        while (temporary.step()) {
            // An unqualified name resolves to the temp schema first, and without regard to case,
            // so a temporary object of the same name would hide the main table.
            const std::string name = lower(temporary.column_text(0));
            for (const auto& table : tables)
                if (lower(table) == name) out.erase(table);
        }
    } catch (const core::SqliteError& error) {
        if (interrupted(error)) throw;
        // If the snapshot itself is broken this raises the conflict; otherwise no table is
        // eligible and callers run their own queries.
        batch_check();
        out.clear();
    }
    return out;
}

void TypedSourceBatch::enter() {
    try {
        // Fails unless the snapshot has been entered, since an unentered one counts as closed.
        snapshot_->check();
        eligible_ = eligible_tables();
        for (const auto& descriptor : descriptors()) prefetch(descriptor);
    } catch (...) {
        close();
        throw;
    }
}

void TypedSourceBatch::close() {
    cache_.clear();
    fact_sizes_.clear();
    cached_rows_ = cached_bytes_ = 0;
    closed_ = true;
}

void TypedSourceBatch::prefetch(const Descriptor& descriptor) {
    const std::string table(descriptor.table);
    // An empty id list would give an empty IN list, and a spent budget could not admit another
    // row.
    if (!eligible_.contains(table) || ids_.empty() || cached_rows_ >= MAX_CACHE_ROWS ||
        cached_bytes_ >= MAX_CACHE_BYTES) {
        return;
    }
    const FactKind* fact = fact_of_cache(descriptor.name);
    try {
        batch_check();
        std::vector<std::string> present;
        auto info = db_->prepare("PRAGMA table_info(" + sql_name(table) + ")");
        while (info.step()) present.push_back(info.column_text(1));
        // table_info returns no rows for a table that does not exist.
        if (present.empty() || present.size() > MAX_TABLE_COLUMNS) return;
        // The query adds its own column under this name, which a real column must not share.
        for (const auto& name : present)
            if (lower(name) == "_batch_hand") return;
        const auto has = [&](std::string_view name) {
            return std::find(present.begin(), present.end(), name) != present.end();
        };
        std::vector<std::string> projected = descriptor.columns.empty()
                                                 ? present
                                                 : std::vector<std::string>(descriptor.columns.begin(),
                                                                            descriptor.columns.end());
        std::vector<std::string> facts;
        if (fact != nullptr) facts.assign(fact->columns.begin(), fact->columns.end());
        // SQLite may read a double-quoted name that matches no column as a string literal instead
        // of failing. Missing columns must be found here, or their name would come back as data.
        if (!has(descriptor.identity)) return;
        for (const auto& name : projected)
            if (!has(name)) return;
        for (const auto& name : facts)
            if (!has(name)) return;

        const std::string identity = sql_name(descriptor.identity);
        std::string placeholders;
        // Three ids give "?,?,?"; the constructor's limit keeps this to 64 parameters.
        for (std::size_t i = 0; i < ids_.size(); ++i) placeholders += i ? ",?" : "?";
        // The hand id comes last, so a row's values are read in place.
        std::string columns;
        for (const auto& column : projected) columns += sql_name(column) + ",";
        batch_check();
        // Sorting by the hand id first keeps a hand's rows together, which the loop needs to tell
        // where one hand ends.
        auto fetch = db_->prepare("SELECT " + columns + identity + " AS _batch_hand FROM " + sql_name(table) +
                                  " WHERE " + identity + " IN (" + placeholders + ") ORDER BY " + identity + ", " +
                                  std::string(descriptor.order));
        for (std::size_t i = 0; i < ids_.size(); ++i) fetch.bind(static_cast<int>(i + 1), ids_[i]);

        // The fact columns' places among the projected ones.
        std::vector<int> fact_places;
        // The descriptors behind the fact kinds project the full table, so a fact column that
        // passed the presence check has a place here.
        for (const auto& name : facts)
            fact_places.push_back(static_cast<int>(std::find(projected.begin(), projected.end(), name) - projected.begin()));
        // One column set for the whole source: each row is only its values.
        const auto shared = std::make_shared<const Columns>(projected);
        // Also the index of the trailing hand id, as the projected columns take positions 0 to
        // width - 1.
        const int width = static_cast<int>(projected.size());
        // Estimated fixed overhead of a row. Five columns give 256 + 480 = 736, and a row with 40
        // stored bytes then costs 4 * 40 + 736 = 896.
        const int64_t per_row = 256 + 96 * static_cast<int64_t>(width);

        // Hands arrive in ascending id order, so the budgets admit them as a
        // greedy pass over the sorted ids would: a hand that does not fit is
        // dropped as soon as it cannot (its cost only grows) and later hands
        // may still fit. Sizes are counted from the values read, as SQLite's
        // length of each value as a blob.
        std::map<int64_t, std::vector<Row>> lists;
        std::map<int64_t, int64_t> sizes;
        std::set<int64_t> seen;
        int64_t rows = 0, cost = 0;
        std::optional<int64_t> hand;
        std::vector<Row> list;
        int64_t count = 0, size = 0, fact_size = 0;
        bool dropped = false;
        // Settles the hand just read and resets the counters. Before the first row no hand is set,
        // so it only resets; after the loop it must run once more for the last hand.
        const auto finish = [&] {
            // Dropped hands are recorded as well, so that they are not taken below for hands
            // without rows.
            if (hand) seen.insert(*hand);
            if (hand && !dropped) {
                rows += count;
                cost += 4 * size + count * per_row;
                sizes[*hand] = fact_size;
                lists[*hand] = std::move(list);
            }
            list = {};
            count = size = fact_size = 0;
            dropped = false;
        };
        while (fetch.step()) {
            batch_check();
            if (fetch.column_is_null(width)) continue;
            const int64_t at = fetch.column_int64(width);
            if (!hand || at != *hand) {
                finish();
                hand = at;
            }
            ++count;
            if (dropped) continue;
            Row row(shared, fetch);
            const std::vector<SqlValue>& values = row.values();
            for (const SqlValue& value : values) size += stored_length(*db_, value);
            for (const int place : fact_places) fact_size += stored_length(*db_, values[static_cast<std::size_t>(place)]);
            // The test adds what earlier tables cached, the hands admitted from this one and the
            // current hand so far. A hand that exceeds a limit is dropped whole, because a partial
            // list would pass for the full answer.
            if ((fact != nullptr && count >= fact->bound) || cached_rows_ + rows + count > MAX_CACHE_ROWS ||
                cached_bytes_ + cost + 4 * size + count * per_row > MAX_CACHE_BYTES) {
                dropped = true;
                list = {};
                continue;
            }
            list.push_back(std::move(row));
        }
        finish();
        // A hand without rows costs nothing and is cached empty.
        for (const int64_t id : ids_) {
            // A dropped hand has rows that are not held, so it must stay uncached; an empty entry
            // would tell the caller that it has none.
            if (seen.contains(id)) continue;
            lists[id];
            sizes[id] = 0;
        }
        if (lists.empty()) return;
        // The caches are touched only after the whole fetch has succeeded, so an error midway
        // leaves no partial lists and no budget spent.
        auto& cached = cache_[std::string(descriptor.name)];
        auto& fact_sizes = fact_sizes_[std::string(descriptor.name)];
        for (auto& [id, rows_of] : lists) {
            cached[id] = std::move(rows_of);
            fact_sizes[id] = sizes[id];
        }
        cached_rows_ += rows;
        cached_bytes_ += cost;
    } catch (const core::SqliteError& error) {
        if (interrupted(error)) throw;
        // With the snapshot intact the error is swallowed and the table stays uncached; otherwise
        // this raises the conflict.
        batch_check();
    }
}

// Looks only at the map and does not check the snapshot, unlike cached_rows.
bool TypedSourceBatch::cached(std::string_view name, int64_t ident) const {
    const auto found = cache_.find(name);
    return found != cache_.end() && found->second.contains(ident);
}

std::optional<std::vector<Row>> TypedSourceBatch::rows(std::string_view name, int64_t ident) {
    const std::vector<Row>* found = cached_rows(name, ident);
    if (found == nullptr) return std::nullopt;
    return *found;
}

const std::vector<Row>* TypedSourceBatch::cached_rows(std::string_view name, int64_t ident) {
    // Runs before the lookup, so a stale batch raises instead of reporting a miss.
    batch_check();
    const auto found = cache_.find(name);
    if (found == cache_.end()) return nullptr;
    const auto hand = found->second.find(ident);
    return hand == found->second.end() ? nullptr : &hand->second;
}

std::optional<int64_t> TypedSourceBatch::fact_size(std::string_view kind, int64_t ident) {
    batch_check();
    // Translates the kind to its cache name: "decision" is looked up under "facts".
    const FactKind* fact = fact_kind(kind);
    if (fact == nullptr) return std::nullopt;
    const auto found = fact_sizes_.find(fact->cache);
    if (found == fact_sizes_.end()) return std::nullopt;
    const auto hand = found->second.find(ident);
    if (hand == found->second.end()) return std::nullopt;
    return hand->second;
}

std::optional<std::vector<std::vector<SqlValue>>> TypedSourceBatch::fact_rows(std::string_view kind, int64_t ident) {
    const FactKind* fact = fact_kind(kind);
    if (fact == nullptr) {
        // Keeps the contract of the other lookups: a stale batch raises even for an unknown kind.
        batch_check();
        return std::nullopt;
    }
    const std::vector<Row>* found = cached_rows(fact->cache, ident);
    if (found == nullptr) return std::nullopt;
    std::vector<std::vector<SqlValue>> out;
    if (found->empty()) return out;
    // Positions once per hand: every row of the hand shares one column set.
    const Row& first = found->front();
    std::vector<int> order, columns;
    for (const auto& column : fact->order) order.push_back(first.index(column));
    for (const auto& column : fact->columns) columns.push_back(first.index(column));
    // Sorts pointers, so the cached list keeps its own order and no row is copied until the output
    // is built.
    std::vector<const Row*> sorted;
    sorted.reserve(found->size());
    for (const Row& row : *found) sorted.push_back(&row);
    // Participants may need the sort: they are prefetched by seat and player, but their fact order
    // is player alone. Ties keep the prefetch order because the sort is stable.
    const auto before = [&](const Row* a, const Row* b) {
        for (const int position : order) {
            const int c = compare_values(a->at(position), b->at(position));
            if (c != 0) return c < 0;
        }
        return false;
    };
    // The prefetch order usually is the fact order already.
    if (!std::is_sorted(sorted.begin(), sorted.end(), before)) std::stable_sort(sorted.begin(), sorted.end(), before);
    out.reserve(sorted.size());
    for (const Row* row : sorted) {
        std::vector<SqlValue> values;
        values.reserve(columns.size());
        for (const int position : columns) values.push_back(row->at(position));
        out.push_back(std::move(values));
    }
    return out;
}

// ---- candidate windows ----------------------------------------------------------

void candidate_windows(const std::function<std::optional<CandidateRow>()>& next, ReportSnapshot& snapshot,
                       const std::function<void(std::vector<CandidateRow>&)>& window) {
    std::vector<CandidateRow> rows;
    std::set<int64_t> hands;
    int64_t bytes = 0;
    // Hands over the current window and empties it. The callback may move rows out of the vector,
    // since it is cleared afterwards.
    const auto emit = [&] {
        if (rows.empty()) return;
        window(rows);
        rows.clear();
        hands.clear();
        bytes = 0;
    };
    while (auto row = next()) {
        snapshot.check();
        const int64_t* hand = std::get_if<int64_t>(&(*row)["hand_row_id"]);
        if (hand == nullptr) throw core::ValueError("Candidate rows require an integer hand_row_id");
        int64_t cost = 0;
        for (const SqlValue& value : row->values()) cost += charge(value);
        const bool new_hand = !hands.contains(*hand);
        // A 65th hand closes the window, while another row of a hand already in it does not. The
        // row and byte limits ignore hand borders, so one hand's rows can span two windows.
        if (!rows.empty() && ((new_hand && hands.size() >= MAX_HANDS) || rows.size() >= MAX_CANDIDATE_ROWS ||
                              bytes + cost > MAX_CANDIDATE_BYTES)) {
            emit();
        }
        // Any waiting rows were emitted just above, because this cost alone exceeds the byte
        // limit, so the lone window keeps the cursor's order.
        if (cost > MAX_CANDIDATE_BYTES) {
            std::vector<CandidateRow> alone{std::move(*row)};
            window(alone);
            continue;
        }
        hands.insert(*hand);
        bytes += cost;
        rows.push_back(std::move(*row));
    }
    // Delivers the last, partly filled window; with no rows at all the callback is not called.
    emit();
}

}  // namespace qm::report_snapshots
