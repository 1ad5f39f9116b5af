#pragma once
// Pre-draw opening statistics of pure draw games: limps, cold calls, blind
// defence, responses to 3-bets and cold 4-bets, squeeze and limp-then-fold.
// Each is computed on demand from the recorded decision rows; nothing is
// stored. The predicate texts refer to the player-hand only as `p.` and to
// the tested decision only as `d.`, so that anchors can rebind them.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::opening_statistics {

// The fifteen identifiers in catalogue order.
const std::vector<std::string>& ids();

class OpeningStatistics : public statistic_catalogue::StatisticProvider {
public:
    std::vector<nlohmann::json> definitions() const override;
    // For every id: `<id>_opportunity`, then `<id>` (opportunity and hit).
    statistic_catalogue::Columns participant_columns() const override;
    std::vector<std::string> fields() const override;
};

const OpeningStatistics& provider();

// The opportunity predicate of `ident` (never its hit) with `p.` rebound to
// `actor` and `d.` to `event`. ValueError on a bad alias or unknown id.
std::string opportunity_anchor(std::string_view ident, std::string_view actor = "s", std::string_view event = "cd");

}  // namespace qm::opening_statistics
