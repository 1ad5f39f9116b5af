// The compiler of schema-1 lines. It never enumerates paths: after each step
// every partial chain reaching the same (last event, bound opponents) is
// merged into one frontier row keeping the least uncertainty, so the work
// grows with candidates times bound identities. The later gap and binding
// tests read only those keys, which is why merging loses no complete chain.
// Counting states, the stages merge further or not at all where that is
// exact (see front_stage), and the first complete known chain decides.

#include <algorithm>
#include <set>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_line_parts.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm::prior_lines {

using nlohmann::json;

namespace {

bool closed_aliases(std::string_view event, std::string_view hand) {
    return (event == "ctx" || event == "sample_event") &&
           (hand == "context_hand" || hand == "h" || hand == "sample_hand");
}

using prior_line_parts::assign;
using prior_line_parts::Bound;

// The step stage: candidate rows of the stream with their mask.
std::string step_stage(const json& step, std::size_t index, std::string_view materialized,
                       const std::string& anchor_player, std::vector<core::SqlValue>& args) {
    const bool betting = step["mode"] == "betting";
    const json& literals = step["numeric_constraints"];
    // 0 when every literal is known, else 2 when any is unavailable, else 1
    // (only stack-depth rows not projected yet).
    std::string mask = "0";
    if (!literals.empty()) {
        const std::string known_all = numeric_sizing::numeric_known_sql(literals, "d", "depth");
        const std::string unavailable = numeric_sizing::numeric_unavailable_sql(literals, "d", "depth");
        mask = "(CASE WHEN " + known_all + " THEN 0 WHEN " + unavailable + " THEN 2 ELSE 1 END)";
    }
    std::string sql = "line_step_" + std::to_string(index) + " AS " + std::string(materialized) +
                      "(SELECT d.event_index AS event_index,d.player AS player,d.aggressor AS aggressor,"
                      "d.kind AS kind,d.prev_actor_decision AS prev_actor_decision,d.prev_actor_betting AS "
                      "prev_actor_betting,d.prev_table_decision AS prev_table_decision," +
                      mask + " AS line_mask FROM line_stream d";
    if (stack_depth_projection::uses(literals)) {
        sql += " LEFT JOIN stack_depth_hands depth_hand ON depth_hand.hand_row_id=d.hand_row_id AND "
               "depth_hand.source_digest=d._digest AND depth_hand.format_version=1 AND depth_hand.research_format=3"
               " LEFT JOIN stack_depth_decisions depth ON depth.hand_row_id=d.hand_row_id AND depth.player=d.player"
               " AND depth.event_index=d.event_index AND depth_hand.state='known'";
    }
    // The anchor's own steps read only its player's rows (the actor index).
    sql += step["actor"] == "self" ? " WHERE d.player=" + anchor_player + " AND " : std::string(" WHERE ");
    if (betting) {
        sql += "COALESCE(d.phase,d.betting_round)=? AND d.kind IN (";
        args.emplace_back(step["round"].get<int64_t>());
        for (std::size_t i = 0; i < step["actions"].size(); ++i) {
            sql += i == 0 ? "?" : ",?";
            args.emplace_back(step["actions"][i].get<std::string>());
        }
        sql += ")";
        if (step["facing"] == "positive") sql += " AND d.facing_bet>0";
        if (step["facing"] == "zero") sql += " AND d.facing_bet=0";
    } else {
        sql += "d.kind='draw' AND d.draw_round=?";
        args.emplace_back(step["round"].get<int64_t>());
        if (!step["count"].is_null()) {
            sql += " AND d.draw_count=?";
            args.emplace_back(step["count"].get<int64_t>());
        }
    }
    // Labels are always known, so a differing label removes the candidate; a
    // numeric literal removes it only when known and not matching.
    for (const json& label : step["constraints"]) {
        sql += " AND d." + label["dimension"].get<std::string>() + "=?";
        args.emplace_back(label["bucket"].get<std::string>());
    }
    for (const json& item : literals) {
        const json one = json::array({item});
        sql += " AND (" + numeric_sizing::numeric_known_sql(one, "d", "depth") + "=0 OR " +
               numeric_sizing::numeric_match_sql(one, args, "d", "depth") + ")";
    }
    return sql + ")";
}

// The frontier after step `index`; `roles` says which opponent roles are
// bound before the step and is updated to after it, `single` whether the
// frontier before it holds at most one row.
//
// Counting states, a frontier followed by a "later" gap (the next step's,
// or the anchor's) keeps only the least last index per bound identities and
// mask: every continuation of a later row is also one of the earliest row,
// with the same identities and mask, so no complete chain's state is lost.
// A step that then binds no new role and adds no uncertainty needs no
// grouping at all: each frontier row seeks its earliest candidate through
// the stream's indexes, so a long line costs a few seeks per row instead of
// one grouped join per step. Merging only removes duplicates, so a join
// from a single row is not grouped either: it yields at most one row per
// candidate, as a grouped stage would, without sorting them. The witness
// keeps every last index: the earliest chain by its step indices need not
// end earliest.
std::string front_stage(const json& line, std::size_t index, const std::string& anchor_player, bool witness,
                        Bound& roles, bool& single) {
    const json& step = line["steps"][index];
    const std::size_t steps = line["steps"].size();
    Bound bound{roles.has1 ? "f.b1" : "NULL", roles.has2 ? "f.b2" : "NULL", roles.has1, roles.has2};
    std::string on = "c.event_index>f.last_index AND " + assign(step["actor"].get<std::string>(), "c.player",
                                                                  anchor_player, bound);
    if (step["mode"] == "betting" && step["facing_actor"] != "any") {
        on += " AND " + assign(step["facing_actor"].get<std::string>(), "c.aggressor", anchor_player, bound);
    }
    if (index > 0) on += " AND " + gap(line["gaps"][index - 1].get<std::string>(), "c", "f.last_index");
    if (witness) on += " AND c.line_mask=0";
    const bool binds = bound.has1 != roles.has1 || bound.has2 != roles.has2;
    roles.has1 = bound.has1;
    roles.has2 = bound.has2;
    const json& next_gap = index + 1 < steps ? line["gaps"][index] : line["anchor_gap"];
    const bool earliest = !witness && next_gap == "later";

    const std::string from = "line_front_" + std::to_string(index);
    const std::string to = "line_front_" + std::to_string(index + 1);
    const std::string candidates = "line_step_" + std::to_string(index);
    if (earliest && !binds && step["numeric_constraints"].empty()) {
        // A row without a candidate keeps a null index, which no later
        // stage joins and the final stage drops.
        return to + " AS (SELECT (SELECT MIN(c.event_index) FROM " + candidates + " c WHERE " + on +
               ") AS last_index,f.b1 AS b1,f.b2 AS b2,f.mask AS mask FROM " + from + " f)";
    }
    const std::string mask = "MAX(f.mask,c.line_mask)";
    const std::string join = " FROM " + from + " f CROSS JOIN " + candidates + " c ON " + on;
    if (!witness && single) {
        single = false;
        return to + " AS (SELECT c.event_index AS last_index," + bound.b1 + " AS b1," + bound.b2 + " AS b2," + mask +
               " AS mask" + join + ")";
    }
    single = false;
    std::string keys;
    if (bound.has1) keys += "," + bound.b1;
    if (bound.has2) keys += "," + bound.b2;
    if (earliest) {
        return to + " AS (SELECT MIN(c.event_index) AS last_index," + bound.b1 + " AS b1," + bound.b2 + " AS b2," +
               mask + " AS mask" + join + " GROUP BY " + mask + keys + ")";
    }
    // The frontier stays the outer loop: a correlated stage in the inner loop
    // would be evaluated again for every outer row, once per level.
    std::string sql = to + " AS (SELECT c.event_index AS last_index," + bound.b1 + " AS b1," + bound.b2 +
                      " AS b2,MIN(" + mask + ") AS mask";
    if (witness) sql += ",MIN(f.path||printf('%04d,',c.event_index)) AS path";
    return sql + join + " GROUP BY c.event_index" + keys + ")";
}

// The suffix of a complete chain: the frontier row `f` reached, the anchor's
// row `a` known, the anchor gap and every binding's basis hold.
std::string suffix(const json& line, const std::string& a) {
    std::string sql = "f.last_index IS NOT NULL AND " + gap(line["anchor_gap"].get<std::string>(), a, "f.last_index");
    for (const json& binding : line["bindings"]) {
        const std::string value = binding["role"] == "opponent_1" ? "f.b1" : "f.b2";
        sql += " AND " + value + " IS NOT NULL";
        if (binding["basis"] == "live_at_anchor") {
            sql += " AND EXISTS(SELECT 1 FROM json_each(" + a + ".live_players) live WHERE live.value=" + value + ")";
        } else if (binding["basis"] == "anchor_aggressor") {
            sql += " AND " + a + ".kind IS NOT 'draw' AND " + a + ".facing_bet>0 AND " + a + ".aggressor=" + value;
        }
    }
    return sql;
}

// One witness step read back from the stream at the decoded event index.
std::string witness_step(std::size_t index, const std::string& hand_row) {
    const std::string at = "CAST(substr(ch.path," + std::to_string(5 * index + 1) + ",4) AS INTEGER)";
    return "json((SELECT json_object('step_index'," + std::to_string(index) +
           ",'event_index',w.event_index,'player',w.player,'kind',w.kind,'round',CASE WHEN w.kind='draw' THEN "
           "w.draw_round ELSE COALESCE(w.phase,w.betting_round) END,'draw_round',CASE WHEN w.kind='draw' THEN "
           "w.draw_round END,'draw_count',CASE WHEN w.kind='draw' THEN w.draw_count END) FROM line_prefix_events w "
           "WHERE w.hand_row_id=" +
           hand_row + " AND w.event_index=" + at + "))";
}

}  // namespace

std::string compile(const json& line, std::vector<core::SqlValue>& args, std::string_view event,
                    std::string_view hand, bool witness) {
    const json clean = normalize(line);
    if (clean.is_null()) throw core::ValueError("Compile requires a prior line");
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    if (clean["schema_version"] == 6) return prior_bound_opponents::compile_line(clean, args, event, hand, witness);
    if (clean["schema_version"] == 7) return line_sequence::compile_line(clean, args, event, hand, witness);
    if (clean["schema_version"] != 1) return prior_line_parts::compile_line(clean, args, event, hand, witness);
    const std::string e(event), h(hand);
    // The stream and the steps are correlated with the anchor, so a
    // materialised copy is rebuilt for every anchor and every reference:
    // measured several times slower than reading the certified rows through
    // their indexes. Where the library takes hints, they are kept inline.
    const std::string materialized =
        core::materialized_hint().empty() ? std::string() : "NOT " + std::string(core::materialized_hint());
    const std::string anchor_player = e + ".player";
    const std::string header = "lph.hand_row_id=" + e + ".hand_row_id AND lph.source_digest=" + h +
                               ".digest AND lph.format_version=1 AND lph.research_format=3";

    // Only the columns the stages read. The stream needs no header test of
    // its own: a chain counts only through the suffix, which requires the
    // anchor's header known and bound to this digest.
    std::string stream_columns = "lpe.hand_row_id,lpe.event_index,lpe.player,lpe.kind,lpe.phase,lpe.betting_round,"
                                 "lpe.draw_round,lpe.draw_count,lpe.facing_bet,lpe.aggressor,lpe.prev_actor_decision,"
                                 "lpe.prev_actor_betting,lpe.prev_table_decision";
    std::set<std::string> labels;
    bool numeric = false;
    for (const json& step : clean["steps"]) {
        for (const json& label : step["constraints"]) labels.insert(label["dimension"].get<std::string>());
        numeric = numeric || !step["numeric_constraints"].empty();
    }
    for (const std::string& label : labels) stream_columns += ",lpe." + label;
    if (numeric) stream_columns += ",lpe.amount,lpe.pot_before";

    std::string sql =
        "(WITH line_anchor AS (SELECT lph.state AS proof_state,lpe.event_index,lpe.player,lpe.kind,lpe.facing_bet,"
        "lpe.aggressor,lpe.live_players,lpe.prev_actor_decision,lpe.prev_actor_betting,lpe.prev_table_decision FROM "
        "line_prefix_hands lph LEFT JOIN line_prefix_events lpe ON lpe.hand_row_id=lph.hand_row_id AND "
        "lpe.event_index=" +
        e + ".event_index AND lpe.player=" + e + ".player WHERE " + header + "),line_stream AS " +
        std::string(materialized) + "(SELECT " + stream_columns + "," + h +
        ".digest AS _digest FROM line_prefix_events lpe WHERE lpe.hand_row_id=" + e +
        ".hand_row_id AND lpe.event_index<" + e + ".event_index)";
    const json& steps = clean["steps"];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        sql += ',';
        sql += step_stage(steps[i], i, materialized, anchor_player, args);
    }
    sql += ",line_front_0 AS (SELECT -1 AS last_index,NULL AS b1,NULL AS b2,0 AS mask";
    sql += witness ? ",'' AS path)" : ")";
    Bound roles;
    bool single = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        sql += ',';
        sql += front_stage(clean, i, anchor_player, witness, roles, single);
    }
    const std::string last = "line_front_" + std::to_string(steps.size());
    if (!witness) {
        // The anchor's header is read once, by the only reference to it (a
        // second one would copy it into a temporary table per anchor): none
        // is pending, an unavailable one or a missing anchor row is
        // unavailable, else the least mask of the complete chains decides.
        // Without numeric literals every chain is known, and the first
        // complete one found decides.
        const std::string chains = " FROM " + last + " f WHERE " + suffix(clean, "la");
        const std::string decided =
            numeric ? "COALESCE((SELECT MIN(f.mask)" + chains + ")+1,0)" : "EXISTS(SELECT 1" + chains + ")";
        sql += " SELECT CASE WHEN " + h +
               ".family IS NOT ? THEN 0 ELSE COALESCE((SELECT CASE WHEN la.proof_state='unavailable' OR "
               "la.event_index IS NULL THEN 3 ELSE " +
               decided + " END FROM line_anchor la),2) END)";
        args.emplace_back(clean["family"].get<std::string>());
        return sql;
    }
    sql += ",line_final AS (SELECT f.* FROM " + last +
           " f CROSS JOIN line_anchor a ON a.proof_state='known' AND a.event_index IS NOT NULL AND " +
           suffix(clean, "a") + ")";
    sql += ",line_chosen AS (SELECT * FROM line_final ORDER BY path,b1,b2 LIMIT 1)";
    std::string bindings;
    for (const json& binding : clean["bindings"]) {
        const std::string role = binding["role"].get<std::string>();
        if (!bindings.empty()) bindings += ',';
        bindings += "json_object('role','" + role + "','room'," + h + ".room,'player',ch." +
                    (role == "opponent_1" ? "b1" : "b2") + ")";
    }
    std::string witness_steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) witness_steps += ',';
        witness_steps += witness_step(i, e + ".hand_row_id");
    }
    sql += " SELECT CASE WHEN " + h +
           ".family IS ? THEN (SELECT json_object('schema_version',1,'representative',json('true'),"
           "'anchor_event_index'," +
           e + ".event_index,'bindings',json_array(" + bindings + "),'steps',json_array(" + witness_steps +
           ")) FROM line_chosen ch) END)";
    args.emplace_back(clean["family"].get<std::string>());
    return sql;
}

std::string preview_json_sql(const json& line, std::vector<core::SqlValue>& args, const json& step_index,
                             const json& classifier, std::string_view event, std::string_view hand) {
    const json clean = normalize(line);
    if (clean.is_null()) throw core::AnalyticsError("Choose an exact earlier step for the holding preview");
    if (clean["schema_version"] == 6) {
        return prior_bound_opponents::preview_json_sql(clean, args, step_index, classifier, event, hand);
    }
    if (clean["schema_version"] == 7) {
        return line_sequence::preview_json_sql(clean, args, step_index, classifier, event, hand);
    }
    const auto step = numeric_sizing::bounded_whole(step_index, 0, static_cast<int64_t>(clean["steps"].size()) - 1);
    if (!step) throw core::AnalyticsError("Choose an exact earlier step for the holding preview");
    if (!classifier.is_object()) {
        throw core::AnalyticsError("Earlier holding previews require the exact classifier object");
    }
    json pin;
    try {
        pin = holding_composition::normalize_pin(classifier);
    } catch (const core::AnalyticsError&) {
        throw;
    } catch (const core::ValueError& error) {
        throw core::AnalyticsError(error.what());
    }
    const json own = clean.value("holding_classifier", json());
    if (clean["family"] != "draw" || (!own.is_null() && own != pin)) {
        throw core::AnalyticsError("Earlier holding preview must preserve the admitted pure-draw line pin");
    }
    try {
        prior_holding::assert_fits_pin(clean["steps"], pin);
    } catch (const core::AnalyticsError&) {
        throw core::AnalyticsError("Earlier holding preview steps exceed the pinned game rounds or card count");
    }
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    return prior_line_parts::preview_line(clean, args, static_cast<std::size_t>(*step), pin, event, hand);
}

}  // namespace qm::prior_lines
