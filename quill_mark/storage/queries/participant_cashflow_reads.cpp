/*
 * Keeps a narrow copy of participant_facts in step with its source by means of SQL triggers, with
 * the starting stack extracted from the row's JSON. The same text builders produce the column
 * values for the first fill and for the triggers, so both paths store identical rows. install
 * treats the presence of all three triggers as proof that the copy is current, and otherwise
 * rebuilds triggers and rows together; ready applies the same idea for readers.
 */
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"

#include <array>
#include <stdexcept>

#include "quill_mark/core/text.hpp"

namespace qm::participant_cashflow_reads {

namespace {

// The copied columns keep the participant table's declared types, so every
// value arrives as it is stored there; the starting stack keeps exactly what
// the JSON gives (no affinity).
constexpr const char* COLUMNS_SQL =
    "hand_row_id INTEGER NOT NULL,player TEXT NOT NULL,room TEXT NOT NULL,family TEXT NOT NULL,variant TEXT "
    "NOT NULL,ruleset_id TEXT NOT NULL,currency TEXT NOT NULL,unit_scale INTEGER NOT NULL,betting TEXT NOT NULL,"
    "timestamp TEXT NOT NULL,position TEXT NOT NULL,net INTEGER NOT NULL,big_blind INTEGER NOT NULL,"
    "starting_stack,PRIMARY KEY(hand_row_id,player)";

// Serves both as the target column list and as the source for values_of, so names and values stay
// in the same order, with starting_stack last in each.
constexpr const char* COPIED =
    "hand_row_id,player,room,family,variant,ruleset_id,currency,unit_scale,betting,timestamp,position,net,big_blind";

// install picks entries by position, so the order insert, update, delete must be kept.
constexpr std::array<std::string_view, 3> TRIGGERS = {"participant_cashflow_insert", "participant_cashflow_update",
                                                      "participant_cashflow_delete"};

// The row is a table alias or a trigger's NEW; for "NEW" the list starts with NEW.hand_row_id and
// ends with the CASE expression over NEW.data.
std::string values_of(std::string_view row) {
    std::string out;
    for (const auto column : core::split_list(COPIED)) out += std::string(row) + "." + std::string(column) + ",";
    return out + starting_stack_sql(std::string(row) + ".data");
}

std::string insert_sql(std::string_view row) {
    return "INSERT OR REPLACE INTO " + std::string(TABLE) + "(" + COPIED + ",starting_stack) VALUES (" +
           values_of(row) + ");";
}

std::string delete_sql(std::string_view row) {
    return "DELETE FROM " + std::string(TABLE) + " WHERE hand_row_id=" + std::string(row) + ".hand_row_id AND player=" +
           std::string(row) + ".player;";
}

// Temporary triggers are listed in their own master table, so each schema is counted separately.
int64_t present_triggers(core::Connection& db, std::string_view schema) {
    std::string names;
    for (const auto name : TRIGGERS) names += std::string(names.empty() ? "'" : ",'") + std::string(name) + "'";
    const std::string master = schema == "temp" ? "sqlite_temp_master" : "sqlite_master";
    return db.query_int64("SELECT count(*) FROM " + master + " WHERE type='trigger' AND tbl_name='participant_facts' "
                          "AND name IN (" + names + ")")
        .value_or(0);
}

}  // namespace

std::string starting_stack_sql(std::string_view data) {
    const std::string d(data);
    const std::string start = "json_extract(" + d + ",'$.starting_stack')";
    // IS and IS NOT give a definite answer for NULL too, so missing data or a missing member falls
    // through to NULL. A stack of 1500 yields 1500, while -5, 12.5 and "1500" yield NULL.
    return "(CASE WHEN json_valid(" + d + ") IS NOT 1 THEN NULL WHEN json_type(" + d +
           ",'$.starting_stack') IS 'integer' AND " + start + ">=0 THEN " + start + " END)";
}

void install(core::Connection& db, const std::function<void()>& check, std::string_view schema) {
    // The schema name becomes part of the SQL text, where a parameter cannot stand, so only these
    // two names are accepted.
    if (schema != "main" && schema != "temp") throw std::invalid_argument("Unknown schema for the cashflow reads");
    const std::string s(schema);
    const bool whole = present_triggers(db, schema) == static_cast<int64_t>(TRIGGERS.size());
    db.exec("CREATE TABLE IF NOT EXISTS " + s + "." + std::string(TABLE) + "(" + COLUMNS_SQL + ") WITHOUT ROWID");
    if (whole) return;
    // A trigger was missing (a new file, or the participant table made
    // again): the rows may be behind, so they are made again from the
    // participant rows before the triggers keep them.
    // A temporary trigger takes no schema in its name.
    const std::string create = schema == "temp" ? "CREATE TEMP TRIGGER " : "CREATE TRIGGER main.";
    // Remaining triggers are dropped first, because the plain CREATE TRIGGER statements below fail
    // on an existing name.
    for (const auto name : TRIGGERS) db.exec("DROP TRIGGER IF EXISTS " + s + "." + std::string(name));
    if (check) check();
    // Old rows would clash with the fill on the primary key, or outlive participant rows that are
    // gone.
    db.exec("DELETE FROM " + s + "." + std::string(TABLE));
    db.exec("INSERT INTO " + s + "." + std::string(TABLE) + "(" + COPIED + ",starting_stack) SELECT " +
            values_of("p") + " FROM main.participant_facts p");
    db.exec(create + std::string(TRIGGERS[0]) +
            " AFTER INSERT ON participant_facts BEGIN " + insert_sql("NEW") + " END");
    // The old key is deleted first because an update may change it: renaming a player from A to B
    // would otherwise leave the row for A behind.
    db.exec(create + std::string(TRIGGERS[1]) +
            " AFTER UPDATE ON participant_facts BEGIN " + delete_sql("OLD") + insert_sql("NEW") + " END");
    db.exec(create + std::string(TRIGGERS[2]) +
            " AFTER DELETE ON participant_facts BEGIN " + delete_sql("OLD") + " END");
}

std::vector<std::string> trigger_names() { return {TRIGGERS.begin(), TRIGGERS.end()}; }

bool ready(core::Connection& db) {
    // The table list covers all schemas, so the copy must exist exactly once; a copy in both main
    // and temp is reported as not ready.
    if (db.query_int64("SELECT count(*) FROM pragma_table_list WHERE name='" + std::string(TABLE) + "'").value_or(0) !=
        1) {
        return false;
    }
    return present_triggers(db, "main") + present_triggers(db, "temp") == static_cast<int64_t>(TRIGGERS.size());
}

}  // namespace qm::participant_cashflow_reads
