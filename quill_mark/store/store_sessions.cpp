// The Store's session reads, player notes and note-library reads and writes:
// forwards on the shared connection, under the store lock, after the
// availability check.

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/notes/note_reads.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/session_reports.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::store {

nlohmann::json Store::sessions(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return session_reports::sessions(*analytics, request);
}

nlohmann::json Store::session_hands(const nlohmann::json& request) {
    // The returned id is dropped; the call stands before the lock so that a request it refuses
    // does not wait for the store.
    session_reports::session_id(request);
    std::lock_guard guard(lock);
    assert_available();
    // Membership, order and list rows read one database state even when
    // another process commits between the statements.
    return core::with_savepoint(*db, "session_review_", [&] {
        return session_reports::session_hands(*analytics, request, [this] { assert_available(); });
    });
}

nlohmann::json Store::get_player_note(const nlohmann::json& request) {
    std::lock_guard guard(lock);
    assert_available();
    return player_notes->get(queries::detail::entry(request, "room"), queries::detail::entry(request, "player")).to_json();
}

nlohmann::json Store::save_player_note(const nlohmann::json& note) {
    std::lock_guard guard(lock);
    assert_available();
    nlohmann::json saved = player_notes->save(note).to_json();
    // Counted after the save has returned: a save that throws leaves the revision as it was.
    ++revision;
    return saved;
}

nlohmann::ordered_json Store::save_note_library(const std::string& path, const nlohmann::json& request,
                                               const std::string& dataset) {
    std::lock_guard guard(lock);
    assert_available();
    note_library::NoteLibrary library(*db, {.dataset = dataset,
                                            .check = [this] { assert_available(); },
                                            .source_revision = [this] { return read_revision(); }});
    nlohmann::ordered_json written = library.dispatch_write(path, request);
    // Draft writes leave the revision alone, so saving a draft does not make other results look
    // outdated. Any path containing "/drafts" counts as one, wherever the text stands in it.
    if (path.find("/drafts") == std::string::npos) ++revision;
    return written;
}

// Takes one of two roads. Plain library reads are dispatched directly; reads that depend on report
// data run in a configuration snapshot and are checked again afterwards, before the answer leaves
// the Store.
nlohmann::ordered_json Store::note_library(const std::string& path, const nlohmann::json& request,
                                          const std::string& dataset) {
    std::lock_guard guard(lock);
    assert_available();
    // `contains` must come first, because `[]` on a const object requires the key to exist. The
    // other arm is a temporary, so the conditional yields a copy, and the reference keeps that
    // copy alive.
    const nlohmann::json& statistic = request.is_object() && request.contains("statistic") ? request["statistic"]
                                                                                           : nlohmann::json();
    nlohmann::json parsed = statistic;
    // A statistic may arrive as JSON text; it is parsed here so that the road is chosen from its
    // content. The request itself is passed on unchanged.
    if (statistic.is_string()) parsed = core::parse_strict_json(statistic.get<std::string>());
    const bool report_road = path == note_reads::ROOT_DEPTH_CONTEXT || path == note_reads::ENTRIES_QUERY ||
                             path == note_reads::DRAFTS_QUERY ||
                             (!parsed.is_null() && opponent_group_consumers::new_transport(parsed, analytics.get()));
    if (!report_road) {
        note_library::NoteLibrary library(*db, {.dataset = dataset,
                                                .check = [this] { assert_available(); },
                                                .source_revision = [this] { return read_revision(); }});
        return library.dispatch_read(path, request);
    }
    const std::function<void()> check = [this] { assert_available(); };
    // Captured before the snapshot opens and compared after it closes. This local hides the
    // Store's `revision` counter for the rest of the method.
    const std::string revision = read_revision();
    std::vector<opponent_group_consumers::Resolved> guards;
    nlohmann::ordered_json result = hud_manifest::configuration_snapshot(*db, check, [&] {
        report_service::ReportService service(*db, {.check = check, .dataset = dataset, .source_revision = revision});
        nlohmann::ordered_json answer;
        opponent_group_consumers::publication([&](std::vector<opponent_group_consumers::Resolved>& collected) {
            answer = note_reads::read(service, path, request);
            // Copied out because the admissions are needed after the publication call and the
            // snapshot have ended.
            guards = collected;
        });
        return answer;
    });
    if (!guards.empty()) {
        // The revision is compared first; the admissions, which are checked one by one below, are
        // worth checking only against an unchanged source.
        if (read_revision() != revision) {
            throw opponent_group_consumers::OpponentGroupConflict("The captured note source changed before publication");
        }
        for (const auto& admitted : guards) {
            if (admitted) opponent_group_consumers::prior_lines().assert_current(*db, *admitted);
        }
    }
    if (result.is_object() && result.contains("_note_holding_context")) {
        const nlohmann::ordered_json& pin = result["_note_holding_context"];
        // The pin must hold exactly these two members. The order of the tests matters: the
        // projection's schema is confirmed before its generation is read, and a missing member
        // ends the chain before it is indexed.
        const bool current = pin.is_object() && pin.size() == 2 && pin.contains("projection_generation") &&
                             pin.contains("source_revision") && stat_research_projection::schema_ready(*db) &&
                             pin["projection_generation"] == stat_research_projection::generation(*db) &&
                             pin["source_revision"] == read_revision();
        if (!current) {
            throw core::ReportReadError("The source holding changed before its note attachment was published.", 409);
        }
        // The pin is an internal receipt, removed once it has been checked so that callers do not
        // receive it.
        result.erase("_note_holding_context");
    }
    if (result.is_object() && result.contains("_note_root_depth_source_revision")) {
        if (result["_note_root_depth_source_revision"] != read_revision()) {
            throw core::ReportReadError(
                "The original note source changed before publication; refresh its exact question.", 409);
        }
        // Runs while the result still carries its revision member; the erase comes last.
        analysis_depth_conditions::assert_publication(*db, result);
        result.erase("_note_root_depth_source_revision");
    }
    return result;
}

}  // namespace qm::store
