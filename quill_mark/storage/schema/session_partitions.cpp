/*
 * Keeps a cached session projection in step with the fact tables, one partition for each mode and
 * (room, player, table name). SQL triggers raise a partition's source_generation whenever facts,
 * summaries or hands under it change, and a partition counts as ready only while its
 * ready_generation equals that number. install_projection must first create the tables and
 * triggers inside a transaction. After that pending_partitions lists what needs building, each row
 * doubling as a ticket, and publish_partition stores the built groups and members if the ticket
 * still matches. The incarnation kept in meta ties tickets to one installation, so a repair voids
 * tickets issued before it.
 */
#include "quill_mark/storage/schema/session_partitions.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <sqlite3.h>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"

namespace qm::session_partitions {

namespace {

using nlohmann::json;

constexpr const char* TICKET_INVALID = "Invalid session projection ticket";

// A partition is dirty while ready_generation is NULL or differs from source_generation, and the
// CHECK keeps it from running ahead of the source. The key is the JSON text of its three parts
// because SQLite treats NULLs as distinct in unique keys: a NULL room gives '[null,"ann","T1"]',
// which still collides with itself. The two partial indexes are named by pending_partitions
// through INDEXED BY, so renaming them or changing their WHERE clauses makes those queries fail to
// prepare.
const char* const TABLE_DDL[] = {
    "CREATE TABLE IF NOT EXISTS session_projection_partitions("
    "mode TEXT NOT NULL CHECK(mode IN ('hero','all')),"
    "partition_key TEXT NOT NULL,"
    "room TEXT,player TEXT,table_name TEXT,"
    "source_generation INTEGER NOT NULL DEFAULT 1 CHECK(typeof(source_generation)='integer' AND "
    "source_generation>=1),"
    "ready_generation INTEGER CHECK(ready_generation IS NULL OR (typeof(ready_generation)='integer' AND "
    "ready_generation BETWEEN 1 AND source_generation)),"
    "seal TEXT CHECK(seal IS NULL OR (length(seal)=64 AND seal NOT GLOB '*[^0-9a-f]*')),"
    "CHECK(partition_key=json_array(room,player,table_name)),"
    "PRIMARY KEY(mode,partition_key))",
    "CREATE TABLE IF NOT EXISTS session_projection_groups("
    "mode TEXT NOT NULL,partition_key TEXT NOT NULL,"
    "room TEXT,player TEXT,table_name TEXT,session_number INTEGER NOT NULL,"
    "family TEXT,variant TEXT,ruleset_id TEXT,currency TEXT,unit_scale,betting TEXT,"
    "anchor INTEGER NOT NULL CHECK(anchor>=1),hands INTEGER NOT NULL CHECK(hands>=1),"
    "net,invested,won,rake,start TEXT,\"end\" TEXT,end_jd REAL,duration_seconds INTEGER,bb_net,"
    "bb_samples INTEGER,"
    "PRIMARY KEY(mode,partition_key,anchor),"
    "FOREIGN KEY(mode,partition_key) REFERENCES session_projection_partitions(mode,partition_key) ON DELETE "
    "CASCADE)",
    "CREATE TABLE IF NOT EXISTS session_projection_members("
    "mode TEXT NOT NULL,partition_key TEXT NOT NULL,session_number INTEGER NOT NULL,"
    "position INTEGER NOT NULL CHECK(position BETWEEN 1 AND 500),"
    "hand_row_id INTEGER NOT NULL CHECK(hand_row_id>=1),"
    "PRIMARY KEY(mode,partition_key,session_number,position),"
    "FOREIGN KEY(mode,partition_key) REFERENCES session_projection_partitions(mode,partition_key) ON DELETE "
    "CASCADE)",
    "CREATE INDEX IF NOT EXISTS session_projection_dirty ON session_projection_partitions(mode,partition_key) "
    "WHERE ready_generation IS NULL OR ready_generation!=source_generation",
    "CREATE INDEX IF NOT EXISTS session_projection_ready_seal ON session_projection_partitions(seal,mode,"
    "partition_key) WHERE ready_generation=source_generation",
    "CREATE INDEX IF NOT EXISTS session_projection_group_order ON session_projection_groups(mode,end_jd DESC,"
    "room,player,table_name,anchor DESC)",
};

const char* const INSERT_HEAD =
    "INSERT INTO session_projection_partitions(mode,partition_key,room,player,table_name,source_generation) ";
// Only the source side moves, so the earlier build stays stored but no longer counts as ready. For
// example, source 3 and ready 3 become source 4 and ready 3, which puts the row into the dirty
// index.
const char* const CONFLICT =
    " ON CONFLICT(mode,partition_key) DO UPDATE SET source_generation=session_projection_partitions."
    "source_generation+1;";

// Builds the marking statements from the trigger's own row, where `row` is NEW or OLD. No lookup
// in participant_facts is needed, so this form still works after the row has been deleted. A
// partition not seen before starts at generation 1; a known one is bumped.
std::string by_values(std::string_view row) {
    std::string out;
    const std::string p(row);
    for (const auto mode : MODES) {
        out += "\n    " + std::string(INSERT_HEAD) + "VALUES('" + std::string(mode) + "',json_array(" + p + ".room," +
               p + ".player," + p + ".table_name)," + p + ".room," + p + ".player," + p + ".table_name,1)" +
               CONFLICT;
    }
    return out;
}

// Builds the marking statements by looking up the fact rows `p` that meet the condition, so those
// rows must still exist when the trigger fires. The WHERE clause also matters to the parser: in
// INSERT ... SELECT without one, SQLite would read ON CONFLICT as the ON of a join. One partition
// matched by two hands is bumped twice, which does no harm because generations are only compared,
// not counted.
std::string by_hand(std::string_view condition) {
    std::string out;
    for (const auto mode : MODES) {
        out += "\n    " + std::string(INSERT_HEAD) + "SELECT '" + std::string(mode) +
               "',json_array(p.room,p.player,p.table_name),p.room,p.player,p.table_name,1 FROM participant_facts p "
               "WHERE " +
               std::string(condition) + CONFLICT;
    }
    return out;
}

// The text has no IF NOT EXISTS and no closing semicolon because SQLite keeps the definition
// without them, and inspect compares the kept text byte for byte. Even a changed blank here or in
// the statement builders makes the triggers differ and causes a repair of existing databases.
std::string trigger(std::string_view name, std::string_view timing, const std::string& statements) {
    return "CREATE TRIGGER " + std::string(name) + " " + std::string(timing) + " BEGIN" + statements + "\nEND";
}

// Quotes an SQL identifier and doubles quotes inside it, so a"b becomes "a""b". The group column
// `end` needs this because it is an SQL keyword.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// What the actual `hands` table allows: the replaced-row form for a unique
// (room, hand_id) key, and the column list that leaves a validation-only
// update unmarked.
struct HandsLayout {
    bool replaces = false;
    // Empty when hands has no validation column; the update trigger then has no column list and
    // fires on any update.
    std::optional<std::string> update_columns;
};

// Reads the column names first, then looks for the unique key and builds the update list. The
// result shapes the trigger text, so a change to the layout of hands can make stored triggers
// differ from the expected ones.
HandsLayout hands_layout(core::Connection& db) {
    std::vector<std::string> columns;
    {
        auto info = db.prepare("SELECT name FROM pragma_table_info('hands')");
        while (info.step()) columns.push_back(info.column_text(0));
    }
    const auto has = [&](std::string_view name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    HandsLayout out;
    if (has("room") && has("hand_id")) {
        // Partial indexes are left out because they enforce uniqueness for only some of the rows.
        auto indexes = db.prepare("SELECT name FROM pragma_index_list('hands') WHERE \"unique\"=1 AND partial=0");
        while (indexes.step() && !out.replaces) {
            auto keys = db.prepare(
                "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno");
            keys.bind(1, indexes.column_text(0));
            std::vector<std::pair<std::string, std::string>> found;
            while (keys.step()) found.emplace_back(keys.column_optional_text(0).value_or(""), keys.column_text(1));
            // Order and collation must both match. A unique index on (hand_id, room), or one with
            // NOCASE, does not set the flag. An expression column has no name and is read as an
            // empty string, so it cannot match either.
            out.replaces = found == std::vector<std::pair<std::string, std::string>>{{"room", "BINARY"},
                                                                                      {"hand_id", "BINARY"}};
        }
    }
    if (has("validation")) {
        std::vector<std::string> names;
        for (const auto& column : columns)
            if (column != "validation") names.push_back(column);
        // SQLite matches UPDATE OF against the column name written in the statement, so the row id
        // aliases are listed too; otherwise an update that sets rowid would not fire the trigger.
        for (const char* alias : {"oid", "rowid", "_rowid_"}) names.emplace_back(alias);
        // Sorting makes the trigger text independent of the column order in hands, so a table with
        // the same columns in another order does not look changed.
        std::sort(names.begin(), names.end());
        std::string list;
        for (const auto& name : names) {
            if (!list.empty()) list += ',';
            list += sql_name(name);
        }
        out.update_columns = list;
    }
    return out;
}

// Returns the installation's identifier only when it is text of exactly 32 lowercase hex digits. A
// missing row, another storage type or a malformed value all give nullopt, which needs_repair and
// install_projection treat as a reason to repair.
std::optional<std::string> incarnation(core::Connection& db) {
    auto select = db.prepare("SELECT value FROM meta WHERE key=?1");
    select.bind(1, INCARNATION_KEY);
    if (!select.step() || select.column_type(0) != core::ColumnType::Text) return std::nullopt;
    const std::string value = select.column_text(0);
    if (value.size() != 32 || value.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return value;
}

bool lower_hex(const json& value, size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool text_or_null(const json& value) { return value.is_null() || value.is_string(); }

std::optional<std::string> optional_text(const json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// Fills two neighbouring parameters, mode at `first` and partition key after it. The ticket must
// already have passed validate_ticket: reading an absent member of a const json object is
// undefined.
void bind_key(core::Statement& statement, int first, const json& ticket) {
    statement.bind(first, ticket["mode"].get<std::string>()).bind(first + 1, ticket["partition_key"].get<std::string>());
}

}  // namespace

// Pairs the trigger names with their full text, by position in TRIGGERS, so that array and this
// list must keep the same order. Triggers that find partitions through a hand run BEFORE a delete
// or a possible replacement, while the old fact rows can still be read.
std::vector<std::pair<std::string, std::string>> expected_triggers(core::Connection& db) {
    const HandsLayout hands = hands_layout(db);
    // An insert or update of a hand may push out a row with the same id. With a unique (room,
    // hand_id) key it may also push out a row with another id, which the second lookup finds.
    // SQLite fires delete triggers for rows removed by REPLACE only when recursive triggers are
    // on, so these partitions are marked beforehand.
    std::string hand_form = by_hand("p.hand_row_id=NEW.id");
    if (hands.replaces) {
        hand_form += by_hand("p.hand_row_id IN (SELECT id FROM hands WHERE room=NEW.room AND hand_id=NEW.hand_id)");
    }
    const std::string before_update =
        hands.update_columns ? "BEFORE UPDATE OF " + *hands.update_columns + " ON hands" : "BEFORE UPDATE ON hands";
    // Finds the stored fact row that the new one may replace. That row can belong to another room
    // or table, whose partition the AFTER trigger, working from NEW, would not mark.
    const char* const same_player = "p.hand_row_id=NEW.hand_row_id AND p.player IS NEW.player";
    // Updates mark both the OLD and the NEW side, since a fact that moves from table A to table B
    // changes the sessions of both. For hands, the insert is marked before and after: in a BEFORE
    // INSERT trigger NEW.id is undefined unless the statement supplied an id, and only the AFTER
    // trigger is sure to see the final one.
    return {
        {std::string(TRIGGERS[0]),
         trigger(TRIGGERS[0], "BEFORE INSERT ON participant_facts", by_hand(same_player))},
        {std::string(TRIGGERS[1]), trigger(TRIGGERS[1], "AFTER INSERT ON participant_facts", by_values("NEW"))},
        {std::string(TRIGGERS[2]), trigger(TRIGGERS[2], "AFTER DELETE ON participant_facts", by_values("OLD"))},
        {std::string(TRIGGERS[3]),
         trigger(TRIGGERS[3], "AFTER UPDATE ON participant_facts", by_values("OLD") + by_values("NEW"))},
        {std::string(TRIGGERS[4]),
         trigger(TRIGGERS[4], "BEFORE UPDATE ON participant_facts", by_hand(same_player))},
        {std::string(TRIGGERS[5]),
         trigger(TRIGGERS[5], "AFTER INSERT ON hand_summaries", by_hand("p.hand_row_id=NEW.hand_row_id"))},
        {std::string(TRIGGERS[6]),
         trigger(TRIGGERS[6], "BEFORE DELETE ON hand_summaries", by_hand("p.hand_row_id=OLD.hand_row_id"))},
        {std::string(TRIGGERS[7]), trigger(TRIGGERS[7], "AFTER UPDATE ON hand_summaries",
                                           by_hand("p.hand_row_id IN (OLD.hand_row_id,NEW.hand_row_id)"))},
        {std::string(TRIGGERS[8]), trigger(TRIGGERS[8], "AFTER INSERT ON hands", by_hand("p.hand_row_id=NEW.id"))},
        {std::string(TRIGGERS[9]), trigger(TRIGGERS[9], "BEFORE INSERT ON hands", hand_form)},
        {std::string(TRIGGERS[10]), trigger(TRIGGERS[10], before_update, hand_form)},
        {std::string(TRIGGERS[11]), trigger(TRIGGERS[11], "BEFORE DELETE ON hands", by_hand("p.hand_row_id=OLD.id"))},
        {std::string(TRIGGERS[12]), trigger(TRIGGERS[12], "AFTER UPDATE OF id ON hands",
                                            by_hand("p.hand_row_id IN (OLD.id,NEW.id)"))},
    };
}

namespace {

struct Inspection {
    std::vector<std::pair<std::string, std::string>> changed;  // triggers to (re)create
    bool tables_missing = false;
};

// Reads the schema once and compares it with the expected tables and triggers without writing.
// Tables are checked by name only, triggers by name and exact text. Missing indexes and unrelated
// triggers are not reported.
Inspection inspect(core::Connection& db) {
    Inspection out;
    std::set<std::string> tables;
    std::map<std::string, std::string> stored;
    auto select = db.prepare("SELECT type, name, sql FROM sqlite_schema WHERE type IN ('table','trigger')");
    while (select.step()) {
        if (select.column_text(0) == "table") {
            tables.insert(select.column_text(1));
        } else {
            stored[select.column_text(1)] = select.column_optional_text(2).value_or("");
        }
    }
    for (const auto table : TABLES) out.tables_missing = out.tables_missing || tables.count(std::string(table)) == 0;
    for (auto& [name, text] : expected_triggers(db)) {
        const auto found = stored.find(name);
        if (found == stored.end() || found->second != text) out.changed.emplace_back(name, std::move(text));
    }
    return out;
}

}  // namespace

// Applies the tests install_projection uses to decide on a repair, except for its backfill
// request, and changes nothing. A caller can therefore ask this before opening a write
// transaction.
bool needs_repair(core::Connection& db) {
    const Inspection found = inspect(db);
    return found.tables_missing || !found.changed.empty() || !incarnation(db);
}

// A lighter test than needs_repair: it looks only for the names of tables and triggers, so a
// trigger with outdated text or a missing incarnation still gives true.
bool installed(core::Connection& db) {
    std::set<std::string> names;
    auto select = db.prepare("SELECT name FROM sqlite_schema WHERE type IN ('table','trigger')");
    while (select.step()) names.insert(select.column_text(0));
    for (const auto table : TABLES)
        if (names.count(std::string(table)) == 0) return false;
    for (const auto name : TRIGGERS)
        if (names.count(std::string(name)) == 0) return false;
    return true;
}

// Creates what is absent, replaces differing triggers and, when a repair is due, makes all stored
// partitions dirty. Running it again on an intact installation with backfill false leaves the
// stored data as it is. The enclosing transaction is required so that new triggers and the reset
// of the partitions take effect together.
void install_projection(core::Connection& db, const json& backfill) {
    if (!db.in_transaction()) throw core::ValueError("Session projection installation requires a transaction");
    if (!backfill.is_boolean()) throw core::ValueError("Projection backfill must be boolean");
    // The inspection must come before the CREATE statements. Afterwards the tables would exist,
    // and the fact that they had been missing would be lost.
    const Inspection found = inspect(db);
    const bool repair = backfill.get<bool>() || found.tables_missing || !found.changed.empty() || !incarnation(db);
    for (const char* statement : TABLE_DDL) db.exec(statement);
    for (const auto& [name, text] : found.changed) {
        db.exec("DROP TRIGGER IF EXISTS " + name);
        db.exec(text);
    }
    if (!repair) return;
    auto store = db.prepare(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    // Removing the four hyphens from the 36-character UUID leaves the 32 digits that incarnation()
    // accepts. The new value makes ticket_matches refuse tickets from before the repair.
    std::string fresh = core::random_uuid();
    fresh.erase(std::remove(fresh.begin(), fresh.end(), '-'), fresh.end());
    store.bind(1, INCARNATION_KEY).bind(2, fresh).run();
    // Changes made while a trigger was missing or different may not have raised source_generation,
    // so equal generations prove nothing here and the builds are all marked unready.
    db.exec("UPDATE session_projection_partitions SET ready_generation=NULL, seal=NULL");
    for (const auto mode : MODES) {
        // Enrols partitions for facts stored before the triggers existed. OR IGNORE keeps rows
        // already present with their current generation; resetting that to 1 would let the count
        // run through old values again.
        auto enrol = db.prepare(
            "INSERT OR IGNORE INTO session_projection_partitions(mode,partition_key,room,player,table_name,"
            "source_generation) SELECT DISTINCT ?1,json_array(room,player,table_name),room,player,table_name,1 "
            "FROM participant_facts");
        enrol.bind(1, mode).run();
    }
}

// Gathers the values a build depends on into one record. It includes the SQLite source id, so a
// different SQLite build gives a different record, and the incarnation, which is null when absent
// or malformed.
json seal_record(core::Connection& db, const json& roles) {
    const auto source = db.query_text("SELECT sqlite_source_id()");
    const auto current = incarnation(db);
    return {{"projection_version", PROJECTION_VERSION},
            {"fact_version", FACT_VERSION},
            {"incarnation", current ? json(*current) : json(nullptr)},
            {"sqlite_source_id", source.value_or("")},
            {"roles", roles},
            {"member_policy", MEMBER_POLICY}};
}

// Lists up to `limit` partitions that are dirty or were built under a seal other than the given
// one; ready partitions with exactly this seal are left out. Without a cursor the four buckets are
// read in order. With one, reading starts just past it and wraps round, so rows that stay pending
// do not hold back those behind them.
json pending_partitions(core::Connection& db, const json& seal, const json& limit_value, const json& after) {
    if (!lower_hex(seal, 64)) throw core::ValueError("Choose an exact session projection seal");
    // Unsigned values are compared as uint64_t, because one above INT64_MAX would turn negative
    // when read as int64_t.
    if (!limit_value.is_number_integer() || limit_value.is_boolean() ||
        (!limit_value.is_number_unsigned() && limit_value.get<int64_t>() < 1) ||
        (limit_value.is_number_unsigned() && limit_value.get<uint64_t>() > uint64_t(INT64_MAX))) {
        throw core::ValueError("Projection pending limit must be a positive integer");
    }
    const int64_t limit = limit_value.get<int64_t>();
    int bucket = 0;
    // A cursor is [bucket, seal, mode, partition key], as built for each returned row below. Its
    // seal is an empty string in buckets 0 and 1, whose order does not use the seal.
    if (!after.is_null()) {
        if (!after.is_array() || after.size() != 4 || !after[0].is_number_integer() || after[0].is_boolean() ||
            after[0].get<int64_t>() < 0 || after[0].get<int64_t>() > 3 || !after[1].is_string() ||
            !after[2].is_string() || !after[3].is_string()) {
            throw core::ValueError("Invalid projection pending cursor");
        }
        bucket = static_cast<int>(after[0].get<int64_t>());
    }
    const std::string current = seal.get<std::string>();
    // Read once for the whole list. If either value is absent the rows carry null there, and
    // validate_ticket refuses them as tickets.
    const auto epoch = db.query_text("SELECT value FROM meta WHERE key='database_epoch'");
    const auto live = incarnation(db);
    // Each bucket through its index, keyed as the cursor orders it.
    const char* const BUCKETS[] = {
        "FROM session_projection_partitions INDEXED BY session_projection_dirty WHERE (ready_generation IS NULL "
        "OR ready_generation!=source_generation)",
        "FROM session_projection_partitions INDEXED BY session_projection_ready_seal WHERE "
        "ready_generation=source_generation AND seal IS NULL",
        "FROM session_projection_partitions INDEXED BY session_projection_ready_seal WHERE "
        "ready_generation=source_generation AND seal<?1",
        "FROM session_projection_partitions INDEXED BY session_projection_ready_seal WHERE "
        "ready_generation=source_generation AND seal>?1",
    };
    json out = json::array();
    // Appends rows from bucket b until the shared limit is reached. `bound` is null for the whole
    // bucket, or the comparison that splits it at the cursor. Row-value comparison follows the
    // ORDER BY columns, so ">" and "<=" divide the bucket without overlap.
    const auto read = [&](int b, const char* bound) {
        if (static_cast<int64_t>(out.size()) >= limit) return;
        const bool sealed = b >= 2;
        const std::string key = sealed ? "(seal,mode,partition_key)" : "(mode,partition_key)";
        std::string sql = std::string("SELECT mode, partition_key, room, player, table_name, source_generation, "
                                      "COALESCE(seal,'') ") +
                          BUCKETS[b];
        if (bound != nullptr) sql += " AND " + key + std::string(bound) + (sealed ? "(?2,?3,?4)" : "(?3,?4)");
        sql += " ORDER BY " + std::string(sealed ? "seal, mode, partition_key" : "mode, partition_key") +
               " LIMIT ?5";
        auto select = db.prepare(sql);
        // Buckets 0 and 1 do not mention ?1, yet binding it is valid: ?5 is in each query, and
        // SQLite accepts any index up to the highest one used.
        select.bind(1, current);
        if (bound != nullptr) {
            if (sealed) select.bind(2, after[1].get<std::string>());
            select.bind(3, after[2].get<std::string>()).bind(4, after[3].get<std::string>());
        }
        select.bind(5, limit - static_cast<int64_t>(out.size()));
        while (select.step()) {
            const std::string stored_seal = select.column_text(6);
            json row = {{"mode", select.column_text(0)},
                        {"partition_key", select.column_text(1)},
                        {"room", select.column_optional_text(2) ? json(*select.column_optional_text(2)) : json()},
                        {"player", select.column_optional_text(3) ? json(*select.column_optional_text(3)) : json()},
                        {"table_name",
                         select.column_optional_text(4) ? json(*select.column_optional_text(4)) : json()},
                        {"source_generation", select.column_int64(5)},
                        {"database_epoch", epoch ? json(*epoch) : json()},
                        {"incarnation", live ? json(*live) : json()},
                        {"seal", current}};
            // The cursor holds the stored seal, which orders buckets 2 and 3, whereas the row's
            // `seal` member is the requested one that publication will write.
            row["cursor"] = json::array({b, sealed ? stored_seal : "", row["mode"], row["partition_key"]});
            out.push_back(std::move(row));
        }
    };
    if (after.is_null()) {
        for (int b = 0; b < 4; ++b) read(b, nullptr);
    } else {
        // With a cursor in bucket 2 the order is: the rest of 2, then 3, 0, 1, and last the part
        // of 2 up to and including the cursor row. As the buckets are disjoint, no partition
        // appears twice in one call.
        read(bucket, ">");
        for (int b = bucket + 1; b < 4; ++b) read(b, nullptr);
        for (int b = 0; b < bucket; ++b) read(b, nullptr);
        read(bucket, "<=");
    }
    return out;
}

// Accepts an object with exactly the nine known members and, optionally, `cursor`, so a row from
// pending_partitions can be passed back unchanged. Membership is settled before the types, because
// the lookups below need the members to exist. It does not consult the database; ticket_matches
// does that.
void validate_ticket(const json& ticket) {
    static const std::set<std::string> MEMBERS = {"mode", "partition_key", "room", "player", "table_name",
                                                  "source_generation", "seal", "database_epoch", "incarnation"};
    if (!ticket.is_object()) throw core::ValueError(TICKET_INVALID);
    size_t known = 0;
    for (const auto& [key, value] : ticket.items()) {
        if (MEMBERS.count(key) != 0) {
            known += 1;
        } else if (key != "cursor") {
            throw core::ValueError(TICKET_INVALID);
        }
    }
    // Object keys are unique, so reaching the full count means that no member is missing.
    if (known != MEMBERS.size()) throw core::ValueError(TICKET_INVALID);
    const json& mode = ticket["mode"];
    const json& generation = ticket["source_generation"];
    if (!mode.is_string() || (mode != "hero" && mode != "all") || !ticket["partition_key"].is_string() ||
        !text_or_null(ticket["room"]) || !text_or_null(ticket["player"]) || !text_or_null(ticket["table_name"]) ||
        !generation.is_number_integer() || generation.is_boolean() ||
        (!generation.is_number_unsigned() && generation.get<int64_t>() < 1) || !lower_hex(ticket["seal"], 64) ||
        !lower_hex(ticket["incarnation"], 32) || !ticket["database_epoch"].is_string()) {
        throw core::ValueError(TICKET_INVALID);
    }
}

// Tells whether the partition still has the generation the ticket was issued for, in the same
// database epoch and incarnation. The nullable parts are compared with IS, since = would give NULL
// for two NULLs. A ticket for generation 4 fails once a trigger has raised the partition to 5, and
// a deleted partition gives no row and so false. The ticket must have been validated first.
bool ticket_matches(core::Connection& db, const json& ticket) {
    auto select = db.prepare(
        "SELECT room IS ?3 AND player IS ?4 AND table_name IS ?5 AND source_generation=?6 AND "
        "(SELECT value FROM meta WHERE key='database_epoch') IS ?7 AND (SELECT value FROM meta WHERE key=?8) IS ?9 "
        "FROM session_projection_partitions WHERE mode=?1 AND partition_key=?2");
    bind_key(select, 1, ticket);
    select.bind(3, optional_text(ticket["room"]))
        .bind(4, optional_text(ticket["player"]))
        .bind(5, optional_text(ticket["table_name"]))
        .bind(6, ticket["source_generation"].get<int64_t>())
        .bind(7, ticket["database_epoch"].get<std::string>())
        .bind(8, INCARNATION_KEY)
        .bind(9, ticket["incarnation"].get<std::string>());
    return select.step() && select.column_int64(0) == 1;
}

namespace {

// Binds by JSON type. The integer test precedes the general number test, which is true for
// integers as well and would send them through double. Booleans, arrays and objects are refused.
void bind_value(core::Statement& statement, int index, const json& value) {
    if (value.is_null()) {
        statement.bind(index, nullptr);
    } else if (value.is_boolean()) {
        throw core::ValueError("Projection row shape differs");
    } else if (value.is_number_integer()) {
        statement.bind(index, value.get<int64_t>());
    } else if (value.is_number()) {
        statement.bind(index, value.get<double>());
    } else if (value.is_string()) {
        statement.bind(index, value.get<std::string>());
    } else {
        throw core::ValueError("Projection row shape differs");
    }
}

// Inserts the rows under the ticket's key, with one prepared statement for all of them. The first
// two parameters hold mode and partition key, so columns[0] is bound at ?3.
template <size_t N>
void insert_rows(core::Connection& db, std::string_view table, const std::array<std::string_view, N>& columns,
                 const json& rows, const json& ticket) {
    std::string names = "mode,partition_key";
    std::string marks = "?1,?2";
    for (size_t i = 0; i < N; ++i) {
        names += ',';
        names += sql_name(columns[i]);
        marks += ",?";
        marks += std::to_string(i + 3);
    }
    auto insert = db.prepare("INSERT INTO " + std::string(table) + "(" + names + ") VALUES (" + marks + ")");
    for (const auto& row : rows) {
        // The equal size here and the lookup of each column below together require exactly the
        // expected members: an extra one breaks the size, a misspelt one the lookup.
        if (!row.is_object() || row.size() != N) throw core::ValueError("Projection row shape differs");
        insert.reset();
        bind_key(insert, 1, ticket);
        for (size_t i = 0; i < N; ++i) {
            const auto found = row.find(std::string(columns[i]));
            if (found == row.end()) throw core::ValueError("Projection row shape differs");
            bind_value(insert, static_cast<int>(i + 3), *found);
        }
        insert.run();
    }
}

}  // namespace

// Replaces a partition's groups and members and marks it ready, all or nothing. Returns false when
// the ticket no longer matches, which means the partition has to be built again from a new ticket.
// Malformed input, database errors and exceptions from `check` are thrown, and the savepoint
// restores the previous rows if writing had begun.
bool publish_partition(core::Connection& db, const json& built, const Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Projection publication requires a writer transaction");
    if (!built.is_object() || built.size() != 3 || !built.contains("groups") || !built.contains("ticket") ||
        !built.contains("members")) {
        throw core::ValueError("Invalid built session projection");
    }
    const json& ticket = built["ticket"];
    validate_ticket(ticket);
    if (!built["groups"].is_array() || !built["members"].is_array()) {
        throw core::ValueError("Projection rows must be lists");
    }
    if (check) check();
    if (!ticket_matches(db, ticket)) return false;
    auto savepoint = core::Savepoint::named(db, "publish_session_projection");
    try {
        for (const char* table : {"session_projection_groups", "session_projection_members"}) {
            auto remove = db.prepare("DELETE FROM " + std::string(table) + " WHERE mode=?1 AND partition_key=?2");
            bind_key(remove, 1, ticket);
            remove.run();
        }
        insert_rows(db, "session_projection_groups", GROUP_COLUMNS, built["groups"], ticket);
        insert_rows(db, "session_projection_members", MEMBER_COLUMNS, built["members"], ticket);
        // The generation is tested once more in the WHERE clause and written as ready_generation,
        // so the row leaves the dirty index only for the state that was built.
        auto ready = db.prepare(
            "UPDATE session_projection_partitions SET ready_generation=?3, seal=?4 WHERE mode=?1 AND "
            "partition_key=?2 AND source_generation=?3");
        bind_key(ready, 1, ticket);
        ready.bind(3, ticket["source_generation"].get<int64_t>()).bind(4, ticket["seal"].get<std::string>()).run();
        if (db.changes() != 1 || !ticket_matches(db, ticket)) {
            throw SessionProjectionStale("Session projection changed before publication");
        }
        // Runs before the release, so an exception from `check` still undoes the writes.
        if (check) check();
        savepoint.release();
        return true;
    } catch (const SessionProjectionStale&) {
        savepoint.rollback();
        return false;
    } catch (...) {
        savepoint.rollback();
        throw;
    }
}

}  // namespace qm::session_partitions
