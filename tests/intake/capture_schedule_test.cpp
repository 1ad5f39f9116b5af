// The fair capture schedule: pools, quotas, feeding and outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/intake/capture_schedule.hpp"
#include "support/error_text.hpp"

using qm::capture_discovery::DiscoveryBatch;
using qm::capture_schedule::CaptureSchedule;
using qm::capture_schedule::HealthTicket;
using qm::testing::error_text;

namespace {

// Feeds hand-built discovery batches into a capture schedule, draws turns from it and checks which
// paths come out, in what order, and which outcomes are reported. Paths are plain strings, so no
// folder has to exist. A batch enters the pending queue through feed(); begin_turn() fixes a
// budget, next_work() hands out one file at a time, and remember() puts a handed-out file into the
// known pool, from which later turns draw it again.
const std::string SCHEDULE_ROOT = "/hh/root";
const HealthTicket TICKET{1, 1};

DiscoveryBatch batch_of(const std::vector<std::string>& names, const std::string& root = SCHEDULE_ROOT,
                        const std::string& state = "capped") {
    DiscoveryBatch batch;
    batch.outcomes[root] = {state, std::nullopt};
    batch.root_observations[root] = {root, 1, 2};
    // Names are not checked for repeats, so a test can build a batch with the same path twice.
    for (const auto& name : names) batch.paths.emplace_back(root, root + "/" + name);
    return batch;
}

std::vector<std::string> names(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Hands out a whole turn; "K" for a known file, "P" for a pending one.
std::string turn_pattern(CaptureSchedule& schedule, int64_t budget) {
    // Taken before the turn, because remember() fills the known pool while the loop runs and the
    // letter must tell where a file stood at the start.
    const auto known = schedule.known_paths();
    auto turn = schedule.begin_turn(budget);
    std::string pattern;
    while (auto work = schedule.next_work(turn)) {
        pattern += std::find(known.begin(), known.end(), work->path) != known.end() ? 'K' : 'P';
        schedule.remember(*work);
    }
    return pattern;
}

TEST(CaptureSchedule, KnownAndPendingShareATurnFairly) {
    CaptureSchedule schedule;
    schedule.feed(batch_of(names("k", 3)), TICKET);
    // The turn ends after three files despite a budget of 8: files remembered during a turn are
    // not handed out again in it.
    EXPECT_EQ(turn_pattern(schedule, 8), "PPP");
    schedule.feed(batch_of(names("p", 10)), TICKET);
    // Known and pending files alternate until two known ones are out, then pending ones take the
    // rest. Six of the ten pending files go, which leaves the 4 checked next.
    EXPECT_EQ(turn_pattern(schedule, 8), "KPKPPPPP");
    EXPECT_EQ(schedule.pending_count(), 4);
    // The next turn starts with the pending queue.
    EXPECT_EQ(turn_pattern(schedule, 8).substr(0, 2), "PK");
}

TEST(CaptureSchedule, OnlyKnownFilesUseTheWholeBudget) {
    CaptureSchedule schedule;
    schedule.feed(batch_of(names("k", 10)), TICKET);
    EXPECT_EQ(turn_pattern(schedule, 10), "PPPPPPPPPP");
    const auto oldest = schedule.known_paths();
    auto turn = schedule.begin_turn(8);
    std::vector<std::string> handed;
    while (auto work = schedule.next_work(turn)) handed.push_back(work->path);
    // Oldest first, and each handed-out file moves to the recent end.
    EXPECT_EQ(handed, std::vector<std::string>(oldest.begin(), oldest.begin() + 8));
    // The loop never calls remember(), so next_work() itself moves a file; the eighth one handed
    // out ends up last.
    EXPECT_EQ(schedule.known_paths().back(), oldest[7]);
}

TEST(CaptureSchedule, FeedingAndResetRules) {
    CaptureSchedule schedule;
    schedule.feed(batch_of(names("a", 3)), TICKET);
    EXPECT_EQ(error_text([&] { schedule.feed(batch_of(names("b", 2)), TICKET); }),
              "Finish pending discovery work before feeding another batch");
    EXPECT_EQ(schedule.pending_count(), 3);

    CaptureSchedule fresh;
    auto duplicate = batch_of({"x", "x"});
    EXPECT_EQ(error_text([&] { fresh.feed(duplicate, TICKET); }), "Discovery batch contains a duplicate source path");
    auto orphan = batch_of({"x"});
    orphan.paths.emplace_back("/elsewhere", "/elsewhere/y");
    EXPECT_EQ(error_text([&] { fresh.feed(orphan, TICKET); }), "Discovery source must name an observed root");
    auto unobserved = batch_of({"x"});
    // The outcome for the root stays, so only the missing observation can cause the refusal.
    unobserved.root_observations.clear();
    EXPECT_EQ(error_text([&] { fresh.feed(unobserved, TICKET); }), "Source work needs folder, path, and root observation");
    // Each refused batch also held a valid "x", so a batch is taken whole or not at all.
    EXPECT_EQ(fresh.pending_count(), 0);
    CaptureSchedule small(5, 2);
    EXPECT_EQ(error_text([&] { small.feed(batch_of(names("c", 3)), TICKET); }),
              "Discovery batch exceeds the pending source limit");
    EXPECT_EQ(error_text([] { CaptureSchedule(0, 1); }), "Known source limit must be a positive integer");
    EXPECT_EQ(error_text([&] { fresh.begin_turn(0); }), "Capture file limit must be a positive integer");

    auto turn = schedule.begin_turn(8);
    ASSERT_TRUE(schedule.next_work(turn));
    schedule.reset();
    schedule.feed(batch_of(names("d", 3)), TICKET);
    // The turn had budget left and three new files wait, yet a turn opened before reset() hands
    // out nothing.
    EXPECT_FALSE(schedule.next_work(turn));
    EXPECT_EQ(schedule.known_count(), 0);
}

TEST(CaptureSchedule, KnownPoolEvictsTheOldest) {
    CaptureSchedule schedule(2, 10);
    schedule.feed(batch_of(names("e", 3)), TICKET);
    auto turn = schedule.begin_turn(8);
    std::vector<std::string> evicted;
    while (auto work = schedule.next_work(turn))
        if (auto gone = schedule.remember(*work)) evicted.push_back(gone->path);
    // Room for two: remembering e2 pushes out e0, the oldest, and remember() returns it.
    EXPECT_EQ(evicted, std::vector<std::string>{SCHEDULE_ROOT + "/e0"});
    EXPECT_EQ(schedule.known_count(), 2);
    EXPECT_TRUE(schedule.discard(SCHEDULE_ROOT + "/e1"));
    EXPECT_FALSE(schedule.get_known(SCHEDULE_ROOT + "/e1"));
}

TEST(CaptureSchedule, CompletionIsReportedOnlyWhileItStillProvesSomething) {
    const std::string inner = SCHEDULE_ROOT + "/inner";
    CaptureSchedule schedule;
    DiscoveryBatch batch = batch_of({"a"}, SCHEDULE_ROOT, "complete");
    batch.outcomes[inner] = {"complete", std::nullopt};
    batch.root_observations[inner] = {inner, 1, 3};
    batch.paths.emplace_back(inner, inner + "/b");
    schedule.feed(batch, TICKET);
    // Work of the root, or of a root inside it, still waits.
    EXPECT_EQ(schedule.outcomes(TICKET).at(SCHEDULE_ROOT).state, "capped");
    EXPECT_EQ(schedule.outcomes(TICKET).at(inner).state, "capped");
    // Drawing and remembering both files empties the queue, so nothing holds "complete" back any
    // longer.
    turn_pattern(schedule, 8);
    EXPECT_EQ(schedule.outcomes(TICKET).at(SCHEDULE_ROOT).state, "complete");
    // The batch was fed under {1, 1}; asked with another ticket, its completion is reported as
    // "capped".
    EXPECT_EQ(schedule.outcomes(HealthTicket{1, 2}).at(SCHEDULE_ROOT).state, "capped");
}

}  // namespace
