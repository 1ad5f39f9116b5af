#pragma once
// The coverage of projected statistics per exact room account, for
// per-account evaluation: one grouped counting statement over the accounts
// as identities. The unknowns of one account never mask or zero another's.

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::account_coverage {

using statistic_coverage::Account;

// A CoverageRecord for every requested account in the order given (an
// account without selected player-hands: total 0, "ready"), or nullopt when
// no coverage provider concerns the definition.
std::optional<std::vector<std::pair<Account, nlohmann::json>>> coverage(
    analytics::Analytics& engine, const nlohmann::json& definition, const nlohmann::json& filters,
    const std::vector<Account>& accounts, const statistic_coverage::CoverageOptions& options = {});

}  // namespace qm::account_coverage
