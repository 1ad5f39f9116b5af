/*
 * Checks response episode and branch requests, then builds their reports. The four admit functions
 * differ only in the flags they pass to one shared check, which picks episode or branch rules and
 * the summary or hands form. The report functions take the hands choice from the call's path
 * instead, and derive the question again from the parameters.
 */
#include "quill_mark/service/response_episode_routes.hpp"

#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::response_episode_routes {

namespace reports = response_episode_reports;
namespace branches = response_branch_reports;

bool is_episode_path(std::string_view path) {
    return path == reports::PATH || path == reports::HANDS_PATH || path == branches::PATH ||
           path == branches::HANDS_PATH;
}

namespace {

void admit(const std::string& dataset, store::Store& store, const nlohmann::json& params, bool hands,
           bool branch = false) {
    // The context checks below test this derived question, not the raw parameters, so it has to
    // come first.
    const nlohmann::json question =
        branch ? branches::admission(params, hands) : reports::admission(params, hands);
    server::require_context_report(question, store, dataset);
    // A question without a scope yields null here, which does not equal "hud", so the HUD check is
    // skipped.
    if (question.value("scope", nlohmann::json()) == "hud") {
        hud_pins::require_context(question, dataset, store.database_epoch);
    }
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

void admit_branch(server::RouteApplication&, const std::string& dataset, store::Store& store,
                  const nlohmann::json& params) {
    // The flags are plain bools, hands first and then branch; swapped, they would still compile
    // but admit the request as episode hands.
    admit(dataset, store, params, false, true);
}

void admit_branch_hands(server::RouteApplication&, const std::string& dataset, store::Store& store,
                        const nlohmann::json& params) {
    admit(dataset, store, params, true, true);
}

server::ApiReply branch_report(server::RouteCall& call) {
    report_service::ReportService& service = *call.reports;
    const bool hands = call.path == branches::HANDS_PATH;
    const nlohmann::json question = branches::admission(call.params, hands);
    // The wrapper gets the question, while the report gets the raw parameters. The lambda captures
    // locals by reference, so it must not outlive this call.
    return {service.wrapped(question, [&] { return branches::report(service, call.params, hands); })};
}

server::ApiReply report(server::RouteCall& call) {
    report_service::ReportService& service = *call.reports;
    const bool hands = call.path == reports::HANDS_PATH;
    const nlohmann::json question = reports::admission(call.params, hands);
    return {service.wrapped(question, [&] { return reports::report(service, call.params, hands); })};
}

}  // namespace qm::response_episode_routes
