/*
 * Exercises the store of coverage proofs against a real SQLite file, checking when a proof staged
 * in one session may be served in a later one. The fixture tests open a session with open(), look
 * up with proof(), add with stage(), and let the session object leave scope, which is when staged
 * proofs get published. Validity hangs on database writes: a plain exec on the shared connection
 * or another connection's commit voids stored proofs, while statements run through proofs.write()
 * are accounted for and keep them. The order of writes, lookups and scope ends inside a test is
 * therefore the thing under test.
 */
#include "quill_mark/hud/hud_coverage_proofs.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qm::hud_coverage_proofs {
namespace {

using nlohmann::json;

// Known equals total and the pending and unavailable counts are zero, for decisions and hands
// alike. The parameter moves total and known together, so ready(7) is still complete yet can be
// told apart from ready() in a lookup.
json ready(int64_t decisions = 3) {
    return {{"kind", "decision_context"},     {"state", "ready"},          {"version", 1},
            {"total_decisions", decisions},   {"known_decisions", decisions}, {"pending_decisions", 0},
            {"unavailable_decisions", 0},     {"total_player_hands", 2},   {"known_player_hands", 2},
            {"pending_player_hands", 0},      {"unavailable_player_hands", 0}};
}

// Keys from here differ in the fingerprint alone; a test of another field changes it on a copy.
ProofKey key(int n) { return {"fingerprint-" + std::to_string(n), "[scope,null]", 4, 2}; }

// A file database (so another connection can commit to it) with a table
// standing for the counter rows and one for anything else.
struct ProofFixture : ::testing::Test {
    // Members depend on the ones above them and are destroyed in reverse, so the connection is
    // closed before the directory object goes.
    testing::TempDir dir;
    std::string path = dir.file("proofs.db");
    core::Connection db{path};
    Proofs proofs{db};

    ProofFixture() {
        // The CHECK supplies a statement that fails inside SQLite: setting hits to -1 is refused
        // and leaves the row as it was.
        db.exec("CREATE TABLE counters (id INTEGER PRIMARY KEY, hits INTEGER NOT NULL CHECK(hits>=0))");
        db.exec("CREATE TABLE notes (text TEXT)");
    }

    // The proof is published when the session is destroyed at the closing brace, so it is ready
    // for the next session once this returns.
    void publish(const ProofKey& proof_key, const json& coverage = ready()) {
        auto session = proofs.open();
        proofs.stage(proof_key, coverage);
    }
    // A fresh session means a hit comes from a stored proof, not from one staged alongside the
    // lookup. A hit also counts as a use and makes the proof the newest, which matters in the
    // eviction test.
    std::optional<json> served(const ProofKey& proof_key) {
        auto session = proofs.open();
        return proofs.proof(proof_key);
    }
};

TEST(HudCoverageReadyTest, OnlyACompleteReadyDecisionContextCoverageIsReady) {
    EXPECT_TRUE(ready_context_coverage(ready()));
    // Nothing to count is complete too: 0 known of 0 total.
    EXPECT_TRUE(ready_context_coverage(ready(0)));
    // Starts from a fresh ready coverage on each call, so an entry below departs from a passing
    // one in a single field.
    const auto with = [](const char* name, json value) {
        json coverage = ready();
        coverage[name] = std::move(value);
        return coverage;
    };
    json without_hands = ready();
    without_hands.erase("known_player_hands");
    // The value 2.0 compares equal to 2 in nlohmann::json, so it is the floating-point type that
    // gets it refused. 9007199254740992 is 2 to the 53rd, just past the range in which a double
    // holds each integer exactly.
    const json refused[] = {
        with("state", "calculating"),
        with("kind", "continuation_bet"),
        with("pending_decisions", 1),
        with("unavailable_player_hands", 1),
        with("known_decisions", 2),
        with("total_decisions", -1),
        with("known_decisions", -1),
        with("total_player_hands", 2.0),
        with("total_decisions", 9007199254740992),
        without_hands,
        json::array(),
    };
    for (const json& coverage : refused) EXPECT_FALSE(ready_context_coverage(coverage)) << coverage.dump();
}

TEST_F(ProofFixture, AProofStagedInOneSessionServesTheNextWhenNothingWrote) {
    {
        auto session = proofs.open();
        EXPECT_FALSE(proofs.proof(key(1)));
        proofs.stage(key(1), ready(7));
        EXPECT_EQ(proofs.proof(key(1)), ready(7));  // staged proofs serve their own session
        json calculating = ready();
        calculating["state"] = "calculating";
        calculating["pending_decisions"] = 1;
        calculating["known_decisions"] = 2;
        // Staging a coverage that is not ready raises no error but is dropped: stored() is 1
        // afterwards and key(2) misses.
        proofs.stage(key(2), calculating);
    }
    EXPECT_EQ(proofs.stored(), 1u);
    EXPECT_EQ(served(key(1)), ready(7));
    EXPECT_EQ(served(key(1)), ready(7));  // using a proof writes nothing
    EXPECT_FALSE(served(key(2)));
    ProofKey other = key(1);
    // The revisions are part of the key, so raising one by 1 misses although fingerprint and scope
    // still match. The copy is reset before the second change so that the two are tested apart.
    other.context_revision += 1;
    EXPECT_FALSE(served(other));
    other = key(1);
    other.policy_revision += 1;
    EXPECT_FALSE(served(other));
}

TEST_F(ProofFixture, ANoteOnTheConnectionOrAnotherConnectionsCommitVoidsStoredProofs) {
    publish(key(1));
    // The notes table has nothing to do with the counters, yet the write voids the proof: validity
    // is judged for the database, not by table.
    db.exec("INSERT INTO notes VALUES ('read this')");
    EXPECT_FALSE(served(key(1)));

    publish(key(2));
    {
        core::Connection other(path);
        other.exec("INSERT INTO notes VALUES ('from elsewhere')");
    }
    EXPECT_FALSE(served(key(2)));

    // A write in the middle of a session revokes it for the rest of its life.
    publish(key(3));
    {
        auto session = proofs.open();
        // This hit shows that the miss below comes from the write in between and not from an
        // absent proof.
        EXPECT_TRUE(proofs.proof(key(3)));
        db.exec("INSERT INTO notes VALUES ('meanwhile')");
        EXPECT_FALSE(proofs.proof(key(3)));
        proofs.stage(key(4), ready());
        EXPECT_FALSE(proofs.guard_current());
    }
    EXPECT_FALSE(served(key(4)));
}

TEST_F(ProofFixture, TheCachesOwnCountedWritesKeepProofsValid) {
    {
        auto session = proofs.open();
        // write() returns the rows changed by its statement: 2 for this insert, then 1 for the
        // update that matches a single id.
        EXPECT_EQ(proofs.write("INSERT INTO counters(id, hits) VALUES (1, 2), (2, 3)", {}), 2);
        proofs.stage(key(1), ready());
        EXPECT_EQ(proofs.write("UPDATE counters SET hits=?1 WHERE id=?2", {int64_t{5}, int64_t{1}}), 1);
    }
    EXPECT_EQ(db.query_int64("SELECT hits FROM counters WHERE id=1"), 5);
    {
        auto session = proofs.open();
        // The delete runs before the lookup, so the proof stored by the previous session has to
        // survive a counted write made in this one.
        EXPECT_EQ(proofs.write("DELETE FROM counters WHERE id=2", {}), 1);
        EXPECT_EQ(proofs.proof(key(1)), ready());
        proofs.stage(key(2), ready());
    }
    EXPECT_TRUE(served(key(1)));
    EXPECT_TRUE(served(key(2)));
}

TEST_F(ProofFixture, ACountedWriteWhoseTriggersChangeOtherRowsOrThatFailsRevokesTheSession) {
    publish(key(1));
    // A TEMP trigger lives in the connection's own temp schema, so creating it leaves the file
    // alone and key(1) still serves when the session opens.
    db.exec("CREATE TEMP TRIGGER counters_noted AFTER INSERT ON counters BEGIN INSERT INTO notes VALUES ('x'); END");
    {
        auto session = proofs.open();
        EXPECT_TRUE(proofs.proof(key(1)));
        // One counter row goes in directly and the trigger adds a notes row, so more changed than
        // the statement itself accounts for.
        proofs.write("INSERT INTO counters(id, hits) VALUES (1, 1)", {});
        EXPECT_FALSE(proofs.proof(key(1)));
        proofs.stage(key(2), ready());
    }
    EXPECT_FALSE(served(key(1)));
    EXPECT_FALSE(served(key(2)));

    db.exec("DROP TRIGGER counters_noted");
    publish(key(3));
    {
        auto session = proofs.open();
        // This relies on the counter row inserted above: on an empty table the UPDATE would match
        // nothing and would not throw.
        EXPECT_THROW(proofs.write("UPDATE counters SET hits=-1", {}), core::SqliteError);
        EXPECT_FALSE(proofs.proof(key(3)));
        proofs.stage(key(4), ready());
    }
    EXPECT_FALSE(served(key(4)));
    EXPECT_TRUE(served(key(3)));  // the failed statement changed nothing
}

TEST_F(ProofFixture, ASessionOpenedInsideATransactionNeitherServesNorPublishes) {
    publish(key(1));
    db.exec("BEGIN");
    {
        auto session = proofs.open();
        EXPECT_FALSE(proofs.proof(key(1)));
        proofs.stage(key(2), ready());
        // Even a proof staged a moment ago is withheld here, unlike in a session opened outside a
        // transaction.
        EXPECT_FALSE(proofs.proof(key(2)));
    }
    db.exec("ROLLBACK");
    EXPECT_TRUE(served(key(1)));
    EXPECT_FALSE(served(key(2)));

    // Nor does a session that ends while a transaction it began is open.
    {
        auto session = proofs.open();
        db.exec("BEGIN");
        proofs.stage(key(3), ready());
        // The session opened before BEGIN, so it still serves its own staged proof; it is ending
        // before COMMIT that keeps the proof from being published.
        EXPECT_TRUE(proofs.proof(key(3)));
    }
    db.exec("COMMIT");
    EXPECT_FALSE(served(key(3)));
}

TEST_F(ProofFixture, NestedSnapshotsJoinAndAnErrorAtAnyDepthPublishesNothing) {
    {
        auto outer = proofs.open();
        {
            auto inner = proofs.open();
            proofs.stage(key(1), ready());
        }
        EXPECT_TRUE(proofs.session_open());
        EXPECT_TRUE(proofs.proof(key(1)));
    }
    EXPECT_FALSE(proofs.session_open());
    EXPECT_TRUE(served(key(1)));

    // With nested false the outer scope throws after the inner one has closed normally; with
    // nested true the inner scope throws and the outer one ends without an error. Stack unwinding
    // is the sole signal the sessions get, and in both cases the staged key must not be published.
    const auto failing = [&](bool nested) {
        try {
            auto outer = proofs.open();
            proofs.stage(key(nested ? 3 : 2), ready());
            try {
                auto inner = proofs.open();
                if (nested) throw std::runtime_error("inner read failed");
            } catch (const std::runtime_error&) {
            }
            if (!nested) throw std::runtime_error("outer read failed");
        } catch (const std::runtime_error&) {
        }
    };
    failing(false);
    failing(true);
    EXPECT_FALSE(proofs.session_open());
    EXPECT_FALSE(served(key(2)));
    EXPECT_FALSE(served(key(3)));
    EXPECT_TRUE(served(key(1)));
}

TEST_F(ProofFixture, TheCacheKeepsTheNewestProofsAndAUseRefreshesOne) {
    publish(key(0));
    {
        auto session = proofs.open();
        // Keys 1 to 1023 join key(0), which makes 1024 proofs and fills the cache.
        for (int n = 1; n < 1024; ++n) proofs.stage(key(n), ready());
    }
    EXPECT_EQ(proofs.stored(), 1024u);
    {
        auto session = proofs.open();
        EXPECT_TRUE(proofs.proof(key(0)));  // now the most recent
        // The 1025th proof pushes out the oldest, which is now key(1) because key(0) was just
        // used.
        proofs.stage(key(1024), ready());
    }
    EXPECT_EQ(proofs.stored(), 1024u);
    EXPECT_TRUE(served(key(0)));
    EXPECT_FALSE(served(key(1)));
    EXPECT_TRUE(served(key(2)));

    // 1,025 distinct proofs: the first is gone, staged ones included.
    {
        auto session = proofs.open();
        for (int n = 2000; n <= 3024; ++n) proofs.stage(key(n), ready());
    }
    EXPECT_EQ(proofs.stored(), 1024u);
    EXPECT_FALSE(served(key(2000)));
    EXPECT_TRUE(served(key(2001)));
    EXPECT_TRUE(served(key(3024)));
}

TEST_F(ProofFixture, OneMemberSetsProofServesNoOtherSetNorTheSingleAccount) {
    const json scope = {{"room", "Club"}, {"player", "Ann"}};
    const auto member = [](const char* player) { return json{{"room", "Club"}, {"player", player}}; };
    const auto keyed = [&](const json& members) {
        // Everything but the identity text is fixed, so a hit or a miss below depends on
        // identity_text alone.
        return ProofKey{"fingerprint", identity_text(scope, members), 4, 2};
    };
    publish(keyed(json::array({member("Bob"), member("Ann")})));
    EXPECT_TRUE(served(keyed(json::array({member("Ann"), member("Bob")}))));  // the same set
    EXPECT_FALSE(served(keyed(json::array({member("Ann")}))));
    EXPECT_FALSE(served(keyed(json::array({member("Ann"), member("Bob"), member("Cy")}))));
    EXPECT_FALSE(served(keyed(nullptr)));
    EXPECT_FALSE(served(ProofKey{"fingerprint", identity_text({{"room", "Club"}, {"player", "Bob"}}, nullptr), 4, 2}));
    // Pure ASCII whatever the names hold.
    const std::string text = identity_text(scope, json::array({member("Zo\u00eb")}));
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the comparison.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

}  // namespace
}  // namespace qm::hud_coverage_proofs
