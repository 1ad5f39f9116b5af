/*
 * Compares one research question across two populations in the same room, either as a matrix per
 * side or as a page of the hands behind one cell. admit checks the request and builds an Admitted
 * value with the normalised question, members, prepared views and hashes; the rest works from it.
 * report counts both sides on shared axes and shapes them with side_matrix, while hands narrows
 * one side through SampleResearch. Each runs inside one configuration snapshot, so hashes,
 * generations and counts describe the same state. The later-reveal basis uses its own engine and,
 * in report, shown_aggregate in place of the fused statement.
 */
#include "quill_mark/research/research_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/sqlite_held_rows.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/matrix_engine.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/spots/matrix_aggregation.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"

namespace qm::research_comparison {

namespace {

using alias_scope::ResearchComparisonConflict;
using core::AnalyticsError;
using core::member;

// Equals 2^53 - 1, up to which a double holds every integer exactly. Counts beyond it are refused
// and nets beyond it become null.
constexpr int64_t SAFE = 9007199254740991;

// Filters that must all have a value, so that both sides are counted in one game, currency and
// unit scale.
constexpr const char* EXACT[] = {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting",
                                 "game_kind"};
// question_of demands exactly these keys, so a new question member has to be added here before any
// request may carry it.
constexpr const char* QUESTION[] = {"filters", "version", "controls", "prior_line", "constraints", "statistic_id",
                                    "holding_basis", "numeric_constraints", "retrospective_selection",
                                    "expected_definition_hash"};
// Required controls; the optional holding keys are tested separately in admit because they depend
// on the request's schema version.
constexpr const char* CONTROL[] = {"round", "facing", "decision", "opponent", "population", "opponent_basis"};
// Required in both request forms.
constexpr const char* TOP[] = {"left",           "right",          "question",        "presentation",
                               "overlap_policy", "schema_version", "expected_dataset", "expected_database_epoch"};
// Optional for a report but required for a page of hands, which must name the report it belongs
// to.
constexpr const char* PINS[] = {"expected_source_revision", "expected_comparison_hash"};
// Accepted, and then required, only for a page of hands.
constexpr const char* HAND[] = {"limit", "offset", "selection"};
// The dimensions whose value is settled before the decision is made.
constexpr const char* CAUSAL[] = {"holding",        "rank_pattern",       "draw_pattern", "opponent_draw",
                                  "action_size",    "facing_size",        "board_pattern", "aggressor_position",
                                  "opponent_count", "holding_composition_v1", "action",     "round_label",
                                  "opponent_context"};

constexpr const char* BOUNDARIES[] = {
    "All opportunities for the same immutable conditional question; entry from hit/miss samples does not retain "
    "that outcome selection.",
    "Raw counts use each population independently. Shared accounts, histories and decisions can correlate "
    "observations; no significance, leak, optimal strategy or EV claim.",
    "Unknown and partial pre-action cards stay separate. Later unchanged reveals are explicitly retrospective and "
    "selection-biased.",
    "Observed continuation cashflow excludes earlier investments, includes the selected action, and is not "
    "counterfactual EV."};

constexpr const char* UNCONDITIONED_BASIS =
    "Original equation opportunity anchors before saved or Research conditions. Known false conditions dominate "
    "unrelated unavailable inputs; uncertainty is unioned per original player-hand.";

template <std::size_t N>
bool in(const char* const (&list)[N], const std::string& key) {
    // Comparing a std::string with a char pointer compares the text, not the address.
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return key == item; });
}

// Digests are compared as text later, so upper-case hex is refused instead of being folded.
bool lower_hex(const json& value, std::size_t size) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only null and the empty string count as empty; 0, false and an empty array are values.
bool empty_value(const json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool one_of(const json& value, std::initializer_list<const char*> allowed) {
    return value.is_string() && std::any_of(allowed.begin(), allowed.end(), [&](const char* item) {
               return value.get_ref<const std::string&>() == item;
           });
}

// An absent or non-integer schema gives 0, which matches none of the schema numbers tested in
// admit.
int schema_of(const json& value) {
    const json& schema = member(value, "schema_version");
    return schema.is_number_integer() ? schema.get<int>() : 0;
}

// A literal room or player: 1 to 160 characters, no control character or
// surrogate.
bool literal_identity(const json& value) {
    if (!value.is_string()) return false;
    // The limit counts decoded characters: 160 two-byte characters pass although they take 320
    // bytes.
    const auto decoded = core::decode_utf8(value.get_ref<const std::string&>());
    if (!decoded || decoded->empty() || decoded->size() > 160) return false;
    return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) {
        return c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF);
    });
}

// The item must already hold both members as strings, which population ensures for the lists it
// builds.
std::pair<std::string, std::string> pair_of(const json& item) {
    return {item["room"].get<std::string>(), item["player"].get<std::string>()};
}

// Order and duplicates vanish in the set, so two member lists compare equal whenever they name the
// same accounts.
std::set<std::pair<std::string, std::string>> pairs(const json& members) {
    std::set<std::pair<std::string, std::string>> out;
    for (const json& item : members) out.insert(pair_of(item));
    return out;
}

// Refuses null, reals and negative numbers. An unsigned value too large for int64_t reads as
// negative here and is refused as well.
int64_t count(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > SAFE) {
        throw AnalyticsError(std::string("Comparison ") + key + " exceeds supported exact counts");
    }
    return value.get<int64_t>();
}

bool ready(const json& packet) { return member(packet, "state") == "ready"; }

json question_of(const json& body) {
    const json& question = member(body, "question");
    // The right size together with every required key leaves no room for an unknown key.
    bool closed = question.is_object() && question.size() == std::size(QUESTION);
    if (closed) {
        for (const char* key : QUESTION) closed = closed && question.contains(key);
    }
    if (!closed) throw AnalyticsError("Provide one complete closed Research question");
    return question;
}

}  // namespace

// `check_` is initialised before it is passed to `research_`, so the class must declare the two in
// that order. An empty callable is refused here, and later calls need no test.
ResearchComparison::ResearchComparison(core::Connection& db, std::function<void()> check)
    : db_(&db), check_(check ? std::move(check) : throw core::ValueError("Comparison check must be callable")),
      research_(db, check_) {}

std::pair<ordered_json, json> ResearchComparison::population(const json& selector, const json& room,
                                                             const json& excluded) {
    // Turns one side's selector into a receipt for the packet and the list of accounts really
    // used. A selector must have exactly three members, so an unknown one is refused and not
    // ignored. `saved` keeps every account of the selector, and the exclusions are applied only
    // afterwards, so the receipt can tell how many were left out and why.
    if (!selector.is_object()) throw AnalyticsError("Choose one exact account or frozen group per side");
    ordered_json receipt = ordered_json::object();
    json saved = json::array();
    json name;
    const json& kind = member(selector, "kind");
    if (kind == "account" && selector.size() == 3 && selector.contains("room") && selector.contains("player")) {
        if (!literal_identity(selector["room"]) || !literal_identity(selector["player"])) {
            throw AnalyticsError("Use a bounded literal account identity");
        }
        // A single account from another room is an error, whereas a group may span rooms and
        // merely loses the members outside this one.
        if (selector["room"] != room) throw AnalyticsError("Both accounts must use the exact common room");
        saved.push_back({{"room", selector["room"]}, {"player", selector["player"]}});
        name = selector["player"];
    } else if (kind == "group" && selector.size() == 3 && selector.contains("alias_id") &&
               selector.contains("alias_revision")) {
        // The revision's form is checked before it is handed to the lookup.
        alias_scope::validate_revision(selector["alias_revision"]);
        const auto resolved =
            alias_scope::resolve_alias(*db_, selector["alias_id"], "report", nullptr, nullptr, selector["alias_revision"]);
        if (member(resolved.alias, "kind") != "group") {
            throw AnalyticsError("Research comparison accepts frozen groups, not person aliases");
        }
        // Only room and player are taken over, so other member fields cannot alter the hashes
        // below.
        for (const json& item : resolved.members) saved.push_back({{"room", item["room"]}, {"player", item["player"]}});
        name = member(resolved.alias, "name");
    } else {
        throw AnalyticsError("Population selector has unsupported fields");
    }
    const auto excluded_pairs = pairs(excluded);
    json kept = json::array();
    json indexes = json::array();
    int64_t other_room = 0;
    int64_t overlap = 0;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        // Each account is counted under one reason, the room being tested first. With saved
        // accounts A and C in the room, B elsewhere and C excluded, `kept` is [A], the indexes are
        // [0], and both exclusion counts are 1.
        if (saved[i]["room"] != room) {
            ++other_room;
        } else if (excluded_pairs.contains(pair_of(saved[i]))) {
            ++overlap;
        } else {
            kept.push_back(saved[i]);
            // Positions refer to `saved_members` in the receipt, so the effective list can be
            // rebuilt without repeating the accounts.
            indexes.push_back(i);
        }
    }
    if (kept.empty()) throw AnalyticsError("The effective population is empty after room and overlap exclusions");
    // The copy is sorted so that the membership hash does not depend on the group's order; `kept`
    // itself is returned in saved order.
    json sorted = kept;
    std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) { return pair_of(a) < pair_of(b); });
    receipt["kind"] = kind;
    receipt["name"] = name;
    receipt["selector"] = selector;
    receipt["saved_members"] = saved;
    receipt["effective_member_indexes"] = indexes;
    receipt["saved_member_count"] = saved.size();
    receipt["effective_member_count"] = kept.size();
    receipt["excluded_other_room_members"] = other_room;
    receipt["excluded_overlap_members"] = overlap;
    receipt["membership_hash"] = hud_manifest::canonical_hash({{"members", sorted}});
    // The right side is evaluated before the member is created, so the hash covers the rest of the
    // receipt and not itself. It includes name and selector, hence two groups with the same
    // accounts share a membership hash but not this one.
    receipt["population_hash"] = hud_manifest::canonical_hash(json(receipt));
    return {receipt, kept};
}

Admitted ResearchComparison::admit(const json& body, const std::string& dataset,
                                   const std::optional<std::string>& source_revision, bool hands) {
    // Checks run from plain request shape, through the dataset, epoch and source pins, to the
    // steps that prepare views. A malformed request throws AnalyticsError; a request that was
    // valid for an earlier state throws ResearchComparisonConflict. Later steps index into the
    // body without testing, relying on the key checks made earlier, so the order of the steps
    // matters.
    analytics::Analytics& engine = research_.engine();
    Admitted a;
    // 1
    {
        bool closed = body.is_object();
        if (closed) {
            // An unknown key closes the door here, so a misspelt optional pin is reported instead
            // of being left unused.
            for (const auto& [key, value] : body.items()) {
                closed = closed && (in(TOP, key) || in(PINS, key) || key == "expected_causal_wager_generation" ||
                                    (hands && in(HAND, key)));
            }
            for (const char* key : TOP) closed = closed && body.contains(key);
            if (hands) {
                for (const char* key : PINS) closed = closed && body.contains(key);
                for (const char* key : HAND) closed = closed && body.contains(key);
            }
            const json& schema = member(body, "schema_version");
            // The schema must be an integer; 1.0 is refused.
            closed = closed && schema.is_number_integer() && (schema == 1 || schema == 2);
        }
        if (!closed) throw AnalyticsError("Provide a closed versioned two-population comparison");
        a.schema_version = body["schema_version"].get<int>();
    }
    // 2
    if (body["expected_dataset"] != dataset || (dataset != "user" && dataset != "demo")) {
        // Both a dataset other than the requested one and a dataset name outside these two end as
        // a conflict.
        throw ResearchComparisonConflict("The selected database changed; reopen both populations");
    }
    // A database without an epoch row is treated like a changed epoch, since nothing can then be
    // matched against the request.
    const auto epoch = db_->query_text("SELECT value FROM meta WHERE key='database_epoch'");
    if (!epoch || body["expected_database_epoch"] != *epoch) {
        throw ResearchComparisonConflict("The database epoch changed; reopen both populations");
    }
    a.epoch = *epoch;
    // 3
    {
        // The caller's revision must exist and hold 1 to 2000 characters, none below code 32. It
        // goes into the comparison hash, so it cannot be left out.
        const auto decoded = source_revision ? core::decode_utf8(*source_revision) : std::nullopt;
        if (!decoded || decoded->empty() || decoded->size() > 2000 ||
            std::any_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 32; })) {
            throw AnalyticsError("Comparison requires an admitted source snapshot revision");
        }
        a.source_revision = *source_revision;
    }
    if (body.contains("expected_source_revision") && body["expected_source_revision"] != a.source_revision) {
        throw ResearchComparisonConflict("The comparison source changed; refresh both populations");
    }
    // Only the form is tested here; the value can be compared only at the end, once the hash has
    // been computed.
    if (body.contains("expected_comparison_hash") && !lower_hex(body["expected_comparison_hash"], 64)) {
        throw AnalyticsError("expected_comparison_hash requires an exact SHA-256 digest");
    }
    // 4
    const json question = question_of(body);
    const json& raw_filters = question["filters"];
    if (!raw_filters.is_object()) throw AnalyticsError("Provide one complete closed Research question");
    for (const auto& [key, value] : raw_filters.items()) {
        if (!query_filters::is_filter_key(key)) throw AnalyticsError("Use supported common report filters");
    }
    // From here on the parsed form is used, so equivalent spellings that parse alike give the same
    // question hash.
    a.filters = query_filters::QueryFilters::parse(raw_filters).to_json();
    for (const char* key : EXACT) {
        if (empty_value(member(a.filters, key))) {
            throw AnalyticsError(
                "Choose one exact pure-draw room, game, procedure, currency, units, betting and game context");
        }
    }
    if (a.filters["family"] != "draw") {
        throw AnalyticsError("Choose one exact pure-draw room, game, procedure, currency, units, betting and game context");
    }
    // A player filter would narrow both sides and cut across their populations. Here the situation
    // must be null; an empty string is not enough.
    if (!empty_value(member(a.filters, "player")) || !member(a.filters, "situation").is_null()) {
        throw AnalyticsError("Common filters cannot override either population with a player or actor situation");
    }
    {
        // The rule set name is derived from the variant: for a variant `x` it has to be
        // `legacy.x.v1`. The variant must also be a known one.
        const json& variant = a.filters["variant"];
        const auto* record = variant.is_string() ? variants::VARIANTS.find(variant.get<std::string>()) : nullptr;
        if (!record || a.filters["ruleset_id"] != "legacy." + variant.get<std::string>() + ".v1") {
            throw AnalyticsError("The exact pure-draw game and ruleset do not match");
        }
    }
    // 5
    const json& controls = question["controls"];
    {
        bool closed = controls.is_object();
        if (closed) {
            for (const char* key : CONTROL) closed = closed && controls.contains(key);
            for (const auto& [key, value] : controls.items()) {
                // The holding predicate is an allowed key only under schema 2; with schema 1 it is
                // refused as unknown.
                closed = closed && (in(CONTROL, key) || key == "holding_classifier" || key == "holding_group" ||
                                    (a.schema_version == 2 && key == "holding_predicate"));
            }
            // A classifier and a group cannot be given together. The population is fixed to
            // opportunities because choosing hits or misses belongs to a page's own selection.
            closed = closed && !(controls.contains("holding_classifier") && controls.contains("holding_group")) &&
                     controls["population"] == "opportunities";
        }
        if (!closed) throw AnalyticsError("Compare all opportunities for one exact shared conditional question");
    }
    // Null means any round; otherwise 0 to 3.
    if (!controls["round"].is_null()) query_filters::integer(controls["round"], "round", 0, 3);
    if (!one_of(controls["decision"], {"all", "betting", "draw"}) ||
        !one_of(controls["facing"], {"any", "facing", "unopened"}) ||
        !one_of(controls["opponent"], {"any", "hero", "other", "unknown"}) ||
        !one_of(controls["opponent_basis"], {"aggressor", "live"})) {
        throw AnalyticsError("Unsupported Research controls");
    }
    // 6
    const int64_t version = query_filters::integer(question["version"], "version", 1, SAFE);
    a.definition = engine.definition(question["statistic_id"], version);
    const json& context = member(a.definition, "decision_context");
    const int context_schema = schema_of(context);
    // These two definition schemas are refused before any view is prepared. Schema 13 passes when
    // the request itself uses schema 2.
    if (context_schema == 14) {
        throw AnalyticsError(
            "Root-depth custom statistics support scalar Research, exact hands and HUD values; population comparisons "
            "are not supported yet");
    }
    if (context_schema == 13 && a.schema_version == 1) {
        throw AnalyticsError("Exact holding-predicate comparisons require explicit schema2");
    }
    // 7: the holding predicate is normalised, and checked against the game,
    // when the views are prepared.
    // 8
    {
        const auto families = statistic_predicates::definition_families(a.definition);
        const json& id = member(a.definition, "id");
        const json& unit = member(a.definition, "unit");
        // A ratio over opportunities is compared, so expressions, the two hand-count statistics
        // and units other than percent are out, and the only family must be draw. A missing unit
        // passes.
        bool refused = statistic_expressions::is_expression(a.definition) || id == "observed_hands" ||
                       id == "hybrid_observed_hands" || (!unit.is_null() && unit != "percent") ||
                       families != std::vector<std::string>{"draw"};
        // A participant-based statistic additionally needs an authoring capability marked as
        // supported; an absent capability refuses it.
        if (!refused && member(a.definition, "source") == "participant") {
            const auto capability = decision_context::authoring(a.definition);
            refused = !capability || member(*capability, "supported") != true;
        }
        if (refused) throw AnalyticsError("Choose an ordinary pure-draw percentage with a certified opportunity anchor");
    }
    // 9
    a.digest = hud_manifest::canonical_hash(a.definition);
    if (!lower_hex(question["expected_definition_hash"], 64)) {
        throw AnalyticsError("expected_definition_hash requires an exact SHA-256 digest");
    }
    if (question["expected_definition_hash"] != a.digest) {
        throw ResearchComparisonConflict("The immutable statistic body changed");
    }
    // 10
    const json constraints = stat_research::constraints(question["constraints"]);
    // A constraint on something learned after the decision would select by outcome, so each
    // dimension must be in the CAUSAL list.
    for (const json& item : constraints) {
        if (!in(CAUSAL, item["dimension"].get<std::string>())) {
            throw AnalyticsError("Comparison accepts causal intersections only; later responses/holdings cannot define "
                                 "this question");
        }
    }
    // 11: the classifier pin and holding group are normalised when the views
    // are prepared; their combination is refused here.
    const bool grouped = controls.contains("holding_group") || !member(context, "holding_group").is_null();
    if (controls.contains("holding_group") &&
        std::any_of(constraints.begin(), constraints.end(), [](const json& item) {
            return item["dimension"] == stat_research::CAUSAL_COMPOSITION_DIMENSION;
        })) {
        throw AnalyticsError("A group cannot combine with a singleton holding condition");
    }
    // 12
    if (!question["prior_line"].is_null() && !member(context, "prior_line").is_null()) {
        throw AnalyticsError("An immutable prior line cannot be replaced or combined with an outer prior line");
    }
    // 13
    const json& basis = question["holding_basis"];
    // `before_decision` must come without a retrospective selection. `later_reveal_unchanged` may
    // have one or leave it null, in which case every eligible cell is read.
    const bool shown = basis == "later_reveal_unchanged";
    if (!(basis == "before_decision" && question["retrospective_selection"].is_null()) && !shown) {
        throw AnalyticsError("Choose an explicit supported holding basis");
    }
    if (shown) {
        if (controls["decision"] != "betting") {
            throw AnalyticsError("Shown unchanged comparisons require explicit betting decisions");
        }
        if (grouped) throw AnalyticsError("Named holding groups require their original before-decision opportunity");
        if (controls.contains("holding_predicate") || context_schema == 13) {
            throw AnalyticsError("Exact holding predicates require before-decision comparisons");
        }
    }
    // 14
    if (!one_of(body["overlap_policy"], {"retain", "exclude_left_from_right"})) {
        throw AnalyticsError("Choose an explicit overlap policy");
    }
    a.policy = body["overlap_policy"].get<std::string>();
    // 15
    const json& room = a.filters["room"];
    // The left side is resolved first because the right may have to drop the left's effective
    // accounts. With left {A, B} and right {B, C}, exclusion leaves right {C}; a right side of {B}
    // alone would be refused as empty. Left members from another room were already dropped and
    // exclude nothing.
    auto [left_receipt, left_members] = population(body["left"], room, json::array());
    auto [right_receipt, right_members] =
        population(body["right"], room, a.policy == "exclude_left_from_right" ? left_members : json::array());
    a.populations = {{"left", left_receipt}, {"right", right_receipt}};
    a.members = {{"left", left_members}, {"right", right_members}};
    // 16
    {
        const json& presentation = body["presentation"];
        // Exactly three limits, each range-checked. They stay out of the question and the
        // comparison hash, so a changed limit does not invalidate a pin.
        if (!presentation.is_object() || presentation.size() != 3 || !presentation.contains("row_limit") ||
            !presentation.contains("action_limit") || !presentation.contains("cashflow_limit")) {
            throw AnalyticsError("Provide bounded presentation limits");
        }
        a.limits = {{"row_limit", query_filters::integer(presentation["row_limit"], "row_limit", 4, 60)},
                    {"action_limit", query_filters::integer(presentation["action_limit"], "action_limit", 1, 12)},
                    {"cashflow_limit", query_filters::integer(presentation["cashflow_limit"], "cashflow_limit", 1, 300)}};
    }
    // 17
    json request = a.filters;
    request["statistic_id"] = question["statistic_id"];
    request["version"] = version;
    for (const auto& [key, value] : controls.items()) request[key] = value;
    request["constraints"] = constraints;
    request["numeric_constraints"] = question["numeric_constraints"];
    request["prior_line"] = question["prior_line"];
    request["dimension"] = "holding";
    request["dimension_only"] = true;
    if (body.contains("expected_causal_wager_generation")) {
        request["expected_causal_wager_generation"] = body["expected_causal_wager_generation"];
    }
    a.shown = shown;
    if (shown) {
        a.retrospective_selection = revealed_ranges::selection(question["retrospective_selection"]);
        request["holding_basis"] = basis;
        request["retrospective_selection"] = a.retrospective_selection;
        // An exact cell is read only against both generations it was
        // counted under.
        if (!a.retrospective_selection.is_null()) {
            // Without a ready projection schema the word `missing` stands as the generation.
            request["expected_generation"] = stat_research_projection::schema_ready(*db_)
                                                 ? stat_research_projection::generation(*db_)
                                                 : std::string("missing");
            request["expected_retrospective_generation"] = revealed_range_projection::generation(*db_);
        }
    }
    a.request = request;
    // 18
    if (hands) {
        // A null cell selects the whole side; otherwise the cell needs exactly an action, a
        // holding and one of the four states.
        const json& selection = body["selection"];
        const bool exact = selection.is_object() && selection.size() == 3 && selection.contains("cell") &&
                           one_of(member(selection, "side"), {"left", "right"}) &&
                           one_of(member(selection, "mode"), {"hits", "opportunities", "misses"});
        if (!exact) throw AnalyticsError("Choose an exact side and sample mode");
        const json& cell = selection["cell"];
        const auto bounded = [](const json& value) {
            const auto decoded = value.is_string() ? core::decode_utf8(value.get_ref<const std::string&>()) : std::nullopt;
            return decoded && !decoded->empty() && decoded->size() <= 2000;
        };
        if (!cell.is_null() &&
            !(cell.is_object() && cell.size() == 3 && cell.contains("action") && cell.contains("holding") &&
              one_of(member(cell, "holding_state"), {"known", "partial", "unknown", "unavailable"}) &&
              bounded(cell["action"]) && bounded(cell["holding"]))) {
            throw AnalyticsError("Choose an exact matrix cell");
        }
        // Only the ranges are checked here; hands later copies both values from the body.
        query_filters::integer(body["limit"], "limit", 1, 100);
        query_filters::integer(body["offset"], "offset", 0, 100000000);
    }
    // 19: the later-reveal basis reads through its own engine.
    a.engine = &research_;
    if (shown) {
        // Built at the first later-reveal request and kept for the next. `a.engine` is a plain
        // pointer to a member of this object, so an Admitted value must not outlive its
        // ResearchComparison.
        if (!revealed_) revealed_ = std::make_unique<revealed_research::RevealedResearch>(*db_, check_);
        a.engine = revealed_.get();
    }
    // 20
    const auto identities = [](const json& members) {
        stat_research::PrepareOptions options;
        options.identities = members;
        return options;
    };
    a.left = a.engine->prepare(request, identities(left_members));
    // Sides with the same effective accounts need only one view, and `a.right` stays unset. Later
    // code takes that as the sign that one reading counts for both sides.
    if (pairs(left_members) != pairs(right_members)) a.right = a.engine->prepare(request, identities(right_members));
    // 17 (normalised question): the pins the engine normalised replace the controls.
    const json& m = a.left.members;
    json normal_controls = controls;
    for (const char* key : {"holding_classifier", "holding_group", "holding_predicate"}) {
        if (controls.contains(key) && !member(m, key).is_null()) normal_controls[key] = m[key];
    }
    // Numeric constraints and the prior line come from the prepared view and not from the body, so
    // the hash below covers what is really applied.
    a.question = {{"statistic_id", member(a.definition, "id")},
                  {"version", version},
                  {"expected_definition_hash", a.digest},
                  {"filters", a.filters},
                  {"controls", normal_controls},
                  {"constraints", constraints},
                  {"numeric_constraints", member(m, "numeric_constraints")},
                  {"prior_line", member(m, "prior_line")},
                  {"holding_basis", basis},
                  {"retrospective_selection", a.retrospective_selection}};
    // 21
    a.question_hash = hud_manifest::canonical_hash(a.question);
    a.generation = member(m, "generation");
    if (shown) a.retrospective_generation = member(member(m, "retrospective"), "generation");
    const json& causal = member(m, "causal_wager_generation");
    // A page must name the causal wager generation it continues from. A report may omit it,
    // because its packet returns the value to pin.
    if (hands && !causal.is_null() && !body.contains("expected_causal_wager_generation")) {
        throw ResearchComparisonConflict("Prior4 samples require the current causal wager generation");
    }
    // 22
    json bound = {{"question_hash", a.question_hash},
                  {"populations", {{"left", json(left_receipt)}, {"right", json(right_receipt)}}},
                  {"overlap_policy", a.policy},
                  {"source_revision", a.source_revision},
                  {"generation", a.generation},
                  {"retrospective_generation", a.retrospective_generation}};
    // Added only when present, so questions without it are hashed without an empty member.
    if (!causal.is_null()) bound["causal_wager_generation"] = causal;
    a.comparison_hash = hud_manifest::canonical_hash(bound);
    if (body.contains("expected_comparison_hash") && body["expected_comparison_hash"] != a.comparison_hash) {
        throw ResearchComparisonConflict("The shared question, population or source changed; refresh both sides");
    }
    return a;
}

namespace {

// The conditional question narrows nothing: the statistic's own opportunity
// population is the Research population.
bool unconditioned(const Admitted& a) {
    // Every test must hold, since the result lets summarize state full coverage without a query.
    // Null and empty string both count as not set for round, decision and facing, and `all` or
    // `any` narrow nothing either.
    const json& m = a.left.members;
    const json& controls = a.question["controls"];
    return member(m, "opportunity_context").is_null() && member(a.definition, "decision_context").is_null() &&
           a.question["constraints"].empty() &&
           (a.question["numeric_constraints"].is_null() || a.question["numeric_constraints"].empty()) &&
           a.question["prior_line"].is_null() && controls["opponent"] == "any" && empty_value(controls["round"]) &&
           (empty_value(controls["decision"]) || controls["decision"] == "all") &&
           (empty_value(controls["facing"]) || controls["facing"] == "any");
}

// A side's counts, coverage, population and totals.
struct Summary {
    // Starts as the counts and coverage of one side; side_matrix adds the matrix and cash flow,
    // while hands copies only some members.
    ordered_json out;
    int64_t opportunities = 0;
    // Opportunities of the unconditioned statistic that have no anchored row.
    int64_t missing_anchor = 0;
    // Selected opportunities whose remaining net is not known.
    int64_t unknown_cash = 0;
    // Selected opportunities that are neither projected nor marked unavailable.
    int64_t pending = 0;
    int64_t chronology_unavailable = 0;
    // True only when nothing is pending, unavailable, unanchored or without chronology; the cells
    // are then labelled exact.
    bool ready = false;
};

// `raw` holds the side's totals with `player_hands`, `overlap_hands` and
// `participating_hands`; `eligible` its eligible population. `fused` when
// they come from the one statement over both sides.
Summary summarize(stat_research::StatResearch& research, Admitted& a, const std::string& side, const json& raw,
                  const json& eligible, bool fused) {
    // Not const, because the holding coverage is stored in the view's members near the end.
    stat_research::ResearchView& view = a.view(side);
    Summary s;
    json totals = json::object();
    // Every member of `raw` passes through count, so a null or negative total stops the answer
    // here; `raw` may hold nothing but counts.
    for (const auto& [key, value] : raw.items()) totals[key] = count(raw, key.c_str());
    s.opportunities = totals["opportunities"].get<int64_t>();
    const int64_t base_opportunities = totals["base_opportunities"].get<int64_t>();
    // Derived by subtraction: with 120 base opportunities and 118 anchored, 2 are missing; of 100
    // selected ones with 95 known nets, 5 lack cash; with 90 projected and 4 unavailable, 6 are
    // pending.
    s.missing_anchor = base_opportunities - totals["anchored_opportunities"].get<int64_t>();
    if (s.missing_anchor < 0) throw AnalyticsError("Comparison anchors expanded the opportunity population");
    s.unknown_cash = s.opportunities - totals["known_cashflow_decisions"].get<int64_t>();
    s.pending = s.opportunities - totals["projected_decisions"].get<int64_t>() -
                totals["unavailable_decisions"].get<int64_t>();
    const int64_t player_hands = totals["player_hands"].get<int64_t>();

    // These counts describe the statistic before any Research condition; `context_counts` below
    // describes the conditioned question.
    json counts = statistic_predicates::statistic_counts(a.definition, totals["base_hits"].get<int64_t>(),
                                                         base_opportunities);
    statistic_coverage::continuation_coverage(counts, research.engine(), a.definition,
                                              query_filters::QueryFilters::parse(a.filters),
                                              {.reviewed_ownership = false, .identities = a.members[side]});
    const json base = member(counts, "coverage");
    json conditional;
    // The shortcut spares a coverage query and holds only if the fused counts show the selected
    // opportunities equal to the base, with no anchor missing and any base coverage ready.
    // Otherwise the coverage is read from the view.
    if (fused && unconditioned(a) && base_opportunities == s.opportunities && s.missing_anchor == 0 &&
        (base.is_null() || ready(base))) {
        // Nothing narrowed the statistic's own opportunities, so every
        // decision's context is known by construction.
        conditional = {{"version", 1},
                       {"kind", "decision_context"},
                       {"projection_version", 3},
                       {"state", "ready"},
                       {"total_decisions", s.opportunities},
                       {"known_decisions", s.opportunities},
                       {"pending_decisions", 0},
                       {"unavailable_decisions", 0},
                       {"total_player_hands", player_hands},
                       {"known_player_hands", player_hands},
                       {"pending_player_hands", 0},
                       {"unavailable_player_hands", 0},
                       {"basis", UNCONDITIONED_BASIS}};
        if (!base.is_null()) conditional["base_coverage"] = base;
    } else {
        conditional = research_conditions::coverage(research, view, true);
    }
    const json numeric = research_report::view_numeric_coverage(research, view);
    // Only a view with a prior line has this part; otherwise it is null.
    const json line_coverage = member(view.members, "prior_line").is_null()
                                   ? json()
                                   : member(research_conditions::coverage(research, view, true), "prior_line_coverage");
    json context_counts =
        statistic_predicates::statistic_counts(a.definition, totals["hits"].get<int64_t>(), s.opportunities);
    // The conditional coverage takes precedence, with the base coverage as fallback.
    const json context_coverage = !conditional.is_null() ? conditional : base;
    if (!context_coverage.is_null()) context_counts["coverage"] = context_coverage;
    // With an incomplete denominator the percentage is withdrawn while hits and opportunities
    // remain. difference_pp reads the null and reports no difference.
    if (s.missing_anchor > 0 || (!context_coverage.is_null() && !ready(context_coverage))) {
        context_counts["value"] = nullptr;
    }
    // The conditional produces a temporary, which the const reference keeps alive to the end of
    // the function.
    const json& envelope = a.shown ? member(view.members, "retrospective") : json();
    s.chronology_unavailable = envelope.is_null() ? 0 : count(envelope, "chronology_unavailable");
    // Unknown cash flow is left out of this test: it makes a side incomplete but does not weaken
    // the counts.
    s.ready = (conditional.is_null() || ready(conditional)) && s.pending == 0 && totals["unavailable_decisions"] == 0 &&
              s.missing_anchor == 0 && s.chronology_unavailable == 0;

    ordered_json coverage = ordered_json::object();
    for (const char* key : {"opportunities", "hands", "projected_decisions", "known_holdings", "partial_holdings",
                            "unknown_holdings", "unavailable_decisions"}) {
        coverage[key] = totals[key];
    }
    coverage["missing_anchor_opportunities"] = s.missing_anchor;
    coverage["known_cashflow_decisions"] = totals["known_cashflow_decisions"];
    coverage["unknown_cashflow_decisions"] = s.unknown_cash;
    coverage["decisions"] = s.opportunities;
    coverage["pending_decisions"] = s.pending;

    ordered_json population = ordered_json::object();
    for (const char* key : {"player_hands", "unique_hands", "accounts_with_hands", "first_hand", "last_hand",
                            "overlap_hands"}) {
        population[key] = member(eligible, key);
    }
    // Counts seats beyond the first in each hand: 10 player hands over 8 distinct hands give 2.
    population["extra_player_hands"] = count(eligible, "player_hands") - count(eligible, "unique_hands");

    ordered_json total = ordered_json::object();
    for (const char* key : {"opportunities", "hits", "hands", "projected_decisions", "known_holdings",
                            "partial_holdings", "unknown_holdings", "unavailable_decisions", "known_cashflow_decisions",
                            "base_opportunities", "base_hits", "anchored_opportunities"}) {
        total[key] = totals[key];
    }
    total["missing_anchor_opportunities"] = s.missing_anchor;
    total["unknown_cashflow_decisions"] = s.unknown_cash;
    total["player_hands"] = player_hands;
    total["overlap_hands"] = totals["overlap_hands"];
    // The same measure over the hands that contain a selected decision.
    total["extra_player_hands"] = player_hands - totals["participating_hands"].get<int64_t>();

    s.out["counts"] = counts;
    s.out["context_counts"] = context_counts;
    s.out["conditional_coverage"] = conditional;
    s.out["numeric_coverage"] = numeric;
    s.out["prior_line_coverage"] = line_coverage;
    s.out["retrospective"] = envelope;
    s.out["population"] = population;
    s.out["coverage"] = coverage;
    s.out["totals"] = total;
    // The coverage is put into the view before holding_extensions is called on that view. A
    // definition of schema 13 gets the extensions even without a predicate in the view.
    if (!member(view.members, "holding_predicate").is_null() || schema_of(member(a.definition, "decision_context")) == 13) {
        if (!member(view.members, "holding_predicate").is_null()) {
            view.members["_root_holding_coverage"] = stat_research::root_holding_coverage(research, view);
        }
        for (const auto& [key, value] : research_samples::holding_extensions(view).items()) s.out[key] = value;
    }
    return s;
}

ordered_json side_matrix(stat_research::StatResearch& research, Admitted& a, const std::string& side,
                         const json& sections, const json& axes) {
    // A holding label with conflicting knowledge states would make the row key ambiguous, so the
    // side is refused before any lookup.
    if (!sections["inconsistent"].empty()) throw AnalyticsError("Holding knowledge-state labels are ambiguous");
    // A copy, since the participation counts are added to it; `hands` is renamed there because the
    // totals have a `hands` of their own.
    json raw = sections["totals"][0];
    const json& participation = sections["participation"][0];
    raw["player_hands"] = member(participation, "player_hands");
    raw["overlap_hands"] = member(participation, "overlap_hands");
    raw["participating_hands"] = member(participation, "hands");
    // Later-reveal counts come from separate statements, so for them the coverage has to be read
    // and not inferred.
    Summary summary = summarize(research, a, side, raw, sections["population"][0], !a.shown);
    const bool side_ready = summary.ready;
    // Shown unchanged: each action's later-reveal partition beside its
    // causal counts.
    std::map<std::string, json> partition_by_action;
    if (a.shown) {
        for (const json& item : member(a.view(side).members, "retrospective_actions"))
            if (item["action"].is_string()) partition_by_action[item["action"].get<std::string>()] = item;
    }

    // Columns, rows and cells on the shared axes; what a side lacks is zero.
    std::map<std::string, json> columns_by_action;
    // The axes are shared by both sides, so a side may have no entry for some label; lookups by
    // key make those gaps visible as zeros.
    for (const json& column : sections["columns"]) columns_by_action[column["action"].get<std::string>()] = column;
    std::map<std::pair<std::string, std::string>, json> rows_by_key;
    for (const json& row : sections["rows"]) {
        // The state is part of the key, so one holding label can have separate known and partial
        // rows.
        rows_by_key[{row["holding"].get<std::string>(), row["holding_state"].get<std::string>()}] = row;
    }
    std::map<std::tuple<std::string, std::string, std::string>, json> cells_by_key;
    for (const json& cell : sections["cells"]) {
        cells_by_key[{cell["holding"].get<std::string>(), cell["holding_state"].get<std::string>(),
                      cell["action"].get<std::string>()}] = cell;
    }
    // The iterator is dereferenced only when the caller found an entry.
    const auto counted = [](const std::map<std::string, json>::const_iterator found, bool exists, const char* key) {
        return exists ? found->second[key] : json(0);
    };
    ordered_json columns = ordered_json::array();
    for (const json& action : axes["actions"]) {
        const auto found = columns_by_action.find(action.get<std::string>());
        const bool exists = found != columns_by_action.end();
        ordered_json out = ordered_json::object();
        out["action"] = action;
        for (const char* key : {"opportunities", "hits", "hands"}) out[key] = counted(found, exists, key);
        if (a.shown) {
            const auto states = partition_by_action.find(action.get<std::string>());
            for (const auto state : revealed_ranges::PARTITION) {
                const std::string name(state);
                out[name] = states == partition_by_action.end() ? json(0) : states->second[name];
            }
        }
        columns.push_back(std::move(out));
    }
    ordered_json rows = ordered_json::array();
    int64_t visible = 0;
    for (const json& axis_row : axes["rows"]) {
        const std::string holding = axis_row["holding"].get<std::string>();
        const std::string state = axis_row["holding_state"].get<std::string>();
        const auto found = rows_by_key.find({holding, state});
        // For a row this side lacks, the empty object lets the value() calls below fall back to
        // zero.
        const json row = found != rows_by_key.end() ? found->second : json::object();
        const int64_t row_opportunities = row.value("opportunities", int64_t{0});
        ordered_json cells = ordered_json::array();
        for (std::size_t i = 0; i < axes["actions"].size(); ++i) {
            const std::string action = axes["actions"][i].get<std::string>();
            const auto hit = cells_by_key.find({holding, state, action});
            // The filler has zero counts and null amounts, the one combination format_big_blinds
            // accepts for a cell without known decisions.
            json cell = hit != cells_by_key.end()
                            ? hit->second
                            : json{{"opportunities", 0},
                                   {"hits", 0},
                                   {"hands", 0},
                                   {"bb_decision_count", 0},
                                   {"bb_known_decisions", 0},
                                   {"bb_missing_cashflow_decisions", 0},
                                   {"bb_unavailable_blind_decisions", 0},
                                   {"bb_sum", nullptr},
                                   {"bb_average", nullptr},
                                   {"bb_minimum", nullptr},
                                   {"bb_maximum", nullptr}};
            const int64_t opportunities_here = cell["opportunities"].get<int64_t>();
            // Sums what the shown cells cover; the totals later report the rest as omitted.
            visible += opportunities_here;
            ordered_json out = ordered_json::object();
            out["action"] = action;
            out["holding"] = holding;
            out["holding_state"] = state;
            for (const char* key : {"opportunities", "hits", "hands"}) out[key] = cell[key];
            for (const char* key : {"bb_decision_count", "bb_known_decisions", "bb_missing_cashflow_decisions",
                                    "bb_unavailable_blind_decisions", "bb_sum", "bb_average", "bb_minimum",
                                    "bb_maximum"}) {
                // The raw members must be copied before the next call, which erases them from
                // `cell`. That call also throws unless bb_decision_count equals the cell's
                // opportunities.
                out[key] = cell[key];
            }
            out["big_blinds"] = research_cashflow::format_big_blinds(cell, opportunities_here);
            out["row_opportunities"] = row_opportunities;
            // Columns were built in the order of the action axis, so index `i` means the same
            // action in both.
            out["action_opportunities"] = columns[i]["opportunities"];
            out["evidence"] = side_ready ? "exact" : "incomplete";
            // Has the side and cell in the form hands expects in its selection; only the mode has
            // to be added.
            out["drilldown"] = {{"side", side}, {"cell", {{"action", action}, {"holding", holding}, {"holding_state", state}}}};
            if (a.shown) {
                out["holding_row_decisions"] = row_opportunities;
                out["eligible_action_reveals"] = columns[i]["unchanged_complete"];
            }
            cells.push_back(std::move(out));
        }
        ordered_json out = ordered_json::object();
        out["holding"] = holding;
        out["holding_state"] = state;
        out["opportunities"] = row_opportunities;
        out["hits"] = row.value("hits", json(0));
        out["hands"] = row.value("hands", json(0));
        out["cells"] = std::move(cells);
        if (a.shown) out["holding_row_decisions"] = row_opportunities;
        rows.push_back(std::move(out));
    }

    // Cash flow of the visible cells, cut to its limit.
    const int64_t cash_limit = a.limits["cashflow_limit"].get<int64_t>();
    std::vector<json> cash_rows;
    for (const json& group : sections["cashflow"]) cash_rows.push_back(group);
    const bool cash_truncated = static_cast<int64_t>(cash_rows.size()) > cash_limit;
    if (cash_truncated) cash_rows.resize(static_cast<std::size_t>(cash_limit));
    json cashflow = research_cashflow::format_cashflow_groups(cash_rows, "holding", [&] { research.check(); });
    cashflow["truncated"] = cashflow.value("truncated", false) == true || cash_truncated;
    cashflow["visible_matrix_only"] = true;

    const int64_t total_actions = count(axes, "total_actions");
    const int64_t total_rows = count(axes, "total_rows");
    // The totals count all labels before the limits, so more labels than shown columns or rows
    // means that some were cut.
    const bool truncated = total_actions > static_cast<int64_t>(columns.size()) ||
                           total_rows > static_cast<int64_t>(rows.size()) || cashflow["truncated"] == true;
    // Wider than `truncated`: a side shown in full is still incomplete when decisions are pending,
    // unanchored or without known cash.
    const bool incomplete = truncated || !side_ready || summary.missing_anchor > 0 || summary.pending > 0 ||
                            summary.out["totals"]["unavailable_decisions"] != 0 || summary.unknown_cash > 0 ||
                            summary.chronology_unavailable > 0;

    // The shown rows count only the eligible reveals, so what they omit is
    // measured against those.
    const int64_t measured =
        a.shown ? count(summary.out["retrospective"], "eligible_selected_decisions") : summary.opportunities;
    ordered_json out = std::move(summary.out);
    out["totals"]["actions"] = total_actions;
    out["totals"]["rows"] = total_rows;
    out["totals"]["visible_opportunities"] = visible;
    if (a.shown) out["totals"]["eligible_opportunities"] = measured;
    out["totals"]["omitted_opportunities"] = measured - visible;
    out["columns"] = columns;
    out["rows"] = rows;
    out["cashflow"] = cashflow;
    out["truncated"] = truncated;
    out["incomplete"] = incomplete;
    return out;
}

// The UTF-8 text of an answer, non-ASCII written as itself, stays within
// the response budget.
ordered_json within_budget(ordered_json packet) {
    // Measures the compact text in bytes. The strict handler throws on invalid UTF-8, so such an
    // answer fails here.
    if (packet.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size() >
        static_cast<std::size_t>(MAX_RESPONSE_BYTES)) {
        throw AnalyticsError("Research comparison exceeds 8 MiB; reload with smaller presentation limits");
    }
    return packet;
}

json difference_pp(const ordered_json& left, const ordered_json& right) {
    const json& l = left["context_counts"];
    const json& r = right["context_counts"];
    // A withdrawn percentage on either side, or a side without opportunities, leaves nothing to
    // compare.
    if (member(l, "value").is_null() || member(r, "value").is_null()) return nullptr;
    const double lo = l["opportunities"].get<double>();
    const double ro = r["opportunities"].get<double>();
    if (lo == 0 || ro == 0) return nullptr;
    // Left minus right in percentage points, rounded to two decimals: 1 of 3 against 1 of 4 is
    // 33.333 - 25, reported as 8.33.
    const double pp = 100.0 * l["hits"].get<double>() / lo - 100.0 * r["hits"].get<double>() / ro;
    return std::round(pp * 100.0) / 100.0;
}

// The side's eligible population within the filters, for a summary read
// without the fused statement.
json eligible_population(stat_research::StatResearch& research, const Admitted& a, const std::string& side) {
    // Reads the hands that match the filters for this side's accounts, before the statistic or any
    // condition is applied. Only the columns the counts need are projected.
    scope_compiler::ScopeOptions options;
    options.identities = a.members[side];
    options.projection = std::set<std::string>{"room", "player", "timestamp"};
    options.hand_id = false;
    const auto scope = scope_compiler::compile_plain(query_filters::QueryFilters::parse(a.filters), options);
    // COUNT(DISTINCT) takes a single expression in SQLite, so json_array joins room and player
    // into one key. The inner query counts hands in which more than one member sat. An aggregate
    // without GROUP BY returns one row even over no hands, so at(0) below is present.
    const auto rows = research.rows(
        scope.sql + " SELECT COUNT(*) AS player_hands,COUNT(DISTINCT hand_row_id) AS unique_hands,COUNT(DISTINCT "
                    "json_array(room,player)) AS accounts_with_hands,MIN(timestamp) AS first_hand,MAX(timestamp) AS "
                    "last_hand,(SELECT COUNT(*) FROM (SELECT hand_row_id FROM eligible GROUP BY hand_row_id HAVING "
                    "COUNT(*)>1)) AS overlap_hands FROM eligible",
        scope.values);
    json out = json::object();
    for (const auto& [key, value] : rows.at(0)) out[key] = stat_research::value_json(value);
    return out;
}

// A shown-unchanged view with its last stage `research` (the eligible
// reveals) renamed to `comparison_eligible` and `tail` appended.
stat_research::ResearchView retargeted(const stat_research::ResearchView& view, const std::string& tail) {
    stat_research::ResearchView out = view;
    // The stage is found by its literal text, so a change in how the view writes it has to be
    // repeated here. The copy keeps its bind values, which works because neither rewrite adds or
    // removes a placeholder.
    out.sql = sql_rewrite::replace_marker(view.sql, ",research AS (SELECT * FROM context_population)",
                                          ",comparison_eligible AS (SELECT * FROM context_population)", 1,
                                          "Research stage contract changed: research");
    // The tail has to define a new `research` stage, since the readers select from that name.
    out.sql += tail;
    return out;
}

// The causal form: `research` is the causal root population again, beside
// the eligible reveals; any other view is its own causal form.
stat_research::ResearchView causal_form(const stat_research::ResearchView& view) {
    // A view without a retrospective part is returned as a copy with its text unchanged.
    if (member(view.members, "retrospective").is_null()) return view;
    return retargeted(view, ",research AS (SELECT * FROM original_research)");
}

// The shown form the matrix reads: the eligible reveals, each under its
// shown holding. A certified unchanged reveal is a complete holding, so the
// row is known, whatever was known before the decision.
stat_research::ResearchView shown_form(const stat_research::ResearchView& view) {
    std::string columns = matrix_aggregation::population_columns();
    const std::string state = ",holding_state,";
    // The commas on both sides keep the match to the whole column name. If the list no longer held
    // it, find would give npos and replace would throw std::out_of_range.
    columns.replace(columns.find(state), state.size(), ",'known' AS holding_state,");
    return retargeted(view, ",research AS (SELECT " + columns + " FROM comparison_eligible)");
}

// The shared axes, each side's raw sections and the history overlaps of a
// shown-unchanged comparison, shaped as the fused aggregate's: the actions
// are counted over each side's causal population, the rows over its
// eligible reveals; one view on both sides is read once.
json shown_aggregate(stat_research::StatResearch& research, Admitted& a) {
    matrix_engine::ResearchMatrixEngine reader(research);
    std::map<std::string, stat_research::ResearchView> causal;
    // Counts by side, then by label.
    std::map<std::string, std::map<std::string, int64_t>> actions, holdings;
    std::map<std::string, json> columns;
    for (const char* side : {"left", "right"}) {
        // Without a separate right view only the left is read; its sections are copied to the
        // right at the end.
        if (std::string(side) == "right" && !a.right) break;
        causal[side] = causal_form(a.view(side));
        const stat_research::ResearchView& view = causal[side];
        columns[side] = json::array();
        // One statement yields both axes. The action part counts the causal population and the row
        // part the eligible reveals. Column names come from the first SELECT, so the zeros in the
        // second fill hits and hands.
        for (const auto& row : research.rows(
                 view.sql + " SELECT 'action' AS axis,action AS label," + std::string(
                 "COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits,COUNT(DISTINCT hand_row_id) AS hands FROM "
                 "research GROUP BY action UNION ALL SELECT 'row',holding,COUNT(*),0,0 FROM comparison_eligible GROUP "
                 "BY holding"),
                 view.args)) {
            json item = json::object();
            for (const auto& [key, value] : row) item[key] = stat_research::value_json(value);
            // A null label cannot be placed on an axis, so it stops the answer instead of losing
            // decisions.
            if (!item["label"].is_string()) throw AnalyticsError("Retrospective eligibility counts do not reconcile");
            const std::string label = item["label"].get<std::string>();
            const int64_t n = item["opportunities"].get<int64_t>();
            if (item["axis"] == "action") {
                actions[side][label] = n;
                columns[side].push_back(
                    {{"action", label}, {"opportunities", n}, {"hits", item["hits"]}, {"hands", item["hands"]}});
            } else {
                holdings[side][label] = n;
            }
        }
    }
    // Both sides' counts added; one view counts for both.
    const auto pooled = [&](std::map<std::string, std::map<std::string, int64_t>>& per_side) {
        std::map<std::string, int64_t> sum;
        for (const char* side : {"left", "right"}) {
            for (const auto& [label, n] : per_side[a.right ? side : "left"]) sum[label] += n;
        }
        std::vector<std::pair<std::string, int64_t>> ordered(sum.begin(), sum.end());
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& x, const auto& y) { return x.second > y.second; });
        return ordered;
    };
    const auto pooled_actions = pooled(actions);
    const auto pooled_rows = pooled(holdings);
    json axes = {{"actions", json::array()}, {"rows", json::array()}};
    // The cut takes the labels with the highest counts over both sides together, so a label rare
    // on one side can still be shown there.
    for (std::size_t i = 0; i < pooled_actions.size() && i < a.limits["action_limit"].get<std::size_t>(); ++i) {
        axes["actions"].push_back(pooled_actions[i].first);
    }
    // Every eligible reveal is known, so the state rank orders nothing.
    for (std::size_t i = 0; i < pooled_rows.size() && i < a.limits["row_limit"].get<std::size_t>(); ++i) {
        axes["rows"].push_back({{"holding", pooled_rows[i].first}, {"holding_state", "known"}});
    }

    // The sizes are taken before the cut, so side_matrix can tell that labels were left out.
    json out = {{"axis_totals", json::array({{{"total_actions", pooled_actions.size()},
                                              {"total_rows", pooled_rows.size()}}})},
                {"axes", axes},
                {"sides", json::object()}};
    for (const auto& [side, view] : causal) {
        // Totals come from the causal form, while the matrix below reads only the eligible
        // reveals.
        json raw = matrix_aggregation::aggregate_side_summary(reader, matrix_engine::matrix_view(view));
        const stat_research::ResearchView shown = shown_form(a.view(side));
        // The axes are passed in, so both sides fill the same cells and neither picks its own top
        // labels.
        json sections = matrix_aggregation::aggregate_matrix(reader, matrix_engine::matrix_view(shown), a.limits, true,
                                                             {{"actions", axes["actions"]}, {"rows", axes["rows"]}});
        // The causal column counts replace whatever the matrix read returned, because a column's
        // denominator is every decision with that action, revealed or not.
        sections["columns"] = columns[side];
        sections["participation"] = json::array(
            {{{"player_hands", raw["player_hands"]}, {"overlap_hands", raw["overlap_hands"]}, {"hands", raw["hands"]}}});
        // Wrapped in one-element arrays, because side_matrix reads element 0 of each section.
        sections["totals"] = json::array({raw});
        sections["population"] = json::array({eligible_population(research, a, side)});
        out["sides"][side] = std::move(sections);
    }
    if (!a.right) out["sides"]["right"] = out["sides"]["left"];

    // The history overlaps intersect the distinct keys of both causal forms;
    // a side intersected with itself is its distinct keys.
    std::string sql;
    std::vector<core::SqlValue> args;
    // One view for both sides makes every intersection the view itself, so counting its distinct
    // keys is enough.
    if (!a.right) {
        sql = causal["left"].sql +
              " SELECT (SELECT COUNT(DISTINCT hand_row_id) FROM eligible) AS eligible_histories,(SELECT "
              "COUNT(DISTINCT hand_row_id) FROM research) AS selected_histories,(SELECT COUNT(*) FROM (SELECT DISTINCT "
              "hand_row_id,player,event_index FROM research)) AS selected_opportunities";
        args = causal["left"].args;
    } else {
        sql = "WITH ";
        for (const char* side : {"left", "right"}) {
            const stat_research::ResearchView& view = causal[side];
            // Each chain is nested inside its own subquery because both use the same stage names;
            // side by side they would collide.
            sql += std::string(side) + "_selected AS " + std::string(core::materialized_hint()) + "(SELECT * FROM (" +
                   view.sql + " SELECT hand_row_id,player,event_index FROM research))," + side +
                   "_eligible AS (SELECT * FROM (" + view.sql + " SELECT hand_row_id FROM eligible))" +
                   (std::string(side) == "left" ? "," : "");
            // Each side's chain appears twice in the text, for the selected and for the eligible
            // keys, so its values are bound twice: left, left, right, right.
            for (int i = 0; i < 2; ++i) args.insert(args.end(), view.args.begin(), view.args.end());
        }
        // INTERSECT removes duplicates, so a history shared by several members counts once. A
        // shared opportunity needs the same hand, player and event on both sides.
        sql += " SELECT (SELECT COUNT(*) FROM (SELECT hand_row_id FROM left_eligible INTERSECT SELECT hand_row_id FROM "
               "right_eligible)) AS eligible_histories,(SELECT COUNT(*) FROM (SELECT hand_row_id FROM left_selected "
               "INTERSECT SELECT hand_row_id FROM right_selected)) AS selected_histories,(SELECT COUNT(*) FROM (SELECT "
               "hand_row_id,player,event_index FROM left_selected INTERSECT SELECT hand_row_id,player,event_index FROM "
               "right_selected)) AS selected_opportunities";
    }
    const auto overlaps = research.rows(sql, args);
    json history = json::object();
    for (const auto& [key, value] : overlaps.at(0)) history[key] = stat_research::value_json(value);
    out["overlap"] = json::array({history});
    return out;
}

}  // namespace

ordered_json ResearchComparison::report(const json& body, const std::string& dataset,
                                        const std::optional<std::string>& source_revision) {
    ordered_json packet;
    // Admission and all reads run inside the callback, and `packet` is filled by reference. A
    // throw leaves no half-built answer, because nothing is returned until the callback has ended.
    hud_manifest::configuration_snapshot(*db_, check_, [&] {
        Admitted a = admit(body, dataset, source_revision);
        stat_research::StatResearch& research = *a.engine;
        json fused;
        json axes = {{"actions", json::array()}, {"rows", json::array()}};
        if (a.shown) {
            fused = shown_aggregate(research, a);
            axes = fused["axes"];
        } else {
            matrix_engine::ResearchMatrixEngine reader(research);
            // Both views are prepared this way before matrix_view is taken from them. When
            // `a.right` is unset, the right input still comes from `a.view`.
            matrix_engine::inline_population(a.left);
            if (a.right) matrix_engine::inline_population(*a.right);
            const auto left_view = matrix_engine::matrix_view(a.left);
            const auto right_view = matrix_engine::matrix_view(a.view("right"));
            fused = matrix_aggregation::aggregate_comparison(reader, {{"left", left_view}, {"right", right_view}},
                                                             a.limits);
            for (const json& item : fused["axis_actions"]) axes["actions"].push_back(item["action"]);
            for (const json& item : fused["axis_rows"]) {
                axes["rows"].push_back({{"holding", item["holding"]}, {"holding_state", item["holding_state"]}});
            }
        }
        // Without an axis row, which an empty result can give, the totals below become 0.
        const json& axis_totals = fused["axis_totals"].empty() ? json::object() : fused["axis_totals"][0];
        axes["total_actions"] = member(axis_totals, "total_actions").is_null() ? json(0) : axis_totals["total_actions"];
        axes["total_rows"] = member(axis_totals, "total_rows").is_null() ? json(0) : axis_totals["total_rows"];

        ordered_json sides = ordered_json::object();
        // Both sides get the same axes, so row and column positions line up between them.
        for (const char* side : {"left", "right"}) sides[side] = side_matrix(research, a, side, fused["sides"][side], axes);

        // Compares the accounts as selected, before room and overlap exclusions. The effective
        // count below uses the remaining ones, so under `exclude_left_from_right` it is 0 even
        // when saved accounts are shared.
        const auto saved = [&](const char* side) {
            return pairs(json(a.populations[side]["saved_members"]));
        };
        const auto shared = [](const auto& x, const auto& y) {
            int64_t n = 0;
            for (const auto& item : x) n += y.contains(item) ? 1 : 0;
            return n;
        };
        const json history = fused["overlap"].empty() ? json::object() : fused["overlap"][0];
        ordered_json overlap = ordered_json::object();
        overlap["saved_accounts"] = shared(saved("left"), saved("right"));
        overlap["effective_accounts"] = shared(pairs(a.members["left"]), pairs(a.members["right"]));
        for (const char* key : {"eligible_histories", "selected_histories", "selected_opportunities"}) {
            overlap[key] = member(history, key).is_null() ? json(0) : history[key];
        }

        ordered_json ordered_axes = ordered_json::object();
        // An ordered_json keeps insertion order, so this list fixes the order of the members in
        // the answer.
        for (const char* key : {"actions", "rows", "total_actions", "total_rows"}) ordered_axes[key] = axes[key];

        const json& m = a.left.members;
        const json& causal = member(m, "causal_wager_generation");
        if (!causal.is_null()) packet["causal_wager_generation"] = causal;
        packet["schema_version"] = a.schema_version;
        packet["kind"] = "two_population_research_comparison";
        packet["dataset"] = dataset;
        packet["database_epoch"] = a.epoch;
        packet["source_revision"] = a.source_revision;
        packet["generation"] = a.generation;
        packet["definition"] = a.definition;
        packet["definition_hash"] = a.digest;
        packet["question"] = a.question;
        packet["question_hash"] = a.question_hash;
        packet["comparison_hash"] = a.comparison_hash;
        packet["populations"] = a.populations;
        packet["overlap_policy"] = a.policy;
        packet["overlap"] = overlap;
        packet["axes"] = ordered_axes;
        packet["sides"] = sides;
        packet["descriptive_difference_pp"] = difference_pp(sides["left"], sides["right"]);
        packet["limits"] = a.limits;
        ordered_json boundaries = ordered_json::array();
        for (const char* sentence : BOUNDARIES) boundaries.push_back(sentence);
        packet["boundaries"] = boundaries;
        const json extensions = research_samples::holding_extensions(a.left);
        for (const char* key : {"root_holding_context", "holding_predicate", "holding_predicate_hash"}) {
            if (extensions.contains(key)) packet[key] = extensions[key];
        }
        // The attachment goes into a scratch object, and only its opportunity context is carried
        // over.
        json attached = json::object();
        core_opening_anchors::attach(attached, &a.definition);
        if (attached.contains("opportunity_context")) packet["opportunity_context"] = attached["opportunity_context"];
    });
    // The size is checked after the snapshot callback has finished.
    return within_budget(std::move(packet));
}

namespace {

// The research engine of a sample page, of the basis's class: each view is
// prepared for all opportunities and then narrowed to the page's mode and
// cell, so the page's population is exactly the report's cell.
template <class Engine>
class SampleResearch : public Engine {
public:
    // `held`: the side's population as `hold_population` kept it from
    // `source`, read for the page's members when its chain is the same.
    SampleResearch(core::Connection& db, stat_research::StatResearch::Check check, json selection, bool impossible,
                   const core::HeldRows* held = nullptr, const stat_research::ResearchView* source = nullptr)
        : Engine(db, std::move(check)), selection_(std::move(selection)), impossible_(impossible), held_(held),
          source_(source) {}

    stat_research::ResearchView prepare(const json& params, const stat_research::PrepareOptions& options) override {
        constexpr bool shown = std::is_same_v<Engine, revealed_research::RevealedResearch>;
        // The shown basis's coverage reads the causal population, which no
        // cell of shown holdings narrows.
        if (shown && options.raw_context) return Engine::prepare(params, options);
        // The engine prepares all opportunities whatever the page asked for, so the base chain
        // equals the one the report counted. Then its `research` stage is renamed to
        // `comparison_all`, and a new `research` with the cell's condition takes its place for the
        // readers.
        json all = params;
        all["population"] = "opportunities";
        stat_research::ResearchView view = Engine::prepare(all, options);
        // Must be compared before the text is rewritten below. Both text and bind values have to
        // match; with either different, the kept rows would belong to another population.
        const bool from_held = held_ && source_ && view.sql == source_->sql && view.args == source_->args;
        view.sql = sql_rewrite::replace_marker(view.sql, ",research AS (", ",comparison_all AS (", 1,
                                               "The exact sample population is unavailable");
        const std::string mode = selection_["mode"].get<std::string>();
        // `0` selects nothing, for a cell that contradicts the question's own selection. Otherwise
        // hits and misses test the flag, and `1` keeps all opportunities.
        std::string condition = impossible_ ? "0" : mode == "hits" ? "stat_hit=1" : mode == "misses" ? "stat_hit=0" : "1";
        std::vector<core::SqlValue> bound;
        const json& cell = selection_["cell"];
        // For a causal cell in mode hits the condition reads stat_hit=1, then state, holding and
        // action; the values are pushed in that same order, as the placeholders require.
        if (!impossible_ && !cell.is_null()) {
            // A shown row keeps the state known before the decision; its
            // cell is known by eligibility.
            if (!shown) {
                condition += " AND holding_state=?";
                bound.emplace_back(cell["holding_state"].get<std::string>());
            }
            condition += " AND holding=? AND action=?";
            bound.emplace_back(cell["holding"].get<std::string>());
            bound.emplace_back(cell["action"].get<std::string>());
        }
        view.sql += ",research AS (SELECT * FROM comparison_all WHERE " + condition + ")";
        // The new stage stands at the end of the text, so its values go after those of the chain.
        view.args.insert(view.args.end(), bound.begin(), bound.end());
        if (from_held) {
            // The same rows, taken from the side's kept population.
            view.sql += ",comparison_members AS (SELECT hand_row_id,timestamp FROM " + held_->name() + " WHERE " +
                        condition + ")";
            // The same condition is written a second time, so its values are bound a second time.
            view.args.insert(view.args.end(), bound.begin(), bound.end());
            // Tells the page reader which stage lists the members.
            view.members["_sample_members"] = "comparison_members";
        }
        // Restores the mode in the view, which was prepared as opportunities.
        view.members["population"] = mode;
        return view;
    }

private:
    json selection_;
    // Set when the requested cell differs from the exact selection already in the question; the
    // page is then empty.
    bool impossible_;
    // Neither this pointer nor `source_` is owned. In hands the held rows and the admitted views
    // are declared before the engine and so outlive it.
    const core::HeldRows* held_;
    const stat_research::ResearchView* source_;
};

}  // namespace

ordered_json ResearchComparison::hands(const json& body, const std::string& dataset,
                                       const std::optional<std::string>& source_revision) {
    ordered_json packet;
    hud_manifest::configuration_snapshot(*db_, check_, [&] {
        // The last argument makes the source and comparison pins mandatory, so a page cannot be
        // read against a state other than its report's.
        Admitted a = admit(body, dataset, source_revision, true);
        const json& selection = body["selection"];
        const std::string side = selection["side"].get<std::string>();
        stat_research::ResearchView& view = a.view(side);

        stat_research::StatResearch& research = *a.engine;

        // 1: the side summary, read on its own. A causal side's population
        // is kept once, narrowed to what the summary and the page's members
        // read; the page evaluates the whole chain only for its own hands.
        std::optional<core::HeldRows> held;
        stat_research::ResearchView summary_view = causal_form(view);
        // Not done for the later-reveal basis, nor when held_population asks for recomputing; the
        // summary then reads the chain itself.
        if (!a.shown && !held_population::recomputing()) {
            // These are the columns that the kept rows can answer for. A summary or member
            // condition that needs another column requires it to be added to this list.
            held.emplace(*db_, held_population::fresh_name("held_comparison_"),
                         view.sql + " SELECT hand_row_id,player,event_index,timestamp,action,holding,holding_state,"
                                    "stat_hit,context_known,projection_state,remaining_net FROM research",
                         view.args, check_);
            // The chain's own stage stays in the text, unread, so the binds
            // keep their places.
            summary_view.sql = sql_rewrite::replace_marker(
                view.sql, ",research AS (", ",research AS (SELECT * FROM " + held->name() + ")," + held->name() + "_source AS (",
                1, "Research stage contract changed: research");
        }
        matrix_engine::ResearchMatrixEngine reader(research);
        json raw = matrix_aggregation::aggregate_side_summary(reader, matrix_engine::matrix_view(summary_view));
        // summarize expects the distinct hands of the selection under this name. The summary is
        // not marked as fused, so its coverage is read from the view.
        raw["participating_hands"] = raw["hands"];
        const Summary summary = summarize(research, a, side, raw, eligible_population(research, a, side), false);

        // 2-5: the page over the side's members.
        json request = a.request;
        request["limit"] = body["limit"];
        request["offset"] = body["offset"];
        // SampleResearch replaces this by opportunities for the base chain and applies the mode
        // afterwards.
        request["population"] = selection["mode"];
        // A question with a holding predicate is read only under the generation it was admitted
        // with.
        if (!member(view.members, "holding_predicate").is_null()) request["expected_generation"] = a.generation;
        const json& cell = selection["cell"];
        bool impossible = false;
        if (a.shown && !cell.is_null()) {
            // A shown cell is one exact retrospective selection, read under
            // both generations the report counted it with.
            if (cell["holding_state"] != "known") {
                throw AnalyticsError("Retrospective cells require complete unchanged holdings");
            }
            // If the question already selects holding H1 with an action and the cell asks for H2,
            // the request keeps H1 and the page comes out empty rather than failing.
            const json proposed = {{"schema_version", 1}, {"holding", cell["holding"]}, {"action", cell["action"]}};
            impossible = !a.retrospective_selection.is_null() && a.retrospective_selection != proposed;
            request["retrospective_selection"] = a.retrospective_selection.is_null() ? proposed : a.retrospective_selection;
            request["expected_generation"] = a.generation;
            request["expected_retrospective_generation"] = a.retrospective_generation;
        }
        // Declared outside the branches, because the member counts further down prepare another
        // view with the same narrowing engine.
        std::unique_ptr<stat_research::StatResearch> engine;
        research_samples::SampleOptions options;
        options.identities = a.members[side];
        json page;
        if (a.shown) {
            auto shown = std::make_unique<SampleResearch<revealed_research::RevealedResearch>>(*db_, check_, selection,
                                                                                               impossible);
            // The page is read through the concrete type before ownership moves to the base
            // pointer.
            page = revealed_research::hands(*shown, request, options);
            engine = std::move(shown);
        } else {
            // A causal cell has no retrospective selection to contradict, so it is not marked
            // impossible. The source passed is the unmodified view whose text the held rows were
            // built from.
            engine = std::make_unique<SampleResearch<stat_research::StatResearch>>(
                *db_, check_, selection, false, held ? &*held : nullptr, &view);
            page = research_samples::hands(*engine, request, options);
        }
        const json& members = a.members[side];
        // Only a side with one account has a single player to name; with several, an empty string
        // is passed.
        const std::string reviewed = members.size() == 1 ? members[0]["player"].get<std::string>() : "";
        if (!page["hands"].empty()) hand_review::enrich_page(*db_, page["hands"], reviewed, check_);

        // 6: every side member seated in each page hand.
        std::vector<int64_t> ids;
        for (const json& hand : page["hands"]) ids.push_back(hand["id"].get<int64_t>());
        std::map<int64_t, ordered_json> seated;
        // An empty page would give an empty IN list, so both queries are skipped.
        if (!ids.empty()) {
            std::string in;
            std::vector<core::SqlValue> hand_args;
            for (int64_t id : ids) {
                in += in.empty() ? "?" : ",?";
                hand_args.emplace_back(id);
            }
            stat_research::PrepareOptions prepare;
            prepare.identities = members;
            // Prepared through the sampling engine, so the counts per member obey the page's mode
            // and cell.
            stat_research::ResearchView sample = engine->prepare(request, prepare);
            std::vector<core::SqlValue> args = sample.args;
            // The hand ids follow the view's own values, because their placeholders stand in the
            // final SELECT.
            args.insert(args.end(), hand_args.begin(), hand_args.end());
            // Keyed by hand and player. The room can be left out, since every effective member
            // belongs to the one common room.
            std::map<std::tuple<int64_t, std::string>, std::pair<int64_t, int64_t>> counted;
            for (const auto& row : research.rows(sample.sql + " SELECT hand_row_id,player,COUNT(*) AS opportunities,"
                                                               "COALESCE(SUM(stat_hit),0) AS hits FROM research WHERE "
                                                               "hand_row_id IN (" + in + ") GROUP BY hand_row_id,player",
                                                  args)) {
                counted[{stat_research::value_json(row.at("hand_row_id")).get<int64_t>(),
                         stat_research::value_json(row.at("player")).get<std::string>()}] = {
                    stat_research::value_json(row.at("opportunities")).get<int64_t>(),
                    stat_research::value_json(row.at("hits")).get<int64_t>()};
            }
            // A second read takes the members from the filters alone, without the question. A
            // member who sat in the hand but made no matching decision is therefore listed, with
            // zero counts.
            scope_compiler::ScopeOptions scope_options;
            scope_options.identities = members;
            scope_options.projection = std::set<std::string>{"room", "player", "net"};
            scope_options.hand_id = false;
            const auto scope = scope_compiler::compile_plain(query_filters::QueryFilters::parse(a.filters), scope_options);
            std::vector<core::SqlValue> scope_args = scope.values;
            scope_args.insert(scope_args.end(), hand_args.begin(), hand_args.end());
            for (const auto& row : research.rows(scope.sql + " SELECT hand_row_id,room,player,net FROM eligible WHERE "
                                                              "hand_row_id IN (" + in + ") ORDER BY hand_row_id,room,player",
                                                  scope_args)) {
                const int64_t hand = stat_research::value_json(row.at("hand_row_id")).get<int64_t>();
                const json player = stat_research::value_json(row.at("player"));
                json net = stat_research::value_json(row.at("net"));
                // A net that is not an integer or lies beyond the exact range is reported as null,
                // not rounded.
                if (!net.is_number_integer() || net.get<int64_t>() > SAFE || net.get<int64_t>() < -SAFE) net = nullptr;
                const auto found = counted.find({hand, player.get<std::string>()});
                ordered_json item = ordered_json::object();
                item["room"] = stat_research::value_json(row.at("room"));
                item["player"] = player;
                item["net"] = net;
                // The pair holds opportunities first and hits second.
                item["hits"] = found == counted.end() ? 0 : found->second.second;
                item["opportunities"] = found == counted.end() ? 0 : found->second.first;
                // A new map entry is JSON null, and the first push_back turns it into an array.
                seated[hand].push_back(std::move(item));
            }
        }
        for (json& hand : page["hands"]) {
            // Indexing creates a null entry for a hand without member rows; the code below then
            // gives it an empty list, zero seats and a net of 0.
            const ordered_json& list = seated[hand["id"].get<int64_t>()];
            json side_net = int64_t{0};
            for (const auto& item : list) {
                // Null is sticky: nets of 300 and -120 give 180, but one unknown net leaves the
                // whole sum unknown. Continuing past it also keeps the addition below from reading
                // a null.
                if (item["net"].is_null() || side_net.is_null()) {
                    side_net = nullptr;
                    continue;
                }
                // Both terms lie within SAFE, so the addition itself cannot overflow int64_t; a
                // sum outside the range becomes null and stays so for the rest of the list.
                const int64_t sum = side_net.get<int64_t>() + item["net"].get<int64_t>();
                side_net = sum > SAFE || sum < -SAFE ? json() : json(sum);
            }
            hand["members"] = json(list.is_null() ? ordered_json::array() : list);
            hand["selected_player_hands"] = list.is_null() ? 0 : list.size();
            // True when at least two accounts of this side sat in the same hand.
            hand["overlap"] = !list.is_null() && list.size() > 1;
            hand["side_net"] = side_net;
        }

        // 7
        const json& causal = member(view.members, "causal_wager_generation");
        if (!causal.is_null()) packet["causal_wager_generation"] = causal;
        packet["schema_version"] = a.schema_version;
        packet["kind"] = "two_population_research_comparison_hands";
        packet["dataset"] = dataset;
        packet["database_epoch"] = a.epoch;
        packet["source_revision"] = a.source_revision;
        packet["generation"] = a.generation;
        packet["definition_hash"] = a.digest;
        packet["question_hash"] = a.question_hash;
        packet["comparison_hash"] = a.comparison_hash;
        // Both hashes are returned although the page covers one side, so the page can be matched
        // to its report.
        packet["population_hashes"] = {{"left", a.populations["left"]["population_hash"]},
                                       {"right", a.populations["right"]["population_hash"]}};
        packet["selection"] = selection;
        ordered_json side_summary = ordered_json::object();
        // Totals and decision coverage are left out; the page carries only these parts of the
        // summary.
        for (const char* key : {"counts", "context_counts", "conditional_coverage", "numeric_coverage",
                                "prior_line_coverage", "retrospective", "population"}) {
            side_summary[key] = summary.out[key];
        }
        packet["side_summary"] = side_summary;
        for (const char* key : {"total", "decision_total", "ids", "hands", "limit", "offset",
                                "decision_details_truncated"}) {
            packet[key] = member(page, key);
        }
        // When the page brings no id list, the ids of its own hands are used.
        if (member(page, "ids").is_null()) packet["ids"] = ids;
        for (const char* key : {"root_holding_context", "holding_predicate", "holding_predicate_hash",
                                "root_holding_coverage"}) {
            if (page.contains(key)) packet[key] = page[key];
        }
        json attached = json::object();
        core_opening_anchors::attach(attached, &a.definition);
        if (attached.contains("opportunity_context")) packet["opportunity_context"] = attached["opportunity_context"];
    });
    return within_budget(std::move(packet));
}

ordered_json research_comparison(const report_service::ReportService& service, const json& body, bool hands) {
    return service.wrapped(body, [&]() -> ordered_json {
        // The constructor refuses an empty callable, so a service without one gets a function that
        // does nothing.
        const auto check = service.check_callable() ? service.check_callable() : std::function<void()>([] {});
        // Built anew for each call, so its engines live no longer than the request.
        ResearchComparison comparison(service.db(), check);
        return hands ? comparison.hands(body, service.dataset(), service.source_revision())
                     : comparison.report(body, service.dataset(), service.source_revision());
    });
}

ordered_json population_guards(core::Connection& db, const json& body) {
    ordered_json guards = ordered_json::array();
    if (!body.is_object()) return guards;
    for (const char* side : {"left", "right"}) {
        const json& selector = member(body, side);
        // An account selector names its account literally and has no membership to resolve, so
        // only groups yield a guard. A body that is not an object yields an empty list, not an
        // error.
        if (member(selector, "kind") != "group") continue;
        const auto resolved = alias_scope::resolve_alias(db, selector["alias_id"], "report", nullptr, nullptr,
                                                         member(selector, "alias_revision"));
        guards.push_back({{"selector", selector}, {"members", resolved.members}});
    }
    return guards;
}

}  // namespace qm::research_comparison
