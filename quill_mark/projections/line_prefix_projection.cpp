/*
 * Turns one hand's decisions into rows that add links to earlier decisions, the aggressor being
 * faced, the live opponents and labels copied from the research rows. project touches no database:
 * it checks every decision against the source events, the validation frames and the research rows,
 * and gives either a full set of rows or a refusal with a reason and no rows. write_rows then
 * replaces the hand's stored header and events, first checking that the facts still match the
 * database when the value does not say they were written. The schema functions describe, check and
 * install the tables and their read indexes.
 */
#include "quill_mark/projections/line_prefix_projection.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/line_stream_verdicts.hpp"

namespace qm::line_prefix_projection {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using facts::DecisionFact;
using sidecar::int_member;
using sidecar::text_member;
using sidecar::true_member;

const char* const UNSUPPORTED = "Unsupported or partial prior-line projection; preserve the database";

// The facts a stream certifies, without the hand's row id.
bool same_fact(const DecisionFact& a, const DecisionFact& b) {
    // Every compared field must agree, optional ones included: two missing values are equal, and a
    // missing one never equals a present one. A field added to the facts needs adding here and in
    // stored_facts.
    return a.event_index == b.event_index && a.player == b.player && a.phase == b.phase &&
           a.betting_round == b.betting_round && a.draw_round == b.draw_round && a.source_order == b.source_order &&
           a.kind == b.kind && a.amount == b.amount && a.pot_before == b.pot_before &&
           a.stack_before == b.stack_before && a.facing_bet == b.facing_bet &&
           a.prior_aggressor == b.prior_aggressor && a.draw_count == b.draw_count && a.pat == b.pat &&
           a.position == b.position;
}

// Sets no state and no rows, so decisions already projected before a fault was found are dropped.
// The facts are kept for the caller.
Value refused(std::string reason, std::vector<DecisionFact> facts) {
    Value value;
    value.reason = std::move(reason);
    value.facts = std::move(facts);
    return value;
}

}  // namespace

std::vector<sidecar::Object> expected_objects() {
    // Events hang off line_prefix_hands with a delete cascade. write_rows depends on it: deleting
    // the header is its only step for clearing a hand's old events.
    std::vector<sidecar::Object> out = {
        {"table", "line_prefix_hands",
         "CREATE TABLE line_prefix_hands(hand_row_id INTEGER PRIMARY KEY REFERENCES stat_research_hands(hand_row_id) "
         "ON DELETE CASCADE,source_digest TEXT NOT NULL,format_version INTEGER NOT NULL,research_format INTEGER NOT "
         "NULL,state TEXT NOT NULL CHECK(state IN ('known','unavailable')),reason TEXT,decision_count INTEGER NOT "
         "NULL CHECK(decision_count>=0))"},
        {"table", "line_prefix_events",
         "CREATE TABLE line_prefix_events(hand_row_id INTEGER NOT NULL REFERENCES line_prefix_hands(hand_row_id) ON "
         "DELETE CASCADE,player TEXT NOT NULL,event_index INTEGER NOT NULL,kind TEXT NOT NULL,phase INTEGER,"
         "betting_round INTEGER,draw_round INTEGER,source_order INTEGER,amount INTEGER NOT NULL,pot_before INTEGER "
         "NOT NULL,stack_before INTEGER NOT NULL,facing_bet INTEGER NOT NULL,draw_count INTEGER,position TEXT NOT "
         "NULL,prev_actor_decision INTEGER,prev_actor_betting INTEGER,prev_table_decision INTEGER,aggressor TEXT,"
         "aggressor_event_index INTEGER,live_players TEXT NOT NULL,holding_state TEXT NOT NULL,holding TEXT NOT "
         "NULL,rank_pattern TEXT NOT NULL,draw_pattern TEXT NOT NULL,opponent_draw TEXT NOT NULL,action_size TEXT "
         "NOT NULL,facing_size TEXT NOT NULL,board_pattern TEXT NOT NULL,aggressor_position TEXT NOT NULL,"
         "opponent_count TEXT NOT NULL,PRIMARY KEY(hand_row_id,event_index))"},
        {"index", "line_prefix_actor",
         "CREATE INDEX line_prefix_actor ON line_prefix_events(hand_row_id,player,event_index)"},
    };
    for (auto& trigger :
         sidecar::sealed_triggers("line_prefix", "line_prefix_hands", "line_prefix_events",
                                  {{"parent", "stat_research_hands"}})) {
        out.push_back(std::move(trigger));
    }
    return out;
}

bool schema_ready(core::Connection& db) {
    return sidecar::exact_layout(db, "line_prefix_", FORMAT_KEY, "1", expected_objects(), UNSUPPORTED);
}

std::string event_index_fault(std::string_view events) {
    // An alias such as "e" gives "e.event_index", while an empty one gives the bare column name,
    // the form install_schema uses in its index conditions.
    const std::string index = std::string(events) + (events.empty() ? "" : ".") + "event_index";
    // The upper bound follows from the limit of 4096 events in project, whose last index is 4095.
    // The type test comes first because SQLite can keep other types in an INTEGER column.
    return "(typeof(" + index + ")<>'integer' OR " + index + "<0 OR " + index + ">4095)";
}

std::string choice_fault(std::string_view events) {
    const std::string e = std::string(events) + (events.empty() ? "" : ".");
    std::string kinds;
    // Joins the kinds into a quoted SQL list, with a comma before each one but the first.
    for (const auto kind : CHOICE_KINDS) kinds += (kinds.empty() ? "'" : ",'") + std::string(kind) + "'";
    // The phase is used when present and the betting round otherwise, so a row needs only one of
    // them.
    const std::string round = "coalesce(" + e + "phase," + e + "betting_round)";
    // Each range test is paired with a typeof test. For a null column typeof gives 'null', so the
    // inner condition is false and its NOT is true; a plain BETWEEN would give null and the
    // damaged row would slip past the filter.
    return "(" + e + "kind NOT IN (" + kinds + ") OR NOT (typeof(" + round + ")='integer' AND " + round +
           " BETWEEN 0 AND 3) OR (" + e + "kind='draw' AND NOT (typeof(" + e + "draw_round)='integer' AND " + e +
           "draw_round BETWEEN 1 AND 3 AND typeof(" + e + "draw_count)='integer' AND " + e +
           "draw_count BETWEEN 0 AND 5)))";
}

void install_schema(core::Connection& db) {
    // Objects, format key and indexes go in as one unit, so a failure halfway can be rolled back.
    if (!db.in_transaction()) throw core::ValueError("Prior-line installation requires a transaction");
    // An already matching layout is left alone, which makes repeated calls harmless to stored
    // rows. The index statements below run either way, so a database that has the tables but lacks
    // an index gains it.
    if (!schema_ready(db)) sidecar::create_objects(db, expected_objects(), {{FORMAT_KEY, "1"}});
    // A read index outside the checked names: SQLite keeps it in every
    // writing transaction and the rebuild's rewrite, and it stays empty
    // unless a stored row is damaged.
    db.exec("CREATE INDEX IF NOT EXISTS prior_line_event_faults ON line_prefix_events(hand_row_id,event_index) WHERE " +
            event_index_fault(""));
    // The line explorer's read indexes, kept the same way: every field its
    // proof compares and its walk reads, in event order, so neither reads
    // the wide rows with their texts; and the rows that are no readable
    // choice (empty unless a row is damaged).
    db.exec("CREATE INDEX IF NOT EXISTS line_stream_proof ON line_prefix_events(hand_row_id,event_index,player,kind,"
            "phase,betting_round,draw_round,source_order,amount,pot_before,stack_before,facing_bet,draw_count,position)");
    // IF NOT EXISTS goes by name alone. After a change to choice_fault, an existing index would
    // keep its old condition until it is dropped.
    db.exec("CREATE INDEX IF NOT EXISTS line_stream_faults ON line_prefix_events(hand_row_id) WHERE " + choice_fault(""));
}

Value project(const json& hand, const std::vector<DecisionFact>& decisions, std::string_view research_state,
              const std::vector<sidecar::ResearchRow>& research_rows, const json* validation, const Check& check) {
    std::vector<DecisionFact> facts = decisions;
    // The previous-decision links and the forward-only aggression cursor below both need the facts
    // in event order. Facts with equal indexes keep their given order.
    std::stable_sort(facts.begin(), facts.end(),
                     [](const DecisionFact& a, const DecisionFact& b) { return a.event_index < b.event_index; });
    // The row id is cleared because the projection does not depend on where the hand is stored;
    // write_rows binds the id it is given.
    for (auto& fact : facts) fact.hand_row_id = 0;
    // A hand without "events" or "players" makes at() throw, rather than ending in a refusal.
    const json& events = hand.at("events");
    const json& players = hand.at("players");
    // The size limits belong with this gate: 4096 events keeps the highest index at 4095, the
    // bound that event_index_fault tests.
    if (validation == nullptr || !true_member(*validation, "valid") || !true_member(*validation, "complete") ||
        research_state != "known" || events.size() > 4096 || players.size() > 64) {
        return refused("Complete bounded validated source and causal reconstruction required", std::move(facts));
    }
    const json* frames = validation->contains("frames") ? &(*validation)["frames"] : nullptr;
    if (frames == nullptr || !frames->is_array() || frames->empty()) {
        return refused("Validated source frames unavailable", std::move(facts));
    }
    std::map<std::pair<std::string, int64_t>, const sidecar::ResearchRow*> research;
    // The map points into research_rows, so those must stay in place during the call. If a player
    // and event occur twice, the later row wins.
    for (const auto& row : research_rows) research[{row.player, row.event_index}] = &row;
    // Schema version 2 counts rounds in "betting_round" and other versions in "phase". The same
    // choice decides which field of a decision is compared with the source.
    const bool hybrid = int_member(hand, "schema_version") == 2;
    const char* clock = hybrid ? "betting_round" : "phase";
    const std::vector<int64_t> rounds = sidecar::event_rounds(events, clock);
    std::map<std::string, std::string> positions;
    for (const auto& fact : facts) positions[fact.player] = fact.position;
    std::map<int64_t, const json*> frame_at;
    for (const json& frame : *frames) {
        // Frames without an integer index are skipped, and the first frame for an index is kept.
        if (const auto index = int_member(frame, "index")) frame_at.emplace(*index, &frame);
    }
    // A frame that lacks the chosen clock falls back to its phase.
    const auto frame_round = [&](const json& frame) {
        const auto round = int_member(frame, clock);
        return round ? round : int_member(frame, "phase");
    };
    // Finds a player by name in a frame and returns a pointer into it, or null when the list or
    // the player is absent. Callers must test for null.
    const auto snapshot = [](const json& frame, const std::string& name) -> const json* {
        if (!frame.contains("players") || !frame["players"].is_array()) return nullptr;
        for (const json& player : frame["players"]) {
            if (text_member(player, "name") == name) return &player;
        }
        return nullptr;
    };

    struct Aggression {
        int64_t event_index;
        std::string actor;
        int64_t round;
        // The actor's total contribution on the street once the bet or raise is in, not the chips
        // added by it.
        int64_t level;
    };
    std::vector<Aggression> aggressions;
    // Moves only forward and is shared by all decisions, so each source event is examined once
    // however many decisions follow it.
    size_t aggression_cursor = 0;
    std::map<std::string, int64_t> actor_previous, actor_previous_betting;
    std::optional<int64_t> table_previous;

    Value value;
    for (const DecisionFact& d : facts) {
        if (check) check();
        const int64_t i = d.event_index;
        const auto decision_round = hybrid ? d.betting_round : d.phase;
        // Must come before the index is used on events and rounds, since a fact could point
        // outside the source.
        if (i < 0 || i >= static_cast<int64_t>(events.size())) {
            return refused("Decision bag does not match source chronology", std::move(facts));
        }
        const json& event = events[static_cast<size_t>(i)];
        // Actor, kind, round and amount must all match the source event, with a missing amount
        // read as 0. One mismatch refuses the whole hand, because links between rows would
        // otherwise rest on a wrong order.
        if (text_member(event, "actor") != d.player || text_member(event, "kind") != d.kind ||
            decision_round != rounds[static_cast<size_t>(i)] || int_member(event, "amount").value_or(0) != d.amount) {
            return refused("Decision bag does not match source chronology", std::move(facts));
        }
        // Automatic actions are checked against the source like the others but get no row, and
        // they do not become anyone's previous decision.
        if (event.contains("automatic") && event["automatic"].is_boolean() && event["automatic"].get<bool>()) continue;
        const auto found_frame = frame_at.find(i);
        const auto found_row = research.find({d.player, i});
        if (found_frame == frame_at.end() || found_row == research.end()) {
            return refused("A source choice has no exact pre-event context", std::move(facts));
        }
        const json& frame = *found_frame->second;
        const json* actor = snapshot(frame, d.player);
        // A missing stack or pot in the frame is an empty optional, which never equals the fact's
        // number, so it also ends in a refusal.
        if (actor == nullptr || int_member(*actor, "stack") != d.stack_before || int_member(frame, "pot") != d.pot_before) {
            return refused("Decision money does not match source snapshot", std::move(facts));
        }
        // Catches up on source events strictly before this decision. With decisions at 4 and 7,
        // the second pass reads events 4, 5 and 6, so the decision at 4 is seen by the next one
        // but not by itself.
        for (; aggression_cursor < static_cast<size_t>(i); ++aggression_cursor) {
            const json& earlier = events[aggression_cursor];
            const std::string kind = text_member(earlier, "kind");
            if ((kind != "bet" && kind != "raise") || int_member(earlier, "amount").value_or(0) <= 0) continue;
            const auto before = frame_at.find(static_cast<int64_t>(aggression_cursor));
            if (before == frame_at.end()) return refused("Aggression source snapshot unavailable", std::move(facts));
            const std::string name = text_member(earlier, "actor");
            const json* who = snapshot(*before->second, name);
            if (who == nullptr) return refused("Aggression actor unavailable", std::move(facts));
            const int64_t round = rounds[aggression_cursor];
            // The frame shows the table before the event. If it still belongs to another round,
            // its street contribution is from that round and must not be added, so 0 is used.
            const int64_t street = frame_round(*before->second) == round
                                       ? int_member(*who, "street_contributed").value_or(0)
                                       : 0;
            // With 50 already in on the street, an added amount of 150 gives a level of 200.
            // Reading the amount without a test is sound because the filter above passed only
            // amounts over 0.
            aggressions.push_back(
                {static_cast<int64_t>(aggression_cursor), name, round, street + *int_member(earlier, "amount")});
        }
        std::vector<std::string> live;
        // A ready list of opponents is used as it is, even when empty. Only without one are the
        // names read from the context JSON, where malformed text or a wrong shape becomes a
        // refusal instead of an exception.
        if (found_row->second->opponents) {
            live = *found_row->second->opponents;
        } else {
            try {
                const json context = json::parse(found_row->second->context);
                const json& prior = context.at("opponent_prior_draws");
                if (!prior.is_array()) throw std::invalid_argument("shape");
                for (const json& entry : prior) {
                    if (!entry.at("player").is_string()) throw std::invalid_argument("shape");
                    live.push_back(entry["player"].get<std::string>());
                }
            } catch (const std::exception&) {
                return refused("Causal opponent presence unavailable", std::move(facts));
            }
        }
        // A repeated name, or the acting player among the opponents, would make both the opponent
        // count and the aggressor search wrong.
        std::set<std::string> unique(live.begin(), live.end());
        if (unique.size() != live.size() || unique.contains(d.player)) {
            return refused("Causal opponent presence is not exact", std::move(facts));
        }
        // Sorting gives the same stored text for the same set of opponents, whatever order they
        // arrived in.
        std::sort(live.begin(), live.end());
        const auto street_of = [&](const json* player) -> int64_t {
            // As with the aggressions, contributions from a frame of another round count as 0.
            if (player == nullptr || frame_round(frame) != decision_round) return 0;
            return int_member(*player, "street_contributed").value_or(0);
        };
        Row row;
        row.fact = d;
        const bool facing = d.kind != "draw" && d.facing_bet > 0;
        if (facing) {
            // The price is the street total needed to stay in. With 50 in and 150 to face it is
            // 200, the same scale as an aggression's level.
            const int64_t price = street_of(actor) + d.facing_bet;
            // Searches from the newest aggression back. A match must be in this round, come from a
            // live opponent and have set exactly this price.
            for (auto it = aggressions.rbegin(); it != aggressions.rend(); ++it) {
                if (it->round != decision_round || !unique.contains(it->actor) || it->level != price) continue;
                const json* who = snapshot(frame, it->actor);
                // The opponent's contribution in the current frame must still equal the price,
                // which ties the level worked out from events to the snapshot. If no aggression
                // passes, both aggressor fields stay empty.
                if (who == nullptr || street_of(who) != price) continue;
                row.aggressor = it->actor;
                row.aggressor_event_index = it->event_index;
                break;
            }
        }
        const auto& labels = *found_row->second;
        // The links are read before the maps are updated at the end of the loop. Updating first
        // would make each decision point at itself.
        row.prev_actor_decision = actor_previous.contains(d.player) ? std::optional(actor_previous[d.player])
                                                                    : std::nullopt;
        row.prev_actor_betting = actor_previous_betting.contains(d.player)
                                     ? std::optional(actor_previous_betting[d.player])
                                     : std::nullopt;
        row.prev_table_decision = table_previous;
        row.live_players = sidecar::compact_literal(ojson(live));
        row.holding_state = labels.holding_state;
        row.holding = labels.holding;
        row.rank_pattern = labels.rank_pattern;
        row.draw_pattern = labels.draw_pattern;
        row.opponent_draw = labels.opponent_draw;
        row.action_size = labels.action_size;
        row.facing_size = labels.facing_size;
        row.board_pattern = labels.board_pattern;
        // Three cases stay distinct in the text: no bet to face, a bet whose maker could not be
        // matched, and a matched maker whose position may itself be unknown.
        if (!facing) {
            row.aggressor_position = "not facing a bet or raise";
        } else if (!row.aggressor) {
            row.aggressor_position = "no qualifying aggressor";
        } else {
            const auto position = positions.find(*row.aggressor);
            row.aggressor_position = position == positions.end() || position->second == "UNKNOWN"
                                         ? std::string("unknown position")
                                         : position->second;
        }
        row.opponent_count = std::to_string(live.size()) + (live.size() == 1 ? " opponent" : " opponents");
        actor_previous[d.player] = i;
        table_previous = i;
        // Draws count as previous decisions but not as previous betting decisions, which is why
        // two links are kept per player.
        if (d.kind != "draw") actor_previous_betting[d.player] = i;
        value.rows.push_back(std::move(row));
    }
    // Reached only when every decision has passed. A hand with no decisions also ends here, known
    // and with zero rows.
    value.state = "known";
    value.facts = std::move(facts);
    return value;
}

namespace {

std::vector<DecisionFact> stored_facts(sidecar::Statements& sql, int64_t row_id) {
    // Columns are read by number below, so the select list and the reads must change together.
    // Event order matches the sort in project, which write_rows needs to compare the two lists
    // side by side.
    auto select = sql.use(
        "SELECT event_index, player, phase, betting_round, draw_round, source_order, kind, amount, pot_before,"
        " stack_before, facing_bet, prior_aggressor, draw_count, pat, position FROM decision_facts"
        " WHERE hand_row_id = ?1 ORDER BY event_index");
    select->bind(1, row_id);
    std::vector<DecisionFact> out;
    while (select->step()) {
        DecisionFact d;
        d.event_index = select->column_int64(0);
        d.player = select->column_text(1);
        d.phase = select->column_optional_int64(2);
        d.betting_round = select->column_optional_int64(3);
        d.draw_round = select->column_optional_int64(4);
        d.source_order = select->column_optional_int64(5);
        d.kind = select->column_text(6);
        d.amount = select->column_int64(7);
        d.pot_before = select->column_int64(8);
        d.stack_before = select->column_int64(9);
        d.facing_bet = select->column_int64(10);
        d.prior_aggressor = select->column_int64(11);
        d.draw_count = select->column_optional_int64(12);
        d.pat = select->column_optional_int64(13);
        d.position = select->column_text(14);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

void write_rows(core::Connection& db, int64_t row_id, std::string_view digest, const Value& value) {
    // For a single write outside a batch: the statements live only for this call.
    sidecar::Statements sql(db);
    write_rows(sql, row_id, digest, value);
}

void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Value& given) {
    core::Connection& db = sql.db();
    // Without a ready schema nothing is written and no error is raised.
    if (!sidecar::cached_ready(sql, "line_prefix", [&] { return schema_ready(db); })) return;
    const Value* value = &given;
    Value stale;
    // Facts not marked as written are compared with decision_facts, so a known projection is
    // stored only for the facts the database holds. Refused values need no such check.
    if (given.state == "known" && !given.facts_written) {
        const auto current = stored_facts(sql, row_id);
        const bool same = current.size() == given.facts.size() &&
                          std::equal(current.begin(), current.end(), given.facts.begin(), same_fact);
        if (!same) {
            // Replaces the value with a refusal that has no rows, so the hand gets a header with a
            // count of 0 and no events. `stale` is declared outside this block because `value`
            // points at it until the end.
            stale = refused(STALE_FACTS, given.facts);
            value = &stale;
        }
    }
    sql.use("DELETE FROM line_prefix_hands WHERE hand_row_id = ?1")->bind(1, row_id).run();
    // The header goes in first because the events refer to it, and it starts as 'unavailable'
    // although its count is already final. The real state is set only after every event row is in.
    sql.use(
          "INSERT INTO line_prefix_hands(hand_row_id, source_digest, format_version, research_format, state, reason,"
          " decision_count) VALUES (?1, ?2, 1, 3, 'unavailable', ?3, ?4)")
        ->bind(1, row_id)
        .bind(2, digest)
        .bind(3, value->reason)
        .bind(4, static_cast<int64_t>(value->rows.size()))
        .run();
    // Built once per process, since the text depends only on constants. The extra column is
    // hand_row_id, which EVENT_FIELDS does not include.
    static const std::vector<std::string> inserts = [] {
        std::string head = "INSERT INTO line_prefix_events(hand_row_id";
        for (const auto field : EVENT_FIELDS) head += ", " + std::string(field);
        return facts::multi_row_inserts(head + ")", EVENT_FIELDS.size() + 1, sidecar::INSERT_BATCH);
    }();
    sidecar::insert_batched(sql, inserts, EVENT_FIELDS.size() + 1, value->rows,
                            [&](core::Statement& insert, int at, const Row& row) {
        // The binds must follow hand_row_id and then EVENT_FIELDS in order. `at` is the offset of
        // this row within a batch of 30 values per row: an offset of 30 fills parameters 31 to 60.
        const DecisionFact& d = row.fact;
        insert.bind(at + 1, row_id)
            .bind(at + 2, d.player)
            .bind(at + 3, d.event_index)
            .bind(at + 4, d.kind)
            .bind(at + 5, d.phase)
            .bind(at + 6, d.betting_round)
            .bind(at + 7, d.draw_round)
            .bind(at + 8, d.source_order)
            .bind(at + 9, d.amount)
            .bind(at + 10, d.pot_before)
            .bind(at + 11, d.stack_before)
            .bind(at + 12, d.facing_bet)
            .bind(at + 13, d.draw_count)
            .bind(at + 14, d.position)
            .bind(at + 15, row.prev_actor_decision)
            .bind(at + 16, row.prev_actor_betting)
            .bind(at + 17, row.prev_table_decision)
            .bind(at + 18, row.aggressor)
            .bind(at + 19, row.aggressor_event_index)
            .bind(at + 20, row.live_players)
            .bind(at + 21, row.holding_state)
            .bind(at + 22, row.holding)
            .bind(at + 23, row.rank_pattern)
            .bind(at + 24, row.draw_pattern)
            .bind(at + 25, row.opponent_draw)
            .bind(at + 26, row.action_size)
            .bind(at + 27, row.facing_size)
            .bind(at + 28, row.board_pattern)
            .bind(at + 29, row.aggressor_position)
            .bind(at + 30, row.opponent_count);
    });
    // Completes the write by putting the value's own state in place of the temporary one.
    sql.use("UPDATE line_prefix_hands SET state = ?2 WHERE hand_row_id = ?1")
        ->bind(1, row_id)
        .bind(2, value->state)
        .run();
    // Comes after the rows and the final state, so that this step works on the finished hand.
    line_stream_verdicts::write(sql, row_id);
    sidecar::acknowledge(sql, row_id);
}

}  // namespace qm::line_prefix_projection
