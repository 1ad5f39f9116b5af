// The only-live opponent basis of the HUD position breakdown: the witness
// of one depth envelope, the rewrite of allocation rows over imported
// hands, the dependency pin and the witnesses of a history page.

#include "quill_mark/hud/only_live_opponent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/hud/hud_pins.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"
#include "research/research_store_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using nlohmann::json;
namespace olo = only_live_opponent;

// The position state follows from the position: null gives "unavailable", anything else "known".
// The live or folded state is passed separately, so a case can build a live opponent whose
// position is missing.
json opponent_pair(const char* name, int seat, const json& position, const char* state) {
    return {{"opponent", name},
            {"opponent_seat", seat},
            {"opponent_position", position},
            {"opponent_position_state", position.is_null() ? "unavailable" : "known"},
            {"opponent_state", state}};
}

// Ann on the button decides; `pairs` are the other seats at that clock.
json ann_envelope(const json& pairs) {
    // expected_pairs is counted from the list itself, so an envelope starts out complete and a
    // case that wants a shortfall overwrites the field. Ann holds seat 1, so a pair that names
    // seat 1 collides with the actor.
    return {{"source",
             {{"player", "Ann"}, {"event_index", 3}, {"source_order", 5}, {"canonical_digest", std::string(64, 'a')}}},
            {"target_available", true},
            {"choice_known", true},
            {"pair_state", "known"},
            {"pairs", pairs},
            {"expected_pairs", pairs.size()},
            {"actor", {{"actor_seat", 1}, {"actor_position", "BTN"}, {"actor_position_state", "known"}}}};
}

// Reads back what the rewrite makes of an imported hand: allocation_rows supplies the input
// relation, allocated runs it through olo::allocate, and params builds the request that
// olo::prepare checks.
class OnlyLiveOpponent : public testing::ResearchStoreTest {
protected:
    void SetUp() override {
        ResearchStoreTest::SetUp();
        condition_pins::install();
    }

    // Every decision of the hand as an allocation row, plus a player-hand
    // row without a certified event.
    static std::string allocation_rows() {
        // Each decision starts with profile_opponent 'unknown', so another value in the output
        // must come from the rewrite. ?1 appears twice but is one numbered parameter, so a single
        // bind fills both halves of the union.
        return "WITH profile_context AS (SELECT hand_row_id,player,'PokerStars' AS room,'t' AS timestamp,0 AS hit,"
               "event_index,kind,phase AS replay_round,amount AS replay_amount,draw_count AS replay_draw_count,"
               "source_order AS replay_source_order,position AS profile_position,'unknown' AS profile_opponent,"
               "'known' AS anchor_state FROM decision_facts WHERE hand_row_id=?1 UNION ALL SELECT ?1,'Bob',"
               "'PokerStars','t',0,NULL,NULL,NULL,NULL,NULL,NULL,'SB','not_applicable','not_applicable')";
    }

    // (player, kind, opponent axis, witness state) of the rewritten rows.
    std::vector<std::vector<std::string>> allocated(int64_t hand) {
        const auto [sql, relation] = olo::allocate(*store->db, allocation_rows());
        // SQLite sorts NULL first in ascending order, so Bob's row without an event leads the
        // result. COALESCE turns its missing kind into "-", by which the tests recognise it.
        auto select = store->db->prepare(sql + " SELECT player,COALESCE(kind,'-'),profile_opponent,opponent_witness "
                                               "FROM " + relation + " ORDER BY event_index,player");
        select.bind(1, hand);
        std::vector<std::vector<std::string>> out;
        while (select.step()) {
            const json witness = json::parse(select.column_text(3));
            out.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                           witness["state"].get<std::string>()});
        }
        return out;
    }

    static json params(const json& extra) {
        json out = {{"opponent_basis", "only_live"}, {"dimension", "opponent_position"}};
        out.update(extra);
        return out;
    }
};

TEST_F(OnlyLiveOpponent, WitnessOfOneEnvelope) {
    const json cy_live = opponent_pair("Cy", 3, "BB", "live");
    struct Case {
        const char* what;
        json envelope;
        const char* state;
        json position, live;
    };
    // These three envelopes hold the same live pair that gives "known" in the first case, and each
    // changes one field, so the state they end in is due to that field alone.
    json calculating = ann_envelope(json::array({cy_live}));
    calculating["pair_state"] = "calculating";
    json untargeted = ann_envelope(json::array({cy_live}));
    untargeted["target_available"] = false;
    json short_list = ann_envelope(json::array({cy_live}));
    short_list["expected_pairs"] = 2;
    // When the count is settled but is not one, position carries the reason as a category; when
    // evidence is lacking it is "unknown". With Bob and Cy live and Dee folded the count is 2.
    // With Bob unavailable beside a live Cy it is null and not 1, since Bob might be live too.
    const std::vector<Case> cases = {
        {"heads-up with the other player live", ann_envelope(json::array({cy_live})), "known", "BB", 1},
        {"heads-up with the other player folded", ann_envelope(json::array({opponent_pair("Cy", 3, "BB", "folded")})),
         "no_live_opponent", "no_live_opponent", 0},
        {"three players live",
         ann_envelope(json::array({opponent_pair("Bob", 2, "SB", "live"), cy_live,
                                   opponent_pair("Dee", 4, "CO", "folded")})),
         "multiple_live_opponents", "multiple_live_opponents", 2},
        {"one unavailable pair beside a live one",
         ann_envelope(json::array({opponent_pair("Bob", 2, "SB", "unavailable"), cy_live})), "unavailable", "unknown",
         nullptr},
        {"a live opponent without a position", ann_envelope(json::array({opponent_pair("Cy", 3, nullptr, "live")})),
         "unknown_position", "unknown", 1},
        {"an opponent in the actor's own seat", ann_envelope(json::array({opponent_pair("Cy", 1, "BB", "live")})),
         "unavailable", "unknown", nullptr},
        {"a seat beyond 64", ann_envelope(json::array({opponent_pair("Cy", 65, "BB", "live")})), "unavailable",
         "unknown", nullptr},
        {"pairs not yet built", calculating, "calculating", "unknown", nullptr},
        {"no recorded decision", untargeted, "unavailable", "unknown", nullptr},
        {"fewer pairs than the roster expects", short_list, "unavailable", "unknown", nullptr},
    };
    for (const Case& c : cases) {
        const json witness = olo::witness(c.envelope);
        EXPECT_EQ(witness["state"], c.state) << c.what;
        EXPECT_EQ(witness["position"], c.position) << c.what;
        EXPECT_EQ(witness["live_opponents"], c.live) << c.what;
        // A witness that settles nothing still names the event it was asked about.
        EXPECT_EQ(witness["source"], c.envelope["source"]) << c.what;
        EXPECT_EQ(witness["schema_version"], 1);
    }
    EXPECT_EQ(olo::witness(ann_envelope(json::array({cy_live})))["opponent"],
              (json{{"player", "Cy"}, {"seat", 3}, {"position", "BB"}, {"position_version", 3}, {"opponent_state", "live"}}));
    // A missing position shows up in two ways: the nested opponent record keeps null, while the
    // top-level field, used as a category, reads "unknown".
    EXPECT_EQ(olo::witness(ann_envelope(json::array({opponent_pair("Cy", 3, nullptr, "live")})))["opponent"]["position"],
              nullptr);
    // Text with a repeated key decodes to nothing.
    const json repeated = olo::witness(std::string(R"({"pair_state":"known","pair_state":"known"})"));
    // A parser that kept one of the repeated keys would see "known" here. The text is refused as a
    // whole instead, and without an envelope there is no source to copy.
    EXPECT_EQ(repeated["state"], "unavailable");
    EXPECT_EQ(repeated["source"], nullptr);
}

TEST_F(OnlyLiveOpponent, AllocationRowsTakeTheOnlyLiveOpponentAtEachDecision) {
    const int64_t hand = import_one(testing::four_player_hand());
    const auto rows = allocated(hand);
    // Seats: Ann BTN, Bob SB, Cy BB, Dee CO.
    const std::vector<std::vector<std::string>> opening = {
        {"Bob", "-", "unknown", "unavailable"},  // no certified event
        {"Dee", "call", "multiple_live_opponents", "multiple_live_opponents"},
        {"Ann", "raise", "multiple_live_opponents", "multiple_live_opponents"},
        {"Bob", "fold", "multiple_live_opponents", "multiple_live_opponents"},
        {"Cy", "call", "multiple_live_opponents", "multiple_live_opponents"},
        {"Dee", "raise", "multiple_live_opponents", "multiple_live_opponents"},
        {"Ann", "fold", "multiple_live_opponents", "multiple_live_opponents"},
        {"Cy", "call", "CO", "known"},
    };
    // The iterator range below must stay inside rows, and the loop after it would check nothing if
    // the hand ended with the opening.
    ASSERT_GT(rows.size(), opening.size());
    // After Bob's fold Ann, Cy and Dee remain, so Dee's raise still has two live opponents, and so
    // has Ann's fold. Once she is out, Cy's last call has Dee alone, hence "CO" and "known".
    EXPECT_EQ(std::vector(rows.begin(), rows.begin() + opening.size()), opening);
    // After the draw Cy and Dee face each other alone.
    for (std::size_t i = opening.size(); i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][2], rows[i][0] == "Cy" ? "CO" : "BB") << i;
    }
}

// Follows one hand through three states of its stored pairs: built, removed and published again.
// Each change must alter the generation, so that a pin taken before it no longer opens the
// histories.
TEST_F(OnlyLiveOpponent, UnbuiltPairsCountUnknownAndTheirPublicationMovesThePin) {
    const int64_t hand = import_one(testing::four_player_hand());
    const json definition = {{"id", "vpip"}, {"version", 1}};
    const std::string built = olo::generation(*store->db);
    // The final true marks a history request, which must bring a pin; the current generation is
    // accepted and echoed in the evidence.
    const json evidence = olo::prepare(*store->db, params({{"expected_opponent_generation", built}}), definition, true);
    EXPECT_EQ(evidence["opponent_generation"], built);
    EXPECT_EQ(evidence["opponent_context"]["depth_generation"], built);
    EXPECT_EQ(evidence["opponent_context"]["contract"], olo::contract());

    exec("DELETE FROM pair_depth_hands WHERE hand_row_id=" + std::to_string(hand));
    const std::string removed = olo::generation(*store->db);
    EXPECT_NE(removed, built);
    for (const auto& row : allocated(hand)) {
        EXPECT_EQ(row[2], "unknown") << row[0] << " " << row[1];
        // The row without an event is left out of the state check: it has no decision whose pairs
        // could be pending.
        if (row[1] != "-") {
            EXPECT_EQ(row[3], "calculating") << row[0] << " " << row[1];
        }
    }
    const auto stale = [&](const std::string& pin) {
        return testing::error_text([&] {
            olo::prepare(*store->db, params({{"expected_opponent_generation", pin}}), definition, true);
        });
    };
    EXPECT_EQ(stale(built), "The original live-opponent evidence changed; reopen its positions");

    // The maintenance lane publishes the hand again.
    auto batch = research_backfill::build_batch(*store->db, {});
    {
        // The checks after this block read the published rows, so the savepoint is released before
        // its scope ends.
        auto savepoint = core::Savepoint::named(*store->db, "lane");
        research_backfill::publish_batch(*store->db, batch, {});
        savepoint.release();
    }
    // Publishing counts as a change of its own, even though it restores evidence that existed
    // before the removal.
    EXPECT_NE(olo::generation(*store->db), removed);
    EXPECT_EQ(stale(removed), "The original live-opponent evidence changed; reopen its positions");
    EXPECT_EQ(allocated(hand).back()[3], "known");
}

TEST_F(OnlyLiveOpponent, PinRefusals) {
    const json definition = {{"id", "vpip"}, {"version", 1}};
    auto& db = *store->db;
    EXPECT_EQ(testing::error_text([&] {
                  olo::prepare(db, {{"dimension", "opponent_position"}, {"expected_opponent_generation", "1"}},
                               definition, false);
              }),
              "Opponent generation requires explicit only-live allocation");
    EXPECT_EQ(olo::prepare(db, {{"dimension", "opponent_position"}}, definition, true), json::object());
    EXPECT_EQ(testing::error_text([&] { olo::prepare(db, params(json::object()), definition, true); }),
              "Only-live opponent histories require their exact dependency generation");
    // The first pin has a leading zero, the second is a number and not text, the third has
    // seventeen digits. The last argument is false, so a supplied pin is checked even where none
    // is required.
    for (const json& pin : {json("012"), json(5), json("12345678901234567")}) {
        EXPECT_EQ(testing::error_text(
                      [&] { olo::prepare(db, params({{"expected_opponent_generation", pin}}), definition, false); }),
                  "Choose the exact opponent dependency generation")
            << pin;
    }
    // The summary needs no pin.
    EXPECT_EQ(olo::prepare(db, params(json::object()), definition, false)["opponent_basis"], "only_live");
}

TEST_F(OnlyLiveOpponent, SnapshotOwnsOnlyTheTransactionItBegan) {
    auto& db = *store->db;
    {
        // With no transaction open the snapshot begins one, and must end it with its scope or the
        // connection would stay inside it.
        olo::Snapshot snapshot(db, true);
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    // This time the transaction is the caller's. Ending it from the inner object would cut the
    // caller's work short, so it must still be open afterwards.
    db.exec("BEGIN");
    { olo::Snapshot snapshot(db, true); }
    EXPECT_TRUE(db.in_transaction());
    db.exec("ROLLBACK");
    { olo::Snapshot snapshot(db, false); EXPECT_FALSE(db.in_transaction()); }
}

// A page row of `hand`: one selected decision and its witness.
json page_row(int64_t hand, const char* player, const json& event, const char* position) {
    // The position is written both as the allocation and inside the witness because attach_hands
    // compares the two; a test below breaks the match by altering one copy.
    const json witness = {{"schema_version", 1}, {"state", "known"}, {"position", position}};
    return {{"hand_row_id", hand},
            {"player", player},
            {"event_index", event},
            {"profile_opponent", position},
            {"opponent_witness", witness.dump()}};
}

json page_history(int64_t hand, int events) {
    json targets = json::array();
    for (int e = 0; e < events; ++e) targets.push_back({{"player", "Ann"}, {"event_index", e}});
    return {{"id", hand}, {"replay_targets", {{"version", 1}, {"hand_id", hand}, {"targets", targets}, {"complete", true}}}};
}

TEST(OnlyLivePage, EveryHistoryKeepsItsFirstDecisionsWithinFiveHundred) {
    json page = {{"hands", json::array()}};
    json details = json::array();
    for (int64_t hand = 1; hand <= 100; ++hand) {
        page["hands"].push_back(page_history(hand, 8));
        for (int e = 0; e < 8; ++e) details.push_back(page_row(hand, "Ann", e, "CO"));
    }
    // A hundred histories with eight decisions each give 800 rows. Five for each keeps the page at
    // 500, and as the first ones are kept, events 0 to 4 remain.
    const json out = olo::attach_hands(page, details);
    for (const json& history : out["hands"]) {
        ASSERT_EQ(history["opponent_basis_decisions"].size(), 5u);
        EXPECT_EQ(history["opponent_basis_decisions"][0]["event_index"], 0);
        EXPECT_EQ(history["opponent_basis_decisions"][4]["witness"]["position"], "CO");
        EXPECT_TRUE(history["opponent_details_truncated"]);
        // The replay targets are cut to the same five, and complete turns false so that the
        // shortened list is not taken for the whole hand.
        EXPECT_EQ(history["replay_targets"]["targets"].size(), 5u);
        EXPECT_FALSE(history["replay_targets"]["complete"]);
    }
    // A small page keeps everything; a null event sorts first.
    json small = {{"hands", json::array({page_history(7, 1)})}};
    // The null event is passed second and must still come out first, so the order does not simply
    // follow the input.
    const json kept = olo::attach_hands(
        small, json::array({page_row(7, "Ann", 0, "BB"), page_row(7, "Bob", nullptr, "unknown")}));
    EXPECT_EQ(kept["hands"][0]["opponent_basis_decisions"][0]["player"], "Bob");
    EXPECT_FALSE(kept["hands"][0]["opponent_details_truncated"]);
    EXPECT_TRUE(kept["hands"][0]["replay_targets"]["complete"]);

    json changed = page_row(7, "Ann", 0, "BB");
    changed["profile_opponent"] = "CO";
    EXPECT_EQ(testing::error_text([&] { olo::attach_hands(small, json::array({changed})); }),
              "The selected live-opponent allocation changed");
    // The page holds hand 7 but the row belongs to hand 8. Hand 7 is left without evidence, and
    // the page is refused rather than returned with an empty list.
    EXPECT_EQ(testing::error_text([&] { olo::attach_hands(small, json::array({page_row(8, "Ann", 0, "BB")})); }),
              "A selected history lost its live-opponent source evidence");
}

}  // namespace
}  // namespace qm
