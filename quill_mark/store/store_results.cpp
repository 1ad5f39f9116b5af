// The Store's results reads: thin forwards to the results, profit series
// and overview modules on the shared connection, under the store lock, each
// inside a read savepoint so that all of its statements read one state.

#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/reports/player_overview.hpp"
#include "quill_mark/reports/results.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

using nlohmann::json;

namespace {

// The availability check runs under the lock and before the savepoint opens, so a store that
// refuses the call starts no read on the connection.
template <class Read>
json in_savepoint(Store& store, std::string_view prefix, Read&& read) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    const std::function<void()> check = [&store] { store.assert_available(); };
    // A read: a failure rolls back nothing but the savepoint itself.
    core::Savepoint savepoint(*store.db, prefix);
    // The report receives the same check as a callback, so it can ask again between its own
    // statements. The result is a finished JSON value before the savepoint is released.
    json result = read(check);
    // Reached after a read that returned; an exception skips this line and leaves the savepoint to
    // its destructor.
    savepoint.release();
    return result;
}

// The two profit series reads enter here instead of through in_savepoint. The lock and first check
// are the same, but configuration_snapshot opens the read scope, runs the callback and hands its
// JSON back.
template <class Read>
json in_configuration(Store& store, Read&& read) {
    std::lock_guard guard(store.lock);
    store.assert_available();
    const std::function<void()> check = [&store] { store.assert_available(); };
    return hud_manifest::configuration_snapshot(*store.db, check, [&] { return read(check); });
}

}  // namespace

json Store::results(const json& request) {
    return in_savepoint(*this, "results_", [&](const auto& check) {
        return results::ResultsReports(*db, check).report(request);
    });
}

json Store::results_hands(const json& request) {
    return in_savepoint(*this, "results_", [&](const auto& check) {
        return results::ResultsReports(*db, check).hands(request);
    });
}

json Store::stakes_inventory(const json& request) {
    return in_savepoint(*this, "stakes_inventory_", [&](const auto& check) {
        return results::ResultsReports(*db, check).stakes_inventory(request);
    });
}

json Store::results_series(const json& request) {
    return in_configuration(*this, [&](const auto& check) {
        return results::ResultsReports(*db, check).series(request);
    });
}

json Store::results_series_hands(const json& request) {
    return in_configuration(*this, [&](const auto& check) {
        return results::ResultsReports(*db, check).series_hands(request);
    });
}

json Store::player_overview(const json& request) {
    return in_savepoint(*this, "player_overview_", [&](const auto& check) {
        return player_overview::PlayerOverview(*db, check).report(request);
    });
}

json Store::alias_overview(const json& request) {
    return in_savepoint(*this, "alias_overview_", [&](const auto& check) {
        json result = player_overview::AliasOverview(*db, check).report(request);
        // `value` throws on JSON that is not an object, hence the test before it. A request
        // without `expected_dataset`, or one that is no object, is labelled "user".
        const json dataset = request.is_object() ? request.value("expected_dataset", json("user")) : json("user");
        result["dataset"] = dataset;
        result["database_epoch"] = database_epoch;
        // Read inside the savepoint and under the lock, so the revision label and the report come
        // from one scope.
        result["source_revision"] = read_revision();
        return result;
    });
}

}  // namespace qm::store
