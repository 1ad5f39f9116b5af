#include "quill_mark/service/hud_routes.hpp"

#include "quill_mark/hud/hud_admission.hpp"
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
// and each table's capture state.
ApiReply publish(RouteCall& call, json payload) {
    payload["dataset"] = call.dataset;
    payload["revision"] =
        call.dataset + ":" + call.store->database_epoch + ":" + payload.value("revision", json("")).get<std::string>();
    payload["tables"] = call.app.watcher().decorate_tables(payload["tables"], *call.store, call.dataset);
    return {std::move(payload)};
}

// Causal wager generations a payload names must still be current; the
// prior-wager detail work supplies that check. Until then no definition with
// causal authority can be admitted, so a payload names none.
void check_causal_generations(const json&) {}

}  // namespace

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
