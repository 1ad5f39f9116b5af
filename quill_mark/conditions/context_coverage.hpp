#pragma once
// The entry to composed condition coverage: how many original opportunity
// anchors of a conditional statistic are decided, pending or unavailable
// under its whole composition of conditions. The counting needs the research
// engine's raw population, which sits above this layer, so the research
// subsystem installs the implementation at start-up; until it does, every
// call refuses.

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::context_coverage {

using nlohmann::json;
using statistic_coverage::Account;

inline constexpr const char* UNAVAILABLE =
    "Composed condition coverage is not available in this version of Quillmark";

class ComposedCoverage {
public:
    virtual ~ComposedCoverage() = default;
    // The coverage packet of `definition` over the report filters.
    virtual json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                                     const statistic_coverage::CoverageOptions& options) = 0;
    // One packet per listed account, in list order.
    virtual std::vector<std::pair<Account, json>> account_coverage(
        analytics::Analytics& engine, const json& definition, const json& filters, const std::vector<Account>& accounts,
        const statistic_coverage::CoverageOptions& options) = 0;
};

// Replaces the implementation for the process (null restores the refusing
// default) and returns the previous one, null for the default.
ComposedCoverage* install(ComposedCoverage* implementation);

// The call sites; AnalyticsError UNAVAILABLE while nothing is installed.
json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options = {});
std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options = {});

}  // namespace qm::context_coverage
