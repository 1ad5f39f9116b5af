// The continuation and raise-opportunity lanes walk each hand once: their
// cursors keep a rotation off finished hands, a hand that changed while its
// batch was built is served later, and a table emptied by a rebuild is
// walked again once.

#include <string>
#include <vector>

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/maintenance/statistic_lanes.hpp"
#include "quill_mark/projections/digest_projection.hpp"

namespace {

using namespace qm::testing;

struct StatisticLane {
    const char* table;
    qm::session_maintenance::Lane cycle;
};

const StatisticLane STATISTIC_LANES[] = {
    {"draw_continuation", qm::statistic_lanes::draw_continuation_cycle},
    {"raise_opportunities", qm::statistic_lanes::raise_opportunities_cycle},
};

// The VM steps of every pending selection while alive.
struct ScanSteps {
    std::vector<int64_t> seen;
    std::function<void()> once;
    ScanSteps() {
        qm::digest_projection::scan_steps_hook = [this](int64_t steps) {
            seen.push_back(steps);
            if (once) std::exchange(once, nullptr)();
        };
    }
    ~ScanSteps() { qm::digest_projection::scan_steps_hook = nullptr; }
};

std::string drain(MaintenanceStore& s, const StatisticLane& lane) {
    std::string outcome;
    for (int turn = 0; turn < 20 && outcome != "idle"; ++turn) outcome = s.turn(lane.cycle);
    return outcome;
}

auto rows_of(MaintenanceStore& s, const StatisticLane& lane) {
    return query(s.db(), std::string("SELECT * FROM ") + lane.table + " ORDER BY 1, 2, 3");
}

int64_t hands_without_rows(MaintenanceStore& s, const StatisticLane& lane) {
    return s.count(std::string("SELECT COUNT(*) FROM hands h WHERE NOT EXISTS (SELECT 1 FROM ") + lane.table +
                   " r WHERE r.hand_row_id=h.id)");
}

TEST(StatisticLanes, RotationsWithResearchQueuedSkipFinishedHands) {
    for (const auto& lane : STATISTIC_LANES) {
        SCOPED_TRACE(lane.table);
        MaintenanceStore s(40);
        s.db().exec(std::string("DELETE FROM ") + lane.table);
        ASSERT_EQ(drain(s, lane), "idle");
        ASSERT_EQ(hands_without_rows(s, lane), 0);
        // Queued research keeps the idle certificates off, so every turn
        // runs its selection.
        s.db().exec("DELETE FROM stat_research_hands");
        ASSERT_GT(s.count("SELECT COUNT(*) FROM stat_research_pending"), 0);
        ScanSteps steps;
        EXPECT_EQ(s.turn(lane.cycle), "idle");
        EXPECT_EQ(s.turn(lane.cycle), "idle");
        // A fresh worker has no cursor and walks every hand once.
        s.worker = std::make_unique<qm::session_maintenance::Worker>(*s.store);
        EXPECT_EQ(s.turn(lane.cycle), "idle");
        ASSERT_EQ(steps.seen.size(), 3u);
        // Walking a finished hand costs at least one step: the rotations
        // behind the cursor walked none of the 40.
        EXPECT_LT(steps.seen[0], 40);
        EXPECT_LT(steps.seen[1], 40);
        EXPECT_GE(steps.seen[2], 40 * 2);
    }
}

TEST(StatisticLanes, ChangedHandsAndRebuildsAreServedAgain) {
    for (const auto& lane : STATISTIC_LANES) {
        SCOPED_TRACE(lane.table);
        MaintenanceStore s(40);
        const auto rows = rows_of(s, lane);
        s.db().exec(std::string("DELETE FROM ") + lane.table);
        const int64_t changed = s.count("SELECT id FROM hands ORDER BY id LIMIT 1 OFFSET 1");
        {
            // The second hand leaves the complete state while its batch is
            // built on the snapshot: publication skips it, and the cursor
            // must not pass it.
            ScanSteps steps;
            steps.once = [&] { s.db().exec("UPDATE hands SET status='pending' WHERE id=" + std::to_string(changed)); };
            EXPECT_EQ(s.turn(lane.cycle), "published");
        }
        EXPECT_EQ(s.count(std::string("SELECT COUNT(*) FROM ") + lane.table +
                          " WHERE hand_row_id=" + std::to_string(changed)),
                  0);
        s.db().exec("UPDATE hands SET status='complete' WHERE id=" + std::to_string(changed));
        EXPECT_EQ(drain(s, lane), "idle");
        EXPECT_EQ(hands_without_rows(s, lane), 0);
        EXPECT_EQ(rows_of(s, lane), rows);

        // Rows removed below the cursor move the generation: one walk from
        // the first hand restores them, and the lane is quiet again after.
        s.db().exec(std::string("DELETE FROM ") + lane.table + " WHERE hand_row_id IN (SELECT id FROM hands " +
                    "ORDER BY id LIMIT 3)");
        EXPECT_EQ(drain(s, lane), "idle");
        EXPECT_EQ(rows_of(s, lane), rows);
        ScanSteps steps;
        EXPECT_EQ(s.turn(lane.cycle), "idle");
        EXPECT_TRUE(steps.seen.empty() || steps.seen.front() < 40);
    }
}

}  // namespace
