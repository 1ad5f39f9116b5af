// The stored price-origin ledger: what the import publishes, what removes it
// and queues the hand again, the atomic publication, the proof packet and
// the hash chain that proves it again, and the namespace admission.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hands/hybrid_hands.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/storage/statement_cache.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"

namespace causal = qm::causal_wager_projection;
using nlohmann::json;
using qm::store::Store;
using namespace qm::testing;

namespace {

using qm::testing::row_count;

struct Header {
    std::string state, reason, schema, family, events, proof_rows;
    int64_t decisions = -1;
};

Header header(qm::core::Connection& db, int64_t row_id) {
    auto select = db.prepare(
        "SELECT state, reason, source_schema_version, source_family, source_event_count, decision_count,"
        " proof_rows_sha256 FROM causal_wager_hands WHERE hand_row_id = ?1");
    select.bind(1, row_id);
    if (!select.step()) {
        Header none;
        none.state = "<none>";
        return none;
    }
    // The values follow the field order of Header and not that of the SELECT. decisions is the
    // last field, so column 6, the proof hash, is read before column 5, the count.
    return {select.column_text(0),
            text_of(select.column_value(1)),
            text_of(select.column_value(2)),
            text_of(select.column_value(3)),
            text_of(select.column_value(4)),
            select.column_text(6),
            select.column_int64(5)};
}

// Returns 0 for a hand that is not queued. This is unambiguous, because a queued hand starts at
// revision 1.
int64_t revision(qm::core::Connection& db, int64_t row_id) {
    auto select = db.prepare("SELECT revision FROM causal_wager_pending WHERE hand_row_id = ?1");
    select.bind(1, row_id);
    return select.step() ? select.column_int64(0) : 0;
}

// Reads the digest that read_proof and derive compare with the stored source. A missing hand gives
// an empty string.
std::string hand_digest(qm::core::Connection& db, int64_t row_id) {
    auto select = db.prepare("SELECT digest FROM hands WHERE id = ?1");
    select.bind(1, row_id);
    return select.step() ? select.column_text(0) : std::string();
}

// The hand as stored (the import fills in its round markers).
json stored_hand(qm::core::Connection& db, int64_t row_id) {
    return json::parse(*db.query_text("SELECT canonical FROM hands WHERE id = " + std::to_string(row_id)));
}

// The hand has to be complete, as an incomplete one gets no header. It is the fixture's example of
// a hand that is stored and finished but that the ledger refuses for its source contract.
json complete_hybrid() {
    hybrid_hands::Hand h("drawmaha_high.barge.qm1");
    h.opening().board(1, {"As", "Kd", "7c"});
    h.pay("bet", 1, "Bob", 2).act("fold", 1, "Ann");
    h.collect(1, "Bob", 6);
    return h.hand;
}

// A store with the two pure-draw hands and a complete hybrid one imported.
struct CausalStore : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so the directory outlives the
    // store whose file lies in it, and db refers to a connection the store already holds.
    TempDir dir;
    Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::core::Connection& db = *store.db;
    int64_t four = 0, two = 0, hybrid = 0;

    // Every test in this fixture starts after one import of three hands, which leaves three
    // headers, an empty queue and generation 4.
    void SetUp() override {
        ASSERT_EQ(import_hands(store, json::array({four_player_hand(), two_calls_hand(), complete_hybrid()})).imported,
                  3);
        four = row_id_of(store, "2001");
        two = row_id_of(store, "2002");
        hybrid = row_id_of(store, "h-1");
    }

    // Fetches the current digest and generation for the caller, so a failure comes from the
    // question itself. Tests of a stale digest or generation call read_proof directly.
    causal::Proof proof(int64_t row_id, const std::string& player, int64_t event, bool evidence = true) {
        return causal::read_proof(db, row_id, player, event, hand_digest(db, row_id), causal::generation(db),
                                  evidence);
    }
};

TEST_F(CausalStore, TheImportPublishesEveryCompleteHandAndDerivingFromStorageAgrees) {
    EXPECT_TRUE(causal::capability(db));
    // Publishing during the import leaves nothing to queue. A new store starts at generation 1,
    // and three publications bring it to 4; the refusal header of the hybrid hand counts as one of
    // them.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_pending"), 0);
    // One publication each, nothing removed.
    EXPECT_EQ(causal::generation(db), "4");
    const Header h = header(db, four);
    EXPECT_EQ(h.state, "known");
    EXPECT_EQ(h.reason, "<null>");
    // The 14 decisions are the 14 rows that the ledger test lists for the same hand.
    EXPECT_EQ(h.decisions, 14);
    EXPECT_EQ(h.events, "28");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_decisions WHERE hand_row_id = " + std::to_string(four)), 14);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_transitions WHERE hand_row_id = " + std::to_string(four)),
              9);

    // The complete hybrid hand: a refusal header, no rows.
    const Header refused = header(db, hybrid);
    EXPECT_EQ(refused.state, "unavailable");
    EXPECT_EQ(refused.reason, "unsupported_source_contract");
    EXPECT_EQ(refused.schema, "<null>");
    EXPECT_EQ(refused.family, "<null>");
    EXPECT_EQ(refused.events, "<null>");
    EXPECT_EQ(refused.decisions, 0);
    // The hash covers an object with two empty lists, not an empty string, so the header of a
    // refusal can be checked in the same way as that of a known hand.
    EXPECT_EQ(refused.proof_rows, causal::canonical_hash(json{{"decisions", json::array()}, {"transitions", json::array()}}));
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_decisions WHERE hand_row_id = " + std::to_string(hybrid)),
              0);

    // A hand that is not complete gets nothing and is not queued.
    json pending = four_player_hand("2003");
    pending["complete"] = false;
    ASSERT_EQ(import_hands(store, json::array({pending})).imported, 1);
    const int64_t open = row_id_of(store, "2003");
    EXPECT_EQ(*db.query_text("SELECT status FROM hands WHERE id = " + std::to_string(open)), "pending");
    EXPECT_EQ(header(db, open).state, "<none>");
    EXPECT_EQ(revision(db, open), 0);
    // An incomplete hand neither publishes nor removes anything, so the generation stays at 4.
    EXPECT_EQ(causal::generation(db), "4");

    // The import wrote what it computed ahead; deriving again from the
    // stored text, facts and roster gives the same rows.
    for (int64_t id : {four, two}) {
        const auto stored = *db.query_text("SELECT canonical FROM hands WHERE id = " + std::to_string(id));
        // derive returns the value without storing it. Comparing proof_rows_sha256 is enough to
        // compare the rows, since that hash covers both the decisions and the transitions.
        const auto value = causal::derive(db, id, stored, hand_digest(db, id));
        EXPECT_EQ(value.header.state, "known");
        EXPECT_EQ(value.header.proof_rows_sha256, header(db, id).proof_rows);
    }

    // Publishing again over a header raises the generation by two.
    {
        // The savepoint supplies the transaction that a publication needs; write_value refuses to
        // run without one.
        qm::core::Savepoint savepoint(db, "again");
        causal::publish_hand(db, two, stored_hand(db, two));
        savepoint.release();
    }
    // Removing the old header counts one step and publishing the new one another, so 4 becomes 6.
    EXPECT_EQ(causal::generation(db), "6");
    EXPECT_EQ(header(db, two).state, "known");
    EXPECT_EQ(revision(db, two), 0);
}

TEST_F(CausalStore, InvalidationKeepsTheRowsOnlyForUnwatchedColumns) {
    const std::string id = std::to_string(four);
    // These two columns do not feed the ledger, so a rename must not throw away the rows or queue
    // the hand.
    db.exec("UPDATE hands SET filename = 'renamed.txt', updated_at = 'later' WHERE id = " + id);
    EXPECT_EQ(header(db, four).state, "known");
    EXPECT_EQ(revision(db, four), 0);

    struct Case {
        const char* name;
        std::string change;
    };
    // The updates write a column back to itself. SQLite fires an UPDATE OF trigger when a column
    // is named, whether or not its value changes, so this is enough to invalidate. Each statement
    // is narrowed to a single row, because row triggers run once per row and would otherwise raise
    // the revision by more than one.
    const std::vector<Case> cases = {
        {"digest", "UPDATE hands SET digest = digest WHERE id = " + id},
        {"decision fact", "UPDATE decision_facts SET amount = amount WHERE event_index = 2 AND hand_row_id = " + id},
        {"participant fact", "UPDATE participant_facts SET net = net WHERE player = 'Bob' AND hand_row_id = " + id},
        {"summary", "UPDATE hand_summaries SET rake = rake WHERE hand_row_id = " + id},
        {"roster", "UPDATE hand_rosters SET seat = seat WHERE player = 'Cy' AND hand_row_id = " + id},
    };
    // The previous case removed the header, so each case publishes again first. The checks for
    // state known and revision 0 make sure that what follows is the effect of this change.
    for (const auto& c : cases) {
        {
            qm::core::Savepoint savepoint(db, "publish");
            causal::publish_hand(db, four, stored_hand(db, four));
            savepoint.release();
        }
        ASSERT_EQ(header(db, four).state, "known") << c.name;
        ASSERT_EQ(revision(db, four), 0) << c.name;
        const std::string before = causal::generation(db);
        db.exec(c.change);
        EXPECT_EQ(header(db, four).state, "<none>") << c.name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_decisions WHERE hand_row_id = " + id), 0) << c.name;
        EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_transitions WHERE hand_row_id = " + id), 0) << c.name;
        EXPECT_GE(revision(db, four), 1) << c.name;
        // Removing the header raises the generation once, however many decision and transition
        // rows go with it.
        EXPECT_EQ(std::stoll(causal::generation(db)), std::stoll(before) + 1) << c.name;
    }
    // Every further change raises the queued revision.
    const int64_t queued = revision(db, four);
    // No header is left to remove here, but the two statements touch one row each and so raise the
    // revision by two. The revision thus tells a later change from the one that first queued the
    // hand.
    db.exec(cases[1].change);
    db.exec(cases[4].change);
    EXPECT_EQ(revision(db, four), queued + 2);

    // A row changed under a final header removes that header.
    {
        qm::core::Savepoint savepoint(db, "publish");
        causal::publish_hand(db, four, stored_hand(db, four));
        savepoint.release();
    }
    // The child rows are guarded as well as the sources: an edit to one stored decision makes the
    // header's proof hash untrue, so the header goes.
    db.exec("UPDATE causal_wager_decisions SET actor_stack = actor_stack + 1 WHERE event_index = 3 AND hand_row_id = " +
            id);
    EXPECT_EQ(header(db, four).state, "<none>");
    // The publication just before emptied the queue entry, so counting starts at 1 again and does
    // not go on from the earlier revision.
    EXPECT_EQ(revision(db, four), 1);
}

TEST_F(CausalStore, PublicationIsAtomic) {
    const std::string id = std::to_string(two);
    // A header written straight in a final state.
    EXPECT_EQ(error_text([&] {
                  // The source digest is copied from the hand itself, which leaves the final state
                  // at insertion as the point under test.
                  db.exec("DELETE FROM causal_wager_hands WHERE hand_row_id = " + id +
                          "; INSERT INTO causal_wager_hands(hand_row_id, source_digest, format_version,"
                          " validation_version, fact_version, decision_count, state, proof_rows_sha256)"
                          " SELECT id, digest, 1, 6, 10, 0, 'known', '' FROM hands WHERE id = " + id);
              }),
              "Causal wager publication must be atomic");

    // Outside a transaction, and at the generation's ceiling: refused, and
    // the stored rows stay as they were.
    const causal::Value value = causal::derive(db, two, *db.query_text("SELECT canonical FROM hands WHERE id = " + id),
                                               hand_digest(db, two));
    // No savepoint is open here, so write_value must refuse before it writes.
    EXPECT_EQ(error_text([&] { causal::write_value(db, two, value); }),
              "Causal wager publish requires caller transaction");
    // This must come before the generation is set to its ceiling, because the removal trigger
    // refuses to run there. With no old header left, the refusal below comes from the
    // publication's own step and not from a removal.
    db.exec("DELETE FROM causal_wager_hands WHERE hand_row_id = " + id);
    const int64_t rows = row_count(db, "SELECT COUNT(*) FROM causal_wager_decisions");
    // This is 2^53 - 1, the highest generation; one more step has to fail and not wrap or repeat a
    // value.
    db.exec("UPDATE meta SET value = '9007199254740991' WHERE key = 'causal_wager_generation'");
    {
        qm::core::Savepoint savepoint(db, "full");
        EXPECT_EQ(error_text([&] { causal::write_value(db, two, value); }),
                  "Causal wager generation exhausted; preserve database");
        // The savepoint is released and not rolled back, so whatever write_value had left behind
        // would be kept. The row count below then shows that it left nothing.
        savepoint.release();
    }
    EXPECT_EQ(header(db, two).state, "<none>");
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_decisions"), rows);
    EXPECT_EQ(causal::generation(db), "9007199254740991");
    // The removal trigger refuses to pass the ceiling too.
    EXPECT_EQ(error_text([&] { db.exec("DELETE FROM causal_wager_hands WHERE hand_row_id = " + std::to_string(four)); }),
              "Causal wager generation unavailable or exhausted");
}

TEST_F(CausalStore, StoredRefusals) {
    // A fact row that no longer matches the hand.
    const std::string id = std::to_string(two);
    // Read before the stored text is damaged, because the same good hand is passed to all three
    // publications below.
    const json hand = stored_hand(db, two);
    db.exec("UPDATE decision_facts SET facing_bet = facing_bet + 1 WHERE event_index = 2 AND hand_row_id = " + id);
    {
        qm::core::Savepoint savepoint(db, "publish");
        causal::publish_hand(db, two, hand);
        savepoint.release();
    }
    // One row's facing_bet is off by one, so the facts and the hand no longer describe the same
    // choice.
    EXPECT_EQ(header(db, two).reason, "fact_bag_mismatch");
    // A refusal is a finished answer: it is stored as a header and clears the queue entry, or the
    // hand would be tried again without end.
    EXPECT_EQ(revision(db, two), 0);

    // A canonical text past the bound is refused without being read.
    db.exec("UPDATE hands SET canonical = replace(hex(zeroblob(262200)), '0', 'x') WHERE id = " + id);
    {
        // hex writes two digits for a byte, so the 262200 zero bytes make a text of 524400
        // characters.
        qm::core::Savepoint savepoint(db, "publish");
        causal::publish_hand(db, two, hand);
        savepoint.release();
    }
    const Header limit = header(db, two);
    EXPECT_EQ(limit.reason, "source_limit");
    // Schema and event count stay null although the hand passed in has both, so the header took
    // nothing from a source it refused.
    EXPECT_EQ(limit.schema, "<null>");
    EXPECT_EQ(limit.events, "<null>");

    // A text that does not hash to the stored digest.
    db.exec("UPDATE hands SET canonical = '{}' WHERE id = " + id);
    {
        qm::core::Savepoint savepoint(db, "publish");
        // The text '{}' is short and parses, so it gets past the size bound and fails on its
        // digest. The hand passed in is still the good one, which shows that the stored text is
        // what gets checked.
        causal::publish_hand(db, two, hand);
        savepoint.release();
    }
    EXPECT_EQ(header(db, two).reason, "source_digest_mismatch");
}

TEST_F(CausalStore, FactBagBounds) {
    const std::string id = std::to_string(four);
    const json hand = stored_hand(db, four);
    // Publishes the hand with whatever the facts now hold and returns the stored reason, so the
    // bounds can be seen both as exceptions and as a header.
    const auto reason = [&] {
        qm::core::Savepoint savepoint(db, "publish");
        causal::publish_hand(db, four, hand);
        savepoint.release();
        return header(db, four).reason;
    };
    // One value past the byte bound of a table.
    db.exec("UPDATE participant_facts SET data = replace(hex(zeroblob(1048600)), '0', 'x') WHERE player = 'Ann'"
            " AND hand_row_id = " + id);
    // The text is 2097200 characters long, two for each zero byte. fact_inputs and fact_binding
    // must refuse it with the same message, since they are two ways to the same hash.
    EXPECT_EQ(error_text([&] { causal::fact_inputs(db, four); }), "Fact bag exceeds causal wager byte bound");
    qm::statement_cache::StatementCache cache(db);
    EXPECT_EQ(error_text([&] { causal::fact_binding(cache, four); }), "Fact bag exceeds causal wager byte bound");
    // Publication does not let the exception through; it stores the refusal source_limit.
    EXPECT_EQ(reason(), "source_limit");
    // 65 participant rows.
    db.exec("UPDATE participant_facts SET data = '{}' WHERE hand_row_id = " + id);
    // The data was cut back to '{}' first, so that the row count is refused and not the size.
    // Ann's row is copied under the names P1 to P61, which with the four real players makes 65.
    // The INSERT names no columns, so the SELECT has to list them in table order.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 61)"
            " INSERT INTO participant_facts SELECT hand_row_id, 'P' || i, room, family, variant, ruleset_id, currency,"
            " unit_scale, timestamp, table_name, seat, position, hero, net, invested, won, big_blind, betting,"
            " vpip_opportunity, vpip, pfr_opportunity, pfr, showdown_opportunity, showdown, pat_opportunity, pat,"
            " aggressive, calls, draws, drawn_cards, data FROM participant_facts, n WHERE player = 'Ann'"
            " AND hand_row_id = " + id);
    // The message lacks the word byte, which tells the row bound from the size bound tested above.
    EXPECT_EQ(error_text([&] { causal::fact_inputs(db, four); }), "Fact bag exceeds causal wager bound");
    EXPECT_EQ(error_text([&] { causal::fact_binding(cache, four); }), "Fact bag exceeds causal wager bound");
    EXPECT_EQ(reason(), "source_limit");
}

// The hash of the canonical text of `value`, computed here from the packet
// alone.
std::string sha(const json& value) { return qm::core::sha256_hex(qm::core::canonical_json(value)); }

// Rebuilds every hash from the packet's own fields, so a change to the hashed fields or to the
// chaining shows up here.
TEST_F(CausalStore, AProofIsProvedAgainFromItsPacket) {
    // Cy facing Dee's re-raise to 8.
    const auto answer = proof(four, "Cy", 8);
    ASSERT_EQ(answer.state, "known");
    ASSERT_TRUE(answer.proof);
    const json& packet = *answer.proof;
    EXPECT_EQ(packet["basis"], "causal_retained_price_v1");
    EXPECT_EQ(packet["decision"]["wager_actor"], "Dee");
    EXPECT_EQ(packet["decision"]["wager_event_index"], 6);
    // The price is 8 and Cy already has 4 in, so 4 more are required.
    EXPECT_EQ(packet["decision"]["required_payment"], 4);

    // The four bindings tie the chain to one hand, its facts and its roster. Their hash is the
    // first link, so the same transitions under another source would give other hashes.
    const json bindings = {{"format_version", 1},
                           {"source_digest", packet["source_digest"]},
                           {"fact_binding_sha256", packet["fact_binding_sha256"]},
                           {"roster_sha256", packet["roster_sha256"]}};
    std::string link = sha(bindings);
    const json& transitions = packet["transitions"];
    ASSERT_FALSE(transitions.empty());
    // Each transition must name the hash before it and then yields the next link. Dropping,
    // changing or reordering one breaks the comparison at that point or at the next.
    for (const auto& t : transitions) {
        EXPECT_EQ(t["previous_sha256"], link);
        json fields = t;
        // A hash cannot cover itself, so it is taken out first. previous_sha256 stays in, and that
        // is what carries the earlier links forward.
        fields.erase("transition_sha256");
        link = sha(fields);
        EXPECT_EQ(t["transition_sha256"], link);
    }
    // The packet stops at the last transition before the decision, because later ones had no part
    // in the price.
    EXPECT_EQ(transitions.back()["event_index"], packet["decision"]["transition_end"]);
    // The decision's hash covers the bindings, the last link as prefix_sha256 and the decision
    // without its own hash. One value thus vouches for the choice and for the whole history that
    // led to it.
    json decision = packet["decision"];
    const std::string claimed = decision["proof_sha256"];
    decision.erase("proof_sha256");
    json proved = bindings;
    proved["prefix_sha256"] = link;
    proved["decision"] = decision;
    EXPECT_EQ(sha(proved), claimed);

    // The fact binding is the stored fact bag's hash, also when written
    // straight from the rows.
    EXPECT_EQ(sha(causal::fact_inputs(db, four)), packet["fact_binding_sha256"]);
    qm::statement_cache::StatementCache cache(db);
    EXPECT_EQ(causal::fact_binding(cache, four), packet["fact_binding_sha256"]);

    // Without evidence, no transitions; a price set by the blinds alone.
    const auto forced = proof(two, "Ann", 2, false);
    EXPECT_EQ(forced.state, "no_voluntary_wager");
    EXPECT_EQ(forced.reason, "forced_price_only");
    ASSERT_TRUE(forced.proof);
    // The evidence flag decides whether the transitions come along; the proof itself is present
    // either way.
    EXPECT_FALSE(forced.proof->contains("transitions"));
}

TEST_F(CausalStore, ProofRequestsAndAvailability) {
    const std::string digest = hand_digest(db, four);
    const std::string generation = causal::generation(db);
    // The arguments are held as JSON so that true for a hand or 1 for the evidence flag arrives
    // with its own type. One argument is wrong in each entry. A hand may have 4096 events, so the
    // last valid index is 4095 and 4096 is refused.
    const std::vector<std::pair<const char*, std::vector<json>>> bad = {
        {"a boolean hand", {true, "Cy", 8, digest, true}},
        {"hand 0", {0, "Cy", 8, digest, true}},
        {"event 4096", {four, "Cy", 4096, digest, true}},
        {"an empty player", {four, "", 8, digest, true}},
        {"an upper-case digest", {four, "Cy", 8, "A" + digest.substr(1), true}},
        {"evidence as 1", {four, "Cy", 8, digest, 1}},
    };
    for (const auto& [name, a] : bad) {
        EXPECT_EQ(error_text([&] { causal::read_proof(db, a[0], a[1], a[2], a[3], generation, a[4]); }),
                  "Exact wager source/account/event required")
            << name;
    }
    // The store is past generation 1 by now. A caller holding an old generation gets an exception,
    // so it cannot combine answers from before and after a change.
    EXPECT_EQ(error_text([&] { causal::read_proof(db, four, "Cy", 8, digest, "1", true); }),
              "Causal wager generation changed; reopen the question");

    // Joins state and reason with a slash and adds "/proof" when a packet came along, so
    // "known//proof" means a known price with no reason.
    const auto state = [&](int64_t row_id, const std::string& player, int64_t event) {
        const auto p = proof(row_id, player, event);
        return p.state + "/" + p.reason.value_or("") + (p.proof ? "/proof" : "");
    };
    EXPECT_EQ(state(four, "Cy", 8), "known//proof");
    EXPECT_EQ(state(four, "Cy", 10), "unavailable/frame_mismatch");  // a draw
    EXPECT_EQ(state(hybrid, "Ann", 5), "unavailable/unsupported_source_contract");
    // This digest is well formed but belongs to another source, so the request is accepted and
    // answered with a reason, unlike the malformed ones above.
    EXPECT_EQ(causal::read_proof(db, four, "Cy", 8, std::string(64, 'a'), generation, true).reason,
              "source_digest_mismatch");

    // No header: calculating while queued or above the scan cursor.
    db.exec("UPDATE hand_summaries SET rake = rake WHERE hand_row_id = " + std::to_string(four));
    // The update removed the header and queued the hand, so an answer is still to come.
    EXPECT_EQ(state(four, "Cy", 8), "calculating/");
    // With the queue emptied, the hand still lies above the scan cursor, which is 0. The scan has
    // yet to reach it, so the answer stays calculating.
    db.exec("DELETE FROM causal_wager_pending");
    EXPECT_EQ(state(four, "Cy", 8), "calculating/");
    // Now the cursor is past the hand and nothing is queued. No work is left that could produce a
    // header, so the answer must be unavailable, or a caller would wait forever.
    db.exec("UPDATE meta SET value = '1000' WHERE key = 'causal_wager_scan_cursor'");
    EXPECT_EQ(state(four, "Cy", 8), "unavailable/frame_mismatch");

    // Storage that is not capable answers without reading.
    db.exec("UPDATE meta SET value = '44' WHERE key = 'schema_version'");
    EXPECT_FALSE(causal::capability(db));
    // This hand still has its header, yet the answer is a refusal: the capability check comes
    // before the stored rows are used.
    EXPECT_EQ(state(two, "Ann", 2), "unavailable/unsupported_source_contract");
}

TEST(CausalWagerNamespace, TheUpgradeInstallsItAndLeavesStoredHandsToTheScan) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        // The inner block closes the store before the file is opened again below.
        Store store(path, nullptr, false);
        ASSERT_EQ(import_hands(store, json::array({two_calls_hand()})).imported, 1);
    }
    {
        // The file as schema 44 wrote it: no causal namespace.
        qm::core::Connection db(path);
        // The names are gathered first and the statement is reset before the drops run, because
        // SQLite refuses to drop a table while a read is active. Tables come last in the order:
        // dropping one also drops its indexes and triggers, whose own DROP would then fail.
        std::vector<std::string> drops;
        auto select = db.prepare(
            "SELECT 'DROP ' || type || ' ' || name FROM sqlite_schema WHERE name LIKE 'causal\\_wager\\_%' ESCAPE"
            " '\\' ORDER BY type = 'table'");
        while (select.step()) drops.push_back(select.column_text(0));
        select.reset();
        for (const auto& drop : drops) db.exec(drop);
        // The backslash makes the underscores literal, as LIKE otherwise takes them for any
        // character.
        db.exec("DELETE FROM meta WHERE key LIKE 'causal\\_wager\\_%' ESCAPE '\\';"
                " UPDATE meta SET value = '44' WHERE key = 'schema_version';"
                " UPDATE meta SET value = '2' WHERE key = 'position_projection_version'");
    }
    // Opening the store runs the upgrade, which has to install the namespace without touching the
    // hand already in the file.
    Store store(path, nullptr, false);
    auto& db = *store.db;
    EXPECT_TRUE(causal::capability(db));
    EXPECT_EQ(causal::generation(db), "1");
    EXPECT_EQ(causal::scan_cursor(db), 0);
    // The stored hand is neither published nor queued: the scan reaches it.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_hands"), 0);
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM causal_wager_pending"), 0);
    const int64_t id = row_id_of(store, "2002");
    const auto answer = causal::read_proof(db, id, "Ann", 2, hand_digest(db, id), "1", false);
    // The hand's row lies above cursor 0, so it counts as work still to do, though it has neither
    // a header nor a queue entry.
    EXPECT_EQ(answer.state, "calculating");
    EXPECT_FALSE(answer.reason);
}

TEST(CausalWagerNamespace, AdmissionAndPreflight) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { Store store(path, nullptr, false); }
    // A plain connection is used from here on, as opening a Store would run the migrations under
    // test.
    qm::core::Connection db(path);
    EXPECT_TRUE(causal::schema_ready(db));
    EXPECT_EQ(meta(db, "causal_wager_format"), "1");
    EXPECT_EQ(meta(db, "causal_wager_generation"), "1");
    EXPECT_EQ(meta(db, "causal_wager_scan_cursor"), "0");
    // The number counts every table, index and trigger under this prefix. It changes with the
    // schema, and so does what admission accepts.
    EXPECT_EQ(row_count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'causal\\_wager\\_%' ESCAPE '\\'"), 29);
    // Installing takes many statements, so it needs a transaction of the caller's: a failure
    // halfway would otherwise leave a partial namespace that admission refuses.
    EXPECT_EQ(error_text([&] { causal::install_schema(db); }), "Causal wager install requires caller transaction");

    // Applies the damage inside a transaction, asks startup_plan for its message and rolls back,
    // so each case starts from the intact file.
    const auto refusal = [&](const std::string& damage) {
        db.exec("BEGIN");
        db.exec(damage);
        std::string message = error_text([&] { qm::migrations::startup_plan(db); });
        db.exec("ROLLBACK");
        return message;
    };
    // The three cases cover a missing object, an additional one, and a trigger with the right name
    // but another body. The last shows that definitions are compared and not just names.
    EXPECT_EQ(refusal("DROP INDEX causal_wager_actor"),
              "Unsupported or partial causal wager namespace; preserve the database");
    EXPECT_EQ(refusal("CREATE INDEX causal_wager_extra ON causal_wager_pending(revision)"),
              "Unsupported or partial causal wager namespace; preserve the database");
    EXPECT_EQ(refusal("DROP TRIGGER causal_wager_removed; CREATE TRIGGER causal_wager_removed AFTER DELETE ON "
                      "causal_wager_hands BEGIN SELECT 1; END"),
              "Unsupported or partial causal wager namespace; preserve the database");
    // The text '007' reads as the number 7 but is refused, so the generation must be in its plain
    // decimal form. Zero is refused too, as counting starts at 1, whereas the cursor may be 0 but
    // not negative.
    EXPECT_EQ(refusal("UPDATE meta SET value = '007' WHERE key = 'causal_wager_generation'"),
              "Causal wager generation unavailable; preserve the database");
    EXPECT_EQ(refusal("UPDATE meta SET value = '0' WHERE key = 'causal_wager_generation'"),
              "Causal wager generation unavailable; preserve the database");
    EXPECT_EQ(refusal("UPDATE meta SET value = '-1' WHERE key = 'causal_wager_scan_cursor'"),
              "Causal wager cursor unavailable; preserve the database");

    // Schema 45 and later require the storage before any change; an older
    // file must not hold it.
    const auto drop_all = [&] {
        // As in the upgrade test, the names are read out before the drops, and triggers and
        // indexes are listed ahead of their tables.
        std::vector<std::string> names;
        auto select = db.prepare(
            "SELECT type, name FROM sqlite_schema WHERE name LIKE 'causal\\_wager\\_%' ESCAPE '\\'"
            " AND type IN ('trigger', 'index') UNION ALL SELECT 'table', name FROM sqlite_schema"
            " WHERE type = 'table' AND name LIKE 'causal\\_wager\\_%' ESCAPE '\\'");
        while (select.step()) names.push_back("DROP " + select.column_text(0) + " " + select.column_text(1));
        select.reset();
        for (const auto& drop : names) db.exec(drop);
        db.exec("DELETE FROM meta WHERE key LIKE 'causal\\_wager\\_%' ESCAPE '\\'");
    };
    // The namespace is intact here; calling the file schema 44 is what makes it unexpected.
    EXPECT_EQ(error_text([&] { causal::preflight_schema(db, 44); }),
              "Unexpected causal wager namespace in older schema; preserve the database");
    // The transaction lets install_schema run below and lets the final rollback restore the
    // dropped objects.
    db.exec("BEGIN");
    drop_all();
    EXPECT_FALSE(causal::schema_ready(db));
    // The file still calls itself current, so the missing storage is refused and not quietly
    // installed again.
    EXPECT_EQ(error_text([&] { qm::migrations::startup_plan(db); }),
              "Schema 45 causal wager storage unavailable; preserve the database");
    db.exec("UPDATE meta SET value = '44' WHERE key = 'schema_version'");
    // The same empty state is fine for schema 44: preflight_schema must return without throwing,
    // and install_schema can then add the namespace.
    causal::preflight_schema(db, 44);
    causal::install_schema(db);
    EXPECT_TRUE(causal::schema_ready(db));
    // The objects are all in place, but the stored schema version is still 44. capability needs
    // both, so readers stay off until the migration has recorded the new version.
    EXPECT_FALSE(causal::capability(db));
    db.exec("ROLLBACK");
}

}  // namespace
