/*
 * Serves both breakdown pages through one path that differs only in the `hands` flag. admission()
 * turns the parameters into an authority, admit() holds it to the active store, and report() later
 * derives it again from the call to wrap the answer.
 */
#include "quill_mark/service/hud_breakdown_routes.hpp"

#include "quill_mark/hud/hud_breakdown.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/hud_statistic_breakdown.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::hud_breakdown_routes {

bool is_breakdown_path(std::string_view path) { return path == SUMMARY_PATH || path == HANDS_PATH; }

namespace {

void admit(const std::string& dataset, store::Store& store, const nlohmann::json& params, bool hands) {
    // Built before the two checks because both read the authority, not the raw parameters.
    const nlohmann::json authority = hud_breakdown::admission(params, hands);
    server::require_context_report(authority, store, dataset);
    hud_pins::require_context(authority, dataset, store.database_epoch);
}

}  // namespace

void admit_summary(server::RouteApplication&, const std::string& dataset, store::Store& store,
                   const nlohmann::json& params) {
    admit(dataset, store, params, false);
}

void admit_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                 const nlohmann::json& params) {
    admit(dataset, store, params, true);
}

server::ApiReply report(server::RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    const bool hands = call.path == HANDS_PATH;
    const nlohmann::json authority = hud_breakdown::admission(call.params, hands);
    // The callback holds `reports`, `call` and `hands` by reference, so it has to run before
    // report() returns.
    return {reports.wrapped(authority,
                            [&] { return hud_statistic_breakdown::report(reports, call.params, hands); })};
}

}  // namespace qm::hud_breakdown_routes
