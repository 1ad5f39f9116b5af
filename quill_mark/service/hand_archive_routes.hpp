#pragma once
// The hand-archive routes: preparing, polling, cancelling and downloading a
// portable hand archive of the active database, and importing an archive
// part back. Every request names the database it belongs to (dataset, epoch,
// selection generation); all but cancellation are bound to the active
// store's identity and re-proved after the work.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::hand_archive_routes {

// "/api/hand-archives/..." and "/api/import/archive".
bool is_hand_archive_path(std::string_view path);

// GET "/api/hand-archives/job" and "/api/hand-archives/part" (streamed).
server::ApiReply read_hand_archive_api(server::RouteApplication& app, const std::string& path,
                                       const nlohmann::json& controls);
// POST "/api/hand-archives/prepare", "/api/hand-archives/cancel" and
// "/api/import/archive".
server::ApiReply write_hand_archive_api(server::RouteApplication& app, const std::string& path,
                                        const nlohmann::json& body);

}  // namespace qm::hand_archive_routes
