#pragma once
// The research sample page, the earlier-holding preview and the recorded
// contexts as report methods: one form for a report service on a snapshot
// lease and on the store's own connection.

#include <nlohmann/json.hpp>

namespace qm::report_service {
class ReportService;
}

namespace qm::research_sample_reports {

// One sample page of a research request through the research route (every
// pin and population authority it admits); `selected_anchor`
// ({hand_row_id, player, event_index}) narrows the page to that root.
nlohmann::json stat_research_hands(report_service::ReportService& service, const nlohmann::json& params,
                                   const nlohmann::json& selected_anchor = nullptr);

// The earlier-holding choices of a closed, fully pinned request with an
// admitted prior line, through the research route's checks.
nlohmann::json prior_holding_preview(report_service::ReportService& service, const nlohmann::json& params);

// The recorded game and money contexts of the selected complete histories.
nlohmann::json research_recorded_contexts(report_service::ReportService& service, const nlohmann::json& params);

}  // namespace qm::research_sample_reports
