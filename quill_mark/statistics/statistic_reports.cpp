/*
 * Turns a request's JSON into calls on the statistic engine and completes what comes back. Each
 * evaluating entry point reduces the request to checked filters, then asks for one statistic, a
 * page of hands or an ordered batch. The paged reads end in the hydration step, which adds hand
 * list rows for the row ids the engine found. Nothing is kept between calls: the engine supplies
 * the connection, the definitions and the check. The participation and ownership flags arrive
 * already decided and are copied unchanged into the options.
 */
#include "quill_mark/statistics/statistic_reports.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/queries_sql.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"

namespace qm::statistic_reports {

namespace {

using nlohmann::json;

using queries::detail::entry;
using queries::detail::entry_or;

bool hud_scope(const json& request) { return entry(request, "scope") == "hud"; }

}  // namespace

json analytics_filters(const json& request) {
    if (hud_scope(request)) {
        // Presence alone refuses: a HUD request holding "situation": null fails too. The refusal
        // is raised instead of dropping the entry, so a caller never gets figures wider than it
        // asked for.
        if (request.contains("situation")) {
            throw core::ValueError("Study situations apply to historical reports, not HUD statistics");
        }
        if (stakes_filters::parse_stakes_selector(entry(request, "stakes"))) {
            throw core::ValueError("Recorded stakes apply to historical reports, not HUD statistics");
        }
    }
    // A request that is not an object counts as one without entries.
    return query_filters::filter_subset(request.is_object() ? request : json::object());
}

// Both conditions must hold, so a historical request for the same room yields false. The functions
// below do not call this; they take the outcome as their participated_only argument.
bool hud_participation(const json& request) {
    return hud_scope(request) && entry(request, "room") == "PokerStars";
}

// Only null and the empty string are refused here. A value of another type is handed on as it
// stands.
json statistic_id(const json& request) {
    const json& id = entry(request, "id");
    if (id.is_null() || id == "") throw core::ValueError("Choose a statistic");
    return id;
}

json hydrate(core::Connection& db, json result, const json& request, bool hud) {
    // Indexing a mutable object adds a missing "ids" as null, which the test below then treats
    // like an empty list.
    const json& ids = result["ids"];
    if (!ids.is_array() || ids.empty()) {
        result["hands"] = json::array();
        return result;
    }
    std::string joined;
    for (const json& id : ids) {
        if (!joined.empty()) joined += ',';
        // Converting through int64_t means the joined text can hold only integers and commas: [12,
        // 7] becomes "12,7". An element that is not a number throws.
        joined += std::to_string(id.get<int64_t>());
    }
    // The request's own limit and offset have already cut the page of ids. Applying them again
    // would drop rows from it, so the fixed ceiling is sent instead.
    json params = {{"ids", joined}, {"player", entry_or(request, "player", "")}, {"limit", HYDRATION_LIMIT}};
    if (!hud && request.is_object() && request.contains("include_review")) {
        params["include_review"] = request["include_review"];
    }
    result["hands"] = queries::list_hands(db, params)["hands"];
    return result;
}

// Without a component the statistic is evaluated directly. With one, the requested version selects
// the enclosing definition, and the component's own pin then selects the version of the leaf.
json statistic(analytics::Analytics& engine, const json& request, bool participated_only, bool reviewed_ownership) {
    statistic_evaluation::EvaluationOptions options;
    options.version = entry(request, "version");
    options.participated_only = participated_only;
    options.reviewed_ownership = reviewed_ownership;
    const json& component = entry(request, "component");
    if (component.is_null()) {
        return statistic_evaluation::evaluate(engine, statistic_id(request), analytics_filters(request), options);
    }
    // One component of an expression: its pinned leaf is evaluated and the
    // lineage attached, all in one configuration.
    const json id = statistic_id(request);
    // The id and the filters are read before the snapshot opens, so a bad request is refused
    // without starting one.
    const json filters = analytics_filters(request);
    return hud_manifest::configuration_snapshot(engine.db(), engine.check, [&]() -> json {
        const auto context =
            statistic_evaluation::component_context(engine, engine.definition(id, options.version), component);
        statistic_evaluation::EvaluationOptions leaf = options;
        // Only the version differs from the caller's options; the participation and ownership
        // flags apply to the leaf as well. Keeping the outer version would look up the leaf at a
        // revision belonging to another definition.
        leaf.version = context.operand["version"];
        json result = statistic_evaluation::evaluate(engine, context.operand["id"], filters, leaf);
        return statistic_expressions::attach_component(std::move(result), context.lineage);
    });
}

json statistic_hands(analytics::Analytics& engine, const json& request, bool participated_only,
                     bool reviewed_ownership) {
    statistic_evaluation::SampleOptions options;
    const json& component = entry(request, "component");
    // A component's mode has no default here: the pin chooses it.
    options.mode = component.is_null() ? entry_or(request, "mode", "hits") : entry(request, "mode");
    options.limit = entry_or(request, "limit", 100);
    options.offset = entry_or(request, "offset", 0);
    options.version = entry(request, "version");
    options.participated_only = participated_only;
    options.reviewed_ownership = reviewed_ownership;
    json page = component.is_null()
                    ? statistic_evaluation::samples(engine, statistic_id(request), analytics_filters(request), options)
                    : statistic_evaluation::expression_component_samples(engine, statistic_id(request), component,
                                                                        analytics_filters(request), options);
    // Hydration runs on the finished page, and the scope decides whether include_review is passed
    // along.
    return hydrate(engine.db(), std::move(page), request, hud_scope(request));
}

json filtered_hands(analytics::Analytics& engine, const json& request) {
    json page = statistic_evaluation::filter_hands(engine, analytics_filters(request),
                                                   entry_or(request, "limit", 100), entry_or(request, "offset", 0));
    return hydrate(engine.db(), std::move(page), request);
}

// Splits without trimming or skipping anything. "a,b" gives two ids, while "a,,b", "a," and the
// empty string each give an empty piece, which the identifier test refuses.
std::vector<std::string> batch_ids(const json& request) {
    const json& ids = entry(request, "ids");
    if (!ids.is_string()) throw core::ValueError("Choose 1 to 64 ordered unique statistic ids");
    const std::string& text = ids.get_ref<const std::string&>();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::set<std::string> seen;
    // The size is tested first, so an oversized list is refused before its ids are examined. A
    // repeated id fails because inserting it into the set reports false.
    const bool valid = out.size() <= statistic_batches::MAX_DEFINITIONS &&
                       std::all_of(out.begin(), out.end(), [&](const std::string& id) {
                           return seen.insert(id).second && statistic_predicates::valid_identifier(id);
                       });
    if (!valid) throw core::ValueError("Choose 1 to 64 ordered unique valid statistic ids");
    return out;
}

// Stops at the first definition that cannot be used, so a batch is never returned in part.
json batch_definitions(analytics::Analytics& engine, const std::vector<std::string>& ids, const std::string& family,
                       const json& versions) {
    json definitions = json::array();
    for (const auto& id : ids) {
        // Runs before each lookup, giving the caller's check a turn between definitions and not
        // just once per batch.
        if (engine.check) engine.check();
        // An id absent from the versions, or versions that are not an object, passes a null
        // version.
        json definition = engine.definition(id, versions.is_object() ? versions.value(id, json()) : json());
        const auto families = statistic_predicates::definition_families(definition);
        // An empty family skips this test. A definition without a families member counts as
        // ["draw"], so asking for "draw_community" refuses it.
        if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end()) {
            throw core::AnalyticsError("Statistic " + id + " is incompatible with game family " + family);
        }
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

json statistic_batch(analytics::Analytics& engine, const json& request, bool participated_only,
                     bool reviewed_ownership) {
    const std::vector<std::string> ids = batch_ids(request);
    // The family check and the evaluation share this one parsed form, so both see the same
    // filters. A missing family becomes the empty string, which turns the family check off.
    const json filters = query_filters::QueryFilters::parse(analytics_filters(request)).to_json();
    const json definitions = batch_definitions(engine, ids, filters.value("family", std::string()));
    statistic_batches::FullManyOptions options;
    options.participated_only = participated_only;
    options.reviewed_ownership = reviewed_ownership;
    options.check = engine.check;
    return statistic_batches::evaluate_full_many(engine, definitions, filters, options);
}

}  // namespace qm::statistic_reports
