#include "quill_mark/storage/schema/account_counts_schema.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::account_counts_schema {

namespace {

constexpr std::array<std::string_view, 4> TABLES = {
    // The statement's own sums per account: opportunity and hit rows, the
    // hands each source sees, and the hands of each sample page's kind.
    "CREATE TABLE IF NOT EXISTS account_statistic_counts (\n"
    "    definition_id TEXT NOT NULL,\n"
    "    definition_version INTEGER NOT NULL,\n"
    "    player TEXT NOT NULL,\n"
    "    room TEXT NOT NULL,\n"
    "    family TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    ruleset_id TEXT NOT NULL,\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL,\n"
    "    betting TEXT NOT NULL,\n"
    "    hero INTEGER NOT NULL,\n"
    "    opportunities INTEGER NOT NULL,\n"
    "    hits INTEGER NOT NULL,\n"
    "    hands_seen INTEGER NOT NULL,\n"
    "    opportunity_hands INTEGER NOT NULL,\n"
    "    hit_hands INTEGER NOT NULL,\n"
    "    denominator_hands INTEGER NOT NULL,\n"
    "    PRIMARY KEY(definition_id, definition_version, player, room, family, variant, ruleset_id, currency,\n"
    "                unit_scale, betting, hero)\n"
    ") WITHOUT ROWID",
    // Which revision was counted, from which body and at which generation.
    "CREATE TABLE IF NOT EXISTS account_statistic_counted (\n"
    "    definition_id TEXT NOT NULL,\n"
    "    definition_version INTEGER NOT NULL,\n"
    "    definition_hash TEXT NOT NULL,\n"
    "    generation INTEGER NOT NULL,\n"
    "    PRIMARY KEY(definition_id, definition_version)\n"
    ") WITHOUT ROWID",
    // The hands of each sample page's kind per hand-level key, counted once
    // however many players of the hand are in it: pooled reads cannot add
    // the accounts' hands, which count a hand once per player. The "hero_"
    // sums count only the hero's rows.
    "CREATE TABLE IF NOT EXISTS account_statistic_hand_counts (\n"
    "    definition_id TEXT NOT NULL,\n"
    "    definition_version INTEGER NOT NULL,\n"
    "    room TEXT NOT NULL,\n"
    "    family TEXT NOT NULL,\n"
    "    variant TEXT NOT NULL,\n"
    "    ruleset_id TEXT NOT NULL,\n"
    "    currency TEXT NOT NULL,\n"
    "    unit_scale INTEGER NOT NULL,\n"
    "    betting TEXT NOT NULL,\n"
    "    hit_hands INTEGER NOT NULL,\n"
    "    opportunity_hands INTEGER NOT NULL,\n"
    "    denominator_hands INTEGER NOT NULL,\n"
    "    hero_hit_hands INTEGER NOT NULL,\n"
    "    hero_opportunity_hands INTEGER NOT NULL,\n"
    "    hero_denominator_hands INTEGER NOT NULL,\n"
    "    PRIMARY KEY(definition_id, definition_version, room, family, variant, ruleset_id, currency, unit_scale,\n"
    "                betting)\n"
    ") WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS account_statistic_generation (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    generation INTEGER NOT NULL\n"
    ")",
};

// Every change of the rows the counts are derived from moves the
// generation, in the changing statement's own transaction, so no writer can
// forget it (a deletion, a rebuild, a rewrite outside the fact writer).
// The stored source events are watched too: statistics whose lines read them
// are counted.
constexpr std::array<std::string_view, 4> WATCHED = {"participant_facts", "decision_facts", "fact_source_events",
                                                     "hands"};
constexpr std::array<std::string_view, 3> EVENTS = {"INSERT", "UPDATE", "DELETE"};

std::string trigger_name(std::string_view table, std::string_view event) {
    std::string name = "account_statistic_";
    name += table;
    name += '_';
    for (const char c : event) name += static_cast<char>(c - 'A' + 'a');
    return name;
}

std::vector<std::pair<std::string_view, std::string_view>> watched() {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto table : WATCHED) {
        for (const auto event : EVENTS) {
            // A hand's insert or update changes no fact row (its facts'
            // writes move the generation themselves); its deletion is watched
            // besides the cascade for clarity of intent.
            if (table == "hands" && event != "DELETE") continue;
            out.emplace_back(table, event);
        }
    }
    return out;
}

}  // namespace

void install_schema(core::Connection& db) {
    // Counts published before the hand counts existed have none: they are
    // recounted rather than read as zero hands.
    const bool hand_counts = db.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                            "'account_statistic_hand_counts'")
                                 .value_or(0) == 1;
    for (const auto ddl : TABLES) db.exec(ddl);
    if (!hand_counts) db.exec("DELETE FROM account_statistic_counted");
    db.exec("INSERT OR IGNORE INTO account_statistic_generation(id, generation) VALUES (1, 0)");
    // Counts made while the source events were not watched (an older file,
    // or the events' table made again, which drops its triggers) may have
    // missed a change of them: they are recounted.
    if (!watches_source_events(db))
        db.exec("UPDATE account_statistic_generation SET generation = generation + 1 WHERE id = 1");
    for (const auto& [table, event] : watched()) {
        db.exec("CREATE TRIGGER IF NOT EXISTS " + trigger_name(table, event) + " AFTER " + std::string(event) +
                " ON " + std::string(table) +
                " BEGIN UPDATE account_statistic_generation SET generation = generation + 1 WHERE id = 1; END");
    }
}

std::vector<std::string> table_names() {
    return {"account_statistic_counts", "account_statistic_hand_counts", "account_statistic_counted",
            "account_statistic_generation"};
}

std::vector<std::string> trigger_names() {
    std::vector<std::string> out;
    for (const auto& [table, event] : watched()) out.push_back(trigger_name(table, event));
    return out;
}

bool schema_ready(core::Connection& db) {
    return db.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('account_statistic_counts', 'account_statistic_hand_counts', "
                          "'account_statistic_counted', 'account_statistic_generation')")
               .value_or(0) == 4;
}

bool watches_source_events(core::Connection& db) {
    std::string names;
    for (const auto event : EVENTS) {
        if (!names.empty()) names += ',';
        names += "'" + trigger_name("fact_source_events", event) + "'";
    }
    return db.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" + names + ")")
               .value_or(0) == static_cast<int64_t>(EVENTS.size());
}

int64_t written_rows(core::Connection& db, const std::string& hands) {
    std::string sql = "SELECT (SELECT count(*) FROM participant_facts WHERE hand_row_id IN (SELECT value FROM "
                      "json_each(?1)))+(SELECT count(*) FROM decision_facts WHERE hand_row_id IN (SELECT value FROM "
                      "json_each(?1)))";
    if (watches_source_events(db))
        sql += "+(SELECT count(*) FROM fact_source_events WHERE hand_row_id IN (SELECT value FROM json_each(?1)))";
    auto rows = db.prepare(sql);
    rows.bind(1, hands);
    rows.step();
    return rows.column_int64(0);
}

std::optional<int64_t> generation(core::Connection& db) {
    if (!schema_ready(db)) return std::nullopt;
    return db.query_int64("SELECT generation FROM account_statistic_generation WHERE id = 1");
}

}  // namespace qm::account_counts_schema
