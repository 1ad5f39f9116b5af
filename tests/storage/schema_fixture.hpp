#pragma once
// A hand database laid out as the migration leaves it, for storage tests.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace qm::testing {

// The constructor's script followed by the migration's schema steps of this
// module, in the migration's order.
inline void install_hand_schema(core::Connection& db) {
    schema::create_core_tables(db);
    schema::install_migration_tables(db);
    schema::add_presentation_betting(db);
    schema::install_templated_tables(db);
    schema::ensure_notes(db);
    schema::add_hand_identity_columns(db);
    schema::install_migration_indexes(db);
    if (!fact_events::schema_ready(db)) db.exec(fact_events::DDL);
}

inline core::Connection open_memory_database() {
    core::Connection db(":memory:");
    db.exec("PRAGMA foreign_keys=ON");
    return db;
}

}  // namespace qm::testing

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::testing {

// Stores a canonical hand as a hands row the way the import does (without
// any derived rows) and returns its row id.
inline int64_t store_hand_row(core::Connection& db, const nlohmann::json& hand, const std::string& status = "complete",
                              const std::string& raw_text = "raw history", const std::string& validation = "{}") {
    auto identity = facts::game_identity(hand);
    auto insert = db.prepare(
        "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
        " canonical, raw_text, validation, digest, filename, created_at, updated_at, family, ruleset_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'upload.txt', ?14, ?14, ?15, ?16)");
    insert.bind(1, hand["room"].get<std::string>())
        .bind(2, hand["hand_id"].get<std::string>())
        .bind(3, hand["variant"].get<std::string>())
        .bind(4, facts::indexed_timestamp(hand["timestamp"]))
        .bind(5, hand["table_name"].get<std::string>());
    if (hand.contains("hero") && hand["hero"].is_string()) {
        insert.bind(6, hand["hero"].get<std::string>());
    } else {
        insert.bind(6, nullptr);
    }
    insert.bind(7, hand["currency"].get<std::string>())
        .bind(8, hand["unit_scale"].get<int64_t>())
        .bind(9, status)
        .bind(10, canonical_identity::stable_canonical(hand))
        .bind(11, raw_text)
        .bind(12, validation)
        .bind(13, canonical_identity::hand_digest(hand))
        .bind(14, "2026-01-01T00:00:00+00:00")
        .bind(15, identity.family)
        .bind(16, identity.ruleset_id);
    insert.run();
    return db.last_insert_rowid();
}

// Rewrites a stored row with a new version of its hand.
inline void rewrite_hand_row(core::Connection& db, int64_t row_id, const nlohmann::json& hand,
                             const std::string& status = "complete") {
    auto update = db.prepare(
        "UPDATE hands SET canonical = ?2, digest = ?3, status = ?4, timestamp = ?5, table_name = ?6 WHERE id = ?1");
    update.bind(1, row_id)
        .bind(2, canonical_identity::stable_canonical(hand))
        .bind(3, canonical_identity::hand_digest(hand))
        .bind(4, status)
        .bind(5, facts::indexed_timestamp(hand["timestamp"]))
        .bind(6, hand["table_name"].get<std::string>())
        .run();
}

}  // namespace qm::testing
