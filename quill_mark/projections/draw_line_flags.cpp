/*
 * Works out ten yes/no flags and one draw count for each qualifying draw decision, and keeps them
 * in a table keyed by hand and event. hand_rows builds a Hand over one hand's decisions and source
 * events and asks it every question. publish_hand does this for a single hand and backfill for the
 * stored ones, both writing through insert_rows inside a transaction. The values travel by
 * position, so FIELDS, the list in hand_rows and the columns of INSERT_ROWS must keep one order.
 * On the read side, join and column produce SQL that takes the stored row, or runs the original
 * expression when there is none.
 */
#include "quill_mark/projections/draw_line_flags.hpp"

#include <algorithm>
#include <map>

#include "quill_mark/core/errors.hpp"

namespace qm::draw_line_flags {

// Only the aggressor count may be null; each flag must be 0 or 1. The primary key holds one row
// per event of a hand, so inserting the same decision twice fails unless the old rows are deleted
// first. It is also the key that join matches on.
const std::string_view TABLE_DDL =
    "CREATE TABLE draw_line_flags(\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    event_index INTEGER NOT NULL,\n"
    "    draw_line_first_unopened INTEGER NOT NULL CHECK(draw_line_first_unopened IN (0,1)),\n"
    "    draw_line_live_pat INTEGER NOT NULL CHECK(draw_line_live_pat IN (0,1)),\n"
    "    draw_line_live_drew INTEGER NOT NULL CHECK(draw_line_live_drew IN (0,1)),\n"
    "    draw_line_donk_opportunity INTEGER NOT NULL CHECK(draw_line_donk_opportunity IN (0,1)),\n"
    "    draw_line_fold_donk_opportunity INTEGER NOT NULL CHECK(draw_line_fold_donk_opportunity IN (0,1)),\n"
    "    draw_line_barrel_2_opportunity INTEGER NOT NULL CHECK(draw_line_barrel_2_opportunity IN (0,1)),\n"
    "    draw_line_barrel_3_opportunity INTEGER NOT NULL CHECK(draw_line_barrel_3_opportunity IN (0,1)),\n"
    "    draw_line_first_response INTEGER NOT NULL CHECK(draw_line_first_response IN (0,1)),\n"
    "    draw_line_check_raise_opportunity INTEGER NOT NULL CHECK(draw_line_check_raise_opportunity IN (0,1)),\n"
    "    draw_line_fold_check_raise_opportunity INTEGER NOT NULL\n"
    "        CHECK(draw_line_fold_check_raise_opportunity IN (0,1)),\n"
    "    draw_line_aggressor_draw_count INTEGER,\n"
    "    PRIMARY KEY(hand_row_id,event_index)\n"
    ") WITHOUT ROWID";

namespace {

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A "draw" is left out on purpose: drawing does not use up a player's first betting decision of a
// round, which first() relies on.
bool betting(std::string_view kind) { return is_one_of(kind, {"fold", "check", "call", "bet", "raise"}); }

// The amount test keeps a bet or raise of zero chips from counting as aggression anywhere in this
// class.
bool aggressive(const facts::DecisionFact& x) { return is_one_of(x.kind, {"bet", "raise"}) && x.amount > 0; }

// Equal and known, as SQL compares two rounds.
bool same_round(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a && b && *a == *b; }

// A hand's rows, searched as the column expressions search them: `a`, `x`
// and the rest are positions in the decision list.
class Hand {
public:
    // Both vectors are held by reference and must outlive the Hand. The two caches get one empty
    // slot per decision, and players_ lists each player once, in order of first appearance.
    Hand(const std::vector<facts::DecisionFact>& decisions, const std::vector<Event>& events)
        : d_(decisions), events_(events), donk_(decisions.size()), check_raise_(decisions.size()) {
        for (const auto& x : decisions) {
            if (std::find(players_.begin(), players_.end(), x.player) == players_.end()) players_.push_back(x.player);
        }
    }

    // Order comes from the event index, not from the place in the list, so the decisions need not
    // be sorted. A decision is not before itself.
    bool before(std::size_t x, std::size_t a) const { return d_[x].event_index < d_[a].event_index; }
    // An unknown phase on either side makes this false, so such a decision has no earlier
    // decisions in its round.
    bool earlier(std::size_t x, std::size_t a) const { return before(x, a) && same_round(d_[x].phase, d_[a].phase); }
    bool own_earlier(std::size_t x, std::size_t a) const { return earlier(x, a) && d_[x].player == d_[a].player; }

    template <typename Test>
    bool any(Test test) const {
        for (std::size_t x = 0; x < d_.size(); ++x)
            if (test(x)) return true;
        return false;
    }

    // The latest positive bet or raise before a in its round (or the one
    // before); none after a checked-through round.
    std::optional<std::size_t> last_aggressor(std::size_t a, bool previous = false) const {
        // Without a known round there is nothing to match against, so no aggressor is reported.
        if (!d_[a].phase) return std::nullopt;
        const int64_t round = *d_[a].phase - (previous ? 1 : 0);
        std::optional<std::size_t> out;
        for (std::size_t g = 0; g < d_.size(); ++g) {
            // A decision with an unknown phase never equals the round. Among the matches the
            // highest event index wins, whatever the list order: bets at 12 and 15 before a at 18
            // give the one at 15.
            if (before(g, a) && d_[g].phase == round && aggressive(d_[g]) &&
                (!out || d_[g].event_index > d_[*out].event_index)) {
                out = g;
            }
        }
        return out;
    }

    bool first(std::size_t a) const {
        return !any([&](std::size_t x) { return own_earlier(x, a) && betting(d_[x].kind); });
    }

    // A recorded count of 0, a player standing pat, is still a draw here; a draw with no count is
    // not.
    bool has_draw(std::size_t a) const {
        return any([&](std::size_t x) {
            return own_earlier(x, a) && d_[x].kind == "draw" && d_[x].draw_count && *d_[x].draw_count >= 0;
        });
    }

    // No post, returned bet or collection by `player` strictly between the
    // event indexes.
    bool no_controls(const std::string& player, int64_t after, int64_t until) const {
        // Both ends are excluded, so the two decisions that bound the span never disqualify it. An
        // event without an actor matches no player.
        return std::none_of(events_.begin(), events_.end(), [&](const Event& e) {
            return e.event_index > after && e.event_index < until && e.actor == player &&
                   is_one_of(e.kind, {"post", "return", "collect"});
        });
    }

    // Another player still in before a with chips behind; optionally a
    // fixed one, and one whose draw of a's round is recorded as pat (drew
    // false) or a draw (drew true).
    bool funded_opponent(std::size_t a, const std::string* fixed = nullptr,
                         std::optional<bool> drew = std::nullopt) const {
        const facts::DecisionFact& at = d_[a];
        for (const auto& player : players_) {
            // With `fixed` set, the search narrows to that single player, as compute_donk needs
            // for the previous aggressor.
            if (player == at.player || (fixed != nullptr && player != *fixed)) continue;
            // The player's latest decision before a.
            std::optional<std::size_t> l;
            bool folded = false;
            for (std::size_t x = 0; x < d_.size(); ++x) {
                if (d_[x].player != player || !before(x, a)) continue;
                // The latest decision may lie in an earlier round, and a fold in any round before
                // a rules the player out for good.
                if (!l || d_[x].event_index > d_[*l].event_index) l = x;
                folded = folded || d_[x].kind == "fold";
            }
            // A player with no decision before a is not counted, since there is no stack to judge
            // by.
            if (!l || folded) continue;
            const facts::DecisionFact& last = d_[*l];
            // The stack left is the stack before the last decision less what that decision put in.
            // With 300 before it, a call of 120 leaves 180 and qualifies, while a call of 300
            // leaves 0 and does not. Checks, draws and folds take nothing off.
            const int64_t wagered = is_one_of(last.kind, {"bet", "raise", "call"}) ? last.amount : 0;
            if (last.stack_before - wagered <= 0) continue;
            // The draw must be in a's own round and come before a. A player who has not yet drawn
            // in that round therefore passes neither the pat nor the drawing test.
            if (drew && !any([&](std::size_t w) {
                    return earlier(w, a) && d_[w].player == player && d_[w].kind == "draw" && d_[w].draw_count &&
                           (*drew ? *d_[w].draw_count > 0 : *d_[w].draw_count == 0);
                })) {
                continue;
            }
            // Automatic folds are looked up in the source events as well, so a player who left
            // that way is ruled out even if no decision records the fold.
            const bool automatic_fold = std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
                return e.actor == player && e.kind == "fold" && e.automatic && e.event_index < at.event_index;
            });
            // A post, returned bet or collection after the last decision moves chips that the
            // stack worked out above does not include, so that figure can no longer be relied on.
            if (automatic_fold || !no_controls(player, last.event_index, at.event_index)) continue;
            return true;
        }
        return false;
    }

    bool unopened(std::size_t a) const {
        const facts::DecisionFact& at = d_[a];
        // Combines all conditions for a first chance to open: a check or bet facing nothing, chips
        // behind, an own recorded draw this round, no earlier betting decision of the player, no
        // aggression by anyone in the round, and a live opponent with chips.
        return is_one_of(at.kind, {"check", "bet"}) && at.facing_bet == 0 && at.stack_before > 0 && has_draw(a) &&
               first(a) && !any([&](std::size_t x) { return earlier(x, a) && aggressive(d_[x]); }) &&
               funded_opponent(a);
    }

    bool donk(std::size_t a) {
        // An empty slot means not yet worked out, so a false answer is cached too. fold_donk asks
        // about positions other than its own, and this spares repeating the nested searches.
        if (!donk_[a]) donk_[a] = compute_donk(a);
        return *donk_[a];
    }

    bool barrel(std::size_t a, int count) const {
        if (!unopened(a)) return false;
        const facts::DecisionFact& at = d_[a];
        // Only the rounds below `count` are checked: a count of 2 looks at round 1, and a count of
        // 3 looks at rounds 1 and 2. Each must hold a bet that qualifies, or the whole line fails.
        for (int64_t round = 1; round < count; ++round) {
            // The bet must open its round: the player has drawn, has made no earlier betting
            // decision there, and nobody has bet or raised ahead of it.
            const bool kept = any([&](std::size_t t) {
                const facts::DecisionFact& bet = d_[t];
                return before(t, a) && bet.player == at.player && bet.phase == round && bet.kind == "bet" &&
                       bet.amount > 0 && has_draw(t) && first(t) &&
                       !any([&](std::size_t y) { return earlier(y, t) && aggressive(d_[y]); }) &&
                       !any([&](std::size_t y) {
                           // Any later bet or raise in that round breaks the line, even when the
                           // player went on to call it.
                           return before(y, a) && d_[y].phase == round && d_[y].event_index > bet.event_index &&
                                  aggressive(d_[y]);
                       }) &&
                       no_controls(at.player, bet.event_index, at.event_index);
            });
            if (!kept) return false;
        }
        return true;
    }

    // The round's last aggression that a answers directly: a folds, calls
    // or raises it with chips, has made no betting decision since, and its
    // maker has posted, had a bet returned or collected nothing in between.
    std::optional<std::size_t> answered(std::size_t a) const {
        const facts::DecisionFact& at = d_[a];
        // Checks and bets answer nothing, and a call with no bet to face or no chips behind is not
        // a response either.
        if (!is_one_of(at.kind, {"fold", "call", "raise"}) || at.facing_bet <= 0 || at.stack_before <= 0) {
            return std::nullopt;
        }
        const auto x = last_aggressor(a);
        // If the player's own bet is still the last aggression, there is no opponent's bet to
        // answer.
        if (!x || d_[*x].player == at.player) return std::nullopt;
        const facts::DecisionFact& bet = d_[*x];
        // A betting decision made after the bet has already answered it, so a later one is not the
        // first response.
        if (any([&](std::size_t r) {
                return own_earlier(r, a) && d_[r].event_index > bet.event_index && betting(d_[r].kind);
            })) {
            return std::nullopt;
        }
        if (!no_controls(bet.player, bet.event_index, at.event_index)) return std::nullopt;
        return x;
    }

    // a is the previous round's final aggressor answering a donk bet.
    bool fold_donk(std::size_t a) {
        // The flag marks the opportunity, so it holds when a calls or raises as well as when it
        // folds.
        const auto x = answered(a);
        if (!x) return false;
        const facts::DecisionFact& bet = d_[*x];
        if (bet.kind != "bet" || bet.amount <= 0 || !donk(*x)) return false;
        // The bet sits in the same round as a, so the round before it is also the round before a.
        const auto v = last_aggressor(*x, true);
        return v && d_[*v].player == d_[a].player;
    }

    bool check_raise(std::size_t a) {
        if (!check_raise_[a]) check_raise_[a] = compute_check_raise(a);
        return *check_raise_[a];
    }

    // a made the bet that was check-raised and answers the check-raise.
    bool fold_check_raise(std::size_t a) {
        const auto r = answered(a);
        if (!r) return false;
        // The chips put in must exceed the bet faced: facing 100, an amount of 250 is a real
        // raise, while 100 only matches the bet.
        const facts::DecisionFact& raise = d_[*r];
        if (raise.kind != "raise" || raise.amount <= raise.facing_bet || !check_raise(*r)) return false;
        // Searching from the raise, not from a, finds the bet that was raised. It has to be an
        // opening bet by a's own player.
        const auto b = last_aggressor(*r);
        return b && d_[*b].kind == "bet" && d_[*b].player == d_[a].player;
    }

    // The draw count on the round's last aggression before a, when its
    // maker's draw of the round is recorded before it.
    std::optional<int64_t> aggressor_draw_count(std::size_t a) const {
        // Unlike answered, this does not exclude a's own player, so a player's own earlier bet in
        // the round can supply the count. The count is read from the betting decision itself,
        // while has_draw only confirms that a draw was recorded.
        const auto x = last_aggressor(a);
        if (!x || !has_draw(*x)) return std::nullopt;
        return d_[*x].draw_count;
    }

private:
    bool compute_donk(std::size_t a) const {
        if (!unopened(a)) return false;
        const auto v = last_aggressor(a, true);
        // A player who was the last aggressor of the previous round is continuing, not donking,
        // and a round without aggression leaves nobody to donk into.
        if (!v || d_[*v].player == d_[a].player) return false;
        const std::string& aggressor = d_[*v].player;
        // Once the previous aggressor has acted in this round, the chance to bet ahead of that
        // player is gone.
        if (any([&](std::size_t y) { return earlier(y, a) && d_[y].player == aggressor && betting(d_[y].kind); })) {
            return false;
        }
        return funded_opponent(a, &aggressor);
    }

    // a answers an opening bet, not all-in, made after a checked as the
    // first betting decision of the round; a has chips above the call.
    bool compute_check_raise(std::size_t a) const {
        const facts::DecisionFact& at = d_[a];
        // Raising needs chips beyond the call: a stack of 100 facing 100 can only call, so there
        // is no opportunity.
        if (at.stack_before <= at.facing_bet || !has_draw(a)) return false;
        const auto b = answered(a);
        if (!b) return false;
        const facts::DecisionFact& bet = d_[*b];
        if (bet.kind != "bet" || bet.amount <= 0 || bet.stack_before <= bet.amount) return false;
        // The answered bet must be the first aggression of its round; otherwise a would be facing
        // more than a plain opening bet.
        if (any([&](std::size_t y) { return earlier(y, *b) && aggressive(d_[y]); })) return false;
        return any([&](std::size_t c) {
            return earlier(c, *b) && d_[c].player == at.player && d_[c].kind == "check" && first(c);
        });
    }

    const std::vector<facts::DecisionFact>& d_;
    const std::vector<Event>& events_;
    std::vector<std::string> players_;
    std::vector<std::optional<bool>> donk_;
    std::vector<std::optional<bool>> check_raise_;
};

constexpr const char* INSERT_ROWS =
    "INSERT INTO draw_line_flags(hand_row_id,event_index,draw_line_first_unopened,draw_line_live_pat,"
    "draw_line_live_drew,draw_line_donk_opportunity,draw_line_fold_donk_opportunity,"
    "draw_line_barrel_2_opportunity,draw_line_barrel_3_opportunity,draw_line_first_response,"
    "draw_line_check_raise_opportunity,draw_line_fold_check_raise_opportunity,draw_line_aggressor_draw_count) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";

void insert_rows(statement_cache::StatementCache& sql, int64_t row_id, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // Parameters 1 and 2 hold the keys. The first flag then goes to parameter 3, the tenth to
        // 12 and the count to 13, which ties the loop to the column order of INSERT_ROWS.
        auto insert = sql.use(INSERT_ROWS);
        insert->bind(1, row_id).bind(2, row.event_index);
        for (std::size_t i = 0; i < FLAG_COUNT; ++i) insert->bind(static_cast<int>(i + 3), int64_t{row.values[i]});
        if (row.aggressor_draw_count) {
            insert->bind(static_cast<int>(FLAG_COUNT + 3), *row.aggressor_draw_count);
        } else {
            insert->bind(static_cast<int>(FLAG_COUNT + 3), nullptr);
        }
        insert->run();
    }
}

std::vector<Event> stored_events(const std::vector<fact_events::SourceEvent>& events) {
    std::vector<Event> out;
    out.reserve(events.size());
    for (const auto& event : events) {
        // Actors become text here so that Hand can compare them directly with the players of the
        // decisions.
        out.push_back({.event_index = event.event_index,
                       .actor = fact_events::actor_text(event.actor),
                       .kind = event.kind,
                       .automatic = fact_events::marked_one(event.automatic)});
    }
    return out;
}

}  // namespace

std::vector<Row> hand_rows(const std::vector<facts::DecisionFact>& decisions, const std::vector<Event>& events,
                           const std::vector<std::string>& draw_players) {
    Hand hand(decisions, events);
    std::vector<Row> out;
    for (std::size_t a = 0; a < decisions.size(); ++a) {
        const facts::DecisionFact& at = decisions[a];
        // Round 0 and unknown rounds get no row, so a read falls back to the expression for them.
        if (!at.phase || *at.phase < 1 || *at.phase > 3) continue;
        if (std::find(draw_players.begin(), draw_players.end(), at.player) == draw_players.end()) continue;
        Row row;
        row.event_index = at.event_index;
        // In FIELDS order.
        row.values = {hand.unopened(a),
                      hand.funded_opponent(a, nullptr, false),
                      hand.funded_opponent(a, nullptr, true),
                      hand.donk(a),
                      hand.fold_donk(a),
                      hand.barrel(a, 2),
                      hand.barrel(a, 3),
                      hand.answered(a).has_value(),
                      hand.check_raise(a),
                      hand.fold_check_raise(a)};
        row.aggressor_draw_count = hand.aggressor_draw_count(a);
        out.push_back(row);
    }
    return out;
}

void publish_hand(statement_cache::StatementCache& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions) {
    // The delete and the inserts below must take effect together, or a reader could find the hand
    // with only part of its rows.
    sidecar::require_transaction(sql.db(), "Draw line flag publication requires a transaction");
    // An absent or unready table is skipped without error; reads then work the columns out for
    // themselves.
    if (!sidecar::cached_ready(sql, "draw_line_flags", [&] { return layout::table_exists(sql.db(), TABLE); })) return;
    // A hand published again with unchanged facts (a rebuild, a position
    // repair) replaces its rows.
    {
        // Runs before the draw-player test, so a hand that no longer has any draw participants
        // also loses its old rows.
        auto remove = sql.use("DELETE FROM draw_line_flags WHERE hand_row_id=?1");
        remove->bind(1, row_id).run();
    }
    std::vector<std::string> draw_players;
    for (const auto& p : participants)
        if (p.family == "draw") draw_players.push_back(p.player);
    if (draw_players.empty()) return;
    insert_rows(sql, row_id,
                hand_rows(decisions, stored_events(fact_events::source_events(hand, row_id)), draw_players));
}

const std::vector<sidecar::Object>& triggers() {
    // Relabelled positions keep the rows.
    static const std::vector<sidecar::Object> out = sidecar::clearing_triggers(
        TABLE, {{"participant_facts", "participant", "hand_row_id,player,family"},
                {"decision_facts", "decision",
                 "hand_row_id,event_index,player,kind,phase,draw_count,amount,stack_before,facing_bet"},
                {"fact_source_events", "source_event", "hand_row_id,event_index,actor,kind,automatic"}});
    return out;
}

bool schema_ready(core::Connection& db) { return sidecar::disposable_ready(db, TABLE, TABLE_DDL, triggers()); }

bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check) {
    return sidecar::install_disposable(db, TABLE, TABLE_DDL, triggers(), leave_empty, check, backfill,
                                       "Draw line flag");
}

void backfill(core::Connection& db, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Draw line flag backfill requires a transaction");
    // Empties the whole table first, so the inserts below cannot collide with rows already there.
    db.exec("DELETE FROM draw_line_flags");
    statement_cache::StatementCache sql(db);
    // Shared by both callbacks: the participant callback fills it for one hand, and the hand
    // callback uses it and then empties it. Without the clear, players of one hand would count as
    // draw players in the next.
    std::vector<std::string> draw_players;
    sidecar::for_each_stored_hand(
        db,
        {.participants = "SELECT hand_row_id, player FROM participant_facts WHERE family='draw' ORDER BY hand_row_id",
         .participant = [&](core::Statement& row) { draw_players.push_back(row.column_text(1)); },
         .hand =
             [&](int64_t hand, const std::vector<facts::DecisionFact>& decisions,
                 const std::vector<fact_events::SourceEvent>& events) {
                 insert_rows(sql, hand, hand_rows(decisions, stored_events(events), draw_players));
                 draw_players.clear();
             }},
        check);
}

bool admitted(core::Connection& db, AdmissionCache& cache) { return sidecar::admitted(db, cache, schema_ready); }

bool stored(std::string_view field) { return std::find(std::begin(FIELDS), std::end(FIELDS), field) != std::end(FIELDS); }

std::string column(std::string_view field, const std::string& expression) {
    const std::string row(JOINED);
    // Tests the joined key and not the field itself, because a stored aggressor count may be null.
    // Testing the field would rerun the expression for a row that already holds its answer.
    return "CASE WHEN " + row + ".hand_row_id IS NULL THEN (" + expression + ") ELSE " + row + ".\"" +
           std::string(field) + "\" END";
}

std::string join() {
    const std::string row(JOINED);
    // The left join keeps decisions without a stored row, which is the case that column detects.
    // The text starts with a space so that it can follow a FROM clause directly.
    return " LEFT JOIN draw_line_flags " + row + " ON " + row + ".hand_row_id=d.hand_row_id AND " + row +
           ".event_index=d.event_index";
}

}  // namespace qm::draw_line_flags
