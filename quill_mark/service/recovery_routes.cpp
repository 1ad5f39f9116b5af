#include "quill_mark/service/recovery_routes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"

namespace qm::recovery_routes {

namespace {

recovery_manager::RecoveryManager& manager(server::RouteApplication& app) {
    recovery_manager::RecoveryManager* recovery = app.recovery();
    if (recovery == nullptr) throw core::ReportReadError("Backups are not available.", 503);
    return *recovery;
}

}  // namespace

server::ApiReply backup(server::RouteCall& call) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["backup"] = manager(call.app).backup(*call.store, call.dataset);
    return {std::move(reply)};
}

server::ApiReply backups(server::RouteCall& call) { return {manager(call.app).backups()}; }

}  // namespace qm::recovery_routes
