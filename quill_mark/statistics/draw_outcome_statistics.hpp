#pragma once
// Terminal contests of pure draw games: went to a draw showdown after the
// first draw, received a payout at one, received a payout after the first
// draw. A show event alone is no showdown: the hand must reach a contested
// end at which every player still in has made the final draw and the final
// betting is settled (or someone is all-in); when the recorded events cannot
// establish such an end the player-hand is unavailable and masks the rate.
// Payouts are money received (`won` > 0), never profit. Nothing is stored.
//
// FINAL, KNOWN and WENT are exported in their source form: they refer to the
// player-hand only as `p.`, WENT holds KNOWN's text exactly once, and the
// automatic-fold test reads the canonical events through the aliases
// (outcome_source, outcome_fold) without an event index. Only the registered
// columns are rewritten to read `statistic_source_events`.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_catalogue.hpp"

namespace qm::draw_outcome_statistics {

inline constexpr int VERSION = 1;

// wtsd_after_first_draw, won_at_draw_showdown, won_after_first_draw.
const std::vector<std::string>& ids();

// The variant's number of draws, null for an unregistered variant.
const std::string& final_round();
const std::string& terminal_known();
const std::string& went();

class DrawOutcomeStatistics : public statistic_catalogue::StatisticProvider {
public:
    std::vector<nlohmann::json> definitions() const override;
    // draw_outcome_participated, _saw_first, _terminal_known, _went,
    // _wtsd_opportunity.
    statistic_catalogue::Columns participant_columns() const override;
    std::vector<std::string> fields() const override;
};

const DrawOutcomeStatistics& provider();

// The definition's opportunity or hit names one of the provider's fields.
bool uses(const nlohmann::json& definition);
// Its coverage population is the player-hands with a recorded first draw
// (the opportunity names saw_first or wtsd_opportunity); otherwise those
// that took part.
bool first_draw_population(const nlohmann::json& definition);

}  // namespace qm::draw_outcome_statistics
