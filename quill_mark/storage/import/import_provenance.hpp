#pragma once
// The stored provenance of import jobs: the `import_source_provenance` table
// (one canonical provenance record per job, bound to the job's stored
// source) and the dashboard's read of the most recent jobs.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"

namespace qm::import_provenance {

// The kept CREATE text is a contract: the retry storage compares it too.
inline constexpr std::string_view PROVENANCE_SQL =
    "CREATE TABLE import_source_provenance(\n"
    "    job_id INTEGER PRIMARY KEY REFERENCES imports(id) ON DELETE CASCADE,\n"
    "    source_digest TEXT NOT NULL REFERENCES sources(digest),\n"
    "    data TEXT NOT NULL\n"
    ")";

inline constexpr const char* LAYOUT_ERROR =
    "Import source provenance has an unexpected layout; preserve the database";

inline constexpr int RECENT_JOBS = 8;

// Inside the migration transaction: creates the table, or admits an exact
// existing one; anything else raises std::runtime_error(LAYOUT_ERROR).
void install_provenance(core::Connection& db);

// True when the table exists with its exact layout.
bool provenance_available(core::Connection& db);

// A stored provenance body read strictly and normalised, with the length
// bounds of stored bodies; qm::core::ValueError otherwise.
nlohmann::json read_stored_provenance(std::string_view data);

// The eight newest import jobs, newest first, each with its provenance (or
// a per-job provenance error) and its retry capability. Reads only, on the
// caller's transaction or snapshot; `check` is called between steps.
nlohmann::json read_recent_jobs(core::Connection& db, const std::function<void()>& check = {});

}  // namespace qm::import_provenance
