// The statistic reads of the report facade. A historical request is a report
// over any filters; a HUD request ("scope" "hud") is the value or sample
// behind one cell of one admitted table: it stays inside the manifest the
// client pinned, counts reviewed own-history participation only, and a seat
// the manifest maps to a person alias answers the alias's pooled value.

#include <functional>
#include <string>
#include <vector>

#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/reports/alias_reports.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"

namespace qm::report_service {

namespace {

using nlohmann::json;
using queries::detail::entry;
using queries::detail::entry_or;

// The match is exact: a scope of any other type or spelling, such as "HUD", is treated as a
// historical request.
bool scope_is_hud(const json& params) { return entry(params, "scope") == "hud"; }

// A non-string value becomes its JSON text, so a numeric 7 gives "7" where get<std::string>()
// would throw a type error.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A root-depth pin is checked against the read's own schema-14 statistic;
// the definitions are resolved only when a pin is given.
void check_depth_pin(core::Connection& db, const json& params, const std::function<std::vector<json>()>& definitions) {
    // The test is for the key, not its value: a pin sent as an explicit null still resolves the
    // definitions and is validated.
    if (!params.is_object() || !params.contains("expected_depth_generation")) return;
    root_depth_context::validate_pin(db, definitions(), params);
}

// Callers apply this only when a HUD read was admitted without a manifest; under a manifest an
// expression passes through.
void refuse_hud_expression(const json& definition) {
    if (statistic_expressions::is_expression(definition)) {
        throw core::ValueError("HUD expressions require the admitted root configuration");
    }
}

// What a statistic read is admitted against: the table's manifest (null for
// a historical read, or an unpinned HUD read of a service that does not
// demand one) and the seat's person-alias row in it.
struct Admitted {
    json manifest;
    // Null whenever the manifest is null. The read methods branch on it: a non-null row sends the
    // read to the alias reports, a null one to the single-account path.
    json population;
};

// The ids must cover every statistic whose version the caller will later look up, because
// admitted_version throws for an id the manifest lacks.
Admitted admit(core::Connection& db, const json& params, const std::string& dataset,
               const std::vector<std::string>& ids, bool required) {
    Admitted out;
    out.manifest = hud_admission::report_manifest(db, params, dataset, ids, required, hud_populations::populations);
    if (!out.manifest.is_null()) {
        out.population = hud_populations::population(out.manifest, text_of(entry(params, "player")));
    }
    return out;
}

// Gives the version the manifest pins for an id. With a definition entry {id: "observed_hands",
// version: 1}, that id yields 1. A miss is a logic_error, not a ValueError, since it means a
// broken invariant and not bad input. The manifest must be non-null and hold a "definitions" list,
// because indexing a const json needs the key to exist.
json admitted_version(const json& manifest, const std::string& id) {
    for (const json& reference : manifest["definitions"])
        if (reference["id"] == id) return reference["version"];
    // The admission refused every id outside the manifest.
    throw std::logic_error("admitted HUD manifest lacks " + id);
}

// The alias read of a seat: the manifest's game scope with the seated player.
alias_reports::HudRequest population_request(const Admitted& admitted, const json& params, const json& id,
                                             const json& version) {
    // The scope fields are copied from the manifest and not from the request, so filters sent by
    // the client cannot move the pooled read outside the admitted game. Only the player is taken
    // from the request.
    json scope = json::object();
    for (const auto field : hud_scope::HUD_SCOPE_FIELDS) {
        scope[std::string(field)] = admitted.manifest["scope"][std::string(field)];
    }
    scope["player"] = entry(params, "player");
    // Alias id and expected revision both come from the manifest row, tying the read to the alias
    // as the manifest recorded it. Component, mode, paging, sample and memo keep their defaults
    // until the caller sets them.
    return {.alias_id = admitted.population["alias_id"],
            .scope = std::move(scope),
            .statistic_id = id,
            .version = version,
            .expected_revision = admitted.population["alias_revision"]};
}

// The members a result admitted against a manifest carries for publication.
void add_hud_members(core::Connection& db, json& result, const json& manifest) {
    if (manifest.is_null()) return;
    // The context revision is read from the database during this call, while the policy revision
    // below is copied from the manifest. Without a manifest the result gains none of these
    // members.
    result["hud_context_revision"] = hud_scope::context_revision(db);
    result["hud_ownership_version"] = 1;
    result["ownership_policy_revision"] = manifest["ownership"]["policy_revision"];
}

}  // namespace

json ReportService::statistic(const json& params) const {
    return checked([&] {
        const json id = statistic_reports::statistic_id(params);
        const bool hud = scope_is_hud(params);
        const json& component = entry(params, "component");
        // Asking for a component demands a manifest even when the service itself does not require
        // one.
        const Admitted admitted =
            admit(*db_, params, dataset_, {text_of(id)}, require_hud_manifest_ || !component.is_null());
        // Works on a copy so the manifest's version can replace the client's. This must come
        // before the pin check and the expression refusal, which both resolve the definition from
        // this version; without a manifest the client's own version stands.
        json request = params;
        if (!admitted.manifest.is_null()) request["version"] = admitted_version(admitted.manifest, text_of(id));
        check_depth_pin(*db_, params, [&] { return std::vector<json>{analytics_->definition(id, entry(request, "version"))}; });
        if (hud && admitted.manifest.is_null()) refuse_hud_expression(analytics_->definition(id, entry(request, "version")));

        json result;
        if (!admitted.population.is_null()) {
            // A population implies a manifest, so the version here is the admitted one set above.
            alias_reports::HudRequest alias = population_request(admitted, params, id, request["version"]);
            alias.component = component;
            result = alias_reports_->hud_statistic(alias);
        } else {
            result = statistic_reports::statistic(*analytics_, request, false, hud);
        }
        add_hud_members(*db_, result, admitted.manifest);
        core_opening_anchors::attach(result);
        return hud_admission::attach_lineage(std::move(result), admitted.manifest, id, params);
    }, &params);
}

json ReportService::statistic_batch(const json& params) const {
    // The wrapper gets no params, so its snapshot starts with an empty definition list; the batch
    // resolves its definitions itself below.
    return checked([&] {
        const std::vector<std::string> ids = statistic_reports::batch_ids(params);
        const bool hud = scope_is_hud(params);
        const Admitted admitted = admit(*db_, params, dataset_, ids, require_hud_manifest_);
        const json filters =
            query_filters::QueryFilters::parse(statistic_reports::analytics_filters(params)).to_json();
        const std::string family = filters.value("family", std::string());
        // Refused before any definition is resolved: a HUD cell belongs to one game.
        if (hud && family.empty()) throw core::ValueError("Choose an explicit game family for HUD statistics");
        // Stays null without a manifest, leaving the choice of revisions to batch_definitions.
        // With one it maps each id to its admitted version, for example {"observed_hands": 1}.
        json versions = nullptr;
        if (!admitted.manifest.is_null()) {
            versions = json::object();
            for (const std::string& id : ids) versions[id] = admitted_version(admitted.manifest, id);
        }
        const json definitions = statistic_reports::batch_definitions(*analytics_, ids, family, versions);
        check_depth_pin(*db_, params, [&] { return definitions.get<std::vector<json>>(); });
        if (hud && admitted.manifest.is_null()) {
            for (const json& definition : definitions) refuse_hud_expression(definition);
        }

        json result;
        if (!admitted.population.is_null()) {
            // One memo serves every alias read in the loop. The requests hold a plain pointer to
            // it, so it must outlive them.
            alias_reports::Memo memo;
            json statistics = json::array();
            for (const json& definition : definitions) {
                // Runs between statistics so that a check that throws can stop a long batch
                // partway.
                check_();
                alias_reports::HudRequest alias =
                    population_request(admitted, params, definition["id"], definition["version"]);
                alias.memo = &memo;
                statistics.push_back(alias_reports_->hud_statistic(alias));
            }
            // The hand count is itself a statistic read, fixed at version 1 and not looked up in
            // the manifest; its opportunities become observed_hands. The draw_community family
            // uses the hybrid variant.
            const json observed = alias_reports_->hud_statistic(population_request(
                admitted, params, family == "draw_community" ? "hybrid_observed_hands" : "observed_hands", 1));
            result = {{"statistics", std::move(statistics)},
                      {"observed_hands", observed["opportunities"]},
                      {"filters", filters}};
        } else {
            statistic_batches::FullManyOptions options;
            // Only HUD reads limit the batch to reviewed ownership; historical reads leave it off.
            options.reviewed_ownership = hud;
            options.check = check_;
            result = statistic_batches::evaluate_full_many(*analytics_, definitions, filters, options);
        }
        add_hud_members(*db_, result, admitted.manifest);
        // Each statistic gets its own anchors, since the batch result is only a container around
        // them.
        for (json& item : result["statistics"]) core_opening_anchors::attach(item);
        return hud_admission::attach_lineage(std::move(result), admitted.manifest);
    });
}

json ReportService::statistic_hands(const json& params) const {
    return checked([&] {
        const json id = statistic_reports::statistic_id(params);
        // The pin is checked against the client's own version, because this method never
        // substitutes the manifest's.
        check_depth_pin(*db_, params, [&] { return std::vector<json>{analytics_->definition(id, entry(params, "version"))}; });
        const bool hud = scope_is_hud(params);
        const json& component = entry(params, "component");
        const Admitted admitted =
            admit(*db_, params, dataset_, {text_of(id)}, require_hud_manifest_ || !component.is_null());
        // The page must name the revision its cell showed, not borrow it.
        if (!admitted.manifest.is_null() && entry(params, "version").is_null()) {
            throw core::ValueError("HUD contributing hands require the admitted statistic version");
        }

        json page;
        if (!admitted.population.is_null()) {
            alias_reports::HudRequest alias = population_request(admitted, params, id, entry(params, "version"));
            alias.component = component;
            // The "hits" default applies only without a component. With one, the mode is passed as
            // sent, so a missing mode is not silently read as hits.
            alias.mode = component.is_null() ? entry_or(params, "mode", "hits") : entry(params, "mode");
            // A request with neither limit nor offset gets the first 100 hands.
            alias.limit = entry_or(params, "limit", 100);
            alias.offset = entry_or(params, "offset", 0);
            // Turns the alias read from a pooled value into a page of the hands behind it.
            alias.sample = true;
            page = alias_reports_->hud_statistic(alias);
        } else {
            page = statistic_reports::statistic_hands(*analytics_, params, false, hud);
            // Only the single-account page is enriched here; the alias page is used as
            // hud_statistic returns it.
            page = root_depth_context::enrich_sample(*analytics_, std::move(page),
                                                     statistic_reports::analytics_filters(params), hud);
        }
        add_hud_members(*db_, page, admitted.manifest);
        core_opening_anchors::attach(page);
        // Edits the page's hands in place for both branches, so it has to run before the page is
        // moved into the return value.
        if (hud) hand_review::enrich_initial_page(*db_, page["hands"], check_);
        return hud_admission::attach_lineage(std::move(page), admitted.manifest, id, params);
    }, &params);
}

}  // namespace qm::report_service
