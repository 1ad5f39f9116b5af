#pragma once
// The retained-price proof and status as report methods: one form for a
// report service on a snapshot lease and on the store's own connection.
// Each runs inside one configuration snapshot under the service's check.

#include <nlohmann/json.hpp>

namespace qm::report_service {
class ReportService;
}

namespace qm::prior_wager_reports {

// The proof of one selected retained-price witness: the proof's own checks,
// then the research sample re-run for exactly that root.
nlohmann::json proof(report_service::ReportService& service, const nlohmann::json& params);

// The proof of one selected captured-opponent-group witness, with the same
// research re-run; on the caller's snapshot.
nlohmann::json opponent_group_proof(report_service::ReportService& service, const nlohmann::json& params);

// The proof of one selected composed-line witness, with the same research
// re-run, inside one configuration snapshot.
nlohmann::json composed_line_proof(report_service::ReportService& service, const nlohmann::json& params);

// The retained-price capability of the service's database.
nlohmann::json status(report_service::ReportService& service, const nlohmann::json& params);

}  // namespace qm::prior_wager_reports
