// The SQL side of the root depth context: the anchor-to-envelope relations,
// the per-anchor witness subquery, bounded witness reads and the enrichment
// of supporting-hand pages. The record, receipt, pin and snapshot sit with
// the depth receipts in analysis_depth.cpp.

#include "quill_mark/conditions/root_depth_context.hpp"

#include <algorithm>
#include <set>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/query_filters.hpp"
#include "quill_mark/statistics/replay_targets.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"

namespace qm::root_depth_context {

namespace {

using core::AnalyticsError;
using core::member;

constexpr const char* TOO_MANY_ANCHORS = "Root depth witnesses require one bounded original-anchor page";
constexpr const char* TOO_MANY_HANDS = "Root depth supporting histories require one bounded page of at most 500 hands";
constexpr const char* NOT_ORDINARY = "Root depth evidence requires an exact ordinary percentage sample";
constexpr std::size_t BATCH_HANDS = 64;

// Identifiers and qualified columns only: these names are written into SQL.
bool root_sql_name(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// Names given to input_sql and witness_sql pass here before being pasted into SQL text, where they
// cannot be bound; an empty name or one with a quote or space raises ValueError.
std::string root_name(std::string_view text) {
    if (!root_sql_name(text)) throw core::ValueError("Root depth SQL requires internal relation and column names");
    return std::string(text);
}

// The anchor rows that a sample mode reads.
std::string root_mode_condition(const json& mode) {
    if (mode == "hits") return "e.opportunity=1 AND e.hit=1";
    if (mode == "opportunities") return "e.opportunity=1";
    if (mode == "non_hits") return "e.opportunity=1 AND e.hit=0";
    throw AnalyticsError(NOT_ORDINARY);
}

// One anchor with what the page needs from it: ordinal is its 1-based place among its own hand's
// anchors, by player then event index, and target carries the decision facts for the replay
// packet.
struct RootAnchorRow {
    int64_t ordinal = 0;
    Anchor anchor;
    replay_targets::Target target;
};

// Same order as the ORDER BY in batch_anchors. The two must agree: each batch is cut in that
// order, and the merged page is right only if a row it keeps cannot have been cut from its batch.
bool root_before(const RootAnchorRow& a, const RootAnchorRow& b) {
    return std::tie(a.ordinal, a.anchor) < std::tie(b.ordinal, b.anchor);
}

// One batch's anchors of `hands`, first anchors of every hand first; at most
// MAX_ANCHORS + 1 rows, enough to tell that the page was cut.
std::vector<RootAnchorRow> batch_anchors(analytics::Analytics& engine, const json& definition, const json& filters,
                                     bool reviewed_ownership, const json& identities, const json& hands,
                                     const std::string& condition) {
    const auto parsed = query_filters::QueryFilters::parse(filters.is_null() ? json::object() : filters);
    const auto query = statistic_evaluation::evaluation_query(engine, definition, parsed, false, reviewed_ownership,
                                                              identities, {}, true, hands);
    // The text continues the WITH list that query.sql leaves open and reads its evaluated stage.
    // DISTINCT folds repeated rows of one decision before numbering, so the ordinals count
    // decisions; the inner join then leaves out an anchor with no decision_facts row.
    const std::string sql =
        query.sql +
        ",root_anchor_rows AS (SELECT DISTINCT e.hand_row_id AS hand_row_id,e.player AS player,"
        "e._context_event_index AS event_index FROM evaluated e WHERE " + condition +
        " AND e._context_event_index IS NOT NULL),root_anchor_numbered AS (SELECT a.*,ROW_NUMBER() OVER (PARTITION BY "
        "a.hand_row_id ORDER BY a.player,a.event_index) AS root_ordinal FROM root_anchor_rows a) SELECT "
        "n.root_ordinal,n.hand_row_id,n.player,n.event_index,f.kind,f.phase,f.amount,f.draw_count,f.source_order FROM "
        "root_anchor_numbered n JOIN decision_facts f ON f.hand_row_id=n.hand_row_id AND f.player=n.player AND "
        "f.event_index=n.event_index ORDER BY n.root_ordinal,n.hand_row_id,n.player,n.event_index LIMIT " +
        std::to_string(MAX_ANCHORS + 1);
    if (engine.check) engine.check();
    auto select = engine.db().prepare(sql);
    int index = 1;
    for (const auto& value : query.values) select.bind(index++, value);
    std::vector<RootAnchorRow> out;
    while (select.step()) {
        RootAnchorRow row;
        row.ordinal = select.column_int64(0);
        row.anchor = {select.column_int64(1), select.column_text(2), select.column_int64(3)};
        row.target.player = select.column_text(2);
        row.target.event_index = select.column_int64(3);
        row.target.kind = select.column_text(4);
        row.target.round = select.column_optional_int64(5).value_or(0);
        row.target.amount = select.column_int64(6);
        row.target.draw_count = select.column_optional_int64(7);
        row.target.source_order = select.column_optional_int64(8);
        out.push_back(std::move(row));
    }
    if (engine.check) engine.check();
    return out;
}

}  // namespace

// Builds stages to append to an open WITH list, hence the leading comma. The first looks up the
// decision_facts row of each source row, the second shapes it into the columns handed to
// context_sql, and the stage called `name` is the one callers select _depth_envelope from. The
// source is aliased q, so the column names passed in may be qualified with q.
std::string input_sql(core::Connection& db, std::string_view source, std::string_view name, std::string_view hand,
                      std::string_view player, std::string_view event) {
    const std::string from = root_name(source), n = root_name(name), h = root_name(hand), p = root_name(player),
                      e = root_name(event);
    // Readiness first: a pair projection of another contract is refused
    // before any text is built.
    const json ready = analysis_depth_conditions::readiness(db);
    // The LEFT JOIN keeps an anchor with no matching decision: its clock columns are null, so the
    // next stage marks _range_target_available 0 instead of losing the row.
    std::string out = "," + n + "_clock AS (SELECT " + h + " AS _root_hand_row_id," + p + " AS _root_player," + e +
                      " AS _root_event_index,c.event_index AS _clock_event_index,c.source_order AS _clock_source_order,"
                      "c.phase AS _clock_phase,c.betting_round AS _clock_betting_round FROM " + from +
                      " q LEFT JOIN decision_facts c ON c.hand_row_id=" + h + " AND c.player=" + p +
                      " AND c.event_index=" + e + ")";
    // event_index comes from the matched decision and may be null, so the requested index travels
    // beside it as _root_event_index, which witnesses needs to key its results.
    out += "," + n + "_rows AS (SELECT _root_hand_row_id AS hand_row_id,_root_player AS player,_clock_event_index AS "
           "event_index,_clock_source_order AS source_order,_clock_phase AS phase,_clock_betting_round AS betting_round,"
           "CASE WHEN _clock_event_index IS NULL THEN 0 ELSE 1 END AS _range_target_available,1 AS _range_choice_known,"
           "_root_event_index FROM " + n + "_clock)";
    out += depth_witness::context_sql(n + "_rows", n, ready, "q.hand_row_id");
    return out;
}

// Makes a subquery for use inside a larger statement: hand, player and event name columns of the
// enclosing query, from which a one-row anchor relation is built. The text holds one placeholder,
// for the conditions, so it has to be placed where the value appended to args falls in order.
std::string witness_sql(core::Connection& db, const json& conditions, std::vector<core::SqlValue>& args,
                        std::string_view hand, std::string_view player, std::string_view event) {
    // The text calls FUNCTION by name and SQLite resolves functions when it prepares a statement,
    // so it has to be registered on this connection first.
    register_function(db);
    const json canonical = depth_witness::normalize(conditions, true);
    const std::string sql = "(WITH root_depth_anchor AS (SELECT " + root_name(hand) + " AS hand_row_id," +
                            root_name(player) + " AS player," + root_name(event) + " AS event_index)" +
                            input_sql(db, "root_depth_anchor", "root_depth_bound") + " SELECT " + FUNCTION +
                            "(?,_depth_envelope) FROM root_depth_bound)";
    // Appended last, so a name refused above leaves args unchanged.
    args.emplace_back(core::canonical_json(canonical));
    return sql;
}

// Reads all requested anchors in one statement: the distinct keys go in as a JSON array bound
// once, and json_each turns them back into rows. The map is empty when the definition selects no
// root depth context or no anchors are given.
std::map<Anchor, json> witnesses(core::Connection& db, const json& definition, const std::vector<Anchor>& anchors) {
    std::map<Anchor, json> out;
    const json context = selected(definition);
    if (context.is_null() || anchors.empty()) return out;
    const std::set<Anchor> distinct(anchors.begin(), anchors.end());
    if (distinct.size() > MAX_ANCHORS) throw AnalyticsError(TOO_MANY_ANCHORS);
    const json conditions = normalize(context)["depth_conditions"];
    json keys = json::array();
    for (const auto& [hand, player, event] : distinct) keys.push_back({hand, player, event});
    auto select = db.prepare(
        "WITH selected_root_depth AS (SELECT json_extract(value,'$[0]') AS hand_row_id,json_extract(value,'$[1]') AS "
        "player,json_extract(value,'$[2]') AS event_index FROM json_each(?))" +
        input_sql(db, "selected_root_depth", "selected_root_depth_bound") +
        " SELECT hand_row_id,player,_root_event_index,_depth_envelope FROM selected_root_depth_bound");
    select.bind(1, core::canonical_json(keys));
    while (select.step()) {
        // A null envelope is still evaluated, as JSON null, so its anchor gets an entry; a present
        // one is passed as a JSON string holding its text, not parsed here.
        const auto envelope = select.column_optional_text(3);
        out[{select.column_int64(0), select.column_text(1), select.column_int64(2)}] =
            evaluate(conditions, envelope ? json(*envelope) : json())["witnesses"];
    }
    return out;
}

// Adds the root depth receipt, witnesses and replay targets to a page of supporting hands. Anchors
// are collected in batches, merged, cut to MAX_ANCHORS and looked up once, then handed back to
// their hands. A result whose definition selects no root depth context returns unchanged.
json enrich_sample(analytics::Analytics& engine, json result, const json& filters, bool reviewed_ownership,
                   const json& identities) {
    const json& definition = member(result, "definition");
    if (selected(definition).is_null()) return result;
    // The receipt is added before the hands are looked at, so an empty page carries it too.
    result.update(receipt(engine.db(), definition));
    const json& hands = member(result, "hands");
    if (!hands.is_array() || hands.empty()) return result;
    if (hands.size() > MAX_ANCHORS) throw AnalyticsError(TOO_MANY_HANDS);
    const std::string condition = root_mode_condition(member(result, "mode"));

    std::vector<int64_t> ids;
    for (const json& hand : hands) ids.push_back(member(hand, "id").get<int64_t>());
    std::vector<RootAnchorRow> rows;
    for (std::size_t start = 0; start < ids.size(); start += BATCH_HANDS) {
        json batch = json::array();
        for (std::size_t i = start; i < std::min(ids.size(), start + BATCH_HANDS); ++i) batch.push_back(ids[i]);
        auto read = batch_anchors(engine, definition, filters, reviewed_ownership, identities, batch, condition);
        rows.insert(rows.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
    // Merged in one order, every hand's first anchor precedes any second
    // one, so a cut page still shows each hand's original decision.
    std::stable_sort(rows.begin(), rows.end(), root_before);
    // Each batch may return up to MAX_ANCHORS + 1 rows, so the merged total is tested here; the
    // cut drops the highest ordinals first.
    const bool truncated = rows.size() > MAX_ANCHORS;
    if (truncated) rows.resize(MAX_ANCHORS);

    std::vector<Anchor> kept;
    for (const RootAnchorRow& row : rows) kept.push_back(row.anchor);
    const auto found = witnesses(engine.db(), definition, kept);
    // Holds pointers into rows, so rows must not grow, shrink or be reordered from here on.
    std::map<int64_t, std::vector<const RootAnchorRow*>> by_hand;
    for (const RootAnchorRow& row : rows) by_hand[std::get<0>(row.anchor)].push_back(&row);
    for (json& hand : result["hands"]) {
        const int64_t id = hand["id"].get<int64_t>();
        json decisions = json::array();
        std::vector<replay_targets::Target> targets;
        if (const auto it = by_hand.find(id); it != by_hand.end()) {
            std::vector<const RootAnchorRow*> anchors = it->second;
            std::sort(anchors.begin(), anchors.end(),
                      [](const RootAnchorRow* a, const RootAnchorRow* b) { return a->anchor < b->anchor; });
            for (const RootAnchorRow* row : anchors) {
                const auto witness = found.find(row->anchor);
                decisions.push_back({{"player", std::get<1>(row->anchor)},
                                     {"event_index", std::get<2>(row->anchor)},
                                     {"root_depth_witnesses", witness == found.end() ? json::array() : witness->second}});
                targets.push_back(row->target);
            }
        }
        hand["root_depth_decisions"] = std::move(decisions);
        // The cut is known for the page, not for each hand, so after a cut every packet gets
        // false, even for a hand that kept all its anchors.
        hand["replay_targets"] = replay_targets::packet(id, std::move(targets), !truncated);
    }
    result["root_depth_details_truncated"] = truncated;
    return result;
}

}  // namespace qm::root_depth_context
