// The maintenance turn that recounts stale per-account statistic counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/maintenance/account_counts_lane.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/storage/account_money.hpp"

namespace {

using nlohmann::json;
using qm::testing::MaintenanceStore;

// Turns until idle; the number of statistics published.
int64_t recount(MaintenanceStore& s) {
    int64_t published = 0;
    for (int turns = 0;; ++turns) {
        EXPECT_LT(turns, 1000);
        if (turns >= 1000) return published;
        const std::string outcome = s.turn(qm::account_counts_lane::maintenance_cycle);
        if (outcome == "idle") return published;
        EXPECT_EQ(outcome, "published");
        ++published;
    }
}

TEST(AccountCountsLane, IdleTurnsRecountEveryStaleStatisticOncePerChange) {
    MaintenanceStore s(24);
    s.worker->counts.settle = {};
    qm::analytics::Analytics engine(s.db(), false);
    const auto definitions = qm::account_counts::counted_definitions(engine);
    const std::string hero = s.db().query_text("SELECT player FROM participant_facts WHERE hero=1 LIMIT 1").value();
    const auto filters = qm::query_filters::QueryFilters::parse(json{{"player", hero}});
    const json vpip = engine.definition("vpip");
    // Short pages, so that they end within the first quarter of the hands.
    qm::statistic_evaluation::EvaluationOptions page;
    page.sample_limit = 2;
    const json statement = qm::statistic_evaluation::evaluate(engine, "vpip", json{{"player", hero}}, page);
    EXPECT_FALSE(qm::account_counts::evaluate(engine, vpip, filters, 2, 0, false, false));

    EXPECT_EQ(recount(s), static_cast<int64_t>(definitions.size()));
    const auto counted = qm::account_counts::evaluate(engine, vpip, filters, 2, 0, false, false);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, statement);
    EXPECT_GT((*counted)["opportunities"].get<int64_t>(), 0);
    // Nothing moved: the next turns find nothing to do.
    EXPECT_EQ(recount(s), 0);

    // An import adds its hand to every count: nothing is left to recount.
    json batch = json::array({qm::testing::replayable_hand("9000")});
    EXPECT_EQ(qm::testing::import_hands(*s.store, batch, 2).imported, 1);
    for (const json& definition : definitions)
        EXPECT_TRUE(qm::account_counts::current(s.db(), definition)) << definition["id"];
    EXPECT_EQ(recount(s), 0);
    const auto again = qm::account_counts::evaluate(engine, vpip, filters, 2, 0, false, false);
    ASSERT_TRUE(again);
    int64_t seen = 0;
    for (const json& group : (*again)["groups"]) seen += group["hands_seen"].get<int64_t>();
    EXPECT_EQ(seen, s.count("SELECT COUNT(*) FROM participant_facts WHERE family='draw' AND player='" + hero + "'"));
    EXPECT_EQ(seen, 25);
}

TEST(AccountCountsLane, CountingWaitsUntilTheFactRowsHoldStill) {
    MaintenanceStore s(12);
    qm::analytics::Analytics engine(s.db(), false);
    const json vpip = engine.definition("vpip");
    s.worker->counts.settle = std::chrono::hours(1);
    // Hands keep arriving: every turn sees a new generation and counts nothing.
    for (const char* id : {"9100", "9101"}) {
        EXPECT_EQ(qm::testing::import_hands(*s.store, json::array({qm::testing::replayable_hand(id)}), 2).imported, 1);
        EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "idle");
        EXPECT_FALSE(qm::account_counts::current(s.db(), vpip));
    }
    // The same generation, still inside the settle time: nothing yet.
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "idle");
    EXPECT_FALSE(qm::account_counts::current(s.db(), vpip));
    // Once the rows have held still long enough, the recount starts.
    s.worker->counts.settle = std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "published");
}

TEST(AccountCountsLane, RecountsWaitUntilEveryLaneFoundNothing) {
    MaintenanceStore s(4);
    auto& worker = *s.worker;
    // One backfill lane keeps finding work for its first three turns.
    int research_turns = 0;
    std::vector<std::string> ran;
    for (size_t i = 0; i < worker.lanes.size(); ++i) {
        worker.lanes[i] = [i, &research_turns, &ran](qm::session_maintenance::Worker&) {
            ran.push_back("lane" + std::to_string(i));
            return i == 2 && ++research_turns <= 3 ? std::string("published") : std::string("idle");
        };
    }
    worker.session_lane = [&ran](qm::session_maintenance::Worker&) {
        ran.push_back("sessions");
        return std::string("idle");
    };
    worker.counts_lane = [&ran](qm::session_maintenance::Worker&) {
        ran.push_back("counts");
        return std::string("idle");
    };
    const auto counts_turns = [&] { return std::count(ran.begin(), ran.end(), "counts"); };
    const auto cycle = [&] { worker.outcome_of([&] { return worker.cycle(); }); };
    // While that lane has work, rotations reach the idle Sessions turn but
    // never the recount.
    while (research_turns < 3) cycle();
    EXPECT_EQ(counts_turns(), 0);
    // A whole rotation follows while that lane's last turn still found work.
    while (research_turns == 3) {
        EXPECT_EQ(counts_turns(), 0);
        cycle();
    }
    // The turn in which it found nothing ends with the recount.
    EXPECT_EQ(counts_turns(), 1);
    ASSERT_GE(ran.size(), 3u);
    EXPECT_EQ(ran[ran.size() - 3], "lane2");
    EXPECT_EQ(ran.back(), "counts");
}

// A deletion leaves the money sums stale; the first idle turn recounts
// them before any statistic, so the results read them again.
TEST(AccountCountsLane, IdleTurnsRecountStaleMoneySumsFirst) {
    MaintenanceStore s(6);
    s.worker->counts.settle = {};
    ASSERT_TRUE(qm::account_money::current(s.db()));
    s.db().exec("DELETE FROM hands WHERE id=(SELECT MIN(id) FROM hands)");
    EXPECT_FALSE(qm::account_money::current(s.db()));
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "published");
    EXPECT_TRUE(qm::account_money::current(s.db()));
    EXPECT_EQ(s.count("SELECT SUM(hands) FROM account_money_sums"),
              s.count("SELECT COUNT(*) FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE "
                      "h.status='complete'"));
    EXPECT_GT(s.count("SELECT SUM(hands) FROM account_money_sums"), 0);
}

// The stakes inventory's hand counts follow the money sums in the next idle
// turn (one count per complete hand with rows), and the money sums by stakes
// the turn after (one per complete hand's participant row).
TEST(AccountCountsLane, IdleTurnsRecountStaleInventorySumsAfterTheMoney) {
    MaintenanceStore s(6);
    s.worker->counts.settle = {};
    ASSERT_TRUE(qm::inventory_sums::current(s.db()));
    s.db().exec("DELETE FROM hands WHERE id=(SELECT MIN(id) FROM hands)");
    EXPECT_FALSE(qm::inventory_sums::current(s.db()));
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "published");
    EXPECT_FALSE(qm::inventory_sums::current(s.db()));
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "published");
    EXPECT_TRUE(qm::inventory_sums::current(s.db()));
    EXPECT_EQ(s.count("SELECT SUM(hands) FROM stakes_inventory_sums"),
              s.count("SELECT COUNT(*) FROM hands h WHERE h.status='complete' AND EXISTS (SELECT 1 FROM "
                      "participant_facts p WHERE p.hand_row_id=h.id)"));
    EXPECT_GT(s.count("SELECT SUM(hands) FROM stakes_inventory_sums"), 0);
    EXPECT_FALSE(qm::account_stakes::current(s.db()));
    EXPECT_EQ(s.turn(qm::account_counts_lane::maintenance_cycle), "published");
    EXPECT_TRUE(qm::account_stakes::current(s.db()));
    EXPECT_EQ(s.count("SELECT SUM(hands) FROM account_stakes_sums"),
              s.count("SELECT COUNT(*) FROM participant_facts p JOIN hands h ON h.id=p.hand_row_id WHERE "
                      "h.status='complete'"));
    EXPECT_GT(s.count("SELECT SUM(hands) FROM account_stakes_sums"), 0);
}

}  // namespace
