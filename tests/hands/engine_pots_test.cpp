/*
 * Checks how contributions are split into main and side pots and how the money of a hand is
 * reconciled. build_side_pots turns player rows into layered pots with the names that may win
 * them, and joint_payouts_feasible tests payouts against such pots. settle_money takes the rows,
 * the remaining pot and the rake, fills the totals and adds errors and warnings to lists owned by
 * its caller. Row literals give name, contribution, folded flag, payout and the dead part of the
 * contribution.
 */
#include <gtest/gtest.h>

#include "quill_mark/hands/engine_pots.hpp"

using qm::engine::build_side_pots;
using qm::engine::joint_payouts_feasible;
using qm::engine::MoneyByPlayer;
using qm::engine::PotPlayer;
using qm::engine::ReplayTotals;
using qm::engine::settle_money;
using qm::engine::SidePot;
using Names = std::vector<std::string>;

namespace qm::engine {
void PrintTo(const SidePot& pot, std::ostream* os) { *os << to_json(pot).dump(); }
}  // namespace qm::engine

TEST(SidePots, LevelsEligibilityAndDeadPool) {
    struct Case {
        const char* name;
        std::vector<PotPlayer> players;
        std::vector<SidePot> expected;
    };
    // Pots are cut at the contribution levels: 50, 100 and 100 give 3 x 50 = 150 for all three and
    // 2 x 50 = 100 for B and C. A folded 80 still sets a level, so C gets two layers, 60 and 20,
    // which stay apart. Dead money sets no level: it joins the main pot when the same players may
    // win both and otherwise stands first.
    const std::vector<Case> cases{
        {"all in and called", {{"A", 100}, {"B", 100}}, {{200, Names{"A", "B"}}}},
        {"short all in", {{"A", 50}, {"B", 100}, {"C", 100}}, {{150, Names{"A", "B", "C"}}, {100, Names{"B", "C"}}}},
        {"folded contributor feeds pots but takes none",
         {{"A", 50}, {"B", 80, true}, {"C", 100}},
         {{150, Names{"A", "C"}}, {60, Names{"C"}}, {20, Names{"C"}}}},
        {"dead blind merges into a main pot of the unfolded",
         {{"A", 10, true, 0, 10}, {"B", 40}, {"C", 40}},
         {{90, Names{"B", "C"}}}},
        {"dead blind stands first when the main pot differs",
         {{"A", 10, false, 0, 10}, {"B", 40}, {"C", 40}},
         {{10, Names{"A", "B", "C"}}, {80, Names{"B", "C"}}}},
        {"dead pool merges when eligibility matches",
         {{"A", 50, false, 0, 10}, {"B", 40}, {"C", 40}, {"D", 20, true}},
         {{90, Names{"A", "B", "C"}}, {60, Names{"A", "B", "C"}}}},
        {"no contributions, no pots", {{"A", 0}, {"B", 0}}, {}},
        {"only dead money", {{"A", 5, false, 0, 5}, {"B", 0}}, {{5, Names{"A", "B"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_side_pots(c.players), c.expected) << c.name;
    }
}

TEST(SidePots, JointFeasibilityNeedsNestedCapacity) {
    const std::vector<PotPlayer> players{{"A", 10}, {"B", 10}, {"C", 30}, {"D", 30}};
    const auto pots = build_side_pots(players);
    ASSERT_EQ(pots, (std::vector<SidePot>{{40, Names{"A", "B", "C", "D"}}, {40, Names{"C", "D"}}}));
    // A and B could each win 30 alone, but both can draw only on the main pot of 40, so 60
    // together does not fit.
    EXPECT_FALSE(joint_payouts_feasible(pots, {{"A", 30}, {"B", 30}, {"C", 0}, {"D", 0}}));
    EXPECT_TRUE(joint_payouts_feasible(pots, {{"A", 20}, {"B", 20}, {"C", 40}, {"D", 0}}));
    EXPECT_TRUE(joint_payouts_feasible(pots, {{"A", 0}, {"B", 0}, {"C", 40}, {"D", 38}})) << "rake may keep the rest";
    EXPECT_FALSE(joint_payouts_feasible(pots, {{"A", 0}, {"B", 0}, {"C", 41}, {"D", 40}}));
}

namespace {

struct Settled {
    ReplayTotals totals;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

Settled settle(const std::vector<PotPlayer>& players, int64_t rake, bool complete,
               const nlohmann::json* reported = nullptr) {
    Settled s;
    // settle_money reads the rake from totals, so it must be set before the call.
    s.totals.rake = rake;
    int64_t pot = 0;
    // The remaining pot is what was put in less what was paid; the rake is still in it.
    for (const auto& p : players) pot += p.contributed - p.paid;
    settle_money(players, pot, complete, reported, s.totals, s.errors, s.warnings);
    return s;
}

}  // namespace

TEST(SettleMoney, ReconciliationMessages) {
    const std::vector<PotPlayer> raked{{"A", 150, false, 290}, {"B", 150, true}};
    EXPECT_TRUE(settle(raked, 10, true).errors.empty());
    EXPECT_EQ(settle(raked, 0, true).errors,
              (Names{"Payout reconciliation failed: contributions 300 != payouts 290 + rake 0"}));

    // The sum balances at 80 = 60 + 20, and neither 30 exceeds the 40 open to A or B, so only the
    // joint check can find the fault.
    const std::vector<PotPlayer> greedy{{"A", 10, false, 30}, {"B", 10, false, 30}, {"C", 30}, {"D", 30}};
    EXPECT_EQ(settle(greedy, 20, true).errors, (Names{"Combined payouts exceed jointly eligible main/side pots"}));

    // A can reach 3 x 50 = 150 but was paid 200, so the single and the joint check both report it,
    // in that order.
    const std::vector<PotPlayer> short_stack{{"A", 50, false, 200}, {"B", 100}, {"C", 100, true}};
    EXPECT_EQ(settle(short_stack, 50, true).errors,
              (Names{"A: payout exceeds eligible main/side pots",
                     "Combined payouts exceed jointly eligible main/side pots"}));

    const std::vector<PotPlayer> quiet{{"A", 0}, {"B", 0}};
    const auto nothing = settle(quiet, 0, true);
    EXPECT_TRUE(nothing.errors.empty());
    EXPECT_TRUE(nothing.totals.side_pots.empty());
}

TEST(SettleMoney, ReportedTotalOnlyChecksCompleteHands) {
    const std::vector<PotPlayer> players{{"A", 100, false, 200}, {"B", 100, true}};
    const nlohmann::json same = 200, other = 199, text = "200", flag = true, huge = 18446744073709551615u;
    EXPECT_TRUE(settle(players, 0, true, &same).errors.empty());
    const Names differs{"Reported total pot differs from reconstructed contributions"};
    // The text 200 and the boolean are not converted to numbers, and the huge value lies outside
    // the signed 64-bit range.
    for (const auto* bad : {&other, &text, &flag, &huge}) {
        EXPECT_EQ(settle(players, 0, true, bad).errors, differs) << bad->dump();
    }
    // An unfinished hand skips the comparison, so the text that failed above adds no error here.
    const auto open = settle(players, 0, false, &text);
    EXPECT_TRUE(open.errors.empty());
    EXPECT_EQ(open.warnings,
              (Names{"Incomplete source: excluded from results and statistics until a complete hand is imported"}));
}

TEST(SettleMoney, TotalsAndTheirJsonForm) {
    const auto s = settle({{"Bo", 60, false, 110}, {"Al", 60, true, 0}}, 10, true);
    EXPECT_TRUE(s.errors.empty());
    // Comparing the dumped text fixes the order of members and players too. remaining_pot is 120 -
    // 110 = 10, the rake included.
    EXPECT_EQ(to_json(s.totals).dump(),
              R"({"contributed":{"Bo":60,"Al":60},"collected":{"Bo":110,"Al":0},"net":{"Bo":50,"Al":-60},)"
              R"("total_contributed":120,"total_collected":110,"rake":10,"remaining_pot":10,)"
              R"("side_pots":[{"amount":120,"eligible":["Bo"]}]})");
}

TEST(SettleMoney, HugeRakeIsAMismatchNotAnOverflow) {
    // 10 + INT64_MAX does not fit a signed 64-bit integer, so the balance cannot be tested with a
    // plain sum of that type.
    const auto s = settle({{"A", 10, false, 10}, {"B", 0}}, INT64_MAX, true);
    EXPECT_EQ(s.errors, (Names{"Payout reconciliation failed: contributions 10 != payouts 10 + rake 9223372036854775807"}));
}
