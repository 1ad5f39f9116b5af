// The Store's statistic reads: thin forwards to the statistics engine on the
// shared connection, under the store lock, after the availability check.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/store.hpp"

namespace qm::store {

namespace {

using nlohmann::json;

using queries::detail::entry;

constexpr const char* HUD_UNAVAILABLE = "HUD statistics are not available in this version of Quillmark";

// Replay pins and captured opponent groups are answered by
// the checked report of a report service on this connection; the
// decision-depth and prior-line work that it needs is not part of this
// version.
[[noreturn]] void checked_report(const char* method) {
    throw core::ValueError(std::string("This ") + method +
                           " request needs replay pins or captured opponent groups, which are "
                           "not available in this version of Quillmark");
}

bool pinned(const json& request) {
    return request.is_object() &&
           (request.contains("replay_hand_id") || request.contains("expected_replay_hand_digest"));
}

// A component request is a checked report; of its checks only the HUD
// admission applies in this version (a historical request admits no
// manifest), and HUD reports are not part of it.
void admit_component(const json& request) {
    if (!entry(request, "component").is_null() && entry(request, "scope") == "hud") {
        throw core::ValueError(HUD_UNAVAILABLE);
    }
}

}  // namespace

json Store::statistic(const json& request) {
    if (pinned(request)) checked_report("statistic");
    admit_component(request);
    const json id = statistic_reports::statistic_id(request);
    // The HUD-scope refusals come before any evaluation.
    statistic_reports::analytics_filters(request);
    std::lock_guard guard(lock);
    assert_available();
    const json definition = analytics->definition(id, entry(request, "version"));
    const bool expression = definition.value("kind", std::string()) == "expression";
    if (!opponent_group_consumers::dependencies(*analytics, {definition}).empty()) checked_report("statistic");
    // A HUD expression is a checked report whose HUD admission refuses.
    if (entry(request, "scope") == "hud" && expression) throw core::ValueError(HUD_UNAVAILABLE);
    return statistic_reports::statistic(*analytics, request, statistic_reports::hud_participation(request), false);
}

json Store::statistic_hands(const json& request) {
    if (pinned(request)) checked_report("statistic sample");
    admit_component(request);
    const json id = statistic_reports::statistic_id(request);
    statistic_reports::analytics_filters(request);
    std::lock_guard guard(lock);
    assert_available();
    const json definition = analytics->definition(id, entry(request, "version"));
    if (!opponent_group_consumers::dependencies(*analytics, {definition}).empty()) checked_report("statistic sample");
    return statistic_reports::statistic_hands(*analytics, request, statistic_reports::hud_participation(request),
                                              false);
}

json Store::filtered_hands(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return statistic_reports::filtered_hands(*analytics, request);
}

}  // namespace qm::store
