// The Store's retained-price reads: the proof, the composed-line proof and
// the status, each run by a report service on the shared connection through
// the checked report road.

#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/prior_wager_reports.hpp"
#include "quill_mark/store/research_sample_reports.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using nlohmann::json;

json Store::prior_wager_proof(const json& request, const std::string& dataset) {
    return depth_report(dataset, [&](report_service::ReportService& service) {
        return prior_wager_reports::proof(service, request);
    });
}

json Store::composed_line_proof(const json& request, const std::string& dataset) {
    return depth_report(dataset, [&](report_service::ReportService& service) {
        return prior_wager_reports::composed_line_proof(service, request);
    });
}

json Store::prior_wager_status(const json& request, const std::string& dataset) {
    return depth_report(dataset, [&](report_service::ReportService& service) {
        return prior_wager_reports::status(service, request);
    });
}

json Store::stat_research_hands(const json& request, const std::string& dataset) {
    return depth_report(dataset, [&](report_service::ReportService& service) {
        return research_sample_reports::stat_research_hands(service, request);
    });
}

}  // namespace qm::store
