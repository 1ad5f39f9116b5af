// Stored layout of the recorded stakes: the table, its index, the revision
// counter and the seven triggers that advance the counter.
#include "quill_mark/storage/recorded_stakes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/metadata_schema.hpp"
#include "quill_mark/storage/import/native_recorded_stakes.hpp"
#include "quill_mark/storage/queries/stakes_sql.hpp"

namespace qm::recorded_stakes {

namespace {

// Holds the SQL text of the stakes table, its index, the one-row revision counter and the triggers
// that advance it, and installs or checks them against a database. Writes to stakes rows, to game
// contexts and to the source columns of hands move the same counter through the triggers, so the
// code that writes need not do it. Installation walks the object list in order, creates what is
// absent, refuses what differs and ends with the same check that readers run. The SQL strings
// therefore serve both as the commands to run and as the reference for comparison.
std::string amount_check(const char* field) {
    const std::string f(field);
    return "CHECK(" + f + " IS NULL OR (typeof(" + f + ")='integer' AND " + f + ">=0 AND " + f +
           "<=9007199254740991))";
}

// Only these columns count as a change of context; an update that touches others leaves the
// revision alone.
constexpr std::array<std::string_view, 6> CONTEXT_COLUMNS = {
    "hand_row_id", "context_version", "canonical_digest", "game_kind", "tournament_id", "issue"};

// An empty condition leaves out WHEN, so the trigger fires for each affected row. The body has to
// end with its own semicolon, because END is appended directly after it.
std::string trigger(const char* name, const char* event, const char* table, const std::string& condition,
                    const std::string& body) {
    std::string sql = std::string("CREATE TRIGGER ") + name + " AFTER " + event + " ON " + table;
    if (!condition.empty()) sql += " WHEN " + condition;
    return sql + " BEGIN " + body + " END";
}

}  // namespace

// An existing table is compared with this text, so a changed column or constraint makes databases
// that hold the former layout fail with the storage error. The last CHECK ties the ante to its
// mode: 'unknown' needs NULL, 'none' needs 0 and the other modes need a positive amount. The
// explicit IS NOT NULL tests matter because SQLite accepts a CHECK that evaluates to NULL.
const std::string TABLE_SQL =
    "CREATE TABLE hand_recorded_stakes(\n"
    "    hand_row_id INTEGER PRIMARY KEY REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    stakes_version INTEGER NOT NULL CHECK(stakes_version=1),\n"
    "    canonical_digest TEXT NOT NULL,\n"
    "    raw_sha256 TEXT NOT NULL,\n"
    "    betting TEXT CHECK(betting IN ('limit','pot_limit','no_limit')),\n"
    "    currency TEXT,\n"
    "    unit_scale INTEGER CHECK(unit_scale IS NULL OR (typeof(unit_scale)='integer' AND unit_scale>0 AND "
    "unit_scale<=9007199254740991)),\n"
    "    small_blind INTEGER,\n"
    "    big_blind INTEGER,\n"
    "    small_bet INTEGER,\n"
    "    big_bet INTEGER,\n"
    "    ante_amount INTEGER,\n"
    "    ante_mode TEXT NOT NULL CHECK(ante_mode IN ('unknown','none','per_player','big_blind','button')),\n"
    "    basis TEXT NOT NULL CHECK(basis IN ('stars_header','canonical_blinds','unknown')),\n"
    "    issue TEXT,\n"
    "    data TEXT NOT NULL CHECK(length(data)<=8192),\n    " +
    amount_check("small_blind") + ",\n    " + amount_check("big_blind") + ",\n    " + amount_check("small_bet") +
    ",\n    " + amount_check("big_bet") + ",\n    " + amount_check("ante_amount") +
    ",\n"
    "    CHECK((ante_mode='unknown' AND ante_amount IS NULL) OR (ante_mode='none' AND ante_amount IS NOT NULL AND "
    "ante_amount=0) OR (ante_mode IN ('per_player','big_blind','button') AND ante_amount IS NOT NULL AND "
    "ante_amount>0))\n"
    ")";

// The identity columns come first, so a search by currency, unit scale and betting can narrow the
// range before it compares amounts.
const std::string INDEX_SQL =
    "CREATE INDEX hand_recorded_stakes_scope ON hand_recorded_stakes "
    "(currency,unit_scale,betting,small_blind,big_blind,small_bet,big_bet,ante_amount,ante_mode,hand_row_id)";

// The primary key together with CHECK(id=1) limits the table to one row. The advance step still
// works at 9007199254740990 and reaches the maximum; the next change then aborts the statement
// that caused it.
const std::string REVISION_TABLE_SQL =
    "CREATE TABLE recorded_stakes_revision(\n"
    "    id INTEGER PRIMARY KEY CHECK(id=1),\n"
    "    revision INTEGER NOT NULL CHECK(typeof(revision)='integer' AND revision>=0 AND "
    "revision<=9007199254740991)\n"
    ")";

const std::string INSERT_TRIGGER_SQL =
    trigger("recorded_stakes_insert", "INSERT", "hand_recorded_stakes", "", ADVANCE_SQL);
// Rewriting a row with equal values in the compared columns does not advance the revision, so
// repeating a write does not look like a change.
const std::string UPDATE_TRIGGER_SQL = trigger(
    "recorded_stakes_update", "UPDATE", "hand_recorded_stakes",
    stakes_sql::any_column_differs(stakes_sql::STAKES_COLUMNS),
    ADVANCE_SQL);
// Also runs when deleting a hand removes its stakes row through the cascade, provided foreign keys
// are enforced on the connection.
const std::string DELETE_TRIGGER_SQL =
    trigger("recorded_stakes_delete", "DELETE", "hand_recorded_stakes", "", ADVANCE_SQL);
// Changed source text makes the derived row obsolete, so it is removed and the next backfill finds
// it missing. That removal fires the delete trigger as well: from revision 7, a hand with a stakes
// row ends at 9 and one without ends at 8. Consumers should compare revisions for equality, not
// count the steps.
const std::string SOURCE_UPDATE_TRIGGER_SQL =
    trigger("recorded_stakes_source_update", "UPDATE OF canonical,raw_text,digest", "hands",
            stakes_sql::any_column_differs(stakes_sql::HAND_SOURCE_COLUMNS),
            std::string("DELETE FROM hand_recorded_stakes WHERE hand_row_id=OLD.id; ") + ADVANCE_SQL);
// Game contexts share the counter with the stakes, so one number covers changes to both.
const std::string CONTEXT_INSERT_TRIGGER_SQL =
    trigger("recorded_stakes_context_insert", "INSERT", "hand_game_context", "", ADVANCE_SQL);
const std::string CONTEXT_UPDATE_TRIGGER_SQL = trigger(
    "recorded_stakes_context_update", "UPDATE", "hand_game_context",
    stakes_sql::any_column_differs(CONTEXT_COLUMNS),
    ADVANCE_SQL);
const std::string CONTEXT_DELETE_TRIGGER_SQL =
    trigger("recorded_stakes_context_delete", "DELETE", "hand_game_context", "", ADVANCE_SQL);

namespace {

using metadata_schema::Found;
using metadata_schema::SchemaObject;

// Install order: the revision table stands before the triggers that move it.
const SchemaObject OBJECTS[] = {
    {"hand_recorded_stakes", "table", &TABLE_SQL},
    {"hand_recorded_stakes_scope", "index", &INDEX_SQL},
    {"recorded_stakes_revision", "table", &REVISION_TABLE_SQL},
    {"recorded_stakes_insert", "trigger", &INSERT_TRIGGER_SQL},
    {"recorded_stakes_update", "trigger", &UPDATE_TRIGGER_SQL},
    {"recorded_stakes_delete", "trigger", &DELETE_TRIGGER_SQL},
    {"recorded_stakes_source_update", "trigger", &SOURCE_UPDATE_TRIGGER_SQL},
    {"recorded_stakes_context_insert", "trigger", &CONTEXT_INSERT_TRIGGER_SQL},
    {"recorded_stakes_context_update", "trigger", &CONTEXT_UPDATE_TRIGGER_SQL},
    {"recorded_stakes_context_delete", "trigger", &CONTEXT_DELETE_TRIGGER_SQL},
};

[[noreturn]] void storage_error() { throw std::runtime_error(STORAGE_ERROR); }

// True when the object exists and matches; false when it is absent; the
// storage error for anything else.
bool object_matches(core::Connection& db, const SchemaObject& object) {
    // Absent and different are kept apart on purpose: installation may create an absent object,
    // but one of the same name with another definition is refused and not replaced.
    const Found found = metadata_schema::find_by_blanks(db, object);
    if (found == Found::Different) storage_error();
    return found == Found::Matching;
}

void assert_revision_row(core::Connection& db) {
    auto statement = db.prepare(
        "SELECT count(*), sum(typeof(id)='integer' AND id=1 AND typeof(revision)='integer' AND revision>=0 AND "
        "revision<=9007199254740991) FROM recorded_stakes_revision");
    // Exactly one row must exist and it must be valid. On an empty table the sum is NULL, which
    // the optional read turns into no value, and that also fails the comparison with 1.
    if (!statement.step() || statement.column_int64(0) != 1 || statement.column_optional_int64(1) != 1) {
        storage_error();
    }
}

}  // namespace

void install_schema(core::Connection& db, bool include_native) {
    // The objects and the first counter row are created one by one; the caller's transaction lets
    // a failure halfway be rolled back as a whole.
    if (!db.in_transaction()) throw core::ValueError("Recorded stakes installation requires a transaction");
    for (const SchemaObject& spec : OBJECTS) {
        if (object_matches(db, spec)) continue;
        db.exec(*spec.sql);
        // The row is seeded only when the table has just been created. An existing table that has
        // lost its row is not reset to 0, which could repeat revisions already handed out; the
        // final check rejects it instead.
        if (spec.sql == &REVISION_TABLE_SQL) db.exec("INSERT INTO recorded_stakes_revision(id,revision) VALUES(1,0)");
    }
    // Comes after the loop because the native triggers are built from the advance statement, which
    // needs the revision table and its row when they fire.
    if (include_native) native_recorded_stakes::install_schema(db);
    assert_schema(db, include_native);
}

// Unlike installation, this treats an absent object as an error, since it changes nothing and the
// queries that follow depend on the full layout.
void assert_schema(core::Connection& db, bool include_native) {
    for (const SchemaObject& spec : OBJECTS) {
        if (!object_matches(db, spec)) storage_error();
    }
    assert_revision_row(db);
    if (include_native) native_recorded_stakes::assert_schema(db);
}

// Checks the whole layout before reading, because a number from a database with a missing or
// altered trigger would not reflect the changes made. That makes it more than a single lookup for
// callers that poll it.
int64_t metadata_revision(core::Connection& db) {
    assert_schema(db, true);
    auto statement = db.prepare("SELECT revision FROM recorded_stakes_revision WHERE id=1");
    if (!statement.step()) storage_error();
    return statement.column_int64(0);
}

}  // namespace qm::recorded_stakes
