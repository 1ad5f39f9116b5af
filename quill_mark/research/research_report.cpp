/*
 * Builds the research report of one prepared view: counts and rates, the page of groups for the
 * selected dimension, outcomes, cashflow and the coverage that qualifies them. `report` runs
 * `build` inside the opponent-group guard, and `build` prepares the view and holds its population
 * before any other statement reads it. `report_rows` then computes the bulk in one SQL statement
 * whose rows are tagged by kind and decoded into an `Answer`. Coverage packets decide whether the
 * context rate keeps its value or is withheld. The view's `members` JSON is the shared state:
 * `build` adds keys to it that later steps receive with the view, so the order of those steps
 * matters.
 */
#include "quill_mark/research/research_report.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_coverage.hpp"
#include "quill_mark/statistics/statistic_predicates.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::research_report {

namespace {

using core::AnalyticsError;
using core::member;
using core::SqlValue;
using stat_research::ResearchView;
using stat_research::StatResearch;
using Row = StatResearch::Row;

// Keeps amounts of different games, tournaments, currencies and unit scales apart. The list is
// spliced in both as selected columns and as grouping keys, so a net is summed only where its
// units agree.
constexpr const char* MONEY_SCOPE = "room,family,variant,ruleset_id,betting,game_kind,tournament_id,currency,unit_scale";
constexpr std::string_view AGGRESSOR = "aggressor_position";

// A missing column, a NULL and a value of another type all read as 0, so this suits only columns
// such as COUNT or a coalesced SUM, where 0 is the honest empty answer.
int64_t integer(const Row& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end()) return 0;
    const auto* value = std::get_if<int64_t>(&it->second);
    return value ? *value : 0;
}

// A missing column becomes JSON null here, unlike in `integer`, so an absent amount stays distinct
// from a zero one.
json value(const Row& row, const std::string& key) {
    const auto it = row.find(key);
    return it == row.end() ? json(nullptr) : stat_research::value_json(it->second);
}

// The view's stage chain with one more statement appended; its population
// stages inlined, so that a statement reading a stage twice stores only
// what it names itself.
std::string with_chain(const ResearchView& view, const std::string& tail) {
    // `tail` must open with a comma to add further stages, or with a space and SELECT to end the
    // chain, because it is joined directly onto the text of the last stage.
    return research_samples::inlined_stages(view.sql) + tail;
}

// Placeholders bind by position and the view's SQL stands before the tail, so the view's arguments
// must come first and `more` must follow the order of the question marks in the tail.
std::vector<SqlValue> with_args(const ResearchView& view, const std::vector<SqlValue>& more) {
    std::vector<SqlValue> out = view.args;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Every source but "decision" counts as a participant statistic, whose unit is a player in a hand
// rather than a single decision.
bool participant(const json& definition) { return member(definition, "source") != "decision"; }

// The order of a dimension's groups: positions in first-round order for the
// aggressor's position, else the largest groups first; then the bucket text.
std::string group_order(std::string_view dimension, const std::string& bucket = "bucket") {
    // The bucket text is the tie-break in both orders. Without it, groups of equal rank could
    // change places between two requests and be repeated or lost across pages.
    if (dimension == AGGRESSOR) return facts::position_sort_sql(bucket) + "," + bucket;
    return "decisions DESC," + bucket;
}

// The search condition over `bucket`: every character of the search is
// literal. LIKE ends its pattern at a NUL, so a search holding one is
// compared byte for byte instead.
std::string search_condition(const std::string& search, const std::string& bucket, std::vector<SqlValue>& args) {
    // An empty search adds neither a placeholder nor an argument. The other two branches add
    // exactly one of each, which keeps the argument list in step with the SQL.
    if (search.empty()) return "1=1";
    if (search.find('\0') != std::string::npos) {
        args.emplace_back(core::Blob{search});
        return "instr(CAST(" + bucket + " AS BLOB),?)>0";
    }
    // The search `5%_a` becomes the pattern `%5\%\_a%`, which finds those four characters anywhere
    // in the bucket. The escape character itself must be escaped too, or a backslash in the search
    // would swallow the character after it.
    std::string pattern = "%";
    for (const char c : search) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    args.emplace_back(pattern);
    return bucket + " LIKE ? ESCAPE '\\'";
}

// ",<name>_groups AS (...),<name>_filtered AS (...)": the groups of `source`
// by `bucket`, each `matched` (1 or 0) by the search, and those it keeps.
// Totals read `matched` rather than a subquery over the groups: SQLite
// builds a subquery's own copy of the stages beneath it, chain included.
std::string group_stages(const std::string& name, const std::string& source, const std::string& bucket,
                         const std::string& search, std::vector<SqlValue>& args) {
    // The condition sits one level outside the GROUP BY so that it can name the `bucket` alias.
    // For a NULL bucket a non-empty search yields NULL, so that group is neither counted by
    // SUM(matched) nor kept by the filter, while an empty search keeps it. COALESCE covers a group
    // whose `stat_hit` is NULL throughout.
    std::string sql = "," + name + "_groups AS (SELECT *,(" + search_condition(search, "bucket", args) +
                      ") AS matched FROM (SELECT " + bucket +
                      " AS bucket,COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,"
                      "COALESCE(SUM(stat_hit=1),0) AS hit_anchors FROM " +
                      source + " GROUP BY " + bucket + "))";
    sql += "," + name + "_filtered AS (SELECT * FROM " + name + "_groups WHERE matched)";
    return sql;
}

// The outcome groups of the page's rows (`rows`, a FROM clause whose
// columns include `bucket`): distinct player-hands per bucket and money
// scope, at most one more than shown, in outcome order.
std::string money_select(const std::string& rows) {
    // The inner DISTINCT stops a net from being added once per decision: a player who acts three
    // times in a hand in one bucket and loses 40 gives one player-hand and -40, not -120. A hand
    // whose decisions fall in two buckets counts in both, so nets must not be added up across
    // buckets. The extra row beyond the limit is how `build` detects truncation.
    return "SELECT bucket," + std::string(MONEY_SCOPE) +
           ",COUNT(*) AS player_hands,SUM(net) AS net,ROW_NUMBER() OVER (ORDER BY COUNT(*) DESC,bucket,room,variant) "
           "AS ordinal FROM (SELECT DISTINCT bucket,hand_row_id,player," +
           MONEY_SCOPE + ",net FROM " + rows + ") GROUP BY bucket," + MONEY_SCOPE +
           " ORDER BY player_hands DESC,bucket,room,variant LIMIT " + std::to_string(MAX_OUTCOMES + 1);
}

json outcome(const json& row) {
    json out = json::object();
    for (const char* key : {"bucket", "room", "family", "variant", "ruleset_id", "betting", "game_kind",
                            "tournament_id", "currency", "unit_scale", "player_hands", "net"}) {
        out[key] = member(row, key);
    }
    return out;
}

// Copies only the public keys, which drops the `dimension_index` and `total` that the rows of the
// full form carry for decoding.
ordered_json group_row(const json& row) {
    ordered_json out = ordered_json::object();
    for (const char* key : {"bucket", "decisions", "hands", "hit_anchors"}) out[key] = member(row, key);
    return out;
}

// Research-row coverage; `pending_decisions` is what is neither projected
// nor unavailable.
struct Coverage {
    // The first two fields count the statistic's own units from `evaluated`; the others count
    // research rows. The two kinds need not agree, so `hits` must not be divided by `decisions`.
    int64_t opportunities = 0, hits = 0, decisions = 0, hands = 0, projected = 0, known = 0, partial = 0,
            unknown = 0, unavailable = 0;
    // With 10 decisions, 7 projected and 2 unavailable, 1 is pending. The subtraction relies on no
    // row being both projected and unavailable.
    ordered_json to_json() const {
        return {{"opportunities", opportunities},
                {"hits", hits},
                {"decisions", decisions},
                {"hands", hands},
                {"projected_decisions", projected},
                {"known_holdings", known},
                {"partial_holdings", partial},
                {"unknown_holdings", unknown},
                {"unavailable_decisions", unavailable},
                {"pending_decisions", decisions - projected - unavailable}};
    }
};

// The coverage counts of the rows of `source` beside the statistic's own
// opportunity and hit units. Both are one-row subqueries of the FROM
// clause: a scalar subquery would rebuild the chain beneath `evaluated`.
std::string coverage_select(const std::string& source) {
    // Each subquery is an aggregate without GROUP BY and so gives exactly one row, and the cross
    // join gives one row as well. Over an empty population the counts are 0 and COALESCE turns the
    // NULL of SUM into 0.
    return "SELECT units.opportunities,units.hits,counted.* FROM (SELECT COUNT(*) AS decisions,COUNT(DISTINCT "
           "hand_row_id) AS hands,COALESCE(SUM(context_known=1),0) AS projected,COALESCE(SUM(holding_state='known'),0) "
           "AS known,COALESCE(SUM(holding_state='partial'),0) AS partial,COALESCE(SUM(holding_state='unknown'),0) AS "
           "unknown,COALESCE(SUM(projection_state='unavailable'),0) AS unavailable FROM " +
           source +
           ") counted,(SELECT COUNT(*) AS opportunities,COALESCE(SUM(hit=1),0) AS hits FROM evaluated WHERE "
           "opportunity=1) units";
}

// The values are listed in the declaration order of `Coverage`, so a field moved or added there
// must be moved or added here too. The keys are the short names from the SQL, not the long ones
// that `to_json` writes.
Coverage coverage_of(const json& row) {
    const auto get = [&](const char* key) { return member(row, key).is_number_integer() ? row[key].get<int64_t>() : 0; };
    return {get("opportunities"), get("hits"),    get("decisions"), get("hands"),      get("projected"),
            get("known"),         get("partial"), get("unknown"),   get("unavailable")};
}

// The conditional units: distinct (player-hand, hit) for a participant
// statistic, else the rows.
std::string conditional_select(const json& definition, const std::string& source) {
    // A player with three decisions in one hand, all hits, is one opportunity and one hit for a
    // participant statistic, but three of each for a decision statistic.
    const std::string units =
        participant(definition) ? "(SELECT DISTINCT hand_row_id,player,stat_hit FROM " + source + ")" : source;
    return "SELECT COUNT(*) AS opportunities,COALESCE(SUM(stat_hit),0) AS hits FROM " + units;
}

// What the selected page gives.
struct Page {
    // `groups` holds only the requested slice, `total` counts the buckets that match the search,
    // and `unfiltered` counts all buckets before the search.
    json groups = json::array();
    int64_t unfiltered = 0;
    int64_t total = 0;
};

// The decoded union rows. `outcomes` and `cashflow` may each hold one row more than their limit,
// and `build` or the cashflow formatter receives them in that state.
struct Answer {
    Coverage coverage;
    int64_t conditional_opportunities = 0, conditional_hits = 0;
    Page page;
    json outcomes = json::array();
    std::vector<json> cashflow;
    // The full form's first groups of every offered dimension, with each
    // dimension's number of buckets; the selected dimension's are its page.
    std::vector<std::pair<json, int64_t>> groups;
};

// The groups of every dimension of `dimensions` but the selected one, at
// most MAX_GROUPS each in group order, numbered `index * 100 + ordinal`.
std::string dimension_stages(const Dimensions& dimensions, std::string_view selected) {
    // The selected dimension is skipped because its groups come from the page stages, and because
    // `report_rows` carries its column under the name `bucket` only.
    std::string sql = ",interactive_dimension_groups AS (";
    bool first = true;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        const std::string id(dimensions[i].first);
        if (id == selected) continue;
        // Window functions run after GROUP BY, so COUNT(*) OVER () is the number of groups, not of
        // rows. Each row thus carries the full total even though only the first MAX_GROUPS are
        // read later. The index is the position in `dimensions`, which leads the decoder back to
        // the right slot.
        sql += (first ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(i) + " AS dimension_index," + id +
               " AS bucket,COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,COALESCE(SUM(stat_hit=1),0) AS "
               "hit_anchors,ROW_NUMBER() OVER (ORDER BY " +
               (dimensions[i].first == AGGRESSOR ? facts::position_sort_sql(id) : std::string("COUNT(*) DESC")) + "," +
               id + ") AS ordinal,COUNT(*) OVER () AS total FROM interactive_rows "
               "GROUP BY " + id;
        first = false;
    }
    // With no other dimension to group, the stage still needs a valid SELECT. This one supplies
    // the column names and no rows.
    if (first) sql += "SELECT 0 AS dimension_index,NULL AS bucket,0 AS decisions,0 AS hands,0 AS hit_anchors,0 AS "
                      "ordinal,0 AS total WHERE 0";
    return sql + ")";
}

// The whole report's counts, groups, page, outcomes and cashflow in one
// statement of union rows over one stored narrow stage; the full form
// (`every` set) adds the groups of every other dimension. Amounts that are
// not exact integers travel in their own columns, outside the JSON text.
Answer report_rows(StatResearch& research, const ResearchView& view, const Dimensions* every) {
    // The selected dimension is spliced in as a column name, so it must name a column of
    // `context_population`; the placeholders carry only the search and the page bounds.
    const json& m = view.members;
    const std::string dimension = m["dimension"].get<std::string>();
    std::vector<SqlValue> args;
    std::string columns = "hand_row_id,player,stat_hit,context_known,holding_state,projection_state," + dimension +
                          " AS bucket," + MONEY_SCOPE + ",net,remaining_net,cashflow_big_blind";
    // The other dimensions are needed only for `dimension_stages`. The selected one is already
    // present as `bucket`, so it is not added again under its own name.
    if (every) {
        for (const auto& [id, label] : *every)
            if (id != dimension) columns += "," + std::string(id);
    }
    // Several later stages read this one. The hint asks for it to be stored, so that the costly
    // chain beneath is not evaluated again for each reader.
    std::string sql = ",interactive_context AS " + std::string(core::materialized_hint()) + "(SELECT " + columns +
                      " FROM context_population)";
    // A matrix selection takes its rows from the `research` stage, while the conditional counts
    // below still read the whole context.
    if (!member(m, "matrix_selection").is_null()) {
        sql += ",interactive_rows AS (SELECT " + columns + " FROM research)";
    } else {
        // Any population other than hits or misses keeps all rows. A row whose `stat_hit` is NULL
        // is in neither hits nor misses, as both comparisons yield NULL.
        const std::string& population = m["population"].get_ref<const std::string&>();
        const std::string chosen = population == "hits" ? "stat_hit=1" : population == "misses" ? "stat_hit=0" : "1=1";
        sql += ",interactive_rows AS (SELECT * FROM interactive_context WHERE " + chosen + ")";
    }
    sql += ",interactive_coverage AS (" + coverage_select("interactive_rows") + ")";
    // The conditional rate reads the context before the choice of hits or misses. Taken from
    // `interactive_rows`, it would be 100% whenever the hits were selected.
    sql += ",interactive_conditional AS (" + conditional_select(m["definition"], "interactive_context") + ")";
    // This call appends the search argument, if there is one. It must run before the page bounds
    // are appended, since its placeholder stands earlier in the SQL.
    sql += group_stages("interactive", "interactive_rows", "bucket", m["group_search"].get<std::string>(), args);
    sql += ",interactive_totals AS (SELECT COUNT(*) AS unfiltered_groups,COALESCE(SUM(matched),0) AS total_groups "
           "FROM interactive_groups)";
    // Ordinals start at 1, so an offset of 20 with a limit of 10 keeps ordinals 21 to 30.
    // Numbering the filtered groups makes the offset count matches only.
    sql += ",interactive_page AS (SELECT * FROM (SELECT *,ROW_NUMBER() OVER (ORDER BY " + group_order(dimension) +
           ") AS ordinal FROM interactive_filtered) WHERE ordinal>? AND ordinal<=?)";
    const int64_t offset = m["group_offset"].get<int64_t>();
    args.emplace_back(offset);
    args.emplace_back(offset + m["group_limit"].get<int64_t>());
    // The rows of the page's buckets. An IN list is one indexed probe per
    // row; a join scanned the page for each of them.
    const std::string page_rows =
        "(SELECT * FROM interactive_rows WHERE bucket IN (SELECT bucket FROM interactive_page))";
    // Outcomes cover only the buckets on the page, so they change with paging and search as the
    // groups do.
    sql += ",interactive_money AS (" + money_select(page_rows) + ")";
    std::string fields;
    for (const auto field : research_cashflow::GROUP_FIELDS) fields += "," + std::string(field);
    // COUNT(remaining_net) and the other aggregates of that column skip NULLs: of 5 decisions with
    // 2 unknown amounts, `decision_count` is 5, `known_decisions` is 3 and the average is over 3.
    // One row beyond MAX_GROUPS is fetched and handed on to `format_cashflow_groups`.
    sql += ",interactive_cashflow AS (SELECT bucket" + fields +
           ",COUNT(*) AS decision_count,COUNT(remaining_net) AS known_decisions,SUM(remaining_net) AS net_sum,"
           "MIN(remaining_net) AS net_min,MAX(remaining_net) AS net_max,AVG(remaining_net) AS net_average," +
           research_cashflow::big_blind_aggregates_sql() + " FROM " + page_rows +
           " GROUP BY bucket" + fields + " ORDER BY decision_count DESC,bucket" + fields + " LIMIT " +
           std::to_string(research_cashflow::MAX_GROUPS + 1) + ")";
    if (every) sql += dimension_stages(*every, dimension);

    // The average and the big-blind figures are left out of this object on purpose. They travel in
    // the numeric columns and are put back when the row is decoded.
    std::string cashflow_object = "json_object('bucket',bucket";
    for (const auto field : research_cashflow::GROUP_FIELDS) {
        cashflow_object += ",'" + std::string(field) + "'," + std::string(field);
    }
    cashflow_object += ",'decision_count',decision_count,'known_decisions',known_decisions,'net_sum',net_sum,"
                       "'net_min',net_min,'net_max',net_max";
    for (const auto count : research_cashflow::BB_COUNTS) {
        cashflow_object += ",'" + std::string(count) + "'," + std::string(count);
    }
    cashflow_object += ")";
    std::string money_object = "json_object('bucket',bucket";
    for (const char* key : {"room", "family", "variant", "ruleset_id", "betting", "game_kind", "tournament_id",
                            "currency", "unit_scale", "player_hands"}) {
        money_object += ",'" + std::string(key) + "'," + key;
    }
    money_object += ")";
    // Fills `numeric_value` and the four `bb_` columns. All branches of a UNION ALL need the same
    // number of columns, here eight, so a new column must be added here and in each branch that
    // does not use this filler.
    const std::string none = ",NULL,NULL,NULL,NULL,NULL";
    // The closing parenthesis is left off so that the dimension branch can add its index and
    // total. Each user of this text must close it.
    const std::string group_object = "json_object('bucket',bucket,'decisions',decisions,'hands',hands,'hit_anchors',"
                                     "hit_anchors";
    // The first branch names the columns of the whole union; the later branches are matched to it
    // by position alone.
    sql += " SELECT kind,ordinal,value,numeric_value,bb_sum,bb_average,bb_minimum,bb_maximum FROM ("
           "SELECT 'coverage' AS kind,0 AS ordinal,json_object('opportunities',opportunities,'hits',hits,'decisions',"
           "decisions,'hands',hands,'projected',projected,'known',known,'partial',partial,'unknown',unknown,"
           "'unavailable',unavailable) AS value,NULL AS numeric_value,NULL AS bb_sum,NULL AS bb_average,"
           "NULL AS bb_minimum,NULL AS bb_maximum FROM interactive_coverage"
           " UNION ALL SELECT 'conditional',0,json_object('opportunities',opportunities,'hits',hits)" +
           none + " FROM interactive_conditional UNION ALL SELECT 'totals',0,json_object('unfiltered_groups',"
                  "unfiltered_groups,'total_groups',total_groups)" +
           none + " FROM interactive_totals UNION ALL SELECT 'group',ordinal," + group_object + ")" + none +
           " FROM interactive_page UNION ALL SELECT 'money',ordinal," + money_object +
           ",net,NULL,NULL,NULL,NULL FROM interactive_money UNION ALL SELECT 'cashflow',ROW_NUMBER() OVER (ORDER BY "
           "decision_count DESC,bucket" +
           fields + ")," + cashflow_object + ",net_average,bb_sum,bb_average,bb_minimum,bb_maximum FROM interactive_cashflow";
    // The second group of dimension 3 gets ordinal 302. The ranges of two dimensions stay apart as
    // long as MAX_GROUPS is at most 100.
    if (every) {
        sql += " UNION ALL SELECT 'dimension',dimension_index*100+ordinal," + group_object +
               ",'dimension_index',dimension_index,'total',total)" + none + " FROM interactive_dimension_groups WHERE "
               "ordinal<=" + std::to_string(stat_research::MAX_GROUPS);
    }
    // The decoder appends rows as they arrive, so the order of groups, outcomes and cashflow rests
    // on this clause.
    sql += ") ORDER BY kind,ordinal";

    Answer out;
    // Each dimension gets a slot in advance, so one without rows keeps an empty list and a total
    // of 0. The selected dimension's slot also stays empty until `build` fills its entry from the
    // page.
    if (every) out.groups.assign(every->size(), {json::array(), 0});
    std::vector<Row> rows;
    try {
        // Only `interactive_context` is stored; the stages beneath it run
        // once, into it.
        rows = research.rows(with_chain(view, sql), with_args(view, args));
    } catch (const core::SqliteError& error) {
        // An exact sum beyond 64 bits is out of range, not a failed read.
        if (std::string_view(error.what()).find("integer overflow") != std::string_view::npos) {
            throw AnalyticsError("Recorded decision cashflow exceeds the supported exact amount range");
        }
        throw;
    }
    for (const Row& row : rows) {
        const auto text = std::get_if<std::string>(&row.at("value"));
        if (!text) throw AnalyticsError("The research report rows changed");
        json decoded = core::parse_strict_json(*text);
        const auto kind = std::get<std::string>(row.at("kind"));
        if (kind == "coverage") {
            out.coverage = coverage_of(decoded);
        } else if (kind == "conditional") {
            out.conditional_opportunities = decoded["opportunities"].get<int64_t>();
            out.conditional_hits = decoded["hits"].get<int64_t>();
        } else if (kind == "totals") {
            out.page.unfiltered = decoded["unfiltered_groups"].get<int64_t>();
            out.page.total = decoded["total_groups"].get<int64_t>();
        } else if (kind == "group") {
            out.page.groups.push_back(std::move(decoded));
        } else if (kind == "money") {
            // The net was left out of the JSON text and must be restored before `outcome` copies
            // its fixed list of keys.
            decoded["net"] = value(row, "numeric_value");
            out.outcomes.push_back(outcome(decoded));
        } else if (kind == "cashflow") {
            decoded["net_average"] = value(row, "numeric_value");
            for (const auto name : research_cashflow::BB_FLOATS) decoded[std::string(name)] = value(row, std::string(name));
            out.cashflow.push_back(std::move(decoded));
        } else if (kind == "dimension" && every) {
            // `at` throws on an index outside the slots instead of writing past them. The total is
            // the same on each row of a dimension, so assigning it repeatedly does no harm.
            auto& [groups, total] = out.groups.at(decoded["dimension_index"].get<std::size_t>());
            total = decoded["total"].get<int64_t>();
            groups.push_back(std::move(decoded));
        }
    }
    return out;
}

// Coverage of the numeric literals over the rows that passed the
// intersections, before the numeric match.
json numeric_coverage(StatResearch& research, const ResearchView& view) {
    // Null means the question does not apply, which callers keep apart from a packet that is not
    // ready.
    const json& literals = member(view.members, "numeric_constraints");
    if (!literals.is_array() || literals.empty()) return nullptr;
    const bool depth = stack_depth_projection::uses(literals);
    const std::string known = numeric_sizing::numeric_known_sql(
        literals, "d", depth ? std::optional<std::string_view>("depth") : std::nullopt);
    // The LEFT JOIN keeps a decision without a facts row in the total, and CASE counts a NULL
    // condition as not known. An inner join would drop such rows and make the coverage look
    // complete.
    std::string sql = " SELECT COUNT(*) AS total,COALESCE(SUM(CASE WHEN " + known +
                      " THEN 1 ELSE 0 END),0) AS known FROM pre_numeric_context x LEFT JOIN decision_facts d ON "
                      "d.hand_row_id=x.hand_row_id AND d.player=x.player AND d.event_index=x.event_index";
    // The hands table is joined only when a literal uses stack depth, as the projection's own
    // joins are built on the alias `h`.
    if (depth) sql += " JOIN hands h ON h.id=x.hand_row_id " + stack_depth_projection::joins("h", "d");
    const auto rows = research.rows(with_chain(view, sql), view.args);
    const int64_t total = integer(rows.at(0), "total");
    const int64_t known_count = integer(rows.at(0), "known");
    // One unknown decision is enough to deny readiness: 37 known of 40 is unavailable with 3
    // missing. An empty population has nothing unknown and is ready.
    return {{"state", known_count < total ? "unavailable" : "ready"},
            {"total_decisions", total},
            {"known_decisions", known_count},
            {"unavailable_decisions", total - known_count}};
}

bool ready(const json& coverage) { return member(coverage, "state") == "ready"; }

// The context rate takes a coverage packet: its value is recomputed from the
// conditional counts when the packet is ready, else withheld.
void take_coverage(json& context_counts, const json& packet, const json& definition) {
    // The packet is stored in both cases, so a reader can see why a value is missing. Recomputing
    // matters because an earlier step may have withheld the value; the hits and opportunities must
    // already be set as integers.
    context_counts["coverage"] = packet;
    if (ready(packet)) {
        context_counts["value"] = statistic_predicates::statistic_counts(
            definition, context_counts["hits"].get<int64_t>(), context_counts["opportunities"].get<int64_t>())["value"];
    } else {
        statistic_coverage::withhold(context_counts);
    }
}

// A definition without an authoring capability is unsupported, as is one whose flag is anything
// but true.
bool supported_anchor(const json& definition) {
    const auto capability = decision_context::authoring(definition);
    return capability && member(*capability, "supported") == true;
}

// Null totals mean that the groups were not loaded, which differs from a loaded dimension with 0
// groups.
ordered_json dimension_entry(std::string_view id, std::string_view label) {
    return {{"id", id}, {"label", label}, {"groups", json::array()}, {"total_groups", nullptr}, {"truncated", nullptr}};
}

// The notes that limit how the figures may be read. One of them follows the opponent basis, and
// the one on numeric ranges appears only when the question has such literals.
json boundaries(const json& m) {
    json out = json::array({SOURCE_CARDS, AGGRESSOR_POSITION, OPPONENT_COUNT,
                            m["opponent_basis"] == "live" ? VERSUS_LIVE : VERSUS_AGGRESSOR, CONTEXT_RATE,
                            LATER_OUTCOMES, LATER_REVEALS, NET, NET_FROM_DECISION, SELECTION_BIAS, ALTERNATIVES});
    const json& literals = member(m, "numeric_constraints");
    if (literals.is_array() && !literals.empty()) out.push_back(NUMERIC_RANGES);
    return out;
}

// The composition descriptors a client may offer as ready causal conditions:
// the known buckets of a holding-composition page under the game's pin.
json composition_conditions(const json& m, const json& page) {
    json out = json::array();
    if (m["dimension"] != stat_research::COMPOSITION_DIMENSION || !member(m, "matrix_selection").is_null()) return out;
    const json& filters = m["filters"];
    // A pin needs the exact game, so one filter that is not a string means there is nothing to
    // offer.
    for (const char* key : {"family", "variant", "ruleset_id"})
        if (!member(filters, key).is_string()) return out;
    json pin;
    try {
        pin = holding_composition::pin_for(filters["family"].get<std::string>(), filters["variant"].get<std::string>(),
                                           filters["ruleset_id"].get<std::string>());
    } catch (const core::ValueError&) {
        return out;  // only an exact pure-draw game has a classifier pin
    }
    for (const json& group : page) {
        const json& bucket = member(group, "bucket");
        if (!holding_composition::known_bucket(bucket, pin)) continue;
        // The constraint names the causal composition dimension, not the page's own, and carries
        // the pin so that the bucket keeps the classifier it was read under.
        out.push_back({{"schema_version", 1},
                       {"constraint", {{"dimension", stat_research::CAUSAL_COMPOSITION_DIMENSION}, {"bucket", bucket}}},
                       {"holding_classifier", pin}});
    }
    return out;
}

// The connected panels of a view carrying a spot selection: the selection
// narrows the view's whole context population (every root condition, no
// population or bucket choice), read in one statement of union rows.
json spot_packet(StatResearch& research, const ResearchView& view) {
    const json& m = view.members;
    std::vector<std::string> columns = spot_analysis::active_fields(m);
    // The path may test a holding grouping the panels do not show.
    for (const json& item : member(m["analysis_selection"], "path")) {
        // A column already listed must not be added again, or the stage would hold two columns of
        // one name. `next_betting_action` and `terminal_outcome` are path steps that add no column
        // here.
        const std::string dimension = item["dimension"].get<std::string>();
        if (dimension != "next_betting_action" && dimension != "terminal_outcome" &&
            std::find(columns.begin(), columns.end(), dimension) == columns.end()) {
            columns.push_back(dimension);
        }
    }
    std::string fields;
    for (const auto& field : columns) fields += (fields.empty() ? "" : ",") + field;
    const spot_analysis::Aggregate aggregate = spot_analysis::aggregate_sql(m);
    // The stage has the same name as in `report_rows` but its own columns, and it belongs to a
    // separate statement. The aggregate's arguments follow the view's, matching their place in the
    // text.
    const std::string sql = ",interactive_context AS " + std::string(core::materialized_hint()) + "(SELECT " + fields +
                            " FROM context_population)" + aggregate.stages + " SELECT * FROM (" + aggregate.tail +
                            ") ORDER BY kind,ordinal";
    return spot_analysis::packet(m, research.rows(with_chain(view, sql), with_args(view, aggregate.args)));
}

ordered_json build(StatResearch& research, const json& params, bool reviewed_ownership, const json& identities) {
    // Preparation comes first because everything below reads the view. It is not const, as the
    // steps below write keys into its members.
    ResearchView view = research.prepare(params, {.reviewed_ownership = reviewed_ownership, .identities = identities});
    // Every statement below reads the population; a connected view computes
    // it once.
    const held_population::HeldPopulation held(research, view);
    json& m = view.members;
    // A reference into `m`, not a copy. It stays valid while keys are added below because this
    // JSON type keeps its objects in a std::map, whose insertions do not move existing values.
    const json& definition = m["definition"];
    // This form answers only the selected dimension's page and lists the others as not loaded,
    // which spares the query their groups.
    const bool selected_form = m["dimension_only"] == true;
    const std::string dimension = m["dimension"].get<std::string>();
    const Dimensions dimensions = active_dimensions(m);
    if (!member(m, "holding_predicate").is_null()) {
        m["_root_holding_coverage"] = stat_research::root_holding_coverage(research, view);
    }

    // Every count, group, page, outcome and cashflow group in one statement.
    const Answer answer = report_rows(research, view, selected_form ? nullptr : &dimensions);
    const Coverage& coverage = answer.coverage;
    const int64_t conditional_opportunities = answer.conditional_opportunities;
    const int64_t conditional_hits = answer.conditional_hits;

    json counts, context_counts, line_coverage = nullptr, numeric = nullptr;
    const json& original = member(m, "_original_counts");
    // When this object is present, none of the coverage steps in the other branch run, so its
    // packets must already be complete.
    if (original.is_object()) {
        // A response branch answers beside its original statistic and
        // carries that question's counts and coverage packets: they are
        // taken, not computed again over the same evidence.
        counts = original["counts"];
        context_counts = original["context_counts"];
        line_coverage = member(original, "prior_line_coverage");
        numeric = member(original, "numeric_coverage");
    } else {
        // `counts` is the statistic's rate over all its opportunities, and `context_counts` its
        // rate over the context population. The continuation check may attach a `coverage` packet
        // to the first, and the second inherits it below.
        const auto filters = query_filters::QueryFilters::parse(m["filters"]);
        counts = statistic_predicates::statistic_counts(definition, coverage.hits, coverage.opportunities);
        statistic_coverage::continuation_coverage(counts, research.engine(), definition, filters,
                                                  {.reviewed_ownership = reviewed_ownership, .identities = identities});
        context_counts = statistic_predicates::statistic_counts(definition, conditional_hits, conditional_opportunities);

        // Coverage of the context rate: the statistic's own, then the line's,
        // then the numeric literals', then the composed one for roots missing
        // from the conditional population.
        if (counts.contains("coverage")) {
            context_counts["coverage"] = counts["coverage"];
            if (!ready(counts["coverage"])) statistic_coverage::withhold(context_counts);
        }
        // A context packet already in the members replaces the inherited one and may restore the
        // value. Without it, the line's coverage can only withhold the value.
        if (!member(m, "prior_line").is_null()) {
            const json forced = research_conditions::coverage(research, view, true);
            line_coverage = member(forced, "prior_line_coverage");
            if (m.contains("_prior_context_coverage")) {
                take_coverage(context_counts, m["_prior_context_coverage"], definition);
            } else if (!line_coverage.is_null() && !ready(line_coverage)) {
                statistic_coverage::withhold(context_counts);
            }
        }
        numeric = numeric_coverage(research, view);
        json composed = nullptr;
        // With 120 opportunities and 115 conditional ones, 5 roots never reached the context. The
        // comparison makes sense only for participant statistics, where both sides count
        // player-hands.
        if (participant(definition) && supported_anchor(definition) && coverage.opportunities > conditional_opportunities) {
            composed = research_conditions::coverage(research, view, true);
        }
        // A composed packet decides alone, since taking it may recompute a value withheld earlier.
        // The numeric packet is consulted only when there is none.
        if (!composed.is_null()) {
            take_coverage(context_counts, composed, definition);
        } else if (!numeric.is_null() && !ready(numeric)) {
            statistic_coverage::withhold(context_counts);
        }
    }

    // Dimensions, then the selected page in place of its entry.
    ordered_json entries = ordered_json::array();
    if (selected_form) {
        for (const auto& [id, label] : dimensions) {
            ordered_json entry = dimension_entry(id, label);
            entry["loaded"] = false;
            entries.push_back(std::move(entry));
        }
    } else {
        // `report_rows` sized these slots from the same `dimensions`, so the index `i` means the
        // same dimension in both lists.
        const auto& grouped = answer.groups;
        for (std::size_t i = 0; i < dimensions.size(); ++i) {
            ordered_json entry = dimension_entry(dimensions[i].first, dimensions[i].second);
            entry["groups"] = ordered_json::array();
            for (const json& group : grouped[i].first) entry["groups"].push_back(group_row(group));
            entry["total_groups"] = grouped[i].second;
            entry["truncated"] = grouped[i].second > stat_research::MAX_GROUPS;
            entries.push_back(std::move(entry));
        }
    }
    const Page& page = answer.page;
    const int64_t offset = m["group_offset"].get<int64_t>();
    json buckets = json::array();
    for (const json& group : page.groups) buckets.push_back(member(group, "bucket"));
    // Replaces the selected dimension's entry with the page. In the full form this step is
    // essential, because the query left that slot empty.
    for (auto& entry : entries) {
        if (entry["id"] != dimension) continue;
        entry["groups"] = ordered_json::array();
        for (const json& group : page.groups) entry["groups"].push_back(group_row(group));
        entry["unfiltered_groups"] = page.unfiltered;
        entry["total_groups"] = page.total;
        entry["group_offset"] = offset;
        entry["group_limit"] = m["group_limit"];
        entry["group_search"] = m["group_search"];
        // True when groups are missing on either side of the page. At offset 50 with 10 of 60
        // groups shown nothing follows, yet the flag is set because the first 50 are not shown.
        entry["truncated"] = offset > 0 || offset + static_cast<int64_t>(page.groups.size()) < page.total;
        if (selected_form) entry["loaded"] = true;
    }
    // Written before the navigation, spot and holding steps below, which are all given the view
    // and so can read the buckets on the page.
    m["visible_buckets"] = buckets;

    const research_cashflow::Check check = [&] { research.check(); };
    json outcomes = answer.outcomes;
    // The query asks for one outcome more than the limit. Its presence proves that there are more,
    // and it is then cut off so that the list never exceeds MAX_OUTCOMES.
    const bool outcomes_truncated = outcomes.size() > static_cast<std::size_t>(MAX_OUTCOMES);
    if (outcomes_truncated) outcomes.erase(outcomes.begin() + MAX_OUTCOMES, outcomes.end());
    const json cashflow = research_cashflow::format_cashflow_groups(answer.cashflow, dimension, check);
    const json conditions = composition_conditions(m, page.groups);

    // A successive selection walks its lineages first, on this snapshot.
    research_navigation::prepare(research, view);
    json spot = member(m, "analysis_selection").is_null() ? json(nullptr) : spot_packet(research, view);
    json sizing = nullptr;
    // The sizing packet travels inside the spot packet under a private key. It is moved out before
    // the key is erased, and the erase must come before the spot packet is copied into the output.
    if (spot.is_object() && spot.contains("_analysis_sizing")) {
        sizing = std::move(spot["_analysis_sizing"]);
        spot.erase("_analysis_sizing");
    }
    // The holding extensions form the start of the report. An ordered JSON object keeps insertion
    // order, so the sequence of assignments below is also the order of new keys in the output.
    ordered_json out = research_samples::holding_extensions(view);
    out["spot_analysis_supported"] = spot_analysis::supported(m);
    if (!spot.is_null()) out["spot_analysis"] = spot;
    if (member(m, "_sizing_active") == true) out["analysis_sizing_context"] = decision_sizing::context(m);
    if (!sizing.is_null()) out["analysis_sizing"] = sizing;
    if (!member(m, "holding_classifier").is_null()) out["holding_classifier"] = m["holding_classifier"];
    if (!conditions.empty()) out["holding_composition_conditions"] = conditions;
    if (!member(m, "opportunity_context").is_null()) out["opportunity_context"] = m["opportunity_context"];
    // Numeric literals raise the schema version to 2, and only then are the two numeric keys
    // written further down.
    const bool literals = m["numeric_constraints"].is_array() && !m["numeric_constraints"].empty();
    out["schema_version"] = literals ? 2 : 1;
    out["projection_version"] = 3;
    out["generation"] = m["generation"];
    out["definition"] = definition;
    // One hash of the definition is published under two keys, so both must be set from the same
    // value.
    const std::string hash = hud_manifest::canonical_hash(definition);
    out["definition_digest"] = hash;
    out["definition_hash"] = hash;
    if (participant(definition)) {
        if (const auto capability = decision_context::authoring(definition)) out["context_authoring"] = *capability;
    }
    if (!member(m, "prior_line").is_null()) {
        out["prior_line"] = m["prior_line"];
        out["prior_line_coverage"] = line_coverage;
    }
    out["filters"] = m["filters"];
    out["population"] = m["population"];
    out["anchor_basis"] = m["basis"];
    out["research_unit"] = m["unit"];
    out["counts"] = counts;
    out["context_counts"] = context_counts;
    out["coverage"] = coverage.to_json();
    out["dimensions"] = std::move(entries);
    out["outcome_dimension"] = dimension;
    out["outcomes"] = outcomes;
    out["outcomes_truncated"] = outcomes_truncated;
    out["constraints"] = m["constraints"];
    out["opponent"] = m["opponent"];
    out["opponent_basis"] = m["opponent_basis"];
    if (literals) {
        out["numeric_constraints"] = m["numeric_constraints"];
        out["numeric_coverage"] = numeric;
    }
    out["group_offset"] = offset;
    out["group_limit"] = m["group_limit"];
    out["group_search"] = m["group_search"];
    out["cashflow"] = cashflow;
    // The key is present only in the short form; a reader must take its absence as the full form.
    if (selected_form) out["dimension_only"] = true;
    out["boundaries"] = boundaries(m);
    return out;
}

}  // namespace

// The order of the chosen list fixes both the order of entries in the report and the indexes that
// tie SQL rows to their dimension. Only an exact true selects the full list.
Dimensions active_dimensions(const json& members) {
    if (member(members, "composition") == true) {
        return {event_context::DIMENSIONS.begin(), event_context::DIMENSIONS.end()};
    }
    return {event_context::LEGACY_DIMENSIONS.begin(), event_context::LEGACY_DIMENSIONS.end()};
}

// Lets callers outside this file ask for the numeric packet alone. The view must come from
// `prepare`, and the result is null when it has no numeric literals.
json view_numeric_coverage(StatResearch& research, const ResearchView& view) { return numeric_coverage(research, view); }

ordered_json report(StatResearch& research, const json& params, bool reviewed_ownership, const json& identities) {
    ordered_json answer;
    // The guarded callback returns an empty object, and the real report leaves through the
    // captured `answer`. Building inside the callback keeps all reads of the report within the
    // guard.
    const json receipt = opponent_group_consumers::guarded(
        "research", research.engine(), research.db(), {{"params", params}}, [&] {
            answer = build(research, params, reviewed_ownership, identities);
            return json::object();
        });
    // The receipt is added after the build and only when the guard issued one, so a report without
    // the key was given no receipt.
    if (receipt.contains("opponent_group_receipt")) answer["opponent_group_receipt"] = receipt["opponent_group_receipt"];
    return answer;
}

}  // namespace qm::research_report
