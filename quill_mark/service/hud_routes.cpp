#include "quill_mark/service/hud_routes.hpp"

#include <algorithm>

#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/hud/hud_manifests.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/store/hud_values.hpp"
#include "quill_mark/intake/folder_watcher.hpp"

namespace qm::hud_routes {

using nlohmann::json;
using server::ApiReply;
using server::RouteApplication;
using server::RouteCall;

namespace {

void admit(RouteApplication& app, const std::string& dataset, store::Store& store, const json& params, bool values) {
    hud_pins::require_context(params, dataset, store.database_epoch);
    if (app.restoring()) throw hud_pins::HudManifestConflict(RESTORING);
    hud_admission::validate_table_request(params, values);
}

// The published form: the dataset, the revision qualified by the database,
// and each table's capture state; manifests keep their documented order.
ApiReply publish(RouteCall& call, json payload) {
    payload["dataset"] = call.dataset;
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

bool names_causal_generation(const json& value) {
    if (value.is_object()) {
        if (value.contains("causal_wager_generation")) return true;
        return std::any_of(value.begin(), value.end(), names_causal_generation);
    }
    return value.is_array() && std::any_of(value.begin(), value.end(), names_causal_generation);
}

}  // namespace

void check_causal_generations(const json& payload) {
    // The prior-wager detail work compares each generation with the current
    // projection; until it exists none can be proved current.
    if (names_causal_generation(payload)) throw hud_pins::HudManifestConflict(CAUSAL_UNCHECKED);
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
    if (!context.is_number_integer() || context.get<int64_t>() != hud_scope::context_revision(*store.db)) {
        throw hud_pins::HudManifestConflict(hud_values::CONTEXT_MOVED);
    }
    check_causal_generations(payload);
    return publish(call, std::move(payload));
}

ApiReply manifest(RouteCall& call) {
    return publish(call,
                   hud_values::manifest_answer(*call.store, call.params, call.dataset, hud_populations::populations));
}

}  // namespace qm::hud_routes
