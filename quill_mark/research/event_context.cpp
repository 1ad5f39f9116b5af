/*
 * Builds, as plain text, one stage of a SQL WITH chain that widens each decision key into a row of
 * hand, money, opponent and projection columns; nothing is executed here. The helpers return
 * expression fragments, which event_context_sql pastes into the select list first and then follows
 * with the joins that define the aliases those fragments name. The ready flag has to steer both
 * halves alike: when it is false the m and r joins are left out, so no fragment may mention them.
 * Evidence tests sit in join conditions and CASE branches rather than in WHERE, so failed evidence
 * turns into nulls or labels instead of lost rows.
 */
#include "quill_mark/research/event_context.hpp"

#include <algorithm>

#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "quill_mark/statistics/core_opening_anchors.hpp"
#include "quill_mark/statistics/legacy_opening_anchors.hpp"
#include "quill_mark/storage/queries/participant_cashflow_reads.hpp"

namespace qm::event_context {

namespace {

// The header's UNAVAILABLE text as a quoted SQL literal. The two are separate strings, so a change
// to one has to be made in both.
constexpr const char* UNAVAILABLE_SQL = "'projection unavailable'";

// The round a decision lies in: its draw phase, else its betting round.
std::string round_of(const std::string& x) { return "COALESCE(" + x + ".phase," + x + ".betting_round)"; }

// The projection describes this decision (its hand row is known and its
// decision row joined; strictness is part of the join).
constexpr const char* DESCRIBED = "(m.state IS 'known' AND r.hand_row_id IS NOT NULL)";

// The decision row's context is a well-formed holding snapshot of exactly
// this decision. CASE keeps the JSON functions off invalid text.
std::string strict_context_sql() {
    const std::string c = "r.context";
    const auto type = [&](const char* path) { return "json_type(" + c + ",'$." + path + "')"; };
    const auto value = [&](const char* path) { return "json_extract(" + c + ",'$." + path + "')"; };
    // The type test keeps out text and reals, which BETWEEN alone could let through.
    const auto small = [&](const char* path) {
        return type(path) + "='integer' AND " + value(path) + " BETWEEN 0 AND 5";
    };
    // Cards shown, unknown and pending replacements must add up to the full holding: three cards,
    // one unknown and one pending make 5, which passes for a five-card variant and fails for
    // badugi, where 4 is needed. Each card is a rank followed by a lower-case suit, so 'Td' passes
    // and '10d' does not, and the distinct count rejects a repeated card. A null or invalid
    // context falls to ELSE 0.
    return "(CASE WHEN json_valid(" + c + ") THEN " + type("source_event") + "='integer' AND " +
           value("source_event") + "=d.event_index AND (CASE WHEN d.source_order IS NULL THEN " +
           type("source_order") + " IS NULL OR " + type("source_order") + "='null' ELSE " + type("source_order") +
           "='integer' AND " + value("source_order") + "=d.source_order END) AND " + type("cards") +
           "='array' AND " + small("unknown_count") + " AND " + small("pending_replacements") +
           " AND json_array_length(" + c + ",'$.cards')+" + value("unknown_count") + "+" +
           value("pending_replacements") +
           "=(CASE WHEN h.variant IN ('badugi','badugi_single') THEN 4 ELSE 5 END) AND NOT EXISTS (SELECT 1 FROM "
           "json_each(" + c + ",'$.cards') strict_card WHERE NOT (strict_card.type='text' AND "
           "length(strict_card.value)=2 AND instr('23456789TJQKA',substr(strict_card.value,1,1))>0 AND "
           "instr('cdhs',substr(strict_card.value,2,1))>0)) AND (SELECT COUNT(DISTINCT strict_seen.value) FROM "
           "json_each(" + c + ",'$.cards') strict_seen)=json_array_length(" + c + ",'$.cards') ELSE 0 END)";
}

// Who the decision faces: "hero", "other" or "unknown".
std::string opponent_class_sql(bool ready, OpponentBasis basis, bool native) {
    const auto listed_live = [native](const std::string& player) {
        return decision_context_sql::listed_sql(player, "r", native);
    };
    const std::string no_hero = "WHEN h.hero IS NULL OR h.hero='' THEN 'unknown' ";
    // Must return before any expression using m or r is handed out, since those aliases are joined
    // only when ready.
    if (!ready) return "'unknown'";
    // Each test is its own CASE branch so the JSON work runs once, and only
    // for the decisions that reach it. Malformed presence evidence is no list
    // of live opponents at all.
    const std::string evidence = std::string("WHEN NOT ") + DESCRIBED + " THEN 'unknown' WHEN NOT (" +
                                 decision_context_sql::presence_known_sql("r", "d", native) + ") THEN 'unknown' ";
    // The hero wins over other live opponents: with the hero and two more players listed the
    // answer is 'hero'. When the hero is the one acting, or is not listed, a non-empty list gives
    // 'other' and an empty one 'unknown'.
    if (basis == OpponentBasis::live) {
        return "(CASE " + no_hero + evidence + "WHEN h.hero IS NOT d.player AND " + listed_live("h.hero") +
               " THEN 'hero' WHEN json_array_length(r.context,'$.opponent_prior_draws')>0 THEN 'other' ELSE "
               "'unknown' END)";
    }
    // A bet or raise by another player in the round, still live at the
    // decision (the witness) and without an earlier fold. Any null input (no
    // decision row, no facing amount) leaves no qualifying aggressor.
    const std::string facing = "COALESCE(d.kind<>'draw' AND d.facing_bet>0 AND last.event_index IS NOT NULL AND "
                               "last.player<>d.player,0)";
    // Only folds before this decision count; a fold the aggressor makes later must not change how
    // this decision is classed.
    const std::string folded =
        "EXISTS (SELECT 1 FROM decision_facts aggressor_fold WHERE aggressor_fold.hand_row_id=d.hand_row_id AND "
        "aggressor_fold.player=last.player AND aggressor_fold.kind='fold' AND aggressor_fold.event_index<d.event_index)";
    // The facing test comes before the evidence tests, so draws and unbet decisions never reach
    // the JSON work. Facing already demands another player's bet, so the 'hero' branch cannot
    // match the hero's own decision: a hero facing a raise gets 'other', and a player facing the
    // hero's raise gets 'hero'.
    return "(CASE " + no_hero + "WHEN NOT " + facing + " THEN 'unknown' " + evidence + "WHEN NOT " +
           listed_live("last.player") + " OR " + folded + " THEN 'unknown' WHEN last.player=h.hero THEN 'hero' ELSE "
           "'other' END)";
}

}  // namespace

bool is_dimension(std::string_view id) {
    return std::any_of(DIMENSIONS.begin(), DIMENSIONS.end(), [&](const auto& entry) { return entry.first == id; });
}

// Column fragments carry their own trailing comma up to projection_state; holding_state and
// context close the list, and the optional proof column after them brings a leading comma. A new
// column has to respect that boundary.
std::string event_context_sql(bool ready, const Options& options) {
    const bool legacy = options.legacy_opening.has_value();
    // For the core opening only its being non-null matters here; its contents are not read.
    const bool opening = legacy || !options.core_opening.is_null();
    const std::string opening_state =
        !opening ? std::string()
        : legacy ? legacy_opening_anchors::state_sql(*options.legacy_opening, "h", "a", "d")
                 : core_opening_anchors::state_sql("d");
    const bool strict = options.strict_context && ready;

    // The participant's columns: its narrow cashflow row where kept, else the
    // wide row. The wide row's key stays joined either way, so a reader of
    // none of these columns (the count) never reads the narrow rows.
    const std::string pa = options.participant_reads ? "pc." : "p.";
    // The leading comma means this stage must follow another one in the WITH list, normally the
    // key relation itself.
    std::string out = "," + options.name + " AS (SELECT a.*,";
    for (const char* column :
         {"room", "family", "variant", "ruleset_id", "currency", "unit_scale", "betting", "timestamp", "net", "position"}) {
        out += pa + column + ",";
    }
    out += "COALESCE(gc.game_kind,'unknown') AS game_kind,gc.tournament_id AS tournament_id,";
    out += pa + "big_blind AS cashflow_big_blind,"
           "h.hero AS hand_hero,last.player AS prior_bettor,";
    // The class expression is pasted twice, as the value and inside the label's CASE, because a
    // select list cannot refer to its own aliases.
    const std::string klass = opponent_class_sql(ready, options.opponent_basis, options.native_context);
    out += klass + " AS opponent_class,";
    out += "(CASE " + klass +
           " WHEN 'hero' THEN 'Versus hero' WHEN 'other' THEN 'Versus other players' ELSE 'Unknown / no "
           "qualifying opponent' END) AS opponent_context,";
    out += (options.participant_reads ? research_cashflow::remaining_net_from_reads_sql()
                                      : research_cashflow::remaining_net_sql("p", "d")) +
           " AS remaining_net,";
    out += "d.kind AS kind,d.amount AS amount,d.pot_before AS pot_before,d.stack_before AS stack_before,"
           "d.facing_bet AS facing_bet,d.draw_count AS draw_count," +
           round_of("d") + " AS decision_round,";
    // A draw of two reads 'draw 2'. The COALESCE keeps a draw with no count as 'draw unknown';
    // without it the concatenation would make the whole label null.
    out += "(CASE WHEN d.kind='draw' THEN 'draw '||COALESCE(d.draw_count,'unknown') ELSE d.kind END) AS action,";
    out += "(CASE WHEN d.phase IS NOT NULL THEN 'draw betting round '||d.phase ELSE 'hybrid betting round '||"
           "d.betting_round END) AS round_label,";
    for (const auto column : STORED_DIMENSIONS) {
        const std::string name(column);
        // Tests for the row, not the column: a joined projection row whose column is null stays
        // null, and only a missing row reads unavailable.
        out += ready ? "(CASE WHEN r.hand_row_id IS NULL THEN " + std::string(UNAVAILABLE_SQL) + " ELSE r." + name + " END)"
                     : std::string(UNAVAILABLE_SQL);
        out += " AS " + name + ",";
    }
    if (options.composition || options.causal_composition) {
        const std::string label = holding_composition::dimension_sql("r.context", pa + "family", pa + "variant",
                                                                     pa + "ruleset_id", ready);
        if (options.composition) out += label + " AS " + std::string(holding_composition::DIMENSION) + ",";
        if (options.causal_composition) {
            out += label + " AS " + std::string(holding_composition::CAUSAL_DIMENSION) + ",";
        }
    }
    const decision_context_sql::Aliases aliases{.decision = "d", .research = "r", .header = "m", .aggressor = "last",
                                                .hand = "h", .native = options.native_context};
    for (const char* dimension : {"aggressor_position", "opponent_count"}) {
        out += decision_context_sql::dimension_sql(dimension, aliases, ready) + " AS " + dimension + ",";
    }
    if (ready) {
        for (const auto& [column, name] : {std::pair{"holding", "later_holding"}, std::pair{"draws", "draws_before_reveal"}}) {
            // NOT is dependable here because both halves of DESCRIBED use IS tests, which give 0
            // rather than null when m or r found no row.
            out += "(CASE WHEN NOT " + std::string(DESCRIBED) + " THEN " + UNAVAILABLE_SQL + " ELSE " +
                   decision_context_sql::later_reveal_sql(column, "r", options.native_context) + " END) AS " + name + ",";
        }
    } else {
        out += std::string(UNAVAILABLE_SQL) + " AS later_holding," + UNAVAILABLE_SQL + " AS draws_before_reveal,";
    }
    if (options.stack_depth) out += stack_depth_projection::columns() + ",";

    // Evidence state.
    std::string known = ready ? std::string("COALESCE(") + DESCRIBED + ",0)" : std::string("0");
    if (ready && opening) known = "(" + known + " AND (" + opening_state + ")='known')";
    out += "(CASE WHEN " + known + " THEN 1 ELSE 0 END) AS context_known,";
    std::string state = ready ? "COALESCE(m.state,'pending')" : "'pending'";
    // A known hand whose decision row was missing or refused by the strict join would otherwise
    // still report 'known' beside empty projection columns.
    if (strict) state = "(CASE WHEN m.state='known' AND r.hand_row_id IS NULL THEN 'unavailable' ELSE " + state + " END)";
    if (opening) {
        // An opening that is not proven outranks the projection's state, so its own state is what
        // the row reports.
        state = "(CASE WHEN (" + opening_state + ")<>'known' THEN (" + opening_state + ") ELSE " + state + " END)";
    } else if (options.retain_unresolved) {
        state = "(CASE WHEN d.hand_row_id IS NULL THEN 'unavailable' ELSE " + state + " END)";
    }
    out += state + " AS projection_state,";
    out += ready ? "COALESCE(r.holding_state,'unavailable') AS holding_state,r.context AS context"
                 : "'unavailable' AS holding_state,NULL AS context";
    if (opening) out += ",(" + opening_state + ") AS _opening_proof_state";

    // Joins, each to rows of the key's own hand.
    out += " FROM " + options.anchors +
           " a JOIN hands h INDEXED BY hands_context_scope ON h.id=a.hand_row_id JOIN participant_facts p ON "
           "p.hand_row_id=a.hand_row_id AND p.player=a.player ";
    if (options.participant_reads) {
        out += "LEFT JOIN " + std::string(participant_cashflow_reads::TABLE) +
               " pc ON pc.hand_row_id=p.hand_row_id AND pc.player=p.player ";
    }
    // The outer join keeps a key without a decision row, so that its state can say why it is
    // unresolved; the plain join drops such a key.
    out += (opening || options.retain_unresolved) ? "LEFT JOIN" : "JOIN";
    out += " decision_facts d ON d.hand_row_id=a.hand_row_id AND d.player=a.player AND d.event_index=a.event_index";
    // Finds the latest paid bet or raise before the decision in the same round. With a bet at
    // event 4, a raise at 7 and a call at 8, a decision at 9 gets event 7. The row may be the
    // acting player's own, which is why the opponent class compares players. The match is by hand
    // and event index alone, so it relies on one decision row per event.
    out += " LEFT JOIN decision_facts last ON last.hand_row_id=d.hand_row_id AND last.event_index=(SELECT "
           "MAX(last_bet.event_index) FROM decision_facts last_bet WHERE last_bet.hand_row_id=d.hand_row_id AND "
           "last_bet.event_index<d.event_index AND " +
           round_of("last_bet") + "=" + round_of("d") + " AND last_bet.kind IN ('bet','raise') AND last_bet.amount>0)";
    // The digest match ignores a context derived from different hand content. These tests belong
    // in ON: moved to WHERE they would drop the hand instead of leaving its game kind 'unknown'.
    out += " LEFT JOIN hand_game_context gc ON gc.hand_row_id=h.id AND gc.canonical_digest=h.digest AND "
           "gc.context_version=1 AND gc.issue IS NULL";
    if (ready) {
        // Decision rows hang on a header with matching digest and format version and state
        // 'known', so rows left from an older projection are never read.
        out += std::string(" LEFT JOIN stat_research_hands m ON m.hand_row_id=h.id AND m.source_digest=h.digest AND "
                           "m.format_version=") +
               std::to_string(stat_research_projection::FORMAT_VERSION) +
               " LEFT JOIN stat_research_decisions r ON m.state='known' AND r.hand_row_id=m.hand_row_id AND "
               "r.player=d.player AND r.event_index=d.event_index";
        // Part of the join condition, so a refused context leaves r null and the key stays.
        if (strict) out += " AND " + strict_context_sql();
    }
    if (opening) {
        out += " ";
        out += legacy ? legacy_opening_anchors::joins("h", "d") : core_opening_anchors::joins("h", "d");
    }
    if (options.stack_depth) out += " " + stack_depth_projection::joins("h", "d");
    // The condition is pasted as given and applies after the outer joins, so a test on a nullable
    // alias such as r or gc also removes the keys that have no such row.
    out += " WHERE " + options.where + ")";
    return out;
}

}  // namespace qm::event_context
