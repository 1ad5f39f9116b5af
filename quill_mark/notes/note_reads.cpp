/*
 * Answers note reads for a report service: it builds a note library on the service's connection,
 * routes the request by path and adds fields to the result that tie it to the source state it was
 * read from. The two paged queries return straight from the library, and the depth context gains
 * only its source revision. Other paths go through the library's dispatch first, then pick up
 * depth, holding and HUD evidence where it applies.
 */
#include "quill_mark/notes/note_reads.hpp"

#include "quill_mark/core/json.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/notes/note_contexts.hpp"
#include "quill_mark/notes/note_fields.hpp"
#include "quill_mark/notes/note_library.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"

namespace qm::note_reads {

using nlohmann::json;
using nlohmann::ordered_json;
using note_fields::member;

namespace {

note_library::NoteLibrary library(report_service::ReportService& service) {
    std::function<std::string()> revision = nullptr;
    // The revision string is copied into the callback, so the callback does not depend on the
    // service's own storage; without a captured revision it stays null.
    if (const auto& captured = service.source_revision()) revision = [captured = *captured] { return captured; };
    return note_library::NoteLibrary(service.db(), {.dataset = service.dataset(),
                                                    .check = service.check_callable(),
                                                    .source_revision = std::move(revision)});
}

// The depth receipt's source revision, re-checked at publication.
void pin_depth_source(ordered_json& result) {
    if (!result.is_object() || !result.contains("root_depth")) return;
    result["_note_root_depth_source_revision"] = member(result["root_depth"], "source_revision");
}

// An attachment checked against a holding question carries the card
// evidence and the source it was checked at.
void pin_holding(report_service::ReportService& service, ordered_json& result, const note_contexts::Binding& bound) {
    // Either condition is enough to go on: a holding binding, or research whose schema_version is
    // 12. Otherwise the result stays unchanged.
    if (!bound.holding && member(member(bound.context, "research"), "schema_version") != 12) return;
    core::Connection& db = service.db();
    const auto& revision = service.source_revision();
    // The generation is read only when the projection schema is ready; if not, null is recorded,
    // as it is for an absent source revision.
    result["_note_holding_context"] = {
        {"projection_generation", stat_research_projection::schema_ready(db)
                                      ? json(stat_research_projection::generation(db))
                                      : json(nullptr)},
        {"source_revision", revision ? json(*revision) : json(nullptr)}};
}

// A read bound to a HUD question carries the table's manifest, admitted
// again, for the publication re-check.
void add_hud_lineage(report_service::ReportService& service, ordered_json& result, const json& bound) {
    if (member(bound, "source") != "hud") return;
    core::Connection& db = service.db();
    const json transport = note_contexts::hud_transport(db, bound, service.dataset());
    const json manifest = hud_admission::report_manifest(db, transport, service.dataset(),
                                                         {transport["id"].get<std::string>()}, true,
                                                         hud_populations::populations);
    const json lineage = hud_admission::attach_lineage(json::object(), manifest, nullptr, transport);
    // Lineage members land at the top level of the answer and replace members of the same name.
    for (const auto& [key, value] : lineage.items()) result[key] = value;
    result["hud_context_revision"] = hud_scope::context_revision(db);
    result["_hud_publication_params"] = transport;
}

}  // namespace

ordered_json read(report_service::ReportService& service, const std::string& path, const json& request) {
    auto notes = library(service);
    if (path == ROOT_DEPTH_CONTEXT) {
        ordered_json out = notes.root_depth_context(request);
        pin_depth_source(out);
        return out;
    }
    if (path == ENTRIES_QUERY) return notes.query_entries(request);
    if (path == DRAFTS_QUERY) return notes.query_drafts(request);
    json copy = request;
    // The statistic may arrive as JSON text, such as the string {"source":"hud"}, and is parsed
    // into a value before dispatch; one that is already structured passes as it is. Working on a
    // copy leaves the caller's request intact.
    if (copy.is_object() && copy.contains("statistic") && copy["statistic"].is_string()) {
        copy["statistic"] = core::parse_strict_json(copy["statistic"].get<std::string>());
    }
    ordered_json out = notes.dispatch_read(path, copy);
    pin_depth_source(out);
    json bound = out.is_object() && out.contains("statistic") ? json(out["statistic"]) : json();
    if (path == ATTACHMENT && !member(copy, "statistic").is_null()) {
        const note_contexts::Environment env{service.db(), service.analytics(), service.dataset()};
        const note_contexts::Binding binding = note_contexts::bind(
            env, copy["statistic"], member(copy, "room").get<std::string>(), member(copy, "player").get<std::string>(),
            note_contexts::Mode::Full);
        // The context of the full binding replaces the statistic taken from the answer, so the HUD
        // lineage below follows the question as bound here.
        bound = binding.context;
        pin_holding(service, out, binding);
    }
    add_hud_lineage(service, out, bound);
    return out;
}

}  // namespace qm::note_reads
