/*
 * Takes one write request from route lookup to its reply. write_road applies the route's field
 * rules, takes the switch lock, compares the sent context with the active dataset, strips the
 * context members and calls write_api, normally under the store's lock. The helpers before it pick
 * the checks and the exception type by write family, so that a stale or blocked write is answered
 * as that family's own conflict where it has one. A family with its own conflict therefore needs a
 * branch in refuse_restoring, check_dataset and check_epoch alike.
 */
#include "quill_mark/service/server_writes.hpp"

#include <mutex>
#include <shared_mutex>
#include <optional>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/ownership/hud_eligibility.hpp"
#include "quill_mark/hud/hud_profile_selection.hpp"
#include "quill_mark/service/note_library_routes.hpp"
#include "quill_mark/service/ownership_routes.hpp"
#include "quill_mark/service/report_library_routes.hpp"
#include "quill_mark/service/sizing_routes.hpp"
#include "quill_mark/storage/import/import_retries.hpp"

namespace qm::server {

using core::ValueError;

namespace {

// A null context member counts as absent; any other value that is not the
// current text fails the comparison.
std::optional<std::string> kept_epoch(const nlohmann::json& body) {
    const auto it = body.find("expected_database_epoch");
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
}

// These families hand their restore refusal and context check to report_library_routes.
// check_epoch does not use this test: it passes the family of every known route there.
bool library_family(WriteFamily family) {
    return family == WriteFamily::Tournament || family == WriteFamily::SavedView || family == WriteFamily::Comparison;
}

// A HUD preset or default choice: its context is required and checked
// before any other write check.
bool profile_action(WriteFamily family, const nlohmann::json& body) {
    // Presence of "action" decides, not its value. A HudProfile body without it takes the ordinary
    // path through check_dataset and the generic refusals.
    return family == WriteFamily::HudProfile && body.is_object() && body.contains("action");
}

// Fails in two stages: missing or malformed context is a ValueError, well-formed but stale context
// is a conflict. With "user" active, "demo" reaches the conflict, while "other" is refused as
// malformed.
void check_profile_action(const nlohmann::json& body, const std::string& dataset, store::Store& store) {
    const auto expected_dataset = body.find("expected_dataset");
    const auto expected_epoch = body.find("expected_database_epoch");
    // The end() tests must stay in front of the dereferences, because an absent member leaves an
    // iterator that may not be read.
    if (expected_dataset == body.end() || (*expected_dataset != "user" && *expected_dataset != "demo") ||
        expected_epoch == body.end() || !is_lower_hex(*expected_epoch, 32)) {
        throw ValueError("HUD preset and default actions require the selected database and current epoch");
    }
    if (*expected_dataset != dataset || *expected_epoch != store.database_epoch) {
        throw hud_profile_selection::HudProfileSelectionConflict(
            "The database changed. Reload HUD profiles before choosing a preset or default.");
    }
}

// Control must not come back to the caller, so whatever no family branch throws for ends at the
// ValueError on the last line. That includes Generic writes and HudProfile bodies without an
// action.
[[noreturn]] void refuse_restoring(WriteFamily family, const nlohmann::json& body) {
    if (library_family(family)) report_library_routes::refuse_restoring(family);
    if (family == WriteFamily::Sizing) sizing_routes::refuse_restoring();
    if (family == WriteFamily::Note) note_library_routes::refuse_restoring();
    if (profile_action(family, body)) {
        throw hud_profile_selection::HudProfileSelectionConflict(
            "A database restore is in progress. Reload HUD profiles when it finishes.");
    }
    if (family == WriteFamily::ImportRetry) {
        throw import_retries::ImportRetryConflict("A database restore is in progress. Refresh import jobs when it finishes.");
    }
    if (family == WriteFamily::Ownership) {
        throw hud_eligibility::HudOwnershipConflict(
            "A database restore is in progress. Refresh ownership settings when it finishes; your draft is preserved.");
    }
    throw ValueError(RESTORE_IN_PROGRESS);
}

// Library, sizing and note writes leave the decision to their own modules. For the others an
// absent or null expected_dataset passes, and any other value must equal the active name: with
// "user" active, "demo" throws, and so does the number 1.
void check_dataset(RouteApplication& app, WriteFamily family, const nlohmann::json& body,
                   const std::string& dataset) {
    if (library_family(family)) return report_library_routes::check_write_context(family, app, body, dataset);
    if (family == WriteFamily::Sizing) return sizing_routes::check_write_context(app, body, dataset);
    if (family == WriteFamily::Note) return note_library_routes::check_write_context(app, body, dataset);
    const auto it = body.find("expected_dataset");
    if (it == body.end() || it->is_null() || *it == dataset) return;
    if (family == WriteFamily::ImportRetry) {
        throw import_retries::ImportRetryConflict("The active database changed. Refresh import jobs before retrying.");
    }
    if (family == WriteFamily::Ownership) throw hud_eligibility::HudOwnershipConflict(ownership_routes::CONTEXT_MOVED);
    throw ValueError(OTHER_WINDOW);
}

// The caller holds the store's lock. The family checks come before assert_epoch so that a stale
// write gets its family's conflict instead of the store's general error. An unknown path has a
// null route and gets just assert_epoch, with the epoch not required.
void check_epoch(const Route* route, store::Store& store, const std::optional<std::string>& epoch) {
    if (route) report_library_routes::check_write_epoch(route->family, store, epoch ? nlohmann::json(*epoch) : nlohmann::json());
    // An empty optional is unequal to every string, so a retry that sends no epoch is refused like
    // one that sends an old epoch. The Ownership test below works the same way.
    if (route && route->family == WriteFamily::ImportRetry && epoch != store.database_epoch) {
        throw import_retries::ImportRetryConflict(
            "The database was restored or replaced. Refresh import jobs before retrying.");
    }
    if (route && route->family == WriteFamily::Note) note_library_routes::check_write_epoch(store, epoch);
    if (route && route->family == WriteFamily::Ownership && epoch != store.database_epoch) {
        throw hud_eligibility::HudOwnershipConflict(ownership_routes::CONTEXT_MOVED);
    }
    store.assert_epoch(epoch, route && route->epoch_required);
}

}  // namespace

// A path without a route is still carried through as Generic: it has no field rules, holds the
// switch lock shared, runs under the store's lock and reaches write_api.
ApiReply write_road(RouteApplication& app, const std::string& path, const nlohmann::json& body) {
    const Route* route = find_route(path, true);
    const WriteFamily family = route ? route->family : WriteFamily::Generic;
    if (route && route->fields) route->fields(body);
    // Refusing here spares the request a wait for the switch lock while a restore is running.
    if (app.restoring()) refuse_restoring(family, body);

    // Only the writes that choose their store themselves (the dataset switch,
    // the demo load, the watcher) change what the switch lock guards. Every
    // other write holds it shared, as a read does, and is serialised by the
    // store's lock: a write waiting for a busy store must not hold reads back.
    std::unique_lock<core::SharedRecursiveMutex> switching(app.switch_lock(), std::defer_lock);
    // Both locks are created unlocked at function scope, so the one taken below is held until
    // return and still covers the epoch stamped on the reply.
    std::shared_lock<core::SharedRecursiveMutex> sharing(app.switch_lock(), std::defer_lock);
    if (route && !route->store_fenced) {
        switching.lock();
    } else {
        sharing.lock();
    }
    const std::string dataset = app.dataset();
    // Asked again because a restore may have begun while this request waited for the switch lock.
    if (app.restoring()) refuse_restoring(family, body);
    if (profile_action(family, body)) {
        check_profile_action(body, dataset, app.store());
    } else {
        check_dataset(app, family, body, dataset);
    }
    // The epoch has to be read from the body, since the copy passed to the route loses its context
    // members two lines below. The body itself stays whole for the watch epoch check.
    const auto epoch = kept_epoch(body);
    nlohmann::json data = body;
    for (const char* key : {"expected_dataset", "expected_database_epoch", "expected_watch_epoch"}) data.erase(key);

    ApiReply reply;
    if (route && !route->store_fenced) {
        // The dataset switch and the demo load choose their store themselves;
        // the folder watcher takes the store and its own locks itself.
        if (route->watch_epoch) {
            // A watcher write names two epochs, that of the active database and that of the "user"
            // database, which need not be the same one. Leaving either out is refused too: an
            // empty optional or a JSON null equals no epoch string.
            if (epoch != app.store().database_epoch) {
                throw hud_eligibility::HudOwnershipConflict(ownership_routes::CONTEXT_MOVED);
            }
            if (body.value("expected_watch_epoch", nlohmann::json()) != app.store_for("user").database_epoch) {
                throw hud_eligibility::HudOwnershipConflict(
                    "The local capture database changed. Refresh watched folders; your choices are preserved.");
            }
        }
        // No store is passed in this call, so a handler on this branch must not rely on
        // call.store.
        RouteCall call{app, path, data, dataset};
        reply = write_api(call);
    } else {
        store::Store& store = app.store();
        // One hold of the lock spans the epoch check and the write, so no other holder of it can
        // replace the epoch between the two.
        std::lock_guard store_guard(store.lock);
        check_epoch(route, store, epoch);
        RouteCall call{app, path, data, dataset, &store};
        reply = write_api(call);
    }
    // The store is asked for again because a dataset switch may have changed which one is active.
    // Replies whose data is not an object cannot take a named member and go out unstamped.
    if (reply.data.is_object()) reply.data["database_epoch"] = app.store().database_epoch;
    return reply;
}

}  // namespace qm::server
