/*
 * Checks a connected-analysis selection, builds the SQL that gathers and summarises the decisions
 * it picks, and shapes the result rows into one JSON report. A selection is normalized first, and
 * versions 2 to 5 are handed to spot_navigation. The cohort builder then appends a chain of stages
 * to a caller's WITH clause, the aggregate builder adds summary stages over `analysis_rows` plus
 * one closing SELECT, and the packet builder reads the rows of that SELECT. The SQL text and its
 * bound arguments grow side by side and must stay in the same order. Big-blind formatting is
 * shared process state that has to be installed before aggregating or packing.
 */
#include "quill_mark/spots/spot_analysis.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "quill_mark/statistics/draw_outcome_statistics.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/study_filters.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::spot_analysis {

namespace {

using core::AnalyticsError;
using core::member;
using core::SqlValue;

constexpr const char* TOO_LARGE = "Spot analysis selection is too large";
constexpr const char* NOT_CLOSED = "Use a closed spot analysis selection";
constexpr const char* NOT_SUPPORTED_SELECTION = "Use a supported spot analysis selection";
constexpr const char* PATH_SHAPE = "Spot analysis needs unique bounded consequence buckets";
constexpr const char* CHRONOLOGY_CHANGED = "Terminal chronology contract changed";

constexpr std::array<std::string_view, 7> BOUNDARIES = {
    "Every panel retains the same exact original opportunity anchors; these later display branches do not change "
    "the causal question or its rate.",
    "Response patterns describe recorded opponent actions before the first raise or actor return, not independent "
    "opponent percentages or proof everyone folded.",
    "The first later recorded betting round may skip rounds. It is not a certified immediate next action or barrel.",
    "Next recorded betting action includes same-round betting after a draw and uses a complete source-certified "
    "choice stream. Missing proof stays unavailable, never no later action.",
    "Terminal outcomes count each selected actor-hand once. Positive payout includes partial and split payouts; it "
    "does not mean profit or a scoop.",
    "Remaining cashflow counts each selected decision separately and excludes earlier investments. Whole-hand net is "
    "separate. Neither is counterfactual EV.",
    "Unknown pre-decision cards remain unknown; later responses, reveals and terminal outcomes never become "
    "pre-decision knowledge."};

// The causal decision-context dimensions and the three plain ones a
// connected question may intersect.
constexpr std::array<std::string_view, 13> CONNECTED_INTERSECTIONS = {
    "holding",      "rank_pattern",       "draw_pattern",    "opponent_draw",          "action_size",
    "facing_size",  "board_pattern",      "aggressor_position", "opponent_count",      "holding_composition_v1",
    "action",       "round_label",        "opponent_context"};

// The twelve decision-fact fields on which a choice-stream event and its
// decision row must agree.
constexpr std::array<std::string_view, 12> AGREED = {"player",       "kind",       "phase",      "betting_round",
                                                      "draw_round",   "source_order", "amount",   "pot_before",
                                                      "stack_before", "facing_bet", "draw_count", "position"};

// Grouping keys for whole-hand net. Amounts are summed only within one combination of these, so
// two currencies or unit scales cannot end up in one total.
constexpr std::array<std::string_view, 9> MONEY_FIELDS = {"room",     "family",        "variant",
                                                          "ruleset_id", "betting",     "game_kind",
                                                          "tournament_id", "currency", "unit_scale"};
// The same keys plus the player, because remaining cashflow is reported per player and action.
constexpr std::array<std::string_view, 10> CASHFLOW_FIELDS = {"room",      "player",  "family",  "variant",
                                                              "ruleset_id", "betting", "game_kind",
                                                              "tournament_id", "currency", "unit_scale"};
// The largest integer below 2^53, so a double still holds it exactly. Kept as text because it is
// spliced straight into SQL range checks.
constexpr const char* MAX_SAFE = "9007199254740991";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Python's len(): code points, not bytes.
std::size_t characters(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). A two-byte letter
    // such as C3 A9 counts once, since A9 is skipped.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A bucket has to be non-empty text of at most MAX_BUCKET code points. The upper limit is measured
// in characters, so accented or symbol-heavy labels are not penalised for their byte length.
bool bounded_bucket(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && characters(text) <= MAX_BUCKET;
}

// Strictly an integer (booleans and floats are not).
bool integer_in(const json& value, int64_t low, int64_t high) {
    if (!value.is_number_integer()) return false;
    // The JSON library stores parsed non-negative literals as unsigned, so a plain 3 arrives here.
    // The value is clamped to INT64_MAX before the cast so it cannot wrap to a negative number.
    // `high` must not be negative, because its own cast to unsigned would turn it into a huge
    // bound.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        return n <= static_cast<uint64_t>(high) && static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)) >= low;
    }
    const int64_t n = value.get<int64_t>();
    return n >= low && n <= high;
}

json schema_one(const json& selection) {
    // Three required keys together with a size of exactly three mean that one extra key is enough
    // to reject the object.
    const bool closed = selection.is_object() && selection.size() == 3 && selection.contains("schema_version") &&
                        selection.contains("population") && selection.contains("path");
    // The shape test runs first and short-circuits, because indexing a const JSON object by a key
    // it lacks is not allowed.
    if (!closed || !integer_in(selection["schema_version"], 1, 1)) throw AnalyticsError(NOT_SUPPORTED_SELECTION);
    const json& population = selection["population"];
    if (!(population == "opportunities" || population == "hits" || population == "misses")) {
        throw AnalyticsError(NOT_SUPPORTED_SELECTION);
    }
    const json& path = selection["path"];
    if (!path.is_array() || path.size() > MAX_PATH) throw AnalyticsError(NOT_SUPPORTED_SELECTION);
    // Holds the dimensions met so far. A path may name a dimension once, since two buckets of one
    // dimension would be joined by AND and could not both match.
    std::set<std::string> seen;
    for (const json& item : path) {
        const bool shaped = item.is_object() && item.size() == 2 && item.contains("dimension") &&
                            item.contains("bucket") && item["dimension"].is_string() &&
                            among(FACETS, item["dimension"].get_ref<const std::string&>()) &&
                            bounded_bucket(item["bucket"]);
        // The insert happens only for a well-shaped item, and its `second` is false when the
        // dimension is already in the set, so malformed and repeated steps end in the same error.
        if (!shaped || !seen.insert(item["dimension"].get<std::string>()).second) throw AnalyticsError(PATH_SHAPE);
    }
    return selection;
}

const json& selection_of(const json& view) { return member(view, "analysis_selection"); }

// A path that is null is iterated as if it were empty, so the answer is then false.
bool names(const json& selection, std::string_view dimension) {
    for (const json& item : member(selection, "path"))
        if (member(item, "dimension") == dimension) return true;
    return false;
}

// Returns empty text when the path does not name the dimension. The cohort builder therefore calls
// it only after `names` has returned true.
std::string bucket_of(const json& selection, std::string_view dimension) {
    for (const json& item : member(selection, "path"))
        if (member(item, "dimension") == dimension) return item["bucket"].get<std::string>();
    return {};
}

// Puts `lead` before each name: {"a","b"} with "i." gives "i.a,i.b". Names go into the SQL
// unquoted, so they must come from the fixed column lists and not from request text.
std::string joined(const std::vector<std::string>& names, std::string_view lead = "") {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + std::string(lead) + name;
    return out;
}

// "," + name + " AS MATERIALIZED (" + body + " LIMIT -1)": each stage runs
// once instead of being inlined into every reader.
std::string stage(const std::string& name, const std::string& body) {
    // In SQLite a LIMIT of -1 means no limit, so no row is lost. It is glued to the end of the
    // body, so a body must not end in a LIMIT of its own. The leading comma means the text has to
    // follow an earlier stage of the same WITH clause.
    return "," + name + " AS " + std::string(study_filters::materialized_hint()) + "(" + body + " LIMIT -1)";
}

// The went-to-terminal-contest predicate reading the terminal state from
// the column `k.known`, worked out once per actor-hand beforehand.
std::string went_over_known() {
    // The result is usable only where the alias `k` has a column `known`; the terminal-inputs
    // stage supplies it through an inner SELECT that exposes terminal_known under that name too.
    return sql_rewrite::replace_marker(draw_outcome_statistics::went(), draw_outcome_statistics::terminal_known(),
                                       "k.known", 1, CHRONOLOGY_CHANGED);
}

// The source-event reads of a draw-outcome predicate redirected to the
// stage `events`.
std::string over_events(const std::string& sql, const std::string& events) {
    // The order matters: the first step yields the text in which the second looks for the
    // identifier `statistic_source_events` and swaps in the stage name.
    const std::string rewritten = statistic_source_events::source_event_expression(sql);
    return sql_rewrite::rewrite(rewritten, {{sql_rewrite::Rule::Kind::identifier, "statistic_source_events", events}})
        .sql;
}

// The proof that a hand's recorded choice stream is complete, of the
// current formats and bound to the hand's current digest.
std::string stream_known(const std::string& hand) {
    // The digest comes from a narrow read index, not the wide hand row.
    return "CASE WHEN EXISTS(SELECT 1 FROM line_prefix_hands l JOIN hands h INDEXED BY hands_row_identity ON "
           "h.id=l.hand_row_id WHERE "
           "l.hand_row_id=" + hand + " AND l.state='known' AND l.source_digest=h.digest AND l.format_version=1 AND "
           "l.research_format=3 AND l.decision_count=(SELECT count(*) FROM line_prefix_events e WHERE "
           "e.hand_row_id=" + hand + ") AND l.decision_count=(SELECT count(*) FROM decision_facts d WHERE "
           "d.hand_row_id=" + hand + ")) THEN 1 ELSE 0 END";
}

// The actor's next recorded betting action of the row `i`, whose hand's
// stream proof is `i.hand_known`.
std::string next_betting_label() {
    // The fields are compared with IS, so two NULLs agree. With "=" a NULL on both sides, such as
    // a draw count on a betting action, would give NULL and fail the proof.
    std::string agreed;
    for (const auto field : AGREED) agreed += " AND e." + std::string(field) + " IS d." + std::string(field);
    // Keeps two outcomes apart: without proof the label is PROJECTION_UNAVAILABLE, while a proven
    // stream with no later betting event gives NO_LATER_BETTING. Otherwise the earliest later
    // event of the same player is named, so a NULL phase, betting round 2 and a raise give "round
    // 2 raise". Draws are not in the list of kinds and are passed over.
    return "CASE WHEN i.context_known IS 1 AND i.hand_known=1 AND EXISTS(SELECT 1 FROM line_prefix_events e JOIN "
           "decision_facts d ON d.hand_row_id=e.hand_row_id AND d.event_index=e.event_index WHERE "
           "e.hand_row_id=i.hand_row_id AND e.event_index=i.event_index AND e.player=i.player" + agreed +
           ") THEN COALESCE((SELECT 'round '||COALESCE(n.phase,n.betting_round)||' '||n.kind FROM line_prefix_events n "
           "WHERE n.hand_row_id=i.hand_row_id AND n.player=i.player AND n.event_index>i.event_index AND n.kind IN "
           "('bet','raise','call','check','fold') ORDER BY n.event_index LIMIT 1),'" + std::string(NO_LATER_BETTING) +
           "') ELSE '" + std::string(PROJECTION_UNAVAILABLE) + "' END AS next_betting_action";
}

// The research engine's cashflow formatting, installed from above.
CashflowFormat& cashflow_slot() {
    // A function-local static is built on first use, so installation from another unit does not
    // depend on the order of static initialisation. Later writes take no lock, so installation
    // belongs before any concurrent use.
    static CashflowFormat format;
    return format;
}

// Requires all three parts at once: the SQL builder needs the aggregate text and the packet
// builder needs both functions. A half-filled format therefore fails at the first use and not
// midway through a report.
const CashflowFormat& cashflow() {
    const CashflowFormat& format = cashflow_slot();
    if (format.big_blind_aggregates.empty() || !format.groups || !format.big_blinds) {
        throw core::ValueError("Research cashflow formatting is not installed");
    }
    return format;
}

// A column that is missing from the row, or whose value is not an integer, real or text, becomes
// JSON null. Integers stay integers and are not widened to reals.
json read_value(const Row& row, const std::string& column) {
    const auto it = row.find(column);
    if (it == row.end()) return nullptr;
    if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    if (const auto* t = std::get_if<std::string>(&it->second)) return *t;
    return nullptr;
}


// Doubles embedded quotes, so it's becomes 'it''s'. Used here for fixed labels and facet names;
// the buckets from a request travel as bound arguments instead.
std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

// An id outside the table gives an empty view, not an error. The views point at static text, so
// they stay valid after the call.
std::string_view label(std::string_view facet) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> LABELS = {{
        {"action", "Recorded actions"},
        {"holding", "Holding before the decision"},
        {"opponent_draw", "Opponents\u2019 prior draws"},
        {"holding_composition", "Holding composition before the decision"},
        {"rank_pattern", "Exact ranks before the decision"},
        {"response", "Recorded direct response patterns"},
        {"actor_response", "Actor\u2019s reply to a raise"},
        {"next_betting_action", "Actor\u2019s next recorded betting action"},
        {"next_round_action", "Actor\u2019s first later recorded betting round"},
        {"terminal_outcome", "Whole-hand terminal outcome"},
    }};
    for (const auto& [id, text] : LABELS)
        if (id == facet) return text;
    return {};
}

// Accepts either JSON text or an already parsed value. The text limits apply to text alone; a
// parsed value goes straight to the version check.
json normalize(const json& value) {
    json selection = value;
    bool text = false;
    if (value.is_string()) {
        const auto& raw = value.get_ref<const std::string&>();
        // This limit is checked before parsing, so oversized text costs no parse.
        if (characters(raw) > MAX_TEXT) throw AnalyticsError(TOO_LARGE);
        try {
            selection = core::parse_strict_json(raw);
        } catch (const std::exception&) {
            // Whatever the strict parser throws is replaced by one selection error, so callers see
            // a single error type for malformed text.
            throw AnalyticsError(NOT_CLOSED);
        }
        text = true;
    }
    // An integer version from 2 to 5 goes to spot_navigation. Everything else, including a missing
    // version or a value that is not an object, falls through to the schema 1 check, which rejects
    // what it does not recognise.
    if (selection.is_object() && integer_in(member(selection, "schema_version"), 2, 5)) {
        return spot_navigation::normalize(selection);
    }
    // Schema 1 has its own text limit, which can be applied only now that parsing has shown the
    // version.
    if (text && characters(value.get_ref<const std::string&>()) > MAX_SCHEMA1_TEXT) throw AnalyticsError(TOO_LARGE);
    return schema_one(selection);
}

// Answers whether the connected analysis can describe this view. It returns false at the first
// failed condition and leaves raising the error to `require_supported`.
bool supported(const json& view) {
    const json& params = member(view, "params");
    if (member(view, "reviewed_ownership") == true || !member(params, "holding_basis").is_null()) return false;  // 1
    const json& filters = member(view, "filters");
    const bool profile = !member(view, "profile_selection").is_null();
    // Null and empty text both count as not set. Other values count as set, including 0 and false.
    const auto set = [&](std::string_view key) {
        const json& v = member(filters, std::string(key));
        return !(v.is_null() || v == "");
    };
    if (member(filters, "family") != "draw") return false;  // 2
    for (const auto key : EXACT) {
        // Without a profile selection all the EXACT keys must be fixed. With one, just these five
        // are required and the remaining keys may be left open.
        const bool needed = !profile || key == "family" || key == "variant" || key == "ruleset_id" ||
                            key == "currency" || key == "unit_scale";
        if (needed && !set(key)) return false;
    }
    // The ruleset is tied to the variant by name: for a listed variant "x" the ruleset must be
    // "legacy.x.v1". The variant is checked to be text first, because it is read as a string right
    // after.
    const json& variant = member(filters, "variant");  // 3
    if (!variant.is_string() || !variants::VARIANTS.find(variant.get_ref<const std::string&>())) return false;
    if (member(filters, "ruleset_id") != "legacy." + variant.get<std::string>() + ".v1") return false;
    if (set("situation")) return false;
    if (!profile) {  // 4
        const bool frozen = !member(view, "identities").is_null();
        // Exactly one source of the actor is accepted. The two flags are equal when both
        // identities and a player are given, or when neither is, and both cases are refused.
        if (frozen == set("player")) return false;
    }
    const json& definition = member(view, "definition");  // 5
    if (statistic_expressions::is_expression(definition)) return false;
    const json& unit = member(definition, "unit");
    if (!(unit.is_null() || unit == "percent")) return false;
    const json& families = member(definition, "families");
    // A profile's definition may cover several families as long as draw is among them. Otherwise
    // the list must be exactly ["draw"], so even ["draw","stud"] is refused.
    if (profile) {
        if (!families.is_array() || std::find(families.begin(), families.end(), json("draw")) == families.end()) {
            return false;
        }
    } else if (families != json::array({"draw"})) {
        return false;
    }
    // Definitions that do not read decisions directly are admitted only when decision_context
    // returns an authoring capability marked as supported.
    if (member(definition, "source") != "decision") {
        const auto capability = decision_context::authoring(definition);
        if (!capability || member(*capability, "supported") != true) return false;
    }
    // One constraint on a dimension outside the list makes the whole view unsupported. A null
    // constraint list is iterated as empty and passes.
    for (const json& item : member(view, "constraints")) {  // 6
        const json& dimension = member(item, "dimension");
        if (!dimension.is_string() || !among(CONNECTED_INTERSECTIONS, dimension.get_ref<const std::string&>())) {
            return false;
        }
    }
    return true;
}

void require_supported(const json& view) {
    if (!supported(view)) throw AnalyticsError(UNSUPPORTED);
}

// The hash covers the whole selection object, version and path included, so a report can be
// matched to the exact selection behind it.
json context(const json& selection) {
    return {{"schema_version", member(selection, "schema_version")},
            {"selection", selection},
            {"selection_hash", hud_manifest::canonical_hash(selection)}};
}

// The view's own holding dimension takes the place of "holding" at the same position. Position
// matters: `aggregate_sql` numbers facets by index and treats the last one as the terminal facet,
// so LEGACY_FACETS must end with the terminal outcome.
std::vector<std::string> active_facets(const json& view) {
    const json& dimension = member(view, "dimension");
    const bool replaced = dimension == "holding_composition" || dimension == "rank_pattern";
    std::vector<std::string> out;
    for (const auto facet : LEGACY_FACETS) {
        out.emplace_back(facet == "holding" && replaced ? dimension.get<std::string>() : std::string(facet));
    }
    return out;
}

// Adds the view's holding dimension when FIELDS does not already have it, so no column is listed
// twice. The facet grouping reads that column by name, which is why it must be carried through the
// stages.
std::vector<std::string> active_fields(const json& view) {
    std::vector<std::string> out(FIELDS.begin(), FIELDS.end());
    const json& dimension = member(view, "dimension");
    if ((dimension == "holding_composition" || dimension == "rank_pattern") &&
        !among(FIELDS, dimension.get_ref<const std::string&>())) {
        out.push_back(dimension.get<std::string>());
    }
    return out;
}

Sql cohort_sql(const json& view, std::string_view source, bool membership_only, std::string_view prefix) {
    return cohort_sql_for(view, selection_of(view), source, membership_only, prefix);
}

// Builds the chain inputs, next-action label, terminal outcome and final rows; the last stage is
// named prefix plus "_rows". With `membership_only` it carries just the key columns and skips
// labels the path does not filter on. The source must already expose the columns that are selected
// and filtered.
Sql cohort_sql_for(const json& view, const json& selection, std::string_view source, bool membership_only,
                   std::string_view prefix) {
    // The C++ `p` is the stage prefix, while `p.` inside the SQL strings is an alias for
    // participant_facts. The two appear side by side below.
    const std::string p(prefix);
    Sql out;
    // 1: population and path conditions.
    std::string where = "1=1";
    // A population of "opportunities" adds no condition, so hits and misses both stay in.
    const json& population = member(selection, "population");
    if (population == "hits") where += " AND stat_hit=1";
    if (population == "misses") where += " AND stat_hit=0";
    for (const json& item : member(selection, "path")) {
        const std::string dimension = item["dimension"].get<std::string>();
        // These two dimensions are not columns of the source. Each is worked out by a later stage
        // and filtered there, so a condition here would name a column that does not exist yet.
        if (dimension == "next_betting_action" || dimension == "terminal_outcome") continue;
        // A closed vocabulary: the dimension is one of FACETS.
        if (!among(FACETS, dimension)) throw AnalyticsError(PATH_SHAPE);
        where += " AND " + dimension + "=?";
        // Arguments are appended in the order their placeholders appear in the text: these path
        // buckets first, then the next-action bucket, then the terminal bucket. Moving a filter
        // means moving its argument too.
        out.args.emplace_back(item["bucket"].get<std::string>());
    }
    // 2: the terminal chronology contract, checked before any text is built.
    const std::string went = went_over_known();

    // 3: the inputs.
    const bool next_betting = names(selection, "next_betting_action");
    // A full cohort needs the label for its facet; a membership cohort needs it only when the path
    // filters on it.
    const bool label_next = !membership_only || next_betting;
    std::vector<std::string> columns;
    if (membership_only) {
        columns = {"hand_row_id", "player", "event_index", "remaining_net"};
        // The label's first test reads context_known, so the narrow column set needs it as well.
        if (label_next) columns.emplace_back("context_known");
    } else {
        columns = active_fields(view);
    }
    out.text += stage(p + "_inputs", "SELECT " + joined(columns) + " FROM " + std::string(source) + " WHERE " + where);
    std::string last = p + "_inputs";
    // Stages carry a hand's or an actor-hand's proof to its rows through a
    // window: a join of two stored stages has no index to probe.
    const std::string kept = joined(columns);
    // Both lists are taken before next_betting_action joins `columns`, because the stages that
    // compute that label cannot select it from their input.
    const std::string kept_i = joined(columns, "i.");

    // 4, 5: the actor's next recorded betting action.
    if (label_next) {
        // When the choice data is not ready, each row gets the unavailable label. A path that asks
        // for any other next-action bucket then matches nothing.
        if (member(view, "_analysis_choice_ready") == true) {
            // The stream proof runs once per hand, on its first row.
            out.text += stage(p + "_choice_hands",
                              "SELECT " + joined(columns, "r.") + ",CASE WHEN r.choice_rank=1 THEN " +
                                  stream_known("r.hand_row_id") + " END AS choice_first FROM (SELECT " + kept +
                                  ",row_number() OVER (PARTITION BY hand_row_id) AS choice_rank FROM " + p +
                                  "_inputs) r");
            // The previous stage put the proof on one row per hand and NULL on the rest. max()
            // ignores NULLs, so rows holding 1, NULL, NULL all receive hand_known 1 without a
            // join.
            out.text += stage(p + "_choices", "SELECT " + kept_i + "," + next_betting_label() + " FROM (SELECT " +
                                                  kept + ",max(choice_first) OVER (PARTITION BY hand_row_id) AS "
                                                  "hand_known FROM " + p + "_choice_hands) i");
        } else {
            out.text += stage(p + "_choices", "SELECT " + kept + "," + sql_text(PROJECTION_UNAVAILABLE) +
                                                  " AS next_betting_action FROM " + p + "_inputs");
        }
        columns.emplace_back("next_betting_action");
        last = p + "_choices";
        // Filtering here, before the terminal stages, spares them the rows that would be dropped
        // anyway. The terminal outcome depends on the hand and player, not on which decisions
        // remain, so its value is unaffected.
        if (next_betting) {
            out.text += stage(p + "_preterminal", "SELECT * FROM " + last + " WHERE next_betting_action=?");
            out.args.emplace_back(bucket_of(selection, "next_betting_action"));
            last = p + "_preterminal";
        }
    }

    // 6, 7: the terminal outcome of each selected actor-hand. Membership
    // alone needs it only to filter on it.
    const bool terminal_bucket = names(selection, "terminal_outcome");
    // Returns under the same "_rows" name as the full path, so a reader need not know which route
    // was taken.
    if (membership_only && !terminal_bucket) {
        out.text += stage(p + "_rows", "SELECT * FROM " + last);
        return out;
    }
    // Rebuilt here because `columns` may have gained next_betting_action, which the earlier lists
    // lack.
    const std::string all = joined(columns);
    const std::string all_k = joined(columns, "k.");
    // The draw-outcome flags the fact writer stored for a player-hand are
    // these predicates' values; an actor-hand without a stored row is worked
    // out here.
    const bool stored = member(view, "_analysis_outcome_ready") == true;
    // Actor-hands with a stored row are left out of the event lookup, since their flags answer the
    // question already.
    const std::string unstored = stored ? " AND NOT EXISTS(SELECT 1 FROM outcome_flags o WHERE "
                                          "o.hand_row_id=k.hand_row_id AND o.player=k.player)"
                                        : "";
    const std::string stored_join =
        stored ? " LEFT JOIN outcome_flags o ON o.hand_row_id=k.hand_row_id AND o.player=k.player" : "";
    const std::string stored_known = stored ? "WHEN o.hand_row_id IS NOT NULL THEN o.draw_outcome_terminal_known " : "";
    // Without stored flags the same two columns exist as constants, so the later stage can use one
    // text for both cases.
    const std::string stored_columns =
        stored ? ",o.hand_row_id IS NOT NULL AS terminal_stored,o.draw_outcome_went AS stored_went"
               : ",0 AS terminal_stored,NULL AS stored_went";
    // The brackets keep the spliced expression whole in front of IS NOT NULL.
    const std::string final_round = "(" + draw_outcome_statistics::final_round() + ")";
    // Each actor-hand is worked out on its first row.
    out.text += stage(p + "_player_keys", "SELECT " + all +
                                              ",row_number() OVER (PARTITION BY hand_row_id,player) AS terminal_rank "
                                              "FROM " + last);
    // Only hands whose selected actor did not fold in the recorded facts
    // can need the canonical events (an automatic fold of someone).
    out.text += stage(p + "_terminal_raw_keys",
                      "SELECT DISTINCT k.hand_row_id FROM " + p + "_player_keys k JOIN participant_facts p ON "
                      "p.hand_row_id=k.hand_row_id AND p.player=k.player WHERE k.terminal_rank=1 AND p.family='draw' "
                      "AND " + final_round + " IS NOT NULL AND NOT EXISTS(SELECT 1 FROM decision_facts f WHERE "
                      "f.hand_row_id=k.hand_row_id AND f.player=k.player AND f.kind='fold')" + unstored);
    // The hand's events as the fact writer stored them from its canonical
    // list (what the draw-outcome statistics read too): decoding the
    // canonical text of every such hand costs more than the whole proof.
    out.text += stage(p + "_terminal_source_events",
                      "SELECT e.hand_row_id,e.event_index,e.actor,e.kind,e.automatic FROM " + p +
                          "_terminal_raw_keys r JOIN fact_source_events e ON e.hand_row_id=r.hand_row_id WHERE "
                          "e.kind='fold' AND e.automatic=1");
    const std::string events = p + "_terminal_source_events";
    // Rows after the first of an actor-hand get NULL at once, which avoids evaluating the costly
    // predicates again. The final window fills them in.
    const std::string first = "WHEN k.terminal_rank<>1 THEN NULL ";
    // A payout is kept only as an integer from 0 to the exact double limit. A real, a NULL or -5
    // becomes NULL and later gets the label for an unknown payout, so it is not mistaken for zero.
    out.text += stage(p + "_terminal_proof",
                      "SELECT " + all_k + ",k.terminal_rank,CASE " + first + stored_known + "WHEN " +
                          over_events(draw_outcome_statistics::terminal_known(), events) +
                          " THEN 1 ELSE 0 END AS terminal_known,CASE " + first + "WHEN typeof(p.won)='integer' AND "
                          "p.won BETWEEN 0 AND " + MAX_SAFE + " THEN p.won END AS terminal_won" + stored_columns +
                          " FROM " + p + "_player_keys k JOIN participant_facts p ON p.hand_row_id=k.hand_row_id AND "
                          "p.player=k.player" + stored_join);
    // A separate stage because the went predicate reads the terminal state as a finished column,
    // `k.known`. Where a stored row exists its flag is used and the predicate is not consulted.
    out.text += stage(p + "_terminal_inputs",
                      "SELECT " + all_k + ",k.terminal_rank,k.terminal_known,k.terminal_won,CASE " + first +
                          "WHEN k.terminal_stored THEN k.stored_went WHEN " + over_events(went, events) +
                          " THEN 1 ELSE 0 END AS terminal_went FROM (SELECT " + all_k +
                          ",k.terminal_rank,k.terminal_known AS known,k.terminal_known,k.terminal_won,k.terminal_stored,"
                          "k.stored_went FROM " + p + "_terminal_proof k) k JOIN participant_facts p ON "
                          "p.hand_row_id=k.hand_row_id AND p.player=k.player");
    // The order of the cases decides the label. Missing proof wins over everything, then not
    // reaching the contest, then an unusable payout, and only then the amount. Known 0 with a
    // payout of 50 is therefore TERMINAL[4], while known 1, went 1 and payout 0 is TERMINAL[1]. IS
    // NOT 1 treats NULL like 0.
    out.text += stage(p + "_terminal",
                      "SELECT " + all + ",CASE WHEN terminal_rank<>1 THEN NULL WHEN terminal_known IS NOT 1 THEN " +
                          sql_text(TERMINAL[4]) + " WHEN terminal_went IS NOT 1 THEN " + sql_text(TERMINAL[3]) +
                          " WHEN terminal_won IS NULL THEN " + sql_text(TERMINAL[2]) + " WHEN terminal_won>0 THEN " +
                          sql_text(TERMINAL[0]) + " ELSE " + sql_text(TERMINAL[1]) + " END AS terminal_label FROM " +
                          p + "_terminal_inputs");
    // One row per actor-hand holds a label and the others are NULL, so max() copies that label to
    // all of them. The window sits in an inner SELECT because WHERE cannot refer to a window
    // result at its own level.
    std::string rows = "SELECT * FROM (SELECT " + all +
                       ",max(terminal_label) OVER (PARTITION BY hand_row_id,player) AS terminal_outcome FROM " + p +
                       "_terminal)";
    if (terminal_bucket) {
        rows += " WHERE terminal_outcome=?";
        out.args.emplace_back(bucket_of(selection, "terminal_outcome"));
    }
    out.text += stage(p + "_rows", rows);
    return out;
}

// Replaces whatever was installed before. Completeness is not tested here but on use.
void install_cashflow(CashflowFormat format) { cashflow_slot() = std::move(format); }

const CashflowFormat& installed_cashflow() { return cashflow(); }

// `prepared` means the caller's chain already has an `analysis_rows` stage; no cohort is built
// then and no arguments are returned. The summary stages bind nothing themselves, so the cohort's
// arguments are the complete list.
Aggregate aggregate_sql(const json& view, bool prepared) {
    const json& selection = selection_of(view);
    if (!prepared && integer_in(member(selection, "schema_version"), 2, 5)) return spot_navigation::aggregate_sql(view);
    // Fetched before any SQL is built, so a missing installation raises its error first.
    const std::string bb = cashflow().big_blind_aggregates;
    Aggregate out;
    if (!prepared) {
        Sql cohort = cohort_sql(view, "interactive_context");
        out.stages = std::move(cohort.text);
        out.args = std::move(cohort.args);
    }
    const std::vector<std::string> facets = active_facets(view);

    // A comparison in SQLite gives 1 or 0, so summing it counts the matches. SUM over no rows is
    // NULL, which COALESCE turns into 0 for an empty cohort. Player-hands are counted through a
    // DISTINCT subquery because COUNT(DISTINCT) takes a single expression.
    out.stages += ",analysis_coverage AS (SELECT COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,"
                  "(SELECT COUNT(*) FROM (SELECT DISTINCT hand_row_id,player FROM analysis_rows)) AS player_hands,"
                  "COALESCE(SUM(stat_hit),0) AS hit_anchors,COALESCE(SUM(context_known),0) AS projected_decisions,"
                  "COALESCE(SUM(holding_state='known'),0) AS known_holdings,"
                  "COALESCE(SUM(holding_state='partial'),0) AS partial_holdings,"
                  "COALESCE(SUM(holding_state='unknown'),0) AS unknown_holdings,"
                  "COALESCE(SUM(projection_state='unavailable'),0) AS unavailable_decisions FROM analysis_rows)";
    // Every facet but the terminal one counts decisions; the terminal one
    // counts actor-hands.
    std::string groups;
    // Stops before the last facet, which is added separately below. Writing i + 1 on the left
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < facets.size(); ++i) {
        groups += (groups.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(i) +
                  " AS facet_index," + sql_text(facets[i]) + " AS facet," + facets[i] +
                  " AS bucket,COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,COALESCE(SUM(stat_hit),0) "
                  "AS hit_anchors,NULL AS player_hands FROM analysis_rows GROUP BY " + facets[i];
    }
    // The inner grouping makes one row per actor-hand, whose outcome is the same on all its
    // decisions. An actor-hand with three selected decisions thus adds 3 to decisions and 1 to
    // player_hands.
    groups += " UNION ALL SELECT " + std::to_string(facets.size() - 1) +
              ",'terminal_outcome',bucket,SUM(decisions),COUNT(DISTINCT hand_row_id),SUM(hit_anchors),COUNT(*) FROM "
              "(SELECT hand_row_id,player,terminal_outcome AS bucket,COUNT(*) AS decisions,COALESCE(SUM(stat_hit),0) "
              "AS hit_anchors FROM analysis_rows GROUP BY hand_row_id,player) GROUP BY bucket";
    out.stages += ",analysis_groups AS (" + groups + ")";
    // Groups are ranked in the facet's own unit: player_hands is NULL except for the terminal
    // facet, so COALESCE falls back to decisions. The bucket name breaks ties, which keeps the
    // order stable. total_groups is counted before the cut, so the report can tell that groups
    // were left out.
    out.stages += ",analysis_ranked AS (SELECT * FROM (SELECT *,COUNT(*) OVER (PARTITION BY facet_index) AS "
                  "total_groups,ROW_NUMBER() OVER (PARTITION BY facet_index ORDER BY COALESCE(player_hands,decisions) "
                  "DESC,bucket) AS rank FROM analysis_groups) WHERE rank<=" + std::to_string(MAX_FACET_GROUPS) + ")";
    std::string money_fields;
    for (const auto field : MONEY_FIELDS) money_fields += "," + std::string(field);
    // DISTINCT leaves one net per action and actor-hand, however many decisions share it. A player
    // who both called and raised in a hand appears under both actions, so the buckets must not be
    // added together. If one net is unusable the whole total becomes NULL: 50, -20 and NULL give
    // no net for 3 player-hands. The limit fetches one extra row to reveal truncation.
    out.stages += ",analysis_money AS (SELECT action AS bucket" + money_fields +
                  ",COUNT(*) AS player_hands,CASE WHEN COUNT(net)=COUNT(*) THEN SUM(net) END AS net FROM (SELECT "
                  "DISTINCT action,hand_row_id,player" + money_fields +
                  ",CASE WHEN typeof(net)='integer' AND net BETWEEN -" + MAX_SAFE + " AND " + MAX_SAFE +
                  " THEN net END AS net FROM analysis_rows) GROUP BY action" + money_fields +
                  " ORDER BY player_hands DESC,bucket,room,variant LIMIT " + std::to_string(MAX_MONEY_GROUPS + 1) + ")";
    out.stages += ",analysis_global_money AS (SELECT " + bb + " FROM analysis_rows)";
    std::string cash_fields;
    for (const auto field : CASHFLOW_FIELDS) cash_fields += "," + std::string(field);
    // Counts decisions, unlike the money stage, so there is no DISTINCT. SUM and AVG skip NULL
    // values, and known_decisions says how many amounts they rest on.
    out.stages += ",analysis_cashflow AS (SELECT action AS bucket" + cash_fields +
                  ",COUNT(*) AS decision_count,COUNT(remaining_net) AS known_decisions,SUM(remaining_net) AS net_sum,"
                  "MIN(remaining_net) AS net_min,MAX(remaining_net) AS net_max,AVG(remaining_net) AS net_average," +
                  bb + " FROM analysis_rows GROUP BY action" + cash_fields + " ORDER BY decision_count DESC,bucket" +
                  cash_fields + " LIMIT " + std::to_string(MAX_MONEY_GROUPS + 1) + ")";

    // The report's eight columns; reals travel outside the JSON text.
    const std::string none = ",NULL,NULL,NULL,NULL,NULL";
    std::string coverage = "json_object(";
    for (std::size_t i = 0; i < COVERAGE.size(); ++i) {
        coverage += (i ? ",'" : "'") + std::string(COVERAGE[i]) + "'," + std::string(COVERAGE[i]);
    }
    coverage += ")";
    std::string money = "json_object('bucket',bucket";
    for (const auto field : MONEY_FIELDS) money += ",'" + std::string(field) + "'," + std::string(field);
    money += ",'player_hands',player_hands)";
    std::string cash = "json_object('bucket',bucket";
    for (const auto field : CASHFLOW_FIELDS) cash += ",'" + std::string(field) + "'," + std::string(field);
    // The object is left open here; the loop below appends the big-blind counts before the bracket
    // is closed.
    cash += ",'decision_count',decision_count,'known_decisions',known_decisions,'net_sum',net_sum,'net_min',net_min,"
            "'net_max',net_max";
    std::string global = "json_object(";
    for (std::size_t i = 0; i < BB_COUNTS.size(); ++i) {
        cash += ",'" + std::string(BB_COUNTS[i]) + "'," + std::string(BB_COUNTS[i]);
        global += (i ? ",'" : "'") + std::string(BB_COUNTS[i]) + "'," + std::string(BB_COUNTS[i]);
    }
    cash += ")";
    global += ")";
    // The branches of the UNION ALL must give the same eight columns in the same order, and the
    // first branch names them. numeric_value carries the net for money rows and the average for
    // cashflow rows. UNION ALL promises no row order, so each row has an ordinal for the packet to
    // sort by.
    out.tail = "SELECT 'analysis_coverage' AS kind,0 AS ordinal," + coverage +
               " AS value,NULL AS numeric_value,NULL AS bb_sum,NULL AS bb_average,NULL AS bb_minimum,NULL AS "
               "bb_maximum FROM analysis_coverage UNION ALL SELECT 'analysis_group',rank,json_object('facet',facet,"
               "'bucket',bucket,'decisions',decisions,'hands',hands,'hit_anchors',hit_anchors,'player_hands',"
               "player_hands,'total_groups',total_groups)" + none +
               " FROM analysis_ranked UNION ALL SELECT 'analysis_money',ROW_NUMBER() OVER (ORDER BY player_hands "
               "DESC,bucket,room,variant)," + money +
               ",net,NULL,NULL,NULL,NULL FROM analysis_money UNION ALL SELECT 'analysis_cashflow',ROW_NUMBER() OVER "
               "(ORDER BY decision_count DESC,bucket" + cash_fields + ")," + cash +
               ",net_average,bb_sum,bb_average,bb_minimum,bb_maximum FROM analysis_cashflow UNION ALL SELECT "
               "'analysis_global_money',0," + global +
               ",NULL,bb_sum,bb_average,bb_minimum,bb_maximum FROM analysis_global_money";
    return out;
}

// Expects the rows of the SELECT from `aggregate_sql`, called with the same view and the same
// `prepared` value, since both functions choose the spot_navigation route by that test.
json packet(const json& view, const std::vector<Row>& rows, bool prepared) {
    const json& selection = selection_of(view);
    if (!prepared && integer_in(member(selection, "schema_version"), 2, 5)) return spot_navigation::packet(view, rows);
    json coverage = nullptr;
    json global = nullptr;
    std::map<std::string, std::vector<std::pair<int64_t, json>>> groups;
    std::vector<std::pair<int64_t, json>> money, cash;
    for (const Row& row : rows) {
        const auto found = row.find("kind");
        const auto* kind = found == row.end() ? nullptr : std::get_if<std::string>(&found->second);
        // The rfind at position 0 is a prefix test. Rows of other kinds may be mixed into the same
        // result and are passed over.
        if (!kind || kind->rfind("analysis_", 0) != 0) continue;
        const auto* text = std::get_if<std::string>(&row.at("value"));
        if (!text) throw AnalyticsError("The research report rows changed");
        json value = core::parse_strict_json(*text);
        const auto* ordinal_value = std::get_if<int64_t>(&row.at("ordinal"));
        const int64_t ordinal = ordinal_value ? *ordinal_value : 0;
        const auto real = [&](const char* column) { return read_value(row, column); };
        if (*kind == "analysis_coverage") {
            coverage = std::move(value);
        } else if (*kind == "analysis_global_money") {
            for (const auto name : BB_FLOATS) value[std::string(name)] = real(std::string(name).c_str());
            global = std::move(value);
        } else if (*kind == "analysis_group") {
            // The name is copied out before the value is moved, because the map key must not
            // depend on an object that is being emptied.
            const std::string facet = value["facet"].get<std::string>();
            groups[facet].emplace_back(ordinal, std::move(value));
        } else if (*kind == "analysis_money") {
            value["net"] = real("numeric_value");
            money.emplace_back(ordinal, std::move(value));
        } else if (*kind == "analysis_cashflow") {
            value["net_average"] = real("numeric_value");
            for (const auto name : BB_FLOATS) value[std::string(name)] = real(std::string(name).c_str());
            cash.emplace_back(ordinal, std::move(value));
        }
    }
    // The coverage stage has no GROUP BY, so it yields one row even for an empty cohort. Its
    // absence means the rows did not come from the expected SELECT, not that nothing matched.
    if (coverage.is_null()) throw AnalyticsError("Connected spot analysis coverage is missing");
    if (global.is_null()) throw AnalyticsError("Connected spot money coverage is missing");
    const auto by_ordinal = [](auto& list) {
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    const auto count = [&](const char* key) { return member(coverage, key).is_number_integer() ? coverage[key].get<int64_t>() : 0; };
    // What is neither projected nor marked unavailable is still pending: 100 decisions with 90
    // projected and 4 unavailable leave 6.
    coverage["pending_decisions"] =
        count("decisions") - count("projected_decisions") - count("unavailable_decisions");

    json facets = json::array();
    for (const std::string& facet : active_facets(view)) {
        const bool terminal = facet == "terminal_outcome";
        // Creates an empty list for a facet without rows, so the facet still appears in the report
        // with a total of 0.
        auto& list = groups[facet];
        by_ordinal(list);
        int64_t total = 0;
        json shown = json::array();
        for (auto& [ordinal, group] : list) {
            // The groups of one facet all carry the same total, so reading it on every pass is
            // harmless. It moves up to the facet and is removed from the group, as is player_hands
            // where it would be null.
            total = group["total_groups"].get<int64_t>();
            group.erase("total_groups");
            group.erase("facet");
            if (!terminal) group.erase("player_hands");
            shown.push_back(std::move(group));
        }
        // The denominator follows the unit: terminal groups are measured against player-hands and
        // the other facets against decisions. Mixing them would distort the shares.
        facets.push_back({{"id", facet},
                          {"label", label(facet)},
                          {"unit", terminal ? "player_hands" : "decisions"},
                          {"denominator", coverage[terminal ? "player_hands" : "decisions"]},
                          {"total_groups", total},
                          {"truncated", total > MAX_FACET_GROUPS},
                          {"groups", std::move(shown)}});
    }
    by_ordinal(money);
    json outcomes = json::array();
    for (auto& [ordinal, group] : money) {
        // Drops the extra row that was fetched to detect truncation.
        if (static_cast<int64_t>(outcomes.size()) < MAX_MONEY_GROUPS) outcomes.push_back(std::move(group));
    }
    by_ordinal(cash);
    std::vector<json> cash_rows;
    // No row is dropped here, so the formatter can receive up to MAX_MONEY_GROUPS + 1 rows,
    // including the extra one.
    for (auto& [ordinal, group] : cash) cash_rows.push_back(std::move(group));

    const CashflowFormat& format = cashflow();
    json out = context(selection);
    out["coverage"] = coverage;
    out["facets"] = std::move(facets);
    out["cashflow"] = format.groups(cash_rows, "action");
    out["big_blinds"] = format.big_blinds(global, count("decisions"));
    // Moving the groups out above emptied the elements but not the list, so its size still
    // includes the extra row.
    out["outcomes_truncated"] = static_cast<int64_t>(money.size()) > MAX_MONEY_GROUPS;
    out["outcomes"] = std::move(outcomes);
    json boundaries = json::array();
    for (const auto text : BOUNDARIES) boundaries.push_back(text);
    out["boundaries"] = std::move(boundaries);
    return out;
}

}  // namespace qm::spot_analysis
