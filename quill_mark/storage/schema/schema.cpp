/*
 * Creates the tables, columns and indexes of the hand database and judges whether an existing
 * layout can be used. The installing functions add what is absent and mostly leave existing
 * objects as they are; the checking functions read SQLite's catalogue through the layout helpers
 * and change nothing. Most checks answer false for a mismatch, but service_table_present and
 * notes_version_present keep false for "absent" and throw for "present but different". No function
 * here opens a transaction, so making several steps succeed or fail together is up to the caller.
 */
#include "quill_mark/storage/schema/schema.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qm::schema {

namespace {

using core::Connection;

// The check runs before each statement, so a long installation can be stopped between two of them.
// Statements already run are not undone here.
void run_each(Connection& db, std::initializer_list<std::string_view> statements, const layout::Check& check) {
    for (std::string_view statement : statements) {
        layout::run_check(check);
        db.exec(statement);
    }
}

bool has_column(Connection& db, std::string_view table, std::string_view column) {
    return layout::find_column(layout::table_columns(db, table), column).has_value();
}

// Used for declared types and collations, which SQLite keeps in the case they were written in:
// "integer" has to equal "INTEGER". The cast is needed because toupper is undefined for negative
// char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The least a core table must offer. The primary key has to match exactly and in order, while
// columns beyond the listed ones are allowed.
struct CoreTable {
    std::string_view name;
    std::vector<std::string_view> primary_key;
    std::vector<std::pair<std::string_view, std::string_view>> columns;
};

// Built once, on the first call. Columns added by later steps, such as family and ruleset_id on
// hands or version on notes, are left out on purpose of the match: a database passes both before
// and after it gains them.
const std::vector<CoreTable>& startup_core() {
    static const std::vector<CoreTable> tables = {
        {"hands",
         {"id"},
         {{"id", "INTEGER"},
          {"room", "TEXT"},
          {"hand_id", "TEXT"},
          {"variant", "TEXT"},
          {"timestamp", "TEXT"},
          {"table_name", "TEXT"},
          {"hero", "TEXT"},
          {"currency", "TEXT"},
          {"unit_scale", "INTEGER"},
          {"status", "TEXT"},
          {"canonical", "TEXT"},
          {"raw_text", "TEXT"},
          {"validation", "TEXT"},
          {"digest", "TEXT"},
          {"filename", "TEXT"},
          {"created_at", "TEXT"},
          {"updated_at", "TEXT"}}},
        {"sources",
         {"digest"},
         {{"digest", "TEXT"}, {"filename", "TEXT"}, {"raw_text", "TEXT"}, {"created_at", "TEXT"}}},
        {"imports",
         {"id"},
         {{"id", "INTEGER"},
          {"filename", "TEXT"},
          {"created_at", "TEXT"},
          {"imported", "INTEGER"},
          {"duplicates", "INTEGER"},
          {"pending", "INTEGER"},
          {"invalid", "INTEGER"},
          {"errors", "TEXT"}}},
        {"notes",
         {"hand_row_id"},
         {{"hand_row_id", "INTEGER"}, {"note", "TEXT"}, {"tags", "TEXT"}, {"updated_at", "TEXT"}}},
        {"meta", {"key"}, {{"key", "TEXT"}, {"value", "TEXT"}}},
    };
    return tables;
}

bool core_table_matches(Connection& db, const CoreTable& table) {
    auto entry = layout::catalogue_entry(db, table.name);
    if (!entry || entry->type != "table" || !entry->sql) return false;
    auto columns = layout::table_columns(db, table.name);
    auto key = layout::primary_key(columns);
    // This form of std::equal compares lengths too, so a key with one column more or less fails.
    if (!std::equal(key.begin(), key.end(), table.primary_key.begin(), table.primary_key.end())) return false;
    // Goes through the expected columns and not the actual ones, which is why extra columns pass.
    for (const auto& [name, type] : table.columns) {
        auto column = layout::find_column(columns, name);
        if (!column || upper(column->declared_type) != type) return false;
    }
    return true;
}

// The rules shared by hands and the two fact tables: nothing that changes
// how rows are identified or compared.
bool identity_columns_valid(Connection& db, std::string_view table, const std::vector<layout::Column>& columns) {
    auto sql = layout::kept_definition(db, "table", table);
    if (!sql) return false;
    // A COLLATE clause could make differing names compare as equal, and WITHOUT ROWID would take
    // away the row ids.
    if (layout::contains_word(*sql, "COLLATE") || layout::contains_word(*sql, "WITHOUT ROWID")) return false;
    for (const auto& column : columns) {
        // Non-zero marks generated and other hidden columns, which an ordinary table written by
        // plain inserts does not have.
        if (column.hidden != 0) return false;
        std::string lowered = column.name;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A column with one of these names hides SQLite's built-in row id, so a query for rowid
        // would read ordinary data.
        if (lowered == "rowid" || lowered == "_rowid_" || lowered == "oid") return false;
    }
    return true;
}

// Passing not_null as false means the constraint is not asked about; a column that has it still
// passes.
bool declared(const std::vector<layout::Column>& columns, std::string_view name, std::string_view type,
              bool not_null) {
    auto column = layout::find_column(columns, name);
    if (!column || upper(column->declared_type) != type) return false;
    return !not_null || column->not_null;
}

// The origin "pk" marks the index behind the primary key. Any other unique index could reject fact
// rows that the key itself allows.
bool only_primary_key_unique(Connection& db, std::string_view table) {
    for (const auto& index : layout::table_indexes(db, table)) {
        if (index.unique && index.origin != "pk") return false;
    }
    return true;
}

}  // namespace

// The statements run in list order, so meta exists before its row is inserted. INSERT OR IGNORE
// keeps a schema_version that is already there, so a repeated call does not set it back to '1'.
void create_core_tables(Connection& db) {
    run_each(db,
             {HANDS_DDL, HANDS_VARIANT_TIME_INDEX, HANDS_TABLE_TIME_INDEX, SOURCES_DDL, IMPORTS_DDL,
              NOTES_CONSTRUCTOR_DDL, META_DDL,
              "INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', '1')"},
             {});
}

// Order matters when adding to this list, because SQLite can create an index only once its table
// exists.
void install_migration_tables(Connection& db, const layout::Check& check) {
    run_each(db,
             {HANDS_JULIAN_TIME_INDEX, HANDS_STATUS_TIME_INDEX, VALIDATION_AUDITS_DDL, VALIDATION_AUDIT_HAND_INDEX,
              HAND_ROSTERS_DDL, ROSTER_PLAYER_INDEX, TABLE_PRESENTATIONS_DDL, CAPTURE_TABLE_LINKS_DDL,
              HAND_SUMMARIES_DDL, PARTICIPANT_FACTS_DDL, HUD_PROFILES_DDL, PLAYER_ALIASES_DDL},
             check);
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first. The result is true
// only for the call that added it, which lets the caller tell a new column from an old one.
bool add_presentation_betting(Connection& db) {
    if (has_column(db, "table_presentations", "betting")) return false;
    db.exec(std::string("ALTER TABLE table_presentations ADD COLUMN ") + std::string(PRESENTATION_BETTING_COLUMN));
    return true;
}

// These statements are templates that need the table name filled in. An existing table is left
// alone, and its layout is not compared here.
void install_templated_tables(Connection& db) {
    const std::pair<std::string_view, std::string_view> templated[] = {
        {"table_heads", HEAD_DDL}, {"decision_facts", DECISION_DDL}, {"player_totals", TOTALS_DDL}};
    for (const auto& [table, ddl] : templated) {
        if (!layout::catalogue_entry(db, table)) db.exec(layout::render_template(ddl, table));
    }
}

// A new table is created from NOTES_DDL in one go; an existing one without a version column gets
// just that column. Repeated calls change nothing further.
void ensure_notes(Connection& db) {
    if (!layout::catalogue_entry(db, "notes")) {
        db.exec(NOTES_DDL);
        return;
    }
    if (!has_column(db, "notes", "version")) {
        db.exec(std::string("ALTER TABLE notes ADD COLUMN ") + std::string(NOTES_VERSION_COLUMN));
    }
}

// Each column is tested separately, so a database that has only one of the two is completed.
void add_hand_identity_columns(Connection& db) {
    if (!has_column(db, "hands", "family")) {
        db.exec(std::string("ALTER TABLE hands ADD COLUMN ") + std::string(HANDS_FAMILY_COLUMN));
    }
    if (!has_column(db, "hands", "ruleset_id")) {
        db.exec(std::string("ALTER TABLE hands ADD COLUMN ") + std::string(HANDS_RULESET_COLUMN));
    }
    // Both columns must exist by now. A hand of variant 'x' with an empty ruleset_id becomes
    // family 'draw' with 'legacy.x.v1'; since its ruleset_id is then filled, a later run passes it
    // by.
    db.exec(
        "UPDATE hands SET family = 'draw', ruleset_id = 'legacy.' || variant || '.v1' "
        "WHERE ruleset_id = ''");
}

// Has to follow the steps that create the indexed tables and add the indexed columns, or SQLite
// rejects the statement.
void install_migration_indexes(Connection& db, const layout::Check& check) {
    run_each(db,
             {HANDS_RULESET_SCOPE_INDEX, TABLE_HEAD_HAND_ROW_INDEX, PARTICIPANT_SCOPE_INDEX, PARTICIPANT_TIME_INDEX,
              PARTICIPANT_PLAYER_INDEX, DECISIONS_PLAYER_HAND_INDEX, DECISIONS_PHASE_KIND_INDEX,
              DECISIONS_BETTING_KIND_INDEX, DECISIONS_DRAW_KIND_INDEX},
             check);
}

// Stops at the first table that fails, without saying which one; assert_startup_core therefore
// throws one general message.
bool startup_core_matches(Connection& db) {
    for (const auto& table : startup_core()) {
        if (!core_table_matches(db, table)) return false;
    }
    return true;
}

void assert_startup_core(Connection& db) {
    if (!startup_core_matches(db)) throw std::runtime_error(std::string(UNRECOGNIZED_CORE_MESSAGE));
}

// Checks that a hand is identified by id and that uniqueness, where it is enforced, rests on room
// and hand_id in that order.
bool hands_identity_layout_valid(Connection& db) {
    auto columns = layout::table_columns(db, "hands");
    if (!identity_columns_valid(db, "hands", columns)) return false;
    auto key = layout::primary_key(columns);
    // NOT NULL is not demanded, as SQLite never stores NULL in an INTEGER PRIMARY KEY.
    if (key != std::vector<std::string>{"id"} || !declared(columns, "id", "INTEGER", false)) return false;
    for (const auto& index : layout::table_indexes(db, "hands")) {
        // An ordinary index affects speed but not which rows may exist.
        if (!index.unique) continue;
        // A partial index would enforce uniqueness for some hands only, and another number of
        // columns would define a different identity.
        if (index.partial || index.columns.size() != 2) return false;
        const char* expected[] = {"room", "hand_id"};
        for (size_t i = 0; i < 2; ++i) {
            const auto& column = index.columns[i];
            // Under BINARY 'Ab' and 'ab' stay two different ids; a collation such as NOCASE would
            // merge them.
            if (column.expression || column.name != expected[i] || upper(column.collation) != "BINARY") {
                return false;
            }
        }
    }
    return true;
}

// The keys allow one participant row per hand and player, and one decision row per hand and event.
// Column order within the key counts, because the vectors are compared element by element.
bool fact_identity_layout_valid(Connection& db) {
    auto participants = layout::table_columns(db, "participant_facts");
    auto decisions = layout::table_columns(db, "decision_facts");
    if (!identity_columns_valid(db, "participant_facts", participants)) return false;
    if (!identity_columns_valid(db, "decision_facts", decisions)) return false;
    if (layout::primary_key(participants) != std::vector<std::string>{"hand_row_id", "player"}) return false;
    if (layout::primary_key(decisions) != std::vector<std::string>{"hand_row_id", "event_index"}) return false;
    if (!declared(participants, "hand_row_id", "INTEGER", true) || !declared(participants, "player", "TEXT", true)) {
        return false;
    }
    // The flag asks for NOT NULL. For phase and betting_round only the type is tested, so both
    // nullable and NOT NULL declarations pass.
    const std::tuple<std::string_view, std::string_view, bool> decision_columns[] = {
        {"hand_row_id", "INTEGER", true}, {"event_index", "INTEGER", true}, {"player", "TEXT", true},
        {"kind", "TEXT", true},           {"amount", "INTEGER", true},      {"stack_before", "INTEGER", true},
        {"phase", "INTEGER", false},      {"betting_round", "INTEGER", false}};
    for (const auto& [name, type, not_null] : decision_columns) {
        if (!declared(decisions, name, type, not_null)) return false;
    }
    return only_primary_key_unique(db, "participant_facts") && only_primary_key_unique(db, "decision_facts");
}

// Stricter than the checks above: the whole definition must equal SOURCES_DDL apart from white
// space, so even one extra column gives false. A missing table gives false too.
bool sources_layout_matches(Connection& db) {
    auto sql = layout::kept_definition(db, "table", "sources");
    return sql && layout::same_blanks(*sql, SOURCES_DDL);
}

// False means the table can still be created. A table that exists with another definition throws,
// so the caller cannot mistake it for a missing one.
bool service_table_present(Connection& db, std::string_view table) {
    std::string_view expected;
    if (table == "statistic_definitions") {
        expected = STATISTIC_DEFINITIONS_DDL;
    } else if (table == "player_notes") {
        expected = PLAYER_NOTES_DDL;
    } else {
        // An unknown name is an error in the calling code and is reported before the database is
        // read.
        throw std::invalid_argument("Not a start-up service table: " + std::string(table));
    }
    auto entry = layout::catalogue_entry(db, table);
    if (!entry) return false;
    if (entry->type != "table" || !entry->sql || !layout::same_stripped(*entry->sql, expected)) {
        throw std::runtime_error("Unsupported startup service layout; preserve the database: " + std::string(table));
    }
    return true;
}

// False means that the column can still be added, as ensure_notes does. One that exists but is
// nullable or not INTEGER throws, because adding it again could not correct it.
bool notes_version_present(Connection& db) {
    auto column = layout::find_column(layout::table_columns(db, "notes"), "version");
    if (!column) return false;
    if (upper(column->declared_type) != "INTEGER" || !column->not_null) {
        throw std::runtime_error("Unsupported note version layout; preserve the database");
    }
    return true;
}

}  // namespace qm::schema
