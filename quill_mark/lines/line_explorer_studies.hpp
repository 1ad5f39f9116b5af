#pragma once
// Hands the line explorer's request checks and panels to saved exact
// studies, which rank below the line explorer and cannot include it.

namespace qm::line_explorer_studies {

// Idempotent; every program that serves or tests saved table-line studies
// calls it once before its first run.
void register_studies();

}  // namespace qm::line_explorer_studies
