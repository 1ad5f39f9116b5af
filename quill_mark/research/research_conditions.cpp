/*
 * Builds one SQL statement that sorts the anchors of a research view into known, pending and
 * unavailable under its conditions, then turns the counts into coverage packets. `build` takes the
 * raw chain, has `Components` turn each saved or requested condition into SQL truths, and appends
 * stages that roll anchors up into hands and totals. `count` runs the statement, and `packet` adds
 * the statistic's base coverage and the explanatory text. The order of the component calls
 * matters, because it fixes both the numbering of the truth columns and the order of the bound
 * values. Engine-level entry points prepare a raw view first and are reached through the object
 * that `install` registers.
 */
#include "quill_mark/research/research_conditions.hpp"

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/prior_lines/prior_line_coverage.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"

namespace qm::research_conditions {

namespace {

using core::AnalyticsError;
using core::member;
using core::SqlValue;
using stat_research::ResearchView;
using stat_research::StatResearch;

// Stages are found by their literal text, so the chain's builder must keep this spelling,
// including the leading comma and the spacing.
constexpr const char* RESEARCH_BASE_HEAD = ",research_base AS (";
// The raw chain's stage after `research_base`.
constexpr const char* RAW_NEXT_HEAD = ",context_population AS (";
// Passed to the marker replacements as the message for a chain that no longer has the expected
// stage.
constexpr const char* SOURCE_CONTRACT = "Opening coverage source-query contract changed";

// Joined when a participant statistic lacks a supported anchor, where `packet` also forces the
// known counts to zero. Like the sentences below, it starts with a space because it is appended to
// `BASIS`.
constexpr const char* NO_ANCHOR_SENTENCE =
    " This participant statistic has no certified unbiased anchor; conditional rates are unavailable.";
constexpr const char* LITERAL_SENTENCE =
    " Literal numeric inputs are checked before range membership; nonapplicable actions are known nonmatches. "
    "Opening-bet size describes the recorded own action, not pre-action knowledge.";
constexpr const char* COMPOSITION_SENTENCE =
    " Holding composition uses the pinned classifier and exact pure-draw rules. Unknown, partial and "
    "pending-replacement cards at the original event are unavailable, never misses or later-reveal substitutes; "
    "off-game opportunities are known nonmatches.";
constexpr const char* HOLDING_SENTENCE =
    " Exact holding predicates use only admitted before-event cards. A partial or pending holding contributes only "
    "when its truth is proved; unresolved card conditions remain unavailable, while queued projection work is "
    "calculating. Later reveals cannot resolve an earlier condition.";
constexpr const char* DEPTH_SENTENCE =
    " Immutable depth uses the original subject opportunity clock and a same-clock live or certified-position "
    "opponent. Inapplicable selectors are known nonmatches; missing or calculating evidence never becomes a miss.";
// Appended after the other sentences, and only when the prior line carries its own holding
// classifier.
constexpr const char* LINE_PIN_SENTENCE =
    " Earlier holding selectors use complete known cards before each exact earlier actor/event, never a later "
    "reveal; pending replacements are unavailable and queued projection work is calculating.";

// A prefix: the expression's index follows it, so the second distinct expression is read from
// `_conditional_holding_1`.
constexpr const char* HOLDING_COLUMN = "_conditional_holding_";
// Has no index, because the saved depth conditions are evaluated together into a single witness.
constexpr const char* DEPTH_COLUMN = "_conditional_depth_witness";

// Null and an empty array mean no condition. An empty object or empty string still counts as
// present.
bool present(const json& value) { return !value.is_null() && !(value.is_array() && value.empty()); }

// One condition over the anchor row `d`: SQL truths known, match, unavailable.
struct Component {
    // An anchor that is neither known nor unavailable is pending, so pending needs no truth of its
    // own. `match` is read only together with `known`, so its value on an unknown anchor has no
    // effect.
    std::string known, match, unavailable;
};

// What the packet's sentences and additions depend on.
struct Features {
    // True for any definition source other than "decision", including a missing one.
    bool participant = false;
    // Requires both that an authoring capability exists and that it says `supported` is true.
    bool supported = false;
    bool literals = false;
    bool composition = false;
    bool line = false;
    bool line_pin = false;
    bool holding = false;
    bool depth = false;
    // Merged into the packet as it stands, so its keys appear beside the counts.
    json depth_receipt;  // the root-depth receipt with saved depth conditions
};

// `args` must follow the order of the placeholders in `sql`: the raw chain's values, the depth
// conditions, the holding witnesses, the components, then the prior line.
struct Plan {
    std::string sql;
    std::vector<SqlValue> args;
    Features features;
};

// A SQL NULL falls to the ELSE branch and becomes 0. A comparison with missing data is therefore
// never taken as known, matched or unavailable.
std::string flag(const std::string& truth) { return "CASE WHEN " + truth + " THEN 1 ELSE 0 END"; }

// The parentheses let callers put `NOT` before the result or join it with `OR` without changing
// its meaning.
std::string both(const std::string& a, const std::string& b) { return "(" + a + " AND " + b + ")"; }

// The saved record's expressions read the research row as `r`; here the
// anchor row `d` carries its context.
std::string over_anchor(const std::string& sql) {
    // Only the qualifier `r` is replaced, so `r.facing_bet` would become `d.facing_bet`.
    return sql_rewrite::rewrite(sql, {{sql_rewrite::Rule::Kind::qualifier, "r", "d"}}).sql;
}

// Collects the conditions as truths over `d`. All parts must hold together: one known nonmatch
// settles an anchor, while a match needs each part to be known and matching.
class Components {
public:
    Components(const json& members, bool ready) : ready_(ready) {
        // Fixed once for the whole view, and it changes what many of the methods below count as
        // known.
        opening_ = !member(members, "opportunity_context").is_null();
    }

    // The part at index i becomes the columns ki, mi and ui of `conditional_inputs`.
    std::vector<Component> parts;
    // Values for the placeholders inside the parts, in part order. A method that binds a value
    // must push its part before another method binds, or later values would land on the wrong
    // placeholders.
    std::vector<SqlValue> args;

    // With an opening context a truth also needs the opening proof.
    std::string opened(const std::string& truth) const {
        // The opening proof is tested in the SQL, per anchor, so one view can hold proved and
        // unproved anchors side by side.
        return opening_ ? both(truth, "d._opening_proof_state='known'") : truth;
    }
    std::string composition() const {
        return holding_composition::dimension_sql("d.context", "d.family", "d.variant", "d.ruleset_id", ready_);
    }
    // Tells a composition that could be classified from one that could not. Without it, an
    // unclassifiable holding would look like a plain nonmatch.
    std::string composition_known() const {
        return "(" + holding_composition::state_sql("d.context", "d.family", "d.variant", "d.ruleset_id", ready_) +
               ")='known'";
    }

    // A gate rather than a condition: its match is constant, so it can hold an anchor back but
    // never refute it. With an opening context, a proof that is neither known nor unavailable
    // leaves the anchor pending. Otherwise only a supported participant statistic needs the gate,
    // where a missing event index means unavailable.
    void anchor(bool participant, bool supported) {
        if (opening_) {
            parts.push_back({"d._opening_proof_state='known'", "1", "d._opening_proof_state='unavailable'"});
        } else if (participant && supported) {
            parts.push_back({"d.event_index IS NOT NULL", "1", "d.event_index IS NULL"});
        }
    }
    // Another gate with a constant match. It keeps an anchor pending until its context is known,
    // unless the projection has settled as unavailable.
    void projection() { parts.push_back({KNOWN, "1", UNAVAILABLE}); }
    // The game is known for any anchor, so an off-game anchor is refuted at once, even when its
    // cards or context are unavailable.
    void game(const json& pin) {
        parts.push_back({"1", holding_composition::scope_sql(pin, "d.family", "d.variant", "d.ruleset_id"), "0"});
    }
    // The witness column `column` of one root holding expression: off-game
    // anchors are known nonmatches; an unresolved card condition is
    // unavailable unless its hand is still queued.
    void holding(const json& expression, const std::string& column) {
        // The scope test may bind values into `args`, so it comes first, as a part of its own.
        parts.push_back(
            {"1", holding_predicate_context::scope_sql(expression, args, "d.family", "d.variant", "d.ruleset_id"), "0"});
        const std::string state = "json_extract(d." + column + ",'$.state')";
        // `IS NOT` also holds when the knowledge state is missing, so an unavailable witness
        // without that field counts as unavailable. Only an explicit "calculating" keeps the
        // anchor pending.
        parts.push_back({state + " IN ('match','nonmatch')", state + "='match'",
                         "(" + state + "='indeterminate' OR (" + state + "='unavailable' AND json_extract(d." + column +
                             ",'$.evaluation.knowledge.state') IS NOT 'calculating'))"});
    }
    // The saved depth conditions' combined witness: inapplicable is a known
    // nonmatch, and only queued work leaves an unknown anchor pending.
    void depth(const std::string& column) {
        const std::string state = "json_extract(d." + column + ",'$.state')";
        // As with holdings, `IS NOT 1` treats a missing `calculating` field as finished work, so
        // the anchor is then unavailable rather than pending.
        parts.push_back({state + " IN ('match','nonmatch','not_applicable')", state + "='match'",
                         "(" + state + "='unavailable' AND json_extract(d." + column + ",'$.calculating') IS NOT 1)"});
    }
    // Adds two parts, scope and then membership, so an off-game anchor is a known nonmatch without
    // needing a classified holding.
    void group(const json& group) {
        parts.push_back({"1", holding_groups::scope_sql(group, "d.family", "d.variant", "d.ruleset_id"), "0"});
        const std::string known = both(KNOWN, composition_known());
        const std::string match = holding_groups::match_sql(group, args, composition());
        // Unavailable covers a failed projection as well as a known context whose composition
        // could not be classified. Both are tested under the opening proof, since the `anchor`
        // part already reports an unproved opening.
        parts.push_back({opened(known), match,
                         opened("(" + std::string(UNAVAILABLE) + " OR (" + KNOWN + " AND NOT " + composition_known() +
                                "))")});
    }
    // The dimension becomes a column name in the SQL text while the bucket is bound as a value, so
    // the dimension has to name a column the chain provides.
    void constraint(const json& item) {
        const std::string dimension = item["dimension"].get<std::string>();
        std::string known;
        std::string column = "d." + dimension;
        if (dimension == "action" || dimension == "round_label") {
            // Action and round are read from the anchor's own row, so they can be known before the
            // context projection is.
            known = opened("d.kind IS NOT NULL");
        } else {
            known = KNOWN;
            // These two dimensions need evidence beyond the context flag, read through the `ctx`
            // and `context_hand` joins that `build` adds.
            if (dimension == "aggressor_position" || dimension == "opponent_count") {
                known = both(known, decision_context_sql::dimension_known_sql(dimension, "d", "ctx", "context_hand"));
            }
            // Composition is computed by the classifier rather than stored as a plain column, so
            // both the known test and the compared expression change.
            if (dimension == stat_research::CAUSAL_COMPOSITION_DIMENSION) {
                known = both(known, composition_known());
                column = composition();
            }
        }
        args.emplace_back(item["bucket"].get<std::string>());
        parts.push_back({known, "(" + column + ")=?", refused(known)});
    }
    // Each literal is wrapped in an array of one so that it gets its own part. One literal that
    // fails then settles the anchor, even if another is still unavailable.
    void literal(const json& item) {
        const json one = json::array({item});
        // The `depth` alias is named only for a literal that uses stack depth. `build` applies the
        // same test to the whole list when it decides whether to add the depth joins.
        const std::optional<std::string_view> depth =
            stack_depth_projection::uses(one) ? std::optional<std::string_view>("depth") : std::nullopt;
        const std::string known = "(" + numeric_sizing::numeric_known_sql(one, "ctx", depth) + ")";
        const std::string match = "(" + numeric_sizing::numeric_match_sql(one, args, "ctx", depth) + ")";
        const std::string unavailable = "(" + numeric_sizing::numeric_unavailable_sql(one, "ctx", depth) + ")";
        parts.push_back({opened(known), match, opened(unavailable)});
    }
    // `record` holds an `opponent` {basis, selection}; selection "unknown"
    // is known as "hero" is and matches the unknown opponent class.
    void opponent(const json& record) {
        // Asking for "hero" borrows its known test for the unknown class. The match text that
        // comes back is then ignored in favour of a direct test on `opponent_class`.
        const bool unknown = record["opponent"]["selection"] == "unknown";
        json readable = record;
        if (unknown) readable["opponent"]["selection"] = "hero";
        const auto [known_sql, match_sql] = decision_context_sql::opponent(readable);
        const std::string known = both(KNOWN, over_anchor(known_sql));
        parts.push_back({known, unknown ? "d.opponent_class='unknown'" : "(" + over_anchor(match_sql) + ")",
                         refused(known)});
    }
    // Joins the chosen limits into one part. Round 2 with "betting" and "unopened" gives
    // `d.decision_round=? AND d.kind<>'draw' AND (d.kind<>'draw' AND d.facing_bet=0)`, with 2
    // bound.
    void selection(const std::optional<int64_t>& round, const std::string& decision, const std::string& facing) {
        std::string terms;
        const auto add = [&](const std::string& term) { terms += (terms.empty() ? "" : " AND ") + term; };
        if (round) {
            add("d.decision_round=?");
            args.emplace_back(*round);
        }
        if (decision == "betting") add("d.kind<>'draw'");
        if (decision == "draw") add("d.kind='draw'");
        if (facing == "facing") add("(d.kind<>'draw' AND d.facing_bet>0)");
        if (facing == "unopened") add("(d.kind<>'draw' AND d.facing_bet=0)");
        // The default choices add no term and bind no value, so leaving here keeps `parts` and
        // `args` in step.
        if (terms.empty()) return;
        // This part never reports unavailable, so a row without a kind stays pending unless
        // another part settles it.
        parts.push_back({opened("d.kind IS NOT NULL"), "(" + terms + ")", "0"});
    }

    bool opening() const { return opening_; }

private:
    static constexpr const char* KNOWN = "d.context_known=1";
    static constexpr const char* UNAVAILABLE = "d.projection_state='unavailable'";
    // Splits an unknown truth in two: it is final when the projection failed or the context is
    // known without this detail, and otherwise it is still pending.
    static std::string refused(const std::string& known) {
        return "(" + std::string(UNAVAILABLE) + " OR (" + KNOWN + " AND NOT " + known + "))";
    }

    bool ready_ = false;
    bool opening_ = false;
};

// Anything that is not a string, such as null or a number, yields the fallback.
std::string text_or(const json& value, const char* fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Whether any condition is active on the view.
bool active(const json& m, const json& saved) {
    // Default values do not count as conditions: an opponent or facing of "any", a decision of
    // "all", and a null or empty round. A saved context counts as active whatever it holds.
    const json& params = member(m, "params");
    const json& round = member(params, "round");
    return !member(m, "opportunity_context").is_null() || !saved.is_null() || present(member(m, "constraints")) ||
           !member(m, "holding_group").is_null() || !member(m, "holding_predicate").is_null() ||
           present(member(m, "numeric_constraints")) || text_or(member(m, "opponent"), "any") != "any" ||
           !member(m, "prior_line").is_null() || (!round.is_null() && round != "") ||
           text_or(member(params, "decision"), "all") != "all" || text_or(member(params, "facing"), "any") != "any";
}

json saved_context(const json& definition) {
    if (member(definition, "decision_context").is_null()) return nullptr;
    return decision_context::validate_definition(definition);
}

// Works on a copy, so the view's own definition keeps its saved context.
json without_context(const json& definition) {
    json out = definition;
    out.erase("decision_context");
    return out;
}

// The raw chain with `research_base` kept as only the columns its readers
// name: the chain's own stages after it and `tail`. Kept whole, every
// anchor's row carried its context text and each evidence column (opponent
// class, later reveal, dimensions), computed once per anchor though the
// coverage reads a handful: the wide copy cost more than the chain it came
// from. A name that is not a column (another alias's field, a literal's
// word) only keeps a column the copy did not need. Nothing when the stage
// cannot be found whole.
std::optional<std::string> narrowed_base(core::Connection& db, const std::string& chain, const std::string& tail) {
    static constexpr const char* WIDE = "research_base_row";
    const std::size_t head = chain.find(RESEARCH_BASE_HEAD);
    if (head == std::string::npos) return std::nullopt;
    // The head ends in an opening parenthesis, and subtracting 1 points the search at it, so the
    // result is the end of that stage's body.
    const std::size_t stage_end = sql_rewrite::closing_end(chain, head + std::strlen(RESEARCH_BASE_HEAD) - 1);
    if (stage_end == std::string::npos) return std::nullopt;
    std::set<std::string> named;
    // Gathers the words used after the stage. These are the only places that can still read a
    // column of `research_base`.
    for (auto& word : sql_rewrite::words(chain.substr(stage_end) + tail)) named.insert(std::move(word.text));
    // The full stage keeps its body under a new name, which frees `research_base` for the narrowed
    // copy and leaves the later stages unchanged.
    std::string wide = sql_rewrite::replace_marker(chain, RESEARCH_BASE_HEAD, std::string(",") + WIDE + " AS (", 1,
                                                   SOURCE_CONTRACT);
    std::string columns;
    // The statement is prepared only for its column names and no row is read. Names are compared
    // in lower case but written out in their own spelling.
    for (const std::string& column : db.prepare(wide + " SELECT * FROM " + WIDE).column_names()) {
        std::string name = column;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (named.contains(name)) columns += (columns.empty() ? "" : ",") + column;
    }
    // A SELECT needs at least one column, so one is kept even when no name matched.
    if (columns.empty()) columns = "hand_row_id";
    // Puts the narrowed copy just before `context_population`. If only `player` and `hand_row_id`
    // are named later, the new stage selects those two from `research_base_row`, and the later
    // stages read it as `research_base`.
    return sql_rewrite::replace_marker(wide, RAW_NEXT_HEAD,
                                       std::string(",research_base AS ") + std::string(core::materialized_hint()) + "(SELECT " +
                                           columns + " FROM " + WIDE + ")" + RAW_NEXT_HEAD,
                                       1, SOURCE_CONTRACT);
}

// `narrow_base` false keeps research_base whole, as a held copy reads it;
// `raw`, when given, is the view's `raw_view` prepared already.
Plan build(StatResearch& research, const ResearchView& view, bool by_account, bool narrow_base = true,
           const ResearchView* raw = nullptr) {
    // `m` is const, and nlohmann's const `operator[]` requires the key to exist. `definition` must
    // therefore be there, while optional keys are read through `member`.
    const json& m = view.members;
    const json& definition = m["definition"];
    const json saved = saved_context(definition);
    // The conditional expression makes a temporary, and the reference extends its life to the end
    // of the function, so references taken from `own` stay valid here.
    const json& own = saved.is_null() ? json::object() : saved;
    const ResearchView base = raw ? *raw : raw_view(research, view);

    Plan plan;
    Features& f = plan.features;
    f.participant = member(definition, "source") != "decision";
    const auto capability = decision_context::authoring(definition);
    f.supported = capability && member(*capability, "supported") == true;
    const json& line = member(m, "prior_line");
    f.line = !line.is_null();
    f.line_pin = f.line && !member(line, "holding_classifier").is_null();

    const bool ready = member(m, "ready") == true;
    // From here on, the order of calls on `c` decides the column numbers and the order of the
    // bound values.
    Components c(m, ready);
    c.anchor(f.participant, f.supported);
    const json& request_constraints = member(m, "constraints");
    const json& request_group = member(m, "holding_group");
    const std::string request_opponent = text_or(member(m, "opponent"), "any");
    // Holding expressions, literals, depth and selections are left out of this test because their
    // parts carry their own known and unavailable truths.
    if (!saved.is_null() || present(request_constraints) || !member(own, "holding_group").is_null() ||
        !request_group.is_null() || !member(own, "opponent").is_null() || request_opponent != "any" || f.line) {
        c.projection();
    }
    // When both the saved context and the request pin a classifier, both apply, so an anchor must
    // lie within the scope of each.
    for (const json* pin : {&member(own, "holding_classifier"), &member(m, "holding_classifier")}) {
        if (pin->is_null()) continue;
        c.game(holding_composition::normalize_pin(*pin));
        f.composition = true;
    }
    // The saved and the request's expressions, in hash order; the same
    // expression twice is one condition.
    std::vector<json> expressions;
    for (const auto& [hash, expression] : holding_predicate_context::expressions(m)) {
        // The index is taken before the push, so it equals the expression's position in the list.
        // The witness loop below names its columns by that same position.
        c.holding(expression, HOLDING_COLUMN + std::to_string(expressions.size()));
        expressions.push_back(expression);
    }
    f.holding = !expressions.empty();
    for (const json* group : {&member(own, "holding_group"), &request_group}) {
        if (group->is_null()) continue;
        c.group(*group);
        f.composition = true;
    }
    for (const json* list : {&member(own, "constraints"), &request_constraints}) {
        if (!list->is_array()) continue;
        for (const json& item : *list) c.constraint(item);
    }
    // Tracks whether any numeric literal needs the stack-depth joins. It is separate from
    // `f.depth`, which concerns the saved depth conditions.
    bool depth = false;
    for (const json* list : {&member(own, "numeric_constraints"), &member(m, "numeric_constraints")}) {
        if (!list->is_array()) continue;
        for (const json& item : *list) {
            c.literal(item);
            f.literals = true;
        }
        depth = depth || stack_depth_projection::uses(*list);
    }
    if (!member(own, "opponent").is_null()) c.opponent(own);
    // The request's opponent is put into the shape of a saved record so that the same method
    // serves both, with "aggressor" as the default basis.
    if (request_opponent != "any") {
        c.opponent({{"opponent",
                     {{"basis", text_or(member(m, "opponent_basis"), "aggressor")}, {"selection", request_opponent}}}});
    }
    const json& depth_conditions = member(own, "depth_conditions");
    f.depth = present(depth_conditions);
    if (f.depth) {
        c.depth(DEPTH_COLUMN);
        f.depth_receipt = root_depth_context::receipt(research.db(), definition);
    }
    const json& chosen = member(own, "selection");
    if (chosen.is_object()) {
        const json& round = member(chosen, "round");
        c.selection(round.is_number_integer() ? std::optional<int64_t>(round.get<int64_t>()) : std::nullopt,
                    text_or(member(chosen, "decision"), "all"), text_or(member(chosen, "facing"), "any"));
    }
    const json& params = member(m, "params");
    const json& round = member(params, "round");
    // The request's selection is added to the saved one rather than replacing it, so both must
    // hold. A round given here is checked against the bounds 0 and 3.
    c.selection(round.is_null() || round == "" ? std::nullopt
                                               : std::optional<int64_t>(statistic_errors::integer(round, "round", 0, 3)),
                text_or(member(params, "decision"), "all"), text_or(member(params, "facing"), "any"));
    // With nothing to test, a single part that is known and matching makes each anchor count as
    // known.
    if (c.parts.empty()) c.parts.push_back({"1", "1", "0"});
    // Every composition read runs the classifier functions of the connection.
    holding_composition::register_functions(research.db());

    // Values are appended from here in the order their placeholders appear, so moving a block
    // means moving its values too.
    plan.args = base.args;
    // Each relation that calls a witness function is kept whole, so the
    // function runs once per anchor. Each anchor finds its depth envelope by
    // a keyed subquery: the planner indexes the bound rows for it, where as a
    // join it underestimated both sides and scanned every bound row for
    // every anchor.
    std::string witness_inputs, rows = "research_base";
    if (f.depth) {
        root_depth_context::register_function(research.db());
        // Keys are made distinct first, so each root is looked up once. The lookup then compares
        // the event index with `IS`, which also pairs two NULLs where `=` would not.
        witness_inputs = ",conditional_depth_keys AS (SELECT DISTINCT hand_row_id,player,event_index FROM research_base)" +
                         root_depth_context::input_sql(research.db(), "conditional_depth_keys", "conditional_depth_bound") +
                         ",conditional_depth_inputs AS " + std::string(core::materialized_hint()) + "(SELECT d.*," +
                         root_depth_context::FUNCTION + "(?,(SELECT b._depth_envelope FROM conditional_depth_bound b "
                         "WHERE b.hand_row_id=d.hand_row_id AND b.player=d.player AND b._root_event_index IS "
                         "d.event_index)) AS " + DEPTH_COLUMN + " FROM research_base d)";
        plan.args.emplace_back(core::canonical_json(depth_conditions));
        // Later stages read from this relation, so the witness column travels on through their
        // `d.*`.
        rows = "conditional_depth_inputs";
    }
    if (f.holding) {
        // One witness per anchor, computed once and read by every component.
        holding_predicate_context::register_function(research.db());
        // The witnesses bind into `plan.args` directly, ahead of `c.args`, because this stage
        // comes before the one that holds the component truths.
        const auto columns = holding_predicate_context::research_row_columns("d");
        std::string witnesses;
        for (std::size_t i = 0; i < expressions.size(); ++i) {
            witnesses += "," + holding_predicate_context::witness_sql(expressions[i], plan.args, columns) + " AS " +
                         HOLDING_COLUMN + std::to_string(i);
        }
        // Reads from `rows`, which may already be the depth stage, so both kinds of witness can
        // sit on the same anchor row.
        witness_inputs += ",conditional_holding_inputs AS " + std::string(core::materialized_hint()) + "(SELECT d.*" +
                          witnesses + " FROM " + rows + " d" + holding_predicate_context::research_row_joins("d") + ")";
        rows = "conditional_holding_inputs";
    }
    // The component flags come before the line state in the select list, so their values go in
    // before `compile` adds its own.
    plan.args.insert(plan.args.end(), c.args.begin(), c.args.end());
    std::string line_state = "1";
    if (f.line) {
        prior_lines::assert_storage(research.db());
        // The line state is 0 for a nonmatch, 1 for a match, 2 for pending and 3 for unavailable.
        // Without a line it is the constant 1, so the components alone decide.
        line_state = prior_lines::compile(line, plan.args, "sample_event", "h");
        if (c.opening()) {
            std::string outside;
            if (f.line_pin) {
                outside = " WHEN NOT " + holding_composition::scope_sql(line["holding_classifier"], "d.family",
                                                                        "d.variant", "d.ruleset_id") +
                          " THEN 0";
            }
            // The opening proof is tested before the line. A pending or failed proof wins over
            // whatever the line would say, and an anchor outside the line's pinned game is a
            // nonmatch only once the opening is proved.
            line_state = "(CASE WHEN d._opening_proof_state='pending' THEN 2 WHEN d._opening_proof_state='unavailable' "
                         "THEN 3" +
                         outside + " ELSE " + line_state + " END)";
        }
    }

    // research_base is read by several relations; keeping it whole avoids
    // recomputing the opening proofs and prior-line joins per use.
    const int64_t line_schema = member(line, "schema_version").is_number_integer()
                                    ? member(line, "schema_version").get<int64_t>()
                                    : 0;
    // Also a precondition for narrowing below. When it is false the hint stays empty and SQLite
    // chooses how to evaluate the stage.
    const bool keep = c.opening() || (line_schema >= 2 && line_schema <= 7);
    const std::string hint = keep ? std::string(core::materialized_hint()) : std::string();

    std::string flags, refuted, matched, refused;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        const std::string n = std::to_string(i);
        const Component& part = c.parts[i];
        flags += "," + flag(part.known) + " AS k" + n + "," + flag(part.match) + " AS m" + n + "," +
                 flag(part.unavailable) + " AS u" + n;
        // Refutation is tested first in the verdict. Say the line state is 1, and part 1 has k1=0
        // and u1=1. If part 0 has k0=1 and m0=0, the anchor is known, verdict 0. If m0=1 instead,
        // it is unavailable, verdict 2. With u1=0 as well, it is pending, verdict 1.
        refuted += " OR (k" + n + "=1 AND m" + n + "=0)";
        matched += " AND k" + n + "=1 AND m" + n + "=1";
        refused += " OR (k" + n + "=0 AND u" + n + "=1)";
    }
    std::string tail = witness_inputs;
    const std::string depth_joins = depth ? " " + stack_depth_projection::joins("context_hand", "ctx") : "";
    // A left join on a decision's key (hand, event) adds no row, so one that
    // nothing reads is left out: SQLite keeps it and probes it per anchor.
    // The hands joins take the narrow identity entry the chain's own stage
    // reads, not the wide rows.
    const std::string read = flags + "," + line_state + depth_joins;
    // A plain text search for the alias and a dot. The depth joins are included in the searched
    // text because they refer to `ctx`, which must then be joined even if no flag reads it.
    const auto reads = [&](const std::string& alias) { return read.find(alias + ".") != std::string::npos; };
    const std::string same = "hand_row_id=d.hand_row_id AND ";
    // `INDEXED BY` makes SQLite reject the statement when the named index is missing or cannot be
    // used, so a change to that index must be matched here.
    tail += ",conditional_inputs AS " + hint + "(SELECT d.room AS room,d.hand_row_id AS hand_row_id,d.player AS player" +
                flags + "," + line_state + " AS line_state FROM " + rows +
                " d JOIN hands h INDEXED BY hands_context_scope ON h.id=d.hand_row_id JOIN hands context_hand INDEXED BY "
                "hands_context_scope ON context_hand.id=d.hand_row_id";
    if (reads("sample_event")) {
        tail += " LEFT JOIN decision_facts sample_event ON sample_event." + same +
                    "sample_event.player=d.player AND sample_event.event_index=d.event_index";
    }
    if (reads("ctx")) {
        tail += " LEFT JOIN decision_facts ctx ON ctx." + same + "ctx.player=d.player AND ctx.event_index=d.event_index";
    }
    // Finds the last bet or raise that the prior bettor made before this anchor. With no such
    // event the MAX is NULL and the left join leaves the alias empty.
    if (reads("context_last")) {
        tail += " LEFT JOIN decision_facts context_last ON context_last." + same +
                    "context_last.event_index=(SELECT MAX(last_bet.event_index) FROM decision_facts last_bet WHERE "
                    "last_bet.hand_row_id=d.hand_row_id AND last_bet.player=d.prior_bettor AND last_bet.kind IN "
                    "('bet','raise') AND last_bet.event_index<d.event_index)";
    }
    // Must follow the `ctx` join, because the depth joins refer to that alias.
    tail += depth_joins;
    tail += ")";
    // Per anchor: 0 known, 1 pending, 2 unavailable.
    tail += ",conditional_rows AS (SELECT room,hand_row_id,player,line_state,CASE WHEN line_state=0" + refuted +
                " OR (line_state=1" + matched + ") THEN 0 WHEN line_state=3" + refused +
                " THEN 2 ELSE 1 END AS verdict FROM conditional_inputs)";
    // A player's hand is known only if all its anchors are, and unavailable as soon as one is.
    // Verdicts 0, 1 and 2 in one hand give 3 anchors, 1 known and 1 unavailable, with `hand_known`
    // 0 and `hand_unavailable` 1.
    tail += ",conditional_hands AS (SELECT room,player,COUNT(*) AS anchors,SUM(verdict=0) AS known,SUM(verdict=2) "
                "AS unavailable,SUM(line_state=1) AS s1,SUM(line_state=0) AS s0,SUM(line_state=2) AS s2,"
                "SUM(line_state=3) AS s3,MAX(verdict)=0 AS hand_known,MAX(verdict=2) AS hand_unavailable FROM "
                "conditional_rows GROUP BY room,player,hand_row_id)";
    // Without GROUP BY the aggregate returns one row even when there are no anchors, with NULL
    // sums and a hand count of 0. The blank account names give that total a fixed key.
    tail += std::string(" SELECT ") + (by_account ? "room AS account_room,player AS account_player" : "'' AS account_room,'' AS account_player") +
                ",SUM(anchors) AS anchors,SUM(known) AS known,SUM(unavailable) AS unavailable,SUM(s1) AS s1,SUM(s0) AS "
                "s0,SUM(s2) AS s2,SUM(s3) AS s3,COUNT(*) AS hands,SUM(hand_known) AS known_hands,SUM(hand_unavailable) "
                "AS unavailable_hands FROM conditional_hands" +
                (by_account ? " GROUP BY room,player" : "");
    // The witness stages read every column (`d.*`); the differential tests'
    // old road keeps the whole rows too, and so does a chain whose next stage
    // is not the one place to put the narrowed copy.
    const std::size_t next = base.sql.find(RAW_NEXT_HEAD);
    // A held copy of the stage is narrowed already.
    const bool narrow = narrow_base && keep && !f.holding && !f.depth && !held_population::recomputing() &&
                        !held_population::held_chain(base.sql, base.args) && next != std::string::npos &&
                        base.sql.find(RAW_NEXT_HEAD, next + 1) == std::string::npos;
    std::optional<std::string> narrowed;
    if (narrow) narrowed = narrowed_base(research.db(), base.sql, tail);
    // When narrowing was not tried or found no whole stage, the original stage stays as it is and
    // only gains the materialization hint.
    plan.sql = (narrowed ? *narrowed
                         : sql_rewrite::replace_marker(base.sql, RESEARCH_BASE_HEAD,
                                                       std::string(",research_base AS ") + hint + "(", 1,
                                                       SOURCE_CONTRACT)) +
               tail;
    return plan;
}

// Pending decisions and hands are not stored, being what is left after known and unavailable. The
// line counts do hold their own pending number.
struct Totals {
    int64_t decisions = 0, known = 0, unavailable = 0;
    prior_line_coverage::LineCounts line;
    int64_t hands = 0, known_hands = 0, unavailable_hands = 0;
};

// Without account grouping, the single entry has two empty strings as its key.
std::map<Account, Totals> count(StatResearch& research, const Plan& plan) {
    std::map<Account, Totals> out;
    for (const auto& row : research.rows(plan.sql, plan.args)) {
        const auto number = [&](const char* name) {
            const auto* value = std::get_if<int64_t>(&row.at(name));
            // SUM over no rows is NULL, which is read as 0 here.
            return value ? *value : int64_t{0};
        };
        // Drops the row an ungrouped aggregate returns for an empty population, so callers see no
        // entry and fall back to zero totals.
        if (number("hands") == 0) continue;
        const auto text = [&](const char* name) {
            const auto* value = std::get_if<std::string>(&row.at(name));
            return value ? *value : std::string();
        };
        Totals& t = out[{text("account_room"), text("account_player")}];
        t.decisions = number("anchors");
        t.known = number("known");
        t.unavailable = number("unavailable");
        // Filled by position: total, match, nonmatch, pending, unavailable.
        t.line = {t.decisions, number("s1"), number("s0"), number("s2"), number("s3")};
        t.hands = number("hands");
        t.known_hands = number("known_hands");
        t.unavailable_hands = number("unavailable_hands");
    }
    return out;
}

// Takes the totals by value because it corrects them before writing them out.
json packet(Totals t, const json& base, const Features& f) {
    if (f.participant && base.is_object()) {
        // The base's undecided player-hands are anchors the raw population
        // never reached.
        const int64_t pending = base.value("pending_player_hands", int64_t{0});
        const int64_t unavailable = base.value("unavailable_player_hands", int64_t{0});
        // Each undecided player-hand adds one decision and one hand. With 10 decisions, 7 known
        // and 1 unavailable, a base of 3 pending and 2 unavailable gives 15 decisions and 3
        // unavailable, which leaves 5 pending.
        t.decisions += pending + unavailable;
        t.hands += pending + unavailable;
        t.unavailable += unavailable;
        t.unavailable_hands += unavailable;
        t.line.pending += pending;
        t.line.unavailable += unavailable;
        t.line.total = t.decisions;
    }
    std::string basis = BASIS;
    // Runs after the base counts are added, so the undecided hands are reported as unavailable
    // too.
    if (f.participant && !f.supported) {
        t.known = t.known_hands = 0;
        t.unavailable = t.decisions;
        t.unavailable_hands = t.hands;
        basis += NO_ANCHOR_SENTENCE;
    }
    if (f.literals) basis += LITERAL_SENTENCE;
    if (f.composition) basis += COMPOSITION_SENTENCE;
    if (f.holding) basis += HOLDING_SENTENCE;
    if (f.depth) basis += DEPTH_SENTENCE;
    json out = prior_line_coverage::partition_packet(
        {t.decisions, t.known, t.unavailable, t.hands, t.known_hands, t.unavailable_hands});
    if (f.depth) out.update(f.depth_receipt);
    if (base.is_object()) out["base_coverage"] = base;
    if (f.line) {
        out["prior_line_coverage"] = prior_line_coverage::coverage_packet(t.line);
        if (f.line_pin) basis += LINE_PIN_SENTENCE;
    }
    // Written last, so this text stands even if the merged depth receipt has a key of the same
    // name.
    out["basis"] = basis;
    return out;
}

// Takes ownership, identities and hand limits from the view's members, so the base coverage
// describes the same population as the conditional counts.
statistic_coverage::CoverageOptions base_options(const json& m) {
    statistic_coverage::CoverageOptions options;
    options.reviewed_ownership = member(m, "reviewed_ownership") == true;
    options.identities = member(m, "identities");
    const json& scope = member(m, "scope_options");
    options.hand_ids = member(scope, "hand_ids");
    options.participated_only = member(scope, "participated_only") == true;
    return options;
}

}  // namespace

ResearchView raw_view(StatResearch& research, const ResearchView& view) {
    // The same request without its conditions.
    const json& m = view.members;
    stat_research::PrepareOptions raw;
    raw.raw_context = true;
    raw.definition = m["definition"];
    raw.reviewed_ownership = member(m, "reviewed_ownership") == true;
    raw.identities = member(m, "identities");
    const json& scope = member(m, "scope_options");
    // A null or empty scope is left unset, so `prepare` sees no scope rather than an empty one.
    if (scope.is_object() && !scope.empty()) raw.scope_options = scope;
    return research.prepare(m["params"], raw);
}

std::string coverage_statement(StatResearch& research, const ResearchView& view, const ResearchView& raw) {
    // Keeps `research_base` whole and reuses the caller's raw view, which saves preparing it
    // again. Only the text is returned, so any placeholders still need values in the plan's order.
    return build(research, view, false, false, &raw).sql;
}

json coverage(StatResearch& research, ResearchView& view, bool force) {
    json& m = view.members;
    // The packet is cached in the view's members, which is why the view is not const. A cached
    // packet is returned whatever `force` says.
    if (m.contains("_conditional_coverage")) return m["_conditional_coverage"];
    const json& definition = m["definition"];
    // A view without conditions yields null unless forced, and that null is not cached.
    if (!force && !active(m, saved_context(definition))) return nullptr;
    const Plan plan = build(research, view, false);
    const auto totals = count(research, plan);
    json result = json::object();
    // The saved context is removed first, so the base measures the statistic itself and not its
    // conditions.
    statistic_coverage::continuation_coverage(result, research.engine(), without_context(definition),
                                              query_filters::QueryFilters::parse(member(m, "filters")),
                                              base_options(m));
    const auto found = totals.find({"", ""});
    json out = packet(found == totals.end() ? Totals{} : found->second, member(result, "coverage"), plan.features);
    m["_conditional_coverage"] = out;
    // The same packet is also stored under a second key when there is a prior line.
    if (plan.features.line) m["_prior_context_coverage"] = out;
    return out;
}

// Returns one packet per requested account, in the given order. An account with no anchors still
// gets a packet, starting from zero totals.
std::vector<std::pair<Account, json>> account_packets(StatResearch& research, const ResearchView& view,
                                                      const std::vector<Account>& accounts) {
    const json& m = view.members;
    const Plan plan = build(research, view, true);
    // The plan is built even for an empty list, but the statement is then not run.
    const auto totals = accounts.empty() ? std::map<Account, Totals>{} : count(research, plan);
    std::map<Account, json> bases;
    const auto records = account_coverage::coverage(research.engine(), without_context(m["definition"]),
                                                    member(m, "filters"), accounts, base_options(m));
    // An account without a base record gets a null base below, so `packet` adds no undecided hands
    // and omits `base_coverage`.
    if (records) {
        for (const auto& [account, record] : *records) bases[account] = record;
    }
    std::vector<std::pair<Account, json>> out;
    for (const auto& account : accounts) {
        const auto found = totals.find(account);
        const auto base = bases.find(account);
        out.emplace_back(account, packet(found == totals.end() ? Totals{} : found->second,
                                         base == bases.end() ? json() : base->second, plan.features));
    }
    return out;
}

namespace {

json request(const json& definition, const json& filters) {
    json params = query_filters::QueryFilters::parse(filters.is_null() ? json::object() : filters).to_json();
    // `erase` returns the next iterator, so the loop advances only when it keeps an entry. Unset
    // filters are thus dropped instead of being sent as nulls.
    for (auto it = params.begin(); it != params.end();) it = it.value().is_null() ? params.erase(it) : std::next(it);
    const json& id = member(definition, "id");
    // An id that is not a string is sent as its JSON text, so 7 becomes "7". A version that is not
    // an integer becomes 1.
    params["statistic_id"] = id.is_string() ? id : json(id.dump());
    const json& version = member(definition, "version");
    params["version"] = version.is_number_integer() ? version : json(1);
    return params;
}

stat_research::PrepareOptions prepared(const json& definition, const statistic_coverage::CoverageOptions& options,
                                       const json& identities) {
    stat_research::PrepareOptions out;
    // Only the raw population is counted, so the view is prepared raw: its
    // members are the same and nothing of the conditioned chain is read.
    out.raw_context = true;
    out.definition = definition;
    out.reviewed_ownership = options.reviewed_ownership;
    out.identities = identities;
    // The scope is set only if one of its two limits is in use.
    if (!options.hand_ids.is_null() || options.participated_only) {
        out.scope_options = {{"hand_ids", options.hand_ids}, {"participated_only", options.participated_only}};
    }
    return out;
}

// Adapts the free functions to the coverage interface and holds no state. The namespace qualifier
// in each body is needed: an unqualified name would find the member itself and recurse without
// end.
class Installed final : public context_coverage::ComposedCoverage {
public:
    json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                             const statistic_coverage::CoverageOptions& options) override {
        return research_conditions::definition_coverage(engine, definition, filters, options);
    }
    std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                           const json& filters, const std::vector<Account>& accounts,
                                                           const statistic_coverage::CoverageOptions& options) override {
        return research_conditions::account_coverage(engine, definition, filters, accounts, options);
    }
};

// Static storage keeps the object alive after `install` has handed out its address.
Installed installed;

}  // namespace

json definition_coverage(analytics::Analytics& engine, const json& definition, const json& filters,
                         const statistic_coverage::CoverageOptions& options) {
    StatResearch research(engine.db(), engine.check);
    ResearchView view = research.prepare(request(definition, filters), prepared(definition, options, options.identities));
    // Forced, so a packet comes back even when the definition has no active condition. The view is
    // local, so its cached copy ends with this call.
    return coverage(research, view, true);
}

std::vector<std::pair<Account, json>> account_coverage(analytics::Analytics& engine, const json& definition,
                                                       const json& filters, const std::vector<Account>& accounts,
                                                       const statistic_coverage::CoverageOptions& options) {
    // The requested accounts take the place of `options.identities`. The same list then reaches
    // the base coverage through the view's members.
    json identities = json::array();
    for (const auto& [room, player] : accounts) identities.push_back({{"room", room}, {"player", player}});
    StatResearch research(engine.db(), engine.check);
    const ResearchView view = research.prepare(request(definition, filters), prepared(definition, options, identities));
    return account_packets(research, view, accounts);
}

// Must run before `context_coverage` can route its calls here. It passes a pointer, not a copy.
void install() { context_coverage::install(&installed); }

}  // namespace qm::research_conditions
