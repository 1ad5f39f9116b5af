#pragma once
// The note-library routes: the reads and the two closed queries on the
// snapshot road, the writes on the write road, and the refusals of the
// writes' family, answered as note conflicts so that the client keeps its
// draft.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::note_library_routes {

using server::ApiReply;
using server::RouteCall;

inline constexpr const char* RESTORING = "A database restore is in progress. Your note draft is preserved.";

// The GET reads' admission under the switch lock: the database context, and
// a `statistic` control read strictly and kept to the plain transport.
void admit_read(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                const nlohmann::json& params);
// Entries, templates, drafts and attachment reads on a report snapshot.
ApiReply read(RouteCall& call);
// POST attachment under the switch lock: the closed body, the database
// context, and only the questions the GET transport cannot carry.
void admit_attachment(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                      const nlohmann::json& params);
// The closed question of a depth read, with its fresh receipt.
ApiReply root_depth(RouteCall& call);
// The closed entry and draft queries; their answers are sent as built.
ApiReply query(RouteCall& call);
ApiReply write(RouteCall& call);

[[noreturn]] void refuse_restoring();
void check_write_context(server::RouteApplication& app, const nlohmann::json& body, const std::string& dataset);
// Under the store's lock.
void check_write_epoch(store::Store& store, const std::optional<std::string>& epoch);

}  // namespace qm::note_library_routes
