/*
 * Turns a saved study card, a label with a recipe for one report, into something that can be run
 * again and shown to be unchanged. A draft card is hydrated: its recipe is checked, frozen
 * definitions and rosters are added, and the result is hashed. A stored card is checked against
 * its own contents, and stripping the frozen parts gives back the draft. Execution does both
 * checks, sends the recipe to the engine for its kind, and returns public packets beside a fuller
 * proof. Publication comes last and compares that proof with the database as it then stands. The
 * table line and tendency engines have to be installed before recipes of those kinds are checked.
 */
#include "quill_mark/research/saved_exact_studies.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/research/response_branch_reports.hpp"
#include "quill_mark/research/response_episode_reports.hpp"
#include "quill_mark/research/saved_research_line.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "quill_mark/storage/recorded_stakes.hpp"
#include "quill_mark/storage/schema/migrations.hpp"

namespace qm::saved_exact_studies {

using alias_scope::AliasScopeConflict;
using closed_members::integer_in;
using core::AnalyticsError;
using core::member;
using research_workbooks::ResearchWorkbookConflict;
using table_replays::HudManifestConflict;
namespace wb = research_workbooks;

namespace {

constexpr const char* PLACEHOLDER_EPOCH = "00000000000000000000000000000000";
constexpr const char* PLACEHOLDER_SOURCE = "saved-exact-structural-validation";
// Cards with this holding basis take a separate path twice: run_request adds their retrospective
// selection and generation pin, and execute reads their source hands through later_reveal_page.
constexpr const char* LATER_REVEAL = "later_reveal_unchanged";

// Raw request JSON may be passed in: a value that is not a string is simply not a member. The type
// test has to come first, because get_ref throws on a type mismatch.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const json& value) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

// The same test for names written in braces at the call, from which the array overload cannot
// deduce its size.
bool one_of(std::initializer_list<std::string_view> names, const json& value) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

// Gives 0 when no integer version is found, so a null selection compares as older than version 1.
// Tests such as `< 4` and `== 5` then need no null check of their own.
int64_t schema_number(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int64_t>() : 0;
}

// Upper-case digits are refused, which leaves one spelling for each digest. Plain string
// comparison with a freshly computed hash is then enough.
bool is_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit counts code points, not bytes: 160 two-byte letters take 320 bytes and still pass a
// limit of 160. Text that does not decode as UTF-8 is refused, as are characters below 32, which
// include tab and newline. An empty string passes.
bool short_literal(const json& value, std::size_t limit) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    return points && points->size() <= limit &&
           std::none_of(points->begin(), points->end(), [](char32_t c) { return c < 32; });
}

// A database without the meta value gives an empty string here, not an error. assert_publication
// therefore reads the meta value itself, so that a missing epoch is refused there.
std::string current_epoch(core::Connection& db) {
    const auto epoch = migrations::meta_value(db, "database_epoch");
    return epoch ? *epoch : std::string();
}

// The same three context members that a run adds to a recipe, with fixed values. They let the
// shape checks call the normalisers and engine request parsers without depending on the source
// revision that happens to be loaded.
json placeholder() {
    return {{"expected_dataset", "user"},
            {"expected_database_epoch", PLACEHOLDER_EPOCH},
            {"expected_source_revision", PLACEHOLDER_SOURCE}};
}

// Reduces a roster to room and player and sorts it by room, then player, so that two rosters can
// be compared or hashed whatever order they came in. Rooms and players B/x, A/z, A/y come out as
// A/y, A/z, B/x. Other member fields are dropped and duplicates are kept.
json sorted_pairs(const json& members) {
    json out = json::array();
    for (const json& item : members) out.push_back({{"room", item["room"]}, {"player", item["player"]}});
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
        return std::tie(a["room"].get_ref<const std::string&>(), a["player"].get_ref<const std::string&>()) <
               std::tie(b["room"].get_ref<const std::string&>(), b["player"].get_ref<const std::string&>());
    });
    return out;
}

// The hash follows the order of the list it is given, so callers pass a list that sorted_pairs
// made or that has just been compared with one.
std::string membership_hash(const json& members) { return hud_manifest::canonical_hash(json{{"members", members}}); }

// ---- Population proofs ---------------------------------------------------------------

// The proof of a population made from the current aliases: an account is
// its own proof; a saved alias (person or group) is frozen at its pinned
// revision, a changed revision being the alias conflict.
json make_proof(core::Connection& db, const json& population) {
    if (member(population, "kind") == "account") return population;
    const auto resolved =
        alias_scope::resolve_alias(db, population["id"], "report", nullptr, nullptr, population["revision"]);
    const json& alias = resolved.alias;
    const json members = sorted_pairs(alias["members"]);
    // A missing `updated_at` is written as null so that the proof has the same eight members in
    // either case, which the closed member check in validate_proof requires. That function leaves
    // the null out again before it rebuilds the alias.
    return {{"kind", "alias"},
            {"id", population["id"]},
            {"revision", population["revision"]},
            {"name", alias["name"]},
            {"alias_kind", alias["kind"]},
            {"members", members},
            {"membership_hash", membership_hash(members)},
            {"updated_at", alias.contains("updated_at") ? alias["updated_at"] : json(nullptr)}};
}

// Checks a frozen proof from its own contents and takes no database, so a stored card can still be
// validated after the live alias has moved on. Comparing with the live alias is the work of
// make_proof, which execute and assert_publication reach by other calls.
void validate_proof(const json& proof, const json& population) {
    // An account has nothing frozen beside its selector, so equality with the population is the
    // whole check.
    if (member(population, "kind") == "account") {
        if (proof != population) throw AnalyticsError("Saved exact account identity failed integrity checks");
        return;
    }
    if (!closed_members::exact_members(proof, {"kind", "id", "revision", "name", "alias_kind", "members", "membership_hash", "updated_at"})) {
        throw AnalyticsError("Saved exact study frozen alias proof has unsupported or missing fields");
    }
    if (proof["kind"] != "alias" || proof["id"] != member(population, "id") ||
        proof["revision"] != member(population, "revision")) {
        throw AnalyticsError("Saved exact alias selector and frozen proof differ");
    }
    if (proof["alias_kind"] != "person" && proof["alias_kind"] != "group") {
        throw AnalyticsError("Saved exact study requires the original alias semantics");
    }
    // The alias is rebuilt from the frozen id, name, kind, members and time, and its revision is
    // deliberately not passed in: the one that normalize_alias returns must match the stored one.
    // Members must already be in sorted_pairs order, and the membership hash is computed after
    // that has been established. An exception from malformed members counts as a failed check, so
    // the caller sees one error for both cases.
    const bool intact = [&] {
        try {
            json value = {{"id", proof["id"]}, {"name", proof["name"]}, {"kind", proof["alias_kind"]},
                          {"members", proof["members"]}};
            if (!proof["updated_at"].is_null()) value["updated_at"] = proof["updated_at"];
            const json alias = alias_scope::normalize_alias(value);
            return sorted_pairs(alias["members"]) == proof["members"] && alias["name"] == proof["name"] &&
                   alias["revision"] == proof["revision"] &&
                   proof["membership_hash"] == membership_hash(proof["members"]);
        } catch (const std::exception&) {
            return false;
        }
    }();
    if (!intact) throw AnalyticsError("Saved exact alias roster failed integrity checks");
}

// ---- Pinned definitions -----------------------------------------------------------------

int64_t context_schema(const json& body) { return schema_number(member(body, "decision_context")); }

// Freezes the full body of one statistic version beside its selector. The body is fetched by id
// and version and then hashed, so a body that changed while its version number stayed the same is
// still caught. A lookup that fails is reported as a conflict, like a changed body.
json make_definition(analytics::Analytics& analytics, const json& statistic) {
    json body;
    try {
        body = analytics.definition(statistic["id"], statistic["version"]);
    } catch (const core::ValueError&) {
        throw ResearchWorkbookConflict("The saved exact statistic revision is unavailable");
    }
    // Tested before the hash, so a context 14 statistic gets this explanation even when its saved
    // hash no longer matches.
    if (context_schema(body) == 14) {
        throw AnalyticsError(
            "Root-depth custom statistics retain exact source hands; saved exact-study wrappers do not support context "
            "14 yet");
    }
    if (hud_manifest::canonical_hash(body) != statistic["definition_hash"]) {
        throw ResearchWorkbookConflict("The saved exact statistic revision changed");
    }
    // `opportunity_context` is derived from the body alone. It is stored so that readers need not
    // derive it, and validate_definition computes it again to make sure the two still agree.
    return {{"id", statistic["id"]},
            {"version", statistic["version"]},
            {"definition_hash", statistic["definition_hash"]},
            {"body", body},
            {"opportunity_context", core_opening_anchors::metadata(body)}};
}

// The stored counterpart of make_definition: the frozen body is tested against its own hash and
// selector, and the live definition is not fetched. A card can thus be valid here while execute
// still reports that the live statistic changed.
void validate_definition(analytics::Analytics& analytics, const json& definition, const json& statistic) {
    if (!closed_members::exact_members(definition, {"id", "version", "definition_hash", "body", "opportunity_context"})) {
        throw AnalyticsError("Saved exact study immutable definition has unsupported or missing fields");
    }
    // Rebuilds the three-member selector from the frozen fields, so one comparison covers id,
    // version and hash and also refuses a selector with extra members.
    const json reference = {
        {"id", definition["id"]}, {"version", definition["version"]}, {"definition_hash", definition["definition_hash"]}};
    if (reference != statistic) throw AnalyticsError("Saved exact immutable statistic selector differs");
    const json& body = definition["body"];
    if (context_schema(body) == 14) throw AnalyticsError("Saved exact-study wrappers do not support context 14");
    const bool intact = body.is_object() && member(body, "id") == reference["id"] &&
                        member(body, "version") == reference["version"] &&
                        hud_manifest::canonical_hash(body) == reference["definition_hash"] &&
                        definition["opportunity_context"] == core_opening_anchors::metadata(body);
    if (!intact) throw AnalyticsError("Saved exact immutable statistic body failed integrity checks");
    // The structural check runs on a copy with an id of its own. This must follow the integrity
    // test above, because changing the id also changes the hash of the body.
    json structural = body;
    structural["id"] = "saved_exact_structural_validation";
    analytics::validate_definition(analytics, structural);
}

// ---- Study controls -----------------------------------------------------------------------

json check_controls(const json& value) {
    // An unknown key is refused, not dropped, because run_request copies controls straight into
    // the research request, where an extra key could replace one of the members set earlier.
    if (!value.is_object() ||
        std::any_of(value.items().begin(), value.items().end(), [](const auto& item) {
            return std::find(CONTROLS.begin(), CONTROLS.end(), item.key()) == CONTROLS.end();
        })) {
        throw AnalyticsError("Saved exact study controls must be reusable semantic selectors");
    }
    json c = value;
    // An absent key passes, but an explicit null is refused because it is not one of the names.
    // The round and bucket checks below differ: there null is accepted.
    const std::pair<const char*, std::initializer_list<std::string_view>> enums[] = {
        {"population", {"opportunities", "hits", "misses"}},
        {"decision", {"all", "betting", "draw"}},
        {"facing", {"any", "facing", "unopened"}},
        {"opponent", {"any", "hero", "other", "unknown"}},
        {"opponent_basis", {"aggressor", "live"}},
    };
    for (const auto& [name, allowed] : enums) {
        if (c.contains(name) && !one_of(allowed, c[name])) {
            throw AnalyticsError(std::string("Saved exact study has an unsupported ") + name);
        }
    }
    // Rounds run from 0 to 3, so 3 passes and 4 is refused.
    if (c.contains("round") && !c["round"].is_null() && !integer_in(c["round"], 0, 3)) {
        throw AnalyticsError("Saved exact study requires a bounded round");
    }
    if (c.contains("dimension") &&
        !(c["dimension"].is_string() && event_context::is_dimension(c["dimension"].get_ref<const std::string&>()))) {
        throw AnalyticsError("Choose one existing Research dimension");
    }
    // Null is a valid bucket. The inner error is replaced so that this control has one message
    // whatever text rule was broken.
    if (c.contains("bucket") && !c["bucket"].is_null()) {
        try {
            wb::text(c["bucket"], "Research bucket", 2000);
        } catch (const AnalyticsError&) {
            throw AnalyticsError("Research bucket must be bounded plain text");
        }
    }
    // The limit must be 1 to 100: a group_limit of 0 or 101 is refused, not clamped. The offset
    // below may be 0.
    if (c.contains("group_limit") && !integer_in(c["group_limit"], 1, 100)) {
        throw AnalyticsError("Saved exact study requires a bounded group_limit");
    }
    if (c.contains("group_offset") && !integer_in(c["group_offset"], 0, 100000000)) {
        throw AnalyticsError("Saved exact study requires a bounded group_offset");
    }
    if (c.contains("group_search") && !short_literal(c["group_search"], 160)) {
        throw AnalyticsError("Saved exact study group search must be a short literal");
    }
    // From here on, values are replaced by what their own modules normalise them to. Two spellings
    // that normalise alike then give the same stored recipe and the same question hash.
    if (c.contains("constraints")) c["constraints"] = stat_research::constraints(c["constraints"]);
    if (c.contains("numeric_constraints")) {
        c["numeric_constraints"] =
            core::as_analytics([&] { return numeric_sizing::normalize_numeric_constraints(c["numeric_constraints"]); });
    }
    if (c.contains("prior_line")) c["prior_line"] = prior_lines::normalize(c["prior_line"]);
    if (c.contains("analysis_selection")) c["analysis_selection"] = spot_analysis::normalize(c["analysis_selection"]);
    if (c.contains("sizing_dimension") &&
        !(c["sizing_dimension"].is_string() &&
          decision_sizing::find_dimension(c["sizing_dimension"].get_ref<const std::string&>()) != nullptr)) {
        throw AnalyticsError("Choose one existing current-decision sizing quantity");
    }
    // Each of these five is optional and is rewritten in place. They need only their own value;
    // whether a holding condition suits the game is tested later by controls_game, once the root
    // has supplied the filters.
    core::as_analytics([&] {
        if (c.contains("holding_classifier")) c["holding_classifier"] = holding_composition::normalize_pin(c["holding_classifier"]);
        if (c.contains("holding_group")) c["holding_group"] = holding_groups::normalize(c["holding_group"]);
        if (c.contains("row_axis")) c["row_axis"] = holding_groups::normalize_axis(c["row_axis"]);
        if (c.contains("matrix_selection")) {
            c["matrix_selection"] = holding_groups::normalize_cell_selection(c["matrix_selection"]);
        }
        if (c.contains("holding_predicate")) c["holding_predicate"] = holding_predicates::normalize(c["holding_predicate"]);
    });
    // The population may be stated twice, as a control and inside the connected selection, and the
    // two must agree. `hits` beside a selection over `misses` is refused. The test comes last
    // because it reads the selection that was normalised above.
    if (c.contains("population") && c.contains("analysis_selection") &&
        c["population"] != c["analysis_selection"]["population"]) {
        throw AnalyticsError("Saved exact study line and opportunity population disagree");
    }
    return c;
}

// Every stage holding condition of a connected selection of schema 4 or 5
// names the scope's game.
void selection_game(const json& selection, const json& filters) {
    // Earlier schemas and a null selection, which counts as 0, stop here. The loop reads
    // `holding_conditions` with an unchecked lookup, so a stage without that member must not reach
    // it.
    if (schema_number(selection) < 4) return;
    for (const json& stage : selection["stages"]) {
        analysis_holding_conditions::validate_game(stage["holding_conditions"], filters);
    }
}

void controls_game(const json& controls, const json& filters) {
    if (controls.contains("holding_predicate")) {
        // The single predicate is wrapped as a list holding one condition, so that the validator
        // for stage conditions can judge it against the same filters.
        analysis_holding_conditions::validate_game(json::array({{{"expression", controls["holding_predicate"]}}}),
                                                   filters);
    }
    if (controls.contains("analysis_selection")) selection_game(controls["analysis_selection"], filters);
}

// An ordinary root keeps its question: only view controls may differ from
// the card's, and a connected line may only narrow the card's saved line.
void locked_controls(const json& controls, const json& card) {
    // The card keeps these three question fields beside its controls, not among them. They are
    // added to the copy so that one loop can compare a recipe control with whichever place holds
    // the original.
    json locked = card["controls"];
    for (const char* key : {"constraints", "numeric_constraints", "prior_line"}) locked[key] = card[key];
    for (const auto& [key, value] : controls.items()) {
        // View controls are skipped, and the rest must repeat the card's value exactly. If the
        // card's `prior_line` is null, for example, a recipe that names a line there is refused,
        // since that would ask a different question under the same card.
        if (std::find(VIEW_CONTROLS.begin(), VIEW_CONTROLS.end(), key) != VIEW_CONTROLS.end()) continue;
        if (!locked.contains(key) || locked[key] != value) {
            throw AnalyticsError("A saved ordinary study cannot replace its locked " + key);
        }
    }
    if (card.contains("analysis_recipe") && controls.contains("analysis_selection") &&
        !saved_research_line::extends(controls["analysis_selection"], card["analysis_recipe"]["selection"])) {
        throw AnalyticsError("A saved ordinary study cannot widen its original connected line");
    }
}

// ---- Run requests -------------------------------------------------------------------------

struct Generations {
    std::string research;
    std::string retrospective;
};

// Whether a research recipe uses event depth: its controls' selection, its
// response branch's line or its ordinary root's saved line has schema 5.
bool uses_depth(const json& recipe) {
    // The two kinds count differently: a table line recipe has depth from its own schema 4, while
    // a research recipe has it when a selection inside it is schema 5. execution_generation uses
    // the answer to decide whether depth generations belong in its hash.
    if (member(recipe, "kind") == "line_explorer") return schema_number(recipe) == 4;
    if (member(recipe, "kind") != "research") return false;
    if (schema_number(member(member(recipe, "controls"), "analysis_selection")) == 5) return true;
    if (schema_number(member(member(member(recipe, "response_branch"), "analysis_recipe"), "selection")) == 5) {
        return true;
    }
    // The root card's own line counts even when the controls name no selection, because
    // run_request merges that line into the controls before the study runs.
    const json& root = member(recipe, "root");
    return member(root, "kind") == "ordinary" &&
           schema_number(member(member(member(root, "card"), "analysis_recipe"), "selection")) == 5;
}

// The research request that rebuilds the recipe's root on `service`, with
// the current pins of `db`.
json run_request(const report_service::ReportService& service, const json& recipe) {
    // The request is built from the general to the specific, and a later write replaces an earlier
    // one: filters first, then the statistic, then the card's values, then the recipe's controls.
    // Defaults follow and fill gaps without replacing anything, and the generation pins come at
    // the end. Moving a block changes which value wins.
    core::Connection& db = service.db();
    const json context = {{"expected_dataset", service.dataset()},
                          {"expected_database_epoch", current_epoch(db)},
                          {"expected_source_revision",
                           service.source_revision() ? json(*service.source_revision()) : json(nullptr)}};
    const json& root = recipe["root"];
    json controls = recipe["controls"];
    json request;
    // The prior line that will be in force, kept aside because it decides below whether the causal
    // wager generation must be pinned.
    json active_line = nullptr;
    if (root["kind"] == "profile") {
        const json& selection = root["selection"];
        request = selection["filters"];
        request["statistic_id"] = selection["statistic"]["id"];
        request["version"] = selection["statistic"]["version"];
        // The context goes in twice, inside the profile selection and on the request itself, both
        // times from the same values, so the two cannot disagree.
        json pinned = selection;
        pinned.update(context);
        request["profile_selection"] = pinned;
        request["expected_definition_hash"] = selection["statistic"]["definition_hash"];
        request.update(context);
        // A `prior_line` control that is present decides the matter, whatever it holds; the line
        // in the definition's body is used when the control is absent.
        active_line = controls.contains("prior_line") ? controls["prior_line"]
                                                      : opponent_group_consumers::line(root["authority"]["definition"]["body"]);
    } else {
        const json& card = root["card"];
        request = card["filters"];
        // The card's saved controls are laid over its filters, and its three question fields are
        // written after them, so those fields win where a name appears in both.
        for (const auto& [key, value] : card["controls"].items()) request[key] = value;
        request["statistic_id"] = card["definition"]["id"];
        request["version"] = card["definition"]["version"];
        for (const char* key : {"constraints", "numeric_constraints", "prior_line"}) request[key] = card[key];
        const json& population = card["population"];
        const bool group = population["kind"] == "group";
        if (group) {
            request["alias_id"] = population["alias_id"];
            request["alias_revision"] = population["alias_revision"];
        }
        // In this function the holding basis is taken from the card in this branch alone.
        // check_research looks for that member in the finished request to decide whether a dry
        // admission is made.
        const bool later = card["holding_basis"] == LATER_REVEAL;
        if (later) {
            request["holding_basis"] = card["holding_basis"];
            request["retrospective_selection"] = card["retrospective_selection"];
            request["expected_retrospective_generation"] = revealed_range_projection::generation(db);
        }
        // The card's connected line is merged into the recipe's controls here and the merged set
        // replaces the local one. The copy loop and the tests for sizing and depth pins below
        // therefore see the selection that will really run.
        if (card.contains("analysis_recipe")) {
            controls = saved_research_line::apply(controls, card["analysis_recipe"], card["holding_basis"]);
        }
        // Here a null line on the card means that the definition's own line applies, unlike the
        // profile branch, where the presence of the control decides.
        active_line = card["prior_line"].is_null() ? opponent_group_consumers::line(card["definition"]["body"])
                                                   : card["prior_line"];
        // Group, line, later reveal and connected or grouped views carry the full context,
        // including source revision and definition hash. An account card with no active line, no
        // later reveal and none of the three controls pins just the dataset and the epoch.
        const bool whole = group || !active_line.is_null() || later || controls.contains("analysis_selection") ||
                           controls.contains("holding_group") || controls.contains("matrix_selection");
        if (whole) {
            request.update(context);
            request["expected_definition_hash"] = card["definition"]["definition_hash"];
        } else {
            request["expected_dataset"] = context["expected_dataset"];
            request["expected_database_epoch"] = context["expected_database_epoch"];
        }
    }
    // The recipe's controls are written over the card's. `row_axis` stays part of the saved recipe
    // but is not passed on in the request.
    for (const auto& [key, value] : controls.items()) {
        if (key != "row_axis") request[key] = value;
    }
    // These fill absent members of the request and leave the recipe alone, so a study saved
    // without a `group_limit` runs with 25 while its stored form and question hash stay as they
    // were.
    const std::pair<const char*, json> defaults[] = {
        {"dimension", "holding"}, {"group_limit", 25}, {"group_offset", 0}, {"group_search", ""},
        {"population", "opportunities"}};
    for (const auto& [key, value] : defaults) {
        if (!request.contains(key)) request[key] = value;
    }
    request["dimension_only"] = true;
    // The current generation is sent as the expected one, so the request states which projection
    // it was built for. The pins below do the same for other sources, but they are added just when
    // the line or selection depends on them.
    request["expected_generation"] = stat_research_projection::generation(db);
    const json& selection = member(controls, "analysis_selection");
    const bool causal = !active_line.is_null() && opponent_group_consumers::causal(active_line);
    // Wager data matters in two cases: the active prior line is causal, or the connected selection
    // has size ranges. Without either, the pin is left out and the request does not depend on that
    // generation.
    if (causal || (!selection.is_null() && !analysis_size_ranges::dimensions(selection).empty())) {
        request["expected_causal_wager_generation"] = prior_wager::generation(db);
    }
    // The stakes revision is pinned when sizes are measured, either for the current decision
    // through `sizing_dimension` or along the path of the connected selection.
    if (controls.contains("sizing_dimension") ||
        (!selection.is_null() && !decision_sizing::path_dimensions(selection).empty())) {
        request["expected_sizing_revision"] = recorded_stakes::metadata_revision(db);
    }
    if (schema_number(selection) == 5) request["expected_depth_generation"] = analysis_depth_conditions::generation(db);
    return request;
}

// ---- Recipes ------------------------------------------------------------------------------

struct Mode {
    wb::Cards& cards;
    // False for a draft, which is to be completed with definitions and proofs from the database;
    // true for a stored card, whose frozen parts are checked where they are. The same check
    // functions serve both, so the two forms obey the same rules.
    bool stored;
    // Handed on to the card hydration of an ordinary root. It has no effect when `stored` is true,
    // because no card is hydrated then.
    bool opponent_current;
};

// A response branch continues the study from one certified outcome with a
// saved line of its own, which keeps the opportunity clock and the panel.
json check_branch(const json& branch, const json& panel, const json& scope) {
    if (!closed_members::exact_members(branch, {"family", "outcome", "analysis_recipe"})) {
        throw AnalyticsError("Saved exact study response branch has unsupported or missing fields");
    }
    const json& family = branch["family"];
    const json& outcome = branch["outcome"];
    // The type tests come first because get_ref throws on a value that is not a string. The
    // outcome is judged together with its family, since the lookup takes both.
    if (!family.is_string() || !outcome.is_string() ||
        !response_episodes::is_outcome(family.get_ref<const std::string&>(), outcome.get_ref<const std::string&>())) {
        throw AnalyticsError("Choose an exact certified response outcome");
    }
    json out = branch;
    out["analysis_recipe"] = saved_research_line::normalize(branch["analysis_recipe"]);
    const json& line = out["analysis_recipe"];
    selection_game(line["selection"], scope);
    // The branch's line must count opportunities and keep the panel of the recipe around it. A
    // line over `hits`, or one saved for another panel, is refused even if it is valid by itself.
    if (line["selection"]["population"] != "opportunities" || line["panel"] != panel) {
        throw AnalyticsError("Response continuation retains its own opportunity clock and panel");
    }
    return out;
}

// Checks a research recipe and returns it in stored form. A draft gains its authority or hydrated
// card on the way, while a stored recipe should come back as it went in, which validate_card tests
// by comparing the two.
json check_research(const Mode& mode, const json& recipe) {
    if (!integer_in(recipe["schema_version"], 1, 1)) {
        throw AnalyticsError("Research recipes retain their original versioned selection contract");
    }
    if (!closed_members::exact_members(recipe, {"kind", "schema_version", "panel", "root", "controls", "response_branch"})) {
        throw AnalyticsError("Saved exact study Research recipe has unsupported or missing fields");
    }
    if (!one_of(PANELS, recipe["panel"])) throw AnalyticsError("Choose one existing Research panel");
    const json& root = recipe["root"];
    if (!root.is_object()) throw AnalyticsError("Choose one exact Research root");
    json out = recipe;
    out["controls"] = check_controls(recipe["controls"]);
    // This reference into `out` stays valid while other members are assigned below, because the
    // json type keeps its objects in a map whose entries do not move.
    const json& controls = out["controls"];
    json scope;
    if (member(root, "kind") == "profile") {
        // The authority is required in a stored root and refused in a draft. The frozen definition
        // and roster therefore come from the database when a card is hydrated, not from whoever
        // sent it.
        const bool members = mode.stored ? closed_members::exact_members(root, {"kind", "selection", "authority"})
                                         : closed_members::exact_members(root, {"kind", "selection"});
        if (!members) throw AnalyticsError("Saved exact study profile authority has unsupported or missing fields");
        const json& selection = root["selection"];
        if (!closed_members::exact_members(selection, {"schema_version", "statistic", "population", "filters", "dimension", "bucket"})) {
            throw AnalyticsError("Saved exact study profile root has unsupported or missing fields");
        }
        // The profile normaliser is given the selection with context pins, so they are added to a
        // copy. Just the fields named in PROFILE_FIELDS are then copied back into the recipe.
        json pinned = selection;
        pinned.update(placeholder());
        const json normalized = profile_research::normalize(pinned);
        json kept = json::object();
        for (const auto field : PROFILE_FIELDS) kept[std::string(field)] = normalized[std::string(field)];
        out["root"]["selection"] = kept;
        if (mode.stored) {
            const json& authority = root["authority"];
            if (!closed_members::exact_members(authority, {"definition", "population"})) {
                throw AnalyticsError("Saved exact study profile immutable authority has unsupported or missing fields");
            }
            // Both checks use the normalised selection, so the frozen definition and roster must
            // belong to the very statistic and population that this root names.
            validate_definition(mode.cards.analytics(), authority["definition"], kept["statistic"]);
            validate_proof(authority["population"], kept["population"]);
        } else {
            out["root"]["authority"] = {{"definition", make_definition(mode.cards.analytics(), kept["statistic"])},
                                        {"population", make_proof(mode.cards.db(), kept["population"])}};
        }
        scope = kept["filters"];
    } else if (member(root, "kind") == "ordinary") {
        if (!closed_members::exact_members(root, {"kind", "card"})) {
            throw AnalyticsError("Saved exact study ordinary immutable root has unsupported or missing fields");
        }
        const json& card = root["card"];
        // A card that itself holds a study recipe is refused as a root, which keeps studies from
        // being nested inside one another.
        if (!card.is_object() || card.contains("study_recipe")) {
            throw AnalyticsError("An exact ordinary root must be an existing historical question");
        }
        if (mode.stored) {
            mode.cards.validate_card(card);
        } else {
            out["root"]["card"] = mode.cards.hydrate(card, mode.opponent_current);
        }
        // The comparison reads the card from `out`, where a draft has already been hydrated, so
        // normalised controls are compared with a normalised card and not with the draft's
        // spelling.
        locked_controls(controls, out["root"]["card"]);
        scope = out["root"]["card"]["filters"];
    } else {
        throw AnalyticsError("Choose an exact profile or ordinary historical root");
    }
    // This has to wait until one of the two root branches has set `scope`, since the conditions
    // are tested against the root's filters.
    controls_game(controls, scope);
    // Null means that there is no branch; the member itself must still be present. A branch brings
    // its own connected line, which is checked against the same filters as the controls.
    if (!recipe["response_branch"].is_null()) {
        out["response_branch"] = check_branch(recipe["response_branch"], recipe["panel"], scope);
        const json& stored_root = out["root"];
        if (stored_root["kind"] == "ordinary" &&
            stored_root["card"]["holding_basis"] != research_questions::BEFORE_DECISION) {
            throw AnalyticsError("Response branches require a before-decision historical root");
        }
    }
    // A new recipe is also turned into the request it would run, and an ordinary basis is put
    // through a dry admission, so an unusable combination is refused on saving and not at the
    // first run. Stored recipes skip this, since their validation is about integrity. Building the
    // request still reads current generations from the database.
    if (!mode.stored) {
        report_service::ReportService facade(
            mode.cards.db(), {.check = mode.cards.check_callable(), .dataset = "user",
                              .source_revision = std::string(VALIDATION_SOURCE)});
        const json request = run_request(facade, out);
        if (!request.contains("holding_basis")) research_routes::dry_admission(facade, request);
    }
    return out;
}

// ---- Panels of the groups above ------------------------------------------------------------

// What a group ranked above this one handed in, once per program.
template <class Panels>
std::optional<Panels>& installed_panels() {
    // A separate static exists for each panel type and stays empty until its install function
    // assigns it. That assignment takes no lock, so installation belongs before recipes are
    // checked on other threads.
    static std::optional<Panels> value;
    return value;
}

template <class Panels>
const Panels& require_panels(const char* kind) {
    // A missing engine is an ordinary analytics error that names the study kind, so a program that
    // does not install it can still work with the remaining kinds.
    if (!installed_panels<Panels>()) {
        throw AnalyticsError(std::string("Exact study ") + kind + " is not available in this version of Quillmark");
    }
    return *installed_panels<Panels>();
}

// ---- Table lines --------------------------------------------------------------------------

const TableLines& require_table_lines() { return require_panels<TableLines>("line_explorer"); }

constexpr std::array<std::string_view, 4> TABLE_PANELS = {"actions", "holdings", "outcomes", "sizes"};

// The line-explorer request of a table-line recipe with every generation
// pin null and `context` added.
json table_request(const json& recipe, const json& context) {
    // Later schemas add members to earlier ones: 2 brings the sizing and wager pins, 3 the holding
    // pin, and 4 the depth contract and its pin. A schema 3 recipe thus gives three null pins and
    // no depth member. The pins start as null, and execute later replaces them with what the root
    // report answered.
    const int64_t schema = recipe["schema_version"].get<int64_t>();
    json body = {{"schema_version", schema}, {"filters", recipe["filters"]}, {"population", recipe["population"]},
                 {"path", recipe["path"]},     {"sizes", recipe["sizes"]},     {"selection", nullptr}};
    if (schema >= 2) {
        body["expected_sizing_revision"] = nullptr;
        body["expected_causal_wager_generation"] = nullptr;
    }
    if (schema >= 3) body["expected_holding_generation"] = nullptr;
    if (schema == 4) {
        body["depth_contract"] = recipe["depth_contract"];
        body["expected_depth_generation"] = nullptr;
    }
    body.update(context);
    return body;
}

// The node selection of a recipe with a selected context.
json node_selection(const json& recipe, int64_t limit, int64_t offset) {
    // Call this with a recipe whose `selected_context` is not null. Conditions are copied if the
    // recipe has them, so a schema 1 recipe, which has none of the three lists, gives a selection
    // without those members.
    json selection = {{"context", recipe["selected_context"]}, {"action", recipe["selected_action"]},
                      {"cohort", "selected"}, {"limit", limit}, {"offset", offset}};
    for (const char* key : {"size_ranges", "holding_conditions", "depth_conditions"}) {
        if (recipe.contains(key)) selection[key] = recipe[key];
    }
    return selection;
}

// Exactly the members `names`, in any order.
template <class Names>
bool exact_names(const json& value, const Names& names) {
    // Object keys are unique, so an equal count together with the presence of each name leaves no
    // room for an extra member. This relies on the names themselves being distinct.
    return value.is_object() && value.size() == std::size(names) &&
           std::all_of(std::begin(names), std::end(names), [&](const auto& n) { return value.contains(std::string(n)); });
}

// A missing list counts as empty because the earlier schemas do not have it. A null or another
// type in its place does not.
bool empty_list(const json& recipe, const char* key) {
    return !recipe.contains(key) || (recipe[key].is_array() && recipe[key].empty());
}

json check_table_line(const Mode& mode, const json& recipe) {
    const TableLines& lines = require_table_lines();
    const int64_t schema = recipe["schema_version"].get<int64_t>();
    // The closed member list grows with the schema, so a schema 2 recipe carrying
    // `holding_conditions` is refused, as is a schema 3 recipe without it. `population_proof` is
    // accepted in stored form alone.
    std::vector<std::string> names = {"kind", "schema_version", "filters", "population", "path",
                                      "sizes", "panel", "selected_context", "selected_action"};
    if (schema >= 2) names.push_back("size_ranges");
    if (schema >= 3) names.push_back("holding_conditions");
    if (schema == 4) {
        names.push_back("depth_contract");
        names.push_back("depth_conditions");
    }
    if (mode.stored) names.push_back("population_proof");
    if (!exact_names(recipe, names)) throw AnalyticsError("Saved exact study table line recipe has unsupported or missing fields");
    const json& filters = recipe["filters"];
    // Here a value that is not in normal form is refused, where check_controls would have
    // rewritten it. The recipe returned by this function differs from its input by nothing but the
    // added proof.
    if (schema >= 2 && analysis_size_ranges::normalize(recipe["size_ranges"], true) != recipe["size_ranges"]) {
        throw AnalyticsError("Save canonical current table-action ranges");
    }
    if (schema >= 3) {
        if (analysis_holding_conditions::normalize(recipe["holding_conditions"], true) != recipe["holding_conditions"]) {
            throw AnalyticsError("Save canonical current table-action holding conditions");
        }
        analysis_holding_conditions::validate_game(recipe["holding_conditions"], filters);
    }
    if (schema == 4) {
        try {
            event_depth_conditions::validate_contract(recipe["depth_contract"]);
        } catch (const core::ValueError&) {
            throw AnalyticsError("Use the exact immutable event-depth contract");
        }
        lines.canonical_depths(recipe["depth_conditions"], "Use canonical ordered table-action depth conditions");
    }
    if (!one_of(TABLE_PANELS, recipe["panel"])) throw AnalyticsError("Choose one existing table-node panel");
    // Runs the engine's own request check over the whole recipe with fixed context values. It
    // comes before the path, context and action are examined below.
    lines.request(table_request(recipe, placeholder()));
    // The filters must survive parsing and writing without a change. A set that the parser would
    // complete or rewrite is refused, so the saved question shows the exact scope it was asked
    // over.
    if (!filters.is_object() || query_filters::QueryFilters::parse(filters).to_json() != filters) {
        throw AnalyticsError("Save the original complete canonical table-line filters");
    }
    // A step narrowed to another cohort is refused: the saved path has to cover the whole table at
    // each step, and narrowing belongs to the selected node.
    for (const json& step : recipe["path"]) {
        if (member(step, "cohort") != "all") {
            throw AnalyticsError("Saved table lines retain the complete chronological table path");
        }
    }
    const json& context = recipe["selected_context"];
    const json& action = recipe["selected_action"];
    // Without a selected node there is nothing for an action, a node panel or a condition to apply
    // to. A null context with the panel `sizes` is refused, while the same recipe with `actions`
    // and empty lists passes.
    if (context.is_null()) {
        const bool bare = action.is_null() && recipe["panel"] == "actions" && empty_list(recipe, "size_ranges") &&
                          empty_list(recipe, "holding_conditions") && empty_list(recipe, "depth_conditions");
        if (!bare) throw AnalyticsError("A selected table-node panel needs its exact current context");
    } else {
        lines.check_context(context);
        if (!action.is_null()) {
            lines.check_action(action, recipe["sizes"].get<bool>());
            // The action repeats these four fields of its context and they must be equal. A field
            // absent from both compares as null with null and passes.
            for (const char* key : {"round", "facing", "position", "draw_round"}) {
                if (member(action, key) != member(context, key)) {
                    throw AnalyticsError("The saved table action belongs to another current context");
                }
            }
        }
    }
    json out = recipe;
    if (mode.stored) {
        validate_proof(recipe["population_proof"], recipe["population"]);
    } else {
        out["population_proof"] = make_proof(mode.cards.db(), recipe["population"]);
    }
    return out;
}

// ---- Line tendencies -----------------------------------------------------------------------

const LineTendencies& require_line_tendencies() { return require_panels<LineTendencies>("line_tendencies"); }

constexpr std::array<std::string_view, 10> TENDENCY_QUESTION = {
    "mode", "sort", "round", "cutoff", "filters", "grouping", "population", "min_samples", "schema_version",
    "opponent_position"};

// Version 2 of this kind is version 1 plus a bookmarked line. execute uses this test to choose
// between resolving the bookmark and running the plain report, and assert_publication uses it to
// decide whether a resolution must be present.
bool focused(const json& recipe) {
    return member(recipe, "kind") == "line_tendencies" && schema_number(recipe) == 2;
}

// The saved question as a report request: its first page of 25 lines, no
// source sample, no captured summary, and `context`.
json tendency_request(const json& question, const json& context) {
    json body = question;
    body["limit"] = 25;
    body["offset"] = 0;
    body["selection"] = nullptr;
    body["expected_summary_hash"] = nullptr;
    body.update(context);
    return body;
}

json check_line_tendencies(const Mode& mode, const json& recipe) {
    const LineTendencies& tendencies = require_line_tendencies();
    // The shared check lets versions 1 to 4 through, so the narrower range of this kind is tested
    // here before the member list is chosen.
    if (!integer_in(recipe["schema_version"], 1, 2)) {
        throw AnalyticsError("Use saved Line tendencies recipe version 1 or 2");
    }
    const bool bookmarked = focused(recipe);
    std::vector<std::string> names = {"kind", "schema_version", "panel", "question", "definition"};
    if (bookmarked) names.push_back("focus");
    if (mode.stored) names.push_back("population_proof");
    if (!exact_names(recipe, names)) {
        throw AnalyticsError("Saved exact study Line tendencies recipe has unsupported or missing fields");
    }
    const json& question = recipe["question"];
    if (!exact_names(question, TENDENCY_QUESTION)) {
        throw AnalyticsError("Saved exact study Line tendencies question has unsupported or missing fields");
    }
    const json& definition = recipe["definition"];
    if (!closed_members::exact_members(definition, {"version", "hash"})) {
        throw AnalyticsError("Saved exact study Line tendencies definition has unsupported or missing fields");
    }
    if (!integer_in(definition["version"], 2, 2) || recipe["panel"] != "lines") {
        throw AnalyticsError("Save the explicit version 2 Line tendencies question and lines panel");
    }
    // A stored pin stays readable after the definition moved on; only a new
    // recipe (and so every run, which hydrates again) needs the running one.
    if (!is_hex(definition["hash"], 64) || (!mode.stored && definition["hash"] != tendencies.definition_hash())) {
        throw AnalyticsError("Line-tendency definition is unavailable; reopen its exact supported version");
    }
    // The engine parses the question as a full request and returns the filters in its own normal
    // form. Any difference from the saved ones is refused, not adopted.
    const json filters = tendencies.request(tendency_request(question, placeholder()));
    if (filters != question["filters"]) {
        throw AnalyticsError("Save complete canonical Line tendencies filters without substituting context");
    }
    // Cutoffs are compared in `bluffs` mode alone, against the normal form for the variant in the
    // filters; in other modes this test passes the cutoff by.
    if (question["mode"] == "bluffs" &&
        tendencies.cutoff(question["cutoff"], filters["variant"].get<std::string>()) != question["cutoff"]) {
        throw AnalyticsError("Save canonical Line tendencies component cutoffs");
    }
    // The bookmark is normalised in the light of its question and must already be in that form,
    // since it is stored as given and read again when the line is resolved.
    if (bookmarked && tendencies.normalize_focus(recipe["focus"], question) != recipe["focus"]) {
        throw AnalyticsError("Save a canonical semantic line bookmark");
    }
    json out = recipe;
    if (mode.stored) {
        validate_proof(recipe["population_proof"], question["population"]);
    } else {
        out["population_proof"] = make_proof(mode.cards.db(), question["population"]);
    }
    return out;
}

json check_recipe(const Mode& mode, const json& recipe) {
    if (!recipe.is_object() || !integer_in(member(recipe, "schema_version"), 1, 4)) {
        throw AnalyticsError("Use one versioned exact study recipe");
    }
    const json& kind = recipe["kind"];
    if (kind == "research") return check_research(mode, recipe);
    if (kind == "line_explorer") return check_table_line(mode, recipe);
    if (kind == "line_tendencies") return check_line_tendencies(mode, recipe);
    throw AnalyticsError("Choose a supported exact study kind");
}

// Takes away just what hydration adds: the population proof, the profile authority and the frozen
// parts of an ordinary card. Hydrating the result again can then be compared with the stored
// recipe. Erasing an absent member does nothing, so recipes without a proof pass through.
json draft_recipe(const json& recipe) {
    json out = recipe;
    out.erase("population_proof");
    if (!out.contains("root")) return out;
    json& root = out["root"];
    if (member(root, "kind") == "profile") root.erase("authority");
    if (member(root, "kind") == "ordinary") root["card"] = wb::draft_card(root["card"]);
    return out;
}

}  // namespace

// Recipes of kind `line_explorer` are refused until this has run. A second call replaces the first
// set of functions.
void install_table_lines(TableLines lines) { installed_panels<TableLines>() = std::move(lines); }

// The same holds for recipes of kind `line_tendencies`, both when they are checked and when their
// packets are published.
void install_line_tendencies(LineTendencies tendencies) { installed_panels<LineTendencies>() = std::move(tendencies); }

// ---- Cards ----------------------------------------------------------------------------------

json question_value(const json& card) { return {{"study_recipe", card["study_recipe"]}}; }

json hydrate(wb::Cards& cards, const json& card, bool opponent_current) {
    // The list is closed, so a draft that brings its own `question_hash` is refused; the hash is
    // computed here and nowhere accepted from a draft.
    if (!closed_members::exact_members(card, {"key", "label", "study_recipe"})) {
        throw AnalyticsError("Saved exact study card has unsupported or missing fields");
    }
    if (card["key"] != "a" && card["key"] != "b") throw AnalyticsError("Choose ordered study card a or b");
    wb::text(card["label"], "Exact study label", 80);
    json stored = card;
    stored["study_recipe"] = check_recipe({cards, false, opponent_current}, card["study_recipe"]);
    // Taken after the recipe has been completed, so frozen definitions and rosters are part of the
    // hash: the same selectors over another roster give another hash. Key and label stay out, so
    // renaming a card or moving it from a to b keeps its hash.
    stored["question_hash"] = hud_manifest::canonical_hash(question_value(stored));
    return stored;
}

void validate_card(wb::Cards& cards, const json& card) {
    if (!closed_members::exact_members(card, {"key", "label", "study_recipe", "question_hash"})) {
        throw AnalyticsError("Saved exact study stored card has unsupported or missing fields");
    }
    if (card["key"] != "a" && card["key"] != "b") throw AnalyticsError("Choose ordered study card a or b");
    wb::text(card["label"], "Exact study label", 80);
    // The check returns the normal form of the recipe, and a stored card must equal it already.
    // Without this comparison, controls that the check had quietly rewritten would pass although
    // the stored text differs.
    if (check_recipe({cards, true, false}, card["study_recipe"]) != card["study_recipe"]) {
        throw AnalyticsError("Saved exact study recipe is not canonical");
    }
    // The hash is recomputed from the recipe on the card, so the stored one serves as a seal over
    // it. The recipe is examined first, which gives its more exact errors precedence.
    if (!is_hex(card["question_hash"], 64) ||
        card["question_hash"] != hud_manifest::canonical_hash(question_value(card))) {
        throw AnalyticsError("Saved exact study question hash failed integrity checks");
    }
}

// Leaves out the question hash and the frozen parts, giving the form that hydrate accepts. The
// lookups are unchecked, so the card must have been validated beforehand.
json draft(const json& card) {
    return {{"key", card["key"]}, {"label", card["label"]}, {"study_recipe", draft_recipe(card["study_recipe"])}};
}

// Builds a short listing entry from the frozen parts alone, without a database. It expects a
// stored card, since a draft has neither the proof nor the hash that it reads.
json summary(const json& card) {
    const json& recipe = card["study_recipe"];
    const json& root = member(recipe, "root");
    json population;
    if (member(root, "kind") == "ordinary") {
        const json& stored = root["card"]["population"];
        const bool account = stored["kind"] == "account";
        population = {{"kind", stored["kind"]},
                      {"name", account ? stored["player"] : stored["name"]},
                      {"member_count", account ? json(1) : json(stored["members"].size())}};
    } else {
        // The frozen population lies in a different place for each root: in the authority of a
        // profile, or directly on table line and tendency recipes. An account is named by its
        // player and counts as one member, while an alias gives its name and the length of its
        // roster.
        const json& proof = member(root, "kind") == "profile" ? root["authority"]["population"] : recipe["population_proof"];
        const bool account = proof["kind"] == "account";
        population = {{"kind", proof["kind"]},
                      {"name", account ? proof["player"] : proof["name"]},
                      {"member_count", account ? json(1) : json(proof["members"].size())}};
    }
    // A research recipe that has a branch is listed as `response_branch`; other recipes are listed
    // under their own kind.
    const bool branch = recipe["kind"] == "research" && !member(recipe, "response_branch").is_null();
    return {{"key", card["key"]},
            {"label", card["label"]},
            {"study_kind", branch ? json("response_branch") : recipe["kind"]},
            {"population", population},
            {"question_hash", card["question_hash"]}};
}

// ---- Execution ------------------------------------------------------------------------------

std::string execution_generation(core::Connection& db, const json& recipe) {
    // Four revisions go into the hash for each recipe, whether or not the study reads them. A new
    // stakes revision therefore makes an earlier result stale even when the study measures no
    // sizes, which is stricter than needed but keeps the rule simple.
    json parts = {{"research_generation", stat_research_projection::generation(db)},
                  {"retrospective_generation", revealed_range_projection::generation(db)},
                  {"causal_wager_generation", prior_wager::generation(db)},
                  {"stakes_revision", recorded_stakes::metadata_revision(db)}};
    // Depth generations are added for studies that use depth, so rebuilding that data leaves the
    // generation of other studies unchanged. A null recipe gives the plain four-part form.
    if (!recipe.is_null() && uses_depth(recipe)) {
        parts["depth_generations"] = analysis_depth_conditions::generation_components(db);
    }
    return "saved-exact-v1:" + hud_manifest::canonical_hash(parts);
}

// Copies a packet without the members whose names begin with an underscore, at each level of
// nesting. {"a":1,"_b":2,"c":[{"_d":3}]} becomes {"a":1,"c":[{}]}: array entries are kept even
// when they end up empty, so positions do not shift.
ordered_json without_private(const ordered_json& value) {
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) out.push_back(without_private(item));
        return out;
    }
    if (!value.is_object()) return value;
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) {
        if (!key.starts_with("_")) out[key] = without_private(item);
    }
    return out;
}

namespace {

// The research packet bound to the run: a dataset, epoch, source or
// definition hash it already carries must be the run's.
void bind(ordered_json& packet, const report_service::ReportService& service) {
    // The definition hash is computed from the definition that the packet itself carries,
    // converted to key-sorted JSON first so that member order plays no part. The other three
    // values come from the service.
    const ordered_json expected = {
        {"dataset", service.dataset()},
        {"database_epoch", current_epoch(service.db())},
        {"source_revision", service.source_revision() ? json(*service.source_revision()) : json(nullptr)},
        {"definition_hash", hud_manifest::canonical_hash(json(packet.value("definition", ordered_json())))}};
    // The comparisons finish before anything is written, so a packet that is refused has not been
    // altered. A member present with null counts as a value and must match too; just an absent one
    // is filled in freely.
    for (const auto& [key, value] : expected.items()) {
        const auto found = packet.find(key);
        if (found != packet.end() && *found != value) {
            throw HudManifestConflict("The saved exact native report changed its " + key);
        }
    }
    for (const auto& [key, value] : expected.items()) packet[key] = value;
}

// The four members are required and the value is returned as it came, with no defaults. A null
// bucket passes and means that no bucket was chosen.
json source_selection(const json& value) {
    if (!closed_members::exact_members(value, {"mode", "bucket", "limit", "offset"})) {
        throw AnalyticsError("Saved exact study source-hand selection has unsupported or missing fields");
    }
    if (!one_of({"opportunities", "hits", "misses"}, value["mode"])) {
        throw AnalyticsError("Choose one exact saved-study sample population");
    }
    if (!value["bucket"].is_null()) {
        try {
            wb::text(value["bucket"], "source-hand bucket", 2000);
        } catch (const AnalyticsError&) {
            throw AnalyticsError("source-hand bucket must be bounded plain text");
        }
    }
    if (!integer_in(value["limit"], 1, 100)) throw AnalyticsError("Saved exact study requires a bounded source-hand limit");
    if (!integer_in(value["offset"], 0, 100000000)) {
        throw AnalyticsError("Saved exact study requires a bounded source-hand offset");
    }
    return value;
}

// The sample page of an ordinary root recorded with the later reveal: the
// historical question engine over the root card's own question.
ordered_json later_reveal_page(const report_service::ReportService& service, const json& card, const json& request,
                               const json& sample) {
    // The view is read from the request, where card values, controls and defaults are already
    // merged. The bucket is held back because the sample carries the one that was asked for.
    json view = json::object();
    for (const auto key : VIEW_CONTROLS) {
        if (key != "bucket" && request.contains(key)) view[std::string(key)] = request[std::string(key)];
    }
    // The question comes from the root card and not from the request, so view choices made in the
    // study cannot alter what is being asked.
    json question = json::object();
    for (const auto key : research_questions::QUESTION) question[std::string(key)] = card[std::string(key)];
    const research_questions::Execution run{
        .population = card["population"],
        .view = view,
        .refinements = json::array(),
        .expected_generation = request["expected_generation"],
        .expected_retrospective_generation = revealed_range_projection::generation(service.db()),
        .source_revision = service.source_revision() ? json(*service.source_revision()) : json(nullptr),
        .dataset = service.dataset(),
        .epoch = request["expected_database_epoch"].get<std::string>(),
        .check = service.check_callable(),
        .hands = true,
        .sample = sample,
        .row_axis = member(card["presentation"], "row_axis"),
        .expected_causal_wager_generation = member(request, "expected_causal_wager_generation"),
    };
    return research_questions::execute_question(service.db(), card["definition"]["body"], question, run);
}

}  // namespace

// Runs a stored card on the service's snapshot. The checks come before any report is built, and
// the result still has to pass assert_publication, since the database may move while the reports
// run. With `hands`, `study` holds a page of source hands in place of the panel.
ordered_json execute(const report_service::ReportService& service, const json& card, const json& body, bool hands) {
    core::Connection& db = service.db();
    wb::Cards cards(db, service.analytics(), service.check_callable());
    // This must precede the next step, because draft reads the card's members with unchecked
    // lookups and needs a card whose shape is already established.
    validate_card(cards, card);  // 1
    // The card is reduced to its draft and hydrated against the present database. If an alias, a
    // definition or the tendency definition hash has moved, the rebuilt card differs or the
    // rebuild throws, and no report is run.
    if (hydrate(cards, draft(card), true) != card) {  // 2
        throw ResearchWorkbookConflict("The saved exact definition or frozen identity changed");
    }
    // A service without a source revision is refused, as is a body that leaves the revision out.
    // Both sides have to name the same one.
    const json source = service.source_revision() ? json(*service.source_revision()) : json(nullptr);  // 3
    if (!source.is_string() || member(body, "expected_source_revision") != source) {
        throw ResearchWorkbookConflict("The exact study source changed; Run its saved recipe again");
    }
    const json& recipe = card["study_recipe"];
    // Computed before the reports are built and then carried in the result. assert_publication
    // computes it again, so a projection that moved during the run shows up as a difference.
    const std::string generation = execution_generation(db, recipe);  // 4
    const json& expected = member(body, "expected_generation");
    if (!expected.is_null() && expected != generation) {
        throw ResearchWorkbookConflict("The exact study projection changed; Run its saved recipe again");
    }
    // A first run may come without an expected generation and must not choose source hands. A
    // request for hands needs both the generation captured from that run and a complete selection,
    // so its pages belong to the report the reader has seen.
    const json& requested = member(body, "selection");  // 5
    json sample = nullptr;
    if (hands) {
        if (recipe["kind"] == "line_tendencies") {
            throw AnalyticsError("Open the captured Line tendencies panel for its exact native source hands");
        }
        if (expected.is_null()) throw AnalyticsError("Exact source hands require their captured projection generation");
        sample = source_selection(requested);
    } else if (!requested.is_null()) {
        throw AnalyticsError("Run an exact study before choosing its source histories");
    }

    json request;
    ordered_json root_report;
    ordered_json study;
    ordered_json response_summary = nullptr;
    json resolution = nullptr;
    if (recipe["kind"] == "line_tendencies") {  // 6
        const LineTendencies& tendencies = require_line_tendencies();
        request = tendency_request(recipe["question"], {{"expected_dataset", service.dataset()},
                                                        {"expected_database_epoch", current_epoch(db)},
                                                        {"expected_source_revision", source}});
        // Resolving a bookmark may run with a request other than the first page built above. The
        // request that was really used replaces it, so `root_request` in the result describes the
        // page that is returned.
        if (focused(recipe)) {
            auto [used, page, resolved] = tendencies.resolve(service, request, recipe["focus"]);
            request = std::move(used);
            root_report = ordered_json(page);
            resolution = std::move(resolved);
        } else {
            root_report = tendencies.report(service, request);
        }
        study = root_report;
    } else if (recipe["kind"] == "line_explorer") {  // 7
        const TableLines& lines = require_table_lines();
        request = table_request(recipe, {{"expected_dataset", service.dataset()},
                                         {"expected_database_epoch", current_epoch(db)},
                                         {"expected_source_revision", source}});
        root_report = ordered_json(lines.report(service, request));
        const int64_t schema = recipe["schema_version"].get<int64_t>();
        // Copies a generation from the root report into the request, replacing the null it was
        // sent with. The second call for hands or panel details is thereby tied to the state the
        // root report was made from. A member missing from the report leaves the pin null.
        const auto pin = [&](const char* name, const char* from) { request[name] = json(root_report.value(from, ordered_json())); };
        if (schema >= 2) {
            pin("expected_sizing_revision", "sizing_revision");
            pin("expected_causal_wager_generation", "causal_wager_generation");
        }
        if (schema >= 3) pin("expected_holding_generation", "holding_generation");
        if (schema == 4) pin("expected_depth_generation", "depth_generation");
        const bool selected = !recipe["selected_context"].is_null();
        if (hands) {
            // Table node hands are fixed by the saved context and action. The sample may choose
            // its page but not another population or a bucket.
            if (!selected || sample["mode"] != "opportunities" || !sample["bucket"].is_null()) {
                throw AnalyticsError("Saved table-node hands retain their exact context/action opportunity selection");
            }
            json page = request;
            page["selection"] = node_selection(recipe, sample["limit"].get<int64_t>(), sample["offset"].get<int64_t>());
            study = ordered_json(lines.report(service, page));
        } else if (!selected) {
            // With no node selected, the root report is itself the study and no second call is
            // made. Otherwise the details below use a fixed first page of 25.
            study = root_report;
        } else {
            json panel = request;
            panel["selection"] = node_selection(recipe, 25, 0);
            study = ordered_json(lines.details(service, panel));
        }
    } else {
        request = run_request(service, recipe);  // 8
        root_report = research_routes::stat_research(service, request);
        // Needed before the branch code, which reads `definition_hash` from the root report;
        // binding writes that member when the report did not bring it.
        bind(root_report, service);
        const json& branch = recipe["response_branch"];
        if (!branch.is_null()) {
            if (hands && sample["mode"] != "opportunities") {
                throw AnalyticsError("Response-branch source hands retain their current opportunity population");
            }
            // The response report runs first, and its source revision and episode hash become
            // expectations of the branch request. The branch is thereby tied to the same set of
            // episodes that the summary shows.
            json base = request;
            base["episode_definition_hash"] = json(root_report["definition_hash"]);
            response_summary = response_episode_reports::report(service, base, false);
            const json& line = branch["analysis_recipe"];
            const json& controls = recipe["controls"];
            // The fallbacks passed to this helper repeat the defaults in run_request, so a branch
            // and its root page alike when a control is absent. A change to one set needs the same
            // change in the other.
            const auto control = [&](const char* key, json fallback) {
                return controls.contains(key) ? controls[key] : fallback;
            };
            // Paging comes from the sample when hands are wanted. Otherwise the bucket is null and
            // the page is the first 25. The sizing dimension is taken from the branch's line, not
            // from the study's controls.
            json chosen = {{"schema_version", 1},
                           {"family", branch["family"]},
                           {"outcome", branch["outcome"]},
                           {"analysis_selection", line["selection"]},
                           {"dimension", control("dimension", "holding")},
                           {"bucket", hands ? sample["bucket"] : json(nullptr)},
                           {"group_offset", control("group_offset", 0)},
                           {"group_limit", control("group_limit", 25)},
                           {"group_search", control("group_search", "")},
                           {"limit", hands ? sample["limit"] : json(25)},
                           {"offset", hands ? sample["offset"] : json(0)},
                           {"sizing_dimension", line["sizing_dimension"]}};
            if (schema_number(line["selection"]) == 5) {
                chosen["expected_depth_generation"] = analysis_depth_conditions::generation(db);
            }
            json params = base;
            params["expected_episode_source_revision"] = json(response_summary["source_revision"]);
            params["expected_episode_hash"] = json(response_summary["episode_hash"]);
            params["episode_branch"] = std::move(chosen);
            study = response_branch_reports::report(service, params, hands);
        } else if (hands) {
            const json& selection = member(request, "analysis_selection");
            // A connected selection already states its population, so the sample has to repeat it:
            // hands of `misses` cannot be read through a line saved over `hits`.
            if (!selection.is_null() && selection["population"] != sample["mode"]) {
                throw AnalyticsError("Exact source hands must retain their saved connected population");
            }
            // The sample is written into a copy, so that `root_request` in the result remains the
            // request that made the root report.
            json page = request;
            page["population"] = sample["mode"];
            page["bucket"] = sample["bucket"];
            page["limit"] = sample["limit"];
            page["offset"] = sample["offset"];
            page["include_review"] = 1;
            const json& root = recipe["root"];
            if (root["kind"] == "ordinary" && root["card"]["holding_basis"] == LATER_REVEAL) {
                study = later_reveal_page(service, root["card"], page, sample);
            } else {
                study = research_routes::stat_research(service, page, true);
            }
            bind(study, service);
        } else {
            study = root_report;
        }
    }

    // The public part carries the draft recipe and copies without underscore members, so frozen
    // rosters from the recipe and publication guards stay out of it. The generation is the one
    // taken before the run.
    ordered_json result = {{"schema_version", 1},  // 9
                           {"kind", KIND},
                           {"dataset", service.dataset()},
                           {"database_epoch", current_epoch(db)},
                           {"source_revision", source},
                           {"generation", generation},
                           {"question_hash", card["question_hash"]},
                           {"study_recipe", draft_recipe(recipe)},
                           {"panel", recipe["panel"]},
                           {"study", without_private(study)},
                           {"execution",
                            {{"root_request", without_private(ordered_json(request))},
                             {"root_report", without_private(root_report)},
                             {"response_summary", without_private(response_summary)}}}};
    if (!resolution.is_null()) result["focus_resolution"] = without_private(ordered_json(resolution));
    // The proof keeps the packets whole, because check_packet reads guards whose names begin with
    // an underscore and would find none in the stripped copies. The full recipe goes along as the
    // authority.
    result[std::string(PROOF)] = {{"study", study},
                                  {"root_report", root_report},
                                  {"response_summary", response_summary},
                                  {"authority", recipe}};
    if (!resolution.is_null()) result[std::string(PROOF)]["focus_resolution"] = resolution;
    service.check();
    return result;
}

// ---- Publication --------------------------------------------------------------------------

namespace {

// What `make` answers now must be the stored value; a value that can no
// longer be made changed too.
template <class Conflict, class Make>
void same_now(Make&& make, const json& stored, const char* message) {
    json now;
    // A failure of `make` is turned into the same conflict as a changed value, whatever its type.
    // The caller names the conflict, so an identity reports an alias conflict and a definition a
    // manifest conflict.
    try {
        now = make();
    } catch (const std::exception&) {
        throw Conflict(message);
    }
    if (now != stored) throw Conflict(message);
}

constexpr const char* PROOF_MEMBERS[] = {"study", "authority", "root_report", "response_summary"};

// Compares what a packet says about its origins with the database now. Most members are tested
// just when present and not null, since packets of different kinds carry different ones. A null
// packet, such as the response summary of a study without a branch, passes at once, and the
// descent through nested research stops after depth 32.
void check_packet(core::Connection& db, const ordered_json& packet, const ordered_json& source, int depth = 0) {
    if (!packet.is_object() || depth > 32) return;
    const std::string research = stat_research_projection::generation(db);
    const auto value = [&](const char* key) -> json {
        const auto found = packet.find(key);
        return found == packet.end() ? json(nullptr) : json(*found);
    };
    // For this kind the source revision must match even if it is null, and the engine then applies
    // its own publication test.
    if (value("kind") == "line_tendencies") {
        if (value("source_revision") != json(source)) {
            throw HudManifestConflict("The saved Line tendencies source changed during publication");
        }
        require_line_tendencies().assert_publication(db, json(packet));
    }
    // `generation` and `holding_generation` are both compared with the research projection, so one
    // rebuild makes either of them stale. The holding context below must also carry the current
    // predicate contract.
    if (!value("generation").is_null() && value("generation") != research) {
        throw HudManifestConflict("A saved exact nested projection changed during publication");
    }
    if (!value("holding_generation").is_null() && value("holding_generation") != research) {
        throw HudManifestConflict("A saved exact causal holding projection changed during publication");
    }
    const json holding = value("analysis_holding_context");
    if (!holding.is_null() && (member(holding, "projection_generation") != research ||
                               member(holding, "contract") != holding_predicates::contract_pin())) {
        throw HudManifestConflict("The saved exact causal holding authority changed during publication");
    }
    analysis_depth_conditions::assert_publication(db, packet);
    if (!value("database_epoch").is_null() && value("database_epoch") != current_epoch(db)) {
        throw HudManifestConflict("A saved exact nested database changed during publication");
    }
    if (!value("causal_wager_generation").is_null()) prior_wager::request_generation(db, value("causal_wager_generation"));
    const json sizing = value("analysis_sizing_context");
    if (!sizing.is_null() && member(sizing, "stakes_revision") != recorded_stakes::metadata_revision(db)) {
        throw HudManifestConflict("The saved exact sizing metadata changed during publication");
    }
    // The guard holds the alias as it was when the packet was built. It is resolved again at its
    // pinned revision and compared as a whole, so a change to its name counts as well as one to
    // its roster. Failures of either kind end in the same message.
    const json guard = value("_alias_publication_guard");
    if (guard.is_object()) {
        constexpr const char* CHANGED = "The saved exact alias changed during publication";
        try {
            const auto current =
                alias_scope::resolve_alias(db, member(guard, "id"), "report", nullptr, nullptr, member(guard, "revision"));
            if (current.alias != guard) throw AliasScopeConflict(CHANGED);
        } catch (const core::ValueError&) {
            throw AliasScopeConflict(CHANGED);
        } catch (const AliasScopeConflict&) {
            throw AliasScopeConflict(CHANGED);
        }
    }
    const json guards = value("_opponent_publication_guards");
    if (guards.is_array()) {
        for (const json& item : guards) {
            opponent_group_consumers::prior_lines().assert_current(db, opponent_group_consumers::ResolvedGroups::from_json(item));
        }
    }
    const json group = value("research_group");
    if (group.is_object()) {
        constexpr const char* CHANGED = "The saved exact frozen research group changed during publication";
        try {
            const auto current = alias_scope::resolve_alias(db, member(group, "alias_id"), "report", nullptr, nullptr,
                                                            member(group, "alias_revision"));
            // For a research group the kind and the roster are compared, and the rosters are
            // sorted first, so a different member order is not taken for a change.
            if (member(current.alias, "kind") != "group" ||
                sorted_pairs(current.alias["members"]) != sorted_pairs(member(group, "members"))) {
                throw AliasScopeConflict(CHANGED);
            }
        } catch (const core::ValueError&) {
            throw AliasScopeConflict(CHANGED);
        } catch (const AliasScopeConflict&) {
            throw AliasScopeConflict(CHANGED);
        }
    }
    if (value("kind") == response_branch_reports::KIND) response_branch_reports::assert_publication(db, packet);
    const auto branch = packet.find("branch_research");
    // A packet can hold a further research packet for its branch. It is checked by the same rules
    // and against the same source revision.
    if (branch != packet.end()) check_packet(db, *branch, source, depth + 1);
}

}  // namespace

void assert_publication(core::Connection& db, const ordered_json& result) {
    const auto proof_at = result.find(std::string(PROOF));  // 1
    // Checked in place: the proof holds whole packets.
    const bool closed = proof_at != result.end() && proof_at->is_object() &&
                        std::all_of(std::begin(PROOF_MEMBERS), std::end(PROOF_MEMBERS),
                                    [&](const char* key) { return proof_at->contains(key); }) &&
                        (proof_at->size() == 4 || (proof_at->size() == 5 && proof_at->contains("focus_resolution")));
    if (!closed) throw AnalyticsError("Saved exact publication requires its server-owned execution proof");
    const ordered_json& proof = *proof_at;
    const json recipe = proof["authority"];
    // A bookmarked study must show the same resolution in its public part and in its proof. The
    // public copy went through without_private, so a resolution must have no underscore members if
    // the two are to match. A study without a bookmark must have it in neither place.
    if (focused(recipe)) {  // 2
        if (!proof.contains("focus_resolution") || result.value("focus_resolution", ordered_json()) != proof["focus_resolution"]) {
            throw HudManifestConflict("The saved line resolution changed during publication");
        }
        require_line_tendencies().validate_resolution(recipe["focus"], recipe["question"], json(proof["focus_resolution"]),
                                                      json(proof["root_report"]));
    } else if (proof.contains("focus_resolution") || result.contains("focus_resolution")) {
        throw AnalyticsError("An unfocused saved question cannot add a line bookmark result");
    }
    if (result.value("generation", ordered_json()) != execution_generation(db, recipe)) {  // 3
        throw HudManifestConflict("The saved exact study projection changed during publication");
    }
    const auto epoch = migrations::meta_value(db, "database_epoch");  // 4
    if (!epoch || result.value("database_epoch", ordered_json()) != *epoch) {
        throw HudManifestConflict("The saved exact study database changed during publication");
    }
    const json& root = member(recipe, "root");  // 5
    analytics::Analytics engine(db, false);
    if (member(root, "kind") == "profile") {
        const json& selection = root["selection"];
        // Both values are made anew from the saved selectors and compared with the frozen ones.
        // This repeats part of what execute did before the run, because the alias or the statistic
        // may have changed while the reports were built.
        same_now<AliasScopeConflict>([&] { return make_proof(db, selection["population"]); },
                                     root["authority"]["population"],
                                     "The saved exact profile identity changed during publication");
        same_now<HudManifestConflict>([&] { return make_definition(engine, selection["statistic"]); },
                                      root["authority"]["definition"],
                                      "The saved exact profile definition changed during publication");
        // This is the frozen definition, but the comparison just above has shown it equal to the
        // current one, so its body can be used to find dependencies.
        const json& definition_now = root["authority"]["definition"];
        std::vector<json> extra;
        const json& line = member(recipe["controls"], "prior_line");
        if (!line.is_null()) extra.push_back(line);
        // Opponent groups can enter through the definition's body or through a `prior_line`
        // control, so both are searched. The preflight runs when at least one group is found; an
        // absent or empty room in the filters is passed as no room.
        const auto groups = opponent_group_consumers::dependencies(engine, {definition_now["body"]}, extra);
        if (!groups.empty()) {
            const json& room = member(selection["filters"], "room");
            opponent_group_consumers::prior_lines().preflight(
                db, groups,
                room.is_string() && !room.get_ref<const std::string&>().empty() ? std::optional<std::string>(room.get<std::string>())
                                                                               : std::nullopt,
                true);
        }
    } else if (member(root, "kind") == "ordinary") {
        wb::Cards cards(db, engine);
        // The root card is stripped to its draft and hydrated again, as execute does for the study
        // card. Value and conflict errors leave `same` false and lead to one message, while other
        // exceptions pass through to the caller.
        bool same = false;
        try {
            same = cards.hydrate(wb::draft_card(root["card"]), true) == root["card"];
        } catch (const core::ValueError&) {
        } catch (const core::ConflictError&) {
        }
        if (!same) throw HudManifestConflict("The saved exact ordinary definition or identity changed during publication");
    } else if (member(recipe, "kind") == "line_explorer" || member(recipe, "kind") == "line_tendencies") {
        // A table line keeps its population on the recipe and a tendency study keeps it inside the
        // question; the proof has the same place in both.
        const json& population =
            recipe["kind"] == "line_explorer" ? recipe["population"] : recipe["question"]["population"];
        same_now<AliasScopeConflict>([&] { return make_proof(db, population); }, recipe["population_proof"],
                                     "The saved exact table identity changed during publication");
    }
    const ordered_json source = result.value("source_revision", ordered_json());
    // The packets are taken from the proof, not from the public result, because the stripped
    // copies no longer carry the guards.
    for (const char* key : {"study", "root_report", "response_summary"}) check_packet(db, proof[key], source);  // 6
}

}  // namespace qm::saved_exact_studies
