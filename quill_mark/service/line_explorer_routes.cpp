/*
 * Connects two line-explorer reads to the server in two stages: the body is first admitted and its
 * controls are checked against the store, and later the report is computed from the call's reader.
 * Both reports read through the same bundle, built anew for each call.
 */
#include "quill_mark/service/line_explorer_routes.hpp"

#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/lines/line_explorer_details.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::line_explorer_routes {

namespace {

// The fields are filled by position, so their order must follow the declaration of Source.
line_explorer::Source snapshot(server::RouteCall& call) {
    const auto& reports = *call.reports;
    return {reports.db(), reports.dataset(), reports.source_revision(), reports.check_callable()};
}

}  // namespace

void admit(server::RouteApplication&, const std::string& dataset, store::Store& store, const nlohmann::json& body) {
    server::require_context_report(line_explorer::admission(body), store, dataset);
}

void admit_details(server::RouteApplication&, const std::string& dataset, store::Store& store,
                   const nlohmann::json& body) {
    server::require_context_report(line_explorer_details::admission(body), store, dataset);
}

server::ApiReply explore(server::RouteCall& call) { return {line_explorer::detail(snapshot(call), call.params)}; }

server::ApiReply details(server::RouteCall& call) {
    return {line_explorer_details::detail(snapshot(call), call.params)};
}

}  // namespace qm::line_explorer_routes
