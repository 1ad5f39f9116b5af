// The causal wager lane: the queue and the window above the durable cursor,
// every ticket tested again at publication.

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/maintenance/causal_wager_lane.hpp"

namespace {

using namespace qm::testing;
namespace lane = qm::causal_wager_lane;
namespace causal = qm::causal_wager_projection;

// The savepoint gives `publish_batch` the transaction it insists on; the last test shows the
// refusal without one. False means the batch changed nothing, as with a raised queue revision or a
// stale fact stamp.
bool publish(MaintenanceStore& s, lane::Batch& batch) {
    auto savepoint = qm::core::Savepoint::named(s.db(), "lane");
    const bool changed = lane::publish_batch(s.db(), batch, {});
    savepoint.release();
    return changed;
}

TEST(CausalWagerLane, AWindowOfPublishedHandsMovesTheDurableCursor) {
    MaintenanceStore s(300);
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM causal_wager_pending"), 0);
    const int64_t revision = s.store->revision;
    EXPECT_EQ(causal::scan_cursor(s.db()), 0);
    EXPECT_EQ(s.turn(lane::maintenance_cycle), "published");
    // OFFSET counts from zero, so this is the 256th lowest id: with 300 hands the first turn
    // passes 256 and the second the other 44.
    const int64_t passed = s.count("SELECT id FROM hands ORDER BY id LIMIT 1 OFFSET 255");
    EXPECT_EQ(causal::scan_cursor(s.db()), passed);
    EXPECT_EQ(s.store->revision, revision + 1);
    EXPECT_EQ(s.turn(lane::maintenance_cycle), "published");
    EXPECT_EQ(causal::scan_cursor(s.db()), s.count("SELECT MAX(id) FROM hands"));
    EXPECT_EQ(s.turn(lane::maintenance_cycle), "idle");
    // Two published turns raise the store's revision by two; the idle third adds nothing.
    EXPECT_EQ(s.store->revision, revision + 2);
}

TEST(CausalWagerLane, QueueEntriesAreTestedAgainAtPublication) {
    MaintenanceStore s(3);
    const std::string gone = std::to_string(row_id_of(*s.store, "5000"));
    const std::string kept = std::to_string(row_id_of(*s.store, "5001"));
    // With the cursor on the highest id no hand lies above it, so the turns below get their work
    // from the queue alone.
    s.db().exec("UPDATE meta SET value=(SELECT MAX(id) FROM hands) WHERE key='causal_wager_scan_cursor'");
    // A deleted hand's entry is acknowledged without any write.
    s.db().exec("DELETE FROM hands WHERE id=" + gone);
    // OR IGNORE lets the insert succeed whether or not the deletion has already queued this hand.
    s.db().exec("INSERT OR IGNORE INTO causal_wager_pending VALUES (" + gone + ", 1)");
    // Read after the deletion, so that only a change made by the turn itself could alter it.
    const std::string generation = causal::generation(s.db());
    EXPECT_EQ(s.turn(lane::maintenance_cycle), "advanced");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM causal_wager_pending"), 0);
    EXPECT_EQ(causal::generation(s.db()), generation);

    // A queued hand whose header is missing is derived from the queue; a
    // revision raised after the build keeps the entry, a changed fact stamp
    // skips the write.
    s.db().exec("DELETE FROM causal_wager_hands WHERE hand_row_id=" + kept);
    s.db().exec("INSERT OR IGNORE INTO causal_wager_pending VALUES (" + kept + ", 1)");
    auto batch = lane::build_batch(s.db(), {}, nullptr, 0, true);
    ASSERT_EQ(batch.tickets.size(), 1u);
    ASSERT_TRUE(batch.tickets[0].value.has_value());
    ASSERT_TRUE(batch.tickets[0].fact_stamp.has_value());
    // The ticket still carries the revision it was built from. The mismatch keeps the entry
    // queued, so the newer change is not lost.
    s.db().exec("UPDATE causal_wager_pending SET revision=2");
    EXPECT_FALSE(publish(s, batch));
    EXPECT_EQ(s.count("SELECT revision FROM causal_wager_pending"), 2);

    // A new build picks up revision 2, which leaves the altered stamp as the only reason to skip
    // the write.
    batch = lane::build_batch(s.db(), {}, nullptr, 0, true);
    ASSERT_EQ(batch.tickets.size(), 1u);
    batch.tickets[0].fact_stamp = std::string(64, '0');
    EXPECT_FALSE(publish(s, batch));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM causal_wager_hands WHERE hand_row_id=" + kept), 0);

    batch = lane::build_batch(s.db(), {}, nullptr, 0, true);
    EXPECT_TRUE(publish(s, batch));
    EXPECT_EQ(batch.acknowledged, 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM causal_wager_hands WHERE hand_row_id=" + kept), 1);
}

TEST(CausalWagerLane, APublicationInPartsMovesTheDurableCursorWithItsLastPart) {
    MaintenanceStore s(5);
    // Without their headers all five hands need deriving, which gives one ticket each.
    s.db().exec("DELETE FROM causal_wager_hands");
    auto batch = lane::build_batch(s.db(), {}, nullptr, 0, true);
    ASSERT_EQ(batch.tickets.size(), 5u);
    ASSERT_GT(batch.after, 0);
    // No time at all: every part publishes one ticket.
    std::vector<int64_t> cursors;
    std::vector<int64_t> written;
    // `batch.next` carries the position from one part to the next. The limit of six ends the loop
    // if it stops moving, and still lets one part too many show up in the vectors.
    while (batch.next < batch.tickets.size() && cursors.size() < 6) {
        auto savepoint = qm::core::Savepoint::named(s.db(), "part");
        EXPECT_TRUE(lane::publish_batch(s.db(), batch, {}, 0));
        savepoint.release();
        cursors.push_back(causal::scan_cursor(s.db()));
        written.push_back(s.count("SELECT COUNT(*) FROM causal_wager_hands"));
    }
    EXPECT_EQ(written, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    // The cursor stays at 0 through four parts and moves with the fifth. Moved sooner, it would
    // pass hands whose headers are not yet written, and a stop between parts would leave them
    // outside the window.
    EXPECT_EQ(cursors, (std::vector<int64_t>{0, 0, 0, 0, batch.after}));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM causal_wager_pending"), 0);
}

TEST(CausalWagerLane, CursorsMustBeExact) {
    MaintenanceStore s(0);
    using J = nlohmann::json;
    // Each row has one bad value beside two valid ones: a negative cursor, a boolean that must not
    // pass for 0, a fraction that must not be cut to 2, and a string in place of a boolean.
    for (const auto& [after, queue_after, first] : std::vector<std::tuple<J, J, J>>{
             {-1, 0, true}, {J(false), 0, true}, {0, 2.5, true}, {0, 0, "yes"}}) {
        EXPECT_EQ(error_text([&] { lane::build_batch(s.db(), {}, after, queue_after, first); }),
                  lane::CURSORS_REFUSAL);
    }
    lane::Batch empty;
    // Called without the `publish` helper, so no savepoint is open; even a batch without tickets
    // is refused.
    EXPECT_EQ(error_text([&] { lane::publish_batch(s.db(), empty, {}); }), "Causal wager batch needs owned transaction");
}

}  // namespace
