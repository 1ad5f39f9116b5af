#pragma once
// A hand database laid out as the migration leaves it, for storage tests.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema.hpp"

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
}

inline core::Connection open_memory_database() {
    core::Connection db(":memory:");
    db.exec("PRAGMA foreign_keys=ON");
    return db;
}

}  // namespace qm::testing
