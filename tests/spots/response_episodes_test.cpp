// Certified response episodes over hands imported into a real store: one
// small hand per case, the root looked up from its stored decision, and the
// certificate compared with what the recorded round proves. Cases that need
// evidence the engine never writes (a vanished player, a short payment)
// change the stored rows in place after the triggers are dropped.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "spots/response_hands.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/line_sequence.hpp"
#include "quill_mark/projections/causal_wager_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/spots/response_episodes.hpp"
#include "quill_mark/storage/queries/report_snapshots.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace response_episodes_test {

using nlohmann::json;
using qm::core::SqlValue;
using qm::testing::response_hands;
namespace re = qm::response_episodes;

// Each test gets its own store with the seven hands, so rows and triggers can be changed without
// touching other tests. Certificates are obtained in two steps: load gathers the evidence of one
// hand into a bag, and classify judges one root against it.
class ResponseEpisodes : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<qm::store::Store>(dir.file("hands.sqlite3"), nullptr, false);
        ASSERT_EQ(qm::testing::import_hands(*store, response_hands()).imported, 7);
        // The service is given the revision the store has after the import. A service without one
        // is refused by the report, as the last test shows, so this has to come after the hands
        // are in.
        service = std::make_unique<qm::report_service::ReportService>(
            *store->db, qm::report_service::ReportServiceOptions{.source_revision = store->read_revision()});
    }

    qm::core::Connection& db() { return *store->db; }
    int64_t id(const std::string& hand_id) { return qm::testing::row_id_of(*store, hand_id); }

    // The stored decision as a response root.
    json root(const std::string& hand_id, const std::string& player, const std::string& kind, int round) {
        // Takes the player's first decision of that kind in the round. The order and the limit
        // matter when a player acts twice the same way, because the tests count on one fixed
        // event.
        auto select = db().prepare(
            "SELECT hand_row_id,player,event_index,kind,phase,amount FROM decision_facts WHERE hand_row_id=?1 AND "
            "player=?2 AND kind=?3 AND phase=?4 ORDER BY event_index LIMIT 1");
        select.bind(1, id(hand_id)).bind(2, player).bind(3, kind).bind(4, round);
        // A fatal assertion cannot be used in a function that returns a value, so a lookup without
        // a row marks the test as failed and goes on.
        EXPECT_TRUE(select.step()) << hand_id << " " << player << " " << kind;
        // The stored phase is handed on as decision_round, the name a root uses. These seven
        // fields are the whole root; the tests change single ones to build roots that no longer
        // fit.
        return {{"hand_row_id", select.column_int64(0)}, {"room", "PokerStars"},
                {"player", select.column_text(1)},       {"event_index", select.column_int64(2)},
                {"kind", select.column_text(3)},         {"decision_round", select.column_int64(4)},
                {"amount", select.column_int64(5)}};
    }

    json classify(const json& r) {
        // The bag is loaded anew for each call, so rows changed in place just before are seen. It
        // is not const because classifying may store round results in it.
        re::TypedSourceBag bag = re::load(*service, r["hand_row_id"].get<int64_t>());
        return re::classify(*service, r, bag);
    }

    int64_t event_of(const std::string& hand_id, const std::string& player, const std::string& kind, int round) {
        return root(hand_id, player, kind, round)["event_index"].get<int64_t>();
    }

    // Rows are changed in place below: nothing may queue or refuse it.
    void drop_triggers(const std::string& prefix = "") {
        std::vector<std::string> names;
        // All names are collected before the first drop, so the schema does not change under the
        // open query. An empty prefix matches every trigger.
        auto select = db().prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE '" + prefix + "%'");
        while (select.step()) names.push_back(select.column_text(0));
        for (const auto& name : names) db().exec("DROP TRIGGER " + name);
    }

    // Needed after a change to the ledger rows when a test wants the changed content itself
    // judged, and not the seal that no longer fits it.
    void reseal(int64_t hand) { qm::testing::reseal_ledger(db(), hand); }

    // Members are destroyed in reverse order: the service goes before the store whose connection
    // it was built on, and the store before the directory that holds its file.
    qm::testing::TempDir dir;
    std::unique_ptr<qm::store::Store> store;
    std::unique_ptr<qm::report_service::ReportService> service;
};

TEST_F(ResponseEpisodes, RecordedRoundsCertifyTheirOutcomes) {
    // A known certificate has an outcome and no reason, and the other two states have a reason and
    // no outcome; the null entries say which. Hands appear more than once because the answer
    // belongs to the root: in two-calls Ann's bet, Bob's check and Cy's earlier check all end
    // differently.
    const struct {
        const char* hand;
        const char* player;
        const char* kind;
        int round;
        const char* state;
        json reason;
        json outcome;
    } cases[] = {
        {"all-fold", "Ann", "raise", 0, "known", nullptr, "all_opponents_folded"},
        {"call-raise", "Bob", "bet", 1, "known", nullptr, "faced_raise"},
        {"all-in-bettor", "Bob", "bet", 1, "unavailable", "all_in_sidepot_attribution", nullptr},
        {"two-calls", "Ann", "bet", 1, "known", nullptr, "called_without_raise"},
        {"live-all-in", "Ann", "raise", 0, "unavailable", "live_all_in_or_missing_response", nullptr},
        {"two-calls", "Cy", "check", 0, "not_applicable", "unsupported_root_action", nullptr},
        {"two-calls", "Bob", "check", 1, "known", nullptr, "faced_bet"},
        {"checked", "Bob", "check", 1, "known", nullptr, "checked_through"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hand) + " " + c.player + " " + c.kind);
        const json certificate = classify(root(c.hand, c.player, c.kind, c.round));
        EXPECT_EQ(certificate["state"], c.state) << certificate.dump();
        EXPECT_EQ(certificate["reason"], c.reason);
        EXPECT_EQ(certificate["outcome"], c.outcome);
        // The proof is present exactly when the state is known, so a caller can never hold proof
        // for an outcome that was not certified.
        EXPECT_EQ(certificate["proof"].is_null(), certificate["state"] != "known");
    }
}

TEST_F(ResponseEpisodes, AKnownCertificateCarriesItsEndAndProof) {
    const json folded = classify(root("all-fold", "Ann", "raise", 0));
    // The episode ends at the event that settled it, here the second and last fold, and not at the
    // end of the hand.
    EXPECT_EQ(folded["end"]["event_index"], event_of("all-fold", "Cy", "fold", 0));
    EXPECT_EQ(folded["root"]["event_index"], event_of("all-fold", "Ann", "raise", 0));
    EXPECT_EQ(folded["proof"]["had_prior_caller"], false);
    // Once every opponent has folded nobody is left to match the raise, so the outcome does not
    // depend on the round being closed.
    EXPECT_EQ(folded["proof"]["round_closure"], "not_required");
    EXPECT_EQ(folded["proof"]["live_opponents"], json({"Bob", "Cy"}));
    EXPECT_EQ(folded["proof"]["responses"].size(), 2u);
    auto digest = db().prepare("SELECT digest FROM hands WHERE hand_id='all-fold'");
    ASSERT_TRUE(digest.step());
    // The proof names the digest of the stored hand, which ties the certificate to exactly the
    // text it was derived from.
    EXPECT_EQ(folded["proof"]["source_digest"], digest.column_text(0));

    const json raised = classify(root("call-raise", "Bob", "bet", 1));
    // Cy's call comes between the bet and Ann's raise. The raise still decides the outcome, and
    // the call is kept as a separate fact.
    EXPECT_EQ(raised["proof"]["had_prior_caller"], true);
    EXPECT_EQ(raised["end"]["player"], "Ann");
    EXPECT_EQ(raised["end"]["kind"], "raise");

    const json called = classify(root("two-calls", "Ann", "bet", 1));
    // An outcome without a raise needs the round proved closed, because a raise could otherwise
    // still follow the calls seen so far.
    EXPECT_EQ(called["proof"]["round_closure"], "known");
    EXPECT_EQ(called["end"]["event_index"], event_of("two-calls", "Cy", "call", 1));

    const json checked = classify(root("checked", "Bob", "check", 1));
    EXPECT_EQ(checked["end"]["event_index"], event_of("checked", "Ann", "check", 1));
    // A checked round is proved by the list of its checks: Bob, then Cy, then Ann, whose check
    // also ends the episode.
    const json& closure = checked["proof"]["check_closure"];
    EXPECT_EQ(closure["round"], 1);
    ASSERT_EQ(closure["checks"].size(), 3u);
    EXPECT_EQ(closure["checks"][0]["player"], "Bob");
    EXPECT_EQ(closure["all_in_exemptions"], json::array());
    EXPECT_EQ(checked["proof"]["round_closure"], "known");
}

TEST_F(ResponseEpisodes, UnprovedEvidenceIsAStateNeverAnOutcome) {
    // The triggers have to go first, since the changes below are meant to reach the classifier as
    // they stand.
    drop_triggers();
    const std::string two = std::to_string(id("two-calls"));
    // Bob's call after the bet no longer lists Cy, who never folded.
    db().exec("UPDATE line_prefix_events SET live_players='[\"Ann\"]' WHERE hand_row_id=" + two +
              " AND event_index=" + std::to_string(event_of("two-calls", "Bob", "call", 1)));
    // With the recorded rows this bet was certified as called without a raise. A player who
    // disappears from the live list without a fold leaves a gap, so the outcome is withheld
    // although both calls are still there.
    const json vanished = classify(root("two-calls", "Ann", "bet", 1));
    EXPECT_EQ(vanished["state"], "unavailable");
    EXPECT_EQ(vanished["reason"], "automatic_or_unobserved_fold_evidence");

    // Cy's call put one chip less into the round, in a resealed ledger: the
    // round is not proved closed although every opponent called.
    const int64_t short_call = id("short-call");
    db().exec("UPDATE causal_wager_transitions SET contribution_after=contribution_after-1 WHERE hand_row_id=" +
              std::to_string(short_call) +
              " AND event_index=" + std::to_string(event_of("short-call", "Cy", "call", 1)));
    // Comes after the change to the row, so that the refusal below is about the short payment and
    // not about a ledger that fails its own seal.
    reseal(short_call);
    const json short_paid = classify(root("short-call", "Ann", "bet", 1));
    EXPECT_EQ(short_paid["state"], "unavailable");
    EXPECT_EQ(short_paid["reason"], "unproved_round_closure");

    // A root whose kind is not known is unallocated, never not applicable.
    json anchorless = root("checked", "Bob", "check", 1);
    anchorless["kind"] = nullptr;
    // The family stays null as well. A report can then not say which family the root would have
    // counted in, and has to treat both as incomplete.
    const json unallocated = classify(anchorless);
    EXPECT_EQ(unallocated["state"], "unavailable");
    EXPECT_EQ(unallocated["reason"], "root_anchor_unavailable");
    EXPECT_TRUE(unallocated["family"].is_null());

    // A root that no longer matches its recorded event.
    json moved = root("checked", "Bob", "check", 1);
    // Only the root that is passed in changes, while the stored event keeps its amount. The
    // classifier compares the two and does not take the caller's copy as evidence.
    moved["amount"] = 2;
    EXPECT_EQ(classify(moved)["reason"], "root_event_changed");
}

TEST_F(ResponseEpisodes, BagsSayWhyEvidenceIsPendingOrUnavailable) {
    drop_triggers();
    const int64_t checked = id("checked");
    const std::string hand = std::to_string(checked);
    const auto reload = [&] { return re::load(*service, checked); };
    // Shows that the hand is sound to begin with, so each refusal below comes from the change made
    // just before it.
    ASSERT_TRUE(reload().known());

    const std::string event = " WHERE hand_row_id=" + hand + " AND event_index=" +
                              std::to_string(event_of("checked", "Ann", "check", 1));
    // The change is undone afterwards and the bag checked again, so it does not leak into the
    // ledger cases that follow.
    db().exec("UPDATE line_prefix_events SET amount=amount+1" + event);
    EXPECT_EQ(reload().reason, "choice_fact_bag_changed");
    db().exec("UPDATE line_prefix_events SET amount=amount-1" + event);
    ASSERT_TRUE(reload().known());

    // All three ledger tables are cleared for the hand, and the pending queue as well. Only the
    // scan cursor is then left to tell a proof still to come from one that is missing.
    db().exec("DELETE FROM causal_wager_transitions WHERE hand_row_id=" + hand);
    db().exec("DELETE FROM causal_wager_decisions WHERE hand_row_id=" + hand);
    db().exec("DELETE FROM causal_wager_hands WHERE hand_row_id=" + hand);
    db().exec("DELETE FROM causal_wager_pending");
    // The cursor is the last hand the scan has reached. For a hand with row id 4, cursor 3 means
    // the scan has yet to come to it, so the state is calculating; cursor 4 means it passed
    // without leaving a ledger, so the evidence is unavailable.
    const struct {
        int64_t cursor;
        const char* state;
        const char* reason;
    } cursors[] = {{checked - 1, "calculating", "wager_proof_pending"}, {checked, "unavailable", "wager_proof_missing"}};
    for (const auto& c : cursors) {
        db().exec("UPDATE meta SET value='" + std::to_string(c.cursor) + "' WHERE key='causal_wager_scan_cursor'");
        const re::TypedSourceBag bag = reload();
        EXPECT_EQ(bag.state, c.state);
        EXPECT_EQ(bag.reason, c.reason);
        // The root takes the bag's state and reason.
        re::TypedSourceBag copy = bag;
        // The root is sound in both rounds, so whatever the certificate says comes from the bag
        // alone.
        const json certificate = re::classify(*service, root("checked", "Bob", "check", 1), copy);
        EXPECT_EQ(certificate["state"], c.state);
        EXPECT_EQ(certificate["reason"], c.reason);
    }
}

// Every member a caller reads, as one value to compare.
json bag_json(const re::TypedSourceBag& bag) {
    // Turns a row into an object keyed by column name, so two rows are equal when their named
    // values are, whatever order the columns were read in.
    const auto named = [](const qm::report_snapshots::Row& row) {
        json out = json::object();
        // A row that was never read has no columns and becomes an empty object, so refused bags
        // can be compared too.
        if (!row.columns()) return out;
        for (std::size_t c = 0; c < row.size(); ++c) {
            out[row.columns()->names()[c]] = re::value_json(row.at(static_cast<int>(c)));
        }
        return out;
    };
    const auto rows = [&](const auto& list) {
        json out = json::array();
        for (const auto& item : list) out.push_back(named(item.row));
        return out;
    };
    // An event is more than its row: the parsed live players and the typed facts are added. The
    // prefix in front of a fact name keeps it from overwriting a column of the same name.
    json events = rows(bag.events);
    for (std::size_t i = 0; i < bag.events.size(); ++i) {
        events[i]["live"] = bag.events[i].live;
        for (std::size_t f = 0; f < re::FACT_FIELDS.size(); ++f) {
            events[i]["fact " + std::string(re::FACT_FIELDS[f])] = re::value_json(bag.events[i].fact(f));
        }
    }
    // Keyed by event index written as text, because JSON object keys are strings. An absent wager
    // kind becomes null, so it differs from any kind that is present.
    json money = json::object();
    for (const auto& [index, m] : bag.money) {
        money[std::to_string(index)] = {m.state, named(m.row), m.wager_kind ? json(*m.wager_kind) : json(nullptr),
                                        re::value_json(m.facing_amount), re::value_json(m.required_payment),
                                        re::value_json(m.actor_stack)};
    }
    json source = named(bag.source), header = named(bag.header);
    // checked_rounds is left out. It is filled only when a round is asked for, so it tells what a
    // caller did with the bag and not what was loaded.
    return {{"state", bag.state}, {"reason", bag.reason ? json(*bag.reason) : json(nullptr)},
            {"source", source},   {"header", header},
            {"events", events},   {"starting", bag.starting},
            {"transfers", rows(bag.transfers)}, {"money", money}};
}

TEST_F(ResponseEpisodes, ABatchChangesNothingButSpeed) {
    json ids = json::array();
    for (const char* name : {"all-fold", "call-raise", "two-calls", "checked", "live-all-in"}) ids.push_back(id(name));
    // The batch exists only inside these two callbacks, so the loads that use it have to happen in
    // here.
    qm::report_snapshots::report_snapshot(*service, [&](qm::report_snapshots::ReportSnapshot& snapshot) {
        qm::report_snapshots::typed_source_batch(*service, ids, snapshot, [&](qm::report_snapshots::TypedSourceBatch& batch) {
            for (const json& hand : ids) {
                const int64_t row = hand.get<int64_t>();
                // Proves that the batch really holds this hand. Otherwise both loads could read
                // the tables directly and the comparison would show nothing. A failure leaves only
                // the callback, not the test function.
                ASSERT_TRUE(batch.cached("events", row));
                const re::TypedSourceBag alone = re::load(*service, row);
                // The same hand, the same service and the same snapshot; only the source of the
                // rows differs.
                const re::TypedSourceBag batched = re::load(*service, row, &batch);
                EXPECT_TRUE(alone.known());
                EXPECT_EQ(bag_json(batched), bag_json(alone));
            }
        });
    });

    // A batch of another report service is refused before any read.
    qm::report_service::ReportService other(db(), {.source_revision = store->read_revision()});
    // The second service uses the same connection and the same revision, yet its batch is refused:
    // a batch belongs to the service it was opened for, not to any that looks equal.
    qm::report_snapshots::report_snapshot(other, [&](qm::report_snapshots::ReportSnapshot& snapshot) {
        qm::report_snapshots::typed_source_batch(other, ids, snapshot, [&](qm::report_snapshots::TypedSourceBatch& batch) {
            EXPECT_EQ(qm::testing::error_text([&] { re::load(*service, ids[0].get<int64_t>(), &batch); }),
                      "The typed source rows belong to another report snapshot");
        });
    });
}

// A hand's identity columns come from the narrow read entry while it can
// answer them, else from the wide row: the bags are the same either way,
// for sound hands and for hands whose status, family or digest refuse them.
TEST_F(ResponseEpisodes, TheNarrowHandEntryAnswersAsTheWideRow) {
    drop_triggers();
    // The first three hands are each damaged in one identity column below, and the fourth stays
    // sound, so both refusals and a full bag are compared.
    const std::vector<int64_t> hands = {id("all-fold"), id("call-raise"), id("checked"), id("live-all-in")};
    const std::string first = std::to_string(hands[0]), second = std::to_string(hands[1]),
                      third = std::to_string(hands[2]);
    db().exec("UPDATE hands SET status='partial' WHERE id=" + first);
    db().exec("UPDATE hands SET family='stud' WHERE id=" + second);
    db().exec("UPDATE hands SET digest='0' WHERE id=" + third);
    const auto bags = [&] {
        json out = json::array();
        // A new loader is made for each round of loads, so nothing prepared before a schema change
        // is carried over it.
        re::Loader loader(*service);
        for (const int64_t hand : hands) out.push_back(bag_json(loader.load(hand)));
        return out;
    };
    // Makes sure the narrow entry is in use for the first round. Without it both rounds would read
    // the wide row and agree trivially.
    ASSERT_TRUE(re::hand_identity_entries(db()));
    const json narrow = bags();
    EXPECT_EQ(narrow[0]["reason"], "source_not_complete");
    EXPECT_EQ(narrow[1]["reason"], "unsupported_source_contract");
    EXPECT_EQ(narrow[2]["reason"], "choice_proof_changed");
    // The sound hand has to come out known, or the comparison would cover refusals only.
    EXPECT_EQ(narrow[3]["state"], "known");

    // A temporary table shadowing hands, or no such entry: the wide row.
    db().exec("CREATE TEMP TABLE hands(id INTEGER PRIMARY KEY)");
    // SQLite resolves a plain table name to the temporary schema first, so statements on hands
    // would read the empty shadow table. The entry must not be used then, even though the index
    // still exists.
    EXPECT_FALSE(re::hand_identity_entries(db()));
    db().exec("DROP TABLE temp.hands");
    // With the shadow gone the entry would be usable again; dropping its index takes it away for
    // good, and the bags are then read from the wide rows.
    db().exec("DROP INDEX hands_context_scope");
    ASSERT_FALSE(re::hand_identity_entries(db()));
    EXPECT_EQ(bags(), narrow);
}

// The ledger's fact bag is checked from rows the load reads anyway: the
// participants, read by seat, are hashed in player order, and a change in
// any of the bag's three tables that no other step compares is caught, with
// and without a batch.
TEST_F(ResponseEpisodes, TheFactBindingCoversEveryFactTable) {
    drop_triggers();
    const int64_t hand = id("checked");
    const std::string at = " WHERE hand_row_id=" + std::to_string(hand);
    // Returns the bag loaded alone first and the batched one second, each read anew from the
    // tables.
    const auto bags = [&] {
        std::vector<re::TypedSourceBag> out{re::load(*service, hand)};
        qm::report_snapshots::report_snapshot(*service, [&](qm::report_snapshots::ReportSnapshot& snapshot) {
            qm::report_snapshots::typed_source_batch(
                *service, json::array({hand}), snapshot,
                [&](qm::report_snapshots::TypedSourceBatch& batch) { out.push_back(re::load(*service, hand, &batch)); });
        });
        return out;
    };
    // Seats out of name order (Cy first, Ann last), the binding taken from
    // the stored bag as a JSON value.
    for (const char* table : {"participant_facts", "hand_rosters"}) {
        // 4-seat swaps seats 1 and 3, so Ann and Cy trade places and Bob stays in the middle. Both
        // tables get the same change, because the roster and the participants have to agree.
        db().exec(std::string("UPDATE ") + table + " SET seat=4-seat" + at + " AND player IN ('Ann','Cy')");
    }
    auto rebind = db().prepare("UPDATE causal_wager_hands SET fact_binding_sha256=?1" + at);
    // The seats are part of the hashed facts, so the stored binding has to be renewed after the
    // swap. It is computed here from the complete fact rows, independently of how the loader puts
    // its own hash together.
    rebind.bind(1, qm::causal_wager_projection::canonical_hash(qm::causal_wager_projection::fact_inputs(db(), hand)));
    rebind.run();
    const auto reseated = bags();
    // If the loader hashed the participants in seat order, the hash would differ from the one just
    // stored and the bag would be refused here.
    ASSERT_TRUE(reseated[0].known()) << reseated[0].reason.value_or("");
    EXPECT_EQ(bag_json(reseated[1]), bag_json(reseated[0]));

    // The last one passes the bag's byte bound in one participant's data.
    const struct {
        // Each change hits one of the three fact tables while the stored binding stays as it is.
        // In the last one hex writes two characters per byte, so 1,050,000 zero bytes become a
        // text of 2,100,000 characters.
        const char* change;
        const char* only;
    } changes[] = {{"UPDATE decision_facts SET prior_aggressor=prior_aggressor+1", ""},
                   {"UPDATE participant_facts SET won=won+1", " AND player='Bob'"},
                   {"UPDATE hand_summaries SET rake=rake+1", ""},
                   {"UPDATE participant_facts SET data=hex(zeroblob(1050000))", " AND player='Bob'"}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        // ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE has to follow,
        // or the savepoints would pile up over the loop.
        db().exec("SAVEPOINT fact_change");
        db().exec(c.change + at + c.only);
        // Both roads are checked: a batch that supplies the rows must not skip the hash.
        for (const auto& bag : bags()) EXPECT_EQ(bag.reason, "wager_fact_bag_changed");
        db().exec("ROLLBACK TO fact_change");
        db().exec("RELEASE fact_change");
    }
}

// A participant's starting stack is the `starting_stack` member of its data
// as a strict JSON reading gives it: texts that look right but are not (a
// repeated name at any depth, a fraction, a long integer, trailing text)
// make the roster unavailable, and unusual spellings of a sound object (an
// escaped name, members out of order, other whitespace) still count.
TEST_F(ResponseEpisodes, StartingStacksAreReadAsTheStrictReaderReadsThem) {
    drop_triggers();
    const int64_t hand = id("checked");
    // The largest accepted stack is 9007199254740991, which is 2^53-1; one more is refused. The
    // rules reach beyond the member itself: a 19-digit number elsewhere that fits 64 bits is fine,
    // while one of 21 digits spoils the whole object, and so does a repeated name deep inside.
    const struct {
        const char* data;
        std::optional<int64_t> starting;  // nullopt: "causal_roster_unavailable"
    } cases[] = {
        {R"({"draw_rounds": {"1": {"cards": 0, "distribution": {"0": 1}, "opportunities": 1, "pat_hits": 1}}, )"
         R"("fact_version": 10, "participated": true, "starting_stack": 150})", 150},
        {R"({"starting_stack":9007199254740991,"a":[1,[2,{}],"x",null,false]})", 9007199254740991},
        {R"({"starting_stack": 0})", 0},
        {R"({"starting_stack": -0})", 0},
        {"\t{\"starting_stack\"\n:\r7 }  \n", 7},
        {R"({"starting\u005fstack": 12})", 12},
        {R"({"b": "\u00e9\n", "starting_stack": 13})", 13},
        {R"({"é": 1, "starting_stack": 14})", 14},
        {R"({"a": 1.5, "starting_stack": 15})", 15},
        {R"({"a": 1234567890123456789, "starting_stack": 16})", 16},
        {R"({"a": 123456789012345678901, "starting_stack": 17})", std::nullopt},
        {R"({"starting_stack": 9007199254740992})", std::nullopt},
        {R"({"starting_stack": 99999999999999999999999})", std::nullopt},
        {R"({"starting_stack": -1})", std::nullopt},
        {R"({"starting_stack": 150.0})", std::nullopt},
        {R"({"starting_stack": 1e2})", std::nullopt},
        {R"({"starting_stack": 0150})", std::nullopt},
        {R"({"starting_stack": "150"})", std::nullopt},
        {R"({"starting_stack": true})", std::nullopt},
        {R"({"starting_stack": [150]})", std::nullopt},
        {R"({"draw_rounds": {"starting_stack": 150}})", std::nullopt},
        {R"({"starting_stack": 150, "starting_stack": 150})", std::nullopt},
        {R"({"a": {"x": 1, "x": 1}, "starting_stack": 150})", std::nullopt},
        {R"({"a": [{"x": 1, "x": 2}], "starting_stack": 150})", std::nullopt},
        {"{\"a\": \"\x01\", \"starting_stack\": 150}", std::nullopt},
        {R"({"starting_stack": 150} x)", std::nullopt},
        {R"({"starting_stack": 150,})", std::nullopt},
        {R"({"starting_stack": 150)", std::nullopt},
        {R"([{"starting_stack": 150}])", std::nullopt},
        {"\xEF\xBB\xBF{\"starting_stack\": 150}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // Each text replaces Bob's data only until the rollback, so every case starts from the
        // same sound hand.
        db().exec("SAVEPOINT odd_data");
        auto update = db().prepare("UPDATE participant_facts SET data=?1 WHERE hand_row_id=?2 AND player='Bob'");
        // The text is bound and not pasted into the SQL, so quotes, backslashes and control
        // characters arrive exactly as written above.
        update.bind(1, std::string(c.data)).bind(2, hand);
        update.run();
        auto rebind = db().prepare("UPDATE causal_wager_hands SET fact_binding_sha256=?1 WHERE hand_row_id=?2");
        // The data is part of the hashed facts, so the binding is renewed after the update.
        // Without this every case would be refused for a changed fact bag, and the reading of the
        // stack would never be tested.
        rebind.bind(1, qm::causal_wager_projection::canonical_hash(qm::causal_wager_projection::fact_inputs(db(), hand)))
            .bind(2, hand);
        rebind.run();
        const re::TypedSourceBag bag = re::load(*service, hand);
        if (c.starting) {
            ASSERT_TRUE(bag.known()) << bag.reason.value_or("");
            EXPECT_EQ(bag.starting.at("Bob"), *c.starting);
            // Ann's stack is untouched, which shows that an unusual text for one player does not
            // disturb the others.
            EXPECT_EQ(bag.starting.at("Ann"), 100);
        } else {
            // One unreadable participant makes the whole bag unavailable, since a roster with an
            // unknown stack proves nothing for the other players either.
            EXPECT_EQ(bag.state, "unavailable");
            EXPECT_EQ(bag.reason, "causal_roster_unavailable");
        }
        db().exec("ROLLBACK TO odd_data");
        db().exec("RELEASE odd_data");
    }
}

TEST_F(ResponseEpisodes, TheRoundProofRewritesItsAnchorTestExactlyOnce) {
    // The parts are the WITH entries that prove round 2. checked_round_sql replaces one condition
    // inside them, so its result depends on the exact text that round_ctes writes.
    const std::vector<std::string> parts = qm::line_sequence::round_ctes(2);
    const std::string sql = re::checked_round_sql(parts, 2);
    // The anchor condition must be gone and the hand's status asked instead, with the same result
    // 3 for a hand that does not qualify.
    EXPECT_EQ(sql.find("COALESCE(a.phase,a.betting_round)<=2"), std::string::npos);
    EXPECT_NE(sql.find("WHEN (SELECT status FROM hands WHERE id=?)!='complete' THEN 3"), std::string::npos);

    std::vector<std::string> doubled = parts;
    // Carries the marker a second time, in live SQL, so it is no longer clear which one to
    // replace.
    doubled.push_back("again AS (SELECT CASE WHEN COALESCE(a.phase,a.betting_round)<=2 THEN 3 END FROM line_anchor a)");
    std::vector<std::string> missing = parts;
    // The marker sits in the last part, so overwriting that part leaves none.
    missing.back() = "sequence_round_state_2 AS (SELECT 1 AS state)";
    // A quoted copy is no marker and never rewritten.
    std::vector<std::string> quoted = parts;
    quoted.push_back("note AS (SELECT 'WHEN COALESCE(a.phase,a.betting_round)<=2 THEN 3' AS text)");
    for (const auto& changed : {doubled, missing}) {
        // None and two are refused with the same text. Going on would run a proof with the wrong
        // condition and still return a number.
        EXPECT_EQ(qm::testing::error_text([&] { re::checked_round_sql(changed, 2); }),
                  "Checked-through proof contract changed");
    }
    // The text inside the SQL quotes must come out unchanged, and it must not count as a second
    // marker, which would have refused the call.
    EXPECT_NE(re::checked_round_sql(quoted, 2).find("'WHEN COALESCE(a.phase,a.betting_round)<=2 THEN 3'"),
              std::string::npos);

    // The certification is cached per round in the bag.
    re::TypedSourceBag bag = re::load(*service, id("checked"));
    // The answer is 1 when the round is proved checked through; the round with a bet in it gives 0
    // below.
    EXPECT_EQ(re::checked_round(*service, bag, 1), 1);
    EXPECT_EQ(bag.checked_rounds.at(1), 1);
    re::TypedSourceBag bet = re::load(*service, id("two-calls"));
    EXPECT_EQ(re::checked_round(*service, bet, 1), 0);
    // A call's loader keeps the statement prepared and answers the same.
    re::Loader loader(*service);
    // Two hands go through one loader, so the prepared statement has to take new arguments for the
    // second one. Asking twice for each bag covers the computed and the stored answer.
    for (const auto& [name, state] : {std::pair{"checked", 1}, std::pair{"two-calls", 0}}) {
        re::TypedSourceBag fresh = loader.load(id(name));
        EXPECT_EQ(loader.checked_round(fresh, 1), state) << name;
        EXPECT_EQ(loader.checked_round(fresh, 1), state) << name;
    }
}

// ---- report ---------------------------------------------------------------------

class ResponseReport : public ResponseEpisodes {
protected:
    void SetUp() override {
        // The base has to run first: the engine and the view both need its store and service.
        ResponseEpisodes::SetUp();
        engine = std::make_unique<qm::stat_research::StatResearch>(db());
        prepare();
    }

    // The view as the database stands now.
    void prepare() {
        // The version is read from the definition each time, so the request always names the one
        // now stored. Tests that alter the schema call this again, as a view prepared earlier
        // would no longer match the database.
        const json definition = service->analytics().definition("bet_no_bet_draw_1");
        prepared = engine->prepare({{"statistic_id", "bet_no_bet_draw_1"}, {"version", definition["version"]}});
        view = {prepared.sql, prepared.args, prepared.members};
    }

    // A trusted root statement of literal rows.
    qm::response_episodes::ReportOptions literal(const std::vector<json>& roots, bool witnesses = true) {
        // Builds one SELECT of seven placeholders per root: two roots give two SELECTs and 14
        // arguments.
        std::string sql;
        std::vector<SqlValue> args;
        for (const json& r : roots) {
            // UNION ALL keeps equal rows. A plain UNION would drop repeats in SQL, and the test
            // that passes one root twice would never reach the report's own handling of them.
            if (!sql.empty()) sql += " UNION ALL ";
            sql += "SELECT ? AS hand_row_id,? AS room,? AS player,? AS event_index,? AS kind,? AS decision_round,? AS "
                   "amount";
            // The fields must be listed in the order of the placeholders above, since the
            // arguments are bound by position.
            for (const char* field : {"hand_row_id", "room", "player", "event_index", "kind", "decision_round", "amount"}) {
                const json& value = r[field];
                // Null is tested first because reading it as an integer would throw. Tests use
                // null for a missing kind or hand id.
                if (value.is_null()) {
                    args.emplace_back(nullptr);
                } else if (value.is_string()) {
                    args.emplace_back(value.get<std::string>());
                } else {
                    args.emplace_back(value.get<int64_t>());
                }
            }
        }
        // The coverage callback reads the fixture's engine and prepared view at the time it is
        // called, so it follows a later prepare() and must not outlive the fixture. roots_read
        // stays empty, so the report runs the statement itself.
        return {.roots_sql = sql, .roots_args = args, .witnesses = witnesses,
                .coverage = [this] { return qm::research_conditions::coverage(*engine, prepared, true); },
                .roots_read = std::nullopt};
    }

    std::unique_ptr<qm::stat_research::StatResearch> engine;
    qm::stat_research::ResearchView prepared;
    re::View view;
};

TEST_F(ResponseReport, TheViewsRootsAreClassifiedOncePerIdentity) {
    // Without a root statement the report takes its roots from the view's own population.
    const nlohmann::ordered_json packet =
        re::report(*service, view, {.roots_sql = std::nullopt, .roots_args = std::nullopt, .witnesses = true,
                                    .coverage = [this] { return qm::research_conditions::coverage(*engine, prepared, true); },
                                    .roots_read = std::nullopt});
    EXPECT_EQ(packet["kind"], "recorded_response_episodes");
    EXPECT_EQ(packet["source_revision"], store->read_revision());
    EXPECT_EQ(packet["boundaries"].size(), 6u);
    // Round-1 checks and bets with nothing to call: Bob's and Cy's checks in
    // four hands, Ann's bet in two, Ann's check in one, Bob's bet in two.
    const auto& certificates = packet["certificates"];
    EXPECT_EQ(packet["roots"], certificates.size());
    // A root is identified by hand, player and event. As many distinct identities as certificates
    // means that none was counted twice.
    std::set<std::tuple<int64_t, std::string, int64_t>> identities;
    for (const auto& c : certificates) {
        identities.insert({c["subject"]["hand_row_id"].get<int64_t>(), c["subject"]["player"].get<std::string>(),
                           c["subject"]["event_index"].get<int64_t>()});
    }
    EXPECT_EQ(identities.size(), certificates.size());
    // The families have a fixed order, wager first and check second, and so have the outcomes
    // inside each, which lets the tests use indexes.
    const auto& wager = packet["families"][0];
    EXPECT_EQ(wager["family"], "wager");
    EXPECT_EQ(wager["outcomes"][1]["outcome"], "called_without_raise");
    EXPECT_EQ(wager["outcomes"][1]["hits"], 2);  // two-calls and short-call
    EXPECT_EQ(wager["outcomes"][2]["hits"], 1);  // call-raise
    EXPECT_EQ(wager["coverage"]["unavailable"], 1);  // the all-in bettor
    // One bettor without a certified outcome is enough to mark the family as incomplete.
    EXPECT_TRUE(wager["incomplete"].get<bool>());
    EXPECT_TRUE(wager["outcomes"][1]["value"].is_null());
    // Three bets are known, two called and one raised, so the share is 2 of 3, rounded to
    // 66.666667. It is given separately from value, which stays null while the fourth bet could
    // still change the rate.
    EXPECT_EQ(wager["outcomes"][1]["known_frequency"], 66.666667);
    const auto& check = packet["families"][1];
    EXPECT_EQ(check["outcomes"][0]["outcome"], "checked_through");
    EXPECT_GT(check["outcomes"][0]["hits"].get<int64_t>(), 0);
}

TEST_F(ResponseReport, RootsCountOnceAndConflictingRootsFail) {
    const json bet = root("two-calls", "Ann", "bet", 1);
    // The repeat adds nothing: one root, one hit. As that root is certified and no other is open,
    // the rate is a full 100.0.
    const nlohmann::ordered_json twice = re::report(*service, view, literal({bet, bet}));
    EXPECT_EQ(twice["roots"], 1);
    EXPECT_EQ(twice["families"][0]["outcomes"][1]["hits"], 1);
    EXPECT_EQ(twice["families"][0]["outcomes"][1]["value"], 100.0);

    json other = bet;
    // The identity is the same and only the amount differs. The report cannot tell which row is
    // right, so it fails as a whole instead of picking one.
    other["amount"] = 4;
    EXPECT_EQ(qm::testing::error_text([&] { re::report(*service, view, literal({bet, other})); }),
              "Response root evidence conflicts");

    // A family with only not-applicable roots has no opportunities and no rate.
    // Without its triggers the choice stream's layout is no longer current,
    // so the view is prepared again over what the database now is.
    drop_triggers("line_prefix");
    prepare();
    const json check = root("checked", "Bob", "check", 1);
    db().exec("UPDATE line_prefix_events SET live_players='[]' WHERE hand_row_id=" +
              std::to_string(check["hand_row_id"].get<int64_t>()) +
              " AND event_index=" + std::to_string(check["event_index"].get<int64_t>()));
    // With an empty live list nobody could act after the check, so the root does not apply.
    const nlohmann::ordered_json lonely = re::report(*service, view, literal({check}));
    const auto& family = lonely["families"][1];
    EXPECT_EQ(family["roots"], 1);
    // The root is still counted as a root, but it is no opportunity, so the rate has no
    // denominator and must be null and not zero.
    EXPECT_EQ(family["opportunities"], 0);
    EXPECT_EQ(family["coverage"]["not_applicable"], 1);
    EXPECT_EQ(lonely["certificates"][0]["reason"], "no_actionable_opponent");
    for (const auto& group : family["outcomes"]) EXPECT_TRUE(group["value"].is_null());

    // An unallocated root leaves both families incomplete.
    json anchorless = root("call-raise", "Bob", "bet", 1);
    anchorless["kind"] = nullptr;
    // The first bet alone gave a rate of 100. Next to a root of unknown kind, which might be
    // another bet, the rate is withheld.
    const nlohmann::ordered_json open = re::report(*service, view, literal({bet, anchorless}));
    EXPECT_EQ(open["unallocated_roots"], 1);
    for (const auto& f : open["families"]) EXPECT_TRUE(f["incomplete"].get<bool>());
    EXPECT_TRUE(open["families"][0]["outcomes"][1]["value"].is_null());
    // The certificates are the witnesses, and the key is left out entirely when they are not asked
    // for.
    EXPECT_FALSE(re::report(*service, view, literal({bet}, false)).contains("certificates"));
}

// Roots of several hands arrive interleaved, one without a hand id: each
// certificate keeps its root's place and equals that root classified alone
// against its own freshly loaded bag.
TEST_F(ResponseReport, CertificatesKeepTheirRootsPlacesAcrossHands) {
    // The roots of one hand are deliberately not neighbours, so a report that works hand by hand
    // has to put its results back in the given order.
    std::vector<json> roots = {root("two-calls", "Ann", "bet", 1),  root("checked", "Bob", "check", 1),
                               root("call-raise", "Bob", "bet", 1), root("checked", "Cy", "check", 1),
                               root("two-calls", "Bob", "check", 1), root("call-raise", "Ann", "raise", 1)};
    json orphan = roots[1];
    orphan["hand_row_id"] = nullptr;
    // Inserting at index 2 moves the later roots up by one, which is why Bob's bet in call-raise
    // is found at index 3 at the end.
    roots.insert(roots.begin() + 2, orphan);
    const nlohmann::ordered_json packet = re::report(*service, view, literal(roots));
    const auto& certificates = packet["certificates"];
    ASSERT_EQ(certificates.size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        SCOPED_TRACE(roots[i].dump());
        // The packet keeps its keys in order and classify returns plain JSON; the conversion makes
        // the comparison depend on content only.
        const json certificate(certificates[i]);
        // The root without a hand cannot be classified alone, because there is no bag to load for
        // it. It still gets a certificate, with its own player in it.
        if (roots[i]["hand_row_id"].is_null()) {
            EXPECT_EQ(certificate["subject"]["player"], "Bob");
            EXPECT_EQ(certificate["state"], "unavailable");
            EXPECT_EQ(certificate["reason"], "source_not_complete");
        } else {
            EXPECT_EQ(certificate, classify(roots[i]));
        }
    }
    EXPECT_EQ(json(certificates[0])["outcome"], "called_without_raise");
    EXPECT_EQ(json(certificates[3])["outcome"], "faced_raise");
}

// A root of no family is decided before any evidence is read: a hand
// holding only such roots is never loaded, one with a wager root among them
// is, and every certificate is the one its loaded bag gives.
TEST_F(ResponseReport, OnlyHandsWithARootOfAFamilyAreLoaded) {
    json anchorless = root("two-calls", "Cy", "call", 1);
    anchorless["kind"] = nullptr;
    // Three hands are named, but only call-raise holds a bet. Folds and calls belong to no family,
    // and the root without a kind cannot be placed in one.
    const std::vector<json> roots = {root("all-fold", "Bob", "fold", 0), root("two-calls", "Bob", "call", 1),
                                     anchorless, root("call-raise", "Cy", "call", 1),
                                     root("call-raise", "Bob", "bet", 1)};
    nlohmann::ordered_json packet;
    {
        // The trace ends with this block, because the classify calls further down load every hand
        // and would be counted too.
        qm::testing::StatementTrace trace(db());
        packet = re::report(*service, view, literal(roots));
        // The statement runs once per loaded hand, so a count of 1 instead of 3 shows that the
        // other two were decided from their roots alone.
        EXPECT_EQ(trace.count("SELECT * FROM causal_wager_hands WHERE hand_row_id=?1"), 1u);
    }
    const auto& certificates = packet["certificates"];
    ASSERT_EQ(certificates.size(), roots.size());
    // Skipping the load must not change an answer: each certificate equals the one made with the
    // hand's bag at hand.
    for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(json(certificates[i]), classify(roots[i])) << i;
    EXPECT_EQ(json(certificates[2])["reason"], "root_anchor_unavailable");
    EXPECT_EQ(json(certificates[4])["outcome"], "faced_raise");
}

// A caller that read the root statement itself hands its rows over: the
// packet is the one the report's own read of the same statement gives, for
// the view's whole population and for literal roots with a repeat, and the
// handed rows meet the same identity checks.
TEST_F(ResponseReport, RootRowsReadByTheCallerAnswerAsTheStatement) {
    const auto with_rows = [&](re::ReportOptions options) {
        // The query and its arguments stay in the options next to the rows, since rows without
        // their query are refused.
        options.roots_read = re::read_roots(*service, *options.roots_sql, *options.roots_args);
        return options;
    };
    re::ReportOptions population;
    // Spells out the statement over the view's population that is to match the report's default
    // one, so that the caller can read the same roots.
    population.roots_sql =
        view.sql + " SELECT hand_row_id,room,player,event_index,kind,decision_round,amount FROM context_population";
    population.roots_args = view.args;
    population.witnesses = true;
    re::ReportOptions plain;
    plain.witnesses = true;
    const nlohmann::ordered_json own = re::report(*service, view, plain);
    // Guards against two empty packets being equal.
    EXPECT_GT(own["roots"].get<int64_t>(), 5);
    EXPECT_EQ(re::report(*service, view, with_rows(population)), own);

    const json bet = root("two-calls", "Ann", "bet", 1);
    // The bet appears twice, so the rows handed over still hold the repeat and the report has to
    // merge it as it does for its own read.
    const re::ReportOptions roots =
        literal({bet, root("call-raise", "Bob", "bet", 1), bet, root("checked", "Cy", "check", 1)});
    EXPECT_EQ(re::report(*service, view, with_rows(roots)), re::report(*service, view, roots));

    json other = bet;
    other["amount"] = 4;
    EXPECT_EQ(qm::testing::error_text([&] { re::report(*service, view, with_rows(literal({bet, other}))); }),
              "Response root evidence conflicts");
}

TEST_F(ResponseReport, BadViewsAndRootContractsFailTheCall) {
    re::View moved = view;
    // Each view below differs from the good one in a single member, so the message can be put down
    // to that member.
    moved.members["generation"] = "0";
    re::View renamed = view;
    renamed.members["definition"]["name"] = "Another name";
    // These values all match the store. The two variants below replace one each, so that the other
    // checks pass and the intended one answers.
    const json profile = {{"expected_source_revision", store->read_revision()},
                          {"expected_dataset", "user"},
                          {"expected_database_epoch", store->database_epoch}};
    re::View other_source = view;
    other_source.members["profile_selection"] = profile;
    other_source.members["profile_selection"]["expected_source_revision"] = "older";
    re::View other_epoch = view;
    other_epoch.members["profile_selection"] = profile;
    other_epoch.members["profile_selection"]["expected_database_epoch"] = std::string(32, '0');
    re::ReportOptions half;
    // A query without its arguments is refused before it is run; the query itself is valid SQL.
    half.roots_sql = "SELECT 1";
    re::ReportOptions witness_text;
    witness_text.witnesses = "yes";
    re::ReportOptions narrow;
    narrow.roots_sql = "SELECT 1 AS hand_row_id";
    // An empty argument list is given on purpose. It completes the query, so the refusal comes
    // from the missing columns and not from the missing bindings.
    narrow.roots_args = std::vector<SqlValue>{};
    re::ReportOptions narrow_read = narrow;
    // The same narrow result handed over as rows: the column check must not depend on who read
    // them.
    narrow_read.roots_read = re::RootRows{{"hand_row_id"}, {{SqlValue(int64_t{1})}}};
    re::ReportOptions rows_alone;
    rows_alone.roots_read = narrow_read.roots_read;
    const struct {
        const char* name;
        re::View view;
        re::ReportOptions options;
        const char* message;
    } cases[] = {
        {"witnesses not a boolean", view, witness_text, "Response episodes require one admitted Research view"},
        {"a query without bindings", view, half, "Use the complete trusted response-root query and bindings"},
        {"a moved projection", moved, {}, "Response-episode projection changed; reopen the Research view"},
        {"another statistic body", renamed, {}, "Response-episode statistic changed"},
        {"a profile of another source", other_source, {}, "The exact response-episode profile source changed"},
        {"a profile of another epoch", other_epoch, {}, "Response-episode database changed"},
        {"roots without the root fields", view, narrow, "Response roots lost their exact actor/event contract"},
        {"read roots without the root fields", view, narrow_read,
         "Response roots lost their exact actor/event contract"},
        {"read roots without their query", view, rows_alone, "Use the complete trusted response-root query and bindings"},
    };
    // The name goes into the failure text because several cases expect the same message.
    for (const auto& c : cases) {
        EXPECT_EQ(qm::testing::error_text([&] { re::report(*service, c.view, c.options); }), c.message) << c.name;
    }
    // The same connection and a good view, but a service that names no source revision, so the
    // report has no fixed state to speak for.
    qm::report_service::ReportService unpinned(db());
    EXPECT_EQ(qm::testing::error_text([&] { re::report(unpinned, view, {}); }),
              "Response episodes require an admitted source snapshot");
}

}  // namespace response_episodes_test
