#include "quill_mark/storage/account_money.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "quill_mark/core/json.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/account_counts_schema.hpp"

namespace qm::account_money {

namespace {

constexpr int KEY_WIDTH = 11;
constexpr int SUM_WIDTH = 4;

using Rows = std::vector<std::vector<core::SqlValue>>;

// Every row of `select`, its first `width` columns.
Rows read_rows(core::Statement& select, int width) {
    Rows rows;
    while (select.step()) {
        std::vector<core::SqlValue> row;
        row.reserve(static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i) row.push_back(select.column_value(i));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Inserts `rows` into `table`, one value a column of the comma-separated
// `columns`.
void insert_rows(core::Connection& db, std::string_view table, std::string_view columns, const Rows& rows) {
    std::string places = "?";
    for (const char c : columns) {
        if (c == ',') places += ",?";
    }
    auto insert = db.prepare("INSERT INTO " + std::string(table) + "(" + std::string(columns) + ") VALUES (" +
                             places + ")");
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i + 1), row[i]);
        insert.run();
        insert.reset();
    }
}

std::string tables_sql(std::string_view schema) {
    const std::string prefix = std::string(schema) + ".";
    return "CREATE TABLE IF NOT EXISTS " + prefix +
           "account_money_sums (\n"
           "    room TEXT NOT NULL,\n"
           "    player TEXT NOT NULL,\n"
           "    family TEXT NOT NULL,\n"
           "    variant TEXT NOT NULL,\n"
           "    ruleset_id TEXT NOT NULL,\n"
           "    currency TEXT NOT NULL,\n"
           "    unit_scale INTEGER NOT NULL,\n"
           "    betting TEXT NOT NULL,\n"
           "    hero INTEGER NOT NULL,\n"
           "    position TEXT NOT NULL,\n"
           "    big_blind INTEGER NOT NULL,\n"
           "    hands INTEGER NOT NULL,\n"
           "    net INTEGER NOT NULL,\n"
           "    won INTEGER NOT NULL,\n"
           "    invested INTEGER NOT NULL,\n"
           "    PRIMARY KEY(player, room, family, variant, ruleset_id, currency, unit_scale, betting, hero, position,\n"
           "                big_blind)\n"
           ") WITHOUT ROWID;\n"
           // The hero's rows are the default selection: found without
           // reading every opponent's.
           "CREATE INDEX IF NOT EXISTS " + prefix +
           "account_money_hero ON account_money_sums(hero);\n"
           // The generation the sums were counted or last advanced at.
           "CREATE TABLE IF NOT EXISTS " + prefix +
           "account_money_counted (\n"
           "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
           "    generation INTEGER NOT NULL\n"
           ")";
}

// Per key over the complete hands' participant rows; `hand_list` keeps
// them to the hands of a JSON list bound first.
std::string counting_sql(bool hand_list) {
    std::string key;
    for (std::string_view column : {"room", "player", "family", "variant", "ruleset_id", "currency", "unit_scale",
                                    "betting", "hero", "position", "big_blind"}) {
        key += key.empty() ? "p." : ",p.";
        key += column;
    }
    return "SELECT " + key + ",COUNT(*),SUM(p.net),SUM(p.won),SUM(p.invested) FROM participant_facts p JOIN hands h ON "
           "h.id=p.hand_row_id WHERE h.status='complete'" +
           (hand_list ? " AND p.hand_row_id IN (SELECT value FROM json_each(?1))" : "") + " GROUP BY " + key;
}

std::optional<int64_t> counted_generation(core::Connection& db) {
    return db.query_int64("SELECT generation FROM account_money_counted WHERE id = 1");
}

void mark(core::Connection& db, int64_t generation) {
    auto statement = db.prepare("INSERT OR REPLACE INTO account_money_counted(id, generation) VALUES (1, ?1)");
    statement.bind(1, generation).run();
}

// The fact rows' generation the statistic counts keep; read here on its own,
// as the counts' other tables play no part in these sums.
std::optional<int64_t> fact_generation(core::Connection& db) {
    if (db.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                       "name='account_statistic_generation'") != 1) {
        return std::nullopt;
    }
    return db.query_int64("SELECT generation FROM account_statistic_generation WHERE id = 1");
}

bool overflowed(const core::SqliteError& error) {
    return std::string_view(error.what()).find("integer overflow") != std::string_view::npos;
}

}  // namespace

void install_schema(core::Connection& db, std::string_view schema) {
    if (schema != "main" && schema != "temp") throw std::invalid_argument("Unknown schema for the money sums");
    db.exec(tables_sql(schema));
    // A file without participant rows has nothing to count: current from
    // its first import on, rather than stale until a recount.
    if (schema != "main" || counted_generation(db)) return;
    const auto generation = fact_generation(db);
    const bool empty = db.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                                      "name='participant_facts'") == 1 &&
                       db.query_int64("SELECT EXISTS (SELECT 1 FROM participant_facts)") == 0;
    if (generation && empty) mark(db, *generation);
}

std::vector<std::string> table_names() { return {"account_money_sums", "account_money_counted"}; }

bool schema_ready(core::Connection& db) {
    // Any attached schema serves: a read-only copy may keep them in temp.
    return db.query_int64("SELECT count(DISTINCT name) FROM pragma_table_list WHERE name IN ('account_money_sums', "
                          "'account_money_counted')")
               .value_or(0) == 2 &&
           fact_generation(db).has_value();
}

bool current(core::Connection& db) {
    if (!schema_ready(db)) return false;
    const auto counted = counted_generation(db);
    return counted && counted == fact_generation(db);
}

std::optional<Counted> count(core::Connection& db) {
    if (!schema_ready(db)) return std::nullopt;
    try {
        // The generation and the rows from one snapshot.
        return core::with_savepoint(db, "account_money", [&]() -> std::optional<Counted> {
            Counted out{*fact_generation(db), {}};
            auto select = db.prepare(counting_sql(false));
            out.rows = read_rows(select, KEY_WIDTH + SUM_WIDTH);
            return out;
        });
    } catch (const core::SqliteError& error) {
        if (overflowed(error)) return std::nullopt;
        throw;
    }
}

bool publish(core::Connection& db, const Counted& counted) {
    if (!schema_ready(db) || fact_generation(db) != counted.generation) return false;
    db.exec("DELETE FROM account_money_sums");
    insert_rows(db, "account_money_sums", std::string(KEY_COLUMNS) + "," + SUM_COLUMNS, counted.rows);
    mark(db, counted.generation);
    return true;
}

bool recount(core::Connection& db) {
    return core::with_savepoint(db, "account_money", [&] {
        const auto counted = count(db);
        return counted && publish(db, *counted);
    });
}

bool add(core::Connection& db, const std::vector<int64_t>& row_ids) {
    if (row_ids.empty() || !schema_ready(db)) return false;
    const int64_t generation = *fact_generation(db);
    const std::string hands = core::canonical_json(nlohmann::json(row_ids));
    // These hands had no rows before, so their rows now are exactly their
    // writes, each of which moved the generation once.
    if (counted_generation(db) != generation - account_counts_schema::written_rows(db, hands)) return false;
    core::Savepoint savepoint(db, "account_money");
    try {
        auto select = db.prepare(counting_sql(true));
        select.bind(1, hands);
        auto upsert = db.prepare(std::string("INSERT INTO account_money_sums(") + KEY_COLUMNS + "," + SUM_COLUMNS +
                                 ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO UPDATE SET "
                                 "hands=hands+excluded.hands,net=net+excluded.net,won=won+excluded.won,"
                                 "invested=invested+excluded.invested RETURNING typeof(hands)='integer' AND "
                                 "typeof(net)='integer' AND typeof(won)='integer' AND typeof(invested)='integer'");
        bool exact = true;
        while (exact && select.step()) {
            for (int i = 0; i < KEY_WIDTH + SUM_WIDTH; ++i) upsert.bind(i + 1, select.column_value(i));
            // SQLite's + turns an overflowing integer sum into a real.
            exact = upsert.step() && upsert.column_int64(0) == 1;
            upsert.reset();
        }
        if (!exact) {
            savepoint.rollback();
            return false;
        }
    } catch (const core::SqliteError& error) {
        // A sum past the integer range: the reads answer from the rows.
        if (!overflowed(error)) throw;
        savepoint.rollback();
        return false;
    }
    mark(db, generation);
    savepoint.release();
    return true;
}

}  // namespace qm::account_money

namespace qm::inventory_sums {

namespace {

constexpr int KEY_WIDTH = 10;
constexpr int ROW_WIDTH = KEY_WIDTH + 2;
const std::string COLUMNS = std::string(KEY_COLUMNS) + ",hands,unavailable_hands";

// Key columns without a declared type, so every value keeps its stored type
// (an odd unit scale stays what the rows hold, for the read's range check).
std::string tables_sql(std::string_view schema) {
    const std::string prefix = std::string(schema) + ".";
    return "CREATE TABLE IF NOT EXISTS " + prefix +
           "stakes_inventory_sums (room, betting, currency, unit_scale, small_blind, big_blind, small_bet, big_bet, "
           "ante_amount, ante_mode, hands INTEGER NOT NULL, unavailable_hands INTEGER NOT NULL);\n"
           "CREATE TABLE IF NOT EXISTS " + prefix +
           "stakes_inventory_counted (\n"
           "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
           "    generation INTEGER NOT NULL,\n"
           "    revision INTEGER NOT NULL\n"
           ")";
}

// Each complete hand once per distinct participant room, betting, currency
// and unit scale, with its reported stakes; `hand_list` keeps them to the
// hands of a JSON list bound first.
std::string counting_sql(bool hand_list) {
    const auto projection = recorded_stakes::projection_sql("sh", "rs");
    std::string values;
    for (std::size_t i = 0; i < projection.values.size(); ++i)
        values += "," + projection.values[i] + " AS " + std::string(recorded_stakes::VALUE_FIELDS[i]);
    return "WITH money AS MATERIALIZED (SELECT DISTINCT hand_row_id,room,betting,currency,unit_scale FROM "
           "participant_facts" +
           std::string(hand_list ? " WHERE hand_row_id IN (SELECT value FROM json_each(?1))" : "") +
           "), stakes AS (SELECT m.room,m.betting,m.currency,m.unit_scale" + values + "," + projection.unavailable +
           " AS unavailable FROM money m JOIN hands AS sh INDEXED BY hands_row_identity ON sh.id=m.hand_row_id" +
           projection.join + " WHERE sh.status='complete') SELECT " + KEY_COLUMNS +
           ",COUNT(*),SUM(unavailable) FROM stakes GROUP BY " + KEY_COLUMNS;
}

std::optional<std::pair<int64_t, int64_t>> counted_marks(core::Connection& db) {
    auto statement = db.prepare("SELECT generation, revision FROM stakes_inventory_counted WHERE id = 1");
    if (!statement.step()) return std::nullopt;
    return std::make_pair(statement.column_int64(0), statement.column_int64(1));
}

void mark(core::Connection& db, int64_t generation, int64_t revision) {
    auto statement =
        db.prepare("INSERT OR REPLACE INTO stakes_inventory_counted(id, generation, revision) VALUES (1, ?1, ?2)");
    statement.bind(1, generation).bind(2, revision).run();
}

std::optional<int64_t> stakes_revision(core::Connection& db) {
    return db.query_int64("SELECT revision FROM recorded_stakes_revision WHERE id = 1");
}

}  // namespace

void install_schema(core::Connection& db, std::string_view schema) {
    if (schema != "main" && schema != "temp") throw std::invalid_argument("Unknown schema for the inventory sums");
    db.exec(tables_sql(schema));
    if (schema != "main") return;
    // A hand's status may change without its fact rows moving: the counts
    // then stand for other hands.
    db.exec("CREATE TRIGGER IF NOT EXISTS stakes_inventory_status AFTER UPDATE OF status ON hands WHEN OLD.status IS "
            "NOT NEW.status BEGIN DELETE FROM stakes_inventory_counted; END");
    // Nothing to count in a file without participant rows: current from its
    // first import on.
    if (counted_marks(db) || !schema_ready(db)) return;
    if (db.query_int64("SELECT EXISTS (SELECT 1 FROM participant_facts)") == 0)
        mark(db, *account_money::fact_generation(db), *stakes_revision(db));
}

bool schema_ready(core::Connection& db) {
    return db.query_int64("SELECT count(DISTINCT name) FROM pragma_table_list WHERE name IN ('stakes_inventory_sums', "
                          "'stakes_inventory_counted', 'recorded_stakes_revision', 'hand_recorded_stakes', "
                          "'hand_native_recorded_stakes', 'hand_game_context', 'participant_facts')")
               .value_or(0) == 7 &&
           account_money::fact_generation(db).has_value();
}

bool current(core::Connection& db) {
    if (!schema_ready(db)) return false;
    const auto counted = counted_marks(db);
    return counted && counted->first == account_money::fact_generation(db) && counted->second == stakes_revision(db);
}

std::optional<Counted> count(core::Connection& db) {
    if (!schema_ready(db)) return std::nullopt;
    // The marks and the rows from one snapshot.
    return core::with_savepoint(db, "inventory_sums", [&]() -> std::optional<Counted> {
        Counted out{*account_money::fact_generation(db), stakes_revision(db).value_or(-1), {}};
        auto select = db.prepare(counting_sql(false));
        out.rows = account_money::read_rows(select, ROW_WIDTH);
        return out;
    });
}

bool publish(core::Connection& db, const Counted& counted) {
    if (!schema_ready(db) || account_money::fact_generation(db) != counted.generation || stakes_revision(db) != counted.revision)
        return false;
    db.exec("DELETE FROM stakes_inventory_sums");
    account_money::insert_rows(db, "stakes_inventory_sums", COLUMNS, counted.rows);
    mark(db, counted.generation, counted.revision);
    return true;
}

bool recount(core::Connection& db) {
    return core::with_savepoint(db, "inventory_sums", [&] {
        const auto counted = count(db);
        return counted && publish(db, *counted);
    });
}

bool add(core::Connection& db, const std::vector<int64_t>& row_ids) {
    if (row_ids.empty() || !schema_ready(db)) return false;
    const auto marks = counted_marks(db);
    if (!marks) return false;
    const int64_t generation = *account_money::fact_generation(db);
    const int64_t revision = stakes_revision(db).value_or(-1);
    const std::string hands = core::canonical_json(nlohmann::json(row_ids));
    // These hands had no rows before: each of their fact rows moved the
    // generation once, and each of their stakes and context records the
    // revision once. Any other write since the count shows as a difference.
    auto records = db.prepare(
        "SELECT (SELECT count(*) FROM hand_recorded_stakes WHERE hand_row_id IN (SELECT value FROM json_each(?1)))"
        "+(SELECT count(*) FROM hand_native_recorded_stakes WHERE hand_row_id IN (SELECT value FROM json_each(?1)))"
        "+(SELECT count(*) FROM hand_game_context WHERE hand_row_id IN (SELECT value FROM json_each(?1)))");
    records.bind(1, hands);
    records.step();
    if (marks->first != generation - account_counts_schema::written_rows(db, hands) ||
        marks->second != revision - records.column_int64(0))
        return false;
    core::Savepoint savepoint(db, "inventory_sums");
    auto select = db.prepare(counting_sql(true));
    select.bind(1, hands);
    const auto added = account_money::read_rows(select, ROW_WIDTH);
    // Each key column IS its value, ?1 to ?10.
    std::string same;
    int index = 1;
    for (const char c : std::string(KEY_COLUMNS) + ",") {
        if (c != ',') {
            same += c;
            continue;
        }
        same += " IS ?" + std::to_string(index++);
        if (index <= KEY_WIDTH) same += " AND ";
    }
    // IS, not =: unknown stakes are null and still one key.
    auto update = db.prepare("UPDATE stakes_inventory_sums SET hands=hands+?11, unavailable_hands=unavailable_hands+?12 "
                             "WHERE " + same);
    std::vector<std::vector<core::SqlValue>> fresh;
    for (const auto& row : added) {
        for (std::size_t i = 0; i < row.size(); ++i) update.bind(static_cast<int>(i + 1), row[i]);
        update.run();
        if (db.changes() == 0) fresh.push_back(row);
        update.reset();
    }
    account_money::insert_rows(db, "stakes_inventory_sums", COLUMNS, fresh);
    mark(db, generation, revision);
    savepoint.release();
    return true;
}

}  // namespace qm::inventory_sums
