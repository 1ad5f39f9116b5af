/*
 * Serves the comparison, cohort and study routes from the report snapshot of the call. Each
 * handler picks its report by request path and runs it through ReportService::wrapped, while the
 * two admission functions validate a profile request beforehand. The handlers dereference
 * call.reports without a test, so a snapshot must be attached before they run.
 */
#include "quill_mark/service/player_comparison_routes.hpp"

#include "quill_mark/notes/player_cohorts.hpp"
#include "quill_mark/notes/player_comparison.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::player_comparison_routes {

void admit_report(server::RouteApplication&, const std::string& dataset, store::Store& store,
                  const nlohmann::json& body) {
    // The admission's result, not the raw body, feeds the context check. It is evaluated first, so
    // a body it refuses never gets as far as the store comparison.
    server::require_context_report(profile_comparison::admission(body, false), store, dataset);
}

void admit_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                 const nlohmann::json& body) {
    server::require_context_report(profile_comparison::admission(body, true), store, dataset);
}

server::ApiReply profile_comparison(server::RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    const bool page = call.path == profile_comparison::HANDS_PATH;
    return {reports.wrapped(nlohmann::json::object(), [&] {
        return page ? profile_comparison::hands(reports, call.params) : profile_comparison::report(reports, call.params);
    })};
}

server::ApiReply account_group_comparison(server::RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    const bool page = call.path == profile_comparison::HANDS_PATH;
    return {reports.wrapped(nlohmann::json::object(), [&] {
        player_comparison::PlayerComparison comparison(reports.db(), reports.check_callable());
        // Remembering needs both the shared memos and a source revision to tie the result to; when
        // either is missing the comparison is still answered, just without the memo.
        if (call.memos != nullptr && reports.source_revision()) {
            comparison.remember(call.memos->comparison_reports, *reports.source_revision());
        }
        return page ? comparison.hands(call.params, call.dataset) : comparison.report(call.params, call.dataset);
    })};
}

server::ApiReply player_cohorts(server::RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    return {reports.wrapped(nlohmann::json::object(), [&] {
        return player_cohorts::PlayerCohorts(reports.db(), reports.check_callable()).select(call.params, call.dataset);
    })};
}

server::ApiReply statistical_studies(server::RouteCall& call) {
    report_service::ReportService& reports = *call.reports;
    return {reports.wrapped(nlohmann::json::object(), [&] {
        statistical_studies::StatisticalStudies studies(reports.db(), reports.check_callable());
        // Preview is handled first; for the remaining paths the flag is true on the detail path
        // and false otherwise, which selects the library.
        if (call.path == "/api/statistical-studies/preview") return studies.preview(call.params, call.dataset);
        return studies.read(call.params, call.dataset, call.path == "/api/statistical-studies/detail");
    })};
}

}  // namespace qm::player_comparison_routes
