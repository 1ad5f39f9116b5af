/*
 * Derives five draw-outcome flags for each participant of a hand and keeps them as rows of
 * `outcome_flags`, so a scope can join them instead of evaluating the engine's expressions.
 * `publish_hand` starts from in-memory facts and `backfill` from the stored tables; both go
 * through `hand_flags` and `insert_rows`, so the two routes apply the same rules. Both writers
 * need an open transaction, because old rows are deleted before new ones go in. On the reading
 * side, `instance_scope` wraps the compiled scope in a join to the stored rows and computes the
 * flag wherever a row is missing.
 */
#include "quill_mark/projections/outcome_flags.hpp"

#include <algorithm>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/variants.hpp"
#include "quill_mark/projections/sidecar.hpp"

namespace qm::outcome_flags {

// Participation and `draw_outcome_went` may be null, which means unknown; the other three flags
// are always 0 or 1. The primary key allows one row per hand and player, which the join in
// `instance_scope` relies on.
const std::string_view TABLE_DDL =
    "CREATE TABLE outcome_flags(\n"
    "    hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,\n"
    "    player TEXT NOT NULL,\n"
    "    draw_outcome_participated INTEGER CHECK(draw_outcome_participated IN (0,1)),\n"
    "    draw_outcome_saw_first INTEGER NOT NULL CHECK(draw_outcome_saw_first IN (0,1)),\n"
    "    draw_outcome_terminal_known INTEGER NOT NULL CHECK(draw_outcome_terminal_known IN (0,1)),\n"
    "    draw_outcome_went INTEGER CHECK(draw_outcome_went IN (0,1)),\n"
    "    draw_outcome_wtsd_opportunity INTEGER NOT NULL CHECK(draw_outcome_wtsd_opportunity IN (0,1)),\n"
    "    PRIMARY KEY(hand_row_id,player)\n"
    ") WITHOUT ROWID";

namespace {

using Tri = std::optional<bool>;

// Three-valued AND as in SQL: a false side decides even when the other is unknown. An empty
// optional does not equal false, so unknown AND false gives false, while unknown AND true stays
// unknown.
Tri tri_and(Tri a, Tri b) {
    if (a == false || b == false) return false;
    if (!a || !b) return std::nullopt;
    return true;
}

// The mirror case: a true side decides, so unknown OR true is true and unknown OR false stays
// unknown.
Tri tri_or(Tri a, Tri b) {
    if (a == true || b == true) return true;
    if (!a || !b) return std::nullopt;
    return false;
}

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A hand's rows, searched as the engine's correlated tests search them.
class Hand {
public:
    // Keeps references only, so the three vectors must outlive the object.
    Hand(const std::vector<Participant>& participants, const std::vector<Decision>& decisions,
         const std::vector<std::string>& automatic)
        : participants_(participants), decisions_(decisions), automatic_(automatic) {}

    // Reaching showdown proves participation even when the fact itself is unknown or false.
    // Without a showdown the fact stands as it is, unknown included.
    static Tri participated(const Participant& z) { return tri_or(z.participated, z.showdown == 1); }

    bool folded(const std::string& who) const {
        for (const auto& d : decisions_) {
            if (d.player == who && d.kind == "fold") return true;
        }
        // Automatic folds come from the source events, so they are searched separately from the
        // decisions.
        return std::find(automatic_.begin(), automatic_.end(), who) != automatic_.end();
    }

    // True only when taking part is known and the player never folded.
    bool active(const Participant& z) const { return participated(z) == true && !folded(z.player); }

    // Players whose participation is unknown are not counted, so this can be lower than the real
    // number still in the hand.
    int64_t live() const {
        return std::count_if(participants_.begin(), participants_.end(), [&](const auto& z) { return active(z); });
    }

    // Whether the player made a recorded draw in this round. A count of 0 qualifies, a missing or
    // negative one does not. With `all_in` the draw must also have been made with nothing left in
    // the stack.
    bool final_draw(int64_t round, const std::string& who, bool all_in) const {
        for (const auto& d : decisions_) {
            if (d.phase == round && d.player == who && d.kind == "draw" && d.draw_count && *d.draw_count >= 0 &&
                (!all_in || d.stack_before == 0)) {
                return true;
            }
        }
        return false;
    }

    // Whether the player has no betting left to do in this round. Any one of four grounds is
    // enough: an action at or after the last aggression, an all-in wager, a draw made with an
    // empty stack, or no other active player who could still bet.
    bool settled(int64_t round, const std::string& who) const {
        // Stays at -1 when nobody bet or raised, so that a plain check is enough to settle a
        // player.
        int64_t last_aggression = -1;
        for (const auto& d : decisions_) {
            if (d.phase == round && is_one_of(d.kind, {"bet", "raise"}) && d.amount > 0)
                last_aggression = std::max(last_aggression, d.event_index);
        }
        for (const auto& d : decisions_) {
            if (d.phase != round || d.player != who || !is_one_of(d.kind, {"check", "call", "bet", "raise"})) continue;
            // With a bet at event 10, a raise at 14 and a call at 16, the raiser and the caller
            // are settled, but the player who bet at 10 still owes an answer.
            if (d.event_index >= last_aggression) return true;
            // A wager of the whole stack, say 40 with 40 behind, settles the player even if
            // someone raises later.
            if (is_one_of(d.kind, {"call", "bet", "raise"}) && d.amount >= d.stack_before && d.stack_before > 0)
                return true;
        }
        if (final_draw(round, who, true)) return true;
        // Holds when every other active player drew with an empty stack, and also when there is no
        // other active player.
        return std::none_of(participants_.begin(), participants_.end(), [&](const Participant& other) {
            return other.player != who && active(other) && !final_draw(round, other.player, true);
        });
    }

    // A hand with at least two live players is finished only when each active one has both drawn
    // in the final round and settled its betting. One missing draw or unanswered raise makes this
    // false.
    bool contest(int64_t round, int64_t live_count) const {
        if (live_count < 2) return false;
        return std::none_of(participants_.begin(), participants_.end(), [&](const Participant& c) {
            return active(c) && !(final_draw(round, c.player, false) && settled(round, c.player));
        });
    }

    // One live player alone is not proof of a win, since the others may merely have unknown
    // participation; at least one recorded fold is required as well.
    bool sole(int64_t live_count) const {
        return live_count == 1 && std::any_of(participants_.begin(), participants_.end(),
                                              [&](const Participant& g) { return folded(g.player); });
    }

    bool saw_first(const std::string& who) const {
        return std::any_of(decisions_.begin(), decisions_.end(), [&](const Decision& d) {
            return d.player == who && d.phase == 1 && d.kind == "draw" && d.draw_count && *d.draw_count >= 0;
        });
    }

private:
    const std::vector<Participant>& participants_;
    const std::vector<Decision>& decisions_;
    const std::vector<std::string>& automatic_;
};

std::vector<Decision> moves_of(const std::vector<facts::DecisionFact>& decisions) {
    std::vector<Decision> out;
    out.reserve(decisions.size());
    for (const auto& d : decisions) {
        out.push_back({.event_index = d.event_index,
                       .player = d.player,
                       .kind = d.kind,
                       .phase = d.phase,
                       .draw_count = d.draw_count,
                       .amount = d.amount,
                       .stack_before = d.stack_before});
    }
    return out;
}

// A plain INSERT, so a leftover row for the same hand and player fails on the primary key. Callers
// must clear the old rows first.
constexpr const char* INSERT_ROWS =
    "INSERT INTO outcome_flags(hand_row_id,player,draw_outcome_participated,draw_outcome_saw_first,"
    "draw_outcome_terminal_known,draw_outcome_went,draw_outcome_wtsd_opportunity) VALUES (?1,?2,?3,?4,?5,?6,?7)";

// Unknown becomes SQL NULL rather than 0, keeping it distinct from a known no.
core::SqlValue stored(const Tri& value) {
    if (!value) return nullptr;
    return int64_t{*value ? 1 : 0};
}

void insert_rows(statement_cache::StatementCache& sql, int64_t row_id, const std::vector<Flags>& rows) {
    for (const auto& row : rows) {
        auto insert = sql.use(INSERT_ROWS);
        insert->bind(1, row_id)
            .bind(2, row.player)
            .bind(3, stored(row.participated))
            .bind(4, int64_t{row.saw_first})
            .bind(5, int64_t{row.terminal_known})
            .bind(6, stored(row.went))
            .bind(7, int64_t{row.wtsd_opportunity})
            .run();
    }
}

}  // namespace

// Returns one row per participant, in the given order. The live count is taken once, since it
// depends on the hand and not on the player.
std::vector<Flags> hand_flags(const std::vector<Participant>& participants, const std::vector<Decision>& decisions,
                              const std::vector<std::string>& automatic) {
    const Hand hand(participants, decisions, automatic);
    const int64_t live = hand.live();
    std::vector<Flags> out;
    out.reserve(participants.size());
    for (const auto& p : participants) {
        Flags row;
        row.player = p.player;
        row.participated = Hand::participated(p);
        row.saw_first = hand.saw_first(p.player);
        const auto* variant = variants::VARIANTS.find(p.variant);
        const bool folded = hand.folded(p.player);
        // Outside the draw family, or for a variant missing from the table, `terminal_known` keeps
        // its default.
        if (p.family == "draw" && variant != nullptr) {
            // The number of draws doubles as the phase of the last one: a variant with 3 draws is
            // tested at phase 3.
            const int64_t round = variant->draws;
            row.terminal_known = folded || hand.sole(live) || hand.contest(round, live);
        }
        // A folded player gets false here even when participation is unknown. Null remains only if
        // participation is unknown while the outcome is known, the player did not fold and at
        // least two players are live.
        row.went = tri_and(row.participated, row.terminal_known && !folded && live >= 2);
        // A player who drew first and folded later counts as an opportunity, with `went` false.
        row.wtsd_opportunity = row.saw_first && row.terminal_known;
        out.push_back(std::move(row));
    }
    return out;
}

// Names the players folded by a marked event; events without a readable actor are skipped.
// Repeated names do no harm, because the result is only searched for membership.
std::vector<std::string> automatic_folds(const std::vector<fact_events::SourceEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (event.kind != "fold" || !fact_events::marked_one(event.automatic)) continue;
        if (auto actor = fact_events::actor_text(event.actor)) out.push_back(std::move(*actor));
    }
    return out;
}

void publish_hand(statement_cache::StatementCache& sql, int64_t row_id, const nlohmann::json& hand,
                  const std::vector<facts::ParticipantFact>& participants,
                  const std::vector<facts::DecisionFact>& decisions) {
    sidecar::require_transaction(sql.db(), "Outcome flag publication requires a transaction");
    // Without the table nothing is written and the call returns quietly.
    if (!sidecar::cached_ready(sql, "outcome_flags", [&] { return layout::table_exists(sql.db(), TABLE); })) return;
    std::vector<Participant> rows;
    rows.reserve(participants.size());
    for (const auto& p : participants) {
        rows.push_back({.player = p.player,
                        .participated = p.participated,
                        .showdown = p.showdown,
                        .family = p.family,
                        .variant = p.variant});
    }
    const auto automatic = automatic_folds(fact_events::source_events(hand, row_id));
    // A hand published again with unchanged facts (a rebuild, a position
    // repair) replaces its rows.
    {
        auto remove = sql.use("DELETE FROM outcome_flags WHERE hand_row_id=?1");
        remove->bind(1, row_id).run();
    }
    insert_rows(sql, row_id, hand_flags(rows, moves_of(decisions), automatic));
}

// Each entry names a source table and the columns of it that identify a row or feed the flags. If
// `hand_flags` starts to read another column, it must be added here too, or changes to it will
// leave stale rows behind. `data` is listed because participation is read from its JSON.
const std::vector<sidecar::Object>& triggers() {
    // Relabelled positions keep the rows.
    static const std::vector<sidecar::Object> out = sidecar::clearing_triggers(
        TABLE, {{"participant_facts", "participant", "hand_row_id,player,data,showdown,family,variant"},
                {"decision_facts", "decision", "hand_row_id,event_index,player,kind,phase,draw_count,amount,stack_before"},
                {"fact_source_events", "source_event", "hand_row_id,actor,kind,automatic"}});
    return out;
}

bool schema_ready(core::Connection& db) { return sidecar::disposable_ready(db, TABLE, TABLE_DDL, triggers()); }

bool install_schema(core::Connection& db, bool leave_empty, const layout::Check& check) {
    return sidecar::install_disposable(db, TABLE, TABLE_DDL, triggers(), leave_empty, check, backfill, "Outcome flag");
}

// Empties the table and refills it hand by hand from the stored facts. Throws when no transaction
// is open, as a failure halfway would otherwise leave the table partly filled.
void backfill(core::Connection& db, const layout::Check& check) {
    if (!db.in_transaction()) throw core::ValueError("Outcome flag backfill requires a transaction");
    db.exec("DELETE FROM outcome_flags");
    statement_cache::StatementCache sql(db);
    std::vector<Participant> rows;
    sidecar::for_each_stored_hand(
        db,
        {.participants = "SELECT hand_row_id, player, json_extract(data,'$.participated')=1, showdown, family, "
                         "variant FROM participant_facts ORDER BY hand_row_id",
         .participant =
             [&](core::Statement& row) {
                 // The SQL comparison yields NULL when the JSON has no such key, and that is kept
                 // as unknown instead of false.
                 const auto took_part = row.column_optional_int64(2);
                 rows.push_back({.player = row.column_text(1),
                                 .participated = took_part ? Tri(*took_part == 1) : std::nullopt,
                                 .showdown = row.column_int64(3),
                                 .family = row.column_text(4),
                                 .variant = row.column_text(5)});
             },
         .hand =
             [&](int64_t hand, const std::vector<facts::DecisionFact>& decisions,
                 const std::vector<fact_events::SourceEvent>& events) {
                 insert_rows(sql, hand, hand_flags(rows, moves_of(decisions), automatic_folds(events)));
                 // `rows` gathers the participants of one hand until this callback uses them.
                 // Without the clear, the next hand would also get rows for this hand's players.
                 rows.clear();
             }},
        check);
}

CompiledScope instance_scope(core::Connection& db, AdmissionCache& cache, const std::vector<std::string>& derived,
                             const std::vector<std::pair<std::string, std::string>>& expressions,
                             const std::function<CompiledScope(const std::vector<std::string>&)>& compile) {
    const auto is_field = [](std::string_view name) {
        return std::find(std::begin(FIELDS), std::end(FIELDS), name) != std::end(FIELDS);
    };
    // Admission is tested only when at least one of the flags is asked for; other scopes go
    // straight to the engine.
    if (std::none_of(derived.begin(), derived.end(), is_field) || !sidecar::admitted(db, cache, schema_ready)) {
        return compile(derived);
    }

    std::vector<std::string> rest;
    std::string selections;
    for (const auto& name : derived) {
        if (!is_field(name)) {
            rest.push_back(name);
            continue;
        }
        const auto found = std::find_if(expressions.begin(), expressions.end(),
                                        [&](const auto& entry) { return entry.first == name; });
        // A field with no usable expression has no fallback for missing rows, so the whole request
        // goes back to the engine.
        if (found == expressions.end()) return compile(derived);
        const std::string& text = found->second;
        // Searches from the end because the expression may contain the word itself: "CAST(x AS
        // INTEGER) AS f" must split into "CAST(x AS INTEGER)" and "f".
        const auto split = text.rfind(" AS ");
        if (split == std::string::npos) return compile(derived);
        // The CASE tests the row's key and not the flag, because a stored flag may be null in its
        // own right and must then be returned as null.
        if (!selections.empty()) selections += ",";
        // The scope's own rows may not carry every column the expression
        // reads, so a missing row is computed over its participant row.
        selections += "CASE WHEN stored_outcome.hand_row_id IS NULL THEN (SELECT " + text.substr(0, split) +
                      " FROM participant_facts p WHERE p.hand_row_id=outcome_row.hand_row_id AND "
                      "p.player=outcome_row.player) ELSE stored_outcome." +
                      "\"" + std::string(name) + "\" END AS " + text.substr(split + 4);
    }
    CompiledScope inner = compile(rest);
    // The inner text ends with its own `eligible`, so the appended SELECT completes it, and the
    // outer expression takes the same name for callers to read from. The join covers the full
    // primary key, so it neither drops nor repeats scope rows. No parameters are added, which
    // leaves the inner bind values valid as they are.
    inner.sql = "WITH eligible AS " + std::string(core::materialized_hint()) + "(" + inner.sql + " SELECT outcome_row.*," +
                selections +
                " FROM eligible outcome_row LEFT JOIN outcome_flags stored_outcome ON "
                "stored_outcome.hand_row_id=outcome_row.hand_row_id AND stored_outcome.player=outcome_row.player)";
    return inner;
}

}  // namespace qm::outcome_flags
