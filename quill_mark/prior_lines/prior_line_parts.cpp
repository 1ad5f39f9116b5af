// Lines with earlier holdings (schema 2), recorded opening roles (3) and
// retained prices (4). The frontier contract is the schema-1 one: after each
// step the partial chains reaching the same (last event, bound opponents)
// merge into one row keeping the least uncertainty, so a known chain
// dominates uncertain ones and a miss needs no possible chain at all.
//
// Every step is one grouped join, and every price and holding is read
// through the stream row it belongs to. The stream and the steps are read
// inline (measured about three times faster than materialised copies per
// anchor); the holdings are materialised so that each snapshot is
// classified once per statement.
//
// Counting states (the form every research root and statistic row runs)
// reads the anchor once and settles its proof and wager header before any
// chain, so the chains read neither header again; it skips merging where a
// frontier holds one row, keeps only the earliest candidate of a certain
// step as schema 1 does, and joins prices only to the steps that read them.
// Its state stops at the first chain unless that one is uncertain, and the
// proof's test for an event index outside 0 to 4095 is a seek into
// the read index that holds exactly those rows (a scan of the hand's rows
// without it).

#include "quill_mark/prior_lines/prior_line_parts.hpp"

#include <random>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::prior_line_parts {

using nlohmann::json;

namespace {

// A fresh memo token for the holding function: 32 hexadecimal characters.
std::string memo_token() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += HEX[random() % 16];
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Stages read inline: each reference seeks the certified rows through their
// indexes instead of copying the anchor's stream into a temporary table.
std::string inline_hint() {
    return core::materialized_hint().empty() ? std::string() : "NOT " + std::string(core::materialized_hint());
}

std::string clock(const std::string& row) { return "COALESCE(" + row + ".phase," + row + ".betting_round)"; }

// `player` made a bet or raise of positive amount earlier than `row` in the
// same betting round of the stream.
std::string raised_earlier(const std::string& player, const std::string& row) {
    return "EXISTS(SELECT 1 FROM line_stream q WHERE q.player=" + player + " AND q.event_index<" + row +
           ".event_index AND " + clock("q") + "=" + clock(row) + " AND q.kind IN ('bet','raise') AND q.amount>0)";
}

std::string live_at(const std::string& player, const std::string& row) {
    return "EXISTS(SELECT 1 FROM json_each(" + row + ".live_players) live WHERE live.value=" + player + ")";
}

struct Line {
    const json& clean;
    int schema;
    json pin;  // null without selectors
    // A schema-5 line runs as its base: schema 4 under the retained basis,
    // else schema 3, plus its captured groups.
    bool priced() const {
        return schema == 4 || (schema == 5 && clean["actor_basis"] == "causal_retained_price_v1");
    }
    bool roles() const { return schema >= 3; }
    bool groups() const { return schema == 5; }
};

// The structural test of a step with literal values (card keys), or with
// bound values appended to `args`.
std::string structure(const json& step, const std::string& d, std::vector<core::SqlValue>* args) {
    const auto value = [&](const json& v) -> std::string {
        if (args == nullptr) return v.is_string() ? quoted(v.get<std::string>()) : v.dump();
        if (v.is_string()) {
            args->emplace_back(v.get<std::string>());
        } else {
            args->emplace_back(v.get<int64_t>());
        }
        return "?";
    };
    std::string sql;
    if (step["mode"] == "betting") {
        sql = d + ".kind IS NOT 'draw' AND " + clock(d) + "=" + value(step["round"]) + " AND " + d + ".kind IN (";
        for (std::size_t i = 0; i < step["actions"].size(); ++i) sql += (i ? "," : "") + value(step["actions"][i]);
        sql += ")";
        if (step["facing"] == "positive") sql += " AND " + d + ".facing_bet>0";
        if (step["facing"] == "zero") sql += " AND " + d + ".facing_bet=0";
    } else {
        sql = d + ".kind='draw' AND " + d + ".draw_round=" + value(step["round"]);
        if (!step["count"].is_null()) sql += " AND " + d + ".draw_count=" + value(step["count"]);
    }
    return sql;
}

// The occurrence test: the actor's previous betting decision, if any, lies
// in an earlier betting round.
std::string occurrence(const json& step, const std::string& d) {
    if (step.value("occurrence", json("any")) != "first_actor_betting_in_round") return "1";
    return "(" + d + ".prev_actor_betting IS NULL OR EXISTS(SELECT 1 FROM line_stream p WHERE p.event_index=" + d +
           ".prev_actor_betting AND p.player=" + d + ".player AND p.event_index<" + d + ".event_index AND " +
           clock("p") + "<" + step["round"].dump() + "))";
}

std::string actor_test(const json& step, const std::string& d, const std::string& anchor_player) {
    return step["actor"] == "self" ? d + ".player=" + anchor_player : d + ".player<>" + anchor_player;
}

bool has_selector(const json& step) { return step.contains("holding") && !step["holding"].is_null(); }

bool causal_facing(const json& step) { return step["mode"] == "betting" && step["facing_actor"] != "any"; }

// The price columns of a stream or anchor row `cw`, under the hand's wager
// header `wh` (none: the rows' own states, which the caller qualifies).
std::string price_fields(bool header) {
    return std::string(header ? "CASE WHEN wh.state IS NOT 'known' THEN COALESCE(wh.state,'unavailable') " : "CASE ") +
           "WHEN cw.hand_row_id IS NULL THEN 'unavailable' ELSE cw.state END AS _price_state,cw.wager_actor AS "
           "_price_actor,cw.wager_event_index AS _price_event_index,cw.wager_actor_folded AS _price_actor_folded,"
           "cw.proof_sha256 AS _price_sha256";
}

// The stream with price columns, read only by steps that need a price.
constexpr const char* PRICED_STREAM = "line_priced_stream";

// The hand's wager header. The hand row is the anchor's own (`h`), so it is
// not read again.
std::string header_cte(const std::string& e, const std::string& h) {
    return "line_wager_header AS (SELECT CASE WHEN " + h + ".status IS NOT 'complete' OR " + h +
           ".family IS NOT 'draw' THEN 'unavailable' WHEN cwh.hand_row_id IS NOT NULL AND (cwh.source_digest IS NOT " +
           h +
           ".digest OR cwh.format_version IS NOT 1 OR cwh.source_schema_version IS NOT 1 OR cwh.source_family IS NOT "
           "'draw' OR cwh.validation_version IS NOT 6 OR cwh.fact_version IS NOT 10 OR cwh.state IS NOT 'known') THEN "
           "'unavailable' WHEN EXISTS(SELECT 1 FROM causal_wager_pending cp WHERE cp.hand_row_id=" +
           e + ".hand_row_id) THEN 'calculating' WHEN cwh.hand_row_id IS NULL THEN CASE WHEN " + e +
           ".hand_row_id>COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key='causal_wager_scan_cursor'),0) "
           "THEN 'calculating' ELSE 'unavailable' END ELSE 'known' END AS state FROM (SELECT 1) LEFT JOIN "
           "causal_wager_hands cwh ON cwh.hand_row_id=" +
           e + ".hand_row_id WHERE " + h + ".id=" + e + ".hand_row_id)";
}

// The step stage: stream rows that could be the step's decision, with the
// facing account a causal facing actor may take and the step's mask.
std::string step_stage(const Line& line, const json& step, std::size_t index, bool preview,
                       std::vector<core::SqlValue>& args, const std::string& name, const std::string& priced_stream) {
    const json& literals = step["numeric_constraints"];
    std::vector<std::string> unknown;      // the known test fails: not known
    std::vector<std::string> unavailable;  // terms that make the row unavailable
    std::string where = structure(step, "d", &args);
    if (line.roles()) where += " AND " + occurrence(step, "d");
    for (const json& label : step["constraints"]) {
        where += " AND d." + label["dimension"].get<std::string>() + "=?";
        args.emplace_back(label["bucket"].get<std::string>());
    }
    for (const json& item : literals) {
        const json one = json::array({item});
        where += " AND (" + numeric_sizing::numeric_known_sql(one, "d", "depth") + "=0 OR " +
                 numeric_sizing::numeric_match_sql(one, args, "d", "depth") + ")";
    }
    std::string from = " FROM " + (line.priced() && causal_facing(step) ? priced_stream : std::string("line_stream")) + " d";
    if (stack_depth_projection::uses(literals)) {
        from +=
            " LEFT JOIN stack_depth_hands depth_hand ON depth_hand.hand_row_id=d.hand_row_id AND "
            "depth_hand.source_digest=d._digest AND depth_hand.format_version=1 AND depth_hand.research_format=3"
            " LEFT JOIN stack_depth_decisions depth ON depth.hand_row_id=d.hand_row_id AND depth.player=d.player"
            " AND depth.event_index=d.event_index AND depth_hand.state='known'";
    }
    if (!literals.empty()) {
        unknown.push_back("NOT " + numeric_sizing::numeric_known_sql(literals, "d", "depth"));
        unavailable.push_back(numeric_sizing::numeric_unavailable_sql(literals, "d", "depth"));
    }
    if (has_selector(step) && !preview) {
        from += " LEFT JOIN line_holdings cards ON cards.player=d.player AND cards.event_index=d.event_index";
        const json& selector = step["holding"];
        const json buckets = selector["mode"] == "composition" ? json::array({selector["bucket"]})
                                                               : selector["holding_group"]["buckets"];
        where +=
            " AND (cards.proof_state IS NOT 'known' OR cards.holding_state IS NOT 'known' OR "
            "cards.holding_bucket IN (";
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            where += i ? ",?" : "?";
            args.emplace_back(buckets[i].get<std::string>());
        }
        where += "))";
        unknown.push_back("(cards.proof_state IS NOT 'known' OR cards.holding_state IS NOT 'known')");
        unavailable.push_back(
            "(cards.proof_state IS NULL OR cards.proof_state='unavailable' OR (cards.proof_state='known' AND "
            "cards.holding_state IS NOT 'known'))");
    }
    std::string facing = "d.aggressor";
    if (causal_facing(step) && line.roles()) {
        // The candidates the facing role may take: the proved or recorded
        // aggressor, else every account that raised earlier in the round.
        const std::string raisers =
            "(SELECT json_group_array(DISTINCT q.player) FROM line_stream q WHERE "
            "q.event_index<d.event_index AND " +
            clock("q") + "=" + clock("d") + " AND q.kind IN ('bet','raise') AND q.amount>0";
        // A known account is taken as it is; only an uncertain one is
        // expanded (a candidate whose expansion is empty is dropped).
        std::string known;
        if (line.priced()) {
            known = "d._price_state='known'";
            from += " LEFT JOIN json_each(CASE WHEN d._price_state IN ('calculating','unavailable') THEN " + raisers +
                    ") END) pf";
            facing = "CASE WHEN " + known + " THEN d._price_actor ELSE pf.value END";
            unknown.push_back("d._price_state NOT IN ('known','no_voluntary_wager')");
            unavailable.push_back("d._price_state='unavailable'");
        } else {
            known = "d.aggressor IS NOT NULL";
            from += " LEFT JOIN json_each(CASE WHEN d.aggressor IS NULL THEN " + raisers + " AND " +
                    live_at("q.player", "d") + ") END) pf";
            facing = "CASE WHEN " + known + " THEN d.aggressor ELSE pf.value END";
            unknown.push_back("d.aggressor IS NULL");
            unavailable.push_back("d.aggressor IS NULL");
        }
        where += " AND (" + known + " OR pf.value IS NOT NULL)";
    }
    std::string mask = "0";
    if (!unknown.empty()) {
        std::string any_unknown, any_unavailable;
        for (const auto& term : unknown) any_unknown += (any_unknown.empty() ? "" : " OR ") + term;
        for (const auto& term : unavailable) any_unavailable += (any_unavailable.empty() ? "" : " OR ") + term;
        mask = "(CASE WHEN NOT (" + any_unknown + ") THEN 0 WHEN " + any_unavailable + " THEN 2 ELSE 1 END)";
    }
    return name + std::to_string(index) + " AS " + inline_hint() +
           "(SELECT d.event_index AS event_index,d.player AS player,d.kind AS kind,d.prev_actor_decision AS "
           "prev_actor_decision,d.prev_actor_betting AS prev_actor_betting,d.prev_table_decision AS "
           "prev_table_decision,d.phase AS phase,d.betting_round AS betting_round,d.draw_round AS draw_round,"
           "d.live_players AS live_players," +
           facing + " AS _possible_facing_actor," + mask + " AS line_mask" + from + " WHERE " + where + ")";
}

// Whether every candidate of a step is known (its stage's mask is 0).
bool certain(const Line& line, const json& step) {
    return step["numeric_constraints"].empty() && !has_selector(step) && !(causal_facing(step) && line.roles());
}

// The terms a binding imposes at the anchor `a` on the bound account.
std::string binding_terms(const Line& line, const json& binding, const std::string& value) {
    std::string sql = value + " IS NOT NULL";
    if (!line.roles()) {
        if (binding["basis"] == "live_at_anchor") sql += " AND " + live_at(value, "a");
        if (binding["basis"] == "anchor_aggressor") {
            sql += " AND a.kind IS NOT 'draw' AND a.facing_bet>0 AND a.aggressor=" + value;
        }
        return sql;
    }
    const json& basis = binding["basis"];
    if (basis != "prior_opponent") {
        const std::string at = basis == "opening_first_raiser" ? "r.first_index" : "r.final_index";
        sql += " AND " + clock("a") +
               ">0 AND EXISTS(SELECT 1 FROM line_opening_roles r JOIN line_stream s ON "
               "s.event_index=" +
               at + " WHERE s.player=" + value + ")";
    }
    const json& relation = binding["anchor_relation"];
    if (relation == "live") sql += " AND " + live_at(value, "a");
    if (relation == "current_aggressor") {
        const std::string guessed = live_at(value, "a") + " AND " + raised_earlier(value, "a");
        if (line.priced()) {
            sql += " AND a.kind IS NOT 'draw' AND a.facing_bet>0 AND ((a._price_state='known' AND a._price_actor=" +
                   value + " AND a._price_actor_folded=0 AND " + live_at(value, "a") +
                   ") OR (a._price_state IN ('calculating','unavailable') AND " + guessed + "))";
        } else {
            sql += " AND a.kind IS NOT 'draw' AND a.facing_bet>0 AND (a.aggressor=" + value +
                   " OR (a.aggressor IS NULL AND " + guessed + "))";
        }
    }
    return sql;
}

bool needs_aggressor(const json& clean) {
    for (const json& binding : clean["bindings"]) {
        if (binding.value("anchor_relation", json()) == "current_aggressor") return true;
    }
    return false;
}

// The anchor's uncertainty: the aggressor a binding relies on is unknown.
std::string anchor_unknown(const Line& line) {
    if (!line.roles() || !needs_aggressor(line.clean)) return "0";
    if (line.priced()) {
        return "(a.kind IS NOT 'draw' AND a.facing_bet>0 AND a._price_state IN ('calculating','unavailable'))";
    }
    return "(a.aggressor IS NULL)";
}

std::string anchor_mask(const Line& line) {
    const std::string unknown = anchor_unknown(line);
    if (unknown == "0") return "0";
    if (line.priced())
        return "(CASE WHEN " + unknown + " THEN (CASE WHEN a._price_state='calculating' THEN 1 ELSE 2 END) ELSE 0 END)";
    return "(CASE WHEN " + unknown + " THEN 2 ELSE 0 END)";
}

std::string witness_steps(const Line& line, const std::string& e) {
    std::string out;
    const json& steps = line.clean["steps"];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        const std::string at = "CAST(substr(ch.path," + std::to_string(5 * i + 1) + ",4) AS INTEGER)";
        std::string holding = "NULL";
        if (has_selector(step)) {
            holding =
                "json_object('bucket',(SELECT cards.holding_bucket FROM line_holdings cards WHERE "
                "cards.player=w.player AND cards.event_index=w.event_index),'selector_hash'," +
                quoted(prior_holding::selector_hash(step["holding"])) + ")";
        }
        std::string extra;
        if (line.roles()) {
            extra = ",'occurrence'," +
                    (step["mode"] == "betting" ? quoted(step["occurrence"].get<std::string>()) : std::string("NULL")) +
                    ",'previous_actor_betting_event_index',w.prev_actor_betting,'previous_actor_betting_round',"
                    "(SELECT " +
                    clock("pb") +
                    " FROM line_prefix_events pb WHERE pb.hand_row_id=w.hand_row_id AND "
                    "pb.event_index=w.prev_actor_betting AND pb.player=w.player)";
        }
        out += (i ? "," : "") + std::string("json((SELECT json_object('step_index',") + std::to_string(i) +
               ",'event_index',w.event_index,'player',w.player,'kind',w.kind,'round',CASE WHEN w.kind='draw' THEN "
               "w.draw_round ELSE " +
               clock("w") +
               " END,'draw_round',CASE WHEN w.kind='draw' THEN w.draw_round END,'draw_count',CASE WHEN "
               "w.kind='draw' THEN w.draw_count END,'amount',w.amount,'source_order',w.source_order,'holding'," +
               holding + extra + ") FROM line_prefix_events w WHERE w.hand_row_id=" + e +
               ".hand_row_id AND w.event_index=" + at + "))";
    }
    return out;
}

std::string witness_bindings(const Line& line, const std::string& h) {
    std::string out;
    for (const json& binding : line.clean["bindings"]) {
        const std::string role = binding["role"].get<std::string>();
        const std::string value = role == "opponent_1" ? "ch.b1" : "ch.b2";
        out += (out.empty() ? "" : ",") + std::string("json_object('role','") + role + "','room'," + h +
               ".room,'player'," + value;
        if (line.roles()) {
            const json& basis = binding["basis"];
            std::string index = "NULL";
            if (basis == "opening_first_raiser") index = "(SELECT first_index FROM line_opening_roles)";
            if (basis == "opening_final_aggressor") index = "(SELECT final_index FROM line_opening_roles)";
            const std::string aggressor =
                binding["anchor_relation"] == "current_aggressor"
                    ? (line.priced() ? "ch._anchor_price_event" : "ch._anchor_aggressor_event")
                    : "NULL";
            out += ",'selector',json_object('basis'," + quoted(basis.get<std::string>()) + ",'event_index'," + index +
                   ",'source_order',(SELECT s.source_order FROM line_stream s WHERE s.event_index=" + index +
                   "),'round'," + (basis == "prior_opponent" ? "NULL" : "0") + ",'anchor_relation'," +
                   quoted(binding["anchor_relation"].get<std::string>()) + ",'anchor_aggressor_event_index'," +
                   aggressor + ")";
        }
        out += ")";
    }
    return out;
}

// The price references of the chosen chain: the anchor when a binding
// relies on its aggressor, and each step with a causal facing actor.
std::string proof_refs(const Line& line) {
    std::vector<std::string> rows;
    if (needs_aggressor(line.clean)) {
        rows.push_back("SELECT ch._anchor_player AS player,ch._anchor_event AS event_index,ch._anchor_sha AS sha");
    }
    const json& steps = line.clean["steps"];
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!causal_facing(steps[i])) continue;
        const std::string at = "CAST(substr(ch.path," + std::to_string(5 * i + 1) + ",4) AS INTEGER)";
        rows.push_back(
            "SELECT s.player AS player,s.event_index AS event_index,s._price_sha256 AS sha FROM " +
            std::string(PRICED_STREAM) + " s "
            "WHERE s.event_index=" +
            at);
    }
    if (rows.empty()) return "json_array()";
    std::string all;
    for (const auto& row : rows) all += (all.empty() ? "" : " UNION ") + row;
    return "(SELECT json_group_array(json_object('player',player,'event_index',event_index,'proof_sha256',sha)) "
           "FROM (SELECT DISTINCT player,event_index,sha FROM (" +
           all + ") ORDER BY event_index,player))";
}

// The witness of a line with captured groups: the base's bindings and
// steps, and the group each bound account matched.
std::string group_witness(const Line& line, const std::string& e, const std::string& h, const std::string& line_hash) {
    std::string matches;
    for (const json& inclusion : line.clean["opponent_groups"]) {
        const json& group = inclusion["group"];
        matches += (matches.empty() ? "" : ",") + std::string("json_object('role',") +
                   quoted(inclusion["role"].get<std::string>()) + ",'alias_id'," +
                   quoted(group["alias_id"].get<std::string>()) + ",'alias_revision'," +
                   quoted(group["alias_revision"].get<std::string>()) + ",'membership_hash'," +
                   quoted(group["membership_hash"].get<std::string>()) + ",'room'," + h + ".room,'player'," +
                   (inclusion["role"] == "opponent_1" ? "ch.b1" : "ch.b2") + ")";
    }
    std::string object = "json_object('schema_version',5,'representative',json('true'),'line_hash'," + line_hash +
                         ",'anchor_event_index'," + e + ".event_index,'actor_basis'," +
                         quoted(line.clean["actor_basis"].get<std::string>()) + ",'source_digest'," + h +
                         ".digest,'bindings',json_array(" + witness_bindings(line, h) + "),'steps',json_array(" +
                         witness_steps(line, e) + "),'opponent_group_matches',json_array(" + matches + ")";
    if (line.priced()) {
        object += ",'causal_wager_generation',(SELECT value FROM meta WHERE key='causal_wager_generation'),"
                  "'wager_proof_refs',json(" +
                  proof_refs(line) + ")";
    }
    return object + ")";
}

}  // namespace

namespace {

// The stages every form shares, up to the last frontier, and the pieces the
// final selects need. `preview` is the step whose selector is bypassed and
// whose decisions become targets (-1: none).
// Counting states of a priced line, a second chain (`uniform_last`) reads
// every price as "calculating": it decides the anchors whose wager header is
// not known, where every price takes the header's state and the header's
// own uncertainty dominates the price masks.
struct Parts {
    std::vector<std::string> ctes;
    std::string last, suffix, scope, header_mask, uniform_last;
};

Parts build(const Line& line, std::vector<core::SqlValue>& args, const std::string& e, const std::string& h,
            bool witness, int preview, bool allow_counting = true) {
    const json& clean = line.clean;
    const std::string anchor_player = e + ".player";
    const json& steps = clean["steps"];
    const std::string materialized(core::materialized_hint());

    // Counting states, the anchor's own header decides before any chain is
    // read: the stream needs neither the prefix header nor the wager header
    // of every row.
    const bool counting = allow_counting && !witness && preview < 0;

    std::vector<std::string> ctes;
    if (line.priced()) ctes.push_back(header_cte(e, h));
    // The anchor's own price is read by witnesses and by bindings on its
    // aggressor; counting other lines needs only its header.
    const bool anchor_price = line.priced() && (!counting || needs_aggressor(clean));
    std::string prices, price_joins;
    if (line.priced()) {
        prices = ",wh.state AS _wager_header_state";
        price_joins = " CROSS JOIN line_wager_header wh";
    }
    if (anchor_price) {
        prices += "," + price_fields(true);
        price_joins +=
            " LEFT JOIN causal_wager_decisions cw ON cw.hand_row_id=lpe.hand_row_id AND cw.player=lpe.player AND "
            "cw.event_index=lpe.event_index";
    }
    std::string proof_state =
        "CASE WHEN lph.source_digest IS NOT " + h +
        ".digest OR lph.format_version IS NOT 1 OR lph.research_format IS NOT 3 OR EXISTS(SELECT 1 FROM "
        "line_prefix_events x WHERE x.hand_row_id=lph.hand_row_id AND " +
        line_prefix_projection::event_index_fault("x") + ") THEN 'unavailable'";
    if (line.roles()) {
        proof_state +=
            " WHEN lph.state='known' AND EXISTS(SELECT 1 FROM stat_research_pending rp WHERE "
            "rp.hand_row_id=lph.hand_row_id) THEN 'calculating'";
    }
    proof_state += " ELSE lph.state END";
    // Counting states reads the anchor in one place, inlined; a binding on
    // the anchor's aggressor reads its price in every chain, so that line
    // keeps one copy of the anchor instead.
    const bool anchor_copy = counting && line.roles() && needs_aggressor(clean);
    ctes.push_back("line_anchor AS " + (anchor_copy ? materialized : std::string()) + "(SELECT " + proof_state +
                   " AS proof_state,lpe.*" + prices +
                   " FROM line_prefix_hands lph LEFT JOIN line_prefix_events lpe ON lpe.hand_row_id=lph.hand_row_id "
                   "AND lpe.event_index=" +
                   e + ".event_index AND lpe.player=" + e + ".player" + price_joins + " WHERE lph.hand_row_id=" + e +
                   ".hand_row_id)");
    const std::string bound_header =
        counting ? std::string()
                 : " JOIN line_prefix_hands lph ON lph.hand_row_id=lpe.hand_row_id AND lph.source_digest=" + h +
                       ".digest AND lph.format_version=1 AND lph.research_format=3 AND lph.state='known'";
    // Counting reads chains only under a known proof, which has no index
    // outside 0 to 4095.
    ctes.push_back("line_stream AS " + inline_hint() + "(SELECT lpe.*," + h + ".digest AS _digest FROM " +
                   "line_prefix_events lpe" + bound_header + " WHERE lpe.hand_row_id=" + e +
                   ".hand_row_id AND lpe.event_index<" + e + ".event_index" +
                   (counting ? ")" : " AND lpe.event_index BETWEEN 0 AND 4095)"));
    if (line.priced()) {
        ctes.push_back(std::string(PRICED_STREAM) + " AS " + inline_hint() + "(SELECT lpe.*," + price_fields(!counting) +
                       " FROM line_stream lpe" + (counting ? std::string() : " CROSS JOIN line_wager_header wh") +
                       " LEFT JOIN causal_wager_decisions cw ON cw.hand_row_id=lpe.hand_row_id AND "
                       "cw.player=lpe.player AND cw.event_index=lpe.event_index)");
    }
    if (line.priced() && counting) {
        ctes.push_back("line_uniform_stream AS " + inline_hint() +
                       "(SELECT lpe.*,'calculating' AS _price_state,NULL AS _price_actor,NULL AS _price_event_index,"
                       "NULL AS _price_actor_folded,NULL AS _price_sha256 FROM line_stream lpe)");
    }
    if (line.roles()) {
        ctes.push_back(
            "line_opening_roles AS " + materialized +
            "(SELECT MIN(event_index) AS first_index,MAX(event_index) AS final_index FROM line_stream WHERE " +
            clock("line_stream") + "=0 AND kind IN ('bet','raise') AND amount>0)");
    }
    // The decisions a selector could read, classified once each.
    std::string keys;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        if (!has_selector(step) && static_cast<int>(i) != preview) continue;
        std::string test = actor_test(step, "d", anchor_player) + " AND " + structure(step, "d", nullptr);
        if (line.roles()) test += " AND " + occurrence(step, "d");
        keys += (keys.empty() ? "" : " OR ") + ("(" + test + ")");
    }
    ctes.push_back("line_card_keys AS " + materialized +
                   "(SELECT DISTINCT d.player,d.event_index FROM line_stream d WHERE " + (keys.empty() ? "0" : keys) +
                   ")");
    args.emplace_back(memo_token());
    ctes.push_back(
        "line_card_inputs AS " + materialized +
        "(SELECT k.player,k.event_index,CASE WHEN srh.hand_row_id IS NOT NULL AND (srh.source_digest IS NOT " + h +
        ".digest OR srh.format_version IS NOT 3 OR srh.state='unavailable') THEN 'unavailable' WHEN EXISTS(SELECT 1 "
        "FROM stat_research_pending rp WHERE rp.hand_row_id=" +
        e +
        ".hand_row_id) THEN 'calculating' WHEN srh.hand_row_id IS NULL OR srd.hand_row_id IS NULL THEN "
        "'unavailable' ELSE 'known' END AS proof_state,srd.context AS context FROM line_card_keys k LEFT JOIN "
        "stat_research_hands srh ON srh.hand_row_id=" +
        e + ".hand_row_id LEFT JOIN stat_research_decisions srd ON srd.hand_row_id=" + e +
        ".hand_row_id AND srd.player=k.player AND srd.event_index=k.event_index)");
    ctes.push_back("line_holdings AS " + materialized +
                   "(SELECT player,event_index,proof_state,CASE WHEN proof_state='known' THEN "
                   "COALESCE(json_extract(classified,'$.state'),'unavailable') ELSE proof_state END AS holding_state,"
                   "json_extract(classified,'$.bucket') AS holding_bucket FROM (SELECT i.*,CASE WHEN "
                   "i.proof_state='known' THEN quillmark_prior_holding_v1(?,i.context," +
                   h + ".family," + h + ".variant," + h + ".ruleset_id) END AS classified FROM line_card_inputs i))");
    // One chain of step and frontier stages, named by its prefixes.
    // Counting reads the last frontier up to twice: its stages are read inline
    // there instead of being copied for each anchor.
    const std::string front_hint = counting ? inline_hint() : std::string();
    const auto chain = [&](const std::string& step_name, const std::string& front_name,
                           const std::string& priced_stream) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ctes.push_back(step_stage(line, steps[i], i, static_cast<int>(i) == preview, args, step_name, priced_stream));
        }
        ctes.push_back(front_name + "0 AS " + front_hint + "(SELECT -1 AS last_index,NULL AS b1,NULL AS b2,0 AS mask" +
                       (witness ? ",'' AS path" : "") +
                       (preview >= 0 ? ",NULL AS target_player,NULL AS target_event)" : ")"));
        Bound roles;
        // Counting from a frontier of at most one row, a join yields at most
        // one row per candidate: merging would only sort them.
        bool single = true;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const json& step = steps[i];
            Bound bound{roles.has1 ? "f.b1" : "NULL", roles.has2 ? "f.b2" : "NULL", roles.has1, roles.has2};
            std::string on = "c.event_index>f.last_index AND " +
                             assign(step["actor"].get<std::string>(), "c.player", anchor_player, bound);
            if (causal_facing(step)) {
                on += " AND " + assign(step["facing_actor"].get<std::string>(), "c._possible_facing_actor",
                                       anchor_player, bound);
            }
            if (i > 0) {
                on += " AND " + prior_lines::gap(clean["gaps"][i - 1].get<std::string>(), "c", "f.last_index");
            }
            if (witness) on += " AND c.line_mask=0";
            const bool binds = bound.has1 != roles.has1 || bound.has2 != roles.has2;
            roles = bound;
            const json& next_gap = i + 1 < steps.size() ? clean["gaps"][i] : clean["anchor_gap"];
            // Counting, a certain step that binds no role and is followed by
            // a later gap keeps only each row's earliest candidate: every
            // continuation of a later one continues the earliest too, with
            // the same identities and mask. A row without one keeps a null
            // index, which no later stage joins.
            if (counting && next_gap == "later" && !binds && certain(line, step)) {
                ctes.push_back(front_name + std::to_string(i + 1) + " AS " + front_hint +
                               "(SELECT (SELECT MIN(c.event_index) FROM " +
                               step_name + std::to_string(i) + " c WHERE " + on +
                               ") AS last_index,f.b1 AS b1,f.b2 AS b2,f.mask AS mask FROM " + front_name +
                               std::to_string(i) + " f)");
                continue;
            }
            std::string keys_sql = "c.event_index";
            if (bound.has1) keys_sql += "," + bound.b1;
            if (bound.has2) keys_sql += "," + bound.b2;
            if (counting && single) {
                single = false;
                ctes.push_back(front_name + std::to_string(i + 1) + " AS " + front_hint +
                               "(SELECT c.event_index AS last_index," +
                               bound.b1 + " AS b1," + bound.b2 + " AS b2,MAX(f.mask,c.line_mask) AS mask FROM " +
                               front_name + std::to_string(i) + " f CROSS JOIN " + step_name + std::to_string(i) +
                               " c ON " + on + ")");
                continue;
            }
            single = false;
            std::string stage = front_name + std::to_string(i + 1) + " AS " + front_hint +
                                "(SELECT c.event_index AS last_index," +
                                bound.b1 + " AS b1," + bound.b2 + " AS b2,MIN(MAX(f.mask,c.line_mask)) AS mask";
            if (witness) stage += ",MIN(f.path||printf('%04d,',c.event_index)) AS path";
            if (preview >= 0) {
                const bool target = static_cast<int>(i) == preview;
                stage += target ? ",c.player AS target_player,c.event_index AS target_event"
                                : ",f.target_player AS target_player,f.target_event AS target_event";
                if (!target) keys_sql += ",f.target_player,f.target_event";
            }
            stage += " FROM " + front_name + std::to_string(i) + " f CROSS JOIN " + step_name + std::to_string(i) +
                     " c ON " + on + " GROUP BY " + keys_sql + ")";
            ctes.push_back(std::move(stage));
        }
        return front_name + std::to_string(steps.size());
    };
    const std::string last = chain("line_step_", "line_front_", PRICED_STREAM);
    const std::string uniform_last =
        line.priced() && counting ? chain("line_ustep_", "line_ufront_", "line_uniform_stream") : std::string();
    std::string suffix = "f.last_index IS NOT NULL AND a.event_index IS NOT NULL AND " +
                         prior_lines::gap(clean["anchor_gap"].get<std::string>(), "a", "f.last_index");
    for (const json& binding : clean["bindings"]) {
        suffix += " AND " + binding_terms(line, binding, binding["role"] == "opponent_1" ? "f.b1" : "f.b2");
    }
    // Each captured group is tested on the complete assignment, in the
    // hand's own room, by the function the request's admission registered.
    if (line.groups()) {
        for (const json& inclusion : clean["opponent_groups"]) {
            suffix += " AND " + std::string(prior_opponent_groups::MEMBER_FUNCTION) + "(" +
                      quoted(inclusion["group"]["membership_hash"].get<std::string>()) + "," + h + ".room," +
                      (inclusion["role"] == "opponent_1" ? "f.b1" : "f.b2") + ")=1";
        }
    }
    std::string scope = h + ".family='draw'";
    if (!line.pin.is_null()) {
        scope = holding_composition::scope_sql(line.pin, h + ".family", h + ".variant", h + ".ruleset_id");
    }
    const std::string header_mask =
        line.priced() ? "(CASE a._wager_header_state WHEN 'known' THEN 0 WHEN 'calculating' THEN 1 ELSE 2 END)"
                      : std::string("0");
    return {std::move(ctes), last, suffix, scope, header_mask, uniform_last};
}

std::string with_clause(const Parts& parts) {
    std::string sql = "(WITH ";
    for (std::size_t i = 0; i < parts.ctes.size(); ++i) sql += (i ? "," : "") + parts.ctes[i];
    return sql;
}

}  // namespace

std::vector<std::string> candidate_stages(const json& clean, std::vector<core::SqlValue>& args, std::string_view event,
                                          std::string_view hand, int preview, const json& pin) {
    const Line line{clean, clean["schema_version"].get<int>(), pin};
    Parts parts = build(line, args, std::string(event), std::string(hand), false, preview, false);
    std::vector<std::string> out;
    for (std::string& cte : parts.ctes) {
        if (cte.rfind("line_front_", 0) != 0) out.push_back(std::move(cte));
    }
    return out;
}

std::string wager_header_stage(std::string_view event, std::string_view hand) {
    return header_cte(std::string(event), std::string(hand));
}

std::string compile_line(const json& clean, std::vector<core::SqlValue>& args, std::string_view event,
                         std::string_view hand, bool witness) {
    const std::string e(event), h(hand);
    const int schema = clean["schema_version"].get<int>();
    const Line line{clean, schema, clean.value("holding_classifier", json())};
    const Parts parts = build(line, args, e, h, witness, -1);
    const std::string& last = parts.last;
    const std::string& suffix = parts.suffix;
    const std::string& scope = parts.scope;
    const std::string& header_mask = parts.header_mask;
    std::string sql = with_clause(parts);

    if (!witness) {
        // The anchor row is read once: the chains are correlated with it.
        // The least uncertainty of the chains gives state 1 to 3 (mask 0 to
        // 2), no chain 0. The first chain found decides unless it is
        // uncertain: only then is every chain enumerated for the least mask.
        const auto decided = [&](const std::string& front, const std::string& header) {
            const std::string chains = " FROM " + front + " f WHERE " + suffix;
            const std::string anchor = anchor_mask(line);
            bool sure = header == "0" && anchor == "0";
            for (const json& step : clean["steps"]) sure = sure && certain(line, step);
            if (sure) return "(CASE WHEN EXISTS(SELECT 1" + chains + ") THEN 1 ELSE 0 END)";
            const std::string mask = "MAX(f.mask," + header + "," + anchor + ")";
            return "(CASE COALESCE((SELECT " + mask + chains +
                   " LIMIT 1),-1) WHEN -1 THEN 0 WHEN 0 THEN 1 ELSE (SELECT MIN(" + mask + ")+1" + chains + ") END)";
        };
        // The anchor's columns are its expressions inlined: each state is
        // tested on one evaluation of the proof.
        // Another header state leaves no stream, hence no chain.
        std::string anchor_states = "CASE WHEN a.event_index IS NULL THEN 3 ELSE CASE a.proof_state WHEN 'unavailable' THEN 3";
        if (line.roles()) anchor_states += " WHEN 'calculating' THEN 2";
        if (line.priced()) {
            anchor_states += " WHEN 'known' THEN CASE WHEN a._wager_header_state='known' THEN " + decided(last, "0") +
                             " ELSE " + decided(parts.uniform_last, header_mask) + " END";
        } else {
            anchor_states += " WHEN 'known' THEN " + decided(last, header_mask);
        }
        anchor_states += " ELSE 0 END END";
        sql +=
            " SELECT CASE WHEN NOT COALESCE(" + scope + ",0) THEN 0 ELSE COALESCE((SELECT " + anchor_states +
            " FROM line_anchor a),CASE WHEN EXISTS(SELECT 1 FROM stat_research_pending rp WHERE rp.hand_row_id=" + e +
            ".hand_row_id) THEN 2 ELSE 3 END) END)";
        return sql;
    }
    std::string chosen =
        "SELECT f.*,a.player AS _anchor_player,a.event_index AS _anchor_event,a.aggressor_event_index "
        "AS _anchor_aggressor_event";
    chosen += line.priced() ? ",a._price_event_index AS _anchor_price_event,a._price_sha256 AS _anchor_sha"
                            : std::string(",NULL AS _anchor_price_event,NULL AS _anchor_sha");
    chosen += " FROM " + last + " f CROSS JOIN line_anchor a ON a.proof_state='known' AND " + suffix + " AND NOT " +
              anchor_unknown(line);
    if (line.priced()) chosen += " AND a._wager_header_state='known'";
    sql += ",line_chosen AS (" + chosen + " ORDER BY f.path,f.b1,f.b2 LIMIT 1)";
    const std::string line_hash = quoted(hud_manifest::canonical_hash(clean));
    if (line.groups()) {
        sql += " SELECT CASE WHEN " + scope + " THEN (SELECT " + group_witness(line, e, h, line_hash) +
               " FROM line_chosen ch) END)";
        return sql;
    }
    std::string object = "json_object('schema_version'," + std::to_string(schema);
    if (line.priced()) {
        object += ",'wager_basis','causal_retained_price_v1','source_digest'," + h +
                  ".digest,'causal_wager_generation',(SELECT value FROM meta WHERE key='causal_wager_generation'),"
                  "'wager_proof_refs',json(" +
                  proof_refs(line) + ")";
    }
    object += ",'representative',json('true'),'line_hash'," + line_hash + ",'anchor_event_index'," + e +
              ".event_index,'bindings',json_array(" + witness_bindings(line, h) + "),'steps',json_array(" +
              witness_steps(line, e) + "))";
    sql += " SELECT CASE WHEN " + scope + " THEN (SELECT " + object + " FROM line_chosen ch) END)";
    return sql;
}

std::string preview_line(const json& clean, std::vector<core::SqlValue>& args, std::size_t step_index, const json& pin,
                         std::string_view event, std::string_view hand) {
    const std::string e(event), h(hand);
    const int schema = clean["schema_version"].get<int>();
    const Line line{clean, schema, pin};
    const Parts parts = build(line, args, e, h, false, static_cast<int>(step_index));
    std::string sql = with_clause(parts);
    // One row per target with the least uncertainty of the chains through it.
    sql += ",line_targets AS (SELECT f.target_player AS target_player,f.target_event AS target_event,MIN(MAX(f.mask," +
           parts.header_mask + "," + anchor_mask(line) + ")) AS relation_mask FROM " + parts.last +
           " f CROSS JOIN line_anchor a WHERE " + parts.suffix + " GROUP BY f.target_player,f.target_event)";
    const auto sentinel = [](const char* state) {
        return std::string(
                   "json_array(json_object('player',NULL,'event_index',NULL,'kind',NULL,'round',NULL,"
                   "'draw_round',NULL,'draw_count',NULL,'amount',NULL,'source_order',NULL,'holding_bucket',"
                   "NULL,'holding_state','") +
               state + "','proof_state','" + state + "'))";
    };
    // Lines with opening roles or prices report a target whose chains are
    // uncertain at the anchor by that uncertainty.
    const auto relation = [&](const char* column) {
        const std::string own = "c." + std::string(column);
        if (!line.roles()) return own;
        return "CASE t.relation_mask WHEN 2 THEN 'unavailable' WHEN 1 THEN 'calculating' ELSE " + own + " END";
    };
    const std::string targets =
        "(SELECT json_group_array(json(item)) FROM (SELECT json_object('player',s.player,'event_index',s.event_index,"
        "'kind',s.kind,'round',CASE WHEN s.kind='draw' THEN s.draw_round ELSE " +
        clock("s") +
        " END,'draw_round',CASE WHEN s.kind='draw' THEN s.draw_round END,'draw_count',CASE WHEN s.kind='draw' THEN "
        "s.draw_count END,'amount',s.amount,'source_order',s.source_order,'holding_bucket',c.holding_bucket,"
        "'holding_state'," +
        relation("holding_state") + ",'proof_state'," + relation("proof_state") +
        ") AS item FROM line_targets t JOIN line_stream s ON s.event_index=t.target_event LEFT JOIN line_holdings c "
        "ON c.player=t.target_player AND c.event_index=t.target_event ORDER BY t.target_event,t.target_player))";
    sql += " SELECT CASE WHEN NOT COALESCE(" + parts.scope +
           ",0) THEN json_array() ELSE COALESCE((SELECT CASE WHEN la.proof_state='unavailable' OR la.event_index IS "
           "NULL THEN " +
           sentinel("unavailable") + " WHEN la.proof_state='calculating' THEN " + sentinel("calculating") + " ELSE " +
           targets +
           " END FROM line_anchor la),CASE WHEN EXISTS(SELECT 1 FROM stat_research_pending rp WHERE "
           "rp.hand_row_id=" +
           e + ".hand_row_id) THEN " + sentinel("calculating") + " ELSE " + sentinel("unavailable") + " END) END)";
    return sql;
}

}  // namespace qm::prior_line_parts
