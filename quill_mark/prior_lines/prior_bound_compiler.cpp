// The compiler of bound-opponent lines. Named opponents are chosen once,
// before the first step, as pairwise distinct accounts; every frontier then
// carries them (and their positions) unchanged, so a later aggressor never
// replaces one. Every bound condition is applied before its frame's
// frontier is grouped: a matching path can never be lost to another
// representative of the same group key. Clause evidence is three-valued,
// and unknown evidence only raises the mask.

#include <map>
#include <string>
#include <vector>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/analytics_errors.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_bound_opponents.hpp"
#include "quill_mark/prior_lines/prior_holding.hpp"
#include "quill_mark/prior_lines/prior_line_parts.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/prior_lines/prior_opponent_groups.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

namespace qm::prior_bound_opponents {

namespace {

// Turns a line into the text of one SQL expression over a chain of CTE stages; nothing is executed
// here. `parts` lays the stages down in dependency order: candidate steps, accounts, a role stage
// per binding, a starting frontier, then one frontier per step. Each frontier row carries the
// chosen opponents and a mask (0 known, 1 pending, 2 unavailable) that `MAX` can raise along a
// chain and `MIN` lowers to the best chain of a group. `compiled` reduces the last frontier to a
// state or a witness object, and `previewed` lists one step's candidate events.
constexpr const char* MAX_SAFE = "9007199254740991";

// The value must be a JSON string: `get` throws for other types. Quotes are doubled by
// `sql_literal`, so the text can be pasted into the statement.
std::string literal(const json& text) { return sql_literal(text.get<std::string>()); }

// The round a stream row belongs to: `phase` where it is set, otherwise `betting_round`. The tests
// below compare it with 0 to pick out the opening round.
std::string clock(const std::string& row) { return "COALESCE(" + row + ".phase," + row + ".betting_round)"; }

// The row's own actor is tested apart from the `live_players` array, so the answer is the same
// whether or not that array lists the actor.
std::string live_at(const std::string& player, const std::string& row) {
    return "(" + player + "=" + row + ".player OR EXISTS(SELECT 1 FROM json_each(" + row +
           ".live_players) live WHERE live.value=" + player + "))";
}

// Decides where aggressor evidence comes from: the `_price_` columns for a retained line, the
// plain `aggressor` columns otherwise. It also selects the schema that `base` writes.
bool retained(const json& line) { return line["actor_basis"] == prior_opponent_groups::RETAINED; }

// The mode is tested first on purpose. Reading an absent key from a const json object is
// undefined, so `facing_actor` may only be looked up once the step is known to be a betting step.
bool causal_facing(const json& step) { return step["mode"] == "betting" && step["facing_actor"] != "any"; }

// The account's exact starting stack, null unless a safe integer.
std::string starting_stack_of(const std::string& player, const std::string& hand_row) {
    // `typeof` rejects reals and numeric text that a plain range test could let through. The
    // `CASE` has no `ELSE`, so a value of another type or out of range gives null, as does a
    // missing participant row, and that null later marks stack evidence as unknown.
    return "(SELECT CASE WHEN typeof(json_extract(p.data,'$.starting_stack'))='integer' AND "
           "json_extract(p.data,'$.starting_stack') BETWEEN 0 AND " +
           std::string(MAX_SAFE) +
           " THEN json_extract(p.data,'$.starting_stack') END FROM participant_facts p WHERE p.hand_row_id=" + hand_row +
           " AND p.player=" + player + ")";
}

// Starting stack plus returns minus every other certified transition of the
// account before the frame's event.
std::string stack_of(const std::string& player, const std::string& frame_index, const std::string& hand_row) {
    // Example: a start of 10000 with earlier amounts of 50 and 150 paid and 100 returned gives
    // 10000+(-50-150+100)=9900. The `COALESCE` keeps an account without earlier transitions at its
    // starting stack instead of null, while a null starting stack still makes the whole sum null.
    // The comparison is strict, so money moved by the frame's own event is not counted.
    return "(" + starting_stack_of(player, hand_row) +
           "+COALESCE((SELECT SUM(CASE WHEN t.kind='return' THEN t.amount ELSE -t.amount END) FROM "
           "causal_wager_transitions t WHERE t.hand_row_id=" +
           hand_row + " AND t.player=" + player + " AND t.event_index<" + frame_index + "),0))";
}

// Either field is enough to tie the opponent to the anchor's aggressor, so both the test and its
// mask have to be applied when this holds.
bool on_aggressor(const json& binding) {
    return binding["basis"] == "current_aggressor" || binding["anchor_relation"] == "current_aggressor";
}

// The compile-time context: the clean line, its slots and the aliases.
struct Compiler {
    // Held by reference, not copied: the json passed in must outlive the compiler object. The
    // returned SQL is an independent string.
    const json& line;
    // Maps a role name to its frontier column. The values are used as `f.<slot>` and
    // `f.<slot>_position`, so they have to agree with the `b1`, `b2` and later columns that
    // `first_front` creates in binding order.
    std::map<std::string, std::string> slots;
    std::string e, h;
    // Null for a plain line. When set, it is borrowed from the caller and adds step filters, gap
    // guards, anchor terms and extra stages at the places where it is tested below.
    const Sequencing* sequence = nullptr;

    // Tells `parts` whether a header stage may be needed and `witness_object` whether to add
    // ledger evidence. Sequencing can require the ledger even where the base line does not.
    bool money() const { return needs_money(line) || (sequence != nullptr && sequence->money); }
    // A guarded step row carries its occurrence in its own mask column.
    std::string step_mask_column() const { return sequence != nullptr ? "sequence_mask" : "line_mask"; }

    std::string subject() const { return e + ".player"; }
    // Throws `std::out_of_range` for a role without a slot. Step actors are compared with "self"
    // before coming here, because the subject is read from the event alias and not from a frontier
    // column.
    std::string slot(const json& role) const { return slots.at(role.get<std::string>()); }

    // The hand's money-ledger state; step frames have no anchor row in
    // scope, so every frame reads the header stage.
    static std::string header_state() { return "(SELECT state FROM line_wager_header)"; }

    std::string starting_stack(const std::string& player) const {
        return starting_stack_of(player, e + ".hand_row_id");
    }
    std::string stack(const std::string& player, const std::string& frame_index) const {
        return stack_of(player, frame_index, e + ".hand_row_id");
    }

    // A position's rank in post-draw order, or in opening order.
    static std::string rank(const std::string& position, const std::string& players, bool opening) {
        // `substr` counts from 1, so position 5 is the first character after "UTG+": "UTG+2"
        // yields 2.
        const std::string utg_plus = "CAST(substr(" + position + ",5) AS INTEGER)";
        // Opening order runs from UTG at 0 through UTG+n at n and BTN at 99 to SB at 100 and BB at
        // 101. Only the order of the numbers matters. A position matching no branch gives null,
        // which `ordered` treats as unknown evidence and not as a mismatch.
        if (opening) {
            return "(CASE " + position +
                   " WHEN 'UTG' THEN 0 WHEN 'MP' THEN 95 WHEN 'LJ' THEN 96 WHEN 'HJ' THEN 97 WHEN 'CO' THEN 98 WHEN "
                   "'BTN' THEN 99 WHEN 'SB' THEN 100 WHEN 'BB' THEN 101 ELSE CASE WHEN " +
                   position + " GLOB 'UTG+[1-9]*' THEN " + utg_plus + " END END)";
        }
        // After the opening round the blinds come first: SB 0, BB 1, UTG 2, UTG+3 at 2+3=5, and
        // BTN last at 100. With exactly two players SB moves to 101, so it ranks after BB.
        return "(CASE " + position + " WHEN 'SB' THEN CASE WHEN " + players +
               "=2 THEN 101 ELSE 0 END WHEN 'BB' THEN 1 WHEN 'UTG' THEN 2 WHEN 'MP' THEN 96 WHEN 'LJ' THEN 97 WHEN "
               "'HJ' THEN 98 WHEN 'CO' THEN 99 WHEN 'BTN' THEN 100 ELSE CASE WHEN " +
               position + " GLOB 'UTG+[1-9]*' THEN 2+" + utg_plus + " END END)";
    }

    // One condition as SQL tests. `known` says whether the evidence is there, `match` whether the
    // condition holds, and `pending` whether missing evidence is still being calculated. `match`
    // only counts where `known` is true. With the default `pending` of "0", missing evidence ranks
    // as unavailable.
    struct Component {
        std::string known, match;
        std::string pending = "0";
    };

    // The components of one clause for its opponent at frame `frame` (a
    // stream row alias) within frontier row `f`.
    std::vector<Component> components(const json& clause, const std::string& frame, const std::string& f) const {
        const std::string opponent = f + "." + slot(clause["role"]);
        const std::string own_position = f + "." + slot(clause["role"]) + "_position";
        const std::string self_position = f + ".self_position";
        std::vector<Component> out;
        // `value` supplies null when the clause has no `hero` key, so here an absent key and an
        // explicit null both add no condition.
        const json hero = clause.value("hero", json());
        // A hand with no hero recorded is unknown evidence, so the path survives with a raised
        // mask. Without the `known` part, a requirement that the opponent is not the hero could be
        // decided from missing data.
        if (!hero.is_null()) {
            out.push_back({h + ".hero IS NOT NULL AND " + h + ".hero<>''",
                           opponent + (hero.get<bool>() ? "=" : "<>") + h + ".hero"});
        }
        // `line_accounts` writes 'UNKNOWN' for an account whose positions are missing or conflict.
        // Treating that word as unknown keeps such an account from being rejected as a different
        // position.
        if (!clause["subject_position"].is_null()) {
            out.push_back({self_position + " IS NOT NULL AND " + self_position + "<>'UNKNOWN'",
                           self_position + "=" + literal(clause["subject_position"])});
        }
        if (!clause["opponent_position"].is_null()) {
            out.push_back({own_position + " IS NOT NULL AND " + own_position + "<>'UNKNOWN'",
                           own_position + "=" + literal(clause["opponent_position"])});
        }
        // Adds two conditions unless the value is "any". Being live is always decidable, so a
        // player who is out fails outright and does not become unknown. The rank comparison is
        // unknown as soon as either rank is null.
        const auto ordered = [&](const json& value, const char* later, bool may_open) {
            if (value == "any") return;
            out.push_back({"1", live_at(opponent, frame) + " AND " + live_at(subject(), frame)});
            const std::string players = f + ".position_players";
            std::string mine = rank(self_position, players, false), theirs = rank(own_position, players, false);
            // Only action order switches to opening ranks. Example: subject on BTN against BB in a
            // larger game ranks 100>1 after the opening round, so "ip" holds, but in an
            // opening-round frame the ranks are 99<101, so "after" fails. A draw frame keeps the
            // post-draw ranks even when its round is 0.
            if (may_open) {
                const std::string opening = "(" + frame + ".kind IS NOT 'draw' AND " + clock(frame) + "=0)";
                mine = "(CASE WHEN " + opening + " THEN " + rank(self_position, players, true) + " ELSE " + mine + " END)";
                theirs =
                    "(CASE WHEN " + opening + " THEN " + rank(own_position, players, true) + " ELSE " + theirs + " END)";
            }
            // Any value other than `later` and "any" means the opposite order. Equal ranks satisfy
            // neither.
            out.push_back({mine + " IS NOT NULL AND " + theirs + " IS NOT NULL",
                           mine + (value == later ? ">" : "<") + theirs});
        };
        ordered(clause["relative_position"], "ip", false);
        ordered(clause["action_order"], "after", true);
        const json& presence = clause["presence"];
        // A fold counts only strictly before the frame. The other restricted values require the
        // opponent to be live, and "any" adds nothing.
        if (presence == "folded") {
            out.push_back({"1", "EXISTS(SELECT 1 FROM line_stream q WHERE q.player=" + opponent +
                                    " AND q.kind='fold' AND q.event_index<" + frame + ".event_index)"});
        } else if (presence != "any") {
            out.push_back({"1", live_at(opponent, frame)});
        }
        // These two come on top of the live test. The stack is the one held before the frame's
        // event and counts as known only with a known ledger header, a valid starting stack and a
        // result between 0 and the limit. A header still calculating marks the gap as pending; a
        // missing starting stack under a known header is not pending and gives mask 2.
        if (presence == "all_in" || presence == "actionable") {
            const std::string amount = stack(opponent, frame + ".event_index");
            out.push_back({header_state() + "='known' AND " + starting_stack(opponent) + " IS NOT NULL AND " + amount +
                               " BETWEEN 0 AND " + MAX_SAFE,
                           amount + (presence == "all_in" ? "=0" : ">0"), header_state() + "='calculating'"});
        }
        const json& bounds = clause["table_opponents"];
        // `UNION` removes the duplicate when the actor is also in `live_players`. Example: live A,
        // B and C with B acting and A as subject leaves B and C, so the count is 2. Both bounds
        // are inclusive.
        if (!bounds.is_null()) {
            out.push_back({"1", "(SELECT COUNT(*) FROM (SELECT " + frame + ".player AS v UNION SELECT value FROM json_each(" +
                                    frame + ".live_players)) WHERE v IS NOT " + subject() + ") BETWEEN " +
                                    bounds["min"].dump() + " AND " + bounds["max"].dump()});
        }
        const json& history = clause["draw_history"];
        if (!history.is_null()) {
            // Draws made strictly before the frame, shared by the completeness test and the
            // comparison so that both look at the same rows.
            const std::string before = "FROM line_stream q WHERE q.player=" + opponent +
                                       " AND q.kind='draw' AND q.event_index<" + frame + ".event_index";
            // The number of draw rounds that should be complete at the frame. At a draw in round 2
            // that is 1, since the current draw is not yet over; at a bet in round 2 it is 2.
            const std::string rounds = "(CASE WHEN " + frame + ".kind='draw' THEN " + frame + ".draw_round-1 ELSE " +
                                       clock(frame) + " END)";
            // For a live opponent the history is known only if each of those rounds has a recorded
            // draw: with 2 rounds due and only round 1 present, the evidence is unknown. An
            // opponent no longer live is compared on the draws it did make. The comparison is on
            // text, so it relies on `dump()` and `json_group_array` both writing compact arrays
            // such as [2,1].
            out.push_back({"(NOT " + live_at(opponent, frame) + " OR (SELECT COUNT(DISTINCT q.draw_round) " + before +
                               " AND q.draw_round BETWEEN 1 AND " + rounds + ")=" + rounds + ")",
                           "(SELECT json_group_array(q.draw_count) FROM (SELECT q.draw_count " + before +
                               " ORDER BY q.event_index) q)=" + sql_literal(history.dump())});
        }
        return out;
    }

    // `at` is a step number for step frames and the string "anchor" for the anchor frame. The two
    // JSON types never compare equal, so a clause is applied at exactly one frame.
    std::vector<Component> frame_components(const json& at, const std::string& frame, const std::string& f) const {
        std::vector<Component> out;
        for (const json& clause : line["bound_context"]) {
            if (clause["at"] != at) continue;
            for (Component& c : components(clause, frame, f)) out.push_back(std::move(c));
        }
        return out;
    }

    // Every component unknown or matching (null counts as false).
    static std::string possible(const std::vector<Component>& parts) {
        std::string out;
        for (const Component& c : parts) {
            // Unknown evidence passes here and is reported by `mask` instead, so the two must be
            // applied to the same components. The `COALESCE` calls make a null `match` under known
            // evidence fail, and turn a null `known` into unknown.
            out += (out.empty() ? "" : " AND ") + ("(NOT COALESCE(" + c.known + ",0) OR COALESCE(" + c.match + ",0))");
        }
        return out.empty() ? "1" : out;
    }

    // 0 when every component is known, else 2 when some unknown one is not
    // pending, else 1.
    static std::string mask(const std::vector<Component>& parts) {
        if (parts.empty()) return "0";
        std::string all_known, hopeless;
        for (const Component& c : parts) {
            all_known += (all_known.empty() ? "" : " AND ") + ("COALESCE(" + c.known + ",0)");
            // Example: one known component and one pending unknown give 1; add an unknown that is
            // not pending and the result is 2, because waiting would no longer settle the clause.
            hopeless += (hopeless.empty() ? "" : " OR ") +
                        ("(NOT COALESCE(" + c.known + ",0) AND NOT COALESCE(" + c.pending + ",0))");
        }
        return "(CASE WHEN " + all_known + " THEN 0 WHEN " + hopeless + " THEN 2 ELSE 1 END)";
    }

    // The current-aggressor condition for `player` at the anchor `a`, and
    // its mask.
    std::string aggressor_test(const std::string& player) const {
        // With a known aggressor the player must be that actor. With an uncertain one, any player
        // who bet or raised earlier in the anchor's round stays possible, and `aggressor_mask`
        // records the doubt. The two methods must therefore agree on which states are uncertain.
        std::string available, uncertain, actor;
        if (retained(line)) {
            available = "a._price_state='known'";
            uncertain = "a._price_state IN ('calculating','unavailable')";
            actor = "a._price_actor";
        } else {
            available = "a.aggressor IS NOT NULL";
            uncertain = "a.aggressor IS NULL";
            actor = "a.aggressor";
        }
        const std::string raised = "EXISTS(SELECT 1 FROM line_stream q WHERE q.player=" + player +
                                   " AND q.event_index<a.event_index AND q.kind IN ('bet','raise') AND q.amount>0 AND " +
                                   clock("q") + "=" + clock("a") + ")";
        // `IS NOT 'draw'` also admits a null kind, which `<>` would drop. The player must still be
        // live and the anchor must face a positive bet, whichever way the aggressor is
        // established.
        return "(a.kind IS NOT 'draw' AND a.facing_bet>0 AND " + live_at(player, "a") + " AND ((" + available + " AND " +
               actor + "=" + player + ") OR (" + uncertain + " AND " + raised + ")))";
    }
    std::string aggressor_mask() const {
        // Only the retained source has a pending state. On the plain source a null aggressor goes
        // straight to 2.
        return retained(line) ? "(CASE a._price_state WHEN 'known' THEN 0 WHEN 'calculating' THEN 1 ELSE 2 END)"
                              : "(CASE WHEN a.aggressor IS NOT NULL THEN 0 ELSE 2 END)";
    }
    std::string aggressor_origin() const {
        return retained(line) ? "a._price_event_index" : "a.aggressor_event_index";
    }

    // The stream event that justifies `basis` for `player` (null for none).
    std::string origin(const json& basis, const std::string& player) const {
        // The amount test keeps zero-amount rows from counting as opening raises.
        const std::string opening_raise = "q.kind IN ('bet','raise') AND q.amount>0 AND " + clock("q") + "=0";
        // The player filter sits on the joined event, so the subquery is null for accounts that
        // did not make it. `role_stage` uses that null to reject them.
        if (basis == "original_opener" || basis == "opening_first_raiser" || basis == "opening_final_aggressor") {
            const std::string index =
                basis == "opening_final_aggressor" ? "r.final_index" : std::string("r.first_index");
            return "(SELECT s.event_index FROM line_opening_roles r JOIN line_stream s ON s.event_index=" + index +
                   " WHERE s.player=" + player + ")";
        }
        // The second opening raise is picked first and its player compared afterwards. Example:
        // raises by A at 4, B at 7 and A at 9 select event 7, so only B qualifies. Filtering by
        // player inside would pick A's own second raise at 9.
        if (basis == "opening_three_bettor") {
            return "(SELECT x.event_index FROM (SELECT q.event_index,q.player FROM line_stream q WHERE " +
                   opening_raise + " ORDER BY q.event_index LIMIT 1 OFFSET 1) x WHERE x.player=" + player + ")";
        }
        // The earliest opening call after the first raise, by a player with no opening raise
        // before that call. Someone who raised and then called a re-raise is therefore not an
        // opening caller.
        if (basis == "opening_caller") {
            return "(SELECT MIN(c.event_index) FROM line_stream c CROSS JOIN line_opening_roles r WHERE c.player=" +
                   player + " AND c.kind='call' AND c.amount>0 AND " + clock("c") +
                   "=0 AND c.event_index>r.first_index AND NOT EXISTS(SELECT 1 FROM line_stream q WHERE q.player=" +
                   player + " AND q.event_index<c.event_index AND " + opening_raise + "))";
        }
        // This index does not depend on `player`, so it proves nothing about the account by
        // itself. `role_stage` ties the two together through `aggressor_test`.
        if (basis == "current_aggressor") return aggressor_origin();
        return "NULL";
    }

    // Yields one row for each account that could fill the binding at the anchor. Several rows are
    // normal; `first_front` then enumerates the combinations.
    std::string role_stage(const json& binding, std::size_t index, bool witness) const {
        const std::string player = "account.player";
        std::string where = player + " IS NOT a.player";
        const json& basis = binding["basis"];
        const std::string justified = origin(basis, player);
        // Two bases are exempt. A prior opponent has no justifying event, and the current
        // aggressor's event may be null while still uncertain, where `aggressor_test` keeps the
        // candidates instead.
        if (basis != "prior_opponent" && basis != "current_aggressor") where += " AND " + justified + " IS NOT NULL";
        std::string role_mask = "0";
        if (on_aggressor(binding)) {
            where += " AND " + aggressor_test(player);
            role_mask = aggressor_mask();
        }
        if (binding["anchor_relation"] == "live") where += " AND " + live_at(player, "a");
        // A binding can have several group inclusions, and the account has to be a member under
        // each of them.
        for (const json& inclusion : line["opponent_groups"]) {
            if (inclusion["role"] != binding["role"]) continue;
            where += " AND " + std::string(prior_opponent_groups::MEMBER_FUNCTION) + "(" +
                     literal(inclusion["group"]["membership_hash"]) + "," + h + ".room," + player + ")=1";
        }
        // With two arguments SQLite's `MAX` is a per-row function. With one it would be an
        // aggregate and collapse the candidates into a single row. The origin is computed only for
        // a witness, the only reader of it here.
        return "line_role_" + std::to_string(index) + " AS (SELECT account.player AS player,account.position AS position," +
               (witness ? justified : std::string("NULL")) + " AS origin,MAX(0," + role_mask +
               ") AS role_mask FROM line_accounts account CROSS JOIN line_anchor a WHERE " + where + ")";
    }

    // The columns a frontier row carries, read from `f`.
    std::string carried(const std::string& f) const {
        // These columns are selected beside aggregates in `step_front`, so each must also be in
        // `group_keys`. A column added here alone would take its value from an arbitrary row of
        // the group.
        std::string out = f + ".self_position AS self_position," + f + ".position_players AS position_players";
        for (std::size_t i = 1; i <= line["bindings"].size(); ++i) {
            const std::string b = "b" + std::to_string(i);
            out += "," + f + "." + b + " AS " + b + "," + f + "." + b + "_position AS " + b + "_position";
        }
        return out;
    }
    std::string group_keys(const std::string& f) const {
        // Keeping the opponents in the key prevents two different assignments that reach the same
        // event from being merged into one.
        std::string out = f + ".self_position," + f + ".position_players";
        for (std::size_t i = 1; i <= line["bindings"].size(); ++i) {
            const std::string b = f + ".b" + std::to_string(i);
            out += "," + b + "," + b + "_position";
        }
        return out;
    }

    // Builds the rows that the first step extends, one per admissible assignment of accounts to
    // bindings. The `last_index` of -1 lets an event at index 0 qualify as the first step.
    std::string first_front(bool witness, int preview) const {
        // The account count is joined as one row: as a scalar subquery it was
        // counted again (the accounts rebuilt) for every row of the next step.
        std::string select = "line_front_0 AS (SELECT -1 AS last_index,a.position AS self_position,pc.players AS "
                             "position_players";
        std::string from = " FROM line_anchor a CROSS JOIN (SELECT COUNT(*) AS players FROM line_accounts) pc";
        std::string distinct, masks;
        const std::size_t n = line["bindings"].size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string r = "r" + std::to_string(i + 1), b = "b" + std::to_string(i + 1);
            select += "," + r + ".player AS " + b + "," + r + ".position AS " + b + "_position";
            // Role stages are numbered from 0 and frontier columns from 1, so `line_role_0` fills
            // `b1`.
            from += " CROSS JOIN line_role_" + std::to_string(i) + " " + r;
            masks += "," + r + ".role_mask";
            // Compares each role with all earlier ones. Three bindings give r1<>r2, r1<>r3 and
            // r2<>r3, so one account cannot fill two roles.
            for (std::size_t j = 0; j < i; ++j) {
                distinct += (distinct.empty() ? " WHERE " : " AND ") + ("r" + std::to_string(j + 1) + ".player<>" + r +
                                                                        ".player");
            }
        }
        // The two leading zeros keep `MAX` a per-row function even without bindings. As a
        // one-argument aggregate it would return a row even where there is no anchor.
        select += ",MAX(0,0" + masks + ") AS mask";
        if (witness) select += ",'' AS path";
        if (preview >= 0) select += ",NULL AS target_player,NULL AS target_event";
        return select + from + distinct + ")";
    }

    // Extends each chain of frontier `i` by one candidate of step `i`. Actor, facing, gap and
    // clause tests all sit in the join condition, so they act before `GROUP BY` chooses what to
    // keep.
    std::string step_front(std::size_t i, bool witness, int preview) const {
        const json& step = line["steps"][i];
        const std::string d = "d", f = "f";
        // Events must strictly increase along a chain, so one event cannot serve two steps. The
        // actor test also restores the identity that `base` blurred by naming every bound actor
        // opponent_1.
        std::string on = "d.event_index>f.last_index AND d.player=" +
                         (step["actor"] == "self" ? subject() : f + "." + slot(step["actor"]));
        if (causal_facing(step)) {
            on += " AND d._possible_facing_actor=" +
                  (step["facing_actor"] == "self" ? subject() : f + "." + slot(step["facing_actor"]));
        }
        // Gap `i-1` lies between steps `i-1` and `i`, so the first step has none. Sequence gap
        // guards use the same numbering.
        if (i > 0) on += " AND " + prior_lines::gap(line["gaps"][i - 1].get<std::string>(), "d", "f.last_index");
        if (i > 0 && sequence != nullptr) on += " AND " + sequence->gap_guards[i - 1];
        const auto parts = frame_components(json(i), d, f);
        on += " AND " + possible(parts);
        const std::string clause_mask = mask(parts);
        const std::string step_mask = "d." + step_mask_column();
        // A witness must be fully known. Dropping uncertain rows before grouping matters because
        // the path and the mask are minimised separately: otherwise the smallest path could belong
        // to a chain other than the one with mask 0.
        if (witness) on += " AND " + step_mask + "=0 AND " + clause_mask + "=0 AND f.mask=0";
        std::string keys = "d.event_index," + group_keys(f);
        // A chain is as doubtful as its worst link, and a group is as good as its best chain.
        // Example: links (0,2) and (1,1) reaching the same event give 2 and 1, and the group keeps
        // 1.
        std::string select = "line_front_" + std::to_string(i + 1) + " AS (SELECT d.event_index AS last_index," +
                             carried(f) + ",MIN(MAX(f.mask," + step_mask + "," + clause_mask + ")) AS mask";
        // Each step adds five characters, so events 7 and 12 give '0007,0012,'. `path_index`
        // depends on that width, and the zero padding makes text order follow event order for
        // indices up to 9999.
        if (witness) select += ",MIN(f.path||printf('%04d,',d.event_index)) AS path";
        // From the previewed step on, its player and event travel with the chain. Later steps add
        // them to the grouping key, since otherwise two different targets leading to the same
        // later event would merge and one would be lost.
        if (preview >= 0) {
            if (static_cast<int>(i) == preview) {
                select += ",d.player AS target_player,d.event_index AS target_event";
            } else {
                select += ",f.target_player AS target_player,f.target_event AS target_event";
                keys += ",f.target_player,f.target_event";
            }
        }
        // SQLite does not reorder a `CROSS JOIN`, so the frontier stays the outer loop and the
        // step's candidates the inner one.
        return select + " FROM line_front_" + std::to_string(i) + " f CROSS JOIN line_step_" + std::to_string(i) +
               " d ON " + on + " GROUP BY " + keys + ")";
    }

    std::string anchor_mask() const {
        // Takes the worst of the anchor clauses, the ledger header state on a retained line, and
        // the sequence's own anchor mask. The caller combines the result with the frontier's mask.
        std::string out = mask(frame_components("anchor", "a", "f"));
        if (retained(line)) {
            out = "MAX(" + out + ",CASE a._wager_header_state WHEN 'known' THEN 0 WHEN 'calculating' THEN 1 ELSE 2 END)";
        }
        if (sequence != nullptr && sequence->anchor_mask != "0") out = "MAX(" + out + "," + sequence->anchor_mask + ")";
        return out;
    }

    // Under `outer_anchor` the caller's own row `a` of line_anchor, already
    // known, is the anchor: joining the stage again would copy it once more.
    std::string suffix(bool outer_anchor = false) const {
        const std::string last = " FROM line_front_" + std::to_string(line["steps"].size()) + " f";
        // Returns only the `FROM` and `WHERE` part; callers put the select list in front and may
        // append further `AND` terms. `suffix_terms` is added without a separator, so when not
        // empty it has to bring its own leading " AND ".
        return (outer_anchor ? last + " WHERE "
                             : last + " CROSS JOIN line_anchor a WHERE a.proof_state='known' AND a.event_index IS NOT "
                                      "NULL AND ") +
               prior_lines::gap(line["anchor_gap"].get<std::string>(), "a", "f.last_index") + " AND " +
               possible(frame_components("anchor", "a", "f")) +
               (sequence != nullptr ? " AND " + sequence->anchor_guard + sequence->suffix_terms : std::string());
    }

    // Every step has a candidate its actor could have taken. Without one no
    // path exists, and the frontiers (with the accounts and roles under
    // them) need not be built.
    std::string candidates_exist() const {
        std::string out;
        const json& steps = line["steps"];
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A named actor is tested only as someone other than the subject, because no account
            // is bound yet. That makes this a necessary condition: passing it does not mean a
            // chain exists.
            const std::string who = steps[i]["actor"] == "self" ? "=" : "<>";
            out += (i ? " AND " : "") + ("EXISTS(SELECT 1 FROM line_step_" + std::to_string(i) + " d WHERE d.player" +
                                         who + subject() + ")");
        }
        return out.empty() ? "1" : out;
    }

    // Decided before any frontier is built: a guard that removes every
    // chain of the anchor.
    std::string excluded() const { return sequence != nullptr ? sequence->excluded : std::string("0"); }

    // Without a classifier any draw-family hand is in scope. With one, the hand's family, variant
    // and ruleset go to the classifier's own scope test.
    std::string scope(const json& pin) const {
        if (pin.is_null()) return "(" + h + ".family='draw')";
        return "(" + holding_composition::scope_sql(pin, h + ".family", h + ".variant", h + ".ruleset_id") + ")";
    }

    // The base line the candidate builder reads: named actors become
    // opponent_1, named facing actors opponent_2, no bindings.
    json base() const {
        // Works on a copy, since the compiler still needs the original's bindings, clauses and
        // actors for the later stages.
        json out = line;
        out.erase("actor_basis");
        out.erase("opponent_groups");
        out.erase("bound_context");
        out["bindings"] = json::array();
        if (retained(line)) {
            out["schema_version"] = 4;
            out["wager_basis"] = prior_opponent_groups::RETAINED;
        } else {
            out["schema_version"] = 3;
        }
        // Distinct opponents share one name from here on, so the candidate stages cannot tell them
        // apart. `step_front` puts the difference back by comparing the actor and the facing actor
        // with the bound columns.
        for (json& step : out["steps"]) {
            if (step["actor"] != "self") step["actor"] = "opponent_1";
            if (step["mode"] == "betting" && step["facing_actor"] != "any" && step["facing_actor"] != "self") {
                step["facing_actor"] = "opponent_2";
            }
        }
        return out;
    }

    std::vector<std::string> parts(std::vector<core::SqlValue>& args, bool witness, int preview, const json& pin) const {
        std::vector<std::string> ctes;
        // `header_state` reads `line_wager_header`, so a line that needs money without being on
        // the retained basis gets that stage put in front of the others.
        if (!retained(line) && money()) ctes.push_back(prior_line_parts::wager_header_stage(e, h));
        // Only this call receives `args`. The stages built in this file write their values into
        // the text as literals, so they do not add to the caller's bound parameters.
        for (std::string& cte : prior_line_parts::candidate_stages(base(), args, e, h, preview, pin)) {
            ctes.push_back(sequence != nullptr ? guarded_step(std::move(cte)) : std::move(cte));
        }
        // The anchor's own row is read from the events table, not from
        // line_anchor: every reader of the accounts also reads line_anchor, and
        // each reference to a stage inside this per-anchor expression copies
        // it again.
        const std::string anchor_row = "x.hand_row_id=" + e + ".hand_row_id AND x.event_index=" + e +
                                       ".event_index AND x.player=" + e + ".player";
        const std::string participant = "p.hand_row_id=" + e + ".hand_row_id AND p.player=";
        // Collects the accounts seen in the earlier stream, the anchor's actor and its live
        // players. `COUNT(DISTINCT ...)` ignores nulls: BTN, BTN and null give BTN, while BTN and
        // CO, or nulls alone, give UNKNOWN. Duplicate rows from `UNION ALL` vanish in the
        // grouping.
        ctes.push_back(
            "line_accounts AS (SELECT player,CASE WHEN COUNT(DISTINCT position)=1 THEN MIN(position) ELSE 'UNKNOWN' "
            "END AS position FROM (SELECT player,position FROM line_stream UNION ALL SELECT x.player,x.position FROM "
            "line_prefix_events x WHERE " +
            anchor_row +
            " UNION ALL SELECT p.player,p.position FROM line_prefix_events x CROSS JOIN participant_facts p WHERE " +
            anchor_row + " AND " + participant +
            "x.player UNION ALL SELECT p.player,p.position FROM line_prefix_events x CROSS JOIN "
            "json_each(x.live_players) live CROSS JOIN participant_facts p WHERE " +
            anchor_row + " AND " + participant + "live.value) GROUP BY player)");
        const json& bindings = line["bindings"];
        for (std::size_t i = 0; i < bindings.size(); ++i) ctes.push_back(role_stage(bindings[i], i, witness));
        ctes.push_back(first_front(witness, preview));
        for (std::size_t i = 0; i < line["steps"].size(); ++i) ctes.push_back(step_front(i, witness, preview));
        if (sequence != nullptr) ctes.insert(ctes.end(), sequence->stages.begin(), sequence->stages.end());
        return ctes;
    }

    // A step stage wrapped with its occurrence: the filter, and the larger
    // of its own mask and the occurrence's as `sequence_mask`. Other stages
    // pass unchanged.
    std::string guarded_step(std::string cte) const {
        // Expects a stage text of the form `line_step_<n> AS (...)`. The prefix is ten characters
        // long, so the number runs from offset 10 to the first space, and the first parenthesis
        // opens the stage body.
        if (cte.rfind("line_step_", 0) != 0) return cte;
        const std::size_t name_end = cte.find(' ');
        const std::size_t index = std::stoul(cte.substr(10, name_end - 10));
        const std::size_t open = cte.find('(');
        const std::string& occurrence_mask = sequence->step_masks[index];
        const bool reads_anchor = occurrence_mask != "0";
        // The original body becomes the subquery `d`, and the stage keeps its name so that
        // `step_front` needs no change beyond reading `sequence_mask`. The anchor is joined only
        // when the occurrence mask is not "0", which saves a reference to that stage.
        return cte.substr(0, open) + "(SELECT d.*,MAX(d.line_mask," + occurrence_mask + ") AS sequence_mask FROM " +
               cte.substr(open) + " d" + (reads_anchor ? " CROSS JOIN line_anchor a" : "") + " WHERE " +
               sequence->step_filters[index] + ")";
    }


    // Steps count from 0 and `substr` from 1, so step 1 starts at character 6: in '0007,0012,'
    // that reads '0012' and casts to 12. The row alias `c` is the chosen chain in `compiled`.
    static std::string path_index(std::size_t step) {
        return "CAST(substr(c.path," + std::to_string(5 * step + 1) + ",4) AS INTEGER)";
    }

    std::string wager_refs() const {
        if (!retained(line)) return "json_array()";
        std::vector<std::string> rows;
        bool anchor = false;
        for (const json& binding : line["bindings"]) anchor = anchor || on_aggressor(binding);
        if (anchor) {
            rows.push_back("SELECT a.player AS player,a.event_index AS event_index,a._price_sha256 AS sha FROM "
                           "line_anchor a");
        }
        const json& steps = line["steps"];
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!causal_facing(steps[i])) continue;
            rows.push_back("SELECT s.player,s.event_index,s._price_sha256 FROM line_priced_stream s WHERE s.event_index=" +
                           path_index(i));
        }
        if (rows.empty()) return "json_array()";
        std::string all;
        for (const auto& row : rows) all += (all.empty() ? "" : " UNION ") + row;
        return "(SELECT json_group_array(json_object('player',player,'event_index',event_index,'proof_sha256',sha)) "
               "FROM (SELECT DISTINCT player,event_index,sha FROM (" +
               all + ") ORDER BY event_index))";
    }

    // Builds the evidence for the one chain in `line_chosen`, read as `c`. It relies on stages
    // compiled with `witness` set: without it, frontiers have no `path` column and role origins
    // are null.
    std::string witness_object(const json& pin) const {
        std::string bindings;
        const json& declared = line["bindings"];
        for (std::size_t i = 0; i < declared.size(); ++i) {
            const json& binding = declared[i];
            const std::string b = "c.b" + std::to_string(i + 1);
            const std::string aggressor =
                on_aggressor(binding) ? "(SELECT " + aggressor_origin() + " FROM line_anchor a)" : std::string("NULL");
            bindings += (i ? "," : "") + ("json_object('role'," + literal(binding["role"]) + ",'room'," + h +
                                          ".room,'player'," + b + ",'selector',json_object('basis'," +
                                          literal(binding["basis"]) + ",'anchor_relation'," +
                                          literal(binding["anchor_relation"]) + ",'event_index',(SELECT origin FROM "
                                          "line_role_" + std::to_string(i) + " WHERE player=" + b +
                                          "),'position',(SELECT position FROM line_accounts WHERE player=" + b +
                                          "),'anchor_aggressor_event_index'," + aggressor + "))");
        }
        std::string steps;
        const json& declared_steps = line["steps"];
        for (std::size_t i = 0; i < declared_steps.size(); ++i) {
            const json& step = declared_steps[i];
            // Steps without a holding condition report null. The others give the bucket found for
            // that player at that event, with the hash of the selector that was asked for.
            std::string holding = "NULL";
            if (!step["holding"].is_null()) {
                holding = "json_object('bucket',(SELECT k.holding_bucket FROM line_holdings k WHERE k.player=w.player "
                          "AND k.event_index=w.event_index),'selector_hash'," +
                          sql_literal(prior_holding::selector_hash(step["holding"])) + ")";
            }
            const std::string occurrence = step["mode"] == "betting" ? literal(step["occurrence"]) : "NULL";
            // The event is looked up again through the path. The outer `json()` makes the
            // subquery's text an embedded object and not a quoted string. Draw rows report
            // `draw_round` as their round, other rows the betting clock.
            steps += (i ? "," : "") + ("json((SELECT json_object('step_index'," + std::to_string(i) +
                                       ",'event_index',w.event_index,'player',w.player,'kind',w.kind,'round',CASE "
                                       "WHEN w.kind='draw' THEN w.draw_round ELSE " +
                                       clock("w") +
                                       " END,'draw_round',CASE WHEN w.kind='draw' THEN w.draw_round END,'draw_count',w.draw_count,'source_order',"
                                       "w.source_order,'amount',w.amount,'holding'," +
                                       holding + ",'occurrence'," + occurrence +
                                       ",'previous_actor_betting_event_index',w.prev_actor_betting,"
                                       "'previous_actor_betting_round',(SELECT " +
                                       clock("pb") +
                                       " FROM line_stream pb WHERE pb.event_index=w.prev_actor_betting),"
                                       "'live_players',json(w.live_players),'knowledge_basis','before_selected_event') "
                                       "FROM line_stream w WHERE w.event_index=" +
                                       path_index(i) + "))");
        }
        std::string matches;
        const auto slots_of = slots;
        for (const json& inclusion : line["opponent_groups"]) {
            const json& group = inclusion["group"];
            matches += (matches.empty() ? "" : ",") +
                       ("json_object('role'," + literal(inclusion["role"]) + ",'alias_id'," + literal(group["alias_id"]) +
                        ",'alias_revision'," + literal(group["alias_revision"]) + ",'membership_hash'," +
                        literal(group["membership_hash"]) + ",'room'," + h + ".room,'player',c." +
                        slots_of.at(inclusion["role"].get<std::string>()) + ")");
        }
        // Under sequencing `line` is only the base line, so the version and the hash come from the
        // sequencing record. The evidence then identifies the question that was asked, guards
        // included.
        const int64_t version = sequence != nullptr ? sequence->schema_version : VERSION;
        const json& question = sequence != nullptr ? sequence->question : line;
        std::string object = "json_object('schema_version'," + std::to_string(version) +
                             ",'representative',json('true'),'line_hash'," +
                             sql_literal(hud_manifest::canonical_hash(question)) + ",'anchor_event_index'," + e +
                             ".event_index,'actor_basis'," + literal(line["actor_basis"]) + ",'source_digest'," + h +
                             ".digest,'knowledge_basis','before_selected_event','bound_context',json(" +
                             sql_literal(line["bound_context"].dump()) + "),'bindings',json_array(" + bindings +
                             "),'steps',json_array(" + steps + "),'opponent_group_matches',json_array(" + matches + ")";
        // One stack reference is written for each all-in or actionable clause, since those are the
        // clauses decided by the ledger.
        if (money()) {
            std::string refs;
            for (const json& clause : line["bound_context"]) {
                if (clause["presence"] != "all_in" && clause["presence"] != "actionable") continue;
                const std::string extra = "'role'," + literal(clause["role"]) + ",'at'," +
                                          (clause["at"].is_string() ? literal(clause["at"]) : clause["at"].dump()) + ",";
                std::string frame_player, frame_index;
                // A string `at` means the anchor frame; a number is a step whose event index is
                // recovered from the chosen path. Each reference thus uses the same frame as the
                // test in `components`.
                if (clause["at"].is_string()) {
                    frame_player = "(SELECT player FROM line_anchor)";
                    frame_index = e + ".event_index";
                } else {
                    frame_index = path_index(clause["at"].get<std::size_t>());
                    frame_player = "(SELECT s.player FROM line_stream s WHERE s.event_index=" + frame_index + ")";
                }
                refs += (refs.empty() ? "" : ",") +
                        stack_ref_sql("c." + slot(clause["role"]), frame_player, frame_index, e + ".hand_row_id", extra);
            }
            object += ",'causal_wager_generation',(SELECT value FROM meta WHERE key='causal_wager_generation'),"
                      "'wager_proof_refs',json(" +
                      wager_refs() +
                      "),'stack_basis','initial_stack_plus_certified_earlier_money_transitions','stack_proof_refs',"
                      "json_array(" +
                      refs + ")";
        }
        (void)pin;
        // Added inside the still open `json_object(`, so the text has to start with a comma and
        // consist of complete key and value pairs.
        if (sequence != nullptr) object += sequence->witness_members;
        return object + ")";
    }
};

// The aliases are pasted into the statement as bare identifiers, not quoted or bound, so only
// these exact names are accepted. Each event alias may be combined with each hand alias.
bool closed_aliases(std::string_view event, std::string_view hand) {
    return (event == "ctx" || event == "sample_event") &&
           (hand == "context_hand" || hand == "h" || hand == "sample_hand");
}

// Opens a parenthesis that it does not close. Callers append further stages or the final select
// and end the text with the matching ")".
std::string with_clause(const std::vector<std::string>& ctes) {
    std::string sql = "(WITH ";
    for (std::size_t i = 0; i < ctes.size(); ++i) sql += (i ? "," : "") + ctes[i];
    return sql;
}

// Separates the two reasons for a missing anchor row: a hand still queued reads as calculating,
// any other as unavailable.
std::string pending_hand(const std::string& e) {
    return "EXISTS(SELECT 1 FROM stat_research_pending rp WHERE rp.hand_row_id=" + e + ".hand_row_id)";
}

// Without `witness` the expression gives a state: 0 no match, 1 match, 2 calculating, 3
// unavailable. With `witness` it gives a JSON object, or null where there is no fully known chain.
std::string compiled(const Compiler& c, std::vector<core::SqlValue>& args, bool witness) {
    const json& line = c.line;
    const json& pin = line["holding_classifier"];
    std::string sql = with_clause(c.parts(args, witness, -1, pin));
    const std::string scope = c.scope(pin);
    if (!witness) {
        // The order of the tests matters: scope, then the anchor's own proof, then the cheap
        // exclusions, and the frontiers last. Adding 1 maps masks 0, 1 and 2 to states 1, 2 and 3.
        // Example: chains with masks 2 and 1 give MIN 1, so state 2. No chain makes `MIN` null and
        // the state 0.
        sql += " SELECT CASE WHEN NOT COALESCE(" + scope +
               ",0) THEN 0 ELSE COALESCE((SELECT CASE WHEN a.proof_state='unavailable' OR a.event_index IS NULL THEN "
               "3 WHEN a.proof_state='calculating' THEN 2 WHEN " + c.excluded() + " OR NOT (" + c.candidates_exist() +
               ") THEN 0 ELSE COALESCE((SELECT MIN(MAX(f.mask," + c.anchor_mask() + "))+1" + c.suffix(true) +
               "),0) END FROM line_anchor a),CASE WHEN " + pending_hand(c.e) +
               " THEN 2 ELSE 3 END) END)";
        return sql;
    }
    // Sorting by path and then by the bound accounts makes the choice repeatable when several
    // chains are fully known, including chains that share a path but bind different accounts.
    std::string order = "f.path";
    for (std::size_t i = 1; i <= line["bindings"].size(); ++i) order += ",f.b" + std::to_string(i);
    sql += ",line_chosen AS (SELECT f.*" + c.suffix() + " AND f.mask=0 AND " + c.anchor_mask() + "=0 ORDER BY " +
           order + " LIMIT 1)";
    sql += " SELECT CASE WHEN " + scope + " THEN (SELECT " + c.witness_object(pin) + " FROM line_chosen c) END)";
    return sql;
}

// Like `compiled` without a witness, but it keeps the target columns and returns an array of that
// step's possible events instead of one state.
std::string previewed(const Compiler& c, std::vector<core::SqlValue>& args, int preview, const json& pin) {
    std::string sql = with_clause(c.parts(args, false, preview, pin));
    // Many chains can pass through one target event. Grouping leaves a row per target with its
    // best mask, so a single fully known chain is enough to clear the doubt.
    sql += ",line_targets AS (SELECT f.target_player AS target_player,f.target_event AS target_event,MIN(MAX(f.mask," +
           c.anchor_mask() + ")) AS relation_mask" + c.suffix() + " GROUP BY f.target_player,f.target_event)";
    // A one-element array with null fields reports that the answer is missing. An empty array
    // means something else: the hand is out of scope, or no event qualified.
    const auto sentinel = [](const char* state) {
        return std::string("json_array(json_object('player',NULL,'event_index',NULL,'holding_bucket',NULL,"
                           "'holding_state','") +
               state + "','proof_state','" + state + "'))";
    };
    // Doubt about the chain overrides the holding's own state. At mask 0 the holding's column is
    // shown, which is null if the left join found no holding row.
    const auto relation = [](const char* column) {
        return "CASE t.relation_mask WHEN 2 THEN 'unavailable' WHEN 1 THEN 'calculating' ELSE k." + std::string(column) +
               " END";
    };
    const std::string targets =
        "(SELECT json_group_array(json(item)) FROM (SELECT json_object('player',s.player,'event_index',s.event_index,"
        "'kind',s.kind,'round',CASE WHEN s.kind='draw' THEN s.draw_round ELSE " +
        clock("s") +
        " END,'draw_count',s.draw_count,'amount',s.amount,'source_order',s.source_order,'holding_bucket',"
        "k.holding_bucket,'holding_state'," +
        relation("holding_state") + ",'proof_state'," + relation("proof_state") +
        ") AS item FROM line_targets t JOIN line_stream s ON s.event_index=t.target_event LEFT JOIN line_holdings k "
        "ON k.player=t.target_player AND k.event_index=t.target_event ORDER BY t.target_event,t.target_player))";
    // Uses the same order of tests as the state expression, with an empty array for a hand out of
    // scope and a sentinel for each unresolved anchor.
    sql += " SELECT CASE WHEN NOT COALESCE(" + c.scope(pin) +
           ",0) THEN json_array() ELSE COALESCE((SELECT CASE WHEN la.proof_state='unavailable' OR la.event_index IS "
           "NULL THEN " +
           sentinel("unavailable") + " WHEN la.proof_state='calculating' THEN " + sentinel("calculating") + " ELSE " +
           targets + " END FROM line_anchor la),CASE WHEN " + pending_hand(c.e) + " THEN " + sentinel("calculating") +
           " ELSE " + sentinel("unavailable") + " END) END)";
    return sql;
}

}  // namespace

std::string compile_line(const json& value, std::vector<core::SqlValue>& args, std::string_view event,
                         std::string_view hand, bool witness) {
    // From here on the normalised copy is used, which is why the methods above can read keys such
    // as `bindings` and `bound_context` without checking for them.
    const json line = normalize_line(value);
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    return compiled(Compiler{line, slot_map(line), std::string(event), std::string(hand)}, args, witness);
}

std::string preview_json_sql(const json& value, std::vector<core::SqlValue>& args, const json& step_index,
                             const json& classifier, std::string_view event, std::string_view hand) {
    const json line = normalize_line(value);
    // Booleans and reals such as 1.0 are refused, and the range is checked as 64-bit before the
    // later narrowing to int. For a line of three steps, 0 to 2 are accepted.
    if (!step_index.is_number_integer() || step_index.get<int64_t>() < 0 ||
        step_index.get<int64_t>() >= static_cast<int64_t>(line["steps"].size())) {
        throw core::AnalyticsError("Choose an exact earlier step for the holding preview");
    }
    const json pin = core::as_analytics([&] { return holding_composition::normalize_pin(classifier); });
    // A line with no classifier accepts any valid pin for the preview. A line that has one must be
    // previewed with an equal one.
    if (!line["holding_classifier"].is_null() && line["holding_classifier"] != pin) {
        throw core::AnalyticsError("Earlier holding preview must preserve the admitted classifier");
    }
    // The refusal's message is replaced so that it speaks of the preview; the error type stays the
    // same.
    try {
        prior_holding::assert_fits_pin(line["steps"], pin);
    } catch (const core::AnalyticsError&) {
        throw core::AnalyticsError("Earlier holding preview exceeds the pinned game rounds or card count");
    }
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    const Compiler c{line, slot_map(line), std::string(event), std::string(hand)};
    return previewed(c, args, static_cast<int>(step_index.get<int64_t>()), pin);
}

// Unlike `compile_line`, this does not normalise: `base` must already be a clean bound-opponent
// line, and the guard lists in `sequencing` must match its steps and gaps, since they are read by
// index without a check.
std::string compile_sequenced(const json& base, const Sequencing& sequencing, std::vector<core::SqlValue>& args,
                              std::string_view event, std::string_view hand, bool witness) {
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    const Compiler c{base, slot_map(base), std::string(event), std::string(hand), &sequencing};
    return compiled(c, args, witness);
}

// Neither the step index nor the pin is checked here. The index must be from 0 to below the number
// of steps: a negative one switches the target columns off in `parts`, while `previewed` still
// selects them.
std::string preview_sequenced(const json& base, const Sequencing& sequencing, std::vector<core::SqlValue>& args,
                              int step_index, const json& pin, std::string_view event, std::string_view hand) {
    if (!closed_aliases(event, hand)) throw core::ValueError("Use exact internal prior-line aliases");
    const Compiler c{base, slot_map(base), std::string(event), std::string(hand), &sequencing};
    return previewed(c, args, step_index, pin);
}

// Example: it's becomes 'it''s'. Doubling the quote is SQL's own escape, so a quote in the text
// does not end the literal.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string stack_ref_sql(const std::string& player, const std::string& frame_player,
                          const std::string& frame_event_index, const std::string& hand_row_id,
                          const std::string& extra) {
    // `extra` goes in front of the first key, so when not empty it has to end with a comma, as the
    // one built in `witness_object` does.
    const std::string& at = frame_event_index;
    // Covers the transitions of all players in the hand before the frame, not just this player's,
    // because the prefix hash and end index describe the whole ledger up to that point.
    const std::string before =
        "FROM causal_wager_transitions t WHERE t.hand_row_id=" + hand_row_id + " AND t.event_index<" + at;
    const auto header = [&](const char* column) {
        return "(SELECT " + std::string(column) + " FROM causal_wager_hands WHERE hand_row_id=" + hand_row_id + ")";
    };
    // With no transition before the frame, `transition_end` is -1 and the prefix hash falls back
    // to the `previous_sha256` of the hand's first transition, the value that the ledger starts
    // from. The stack uses the same `stack_of` formula as the clause test, so evidence and
    // decision agree.
    return "json_object(" + extra + "'frame_player'," + frame_player + ",'frame_event_index'," + at + ",'player'," +
           player + ",'starting_stack',(SELECT json_extract(p.data,'$.starting_stack') FROM participant_facts p WHERE "
           "p.hand_row_id=" + hand_row_id + " AND p.player=" + player + "),'stack'," +
           stack_of(player, at, hand_row_id) + ",'transition_end',COALESCE((SELECT MAX(t.event_index) " + before +
           "),-1),'prefix_sha256',COALESCE((SELECT t.transition_sha256 " + before +
           " ORDER BY t.event_index DESC LIMIT 1),(SELECT t.previous_sha256 FROM causal_wager_transitions t WHERE "
           "t.hand_row_id=" + hand_row_id + " ORDER BY t.event_index LIMIT 1)),'fact_binding_sha256'," +
           header("fact_binding_sha256") + ",'roster_sha256'," + header("roster_sha256") + ",'proof_rows_sha256'," +
           header("proof_rows_sha256") + ")";
}

}  // namespace qm::prior_bound_opponents
