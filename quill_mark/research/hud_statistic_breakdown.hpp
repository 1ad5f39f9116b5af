#pragma once
// One admitted HUD statistic of one seated player split by the acting
// player's position, the faced opponent's, or both, over exactly the HUD
// population (the seat's account or its admitted person alias in the room,
// reviewed ownership on). The groups always sum to the HUD's own scalar
// counters; the hands route pages the source histories of one group. It
// lives here rather than in hud/ because it runs the positional allocator.

#include <nlohmann/json.hpp>

namespace qm::report_service {
class ReportService;
}

namespace qm::hud_statistic_breakdown {

// The breakdown answer on the service's snapshot (`hands`: the history page
// route), with its private publication keys still set. Request and
// evidence failures are AnalyticsError; changed pins HudManifestConflict.
nlohmann::json report(const report_service::ReportService& service, const nlohmann::json& params, bool hands);

}  // namespace qm::hud_statistic_breakdown
