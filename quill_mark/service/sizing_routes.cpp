/*
 * Forwards the sizing category reads and writes to the store and guards both with one context
 * check. That check reports a running restore or a moved database as SizingCategoryConflict.
 */
#include "quill_mark/service/sizing_routes.hpp"

#include "quill_mark/conditions/sizing_categories.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::sizing_routes {

using sizing_categories::SizingCategoryConflict;

namespace {

void require_sizing_context(server::RouteApplication& app, const nlohmann::json& controls, store::Store& store,
                            const std::string& dataset) {
    // The restore test comes first, so that a running restore is named as the cause even when the
    // context is stale as well.
    if (app.restoring()) refuse_restoring();
    try {
        server::require_context_report(controls, store, dataset);
    } catch (const core::ReportReadError& error) {
        // Just ReportReadError is translated, with its text kept; other exceptions pass through
        // unchanged.
        throw SizingCategoryConflict(error.what());
    }
}

}  // namespace

void admit_reads(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& params) {
    require_sizing_context(app, params, store, dataset);
}

// Needs call.store to be set, as does write below; write_road sets it on its store-fenced branch.
ApiReply read(RouteCall& call) { return {call.store->sizing_categories(call.path, call.params, call.dataset)}; }

ApiReply write(RouteCall& call) { return {call.store->save_sizing_categories(call.path, call.params, call.dataset)}; }

void refuse_restoring() { throw SizingCategoryConflict(RESTORING); }

void check_write_context(server::RouteApplication& app, const nlohmann::json& body, const std::string& dataset) {
    require_sizing_context(app, body, app.store(), dataset);
    // Refused here because write_road erases this member before the route sees its parameters, so
    // the store could not reject it later.
    if (body.contains("expected_watch_epoch")) {
        throw core::ValueError("Unknown sizing category control: expected_watch_epoch");
    }
}

}  // namespace qm::sizing_routes
