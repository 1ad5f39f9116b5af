#pragma once
// The study writes: POST "/api/statistical-studies/capture" and "/archive".
// A capture re-runs the reviewed cohort preview on a report snapshot outside
// every lock, then publishes under the dataset switch lock and the store's
// lock in the store's short write transaction, fenced three times by the
// read revision the client reviewed.

#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::statistical_study_routes {

bool is_write_path(std::string_view path);

// The written study revision with the store's "database_epoch", status 200.
server::ApiReply write(server::RouteApplication& app, const std::string& path, const nlohmann::json& body);

}  // namespace qm::statistical_study_routes
