#pragma once
// The backup and restore routes: managed backups of the active database,
// their listing, and the verification and restore jobs.

#include "quill_mark/service/server_routes.hpp"

namespace qm::recovery_routes {

// POST "/api/backup" (write road): {"backup": the display record}.
server::ApiReply backup(server::RouteCall& call);
// GET "/api/backups" (store road, served while recovery is required).
server::ApiReply backups(server::RouteCall& call);
// POST "/api/restore/preview" (write road, epoch required): a new
// verification job of the backup named by `filename`.
server::ApiReply preview(server::RouteCall& call);
// POST "/api/restore/apply" (write road, epoch required): starts the
// restore of a ready job given its exact confirmation.
server::ApiReply apply(server::RouteCall& call);
// GET "/api/restore/job" (answered before any fence): the job named by `id`.
server::ApiReply job(server::RouteCall& call);
// POST "/api/restore/preview/cancel": exactly `id`, `expected_dataset` and
// `expected_database_epoch`, for the named dataset's store whether or not it
// is active; 202 with the job, 409 on a conflict.
server::ApiReply cancel(server::RouteApplication& app, const nlohmann::json& body);

}  // namespace qm::recovery_routes
