#pragma once
// The stored layout of the per-account statistic counts: one row per
// statistic revision and account (with betting and hero), the hands of each
// statistic per hand-level key for pooled reads, the generation of
// the fact rows they were counted from, and the triggers that move that
// generation whenever a fact row, a stored source event or a hand changes. The counting and the
// reads live in statistics/account_counts; the counts are never trusted
// unless their recorded generation is the current one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::account_counts_schema {

// Creates whatever is missing (tables, the generation row, the triggers).
void install_schema(core::Connection& db);

// The tables and the triggers, by name.
std::vector<std::string> table_names();
std::vector<std::string> trigger_names();

// Whether every table exists; a file without them answers every read from
// the statements.
bool schema_ready(core::Connection& db);

// Whether the stored source events move the generation; a file whose
// triggers predate that serves no statistic that reads them from counts.
bool watches_source_events(core::Connection& db);

// How far writing the rows of these hands (a JSON list of row ids) moved
// the generation, when they had no rows before: one step per watched row.
int64_t written_rows(core::Connection& db, const std::string& hands);

// The fact rows' generation; none without the layout.
std::optional<int64_t> generation(core::Connection& db);

}  // namespace qm::account_counts_schema
