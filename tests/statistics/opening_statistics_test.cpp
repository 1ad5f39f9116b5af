/*
 * Plays small hands into a fresh in-memory store, derives the opening flags for each seated player
 * and compares them with values worked out by hand. A hand goes from the seat and event builders
 * through StoredHands, which yields a row id, and derived_flags reads that row back for a chosen
 * list of fields. Some tests rewrite the stored facts with SQL between those two steps to reach
 * states that a recorded hand would not produce. The last test runs the generated join conditions
 * as SQL and checks which alias names they accept.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/opening_statistics.hpp"
#include "statistics/derived_flags.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::ev;
using qm::testing::Flags;
namespace opening = qm::opening_statistics;
// Turns each statistic name into two adjacent columns, the chance first and then whether it was
// taken. In hand 706 Dee raises first in, so her limp pair reads 1, 0: she could have limped and
// did not.
constexpr auto opening_pairs = qm::testing::flag_pairs;

namespace {

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json four_handed(json events, const std::string& id, long long dee_stack = 100) {
    // Only Dee's stack can vary. Hand 702 sets it to 1, below the big blind of 2, so her call of 1
    // puts her all in for less than the price.
    return qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4, dee_stack}}, std::move(events), id);
}

json blinds(std::initializer_list<json> actions) {
    // Both blinds are posted before the given actions, so later amounts are the chips added by
    // that action and not the total bet. Bob calls a raise to 4 with 3, because his 1 is already
    // in.
    json events = json::array({ev("post", "Bob", 1), ev("post", "Cy", 2)});
    for (const json& action : actions) events.push_back(action);
    return events;
}

// Each player's expected vector holds two numbers per requested statistic, in the order of fields,
// so adding a name to a case means adding two numbers to every player in it.
struct OpeningCase {
    const char* what;
    json hand;
    std::vector<std::string> fields;
    Flags expected;
    const char* sql = nullptr;  // run on the stored facts before reading
};

}  // namespace

TEST(OpeningStatistics, RecordedActionsAsWorkedByHand) {
    // The amounts have to add up across a hand. In 707 Dee raises to 4 and Bob, with 1 posted,
    // adds 11 for a total of 12, so Dee's call is 8. In 708 Ann's 6 is followed by Bob's 1 + 9 =
    // 10 and Cy's 2 + 12 = 14, so the limper Dee faces three raises and gets no limp_fold_raise
    // chance, while in 709 she faces one raise and does. Hand 705 repeats the actions of 703 with
    // Ann's position overwritten, and her cold call pair drops from 1, 1 to 0, 0.
    const std::vector<OpeningCase> cases = {
        {"limpers behind a limper overlimp; the big blind's free check is no limp chance",
         four_handed(blinds({ev("call", "Dee", 2), ev("call", "Ann", 2), ev("call", "Bob", 1), ev("check", "Cy")}),
                     "701"),
         opening_pairs({"limp", "open_limp", "overlimp"}),
         {{"Ann", {1, 1, 0, 0, 1, 1}}, {"Bob", {1, 1, 0, 0, 1, 1}}, {"Cy", {0, 0, 0, 0, 0, 0}},
          {"Dee", {1, 1, 1, 1, 0, 0}}}},
        {"an all-in call for less than the price is a limp",
         four_handed(blinds({ev("call", "Dee", 1), ev("fold", "Ann"), ev("fold", "Bob"), ev("check", "Cy")}), "702", 1),
         opening_pairs({"limp", "open_limp"}),
         {{"Ann", {1, 0, 0, 0}}, {"Bob", {1, 0, 0, 0}}, {"Cy", {0, 0, 0, 0}}, {"Dee", {1, 1, 1, 1}}}},
        {"a caller between the first-in raise and the blinds removes every blind response",
         four_handed(blinds({ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("fold", "Bob"), ev("fold", "Cy")}), "703"),
         opening_pairs({"cold_call_open", "blind_defence_open", "blind_fold_open"}),
         {{"Ann", {1, 1, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0}}}},
        {"the first blind to call becomes the intervening caller for the other",
         four_handed(blinds({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("call", "Bob", 3), ev("fold", "Cy")}), "704"),
         opening_pairs({"blind_defence_open", "blind_call_open", "blind_fold_open", "bb_defence_vs_btn"}),
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {1, 1, 1, 1, 1, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"an unknown position has no cold call chance",
         four_handed(blinds({ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("fold", "Bob"), ev("fold", "Cy")}), "705"),
         opening_pairs({"cold_call_open"}),
         {{"Ann", {0, 0}}, {"Bob", {0, 0}}, {"Cy", {0, 0}}, {"Dee", {0, 0}}},
         "UPDATE decision_facts SET position = 'UNKNOWN' WHERE player = 'Ann'"},
        {"a zero-amount raise leaves the aggression counts disagreeing",
         four_handed(blinds({ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("fold", "Bob"), ev("fold", "Cy")}), "706"),
         opening_pairs({"cold_call_open", "limp", "blind_fold_open"}),
         {{"Ann", {0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 1, 0, 0, 0}}},
         "UPDATE decision_facts SET amount = 0 WHERE player = 'Dee' AND kind = 'raise'"},
        {"the opener answers a 3-bet; the 3-bettor squeezed over a cold caller",
         four_handed(blinds({ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("raise", "Bob", 11), ev("fold", "Cy"),
                             ev("call", "Dee", 8), ev("fold", "Ann")}),
                     "707"),
         opening_pairs({"call_three_bet", "four_bet_response", "squeeze"}),
         {{"Ann", {0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 1, 1}}, {"Cy", {0, 0, 0, 0, 0, 0}},
          {"Dee", {1, 1, 1, 0, 0, 0}}}},
        {"the 3-bettor folds to a cold 4-bet; the limper faces more than the first raise",
         four_handed(blinds({ev("call", "Dee", 2), ev("raise", "Ann", 6), ev("raise", "Bob", 9), ev("raise", "Cy", 12),
                             ev("fold", "Dee"), ev("fold", "Ann"), ev("fold", "Bob")}),
                     "708"),
         opening_pairs({"fold_cold_four_bet", "limp_fold_raise"}),
         {{"Ann", {0, 0, 0, 0}}, {"Bob", {1, 1, 0, 0}}, {"Cy", {0, 0, 0, 0}}, {"Dee", {0, 0, 0, 0}}}},
        {"a limper folds to the first raise",
         four_handed(blinds({ev("call", "Dee", 2), ev("raise", "Ann", 6), ev("fold", "Bob"), ev("fold", "Cy"),
                             ev("fold", "Dee")}),
                     "709"),
         opening_pairs({"limp_fold_raise", "limp"}),
         {{"Ann", {0, 0, 1, 0}}, {"Bob", {0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0}}, {"Dee", {1, 1, 1, 1}}}},
    };
    for (const OpeningCase& c : cases) {
        // A new store per case keeps one case's SQL update from reaching the next, since those
        // updates select rows by player and not by hand.
        qm::testing::StoredHands hands;
        const int64_t row = hands.add(c.hand);
        // The update has to come after add, which writes the facts it changes, and before
        // derived_flags, which reads them.
        if (c.sql != nullptr) hands.db.exec(c.sql);
        EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", c.fields), c.expected) << c.what;
    }
}

// With two players Ann posts the small blind from the first seat and raises by 3 to 4, and Bob
// calls with 2 more. His defence must count against the small blind alone, so the button pair
// stays 0, 0.
TEST(OpeningStatistics, HeadsUpBigBlindFacesTheSmallBlindNeverTheButton) {
    qm::testing::StoredHands hands;
    const int64_t row = hands.add(qm::testing::draw_hand(
        {{"Ann", 1}, {"Bob", 2}},
        {ev("post", "Ann", 1), ev("post", "Bob", 2), ev("raise", "Ann", 3), ev("call", "Bob", 2)}, "711"));
    const Flags expected = {{"Ann", {0, 0, 0, 0}}, {"Bob", {1, 1, 0, 0}}};
    EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", opening_pairs({"bb_defence_vs_sb", "bb_defence_vs_btn"})),
              expected);
}

TEST(OpeningStatistics, OtherFamiliesHaveNoOpportunity) {
    qm::testing::StoredHands hands;
    json hand = four_handed(blinds({ev("call", "Dee", 2), ev("fold", "Ann"), ev("fold", "Bob"), ev("check", "Cy")}),
                            "721");
    const int64_t row = hands.add(hand);
    // Without this update the hand would give Dee a limp, as the same actions do in 702. Changing
    // the family alone must clear every opening flag.
    hands.db.exec("UPDATE participant_facts SET family = 'draw_community'");
    std::vector<std::string> all = opening::provider().fields();
    // The 30 zeros stand for the provider's whole field list, so a change in the number of fields
    // must be matched here.
    const Flags zero = {{"Ann", std::vector<int64_t>(30, 0)},
                        {"Bob", std::vector<int64_t>(30, 0)},
                        {"Cy", std::vector<int64_t>(30, 0)},
                        {"Dee", std::vector<int64_t>(30, 0)}};
    EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", all), zero);
}

TEST(OpeningStatistics, AnchorsRebindTheOpportunityToGivenAliases) {
    qm::testing::StoredHands hands;
    const int64_t row =
        hands.add(four_handed(blinds({ev("call", "Dee", 2), ev("call", "Ann", 2), ev("call", "Bob", 1), ev("check", "Cy")}),
                              "731"));
    // Counts the decisions that the anchor joins to one player's participant row. The SQL names
    // its tables s and cd because the anchor uses those aliases when none are given.
    const auto matches = [&](const std::string& ident, const std::string& player) {
        auto statement = hands.db.prepare(
            "SELECT COUNT(*) FROM participant_facts s JOIN decision_facts cd ON " + opening::opportunity_anchor(ident) +
            " WHERE s.hand_row_id = ?1 AND s.player = ?2");
        statement.bind(1, row);
        statement.bind(2, player);
        statement.step();
        return statement.column_int64(0);
    };
    // A count of exactly 1 also shows that the join does not multiply rows when a player has other
    // decisions or a posted blind.
    EXPECT_EQ(matches("open_limp", "Dee"), 1);
    EXPECT_EQ(matches("open_limp", "Ann"), 0);
    EXPECT_EQ(matches("overlimp", "Ann"), 1);
    EXPECT_EQ(matches("overlimp", "Dee"), 0);
    EXPECT_EQ(matches("limp", "Cy"), 0);

    const std::string rebound = opening::opportunity_anchor("limp", "pf", "x_1");
    // Looks for a leftover p. or d. qualifier, which would name a table absent from the caller's
    // query. The word boundary lets pf. and prior. pass.
    EXPECT_FALSE(std::regex_search(rebound, std::regex("\\b[pd]\\.")));
    EXPECT_NE(rebound.find("x_1.hand_row_id=pf.hand_row_id"), std::string::npos);
    EXPECT_NE(rebound.find("prior.player=x_1.player"), std::string::npos);

    // Aliases are placed straight into SQL text, so an upper-case letter, a leading digit, a
    // space, an empty name and a semicolon are each refused, in either position. The accepted pair
    // above, pf and x_1, shows that lower-case letters, an underscore and a later digit are fine.
    for (const auto& [actor, event] : {std::pair{"S", "cd"}, std::pair{"s", "1d"}, std::pair{"s", "c d"},
                                       std::pair{"", "cd"}, std::pair{"s", "cd;"}}) {
        EXPECT_EQ(qm::testing::error_text([&] { opening::opportunity_anchor("limp", actor, event); }),
                  "Use internal SQL aliases for opening opportunity anchors")
            << actor << "/" << event;
    }
    // A known statistic name is not enough: vpip is no opening opportunity, so the call throws
    // instead of returning an empty condition.
    EXPECT_EQ(qm::testing::error_text([&] { opening::opportunity_anchor("vpip"); }),
              "Unknown opening opportunity identity");
}
