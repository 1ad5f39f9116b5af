#pragma once
// The support summary over HTTP: GET "/api/support-report" runs on the
// snapshot road with the watcher's capture summary taken at admission and
// issues a reviewed preview at publication; GET
// "/api/support-report/download" sends exactly the reviewed bytes while the
// same database context holds.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::support_routes {

inline constexpr std::string_view REPORT_PATH = "/api/support-report";
inline constexpr std::string_view DOWNLOAD_PATH = "/api/support-report/download";

// Admission under the switch lock: only the two context controls, then the
// capture summary (the watcher's state for "user", nothing for "demo").
nlohmann::json admit(server::RouteApplication& app, const nlohmann::json& controls, const std::string& dataset);

// The snapshot operation: {report, dataset}, with the document in member
// order kept privately for the preview.
server::ApiReply support_report(server::RouteCall& call);

// Publication, under both locks: issues the preview for the report with the
// support identity and merges its members into the reply.
void issue_preview(server::RouteApplication& app, nlohmann::ordered_json& data, store::Store& store,
                   const std::string& dataset, int64_t selection_generation);

server::ApiReply download_support_report(server::RouteApplication& app, const nlohmann::json& controls);

}  // namespace qm::support_routes
