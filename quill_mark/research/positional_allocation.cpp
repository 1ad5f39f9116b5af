#include "quill_mark/research/positional_allocation.hpp"

#include <string>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/blind_statistics.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/storage/import/facts.hpp"

namespace qm::positional_allocation {

using nlohmann::json;
using core::member;

namespace {

bool decision_source(const json& definition) { return member(definition, "source") == "decision"; }

// The certified event of an evaluated row `e`, or NULL.
std::string anchor_sql(const json& definition) {
    if (decision_source(definition)) return "e.event_index";
    const auto capability = decision_context::authoring(definition);
    if (!capability || member(*capability, "supported") != true) return "NULL";
    if (!member(member(definition, "decision_context"), "anchor").is_null()) {
        return decision_context_sql::anchor_index(definition, "e");
    }
    json anchored = definition;
    anchored["decision_context"] = {{"schema_version", 2},
                                    {"anchor", (*capability)["anchor"]},
                                    {"constraints", json::array()},
                                    {"selection", {{"decision", "betting"}}}};
    return decision_context_sql::anchor_index(anchored, "e");
}

// The round clock of decision row `x`: the betting round in hybrid hands,
// else the phase.
std::string clock(const std::string& x) {
    return "CASE WHEN h.family='draw_community' THEN " + x + ".betting_round ELSE " + x + ".phase END";
}

}  // namespace

bool certified(const json& definition) {
    if (decision_source(definition)) return true;
    const auto capability = decision_context::authoring(definition);
    return capability && member(*capability, "supported") == true;
}

std::string label_sql(std::string_view column) {
    return "COALESCE(" + facts::position_sort_sql(column) + "<" + std::to_string(facts::UNKNOWN_POSITION_RANK) +
           ",0)";
}

scope_compiler::CompiledScope query(const Source& source, const json& definition,
                                    const query_filters::QueryFilters& filters, const json& members) {
    scope_compiler::CompiledScope chain = source.evaluated(members, definition, filters);
    const std::string hint(core::materialized_hint());
    const bool is_certified = certified(definition);

    // Inline (also under a compound statement, which would otherwise store
    // it): the evidence pass below then reads each anchor's hand right
    // after its choice stream, while those pages are still cached, instead
    // of walking the same index a second time.
    chain.sql += ",profile_anchors AS " + std::string(core::not_materialized_hint()) +
                 "(SELECT e.hand_row_id,e.player,e.room,e.timestamp,e.hit,e.position AS own_position," +
                 anchor_sql(definition) + " AS event_index FROM evaluated e WHERE e.opportunity=1)";

    // The opening proof: an opening statistic's event counts only where its
    // certified choice stream agrees with the decision fact.
    std::string proof = "1";
    std::string joins;
    if (const auto legacy = legacy_opening_anchors::base_id(definition)) {
        legacy_opening_anchors::assert_storage(source.db);
        joins = legacy_opening_anchors::joins("h", "d");
        proof = "(" + legacy_opening_anchors::state_sql(*legacy, "h", "a", "d") + ")='known'";
    } else if (core_opening_anchors::base_id(definition)) {
        core_opening_anchors::assert_storage(source.db);
        joins = core_opening_anchors::joins("h", "d");
        proof = "(" + core_opening_anchors::state_sql("d") + ")='known'";
    }
    const bool ready = stat_research_projection::schema_ready(source.db);

    // `profile_facts` reads each anchor's evidence once; `profile_context`
    // only names it, so the proof is not recomputed for every column. The
    // hand's digest and family come from a narrow index entry: in the table
    // they lie behind the wide hand texts.
    std::string faced = "'not_applicable'";
    if (is_certified) {
        decision_context_sql::Aliases aliases;
        aliases.decision = "d";
        aliases.research = "r";
        aliases.header = "m";
        aliases.aggressor = "last";
        aliases.hand = "h";
        if (const auto counterpart = blind_statistics::counterpart_sql(definition, "d")) {
            faced = *counterpart;
        } else {
            // The faced aggressor (the latest earlier positive bet or raise
            // of the same round) is looked up only for a choice facing a
            // bet, and its research rows only when there is one: each lookup
            // reads other pages of the hand. The aggressor text is read
            // once, in its own scalar subquery.
            std::string research;
            if (ready) {
                research = " LEFT JOIN stat_research_hands m ON last.event_index IS NOT NULL AND m.hand_row_id=h.id "
                           "AND m.source_digest=h.digest AND m.format_version=" +
                           std::to_string(stat_research_projection::FORMAT_VERSION) +
                           " LEFT JOIN stat_research_decisions r ON m.state='known' AND r.hand_row_id=m.hand_row_id "
                           "AND r.player=d.player AND r.event_index=d.event_index";
            }
            const std::string aggressor = decision_context_sql::dimension_sql("aggressor_position", aliases, ready);
            faced = "(CASE WHEN d.kind='draw' OR d.facing_bet<=0 THEN 'not_applicable' ELSE (SELECT CASE WHEN "
                    "last.event_index IS NULL THEN 'not_applicable' ELSE (SELECT CASE WHEN " + label_sql("faced.text") +
                    " THEN faced.text ELSE 'unknown' END FROM (SELECT " + aggressor +
                    " AS text) faced) END FROM (SELECT 1) profile_one LEFT JOIN decision_facts last ON "
                    "last.hand_row_id=d.hand_row_id AND last.event_index=(SELECT MAX(b.event_index) FROM "
                    "decision_facts b WHERE b.hand_row_id=d.hand_row_id AND b.event_index<d.event_index AND " +
                    clock("b") + "=" + clock("d") + " AND b.kind IN ('bet','raise') AND b.amount>0)" + research +
                    ") END)";
        }
    }
    chain.sql += ",profile_facts AS " + hint +
                 "(SELECT a.hand_row_id,a.player,a.room,a.timestamp,a.hit,a.own_position,a.event_index AS anchor,"
                 "CASE WHEN d.hand_row_id IS NOT NULL AND " + proof +
                 " THEN 1 ELSE 0 END AS known,d.kind AS fact_kind,COALESCE(d.phase,d.betting_round) AS fact_round,"
                 "d.amount AS fact_amount,d.draw_count AS fact_draw_count,d.source_order AS fact_source_order,"
                 "d.position AS fact_position," + faced +
                 " AS faced FROM profile_anchors a JOIN hands h INDEXED BY hands_context_scope ON h.id=a.hand_row_id "
                 "LEFT JOIN decision_facts d ON "
                 "d.hand_row_id=a.hand_row_id AND d.player=a.player AND d.event_index=a.event_index" + joins + ")";

    const auto when_known = [](const std::string& value) { return "CASE WHEN known=1 THEN " + value + " END"; };
    const std::string actor = "(CASE WHEN known=1 THEN fact_position ELSE own_position END)";
    const std::string opponent =
        is_certified ? "CASE WHEN known=0 THEN 'unknown' ELSE faced END" : std::string("'not_applicable'");
    const std::string state =
        is_certified ? "CASE WHEN known=1 THEN 'known' ELSE 'unavailable' END" : std::string("'not_applicable'");
    chain.sql += ",profile_context AS " + hint + "(SELECT hand_row_id,player,room,timestamp,hit," +
                 when_known("anchor") + " AS event_index," + when_known("fact_kind") + " AS kind," +
                 when_known("fact_round") + " AS replay_round," + when_known("fact_amount") +
                 " AS replay_amount,CASE WHEN known=1 AND fact_kind='draw' THEN fact_draw_count END AS "
                 "replay_draw_count," + when_known("fact_source_order") + " AS replay_source_order,CASE WHEN " +
                 label_sql(actor) + " THEN " + actor + " ELSE 'unknown' END AS profile_position," + opponent +
                 " AS profile_opponent," + state + " AS anchor_state FROM profile_facts)";
    return chain;
}

}  // namespace qm::positional_allocation
