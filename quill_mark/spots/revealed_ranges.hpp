#pragma once
// Later-reveal ranges: the one retrospective holding basis. A decision is
// described by the holding the same player showed later in the hand, but
// only where the later-reveal projection certifies that his cards did not
// change between the decision and the reveal. The causal population and its
// counts stay as they are; the envelope says how many selected decisions
// were eligible. Text operations over a prepared research chain; the
// research engine (above this group) runs them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace qm::revealed_ranges {

using json = nlohmann::json;

inline constexpr std::string_view BASIS = "later_reveal_unchanged";
// Consumed here and removed before ordinary research preparation.
inline constexpr std::array<std::string_view, 3> CONTROLS = {"holding_basis", "retrospective_selection",
                                                             "expected_retrospective_generation"};
inline constexpr std::array<std::string_view, 5> PARTITION = {
    "selected_decisions", "unchanged_complete", "exchanged_before_reveal", "no_complete_reveal",
    "chronology_unavailable"};

inline constexpr std::string_view RESEARCH_BOUNDARY =
    "Retrospective later reveals with a certified unchanged interval; cards were not necessarily known at the "
    "decision. Missing reveals are not weak hands. Shown holdings are selection-biased.";

inline constexpr std::string_view MATRIX_BOUNDARY =
    "Retrospective later revealed, unchanged holdings only; reveal selection is biased. Composition is cell "
    "decisions / eligible unchanged reveals for this action. Coverage is eligible reveals / all selected actions. "
    "Missing reveals never imply weak hands.";

// A pinned later-reveal generation that moved (409).
class RevealedRangeConflict : public core::ConflictError {
public:
    using core::ConflictError::ConflictError;
};

// The cell selection {schema_version 1, holding, action}, or null for an
// absent value or empty text; JSON text is read strictly.
json selection(const json& value);

// `params` without CONTROLS.
json without_controls(const json& params);

// A copy of the request with `decision` "betting" and `population`
// "opportunities" filled in, after the basis, scope, game and actor checks.
// `grouped`: a saved group supplies the accounts.
json defaults(const json& params, bool grouped);

// The chain's `research` head renamed to `original_research` and every
// `context_population` to `causal_context_population`, as whole tokens
// outside literals and comments; each head must occur exactly once.
std::string rename_stages(std::string_view sql);

// `sql` with the stage `revealed_evidence` over the stage `source`.
std::string evidence_sql(std::string_view sql, std::string_view source = "research", bool compositions = false);

// What the retrospective stages select beside the fixed columns.
struct Columns {
    std::vector<std::string> dimensions;  // the view's active research dimensions, in order
    bool compositions = false;
    bool stack_depth = false;
};

// Appends to a renamed chain (rename_stages) the evidence over
// `original_research`, a `context_population` of the eligible decisions
// with the shown holding as `holding` (narrowed to the cell, whose two
// values are appended to `args`), and a `research` stage for the sample
// mode ("opportunities", "hits" or "misses").
std::string retrospective_stages(std::string_view renamed, std::vector<core::SqlValue>& args, const json& cell,
                                 const Columns& columns, std::string_view sample_mode);

// The later-reveal matrix's own admission, before the causal comparison:
// no composition grouping and no cell selection (a matrix is the complete
// shown range), the defaults (a saved group when `alias_id` or
// `alias_revision` is given), the source snapshot pin against
// `source_revision` (409) and the definition hash. The defaulted request.
json matrix_admission(const json& params, const json& source_revision);

using Row = std::map<std::string, core::SqlValue>;
using Reader = std::function<std::vector<Row>(std::string_view sql, const std::vector<core::SqlValue>& args)>;

struct Partition {
    json envelope;  // the retrospective envelope
    json actions;   // {action, selected_decisions, one count per state}
};

// Counts the causal `research` stage of `sql` by later-reveal state, in all
// and per action, and the selected cell's eligible decisions; refuses
// counts that do not add up.
Partition partition(const Reader& rows, std::string_view sql, const std::vector<core::SqlValue>& args,
                    const json& cell, const std::string& generation, bool compositions = false);

// The same counts over a chain whose last stage is `revealed_evidence`.
Partition partition_evidence(const Reader& rows, std::string_view evidence, const std::vector<core::SqlValue>& args,
                             const json& cell, const std::string& generation);

}  // namespace qm::revealed_ranges
