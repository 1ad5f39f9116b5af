/*
 * Validates a saved historical Research question against its statistic definition, then runs it as
 * a report or as a page of hands. Normalising fixes the filters, controls, intersections and prior
 * line into one closed object; execution expects that object, adds refinements and view settings
 * without letting them replace locked conditions, and picks the causal or the shown-unchanged
 * engine from the holding basis. The finished result is stamped with the run's provenance, and
 * group hand pages also get their member accounts.
 */
#include "quill_mark/research/research_questions.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/professional_context.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_routes.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/research/revealed_research.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::research_questions {

using core::AnalyticsError;
using core::member;

namespace {

constexpr const char* LATER_REVEAL = "later_reveal_unchanged";
constexpr const char* CONTROLS_REFUSED = "Use complete supported all-opportunity Research controls";

bool one_of(const json& value, std::initializer_list<const char*> allowed) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::any_of(allowed.begin(), allowed.end(), [&](const char* item) { return text == item; });
}

bool has(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Equal size plus the presence of each key leaves no room for an extra member, provided the key
// list holds no duplicates.
bool exactly(const json& value, const auto& keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.contains(key); });
}

// Zero stands for a missing or non-integer schema, so callers can compare versions without testing
// the type first.
int64_t schema_of(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int64_t>() : 0;
}

// Checks the controls without rewriting them; the holding members are only screened for presence
// here and are normalised later by the caller. The basis is needed because it narrows which
// decisions are allowed.
json checked_controls(const json& controls, const variants::VariantRecord& game, const json& basis) {
    static constexpr std::array<std::string_view, 3> OPTIONAL = {"holding_group", "holding_predicate",
                                                                 "holding_classifier"};
    if (!controls.is_object()) throw AnalyticsError(CONTROLS_REFUSED);
    for (const auto key : CONTROL) {
        if (!controls.contains(key)) throw AnalyticsError(CONTROLS_REFUSED);
    }
    // Together with the loop above this closes the object: each control is present, and anything
    // beyond them must be one of the three optional holding members.
    for (const auto& [key, value] : controls.items()) {
        const bool known = std::find(CONTROL.begin(), CONTROL.end(), key) != CONTROL.end() ||
                           std::find(OPTIONAL.begin(), OPTIONAL.end(), key) != OPTIONAL.end();
        if (!known) throw AnalyticsError(CONTROLS_REFUSED);
    }
    // A classifier pin belongs to singleton holding conditions and a group carries its own, so the
    // two are exclusive.
    if (controls.contains("holding_classifier") && controls.contains("holding_group")) {
        throw AnalyticsError(CONTROLS_REFUSED);
    }
    const json& round = controls["round"];
    // The upper bound includes the last draw: a game with 3 draws accepts rounds 0, 1, 2 and 3,
    // and one with a single draw accepts 0 and 1. Null leaves the round open.
    const bool round_fine =
        round.is_null() || (round.is_number_integer() && round.get<int64_t>() >= 0 && round.get<int64_t>() <= game.draws);
    // The later-reveal basis works on betting decisions only, so "all" and "draw" are refused
    // there although the causal basis takes them.
    const bool decision_fine = basis == LATER_REVEAL ? controls["decision"] == "betting"
                                                     : one_of(controls["decision"], {"all", "betting", "draw"});
    if (!round_fine || !decision_fine || !one_of(controls["facing"], {"any", "facing", "unopened"}) ||
        !one_of(controls["opponent"], {"any", "hero", "other", "unknown"}) ||
        controls["population"] != "opportunities" || !one_of(controls["opponent_basis"], {"aggressor", "live"})) {
        throw AnalyticsError(CONTROLS_REFUSED);
    }
    return controls;
}

// All three fields must agree, so a pin for the same variant under another ruleset does not match.
bool game_equals(const json& pin, const query_filters::QueryFilters& filters) {
    return member(pin, "family") == filters.family && member(pin, "variant") == filters.variant &&
           member(pin, "ruleset_id") == filters.ruleset_id;
}

// Expects items already cleaned by the constraints reader, because each dimension is read as a
// string without a test. The message comes from the caller so saved conditions and refinements are
// refused in their own words.
json causal_items(const json& items, const char* message) {
    for (const json& item : items) {
        if (!question_dimension(item["dimension"].get_ref<const std::string&>())) throw AnalyticsError(message);
    }
    return items;
}

}  // namespace

bool ordinary_draw_percentage(const json& definition) {
    // Composed expressions are excluded before the predicate checks, which look at a single
    // definition.
    if (!definition.is_object() || statistic_expressions::is_expression(definition)) return false;
    const json& id = member(definition, "id");
    // These two ids count hands rather than opportunities, so a percentage question does not apply
    // to them.
    if (id == "observed_hands" || id == "hybrid_observed_hands") return false;
    const json& unit = member(definition, "unit");
    // A definition without a unit is taken as a percentage.
    if (!unit.is_null() && unit != "percent") return false;
    try {
        const auto families = statistic_predicates::definition_families(definition);
        // A definition that spans several families qualifies as long as draw is among them.
        if (std::find(families.begin(), families.end(), "draw") == families.end()) return false;
    } catch (const core::ValueError&) {
        // A definition whose families cannot be read is answered as not ordinary, so the caller
        // gives its own refusal.
        return false;
    }
    // Other sources qualify at this point; a participant definition must also be one that the
    // decision context layer reports as supported.
    if (member(definition, "source") != "participant") return true;
    const auto capability = decision_context::authoring(definition);
    return capability && member(*capability, "supported") == true;
}

// The single list of dimensions that saved intersections and later refinements may use: the causal
// ones plus three named here.
bool question_dimension(std::string_view id) {
    return decision_context::is_causal_dimension(id) || id == "action" || id == "round_label" ||
           id == "opponent_context";
}

json normalize_question(const json& value, const json& definition) {
    const json saved_context = member(definition, "decision_context");
    // Tested before the question itself, so this refusal is given even when the question is
    // malformed.
    if (schema_of(saved_context) == 14) {  // 1
        throw AnalyticsError(
            "Save the root-depth custom statistic itself; saved study cards do not support context 14 yet");
    }
    if (!exactly(value, QUESTION)) throw AnalyticsError("Provide one complete closed historical Research question");
    // 3: the parser accepts partial maps and digit texts; a stored recipe
    // must already be its own canonical form.
    const auto filters = query_filters::QueryFilters::parse(value["filters"]);
    const json filter_map = filters.to_json();
    // Comparing canonical text ignores key order but not content. A map that omits a filter
    // differs from the parsed map that spells it out, so it is refused instead of being completed
    // silently.
    if (!value["filters"].is_object() || core::canonical_json(value["filters"]) != core::canonical_json(filter_map)) {
        throw AnalyticsError("Saved Research requires complete canonical filters");
    }
    // Null and the empty string both count as an open scope here.
    for (const auto key : EXACT) {  // 4
        const json& item = filter_map[std::string(key)];
        if (item.is_null() || item == "") throw AnalyticsError("Choose one exact pure-draw scope without an actor situation");
    }
    if (filters.family != "draw" || !filters.situation.is_null()) {
        throw AnalyticsError("Choose one exact pure-draw scope without an actor situation");
    }
    // The ruleset id must be built from the variant's own name: variant "x" needs "legacy.x.v1".
    // The record found here also supplies the draw count that bounds the control round and the
    // prior steps.
    const variants::VariantRecord* game = variants::VARIANTS.find(filters.variant);  // 5
    if (game == nullptr || filters.ruleset_id != "legacy." + filters.variant + ".v1") {
        throw AnalyticsError("The exact pure-draw variant and ruleset do not match");
    }
    if (!ordinary_draw_percentage(definition)) {  // 6
        throw AnalyticsError("Choose an ordinary pure-draw percentage with a certified opportunity anchor");
    }
    const json& basis = value["holding_basis"];
    json controls = checked_controls(value["controls"], *game, basis);  // 7
    const json constraints =  // 8
        causal_items(stat_research::constraints(value["constraints"]), "Saved Research accepts causal intersections only");
    // A definition without a context object is passed on as no saved context, not as a null one.
    const std::optional<json> saved =
        saved_context.is_object() ? std::optional<json>(saved_context) : std::optional<json>();
    // The wrapper turns a reader's plain value error into the analytics kind. The presence flag
    // goes along with the value so that the reader can tell an absent classifier from an explicit
    // null.
    const std::optional<json> pin = core::as_analytics([&] {  // 9
        return holding_composition::request_pin(member(controls, "holding_classifier"), constraints, filters.family,
                                                filters.variant, filters.ruleset_id,
                                                controls.contains("holding_classifier"), saved);
    });
    if (controls.contains("holding_predicate")) {  // 10
        controls["holding_predicate"] = core::as_analytics([&] { return holding_predicates::normalize(controls["holding_predicate"]); });
        // A predicate written for another game is refused even if it is well formed in itself.
        if (!game_equals(member(controls["holding_predicate"], "game"), filters)) {
            throw AnalyticsError("Saved root holding predicates require the exact selected game");
        }
    }
    // The controls take the pin the reader returned, so the stored question holds the checked form
    // and not the text supplied.
    if (pin) controls["holding_classifier"] = *pin;
    const std::optional<json> group = core::as_analytics([&] {  // 11
        return holding_groups::request_group(member(controls, "holding_group"), filters.family, filters.variant,
                                             filters.ruleset_id, controls.contains("holding_group"), saved);
    });
    if (group) {
        // The controls check only excludes a group beside an explicit classifier; this loop also
        // excludes one beside a holding intersection.
        for (const json& item : constraints) {
            if (item["dimension"] == holding_composition::CAUSAL_DIMENSION) {
                throw AnalyticsError("A group cannot combine with a singleton holding condition");
            }
        }
        controls["holding_group"] = *group;
    }
    const json numeric =  // 12
        core::as_analytics([&] { return numeric_sizing::normalize_numeric_constraints(value["numeric_constraints"]); });
    const json line = prior_lines::normalize(value["prior_line"]);  // 13
    // A null line means no earlier steps, and none of the checks in this block apply.
    if (!line.is_null()) {
        // The definition's own line is part of what the statistic means, so the question may add a
        // line only where the definition has none.
        if (!member(saved_context, "prior_line").is_null()) {
            throw AnalyticsError("An immutable prior line cannot be replaced by an outer line");
        }
        prior_lines::validate_base(definition, line);
        professional_context::validate_game(line, filters.variant);
        for (const json& step : member(line, "steps")) {
            const json& round = member(step, "round");
            // In a game with 1 draw a step on round 1 passes and a step on round 2 is refused.
            // Steps without an integer round are not bounded here.
            if (round.is_number_integer() && round.get<int64_t>() > game->draws) {
                throw AnalyticsError("Prior steps exceed this game\u2019s recorded rounds");
            }
        }
        const json& line_pin = member(line, "holding_classifier");
        // The line may carry no pin, but one that is present has to name the game in the filters.
        if (!line_pin.is_null() && !game_equals(line_pin, filters)) {
            throw AnalyticsError("Earlier holding conditions require the exact prior-line game pin");
        }
    }
    const json cell =  // 14
        core::as_analytics([&] { return revealed_ranges::selection(value["retrospective_selection"]); });
    // Exactly two forms are accepted: before the decision with no retrospective cell, or later
    // reveal on betting decisions with an optional cell. A cell on the before-decision basis fits
    // neither, nor does an unknown basis.
    const bool causal = basis == BEFORE_DECISION && cell.is_null();
    const bool shown = basis == LATER_REVEAL && controls["decision"] == "betting";
    if (!causal && !shown) throw AnalyticsError("Use an explicit compatible causal or shown-unchanged question");
    // Group and predicate conditions describe the holding at the original decision, so the shown
    // form refuses them whether they come from the controls or from the definition's saved
    // context.
    if (shown) {  // 15
        if (controls.contains("holding_group") || !member(saved_context, "holding_group").is_null()) {
            throw AnalyticsError("Named holding groups use their original before-decision opportunity");
        }
        if (controls.contains("holding_predicate") || !member(saved_context, "holding_predicate").is_null()) {
            throw AnalyticsError("Exact holding predicates require before-decision Research");
        }
    }
    // Null members are kept rather than dropped, because execution indexes the prior line and the
    // retrospective cell directly.
    return {{"filters", filter_map},           {"controls", controls},
            {"constraints", constraints},      {"numeric_constraints", numeric},
            {"prior_line", line},              {"holding_basis", basis},
            {"retrospective_selection", cell}};
}

namespace {

// Step 1 of a run: the recipe's intersections are locked; a refinement may
// repeat one exactly or add a new dimension after them.
json merged_constraints(const json& locked, const json& refinements) {
    json merged = locked;
    for (const json& item : stat_research::constraints(refinements)) {
        // Matching is by dimension alone. With action A locked, refining by action A changes
        // nothing, action B is refused, and a condition on a dimension not yet held is appended.
        const auto same = std::find_if(merged.begin(), merged.end(),
                                       [&](const json& held) { return held["dimension"] == item["dimension"]; });
        if (same == merged.end()) {
            merged.push_back(item);
        } else if (*same != item) {
            throw AnalyticsError("A locked Research condition cannot be replaced");
        }
    }
    // The union is checked again because two lists that are valid separately need not be valid
    // together.
    return causal_items(stat_research::constraints(merged), "Refinements must be causal Research intersections");
}

}  // namespace

// The question must already be normalised: its members are indexed without presence checks and its
// conditions are not validated again.
ordered_json execute_question(core::Connection& db, const json& definition, const json& question,
                              const Execution& run) {
    const json constraints = merged_constraints(question["constraints"], run.refinements);  // 1
    const json& controls = question["controls"];
    const json& view = run.view;
    // A view may add a classifier the question lacks or repeat the same one, but not change it.
    // This has to be settled here because view values overwrite the controls when the parameters
    // are built.
    if (has(view, "holding_classifier") && has(controls, "holding_classifier") &&  // 2
        view["holding_classifier"] != controls["holding_classifier"]) {
        throw AnalyticsError("A locked holding classifier cannot be replaced");
    }
    if (has(view, "holding_group") && has(controls, "holding_group") &&
        view["holding_group"] != controls["holding_group"]) {
        throw AnalyticsError("A locked holding group cannot be replaced or broadened");
    }
    const json& view_axis = member(view, "row_axis");  // 3
    // Either side may supply the axis alone; only two different ones conflict.
    if (!run.row_axis.is_null() && !view_axis.is_null() && view_axis != run.row_axis) {
        throw AnalyticsError("A saved holding row axis cannot be replaced by a view");
    }
    const json axis = view_axis.is_null() ? run.row_axis : view_axis;
    const json& cell = member(view, "matrix_selection");
    // A cell picked on one axis has no meaning on another. If no axis is set, the cell's own axis
    // is not checked here.
    if (!cell.is_null() && !axis.is_null() && member(cell, "axis") != axis) {
        throw AnalyticsError("The matrix cell differs from the saved holding row axis");
    }

    // Parameters are layered and later writes win: filters, controls, statistic identity,
    // conditions, then the view.
    json params = question["filters"];  // 4
    for (const auto& [key, value] : controls.items()) params[key] = value;
    params["statistic_id"] = definition["id"];
    params["version"] = definition["version"];
    params["constraints"] = constraints;
    params["numeric_constraints"] = question["numeric_constraints"];
    params["prior_line"] = question["prior_line"];
    for (const auto& [key, value] : view.items()) {
        // The row axis stays out of the engine parameters and is reported on the result instead.
        if (key != "row_axis") params[key] = value;
    }
    // Written after the view, so a view cannot switch it off; the same goes for an expected
    // generation supplied by the run.
    params["dimension_only"] = true;
    if (!run.expected_generation.is_null()) params["expected_generation"] = run.expected_generation;

    // The definition's own line applies when the question has none; normalising has already
    // refused a question where both exist.
    const json active = question["prior_line"].is_null() ? opponent_group_consumers::line(definition)  // 5
                                                         : question["prior_line"];
    const bool causal_line = !active.is_null() && opponent_group_consumers::causal(active);
    const json& analysis = member(view, "analysis_selection");
    const bool sized = !analysis.is_null() && !analysis_size_ranges::dimensions(analysis).empty();
    // The wager generation is passed on only when a causal line or a size-range selection depends
    // on it; otherwise a supplied value is left unused.
    if ((causal_line || sized) && !run.expected_causal_wager_generation.is_null()) {
        params["expected_causal_wager_generation"] = run.expected_causal_wager_generation;
    }

    const bool group = member(run.population, "kind") == "group";  // 6
    // Identities stay null for a population that is not a group. For a group they hold just room
    // and player, leaving out whatever else a member record carries.
    json identities = nullptr;
    if (group) {
        identities = json::array();
        for (const json& item : run.population["members"]) {
            identities.push_back({{"room", item["room"]}, {"player", item["player"]}});
        }
    }

    const bool shown = question["holding_basis"] == LATER_REVEAL;  // 7
    // The sample is read only for a hands run; a report counts opportunities.
    const std::string mode = run.hands ? run.sample["mode"].get<std::string>() : std::string("opportunities");
    std::unique_ptr<stat_research::StatResearch> engine;
    revealed_research::RevealedResearch* revealed = nullptr;
    if (shown) {
        auto shown_engine = std::make_unique<revealed_research::RevealedResearch>(db, run.check, mode);
        // This typed pointer owns nothing. It is taken before ownership moves to the base pointer,
        // and remains valid because the engine outlives both calls below.
        revealed = shown_engine.get();
        engine = std::move(shown_engine);
        params["holding_basis"] = question["holding_basis"];
        params["retrospective_selection"] = question["retrospective_selection"];
        // The shown form always carries both generations: the caller's expected one, or else the
        // one current in the database now.
        params["expected_generation"] = run.expected_generation.is_null()
                                            ? json(stat_research_projection::generation(db))
                                            : run.expected_generation;
        params["expected_retrospective_generation"] = run.expected_retrospective_generation.is_null()
                                                          ? json(revealed_range_projection::generation(db))
                                                          : run.expected_retrospective_generation;
    } else {
        // The causal engine has no use for this generation, so it is refused rather than ignored.
        if (!run.expected_retrospective_generation.is_null()) {
            throw AnalyticsError("Causal Research cannot carry retrospective generation authority");
        }
        engine = std::make_unique<stat_research::StatResearch>(db, run.check);
    }

    if (run.hands) {  // 8
        // The sample is applied after the view, so its bucket and paging replace any the view
        // carried.
        params["bucket"] = run.sample["bucket"];
        params["limit"] = run.sample["limit"];
        params["offset"] = run.sample["offset"];
        params["include_review"] = 1;
        // The shown engine received the mode through its constructor; the causal engine takes it
        // as a parameter.
        if (!shown) params["population"] = mode;
    }

    ordered_json result;  // 9
    const research_samples::SampleOptions options{.identities = identities};
    // The pointer is set only for the shown form, so it selects between the two engine families,
    // and the hands flag then selects a page or a report.
    if (revealed != nullptr) {
        result = run.hands ? ordered_json(revealed_research::hands(*revealed, params, options))
                           : revealed_research::report(*revealed, params, false, identities);
    } else {
        result = run.hands ? ordered_json(research_samples::hands(*engine, params, options))
                           : research_report::report(*engine, params, false, identities);
    }

    // Stamped after the engine returns, so these members replace any of the same name in its
    // result.
    result["dataset"] = run.dataset;  // 10
    result["database_epoch"] = run.epoch;
    result["source_revision"] = run.source_revision;
    result["definition_hash"] = hud_manifest::canonical_hash(definition);
    // The group step below reads the filters back from the result, so they must be set before it
    // runs.
    result["filters"] = question["filters"];
    if (!axis.is_null()) result["row_axis"] = axis;
    if (run.hands) result["population"] = mode;
    if (group) {
        result["research_group"] = run.population;
        result["research_group_basis"] = GROUP_BASIS;
        // Accounts are attached to hand pages only; a group report keeps the population and its
        // basis without them.
        if (run.hands) enrich_group_hands(engine->engine(), result, run.population["members"]);
    }
    return result;
}

void enrich_group_hands(analytics::Analytics& analytics, ordered_json& result, const json& members) {
    // A refusal here is the research engine's kind, not a plain value error.
    core::as_analytics([&] {
        // The result keeps its keys in order and uses a different JSON type from the one the
        // account step takes, so the filters are converted by writing them out and parsing them
        // again.
        research_routes::attach_group_accounts(analytics, result, json::parse(result["filters"].dump()), members,
                                               "Research money requires a bounded exact hand page");
    });
}

}  // namespace qm::research_questions
