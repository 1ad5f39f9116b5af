#pragma once
// The stored layout of the tournament cash journal: the current table, the
// immutable revisions and the three triggers that keep revisions immutable.

#include "quill_mark/core/sqlite.hpp"

namespace qm::tournament_journal_schema {

inline constexpr const char* LAYOUT_UNAVAILABLE = "Tournament journal layout is unavailable; preserve the database";

// Read-only: every object present with its exact layout; ValueError
// LAYOUT_UNAVAILABLE otherwise.
void assert_schema(core::Connection& db);
// Creates what is missing and refuses a different layout; only inside a
// transaction.
void install_schema(core::Connection& db);

}  // namespace qm::tournament_journal_schema
