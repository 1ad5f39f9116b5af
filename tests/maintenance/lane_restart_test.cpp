// Every maintenance lane across a restart: the durable queue keeps exactly
// the hands not yet served, a finished hand is never written again, and a
// format change rebuilds the whole table exactly once.

#include <map>
#include <string>
#include <vector>

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/maintenance/causal_wager_lane.hpp"
#include "quill_mark/maintenance/research_backfill.hpp"
#include "quill_mark/maintenance/statistic_lanes.hpp"

namespace {

using namespace qm::testing;

struct LaneCase {
    const char* name;
    qm::session_maintenance::Lane cycle;
    // The table whose rows a publication writes.
    const char* table;
    // The lane's durable queue, if it has one.
    const char* queue;
    // Leaves every hand's rows to the lane.
    const char* strip;
    // What an older program's file looks like to this one: start-up or the
    // lane must treat every row as out of date.
    const char* format_change;
};

const LaneCase LANES[] = {
    {"research", qm::research_backfill::maintenance_cycle, "stat_research_hands", "stat_research_pending",
     "DELETE FROM stat_research_hands; DELETE FROM stat_research_pending",
     // An older program left its rows and no queue behind.
     "UPDATE stat_research_hands SET format_version=2; DELETE FROM stat_research_pending"},
    {"causal wager", qm::causal_wager_lane::maintenance_cycle, "causal_wager_hands", "causal_wager_pending",
     "DELETE FROM causal_wager_hands; DELETE FROM causal_wager_pending; "
     "UPDATE meta SET value='0' WHERE key='causal_wager_scan_cursor'",
     "DELETE FROM causal_wager_hands; UPDATE meta SET value='0' WHERE key='causal_wager_scan_cursor'"},
    {"draw continuation", qm::statistic_lanes::draw_continuation_cycle, "draw_continuation", nullptr,
     "DELETE FROM draw_continuation", "DELETE FROM meta WHERE key='draw_continuation_format'"},
    {"raise opportunities", qm::statistic_lanes::raise_opportunities_cycle, "raise_opportunities", nullptr,
     "DELETE FROM raise_opportunities", "DELETE FROM meta WHERE key='raise_opportunities_format'"},
};

// Every row the lane's table gains or has rewritten, in order, by hand;
// kept across reopened connections. A row a publication first inserts as
// "building" and then settles counts once.
struct Writes {
    std::vector<int64_t> hands;

    void watch(qm::core::Connection& db, const std::string& table) {
        db.exec("CREATE TEMP TABLE IF NOT EXISTS lane_writes(seq INTEGER PRIMARY KEY, hand INTEGER)");
        db.exec("CREATE TEMP TRIGGER IF NOT EXISTS lane_writes_insert AFTER INSERT ON main." + table +
                " BEGIN INSERT INTO lane_writes(hand) VALUES (NEW.hand_row_id); END");
        db.exec("CREATE TEMP TRIGGER IF NOT EXISTS lane_writes_update AFTER UPDATE ON main." + table +
                " WHEN OLD.state IS NOT 'building' BEGIN INSERT INTO lane_writes(hand) VALUES (NEW.hand_row_id); END");
    }
    void collect(qm::core::Connection& db) {
        auto select = db.prepare("SELECT hand FROM lane_writes ORDER BY seq");
        while (select.step()) hands.push_back(select.column_int64(0));
        db.exec("DELETE FROM lane_writes");
    }
    std::map<int64_t, int64_t> per_hand() const {
        std::map<int64_t, int64_t> out;
        for (int64_t hand : hands) ++out[hand];
        return out;
    }
};

Rows rows_of(MaintenanceStore& s, const LaneCase& lane) {
    return query(s.db(), std::string("SELECT * FROM ") + lane.table + " ORDER BY 1, 2, 3");
}

// How many rows each hand holds: what one write of each hand amounts to.
std::map<int64_t, int64_t> rows_per_hand(MaintenanceStore& s, const LaneCase& lane) {
    std::map<int64_t, int64_t> out;
    auto select =
        s.db().prepare(std::string("SELECT hand_row_id, COUNT(*) FROM ") + lane.table + " GROUP BY hand_row_id");
    while (select.step()) out[select.column_int64(0)] = select.column_int64(1);
    return out;
}

std::vector<int64_t> queue_of(MaintenanceStore& s, const LaneCase& lane) {
    std::vector<int64_t> out;
    auto select = s.db().prepare(std::string("SELECT hand_row_id FROM ") + lane.queue + " ORDER BY hand_row_id");
    while (select.step()) out.push_back(select.column_int64(0));
    return out;
}

std::string drain(MaintenanceStore& s, const LaneCase& lane, Writes& writes) {
    std::string outcome;
    for (int turn = 0; turn < 60 && outcome != "idle"; ++turn) outcome = s.turn(lane.cycle);
    writes.collect(s.db());
    return outcome;
}

// A new process on the same file: the worker's memory is gone, the file
// and its queue are not.
void restart(MaintenanceStore& s, const LaneCase& lane, Writes& writes) {
    writes.collect(s.db());
    s.worker.reset();
    s.store->close();
    s.store = std::make_unique<qm::store::Store>(s.dir.file("hands.sqlite3"), nullptr, false);
    s.worker = std::make_unique<qm::session_maintenance::Worker>(*s.store);
    writes.watch(s.db(), lane.table);
}

std::vector<int64_t> hand_ids(MaintenanceStore& s) {
    std::vector<int64_t> out;
    auto select = s.db().prepare("SELECT id FROM hands ORDER BY id");
    while (select.step()) out.push_back(select.column_int64(0));
    return out;
}

// The lane's rows as the import wrote them, and how many each hand holds.
struct Imported {
    Rows rows;
    std::map<int64_t, int64_t> once;
    Imported(MaintenanceStore& s, const LaneCase& lane) : rows(rows_of(s, lane)), once(rows_per_hand(s, lane)) {}
};

// Once the lane is idle, another process finds nothing to write.
void expect_quiet_after_restart(MaintenanceStore& s, const LaneCase& lane, Writes& writes) {
    restart(s, lane, writes);
    const size_t before = writes.hands.size();
    EXPECT_EQ(drain(s, lane, writes), "idle");
    EXPECT_EQ(writes.hands.size(), before);
}

TEST(LaneRestarts, QueueOrderAndCursorsSurviveARestartAndNoFinishedHandIsWrittenAgain) {
    for (const auto& lane : LANES) {
        SCOPED_TRACE(lane.name);
        MaintenanceStore s(40);
        const Imported imported(s, lane);
        const auto& once = imported.once;
        const auto ids = hand_ids(s);
        ASSERT_EQ(once.size(), ids.size());
        s.db().exec(lane.strip);
        std::vector<int64_t> queued;
        if (lane.queue != nullptr) {
            // Every third hand is queued, inserted newest first: the key,
            // not the insertion, orders the queue.
            for (size_t i = ids.size(); i-- > 0;) {
                if (i % 3 != 0) continue;
                s.db().exec(std::string("INSERT INTO ") + lane.queue + " VALUES (" + std::to_string(ids[i]) + ", 1)");
                queued.insert(queued.begin(), ids[i]);
            }
        }
        Writes writes;
        writes.watch(s.db(), lane.table);
        ASSERT_EQ(s.turn(lane.cycle), "published");
        writes.collect(s.db());
        ASSERT_FALSE(writes.hands.empty());
        ASSERT_LT(writes.per_hand().size(), ids.size()) << "one turn must leave work for after the restart";

        restart(s, lane, writes);
        if (lane.queue != nullptr) {
            // The queue kept exactly the entries whose hands were not
            // served before the stop.
            std::vector<int64_t> waiting;
            const auto served = writes.per_hand();
            for (int64_t hand : queued) {
                if (!served.contains(hand)) waiting.push_back(hand);
            }
            ASSERT_FALSE(waiting.empty());
            EXPECT_EQ(queue_of(s, lane), waiting);
        }
        EXPECT_EQ(drain(s, lane, writes), "idle");
        EXPECT_EQ(rows_of(s, lane), imported.rows);
        // Each hand written exactly once over both processes.
        EXPECT_EQ(writes.per_hand(), once);
        if (lane.queue != nullptr) {
            EXPECT_TRUE(queue_of(s, lane).empty());
        }
        expect_quiet_after_restart(s, lane, writes);
    }
}

TEST(LaneRestarts, AFormatChangeRebuildsTheWholeTableOnce) {
    for (const auto& lane : LANES) {
        SCOPED_TRACE(lane.name);
        MaintenanceStore s(40);
        const Imported imported(s, lane);
        s.db().exec(lane.format_change);
        Writes writes;
        writes.watch(s.db(), lane.table);
        restart(s, lane, writes);
        writes.hands.clear();
        EXPECT_EQ(drain(s, lane, writes), "idle");
        EXPECT_EQ(rows_of(s, lane), imported.rows);
        EXPECT_EQ(writes.per_hand(), imported.once);
        expect_quiet_after_restart(s, lane, writes);
    }
}

}  // namespace
