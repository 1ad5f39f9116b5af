/*
 * Lends a report service to the proof modules through a small adapter, so that a proof reads the
 * connection, dataset, analytics and check of the service it was given. A proof's research re-run
 * goes back through the same adapter to the research sample page. The retained-price proof, the
 * composed-line proof and the status each open a configuration snapshot on the service's
 * connection; the opponent-group proof opens none and depends on its caller for one.
 */
#include "quill_mark/store/prior_wager_reports.hpp"

#include "quill_mark/prior_lines/composed_line_proof.hpp"
#include "quill_mark/prior_lines/prior_opponent_group_proof.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/research_sample_reports.hpp"

namespace qm::prior_wager_reports {

using nlohmann::json;

namespace {

// Holds only a reference, so an instance must not outlive its service; the functions below build
// one on the stack for each call.
class ServiceProof final : public prior_wager_proof::ProofService {
public:
    explicit ServiceProof(report_service::ReportService& reports) : reports_(reports) {}
    core::Connection& db() override { return reports_.db(); }
    const std::string& dataset() override { return reports_.dataset(); }
    analytics::Analytics& analytics() override { return reports_.analytics(); }
    void check() override { reports_.check(); }
    json stat_research(const json& params, const json& selected_anchor) override {
        return research_sample_reports::stat_research_hands(reports_, params, selected_anchor);
    }

private:
    report_service::ReportService& reports_;
};

}  // namespace

json proof(report_service::ReportService& service, const json& params) {
    return hud_manifest::configuration_snapshot(service.db(), service.check_callable(), [&] {
        ServiceProof proofs(service);
        return prior_wager_proof::detail(proofs, params);
    });
}

// Calling this outside a snapshot would let the proof's own reads and its research re-run see
// different states of the database.
json opponent_group_proof(report_service::ReportService& service, const json& params) {
    ServiceProof proofs(service);
    return prior_opponent_group_proof::detail(proofs, params);
}

json composed_line_proof(report_service::ReportService& service, const json& params) {
    return hud_manifest::configuration_snapshot(service.db(), service.check_callable(), [&] {
        ServiceProof proofs(service);
        return composed_line_proof::detail(proofs, params);
    });
}

// Builds no adapter, because the status is given the connection, dataset and source revision
// directly; the revision is read inside the callback, together with the reads it describes.
json status(report_service::ReportService& service, const json& params) {
    return hud_manifest::configuration_snapshot(service.db(), service.check_callable(), [&] {
        return prior_wager_proof::status(service.db(), service.dataset(), service.source_revision(), params);
    });
}

}  // namespace qm::prior_wager_reports
