/*
 * Turns a view's SQL chain into one large statement that counts decisions by action and holding,
 * and sorts the returned rows into JSON. The entry functions append named stages to the chain,
 * which must already define research, evaluated and anchors. In the matrix and the comparison each
 * section is one arm of a UNION ALL, so a single read yields them all and item_of rebuilds the
 * items. Bound values must be added in the order their placeholders stand in the finished text.
 * The comparison pools two populations to choose shared axes; the side summary has no axes and
 * returns plain totals.
 */
#include "quill_mark/spots/matrix_aggregation.hpp"

#include <array>
#include <functional>
#include <utility>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sql_rewrite.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"

namespace qm::matrix_aggregation {

namespace {

constexpr const char* BAD_LIMITS = "Choose bounded matrix presentation limits";
constexpr const char* BAD_AXES = "Matrix axes must be bounded and explicit";
constexpr const char* NOT_RECONCILED = "The matrix aggregate population could not be reconciled";
constexpr const char* TWO_VIEWS = "Two explicit matrix populations are required";
constexpr const char* RETROSPECTIVE = "Causal aggregation cannot reinterpret retrospective rows";
constexpr const char* BAD_COMPARISON_LIMITS = "Choose bounded comparison axes";

// This order sets the cashflow grouping, its tie-breaking sort and the order of the population
// columns. A field added here must also exist in research, because population_columns selects it
// from there.
constexpr std::array<std::string_view, 10> GROUP_FIELDS = {
    "room", "player", "family", "variant", "ruleset_id", "betting", "game_kind", "tournament_id", "currency",
    "unit_scale"};
// These names must match the aliases in bb_nulls and bb_reals. item_of looks the columns up by
// name, and real_of turns a name it can't find into null without an error.
constexpr std::array<std::string_view, 4> BB_REALS = {"bb_sum", "bb_average", "bb_minimum", "bb_maximum"};

// The checked limits as plain integers. The SQL builders write them into the statement as digits
// instead of binding them, so they take no place in the argument order.
struct Limits {
    int64_t rows = 0;
    int64_t actions = 0;
    int64_t cashflow = 0;
};

bool bounded(const json& value, int64_t low, int64_t high) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(high) && low <= 0;
    const int64_t n = value.get<int64_t>();
    return n >= low && n <= high;
}

// The size test and the three contains tests together refuse both a missing and an extra key. The
// message comes from the caller, so a matrix and a comparison fail with their own wording.
Limits read_limits(const json& limits, const char* message) {
    if (!limits.is_object() || limits.size() != 3 || !limits.contains("row_limit") ||
        !limits.contains("action_limit") || !limits.contains("cashflow_limit")) {
        throw core::AnalyticsError(message);
    }
    if (!bounded(limits["row_limit"], 4, MAX_ROWS) || !bounded(limits["action_limit"], 1, MAX_ACTIONS) ||
        !bounded(limits["cashflow_limit"], 1, MAX_CASHFLOW_GROUPS)) {
        throw core::AnalyticsError(message);
    }
    return {limits["row_limit"].get<int64_t>(), limits["action_limit"].get<int64_t>(),
            limits["cashflow_limit"].get<int64_t>()};
}

// Each name has a comma in front, so the result goes straight after another column:
// "action,holding" followed by fields() reads "action,holding,room,player" and so on.
std::string fields(std::string_view prefix = "") {
    std::string out;
    for (const auto field : GROUP_FIELDS) {
        out += ",";
        out += prefix;
        out += field;
    }
    return out;
}

// The narrowed population: player once, then the grouping fields without it.
std::string population_columns(bool event_index, std::string_view holding = "holding") {
    std::string out = "hand_row_id,";
    // The event index is needed where single opportunities are told apart, as in the comparison's
    // overlap, which identifies one by hand, player and event index.
    if (event_index) out += "event_index,";
    out += "player";
    for (const auto field : GROUP_FIELDS) {
        if (field == "player") continue;
        out += ",";
        out += field;
    }
    out += ",action,";
    // The holding text is inserted as written, so a caller may pass a whole expression as long as
    // it ends in "AS holding"; later stages refer to the column by that name.
    out += holding;
    out += ",holding_state,stat_hit,context_known,projection_state,remaining_net,cashflow_big_blind";
    return out;
}

// Both hints go between AS and the opening parenthesis of a stage. hint() marks stages whose rows
// are to be stored because several later stages read them; inline_hint() marks stages that merely
// rename a stored one.
std::string hint() { return std::string(core::materialized_hint()); }
std::string inline_hint() { return std::string(core::not_materialized_hint()); }

// Sort key that puts unavailable, unknown and partial holdings ahead of the rest, so a row limit
// cuts known holdings first. With a limit of 4, one unknown holding and ten known ones, the
// unknown one stays and the three known ones with the most opportunities fill the remaining
// places. A NULL state falls to ELSE and ranks with the known ones.
std::string rank(std::string_view state) {
    const std::string s(state);
    return "(CASE " + s + " WHEN 'unavailable' THEN 0 WHEN 'unknown' THEN 1 WHEN 'partial' THEN 2 ELSE 3 END)";
}

// Named in every arm: a compound statement's column names are its first arm's.
std::string bb_nulls() { return ",NULL AS bb_sum,NULL AS bb_average,NULL AS bb_minimum,NULL AS bb_maximum"; }
// Same four columns in the same order as bb_nulls, because UNION ALL pairs columns by position and
// not by name.
std::string bb_reals() { return ",bb_sum,bb_average,bb_minimum,bb_maximum"; }

// The per-group counts of a matrix section.
const char* COUNTS = "COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits,COUNT(DISTINCT hand_row_id) AS hands";

// COUNT(remaining_net) skips nulls, and so do the sum, minimum, maximum and average. Decisions
// with nets 5, NULL and -2 give decision_count 3, known_decisions 2, net_sum 3 and net_average
// 1.5; with no known net those four amounts are NULL. The engine's fragment has to supply the bb_
// columns that the payloads and bb_reals name.
std::string cashflow_aggregates(const Engine& engine) {
    return "COUNT(*) AS decision_count,COUNT(remaining_net) AS known_decisions,SUM(remaining_net) AS net_sum,"
           "MIN(remaining_net) AS net_min,MAX(remaining_net) AS net_max,AVG(remaining_net) AS net_average," +
           engine.big_blind_aggregates();
}

// The holding is sent under both 'bucket' and 'holding'. net_average and the four big-blind reals
// are left out of the object on purpose of exactness: they travel as columns and item_of puts them
// back.
std::string cashflow_object() {
    std::string out = "json_object('action',action,'bucket',holding,'holding',holding,'holding_state',holding_state";
    for (const auto field : GROUP_FIELDS) {
        out += ",'";
        out += field;
        out += "',";
        out += field;
    }
    out += ",'decision_count',decision_count,'known_decisions',known_decisions,'net_sum',net_sum,'net_min',net_min,"
           "'net_max',net_max,'bb_decision_count',bb_decision_count,'bb_known_decisions',bb_known_decisions,"
           "'bb_missing_cashflow_decisions',bb_missing_cashflow_decisions,'bb_unavailable_blind_decisions',"
           "bb_unavailable_blind_decisions)";
    return out;
}

// Carries counts alone; item_of adds the four big-blind reals from their columns, so a cell has no
// net amounts.
const char* CELL_OBJECT =
    "json_object('action',action,'holding',holding,'holding_state',holding_state,'opportunities',opportunities,"
    "'hits',hits,'hands',hands,'bb_decision_count',bb_decision_count,'bb_known_decisions',bb_known_decisions,"
    "'bb_missing_cashflow_decisions',bb_missing_cashflow_decisions,'bb_unavailable_blind_decisions',"
    "bb_unavailable_blind_decisions)";

// Without a GROUP BY these aggregates give one row even for an empty population, with zeros
// throughout, and the check for exactly one totals row depends on that. "rows" is quoted because
// ROWS is an SQL keyword. unavailable_decisions looks at projection_state, not at holding_state.
std::string totals_columns(bool axis) {
    std::string out =
        "COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits,COUNT(DISTINCT hand_row_id) AS hands,"
        "COUNT(DISTINCT action) AS actions,COUNT(DISTINCT holding) AS \"rows\",COALESCE(SUM(context_known),0) AS "
        "projected_decisions,COUNT(CASE WHEN holding_state='known' THEN 1 END) AS known_holdings,COUNT(CASE WHEN "
        "holding_state='partial' THEN 1 END) AS partial_holdings,COUNT(CASE WHEN holding_state='unknown' THEN 1 "
        "END) AS unknown_holdings,COUNT(CASE WHEN projection_state='unavailable' THEN 1 END) AS "
        "unavailable_decisions,COUNT(remaining_net) AS known_cashflow_decisions";
    // A row axis can bring in the states pending and calculating. totals_object must be given the
    // same flag, or it would name columns that this list didn't select.
    if (axis) {
        out += ",COUNT(CASE WHEN holding_state='pending' THEN 1 END) AS pending_replacement_holdings,COUNT(CASE WHEN "
               "holding_state='calculating' THEN 1 END) AS calculating_holdings,COUNT(CASE WHEN "
               "holding_state='unavailable' THEN 1 END) AS unavailable_holdings";
    }
    return out;
}

// Besides the columns of totals_columns it names base_opportunities, base_hits and
// anchored_opportunities, so the matrix_totals stage it reads from has to join those in.
std::string totals_object(bool axis) {
    std::string out =
        "json_object('opportunities',opportunities,'hits',hits,'hands',hands,'actions',actions,'rows',\"rows\","
        "'projected_decisions',projected_decisions,'known_holdings',known_holdings,'partial_holdings',"
        "partial_holdings,'unknown_holdings',unknown_holdings,'unavailable_decisions',unavailable_decisions,"
        "'known_cashflow_decisions',known_cashflow_decisions,'base_opportunities',base_opportunities,'base_hits',"
        "base_hits,'anchored_opportunities',anchored_opportunities";
    if (axis) {
        out += ",'pending_replacement_holdings',pending_replacement_holdings,'calculating_holdings',"
               "calculating_holdings,'unavailable_holdings',unavailable_holdings";
    }
    return out + ")";
}

// One closing SELECT: section, payload, net average, the four big-blind
// reals, section position, item position. Reals travel in their own
// columns so they reach the caller exactly as SQLite computed them.
std::string closing(std::string_view section, int position, const std::string& object, std::string_view net,
                    const std::string& reals, const std::string& item, const std::string& from,
                    std::string_view side = "NULL") {
    // The arms must agree on ten columns in this order: section, side, payload, net_average, the
    // four big-blind reals, section_position and item_position. A column added here reaches all
    // arms at once; one added by hand to a single arm would break the UNION ALL.
    return "SELECT '" + std::string(section) + "' AS section," + std::string(side) + " AS side," + object +
           " AS payload," + std::string(net) + " AS net_average" + reals + "," + std::to_string(position) +
           " AS section_position," + item + " AS item_position FROM " + from;
}

// The ORDER BY of a compound select can sort only by its result columns, which is why both
// positions are selected. SQLite places a NULL side first, and 'left' sorts before 'right'.
std::string final_order() { return " ORDER BY section_position,side,item_position"; }

// A missing column, a NULL and a value that isn't text all read as the empty string. The
// comparison uses this to recognise sections without a side. The result refers into the row or to
// the static string, so it must not outlive the row.
const std::string& text_of(const Row& row, const char* column) {
    static const std::string empty;
    const auto found = row.find(column);
    if (found == row.end()) return empty;
    const auto* text = std::get_if<std::string>(&found->second);
    return text ? *text : empty;
}

json real_of(const Row& row, std::string_view column) {
    const auto found = row.find(std::string(column));
    if (found == row.end()) return nullptr;
    if (const auto* real = std::get_if<double>(&found->second)) return *real;
    // SQLite may hand back an integer where a real is expected; converting it keeps the JSON
    // number a floating one in either case. NULL, text or a missing column becomes JSON null.
    if (const auto* integer = std::get_if<int64_t>(&found->second)) return static_cast<double>(*integer);
    return nullptr;
}

// One read row as a section item: the JSON payload with the reals set from
// their own columns for the sections that carry them.
json item_of(const Row& row, const std::string& section) {
    // A row without a payload reads as empty text, which json::parse rejects with an exception, so
    // a malformed row ends the request instead of adding an empty item.
    json item = json::parse(text_of(row, "payload"));
    // The other sections select NULL as net_average, and leaving the key out there keeps their
    // items free of a meaningless null.
    if (section == "cashflow") item["net_average"] = real_of(row, "net_average");
    if (section == "cells" || section == "cashflow") {
        for (const auto real : BB_REALS) item[std::string(real)] = real_of(row, real);
    }
    return item;
}

// The first list is taken by value, so the view's own arguments stay as they are while the
// statement gets an extended copy.
std::vector<core::SqlValue> joined(std::vector<core::SqlValue> args, const std::vector<core::SqlValue>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

using Stage = std::function<void(const std::string&)>;

// The states a comparison accepts. aggregate_matrix has a list of its own, because a row axis adds
// two more.
const char* ALLOWED_STATES = "'known','partial','unknown','unavailable'";

// The shared axes: `count` of each action and each (holding, state) pair of
// `actions` and `rows`, in axis order, cut to the limits.
void axis_stages(const Stage& stage, const Limits& limit, const std::string& count, const std::string& actions,
                 const std::string& rows) {
    // The actions and rows texts are inserted after FROM and may bring their own GROUP BY. Count
    // is then either an aggregate over raw rows or an expression over rows already grouped. Ties
    // are broken by name, so the same data gives the same cut every time.
    stage("matrix_axis_actions AS (SELECT action," + count + " AS opportunities FROM " + actions +
          " ORDER BY opportunities DESC,action LIMIT " + std::to_string(limit.actions) + ")");
    // The pair of holding and state is the axis entry here, so a holding found in two states takes
    // two places; matrix_inconsistent reports such a holding.
    stage("matrix_axis_rows AS (SELECT holding,holding_state," + count + " AS opportunities FROM " + rows +
          " ORDER BY " + rank("holding_state") + ",opportunities DESC,holding,holding_state LIMIT " +
          std::to_string(limit.rows) + ")");
}

// Two populations: every section reads both sides' rows, and the axes pool them.
void two_view_sections(const Stage& stage, const Limits& limit) {
    // UNION ALL keeps duplicates, so a decision found in both views counts twice in the pooled
    // axes. The left and right stages must list the same columns in the same order.
    stage("matrix_population AS (SELECT * FROM left_population UNION ALL SELECT * FROM right_population)");
    stage("matrix_base AS (SELECT * FROM left_base UNION ALL SELECT * FROM right_base)");
    stage("matrix_eligible AS (SELECT * FROM left_eligible UNION ALL SELECT * FROM right_eligible)");
    // Each side starts from its base row, so an empty population still counts.
    stage("matrix_side_totals AS (SELECT side," + totals_columns(false) + " FROM matrix_population GROUP BY side)");
    // These keys must be the column names that totals_columns(false) produces. They are quoted
    // because of "rows".
    std::string zeroed;
    for (const char* key : {"opportunities", "hits", "hands", "actions", "rows", "projected_decisions",
                            "known_holdings", "partial_holdings", "unknown_holdings", "unavailable_decisions",
                            "known_cashflow_decisions"}) {
        zeroed += std::string(",COALESCE(t.\"") + key + "\",0) AS \"" + key + "\"";
    }
    // A side with no population rows has no group in matrix_side_totals. The left join from its
    // base row keeps it with zeros, which gives the one totals row per side that is checked after
    // the read.
    stage("matrix_totals AS (SELECT b.side,b.base_opportunities,b.base_hits,b.anchored_opportunities" + zeroed +
          " FROM matrix_base b LEFT JOIN matrix_side_totals t ON t.side=b.side)");
    // Names at most one bad holding per side, the first in sort order. A holding is bad if it
    // occurs in more than one state or if a state is NULL or outside the allowed list. HAVING is
    // applied before ROW_NUMBER counts, so n=1 is the first among the bad holdings and not among
    // all.
    stage("matrix_inconsistent AS (SELECT side,holding FROM (SELECT side,holding,ROW_NUMBER() OVER (PARTITION BY side "
          "ORDER BY holding) AS n FROM matrix_population GROUP BY side,holding HAVING COUNT(DISTINCT holding_state)>1 "
          "OR MAX(holding_state IS NULL OR holding_state NOT IN (" +
          std::string(ALLOWED_STATES) + "))=1) WHERE n=1)");
    axis_stages(stage, limit, "COUNT(*)", "matrix_population GROUP BY action",
                "matrix_population GROUP BY holding,holding_state");
    // Counted before the axis limits apply, so the reader can see how many actions and rows were
    // left out.
    stage("matrix_axis_totals AS (SELECT (SELECT COUNT(DISTINCT action) FROM matrix_population) AS total_actions,"
          "(SELECT COUNT(*) FROM (SELECT DISTINCT holding,holding_state FROM matrix_population)) AS total_rows)");
    // INTERSECT drops duplicates, so this counts distinct keys present on both sides: left hands
    // 1, 1, 2 against right hands 1, 3 give 1.
    const auto overlap = [](const char* columns, const char* from) {
        const std::string select = std::string("SELECT ") + columns + " FROM " + from;
        return "(SELECT COUNT(*) FROM (" + select + " WHERE side='left' INTERSECT " + select + " WHERE side='right'))";
    };
    stage("matrix_overlap AS (SELECT " + overlap("hand_row_id", "matrix_eligible") + " AS eligible_histories," +
          overlap("hand_row_id", "matrix_population") + " AS selected_histories," +
          overlap("hand_row_id,player,event_index", "matrix_population") + " AS selected_opportunities)");
    // A side without decisions for a shared action gets no row for it, so an action that is on the
    // axis but missing from a side's columns stands for zero there.
    stage("matrix_columns AS (SELECT side,action," + std::string(COUNTS) +
          " FROM matrix_population WHERE action IN (SELECT action FROM matrix_axis_actions) GROUP BY side,action)");
    stage("matrix_rows AS (SELECT side,holding,holding_state," + std::string(COUNTS) +
          " FROM matrix_population WHERE (holding,holding_state) IN (SELECT holding,holding_state FROM "
          "matrix_axis_rows) GROUP BY side,holding,holding_state)");
    stage("matrix_hand_counts AS (SELECT side,hand_row_id,COUNT(DISTINCT player) AS players FROM matrix_population "
          "GROUP BY side,hand_row_id)");
    // player_hands counts a hand once for each distinct player in it. A hand with two selected
    // players and another with one give player_hands 3, hands 2 and overlap_hands 1. Starting from
    // matrix_base keeps an empty side as a row of zeros, since the caller expects one row per
    // side.
    stage("matrix_participation AS (SELECT b.side,COALESCE(SUM(h.players),0) AS player_hands,COUNT(h.hand_row_id) "
          "AS hands,COUNT(CASE WHEN h.players>1 THEN 1 END) AS overlap_hands FROM matrix_base b LEFT JOIN "
          "matrix_hand_counts h ON h.side=b.side GROUP BY b.side)");
    // Hands with more than one eligible row on the same side. A side with none has no row here,
    // hence the COALESCE to 0 in the next stage.
    stage("matrix_eligible_repeats AS (SELECT side,COUNT(*) AS overlap_hands FROM (SELECT side,hand_row_id FROM "
          "matrix_eligible GROUP BY side,hand_row_id HAVING COUNT(*)>1) GROUP BY side)");
    // A side without eligible rows joins one row of nulls, which is no account.
    stage("matrix_side_population AS (SELECT b.side,COUNT(e.hand_row_id) AS player_hands,COUNT(DISTINCT "
          "e.hand_row_id) AS unique_hands,COUNT(DISTINCT CASE WHEN e.side IS NOT NULL THEN json_array(e.room,e.player) "
          "END) AS accounts_with_hands,MIN(e.timestamp) AS first_hand,MAX(e.timestamp) AS last_hand,COALESCE((SELECT "
          "r.overlap_hands FROM matrix_eligible_repeats r WHERE r.side=b.side),0) AS overlap_hands FROM matrix_base b "
          "LEFT JOIN matrix_eligible e ON e.side=b.side GROUP BY b.side)");
}

// One view on both sides: its sections are computed once, as the left side.
// Each axis is one grouped pass that also gives the side's columns or rows,
// the axis total and the inconsistent holding; the hands and the eligible
// hands are one pass each, shared by participation, population and overlap.
// A side intersected with itself is its distinct rows, and the pooled axes
// count it twice.
void one_view_sections(const Stage& stage, const Limits& limit) {
    // Names for the side's stored stages, not copies of them.
    stage("matrix_population AS " + inline_hint() + "(SELECT * FROM left_population)");
    stage("matrix_base AS " + inline_hint() + "(SELECT * FROM left_base)");
    stage("matrix_eligible AS " + inline_hint() + "(SELECT * FROM left_eligible)");
    // The inner select is a single ungrouped row and matrix_base holds one row, so this cross join
    // gives exactly one totals row, with the side taken from the base.
    stage("matrix_totals AS (SELECT b.side,b.base_opportunities,b.base_hits,b.anchored_opportunities,t.* FROM (SELECT " +
          totals_columns(false) + " FROM matrix_population) t,matrix_base b)");
    stage("matrix_action_groups AS " + hint() + "(SELECT action," + COUNTS +
          " FROM matrix_population GROUP BY action)");
    stage("matrix_holding_groups AS " + hint() + "(SELECT holding,holding_state," + COUNTS +
          " FROM matrix_population GROUP BY holding,holding_state)");
    // A holding's distinct states are its non-null groups.
    stage("matrix_inconsistent AS (SELECT 'left' AS side,holding FROM matrix_holding_groups GROUP BY holding HAVING "
          "COUNT(holding_state)>1 OR MAX(holding_state IS NULL OR holding_state NOT IN (" +
          std::string(ALLOWED_STATES) + "))=1 ORDER BY holding LIMIT 1)");
    // An action with 30 opportunities shows 60 on the axis, just as 30 from each side would after
    // pooling. Doubling all counts leaves their order alone, so the limits cut at the same place.
    axis_stages(stage, limit, "2*opportunities", "matrix_action_groups", "matrix_holding_groups");
    // COUNT(action) passes over a group whose action is NULL, as COUNT(DISTINCT action) does in
    // the two-view form. Holdings are counted with COUNT(*), because the SELECT DISTINCT there
    // keeps nulls.
    stage("matrix_axis_totals AS (SELECT (SELECT COUNT(action) FROM matrix_action_groups) AS total_actions,(SELECT "
          "COUNT(*) FROM matrix_holding_groups) AS total_rows)");
    stage("matrix_columns AS (SELECT 'left' AS side,action,opportunities,hits,hands FROM matrix_action_groups WHERE "
          "action IN (SELECT action FROM matrix_axis_actions))");
    stage("matrix_rows AS (SELECT 'left' AS side,holding,holding_state,opportunities,hits,hands FROM "
          "matrix_holding_groups WHERE (holding,holding_state) IN (SELECT holding,holding_state FROM "
          "matrix_axis_rows))");
    stage("matrix_hand_counts AS (SELECT hand_row_id,COUNT(DISTINCT player) AS players FROM matrix_population GROUP "
          "BY hand_row_id)");
    // No join to the base is needed here: an ungrouped aggregate gives its one row even when no
    // hands were selected, and COALESCE turns the empty sum into 0.
    stage("matrix_participation AS (SELECT 'left' AS side,COALESCE(SUM(players),0) AS player_hands,COUNT(hand_row_id) "
          "AS hands,COUNT(CASE WHEN players>1 THEN 1 END) AS overlap_hands FROM matrix_hand_counts)");
    stage("matrix_eligible_hands AS (SELECT hand_row_id,COUNT(*) AS hand_rows FROM matrix_eligible GROUP BY "
          "hand_row_id)");
    // The CASE leaves the group of NULL hand ids out of the sum, to agree with
    // COUNT(e.hand_row_id) in the two-view form, which skips nulls as well. With hands of 2, 1 and
    // 1 eligible rows, player_hands is 4, unique_hands 3 and overlap_hands 1.
    stage("matrix_side_population AS (SELECT 'left' AS side,COALESCE(SUM(CASE WHEN hand_row_id IS NOT NULL THEN "
          "hand_rows END),0) AS player_hands,COUNT(hand_row_id) AS unique_hands,(SELECT COUNT(DISTINCT "
          "json_array(room,player)) FROM matrix_eligible) AS accounts_with_hands,(SELECT MIN(timestamp) FROM "
          "matrix_eligible) AS first_hand,(SELECT MAX(timestamp) FROM matrix_eligible) AS last_hand,COUNT(CASE WHEN "
          "hand_rows>1 THEN 1 END) AS overlap_hands FROM matrix_eligible_hands)");
    stage("matrix_overlap AS (SELECT (SELECT COUNT(*) FROM matrix_eligible_hands) AS eligible_histories,(SELECT "
          "COUNT(*) FROM matrix_hand_counts) AS selected_histories,(SELECT COUNT(*) FROM (SELECT DISTINCT "
          "hand_row_id,player,event_index FROM matrix_population)) AS selected_opportunities)");
}

}  // namespace

// Callers outside get the list with event_index, the same columns that the comparison selects from
// research.
std::string population_columns() { return population_columns(true); }

// Appends the matrix stages to one view's chain, reads them in a single statement and files the
// rows by section. Null axes let the data choose columns and rows under the limits; given axes fix
// them in advance. The grouped flag adds the participation section. A holding in conflicting
// states is not thrown as an error: it comes back in the inconsistent section, which the caller
// has to look at.
json aggregate_matrix(Engine& engine, const View& view, const json& limits, const json& grouped, const json& axes) {
    const Limits limit = read_limits(limits, BAD_LIMITS);
    if (!grouped.is_boolean()) throw core::AnalyticsError(BAD_LIMITS);
    // Given axes are held to MAX_ACTIONS and MAX_ROWS; the request's own row and action limits are
    // validated but then cut nothing. Empty arrays are accepted and give empty columns, rows,
    // cells and cashflow, while the totals still cover the whole population.
    if (!axes.is_null()) {
        if (!axes.is_object() || axes.size() != 2 || !axes.contains("actions") || !axes.contains("rows") ||
            !axes["actions"].is_array() || !axes["rows"].is_array() ||
            axes["actions"].size() > static_cast<std::size_t>(MAX_ACTIONS) ||
            axes["rows"].size() > static_cast<std::size_t>(MAX_ROWS)) {
            throw core::AnalyticsError(BAD_AXES);
        }
        for (const json& action : axes["actions"])
            if (!action.is_string()) throw core::AnalyticsError(BAD_AXES);
        for (const json& row : axes["rows"]) {
            if (!row.is_object() || row.size() != 2 || !row.contains("holding") || !row.contains("holding_state") ||
                !row["holding"].is_string() || !row["holding_state"].is_string()) {
                throw core::AnalyticsError(BAD_AXES);
            }
        }
    }
    const bool group = grouped.get<bool>();
    engine.check();

    // An explicit null row_axis is treated like an absent one.
    const json axis = view.members.is_object() && view.members.contains("row_axis") ? view.members["row_axis"] : json();
    const bool with_axis = !axis.is_null();
    // Values for placeholders that come after the view's chain. They are gathered here in text
    // order: the row axis first, then the two axes arrays.
    std::vector<core::SqlValue> extra;
    std::string sql = view.sql;
    if (with_axis) {
        holding_groups::RowColumns columns;
        // Both composition columns carry the same label; a view has the one
        // its dimension or its causal selectors asked for.
        const bool labelled = view.members.value("composition", false) == true;
        columns.composition = labelled ? "holding_composition" : "holding_composition_v1";
        columns.state = holding_composition::state_sql("context", "family", "variant", "ruleset_id");
        columns.holding = "holding";
        columns.available = "context_known=1";
        columns.projection_state = "projection_state";
        const std::string row_id = holding_groups::axis_row_sql(axis, extra, columns);
        // The row id gets a stage of its own because the next stage reads it more than once, to
        // test its prefix and to cut the state out of it.
        sql += ",matrix_axis AS " + hint() + "(SELECT " + population_columns(false, "(" + row_id + ") AS holding") +
               " FROM research)";
        // The axis decides the state: a "state:" row id names it, any other row is known.
        std::string derived = population_columns(false);
        // The 15 characters replaced are ",holding_state," with both commas, and the new text
        // begins and ends with a comma as well. SQL substr counts from 1, so 'state:pending'
        // matches on its first six characters and yields 'pending' from the seventh. If
        // population_columns stopped producing this exact text, find would return npos and replace
        // would throw.
        derived.replace(derived.find(",holding_state,"), 15,
                        ",CASE WHEN substr(holding,1,6)='state:' THEN substr(holding,7) ELSE 'known' END AS "
                        "holding_state,");
        sql += ",matrix_population AS " + hint() + "(SELECT " + derived + " FROM matrix_axis)";
    } else {
        sql += ",matrix_population AS " + hint() + "(SELECT " + population_columns(false) + " FROM research)";
    }
    // pending and calculating are legal only with a row axis; without one they mark the holding as
    // inconsistent.
    const std::string allowed = with_axis ? "'known','partial','unknown','unavailable','pending','calculating'"
                                          : "'known','partial','unknown','unavailable'";

    // Counted from evaluated and not from matrix_population, so base_opportunities need not equal
    // opportunities.
    sql += ",matrix_base_counts AS (SELECT COUNT(*) AS base_opportunities,COALESCE(SUM(hit),0) AS base_hits FROM "
           "evaluated WHERE opportunity=1)";
    sql += ",matrix_anchor_counts AS (SELECT COUNT(*) AS anchored_opportunities FROM anchors)";
    // All three sources hold exactly one row, so the cross join does too, even if the population
    // is empty.
    sql += ",matrix_totals AS (SELECT t.*,b.base_opportunities,b.base_hits,a.anchored_opportunities FROM (SELECT " +
           totals_columns(with_axis) + " FROM matrix_population) t,matrix_base_counts b,matrix_anchor_counts a)";
    sql += ",matrix_inconsistent AS (SELECT holding FROM matrix_population GROUP BY holding HAVING "
           "COUNT(DISTINCT holding_state)>1 OR MAX(holding_state IS NULL OR holding_state NOT IN (" +
           allowed + "))=1 ORDER BY holding LIMIT 1)";
    if (axes.is_null()) {
        sql += ",matrix_columns AS (SELECT action," + std::string(COUNTS) +
               " FROM matrix_population GROUP BY action ORDER BY opportunities DESC,action LIMIT " +
               std::to_string(limit.actions) + ")";
        // Rows are grouped by holding alone, so MIN merely picks the one state a consistent
        // holding has. Where a holding has several, MIN would hide the conflict, and
        // matrix_inconsistent is what brings it out.
        sql += ",matrix_rows AS (SELECT holding,MIN(holding_state) AS holding_state," + std::string(COUNTS) +
               " FROM matrix_population GROUP BY holding ORDER BY " + rank("MIN(holding_state)") +
               ",opportunities DESC,holding LIMIT " + std::to_string(limit.rows) + ")";
    } else {
        // The whole array is bound as one JSON text and unpacked by json_each, so the statement
        // stays the same however many actions are asked for.
        sql += ",matrix_columns AS (SELECT action," + std::string(COUNTS) +
               " FROM matrix_population WHERE action IN (SELECT value FROM json_each(?)) GROUP BY action)";
        // Holding and state must both match. A holding that is in another state here than in the
        // given axes drops out of the rows, and with it go its cells and cashflow.
        sql += ",matrix_rows AS (SELECT holding,MIN(holding_state) AS holding_state," + std::string(COUNTS) +
               " FROM matrix_population WHERE EXISTS (SELECT 1 FROM json_each(?) r WHERE "
               "json_extract(r.value,'$.holding')=holding AND json_extract(r.value,'$.holding_state')=holding_state) "
               "GROUP BY holding)";
        // Actions before rows, because the placeholder in matrix_columns stands before the one in
        // matrix_rows.
        extra.emplace_back(axes["actions"].dump());
        extra.emplace_back(axes["rows"].dump());
    }
    // Cells and cashflow are limited to the chosen axes by this one stage, so neither can name an
    // action or holding that the columns and rows lack. The totals keep reading the full
    // population.
    sql += ",matrix_visible AS " + hint() +
           "(SELECT * FROM matrix_population WHERE action IN (SELECT action FROM matrix_columns) AND holding IN "
           "(SELECT holding FROM matrix_rows))";
    // Only pairs with decisions form a group, so a combination without any has no cell rather than
    // a cell of zeros.
    sql += ",matrix_cells AS (SELECT action,holding,MIN(holding_state) AS holding_state," + std::string(COUNTS) +
           "," + engine.big_blind_aggregates() + " FROM matrix_visible GROUP BY holding,action)";
    // Asks for one group more than the limit: with a cashflow limit of 50 up to 51 come back, and
    // the 51st shows that there were more. Nothing here removes it, so the caller has to allow for
    // limit plus one.
    sql += ",matrix_cashflow AS (SELECT action,holding,MIN(holding_state) AS holding_state" + fields() + "," +
           cashflow_aggregates(engine) + " FROM matrix_visible GROUP BY action,holding" + fields() +
           " ORDER BY decision_count DESC,action,holding" + fields() + " LIMIT " +
           std::to_string(limit.cashflow + 1) + ")";
    if (group) {
        sql += ",matrix_hand_counts AS (SELECT hand_row_id,COUNT(DISTINCT player) AS players FROM matrix_population "
               "GROUP BY hand_row_id)";
        sql += ",matrix_participation AS (SELECT COALESCE(SUM(players),0) AS player_hands,COUNT(*) AS hands,"
               "COUNT(CASE WHEN players>1 THEN 1 END) AS overlap_hands FROM matrix_hand_counts)";
    }

    const std::string nulls = bb_nulls();
    // The first arm names the columns of the whole result. The item positions repeat the sort
    // order of the limited stages, since a stage's own order isn't guaranteed to survive the
    // union. Columns and rows are therefore ordered by this view's counts even when the axes were
    // given in another order.
    std::vector<std::string> parts = {
        closing("totals", 0, totals_object(with_axis), "NULL", nulls, "0", "matrix_totals"),
        closing("inconsistent", 1, "json_object('holding',holding)", "NULL", nulls, "0", "matrix_inconsistent"),
        closing("columns", 2, "json_object('action',action,'opportunities',opportunities,'hits',hits,'hands',hands)",
                "NULL", nulls, "ROW_NUMBER() OVER (ORDER BY opportunities DESC,action)", "matrix_columns"),
        closing("rows", 3,
                "json_object('holding',holding,'holding_state',holding_state,'opportunities',opportunities,'hits',"
                "hits,'hands',hands)",
                "NULL", nulls,
                "ROW_NUMBER() OVER (ORDER BY " + rank("holding_state") + ",opportunities DESC,holding)",
                "matrix_rows"),
        closing("cells", 4, CELL_OBJECT, "NULL", bb_reals(), "ROW_NUMBER() OVER (ORDER BY holding,action)",
                "matrix_cells"),
        closing("cashflow", 5, cashflow_object(), "net_average", bb_reals(),
                "ROW_NUMBER() OVER (ORDER BY decision_count DESC,action,holding" + fields() + ")", "matrix_cashflow"),
    };
    if (group) {
        parts.push_back(closing("participation", 6,
                                "json_object('player_hands',player_hands,'hands',hands,'overlap_hands',overlap_hands)",
                                "NULL", nulls, "0", "matrix_participation"));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i == 0 ? " " : " UNION ALL ") + parts[i];
    sql += final_order();

    json out = json::object();
    // Creating the arrays first makes a section without rows come back as an empty array instead
    // of a missing key.
    for (const char* section : {"totals", "inconsistent", "columns", "rows", "cells", "cashflow"})
        out[section] = json::array();
    if (group) out["participation"] = json::array();
    // The view's arguments come first because its chain opens the statement.
    for (const Row& row : engine.rows(sql, joined(view.args, extra))) {
        engine.check();
        const std::string& section = text_of(row, "section");
        out[section].push_back(item_of(row, section));
    }
    // Both sections come from ungrouped aggregates, so an empty population still gives one row
    // each. Any other number is an error and not an empty result.
    if (out["totals"].size() != 1 || (group && out["participation"].size() != 1)) {
        throw core::AnalyticsError(NOT_RECONCILED);
    }
    engine.check();
    return out;
}

// Compares two views in one statement. Each side gets a stored population, base counts and
// eligible hands; the axes are chosen from both populations together, so the two sides can be laid
// next to each other. Sections belonging to a side end up under sides, the shared ones at the top
// level.
json aggregate_comparison(Engine& engine, const std::map<std::string, View>& views, const json& limits) {
    if (views.size() != 2 || !views.contains("left") || !views.contains("right")) {
        throw core::AnalyticsError(TWO_VIEWS);
    }
    for (const auto& [side, view] : views) {
        if (view.members.is_object() && view.members.contains("retrospective") &&
            !view.members["retrospective"].is_null()) {
            throw core::AnalyticsError(RETROSPECTIVE);
        }
    }
    const Limits limit = read_limits(limits, BAD_COMPARISON_LIMITS);
    engine.check();

    const View& left = views.at("left");
    const View& right = views.at("right");
    // Tests identity, not equality: the addresses of the members are compared, so two views with
    // equal text in separate objects still go through the two-view stages.
    const bool same = &left.sql == &right.sql && &left.args == &right.args && &left.members == &right.members;

    // One view on both sides heads the statement with its chain, so its
    // population and its base counts share the chain's stages. The base
    // counts read every anchor's event index, which the population reads
    // for its own rows: an anchor stage left inline is stored instead, so
    // each index is looked up once.
    std::string sql = "WITH ";
    if (same) {
        const auto stored = sql_rewrite::rewrite(
            left.sql, {{sql_rewrite::Rule::Kind::marker, ",anchors AS NOT MATERIALIZED (", ",anchors AS " + hint() + "("}});
        // The rewritten chain is used only if the marker was found exactly once; with no match or
        // several, the chain stays as it was. The assignment replaces the "WITH " above because
        // the chain brings its own.
        sql = stored.counts[0] == 1 ? stored.sql : left.sql;
    }
    // The arguments must follow the placeholders. One shared view binds its chain once at the
    // head; separate views bind theirs at each use, for population and for base counts. With 3
    // chain values and 2 scope values, a separate side adds 3, 3 and 2, while the shared view
    // needs 3 and 2 in all.
    std::vector<core::SqlValue> args = same ? left.args : std::vector<core::SqlValue>{};
    bool first = !same;
    // Puts the comma between stages. A shared view already has stages in front, so even the first
    // one added here needs a comma.
    auto stage = [&](const std::string& text) {
        sql += (first ? "" : ",") + text;
        first = false;
    };
    // Only anchors with an event index are counted. Both inner selects give one row, so each side
    // has exactly one base row, which the left joins later start from.
    const std::string base_counts =
        "SELECT b.base_opportunities,b.base_hits,a.anchored_opportunities FROM (SELECT COUNT(*) AS "
        "base_opportunities,COALESCE(SUM(hit),0) AS base_hits FROM evaluated WHERE opportunity=1) b,(SELECT "
        "COUNT(*) AS anchored_opportunities FROM anchors WHERE event_index IS NOT NULL) a";
    for (const auto* name : {"left", "right"}) {
        const std::string side = name;
        const View& view = views.at(side);
        // One view on both sides: its sections are computed once, as the
        // left side, and copied to the right below.
        if (side == "right" && same) continue;
        // A view of its own heads each of its stages with its chain; one
        // view on both sides already heads the statement.
        const auto over_view = [&](const std::string& select) {
            if (same) return select;
            // Arguments are added as the text is built, so each call must be used exactly once and
            // in the order the pieces enter the statement.
            args.insert(args.end(), view.args.begin(), view.args.end());
            return view.sql + " " + select;
        };
        stage(side + "_population AS " + hint() + "(SELECT '" + side + "' AS side," + population_columns(true) +
              " FROM (" + over_view("SELECT " + population_columns(true) + " FROM research") + "))");
        stage(side + "_base AS " + hint() + "(SELECT '" + side + "' AS side,* FROM (" + over_view(base_counts) + "))");
        // Eligible hands come from the view's filters compiled separately from its chain, so they
        // don't depend on whether a hand has a row in research. The projection names the columns
        // that the population section reads for accounts and for first and last hand.
        scope_compiler::ScopeOptions options;
        const json& members = view.members;
        options.reviewed_ownership = members.value("reviewed_ownership", false) == true;
        options.identities = members.contains("identities") ? members["identities"] : json();
        options.projection = std::set<std::string>{"room", "player", "timestamp"};
        options.hand_id = false;
        const json filters = members.contains("filters") ? members["filters"] : json::object();
        const auto scope = scope_compiler::compile_plain(query_filters::QueryFilters::parse(filters), options);
        stage(side + "_eligible AS " + hint() + "(SELECT '" + side + "' AS side,room,player,timestamp,hand_row_id FROM (" +
              scope.sql + " SELECT room,player,timestamp,hand_row_id FROM eligible))");
        // Bound after the two uses of the chain, since the eligible stage is the last one written
        // for this side.
        args.insert(args.end(), scope.values.begin(), scope.values.end());
    }
    if (same) {
        one_view_sections(stage, limit);
    } else {
        two_view_sections(stage, limit);
    }
    // Filtering by the pair keeps a holding in one state from bringing in its rows in another
    // state that the axis cut.
    stage("matrix_visible AS " + hint() +
          "(SELECT * FROM matrix_population WHERE action IN (SELECT action FROM matrix_axis_actions) AND "
          "(holding,holding_state) IN (SELECT holding,holding_state FROM matrix_axis_rows))");
    stage("matrix_cells AS (SELECT side,action,holding,holding_state," + std::string(COUNTS) + "," +
          engine.big_blind_aggregates() + " FROM matrix_visible GROUP BY side,holding,holding_state,action)");
    const std::string cash_order = "COUNT(*) DESC,action,holding,holding_state" + fields();
    // A LIMIT would cut across both sides together, so the rank restarts for each side. With a
    // limit of 50, up to 51 groups come back for left and as many for right, the last one showing
    // that more exist.
    stage("matrix_cashflow AS (SELECT * FROM (SELECT side,action,holding,holding_state" + fields() + "," +
          cashflow_aggregates(engine) + ",ROW_NUMBER() OVER (PARTITION BY side ORDER BY " + cash_order +
          ") AS cash_rank FROM matrix_visible GROUP BY side,action,holding,holding_state" + fields() +
          ") WHERE cash_rank<=" + std::to_string(limit.cashflow + 1) + ")");

    const std::string nulls = bb_nulls();
    // The two axes, their totals and the overlap leave side at its default NULL, which is what
    // sends them to the top level when the rows are read.
    const std::vector<std::string> parts = {
        closing("totals", 0, totals_object(false), "NULL", nulls, "0", "matrix_totals", "side"),
        closing("inconsistent", 1, "json_object('holding',holding)", "NULL", nulls, "0", "matrix_inconsistent",
                "side"),
        closing("columns", 2, "json_object('action',action,'opportunities',opportunities,'hits',hits,'hands',hands)",
                "NULL", nulls, "ROW_NUMBER() OVER (PARTITION BY side ORDER BY opportunities DESC,action)",
                "matrix_columns", "side"),
        closing("rows", 3,
                "json_object('holding',holding,'holding_state',holding_state,'opportunities',opportunities,'hits',"
                "hits,'hands',hands)",
                "NULL", nulls,
                "ROW_NUMBER() OVER (PARTITION BY side ORDER BY " + rank("holding_state") +
                    ",opportunities DESC,holding,holding_state)",
                "matrix_rows", "side"),
        closing("cells", 4, CELL_OBJECT, "NULL", bb_reals(),
                "ROW_NUMBER() OVER (PARTITION BY side ORDER BY holding,holding_state,action)", "matrix_cells", "side"),
        closing("cashflow", 5, cashflow_object(), "net_average", bb_reals(), "cash_rank", "matrix_cashflow", "side"),
        closing("participation", 6,
                "json_object('player_hands',player_hands,'hands',hands,'overlap_hands',overlap_hands)", "NULL", nulls,
                "0", "matrix_participation", "side"),
        closing("population", 7,
                "json_object('player_hands',player_hands,'unique_hands',unique_hands,'accounts_with_hands',"
                "accounts_with_hands,'first_hand',first_hand,'last_hand',last_hand,'overlap_hands',overlap_hands)",
                "NULL", nulls, "0", "matrix_side_population", "side"),
        closing("axis_actions", 8, "json_object('action',action,'opportunities',opportunities)", "NULL", nulls,
                "ROW_NUMBER() OVER (ORDER BY opportunities DESC,action)", "matrix_axis_actions"),
        closing("axis_rows", 9, "json_object('holding',holding,'holding_state',holding_state,'opportunities',opportunities)",
                "NULL", nulls,
                "ROW_NUMBER() OVER (ORDER BY " + rank("holding_state") + ",opportunities DESC,holding,holding_state)",
                "matrix_axis_rows"),
        closing("axis_totals", 10, "json_object('total_actions',total_actions,'total_rows',total_rows)", "NULL", nulls,
                "0", "matrix_axis_totals"),
        closing("overlap", 11,
                "json_object('eligible_histories',eligible_histories,'selected_histories',selected_histories,"
                "'selected_opportunities',selected_opportunities)",
                "NULL", nulls, "0", "matrix_overlap"),
    };
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i == 0 ? " " : " UNION ALL ") + parts[i];
    sql += final_order();

    json out = {{"axis_actions", json::array()}, {"axis_rows", json::array()}, {"axis_totals", json::array()},
                {"overlap", json::array()}, {"sides", json::object()}};
    for (const char* side : {"left", "right"}) {
        json& sections = out["sides"][side];
        for (const char* section :
             {"totals", "inconsistent", "columns", "rows", "cells", "cashflow", "participation", "population"}) {
            sections[section] = json::array();
        }
    }
    for (const Row& row : engine.rows(sql, args)) {
        engine.check();
        const std::string& section = text_of(row, "section");
        const std::string& side = text_of(row, "side");
        json item = item_of(row, section);
        // An empty side means the column was NULL, so the section is shared by both sides.
        if (side.empty()) out[section].push_back(std::move(item));
        else out["sides"][side][section].push_back(std::move(item));
    }
    // With one view the statement returned rows for the left alone. The copy must come before the
    // check below, which would otherwise find the right side empty.
    if (same) out["sides"]["right"] = out["sides"]["left"];
    for (const char* side : {"left", "right"}) {
        const json& sections = out["sides"][side];
        // The base row gives each side one totals and one participation row even when its
        // population is empty, so another count means the result can't be used.
        if (sections["totals"].size() != 1 || sections["participation"].size() != 1) {
            throw core::AnalyticsError(NOT_RECONCILED);
        }
    }
    engine.check();
    return out;
}

// Gives the totals and the player counts of one view without axes, cells or cashflow. It doesn't
// look for holdings in conflicting states, so a caller that needs that has to use one of the other
// two functions.
json aggregate_side_summary(Engine& engine, const View& view) {
    engine.check();
    std::string sql = view.sql;
    // Stored with just the columns needed, because the totals and the count of players per hand
    // both read it.
    sql += ",side_population AS " + hint() +
           "(SELECT hand_row_id,player,holding_state,stat_hit,context_known,projection_state,remaining_net FROM "
           "research)";
    sql += ",side_hand_players AS (SELECT hand_row_id,COUNT(DISTINCT player) AS players FROM side_population GROUP "
           "BY hand_row_id)";
    // Four one-row subqueries are cross-joined, so the result is one row even for an empty
    // population. A hand with two players adds 2 to player_hands and 1 to overlap_hands, but
    // counts once in hands.
    sql += " SELECT json_object('opportunities',t.opportunities,'hits',t.hits,'hands',t.hands,'projected_decisions',"
           "t.projected_decisions,'known_holdings',t.known_holdings,'partial_holdings',t.partial_holdings,"
           "'unknown_holdings',t.unknown_holdings,'unavailable_decisions',t.unavailable_decisions,"
           "'known_cashflow_decisions',t.known_cashflow_decisions,'base_opportunities',b.base_opportunities,"
           "'base_hits',b.base_hits,'anchored_opportunities',a.anchored_opportunities,'player_hands',p.player_hands,"
           "'overlap_hands',p.overlap_hands) AS payload FROM (SELECT COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),"
           "0) AS hits,COUNT(DISTINCT hand_row_id) AS hands,COALESCE(SUM(context_known),0) AS projected_decisions,"
           "COUNT(CASE WHEN holding_state='known' THEN 1 END) AS known_holdings,COUNT(CASE WHEN "
           "holding_state='partial' THEN 1 END) AS partial_holdings,COUNT(CASE WHEN holding_state='unknown' THEN 1 "
           "END) AS unknown_holdings,COUNT(CASE WHEN projection_state='unavailable' THEN 1 END) AS "
           "unavailable_decisions,COUNT(remaining_net) AS known_cashflow_decisions FROM side_population) t,(SELECT "
           "COUNT(*) AS base_opportunities,COALESCE(SUM(hit),0) AS base_hits FROM evaluated WHERE opportunity=1) b,"
           "(SELECT COUNT(*) AS anchored_opportunities FROM anchors WHERE event_index IS NOT NULL) a,(SELECT "
           "COALESCE(SUM(players),0) AS player_hands,COUNT(CASE WHEN players>1 THEN 1 END) AS overlap_hands FROM "
           "side_hand_players) p";
    const auto rows = engine.rows(sql, view.args);
    if (rows.size() != 1) throw core::AnalyticsError(NOT_RECONCILED);
    engine.check();
    // The payload holds integers and no reals, so it is parsed as it stands without going through
    // item_of.
    return json::parse(text_of(rows.front(), "payload"));
}

}  // namespace qm::matrix_aggregation
