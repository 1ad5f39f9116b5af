#pragma once
// Composed condition coverage: for the original opportunity anchors of a
// prepared Research view, taken before any saved or Research condition, each
// condition is a component (known, match, unavailable); a known false
// component decides the anchor as a known non-match even when other inputs
// are missing, a match needs every component known and true, and the
// uncertainty is unioned per original player-hand. One statement counts it
// all over the engine's raw population.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::research_conditions {

using nlohmann::json;
using statistic_coverage::Account;

inline constexpr const char* BASIS =
    "Original equation opportunity anchors before saved or Research conditions. Known false conditions dominate "
    "unrelated unavailable inputs; uncertainty is unioned per original player-hand.";

// The packet of the view, null when the view has no active condition and
// `force` is false. Cached on the view as `_conditional_coverage` (and
// `_prior_context_coverage` with a prior line).
json coverage(stat_research::StatResearch& research, stat_research::ResearchView& view, bool force = false);

// The view's unconditioned population, which the coverage counts over.
stat_research::ResearchView raw_view(stat_research::StatResearch& research, const stat_research::ResearchView& view);
// The coverage's count statement over `raw` (the view's `raw_view`),
// research_base kept whole: a held copy's readers name their columns ahead.
std::string coverage_statement(stat_research::StatResearch& research, const stat_research::ResearchView& view,
                               const stat_research::ResearchView& raw);

// One packet per account, in list order; nothing is cached.
std::vector<std::pair<Account, json>> account_packets(stat_research::StatResearch& research,
                                                      const stat_research::ResearchView& view,
                                                      const std::vector<Account>& accounts);

// The coverage of a scalar definition over report filters, through a
// research engine on the statistics engine's connection.
json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options = {});
std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options = {});

// Installs this coverage behind the conditions layer's call site.
void install();

}  // namespace qm::research_conditions
