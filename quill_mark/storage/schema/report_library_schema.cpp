/*
 * Creates, recognises and upgrades the tables for saved report views and result comparisons.
 * Recognition compares the CREATE statement kept in sqlite_master with the strings below, so these
 * serve both as DDL and as the measure for existing databases: rewording one makes tables built
 * from the old text look foreign. install_views can carry two older layouts forward, while the
 * comparison tables have a single accepted layout and must exist as a pair. Both installers need
 * an open transaction and throw on a layout they do not recognise.
 */
#include "quill_mark/storage/schema/report_library_schema.hpp"

#include <cctype>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"

namespace qm::report_library_schema {

namespace {

// Stops inside the CHECK on schema_version, where each layout puts its own condition. It has to
// stay above the VIEWS_ statements, since strings in one source file are initialised in order of
// definition.
const std::string VIEWS_HEAD =
    "CREATE TABLE saved_report_views(id TEXT PRIMARY KEY NOT NULL,name TEXT NOT NULL CHECK(length(name) BETWEEN 1 "
    "AND 60),page TEXT NOT NULL CHECK(page IN ('overview','sessions','players','hands')),filters TEXT NOT NULL,hands "
    "TEXT NOT NULL,schema_version INTEGER NOT NULL CHECK(";
// Closes that CHECK but leaves the column list open, so the current layout can append its results
// column before the final bracket.
const std::string VIEWS_TAIL =
    "),version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991),created_at TEXT NOT NULL,updated_at "
    "TEXT NOT NULL,deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1))";

// Trimmed, without trailing semicolons, the optional clause and the quoted
// name SQLite keeps after a rename undone, white space collapsed.
std::string normalized(std::string text) {
    // Text made up of blanks alone becomes empty, and the later steps then find nothing to
    // replace.
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    text = first == std::string::npos ? "" : text.substr(first);
    while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) text.pop_back();
    const auto replace_first = [&](const std::string& from, const std::string& to) {
        if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    };
    // Has to come before the next replacement, which only matches when the name directly follows
    // CREATE TABLE.
    replace_first("CREATE TABLE IF NOT EXISTS ", "CREATE TABLE ");
    // A table upgraded by install_views carries the quoted name, and without this step it would be
    // refused at the next start.
    replace_first("CREATE TABLE \"saved_report_views\"", "CREATE TABLE saved_report_views");
    return layout::collapse_blanks(text);
}

}  // namespace

// Rows of versions 1 and 2 must have no results and rows of version 3 must have some, so rows
// copied from an older layout fit with results left NULL.
const std::string VIEWS_SQL = VIEWS_HEAD + "schema_version IN (1,2,3)" + VIEWS_TAIL +
                              ",results TEXT,CHECK((schema_version IN (1,2) AND results IS NULL) OR "
                              "(schema_version=3 AND results IS NOT NULL)))";
const std::string VIEWS_V2_SQL = VIEWS_HEAD + "schema_version IN (1,2)" + VIEWS_TAIL + ")";
const std::string VIEWS_V1_SQL = VIEWS_HEAD + "schema_version=1" + VIEWS_TAIL + ")";

void install_views(core::Connection& db, const layout::Check& check) {
    // The upgrade drops the old table before the new one takes its name; only the caller's
    // transaction can undo a failure between the two.
    if (!db.in_transaction()) throw core::ValueError("Saved report view installation requires a transaction");
    layout::run_check(check);
    const auto entry = layout::catalogue_entry(db, "saved_report_views");
    if (!entry) {
        db.exec(VIEWS_SQL);
        return;
    }
    // Refuses a view or other object that has taken the name.
    if (entry->type != "table" || !entry->sql) {
        throw std::runtime_error("Saved report view storage has an unsupported layout");
    }
    const std::string kept = normalized(*entry->sql);
    if (kept == normalized(VIEWS_SQL)) return;
    if (kept != normalized(VIEWS_V2_SQL) && kept != normalized(VIEWS_V1_SQL)) {
        throw std::runtime_error("Saved report view storage has an unsupported layout; preserve the database");
    }
    // DROP TABLE would silently take along indexes and triggers added to the table. The index
    // SQLite makes for the primary key has NULL sql and is not counted.
    if (db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE tbl_name='saved_report_views' AND type IN "
                       "('index','trigger') AND sql IS NOT NULL")
            .value_or(0) > 0) {
        throw std::runtime_error("Saved report view storage has unmanaged objects; preserve the database");
    }
    std::string rebuilt = VIEWS_SQL;
    // 18 is the length of "saved_report_views"; only the first occurrence, the table name, is
    // changed.
    rebuilt.replace(rebuilt.find("saved_report_views"), 18, "saved_report_views_v23");
    db.exec(rebuilt);
    // The rowid is copied by name because a TEXT primary key does not stand in for it, and new
    // numbers would otherwise be given out.
    db.exec(
        "INSERT INTO saved_report_views_v23(rowid,id,name,page,filters,hands,schema_version,version,created_at,"
        "updated_at,deleted) SELECT rowid,id,name,page,filters,hands,schema_version,version,created_at,updated_at,"
        "deleted FROM saved_report_views");
    // The last check before the old table goes.
    layout::run_check(check);
    db.exec("DROP TABLE saved_report_views");
    db.exec("ALTER TABLE saved_report_views_v23 RENAME TO saved_report_views");
    layout::run_check(check);
}

const std::string LIBRARIES_SQL =
    "CREATE TABLE result_comparison_libraries(dataset TEXT PRIMARY KEY CHECK(dataset IN ('user','demo')),version "
    "INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991),payload TEXT NOT NULL,updated_at TEXT NOT NULL)";
// The key covers dataset and id together, so the same id may appear once under 'user' and once
// under 'demo'.
const std::string SNAPSHOTS_SQL =
    "CREATE TABLE result_comparison_snapshots(dataset TEXT NOT NULL CHECK(dataset IN ('user','demo')),id TEXT NOT "
    "NULL,payload_sha256 TEXT NOT NULL CHECK(length(payload_sha256)=64),created_at TEXT NOT NULL,PRIMARY "
    "KEY(dataset,id))";

bool comparisons_ready(core::Connection& db) {
    // An underscore in LIKE matches any character, hence the escapes. The type is not filtered, so
    // an index or trigger with this prefix is also found and refused below.
    auto select = db.prepare(
        "SELECT name, type, sql FROM sqlite_master WHERE name LIKE 'result\\_comparison\\_%' ESCAPE '\\'");
    int found = 0;
    while (select.step()) {
        const std::string name = select.column_text(0);
        const std::string* expected = name == "result_comparison_libraries"   ? &LIBRARIES_SQL
                                      : name == "result_comparison_snapshots" ? &SNAPSHOTS_SQL
                                                                              : nullptr;
        if (!expected || select.column_text(1) != "table" || select.column_is_null(2) ||
            !layout::same_stripped(select.column_text(2), *expected)) {
            throw std::runtime_error("Unsupported result comparison layout; preserve the database.");
        }
        ++found;
    }
    // Names are unique in the catalogue, so one match means that the other table is absent.
    if (found == 1) throw std::runtime_error("Incomplete result comparison layout; preserve the database.");
    return found == 2;
}

void install_comparisons(core::Connection& db) {
    if (!db.in_transaction()) throw core::ValueError("Comparison installation requires a transaction");
    if (comparisons_ready(db)) return;
    for (const std::string* ddl : {&LIBRARIES_SQL, &SNAPSHOTS_SQL}) {
        std::string text = *ddl;
        // 12 is the length of "CREATE TABLE", so both statements must begin with exactly these
        // words.
        text.replace(0, 12, "CREATE TABLE IF NOT EXISTS");
        db.exec(text);
    }
    // Reads the catalogue again, so success rests on what is stored and not on exec having
    // returned.
    if (!comparisons_ready(db)) throw std::runtime_error("Result comparison installation did not complete");
}

}  // namespace qm::report_library_schema
