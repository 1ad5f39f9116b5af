#pragma once
// The context-checked write road: field rules before any lock, refusal of
// writes while a restore runs, the context check under the switch lock, the
// epoch check and the write under the store's lock, and the reply stamped
// with the epoch of the store that is active afterwards.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::server {

inline constexpr const char* RESTORE_IN_PROGRESS = "A database restore is in progress. Wait for it to finish before editing.";

ApiReply write_road(RouteApplication& app, const std::string& path, const nlohmann::json& body);

}  // namespace qm::server
