#include "quill_mark/service/player_comparison_routes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::player_comparison_routes {

namespace {

constexpr const char* UNAVAILABLE = "The account-versus-group comparison is not available in this version of Quillmark";

}  // namespace

void admit_report(server::RouteApplication&, const std::string& dataset, store::Store& store,
                  const nlohmann::json& body) {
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

void admit_account_group_comparison(server::RouteApplication&, const std::string&, store::Store&,
                                    const nlohmann::json&) {
    throw core::ValueError(UNAVAILABLE);
}

server::ApiReply account_group_comparison(server::RouteCall&) { throw core::ValueError(UNAVAILABLE); }

}  // namespace qm::player_comparison_routes
