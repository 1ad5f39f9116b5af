#include "quill_mark/service/hud_breakdown_routes.hpp"

#include <mutex>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_breakdown.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/service/server_snapshot.hpp"

namespace qm::hud_breakdown_routes {

namespace {

// The breakdown itself needs the positional allocation query and the
// evidence it reads, which this version does not have; every admitted
// request stops here.
server::ApiReply positional_report(const nlohmann::json& /*authority*/, const nlohmann::json& /*params*/,
                                   bool /*hands*/) {
    throw core::ValueError("The HUD position breakdown is not available in this version of Quillmark");
}

}  // namespace

bool is_breakdown_path(std::string_view path) { return path == SUMMARY_PATH || path == HANDS_PATH; }

server::ApiReply read(server::RouteApplication& app, const std::string& path, const nlohmann::json& params) {
    const bool hands = path == HANDS_PATH;
    const nlohmann::json authority = hud_breakdown::admission(params, hands);
    {
        std::shared_lock switch_guard(app.switch_lock());
        if (app.closing()) throw core::ReportReadError("Quillmark is closing. The report was cancelled.", 503);
        if (app.restoring()) {
            throw core::ReportReadError("A database restore is in progress. Retry the report when it finishes.", 503);
        }
        const std::string dataset = app.dataset();
        store::Store& store = app.store();
        server::require_context_report(authority, store, dataset);
        hud_pins::require_context(authority, dataset, store.database_epoch);
    }
    return positional_report(authority, params, hands);
}

}  // namespace qm::hud_breakdown_routes
