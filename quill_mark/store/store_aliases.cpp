// The Store's pooled alias reads on its own connection: under the lock,
// checked by `assert_available`, each a thin forward to the alias reports.
// A pinned request (`alias_revision`) is stamped with the alias context; a
// statistic that captures opponent groups takes the checked report road.

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

namespace {

using nlohmann::json;
using queries::detail::entry;

json& alias_context(Store& store, const json& request, json& result) {
    if (entry(request, "alias_revision").is_null()) return result;
    const json& dataset = entry(request, "expected_dataset");
    result["dataset"] = dataset.is_null() ? json("user") : dataset;
    result["database_epoch"] = store.database_epoch;
    result["source_revision"] = store.read_revision();
    return result;
}

// Whether the pinned statistic captures opponent groups, which only the
// checked report road admits and re-checks.
bool captures_groups(analytics::Analytics& engine, const json& request) {
    const json& id = entry(request, "statistic_id");
    if (id.is_null()) return false;
    const json definition = engine.definition(id, entry(request, "version"));
    return !opponent_group_consumers::dependencies(engine, {definition}).empty();
}

}  // namespace

json Store::alias_report(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    alias_reports::AliasReports reports(*db, false, [this] { assert_available(); });
    json result = alias_reports::report(reports, request);
    return alias_context(*this, request, result);
}

json Store::alias_hands(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    if (captures_groups(*analytics, request)) {
        json result = checked_report("alias_hands", request);
        return alias_context(*this, request, result);
    }
    alias_reports::AliasReports reports(*db, false, [this] { assert_available(); });
    json result = reports.hands(alias_reports::hands_request(request));
    return alias_context(*this, request, result);
}

json Store::alias_statistic(const json& request) {
    std::lock_guard guard(lock);
    assert_available();
    if (captures_groups(*analytics, request)) {
        json result = checked_report("alias_statistic", request);
        return alias_context(*this, request, result);
    }
    alias_reports::AliasReports reports(*db, false, [this] { assert_available(); });
    json result = reports.statistic(alias_reports::statistic_request(request));
    return alias_context(*this, request, result);
}

}  // namespace qm::store
