/*
 * Checks a research request and turns it into the request the engine answers, then adds to the
 * answer the pins and packets that tie it to its source. Classification reads the request as sent;
 * the admission checks then work on one copy, which they read, strip of consumed fields and, for a
 * HUD question, replace outright, so their order matters. The result carries that copy with the
 * saved group, HUD population and component lineage found on the way. Reports, sample pages,
 * previews, prepared views and dry runs share this admission, and differ in what they do with the
 * result. Group pages also get per-account net results from a separate query.
 */
#include "quill_mark/research/research_routes.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hud/hud_admission.hpp"
#include "quill_mark/hud/hud_populations.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/revealed_research.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::research_routes {

namespace {

using alias_scope::AliasScopeConflict;
using core::AnalyticsError;
using core::member;
using core::ValueError;

// This is 2^53 - 1, the top of the range in which a double, and so a JavaScript number, tells
// neighbouring integers apart. Nets and their sums outside plus or minus this value are reported
// as null.
constexpr int64_t MAX_SAFE = 9007199254740991;
// Bounds the distinct hand ids of a page in attach_group_accounts; a repeated id counts once.
constexpr std::size_t MAX_PAGE_HANDS = 100;

// An explicit null counts as absent. The contains test has to come first, because indexing a const
// json object with a missing key is undefined. Some checks below use contains alone on purpose of
// effect: there, even a null field counts as sent.
bool present(const json& params, const char* key) { return params.contains(key) && !params[key].is_null(); }

// Uppercase digits fail, and the length must match exactly. Callers use 64 for definition hashes
// and 32 for database epochs, so a malformed pin is told apart from a well-formed one that no
// longer matches.
bool lower_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A non-string is serialised, so the number 3 and the string "3" both give 3. The HUD version
// comparison relies on this to accept either form.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A missing or non-integer schema_version gives 0, which falls outside the schema ranges tested in
// classify.
int schema_of(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int>() : 0;
}

bool is_control(const std::string& key) {
    return std::find(stat_research::CONTROLS.begin(), stat_research::CONTROLS.end(), key) !=
           stat_research::CONTROLS.end();
}

// What the engine answers: the report, a sample page, or the earlier-holding
// preview.
enum class Form { report, hands, preview };

// What classification settles before the checks.
struct Question {
    // Null when the request resolves to no line; line_schema then stays 0.
    json line;
    int line_schema = 0;
    bool hud = false;
    // A HUD line of schema 5 to 7 that depends on opponent groups; its answer carries the source
    // pins although the question is not a prior one.
    bool hud_group = false;
    // A line asked outside the HUD. The same line under HUD scope leaves this false and is
    // governed by the HUD admission instead.
    bool prior = false;
    bool composition = false;
    bool group_condition = false;
    // Set by a holding predicate in the request, or by a source-pinned, non-HUD statistic whose
    // stored decision context has schema 13 or 14.
    bool root_holding = false;
    bool matrix = false;
    // Follows from the mere presence of holding_basis; admit checks its value later.
    bool shown_unchanged = false;
    bool connected = false;
    // Wider than "the client sent a revision": several kinds of question count as pinned without
    // one, and source_pins then either fills the revision in or refuses. A composition constraint
    // or selected_wager does not set it alone.
    bool source_pinned = false;
    // A selected root of a priced or grouped line: the selected-witness
    // proofs re-running their sample.
    bool selected_wager = false;
    // The composition source, covering the group, matrix and root holding sources.
    bool any_composition() const { return composition || group_condition || matrix || root_holding; }
};

// Gives null when the id or the version is missing, so no latest version is ever picked on the
// client's behalf.
json stored_definition(analytics::Analytics& engine, const json& params) {
    if (!present(params, "statistic_id") || !present(params, "version")) return nullptr;
    return engine.definition(params["statistic_id"], params["version"]);
}

// Settles the flags from the untouched parameters. The order counts: prior, hud_group and
// selected_wager need the line and the scope, and source_pinned is computed last because it
// combines the flags before it.
Question classify(analytics::Analytics& engine, const json& params, const json& selected_anchor) {
    Question q;
    q.hud = member(params, "scope") == "hud";
    q.line = prior_lines::request_line(engine, params);
    const int line_schema = schema_of(q.line);
    q.line_schema = line_schema;
    // With an anchor selected, schema 4 sets this flag but can't set hud_group, which starts at 5;
    // schema 3 sets neither.
    q.selected_wager = !selected_anchor.is_null() && line_schema >= 4 && line_schema <= 7;
    // The dependency lookup stands last in the condition, so it runs just for HUD lines within the
    // schema range.
    q.hud_group = q.hud && line_schema >= 5 && line_schema <= 7 &&
                  !opponent_group_consumers::dependencies(engine, {}, {q.line}).empty();
    q.prior = !q.line.is_null() && !q.hud;
    // Constraints are parsed here just to look for the composition dimension, and without a
    // holding classifier such a constraint does not set the flag.
    if (present(params, "holding_classifier")) {
        const json constraints = stat_research::constraints(member(params, "constraints"));
        q.composition = std::any_of(constraints.begin(), constraints.end(), [](const json& item) {
            return item["dimension"] == stat_research::CAUSAL_COMPOSITION_DIMENSION;
        });
    }
    q.group_condition = present(params, "holding_group") && !q.hud;
    q.root_holding = present(params, "holding_predicate");
    // The stored definition is fetched only if the request has not already settled the flag and
    // has sent a source revision outside the HUD.
    if (!q.root_holding && !q.hud && present(params, "expected_source_revision")) {
        const int schema = schema_of(member(stored_definition(engine, params), "decision_context"));
        q.root_holding = schema == 13 || schema == 14;
    }
    q.matrix = present(params, "matrix_selection");
    q.shown_unchanged = present(params, "holding_basis");
    q.connected = present(params, "analysis_selection");
    q.source_pinned = present(params, "expected_source_revision") || q.prior || q.connected || q.group_condition ||
                      q.matrix || q.root_holding;
    return q;
}

// Every member of the request's parsed report filters.
json parsed_filters(const json& request) {
    // Keys that are not report filters are dropped before parsing. What comes back is the parser's
    // own form of the filters, and that form is also echoed to the client.
    json values = json::object();
    for (const auto& [key, value] : request.items())
        if (query_filters::is_filter_key(key)) values[key] = value;
    return query_filters::QueryFilters::parse(values).to_json();
}


// Check 7: the source pin, the definition hash and the common game.
void source_pins(const report_service::ReportService& service, const Question& q, json& request) {
    // Without a pinned source a definition hash has nothing to be checked against, so its key is
    // refused, even when its value is null.
    if (!q.source_pinned) {
        if (request.contains("expected_definition_hash")) {
            throw ValueError("Research definition hashes require an explicit source-pinned saved group");
        }
        return;
    }
    const bool group = present(request, "alias_id") && present(request, "alias_revision");
    // A revision sent with a plain question is refused: pinning needs one of these kinds of
    // question or a saved group named by both id and revision.
    if (!(q.shown_unchanged || q.prior || q.connected || q.any_composition() || q.selected_wager || group)) {
        throw ValueError("Source-pinned Research requires an explicit saved historical group");
    }
    if (present(request, "situation")) {
        throw ValueError("Source-pinned group Research cannot reinterpret an actor-specific situation");
    }
    // This must precede the fallback below, which would otherwise supply a revision the client
    // never saw for a matrix cell that also has, say, a prior line.
    if (q.matrix && !present(request, "expected_source_revision")) {
        throw ValueError("Connected history samples and matrix cells require the exact source revision");
    }
    // Prior, connected and named-group questions may omit the revision and take the service's
    // current one. For the others a missing token stays null and fails the next test; a holding
    // predicate sent without a revision is one such case.
    json token = member(request, "expected_source_revision");
    if (token.is_null() && (q.prior || q.connected || q.group_condition) && service.source_revision()) {
        token = *service.source_revision();
    }
    // The limit of 2000 applies to the decoded text, while control characters are sought in the
    // raw bytes. That works because the bytes of a multibyte UTF-8 character are all 128 or above
    // and can't be mistaken for one.
    const bool fine = token.is_string() && [&] {
        const auto& text = token.get_ref<const std::string&>();
        const auto decoded = core::decode_utf8(text);
        return decoded && !decoded->empty() && decoded->size() <= 2000 &&
               std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 32 || c == 127; });
    }();
    if (!fine) throw ValueError("Provide the exact source snapshot revision");
    // A service that has no source revision refuses here as well. Changed state raises a conflict,
    // whereas malformed input raises a ValueError, so a caller can tell "reopen" from "correct the
    // request".
    if (!service.source_revision() || token != *service.source_revision()) {
        throw AliasScopeConflict("The saved-group source changed; reopen the exact matrix");
    }
    if (!lower_hex(member(request, "expected_definition_hash"), 64)) {
        throw ValueError("Source-pinned Research requires the immutable statistic body hash");
    }
    // A prior line brings its own family; other pinned questions are held to draw. The same value
    // is compared with the family filter further down.
    const std::string family = q.prior ? text_of(member(q.line, "family")) : "draw";
    json definition = stored_definition(service.analytics(), request);
    // For these questions a component stands for its operand, so both the percentage test and the
    // hash below apply to the operand's body and not to the expression that contains it.
    const bool leaf = q.prior || (q.selected_wager && q.line_schema >= 5);
    if (leaf && present(request, "component")) {
        definition = statistic_evaluation::component_context(service.analytics(), definition, request["component"])
                         .operand;
    }
    if (!ordinary_percentage(definition, family)) {
        throw ValueError(
            "Source-pinned matrix Research requires an ordinary draw percentage with a certified opportunity anchor");
    }
    // The hash is recomputed from the stored body, so a client holding a different body is told to
    // reopen. Indexing the request is valid because lower_hex has already shown the field to be a
    // string.
    if (hud_manifest::canonical_hash(definition) != request["expected_definition_hash"]) {
        throw AliasScopeConflict("The pinned Research definition changed; reopen the matrix");
    }
    // The listed filters must be non-empty strings. The unit scale is tested apart, just for being
    // set, since it need not be a string.
    const json filters = parsed_filters(request);
    for (const char* key : {"family", "variant", "ruleset_id", "currency", "room", "betting", "game_kind"}) {
        if (!member(filters, key).is_string() || filters[key].get_ref<const std::string&>().empty()) {
            throw ValueError("Source-pinned group Research requires the exact common draw game and money scope");
        }
    }
    if (member(filters, "unit_scale").is_null() || filters["family"] != family) {
        throw ValueError("Source-pinned group Research requires the exact common draw game and money scope");
    }
    // The pins have done their work and are removed so that they do not travel on as engine
    // fields; run writes the current revision and hash into the answer instead.
    request.erase("expected_source_revision");
    request.erase("expected_definition_hash");
}

// Queried anew at each call, not cached, and null when the meta table has no epoch row.
json stored_epoch(const report_service::ReportService& service) {
    const auto epoch = service.db().query_text("SELECT value FROM meta WHERE key='database_epoch'");
    return epoch ? json(*epoch) : json(nullptr);
}

// Check 8: a frozen saved research group; its packet, and its members as
// the engine's identities.
json saved_group(const report_service::ReportService& service, json& request) {
    // Null here means that no saved group was asked for. One alias field without the other is
    // refused, since an id alone would not fix which membership is meant.
    if (!request.contains("alias_id") && !request.contains("alias_revision")) return nullptr;
    if (!request.contains("alias_id") || !request.contains("alias_revision")) {
        throw ValueError("Group Research requires both alias_id and alias_revision");
    }
    const json id = request["alias_id"];
    // Accepts 1 to 100 ASCII letters, digits, underscores or hyphens; the check runs before the id
    // is used in any lookup.
    const bool id_fine = id.is_string() && [&] {
        const auto& text = id.get_ref<const std::string&>();
        return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    }();
    if (!id_fine) throw ValueError("Choose one exact saved research group");
    alias_scope::validate_revision(request["alias_revision"]);
    // These fields would supply a second population or a HUD context. Testing with contains means
    // that a null value is refused too.
    for (const char* key : {"scope", "members", "profile", "component", "binding_id", "identities", "research_group",
                            "expected_hud_manifest", "expected_hud_manifests", "expected_lineup_revision"}) {
        if (request.contains(key)) {
            throw ValueError(
                "Saved-group Research is historical only; HUD, components and supplied identities are not allowed");
        }
    }
    // An empty player string is accepted as no filter, while a named player would compete with the
    // group's membership.
    const json& player = member(request, "player");
    if (!player.is_null() && player != "") {
        throw ValueError("Saved-group Research cannot combine a single-player filter with group membership");
    }
    if (member(request, "expected_dataset") != service.dataset()) {
        throw ValueError("Group Research requires the selected database context");
    }
    // The shape is tested before equality, so a garbled epoch is a plain error and a well-formed
    // epoch from another database state is a conflict.
    if (!lower_hex(member(request, "expected_database_epoch"), 32)) {
        throw ValueError("Group Research requires the current database epoch");
    }
    if (request["expected_database_epoch"] != stored_epoch(service)) {
        throw AliasScopeConflict("The research database changed; reopen the saved group");
    }
    alias_scope::ResolvedAlias resolved;
    // A conflict raised by the lookup keeps its own message. Any other ValueError at this point is
    // turned into a conflict, because the id and revision have already been validated and the
    // remaining remedy is to reopen the group.
    try {
        resolved = alias_scope::resolve_alias(service.db(), id, "report", nullptr, nullptr, request["alias_revision"]);
    } catch (const AliasScopeConflict&) {
        throw;
    } catch (const ValueError&) {
        throw AliasScopeConflict("The saved research group changed or was removed; reopen it");
    }
    if (member(resolved.alias, "kind") != "group") {
        throw ValueError("Saved-group Research requires a group alias, not a person identity");
    }
    json members = json::array();
    for (const json& item : resolved.members) members.push_back({{"room", item["room"]}, {"player", item["player"]}});
    // Sorting a copy makes the membership hash independent of order: members (B, x), (A, y) hash
    // the same as (A, y), (B, x). The packet itself keeps the resolver's order.
    json sorted = members;
    std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
        return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
               std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
    });
    // From here on the group is expressed by the returned packet, whose members become the
    // engine's identities.
    request.erase("alias_id");
    request.erase("alias_revision");
    return {{"alias_id", id},
            {"alias_revision", resolved.revision},
            {"name", member(resolved.alias, "name")},
            {"kind", "group"},
            {"members", members},
            {"membership_hash", hud_manifest::canonical_hash(json{{"members", sorted}})}};
}

struct Hud {
    // Null means the question is not a HUD one, and later steps test exactly that.
    json manifest;
    // Null even for a HUD question when the table admits no member list for the player; the player
    // field then stays in the request.
    json population;
};

// Gives null when the manifest does not list the statistic.
json admitted_version(const json& manifest, const json& id) {
    for (const json& reference : member(manifest, "definitions"))
        if (member(reference, "id") == id) return reference["version"];
    return nullptr;
}

// Check 9: the HUD population of one admitted table becomes the engine's
// request.
Hud hud_population(const report_service::ReportService& service, const Question& q, json& request) {
    // Outside the HUD both parts stay null and the request is left as it is.
    Hud hud;
    if (!q.hud) return hud;
    const json id = member(request, "statistic_id");
    // The manifest is built from recognised report fields alone, with the statistic's id passed
    // under the name id.
    json fields = json::object();
    for (const auto& [key, value] : request.items())
        if (hud_admission::REPORT_FIELDS.contains(key)) fields[key] = value;
    fields["id"] = id;
    hud.manifest = hud_admission::report_manifest(service.db(), fields, service.dataset(), {text_of(id)}, true,
                                                  hud_populations::populations);
    // Compared as text, so a version sent as "3" matches an admitted 3.
    if (text_of(member(request, "version")) != text_of(admitted_version(hud.manifest, id))) {
        throw ValueError("Research must use the admitted statistic revision");
    }
    // Unknown names are collected first and sorted, so one message lists them all in a stable
    // order rather than stopping at the first.
    std::vector<std::string> unknown;
    for (const auto& [key, value] : request.items()) {
        const bool pin = q.selected_wager && (key == "expected_source_revision" || key == "expected_definition_hash");
        if (!hud_admission::REPORT_FIELDS.contains(key) && !is_control(key) && !pin) unknown.push_back(key);
    }
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        std::string joined;
        for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
        throw ValueError("Unknown research fields: " + joined);
    }
    // The engine request is built afresh, not edited: controls are copied from the client, then
    // the admitted version and the manifest's scope are written over them. Where a key occurs in
    // both, the admitted value wins.
    json engine_request = json::object();
    for (const auto& [key, value] : request.items())
        if (is_control(key)) engine_request[key] = value;
    engine_request["version"] = admitted_version(hud.manifest, id);
    for (const auto& [key, value] : member(hud.manifest, "scope").items())
        if (key != "eligibility_policy") engine_request[key] = value;
    engine_request["player"] = member(request, "player");
    hud.population = hud_populations::population(hud.manifest, text_of(member(request, "player")));
    // A member list replaces the single player; keeping both would narrow the list to that one
    // player's name.
    if (!hud.population.is_null()) engine_request.erase("player");
    request = std::move(engine_request);
    return hud;
}

// Keeps room and player alone, dropping whatever else a member record carries.
json identities_of(const json& members) {
    json out = json::array();
    for (const json& item : members) out.push_back({{"room", item["room"]}, {"player", item["player"]}});
    return out;
}

// What the checks admitted: the engine request and the authorities it
// carries.
struct Admitted {
    Question q;
    json request;
    json group;
    Hud hud;
    json lineage;  // expression_context of a component, else null
    // Null means no member list applies. A group and a HUD population do not occur together, since
    // saved_group refuses any request that has a scope field.
    json identities() const {
        return !group.is_null()           ? identities_of(group["members"])
               : !hud.population.is_null() ? identities_of(hud.population["members"])
                                           : json(nullptr);
    }
};

// Classification and the checks, in their order, before any population is
// read.
Admitted admit(const report_service::ReportService& service, const json& params,
               const json& selected_anchor = nullptr) {
    // Tested first because classification looks fields up by name and needs an object.
    if (!params.is_object()) throw AnalyticsError("Research parameters must be an object");
    analytics::Analytics& engine = service.analytics();
    // Must run on params before the checks below start to erase fields from the copy; the flags
    // describe what was sent.
    const Question q = classify(engine, params, selected_anchor);
    json request = params;

    // Checks, before any population is read.
    if (present(request, "holding_predicate") && q.hud) {
        throw ValueError(
            "Mutable holding conditions are historical; save their immutable statistic before selecting it in a HUD");
    }
    if (present(request, "holding_group") && q.shown_unchanged) {
        throw ValueError("Named holding groups require their original before-decision opportunity");
    }
    // Any non-empty scope counts here, not just the HUD, and an empty string counts as none.
    const bool scoped = present(request, "scope") && request["scope"] != "";
    if (q.matrix && (scoped || q.shown_unchanged || q.connected || present(request, "component"))) {
        throw ValueError("Exact matrix cells are historical root opportunities without another analysis or HUD population");
    }
    if (q.connected && (scoped || q.shown_unchanged || present(request, "component"))) {
        throw ValueError(
            "Connected spot analysis is historical and causal only; HUD, retrospective and formula populations are not "
            "supported");
    }
    // These questions depend on one database state, so both its name and its epoch must match
    // before any population is read.
    if (q.prior || (q.source_pinned && q.any_composition())) {
        if (member(request, "expected_dataset") != service.dataset()) {
            throw AliasScopeConflict("The prior-line database changed; reopen its question");
        }
        if (member(request, "expected_database_epoch") != stored_epoch(service)) {
            throw AliasScopeConflict("The prior-line database epoch changed; reopen its question");
        }
    }
    // Presence of holding_basis brought the request here; now its value must be the one supported
    // basis, and the source must be pinned.
    if (q.shown_unchanged) {
        if (request["holding_basis"] != "later_reveal_unchanged" || !q.source_pinned) {
            throw ValueError("Shown unchanged Research requires its exact holding basis and source snapshot pin");
        }
        if (scoped || present(request, "component")) {
            throw ValueError("Shown unchanged Research cannot enter HUD or expression populations");
        }
        if (member(request, "expected_dataset") != service.dataset()) {
            throw ValueError("Shown unchanged Research requires the selected database");
        }
        if (member(request, "expected_database_epoch") != stored_epoch(service)) {
            throw AliasScopeConflict("The retrospective database changed; reopen its range");
        }
    }
    // The order is fixed by what each step consumes. source_pins needs the alias fields, which
    // saved_group then erases, and hud_population comes last because it may replace the request
    // entirely.
    source_pins(service, q, request);
    const json group = saved_group(service, request);
    const Hud hud = hud_population(service, q, request);

    // The expression component: the engine researches its pinned leaf.
    json lineage = nullptr;
    // The component is read from params, since the HUD step may have rebuilt the request without
    // it, but the version comes from the request, where that step has put the admitted one.
    if (present(params, "component")) {
        const auto context = statistic_evaluation::component_context(
            engine, engine.definition(params["statistic_id"], member(request, "version")), params["component"]);
        lineage = context.lineage;
        request["statistic_id"] = lineage["leaf"]["id"];
        request["version"] = lineage["leaf"]["version"];
        request.erase("component");
        // A population chosen by the client is kept. Otherwise the metric picks it: non_hits reads
        // misses, hits reads hits, and another metric reads opportunities.
        if (!present(request, "population")) {
            const json& metric = lineage["metric"];
            request["population"] = metric == "hits" ? "hits" : metric == "non_hits" ? "misses" : "opportunities";
        }
    }

    return {q, std::move(request), group, hud, std::move(lineage)};
}

// A profile root is admitted first; its pins are its own, not a saved
// group's source pins, so the ordinary admission goes without them.
json without_profile_pins(const report_service::ReportService& service, const json& sent) {
    json params = sent;
    // Both pins go together: a definition hash left without its revision could be refused by
    // source_pins. Classification then sees the question as pinned only if another flag makes it
    // so.
    if (present(sent, "profile_selection")) {
        profile_research::admit(service, sent);
        params.erase("expected_source_revision");
        params.erase("expected_definition_hash");
    }
    return params;
}

ordered_json run(const report_service::ReportService& service, const json& sent, Form form,
                 const json& selected_anchor) {
    const bool profile = present(sent, "profile_selection");
    const json params = without_profile_pins(service, sent);
    const Admitted admitted = admit(service, params, selected_anchor);
    // These names refer into admitted, which has to stay alive to the end of the function.
    const auto& [q, request, group, hud, lineage] = admitted;
    analytics::Analytics& engine = service.analytics();
    // Ownership counts as reviewed exactly when a HUD manifest was admitted.
    const research_samples::SampleOptions options{.reviewed_ownership = !hud.manifest.is_null(),
                                                  .identities = admitted.identities(),
                                                  .selected_anchor = selected_anchor};
    std::unique_ptr<stat_research::StatResearch> engine_of_request;
    // A second, non-owning view of the object held by engine_of_request, non-null just for the
    // later-reveal basis. It also selects the answering functions below.
    revealed_research::RevealedResearch* revealed = nullptr;
    // A preview answers its own closed set of controls, which has no basis.
    if (q.shown_unchanged && form != Form::preview) {
        auto shown = std::make_unique<revealed_research::RevealedResearch>(service.db(), service.check_callable());
        revealed = shown.get();
        engine_of_request = std::move(shown);
    } else {
        engine_of_request = std::make_unique<stat_research::StatResearch>(service.db(), service.check_callable());
    }
    stat_research::StatResearch& research = *engine_of_request;
    // The preview returns here, before the group, lineage and HUD packets are added.
    if (form == Form::preview) {
        // A preview is always source-pinned: the route in front of it
        // requires every pin and the admitted line.
        ordered_json answer = research_samples::prior_holding_preview(research, request, options);
        answer["source_revision"] = service.source_revision() ? json(*service.source_revision()) : json(nullptr);
        answer["dataset"] = service.dataset();
        answer["database_epoch"] = member(params, "expected_database_epoch");
        // The request may by now name a component's leaf, and then the hash is that leaf's.
        answer["definition_hash"] = hud_manifest::canonical_hash(stored_definition(engine, request));
        return answer;
    }
    const bool hands = form == Form::hands;
    ordered_json answer;
    if (revealed != nullptr) {
        answer = hands ? ordered_json(revealed_research::hands(*revealed, request, options))
                       : revealed_research::report(*revealed, request, options.reviewed_ownership,
                                                   options.identities);
    } else {
        answer = hands ? ordered_json(research_samples::hands(research, request, options))
                       : research_report::report(research, request, options.reviewed_ownership, options.identities);
    }

    // After the answer: pins and lineage the client sends back.
    const json& definition = answer["definition"];
    // definition above is a json converted from the ordered_json answer, thus a separate value.
    // Adding keys to the answer, which can move its members, leaves it intact.
    const json filters = parsed_filters(request);
    if (!q.line.is_null()) answer["filters"] = filters;
    // The epoch is echoed from the parameters as sent, while revision and dataset come from the
    // service, so that the client can send the same set back with its next question.
    if (q.prior || q.hud_group || q.connected || q.selected_wager || q.shown_unchanged ||
        (q.source_pinned && q.any_composition())) {
        answer["source_revision"] = service.source_revision() ? json(*service.source_revision()) : json(nullptr);
        answer["dataset"] = service.dataset();
        answer["database_epoch"] = member(params, "expected_database_epoch");
        answer["definition_hash"] = hud_manifest::canonical_hash(json(definition));
    }
    // Connected spot analysis is refused in admit for HUD and component questions, so the report
    // says so in advance; sample pages omit the field.
    if (!hands && (!hud.manifest.is_null() || !lineage.is_null())) answer["spot_analysis_supported"] = false;
    if (!group.is_null()) {
        answer["research_group"] = group;
        answer["filters"] = filters;
        answer["definition_hash"] = hud_manifest::canonical_hash(json(definition));
        // A group that is not source-pinned gets its definition hash but no revision, dataset or
        // epoch.
        if (q.source_pinned) {
            answer["source_revision"] = service.source_revision() ? json(*service.source_revision()) : json(nullptr);
            answer["dataset"] = service.dataset();
            answer["database_epoch"] = member(params, "expected_database_epoch");
        }
        if (hands) attach_group_accounts(engine, answer, filters, group["members"]);
        answer["research_group_basis"] = RESEARCH_GROUP_BASIS;
    }
    // Runs after the pins because it replaces the definition hash set above with the one computed
    // for the component.
    if (!lineage.is_null()) {
        const json attached = statistic_expressions::attach_component(json{{"definition", definition}}, lineage);
        answer["expression_context"] = attached["expression_context"];
        answer["definition_hash"] = attached["definition_hash"];
    }
    // Comes after the other packets, so a key returned by attach_lineage replaces one of the same
    // name. The definition is skipped to keep the engine's own.
    if (!hud.manifest.is_null()) {
        answer["hud_context_revision"] = hud_scope::context_revision(service.db());
        answer["hud_ownership_version"] = 1;
        answer["ownership_policy_revision"] = member(member(hud.manifest, "ownership"), "policy_revision");
        // Takes params, not the request, because the HUD step rebuilt the request from admitted
        // values.
        const json bound =
            hud_admission::attach_lineage(json{{"definition", definition}}, hud.manifest, params["statistic_id"], params);
        for (const auto& [key, value] : bound.items())
            if (key != "definition") answer[key] = value;
    }
    // Works on the finished answer and on the request as sent, which still has the profile's pins.
    if (profile) return ordered_json(profile_research::attach(service, sent, json(answer), hands));
    return answer;
}

}  // namespace

// Decides whether a statistic can be source-pinned. A missing unit counts as percent, and the
// family must be listed. A decision source then passes at once, while a participant source passes
// only if decision_context reports its authoring as supported.
bool ordinary_percentage(const json& definition, const std::string& family) {
    if (statistic_expressions::is_expression(definition)) return false;
    const json& unit = member(definition, "unit");
    if (!unit.is_null() && unit != "percent") return false;
    const json& source = member(definition, "source");
    if (source != "participant" && source != "decision") return false;
    const json& families = member(definition, "families");
    if (!families.is_array() || std::find(families.begin(), families.end(), json(family)) == families.end()) {
        return false;
    }
    if (source == "decision") return true;
    const auto capability = decision_context::authoring(definition);
    return capability && member(*capability, "supported") == true;
}

// The selected anchor is forwarded for sample pages alone; a report is classified as if none had
// been given.
ordered_json stat_research(const report_service::ReportService& service, const json& params, bool hands,
                           const json& selected_anchor) {
    return service.wrapped(params, [&] {
        return run(service, params, hands ? Form::hands : Form::report, hands ? selected_anchor : json(nullptr));
    });
}

// Uses the same admission as the other forms, without a selected anchor.
ordered_json prior_holding_preview(const report_service::ReportService& service, const json& params) {
    return service.wrapped(params, [&] { return run(service, params, Form::preview, nullptr); });
}

// Admits the request and prepares its view without answering it. The engine is returned together
// with the view, along with the admitted question, manifest, population and group that later
// facets need.
Prepared prepare(const report_service::ReportService& service, const json& params) {
    return service.wrapped(params, [&] {
        Admitted admitted = admit(service, without_profile_pins(service, params));
        // The engine built below is the ordinary one and Prepared receives no lineage, so a
        // later-reveal basis or a component is refused.
        if (admitted.q.shown_unchanged || !admitted.lineage.is_null()) {
            throw ValueError("Prepared Research facets require an ordinary current-source root");
        }
        Prepared out;
        out.engine = std::make_unique<stat_research::StatResearch>(service.db(), service.check_callable());
        const json& request = admitted.request;
        const json definition = service.analytics().definition(request["statistic_id"], member(request, "version"));
        std::vector<json> extra;
        if (!admitted.q.line.is_null()) extra.push_back(admitted.q.line);
        // Opponent groups may be referenced by the statistic or by the request's line, so both are
        // searched before the view is prepared within their execution.
        const std::vector<json> deps = opponent_group_consumers::dependencies(service.analytics(), {definition}, extra);
        const json& room = member(request, "room");
        opponent_group_consumers::execution(
            service.db(), deps,
            room.is_string() && !room.get_ref<const std::string&>().empty() ? std::optional<std::string>(room.get<std::string>())
                                                                           : std::nullopt,
            [&](const opponent_group_consumers::Resolved&) {
                out.view = out.engine->prepare(request, {.reviewed_ownership = !admitted.hud.manifest.is_null(),
                                                         .identities = admitted.identities()});
            });
        // This is the admitted request, without the pins and alias fields that the checks
        // consumed, not the parameters as sent.
        out.question = request;
        out.manifest = admitted.hud.manifest;
        out.hud_population = admitted.hud.population;
        out.research_group = admitted.group;
        return out;
    });
}

// Carries out admission and view preparation purely for their refusals: the view is discarded, and
// returning normally means the request was accepted. Unlike prepare, it does not turn away
// components or the later-reveal basis.
void dry_admission(const report_service::ReportService& service, const json& sent) {
    service.wrapped(sent, [&] {
        const Admitted admitted = admit(service, without_profile_pins(service, sent));
        const json& request = admitted.request;
        stat_research::StatResearch engine(service.db(), service.check_callable());
        const json definition = service.analytics().definition(request["statistic_id"], member(request, "version"));
        std::vector<json> extra;
        if (!admitted.q.line.is_null()) extra.push_back(admitted.q.line);
        const json& room = member(request, "room");
        opponent_group_consumers::execution(
            service.db(), opponent_group_consumers::dependencies(service.analytics(), {definition}, extra),
            room.is_string() && !room.get_ref<const std::string&>().empty() ? std::optional<std::string>(room.get<std::string>())
                                                                           : std::nullopt,
            [&](const opponent_group_consumers::Resolved&) {
                engine.prepare(request, {.reviewed_ownership = !admitted.hud.manifest.is_null(),
                                         .identities = admitted.identities()});
            });
        // Only gives the callable a result to return; the value is dropped.
        return 0;
    });
}

// Adds to each hand of the page the group accounts found in it and their combined net. Ids are
// gathered first so that one query serves the whole page, and its rows are then matched back by
// hand id.
void attach_group_accounts(analytics::Analytics& engine, ordered_json& page, const json& filters,
                           const json& members, const char* refused) {
    ordered_json& hands = page["hands"];
    std::set<int64_t> ids;
    for (const auto& hand : hands) {
        const auto& id = hand["id"];
        if (!id.is_number_integer() || id.get<int64_t>() < 1) {
            throw ValueError(refused);
        }
        ids.insert(id.get<int64_t>());
    }
    // With the set removing repeats, 100 different hands pass and 101 are refused.
    if (ids.size() > MAX_PAGE_HANDS) throw ValueError(refused);
    std::map<int64_t, json> accounts;
    if (!ids.empty()) {
        // The query uses the same filters as the page and the group's members as identities, so
        // other players in the hand are not listed.
        scope_compiler::ScopeOptions options;
        options.identities = identities_of(members);
        const auto scope =
            statistic_evaluation::scope(engine, query_filters::QueryFilters::parse(filters), options);
        auto select = engine.db().prepare(scope.sql +
                                          " SELECT DISTINCT hand_row_id,room,player,net FROM eligible WHERE hand_row_id "
                                          "IN (SELECT value FROM json_each(?)) ORDER BY hand_row_id,room,player");
        // Binding follows placeholder order: the scope's values come first, then the ids as one
        // JSON array. Hands 7 and 12 are bound as [7,12] and unpacked by json_each, so the SQL
        // does not vary with the page size.
        int index = 1;
        for (const auto& value : scope.values) select.bind(index++, value);
        select.bind(index, json(std::vector<int64_t>(ids.begin(), ids.end())).dump());
        while (select.step()) {
            // A net that is not an integer or lies beyond MAX_SAFE becomes null, yet its account
            // stays listed, so the reader sees that a member took part.
            const json net = stat_research::value_json(select.column_value(3));
            const bool exact = net.is_number_integer() && net.get<int64_t>() >= -MAX_SAFE && net.get<int64_t>() <= MAX_SAFE;
            accounts[select.column_int64(0)].push_back(
                {{"room", select.column_text(1)}, {"player", select.column_text(2)}, {"net", exact ? net : json(nullptr)}});
        }
    }
    // A hand with no matching account gets an empty list and a null net, which keeps "nothing
    // found" distinct from a net of 0.
    for (auto& hand : hands) {
        const json listed = accounts.contains(hand["id"].get<int64_t>()) ? accounts[hand["id"].get<int64_t>()]
                                                                          : json::array();
        json sum = nullptr;
        if (!listed.empty()) {
            int64_t total = 0;
            // Once false it stays false, and later terms are no longer added. Nets of 150 and -40
            // give 110; nets of 150 and null give null, not a partial 150.
            bool known = true;
            for (const json& account : listed) {
                // Each term is within the safe range, so the sum cannot overflow.
                known = known && account["net"].is_number_integer();
                if (known) total += account["net"].get<int64_t>();
                known = known && total >= -MAX_SAFE && total <= MAX_SAFE;
            }
            if (known) sum = total;
        }
        hand["research_group_accounts"] = listed;
        hand["research_group_net"] = sum;
    }
}

}  // namespace qm::research_routes
