#pragma once
// The backup and restore routes: managed backups of the active database,
// their listing, and the verification and restore jobs.

#include "quill_mark/service/server_routes.hpp"

namespace qm::recovery_routes {

// POST "/api/backup" (write road): {"backup": the display record}.
server::ApiReply backup(server::RouteCall& call);
// GET "/api/backups" (store road, served while recovery is required).
server::ApiReply backups(server::RouteCall& call);

}  // namespace qm::recovery_routes
