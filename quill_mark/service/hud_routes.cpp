/*
 * Answers the two HUD read routes. Admission turns a request away before any payload is built;
 * values() or manifest() then builds one, and publish() qualifies its revision and adds capture
 * state. values() also checks the store again after reading, so cards computed across a change end
 * in a HudManifestConflict instead of being published.
 */
#include "quill_mark/service/hud_routes.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/intake/folder_watcher.hpp"
#include "quill_mark/prior_lines/prior_wager_proof.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"

namespace qm::hud_routes {

using nlohmann::json;
using server::ApiReply;
using server::RouteApplication;
using server::RouteCall;

namespace {

void admit(RouteApplication& app, const std::string& dataset, store::Store& store, const json& params, bool values) {
    hud_pins::require_context(params, dataset, store.database_epoch);
    // Tested before the table request, so during a restore the client gets this conflict and not a
    // complaint about its tables.
    if (app.restoring()) throw hud_pins::HudManifestConflict(RESTORING);
    hud_admission::validate_table_request(params, values);
}

// The published form: the dataset, the revision qualified by the database,
// and each table's capture state; manifests keep their documented order.
ApiReply publish(RouteCall& call, json payload) {
    payload["dataset"] = call.dataset;
    // Dataset "user", epoch "e1" and revision "7" give "user:e1:7"; a missing revision leaves the
    // text ending in a colon, and one that is not a string raises.
    payload["revision"] =
        call.dataset + ":" + call.store->database_epoch + ":" + payload.value("revision", json("")).get<std::string>();
    payload["tables"] = call.app.watcher().decorate_tables(payload["tables"], *call.store, call.dataset);
    return {server::with_ordered_elements(payload, "tables", [](const json& table) {
        nlohmann::ordered_json published = nlohmann::ordered_json::object();
        for (const auto& [member, item] : table.items()) {
            published[member] =
                member == "hud_manifest" ? hud_manifest::in_manifest_order(item) : nlohmann::ordered_json(item);
        }
        return published;
    })};
}

}  // namespace

void check_causal_generations(core::Connection& db, const json& payload) {
    const std::set<std::string> named = prior_wager_proof::publication_generations(payload);
    // A payload that names no generation passes without the database being asked.
    if (named.empty()) return;
    std::optional<std::string> current;
    try {
        current = causal_wager_projection::generation(db);
    } catch (const std::runtime_error&) {
        // No readable generation cannot be the one the cards were read at.
    }
    // The whole set is compared, so a payload naming "a" and "b" is refused even when "a" is
    // current: its cards were read at two generations.
    if (!current || named != std::set<std::string>{*current}) throw hud_pins::HudManifestConflict(CAUSAL_MOVED);
}

void admit_values(RouteApplication& app, const std::string& dataset, store::Store& store, const json& params) {
    admit(app, dataset, store, params, true);
}

void admit_manifest(RouteApplication& app, const std::string& dataset, store::Store& store, const json& params) {
    admit(app, dataset, store, params, false);
}

ApiReply values(RouteCall& call) {
    store::Store& store = *call.store;
    json payload = hud_values::hud(store, call.params, call.dataset);
    hud_values::assert_current(store, call.params, call.dataset);
    const json& context = payload["hud_context_revision"];
    // A missing member reads as null here and fails the integer test, so it counts as a moved
    // context instead of raising a type error in get().
    if (!context.is_number_integer() || context.get<int64_t>() != hud_scope::context_revision(*store.db)) {
        throw hud_pins::HudManifestConflict(hud_values::CONTEXT_MOVED);
    }
    check_causal_generations(*store.db, payload);
    return publish(call, std::move(payload));
}

ApiReply manifest(RouteCall& call) {
    return publish(call,
                   hud_values::manifest_answer(*call.store, call.params, call.dataset, hud_populations::populations));
}

}  // namespace qm::hud_routes
