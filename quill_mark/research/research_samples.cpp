/*
 * Answers two requests over a prepared research view: a page of the hands behind a statistic with
 * their decisions, and a bucketed count of earlier holdings. The first runs inside a read snapshot
 * when the request needs one and then inside the consumer guard; the second uses the guard alone.
 * Both let StatResearch prepare a chain of SQL stages with arguments, append further stages, run
 * one main statement and shape its rows into JSON. The view's members object is shared state: the
 * page builder stores the root holding coverage there and the packet builder reads it back.
 * Placeholders are positional, so SQL text and arguments must grow in the same order.
 */
#include "quill_mark/research/research_samples.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_navigation.hpp"
#include "quill_mark/spots/spot_navigation.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/spots/spot_analysis.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/statistic_errors.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/storage/queries/hand_review.hpp"

namespace qm::research_samples {

namespace {

using core::AnalyticsError;
using core::member;
using stat_research::ResearchView;
using stat_research::StatResearch;

// This is 2^53 - 1, the largest integer up to which a double holds every whole number exactly, so
// counts stay exact for JSON readers that keep numbers as doubles. The preview refuses a larger
// count.
constexpr int64_t MAX_COUNT = 9007199254740991;

// A key that is there but set to null counts as missing, so an explicit null limit falls back to
// the default and an explicit null pin is refused like an absent one.
bool present(const json& params, const char* key) { return !member(params, key).is_null(); }

// Tries integer, real and text in turn; what is left, SQL NULL included, becomes JSON null.
// Callers rely on that null to recognise an unmatched LEFT JOIN.
json value_json(const core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// Columns of the research stage that only the engine reads.
bool private_column(const std::string& name) {
    // A column hidden here is still readable from the raw row: the page builder takes its totals,
    // witnesses and depth values from these names before dropping them from the returned decision.
    for (const char* prefix : {"_sample_", "_depth_", "_opening_", "_root_holding_"})
        if (name.starts_with(prefix)) return true;
    return name == "cashflow_big_blind" || name == "line_state";
}

// The replay target of one page decision row.
replay_targets::Target replay_target(const std::map<std::string, core::SqlValue>& row) {
    // The column must be in the row, since at() throws on a missing name; a NULL or a value that
    // is not an integer gives nullopt, which leaves the default to the caller.
    const auto number = [&](const char* key) -> std::optional<int64_t> {
        const auto* value = std::get_if<int64_t>(&row.at(key));
        return value ? std::optional<int64_t>(*value) : std::nullopt;
    };
    // These columns come from a LEFT JOIN on decision_facts, so they can be NULL. The kind then
    // becomes an empty string, and round and amount become 0.
    const auto* kind = std::get_if<std::string>(&row.at("_sample_kind"));
    replay_targets::Target target;
    target.player = std::get<std::string>(row.at("player"));
    target.event_index = number("event_index").value_or(0);
    target.kind = kind ? *kind : std::string();
    target.round = number("_sample_round").value_or(0);
    target.amount = number("_sample_amount").value_or(0);
    // The draw count is carried for draws alone; for other kinds it keeps the default of the
    // target type even when the column has a value.
    if (target.kind == "draw") target.draw_count = number("_sample_draw_count");
    target.source_order = number("_sample_source_order");
    return target;
}

bool wants_review(const json& value) {
    // Four spellings switch the review on: true, 1, "1" and "true". Others, such as 1.0, "yes" or
    // a missing key, leave it off without an error.
    return value == true || (value.is_number_integer() && value == 1) || value == "1" || value == "true";
}

// The guard of kind "research": the definition looked up and the outer line
// normalised first, so their refusals come before admission.
json guarded(StatResearch& research, const json& params, const std::function<json()>& entry) {
    return opponent_group_consumers::guarded("research", research.engine(), research.db(), {{"params", params}},
                                             entry);
}

// The numeric coverage of the view's literals over the rows that passed the
// intersections, before the numeric match and the population filter.
json numeric_coverage(StatResearch& research, const ResearchView& view) {
    const json& literals = member(view.members, "numeric_constraints");
    // Without numeric literals there is nothing to cover, and the caller gets null without a
    // statement being run.
    if (!literals.is_array() || literals.empty()) return nullptr;
    const bool depth = stack_depth_projection::uses(literals);
    const std::optional<std::string_view> depth_alias = depth ? std::optional<std::string_view>("depth") : std::nullopt;
    // Counts over the pre_numeric_context stage of the view's own SQL, so view.args fit unchanged.
    // COALESCE is needed because SUM over no rows is NULL, and an empty population should report
    // 0.
    std::string sql = view.sql + " SELECT COUNT(*) AS total,COALESCE(SUM(CASE WHEN (" +
                      numeric_sizing::numeric_known_sql(literals, "d", depth_alias) +
                      ")=1 THEN 1 ELSE 0 END),0) AS known,COALESCE(SUM(CASE WHEN (" +
                      numeric_sizing::numeric_unavailable_sql(literals, "d", depth_alias) +
                      ") THEN 1 ELSE 0 END),0) AS unavailable FROM pre_numeric_context c JOIN decision_facts d ON "
                      "d.hand_row_id=c.hand_row_id AND d.player=c.player AND d.event_index=c.event_index";
    // The depth joins go in only when a literal uses depth; the alias passed to the two predicates
    // above refers to what these joins supply.
    if (depth) sql += " JOIN hands h ON h.id=c.hand_row_id " + stack_depth_projection::joins("h", "d");
    const auto rows = research.rows(sql, view.args);
    const json total = value_json(rows.at(0).at("total"));
    const json known = value_json(rows.at(0).at("known"));
    const json unavailable = value_json(rows.at(0).at("unavailable"));
    // One unavailable decision is enough to mark the whole packet: 40 decisions with 37 known and
    // 3 unavailable give "unavailable". A row that is neither known nor unavailable lowers the
    // known count but leaves the state "ready".
    return {{"state", unavailable != 0 ? "unavailable" : "ready"},
            {"total_decisions", total},
            {"known_decisions", known},
            {"unavailable_decisions", unavailable}};
}

// The list rows of the page's hands in page order, in the perspective of the
// filters' player when there is one, else the hero's.
json page_rows(core::Connection& db, const std::vector<int64_t>& ids, const std::string& player,
               const std::function<void()>& check, bool betting = false) {
    // The player's placeholder lies in the row_sql text, ahead of the IN list, so it is bound
    // first. With a player and the ids 7 and 9, the player takes position 1, 7 takes 2 and 9 takes
    // 3.
    std::string sql = queries::row_sql(!player.empty(), betting) + "WHERE h.id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    core::Statement rows = db.prepare(sql + ")");
    int at = 1;
    if (!player.empty()) rows.bind(at++, player);
    for (int64_t id : ids) rows.bind(at++, id);
    // An IN list promises no row order, so the rows are collected by hand id and put into page
    // order afterwards.
    std::map<int64_t, json> found;
    for (;;) {
        check();
        if (!rows.step()) break;
        found.emplace(rows.column_int64(0), queries::row_view(rows));
    }
    // The ids must be distinct, because a row is moved out of the map when it is used and a second
    // use would return an emptied value. The result has exactly one entry per id at the same
    // index, which the caller relies on.
    json out = json::array();
    for (int64_t id : ids) {
        const auto hand = found.find(id);
        // The snapshot read the page's hands a moment ago.
        if (hand == found.end()) throw AnalyticsError("The research sample changed; refresh the exact sample");
        out.push_back(std::move(hand->second));
    }
    return out;
}

// The root holding witnesses (when the view has holding expressions) and
// the root depth witnesses (a context-14 statistic) of the attached roots,
// one read each; a root without any gets an empty list.
void attach_root_witnesses(core::Connection& db, const json& m, std::vector<json>& details) {
    // Works on sampled decisions and on navigation roots alike, as it needs only hand_row_id,
    // player and event_index. The two kinds of witness are independent: a view can ask for one,
    // both or neither.
    const auto expressions = holding_predicate_context::expressions(m);
    const bool depth = !member(m, "_root_depth_receipt").empty();
    // With nothing to witness the list is left untouched, so the witness keys are then missing,
    // not empty.
    if ((expressions.empty() && !depth) || details.empty()) return;
    using Anchor = holding_predicate_context::Anchor;
    std::set<Anchor> distinct;
    // An entry without an integer event_index has no anchor. It is left out of the reads and ends
    // up with an empty witness list.
    const auto anchor_of = [](const json& decision) -> std::optional<Anchor> {
        const json& event = member(decision, "event_index");
        if (!event.is_number_integer()) return std::nullopt;
        return Anchor{decision["hand_row_id"].get<int64_t>(), decision["player"].get<std::string>(), event.get<int64_t>()};
    };
    // The set removes repeats, so entries that share a hand, player and event are asked for once;
    // the loops below then give each of them its own copy of the result.
    for (const json& decision : details)
        if (const auto anchor = anchor_of(decision)) distinct.insert(*anchor);
    const std::vector<Anchor> anchors(distinct.begin(), distinct.end());
    if (!expressions.empty()) {
        std::vector<json> listed;
        for (const auto& [hash, expression] : expressions) listed.push_back(expression);
        const auto found = holding_predicate_context::witnesses(db, listed, anchors);
        for (json& decision : details) {
            const auto anchor = anchor_of(decision);
            const auto it = anchor ? found.find(*anchor) : found.end();
            decision["root_holding_witnesses"] = it == found.end() ? json::array() : json(it->second);
        }
    }
    if (depth) {
        const auto found = root_depth_context::witnesses(db, member(m, "definition"), anchors);
        for (json& decision : details) {
            const auto anchor = anchor_of(decision);
            const auto it = anchor ? found.find(*anchor) : found.end();
            decision["root_depth_witnesses"] = it == found.end() ? json::array() : it->second;
        }
    }
}

// Works in four steps: prepare the view and check the generation pins, extend the view's SQL with
// the sample stages, split the rows into hands, decisions and replay targets, then attach
// witnesses and build the packet. A navigated view pages the decisions its walk has reached and
// reports their roots beside them; otherwise the sampled decisions are the roots themselves.
json sample_page(StatResearch& research, const json& params, const SampleOptions& options) {
    stat_research::PrepareOptions prepare;
    prepare.reviewed_ownership = options.reviewed_ownership;
    prepare.identities = options.identities;
    // The view is changed further down, where coverage is stored in its members, so it is a local
    // copy and not const.
    ResearchView view = research.prepare(params, prepare);
    json& m = view.members;
    const bool navigated = research_navigation::navigated(view);
    if (navigated) {
        // A connected history belongs to the walk on screen: checked before
        // any statement runs.
        if (m["population"] != m["analysis_selection"]["population"]) {
            throw AnalyticsError("History sample must match the connected analysis population");
        }
        if (!present(params, "expected_generation")) {
            throw AnalyticsError("Connected history samples require the current projection generation");
        }
        if (member(m, "_sizing_active") == true && !present(params, "expected_sizing_revision")) {
            throw AnalyticsError("Sizing history samples require the current recorded-stakes revision");
        }
        if (member(m, "_depth_active") == true && !present(params, "expected_depth_generation")) {
            throw AnalyticsError("Event-depth history samples require the captured depth generation");
        }
    }
    // This pin is required with or without navigation, since both kinds of page can carry root
    // depth witnesses.
    if (!member(m, "_root_depth_receipt").empty() && !present(params, "expected_depth_generation")) {
        throw AnalyticsError("Root-depth supporting histories require their exact dependency generation");
    }
    if (!member(m, "holding_predicate").is_null()) {
        if (!present(params, "expected_generation")) {
            throw AnalyticsError("Root holding samples require the current projection generation");
        }
        // Kept in the members so that holding_extensions can put it in the packet at the end; it
        // has to be stored before that call.
        m["_root_holding_coverage"] = stat_research::root_holding_coverage(research, view);
    }
    if (!member(m, "causal_wager_generation").is_null() && !present(params, "expected_causal_wager_generation")) {
        throw AnalyticsError("Prior4 samples require the current causal wager generation");
    }
    // A page counts hands, not decisions: 25 hands by default, and between 1 and MAX_PAGE_HANDS
    // when the request names a limit.
    const int64_t limit =
        present(params, "limit") ? statistic_errors::integer(params["limit"], "limit", 1, MAX_PAGE_HANDS) : 25;
    const int64_t offset =
        present(params, "offset") ? statistic_errors::integer(params["offset"], "offset", 0, 100000000) : 0;

    // Starts as a copy of the view's arguments and grows with the SQL. Values bind by position, so
    // a value belongs at the place its question mark has in the finished text, not at the place
    // where it was decided.
    std::vector<core::SqlValue> args = view.args;
    const json& line = member(m, "prior_line");
    std::string sql = inlined_stages(view.sql);
    // Names the stage whose rows are counted and paged. It stays "picked" unless an unfiltered
    // request supplies a stage of its own.
    std::string members_stage = "picked";
    const json& selected = options.selected_anchor;
    // Both branches must leave behind a stage called picked with the research columns; the shared
    // stages that follow read only that name.
    if (navigated) {
        // The walk keeps every step witness; only roots of the chosen bucket
        // start lineages.
        research_navigation::prepare(research, view, true, true);
        // Its text goes straight after the view's stages, and nothing has been added to args yet,
        // so its arguments can simply be appended.
        const spot_navigation::Sql compiled = spot_navigation::compile(m);
        sql += compiled.text;
        args.insert(args.end(), compiled.args.begin(), compiled.args.end());
        // A selected anchor narrows this stage by hand alone, because the decision reached by the
        // walk can be a later event than the root. The exact player and event are matched in the
        // lineages stage instead.
        sql += ",picked AS MATERIALIZED (SELECT * FROM nav_current_full";
        if (!selected.is_null()) {
            sql += " WHERE hand_row_id=?";
            args.emplace_back(selected.at("hand_row_id").get<int64_t>());
        }
        sql += ")";
        // A lineage counts only if the decision it leads to is in picked. The lineage holds both
        // ends: subject_event ties it to the decision, root_event to where it began.
        sql += ",sample_lineages AS MATERIALIZED (SELECT l.* FROM nav_lineages l WHERE EXISTS(SELECT 1 FROM picked p "
               "WHERE p.hand_row_id=l.hand_row_id AND p.player=l.player AND p.event_index=l.subject_event)";
        if (!selected.is_null()) {
            sql += " AND l.hand_row_id=? AND l.player=? AND l.root_event=?";
            args.emplace_back(selected.at("hand_row_id").get<int64_t>());
            args.emplace_back(selected.at("player").get<std::string>());
            args.emplace_back(selected.at("event_index").get<int64_t>());
        }
        sql += ")";
    } else {
        // The neutral start lets further terms be added with AND, and it doubles as a marker: if
        // the text is still exactly "1=1" at the end, nothing narrowed the sample.
        std::string condition = "1=1";
        const json& bucket = member(m, "bucket");
        if (!bucket.is_null()) {
            // The dimension is one of the closed research dimension ids.
            condition += " AND " + m["dimension"].get<std::string>() + "=?";
            args.emplace_back(bucket.get<std::string>());
        }
        if (!selected.is_null()) {
            condition += " AND hand_row_id=? AND player=? AND event_index=?";
            args.emplace_back(selected.at("hand_row_id").get<int64_t>());
            args.emplace_back(selected.at("player").get<std::string>());
            args.emplace_back(selected.at("event_index").get<int64_t>());
        }
        // A connected selection pages only its own decisions: the membership
        // of its cohort over the whole context population.
        if (!member(m, "analysis_selection").is_null()) {
            // The cohort stages come before picked in the text, but the bucket and anchor values
            // are already in args. The cohort's values are therefore inserted right after the
            // view's own: with 4 view arguments and a bucket at index 4, they start at index 4 and
            // push the bucket back.
            const spot_analysis::Sql cohort = spot_analysis::cohort_sql(m, "context_population", true);
            sql += cohort.text;
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(view.args.size()), cohort.args.begin(),
                        cohort.args.end());
            condition += " AND (hand_row_id,player,event_index) IN (SELECT hand_row_id,player,event_index FROM "
                         "analysis_rows)";
        }
        sql += ",picked AS NOT MATERIALIZED (SELECT * FROM research WHERE " + condition + ")";
        // A caller that keeps the population's members apart names their
        // stage: the whole research then is evaluated only for the page.
        const json& members = member(m, "_sample_members");
        // The substitute stage may stand in only when no bucket, anchor or cohort applies, as it
        // would otherwise count hands that picked leaves out.
        if (condition == "1=1" && members.is_string()) members_stage = members.get<std::string>();
    }
    // Both the totals and the page read this stage, so it is materialized to be computed once.
    sql += ",sample_members AS MATERIALIZED (SELECT hand_row_id,timestamp FROM " + members_stage + ")";
    // Decisions and hands are counted apart: three decisions spread over two hands give decisions
    // 3 and total 2. An aggregate without GROUP BY yields one row even for an empty sample.
    sql += ",sample_total AS (SELECT COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS total FROM sample_members)";
    // Grouping leaves one row per hand, newest first. The hand id breaks ties between equal times,
    // without which a hand could appear on two pages or on none as the offset moves.
    sql += ",sample_page AS MATERIALIZED (SELECT hand_row_id AS page_hand,julianday(MAX(timestamp)) AS page_day "
           "FROM sample_members GROUP BY hand_row_id ORDER BY page_day DESC,page_hand DESC LIMIT ? OFFSET ?)";
    // Limit and offset are pushed here because their question marks stand in the stage just added;
    // witness arguments compiled later must come after them.
    args.emplace_back(limit);
    args.emplace_back(offset);
    // The page drives the detail pass (CROSS JOIN keeps it outermost), so
    // only the page's hands are joined with their evidence.
    sql += ",sample_details AS (SELECT picked.*,page.page_day AS _sample_day FROM sample_page page CROSS JOIN picked "
           "WHERE picked.hand_row_id=page.page_hand ORDER BY page.page_day DESC,picked.hand_row_id DESC,"
           "picked.event_index,picked.player LIMIT " +
           std::to_string(MAX_PAGE_DECISIONS + 1) + ")";
    // Versions of 3 and above add source order, replay targets and the betting form of the hand
    // rows. A page without navigation counts as version 1 and gets none of these.
    const int64_t schema =
        navigated ? m["analysis_selection"]["schema_version"].get<int64_t>() : int64_t{1};
    if (navigated) {
        // At most DETAIL_LIMIT root witnesses, built only for the page; the
        // prior line is witnessed at each root's own decision.
        const std::string prior = line.is_null() ? std::string()
                                                 : prior_lines::compile(line, args, "sample_event", "h", true);
        // The witness expression refers to the aliases sample_event and h, so these joins must be
        // present exactly when a prior line is.
        const std::string joins = line.is_null() ? std::string()
                                                 : " LEFT JOIN decision_facts sample_event ON sample_event.hand_row_id="
                                                   "l.hand_row_id AND sample_event.player=l.player AND "
                                                   "sample_event.event_index=l.root_event LEFT JOIN hands h ON "
                                                   "h.id=l.hand_row_id";
        // Yields a single row: the count of all lineages, the count on this page, and a JSON array
        // of at most DETAIL_LIMIT witnesses. The inner query orders and cuts the rows before they
        // are aggregated, so the array holds the first ones in that order.
        sql += ",sample_page_lineages AS (SELECT * FROM sample_lineages WHERE hand_row_id IN (SELECT page_hand FROM "
               "sample_page)),sample_roots AS (SELECT (SELECT COUNT(*) FROM sample_lineages) AS root_total,(SELECT "
               "COUNT(*) FROM sample_page_lineages) AS page_roots,(SELECT json_group_array(json_object('hand_row_id',"
               "w.hand_row_id,'player',w.player,'root_event',w.root_event,'witness',json(w.witness))) FROM (SELECT "
               "l.hand_row_id,l.player,l.root_event," + spot_navigation::root_witness_sql(m, "l", prior) +
               " AS witness FROM sample_page_lineages l" + joins + " ORDER BY l.hand_row_id DESC,l.root_event,"
               "l.player LIMIT " + std::to_string(spot_navigation::DETAIL_LIMIT) + ") w) AS witnesses)";
    }
    sql += " SELECT t.total AS _sample_total,t.decisions AS _sample_decisions,p.page_hand AS _sample_hand,"
           "d.hand_row_id IS NOT NULL AS _sample_detail,d.*";
    if (navigated) {
        sql += ",r.root_total AS _sample_root_total,r.page_roots AS _sample_page_roots,r.witnesses AS "
               "_sample_roots,sf.kind AS _sample_kind,COALESCE(sf.phase,sf.betting_round) AS _sample_round,sf.amount "
               "AS _sample_amount,sf.draw_count AS _sample_draw_count,sf.source_order AS _sample_source_order";
    } else if (!line.is_null()) {
        // The expression sits in the select list, after the LIMIT and OFFSET placeholders, and the
        // FROM part below adds none. Values added to args here are therefore last, as the text
        // needs.
        sql += "," + prior_lines::compile(line, args, "sample_event", "h", true) + " AS _sample_witness";
    }
    // The statement starts from the one-row totals and reaches the page through LEFT JOINs. An
    // empty sample or an offset past the end still returns one row, with the totals filled and the
    // hand NULL.
    sql += " FROM sample_total t";
    if (navigated) sql += " CROSS JOIN sample_roots r";
    sql += " LEFT JOIN sample_page p LEFT JOIN sample_details d ON d.hand_row_id=p.page_hand";
    if (navigated) {
        sql += " LEFT JOIN decision_facts sf ON sf.hand_row_id=d.hand_row_id AND sf.player=d.player AND "
               "sf.event_index=d.event_index";
    } else if (!line.is_null()) {
        sql += " LEFT JOIN decision_facts sample_event ON sample_event.hand_row_id=d.hand_row_id AND "
               "sample_event.player=d.player AND sample_event.event_index=d.event_index LEFT JOIN hands h ON "
               "h.id=d.hand_row_id";
    }
    // The order is repeated because a stage's inner ORDER BY does not bind the outer query.
    // Splitting the rows into hands below depends on the rows of one hand being adjacent.
    sql += " ORDER BY p.page_day DESC,p.page_hand DESC,d.event_index,d.player";
    const auto rows = research.rows(sql, args);

    // Row 0 exists even for an empty page, and the totals are repeated on the other rows, so
    // reading the first is enough.
    const json total = value_json(rows.at(0).at("_sample_total"));
    std::map<int64_t, std::vector<replay_targets::Target>> targets;
    const json decision_total = value_json(rows.at(0).at("_sample_decisions"));
    std::vector<int64_t> ids;
    std::vector<json> details;
    for (const auto& row : rows) {
        const json hand = value_json(row.at("_sample_hand"));
        // A NULL hand marks the single row of an empty page, which carries totals and nothing
        // else.
        if (hand.is_null()) continue;
        // Comparing with the last id is enough to drop repeats, as a hand's rows are adjacent. The
        // ids come out distinct and in page order.
        if (ids.empty() || ids.back() != hand.get<int64_t>()) ids.push_back(hand.get<int64_t>());
        // A hand can be on the page without a detail row when the decision limit was used up by
        // the hands before it. It has already been added to ids, so it is listed with an empty
        // decision list.
        if (value_json(row.at("_sample_detail")) != 1) continue;
        json decision = json::object();
        for (const auto& [name, value] : row)
            if (!private_column(name)) decision[name] = value_json(value);
        // The depth columns were left out of the decision as private; they are gathered here under
        // their raw names and returned as one stack_depth readout.
        if (m["stack_depth"] == true) {
            json depth = json::object();
            for (const auto& [name, value] : row)
                if (name.starts_with("_depth_")) depth[name] = value_json(value);
            // Going through text turns the readout into the plain json type that the decision
            // uses.
            decision["stack_depth"] = json::parse(stack_depth_projection::readout(depth).dump());
        }
        if (navigated) {
            decision.erase("stat_hit");
            if (schema >= 3) decision["source_order"] = value_json(row.at("_sample_source_order"));
            decision_sizing::sample_witness(m, decision);
            // The target is taken from the raw row, since the decision no longer has the private
            // columns it is built from.
            targets[hand.get<int64_t>()].push_back(replay_target(row));
        } else if (!line.is_null()) {
            const json witness = value_json(row.at("_sample_witness"));
            // The row is in the sample because it matched the prior line, so a witness that is not
            // text means the two no longer agree; the page is refused as a whole.
            if (!witness.is_string()) throw AnalyticsError("The prior-line witness changed; refresh the exact sample");
            decision["prior_line_witness"] = core::parse_strict_json(witness.get<std::string>());
        }
        details.push_back(std::move(decision));
    }
    // The detail stage fetches one row more than a page may return. Having that extra row proves
    // there was more, while exactly MAX_PAGE_DECISIONS rows means nothing was cut.
    const bool truncated = static_cast<int64_t>(details.size()) > MAX_PAGE_DECISIONS;
    if (truncated) {
        details.resize(MAX_PAGE_DECISIONS);
        // Replay targets name only the decisions the page returns.
        std::set<std::tuple<int64_t, std::string, int64_t>> shown;
        for (const json& d : details) {
            shown.insert({d["hand_row_id"].get<int64_t>(), d["player"].get<std::string>(), d["event_index"].get<int64_t>()});
        }
        // Targets were collected for the extra row as well, so the lists are filtered down to the
        // decisions that survived the cut. A hand may be left with an empty list.
        for (auto& [hand, list] : targets) {
            std::erase_if(list, [&](const replay_targets::Target& t) { return !shown.contains({hand, t.player, t.event_index}); });
        }
    }

    const std::function<void()> check = [&research] { research.check(); };
    // An empty string stands for no player filter, and the hand rows are then read in the hero's
    // perspective.
    const std::string player = member(m["filters"], "player").is_string() ? m["filters"]["player"].get<std::string>() : "";
    json hands = ids.empty() ? json::array() : page_rows(research.db(), ids, player, check, schema >= 3);
    std::map<int64_t, std::size_t> position;
    // The hand rows have the same order and length as ids, so one index serves both. The map lets
    // decisions and roots find their hand without a search.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        position[ids[i]] = i;
        hands[i]["research_decisions"] = json::array();
    }
    for (json& decision : details) {
        check();
        // Stored context is JSON text. NULL or an empty string becomes null, and text that does
        // not parse raises an error. The new value is complete before the assignment replaces the
        // string it was parsed from.
        const json& context = decision["context"];
        decision["context"] = context.is_string() && !context.get_ref<const std::string&>().empty()
                                  ? core::parse_strict_json(context.get<std::string>())
                                  : json();
        if (m["composition"] == true) holding_composition::detail(decision);
    }
    // Without navigation the decisions are the roots, so the witnesses go on them directly, and
    // before they are moved into their hands. With navigation the roots are separate and get
    // theirs below.
    if (!navigated) attach_root_witnesses(research.db(), m, details);
    for (json& decision : details) {
        hands[position.at(decision["hand_row_id"].get<int64_t>())]["research_decisions"].push_back(std::move(decision));
    }
    json navigation_details = nullptr;
    int64_t root_total = 0;
    if (navigated) {
        // The roots packet is the same on all rows, because sample_roots is a single row joined to
        // every one of them.
        const json roots_text = value_json(rows.at(0).at("_sample_roots"));
        json roots = roots_text.is_string() ? core::parse_strict_json(roots_text.get<std::string>()) : json::array();
        // The roots' own holding and depth witnesses, read as the roots'
        // decisions.
        std::vector<json> anchors;
        // Root events are renamed to event_index so that the shared witness reader can use them.
        // One anchor is added per root, in order, so anchors[i] belongs to roots[i] in the loop
        // below.
        for (const json& root : roots) {
            anchors.push_back({{"hand_row_id", root["hand_row_id"]}, {"player", root["player"]}, {"event_index", root["root_event"]}});
        }
        attach_root_witnesses(research.db(), m, anchors);
        for (std::size_t i = 0; i < ids.size(); ++i) hands[i]["navigation_roots"] = json::array();
        for (std::size_t i = 0; i < roots.size(); ++i) {
            json witness = roots[i]["witness"];
            for (const char* key : {"root_holding_witnesses", "root_depth_witnesses"}) {
                // A key is copied only if the reader set it, so a witness carries no empty list
                // for a kind the view never asked for.
                if (anchors[i].contains(key)) witness["root"][key] = anchors[i][key];
            }
            const auto at = position.find(roots[i]["hand_row_id"].get<int64_t>());
            if (at != position.end()) hands[at->second]["navigation_roots"].push_back(std::move(witness));
        }
        if (schema >= 3) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // The last argument says whether the decision list is whole. A cut anywhere on the
                // page marks all of its hands as incomplete, and a hand without targets gets an
                // empty list.
                hands[i]["replay_targets"] = replay_targets::packet(ids[i], targets[ids[i]], !truncated);
            }
        }
        // Three counts differ in scope: root_total covers the whole sample, page_roots the
        // lineages of this page's hands, and returned those that fitted in DETAIL_LIMIT. Only the
        // last two decide whether the root details are truncated.
        root_total = value_json(rows.at(0).at("_sample_root_total")).get<int64_t>();
        const int64_t page_roots = value_json(rows.at(0).at("_sample_page_roots")).get<int64_t>();
        const auto returned = static_cast<int64_t>(roots.size());
        navigation_details = {{"limit", spot_navigation::DETAIL_LIMIT},
                              {"total_root_anchors", page_roots},
                              {"returned_root_anchors", returned},
                              {"truncated", page_roots > returned}};
    }
    if (wants_review(member(params, "include_review")) && !hands.empty()) {
        hand_review::enrich_page(research.db(), hands, player, check);
    }

    // The packet starts from the extension fields, and the common fields are written over or
    // beside them afterwards.
    json page = holding_extensions(view);
    if (!member(m, "analysis_selection").is_null()) {
        page["analysis_context"] = spot_analysis::context(m["analysis_selection"]);
    }
    const json& definition = m["definition"];
    if (!m["holding_classifier"].is_null()) page["holding_classifier"] = m["holding_classifier"];
    if (!m["opportunity_context"].is_null()) {
        page["opportunity_context"] = m["opportunity_context"];
        const auto authoring = decision_context::authoring(definition);
        page["context_authoring"] = authoring ? *authoring : json();
    }
    if (!line.is_null()) {
        page["prior_line"] = line;
        // A response branch carries its original question's packets.
        const json& original = member(m, "_original_counts");
        // Saved counts are used when the members hold them; otherwise the coverage is computed
        // now, which costs a further read.
        page["prior_line_coverage"] =
            original.is_object() ? member(original, "prior_line_coverage")
                                 : member(research_conditions::coverage(research, view, true), "prior_line_coverage");
    }
    const bool numeric = !m["numeric_constraints"].empty();
    // The version tells readers what to expect: 2 when the numeric constraints and their coverage
    // are in the packet, 1 when they are absent.
    page["schema_version"] = numeric ? 2 : 1;
    page["generation"] = m["generation"];
    page["definition"] = definition;
    page["dimension"] = m["dimension"];
    page["bucket"] = m["bucket"];
    page["population"] = m["population"];
    page["anchor_basis"] = m["basis"];
    page["constraints"] = m["constraints"];
    page["opponent"] = m["opponent"];
    page["opponent_basis"] = m["opponent_basis"];
    if (numeric) {
        page["numeric_constraints"] = m["numeric_constraints"];
        const json& original = member(m, "_original_counts");
        page["numeric_coverage"] =
            original.is_object() ? member(original, "numeric_coverage") : numeric_coverage(research, view);
    }
    page["total"] = total;
    page["decision_total"] = decision_total;
    page["hands"] = std::move(hands);
    page["limit"] = limit;
    page["offset"] = offset;
    page["decision_details_truncated"] = truncated;
    if (navigated) {
        page["root_decision_total"] = root_total;
        page["navigation_details"] = std::move(navigation_details);
        if (!member(m, "size_range_inspection").is_null()) page["size_range_inspection"] = m["size_range_inspection"];
        if (member(m, "_sizing_active") == true) page["analysis_sizing_context"] = decision_sizing::context(m);
        page["filters"] = m["filters"];
    }
    return page;
}

// A true integer within bounds (a boolean or a decimal text is not one).
bool whole(const json& value, int64_t low, int64_t high) {
    return numeric_sizing::bounded_whole(value, low, high).has_value();
}

// Checks the request, prepares the question with its prior line, and has SQL list the earlier
// holdings seen from each root. One statement then returns tagged count rows, which are sorted
// into coverage, choices and unresolved roots. A label outside the expected sets raises an error,
// so no count is dropped silently.
json preview(StatResearch& research, const json& params, const SampleOptions& options) {
    if (!params.is_object()) throw AnalyticsError("Earlier choices require one closed historical root request");
    // The request is closed: a key has to be a filter key or one of the preview controls, so a
    // misspelt control is refused instead of being ignored.
    for (const auto& [key, value] : params.items()) {
        if (!query_filters::is_filter_key(key) &&
            std::find(stat_research::PRIOR_PREVIEW_CONTROLS.begin(), stat_research::PRIOR_PREVIEW_CONTROLS.end(),
                      key) == stat_research::PRIOR_PREVIEW_CONTROLS.end()) {
            throw AnalyticsError("Earlier choices require one closed historical root request");
        }
    }
    // The preview's own controls are taken off, leaving the plain research question for prepare.
    json question = params;
    for (const char* key : {"preview_step", "preview_classifier", "preview_limit", "preview_offset"}) question.erase(key);
    const json pin = holding_composition::normalize_pin(member(params, "preview_classifier"));
    const json& step = member(params, "preview_step");
    if (!whole(step, 0, 5)) throw AnalyticsError("Choose one exact earlier step index");
    // Defaults apply only when the key is missing. An explicit null fails the range check, unlike
    // the limit and offset of a sample page, where null means the default.
    const json limit = params.contains("preview_limit") ? params["preview_limit"] : json(MAX_PREVIEW_BUCKETS);
    const json offset = params.contains("preview_offset") ? params["preview_offset"] : json(0);
    if (!whole(limit, 1, MAX_PREVIEW_BUCKETS) || !whole(offset, 0, 100000000)) {
        throw AnalyticsError("Use bounded earlier-choice paging");
    }
    if (params.contains("population") && params["population"] != "opportunities") {
        throw AnalyticsError("Earlier choices use the original opportunity population");
    }
    if (!member(params, "expected_generation").is_string()) {
        throw AnalyticsError("Earlier choices require the exact current projection generation");
    }
    stat_research::PrepareOptions prepare;
    prepare.reviewed_ownership = options.reviewed_ownership;
    prepare.identities = options.identities;
    prepare.preview_prior = true;
    ResearchView view = research.prepare(question, prepare);
    // The choices expression adds its values to this copy, and its text lands in the first stage
    // after the view's SQL. The paging values follow later, matching the order of the text.
    std::vector<core::SqlValue> args = view.args;
    const std::string choices =
        stat_research::earlier_holding_expression(research.db(), view, step.get<int64_t>(), pin, args);
    std::string sql = view.sql;
    // One row per root, with its earlier choices as a JSON array built at the root's own decision
    // event.
    sql += ",earlier_preview_roots AS MATERIALIZED (SELECT c.hand_row_id,c.player AS root_player,c.event_index AS "
           "root_event," +
           choices +
           " AS choices FROM context_population c JOIN decision_facts sample_event ON "
           "sample_event.hand_row_id=c.hand_row_id AND sample_event.player=c.player AND "
           "sample_event.event_index=c.event_index JOIN hands h ON h.id=c.hand_row_id)";
    // Unfolds the arrays to one row per earlier choice. A root with an empty array yields no row
    // and so appears in none of the counts.
    sql += ",earlier_preview_records AS MATERIALIZED (SELECT r.hand_row_id,r.root_player,r.root_event,"
           "json_extract(j.value,'$.player') AS player,json_extract(j.value,'$.event_index') AS event_index,"
           "json_extract(j.value,'$.holding_bucket') AS bucket,json_extract(j.value,'$.holding_state') AS state "
           "FROM earlier_preview_roots r,json_each(r.choices) j)";
    // DISTINCT leaves out the root, so an event reached from several roots counts once. If events
    // 8 and 12 of a hand are both roots and both look back to event 3, there are two records but
    // one event.
    sql += ",earlier_preview_events AS MATERIALIZED (SELECT DISTINCT hand_row_id,player,event_index,bucket,state "
           "FROM earlier_preview_records WHERE player IS NOT NULL AND event_index IS NOT NULL)";
    // A record without a player or event cannot be counted as an event. It is counted by the root
    // it came from, once per root and state.
    sql += ",earlier_preview_unresolved AS (SELECT DISTINCT hand_row_id,root_player,root_event,state FROM "
           "earlier_preview_records WHERE player IS NULL OR event_index IS NULL)";
    sql += ",earlier_preview_buckets AS (SELECT bucket,COUNT(*) AS n FROM earlier_preview_events WHERE state='known' "
           "GROUP BY bucket)";
    // Casting to BLOB compares raw bytes whatever the collation, which is also how std::string
    // compares. The page cut here and the sort done later therefore agree.
    sql += ",earlier_preview_page AS (SELECT bucket,n FROM earlier_preview_buckets ORDER BY CAST(bucket AS BLOB) "
           "LIMIT ? OFFSET ?)";
    args.emplace_back(limit.get<int64_t>());
    args.emplace_back(offset.get<int64_t>());
    // Five kinds of row share the columns kind, label and n. The last kind counts events that
    // still have more than one distinct bucket and state pair, which means that two roots read the
    // same event differently.
    sql += " SELECT 'coverage' AS kind,state AS label,COUNT(*) AS n FROM earlier_preview_events GROUP BY state"
           " UNION ALL SELECT 'choice',bucket,n FROM earlier_preview_page"
           " UNION ALL SELECT 'unresolved',state,COUNT(*) FROM earlier_preview_unresolved GROUP BY state"
           " UNION ALL SELECT 'total_buckets',NULL,COUNT(*) FROM earlier_preview_buckets"
           " UNION ALL SELECT 'inconsistent',NULL,COUNT(*) FROM (SELECT 1 FROM (SELECT DISTINCT hand_row_id,player,"
           "event_index,bucket,state FROM earlier_preview_events) GROUP BY hand_row_id,player,event_index "
           "HAVING COUNT(*)>1)";
    const auto rows = research.rows(sql, args);

    // All states are listed with 0 at the start, because GROUP BY returns no row for a state
    // without events. The keys also serve as the list of accepted states.
    json coverage = {{"known", 0},      {"unknown", 0},     {"partial", 0}, {"pending_replacements", 0},
                     {"calculating", 0}, {"unavailable", 0}};
    json unresolved = {{"calculating", 0}, {"unavailable", 0}};
    std::vector<std::pair<std::string, int64_t>> page;
    int64_t total_buckets = 0, inconsistent = 0;
    for (const auto& row : rows) {
        const json count = value_json(row.at("n"));
        if (!whole(count, 0, MAX_COUNT)) throw AnalyticsError("Earlier-choice counts exceed the supported bounds");
        const int64_t n = count.get<int64_t>();
        const std::string kind = std::get<std::string>(row.at("kind"));
        const json label = value_json(row.at("label"));
        if (kind == "coverage") {
            // The SQL state "pending" is published as "pending_replacements". A label that is not
            // text becomes an empty string, which is not a key of coverage and so is refused.
            const std::string state = label == "pending" ? "pending_replacements" : label.is_string() ? label.get<std::string>() : "";
            if (!coverage.contains(state)) throw AnalyticsError("Earlier-choice state is unsupported");
            coverage[state] = n;
        } else if (kind == "choice") {
            // A bucket must be one that the pinned classifier knows, so a holding classified under
            // another pin cannot slip into the list.
            if (!holding_composition::known_bucket(label, pin)) {
                throw AnalyticsError("Earlier-choice holding failed its pinned classifier");
            }
            page.emplace_back(label.get<std::string>(), n);
        } else if (kind == "unresolved") {
            if (!label.is_string() || !unresolved.contains(label.get<std::string>())) {
                throw AnalyticsError("Earlier-choice unresolved proof is unsupported");
            }
            unresolved[label.get<std::string>()] = n;
        } else if (kind == "total_buckets") {
            total_buckets = n;
        } else {
            inconsistent = n;
        }
    }
    // The totals below add up events by state, which is right only if an event has one state; a
    // conflict therefore stops the preview.
    if (inconsistent > 0) throw AnalyticsError("One earlier event has conflicting source states");
    std::sort(page.begin(), page.end());  // byte order, as the page was cut
    int64_t earlier = 0;
    // The sum is the number of distinct earlier events. Six counts of at most 2^53 - 1 stay far
    // below the int64 limit, so the addition cannot overflow before it is checked.
    for (const auto& [state, n] : coverage.items()) earlier += n.get<int64_t>();
    if (earlier > MAX_COUNT) throw AnalyticsError("Earlier-choice counts exceed the supported bounds");

    const json& line = view.members["prior_line"];
    // Truncated means that buckets remain after this page: offset 20 with 10 returned out of 45
    // gives 30 < 45, so true. An offset of 50 returns none, and 50 < 45 is false.
    json packet = {{"schema_version", 1},
                   {"kind", "prior_holding_choices"},
                   {"prior_line", line},
                   {"line_hash", hud_manifest::canonical_hash(line)},
                   {"preview_step", step},
                   {"holding_classifier", pin},
                   {"generation", view.members["generation"]},
                   {"choices", json::array()},
                   {"coverage", coverage},
                   {"unresolved_anchors", unresolved},
                   {"earlier_choices", earlier},
                   {"total_buckets", total_buckets},
                   {"limit", limit},
                   {"offset", offset},
                   {"truncated", offset.get<int64_t>() + static_cast<int64_t>(page.size()) < total_buckets}};
    for (const auto& [bucket, n] : page) packet["choices"].push_back({{"bucket", bucket}, {"choices", n}});
    if (!view.members["causal_wager_generation"].is_null()) {
        packet["causal_wager_generation"] = view.members["causal_wager_generation"];
    }
    return packet;
}

}  // namespace

// Asks SQLite to fold the named stages into their readers, so that conditions on the sample can
// reach the tables below instead of the whole stage being built first. The rows are the same
// either way; only the plan changes.
std::string inlined_stages(std::string sql) {
    for (const char* stage : {"anchors", "research_base", "line_inputs", "line_population",
                              "certified_opening_population", "pre_numeric_context", "context_population", "research"}) {
        // The leading comma and the " AS (" ending keep the match exact: ",research AS (" does not
        // hit research_base. A stage that opens the WITH clause has no comma and stays as it is.
        const std::string head = std::string(",") + stage + " AS (";
        const auto at = sql.find(head);
        // A head that is missing or occurs more than once is skipped, since it would be unclear
        // which one to change; the SQL stays valid without the hint.
        if (at == std::string::npos || sql.find(head, at + 1) != std::string::npos) continue;
        sql.replace(at, head.size(), std::string(",") + stage + " AS NOT MATERIALIZED (");
    }
    return sql;
}

// An entry with an integer event_index must also have an integer hand_row_id and a text player, as
// these are read without a check. The entries are changed in place.
void attach_roots(core::Connection& db, const json& members, std::vector<json>& anchors) {
    attach_root_witnesses(db, members, anchors);
}

// Adds a field only when the view has the matching member, so a plain question gives an empty
// object. Hashes are computed here from the very packets sent beside them, which keeps the two in
// step.
ordered_json holding_extensions(const ResearchView& view) {
    const json& m = view.members;
    ordered_json out = ordered_json::object();
    if (!member(m, "causal_wager_generation").is_null()) out["causal_wager_generation"] = m["causal_wager_generation"];
    if (!member(m, "holding_group").is_null()) {
        out["holding_group"] = m["holding_group"];
        out["holding_group_hash"] = holding_groups::group_hash(m["holding_group"]);
    }
    if (!member(m, "matrix_selection").is_null()) {
        out["matrix_selection"] = m["matrix_selection"];
        out["matrix_selection_hash"] = hud_manifest::canonical_hash(m["matrix_selection"]);
    }
    const json& depth = member(m, "_root_depth_receipt");
    for (const char* key : {"root_depth_context", "root_depth_generation"})
        if (depth.is_object() && depth.contains(key)) out[key] = depth[key];
    if (!holding_predicate_context::expressions(m).empty()) {
        out["root_holding_context"] = holding_predicate_context::context(m);
    }
    if (!member(m, "holding_predicate").is_null()) {
        out["holding_predicate"] = m["holding_predicate"];
        out["holding_predicate_hash"] = hud_manifest::canonical_hash(m["holding_predicate"]);
        // The coverage is there only if a caller has stored it in the members, as the sample page
        // does right after prepare.
        if (!member(m, "_root_holding_coverage").is_null()) out["root_holding_coverage"] = m["_root_holding_coverage"];
        if (!member(m, "holding_predicate_inspection").is_null()) {
            out["holding_predicate_inspection"] = m["holding_predicate_inspection"];
        }
    }
    if (member(m, "_holding_active") == true) out["analysis_holding_context"] = analysis_holding_conditions::context(m);
    if (!member(m, "holding_condition_inspection").is_null()) {
        out["holding_condition_inspection"] = m["holding_condition_inspection"];
    }
    if (member(m, "_depth_active") == true) {
        out["depth_generation"] = m["_depth_generation"];
        out["analysis_depth_context"] = analysis_depth_conditions::context(m);
    }
    if (!member(m, "depth_condition_inspection").is_null()) {
        out["depth_condition_inspection"] = m["depth_condition_inspection"];
    }
    return out;
}

// Runs the answer inside one read transaction when the request is a navigation of schema 2 to 5 or
// names a holding predicate. Such an answer takes several statements, and SQLite then lets them
// all see the same state of the database.
json navigation_snapshot(core::Connection& db, const json& params, const std::function<json()>& answer) {
    json selection = member(params, "analysis_selection");
    if (selection.is_string()) {
        try {
            selection = core::parse_strict_json(selection.get<std::string>());
        } catch (const std::exception&) {
            // Text that does not parse is treated as no selection. This step only decides on the
            // transaction; judging the request is left to the answer.
            selection = nullptr;
        }
    }
    const json& schema = member(selection, "schema_version");
    // The holding_predicate test looks for the key alone, so a null value also opens the
    // transaction.
    const bool successive = (selection.is_object() && schema.is_number_integer() && !schema.is_boolean() &&
                             schema.get<int64_t>() >= 2 && schema.get<int64_t>() <= 5) ||
                            (params.is_object() && params.contains("holding_predicate"));
    // SQLite refuses a BEGIN inside an open transaction, so a caller that already holds one keeps
    // it, and the answer reads under it.
    if (!successive || db.in_transaction()) return answer();
    db.exec("BEGIN");
    json result;
    try {
        result = answer();
    } catch (...) {
        // The transaction is closed before the error goes on, so the connection is not left inside
        // it for the next request.
        db.exec("ROLLBACK");
        throw;
    }
    // The transaction exists for reading, so it is ended by ROLLBACK on success too; a write made
    // by the answer would be undone.
    db.exec("ROLLBACK");
    return result;
}

json hands(StatResearch& research, const json& params, const SampleOptions& options) {
    // The snapshot is the outer layer, so what the guard reads and what the page reads come from
    // the same state when a transaction is opened.
    return navigation_snapshot(research.db(), params, [&] {
        return guarded(research, params, [&] { return sample_page(research, params, options); });
    });
}

json prior_holding_preview(StatResearch& research, const json& params, const SampleOptions& options) {
    // No transaction is opened here. The counts come from a single statement, so they agree with
    // one another.
    return guarded(research, params, [&] { return preview(research, params, options); });
}

}  // namespace qm::research_samples
