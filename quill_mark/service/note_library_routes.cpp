#include "quill_mark/service/note_library_routes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"

namespace qm::note_library_routes {

using note_library::NoteLibraryConflict;

namespace {

note_library::NoteLibrary snapshot_library(RouteCall& call) {
    return note_library::NoteLibrary(call.reports->db(),
                                     {.dataset = call.dataset, .check = [reports = call.reports] { reports->check(); }});
}

nlohmann::json without_context(const nlohmann::json& params) {
    nlohmann::json controls = params;
    controls.erase("expected_dataset");
    controls.erase("expected_database_epoch");
    return controls;
}

}  // namespace

void admit_read(server::RouteApplication&, const std::string& dataset, store::Store& store,
                const nlohmann::json& params) {
    const auto statistic = params.find("statistic");
    nlohmann::json parsed = nullptr;
    if (statistic != params.end() && statistic->is_string()) parsed = core::parse_strict_json(statistic->get<std::string>());
    server::require_context_report(params, store, dataset);
    if (!parsed.is_null() && opponent_group_consumers::new_transport(parsed, store.analytics.get())) {
        throw core::ValueError(
            "Captured-opponent note questions require bounded object POST; use entries/query or attachment");
    }
}

ApiReply read(RouteCall& call) {
    auto library = snapshot_library(call);
    return {library.dispatch_read(call.path, without_context(call.params))};
}

ApiReply query(RouteCall& call) {
    auto library = snapshot_library(call);
    nlohmann::ordered_json page = call.path == "/api/note-library/entries/query" ? library.query_entries(call.params)
                                                                                 : library.query_drafts(call.params);
    page["_note_query_exact"] = true;
    return {std::move(page)};
}

ApiReply write(RouteCall& call) { return {call.store->save_note_library(call.path, call.params, call.dataset)}; }

void refuse_restoring() { throw NoteLibraryConflict(RESTORING); }

void check_write_context(server::RouteApplication& app, const nlohmann::json& body, const std::string& dataset) {
    if (app.restoring()) refuse_restoring();
    try {
        server::require_context_report(body, app.store(), dataset);
    } catch (const core::ReportReadError& error) {
        throw NoteLibraryConflict(error.what());
    }
}

void check_write_epoch(store::Store& store, const std::optional<std::string>& epoch) {
    if (epoch != store.database_epoch) {
        throw NoteLibraryConflict("The report belongs to a different database. Refresh before continuing.");
    }
}

}  // namespace qm::note_library_routes
