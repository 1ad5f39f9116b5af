#pragma once
// Post-draw lines of pure draw games: draw transitions after the first draw
// (breaking or keeping a pat, standing pat after drawing) and recorded
// betting lines in the rounds after draws 1 to 3 (check-raise, donk lead,
// betting or folding against pat and drawing opponents, barrels). Each
// statistic counts recorded decisions whose opportunity is fixed by rows and
// source events at or before the decision; nothing is stored.
//
// The twelve decision columns are written reading source events from the
// hand's canonical JSON through the alias pairs (source_hand, control) and
// (live_source, live_fold); the catalogue rewrites them at registration to
// read the statement-local `statistic_source_events` relation.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::draw_line_statistics {

inline constexpr int VERSION = 1;

class DrawLineStatistics : public statistic_catalogue::StatisticProvider {
public:
    // The 39 bodies in catalogue order.
    std::vector<nlohmann::json> definitions() const override;
    // The twelve family- and phase-guarded columns over `d` and `e`.
    statistic_catalogue::Columns decision_columns() const override;
    std::vector<std::string> fields() const override;
};

const DrawLineStatistics& provider();

}  // namespace qm::draw_line_statistics
