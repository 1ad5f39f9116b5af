#pragma once
// The resumable manual-import routes. Every request names the database it
// belongs to (dataset, epoch, selection generation), is bound to the
// active store's identity under the switch lock, and is answered with that
// context as its envelope; the long work goes to the background workers.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::manual_import_routes {

inline constexpr std::string_view PREFIX = "/api/manual-imports";

// True for "/api/manual-imports" and the paths below it.
bool is_manual_import_path(std::string_view path);

// GET "/api/manual-imports", "/job", "/chunks", "/rejections".
server::ApiReply read_manual_import_api(server::RouteApplication& app, const std::string& path,
                                        const nlohmann::json& controls);
// POST "/create", "/chunk", "/seal", "/preflight", "/start", "/control".
server::ApiReply write_manual_import_api(server::RouteApplication& app, const std::string& path,
                                         const nlohmann::json& body);

// The snapshot-road operation of "/rejections" (run on a report reader).
server::ApiReply rejection_page(server::RouteCall& call);

// Strict, canonical base64 of one upload chunk: the decoded bytes, or the
// route's value error.
std::string chunk_bytes(const nlohmann::json& data_base64);

}  // namespace qm::manual_import_routes
