/*
 * Builds a document of holdings against actions for one draw percentage statistic, counted over
 * opportunities. `spot_comparison` sends requests that carry `holding_basis` to the revealed
 * matrix and the others to `SpotComparison::report`, which resolves the definition and runs
 * `build` inside one configuration snapshot. `build` first calls `admit`, which checks the request
 * and prepares the Research view, then aggregates that view and shapes cells, cash flow, coverage
 * and totals from it. The view's `members` object is shared by these steps and gains keys on the
 * way, so their order matters.
 */
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/research/revealed_research.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/matrix_engine.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"
#include "quill_mark/spots/spot_comparison.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::spot_comparison_report {

namespace {

using core::AnalyticsError;
using core::member;
using spot_comparison::SpotComparisonConflict;

constexpr int64_t MAX_SAFE = spot_comparison::MAX_SAFE;

// Research controls passed unchanged to preparation.
constexpr const char* RESEARCH_CONTROLS[] = {
    "round", "decision", "facing", "opponent", "opponent_basis", "constraints", "numeric_constraints", "prior_line",
    "holding_classifier", "holding_group", "holding_predicate", "expected_generation",
    "expected_causal_wager_generation"};
// Being listed here only makes a name known. Step 10 of `admit` copies the few that preparation
// needs, such as `statistic_id`, one by one.
constexpr const char* OWN_CONTROLS[] = {
    "statistic_id", "version", "population", "scope", "row_axis", "row_limit", "action_limit", "cashflow_limit",
    "alias_id", "alias_revision", "profile_selection", "expected_dataset", "expected_database_epoch",
    "expected_definition_hash", "expected_source_revision"};
// The controls echoed in the document, in this order.
constexpr const char* ECHOED_CONTROLS[] = {"round",           "decision",           "facing",
                                           "opponent",        "opponent_basis",     "numeric_constraints",
                                           "holding_classifier", "holding_group",   "holding_predicate"};

// The matrix totals in their document order.
constexpr const char* TOTALS[] = {"opportunities",          "hits",
                                  "hands",                  "actions",
                                  "rows",                   "projected_decisions",
                                  "known_holdings",         "partial_holdings",
                                  "unknown_holdings",       "unavailable_decisions",
                                  "known_cashflow_decisions", "base_opportunities",
                                  "base_hits",              "anchored_opportunities"};
// These totals are reported only when the rows come from a holding axis other than plain classes.
constexpr const char* AXIS_TOTALS[] = {"pending_replacement_holdings", "calculating_holdings", "unavailable_holdings"};

// An explicit null counts as absent. Checks that must react even to a null key use `contains`
// instead, so the two are not interchangeable.
bool present(const json& params, const char* key) { return params.contains(key) && !params[key].is_null(); }

// Upper-case digits are refused. The callers ask for 32 digits for the database epoch and 64 for
// the definition hash.
bool lower_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A source revision: text of 1 to 2000 characters without control characters.
bool revision_text(const std::optional<std::string>& revision) {
    // The length is counted in code points but the control test runs on bytes. That works because
    // the bytes of a multi-byte UTF-8 character are all 128 or more and cannot look like a control
    // character.
    if (!revision) return false;
    const auto decoded = core::decode_utf8(*revision);
    return decoded && !decoded->empty() && decoded->size() <= 2000 &&
           std::none_of(revision->begin(), revision->end(), [](unsigned char c) { return c < 32; });
}

// A key is known when it is an ordinary query filter or stands in one of the two control lists. A
// new control must join a list, or step 2 of `admit` refuses it.
bool known_key(const std::string& key) {
    if (query_filters::is_filter_key(key)) return true;
    for (const char* control : RESEARCH_CONTROLS)
        if (key == control) return true;
    for (const char* control : OWN_CONTROLS)
        if (key == control) return true;
    return false;
}

// Anything but an integer reads as 0, which matches neither of the schemas tested below, 13 and
// 14.
int schema_of(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int>() : 0;
}

// An empty string counts as no choice, just like null, so a blank form field does not satisfy a
// required filter.
bool empty_value(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Reads one total as a count from 0 to MAX_SAFE inclusive. Unsigned values are tested as unsigned
// first, since a very large one would turn negative if read as int64_t and the upper bound would
// not catch it.
int64_t exact_count(const json& totals, const std::string& key) {
    const json& value = member(totals, key);
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > MAX_SAFE) ||
        (!value.is_number_unsigned() && (value.get<int64_t>() < 0 || value.get<int64_t>() > MAX_SAFE))) {
        throw AnalyticsError("Comparison " + key + " exceeds supported exact counts");
    }
    return value.get<int64_t>();
}

// A null packet is not ready. Callers for which a packet may rightly be absent therefore test for
// null first.
bool ready(const json& packet) { return member(packet, "state") == "ready"; }

// What admission settled before the matrix is read.
struct Admitted {
    // Starts as the definition passed in and is replaced after preparation by the one in the view,
    // from which the hash is taken.
    json definition;
    std::string definition_hash;
    stat_research::ResearchView view;
    json axis;   // a non-class row axis, or null
    json group;  // the research group record, or null
    // Set only for a group: how many saved members there are and how many share the admitted room.
    json group_scope;
    json profile_pin;
    json limits;
    json active_line;
    // True for decision-context schema 13 or a request with a holding predicate. It makes a source
    // revision mandatory and selects document schema 6.
    bool root_expression = false;
};

// Resolves a saved group into a frozen record of its identity, revision, members and membership
// hash. One alias key alone already makes a request grouped, so the first check refuses a
// half-given pair instead of treating it as an ordinary comparison.
json resolve_group(core::Connection& db, const json& params, const json& filters) {
    if (!params.contains("alias_id") || !params.contains("alias_revision")) {
        throw AnalyticsError("Group comparison requires the exact alias ID and revision");
    }
    const json& id = params["alias_id"];
    // The ID must be 1 to 100 ASCII letters, digits, underscores or hyphens before it reaches the
    // lookup.
    const bool id_fine = id.is_string() && [&] {
        const auto& text = id.get_ref<const std::string&>();
        return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    }();
    if (!id_fine) throw AnalyticsError("Choose one exact saved comparison group");
    alias_scope::validate_revision(params["alias_revision"]);
    if (member(filters, "family") != "draw") throw AnalyticsError("Group comparison requires one explicit pure-draw family");
    if (!empty_value(member(params, "situation"))) {
        throw AnalyticsError("Group comparison cannot reinterpret an actor-specific situation");
    }
    // A group brings its own accounts. A player filter or any `scope` key, even a null one, would
    // compete with them and is refused.
    if (params.contains("scope") || !empty_value(member(params, "player"))) {
        throw AnalyticsError("Group comparison requires its saved accounts without player or HUD controls");
    }
    alias_scope::ResolvedAlias resolved;
    try {
        // The pinned revision goes into the lookup. Every standard exception it raises becomes the
        // same conflict, so a changed and a removed group look alike to the caller.
        resolved = alias_scope::resolve_alias(db, id, "report", nullptr, nullptr, params["alias_revision"]);
    } catch (const std::exception&) {
        throw alias_scope::AliasScopeConflict("The frozen comparison group changed or was removed; reopen it");
    }
    if (member(resolved.alias, "kind") != "group") throw AnalyticsError("Group comparison cannot substitute a person alias");
    // Only room and player are kept, so the membership hash covers the identities and no other
    // member detail.
    json members = json::array();
    for (const json& item : resolved.members) members.push_back({{"room", item["room"]}, {"player", item["player"]}});
    return {{"alias_id", id},
            {"alias_revision", resolved.revision},
            {"name", member(resolved.alias, "name")},
            {"kind", "group"},
            {"members", members},
            {"membership_hash", spot_comparison::membership_hash(members)}};
}

// Steps 1 to 12 judge the request, step 13 prepares the view, and the later steps judge what
// preparation admitted. Keep that order: the required filters, the definition hash and the
// intersection count are read from the prepared view, not from the raw request.
Admitted admit(stat_research::StatResearch& research, const json& params, const std::string& dataset,
               const std::optional<std::string>& source_revision, const json& definition) {
    analytics::Analytics& engine = research.engine();
    core::Connection& db = research.db();
    Admitted a;
    a.definition = definition;
    // 1
    if (!params.is_object()) throw AnalyticsError("Spot comparison requires an object");
    if (!empty_value(member(params, "scope")) && params["scope"] != "history") {
        throw AnalyticsError("Spot comparison is historical only; HUD admission is not supported");
    }
    // `contains` is deliberate here: a HUD key is refused even when its value is null.
    for (const char* key : {"profile", "binding_id", "expected_hud_manifest"}) {
        if (params.contains(key)) throw AnalyticsError("Spot comparison is historical only; HUD admission is not supported");
    }
    // 2
    std::vector<std::string> unknown;
    // All unknown names are collected before the error is raised, so one message lists them
    // together in sorted order.
    for (const auto& [key, value] : params.items())
        if (!known_key(key)) unknown.push_back(key);
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        std::string joined;
        for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
        throw AnalyticsError("Unknown comparison fields: " + joined);
    }
    // 3
    const int context_schema = schema_of(member(definition, "decision_context"));
    if (context_schema == 14) {
        throw AnalyticsError(
            "Root-depth custom statistics support scalar Research, exact hands and HUD values; holding matrices are "
            "not supported yet");
    }
    // 4: the profile pin was admitted by the report facade; its pin becomes the root.
    const bool profile = present(params, "profile_selection");
    if (profile) a.profile_pin = profile_research::normalize(params["profile_selection"]);
    // These parsed filters serve the checks made before preparation: the family of a group and the
    // variant and ruleset of a row axis. From step 14 on the filters of the view take over.
    const json filters = query_filters::QueryFilters::parse(query_filters::filter_subset(params)).to_json();
    // 5
    const bool grouped = params.contains("alias_id") || params.contains("alias_revision");
    a.active_line = prior_lines::request_line(engine, params);
    if (grouped) {
        a.group = resolve_group(db, params, filters);
        if (!revision_text(source_revision)) {
            throw AnalyticsError("Group comparison requires an admitted source snapshot revision");
        }
        // For a group the expected revision is optional, but when given it must equal the admitted
        // one.
        if (present(params, "expected_source_revision") && params["expected_source_revision"] != *source_revision) {
            throw SpotComparisonConflict("The group comparison source changed; reopen its exact population");
        }
    } else if (!profile) {
        // 6
        if (!a.active_line.is_null()) {
            if (!source_revision || source_revision->empty()) {
                throw AnalyticsError("Prior-line comparison requires an admitted source snapshot");
            }
            // Unlike the group case, the pin is required here: an absent one reads as null,
            // differs from the revision and raises the conflict.
            if (member(params, "expected_source_revision") != *source_revision) {
                throw SpotComparisonConflict("The prior-line source changed; reopen the comparison");
            }
        } else if (present(params, "expected_source_revision")) {
            bool composition = false;
            // A composition constraint counts as a selector only together with a classifier, so
            // the constraints are parsed only when one is given.
            if (present(params, "holding_classifier")) {
                const json constraints = stat_research::constraints(member(params, "constraints"));
                composition = std::any_of(constraints.begin(), constraints.end(), [](const json& item) {
                    return item["dimension"] == stat_research::CAUSAL_COMPOSITION_DIMENSION;
                });
            }
            // Without a prior line, a revision pin is accepted only when something in the request
            // or definition depends on saved holding material. On a plain comparison it is refused
            // as an error instead of being ignored.
            const bool selector = composition || present(params, "holding_group") || present(params, "row_axis") ||
                                  present(params, "holding_predicate") || context_schema == 13;
            if (!selector) throw AnalyticsError("Source-revision comparison pins require one explicit historical saved group");
            if (!source_revision || params["expected_source_revision"] != *source_revision) {
                throw SpotComparisonConflict("The holding-composition source changed; reopen the comparison");
            }
        }
    }
    // 7
    if (member(params, "expected_dataset") != dataset || (dataset != "user" && dataset != "demo")) {
        throw SpotComparisonConflict("The selected database changed; reopen this comparison");
    }
    // The shape is checked before the comparison below, which converts the value to a string and
    // would throw a JSON type error on anything else.
    if (!lower_hex(member(params, "expected_database_epoch"), 32)) {
        throw AnalyticsError("Spot comparison requires the selected database epoch");
    }
    // The query gives an optional, so a database without an epoch row compares unequal and ends in
    // the conflict too.
    if (db.query_text("SELECT value FROM meta WHERE key='database_epoch'") !=
        std::optional<std::string>(params["expected_database_epoch"].get<std::string>())) {
        throw SpotComparisonConflict("The database epoch changed; reopen this comparison");
    }
    // 8
    if (present(params, "population") && params["population"] != "opportunities") {
        throw AnalyticsError("Compare actions within one opportunity population, not hits or misses");
    }
    if (!empty_value(member(params, "family")) && params["family"] != "draw") {
        throw AnalyticsError("Spot comparison currently supports pure draw only");
    }
    // 9
    const int64_t version = query_filters::integer(member(params, "version"), "version", 1, MAX_SAFE);
    a.limits = spot_comparison::limits(params);
    // 10
    json request = json::object();
    for (const auto& [key, value] : params.items()) {
        if (query_filters::is_filter_key(key)) request[key] = value;
    }
    for (const char* key : RESEARCH_CONTROLS)
        if (params.contains(key)) request[key] = params[key];
    for (const char* key : {"expected_dataset", "expected_database_epoch", "statistic_id"})
        if (params.contains(key)) request[key] = params[key];
    request["version"] = version;
    request["family"] = "draw";
    request["population"] = "opportunities";
    request["dimension"] = "holding";
    request["dimension_only"] = true;
    if (profile) request["profile_selection"] = params["profile_selection"];
    // Group members travel as identities in the prepare options, so even an empty player filter is
    // dropped here.
    if (!a.group.is_null()) request.erase("player");
    // 11
    if (present(params, "row_axis")) {
        json axis;
        // The AnalyticsError handler stands first so that such an error passes through unchanged.
        // Any other ValueError is rethrown as an AnalyticsError with the same text.
        try {
            axis = holding_groups::request_axis(params["row_axis"], "draw", member(filters, "variant").is_string() ? filters["variant"].get<std::string>() : "",
                                                member(filters, "ruleset_id").is_string() ? filters["ruleset_id"].get<std::string>() : "");
        } catch (const core::AnalyticsError&) {
            throw;
        } catch (const core::ValueError& error) {
            throw AnalyticsError(error.what());
        }
        // Mode `class` leaves the axis null, and the report then takes the same path as a request
        // without `row_axis`. Any other mode also switches the prepared dimension from holding to
        // composition.
        if (member(axis, "mode") != "class") {
            a.axis = axis;
            request["dimension"] = stat_research::COMPOSITION_DIMENSION;
        }
    }
    // 12
    if ((!a.axis.is_null() || present(params, "holding_group")) && !revision_text(source_revision)) {
        throw AnalyticsError("Holding-group comparisons require an admitted source snapshot");
    }
    // 13
    stat_research::PrepareOptions options;
    if (!a.group.is_null()) {
        json identities = json::array();
        for (const json& item : a.group["members"]) identities.push_back(item);
        options.identities = identities;
    }
    a.view = research.prepare(request, options);
    // The axis is stored on the view, so it goes along to the matrix reader when `build` copies or
    // passes that view. It is null for plain classes.
    a.view.members["row_axis"] = a.axis;
    a.definition = a.view.members["definition"];
    // The hash covers the definition as prepared. Step 19 and the cell pins use this same value,
    // so it must be taken after the replacement above.
    a.definition_hash = hud_manifest::canonical_hash(a.definition);
    // 14
    const json& admitted = a.view.members["filters"];
    // The filters that must be settled depend on the kind of request. A profile names no room or
    // player here, a group needs the room but no player, and an ordinary comparison needs both.
    std::vector<const char*> required;
    const char* refusal = "Choose one exact room, player, draw variant and ruleset for the comparison";
    if (profile) {
        required = {"family", "variant", "ruleset_id", "currency", "unit_scale"};
    } else if (!a.group.is_null()) {
        required = {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting", "game_kind"};
        refusal =
            "Choose one exact room, draw game and procedure, currency, source unit scale, betting structure and game "
            "context";
    } else {
        required = {"room", "player", "variant", "ruleset_id"};
    }
    for (const char* key : required)
        if (empty_value(member(admitted, key))) throw AnalyticsError(refusal);
    // 15
    if (!a.group.is_null()) {
        int64_t same_room = 0;
        for (const json& item : a.group["members"])
            if (item["room"] == admitted["room"]) ++same_room;
        // With five saved members, three of them in the admitted room, the record reads 5 saved, 3
        // in the same room and 2 excluded.
        const int64_t saved = static_cast<int64_t>(a.group["members"].size());
        a.group_scope = {{"saved_member_count", saved},
                         {"same_room_member_count", same_room},
                         {"excluded_other_room_members", saved - same_room}};
    }
    // 16
    const std::string variant = member(admitted, "variant").is_string() ? admitted["variant"].get<std::string>() : "";
    if (!variants::VARIANTS.find(variant) || member(admitted, "ruleset_id") != "legacy." + variant + ".v1") {
        throw AnalyticsError("The selected pure-draw variant and ruleset are inconsistent");
    }
    // 17: a definition without families is a pure-draw one.
    const json& unit = member(a.definition, "unit");
    const auto families = statistic_predicates::definition_families(a.definition);
    const bool draw = std::find(families.begin(), families.end(), "draw") != families.end();
    const json& source = member(a.definition, "source");
    // A null unit counts as percent. Expressions and sources other than participant or decision
    // are refused, because the matrix counts hits within opportunities.
    if ((!unit.is_null() && unit != "percent") || !draw || statistic_expressions::is_expression(a.definition) ||
        (source != "participant" && source != "decision")) {
        throw AnalyticsError("Choose one ordinary percentage statistic applicable to pure draw");
    }
    // A participant statistic needs one more proof, that its decision context supports a single
    // opportunity anchor. Decision statistics skip this check.
    if (source == "participant") {
        const auto capability = decision_context::authoring(a.definition);
        if (!capability || member(*capability, "supported") != true) {
            throw AnalyticsError("Player-hand comparison requires a certified unbiased single opportunity anchor");
        }
    }
    // 18
    if (a.axis.is_null()) {
        // Without an axis each cell pin adds an action and a holding constraint. They are counted
        // here with the existing dimensions as a set: constraints on action and one other
        // dimension give 3, not 4. With an axis the pin uses a matrix selection and leaves the
        // constraints alone, so the limit is not tested.
        std::set<std::string> dimensions = {"action", "holding"};
        for (const json& item : member(a.view.members, "constraints"))
            dimensions.insert(item["dimension"].get<std::string>());
        if (dimensions.size() > stat_research::MAX_INTERSECTIONS) {
            throw AnalyticsError("Comparison needs two available Research intersection slots for exact cell drilldowns");
        }
    }
    // 19
    if (!a.group.is_null() && !params.contains("expected_definition_hash")) {
        throw AnalyticsError("Group comparison requires the exact statistic body hash");
    }
    if (params.contains("expected_definition_hash")) {
        if (!lower_hex(params["expected_definition_hash"], 64)) {
            throw AnalyticsError("expected_definition_hash must be an exact SHA-256 digest");
        }
        if (params["expected_definition_hash"] != a.definition_hash) {
            throw SpotComparisonConflict("The pinned statistic body changed; reopen the comparison");
        }
    }
    a.root_expression = context_schema == 13 || present(params, "holding_predicate");
    return a;
}

// Admits the request, reads the matrix and assembles the document in a fixed key order. Raw
// holding and action keys are used for every lookup until a row or cell is written out, because
// labels replace the holding keys when an axis is in use.
ordered_json build(stat_research::StatResearch& research, const json& params, const std::string& dataset,
                   const std::optional<std::string>& source_revision, const json& definition,
                   const SpotComparison::Hold& hold) {
    Admitted a = admit(research, params, dataset, source_revision, definition);
    json& m = a.view.members;
    const bool grouped = !a.group.is_null();
    const bool axis = !a.axis.is_null();
    const bool profile = !a.profile_pin.is_null();

    // Matrix 1, 2
    matrix_engine::ResearchMatrixEngine reader(research);
    // The callback gets a copy of the view, and the matrix is read from that copy. `a.view` stays
    // as admitted and serves the coverage reads and the document below.
    stat_research::ResearchView held;
    if (hold) {
        held = a.view;
        hold(research, held);
        // The population is inlined after the callback has run, so that whatever it changed on the
        // copy is taken in.
        matrix_engine::inline_population(held);
    }
    matrix_engine::inline_population(a.view);
    json aggregate = matrix_aggregation::aggregate_matrix(reader, matrix_engine::matrix_view(hold ? held : a.view),
                                                          a.limits, grouped);
    json& raw = aggregate["totals"][0];
    json totals = json::object();
    // Every total passes the exact-count check, so the additions and subtractions below work on
    // non-negative integers within the supported range.
    for (const auto& [key, value] : raw.items()) totals[key] = exact_count(raw, key);
    const int64_t opportunities = totals["opportunities"].get<int64_t>();
    // Opportunities in the base population without an anchor: a base of 120 with 117 anchored
    // leaves 3. A negative result would mean that anchoring added opportunities, and the report
    // stops.
    const int64_t missing_anchor =
        totals["base_opportunities"].get<int64_t>() - totals["anchored_opportunities"].get<int64_t>();
    if (missing_anchor < 0) throw AnalyticsError("Comparison anchors expanded the opportunity population");
    const int64_t unknown_cash = opportunities - totals["known_cashflow_decisions"].get<int64_t>();
    // Rows are keyed by holding, so a holding that carries conflicting knowledge states cannot be
    // shown as one row and the whole report is refused.
    if (!aggregate["inconsistent"].empty()) {
        throw AnalyticsError("Holding projection has ambiguous knowledge-state labels; refresh Research");
    }

    // 3: the controls every cell pin copies.
    ordered_json controls = ordered_json::object();
    for (const char* key : ECHOED_CONTROLS) {
        if (!params.contains(key)) continue;
        controls[key] = params[key];
        // For these two controls the prepared form replaces the one in the request, so a reopened
        // cell gets the form the view really used. The others are echoed as sent.
        if ((std::string_view(key) == "holding_classifier" || std::string_view(key) == "holding_predicate") &&
            !member(m, key).is_null()) {
            controls[key] = m[key];
        }
    }
    controls["population"] = "opportunities";
    controls["dimension"] = "holding";
    controls["expected_generation"] = m["generation"];
    controls["expected_dataset"] = params["expected_dataset"];
    controls["expected_database_epoch"] = params["expected_database_epoch"];
    if (profile) controls["profile_selection"] = a.profile_pin;
    // Preparation may settle a classifier that is visible only in the view, so the source revision
    // is checked again here.
    const bool classifier = !member(m, "holding_classifier").is_null();
    if (classifier && !revision_text(source_revision)) {
        throw AnalyticsError("Holding-composition comparison requires its admitted source snapshot");
    }
    if (a.root_expression && (!source_revision || source_revision->empty())) {
        throw AnalyticsError("Holding-predicate comparisons require an exact source snapshot");
    }
    const bool causal_line = !a.active_line.is_null() && opponent_group_consumers::causal(a.active_line);
    // Decides whether each cell pin carries the source revision and definition hash. Any feature
    // whose meaning depends on the snapshot or on saved material must be part of this test, or its
    // cells could be reopened without those pins.
    const bool source_pinned = axis || !a.active_line.is_null() || classifier || !member(m, "holding_group").is_null() ||
                               a.root_expression || grouped || profile;

    // 4, 5: rows and their cells in the aggregate's order.
    std::map<std::string, int64_t> row_totals, column_totals;
    // Both maps are keyed by the raw holding and action from the aggregate, before `describe`
    // swaps in labels.
    for (const json& row : aggregate["rows"]) row_totals[row["holding"].get<std::string>()] = row["opportunities"].get<int64_t>();
    for (const json& column : aggregate["columns"])
        column_totals[column["action"].get<std::string>()] = column["opportunities"].get<int64_t>();
    // Does nothing without an axis. With one, the raw holding is a row ID: it is kept as `row_id`
    // first and then replaced by the label, so the two lines must stay in this order. A state that
    // differs from the axis descriptor stops the report.
    const auto describe = [&](json& item, const char* holding_key, bool bucket) {
        if (!axis) return;
        const json descriptor = holding_groups::row_descriptor(a.axis, item[holding_key]);
        if (descriptor["holding_state"] != item["holding_state"]) {
            throw AnalyticsError("Matrix holding row state disagrees with its immutable axis");
        }
        item["row_id"] = item[holding_key];
        item[holding_key] = descriptor["label"];
        if (bucket) item["bucket"] = descriptor["label"];
    };
    std::map<std::string, ordered_json> cells_by_row;
    int64_t visible = 0;
    // The cell is taken by value because `describe` edits it, which leaves the aggregate
    // untouched.
    for (json cell : aggregate["cells"]) {
        const std::string holding = cell["holding"].get<std::string>();
        const std::string action = cell["action"].get<std::string>();
        const int64_t count = cell["opportunities"].get<int64_t>();
        // Summed over listed cells only; the document later subtracts it from all opportunities to
        // report how many were omitted.
        visible += count;
        json big_blinds = research_cashflow::format_big_blinds(cell, count);
        // The pin holds what is needed to open this one cell as its own Research request:
        // definition, filters, controls and either a matrix selection or extra constraints.
        ordered_json pin = ordered_json::object();
        pin["id"] = m["definition"].value("id", json());
        pin["version"] = m["definition"].value("version", json());
        pin["filters"] = m["filters"];
        pin["controls"] = controls;
        // With an axis the cell is named by its row ID and action together with the hash of the
        // axis, and the constraints stay as they were. Without one, the cell becomes two
        // constraints on action and holding.
        if (axis) {
            pin["controls"]["matrix_selection"] = {{"schema_version", 1},
                                                   {"axis", a.axis},
                                                   {"axis_hash", holding_groups::axis_hash(a.axis)},
                                                   {"row_id", holding},
                                                   {"action", action}};
            pin["constraints"] = m["constraints"];
        } else {
            pin["constraints"] = spot_comparison::cell_constraints(m["constraints"], action, holding);
        }
        // The pin repeats the prior line as the request sent it, while the document further down
        // takes the prepared one from the view.
        if (present(params, "prior_line")) pin["priorLine"] = params["prior_line"];
        if (causal_line) pin["causalWagerGeneration"] = m["causal_wager_generation"];
        if (grouped) {
            pin["researchGroup"] = {{"alias_id", a.group["alias_id"]},
                                    {"alias_revision", a.group["alias_revision"]},
                                    {"membership_hash", a.group["membership_hash"]}};
        }
        if (profile) pin["profileSelection"] = a.profile_pin;
        if (source_pinned) {
            pin["sourceRevision"] = source_revision ? json(*source_revision) : json(nullptr);
            pin["expectedDefinitionHash"] = a.definition_hash;
        }
        describe(cell, "holding", false);
        ordered_json out = ordered_json::object();
        out["action"] = cell["action"];
        out["holding"] = cell["holding"];
        out["holding_state"] = cell["holding_state"];
        if (axis) out["row_id"] = cell["row_id"];
        out["opportunities"] = count;
        out["hits"] = cell["hits"];
        out["hands"] = cell["hands"];
        out["big_blinds"] = big_blinds;
        // The lookup uses the raw key. A holding or action that the aggregate does not list among
        // its rows or columns would read as 0 here, not raise.
        out["row_opportunities"] = row_totals[holding];
        out["action_opportunities"] = column_totals[action];
        out["research"] = std::move(pin);
        cells_by_row[holding].push_back(std::move(out));
    }
    ordered_json rows = ordered_json::array();
    for (json row : aggregate["rows"]) {
        // The raw key is copied before `describe` overwrites it, since the cells below are stored
        // under that key and not under the label.
        const std::string holding = row["holding"].get<std::string>();
        describe(row, "holding", false);
        ordered_json out = ordered_json::object();
        out["holding"] = row["holding"];
        out["holding_state"] = row["holding_state"];
        if (axis) out["row_id"] = row["row_id"];
        for (const char* key : {"opportunities", "hits", "hands"}) out[key] = row[key];
        // A row without listed cells still appears, with an empty array.
        out["cells"] = cells_by_row.contains(holding) ? cells_by_row[holding] : ordered_json::array();
        rows.push_back(std::move(out));
    }
    ordered_json columns = ordered_json::array();
    for (const json& column : aggregate["columns"]) {
        ordered_json out = ordered_json::object();
        for (const char* key : {"action", "opportunities", "hits", "hands"}) out[key] = column[key];
        columns.push_back(std::move(out));
    }

    // 6: the visible cash-flow groups; each keeps its action, since one
    // holding's groups differ by action alone.
    const int64_t cash_limit = a.limits["cashflow_limit"].get<int64_t>();
    // These two vectors run in parallel: the action at index i belongs to the cash row at index i.
    std::vector<json> cash_rows;
    std::vector<json> cash_actions;
    for (json group : aggregate["cashflow"]) {
        describe(group, "holding", true);
        cash_actions.push_back(group["action"]);
        cash_rows.push_back(std::move(group));
    }
    // All rows are formatted before the limit cuts the list, and the check callback goes along so
    // that long formatting can still be stopped.
    json cashflow = research_cashflow::format_cashflow_groups(cash_rows, "holding", [&] { research.check(); });
    // With a limit of 20 and 25 rows, 20 groups are kept and the flag is true; with exactly 20 it
    // stays false.
    const bool cash_truncated = static_cast<int64_t>(cash_rows.size()) > cash_limit;
    json groups = json::array();
    for (std::size_t i = 0; i < cashflow["groups"].size() && static_cast<int64_t>(i) < cash_limit; ++i) {
        json group = cashflow["groups"][i];
        // Pairing by index holds only while the formatter returns its groups in the order of the
        // rows it was given. Sorting either side would attach actions to the wrong groups.
        group["action"] = cash_actions[i];
        groups.push_back(std::move(group));
    }
    cashflow["groups"] = std::move(groups);
    // A truncation reported by the formatter itself is kept, even when the limit here removed
    // nothing.
    cashflow["truncated"] = cashflow["truncated"] == true || cash_truncated;
    cashflow["visible_matrix_only"] = true;

    // 7: counts and their coverage.
    const auto parsed = query_filters::QueryFilters::parse(m["filters"]);
    // These counts cover the base population of the statistic. `context_counts` below covers the
    // opportunities left after the conditions, so the two may differ.
    json counts = statistic_predicates::statistic_counts(a.definition, totals["base_hits"].get<int64_t>(),
                                                         totals["base_opportunities"].get<int64_t>());
    json identities = member(m, "identities");
    statistic_coverage::continuation_coverage(counts, research.engine(), a.definition, parsed,
                                              {.reviewed_ownership = false, .identities = identities});
    json context_counts =
        statistic_predicates::statistic_counts(a.definition, totals["hits"].get<int64_t>(), opportunities);
    const json numeric = research_report::view_numeric_coverage(research, a.view);
    // Stays null when the view has no prior line; the document uses that to decide whether to
    // write the prior-line keys.
    json line_coverage = nullptr;
    if (!member(m, "prior_line").is_null()) {
        line_coverage = member(research_conditions::coverage(research, a.view, true), "prior_line_coverage");
    }
    // As in Research: the composed coverage of a player-hand statistic's
    // anchors is read only when the conditions narrowed its population.
    const bool narrowed = member(a.definition, "source") == "participant" &&
                          totals["base_opportunities"].get<int64_t>() > opportunities;
    const json conditional = narrowed ? research_conditions::coverage(research, a.view, true) : json();
    // The order of preference is the composed coverage, then a prior-context coverage found on the
    // view, then the coverage of the base counts.
    json base = !conditional.is_null() ? conditional : member(counts, "coverage");
    if (conditional.is_null() && m.contains("_prior_context_coverage")) base = m["_prior_context_coverage"];
    if (!base.is_null()) context_counts["coverage"] = base;
    // The percentage is withheld when an anchor is missing or a relevant coverage packet is not
    // ready. Numeric coverage counts only without composed coverage, and line coverage only when
    // the view has no prior-context coverage of its own. A null packet does not withhold.
    const bool withheld = missing_anchor > 0 || (!base.is_null() && !ready(base)) ||
                          (conditional.is_null() && !numeric.is_null() && !ready(numeric)) ||
                          (!line_coverage.is_null() && !ready(line_coverage) && !m.contains("_prior_context_coverage"));
    // Only the value is cleared; hits and opportunities remain, so the reader still sees what was
    // counted.
    if (withheld) context_counts["value"] = nullptr;

    // 8
    const int64_t pending = opportunities - totals["projected_decisions"].get<int64_t>() -
                            totals["unavailable_decisions"].get<int64_t>();
    // The totals count all rows and actions, so a total above the number listed means that a limit
    // cut the matrix.
    const bool truncated = totals["actions"].get<int64_t>() > static_cast<int64_t>(columns.size()) ||
                           totals["rows"].get<int64_t>() > static_cast<int64_t>(rows.size()) ||
                           cashflow["truncated"] == true;
    // Wider than `truncated`: a matrix shown in full is still incomplete when anchors, cash flow
    // or projections are lacking or the value is withheld.
    const bool incomplete = truncated || missing_anchor > 0 || unknown_cash > 0 || pending > 0 ||
                            totals["unavailable_decisions"].get<int64_t>() > 0 || withheld;

    // 9: a request's own root holding predicate reports its coverage.
    if (present(params, "holding_predicate")) {
        // The result is stored on the view, so this has to run before `holding_extensions` reads
        // that view near the end.
        m["_root_holding_coverage"] = stat_research::root_holding_coverage(research, a.view);
    }

    // 10: the document.
    ordered_json total = ordered_json::object();
    for (const char* key : TOTALS) total[key] = totals[key];
    if (axis) {
        for (const char* key : AXIS_TOTALS) total[key] = totals[key];
    }
    total["missing_anchor_opportunities"] = missing_anchor;
    total["unknown_cashflow_decisions"] = unknown_cash;
    total["visible_opportunities"] = visible;
    // With 100 opportunities and 92 in the listed cells, 8 are reported as omitted.
    total["omitted_opportunities"] = opportunities - visible;
    if (grouped) {
        const json& participation = aggregate["participation"][0];
        total["player_hands"] = participation["player_hands"];
        total["overlap_hands"] = participation["overlap_hands"];
        // One hand can hold several members of the group. If 40 player hands fall in 34 distinct
        // hands, 6 are extra.
        total["extra_player_hands"] =
            participation["player_hands"].get<int64_t>() - participation["hands"].get<int64_t>();
    }
    ordered_json coverage = ordered_json::object();
    for (const char* key : {"opportunities", "hands", "projected_decisions", "known_holdings", "partial_holdings",
                            "unknown_holdings", "unavailable_decisions"}) {
        coverage[key] = totals[key];
    }
    coverage["decisions"] = opportunities;
    coverage["pending_decisions"] = pending;
    if (axis) {
        for (const char* key : {"pending_replacement_holdings", "calculating_holdings", "unavailable_holdings"})
            coverage[key] = totals[key];
    }
    coverage["missing_anchor_opportunities"] = missing_anchor;
    coverage["known_cashflow_decisions"] = totals["known_cashflow_decisions"];
    coverage["unknown_cashflow_decisions"] = unknown_cash;

    const json revision = source_revision ? json(*source_revision) : json(nullptr);
    ordered_json doc = ordered_json::object();
    // The first matching case wins: a root expression gives 6 even with an axis, and a group with
    // an axis gives 5, not 3.
    doc["schema_version"] = a.root_expression ? 6 : axis ? 5 : grouped ? 3 : 1;
    doc["kind"] = "draw_spot_comparison";
    doc["dataset"] = dataset;
    doc["database_epoch"] = params["expected_database_epoch"];
    doc["definition"] = a.definition;
    doc["definition_hash"] = a.definition_hash;
    doc["generation"] = m["generation"];
    doc["projection_version"] = 3;
    doc["filters"] = m["filters"];
    doc["population"] = "opportunities";
    doc["controls"] = controls;
    doc["constraints"] = m["constraints"];
    doc["counts"] = counts;
    doc["context_counts"] = context_counts;
    doc["coverage"] = coverage;
    doc["totals"] = total;
    doc["columns"] = columns;
    doc["rows"] = rows;
    doc["cashflow"] = cashflow;
    doc["limits"] = a.limits;
    doc["truncated"] = truncated;
    doc["incomplete"] = incomplete;
    if (causal_line) doc["causal_wager_generation"] = m["causal_wager_generation"];
    // The source revision is written under several conditions, here and further down. Writing it
    // again gives the same value and keeps the place of the key, so overlapping cases do no harm.
    if (!line_coverage.is_null()) {
        doc["prior_line"] = m["prior_line"];
        doc["prior_line_coverage"] = line_coverage;
        doc["source_revision"] = revision;
    } else if (classifier || !member(m, "holding_group").is_null() || axis) {
        doc["source_revision"] = revision;
    }
    if (!numeric.is_null()) doc["numeric_coverage"] = numeric;
    doc["research_unit"] = m["unit"];
    doc["anchor_basis"] = m["basis"];
    doc["scope"] = "history";
    ordered_json boundaries = ordered_json::array();
    for (const auto sentence : spot_comparison::BOUNDARIES) boundaries.push_back(std::string(sentence));
    if (grouped) boundaries.push_back(std::string(spot_comparison::GROUP_BOUNDARY));
    doc["boundaries"] = boundaries;
    if (grouped) {
        // The record includes the members and the membership hash, while the cell pins carry only
        // the ID, the revision and the hash.
        doc["research_group"] = a.group;
        doc["source_revision"] = revision;
        doc["group_scope"] = a.group_scope;
    }
    if (axis) {
        doc["row_axis"] = a.axis;
        doc["row_axis_hash"] = holding_groups::axis_hash(a.axis);
    }
    if (!member(m, "holding_group").is_null()) {
        doc["holding_group"] = m["holding_group"];
        doc["holding_group_hash"] = holding_groups::group_hash(m["holding_group"]);
    }
    if (a.root_expression) {
        for (const auto& [key, value] : research_samples::holding_extensions(a.view).items()) doc[key] = value;
        doc["source_revision"] = revision;
    }
    // The conversion makes a copy with sorted keys for `attach`. Only `opportunity_context` is
    // carried back, so the key order of the document survives.
    json attached = json(doc);
    core_opening_anchors::attach(attached, &a.definition);
    if (attached.contains("opportunity_context")) doc["opportunity_context"] = attached["opportunity_context"];
    return doc;
}

}  // namespace

// An empty check is refused before any Research object exists. `research_` is built from the
// member `check_`, not from the moved-from parameter, so `check_` must stay declared ahead of it
// in the class.
SpotComparison::SpotComparison(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : throw core::ValueError("Comparison check must be callable")),
      research_(db, check_) {}

// Resolves the definition, admits a profile selection if there is one and runs `build` under the
// snapshot and the opponent-group guard. The object test must come first, because the version and
// statistic are read from `params` at once.
ordered_json SpotComparison::report(const json& params, const std::string& dataset,
                                    const std::optional<std::string>& source_revision, const Hold& hold) {
    if (!params.is_object()) throw AnalyticsError("Spot comparison requires an object");
    analytics::Analytics& engine = research_.engine();
    // A digit text is a version too, as admission reads it.
    json version = member(params, "version");
    if (version.is_string()) version = query_filters::integer(version, "version", 1, MAX_SAFE);
    const json definition = engine.definition(member(params, "statistic_id"), version);
    // A profile pin is admitted, and its keys attached, through a report
    // service on this connection and snapshot.
    std::unique_ptr<report_service::ReportService> profile;
    if (present(params, "profile_selection")) {
        profile = std::make_unique<report_service::ReportService>(
            *db_, report_service::ReportServiceOptions{
                      .check = check_, .dataset = dataset, .source_revision = source_revision});
        // Step 4 of `admit` only normalises the profile selection and relies on this admission
        // having passed, so it must stay ahead of `build`.
        profile_research::admit(*profile, params);
    }
    ordered_json answer;
    // One savepoint keeps every read on one view; nothing is written.
    hud_manifest::configuration_snapshot(*db_, check_, [&] {
        // The guard expects a plain JSON result, while the document must keep its key order. The
        // document therefore leaves through the captured `answer`, the guard gets an empty object,
        // and only a receipt it adds is copied across.
        const json receipt =
            opponent_group_consumers::guarded("research", engine, *db_, {{"params", params}}, [&] {
                answer = build(research_, params, dataset, source_revision, definition, hold);
                return json::object();
            });
        if (receipt.contains("opponent_group_receipt")) answer["opponent_group_receipt"] = receipt["opponent_group_receipt"];
    });
    if (profile) {
        // The profile keys follow the document's own, which keep their order.
        const json attached = profile_research::attach(*profile, params, json(answer));
        for (const auto& [key, value] : attached.items()) answer[key] = value;
    }
    return answer;
}

// Chooses between the revealed matrix and the before-decision comparison. The mere presence of
// `holding_basis`, even with null, selects the first, and the controls it cannot honour are
// refused before that call.
ordered_json spot_comparison(const report_service::ReportService& service, const json& params) {
    return service.wrapped(params, [&]() -> ordered_json {
        if (params.is_object() && present(params, "profile_selection")) profile_research::admit(service, params);
        if (params.is_object() && params.contains("holding_basis")) {
            if (params.contains("holding_group") || params.contains("row_axis")) {
                throw core::ValueError("Named holding groups and their matrix axes require before-decision Research");
            }
            // The definition is looked up only to see its decision context. Without a statistic ID
            // it stays null, its schema reads as 0, and the test below depends on the predicate
            // alone.
            const json definition = present(params, "statistic_id")
                                        ? service.analytics().definition(params["statistic_id"], member(params, "version"))
                                        : json();
            const int schema = schema_of(member(definition, "decision_context"));
            // Both context schemas are refused along with an explicit predicate, since a
            // definition can carry such a condition without any key in the request.
            if (params.contains("holding_predicate") || schema == 13 || schema == 14) {
                throw core::ValueError("Causal holding conditions require their original before-decision opportunity");
            }
        }
        if (params.is_object() && params.contains("holding_basis")) return revealed_research::matrix(service, params);
        // The constructor refuses an empty check, so a service without one supplies a function
        // that does nothing.
        const auto check = service.check_callable() ? service.check_callable() : std::function<void()>([] {});
        SpotComparison comparison(service.db(), check);
        return comparison.report(params, service.dataset(), service.source_revision());
    });
}

}  // namespace qm::spot_comparison_report
