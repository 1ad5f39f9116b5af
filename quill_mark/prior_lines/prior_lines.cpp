/*
 * Turns a received prior line into one canonical clean record, decides which statistics may carry
 * one, and writes the SQL condition of each gap. Control enters through normalize, which reads the
 * schema number and hands the record either to a schema's own module or to normalize_v1, whose
 * steps pass through clean_step while it gathers the opponent roles in use. request_line and
 * validate_base build on that clean form. Two stateless adapters at the end expose these functions
 * to the statistics engine, which reaches them once install_prior_lines has run.
 */
#include "quill_mark/prior_lines/prior_lines.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_line_coverage.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/prior_lines/prior_roles.hpp"
#include "quill_mark/prior_lines/prior_wager.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/decision_contexts.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"

namespace qm::prior_lines {

using core::AnalyticsError;
using nlohmann::json;

namespace {

constexpr const char* ENVELOPE = "Prior line requires schema 1, exact family, bindings, steps, gaps and anchor_gap";
// The "1–6" repeats MAX_STEPS by hand, so the two have to change together; the ranges in
// DRAW_COUNT and LABEL_COUNT likewise repeat literals tested further down.
constexpr const char* SHAPE = "Choose 1\u20136 prefix steps and explicit bounded gaps";
constexpr const char* BINDINGS = "Prior-line bindings require unique named opponent roles and an explicit basis";
constexpr const char* STEP_MODE = "Choose a recorded betting or draw step";
constexpr const char* STEP_FIELDS = "Prior-line step has unsupported fields, actor or round";
constexpr const char* BETTING = "Choose exact recorded actions and a compatible causal facing actor";
constexpr const char* DRAW_COUNT = "Draw step count must be null or 0\u20135";
constexpr const char* LABEL_COUNT = "Choose at most two causal labels per prior step";
constexpr const char* LABELS =
    "Prior-step causal labels require unique supported dimensions and bounded exact buckets";
constexpr const char* BETTING_GAP = "Next actor betting requires a betting right step";
constexpr const char* ROLES_USED = "Declare every used opponent role exactly once; unused bindings are not allowed";
constexpr std::size_t MAX_BUCKET = 2000;

// A value that is not a string gives false rather than a JSON type error, so unchecked input can
// be passed straight in.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& options, const json& value) {
    return value.is_string() &&
           std::find(options.begin(), options.end(), value.get_ref<const std::string&>()) != options.end();
}

// Equal size plus the presence of each name rules out extra keys, provided the names passed are
// distinct. A true result is also what lets callers index a const object by these names, since
// nlohmann's const operator[] requires the key to exist.
bool exact_members(const json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.contains(name); });
}

// An integer in [low, high]; a boolean or a float is not an integer here.
std::optional<int64_t> whole(const json& value, int64_t low, int64_t high) {
    return numeric_sizing::bounded_whole(value, low, high);
}

// Empty for a non-object, a missing version or one that is not an integer. An empty optional
// equals no number, so in normalize such a record passes every schema test and ends in
// normalize_v1.
std::optional<int64_t> schema_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("schema_version");
    if (found == value.end()) return std::nullopt;
    return whole(*found, INT64_MIN, INT64_MAX);
}

// A label bucket: 1 to MAX_BUCKET characters of valid text without control
// characters (C0, DEL, C1).
bool plain_bucket(const json& value) {
    if (!value.is_string()) return false;
    const auto points = core::decode_utf8(value.get_ref<const std::string&>());
    if (!points || points->empty() || points->size() > MAX_BUCKET) return false;
    // Surrogate code points are refused along with the control characters, since they are not
    // characters in their own right.
    return std::none_of(points->begin(), points->end(), [](char32_t c) {
        return c < 32 || (c >= 127 && c <= 159) || (c >= 0xD800 && c <= 0xDFFF);
    });
}

// Cleans up to two labels, of which an empty array is a valid case, into an order that does not
// depend on how they were sent.
json clean_labels(const json& labels) {
    if (!labels.is_array() || labels.size() > 2) throw AnalyticsError(LABEL_COUNT);
    std::set<std::string> seen;
    json out = json::array();
    for (const json& label : labels) {
        // The order of these tests matters: the key check makes the indexing valid, the string
        // check makes get_ref valid, and the insert both records the dimension and fails on a
        // repeated one.
        if (!exact_members(label, {"dimension", "bucket"}) || !label["dimension"].is_string() ||
            !decision_context::is_dimension(label["dimension"].get_ref<const std::string&>()) ||
            !seen.insert(label["dimension"].get<std::string>()).second || !plain_bucket(label["bucket"])) {
            throw AnalyticsError(LABELS);
        }
        out.push_back({{"dimension", label["dimension"]}, {"bucket", label["bucket"]}});
    }
    // Dimensions are unique by now, so sorting on them alone leaves no ties and gives one result
    // for either input order.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["dimension"] < b["dimension"]; });
    return out;
}

// An AnalyticsError passes through unchanged, while a ValueError is rethrown as an AnalyticsError
// with the same text, because normalize promises callers that single error type.
json clean_numeric(const json& value) {
    try {
        return numeric_sizing::normalize_numeric_constraints(value);
    } catch (const AnalyticsError&) {
        throw;
    } catch (const core::ValueError& error) {
        throw AnalyticsError(error.what());
    }
}

// One step's clean form; the roles it uses are added to `used`.
json clean_step(const json& step, const json* gap_before, std::set<std::string>& used) {
    if (!step.is_object() || !step.contains("mode") || (step["mode"] != "betting" && step["mode"] != "draw")) {
        throw AnalyticsError(STEP_MODE);
    }
    const bool betting = step["mode"] == "betting";
    // The two modes have different closed key sets: a draw step carrying "actions", or a betting
    // step carrying "count", is refused here instead of having the extra key ignored.
    const bool members = betting ? exact_members(step, {"mode", "actor", "round", "constraints",
                                                        "numeric_constraints", "facing", "actions", "facing_actor"})
                                 : exact_members(step, {"mode", "actor", "round", "constraints",
                                                        "numeric_constraints", "count"});
    // The optional is tested for presence, not for its value, so betting round 0 is accepted. Draw
    // steps start at round 1.
    if (!members || !one_of(ROLES, step["actor"]) || !whole(step["round"], betting ? 0 : 1, 3)) {
        throw AnalyticsError(STEP_FIELDS);
    }
    json out = {{"mode", step["mode"]}, {"actor", step["actor"]}, {"round", *whole(step["round"], 0, 3)}};
    if (betting) {
        const json& actions = step["actions"];
        bool fine = actions.is_array() && !actions.empty() && actions.size() <= ACTIONS.size();
        std::set<std::string> given;
        if (fine) {
            for (const json& action : actions) {
                // Once one action fails, the short circuit skips the rest, so get<std::string>
                // runs only on a value one_of has shown to be a string. A repeated action fails
                // the insert.
                fine = fine && one_of(ACTIONS, action) && given.insert(action.get<std::string>()).second;
            }
        }
        const json& facing = step["facing"];
        const json& facing_actor = step["facing_actor"];
        fine = fine && (facing == "any" || facing == "positive" || facing == "zero") &&
               (facing_actor == "any" || one_of(ROLES, facing_actor));
        // Naming who is faced makes sense only against a positive price set by someone else. Actor
        // "self" with facing "positive" and facing_actor "opponent_1" passes; the same step with
        // facing "any", or with facing_actor "self", is refused.
        if (fine && facing_actor != "any") fine = facing == "positive" && facing_actor != step["actor"];
        if (!fine) throw AnalyticsError(BETTING);
        // Walking ACTIONS instead of the input gives the canonical order: ["raise", "call"]
        // becomes ["call", "raise"].
        json ordered = json::array();
        for (std::string_view action : ACTIONS) {
            if (given.count(std::string(action))) ordered.push_back(action);
        }
        out["actions"] = std::move(ordered);
        out["facing"] = facing;
        out["facing_actor"] = facing_actor;
    } else {
        const json& count = step["count"];
        // Null stays null in the clean step and is distinct from 0, which is a count of its own.
        if (!count.is_null() && !whole(count, 0, 5)) throw AnalyticsError(DRAW_COUNT);
        out["count"] = count.is_null() ? json() : json(*whole(count, 0, 5));
    }
    out["constraints"] = clean_labels(step["constraints"]);
    out["numeric_constraints"] = clean_numeric(step["numeric_constraints"]);
    // The condition gap() writes for this kind excludes rows of kind 'draw', so a draw step on its
    // right could never match. The first step has no gap before it and arrives with a null
    // pointer.
    if (gap_before != nullptr && *gap_before == "next_actor_betting" && !betting) throw AnalyticsError(BETTING_GAP);
    // Only opponents need a binding, so "self" and the wildcard "any" are left out of the set that
    // is later compared with the declared roles.
    if (step["actor"] != "self") used.insert(step["actor"].get<std::string>());
    if (betting && step["facing_actor"] != "any" && step["facing_actor"] != "self") {
        used.insert(step["facing_actor"].get<std::string>());
    }
    return out;
}

// The characters of a received text; bytes when it is not valid UTF-8.
std::size_t characters(const std::string& text) {
    const auto points = core::decode_utf8(text);
    return points ? points->size() : text.size();
}

}  // namespace

// Checks run from the outside in: envelope, shape, bindings, steps, then role use. Each relies on
// the ones before it, and the first to fail decides the error text. Null is a valid "no line" and
// comes back as null.
json normalize_v1(const json& value) {
    if (value.is_null()) return nullptr;
    if (!exact_members(value, {"gaps", "steps", "family", "bindings", "anchor_gap", "schema_version"}) ||
        schema_of(value) != 1 || (value["family"] != "draw" && value["family"] != "draw_community")) {
        throw AnalyticsError(ENVELOPE);
    }
    const json& bindings = value["bindings"];
    const json& steps = value["steps"];
    const json& gaps = value["gaps"];
    // A line of n steps has n-1 gaps between them, with anchor_gap held separately: three steps
    // need exactly two entries in gaps, and a single step needs an empty array.
    bool shape = bindings.is_array() && bindings.size() <= 2 && steps.is_array() && !steps.empty() &&
                 steps.size() <= MAX_STEPS && gaps.is_array() && gaps.size() + 1 == steps.size() &&
                 one_of(GAPS, value["anchor_gap"]);
    if (shape) {
        shape = std::all_of(gaps.begin(), gaps.end(), [](const json& g) { return one_of(GAPS, g); });
    }
    if (!shape) throw AnalyticsError(SHAPE);

    std::set<std::string> declared;
    json clean_bindings = json::array();
    for (const json& binding : bindings) {
        if (!exact_members(binding, {"role", "basis"}) ||
            (binding["role"] != "opponent_1" && binding["role"] != "opponent_2") || !one_of(BASES, binding["basis"]) ||
            !declared.insert(binding["role"].get<std::string>()).second) {
            throw AnalyticsError(BINDINGS);
        }
        clean_bindings.push_back({{"role", binding["role"]}, {"basis", binding["basis"]}});
    }
    // Roles are unique here, so the order in which bindings were sent does not show in the clean
    // record.
    std::sort(clean_bindings.begin(), clean_bindings.end(),
              [](const json& a, const json& b) { return a["role"] < b["role"]; });

    std::set<std::string> used;
    json clean_steps = json::array();
    // Step i is checked against gaps[i - 1], the gap leading into it. Step order carries meaning
    // and is kept, unlike that of labels, actions and bindings.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        clean_steps.push_back(clean_step(steps[i], i > 0 ? &gaps[i - 1] : nullptr, used));
    }
    // Set equality refuses both directions: a step naming opponent_2 without a binding for it, and
    // a binding for opponent_2 that no step uses.
    if (used != declared) throw AnalyticsError(ROLES_USED);
    return {{"schema_version", 1},       {"family", value["family"]}, {"bindings", std::move(clean_bindings)},
            {"steps", std::move(clean_steps)}, {"gaps", gaps},        {"anchor_gap", value["anchor_gap"]}};
}

// Without allow_json a string is not parsed; it has no schema number, falls through to
// normalize_v1 and is refused there as a bad envelope.
json normalize(const json& value, bool allow_json) {
    json record = value;
    bool text = false;
    if (allow_json && value.is_string()) {
        const std::string& received = value.get_ref<const std::string&>();
        // Length is checked before parsing, so an oversized text never reaches the parser.
        if (characters(received) > MAX_TEXT) throw AnalyticsError("Prior line is too large");
        try {
            record = core::parse_strict_json(received);
        } catch (const std::exception&) {
            throw AnalyticsError("Prior line requires closed JSON");
        }
        text = true;
    }
    const auto schema = schema_of(record);
    // Schemas 5 to 7 must arrive as objects. The transport test comes before the schema's own
    // normaliser, so a text is refused for its form whatever its contents.
    if (schema == 6 || schema == 7) {
        if (text) throw AnalyticsError("Composed prior lines require object POST transport");
        if (schema == 7) return line_sequence::normalize_line(record);
        return prior_bound_opponents::normalize_line(record);
    }
    if (schema == 5) {
        if (text) throw AnalyticsError("Prior-line schema 5 requires object POST transport");
        return prior_opponent_groups::normalize_line(record);
    }
    if (schema == 4) return prior_wager::normalize_line(record);
    if (schema == 3) return prior_roles::normalize_line(record);
    if (schema == 2) {
        if (text) {
            const std::string& received = value.get_ref<const std::string&>();
            if (!core::decode_utf8(received)) throw AnalyticsError("Prior-line schema 2 requires valid Unicode");
            // This limit counts bytes, whereas the earlier one counts characters: 30,000
            // three-byte characters pass that one but make 90,000 bytes and are refused here. A
            // schema 2 record received as an object skips both.
            if (received.size() > MAX_TEXT) throw AnalyticsError("Prior-line schema 2 exceeds 65536 UTF-8 bytes");
        }
        return prior_holding::normalize_line(record);
    }
    // Schema 1, null and unrecognised versions all end here; normalize_v1 returns null for null
    // and refuses any version but 1.
    return normalize_v1(record);
}

void assert_storage(core::Connection& db) {
    // The statistics engine's fence is the one check: numeric sizing storage,
    // then the database format and the certified choice stream.
    core_opening_anchors::assert_storage(db);
    prior_holding::register_function(db);
}

void validate_base(const json& definition, const json& line) {
    // The line is cleaned again, so a malformed one raises its own error, while a null one is
    // refused as BASE_REFUSED. JSON text is not accepted at this point.
    const json clean = normalize(line);
    if (!definition.is_object() || clean.is_null()) throw AnalyticsError(BASE_REFUSED);
    if (definition.value("kind", json()) == "expression") throw AnalyticsError(BASE_REFUSED);
    // A definition without a unit counts as a percentage; one with an explicit null unit does not.
    if (definition.value("unit", json("percent")) != "percent") throw AnalyticsError(BASE_REFUSED);
    const auto families = statistic_predicates::definition_families(definition);
    // A definition spanning two families is refused even if one of them is the line's.
    if (families.size() != 1 || families.front() != clean["family"]) throw AnalyticsError(BASE_REFUSED);
    // A player-hand statistic needs one certified anchor decision to hang
    // the line on.
    if (definition.value("source", json()) == "participant") {
        const auto report = decision_context::authoring(definition);
        if (!report || report->value("supported", json()) != true) throw AnalyticsError(BASE_REFUSED);
    }
}

json request_line(analytics::Analytics& analytics, const json& params) {
    const auto member = [&](std::string_view name) {
        if (!params.is_object()) return json();
        const auto found = params.find(name);
        return found == params.end() ? json() : *found;
    };
    // The request's own line is cleaned before the statistic is looked up, so a bad line fails
    // first.
    json outer = normalize(member("prior_line"), true);
    json definition = analytics.definition(member("statistic_id"), member("version"));
    const json component = member("component");
    if (!component.is_null()) {
        // With a component named, its operand replaces the whole definition, so the embedded line
        // looked for below is the component's.
        definition = statistic_expressions::context(analytics, definition,
                                                    component.is_string() ? component.get<std::string>() : "")
                         .operand;
    }
    json embedded = opponent_group_consumers::line(definition);
    // An empty object means no embedded line. Turning it into null keeps it from counting as a
    // second line in the next test.
    if (embedded.is_object() && embedded.empty()) embedded = nullptr;
    if (!outer.is_null() && !embedded.is_null()) throw AnalyticsError(COMBINED_REFUSED);
    return outer.is_null() ? embedded : outer;
}

// Each adjacency test asks whether the right row's previous decision lies no later than the left
// event. With a previous decision at 7, a left event at 7 passes and one at 5 fails, because
// decision 7 lies between. A null pointer means no predecessor and passes. The condition does not
// itself require the right row to come after the left, and "later" adds no test at all. Both
// arguments are pasted in as SQL text, not bound.
std::string gap(std::string_view kind, std::string_view right, std::string_view left) {
    const std::string r(right), l(left);
    const auto at_most = [&](std::string_view pointer) {
        const std::string column = r + "." + std::string(pointer);
        return "(" + column + " IS NULL OR " + column + "<=" + l + ")";
    };
    if (kind == "later") return "1";
    if (kind == "next_table_decision") return at_most("prev_table_decision");
    if (kind == "next_actor_decision") return at_most("prev_actor_decision");
    // IS NOT treats null as an ordinary value, so a row whose kind is null passes this half; with
    // "<>" the comparison would be null and the row would drop out.
    if (kind == "next_actor_betting") return "(" + r + ".kind IS NOT 'draw' AND " + at_most("prev_actor_betting") + ")";
    throw core::ValueError("Choose a prior-line gap kind");
}

namespace {

// The statistics engine reaches prior lines through its call site.
class InstalledPriorLines final : public opponent_group_consumers::PriorLines {
public:
    std::vector<json> dependencies(const std::vector<json>& lines) override {
        return prior_opponent_groups::dependencies(lines);
    }
    opponent_group_consumers::ResolvedGroups preflight(core::Connection& db, const std::vector<json>& groups,
                                                       const std::optional<std::string>& room,
                                                       bool authoring) override {
        return prior_opponent_groups::preflight(db, groups, room, authoring);
    }
    json assert_current(core::Connection& db, const opponent_group_consumers::ResolvedGroups& resolved) override {
        return prior_opponent_groups::assert_current(db, resolved);
    }
    json receipt(const std::vector<json>& groups) override { return prior_opponent_groups::receipt(groups); }
    // The namespace qualifier is needed: a bare normalize would find this member function and call
    // itself without end. The same holds for assert_storage and compile in the next class.
    json normalize(const json& value, bool allow_json) override { return prior_lines::normalize(value, allow_json); }
    std::string causal_wager_generation(core::Connection& db) override { return prior_wager::assert_storage(db); }
};

// A decision context's line, as the conditions reach it.
class InstalledContextLines final : public decision_contexts::ContextLines {
public:
    void assert_storage(core::Connection& db) override { prior_lines::assert_storage(db); }
    std::string compile(const json& line, std::vector<core::SqlValue>& args) override {
        // Leaves the remaining arguments at their defaults, so a context gets the numeric state
        // under the "ctx" and "context_hand" aliases, never the witness chain.
        return prior_lines::compile(line, args);
    }
    std::string causal_wager_generation(core::Connection& db) override { return prior_wager::assert_storage(db); }
    json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                             const decision_contexts::CoverageOptions& options) override {
        return prior_line_coverage::definition_coverage(engine, definition, filters, options);
    }
    std::vector<std::pair<decision_contexts::Account, json>> account_coverage(
        analytics::Analytics& engine, const json& definition, const json& filters,
        const std::vector<decision_contexts::Account>& accounts,
        const decision_contexts::CoverageOptions& options) override {
        return prior_line_coverage::account_coverage(engine, definition, filters, accounts, options);
    }
};

}  // namespace

void install_prior_lines() {
    // call_once makes repeated or concurrent calls install the adapters a single time. Both are
    // function-local statics because only their addresses are handed over, and those must stay
    // valid after this function returns.
    static std::once_flag once;
    std::call_once(once, [] {
        static InstalledPriorLines installed;
        opponent_group_consumers::install_prior_lines(&installed);
        static InstalledContextLines lines;
        decision_contexts::install_context_lines(&lines);
    });
}

}  // namespace qm::prior_lines
