/*
 * Passes backup and restore requests to the application's RecoveryManager and turns its results
 * into replies. The handlers obtain the manager through one helper that answers 503 when there is
 * none. Members missing from a preview, apply or job request are handed on as null, so judging
 * them is left to the manager, whereas cancel checks its whole body here.
 */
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
    // The store and dataset come from the call, so the backup is of the database the request was
    // routed to.
    reply["backup"] = manager(call.app).backup(*call.store, call.dataset);
    return {std::move(reply)};
}

server::ApiReply backups(server::RouteCall& call) { return {manager(call.app).backups()}; }

server::ApiReply preview(server::RouteCall& call) {
    const auto filename = call.params.find("filename");
    return {manager(call.app).prepare(*call.store, call.dataset,
                                      filename == call.params.end() ? nlohmann::json(nullptr) : *filename)};
}

server::ApiReply apply(server::RouteCall& call) {
    recovery_manager::RecoveryManager& recovery = manager(call.app);
    const auto restore = call.app.restore_callback();
    // Without a restore callback the job could not be carried out, so the request is refused
    // before the manager sees the id or confirmation.
    if (!restore) throw core::ReportReadError("Restores are not available.", 503);
    const auto member = [&](const char* key) {
        const auto it = call.params.find(key);
        return it == call.params.end() ? nlohmann::json(nullptr) : *it;
    };
    return {recovery.apply(member("id"), member("confirmation"), *call.store, call.dataset, restore)};
}

server::ApiReply job(server::RouteCall& call) {
    const auto id = call.params.find("id");
    return {manager(call.app).status(id == call.params.end() ? nlohmann::json(nullptr) : *id)};
}

server::ApiReply cancel(server::RouteApplication& app, const nlohmann::json& body) {
    // Three members in total and these three present means nothing else can be in the body; it
    // also makes the indexing below valid.
    const bool exact = body.is_object() && body.size() == 3 && body.contains("id") &&
                       body.contains("expected_dataset") && body.contains("expected_database_epoch");
    if (!exact) {
        throw core::ValueError("Cancel verification requires exactly id, expected_dataset and expected_database_epoch");
    }
    if (!server::is_lower_hex(body["id"], 32)) throw core::ValueError("Choose the original verification job ID");
    const nlohmann::json& dataset = body["expected_dataset"];
    if (dataset != "user" && dataset != "demo") throw core::ValueError("Choose the original verification database");
    if (!server::is_lower_hex(body["expected_database_epoch"], 32)) {
        throw core::ValueError("Provide the original verification database epoch");
    }
    const std::string name = dataset.get<std::string>();
    // The store is looked up by the name in the body, so a job can be cancelled after the
    // selection has moved to the other database.
    store::Store& store = app.store_for(name);
    try {
        // Just the cancel conflict is turned into a 409 reply; other exceptions, such as the 503
        // from manager, pass through to the caller.
        return {manager(app).cancel_verification(body["id"], &store, name, body["expected_database_epoch"]), 202};
    } catch (const recovery_manager::VerificationCancelConflict& conflict) {
        return {nlohmann::json{{"error", conflict.what()}}, 409};
    }
}

}  // namespace qm::recovery_routes
