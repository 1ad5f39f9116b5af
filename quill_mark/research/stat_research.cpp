/*
 * Turns a Research request into a SQL prefix of chained CTEs, the values its placeholders take,
 * and a JSON record of what was admitted. StatResearch::prepare checks the parameters in a fixed
 * order, gathers the outcome in Admitted and hands it to build_chain, which appends stage after
 * stage up to the CTE named `research`. A reader adds its own final SELECT to the prefix and runs
 * it through rows, as root_holding_coverage does. Placeholders are positional, so values must be
 * appended in the order their text appears. Several steps register SQL functions on the
 * connection, so the statement has to run on that same connection.
 */
#include "quill_mark/research/stat_research.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/professional_context.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/profile_research.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/outcome_flags.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"

namespace qm::stat_research {

namespace {

using core::AnalyticsError;
using core::as_analytics;
using query_filters::QueryFilters;

constexpr const char* INTERSECTIONS_TOO_LARGE = "Research intersections are too large";
constexpr const char* INTERSECTIONS_NOT_JSON = "Research intersections must be a closed JSON list";
// The limit is spelled out in this text while constraints() compares with MAX_INTERSECTIONS, so
// the two have to change together.
constexpr const char* TOO_MANY_INTERSECTIONS = "Choose at most 12 research intersections";
constexpr const char* INTERSECTION_SHAPE = "Research intersections need unique dimensions and exact bounded buckets";
constexpr const char* DECISION_OR_FACING = "Unknown decision or facing selector";
constexpr const char* OPPONENT_CONTEXT = "Choose a supported opponent context";

using core::member;

// An explicit null counts as not given. An empty string, false or 0 counts as given, so
// `"profile_selection": ""` still goes to the profile admission.
bool present(const json& params, const char* key) { return !member(params, key).is_null(); }

// A value that is not a string gives false instead of a type error, so callers can test raw
// request values. The comparison is exact, including case.
bool one_of(const json& value, std::initializer_list<std::string_view> accepted) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

// Null alone takes the fallback. A wrong type or an unlisted text is refused: with the population
// list, null gives "opportunities", "hits" gives "hits", and "Hits" throws.
std::string text_or(const json& value, std::string fallback, std::initializer_list<std::string_view> accepted,
                    const char* refusal) {
    if (value.is_null()) return fallback;
    if (!one_of(value, accepted)) throw AnalyticsError(refusal);
    return value.get<std::string>();
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A two-byte
// letter such as "é" counts as 1, so limits do not shrink for non-English text.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The limit is inclusive and counted in characters, not bytes; an empty string fails.
bool bounded_text(const json& value, std::size_t most) {
    return value.is_string() && !value.get_ref<const std::string&>().empty() &&
           characters(value.get_ref<const std::string&>()) <= most;
}


// A profile root owns the population: its frozen accounts replace the
// caller's identities, its root text the scope and evaluation.
std::optional<profile_research::Root> admit_profile_root(core::Connection& db, analytics::Analytics& engine,
                                                         const json& params, const PrepareOptions& options,
                                                         const json& definition) {
    // Without a pin the caller gets no root, and build_chain compiles the ordinary scope from
    // filters and identities instead.
    if (!present(params, "profile_selection")) return std::nullopt;
    // These two options would each set the population a second way, so they are refused before the
    // root is prepared.
    if (options.reviewed_ownership || !options.scope_options.is_null()) {
        throw AnalyticsError("Profile Research cannot borrow HUD or supplied hand-scope authority");
    }
    profile_research::Root root = profile_research::prepare(db, engine, params, definition);
    // Needs the prepared root, hence its place after prepare. Equality is on the whole JSON value,
    // so the same accounts in another order are refused too; null identities mean the caller
    // claims none.
    if (!options.identities.is_null() && options.identities != root.members) {
        throw AnalyticsError("Profile Research cannot replace its frozen account identities");
    }
    return root;
}

// The normalised connected selection, null without one.
json admit_connected_analysis(const json& params) {
    if (!present(params, "analysis_selection")) return nullptr;
    return spot_analysis::normalize(params["analysis_selection"]);
}

// Lets a client send the pin as a number or as text: 7 and "7" both become "7" and can be compared
// with the generation string.
std::string pin_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// The list must be exactly ["draw"]. A definition that names draw beside another family fails, and
// so does one without families.
bool families_exactly_draw(const json& definition) { return member(definition, "families") == json::array({"draw"}); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }


// Appends at the end and so keeps placeholder order; call it in the order in which the matching
// SQL text is joined.
void append(std::vector<core::SqlValue>& into, const std::vector<core::SqlValue>& values) {
    into.insert(into.end(), values.begin(), values.end());
}

// Builds a quoted IN list: {"bet","raise"} gives ('bet','raise'). The size test leaves out the
// comma before the first name, when only the bracket is there. Names are not escaped, so pass
// literals without quotes.
std::string kinds(std::initializer_list<const char*> names) {
    std::string out = "(";
    for (const char* name : names) out += std::string(out.size() > 1 ? "," : "") + "'" + name + "'";
    return out + ")";
}

// The integer after the last "_" of a continuation-bet id.
std::optional<int64_t> round_of(std::string_view id) {
    // "cbet_draw_2" gives 2. An id without an underscore, or with nothing after the last one,
    // gives no round.
    const auto at = id.rfind('_');
    if (at == std::string_view::npos || at + 1 >= id.size()) return std::nullopt;
    int64_t n = 0;
    for (char c : id.substr(at + 1)) {
        // Testing n before the multiplication stops at two significant digits: for "100" n is 10
        // when the last digit arrives, and the id is refused. This also rules out overflow.
        if (c < '0' || c > '9' || n > 9) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A missing or non-string id becomes empty text, which matches none of the named statistics in
// anchor() and ends in its general case.
std::string id_of(const json& definition) {
    const json& id = member(definition, "id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

// "hybrid_" has seven characters, so "hybrid_vpip" gives "vpip". anchor() compares lengths before
// and after to learn whether the prefix was there.
std::string without_hybrid(const std::string& id) { return starts_with(id, "hybrid_") ? id.substr(7) : id; }

}  // namespace

bool is_constraint_dimension(std::string_view id) { return id == CAUSAL_COMPOSITION_DIMENSION || event_context::is_dimension(id); }

// Accepts null, an empty string, JSON text or an already parsed array, and returns an array of
// two-key objects in the order given. Null and the empty string both mean no condition.
json constraints(const json& value) {
    if (value.is_null() || value == "") return json::array();
    json items = value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // Measured before parsing, so oversized text costs no parse.
        if (characters(text) > MAX_INTERSECTION_TEXT) throw AnalyticsError(INTERSECTIONS_TOO_LARGE);
        try {
            items = core::parse_strict_json(text);
        } catch (const std::exception&) {
            // Whatever the parser raises becomes one refusal, so parser wording does not reach the
            // caller.
            throw AnalyticsError(INTERSECTIONS_NOT_JSON);
        }
    }
    // A value that is not an array gets the same message as a list that is too long.
    if (!items.is_array() || items.size() > MAX_INTERSECTIONS) throw AnalyticsError(TOO_MANY_INTERSECTIONS);
    json out = json::array();
    std::set<std::string> seen;
    for (const json& item : items) {
        const bool shaped = item.is_object() && item.size() == 2 && item.contains("dimension") &&
                            item.contains("bucket") && item["dimension"].is_string() &&
                            is_constraint_dimension(item["dimension"].get_ref<const std::string&>()) &&
                            bounded_text(item["bucket"], MAX_BUCKET);
        // The order matters: the dimension is read as a string only once `shaped` has proved that
        // it is one. insert reports false for a dimension seen before, so a dimension may appear
        // once even with two different buckets.
        if (!shaped || !seen.insert(item["dimension"].get<std::string>()).second) {
            throw AnalyticsError(INTERSECTION_SHAPE);
        }
        // At this point no game pin is known, so the bucket is tested against the known
        // compositions in general. prepare tests it again against the pinned classifier.
        if (item["dimension"] == CAUSAL_COMPOSITION_DIMENSION && !holding_composition::known_bucket(item["bucket"])) {
            throw AnalyticsError("Choose a complete known holding composition");
        }
        out.push_back({{"dimension", item["dimension"]}, {"bucket", item["bucket"]}});
    }
    return out;
}

// Recovers the bare opportunity predicate from the catalogue's derived column, so anchors and the
// statistic share one definition. For "rfi" it finds the field "rfi_opportunity", cuts off the
// EXISTS head and the closing alias, and returns what stands between them.
std::string derived_anchor(std::string_view key) {
    const std::string name = std::string(key) + "_opportunity";
    static constexpr std::string_view head = "EXISTS (SELECT 1 FROM decision_facts d WHERE ";
    for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns) {
        if (field != name) continue;
        // The registry writes the column name quoted.
        std::string tail = ") AS \"" + name + "\"";
        const auto ends_with = [&](const std::string& end) {
            // The combined length is tested first because sizes are unsigned: a column shorter
            // than head plus tail would otherwise wrap round in the subtraction here and in the
            // substr below.
            return sql.size() >= head.size() + end.size() && sql.compare(sql.size() - end.size(), end.size(), end) == 0;
        };
        // Falls back to the unquoted alias. If that does not fit either, the loop ends and the
        // function throws, since cutting at a wrong place would yield a different predicate.
        if (!ends_with(tail)) tail = ") AS " + name;
        if (!starts_with(sql, head) || !ends_with(tail)) break;
        const std::string predicate = sql.substr(head.size(), sql.size() - head.size() - tail.size());
        // The catalogue text refers to its row as p, but the candidates CTE in build_chain names
        // the evaluated row e, so the qualifier has to change.
        return sql_rewrite::rewrite(predicate, {{sql_rewrite::Rule::Kind::qualifier, "p", "e"}}).sql;
    }
    throw AnalyticsError("Shared source evaluation contract changed");
}

// Decides which recorded decision stands for a counted opportunity. The cases run from most to
// least exact: a decision statistic, a certified anchor, a statistic known by id, then all
// decisions. build_chain joins `candidate` as the condition, ranks by `priority` and then
// event_index, and keeps the first row when the unit is PLAYER_HAND_ANCHORS.
AnchorPolicy anchor(const json& definition) {
    AnchorPolicy policy;
    policy.unit = PLAYER_HAND_ANCHORS;
    if (member(definition, "source") == "decision") {
        // Here an evaluated row already carries its own event_index, so build_chain copies it and
        // reads neither candidate nor priority.
        policy.per_decision = true;
        policy.basis = "Exact recorded decision opportunities from the immutable definition.";
        policy.unit = "definition decisions";
        return policy;
    }
    const auto capability = decision_context::authoring(definition);
    if (capability && member(*capability, "supported") == true) {
        const json& pinned = (*capability)["anchor"];
        // The same predicate is written twice under two aliases: d is the decision on trial,
        // anchor_other the rows counted against it.
        const std::string one = decision_context_sql::anchor_candidate(pinned, "e", "d", true);
        const std::string other = decision_context_sql::anchor_candidate(pinned, "e", "anchor_other", true);
        // The count must be exactly 1. If two decisions of one player in a hand satisfy the
        // anchor, neither becomes a candidate, so an ambiguous hand is left out instead of settled
        // by order.
        policy.candidate = "(" + one +
                           ") AND (SELECT COUNT(*) FROM decision_facts anchor_other WHERE "
                           "anchor_other.hand_row_id=e.hand_row_id AND anchor_other.player=e.player AND (" +
                           other + "))=1";
        policy.basis = "Certified causal opportunity event; exactly one witness per player-hand, independent of hit.";
        return policy;
    }
    const std::string id = id_of(definition);
    const std::string base = without_hybrid(id);
    const bool hybrid = base.size() != id.size();
    if (base == "vpip" || base == "pfr") {
        // The two variants number rounds by different columns, so a hybrid statistic looks for its
        // opening round in betting_round and not in phase.
        const std::string round = hybrid ? "d.betting_round" : "d.phase";
        policy.candidate = round + "=0 AND d.kind IN " + kinds({"check", "fold", "call", "bet", "raise"});
        const std::string hit_kinds = base == "vpip" ? kinds({"bet", "raise", "call"}) : kinds({"bet", "raise"});
        // Lower ranks first. For a pfr hit where the player calls and later raises, the call gets
        // 1 and the raise 0, so the raise is the anchor although its event_index is higher. On a
        // miss all rows get 1 and the earliest decision wins.
        policy.priority = "CASE WHEN e.hit=1 AND d.kind IN " + hit_kinds + " AND d.amount>0 THEN 0 ELSE 1 END";
        policy.basis =
            "One decision per player-hand: first qualifying hit action on hit hands; first recorded opening decision "
            "on misses. A later raise can follow an earlier limp.";
        return policy;
    }
    if (base == "rfi" || base == "three_bet" || base == "fold_three_bet" || base == "steal" || base == "fold_steal") {
        // Passes the full id, not the base, so "hybrid_rfi" reads its own catalogue column,
        // "hybrid_rfi_opportunity".
        policy.candidate = derived_anchor(id);
        policy.basis =
            "First recorded decision satisfying the built-in opening opportunity context; hand eligibility and exact "
            "revision remain authoritative.";
        return policy;
    }
    if (base == "pat") {
        policy.candidate = "d.kind='draw'";
        // On a hit hand with draws of 2 and then 0 cards, the second draw ranks 0 and becomes the
        // anchor; on a miss the first draw does.
        policy.priority = "CASE WHEN e.hit=1 AND d.draw_count=0 THEN 0 ELSE 1 END";
        policy.basis =
            "One draw per player-hand: first pat on hit hands; first draw on misses. Prior draw context is before "
            "this draw.";
        return policy;
    }
    // Tests the full id, so an id with the hybrid prefix does not match here.
    const bool fold_to = starts_with(id, "fold_to_cbet_draw_");
    if (fold_to || starts_with(id, "cbet_draw_")) {
        // An id whose ending is no usable round number drops through to the general case.
        // "fold_to_cbet_draw_2" gives phase 2, a fold, call or raise, and facing_bet above 0;
        // "cbet_draw_2" gives phase 2, a check or bet, and facing_bet equal to 0.
        if (const auto n = round_of(id)) {
            policy.candidate = "d.phase=" + std::to_string(*n) +
                               (fold_to ? " AND d.kind IN " + kinds({"fold", "call", "raise"}) + " AND d.facing_bet>0"
                                        : " AND d.kind IN " + kinds({"check", "bet"}) + " AND d.facing_bet=0");
            policy.basis =
                "First recorded response in this continuation-bet round, inside the exact eligible player-hand "
                "population.";
            return policy;
        }
    }
    policy.candidate = "1=1";
    // This unit is what makes build_chain leave out its `anchor_order=1` test, so one player-hand
    // can yield several rows. Changing the unit alone would change the counts.
    policy.unit = DECISIONS_INSIDE;
    policy.basis =
        "All recorded decisions inside the selected statistic player-hands. This hand statistic has no certified "
        "single decision anchor; decision counts are separate from its hand denominator.";
    return policy;
}

StatResearch::StatResearch(core::Connection& db, Check check)
    : db_(&db), check_(std::move(check)), analytics_(db, false) {
    // The lambda holds this object's address, so the object must stay in place for as long as the
    // engine may call the check.
    analytics_.check = [this] { run_check(); };
    // Connected spot analysis formats its cashflow the engine's way.
    static const bool installed = [] {
        // The static initialiser runs this once per process, at the first construction, even if
        // several threads construct at the same time. If it throws, the next construction tries
        // again.
        spot_analysis::install_cashflow({research_cashflow::big_blind_aggregates_sql(),
                                         [](const std::vector<json>& rows, std::string_view dimension) {
                                             return research_cashflow::format_cashflow_groups(rows, dimension);
                                         },
                                         [](json& row, int64_t decisions) {
                                             return research_cashflow::format_big_blinds(row, decisions);
                                         }});
        return true;
    }();
    (void)installed;
}

void StatResearch::run_check() const {
    // Calling an empty std::function throws, so a missing check is simply skipped.
    if (check_) check_();
}

// Runs one statement to its end and returns the rows by column name. The same args are bound
// whether or not held_statement rewrote the text, so a rewrite must keep the number and order of
// placeholders.
std::vector<StatResearch::Row> StatResearch::rows(std::string_view sql, const std::vector<core::SqlValue>& args) {
    run_check();
    const std::optional<std::string> rewritten = held_population::held_statement(sql, args);
    core::Statement statement = db_->prepare(rewritten ? *rewritten : std::string(sql));
    // SQLite numbers parameters from 1, while column indexes start at 0.
    int index = 1;
    for (const auto& value : args) statement.bind(index++, value);
    const std::vector<std::string> names = statement.column_names();
    std::vector<Row> out;
    // The statement finalises when it leaves this scope, also when the check
    // or a step raises.
    for (;;) {
        // Checked before each step, the last one included, so a long read can be broken off
        // between rows. Three rows mean five checks: one on entry and four here.
        run_check();
        if (!statement.step()) break;
        Row row;
        // emplace leaves an existing key alone, so if two columns share a name the first one
        // stays. Give result columns distinct names.
        for (int i = 0; i < static_cast<int>(names.size()); ++i) row.emplace(names[i], statement.column_value(i));
        out.push_back(std::move(row));
    }
    return out;
}

// Keeps integers, reals and text in their own JSON type; SQL NULL and whatever else is left become
// null.
json value_json(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

namespace {

// Everything admission settled that the chain reads.
struct Admitted {
    json definition;
    QueryFilters filters;
    // The request's own prior line only. A line saved inside the definition is not kept here, so
    // build_chain does not compile it a second time.
    json outer_line;
    // Empty means no round condition; 0 is a real round.
    std::optional<int64_t> round;
    // Defaults that add no test to the SQL. prepare replaces them with values from closed lists,
    // and build_chain compares against the same words, so a new choice needs both places.
    std::string decision = "all", facing = "any", opponent = "any", opponent_basis = "aggressor";
    std::string population = "opportunities";
    json constraints = json::array();
    // Null means no holding group, and likewise no matrix cell in the next field.
    json holding_group;
    json matrix_selection;
    json numeric;
    // A null expression means no predicate. A null inspection means that matching rows are kept;
    // otherwise it names the witness state to keep.
    holding_predicate_context::Outer root_holding{nullptr, nullptr};
    bool ready = false, composition = false, causal_composition = false, stack_depth = false;
    std::optional<profile_research::Root> profile;
};

// The SQL text and its values grow together: the n-th placeholder in `sql` takes the n-th entry of
// `args`. Each stage below has to keep that pairing.
struct Chain {
    std::string sql;
    std::vector<core::SqlValue> args;
    // Values of the intersection tests, held apart while their text is still being assembled, then
    // copied to the end of args. prepare also publishes them in the view's members.
    std::vector<core::SqlValue> intersection_args;
    AnchorPolicy policy;
    json opportunity_context;
};

// Takes over two keys and reads no others. participated_only needs a true boolean; the number 1 or
// the text "true" leaves it off.
scope_compiler::ScopeOptions scope_options(const json& options) {
    scope_compiler::ScopeOptions out;
    if (options.is_object()) {
        out.hand_ids = member(options, "hand_ids");
        out.participated_only = member(options, "participated_only") == true;
    }
    return out;
}

// Returns the decision test as SQL and pushes at most one value, the round. Round 1 with decision
// "draw" gives `COALESCE(d.phase,d.betting_round)=? AND d.kind='draw'`. Decision "draw" with
// facing "unopened" contradicts itself and selects no rows.
std::string round_clause(const Admitted& a, std::vector<core::SqlValue>& args) {
    std::vector<std::string> clauses;
    if (a.round) {
        clauses.push_back("COALESCE(d.phase,d.betting_round)=?");
        args.emplace_back(*a.round);
    }
    if (a.decision == "draw") clauses.push_back("d.kind='draw'");
    if (a.decision == "betting") clauses.push_back("d.kind<>'draw'");
    if (a.facing == "facing") clauses.push_back("d.facing_bet>0");
    if (a.facing == "unopened") clauses.push_back("d.kind<>'draw' AND d.facing_bet=0");
    if (clauses.empty()) return "1=1";
    std::string out;
    for (const auto& clause : clauses) out += (out.empty() ? "" : " AND ") + clause;
    return out;
}

// Joins the stages in reading order: scope and evaluation, anchors, research_base, prior line,
// opening proof, intersections and numeric tests, holding witness, and last `research`. A raw
// context skips the request's own conditions; a prior preview skips the prior line.
Chain build_chain(StatResearch& research, const Admitted& a, const PrepareOptions& options) {
    Chain chain;
    const json& definition = a.definition;
    const bool raw = options.raw_context;
    const bool ordinary = !raw && !options.preview_prior;
    const bool participant = member(definition, "source") != "decision";

    // Fields and scope.
    std::set<std::string> referenced = scope_compiler::referenced_fields(member(definition, "opportunity"));
    // A column may be used by the opportunity test, the hit test or both; the set joins them so
    // that the projection covers the two expressions.
    referenced.merge(scope_compiler::referenced_fields(member(definition, "hit")));
    scope_compiler::ScopeOptions scope = scope_options(options.scope_options);
    if (participant) {
        // Derived columns are asked for only when an expression names them, since each one is a
        // subquery over the decisions.
        for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns)
            if (referenced.contains(field)) scope.derived.insert(field);
    }
    scope.projection = scope_compiler::report_projection(participant ? "participant" : "decision", referenced);
    scope.reviewed_ownership = options.reviewed_ownership;
    scope.identities = options.identities;
    scope.hand_id = false;

    // Certified capability and opening anchors.
    const auto capability = decision_context::authoring(definition);
    const bool supported = capability && member(*capability, "supported") == true;
    chain.opportunity_context = core_opening_anchors::metadata(definition);
    const auto legacy_base = legacy_opening_anchors::base_id(definition);
    const auto core_base = core_opening_anchors::base_id(definition);
    const bool opening = !chain.opportunity_context.is_null();
    // Opening anchors rely on stored facts, so the storage is checked before any SQL that reads
    // them is built.
    if (opening) core_opening_anchors::assert_storage(research.db());

    // Evaluation.
    json evaluated_definition = definition;
    // Works on a copy. Dropping the saved context keeps its conditions from narrowing `evaluated`,
    // while the anchor policy below still comes from the definition as it was given.
    if (raw) {
        evaluated_definition.erase("decision_context");
    } else if (options.preview_prior) {
        evaluated_definition = decision_context::preview_definition(definition);
    }
    chain.policy = anchor(definition);
    if (a.profile) {
        // The profile root brings its own scope, evaluation and anchors.
        chain.sql = a.profile->sql;
        chain.args = a.profile->args;
    } else {
        scope_compiler::CompiledScope compiled = statistic_evaluation::scope(research.engine(), a.filters, scope);
        const scope_compiler::CompiledScope evaluation =
            statistic_evaluation::evaluation_ctes(evaluated_definition, supported, false, &research.db());
        // Scope text comes first and evaluation text second, and the two value lists are joined in
        // the same order below.
        chain.sql = compiled.sql + evaluation.sql;
        chain.args = std::move(compiled.values);
        append(chain.args, evaluation.values);
    }

    // Anchors: every case reads the opportunity units only.
    const json& context = member(evaluated_definition, "decision_context");
    // Writes the anchors CTE for cases where one expression on the evaluated row gives the event
    // index. stat_hit travels along because the hits and misses populations are split on it at the
    // very end.
    const auto anchors_at = [&](const std::string& index) {
        chain.sql += ",anchors AS (SELECT e.hand_row_id,e.player," + index +
                     " AS event_index,e.hit AS stat_hit FROM evaluated e WHERE e.opportunity=1)";
    };
    if (a.profile) {
        // `anchors` is the root's: every selected row, anchored or not.
    } else if (chain.policy.per_decision) {
        anchors_at("e.event_index");
    } else if (opening) {
        // An opening context must have a legacy or a core base; core_base is dereferenced without
        // a test when there is no legacy one.
        anchors_at(legacy_base ? legacy_opening_anchors::index_sql(*legacy_base, "e")
                               : core_opening_anchors::index_sql(*core_base, "e"));
    } else if (raw && supported) {
        // With the decision context erased above, the evaluation was not given an anchor, so the
        // index is computed here from a copy of the definition.
        json anchored = definition;
        // When the definition saved no anchor, the certified one is put in its place with an empty
        // constraint list, so that no saved condition enters through the substitute.
        if (member(member(definition, "decision_context"), "anchor").is_null()) {
            anchored["decision_context"] = {{"schema_version", 2},
                                            {"anchor", (*capability)["anchor"]},
                                            {"constraints", json::array()},
                                            {"selection", {{"decision", "betting"}}}};
        }
        anchors_at(decision_context_sql::anchor_index(anchored, "e"));
    } else if (!member(context, "anchor").is_null()) {
        // The saved anchor was part of the evaluation, so the index is read from the evaluated row
        // instead of being worked out again.
        anchors_at("e._context_event_index");
    } else {
        // Ranks the decisions that satisfy the policy within each player-hand; event_index breaks
        // ties, so the earliest wins. It is an inner join: an opportunity without a matching
        // decision gets no row here.
        chain.sql += ",candidates AS (SELECT e.hand_row_id,e.player,e.hit AS stat_hit,d.event_index,ROW_NUMBER() OVER "
                     "(PARTITION BY e.hand_row_id,e.player ORDER BY " +
                     chain.policy.priority +
                     ",d.event_index) AS anchor_order FROM evaluated e JOIN decision_facts d ON "
                     "d.hand_row_id=e.hand_row_id AND d.player=e.player AND (" +
                     chain.policy.candidate + ") WHERE e.opportunity=1)";
        chain.sql += ",anchors AS (SELECT hand_row_id,player,event_index,stat_hit FROM candidates";
        // Only a player-hand unit is cut down to the first ranked row. The decisions-inside unit
        // keeps them all, and its counts are therefore decisions and not hands.
        if (chain.policy.unit == PLAYER_HAND_ANCHORS) chain.sql += " WHERE anchor_order=1";
        chain.sql += ")";
    }

    // research_base.
    const std::string where = raw ? "1=1" : round_clause(a, chain.args);
    // The round value has just been bound, and its text enters through stage.where below. Nothing
    // may be added to the arguments between the two.
    event_context::Options stage;
    // A legacy base takes precedence over the core metadata, matching the choice made for the
    // anchors.
    if (legacy_base) {
        stage.legacy_opening = *legacy_base;
    } else if (opening) {
        stage.core_opening = chain.opportunity_context;
    }
    // A profile root keeps anchors whose decision fact is missing, as
    // unavailable, rather than dropping counted opportunities.
    stage.retain_unresolved = (raw && participant && supported) || a.profile.has_value();
    stage.stack_depth = a.stack_depth;
    stage.composition = a.composition;
    stage.causal_composition = a.causal_composition;
    stage.opponent_basis =
        a.opponent_basis == "live" ? event_context::OpponentBasis::live : event_context::OpponentBasis::aggressor;
    stage.where = where;
    // A card condition reads only a well-formed snapshot of its own decision.
    stage.strict_context = !a.root_holding.expression.is_null() ||
                           !member(member(definition, "decision_context"), "holding_predicate").is_null();
    // Each decision's opponent evidence and later reveal are read by one
    // native pass per column rather than by SQLite's JSON functions.
    decision_context_sql::register_context_functions(research.db());
    stage.native_context = true;
    stage.participant_reads = participant_cashflow_reads::ready(research.db());
    // Its text carries the placeholder from round_clause, so it must be appended before the prior
    // line binds its own values.
    chain.sql += event_context::event_context_sql(a.ready, stage);

    // The request's own prior line.
    std::string current = "research_base";
    if (ordinary && !a.outer_line.is_null()) {
        // compile pushes its values at once, so the text it returns has to be the next piece with
        // placeholders. "sample_event" and "h" are the aliases that the joins below must supply.
        const std::string state = prior_lines::compile(a.outer_line, chain.args, "sample_event", "h");
        chain.sql += ",line_inputs AS (SELECT research_base.*," + state +
                     " AS line_state FROM research_base JOIN decision_facts sample_event ON "
                     "sample_event.hand_row_id=research_base.hand_row_id AND "
                     "sample_event.player=research_base.player AND "
                     "sample_event.event_index=research_base.event_index JOIN hands h ON "
                     "h.id=research_base.hand_row_id)";
        // Only state 1 passes; a row with any other state, or with NULL, leaves the population.
        chain.sql += ",line_population AS (SELECT * FROM line_inputs WHERE line_state=1)";
        current = "line_population";
    }
    // Rows whose opening proof is not known are dropped from the count; a raw context keeps them
    // so they can be looked at.
    if (opening && !raw) {
        chain.sql += ",certified_opening_population AS (SELECT * FROM " + current +
                     " WHERE _opening_proof_state='known')";
        current = "certified_opening_population";
    }

    // Intersections and numeric literals.
    std::vector<std::string> tests;
    // A test and its value are added in the same order here, and the values wait in this list
    // until the finished text is in the chain.
    std::vector<core::SqlValue>& bound = chain.intersection_args;
    if (!raw) {
        if (a.opponent != "any") {
            tests.push_back("opponent_class=?");
            bound.emplace_back(a.opponent);
        }
        // Has no placeholder. It is added with a composition bucket so that a row counts only if
        // its state is known, not merely because the bucket text is equal.
        const std::string known_state =
            "(" + holding_composition::state_sql("context", "family", "variant", "ruleset_id") + ")='known'";
        for (const auto& item : a.constraints) {
            const std::string dimension = item["dimension"].get<std::string>();
            if (dimension == CAUSAL_COMPOSITION_DIMENSION) tests.push_back(known_state);
            // The dimension name is spliced in as a column, which rests on constraints() having
            // admitted only recognised names; the bucket is bound. Opponent "hero" plus one
            // condition gives `opponent_class=? AND <dimension>=?` with "hero" first and the
            // bucket second.
            tests.push_back(dimension + "=?");
            bound.emplace_back(item["bucket"].get<std::string>());
        }
        if (!a.holding_group.is_null()) {
            tests.push_back(holding_groups::scope_sql(a.holding_group, "family", "variant", "ruleset_id"));
            tests.push_back(holding_groups::known_sql(a.holding_group, "context", "family", "variant", "ruleset_id"));
            // Of the three group tests only this one receives the value list. A value pushed here
            // must therefore follow those of the opponent and the intersections.
            tests.push_back(holding_groups::match_sql(a.holding_group, bound, "holding_composition_v1"));
        }
    }
    std::string passing;
    for (const auto& test : tests) passing += (passing.empty() ? "" : " AND ") + test;
    // Without conditions the WHERE still needs an expression, so a test that holds for all rows
    // stands in.
    if (passing.empty()) passing = "1=1";
    if (!raw && !a.numeric.empty()) {
        // The intersection tests move into a CTE of their own, written before the numeric
        // literals, which matches the order of the bound values.
        chain.sql += ",pre_numeric_context AS (SELECT * FROM " + current + " WHERE " + passing + ")";
        // The literals read the root's decision row, and its stack-depth row
        // for stack fields.
        const bool depth = stack_depth_projection::uses(a.numeric);
        const std::string match =
            numeric_sizing::numeric_match_sql(a.numeric, bound, "d", depth ? std::optional<std::string_view>("depth")
                                                                           : std::nullopt);
        chain.sql += ",context_population AS (SELECT pre_numeric_context.* FROM pre_numeric_context JOIN "
                     "decision_facts d ON d.hand_row_id=pre_numeric_context.hand_row_id AND "
                     "d.player=pre_numeric_context.player AND d.event_index=pre_numeric_context.event_index";
        // The hand row and the stack-depth joins are added only when a literal uses a stack field.
        if (depth) {
            chain.sql += " JOIN hands h ON h.id=pre_numeric_context.hand_row_id " + stack_depth_projection::joins("h", "d");
        }
        chain.sql += " WHERE " + match + ")";
    } else {
        chain.sql += ",context_population AS (SELECT * FROM " + current + " WHERE " + passing + ")";
    }
    // Comes after the text of both branches and before the holding witness, which binds its own
    // values straight into chain.args.
    append(chain.args, bound);

    // The request's own root holding predicate keeps one witness partition;
    // a saved one already narrowed `evaluated`.
    if (!raw && !a.root_holding.expression.is_null()) {
        // Renames the population built so far, so that the narrowed one can take the name
        // context_population. `research` can then read the same name with or without a predicate.
        chain.sql = sql_rewrite::replace_marker(chain.sql, ",context_population AS (", ",pre_holding_context AS (", 1,
                                                "Root holding source-query contract changed");
        // Computed once per root: LIMIT -1 keeps SQLite from flattening the
        // witness into its readers.
        chain.sql += ",root_holding_inputs AS " + std::string(core::materialized_hint()) +
                     "(SELECT pre_holding_context.*," +
                     holding_predicate_context::witness_sql(
                         a.root_holding.expression, chain.args,
                         holding_predicate_context::research_row_columns("pre_holding_context")) +
                     " AS _root_holding_witness FROM pre_holding_context" +
                     holding_predicate_context::research_row_joins("pre_holding_context") + " LIMIT -1)";
        chain.sql += ",context_population AS (SELECT * FROM root_holding_inputs WHERE "
                     "json_extract(_root_holding_witness,'$.state')=?)";
        // The third part of this stage's order: intersection values, witness values, then this
        // state. An inspection such as "nonmatch" keeps the rows that a normal request would drop.
        chain.args.emplace_back(a.root_holding.inspection.is_null() ? std::string("match")
                                                                    : a.root_holding.inspection.get<std::string>());
    }

    // research.
    std::string chosen = "1=1";
    // A NULL stat_hit fails both tests, so such a row appears under "opportunities" alone.
    if (a.population == "hits") chosen = "stat_hit=1";
    if (a.population == "misses") chosen = "stat_hit=0";
    if (!raw && !a.matrix_selection.is_null()) {
        holding_groups::RowColumns columns;
        columns.composition = "holding_composition_v1";
        columns.state = holding_composition::state_sql("context", "family", "variant", "ruleset_id");
        columns.holding = "holding";
        columns.available = "context_known=1";
        columns.projection_state = "projection_state";
        // The cell test is bound last because `research` is the last text. It narrows only this
        // final CTE, so readers of context_population still see the whole matrix.
        chosen += " AND " + holding_groups::cell_sql(a.matrix_selection, chain.args, "action", columns);
    }
    chain.sql += ",research AS (SELECT * FROM context_population WHERE " + chosen + ")";
    return chain;
}

// Picks out the filter keys so that QueryFilters::parse does not meet the control keys of a
// Research request.
json filter_values(const json& params) {
    json out = json::object();
    for (const auto& [key, value] : params.items())
        if (query_filters::is_filter_key(key)) out[key] = value;
    return out;
}

bool accepted_key(const std::string& key) {
    return query_filters::is_filter_key(key) || std::find(CONTROLS.begin(), CONTROLS.end(), key) != CONTROLS.end();
}

}  // namespace

// Admits a request and returns the view. The order of the steps decides which refusal a request
// with several faults gets, and later steps read what earlier ones settled, so a step should not
// be moved without checking both. SQL is built only after the parameter checks through step 29.
ResearchView StatResearch::prepare(const json& params, const PrepareOptions& options) {
    run_check();  // 1
    if (!params.is_object()) throw AnalyticsError("Research parameters must be an object");  // 2
    std::vector<std::string> unknown;  // 3
    // Collects all unknown names before refusing, so one message lists them together, in sorted
    // order.
    for (const auto& [key, value] : params.items())
        if (!accepted_key(key)) unknown.push_back(key);
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        std::string joined;
        for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
        throw AnalyticsError("Unknown research parameters: " + joined);
    }
    const int64_t version = statistic_errors::integer(member(params, "version"), "version", 1, 2147483647);  // 4
    const json& statistic_id = member(params, "statistic_id");  // 5
    if (!statistic_id.is_string()) throw AnalyticsError("An explicit statistic identity is required");
    Admitted a;  // 6
    // A supplied definition replaces the catalogue lookup, but the version and the statistic id
    // must still be valid.
    a.definition = options.definition.is_null() ? analytics_.definition(statistic_id, version) : options.definition;
    a.profile = admit_profile_root(*db_, analytics_, params, options, a.definition);  // 7
    if (statistic_expressions::is_expression(a.definition)) {  // 8
        throw AnalyticsError("Expressions have separate component research; choose an exact component");
    }
    a.outer_line = prior_lines::normalize(member(params, "prior_line"), true);  // 9
    const json embedded = opponent_group_consumers::line(a.definition);
    // A request line and a saved line cannot be combined. After this test at most one of them
    // exists, and `active` is whichever it is.
    if (!a.outer_line.is_null() && !embedded.is_null()) throw AnalyticsError(prior_lines::COMBINED_REFUSED);
    const json active = a.outer_line.is_null() ? embedded : a.outer_line;
    const json selection = admit_connected_analysis(params);  // 10
    json causal_generation = nullptr;  // 11
    if (!active.is_null() && opponent_group_consumers::causal(active)) {
        // The current proof generation is recorded even if the client did not send one; if it did,
        // the two must be equal, or the answer would rest on a different proof from the one the
        // client saw.
        causal_generation = opponent_group_consumers::prior_lines().causal_wager_generation(*db_);
        const json& expected = member(params, "expected_causal_wager_generation");
        if (!expected.is_null() && (!expected.is_string() || expected != causal_generation)) {
            throw AnalyticsError("Causal wager proof changed; refresh the exact question");
        }
    } else if (present(params, "expected_causal_wager_generation")) {
        // A pin without the feature it belongs to is refused instead of ignored, because the
        // client evidently expects another question.
        throw AnalyticsError("Causal wager generation requires explicit prior4");
    }
    if (!active.is_null()) {  // 12
        prior_lines::assert_storage(*db_);
        prior_lines::validate_base(a.definition, active);
    }
    a.filters = QueryFilters::parse(filter_values(params));  // 13
    if (!active.is_null()) professional_context::validate_game(active, a.filters.variant);  // 14
    {  // 15: the line's membership test needs its groups admitted for this room
        std::vector<json> extra;
        if (!a.outer_line.is_null()) extra.push_back(a.outer_line);
        const std::vector<json> deps = opponent_group_consumers::dependencies(analytics_, {a.definition}, extra);
        // An empty room filter means no particular room and is passed on as absent, not as a room
        // with an empty name.
        const std::optional<std::string> room =
            a.filters.room.empty() ? std::nullopt : std::optional<std::string>(a.filters.room);
        opponent_group_consumers::ensure(*db_, deps, room);
    }
    if (options.definition.is_null() && !active.is_null()) {  // 16
        const json& pin = member(active, "holding_classifier");
        if (!pin.is_null() && (a.filters.family != pin["family"] || a.filters.variant != pin["variant"] ||
                               a.filters.ruleset_id != pin["ruleset_id"])) {
            throw AnalyticsError("Earlier holding conditions require the exact prior-line game pin");
        }
    }

    // 17
    a.population = text_or(member(params, "population"), "opportunities", {"opportunities", "hits", "misses"},
                           "Unknown research population");
    a.decision = text_or(member(params, "decision"), "all", {"all", "betting", "draw"}, DECISION_OR_FACING);
    a.facing = text_or(member(params, "facing"), "any", {"any", "facing", "unopened"}, DECISION_OR_FACING);
    const json& round = member(params, "round");
    // An empty string counts as not given, as a cleared form field would send. Otherwise the range
    // is 0 to 3.
    if (!round.is_null() && round != "") a.round = statistic_errors::integer(round, "round", 0, 3);
    const json& only = member(params, "dimension_only");
    bool dimension_only = false;
    if (only.is_boolean()) {
        dimension_only = only.get<bool>();
    } else if (only.is_number_integer() && (only == 0 || only == 1)) {
        dimension_only = only == 1;
    } else if (one_of(only, {"0", "1", "true", "false"})) {
        dimension_only = only == "1" || only == "true";
    } else if (!only.is_null()) {
        throw AnalyticsError("dimension_only must be a boolean or 0/1 flag");
    }
    const json& dimension_value = member(params, "dimension");
    const std::string dimension = dimension_value.is_null() ? "holding" : dimension_value.is_string() ? dimension_value.get<std::string>() : "";
    if (!event_context::is_dimension(dimension)) throw AnalyticsError("Unknown research dimension");
    const json& bucket = member(params, "bucket");
    // Null means no bucket, but an empty string is refused, unlike an empty round.
    if (!bucket.is_null() && !bounded_text(bucket, MAX_BUCKET)) {
        throw AnalyticsError("Research bucket must be a bounded string");
    }
    a.constraints = constraints(member(params, "constraints"));  // 18

    // 19 to 21: the causal composition pin (a saved one cannot exist while
    // the statistics engine refuses decision-context statistics).
    const bool causal_intersection =
        std::any_of(a.constraints.begin(), a.constraints.end(),
                    [](const json& item) { return item["dimension"] == CAUSAL_COMPOSITION_DIMENSION; });
    // Works as an exclusive or: a composition condition without a pin and a pin without a
    // condition both fail.
    if (causal_intersection != present(params, "holding_classifier")) {
        throw AnalyticsError("A causal holding condition requires its exact classifier pin, without an orphan pin");
    }
    json classifier = nullptr;
    if (causal_intersection) {
        classifier = as_analytics([&] { return holding_composition::normalize_pin(params["holding_classifier"]); });
        // The pin must name the same family, variant and ruleset as the filters; otherwise hands
        // of one game would be sorted by the classifier of another.
        if (classifier["family"] != a.filters.family || classifier["variant"] != a.filters.variant ||
            classifier["ruleset_id"] != a.filters.ruleset_id) {
            throw AnalyticsError("The holding classifier must equal the exact pure-draw Research game");
        }
        if (!families_exactly_draw(a.definition)) {
            throw AnalyticsError("Holding composition conditions require one pure-draw definition");
        }
        for (const auto& item : a.constraints) {
            // The second bucket test, now against the pinned game: a composition that is known in
            // general may not belong to this one.
            if (item["dimension"] == CAUSAL_COMPOSITION_DIMENSION &&
                !holding_composition::known_bucket(item["bucket"], classifier)) {
                throw AnalyticsError("Choose a canonical known holding composition for the pinned game");
            }
        }
    }
    // 22
    const auto group = as_analytics([&] {
        return holding_groups::request_group(member(params, "holding_group"), a.filters.family, a.filters.variant,
                                             a.filters.ruleset_id, present(params, "holding_group"));
    });
    if (group) {
        if (!families_exactly_draw(a.definition)) throw AnalyticsError("Holding groups require one pure-draw definition");
        // A singleton condition and a group would each define the holding, so a request may carry
        // one of them.
        if (!classifier.is_null()) {
            throw AnalyticsError("A holding group cannot replace or combine with a singleton holding condition");
        }
        a.holding_group = *group;
    }
    a.root_holding = holding_predicate_context::prepare(params, a.definition, a.filters.family, a.filters.variant,
                                                        a.filters.ruleset_id);  // 23
    if (!a.root_holding.expression.is_null() ||
        !member(member(a.definition, "decision_context"), "holding_predicate").is_null()) {
        // The witness SQL calls a function that SQLite must know when the statement is prepared. A
        // predicate saved in the definition needs it as much as one from the request.
        holding_predicate_context::register_function(*db_);
    }
    // 24: only earlier-holding prior lines carry a pin; none is executable.
    if (present(params, "matrix_selection")) {  // 25
        // A cell refers to a matrix the client has already seen, so its generation has to be
        // named; step 29 then compares it.
        if (!present(params, "expected_generation")) {
            throw AnalyticsError("Exact matrix cells require the current projection generation");
        }
        a.matrix_selection = as_analytics([&] {
            json cell = holding_groups::normalize_cell_selection(params["matrix_selection"], true);
            // Normalising the cell does not take the game, so the axis is checked separately
            // against the filters' family, variant and ruleset.
            holding_groups::request_axis(cell["axis"], a.filters.family, a.filters.variant, a.filters.ruleset_id);
            return cell;
        });
        const json& unit = member(a.definition, "unit");
        const auto capability = decision_context::authoring(a.definition);
        // A cell needs one definite decision per opportunity. That holds for decision statistics
        // and for a supported certified anchor, but not for the id-based or general policies.
        const bool certified = member(a.definition, "source") == "decision" ||
                               (capability && member(*capability, "supported") == true);
        if (!families_exactly_draw(a.definition) || !(unit.is_null() || unit == "percent") || !certified) {
            throw AnalyticsError(
                "Matrix cells require an ordinary pure-draw percentage with a certified opportunity anchor");
        }
    }
    // 26
    a.causal_composition = !classifier.is_null() || !a.holding_group.is_null() || !a.matrix_selection.is_null();
    // The causal kind implies the ordinary one, so the registration below covers both.
    a.composition = a.causal_composition || holding_composition::uses(params);
    if (a.composition) holding_composition::register_functions(*db_);
    // 27
    a.numeric = as_analytics([&] { return numeric_sizing::normalize_numeric_constraints(member(params, "numeric_constraints"), true); });
    if (!a.numeric.empty()) numeric_sizing::assert_numeric_storage(*db_);
    // Has to follow the normalising above, since it is decided by the fields the numeric literals
    // use.
    a.stack_depth = stack_depth_projection::uses(a.numeric);
    // 28
    a.opponent = text_or(member(params, "opponent"), "any", {"any", "hero", "other", "unknown"}, OPPONENT_CONTEXT);
    a.opponent_basis = text_or(member(params, "opponent_basis"), "aggressor", {"aggressor", "live"}, OPPONENT_CONTEXT);
    const int64_t group_offset = member(params, "group_offset").is_null()
                                     ? 0
                                     : statistic_errors::integer(params["group_offset"], "group_offset", 0, 100000000);
    // An absent limit takes MAX_GROUPS; a limit of 0 is refused, not read as unlimited.
    const int64_t group_limit = member(params, "group_limit").is_null()
                                    ? MAX_GROUPS
                                    : statistic_errors::integer(params["group_limit"], "group_limit", 1, 100);
    const json& search = member(params, "group_search");
    // An empty search is allowed and means the same as none; the limit counts characters.
    if (!search.is_null() && !(search.is_string() && characters(search.get<std::string>()) <= MAX_GROUP_SEARCH)) {
        throw AnalyticsError("Group search must be a short literal string");
    }
    // 29
    a.ready = stat_research_projection::schema_ready(*db_);
    // Without the projection schema the generation is the word "missing". A client that pinned
    // "missing" still passes, and is refused once the projection exists.
    const std::string generation = a.ready ? stat_research_projection::generation(*db_) : "missing";
    if (present(params, "expected_generation") && pin_text(params["expected_generation"]) != generation) {
        throw AnalyticsError("Research projection changed; refresh the detail before reviewing samples");
    }
    // 30
    Chain chain = build_chain(*this, a, options);
    // 31
    ResearchView view;
    // The SQL and its values are moved out together; from here on the chain is read only for its
    // policy, its opening context and its intersection values.
    view.sql = std::move(chain.sql);
    view.args = std::move(chain.args);
    json& m = view.members;
    m["definition"] = a.definition;
    m["filters"] = a.filters.to_json();
    m["generation"] = generation;
    m["ready"] = a.ready;
    m["basis"] = chain.policy.basis;
    m["unit"] = chain.policy.unit;
    m["dimension"] = dimension;
    m["dimension_only"] = dimension_only;
    m["bucket"] = bucket;
    m["population"] = a.population;
    m["opponent"] = a.opponent;
    m["opponent_basis"] = a.opponent_basis;
    m["group_offset"] = group_offset;
    m["group_limit"] = group_limit;
    m["group_search"] = search.is_null() ? json("") : search;
    m["constraints"] = a.constraints;
    m["numeric_constraints"] = a.numeric;
    m["composition"] = a.composition;
    m["causal_composition"] = a.causal_composition;
    m["holding_classifier"] = classifier;
    m["holding_group"] = a.holding_group;
    m["matrix_selection"] = a.matrix_selection;
    m["holding_predicate"] = a.root_holding.expression;
    m["holding_predicate_inspection"] = a.root_holding.inspection;
    m["causal_wager_generation"] = causal_generation;
    m["stack_depth"] = a.stack_depth;
    m["prior_line"] = active;
    m["outer_prior_line"] = a.outer_line;
    // With a profile root its frozen members are recorded, not the option, which may have been
    // null.
    m["identities"] = a.profile ? a.profile->members : options.identities;
    if (a.profile) m["profile_selection"] = a.profile->pin;
    m["reviewed_ownership"] = options.reviewed_ownership;
    // A JSON copy for readers of the members. The values are also in view.args, so they must not
    // be bound a second time.
    json intersection_args = json::array();
    for (const auto& value : chain.intersection_args) intersection_args.push_back(value_json(value));
    m["intersection_args"] = std::move(intersection_args);
    // The request is kept as received. admit_stage_conditions and earlier_holding_expression read
    // it from here, so it has to be set before the stage conditions run.
    m["params"] = params;
    m["scope_options"] = options.scope_options.is_null() ? json::object() : options.scope_options;
    m["opportunity_context"] = chain.opportunity_context;
    if (!selection.is_null()) {
        spot_analysis::require_supported(m);  // the view's members are all set now
        m["_analysis_outcome_ready"] = outcome_flags::schema_ready(*db_);
    }
    admit_stage_conditions(*db_, m, selection);  // 32, 33
    m["_root_depth_receipt"] = root_depth_context::prepare(*db_, member(m, "definition"), params);
    return view;
}

// Returns an SQL expression, not a statement, for previewing holdings at one earlier step. The
// caller's query has to supply the aliases sample_event and h, and must place the text where the
// values pushed into `args` belong.
std::string earlier_holding_expression(core::Connection& db, const ResearchView& view, int64_t step,
                                       const json& pin, std::vector<core::SqlValue>& args) {
    const json& m = view.members;
    // prepare accepts a causal line without the client's pin, but a preview does not.
    if (!member(m, "causal_wager_generation").is_null() &&
        !present(member(m, "params"), "expected_causal_wager_generation")) {
        throw AnalyticsError("Prior4 previews require the current causal wager generation");
    }
    const json& line = member(m, "prior_line");
    const json& steps = member(line, "steps");
    // Steps count from 0, so a line with three steps accepts 0 to 2. Without a prior line `steps`
    // is no array and the same refusal follows.
    if (!steps.is_array() || step < 0 || static_cast<std::size_t>(step) >= steps.size()) {
        throw AnalyticsError("Choose a step in the admitted prior line");
    }
    const json& filters = member(m, "filters");
    for (const char* key : {"family", "variant", "ruleset_id"}) {
        if (member(filters, key) != member(pin, key)) {
            throw AnalyticsError("Earlier choices require the exact pure-draw classifier game");
        }
    }
    if (member(line, "family") != "draw") throw AnalyticsError("Earlier choices require the exact pure-draw classifier game");
    const json& own = member(line, "holding_classifier");
    // A line without a classifier accepts the given pin; one that has its own must match it
    // exactly.
    if (!own.is_null() && own != pin) throw AnalyticsError("The preview classifier differs from the admitted prior line");
    prior_lines::assert_storage(db);
    return prior_lines::preview_json_sql(line, args, step, pin, "sample_event", "h");
}

// Counts how the predicate split its input. It reads root_holding_inputs, the stage before the
// state test, so nonmatching and undecided rows are included; the chosen population applies, a
// matrix cell does not.
json root_holding_coverage(StatResearch& research, const ResearchView& view) {
    const json& m = view.members;
    // Without a predicate the chain has no root_holding_inputs, so the SELECT below would have no
    // table to read.
    if (member(m, "holding_predicate").is_null()) return nullptr;
    const json& population = member(m, "population");
    std::string chosen = "1=1";
    if (population == "hits") chosen = "stat_hit=1";
    if (population == "misses") chosen = "stat_hit=0";
    // The added SELECT has no placeholder, so view.args fits unchanged.
    const std::string sql = view.sql +
                            " SELECT json_extract(_root_holding_witness,'$.state') AS state,COUNT(*) AS n FROM "
                            "root_holding_inputs WHERE " +
                            chosen + " GROUP BY 1";
    // Starting at zero makes a state without rows appear as 0, since GROUP BY returns no row for
    // it.
    std::map<std::string, int64_t> counts = {{"match", 0}, {"nonmatch", 0}, {"indeterminate", 0}, {"unavailable", 0}};
    int64_t input = 0;
    for (const auto& row : research.rows(sql, view.args)) {
        const auto* state = std::get_if<std::string>(&row.at("state"));
        const auto found = state ? counts.find(*state) : counts.end();
        // NULL or an unlisted state stops the report, because dropping it would leave the parts
        // adding up to less than the population.
        if (found == counts.end()) throw AnalyticsError("The root holding partition changed");
        found->second = std::get<int64_t>(row.at("n"));
        // The total is the sum of the parts: 5 matching, 3 nonmatching and 2 unavailable give 10
        // input decisions, with indeterminate at 0.
        input += found->second;
    }
    return {{"schema_version", 1},
            {"unit", "decisions"},
            {"input_decisions", input},
            {"matching_decisions", counts["match"]},
            {"nonmatching_decisions", counts["nonmatch"]},
            {"indeterminate_decisions", counts["indeterminate"]},
            {"unavailable_decisions", counts["unavailable"]}};
}

// Adds the conditions of a connected selection to the members and then runs the three stage
// admissions. The members must already hold the request under "params", because the function takes
// it from there and not as an argument.
void admit_stage_conditions(core::Connection& db, json& members, const json& selection) {
    const json& params = member(members, "params");
    if (selection.is_null()) {
        if (present(params, "size_range_inspection")) {
            throw AnalyticsError("Range inspection requires its exact connected selection");
        }
    } else {
        members["analysis_selection"] = selection;
        if (present(params, "size_range_inspection")) {
            // The inspection is normalised against the selection, so it has no meaning without
            // one; the branch above refuses it in that case.
            members["size_range_inspection"] =
                analysis_size_ranges::normalize_inspection(params["size_range_inspection"], selection);
        }
        members["_analysis_choice_ready"] = line_prefix_projection::schema_ready(db);
    }
    // These run with or without a selection, and after the keys above are set, so that they find
    // them in the members.
    decision_sizing::prepare_request(db, members);
    analysis_holding_conditions::prepare_request(db, members);
    analysis_depth_conditions::prepare_request(db, members);
}

}  // namespace qm::stat_research
