#pragma once
// The hand tables of a current database and the writers' own tables, set up
// directly on a connection for the benchmarks that drive the writers.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "quill_mark/storage/import/fact_events.hpp"
#include "quill_mark/storage/import/history_knowledge_store.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/schema.hpp"

namespace bench_tables {

inline void create_schema(qm::core::Connection& db) {
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA foreign_keys=ON");
    qm::schema::create_core_tables(db);
    qm::schema::install_migration_tables(db);
    qm::schema::add_presentation_betting(db);
    qm::schema::install_templated_tables(db);
    qm::schema::ensure_notes(db);
    qm::schema::add_hand_identity_columns(db);
    qm::schema::install_migration_indexes(db);
    if (!qm::fact_events::schema_ready(db)) db.exec(qm::fact_events::DDL);
    db.exec("BEGIN");
    qm::history_knowledge_store::install_schema(db);
    qm::game_context::install_schema(db);
    qm::recorded_stakes::install_schema(db);
    db.exec("COMMIT");
}

}  // namespace bench_tables
