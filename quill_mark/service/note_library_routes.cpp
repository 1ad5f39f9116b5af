/*
 * Handlers for the note library's reads, attachments and writes. The admit_ and check_ functions
 * return nothing and refuse a request by throwing, either ValueError for a malformed question or
 * NoteLibraryConflict for a write that does not fit the current database. The handlers that take a
 * RouteCall do no checks of their own: they pass its path and parameters to note_reads::read or to
 * the store and wrap the result as a reply.
 */
#include "quill_mark/service/note_library_routes.hpp"

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/notes/note_reads.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"

namespace qm::note_library_routes {

using note_library::NoteLibraryConflict;

namespace {

using nlohmann::json;

// Works on a copy, so the call keeps its context members; erasing a key that is absent does
// nothing.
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
    // A statistic sent as text is parsed before the context check. If it is absent or not a
    // string, parsed stays null and the captured-opponent test is skipped.
    if (statistic != params.end() && statistic->is_string()) parsed = core::parse_strict_json(statistic->get<std::string>());
    server::require_context_report(params, store, dataset);
    if (!parsed.is_null() && opponent_group_consumers::new_transport(parsed, store.analytics.get())) {
        throw core::ValueError(
            "Captured-opponent note questions require bounded object POST; use entries/query or attachment");
    }
}

ApiReply read(RouteCall& call) { return {note_reads::read(*call.reports, call.path, without_context(call.params))}; }

void admit_attachment(server::RouteApplication&, const std::string& dataset, store::Store& store,
                      const nlohmann::json& params) {
    // root_depth, root_target and expected_digest are optional; the other six members are
    // required, and any name outside the list is refused.
    const bool closed =
        note_fields::members_within(params, {"room", "player", "statistic", "hand_row_id", "expected_dataset",
                                             "expected_database_epoch", "root_depth", "root_target",
                                             "expected_digest"}) &&
        params.contains("room") && params.contains("player") && params.contains("hand_row_id") &&
        params.contains("expected_dataset") && params.contains("expected_database_epoch") &&
        note_fields::member(params, "statistic").is_object();
    if (!closed) {
        throw core::ValueError(
            "Note 9 attachments require the closed exact note account, hand, statistic and database context");
    }
    server::require_context_report(params, store, dataset);
    // Safe to index because the check above has proved that statistic is present and an object.
    const nlohmann::json& statistic = params["statistic"];
    // An absent research member passes, but an explicit null is refused.
    if (statistic.contains("research") && !statistic["research"].is_object()) {
        throw core::ValueError("Attachment Research selection requires a closed object");
    }
    const json& schema = note_fields::member(note_fields::member(statistic, "research"), "schema_version");
    // The integers 9 to 12 qualify by themselves; 8, 13 or the text "9" need one of the contextual
    // tests below to hold.
    const bool selected = schema.is_number_integer() && schema.get<int64_t>() >= 9 && schema.get<int64_t>() <= 12;
    analytics::Analytics& engine = *store.analytics;
    const bool contextual = note_contexts::group_context(engine, statistic) ||
                            note_contexts::depth_context(engine, statistic) ||
                            note_contexts::holding_context(engine, statistic);
    if (!selected && !contextual) {
        throw core::ValueError("Attachment POST requires an explicit historical note or immutable contextual statistic");
    }
}

// Unlike read(), this passes the parameters on with their context members still in place.
ApiReply root_depth(RouteCall& call) { return {note_reads::read(*call.reports, call.path, call.params)}; }

ApiReply query(RouteCall& call) {
    nlohmann::ordered_json page = note_reads::read(*call.reports, call.path, call.params);
    page["_note_query_exact"] = true;
    return {std::move(page)};
}

ApiReply write(RouteCall& call) { return {call.store->save_note_library(call.path, call.params, call.dataset)}; }

void refuse_restoring() { throw NoteLibraryConflict(RESTORING); }

void check_write_context(server::RouteApplication& app, const nlohmann::json& body, const std::string& dataset) {
    // Checked first, so a write during a restore is refused before app.store() is touched.
    if (app.restoring()) refuse_restoring();
    try {
        server::require_context_report(body, app.store(), dataset);
    } catch (const core::ReportReadError& error) {
        // The text is kept and the type changed, so a write with a stale context is reported as a
        // conflict; other exceptions pass through unchanged.
        throw NoteLibraryConflict(error.what());
    }
}

// Compares with the store handed in, whereas check_write_context() asks the application for its
// current one.
void check_write_epoch(store::Store& store, const std::optional<std::string>& epoch) {
    if (epoch != store.database_epoch) {
        throw NoteLibraryConflict("The report belongs to a different database. Refresh before continuing.");
    }
}

}  // namespace qm::note_library_routes
