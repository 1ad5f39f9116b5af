#pragma once
// The Research question a read was written from: which of the statistic's
// decisions, the selected dimension and bucket, intersections, literal size
// ranges, an earlier recorded line and card conditions on the holding. Note
// selections are numbered 1 to 12 on their own (not the decision-context
// schemas), and only the members of the question are kept: paging controls,
// counts and results never are.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::note_research {

// A selection whose prior line names captured opponent groups (schemas 9 to
// 11) is bounded by its canonical size before and after normalisation.
inline constexpr std::size_t MAX_SELECTION_BYTES = 1048576;

// The clean selection of any schema 1 to 12. Every refusal is a value error
// (the called normalisers' own errors pass through).
nlohmann::json normalize_research_context(const nlohmann::json& value);

// Schemas 9 to 11 only: "Opponent research notes require explicit selection
// 9" for any other.
nlohmann::json normalize_selection(const nlohmann::json& value);

// The Research version of a selection: its base for schema 12, else its
// schema; 0 for anything without an integer schema.
int64_t research_version(const nlohmann::json& selection);

// The selection as a Research question's controls: every member but the
// two schema numbers.
nlohmann::json question_controls(const nlohmann::json& selection);

}  // namespace qm::note_research
