#include "quill_mark/service/note_library_routes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/notes/note_fields.hpp"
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

// A read bound to a HUD question carries the table's manifest, admitted
// again, for the publication re-check.
void add_hud_lineage(RouteCall& call, nlohmann::ordered_json& result, const nlohmann::json& request) {
    core::Connection& db = call.reports->db();
    nlohmann::json bound = result.is_object() && result.contains("statistic") ? nlohmann::json(result["statistic"])
                                                                              : nlohmann::json();
    if (call.path == "/api/note-library/attachment" && !note_fields::member(request, "statistic").is_null()) {
        nlohmann::json statistic = request["statistic"];
        if (statistic.is_string()) statistic = core::parse_strict_json(statistic.get<std::string>());
        const note_contexts::Environment env{db, call.reports->analytics(), call.dataset};
        bound = note_contexts::bind(env, statistic, request["room"].get<std::string>(),
                                    request["player"].get<std::string>(), note_contexts::Mode::Full)
                    .context;
    }
    if (note_fields::member(bound, "source") != "hud") return;
    const nlohmann::json transport = note_contexts::hud_transport(db, bound, call.dataset);
    const nlohmann::json manifest = hud_admission::report_manifest(
        db, transport, call.dataset, {transport["id"].get<std::string>()}, true, hud_populations::populations);
    const nlohmann::json lineage = hud_admission::attach_lineage(nlohmann::json::object(), manifest, nullptr, transport);
    for (const auto& [key, value] : lineage.items()) result[key] = value;
    result["hud_context_revision"] = hud_scope::context_revision(db);
    result["_hud_publication_params"] = transport;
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
    const nlohmann::json request = without_context(call.params);
    ApiReply reply{library.dispatch_read(call.path, request)};
    add_hud_lineage(call, reply.data, request);
    return reply;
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
