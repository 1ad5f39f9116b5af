#pragma once
// One narrow row per participant row: the columns a research stage reads
// from it (the money scope, net, big blind, position, time) and the
// starting stack the cashflow reads from the row's JSON, so a stage over
// many anchors never reads the wide row with its JSON text. Triggers on the
// participant rows keep it in the writing statement's own transaction (the
// import, a rewrite, a deletion and the full rebuild alike); a file whose
// triggers are missing is refilled when it is opened, and until then the
// readers take the participant rows themselves.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quill_mark/core/sqlite.hpp"

namespace qm::participant_cashflow_reads {

inline constexpr std::string_view TABLE = "participant_cashflow_reads";

// Creates the table and its triggers in `schema` ("main", or "temp" for a
// read-only connection, whose file never changes under it) and fills it
// from the participant rows whenever a trigger was missing. `check` runs
// before the fill. Inside the migration savepoint for "main".
void install(core::Connection& db, const std::function<void()>& check = {}, std::string_view schema = "main");

// The table and its three triggers are present (in either schema), so its
// rows are those of the participant rows.
bool ready(core::Connection& db);

// The names of the three triggers that keep the rows.
std::vector<std::string> trigger_names();

// The recorded starting stack of a participant row's JSON `data`, where it
// is a non-negative integer in valid JSON, else NULL (CASE orders the
// tests so no JSON function reads invalid text).
std::string starting_stack_sql(std::string_view data);

}  // namespace qm::participant_cashflow_reads
