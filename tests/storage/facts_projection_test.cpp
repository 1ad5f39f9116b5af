/*
 * Checks how a hand's event list is turned into decision, participant and summary facts, without a
 * database. Sample hands are built in memory with draw_hand and ev, passed to facts::project_hand,
 * and the result is compared with figures worked out by hand. A decision is tied to its event by
 * index, so inserting an event into a sample shifts the expected numbers. Other tests call the
 * helpers directly for position labels and their sort order, game identity, timestamps and a
 * player's net. Refusals are checked through the message that error_text hands back.
 */
#include <gtest/gtest.h>

#include <string>

#include "quill_mark/storage/import/facts.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::draw;
using qm::testing::draw_hand;
using qm::testing::error_text;
using qm::testing::ev;
using qm::testing::phase;
namespace facts = qm::facts;

// Amounts are the chips an event adds, not the total reached: Bob's call of 3 on top of his post
// of 1, and Cy's call of 2 on top of his post of 2, both match Ann's raise to 4.
json worked_example() {
    return draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                     {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("call", "Bob", 3),
                      ev("call", "Cy", 2)});
}

TEST(FactProjectionTest, WorkedExample) {
    auto projection = facts::project_hand(worked_example(), 7);
    ASSERT_EQ(projection.decisions.size(), 3u);
    struct Expected {
        const char* player;
        const char* kind;
        int64_t facing, pot, stack, prior;
        const char* position;
    };
    // Facing is the highest amount in the round less the player's own: Bob faces 4 - 1 = 3 and Cy
    // 4 - 2 = 2. The pot grows from the posts' 3 to 3 + 4 = 7, then 7 + 3 = 10. Stacks start at
    // 100 and have already lost the posts.
    const Expected expected[] = {{"Ann", "raise", 2, 3, 100, 0, "BTN"},
                                 {"Bob", "call", 3, 7, 99, 1, "SB"},
                                 {"Cy", "call", 2, 10, 98, 1, "BB"}};
    for (size_t i = 0; i < 3; ++i) {
        const auto& d = projection.decisions[i];
        EXPECT_EQ(d.hand_row_id, 7);
        // The two posts hold indexes 0 and 1 and yield no decision, so the first decision is event
        // 2.
        EXPECT_EQ(d.event_index, static_cast<int64_t>(i) + 2);
        EXPECT_EQ(d.player, expected[i].player);
        EXPECT_EQ(d.kind, expected[i].kind);
        EXPECT_EQ(d.facing_bet, expected[i].facing);
        EXPECT_EQ(d.pot_before, expected[i].pot);
        EXPECT_EQ(d.stack_before, expected[i].stack);
        EXPECT_EQ(d.prior_aggressor, expected[i].prior);
        EXPECT_EQ(d.position, expected[i].position);
        EXPECT_EQ(d.phase, 0);
        // These optional fields stay empty for a hand of this kind before its first draw; the
        // hybrid hand below fills betting_round and source_order instead of phase.
        EXPECT_FALSE(d.betting_round || d.draw_round || d.source_order || d.draw_count || d.pat);
    }
    ASSERT_EQ(projection.participants.size(), 3u);
    for (const auto& p : projection.participants) {
        EXPECT_EQ(p.invested, 4) << p.player;
        EXPECT_EQ(p.vpip_opportunity, 1) << p.player;
        EXPECT_EQ(p.vpip, 1) << p.player;
        EXPECT_EQ(p.pfr, p.player == "Ann" ? 1 : 0) << p.player;
        EXPECT_EQ(p.aggressive, p.player == "Ann" ? 1 : 0) << p.player;
        EXPECT_EQ(p.family, "draw");
        EXPECT_EQ(p.ruleset_id, "legacy.deuce_triple.v1");
        EXPECT_EQ(p.timestamp, "2024-05-01T12:00:00.000000+00:00");
        EXPECT_EQ(p.hero, p.player == "Ann" ? 1 : 0);
    }
    EXPECT_EQ(projection.summary.total_pot, 12);
    EXPECT_EQ(projection.summary.player_count, 3);
    EXPECT_EQ(projection.summary.event_count, 5);
    // No event collects the pot, so Ann, the hero, is down the whole 4 she put in.
    EXPECT_EQ(projection.summary.hero_net, -4);
}

TEST(FactProjectionTest, RoundsDrawsAndParticipantData) {
    auto projection = facts::project_hand(qm::testing::three_player_hand(), 1);
    const auto& d = projection.decisions;
    // Bob's check after his two-card draw carries that draw; Cy's bet faces
    // nothing, Ann's raise counts Cy's bet, and the count restarted at 0.
    auto at = [&](int64_t index) -> const facts::DecisionFact& {
        // Looks a decision up by event index, because posts and other events without a decision
        // make that differ from its place in the vector. Throwing ends the test with a message
        // instead of returning a reference to nothing.
        for (const auto& decision : d) {
            if (decision.event_index == index) return decision;
        }
        throw std::runtime_error("no decision at index");
    };
    EXPECT_EQ(at(6).draw_round, 1);
    EXPECT_EQ(at(6).draw_count, 2);
    EXPECT_EQ(at(6).pat, 0);
    EXPECT_EQ(at(7).pat, 1);
    EXPECT_EQ(at(9).kind, "check");
    EXPECT_EQ(at(9).draw_count, 2);
    EXPECT_EQ(at(9).pat, 0);
    // The check keeps the size of the earlier draw, but draw_round marks the draw decision itself,
    // as at event 6.
    EXPECT_FALSE(at(9).draw_round);
    EXPECT_EQ(at(9).phase, 1);
    EXPECT_EQ(at(9).facing_bet, 0);
    EXPECT_EQ(at(10).prior_aggressor, 0);
    EXPECT_EQ(at(11).prior_aggressor, 1);
    EXPECT_EQ(at(11).facing_bet, 2);
    // Cy's bet of 2 came on top of 12 from the first round.
    EXPECT_EQ(at(11).pot_before, 14);
    EXPECT_EQ(at(13).facing_bet, 2);

    const auto& ann = projection.participants[0];
    // Net is the chips won less the chips invested.
    EXPECT_EQ(ann.net, 20 - 8);
    EXPECT_EQ(ann.won, 20);
    EXPECT_EQ(ann.showdown, 1);
    EXPECT_EQ(ann.draws, 1);
    EXPECT_EQ(ann.drawn_cards, 1);
    EXPECT_EQ(ann.aggressive, 2);
    // The text is compared byte for byte, so key order, the spaces after colons and commas, and
    // fact_version are part of the expectation. Raising the version means changing this string.
    EXPECT_EQ(ann.data,
              "{\"draw_rounds\": {\"1\": {\"cards\": 1, \"distribution\": {\"1\": 1}, \"opportunities\": 1, "
              "\"pat_hits\": 0}}, \"fact_version\": 10, \"participated\": true, \"starting_stack\": 100}");
    const auto& cy = projection.participants[2];
    EXPECT_EQ(cy.pat, 1);
    EXPECT_EQ(cy.pat_opportunity, 1);
    EXPECT_EQ(cy.calls, 2);
    // Standing pat counts as a draw of zero cards, so it appears both in pat_hits and under the
    // key "0" of the distribution.
    EXPECT_EQ(cy.draw_rounds.at("1").pat_hits, 1);
    EXPECT_EQ(cy.draw_rounds.at("1").distribution.at("0"), 1);
    EXPECT_EQ(projection.summary.hero_net, 12);
    EXPECT_EQ(projection.summary.total_pot, 20);
}

TEST(FactProjectionTest, PositionLabelsByTableSize) {
    struct Case {
        int players;
        std::vector<std::string> labels;  // from seat 1 (the button) onward
    };
    // Labels are dealt out from both ends: the button and blinds first, then CO, HJ and LJ
    // backwards from the button, and the seats between become UTG, UTG+1 and so on. With ten
    // players seven seats follow the big blind, three take the late labels and four remain for UTG
    // to UTG+3. With two players the button is the small blind.
    const Case cases[] = {
        {1, {"BTN"}},
        {2, {"SB", "BB"}},
        {4, {"BTN", "SB", "BB", "CO"}},
        {6, {"BTN", "SB", "BB", "LJ", "HJ", "CO"}},
        {7, {"BTN", "SB", "BB", "UTG", "LJ", "HJ", "CO"}},
        {10, {"BTN", "SB", "BB", "UTG", "UTG+1", "UTG+2", "UTG+3", "LJ", "HJ", "CO"}},
    };
    for (const auto& c : cases) {
        std::vector<qm::testing::SeatSpec> seats;
        const std::string names = "ABCDEFGHIJ";
        for (int i = 1; i <= c.players; ++i) seats.push_back({names.substr(static_cast<size_t>(i - 1), 1), i});
        // The event list is empty: labels come from the seats and the button alone.
        auto labels = facts::positions(draw_hand(seats, json::array()));
        ASSERT_EQ(labels.size(), static_cast<size_t>(c.players));
        for (int i = 1; i <= c.players; ++i) {
            EXPECT_EQ(labels.at(names.substr(static_cast<size_t>(i - 1), 1)), c.labels[static_cast<size_t>(i - 1)])
                << c.players;
        }
    }
    // The rotation starts at the button, wherever it sits.
    auto hand = draw_hand({{"A", 2}, {"B", 5}, {"C", 9}}, json::array());
    // From seat 9 the order wraps to seat 2 and then seat 5.
    hand["button_seat"] = 9;
    auto labels = facts::positions(hand);
    EXPECT_EQ(labels.at("C"), "BTN");
    EXPECT_EQ(labels.at("A"), "SB");
    EXPECT_EQ(labels.at("B"), "BB");
}

TEST(FactProjectionTest, SittingOutAndUnknownButton) {
    // Dan sits out with chips and only folds automatically; he takes part
    // without participating, has no label and no decision.
    json auto_fold = {{"kind", "fold"}, {"actor", "Dan"}, {"automatic", true}, {"reason", "sitting_out"}};
    auto hand = draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dan", 4, 50, true}},
                          {ev("post", "Bob", 1), ev("post", "Cy", 2), auto_fold, ev("fold", "Ann"),
                           ev("call", "Bob", 1), ev("check", "Cy")});
    auto projection = facts::project_hand(hand, 1);
    // Dan is absent from the label map; his participant row below still needs a position and gets
    // UNKNOWN.
    EXPECT_EQ(facts::positions(hand).count("Dan"), 0u);
    const auto& dan = projection.participants.back();
    EXPECT_EQ(dan.player, "Dan");
    EXPECT_FALSE(dan.participated);
    EXPECT_EQ(dan.position, "UNKNOWN");
    EXPECT_EQ(dan.showdown_opportunity, 0);
    for (const auto& d : projection.decisions) EXPECT_NE(d.player, "Dan");
    EXPECT_EQ(projection.participants[0].position, "BTN");

    // A button on an empty seat labels every seated player UNKNOWN.
    hand["button_seat"] = 6;
    for (const auto& [name, label] : facts::positions(hand)) EXPECT_EQ(label, "UNKNOWN") << name;
}

TEST(FactProjectionTest, ForcedAllInAndPriceRules) {
    // Bob posts his whole stack of 1 and never acts: he participated. Cy's
    // short big blind of 1 still makes Ann face the full big blind.
    auto hand = draw_hand({{"Ann", 1}, {"Bob", 2, 1}, {"Cy", 3}},
                          {ev("post", "Bob", 1), ev("post", "Cy", 1), ev("call", "Ann", 2), ev("check", "Cy")});
    auto projection = facts::project_hand(hand, 1);
    EXPECT_TRUE(projection.participants[1].participated);
    // The highest post is 1, yet the price is the big blind of 2.
    EXPECT_EQ(projection.decisions[0].facing_bet, 2);

    // A dead post raises the pot and lowers the stack but not the price.
    json dead = ev("post", "Ann", 2);
    // With the dead 2 the pot is 1 + 2 + 2 = 5 and Ann's stack 98. Were the post live, she would
    // have nothing left to call; as it is dead she still faces 2.
    dead["dead"] = true;
    auto with_dead = draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                               {ev("post", "Bob", 1), ev("post", "Cy", 2), dead, ev("call", "Ann", 2),
                                ev("call", "Bob", 1), ev("check", "Cy")});
    auto dead_projection = facts::project_hand(with_dead, 1);
    EXPECT_EQ(dead_projection.decisions[0].facing_bet, 2);
    EXPECT_EQ(dead_projection.decisions[0].pot_before, 5);
    EXPECT_EQ(dead_projection.decisions[0].stack_before, 98);
    EXPECT_EQ(dead_projection.decisions[1].facing_bet, 1);
}

TEST(FactProjectionTest, HybridHandsHaveNoFirstRoundCounters) {
    const json hand = qm::testing::hybrid_hand();
    auto projection = facts::project_hand(hand, 3);
    EXPECT_EQ(facts::game_identity(hand), (facts::GameIdentity{"draw_community", "drawmaha_high.barge.qm1"}));
    for (const auto& p : projection.participants) {
        EXPECT_EQ(p.vpip_opportunity + p.vpip + p.pfr_opportunity + p.pfr, 0) << p.player;
        EXPECT_EQ(p.family, "draw_community");
    }
    ASSERT_EQ(projection.decisions.size(), 3u);
    // A hybrid decision is placed by betting round and source order, so phase is empty here.
    EXPECT_FALSE(projection.decisions[0].phase);
    EXPECT_EQ(projection.decisions[0].betting_round, 0);
    EXPECT_EQ(projection.decisions[0].source_order, 3);
    EXPECT_EQ(projection.decisions[2].draw_round, 1);
    EXPECT_EQ(projection.decisions[2].betting_round, 1);
    EXPECT_EQ(projection.participants[1].draw_rounds.at("1").cards, 2);

    // The ruleset stays as it was while the variant changes; the pair must agree, so the hand is
    // refused rather than filed under either one.
    json mismatched = hand;
    mismatched["variant"] = "drawmaha_deuce";
    EXPECT_EQ(error_text([&] { facts::game_identity(mismatched); }),
              "Hybrid family/variant does not match its exact ruleset");
    json missing_order = hand;
    missing_order["events"][2].erase("source_order");
    EXPECT_NE(error_text([&] { facts::project_hand(missing_order, 3); }).find("source_order"), std::string::npos);
}

TEST(FactProjectionTest, GameIdentityAndTimestampRefusals) {
    auto hand = worked_example();
    auto refused = [&](const char* key, json value) {
        json copy = hand;
        // Working on a copy keeps each refusal down to one changed key.
        copy[key] = std::move(value);
        return error_text([&] { facts::game_identity(copy); });
    };
    EXPECT_EQ(refused("variant", "Triple Draw 2-7 Lowball"),
              "Unsupported legacy variant: 'Triple Draw 2-7 Lowball'");
    // A boolean is not accepted as version 1, and the message spells it with a capital letter.
    EXPECT_EQ(refused("schema_version", true), "Unsupported canonical schema version: True");
    EXPECT_EQ(refused("schema_version", 3), "Unsupported canonical schema version: 3");

    EXPECT_EQ(facts::indexed_timestamp("2024-05-01T12:00:00Z"), "2024-05-01T12:00:00.000000+00:00");
    // Fractions are padded to six digits, so .25 becomes .250000 and stamps of equal width sort as
    // text in time order.
    EXPECT_EQ(facts::indexed_timestamp("2024-05-01T12:00:00.25+00:00"), "2024-05-01T12:00:00.250000+00:00");
    // Another offset is refused, not converted to UTC.
    EXPECT_EQ(error_text([] { facts::indexed_timestamp("2024-05-01T14:00:00+02:00"); }),
              "timestamp must have an explicit UTC timezone");
    EXPECT_EQ(error_text([] { facts::indexed_timestamp("2024-05-01T14:00:00"); }),
              "timestamp must have an explicit UTC timezone");

    // A schema-1 draw without its own phase cannot be tallied by round.
    auto no_phase = draw_hand({{"Ann", 1}, {"Bob", 2}},
                              {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("call", "Ann", 1), phase(1),
                               draw("Ann", 1)});
    EXPECT_NE(error_text([&] { facts::project_hand(no_phase, 1); }).find("phase"), std::string::npos);
}

TEST(FactProjectionTest, PositionOrder) {
    // A label's index is its sort rank: UTG to UTG+60 take 0 to 60, the named seats 61 to 67, and
    // 68 is left for whatever is not in the list.
    EXPECT_EQ(facts::POSITION_LABELS[0], "UTG");
    EXPECT_EQ(facts::POSITION_LABELS[60], "UTG+60");
    EXPECT_EQ(facts::POSITION_LABELS[61], "MP");
    EXPECT_EQ(facts::POSITION_LABELS[67], "BB");
    EXPECT_EQ(facts::position_key("UTG+3"), (std::pair<int, std::string>{3, ""}));
    EXPECT_EQ(facts::position_key("BTN"), (std::pair<int, std::string>{65, ""}));
    // An unlisted label keeps its text as the second part, so such labels sort among themselves by
    // name, after the listed ones. An absent position shares rank 68 with empty text and comes
    // before them.
    EXPECT_EQ(facts::position_key("UNKNOWN"), (std::pair<int, std::string>{68, "UNKNOWN"}));
    EXPECT_EQ(facts::position_key(std::nullopt), (std::pair<int, std::string>{68, ""}));
    std::string sql = facts::position_sort_sql("p.position");
    // The lengths 40 here and 31 below are those of the expected texts and must change with them.
    // The SQL has to give the same ranks as position_key, including 68 for the rest.
    EXPECT_EQ(sql.substr(0, 40), "(CASE p.position WHEN 'UTG' THEN 0 WHEN ");
    EXPECT_NE(sql.find(" WHEN 'MP' THEN 61 "), std::string::npos);
    EXPECT_EQ(sql.substr(sql.size() - 31), " WHEN 'BB' THEN 67 ELSE 68 END)");
}

TEST(FactProjectionTest, MoneyNet) {
    auto hand = qm::testing::three_player_hand();
    EXPECT_EQ(facts::money_net(hand, "Ann"), 12);
    EXPECT_EQ(facts::money_net(hand, "Bob"), -4);
    // An empty or null name yields no value, which differs from a net of zero.
    EXPECT_EQ(facts::money_net(hand, ""), std::nullopt);
    EXPECT_EQ(facts::money_net(hand, json()), std::nullopt);
    // Ann puts in 1 + 5 = 6 against Bob's 2, so 4 comes back and her investment is 2. She collects
    // 4, which leaves a net of 2.
    json returned = draw_hand({{"Ann", 1}, {"Bob", 2}},
                              {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("raise", "Ann", 5),
                               ev("fold", "Bob"), ev("return", "Ann", 4), ev("collect", "Ann", 4)});
    EXPECT_EQ(facts::money_net(returned, "Ann"), 2);
    EXPECT_EQ(facts::player_fact(returned, "Ann").invested, 2);
}

}  // namespace
