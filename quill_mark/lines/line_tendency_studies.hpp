#pragma once
// Hands the version-2 line tendencies (question check, cutoff, definition
// pin, report, bookmark checks and publication check) to saved exact
// studies, which rank below the line tendencies and cannot include them.

namespace qm::line_tendency_studies {

// Idempotent; every program that serves or tests saved line-tendency
// studies calls it once before its first run.
void register_studies();

}  // namespace qm::line_tendency_studies
