#include "quill_mark/storage/account_money.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/storage/game_context.hpp"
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

// The counts keyed by reported stakes: the stakes inventory's and the
// per-account money sums by stakes share their trust (the fact rows'
// generation and the recorded stakes revision), their import road and the
// status trigger; each names its tables, key and totals.
namespace qm::stakes_counts {

namespace {

struct Kind {
    std::string_view sums;     // the counts, one row a key
    std::string_view counted;  // the two marks
    std::string_view trigger;  // drops the marks on a status change
    std::string_view key;      // untyped where the rows' values must keep their type
    std::string_view totals;   // added on import
    std::string (*columns)();  // the sums' column declarations
    std::string (*counting)(bool hand_list);
};

std::string all_columns(const Kind& kind) { return std::string(kind.key) + "," + std::string(kind.totals); }

int width(std::string_view columns) { return static_cast<int>(core::split_list(columns).size()); }

std::string tables_sql(const Kind& kind, std::string_view schema) {
    const std::string prefix = std::string(schema) + ".";
    return "CREATE TABLE IF NOT EXISTS " + prefix + std::string(kind.sums) + " (" + kind.columns() +
           ");\n"
           "CREATE TABLE IF NOT EXISTS " + prefix + std::string(kind.counted) +
           " (\n"
           "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
           "    generation INTEGER NOT NULL,\n"
           "    revision INTEGER NOT NULL\n"
           ")";
}

std::optional<std::pair<int64_t, int64_t>> counted_marks(core::Connection& db, const Kind& kind) {
    auto statement =
        db.prepare("SELECT generation, revision FROM " + std::string(kind.counted) + " WHERE id = 1");
    if (!statement.step()) return std::nullopt;
    return std::make_pair(statement.column_int64(0), statement.column_int64(1));
}

void mark(core::Connection& db, const Kind& kind, int64_t generation, int64_t revision) {
    auto statement = db.prepare("INSERT OR REPLACE INTO " + std::string(kind.counted) +
                                "(id, generation, revision) VALUES (1, ?1, ?2)");
    statement.bind(1, generation).bind(2, revision).run();
}

std::optional<int64_t> stakes_revision(core::Connection& db) {
    return db.query_int64("SELECT revision FROM recorded_stakes_revision WHERE id = 1");
}

bool ready(core::Connection& db, const Kind& kind) {
    auto statement = db.prepare(
        "SELECT count(DISTINCT name) FROM pragma_table_list WHERE name IN (?1, ?2, 'recorded_stakes_revision', "
        "'hand_recorded_stakes', 'hand_native_recorded_stakes', 'hand_game_context', 'participant_facts')");
    statement.bind(1, std::string(kind.sums)).bind(2, std::string(kind.counted));
    return statement.step() && statement.column_int64(0) == 7 && account_money::fact_generation(db).has_value();
}

void install(core::Connection& db, const Kind& kind, std::string_view schema) {
    if (schema != "main" && schema != "temp") throw std::invalid_argument("Unknown schema for the stakes counts");
    db.exec(tables_sql(kind, schema));
    if (schema != "main") return;
    // A hand's status may change without its fact rows moving: the counts
    // then stand for other hands.
    db.exec("CREATE TRIGGER IF NOT EXISTS " + std::string(kind.trigger) +
            " AFTER UPDATE OF status ON hands WHEN OLD.status IS NOT NEW.status BEGIN DELETE FROM " +
            std::string(kind.counted) + "; END");
    // Nothing to count in a file without participant rows: current from its
    // first import on.
    if (counted_marks(db, kind) || !ready(db, kind)) return;
    if (db.query_int64("SELECT EXISTS (SELECT 1 FROM participant_facts)") == 0)
        mark(db, kind, *account_money::fact_generation(db), *stakes_revision(db));
}

bool current(core::Connection& db, const Kind& kind) {
    if (!ready(db, kind)) return false;
    const auto counted = counted_marks(db, kind);
    return counted && counted->first == account_money::fact_generation(db) && counted->second == stakes_revision(db);
}

std::optional<Counted> count(core::Connection& db, const Kind& kind) {
    if (!ready(db, kind)) return std::nullopt;
    try {
        // The marks and the rows from one snapshot.
        return core::with_savepoint(db, "stakes_counts", [&]() -> std::optional<Counted> {
            Counted out{*account_money::fact_generation(db), stakes_revision(db).value_or(-1), {}};
            auto select = db.prepare(kind.counting(false));
            out.rows = account_money::read_rows(select, width(all_columns(kind)));
            return out;
        });
    } catch (const core::SqliteError& error) {
        if (account_money::overflowed(error)) return std::nullopt;
        throw;
    }
}

bool publish(core::Connection& db, const Kind& kind, const Counted& counted) {
    if (!ready(db, kind) || account_money::fact_generation(db) != counted.generation ||
        stakes_revision(db) != counted.revision)
        return false;
    db.exec("DELETE FROM " + std::string(kind.sums));
    account_money::insert_rows(db, kind.sums, all_columns(kind), counted.rows);
    mark(db, kind, counted.generation, counted.revision);
    return true;
}

bool recount(core::Connection& db, const Kind& kind) {
    return core::with_savepoint(db, "stakes_counts", [&] {
        const auto counted = count(db, kind);
        return counted && publish(db, kind, *counted);
    });
}

bool add(core::Connection& db, const Kind& kind, const std::vector<int64_t>& row_ids) {
    if (row_ids.empty() || !ready(db, kind)) return false;
    const auto marks = counted_marks(db, kind);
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
    core::Savepoint savepoint(db, "stakes_counts");
    try {
        auto select = db.prepare(kind.counting(true));
        select.bind(1, hands);
        const int key_width = width(kind.key);
        const auto added = account_money::read_rows(select, width(all_columns(kind)));
        // Each key column IS its value (IS, not =: unknown stakes are null and
        // still one key); each total adds its value.
        std::string same, sums, exact;
        int index = 1;
        const std::string columns = all_columns(kind);  // the items below point into it
        for (const auto item : core::split_list(columns)) {
            const std::string column(item);
            const std::string place = "?" + std::to_string(index);
            if (index++ <= key_width) {
                same += (same.empty() ? "" : " AND ") + column + " IS " + place;
            } else {
                sums += (sums.empty() ? "" : ",") + column + "=" + column + "+" + place;
                exact += (exact.empty() ? "" : " OR ") + std::string("typeof(") + column + ")!='integer'";
            }
        }
        auto update = db.prepare("UPDATE " + std::string(kind.sums) + " SET " + sums + " WHERE " + same);
        std::vector<std::vector<core::SqlValue>> fresh;
        for (const auto& row : added) {
            for (std::size_t i = 0; i < row.size(); ++i) update.bind(static_cast<int>(i + 1), row[i]);
            update.run();
            if (db.changes() == 0) fresh.push_back(row);
            update.reset();
        }
        account_money::insert_rows(db, kind.sums, all_columns(kind), fresh);
        // SQLite's + turns an overflowing integer sum into a real: the reads
        // then answer from the rows.
        if (db.query_int64("SELECT EXISTS (SELECT 1 FROM " + std::string(kind.sums) + " WHERE " + exact + ")") != 0) {
            savepoint.rollback();
            return false;
        }
    } catch (const core::SqliteError& error) {
        if (!account_money::overflowed(error)) throw;
        savepoint.rollback();
        return false;
    }
    mark(db, kind, generation, revision);
    savepoint.release();
    return true;
}

// The reported stakes, the unavailable flag and (`with_kind`) the game kind
// of each complete hand, as `stakes`; `hand_list` keeps them to the hands of
// a JSON list bound first.
std::string hand_stakes_sql(bool hand_list, bool with_kind, std::string_view prefix) {
    const auto projection = recorded_stakes::projection_sql("sh", "rs");
    std::string values;
    for (std::size_t i = 0; i < projection.values.size(); ++i)
        values += "," + projection.values[i] + " AS " + std::string(prefix) +
                  std::string(recorded_stakes::VALUE_FIELDS[i]);
    return "stakes AS MATERIALIZED (SELECT sh.id AS hand_row_id" +
           (with_kind ? "," + game_context::kind_sql("gc", "sh.digest") + " AS game_kind" : std::string()) + values +
           "," + projection.unavailable + " AS unavailable FROM hands AS sh INDEXED BY hands_row_identity" +
           projection.join +
           (with_kind ? " LEFT JOIN hand_game_context gc ON gc.hand_row_id=sh.id" : std::string()) +
           " WHERE sh.status='complete'" +
           (hand_list ? " AND sh.id IN (SELECT value FROM json_each(?1))" : "") + ")";
}

// Each complete hand once per distinct participant room, betting, currency
// and unit scale, with its reported stakes.
std::string inventory_counting_sql(bool hand_list) {
    using inventory_sums::KEY_COLUMNS;
    return "WITH money AS MATERIALIZED (SELECT DISTINCT hand_row_id,room,betting,currency,unit_scale FROM "
           "participant_facts" +
           std::string(hand_list ? " WHERE hand_row_id IN (SELECT value FROM json_each(?1))" : "") + "), " +
           hand_stakes_sql(hand_list, false, "") + " SELECT " + KEY_COLUMNS +
           ",COUNT(*),SUM(s.unavailable) FROM money m JOIN stakes s ON s.hand_row_id=m.hand_row_id GROUP BY " +
           KEY_COLUMNS;
}

// Key columns without a declared type, so every value keeps its stored type
// (an odd unit scale stays what the rows hold, for the read's range check).
std::string inventory_columns() {
    return "room, betting, currency, unit_scale, small_blind, big_blind, small_bet, big_bet, ante_amount, ante_mode, "
           "hands INTEGER NOT NULL, unavailable_hands INTEGER NOT NULL";
}

// Each complete hand's participant rows by account, hero flag, position,
// accounting big blind, game kind and reported stakes.
std::string account_counting_sql(bool hand_list) {
    std::string key;
    for (const auto column : core::split_list(account_money::KEY_COLUMNS)) key += "p." + std::string(column) + ",";
    key += "s.game_kind";
    for (const auto field : recorded_stakes::VALUE_FIELDS) key += ",s.stakes_" + std::string(field);
    return "WITH " + hand_stakes_sql(hand_list, true, "stakes_") + " SELECT " + key +
           ",COUNT(*),SUM(p.net),SUM(p.won),SUM(p.invested),SUM(s.unavailable) FROM stakes s JOIN participant_facts p "
           "ON p.hand_row_id=s.hand_row_id GROUP BY " + key;
}

// The participant row's columns keep their declared types; the reported
// stakes are untyped so they keep the type the rows' road reads.
std::string account_columns() {
    return "room TEXT NOT NULL, player TEXT NOT NULL, family TEXT NOT NULL, variant TEXT NOT NULL, ruleset_id TEXT "
           "NOT NULL, currency TEXT NOT NULL, unit_scale INTEGER NOT NULL, betting TEXT NOT NULL, hero INTEGER NOT "
           "NULL, position TEXT NOT NULL, big_blind INTEGER NOT NULL, game_kind TEXT NOT NULL, stakes_small_blind, "
           "stakes_big_blind, stakes_small_bet, stakes_big_bet, stakes_ante_amount, stakes_ante_mode, hands INTEGER "
           "NOT NULL, net INTEGER NOT NULL, won INTEGER NOT NULL, invested INTEGER NOT NULL, unavailable_hands INTEGER "
           "NOT NULL";
}

const Kind INVENTORY{"stakes_inventory_sums", "stakes_inventory_counted", "stakes_inventory_status",
                     inventory_sums::KEY_COLUMNS, "hands,unavailable_hands", inventory_columns, inventory_counting_sql};
const Kind ACCOUNTS{"account_stakes_sums", "account_stakes_counted", "account_stakes_status",
                    account_stakes::KEY_COLUMNS, account_stakes::SUM_COLUMNS, account_columns, account_counting_sql};

}  // namespace

}  // namespace qm::stakes_counts

namespace qm::inventory_sums {

using stakes_counts::INVENTORY;

void install_schema(core::Connection& db, std::string_view schema) { stakes_counts::install(db, INVENTORY, schema); }
bool schema_ready(core::Connection& db) { return stakes_counts::ready(db, INVENTORY); }
bool current(core::Connection& db) { return stakes_counts::current(db, INVENTORY); }
std::optional<Counted> count(core::Connection& db) { return stakes_counts::count(db, INVENTORY); }
bool publish(core::Connection& db, const Counted& counted) { return stakes_counts::publish(db, INVENTORY, counted); }
bool recount(core::Connection& db) { return stakes_counts::recount(db, INVENTORY); }
bool add(core::Connection& db, const std::vector<int64_t>& row_ids) {
    return stakes_counts::add(db, INVENTORY, row_ids);
}

}  // namespace qm::inventory_sums

namespace qm::account_stakes {

using stakes_counts::ACCOUNTS;

void install_schema(core::Connection& db, std::string_view schema) {
    stakes_counts::install(db, ACCOUNTS, schema);
    // The hero's rows are the default selection; a player's are found by
    // the leading column of this entry, which also finds an import's key.
    const std::string prefix = std::string(schema) + ".";
    db.exec("CREATE INDEX IF NOT EXISTS " + prefix + "account_stakes_key ON account_stakes_sums(" + KEY_COLUMNS +
            ");\nCREATE INDEX IF NOT EXISTS " + prefix + "account_stakes_hero ON account_stakes_sums(hero)");
}
bool schema_ready(core::Connection& db) { return stakes_counts::ready(db, ACCOUNTS); }
bool current(core::Connection& db) { return stakes_counts::current(db, ACCOUNTS); }
std::optional<Counted> count(core::Connection& db) { return stakes_counts::count(db, ACCOUNTS); }
bool publish(core::Connection& db, const Counted& counted) { return stakes_counts::publish(db, ACCOUNTS, counted); }
bool recount(core::Connection& db) { return stakes_counts::recount(db, ACCOUNTS); }
bool add(core::Connection& db, const std::vector<int64_t>& row_ids) { return stakes_counts::add(db, ACCOUNTS, row_ids); }

}  // namespace qm::account_stakes
