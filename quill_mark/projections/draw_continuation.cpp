/*
 * Turns one draw hand's events into per-player flags for continuation bets and stores them under
 * the hand's digest. project seeds a row per named player and round, then Walk replays the events
 * against the decision facts and fills the flags, or the rows fall back to unavailable. Rows reach
 * the table through write_rows, either directly from publish_hand or as tickets that build_batch
 * makes on a snapshot and publish_batch writes later. The query builders produce SQL fragments
 * that expect a participant row aliased p and read rows whose digest still matches. install_schema
 * must have run first, since both lanes write nothing until schema_ready holds.
 */
#include "quill_mark/projections/draw_continuation.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/digest_projection.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::draw_continuation {

namespace {

using nlohmann::json;

// The layout check compares stored text with this literal, so even a changed space makes an
// existing table count as altered and refused. The checks tie each action to its chance: cbet=1
// with cbet_opportunity=0 is rejected by the database.
const std::string TABLE_DDL =
    "CREATE TABLE draw_continuation("
    "hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,"
    "player TEXT NOT NULL,"
    "round INTEGER NOT NULL CHECK(round IN (1,2,3)),"
    "source_digest TEXT NOT NULL,"
    "format_version INTEGER NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('known','unavailable')),"
    "cbet_opportunity INTEGER NOT NULL CHECK(cbet_opportunity IN (0,1)),"
    "cbet INTEGER NOT NULL CHECK(cbet IN (0,1) AND cbet<=cbet_opportunity),"
    "fold_opportunity INTEGER NOT NULL CHECK(fold_opportunity IN (0,1)),"
    "fold INTEGER NOT NULL CHECK(fold IN (0,1) AND fold<=fold_opportunity),"
    "PRIMARY KEY(hand_row_id,player,round))";

// The counter is stored as text, so it is cast to a number, increased and cast back: '7' becomes
// '8'. The same statement serves as the body of the delete trigger and as a direct call. Without a
// generation row it updates nothing.
const std::string RAISE_GENERATION =
    "UPDATE meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='draw_continuation_generation'";

// A conflict updates the row in place instead of deleting it, so the delete trigger does not fire
// and the generation stays as it was. The literal 1 is the format version that the readers also
// test for.
constexpr const char* UPSERT =
    "INSERT INTO draw_continuation(hand_row_id,player,round,source_digest,format_version,state,cbet_opportunity,"
    "cbet,fold_opportunity,fold) VALUES (?1,?2,?3,?4,1,?5,?6,?7,?8,?9) ON CONFLICT(hand_row_id,player,round) DO "
    "UPDATE SET source_digest=excluded.source_digest,format_version=excluded.format_version,state=excluded.state,"
    "cbet_opportunity=excluded.cbet_opportunity,cbet=excluded.cbet,fold_opportunity=excluded.fold_opportunity,"
    "fold=excluded.fold";

// The members are filled by position and the last three are all plain C strings, so swapping two
// of them would still compile and report the wrong refusal.
const digest_projection::Layout LAYOUT{TABLE, FORMAT_KEY, GENERATION_KEY, LAYOUT_REFUSAL, VERSION_REFUSAL,
                                       GENERATION_REFUSAL};

// These kinds need a matching decision fact. A post is left out: it moves chips but is neither a
// decision nor aggression, so a blind cannot make its poster the last aggressor.
bool is_decision(std::string_view kind) {
    return kind == "check" || kind == "bet" || kind == "call" || kind == "raise" || kind == "fold";
}

// Only for these kinds is an amount read and required to be a non-negative integer; a missing
// amount counts as 0. Return and collect add to the stack, the other four take from it.
bool moves_money(std::string_view kind) {
    return kind == "post" || kind == "bet" || kind == "call" || kind == "raise" || kind == "return" ||
           kind == "collect";
}

// The running state of one player. A player who sits out starts inactive and becomes active with
// the first deal, draw or decision that is not an automatic fold.
struct Seat {
    int64_t stack = 0;
    bool folded = false;
    bool active = true;
    bool sitting_out = false;
};

// The rows of one hand walked event by event; false from `step` when the
// source cannot be followed.
class Walk {
public:
    // The map keeps pointers into the decisions and the class keeps a reference to the rows, so
    // both must outlive the walk. If two facts share an event index, the first one is kept.
    Walk(std::unordered_map<std::string, Seat> seats, const std::vector<facts::DecisionFact>& decisions, Rows& rows)
        : seats_(std::move(seats)), rows_(rows) {
        for (const auto& fact : decisions) facts_.emplace(fact.event_index, &fact);
    }

    // Applies one event in a fixed order: round change, activity, decision, then chips and fold.
    // The decision has to see the stack and fold state from before the event.
    bool step(int64_t index, const json& event) {
        if (!event.is_object()) return false;
        int64_t phase = phase_;
        if (event.contains("phase")) {
            const auto value = sidecar::int_of(event["phase"]);
            if (!value) return false;
            phase = *value;
        }
        // Rounds advance one at a time and end at 3. From phase 1 an event may carry 1 or 2; a 0
        // or a 3 makes the whole hand unavailable. An event without a phase stays in the current
        // one.
        if (phase < phase_ || phase > phase_ + 1 || phase > 3) return false;
        // Done before the actor is looked up, so an event without a known actor can still open the
        // next round.
        if (phase != phase_) new_round(phase);
        const std::string actor = sidecar::text_member(event, "actor");
        const auto seat = seats_.find(actor);
        if (actor.empty() || seat == seats_.end()) return true;
        const std::string kind = sidecar::text_member(event, "kind");
        int64_t amount = 0;
        if (moves_money(kind) && event.contains("amount")) {
            const auto value = sidecar::int_of(event["amount"]);
            if (!value || *value < 0) return false;
            amount = *value;
        }
        // A sitting-out player's automatic fold is no choice of theirs: it needs no decision fact,
        // sets no flags and does not make the seat active. It still marks the seat as folded
        // below.
        const bool automatic_fold =
            kind == "fold" && sidecar::true_member(event, "automatic") && seat->second.sitting_out;
        if (!automatic_fold && (is_decision(kind) || kind == "deal" || kind == "draw")) seat->second.active = true;
        if (!automatic_fold && is_decision(kind) && !decide(index, actor, kind, amount, seat->second)) return false;
        if (kind == "post" || kind == "bet" || kind == "call" || kind == "raise") seat->second.stack -= amount;
        if (kind == "return" || kind == "collect") seat->second.stack += amount;
        if (kind == "fold") seat->second.folded = true;
        // A stack below zero means the recorded amounts do not add up, so the source is given up.
        return seat->second.stack >= 0;
    }

private:
    // Hands the finished round's last aggressor on as previous_. If A raises in phase 0 and phase
    // 1 is checked through, previous_ is A during phase 1 but empty in phase 2, so nobody has a
    // continuation bet there.
    void new_round(int64_t phase) {
        phase_ = phase;
        previous_ = last_;
        last_.reset();
        aggression_ = false;
        seen_.clear();
        bettor_.reset();
        responders_.clear();
        open_ = false;
    }

    // A bet needs someone who can still respond with chips: opponents who folded, are all-in with
    // a stack of 0 or are inactive do not count.
    bool funded_opponent(const std::string& actor) const {
        for (const auto& [name, seat] : seats_) {
            if (name != actor && seat.active && !seat.folded && seat.stack > 0) return true;
        }
        return false;
    }

    // Checks the fact of this event against the replayed state and then sets the actor's flags. A
    // missing fact, or one that differs in player, phase or stack, returns false and voids the
    // hand.
    bool decide(int64_t index, const std::string& actor, const std::string& kind, int64_t amount, const Seat& seat) {
        const auto found = facts_.find(index);
        if (found == facts_.end()) return false;
        const auto& fact = *found->second;
        if (fact.player != actor || fact.phase != phase_ || fact.stack_before != seat.stack || fact.facing_bet < 0) {
            return false;
        }
        const bool live = seat.stack > 0 && !seat.folded;
        // Phase 0 has no rows, yet its decisions still run through the bookkeeping below, which is
        // how round 1 learns its previous aggressor.
        if (phase_ >= 1 && phase_ <= 3) {
            const auto row = rows_.find({actor, phase_});
            if (row != rows_.end()) {
                // The chance exists only at the player's first decision of the round, before any
                // aggression. Say A was the last to raise in the previous round: if B checks, A's
                // bet gives 1/1 and A's check 1/0; if B bets first, A gets 0/0.
                if (!seen_.count(actor) && previous_ == actor && !aggression_ &&
                    (kind == "check" || kind == "bet") && fact.facing_bet == 0 && live && funded_opponent(actor)) {
                    row->second.cbet_opportunity = 1;
                    row->second.cbet = kind == "bet" ? 1 : 0;
                    if (kind == "bet") {
                        bettor_ = actor;
                        open_ = true;
                    }
                } else if (open_ && bettor_ != actor && !responders_.count(actor) &&
                           (kind == "fold" || kind == "call" || kind == "raise") && fact.facing_bet > 0 && live) {
                    // Each player responds once, and a raise closes the chance for those behind.
                    // If A makes the continuation bet, B calls, C raises and D folds, then B and C
                    // get opportunity 1 with fold 0, while D gets 0/0 because D faces the raise.
                    row->second.fold_opportunity = 1;
                    row->second.fold = kind == "fold" ? 1 : 0;
                    responders_.insert(actor);
                }
            }
        }
        seen_.insert(actor);
        // Runs after the flags are set, so a player's own bet does not cancel their own
        // opportunity. A bet or raise of 0 does not count as aggression.
        if ((kind == "bet" || kind == "raise") && amount > 0) {
            last_ = actor;
            aggression_ = true;
            if (kind == "raise") open_ = false;
        }
        return true;
    }

    std::unordered_map<std::string, Seat> seats_;
    std::unordered_map<int64_t, const facts::DecisionFact*> facts_;
    Rows& rows_;
    int64_t phase_ = 0;
    std::optional<std::string> previous_;
    std::optional<std::string> last_;
    bool aggression_ = false;
    std::set<std::string> seen_;
    std::optional<std::string> bettor_;
    std::set<std::string> responders_;
    bool open_ = false;
};

}  // namespace

// The empty player name stands for everyone, so three rows settle a hand whose players are too
// many or whose text was not read. All flags stay 0, which the table's checks accept.
Rows whole_hand_unavailable() {
    Rows out;
    for (int64_t round = 1; round <= 3; ++round) out[{"", round}] = Row{.state = "unavailable"};
    return out;
}

Rows project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const Check& check) {
    Rows rows;
    const json* players = hand.is_object() && hand.contains("players") ? &hand["players"] : nullptr;
    if (players == nullptr || !players->is_array() || players->empty()) return rows;
    if (players->size() > MAX_PLAYERS) return whole_hand_unavailable();
    // Rows are seeded before the source is examined, so a later failure can mark every named
    // player. Two named players give six known rows with all flags 0; an unnamed player gets none.
    for (const auto& player : *players) {
        if (!player.is_object() || !player.contains("name") || !player["name"].is_string()) continue;
        for (int64_t round = 1; round <= 3; ++round) rows[{player["name"].get<std::string>(), round}] = Row{};
    }
    // Overwrites whole rows, so flags already set by the walk are dropped too, and returns a copy.
    const auto unavailable = [&rows]() {
        for (auto& entry : rows) entry.second = Row{.state = "unavailable"};
        return rows;
    };
    if (sidecar::int_member(hand, "schema_version") != 1) return unavailable();
    std::unordered_map<std::string, Seat> seats;
    for (const auto& player : *players) {
        if (!player.is_object()) return unavailable();
        const auto stack = sidecar::int_member(player, "stack");
        if (!stack || *stack < 0) return unavailable();
        if (!player.contains("name") || !player["name"].is_string()) continue;
        const bool sitting_out = sidecar::true_member(player, "sitting_out");
        const Seat seat{.stack = *stack, .active = !sitting_out, .sitting_out = sitting_out};
        // Two players with one name would share a row and a stack, so the facts could not be told
        // apart.
        if (!seats.emplace(player["name"].get<std::string>(), seat).second) return unavailable();
    }
    const json* events = hand.contains("events") ? &hand["events"] : nullptr;
    if (events == nullptr || !events->is_array() || events->size() > MAX_EVENTS) return unavailable();
    Walk walk(std::move(seats), decisions, rows);
    for (size_t i = 0; i < events->size(); ++i) {
        if (check) check();
        // One event that cannot be followed voids all three rounds, including those already
        // finished.
        if (!walk.step(static_cast<int64_t>(i), (*events)[i])) return unavailable();
    }
    return rows;
}

namespace {

// The column and round a field reads, or nullopt for any other name.
std::optional<std::pair<std::string, int64_t>> field_source(std::string_view field) {
    for (int64_t round = 1; round <= 3; ++round) {
        const std::string r = std::to_string(round);
        if (field == "cbet_draw_" + r) return std::pair{std::string("cbet"), round};
        if (field == "cbet_draw_" + r + "_opportunity") return std::pair{std::string("cbet_opportunity"), round};
        if (field == "fold_to_cbet_draw_" + r) return std::pair{std::string("fold"), round};
        if (field == "fold_to_cbet_draw_" + r + "_opportunity") {
            return std::pair{std::string("fold_opportunity"), round};
        }
    }
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& fields() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (int round = 1; round <= 3; ++round) {
            const std::string r = std::to_string(round);
            for (const std::string stem : {"cbet_draw_", "fold_to_cbet_draw_"}) {
                out.push_back(stem + r);
                out.push_back(stem + r + "_opportunity");
            }
        }
        return out;
    }();
    return names;
}

// Yields a scalar subquery, which reads as null when no current known row matches. Only a name
// accepted by field_source gets into the SQL text.
std::string expression(std::string_view field, bool available) {
    const auto source = field_source(field);
    if (!source) throw core::ValueError("Unknown continuation-bet field: " + std::string(field));
    const std::string alias = " AS \"" + std::string(field) + "\"";
    if (!available) return "NULL" + alias;
    // The digest lies behind the wide texts of the hand row: its narrow
    // index entry answers without reading them.
    return "(SELECT c." + source->first +
           " FROM draw_continuation c JOIN hands h INDEXED BY hands_row_identity ON h.id=c.hand_row_id AND "
           "h.digest=c.source_digest WHERE "
           "c.hand_row_id=p.hand_row_id AND c.player=p.player AND c.round=" +
           std::to_string(source->second) + " AND c.format_version=1 AND c.state='known')" + alias;
}

std::optional<int64_t> joined_round(std::string_view field) {
    const auto source = field_source(field);
    if (!source) return std::nullopt;
    return source->second;
}

namespace {

// The join, its fields and its state columns all build on this alias, so they must be used
// together in one query for the same round.
std::string round_alias(int64_t round) { return "continuation_" + std::to_string(round); }

}  // namespace

// Needs round_join of the same round in the query. The CASE has no ELSE, so an unavailable row and
// an absent row both read as null, never as 0.
std::string joined_expression(std::string_view field) {
    const auto source = field_source(field);
    if (!source) throw core::ValueError("Unknown continuation-bet field: " + std::string(field));
    const std::string c = round_alias(source->second);
    return "CASE WHEN " + c + ".state='known' THEN " + c + "." + source->first + " END AS \"" + std::string(field) + "\"";
}

// The digest test belongs to the ON clause: in a WHERE it would remove participants without a
// current row instead of leaving them with nulls.
std::string round_join(int64_t round) {
    const std::string c = round_alias(round);
    // The key holds one row per round, so the join never repeats a
    // participant row; a row of another digest or format joins none. An
    // unavailable row joins too (its fields read as null), so coverage can
    // read its state from the same lookup.
    return " LEFT JOIN draw_continuation " + c + " ON " + c + ".hand_row_id=p.hand_row_id AND " + c +
           ".player=p.player AND " + c + ".round=" + std::to_string(round) + " AND " + c + ".format_version=1 AND " +
           "EXISTS (SELECT 1 FROM hands " + c + "_hand INDEXED BY hands_row_identity WHERE " + c + "_hand.id=" + c +
           ".hand_row_id AND " + c + "_hand.digest=" + c + ".source_digest)";
}

// Starts with a comma so it can be appended to a select list. The whole-hand row needs its own
// lookup because its player is empty and the join matches on p.player.
std::string round_state_columns(int64_t round) {
    const std::string c = round_alias(round), r = std::to_string(round);
    // No player's row is written beside a whole-hand row, so this lookup
    // is a miss in the key for almost every participant row.
    return "," + c + ".state AS \"" + c + "_state\",EXISTS (SELECT 1 FROM draw_continuation " + c +
           "_whole JOIN hands " + c + "_whole_hand INDEXED BY hands_row_identity ON " + c + "_whole_hand.id=" + c +
           "_whole.hand_row_id AND " + c + "_whole_hand.digest=" + c + "_whole.source_digest WHERE " + c +
           "_whole.hand_row_id=p.hand_row_id AND " + c + "_whole.player='' AND " + c + "_whole.round=" + r + " AND " +
           c + "_whole.format_version=1 AND " + c + "_whole.state='unavailable') AS \"" + c + "_whole\"";
}

// The set removes repeats and sorts: cbet_draw_3, fold_to_cbet_draw_1 and cbet_draw_3_opportunity
// give 1 and 3. Fields of other sources are skipped.
std::vector<int64_t> definition_rounds(const json& definition) {
    std::set<int64_t> rounds;
    for (const auto& field : digest_projection::predicate_fields(definition)) {
        if (const auto source = field_source(field)) rounds.insert(source->second);
    }
    return {rounds.begin(), rounds.end()};
}

std::vector<sidecar::Object> expected_objects() {
    // The table must stay first: install_schema takes its DDL from the front, and every later
    // object is created as a trigger.
    std::vector<sidecar::Object> out = {
        {"table", std::string(TABLE), TABLE_DDL},
        digest_projection::trigger("draw_continuation_removed", "AFTER DELETE ON draw_continuation", RAISE_GENERATION)};
    for (auto& object : digest_projection::invalidation_triggers(TABLE)) out.push_back(std::move(object));
    return out;
}

std::string generation(core::Connection& db) {
    if (!layout::table_exists(db, "meta")) return "missing";
    const auto format = sidecar::meta_raw(db, FORMAT_KEY);
    const auto* text = format ? std::get_if<std::string>(&*format) : nullptr;
    if (text == nullptr || *text != "1") return "missing";
    const auto value = sidecar::read_generation(db, GENERATION_KEY, GENERATION_REFUSAL);
    if (value == "missing") throw std::runtime_error(GENERATION_REFUSAL);
    return value;
}

bool schema_ready(core::Connection& db) {
    static const std::vector<sidecar::Object> expected = expected_objects();
    return digest_projection::layout_ready(db, LAYOUT, expected);
}

void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, INSTALL_OUTSIDE);
    if (schema_ready(db)) return;
    const auto objects = expected_objects();
    if (!layout::table_exists(db, TABLE)) db.exec(objects.front().ddl);
    // Rows kept while an object was absent may have missed an invalidation, so they are all
    // dropped and become pending again.
    db.exec("DELETE FROM draw_continuation");
    digest_projection::create_missing_triggers(db, LAYOUT, objects);
    db.exec("INSERT OR REPLACE INTO meta(key,value) VALUES ('draw_continuation_format','1')");
    // An existing generation is kept, and the raise that follows moves it on: a fresh database
    // goes from 1 to 2, one at 7 to at least 8, so a value read before the reset does not come
    // back.
    db.exec("INSERT OR IGNORE INTO meta(key,value) VALUES ('draw_continuation_generation','1')");
    db.exec(RAISE_GENERATION);
}

void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Rows& rows) {
    for (const auto& [key, row] : rows) {
        auto upsert = sql.use(UPSERT);
        upsert->bind(1, row_id)
            .bind(2, key.first)
            .bind(3, key.second)
            .bind(4, digest)
            .bind(5, row.state)
            .bind(6, row.cbet_opportunity)
            .bind(7, row.cbet)
            .bind(8, row.fold_opportunity)
            .bind(9, row.fold)
            .run();
    }
}

void publish_hand(sidecar::Statements& sql, int64_t row_id, const json& hand,
                  const std::vector<facts::DecisionFact>& decisions) {
    if (sidecar::int_member(hand, "schema_version") != 1) return;
    if (!sidecar::cached_ready(sql, TABLE, [&] { return schema_ready(sql.db()); })) return;
    std::string digest;
    int64_t bytes = 0;
    // Digest and length come from the stored hand, not from the argument, so the rows are bound to
    // what the database holds. A text of exactly 524288 bytes is still projected; one byte more
    // gives the whole-hand rows.
    if (!digest_projection::stored_size(sql, row_id, digest, bytes)) return;
    write_rows(sql, row_id, digest, bytes <= MAX_HAND_BYTES ? project(hand, decisions) : whole_hand_unavailable());
}

void publish_hand(core::Connection& db, int64_t row_id, const json& hand,
                  const std::vector<facts::DecisionFact>& decisions) {
    sidecar::Statements sql(db);
    publish_hand(sql, row_id, hand, decisions);
}

std::vector<Ticket> build_batch(core::Connection& snapshot, const Check& check,
                                const std::function<void()>& on_empty, int64_t after) {
    std::vector<Ticket> out;
    if (!schema_ready(snapshot)) return out;
    // The hands are walked in id order (the unary plus keeps the status
    // indexes out), so the first pending hands come back at once; through
    // an index every hand would be tested and sorted before the first row,
    // spending the whole time budget on one batch of one hand.
    static const std::string pending =
        "SELECT h.id, h.digest, CASE WHEN length(CAST(h.canonical AS BLOB))<=?1 THEN h.canonical END "
        "FROM hands h WHERE h.id>?3 AND +h.status='complete' AND +h.family='draw' AND EXISTS (SELECT 1 FROM participant_facts p, "
        "(SELECT 1 AS round UNION ALL SELECT 2 UNION ALL SELECT 3) r WHERE p.hand_row_id=h.id AND NOT EXISTS "
        "(SELECT 1 FROM draw_continuation c WHERE c.hand_row_id=h.id AND c.round=r.round AND "
        "c.source_digest=h.digest AND c.format_version=1 AND (c.player=p.player OR (c.player='' AND "
        "c.state='unavailable')))) ORDER BY h.id LIMIT ?2";
    digest_projection::build_batch(
        snapshot, pending, DIGEST_UNVERIFIED, check, on_empty, [&](const digest_projection::Pending& hand) {
            Ticket ticket{.id = hand.id, .digest = hand.digest, .rows = {}};
            // The text was over the byte limit and was not loaded. Writing whole-hand rows settles
            // the hand, which would otherwise be selected again.
            if (hand.hand == nullptr) {
                ticket.rows = whole_hand_unavailable();
            } else {
                // For a hand with too many players or events this list is empty, and project then
                // answers unavailable from the same limits before it needs a fact.
                const auto decisions = digest_projection::batch_decisions(*hand.hand, hand.id, MAX_PLAYERS);
                ticket.rows = project(*hand.hand, decisions, check);
            }
            out.push_back(std::move(ticket));
        }, after);
    return out;
}

bool publish_batch(core::Connection& writer, const std::vector<Ticket>& tickets, const Check& check,
                   int64_t* served_through) {
    sidecar::Statements sql(writer);
    // A hand that changed its status or family since the snapshot yields no digest here, so its
    // ticket is skipped just like one whose digest changed.
    const bool written = digest_projection::publish_current(
        sql, tickets, "SELECT digest FROM hands WHERE id=?1 AND status='complete' AND family='draw'", check,
        [&](const Ticket& ticket) { write_rows(sql, ticket.id, ticket.digest, ticket.rows); }, served_through);
    // Upserts do not fire the delete trigger, so the generation is raised here, by one for the
    // batch however many tickets were written.
    if (written) writer.exec(RAISE_GENERATION);
    return written;
}

}  // namespace qm::draw_continuation
