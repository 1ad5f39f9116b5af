/*
 * Ties event-depth answers to one combined generation, the sum of the research and pair-depth
 * generations, and refuses answers that no longer match the database. prepare_request stores the
 * generation, its parts, readiness and schema counter in the view; context later builds the
 * receipt from those members, and assert_publication reads the same values afresh and compares.
 * tree_context builds that receipt directly from the database. The second namespace uses it for
 * statistics whose decision context has schema 14: it rewrites such a context to its base schema,
 * lets the base rules check it, and puts the depth members back.
 */
#include "quill_mark/conditions/analysis_depth.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "quill_mark/conditions/closed_members.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/json_walk.hpp"
#include "quill_mark/projections/pair_depth_projection.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::analysis_depth_conditions {

namespace {

using core::AnalyticsError;
using table_replays::HudManifestConflict;

// 2^53 - 1: up to here each integer has an exact double. sum_generation holds the combined
// generation to this bound.
constexpr int64_t MAX_SAFE = 9007199254740991;
constexpr const char* NO_SELECTION = "Depth evidence requires an explicit version-five event selection";
constexpr const char* BAD_PIN = "Choose the exact recorded event-depth generation";
constexpr const char* STALE_PIN = "Event-depth evidence changed; refresh this exact line";
constexpr const char* TWO_INSPECTIONS = "Inspect one exact condition partition at a time";
constexpr const char* BAD_INSPECTION = "Choose one exact depth rejection partition";
constexpr const char* WRONG_PAIR = "Event depth requires its immutable pair snapshot contract";
constexpr const char* NO_GENERATION = "The recorded event-depth generation is unavailable";
constexpr const char* NO_SEMANTICS = "Depth context requires its exact semantic selection";
constexpr const char* TOO_DEEP = "Depth publication nesting exceeds its bounded contract";
constexpr const char* ROOT_LOST = "Root depth publication lost its exact generation context";
constexpr const char* DEPTH_LOST = "Depth publication lost its exact generation context";
constexpr const char* NOT_EXACT = "Depth publication requires the exact immutable event context";
constexpr const char* PARTS_LOST = "Depth publication lost its exact generation components";
constexpr const char* MOVED = "Event-depth source or projection changed during publication; refresh the exact line";

// The members receipt() writes. assert_publication wants these names and no others, so a member
// added to one list must be added to the other.
constexpr std::array<std::string_view, 8> RECEIPT_MEMBERS = {
    "schema_version", "contract",      "pair_contract", "projection_generation",
    "selection_hash", "projection_generations", "readiness", "schema_cookie"};

using core::member;

// Canonical decimal text: ASCII digits, no sign, no leading zero but "0".
std::optional<int64_t> decimal(const json& value) {
    // The text test has to come first: std::stoll throws on text without digits, and on its own it
    // would accept leading blanks, a sign or trailing letters.
    if (!value.is_string() || !hud_storage::canonical_revision(value.get_ref<const std::string&>())) return std::nullopt;
    return std::stoll(value.get_ref<const std::string&>());
}

// Object keys are unique, so an equal count plus the presence of each name rules out extra
// members: {research, pair, x} already fails on size. The names passed in must not repeat.
bool exact_keys(const json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return value.contains(key); });
}

bool integer(const json& value) { return value.is_number_integer(); }

// Equal to the pin, and its version an integer (1.0 would compare equal).
bool same_pin(const json& value, const json& pin) { return value == pin && integer(member(value, "version")); }

bool lower_hex(const json& value, std::size_t length) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() != length) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool root_depth_statistic(const json& view) {
    const json& schema = member(member(member(view, "definition"), "decision_context"), "schema_version");
    return integer(schema) && schema.get<int64_t>() == 14;
}

json receipt(const json& parts, const std::string& generation, const json& ready, int64_t cookie,
             const json& selection) {
    if (selection.is_null()) throw AnalyticsError(NO_SEMANTICS);
    return {{"schema_version", 1},
            {"contract", event_depth_conditions::contract_pin()},
            {"pair_contract", pair_contract()},
            {"projection_generation", generation},
            {"selection_hash", hud_manifest::canonical_hash(selection)},
            {"projection_generations", parts},
            {"readiness", ready},
            {"schema_cookie", cookie}};
}

}  // namespace

// Compared by value in readiness, in assert_publication and in the root-depth normalize. A changed
// member here therefore refuses receipts and saved contexts that carry the old one.
json pair_contract() {
    return {{"id", "same_clock_pair_depth"}, {"version", 1}, {"contract_hash", PAIR_CONTRACT_HASH}};
}

bool uses(const json& selection) {
    const json& schema = member(selection, "schema_version");
    return integer(schema) && schema.get<int64_t>() == 5;
}

json normalize_inspection(const json& value, const json& selection) {
    return closed_members::stage_partition(value, member(selection, "stages"), "depth_conditions", BAD_INSPECTION);
}

json readiness(core::Connection& db) {
    if (pair_depth_projection::pin() != pair_contract()) throw AnalyticsError(WRONG_PAIR);
    return {{"pair", pair_depth_projection::schema_ready(db)}, {"aggregate", stack_depth_projection::schema_ready(db)}};
}

json generation_components(core::Connection& db) {
    std::string pair = pair_depth_projection::generation(db);
    // Absence counts as generation 0, so research 7 without a pair projection sums to 7.
    if (pair == "missing") {
        pair_depth_projection::schema_ready(db);  // a partial layout is refused, not read as absent
        pair = "0";
    }
    return {{"research", stat_research_projection::generation(db)}, {"pair", pair}};
}

// Parts with research "12" and pair "3" give "15". Missing or extra members, non-canonical digits
// and out-of-range values share one refusal.
std::string sum_generation(const json& parts) {
    if (!exact_keys(parts, {"research", "pair"})) throw AnalyticsError(NO_GENERATION);
    const auto research = decimal(parts["research"]);
    const auto pair = decimal(parts["pair"]);
    // Research must be at least 1 while pair may be 0. Comparing against MAX_SAFE - *pair avoids
    // adding first: a huge pair makes the right side negative and is refused, with no int64
    // overflow.
    if (!research || !pair || *research < 1 || *research > MAX_SAFE - *pair) throw AnalyticsError(NO_GENERATION);
    return std::to_string(*research + *pair);
}

std::string generation(core::Connection& db) { return sum_generation(generation_components(db)); }

// SQLite changes this counter when the schema changes, so a table dropped and rebuilt between
// request and publication shows even when the generations come out equal.
int64_t schema_cookie(core::Connection& db) {
    auto statement = db.prepare("PRAGMA schema_version");
    statement.step();
    return statement.column_int64(0);
}

// Runs before context, which reads the members stored here. Without a schema-5 selection it leaves
// the view as it was, after refusing depth parameters that would otherwise be ignored.
void prepare_request(core::Connection& db, json& view) {
    const json& params = member(view, "params");
    const json& selection = member(view, "analysis_selection");
    const json& inspection = member(params, "depth_condition_inspection");
    const json& expected = member(params, "expected_depth_generation");
    if (!uses(selection)) {
        // expected_depth_generation is shared with root-depth statistics, whose pin is checked by
        // root_depth_context::prepare. It may therefore stand without a selection when the
        // statistic has schema 14; an inspection may not.
        if (!inspection.is_null() || (!expected.is_null() && !root_depth_statistic(view))) {
            throw AnalyticsError(NO_SELECTION);
        }
        return;
    }
    const json parts = generation_components(db);
    const std::string current = sum_generation(parts);
    if (!expected.is_null()) {
        const auto pin = decimal(expected);
        // A malformed pin gives AnalyticsError; a well-formed pin that differs gives the conflict
        // below. Both sides are canonical decimals, so comparing text compares numbers.
        if (!pin || *pin < 1) throw AnalyticsError(BAD_PIN);
        if (expected != current) throw HudManifestConflict(STALE_PIN);
    }
    // The references taken at the top point into view. Its objects are std::map based, so adding
    // members does not invalidate them.
    view["_depth_active"] = true;
    view["_depth_ready"] = readiness(db);
    view["_depth_generation"] = current;
    view["_depth_generations"] = parts;
    view["_depth_schema_cookie"] = schema_cookie(db);
    if (!inspection.is_null()) {
        for (const char* other : {"size_range_inspection", "holding_condition_inspection", "holding_predicate_inspection"}) {
            if (!member(params, other).is_null()) throw AnalyticsError(TWO_INSPECTIONS);
        }
        view["depth_condition_inspection"] = normalize_inspection(inspection, selection);
    }
}

// Uses the values prepare_request stored and does not touch the database, so the receipt describes
// the moment of admission. A view without an integer cookie yields 0, which assert_publication
// refuses because it asks for at least 1.
json context(const json& view, const json& selection) {
    const json& semantic = selection.is_null() ? member(view, "analysis_selection") : selection;
    const json& cookie = member(view, "_depth_schema_cookie");
    return receipt(member(view, "_depth_generations"), member(view, "_depth_generation").get<std::string>(),
                   member(view, "_depth_ready"), cookie.is_number_integer() ? cookie.get<int64_t>() : 0, semantic);
}

json tree_context(core::Connection& db, const json& semantic) {
    if (semantic.is_null()) throw AnalyticsError(NO_SEMANTICS);
    const json parts = generation_components(db);
    return receipt(parts, sum_generation(parts), readiness(db), schema_cookie(db), semantic);
}

// Works in two passes: the walk gathers receipts and checks that each sits beside its matching
// generation, then the database is read once and the gathered receipts are compared with it.
void assert_publication(core::Connection& db, const nlohmann::ordered_json& packet) {
    using ordered = nlohmann::ordered_json;
    std::vector<const ordered*> found;
    // An object without the key is fine. With the key, the neighbouring generation must be present
    // and equal to the receipt's own, so the value shown beside a receipt cannot drift from it.
    const auto collect = [&](const ordered& object, const char* key, const char* sibling, const char* lost) {
        const auto it = object.find(key);
        if (it == object.end()) return;
        const auto beside = object.find(sibling);
        if (!it->is_object() || !it->contains("projection_generation") || beside == object.end() ||
            (*it)["projection_generation"] != *beside) {
            throw AnalyticsError(lost);
        }
        found.push_back(&*it);
    };
    // A receipt is collected while its parent object is visited, before the walk reaches the
    // receipt itself, so not descending into it loses nothing.
    core::walk_json(packet, [&](const ordered& value, std::size_t level, const std::string* key) {
        // Level 64 passes and 65 is refused. The test stands before the key test, so a receipt
        // nested too deep is refused as well.
        if (level > MAX_LEVEL) throw AnalyticsError(TOO_DEEP);
        // The receipts are checked whole below, never walked.
        if (key != nullptr && (*key == "root_depth_context" || *key == "analysis_depth_context")) return false;
        if (value.is_object()) {
            collect(value, "root_depth_context", "root_depth_generation", ROOT_LOST);
            collect(value, "analysis_depth_context", "depth_generation", DEPTH_LOST);
        }
        return true;
    });
    if (found.empty()) return;
    const json parts = generation_components(db);
    const std::string current = sum_generation(parts);
    const json ready = readiness(db);
    const int64_t cookie = schema_cookie(db);
    for (const ordered* item : found) {
        // Turned into plain json, whose objects are sorted by key, so the comparisons below ignore
        // member order and work against the json values just read.
        const json r = json::parse(item->dump());
        bool exact = r.size() == RECEIPT_MEMBERS.size() &&
                     std::all_of(RECEIPT_MEMBERS.begin(), RECEIPT_MEMBERS.end(),
                                 [&](std::string_view name) { return r.contains(name); });
        // The && keeps the order: r is const, and operator[] on a const json needs the key to
        // exist, so members are read only after all eight names were found.
        exact = exact && integer(r["schema_version"]) && r["schema_version"] == 1 &&
                same_pin(r["contract"], event_depth_conditions::contract_pin()) &&
                same_pin(r["pair_contract"], pair_contract()) && lower_hex(r["selection_hash"], 64) &&
                integer(r["schema_cookie"]) && r["schema_cookie"].get<int64_t>() >= 1 &&
                exact_keys(r["readiness"], {"pair", "aggregate"}) && r["readiness"]["pair"].is_boolean() &&
                r["readiness"]["aggregate"].is_boolean();
        if (!exact) throw AnalyticsError(NOT_EXACT);
        // Checks the receipt against itself: a generation of "15" needs parts that add up to 15.
        if (r["projection_generation"] != sum_generation(r["projection_generations"])) throw AnalyticsError(PARTS_LOST);
        // The parts are compared as well as the sum, because 12 + 3 and 11 + 4 both give 15. A
        // difference here is a conflict with the current database, not a malformed receipt.
        if (r["projection_generation"] != current || r["projection_generations"] != parts || r["readiness"] != ready ||
            r["schema_cookie"] != cookie) {
            throw HudManifestConflict(MOVED);
        }
    }
}

}  // namespace qm::analysis_depth_conditions

// ---- The root depth context (root_depth_context.hpp) ----
// Kept beside the depth receipts and pins it is built on.

namespace qm::root_depth_context {

namespace {

using core::AnalyticsError;
using core::member;

constexpr const char* NOT_CONTEXT14 = "Root depth requires closed context14 and its unchanged causal base";
constexpr const char* PAIR_PIN = "Use the exact immutable pair-depth contract";
constexpr const char* NO_CONDITION = "A root depth statistic requires at least one condition";
constexpr const char* NOT_PERCENT = "Root depth requires one causal pure-draw percentage statistic";
constexpr const char* BAD_PIN = "Choose the exact root-depth dependency generation";
constexpr const char* STALE_PIN = "Root-depth evidence changed; reopen its immutable statistic";
constexpr const char* NO_STATISTIC = "A root-depth dependency pin requires its immutable context14 statistic";
// The members schema 14 adds to its base. base_context strips them before the base rules run, and
// normalize and preview_definition put them back.
constexpr std::array<const char*, 3> EXTRA = {"pair_contract", "depth_contract", "depth_conditions"};

// The copied base: schema 13 when it carries a holding predicate. An empty
// schema-2 base gets the selection that lets the base rules accept it.
std::pair<json, bool> base_context(const json& value) {
    json base = value;
    for (const char* key : EXTRA) base.erase(key);
    // base_schema_version stays in this branch; below it becomes schema_version instead, so a
    // context on base 12 is checked as schema 12.
    if (base.contains("holding_predicate")) {
        base["schema_version"] = 13;
        return {base, false};
    }
    base["schema_version"] = value["base_schema_version"];
    base.erase("base_schema_version");
    // Only schema_version, constraints and anchor may be left, with constraints an empty array. A
    // single further member means the base is not empty and gets no added selection.
    const bool empty = base["schema_version"] == 2 && member(base, "constraints") == json::array() &&
                       std::all_of(base.items().begin(), base.items().end(), [](const auto& item) {
                           return item.key() == "schema_version" || item.key() == "constraints" ||
                                  item.key() == "anchor";
                       });
    if (empty) base["selection"] = {{"decision", "betting"}};
    return {base, empty};
}

json clean_base(const json& base) {
    return member(base, "schema_version") == 13 ? holding_predicate_context::normalize_context13(base)
                                                : decision_context::normalize(base);
}

// ASCII digits without leading zeros, 1..2^53-1.
bool generation_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // 2^53 - 1 has 16 digits, so this limit keeps std::stoll from overflowing; 9007199254740992
    // passes here and fails the last comparison. "0" falls to the leading-zero test.
    if (text.empty() || text.size() > 16 || text[0] == '0') return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoll(text) <= 9007199254740991LL;
}

}  // namespace

json normalize(const json& value) {
    if (!value.is_object() || !closed_members::integer_in(member(value, "schema_version"), 14, 14) ||
        !closed_members::integer_in(member(value, "base_schema_version"), 1, 12)) {
        throw AnalyticsError(NOT_CONTEXT14);
    }
    // Presence is settled here because value is const and the [] reads below need existing keys.
    for (const char* key : EXTRA) {
        if (!value.contains(key)) throw AnalyticsError(NOT_CONTEXT14);
    }
    const json depth_contract = core::as_analytics([&] { return event_depth_conditions::validate_contract(value["depth_contract"]); });
    const json& pair = value["pair_contract"];
    if (pair != analysis_depth_conditions::pair_contract() || !member(pair, "version").is_number_integer()) {
        throw AnalyticsError(PAIR_PIN);
    }
    if (value["depth_conditions"] == json::array()) throw AnalyticsError(NO_CONDITION);
    const json conditions = core::as_analytics([&] { return event_depth_conditions::normalize(value["depth_conditions"], true); });
    auto [base, empty] = base_context(value);
    json clean = clean_base(base);
    // The selection was added by base_context for the base rules' sake; leaving it would store a
    // choice the caller did not make.
    if (empty) clean.erase("selection");
    clean["schema_version"] = 14;
    clean["base_schema_version"] = value["base_schema_version"];
    clean["depth_contract"] = depth_contract;
    clean["pair_contract"] = analysis_depth_conditions::pair_contract();
    clean["depth_conditions"] = conditions;
    return clean;
}

// Gives back the clean context, not the definition. The copy exists to run the base rules, so a
// selection added by base_context may stay in it.
json validate_definition(const json& definition) {
    const json clean = normalize(member(definition, "decision_context"));
    const json& unit = member(definition, "unit");
    if (statistic_predicates::definition_families(definition) != std::vector<std::string>{"draw"} ||
        !(unit.is_null() || unit == "percent")) {
        throw AnalyticsError(NOT_PERCENT);
    }
    json copy = definition;
    copy["decision_context"] = base_context(clean).first;
    if (copy["decision_context"]["schema_version"] == 13) {
        holding_predicate_context::validate_definition(copy);
    } else {
        decision_context::validate_definition(copy);
    }
    return clean;
}

json preview_definition(const json& definition) {
    const json clean = normalize(member(definition, "decision_context"));
    auto [base, empty] = base_context(clean);
    if (empty) base.erase("selection");
    json copy = definition;
    json rebuilt = decision_context::preview_base(definition, base);
    // Must precede the next line, which overwrites schema_version: a rebuilt base of schema 12
    // becomes base_schema_version 12 under schema 14. One that already carries the member keeps
    // it.
    if (!rebuilt.contains("base_schema_version")) rebuilt["base_schema_version"] = rebuilt["schema_version"];
    rebuilt["schema_version"] = 14;
    for (const char* key : EXTRA) rebuilt[key] = clean[key];
    copy["decision_context"] = normalize(rebuilt);
    return copy;
}

// Null means no root depth, and the rest of this namespace tests for that.
json selected(const json& definition) {
    const json& context = member(definition, "decision_context");
    return member(context, "schema_version") == 14 ? context : json();
}

json evaluate(const json& conditions, const json& envelope) {
    json witnesses = depth_witness::tree_witnesses(conditions, envelope);
    const std::string state = event_depth_conditions::combined(witnesses);
    // Queued work is told apart only when nothing but queued work is missing.
    const bool calculating =
        state == "unavailable" && std::all_of(witnesses.begin(), witnesses.end(), [](const json& witness) {
            // With one unavailable witness still calculating and another unavailable for a
            // different reason, calculating is false: finishing the queued work alone would not
            // supply the missing evidence.
            return member(witness, "state") != "unavailable" || member(witness, "reason") == "projection_calculating";
        });
    return {{"state", state}, {"calculating", calculating}, {"witnesses", std::move(witnesses)}};
}

void register_function(core::Connection& db) {
    db.create_function(FUNCTION, 2, [](const std::vector<core::SqlValue>& args) -> core::SqlValue {
        const auto text = [](const core::SqlValue& value) {
            const auto* read = std::get_if<std::string>(&value);
            return read ? json(*read) : json();
        };
        return core::canonical_json(evaluate(text(args[0]), text(args[1])));
    });
}

json receipt(core::Connection& db, const json& definition) {
    if (selected(definition).is_null()) return json::object();
    const json record = normalize(selected(definition));
    json context = analysis_depth_conditions::tree_context(db, record);
    // Copied out before context is moved into the result.
    const json generation = context["projection_generation"];
    return {{"root_depth_context", std::move(context)}, {"root_depth_generation", generation}};
}

json prepare(core::Connection& db, const json& definition, const json& params) {
    const json out = receipt(db, definition);
    const json& expected = member(params, "expected_depth_generation");
    // A definition without schema 14 has an empty receipt and returns here with its pin unjudged;
    // validate_pin is what refuses a pin that no statistic can use.
    if (expected.is_null() || out.empty()) return out;
    if (!generation_text(expected)) throw AnalyticsError(BAD_PIN);
    if (expected != out["root_depth_generation"]) throw table_replays::HudManifestConflict(STALE_PIN);
    return out;
}

void validate_pin(core::Connection& db, const std::vector<json>& definitions, const json& params) {
    if (member(params, "expected_depth_generation").is_null()) return;
    const auto found = std::find_if(definitions.begin(), definitions.end(),
                                    [](const json& definition) { return !selected(definition).is_null(); });
    if (found == definitions.end()) throw AnalyticsError(NO_STATISTIC);
    // The generation belongs to the database and not to a definition, so checking the first
    // root-depth statistic settles the pin for the others. The receipt itself is not needed.
    prepare(db, *found, params);
}

void snapshot(core::Connection& db, analytics::Analytics& engine, const std::vector<json>& definitions,
              bool cache_writes, const std::function<void()>& body) {
    // Cache writes must outlast this call, and a transaction opened below ends in ROLLBACK, which
    // would discard them.
    if (cache_writes) return body();
    std::vector<json> depth;
    for (const json& definition : definitions) {
        if (statistic_expressions::is_expression(definition)) {
            for (const auto& [slot, leaf] : statistic_expressions::resolve(engine, definition)) {
                if (leaf.resolved() && !selected(leaf.operand).is_null()) depth.push_back(leaf.operand);
            }
        } else if (!selected(definition).is_null()) {
            depth.push_back(definition);
        }
    }
    if (depth.empty()) return body();
    // SQLite refuses a nested BEGIN, so a caller's open transaction is used as it is and left for
    // the caller to end.
    const bool owned = !db.in_transaction();
    if (owned) db.exec("BEGIN");
    try {
        // The receipt's first read pins the snapshot and checks readiness.
        receipt(db, depth.front());
        body();
    } catch (...) {
        if (owned) db.exec("ROLLBACK");
        throw;
    }
    if (owned) db.exec("ROLLBACK");
}

}  // namespace qm::root_depth_context
