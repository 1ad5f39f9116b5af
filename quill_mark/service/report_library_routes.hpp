#pragma once
// The routes of the tournament pages and cash journal, saved report views,
// result comparisons, the canonical hand export and the diagnostics page:
// their operations, field rules and the context checks of their families.

#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/service/server_routes.hpp"

namespace qm::report_library_routes {

using server::ApiReply;
using server::RouteCall;

// Snapshot reads.
ApiReply tournaments(RouteCall& call);
ApiReply tournament_detail(RouteCall& call);
ApiReply tournament_accounts(RouteCall& call);
ApiReply tournament_history(RouteCall& call);
ApiReply hand_export(RouteCall& call);
ApiReply diagnostics(RouteCall& call);

// The journal save and its field rule.
void tournament_fields(const nlohmann::json& body);
ApiReply save_tournament(RouteCall& call);

// Saved report views: the list's admission on the store road, the writes.
void admit_report_views(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                        const nlohmann::json& params);
ApiReply report_views(RouteCall& call);
ApiReply save_report_view(RouteCall& call);
ApiReply delete_report_view(RouteCall& call);

// Result comparisons: the reads' admission, the reads and the writes.
void admit_comparisons(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                       const nlohmann::json& params);
ApiReply comparisons(RouteCall& call);
ApiReply export_comparisons(RouteCall& call);
ApiReply save_comparisons(RouteCall& call);
ApiReply adopt_comparisons(RouteCall& call);

// The hand export's admission on the snapshot road.
void admit_hand_export(server::RouteApplication& app, const std::string& dataset, store::Store& store,
                       const nlohmann::json& params);

// The write road's family steps: the refusal while a restore runs, and the
// context check under the switch lock (saved views and comparisons check
// dataset and epoch together; the journal checks the dataset here and the
// epoch under the store lock).
[[noreturn]] void refuse_restoring(server::WriteFamily family);
void check_write_context(server::WriteFamily family, server::RouteApplication& app, const nlohmann::json& body,
                         const std::string& dataset);
void check_write_epoch(server::WriteFamily family, store::Store& store, const nlohmann::json& epoch);

}  // namespace qm::report_library_routes
