/*
 * Replays the first betting round of a hand event by event and derives, for each player, whether a
 * re-raise over a single opening was possible and whether it was made. `project` fills one seat
 * and one row for each player, then `Walk` advances the seats, checks every decision against the
 * supplied facts and edits the rows through a shared reference. The rows reach the table along two
 * paths: `publish_hand` projects and writes at once, while `build_batch` only reads and
 * `publish_batch` writes its tickets later. Both `publish_hand` and `build_batch` do nothing until
 * `install_schema` has completed the layout. Rows carry the digest of their hand, so a stale row
 * is ignored by readers without having to be deleted.
 */
#include "quill_mark/projections/raise_opportunities.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/hud_storage.hpp"
#include "quill_mark/storage/schema/layout.hpp"

namespace qm::raise_opportunities {

namespace {

using nlohmann::json;

// `install_schema` executes this text and `schema_ready` passes the same text on as the expected
// form, so an edit here also changes what existing databases are compared with. The check on `hit`
// forbids a hit without an opportunity.
const std::string TABLE_DDL =
    "CREATE TABLE raise_opportunities("
    "hand_row_id INTEGER NOT NULL REFERENCES hands(id) ON DELETE CASCADE,"
    "player TEXT NOT NULL,"
    "source_digest TEXT NOT NULL,"
    "format_version INTEGER NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('known','unavailable')),"
    "reason TEXT,"
    "opportunity INTEGER NOT NULL CHECK(opportunity IN (0,1)),"
    "hit INTEGER NOT NULL CHECK(hit IN (0,1) AND hit<=opportunity),"
    "PRIMARY KEY(hand_row_id,player))";

const digest_projection::Layout LAYOUT{TABLE, FORMAT_KEY, GENERATION_KEY, LAYOUT_REFUSAL, VERSION_REFUSAL,
                                       GENERATION_REFUSAL};

// The format version is the literal 1 here, and again in `expression`, in the pending query and in
// the format key that `install_schema` writes; these places have to change together. On conflict
// every value column is replaced, so a hand projected again under a new digest leaves nothing of
// its old row.
constexpr const char* UPSERT =
    "INSERT INTO raise_opportunities(hand_row_id,player,source_digest,format_version,state,reason,opportunity,hit) "
    "VALUES (?1,?2,?3,1,?4,?5,?6,?7) ON CONFLICT(hand_row_id,player) DO UPDATE SET "
    "source_digest=excluded.source_digest,format_version=excluded.format_version,state=excluded.state,"
    "reason=excluded.reason,opportunity=excluded.opportunity,hit=excluded.hit";

// The counter is stored as text, hence the casts both ways. Without the key the update matches no
// row and passes silently, which is why `bump` tests for the key first.
constexpr const char* RAISE_GENERATION =
    "UPDATE meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='raise_opportunities_generation'";

bool is_decision(std::string_view kind) {
    return kind == "check" || kind == "bet" || kind == "call" || kind == "raise" || kind == "fold";
}

// Both flags stay 0, which satisfies the table's checks but means nothing here; a reader has to
// test `state` before using them.
Row unavailable_row(const char* reason) { return Row{.state = "unavailable", .reason = reason}; }

struct Seat {
    int64_t stack = 0;
    // Live chips paid in this round. Dead money lowers `stack` and feeds the pot but is not
    // counted here.
    int64_t street = 0;
    bool folded = false;
    // False for a player sitting out, until an enrolling event of that player sets it.
    bool active = true;
    std::optional<int64_t> acted;  // the price at the player's last decision
};

struct Opening {
    // How far the opening lifted the price, not its total: a raise from 10 to 30 gives 20.
    int64_t increment = 0;
    bool short_opening = false;
    // When set, the opening cannot be used to judge a re-raise, and a player who could otherwise
    // respond becomes unavailable with this reason.
    const char* issue = nullptr;
};

// The first betting round walked event by event; `step` answers the reason
// that makes the whole hand unavailable, or null.
class Walk {
public:
    // Keeps a reference to `rows` and pointers into `decisions`, so both must outlive the walk. A
    // missing big blind becomes 0, which `reraise_possible` later reports as an unknown minimum.
    Walk(const json& hand, std::unordered_map<std::string, Seat> seats,
         const std::vector<facts::DecisionFact>& decisions, Rows& rows)
        : seats_(std::move(seats)),
          rows_(rows),
          schema_(sidecar::int_member(hand, "schema_version").value_or(0)),
          big_blind_(sidecar::int_member(hand, "big_blind").value_or(0)),
          betting_(sidecar::text_member(hand, "betting")),
          room_(sidecar::text_member(hand, "room")) {
        // `emplace` keeps the first fact if two share an event index.
        for (const auto& fact : decisions) facts_.emplace(fact.event_index, &fact);
    }

    const char* step(int64_t index, const json& event) {
        const auto seat_at = seats_.find(sidecar::text_member(event, "actor"));
        // An event whose actor holds no seat moves no chips in this replay and is passed over.
        if (seat_at == seats_.end()) return nullptr;
        const std::string& actor = seat_at->first;
        Seat& seat = seat_at->second;
        const std::string kind = sidecar::text_member(event, "kind");
        int64_t amount = 0;
        // A missing or null amount counts as 0; a negative or unreadable one ends the walk.
        if (const auto found = event.find("amount"); found != event.end() && !found->is_null()) {
            const auto value = sidecar::int_of(*found);
            if (!value || *value < 0) return INVALID_PAYMENT;
            amount = *value;
        }
        // An automatic fold has no decision behind it: no fact is looked up and the seat is not
        // enrolled, but the seat is still marked folded below.
        const bool automatic_fold = kind == "fold" && sidecar::true_member(event, "automatic");
        // Enrolment comes before `decide`, so that the actor already counts as funded when the
        // price is worked out.
        if (!automatic_fold && sidecar::enrols(kind)) seat.active = true;
        if (!automatic_fold && is_decision(kind)) {
            // Must run before the payment below, because the facts describe the stack, price and
            // aggressor count as they stood before the action.
            if (const char* reason = decide(index, actor, seat, kind, amount)) return reason;
        }
        if (kind == "post" || kind == "bet" || kind == "call" || kind == "raise") {
            seat.stack -= amount;
            pot_ += amount;
            // Dead money does not help to match the price, so it stays out of the street total.
            if (!sidecar::true_member(event, "dead")) seat.street += amount;
        } else if (kind == "return") {
            seat.stack += amount;
            pot_ -= amount;
            // With a single aggressor so far, the wager coming back means nobody should be
            // measured against it any more. The replacement opening carries an issue, so a later
            // response is reported as unavailable.
            if (aggressors_ == 1) opening_ = Opening{.increment = 0, .short_opening = false, .issue = OPENING_RETURNED};
        } else if (kind == "collect") {
            seat.stack += amount;
            pot_ -= amount;
        } else if (kind == "fold") {
            seat.folded = true;
        }
        // Paying exactly the whole stack leaves 0 and is a valid all-in; a stack of 100 paying 120
        // falls to -20 and rejects the hand.
        return seat.stack < 0 ? PAYMENTS_EXCEED : nullptr;
    }

private:
    static bool funded(const Seat& seat) { return seat.active && !seat.folded && seat.stack > 0; }

    // The highest live total of any seat, folded ones included. While at least two players are
    // funded the price is no less than the big blind: if a big blind of 100 is posted all-in for
    // 60, the others still face 100. With one funded player left, the 60 stands.
    int64_t price() const {
        int64_t out = 0;
        int funded_players = 0;
        for (const auto& [name, seat] : seats_) {
            out = std::max(out, seat.street);
            if (funded(seat)) ++funded_players;
        }
        return funded_players > 1 ? std::max(out, big_blind_) : out;
    }

    // Whether the rules of the first round let the actor re-raise here, or
    // the reason they are not established.
    bool reraise_possible(const std::string& actor, const Seat& seat, int64_t price, int64_t facing,
                          const char*& reason) const {
        // Calling would take the whole stack, so nothing remains to raise with: a stack of 100
        // facing 100 fails, 101 passes.
        if (seat.stack <= facing) return false;
        // A raise needs someone who can pay more than the current price. An opponent who is
        // already all-in, or whose total with the rest of the stack only reaches the price, does
        // not count.
        const bool opponent_can_add = std::any_of(seats_.begin(), seats_.end(), [&](const auto& entry) {
            return entry.first != actor && funded(entry.second) && entry.second.street + entry.second.stack > price;
        });
        if (!opponent_can_add) return false;
        const bool fixed_limit = betting_ == "limit";
        // The order of these tests decides which reason is reported. A branch that sets `reason`
        // still falls through to `return true`, so the caller must look at `reason` before
        // trusting the result.
        if (!opening_ || big_blind_ <= 0) {
            reason = MINIMUM_UNKNOWN;
        } else if (opening_->issue != nullptr) {
            reason = opening_->issue;
        } else if (fixed_limit && room_ != "PokerStars") {
            reason = FIXED_LIMIT_ROOM;
        } else if (fixed_limit && opening_->increment != big_blind_) {
            reason = FIXED_LIMIT_OPENING;
        } else if (!fixed_limit) {
            // A short all-in opening does not reopen the betting for a
            // player who already acted.
            if (opening_->short_opening && seat.acted && price - *seat.acted < big_blind_) return false;
            // Both bounds are chips paid now, call included. With 45 in the pot, 25 to call and an
            // opening increment of 20 over a big blind of 10, the ceiling is 45+50=95 and the
            // minimum 25+20=45, so a raise fits. When the ceiling lies below the minimum, only a
            // stack no larger than the ceiling can still go in.
            if (betting_ == "pot_limit") {
                const int64_t ceiling = pot_ + 2 * facing;
                const int64_t minimum = facing + std::max(big_blind_, opening_->increment);
                if (ceiling <= facing || (ceiling < minimum && seat.stack > ceiling)) return false;
            }
        }
        return true;
    }

    // Checks the replay against the recorded fact, then judges the re-raise, then registers the
    // actor's own bet or raise. The judgement has to come first, since the actor's raise would
    // change the aggressor count and, as a first raise, the opening.
    const char* decide(int64_t index, const std::string& actor, Seat& seat, const std::string& kind, int64_t amount) {
        const int64_t level = price();
        const int64_t facing = std::max<int64_t>(level - seat.street, 0);
        const auto found = facts_.find(index);
        if (found == facts_.end()) return DECISION_DISAGREES;
        const auto& fact = *found->second;
        // Schema 1 numbers its rounds in `phase`, later ones in `betting_round`; `project` picks
        // the event key by the same rule.
        const auto clock = schema_ == 1 ? fact.phase : fact.betting_round;
        // One differing value is enough to reject the whole hand, because from then on the
        // replayed chips could not be relied on for any player.
        if (fact.player != actor || clock != 0 || fact.stack_before != seat.stack || fact.facing_bet != facing ||
            fact.prior_aggressor != aggressors_) {
            return DECISION_DISAGREES;
        }
        const bool raise = kind == "raise";
        // Blinds are posts and do not count as aggressors, so exactly one means a single voluntary
        // bet or raise. A check cannot occur facing a price and is left out.
        if ((kind == "fold" || kind == "call" || raise) && facing > 0 && aggressors_ == 1) {
            const char* reason = nullptr;
            const bool possible = reraise_possible(actor, seat, level, facing, reason);
            // `project` creates a row for each seat, so `at` finds the actor.
            Row& row = rows_.at(actor);
            // An unestablished rule takes precedence over a contradiction. Either one overwrites
            // what was measured for this player earlier.
            if (reason != nullptr || (raise && !possible)) {
                row = unavailable_row(reason != nullptr ? reason : RAISE_CONTRADICTS);
            } else if (row.state == "known" && possible && row.opportunity == 0) {
                // Only the first opportunity counts: once set, a later spot cannot change `hit`,
                // and an unavailable row is never turned back into a known one.
                row.opportunity = 1;
                row.hit = raise ? 1 : 0;
            }
        }
        if (kind == "bet" || raise) {
            // `amount` is what is paid now, not the new total: with 5 already in and a price of
            // 10, paying 25 gives 5+25-10=20.
            const int64_t increment = seat.street + amount - level;
            if (aggressors_ == 0) {
                // Only the first aggressive action is recorded as the opening. An issue does not
                // stop the walk, as it matters only if somebody later faces this opening. The
                // comparison with `seat.stack` detects an all-in because the payment has not been
                // deducted yet.
                Opening opening{.increment = increment, .short_opening = increment < big_blind_, .issue = nullptr};
                if (increment <= 0) {
                    opening.issue = OPENING_NO_INCREASE;
                } else if (opening.short_opening && amount != seat.stack) {
                    opening.issue = OPENING_SHORT;
                } else if (betting_ == "pot_limit" && amount > pot_ + 2 * facing) {
                    opening.issue = OPENING_OVER_POT;
                }
                opening_ = opening;
            }
            // Raised after the fact was compared, since the fact counts earlier aggressors only.
            // At 2, re-raise spots are no longer measured.
            ++aggressors_;
        }
        const bool pays = kind == "bet" || kind == "call" || raise;
        // A check, a fold or a short all-in call still records the full price. After a limp to
        // 100, a short all-in to 160 adds only 60, less than a big blind of 100, so the limper
        // gets no chance to re-raise.
        seat.acted = std::max(level, pays ? seat.street + amount : level);
        return nullptr;
    }

    std::unordered_map<std::string, Seat> seats_;
    std::unordered_map<int64_t, const facts::DecisionFact*> facts_;
    Rows& rows_;
    int64_t schema_;
    int64_t big_blind_;
    std::string betting_;
    std::string room_;
    // Built from the replayed events alone, dead money included; the pot-limit bounds depend on
    // it.
    int64_t pot_ = 0;
    int64_t aggressors_ = 0;
    std::optional<Opening> opening_;
};

}  // namespace

// The pending query in `build_batch` accepts this one row, under the empty player name, as
// covering every participant of the hand.
Rows whole_hand_unavailable(const std::string& reason) {
    return {{"", Row{.state = "unavailable", .reason = reason}}};
}

Rows project(const json& hand, const std::vector<facts::DecisionFact>& decisions, const Check& check) {
    Rows rows;
    const json* players = hand.is_object() && hand.contains("players") ? &hand["players"] : nullptr;
    if (players == nullptr || !players->is_array() || players->empty()) {
        return whole_hand_unavailable(UNSUPPORTED_CHRONOLOGY);
    }
    std::unordered_map<std::string, Seat> seats;
    bool supported = true;
    for (const auto& player : *players) {
        const std::string name = sidecar::text_member(player, "name");
        const auto stack = sidecar::int_member(player, "stack");
        if (name.empty() || !stack || *stack < 0) {
            // The loop goes on after a bad entry so that each readable player still gets a row to
            // carry the reason.
            supported = false;
            continue;
        }
        // A player who never meets a qualifying spot keeps this row, a known zero.
        rows[name] = Row{};
        const bool sitting_out = sidecar::true_member(player, "sitting_out");
        Seat seat;
        seat.stack = *stack;
        seat.active = !sitting_out;
        // `emplace` stands first so that it runs even after an earlier failure; it returns false
        // for a repeated name, which makes the hand unsupported.
        supported = seats.emplace(name, seat).second && supported;
    }
    const auto unavailable = [&rows](const char* reason) {
        for (auto& entry : rows) entry.second = unavailable_row(reason);
        return rows;
    };
    const auto schema = sidecar::int_member(hand, "schema_version");
    const json* events = hand.contains("events") ? &hand["events"] : nullptr;
    // A missing schema version equals neither 1 nor 2 and is refused as well.
    if (!supported || (schema != 1 && schema != 2) || players->size() < MIN_PLAYERS ||
        players->size() > MAX_PLAYERS || events == nullptr || !events->is_array() || events->size() > MAX_EVENTS) {
        return unavailable(UNSUPPORTED_CHRONOLOGY);
    }
    const auto rounds = sidecar::event_rounds(*events, schema == 1 ? "phase" : "betting_round");
    Walk walk(hand, std::move(seats), decisions, rows);
    // Stops at the first event outside round 0; later rounds have no bearing on the result.
    for (size_t i = 0; i < events->size() && rounds[i] == 0; ++i) {
        if (check) check();
        // One contradiction discards the rows measured so far for all players, not just for the
        // actor.
        if (const char* reason = walk.step(static_cast<int64_t>(i), (*events)[i])) return unavailable(reason);
    }
    return rows;
}

const std::vector<std::string>& fields() {
    static const std::vector<std::string> names = {"raise_v2_three_bet", "raise_v2_three_bet_opportunity",
                                                   "hybrid_raise_v2_three_bet",
                                                   "hybrid_raise_v2_three_bet_opportunity"};
    return names;
}

std::string expression(std::string_view field, bool available) {
    const auto& names = fields();
    // The name is pasted into the SQL text, so nothing outside the fixed list may get past this
    // test.
    if (std::find(names.begin(), names.end(), field) == names.end()) {
        throw core::ValueError("Unknown raise opportunity field: " + std::string(field));
    }
    const std::string alias = " AS \"" + std::string(field) + "\"";
    if (!available) return "NULL" + alias;
    // The hybrid names share the columns of the plain ones; only the suffix decides.
    const char* column = field.ends_with("_opportunity") ? "opportunity" : "hit";
    // The digest lies behind the wide texts of the hand row: its narrow
    // index entry answers without reading them.
    return "(SELECT r." + std::string(column) +
           " FROM raise_opportunities r JOIN hands h INDEXED BY hands_row_identity ON h.id=r.hand_row_id AND "
           "h.digest=r.source_digest WHERE "
           "r.hand_row_id=p.hand_row_id AND r.player=p.player AND r.format_version=1 AND r.state='known')" +
           alias;
}

std::set<std::string> definition_fields(const json& definition) {
    const auto& names = fields();
    std::set<std::string> out;
    for (auto& field : digest_projection::predicate_fields(definition)) {
        if (std::find(names.begin(), names.end(), field) != names.end()) out.insert(field);
    }
    return out;
}

std::vector<sidecar::Object> expected_objects() {
    // The table must stay first, because `install_schema` creates it from `front()`.
    std::vector<sidecar::Object> out = {{"table", std::string(TABLE), TABLE_DDL}};
    for (auto& object : digest_projection::invalidation_triggers(TABLE)) out.push_back(std::move(object));
    // Deleting a row withdraws an answer, so it advances both counters just as `bump` does.
    out.push_back(digest_projection::trigger(
        "raise_opportunities_removed", "AFTER DELETE ON raise_opportunities",
        sidecar::trigger_counter_raise("meta", GENERATION_KEY, 1, GENERATION_EXHAUSTED) + " " +
            sidecar::trigger_counter_raise("hud_cache_meta", "context_revision", 0, CONTEXT_EXHAUSTED)));
    return out;
}

bool schema_ready(core::Connection& db) {
    static const std::vector<sidecar::Object> expected = expected_objects();
    return digest_projection::layout_ready(db, LAYOUT, expected);
}

std::string generation(core::Connection& db) {
    return sidecar::read_generation(db, GENERATION_KEY, GENERATION_REFUSAL);
}

void install_schema(core::Connection& db) {
    sidecar::require_transaction(db, INSTALL_OUTSIDE);
    // A complete layout returns here with its rows untouched; the reset below is only for a
    // partial or absent one.
    if (schema_ready(db)) return;
    if (!layout::catalogue_entry(db, "hud_cache_meta")) {
        db.exec(std::string(hud_storage::CACHE_META_SQL));
        db.exec("INSERT INTO hud_cache_meta(key,value) VALUES ('context_revision','0')");
    }
    const auto objects = expected_objects();
    if (!layout::table_exists(db, TABLE)) db.exec(objects.front().ddl);
    // The removal trigger may survive without the generation; it would
    // abort the reset below, so the generation comes first.
    db.exec("INSERT OR IGNORE INTO meta(key,value) VALUES ('raise_opportunities_generation','1')");
    // The rows can be derived again, so after an incomplete layout they are dropped and
    // `build_batch` finds their hands pending. The missing triggers are created only afterwards
    // and do not fire for this delete.
    db.exec("DELETE FROM raise_opportunities");
    digest_projection::create_missing_triggers(db, LAYOUT, objects);
    db.exec("INSERT OR REPLACE INTO meta(key,value) VALUES ('raise_opportunities_format','1')");
}

// Rows of players not named in `rows` are left as they are. After a digest change they still carry
// the old digest and no longer match in `expression`.
void write_rows(sidecar::Statements& sql, int64_t row_id, std::string_view digest, const Rows& rows) {
    for (const auto& [player, row] : rows) {
        auto upsert = sql.use(UPSERT);
        upsert->bind(1, row_id)
            .bind(2, player)
            .bind(3, digest)
            .bind(4, row.state)
            .bind(5, row.reason)
            .bind(6, row.opportunity)
            .bind(7, row.hit)
            .run();
    }
}

void publish_hand(sidecar::Statements& sql, int64_t row_id, const json& hand,
                  const std::vector<facts::DecisionFact>& decisions) {
    if (!sidecar::cached_ready(sql, TABLE, [&] { return schema_ready(sql.db()); })) return;
    std::string digest;
    int64_t bytes = 0;
    if (!digest_projection::stored_size(sql, row_id, digest, bytes)) return;
    // A hand above the byte limit is not projected; it gets a single whole-hand row so that it
    // does not stay pending.
    write_rows(sql, row_id, digest,
               bytes <= MAX_HAND_BYTES ? project(hand, decisions) : whole_hand_unavailable(SOURCE_TOO_LARGE));
}

void publish_hand(core::Connection& db, int64_t row_id, const json& hand,
                  const std::vector<facts::DecisionFact>& decisions) {
    sidecar::Statements sql(db);
    publish_hand(sql, row_id, hand, decisions);
}

void bump(core::Connection& writer) {
    const std::string value = generation(writer);
    const int64_t context = hud_storage::context_revision(writer);
    // The test for "missing" must precede `stoll`, which throws on text without a number. Both
    // limits are checked before either update, so one counter cannot advance without the other.
    if (value == "missing" || std::stoll(value) >= MAX_REVISION || context >= MAX_REVISION) {
        throw std::runtime_error(EXHAUSTED);
    }
    writer.exec(RAISE_GENERATION);
    writer.exec(std::string(hud_storage::REVISION_ADVANCE_SQL));
}

std::vector<Ticket> build_batch(core::Connection& snapshot, const Check& check,
                                const std::function<void()>& on_empty, int64_t after) {
    std::vector<Ticket> out;
    if (!schema_ready(snapshot)) return out;
    // A hand is pending while some participant lacks a row of the current digest and format and no
    // whole-hand row stands in. Text over the limit comes back as null instead of being loaded.
    // The unary plus on `status` keeps SQLite from using an index for that term, which favours
    // walking the ids in order from the cursor.
    static const std::string pending =
        "SELECT h.id, h.digest, CASE WHEN length(CAST(h.canonical AS BLOB))<=?1 THEN h.canonical END "
        "FROM hands h WHERE h.id>?3 AND +h.status='complete' AND EXISTS (SELECT 1 FROM participant_facts p WHERE "
        "p.hand_row_id=h.id AND NOT EXISTS (SELECT 1 FROM raise_opportunities r WHERE r.hand_row_id=h.id AND "
        "r.source_digest=h.digest AND r.format_version=1 AND (r.player=p.player OR (r.player='' AND "
        "r.state='unavailable')))) ORDER BY h.id LIMIT ?2";
    digest_projection::build_batch(
        snapshot, pending, DIGEST_UNVERIFIED, check, on_empty, [&](const digest_projection::Pending& hand) {
            Ticket ticket{.id = hand.id, .digest = hand.digest, .rows = {}};
            // Null stands for the text the query withheld for its size.
            if (hand.hand == nullptr) {
                ticket.rows = whole_hand_unavailable(SOURCE_TOO_LARGE);
            } else {
                const auto decisions = digest_projection::batch_decisions(*hand.hand, hand.id, MAX_PLAYERS);
                ticket.rows = project(*hand.hand, decisions, check);
            }
            out.push_back(std::move(ticket));
        }, after);
    return out;
}

bool publish_batch(core::Connection& writer, const std::vector<Ticket>& tickets, const Check& check,
                   int64_t* served_through) {
    sidecar::require_transaction(writer, PUBLISH_OUTSIDE);
    sidecar::Statements sql(writer);
    // Tickets come from an earlier snapshot, so the digest is read again here and a hand that has
    // changed since is not written.
    const bool written = digest_projection::publish_current(
        sql, tickets, "SELECT digest FROM hands WHERE id=?1 AND status='complete'", check,
        [&](const Ticket& ticket) { write_rows(sql, ticket.id, ticket.digest, ticket.rows); }, served_through);
    // One bump covers the whole batch, in the same transaction as its rows; a batch that wrote
    // nothing leaves the counters alone.
    if (written) bump(writer);
    return written;
}

}  // namespace qm::raise_opportunities
