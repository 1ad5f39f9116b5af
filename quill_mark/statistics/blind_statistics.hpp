#pragma once
// First-round statistics of the two blinds, for pure draw and hybrid games:
// each blind's response to a non-blind first-in raise, and the true
// blind-versus-blind trees where the pot was folded to the small blind and
// only the two blinds were live. The latter prove the live other blind from
// the research context's digest-bound pre-action snapshots; a missing proof
// masks the rate through coverage and never counts as zero. The predicate
// texts refer to the player-hand only as `p.` and to the tested decision
// only as `d.`, so that anchors can rebind them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"

namespace qm::blind_statistics {

// The 48 identifiers in catalogue order, and the 42 blind-versus-blind ones.
const std::vector<std::string>& ids();
const std::vector<std::string>& bvb_ids();
// For each identifier: `<id>`, `<id>_opportunity`.
const std::vector<std::string>& bvb_fields();

class BlindStatistics : public statistic_catalogue::StatisticProvider {
public:
    std::vector<nlohmann::json> definitions() const override;
    // For every id: `<id>_opportunity`, then `<id>` (opportunity and hit).
    statistic_catalogue::Columns participant_columns() const override;
    std::vector<std::string> fields() const override;
};

const BlindStatistics& provider();

// The opportunity predicate of `ident` (never its hit) with `p.` rebound to
// `actor` and `d.` to `event`. ValueError on a bad alias or unknown id.
std::string opportunity_anchor(std::string_view ident, std::string_view actor = "s", std::string_view event = "cd");

// True when the definition's opportunity or hit names a blind-versus-blind
// field.
bool uses(const nlohmann::json& definition);

// The blind-versus-blind base statistic a definition stands for: its
// anchor's base at version 1, or the built-in itself at version 1.
std::optional<std::string> bvb_base_id(const nlohmann::json& definition);

// SQL naming the blind that faces the decision `event` ("SB", "BB" or
// "unknown"); nullopt when the definition is no blind-versus-blind one.
std::optional<std::string> counterpart_sql(const nlohmann::json& definition, std::string_view event = "d");

// False while the research context's tables are not installed: the proofs
// then read as nulls and every blind that needs one stays pending.
bool research_ready(core::Connection& db);

// The coverage record of the blind proofs over the statistic's population,
// attached to `result` and withholding its value unless "ready".
nlohmann::json coverage(nlohmann::json& result, analytics::Analytics& engine, const query_filters::QueryFilters& filters,
                        const statistic_coverage::CoverageOptions& options = {});

// The same per exact account, in the order given (an account without
// selected player-hands: total 0, "ready").
std::vector<std::pair<statistic_coverage::Account, nlohmann::json>> account_coverage(
    analytics::Analytics& engine, const query_filters::QueryFilters& filters,
    const std::vector<statistic_coverage::Account>& accounts, const statistic_coverage::CoverageOptions& options = {});

}  // namespace qm::blind_statistics
