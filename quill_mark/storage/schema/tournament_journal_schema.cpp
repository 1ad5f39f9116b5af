/*
 * Checks and installs a fixed set of SQLite tables and triggers, each held as a name with the DDL
 * that creates it. Both functions walk the same list and compare the SQL kept in sqlite_master
 * with that DDL through layout::same_blanks, so the list is both the script and the expected
 * result. Installing ends with the same check that assert_schema makes on its own.
 */
#include "quill_mark/storage/schema/tournament_journal_schema.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::tournament_journal_schema {

using core::ValueError;

namespace {

// Tables come before the triggers because SQLite refuses a trigger on a missing table. Editing a
// statement here makes databases that hold the earlier text fail both functions. The insert
// trigger is needed beside the delete one: INSERT OR REPLACE removes the old row without firing
// delete triggers unless recursive_triggers is on.
const std::array<std::pair<const char*, const char*>, 5> OBJECTS = {{
    {"tournament_outcomes",
     "CREATE TABLE tournament_outcomes( room TEXT NOT NULL,tournament_id TEXT NOT NULL,player TEXT NOT NULL, version "
     "INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991), name TEXT NOT NULL,status TEXT NOT "
     "NULL,archived INTEGER NOT NULL CHECK(archived IN (0,1)), started_at TEXT,finished_at TEXT,financial_complete "
     "INTEGER NOT NULL CHECK(financial_complete IN (0,1)), record TEXT NOT NULL,financial_projection TEXT NOT NULL, "
     "source TEXT NOT NULL CHECK(source='manual'),updated_at TEXT NOT NULL, PRIMARY KEY(room,tournament_id,player) ) "
     "WITHOUT ROWID"},
    {"tournament_outcome_revisions",
     "CREATE TABLE tournament_outcome_revisions( room TEXT NOT NULL,tournament_id TEXT NOT NULL,player TEXT NOT NULL, "
     "version INTEGER NOT NULL CHECK(version>=1 AND version<=9007199254740991), record TEXT NOT "
     "NULL,financial_projection TEXT NOT NULL, source TEXT NOT NULL CHECK(source='manual'),updated_at TEXT NOT NULL, "
     "PRIMARY KEY(room,tournament_id,player,version) ) WITHOUT ROWID"},
    {"tournament_revisions_no_update",
     "CREATE TRIGGER tournament_revisions_no_update BEFORE UPDATE ON tournament_outcome_revisions BEGIN SELECT "
     "RAISE(ABORT,'Tournament revisions are immutable'); END"},
    {"tournament_revisions_no_delete",
     "CREATE TRIGGER tournament_revisions_no_delete BEFORE DELETE ON tournament_outcome_revisions BEGIN SELECT "
     "RAISE(ABORT,'Tournament revisions are immutable'); END"},
    {"tournament_revisions_no_replace",
     "CREATE TRIGGER tournament_revisions_no_replace BEFORE INSERT ON tournament_outcome_revisions WHEN "
     "EXISTS(SELECT 1 FROM tournament_outcome_revisions WHERE room=NEW.room AND tournament_id=NEW.tournament_id AND "
     "player=NEW.player AND version=NEW.version) BEGIN SELECT RAISE(ABORT,'Tournament revisions are immutable'); END"},
}};

}  // namespace

void assert_schema(core::Connection& db) {
    for (const auto& [name, ddl] : OBJECTS) {
        auto select = db.prepare("SELECT type, sql FROM sqlite_master WHERE name=?1");
        select.bind(1, name);
        int found = 0;
        bool same = false;
        while (select.step()) {
            ++found;
            const std::string expected_type = std::string_view(ddl).starts_with("CREATE TABLE") ? "table" : "trigger";
            // The null test comes before the text is read, since sqlite_master holds a null sql
            // for indexes SQLite makes itself.
            same = select.column_text(0) == expected_type && !select.column_is_null(1) &&
                   layout::same_blanks(select.column_text(1), ddl);
        }
        // No row means the object is missing. As exactly one row is required, the last value of
        // same is also the only one.
        if (found != 1 || !same) throw ValueError(LAYOUT_UNAVAILABLE);
    }
}

void install_schema(core::Connection& db) {
    // A throw halfway through the list leaves earlier objects created, so the caller needs a
    // transaction to roll back.
    if (!db.in_transaction()) throw ValueError("Tournament journal installation requires a transaction");
    for (const auto& [name, ddl] : OBJECTS) {
        const auto entry = layout::catalogue_entry(db, name);
        if (!entry) {
            db.exec(ddl);
            continue;
        }
        const std::string expected_type = std::string_view(ddl).starts_with("CREATE TABLE") ? "table" : "trigger";
        // An object that already exists is compared but never altered or dropped.
        if (entry->type != expected_type || !entry->sql || !layout::same_blanks(*entry->sql, ddl)) {
            throw ValueError("Unexpected tournament journal layout; preserve the database");
        }
    }
    assert_schema(db);
}

}  // namespace qm::tournament_journal_schema
