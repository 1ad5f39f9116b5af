// The Store's statistic reads: thin forwards to the statistics engine on the
// shared connection, under the store lock, after the availability check;
// checked requests go to a report service on the same connection.

#include <optional>
#include <vector>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

namespace {

using nlohmann::json;

using queries::detail::entry;

bool pinned(const json& request) {
    return request.is_object() &&
           (request.contains("replay_hand_id") || request.contains("expected_replay_hand_digest"));
}

bool component(const json& request) { return !entry(request, "component").is_null(); }

}  // namespace

// A checked report on the store connection: what needs replay pins, a
// component's manifest, captured opponent groups or a HUD expression's
// admission goes through `depth_report`.
json Store::checked_report(const std::string& method, const json& request) {
    return depth_report("user", [&](report_service::ReportService& service) {
        return method == "statistic"         ? service.statistic(request)
               : method == "statistic_hands" ? service.statistic_hands(request)
               : method == "alias_hands"     ? service.alias_hands(request)
                                             : service.alias_statistic(request);
    });
}

namespace {

// Under the caller's lock: whether the definition sends the request to the
// checked report (captured opponent groups; root depth, whose pages carry
// per-anchor evidence; a HUD expression for `statistic`).
bool needs_depth_report(Store& store, const json& request, bool hud_expression) {
    store.assert_available();
    const json definition = store.analytics->definition(statistic_reports::statistic_id(request), entry(request, "version"));
    if (!opponent_group_consumers::dependencies(*store.analytics, {definition}).empty()) return true;
    if (!root_depth_context::selected(definition).is_null()) return true;
    return hud_expression && entry(request, "scope") == "hud" &&
           definition.value("kind", std::string()) == "expression";
}

}  // namespace

// What needs replay pins, a component's manifest, captured opponent groups, a
// HUD expression's admission or a proof goes through a report service on this
// connection; its opponent-group admissions are collected across every
// wrapped call of the method and re-checked once the snapshot is released.
json Store::depth_report(const std::string& dataset,
                         const std::function<json(report_service::ReportService&)>& method) {
    std::lock_guard guard(lock);
    const std::function<void()> check = [this] { assert_available(); };
    check();
    const std::string revision = read_revision();
    std::vector<opponent_group_consumers::Resolved> guards;
    json result = hud_manifest::configuration_snapshot(*db, check, [&] {
        report_service::ReportService service(*db, {.check = check, .dataset = dataset, .source_revision = revision});
        json answer;
        opponent_group_consumers::publication([&](std::vector<opponent_group_consumers::Resolved>& collected) {
            answer = method(service);
            guards = collected;
        });
        return answer;
    });
    if (!guards.empty()) {
        if (read_revision() != revision) {
            throw opponent_group_consumers::OpponentGroupConflict(
                "Captured opponent source changed before Store publication");
        }
        for (const auto& admitted : guards) {
            if (admitted) opponent_group_consumers::prior_lines().assert_current(*db, *admitted);
        }
    }
    // A root-depth receipt must still describe the database it is handed
    // out from.
    analysis_depth_conditions::assert_publication(*db, nlohmann::ordered_json::parse(result.dump()));
    return result;
}

json Store::statistic(const json& request) {
    if (pinned(request) || component(request)) return checked_report("statistic", request);
    statistic_reports::statistic_id(request);
    // The HUD-scope refusals come before any evaluation.
    statistic_reports::analytics_filters(request);
    std::lock_guard guard(lock);
    if (needs_depth_report(*this, request, true)) return checked_report("statistic", request);
    return statistic_reports::statistic(*analytics, request, statistic_reports::hud_participation(request), false);
}

json Store::statistic_hands(const json& request) {
    if (pinned(request) || component(request)) return checked_report("statistic_hands", request);
    statistic_reports::statistic_id(request);
    statistic_reports::analytics_filters(request);
    std::lock_guard guard(lock);
    if (needs_depth_report(*this, request, false)) return checked_report("statistic_hands", request);
    return statistic_reports::statistic_hands(*analytics, request, statistic_reports::hud_participation(request),
                                              false);
}

json Store::stat_research(const json& request, const std::string& dataset) {
    return depth_report(dataset, [&](report_service::ReportService& service) {
        return json(research_routes::stat_research(service, request));
    });
}

json Store::filtered_hands(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return statistic_reports::filtered_hands(*analytics, request);
}

}  // namespace qm::store
