/*
 * Splits the latest actual decisions of a research view by one sizing quantity and reports counts,
 * holdings, cashflow and follow-up patterns for each size bucket. It works in two halves around
 * one SQL statement: aggregate_sql supplies extra stages and UNION ALL branches, and packet turns
 * the resulting rows into the JSON section. The halves are tied by the row kinds sizing_coverage,
 * sizing_cell and sizing_pattern and by the JSON keys inside them, so a change to one half needs
 * the same change in the other. The packet half recounts the totals along several routes and
 * throws on a mismatch instead of returning a partial section.
 */
#include "quill_mark/spots/navigation_sizing.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/spots/spot_navigation.hpp"

namespace qm::navigation_sizing {

namespace {

using core::AnalyticsError;
using core::member;

// Serves as both select list and GROUP BY list, so the two pattern stages group identically. The
// column list that builds their join condition repeats these six names and must stay in step.
constexpr const char* GROUP = "sizing_bucket,action,response_state,response_bucket,next_state,next_bucket";

// Copied in this order into the packet's `boundaries`. The array size is explicit, so a new
// sentence needs a larger count, while a count above the number of sentences would emit empty
// entries.
constexpr std::array<std::string_view, 7> BOUNDARIES = {
    "Sizes describe the latest actual subject decision. The original opportunity question and its hit rate remain "
    "fixed.",
    "Shares count known sizing observations only. Unavailable and nonapplicable decisions remain separate visible "
    "cells.",
    "Raise increment is paid minus call price, not raise-to. Call price remains the full recorded price even for a "
    "short all-in payment.",
    "Native small/big bet units require explicit source-header stakes; they never substitute a blind or infer a "
    "street schedule.",
    "Joint response patterns describe source-live opponent continuations and the first later subject betting "
    "choice; they do not prove legal options or independent opponent rates.",
    "Current decisions and observed cashflow deduplicate converging roots. Complete-cell money never uses the capped "
    "pattern or hand preview.",
    "Recorded remaining cashflow is descriptive. It is not counterfactual action EV or a strategy recommendation.",
};

// Returns the hint as a std::string so that it can be joined with + between a stage's AS and its
// opening parenthesis.
std::string m() { return std::string(core::materialized_hint()); }

// A null, text or fractional value counts as 0, so a malformed count tends to surface as a failed
// reconciliation in packet, not as a type error.
int64_t count(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_number_integer() ? value.get<int64_t>() : 0;
}

// Keeps integers and doubles in their own JSON number type. An absent column, SQL NULL or text
// gives JSON null, which keeps "no amount" distinct from an amount of 0.
json value_of(const spot_analysis::Row& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end()) return nullptr;
    if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    return nullptr;
}

}  // namespace

// Returns two fragments, not a whole statement. `stages` starts with a comma and must follow a
// WITH chain that already defines nav_current_full and nav_lineages; `tail` starts with UNION ALL
// and must follow a SELECT of eight columns in the same order.
Aggregate aggregate_sql(const json& view) {
    const std::string dimension = member(view, "_sizing_dimension").get<std::string>();
    // Has to come before the name is spliced into the SQL below, because a column name cannot be
    // passed as a bound parameter.
    if (decision_sizing::find_dimension(dimension) == nullptr) {
        throw AnalyticsError("Choose one supported current-decision sizing quantity");
    }
    const auto& format = spot_analysis::installed_cashflow();
    Aggregate out;
    // The dimension id is a closed registry name and the bucket column's name.
    out.stages = ",sizing_rows AS " + m() + "(SELECT r.*,r.\"" + dimension +
                 "\" AS sizing_bucket FROM nav_current_full r LIMIT -1)";
    // Holds one row per lineage, not per decision. If three roots converge on one decision, this
    // stage has three rows for it while sizing_rows has one, which is why root anchors and
    // decisions are counted apart.
    out.stages += ",sizing_roots AS " + m() + "(SELECT l.hand_row_id,l.player,l.subject_event,l.root_hit,"
                  "r.sizing_bucket FROM nav_lineages l JOIN sizing_rows r ON r.hand_row_id=l.hand_row_id AND "
                  "r.player=l.player AND r.event_index=l.subject_event LIMIT -1)";
    out.stages += ",sizing_root_groups AS (SELECT sizing_bucket,COUNT(*) AS root_anchors,COALESCE(SUM(root_hit),0) "
                  "AS root_hit_anchors FROM sizing_roots GROUP BY sizing_bucket)";
    // `pending` is what remains after decisions with a known context and those with an unavailable
    // projection are taken away: of 10 decisions with 7 known contexts and 2 unavailable, 1 is
    // pending. The known, partial and unknown holdings must then add up to 7, or packet rejects
    // the cell.
    out.stages += ",sizing_cells AS (SELECT sizing_bucket,COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,"
                  "COUNT(DISTINCT json_array(hand_row_id,player)) AS player_hands,COALESCE(SUM(holding_state='known'),"
                  "0) AS known,COALESCE(SUM(holding_state='partial'),0) AS partial,COALESCE(SUM(holding_state="
                  "'unknown'),0) AS unknown,COALESCE(SUM(projection_state='unavailable'),0) AS unavailable,COUNT(*)-"
                  "COALESCE(SUM(context_known=1),0)-COALESCE(SUM(projection_state='unavailable'),0) AS pending," +
                  format.big_blind_aggregates + " FROM sizing_rows GROUP BY sizing_bucket)";
    // Counts from sizing_rows directly instead of adding up cells, since one hand may have
    // decisions in two buckets and would be counted twice. A NULL bucket would fall into none of
    // the three decision classes, so packet's sum check would fail.
    out.stages += ",sizing_coverage AS (SELECT COUNT(*) AS decisions,COUNT(DISTINCT hand_row_id) AS hands,COUNT("
                  "DISTINCT json_array(hand_row_id,player)) AS player_hands,(SELECT COUNT(*) FROM sizing_roots) AS "
                  "root_anchors,(SELECT COALESCE(SUM(root_hit),0) FROM sizing_roots) AS root_hit_anchors,COALESCE("
                  "SUM(sizing_bucket NOT IN ('not_applicable','unavailable')),0) AS known_decisions,COALESCE(SUM("
                  "sizing_bucket='not_applicable'),0) AS not_applicable_decisions,COALESCE(SUM(sizing_bucket="
                  "'unavailable'),0) AS unavailable_decisions FROM sizing_rows)";
    // Each current decision is its own anchor for the two continuations,
    // chained so that no two stored stages are joined.
    out.stages += ",sizing_anchor_keys AS " + m() + "(SELECT hand_row_id,player,event_index AS root_event,0 AS "
                  "root_hit,player AS cursor_player,event_index AS cursor_event,event_index AS subject_event,"
                  "sizing_bucket,kind AS action FROM sizing_rows LIMIT -1)";
    // First step: the transition from the decision itself, whose own player and event serve as the
    // cursor. The constant root_hit of 0 only fills the column; real hits are joined from
    // nav_lineages in sizing_pattern_roots.
    out.stages += spot_navigation::transition_sql("sizing_anchor_keys", "sizing_response", "faced_next", "betting");
    // Renames the first transition's result to response_state and response_bucket before the
    // second transition adds its own transition_state and transition_bucket; without this the two
    // results would share names.
    out.stages += ",sizing_responded AS " + m() + "(SELECT hand_row_id,player,root_event,root_hit,cursor_player,"
                  "cursor_event,subject_event,sizing_bucket,action,transition_state AS response_state,"
                  "transition_bucket AS response_bucket FROM sizing_response LIMIT -1)";
    out.stages += spot_navigation::transition_sql("sizing_responded", "sizing_next", "actor_next", "betting");
    out.stages += ",sizing_pattern_rows AS " + m() + "(SELECT hand_row_id,player,subject_event AS event_index,"
                  "sizing_bucket,action,response_state,response_bucket,transition_state AS next_state,"
                  "transition_bucket AS next_bucket FROM sizing_next LIMIT -1)";
    out.stages += std::string(",sizing_patterns AS (SELECT ") + GROUP + ",COUNT(*) AS decisions,COUNT(DISTINCT "
                  "hand_row_id) AS hands FROM sizing_pattern_rows GROUP BY " + GROUP + ")";
    // Kept apart from sizing_patterns because this join repeats a decision once per lineage: 2
    // decisions with 3 and 1 roots give 4 joined rows, right for root_anchors but wrong for
    // decisions. The LEFT JOIN keeps groups with no lineage, and counting l.hand_row_id gives them
    // 0.
    out.stages += std::string(",sizing_pattern_roots AS (SELECT ") + GROUP + ",COUNT(l.hand_row_id) AS root_anchors,"
                  "COALESCE(SUM(l.root_hit),0) AS root_hit_anchors FROM sizing_pattern_rows p LEFT JOIN nav_lineages "
                  "l ON l.hand_row_id=p.hand_row_id AND l.player=p.player AND l.subject_event=p.event_index GROUP BY " +
                  GROUP + ")";
    // Uses IS, not =, so that groups with a NULL in one of the six columns still match each other
    // and are not dropped by the inner join.
    std::string same;
    for (const char* column : {"sizing_bucket", "action", "response_state", "response_bucket", "next_state", "next_bucket"}) {
        same += std::string(same.empty() ? "" : " AND ") + "r." + column + " IS g." + column;
    }
    // Both windows restart for each bucket, so the pattern limit in the tail applies per bucket.
    // total_groups is computed before that limit filters rows and therefore still tells how many
    // groups existed.
    out.stages += ",sizing_patterns_ranked AS (SELECT g.*,r.root_anchors,r.root_hit_anchors,COUNT(*) OVER (PARTITION "
                  "BY g.sizing_bucket) AS total_groups,ROW_NUMBER() OVER (PARTITION BY g.sizing_bucket ORDER BY "
                  "g.decisions DESC,g.action,g.response_bucket,g.next_bucket) AS ordinal FROM sizing_patterns g JOIN "
                  "sizing_pattern_roots r ON " + same + ")";

    // Adds each big-blind count to the cell's JSON under its own column name, so these names must
    // be columns that the big-blind aggregates produce in sizing_cells.
    std::string counts;
    for (const auto name : spot_analysis::BB_COUNTS) counts += ",'" + std::string(name) + "',c." + std::string(name);
    // Each branch yields eight columns: kind, ordinal, JSON value, one unused here, then the four
    // big-blind amounts. Only cells fill the amounts, as real columns, so doubles do not pass
    // through JSON text. The LEFT JOIN keeps a bucket without roots and reports 0 for it.
    out.tail = " UNION ALL SELECT 'sizing_coverage',0,json_object('decisions',decisions,'hands',hands,'player_hands',"
               "player_hands,'root_anchors',root_anchors,'root_hit_anchors',root_hit_anchors,'known_decisions',"
               "known_decisions,'not_applicable_decisions',not_applicable_decisions,'unavailable_decisions',"
               "unavailable_decisions),NULL,NULL,NULL,NULL,NULL FROM sizing_coverage"
               " UNION ALL SELECT 'sizing_cell',0,json_object('bucket',c.sizing_bucket,'decisions',c.decisions,"
               "'hands',c.hands,'player_hands',c.player_hands,'root_anchors',COALESCE(g.root_anchors,0),"
               "'root_hit_anchors',COALESCE(g.root_hit_anchors,0),'known',c.known,'partial',c.partial,'unknown',"
               "c.unknown,'pending',c.pending,'unavailable',c.unavailable" + counts +
               "),NULL,c.bb_sum,c.bb_average,c.bb_minimum,c.bb_maximum FROM sizing_cells c LEFT JOIN "
               "sizing_root_groups g ON g.sizing_bucket IS c.sizing_bucket"
               " UNION ALL SELECT 'sizing_pattern',ordinal,json_object('bucket',sizing_bucket,'action',action,"
               "'response_state',response_state,'response_bucket',response_bucket,'next_state',next_state,"
               "'next_bucket',next_bucket,'decisions',decisions,'hands',hands,'root_anchors',root_anchors,"
               "'root_hit_anchors',root_hit_anchors,'total_groups',total_groups),NULL,NULL,NULL,NULL,NULL FROM "
               "sizing_patterns_ranked WHERE ordinal<=" + std::to_string(decision_sizing::PATTERN_LIMIT);
    return out;
}

// Works in three passes: sort the rows by kind, build the cells in registry order while adding up
// their counts, then compare the sums with the coverage row and with the analysis. `rows` may hold
// other kinds of report rows, which are skipped. Inconsistent input throws AnalyticsError.
json packet(const json& view, const std::vector<spot_analysis::Row>& rows, const json& analysis) {
    const json dimension = member(view, "_sizing_dimension");
    const json registry = decision_sizing::registry(dimension);
    json coverage = nullptr;
    std::map<std::string, json> cells;
    std::map<std::string, std::vector<std::pair<int64_t, json>>> patterns;
    for (const spot_analysis::Row& row : rows) {
        const auto found = row.find("kind");
        const auto* kind = found == row.end() ? nullptr : std::get_if<std::string>(&found->second);
        if (kind == nullptr || kind->rfind("sizing_", 0) != 0) continue;
        const auto* text = std::get_if<std::string>(&row.at("value"));
        if (text == nullptr) throw AnalyticsError("The research report rows changed");
        json value = core::parse_strict_json(*text);
        if (*kind == "sizing_coverage") {
            coverage = std::move(value);
        } else if (*kind == "sizing_cell") {
            // Puts the amounts back beside the counts, so that the cell is one object again when
            // it is handed to big_blinds.
            for (const auto name : spot_analysis::BB_FLOATS) value[std::string(name)] = value_of(row, std::string(name).c_str());
            // The bucket must be read before `value` is moved into the map.
            const std::string bucket = value["bucket"].is_string() ? value["bucket"].get<std::string>() : "";
            cells[bucket] = std::move(value);
        } else if (*kind == "sizing_pattern") {
            const auto* ordinal = std::get_if<int64_t>(&row.at("ordinal"));
            const std::string bucket = value["bucket"].is_string() ? value["bucket"].get<std::string>() : "";
            patterns[bucket].emplace_back(ordinal ? *ordinal : 0, std::move(value));
        }
    }
    // An empty population still yields a coverage row, because an aggregate without GROUP BY
    // returns one row. Its absence means the sizing branches were not part of the statement.
    if (coverage.is_null()) throw AnalyticsError("Current-decision sizing coverage is missing");
    const int64_t decisions = count(coverage, "decisions");
    const int64_t known = count(coverage, "known_decisions");
    // Each decision belongs to exactly one class: with 120 known, 20 not applicable and 10
    // unavailable, decisions must be 150.
    if (known + count(coverage, "not_applicable_decisions") + count(coverage, "unavailable_decisions") != decisions) {
        throw AnalyticsError("Sizing coverage does not reconcile");
    }
    // The analysis counted the current decisions separately, so equal totals show that splitting
    // by size neither lost nor duplicated any.
    const json& current = member(analysis, "coverage");
    for (const char* key : {"decisions", "hands", "player_hands", "root_anchors", "root_hit_anchors"}) {
        if (count(coverage, key) != count(current, key)) {
            throw AnalyticsError("Sizing cells changed the current decision population");
        }
    }

    const auto& format = spot_analysis::installed_cashflow();
    json listed = json::array();
    int64_t cell_decisions = 0, cell_roots = 0, cell_hits = 0;
    std::map<std::string, int64_t> holdings;
    std::size_t placed = 0;
    // The registry fixes the output order. Buckets without a row are left out, and a cell whose
    // bucket is not registered is never placed, which the final check on `placed` catches.
    for (const json& entry : registry["buckets"]) {
        const std::string bucket = entry["bucket"].get<std::string>();
        const auto it = cells.find(bucket);
        if (it == cells.end()) continue;
        ++placed;
        json& row = it->second;
        const int64_t n = count(row, "decisions");
        json held = json::object();
        int64_t held_sum = 0;
        for (const char* state : {"known", "partial", "unknown", "pending", "unavailable"}) {
            held[state] = count(row, state);
            held_sum += count(row, state);
            holdings[state] += count(row, state);
        }
        if (held_sum != n) throw AnalyticsError("Sizing holding coverage does not reconcile");
        // Indexing creates an empty list for a cell without pattern rows, which then reports 0
        // groups and omits all its decisions.
        auto& groups = patterns[bucket];
        // UNION ALL promises no row order, so the SQL ranking is restored from the ordinal.
        std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        int64_t total = 0, shown = 0, shown_roots = 0, shown_hits = 0;
        json returned = json::array();
        for (auto& [ordinal, group] : groups) {
            // Assigned, not added: each row of a bucket repeats the same total.
            total = count(group, "total_groups");
            shown += count(group, "decisions");
            shown_roots += count(group, "root_anchors");
            shown_hits += count(group, "root_hit_anchors");
            returned.push_back({{"action", group["action"]},
                                {"opponent_response", {{"state", group["response_state"]}, {"bucket", group["response_bucket"]}}},
                                {"next_subject_action", {{"state", group["next_state"]}, {"bucket", group["next_bucket"]}}},
                                {"decisions", group["decisions"]},
                                {"hands", group["hands"]},
                                {"root_anchors", group["root_anchors"]},
                                {"root_hit_anchors", group["root_hit_anchors"]}});
        }
        const int64_t roots = count(row, "root_anchors");
        const int64_t hits = count(row, "root_hit_anchors");
        // Shown patterns may cover less than the cell, because of the limit, but never more. With
        // n = 50 and 44 shown, 6 are reported as omitted; 51 shown would mean decisions were
        // counted twice.
        if (n - shown < 0 || roots - shown_roots < 0 || hits - shown_hits < 0) {
            throw AnalyticsError("Sizing pattern coverage does not reconcile");
        }
        cell_decisions += n;
        cell_roots += roots;
        cell_hits += hits;
        // Starts from the registry entry so that its own fields, such as bucket and state, carry
        // over to the cell.
        json cell = entry;
        cell["decisions"] = n;
        cell["hands"] = row["hands"];
        cell["player_hands"] = row["player_hands"];
        cell["root_anchors"] = roots;
        cell["root_hit_anchors"] = hits;
        cell["holdings"] = std::move(held);
        // Only known sizes get a share, and the denominator leaves out the other classes: 30
        // decisions of 120 known and 150 in total give 30/120. Other cells carry null, not a zero
        // share.
        cell["share"] = entry["state"] == "known"
                            ? json{{"basis", "known_sizing_decisions"}, {"numerator", n}, {"denominator", known}}
                            : json();
        cell["big_blinds"] = format.big_blinds(row, n);
        cell["patterns"] = {{"unit", "decisions"},
                            {"denominator", n},
                            {"limit", decision_sizing::PATTERN_LIMIT},
                            {"total_groups", total},
                            {"truncated", total > decision_sizing::PATTERN_LIMIT},
                            {"groups", std::move(returned)},
                            {"returned_decisions", shown},
                            {"omitted_decisions", n - shown},
                            {"returned_root_anchors", shown_roots},
                            {"omitted_root_anchors", roots - shown_roots},
                            {"returned_root_hit_anchors", shown_hits},
                            {"omitted_root_hit_anchors", hits - shown_hits}};
        listed.push_back(std::move(cell));
    }
    // Decisions, roots and hits each belong to one bucket and can be summed. Hands and player
    // hands are left out, since one hand may appear in several cells.
    if (placed != cells.size() || cell_decisions != decisions || cell_roots != count(coverage, "root_anchors") ||
        cell_hits != count(coverage, "root_hit_anchors")) {
        throw AnalyticsError("Sizing cells do not reconcile with the complete current cohort");
    }
    // Pairs each holding state used in the cells with the name of the same count in the analysis
    // coverage.
    const std::pair<const char*, const char*> held_keys[] = {{"known", "known_holdings"},
                                                             {"partial", "partial_holdings"},
                                                             {"unknown", "unknown_holdings"},
                                                             {"pending", "pending_decisions"},
                                                             {"unavailable", "unavailable_decisions"}};
    for (const auto& [state, key] : held_keys) {
        if (holdings[state] != count(current, key)) {
            throw AnalyticsError("Sizing cells changed the current holding population");
        }
    }
    json boundaries = json::array();
    for (const auto text : BOUNDARIES) boundaries.push_back(text);
    return {{"schema_version", 1},
            {"dimension", dimension},
            {"label", registry["label"]},
            {"unit", registry["unit"]},
            {"basis", "last_actual_subject_decision"},
            {"selection_hash", spot_analysis::context(member(view, "analysis_selection"))["selection_hash"]},
            {"stakes_revision", member(view, "_sizing_revision")},
            {"coverage", coverage},
            {"cells", std::move(listed)},
            {"boundaries", std::move(boundaries)}};
}

}  // namespace qm::navigation_sizing
