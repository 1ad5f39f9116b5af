#pragma once
// The five routes of the sizing category library: the reads on the store
// road, the writes on the write road, and the context refusals of their
// family, all answered as sizing conflicts so that the client keeps its
// draft.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::sizing_routes {

using server::ApiReply;
using server::RouteCall;

inline constexpr const char* RESTORING =
    "The database is being restored. Your sizing draft is preserved; reload when it finishes.";

// The reads' admission under the switch lock.
void admit_reads(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                 const nlohmann::json& params);
ApiReply read(RouteCall& call);
ApiReply write(RouteCall& call);

// The write family's refusal while a restore runs, and its context check
// under the switch lock.
[[noreturn]] void refuse_restoring();
void check_write_context(server::RouteApplication& app, const nlohmann::json& body, const std::string& dataset);

}  // namespace qm::sizing_routes
