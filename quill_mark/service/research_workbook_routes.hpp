#pragma once
// The Saved Research routes: the library and detail reads and the pinned
// runs on report snapshots, and the three writes published in the store's
// own short transaction under the dataset switch lock.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::research_workbook_routes {

using server::ApiReply;
using server::RouteApplication;
using server::RouteCall;

inline constexpr std::string_view LIBRARY_PATH = "/api/research-workbooks";

// A snapshot read; the action is the path's last segment ("list" for the
// library itself).
ApiReply read(RouteCall& call);

inline constexpr std::string_view TEMPLATES_PATH = "/api/research-workbooks/templates";

// A prepared-template read: the catalogue, a prepare or an unsaved run of
// one card ("template-research", "template-hands").
ApiReply template_read(RouteCall& call);

// The runs whose answers belong to one source revision.
bool is_source_pinned(std::string_view path);

bool is_write_path(std::string_view path);
// "save", "state" or "adopt": refused while the application closes or a
// restore runs, answered as the service returns it (no added epoch).
ApiReply write(RouteApplication& app, const std::string& path, const nlohmann::json& body);

}  // namespace qm::research_workbook_routes
