/*
 * Exercises the registry that hands out a limited number of read-only snapshot leases for reports,
 * each test working on a Database it creates itself. The usual path is request, then reserve,
 * which may wait for a slot, then open, which turns the reservation into a lease, then close,
 * which gives the slot back. Refusals are compared as a pair of full message and status, so both
 * are held fixed. Where a test needs a blocked caller, it runs that caller through std::async and
 * polls the registry's counters before going on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quill_mark/storage/queries/readers.hpp"
#include "support/error_text.hpp"
#include "support/report_database.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using qm::core::Connection;
using qm::core::ReportReadError;
using qm::readers::RegistryOptions;
using qm::readers::ReportReader;
using qm::readers::ReportReaderRegistry;
using qm::readers::ReportReservation;
using qm::testing::Database;
using qm::testing::EPOCH;
using qm::testing::error_text;
using qm::testing::eventually;

namespace {

// BUSY and EXPIRED begin with the same sentence, but whole strings are compared, so a caller
// turned away at once is told apart from one whose window ran out.
const std::string BUSY = "All report readers are busy. Retry shortly.";
const std::string EXPIRED = "All report readers are busy. The report admission wait expired; retry shortly.";
const std::string RESTORING = "The hand database is being restored. Refresh before retrying the report.";
const std::string SHUTTING_DOWN = "The database is shutting down. Retry after restarting Quillmark.";
const std::string RESTORED = "The hand database was restored or replaced. Refresh before retrying.";
const std::string TIME_LIMIT = "The report exceeded its time limit. Narrow the filters and retry.";
// Counts to 100 million without touching a table, so it needs no test data and should still be
// running when a 0.2 second lifetime or a 20 ms cancel takes effect.
const char* LONG_QUERY =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT sum(x) FROM c";

// The message and status of a ReportReadError raised by `body`.
template <typename F>
std::pair<std::string, int> refusal(F&& body) {
    // Other exception types are not caught here, so they escape and fail the test instead of
    // passing for a refusal.
    try {
        body();
    } catch (const ReportReadError& error) {
        return {error.what(), error.status()};
    }
    // Status 0 is in none of the expected pairs, so a body that finishes normally shows up as a
    // mismatch.
    return {"(no refusal)", 0};
}

// Goes through both admission steps with the same epoch and generation, because open refuses a
// reservation made for different ones. The local reservation can go away on return, since the
// lease holds the slot by then.
std::shared_ptr<ReportReader> open_foreground(ReportReaderRegistry& registry, std::optional<double> timeout = {}) {
    auto reservation = registry.reserve(registry.request(EPOCH, 0), timeout);
    return registry.open(EPOCH, 0, reservation);
}

}  // namespace

TEST(ReportReaders, LeaseSeesAReadOnlySnapshotAndClosesCleanly) {
    Database database;
    auto registry = database.registry();
    auto lease = open_foreground(*registry);
    // Opening moves the slot from reserved to active, so one caller does not count twice against
    // the capacity.
    EXPECT_EQ(registry->active_count(), 1);
    EXPECT_EQ(registry->reserved_count(), 0);
    EXPECT_FALSE(lease->cancelled());
    Connection& db = *lease->db();
    EXPECT_TRUE(db.in_transaction());
    EXPECT_THROW(db.exec("INSERT INTO meta VALUES ('x', 'y')"), qm::core::SqliteError);
    // The snapshot was fixed by the first read: a later commit is not seen.
    database.writer.exec("INSERT INTO meta VALUES ('later', '1')");
    // No SELECT runs in this test before the writer commits, so seeing 1 row instead of 2 relies
    // on the snapshot already being in place when open returned.
    EXPECT_EQ(db.query_int64("SELECT count(*) FROM meta"), 1);
    lease->check();
    lease->close();
    EXPECT_TRUE(lease->closed());
    // The connection is gone from the lease after close, so the db reference taken above must not
    // be used from here on. The epoch and file identity stay readable.
    EXPECT_EQ(lease->db(), nullptr);
    EXPECT_EQ(registry->active_count(), 0);
    lease->close();  // harmless
    EXPECT_EQ(lease->database_epoch(), EPOCH);
    EXPECT_EQ(lease->file_identity(), registry->file_identity());
}

TEST(ReportReaders, ConfigurationIsValidated) {
    Database database;
    struct Case {
        RegistryOptions options;
        const char* message;
    };
    // Each row sets one bad field and leaves the others at their defaults, so the message can only
    // come from that field.
    const Case cases[] = {
        {{.capacity = 0}, "Report reader capacity must be positive"},
        {{.queue_capacity = 0}, "Report admission queue capacity must be positive"},
        {{.lifetime = 0.0}, "Report reader time limits must be finite and positive"},
        {{.drain_timeout = std::numeric_limits<double>::infinity()},
         "Report reader time limits must be finite and positive"},
        {{.admission_timeout = -1.0}, "Report admission timeout must be finite and positive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { database.registry(c.options); }), c.message);
    }
    auto registry = database.registry();
    // A timeout passed to a single reserve call is checked like the option, so zero is an error
    // and does not mean "do not wait".
    EXPECT_EQ(error_text([&] { registry->reserve(registry->request(EPOCH, 0), 0.0); }),
              "Report admission timeout must be finite and positive");
    auto reservation = registry->reserve(registry->request(EPOCH, 0));
    // The final argument marks background work. The reservation itself is valid here; it is the
    // combination that is refused.
    EXPECT_EQ(error_text([&] { registry->open(EPOCH, 0, reservation, true); }),
              "Background work cannot consume a foreground reservation");
}

TEST(ReportReaders, ReservationsWaitInArrivalOrderForAFreeSlot) {
    Database database;
    auto registry = database.registry();
    std::vector<std::shared_ptr<ReportReader>> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(registry->open(EPOCH, 0));
    // Four leases fill the default capacity. An open without a reservation does not wait for a
    // slot, it is refused at once.
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0); }), std::make_pair(BUSY, 503));

    auto first = std::async(std::launch::async, [&] { return registry->reserve(registry->request(EPOCH, 0), 30.0); });
    // The first caller must be in the queue before the second starts; otherwise the two threads
    // could arrive in either order and first.get() might wait on the wrong one.
    ASSERT_TRUE(eventually([&] { return registry->waiting_count() == 1; }));
    auto second = std::async(std::launch::async, [&] { return registry->reserve(registry->request(EPOCH, 0), 30.0); });
    ASSERT_TRUE(eventually([&] { return registry->waiting_count() == 2; }));
    // The head of the queue gets the freed slot; the second keeps waiting.
    leases.back()->close();
    leases.pop_back();
    auto granted = first.get();
    EXPECT_EQ(registry->waiting_count(), 1);
    EXPECT_EQ(registry->reserved_count(), 1);
    // Three active leases plus the one granted reservation make 4, which is why the second caller
    // is still waiting.
    EXPECT_EQ(registry->occupied_count(), 4);
    auto lease = registry->open(EPOCH, 0, granted);
    // Opening uses the reservation up: its slot passes to the lease and it cannot be opened again.
    EXPECT_TRUE(granted->closed());
    leases.push_back(lease);
    leases.front()->close();
    auto second_granted = second.get();
    EXPECT_FALSE(second_granted->closed());
    second_granted->close();
    // The front lease is closed but still in the vector, so 3 of the 4 held there are active.
    // Closing it again in the loop below does no harm.
    EXPECT_EQ(registry->occupied_count(), 3);
    for (auto& held : leases) held->close();
}

TEST(ReportReaders, SixteenMayWaitAndTheSeventeenthIsRefusedAtOnce) {
    Database database;
    auto registry = database.registry();
    std::vector<std::shared_ptr<ReportReader>> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(registry->open(EPOCH, 0));
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 16; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            auto reservation = registry->reserve(registry->request(EPOCH, 0), 30.0);
            reservation->close();
        }));
    }
    // All 16 must be queued first, or the next reserve could find room in the queue and wait
    // instead of being refused.
    ASSERT_TRUE(eventually([&] { return registry->waiting_count() == 16; }));
    EXPECT_EQ(refusal([&] { registry->reserve(registry->request(EPOCH, 0), 30.0); }),
              std::make_pair(std::string("All report readers are busy and the report admission queue is full. "
                                         "Retry shortly."),
                             503));
    // Four freed slots serve 16 waiters because each one closes its reservation as soon as it is
    // granted, which lets the next one in. A refusal in a waiter would be rethrown by get().
    for (auto& lease : leases) lease->close();
    for (auto& waiter : waiters) waiter.get();  // every waiter got its turn
    EXPECT_EQ(registry->occupied_count(), 0);
}

TEST(ReportReaders, ReservationWindowsExpire) {
    Database database;
    auto registry = database.registry(RegistryOptions{.capacity = 1});
    // Granted but never used: it expires at its deadline and frees the slot.
    auto unused = registry->reserve(registry->request(EPOCH, 0), 0.05);
    EXPECT_EQ(registry->reserved_count(), 1);
    ASSERT_TRUE(eventually([&] { return registry->reserved_count() == 0; }));
    EXPECT_TRUE(unused->closed());
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, unused); }), std::make_pair(EXPIRED, 503));
    EXPECT_EQ(refusal([&] { unused->check(); }), std::make_pair(EXPIRED, 503));

    // Still waiting when the window ends.
    auto lease = registry->open(EPOCH, 0);
    EXPECT_EQ(refusal([&] { registry->reserve(registry->request(EPOCH, 0), 0.05); }), std::make_pair(EXPIRED, 503));
    // A caller that times out leaves the queue, so it does not keep a place ahead of later
    // arrivals.
    EXPECT_EQ(registry->waiting_count(), 0);
    lease->close();

    // A released reservation cannot be used.
    auto released = registry->reserve(registry->request(EPOCH, 0));
    released->close();
    // The second close changes nothing; the slot is given back once and the occupied count below
    // ends at 0.
    released->close();
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, released); }),
              std::make_pair(std::string("The report reservation was already released or used. Retry shortly."), 503));
    EXPECT_EQ(registry->occupied_count(), 0);
}

TEST(ReportReaders, BackgroundWorkLeavesOneSlotAndNeverQueues) {
    Database database;
    auto registry = database.registry();
    auto a = registry->open(EPOCH, 0);
    auto b = registry->open(EPOCH, 0, nullptr, true);
    auto c = registry->open(EPOCH, 0, nullptr, true);  // 2 of 4 were occupied
    // The leases a, b and c occupy 3 of 4 slots, so another background lease would take the last
    // one, which is kept for foreground work.
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, nullptr, true); }), std::make_pair(BUSY, 503));
    auto d = registry->open(EPOCH, 0);  // foreground may take the last slot
    c->close();
    d->close();
    // Background work never queues behind a waiting reservation.
    auto e = registry->open(EPOCH, 0);
    auto f = registry->open(EPOCH, 0);
    // With c and d closed, a, b, e and f fill all four slots, so this reservation has to wait. The
    // background open below is refused instead of becoming a second waiter.
    auto waiter = std::async(std::launch::async, [&] { return registry->reserve(registry->request(EPOCH, 0), 30.0); });
    ASSERT_TRUE(eventually([&] { return registry->waiting_count() == 1; }));
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, nullptr, true); }), std::make_pair(BUSY, 503));
    f->close();
    waiter.get()->close();
    for (auto* lease : {&a, &b, &e}) (*lease)->close();

    // With a capacity of 1, keeping a slot free would shut background work out for good, so it is
    // admitted when nothing else is occupied.
    auto single = database.registry(RegistryOptions{.capacity = 1});
    auto only = single->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(single->active_count(), 1);
    only->close();
}

TEST(ReportReaders, DrainRefusesEverythingCapturedBeforeIt) {
    Database database;
    auto registry = database.registry();
    // A request holds no slot, yet it remembers that it was made before the drain and is refused
    // afterwards.
    const auto old_request = registry->request(EPOCH, 0);
    auto granted = registry->reserve(registry->request(EPOCH, 0));
    auto lease = registry->open(EPOCH, 0);
    // The lease's owner closes once it sees the cancellation.
    auto owner = std::async(std::launch::async, [&] {
        EXPECT_TRUE(eventually([&] { return lease->cancelled(); }));
        lease->close();
    });
    registry->cancel_and_drain();
    owner.get();
    EXPECT_EQ(refusal([&] { lease->check(); }), std::make_pair(RESTORING, 409));
    // The drain closes unused reservations itself; their holders need not react as the owner of a
    // lease must.
    EXPECT_TRUE(granted->closed());
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, granted); }), std::make_pair(RESTORING, 409));
    EXPECT_EQ(refusal([&] { registry->reserve(old_request); }), std::make_pair(RESTORING, 409));
    // A new request after the drain is admitted.
    auto fresh = open_foreground(*registry);
    fresh->close();
    EXPECT_EQ(registry->occupied_count(), 0);
}

TEST(ReportReaders, DrainTimesOutOnALeaseThatIsNeverClosed) {
    Database database;
    auto registry = database.registry(RegistryOptions{.drain_timeout = 0.05});
    auto lease = registry->open(EPOCH, 0);
    // The only lease is held by this same thread, so it cannot close during the call and the 0.05
    // second limit must run out.
    EXPECT_EQ(refusal([&] { registry->cancel_and_drain(); }),
              std::make_pair(std::string("Report readers did not finish releasing their snapshots. No database pages "
                                         "were copied; retry shortly."),
                             503));
    // The drain is over: new requests are admitted again.
    auto request = registry->request(EPOCH, 0);
    lease->close();
    registry->reserve(request)->close();
    // Passing true makes the refusal permanent: unlike after a plain drain, later requests are
    // turned away as a shutdown.
    registry->cancel_and_drain(true);
    EXPECT_TRUE(registry->closing());
    EXPECT_EQ(refusal([&] { registry->request(EPOCH, 0); }), std::make_pair(SHUTTING_DOWN, 503));
    EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0); }), std::make_pair(SHUTTING_DOWN, 503));
}

TEST(ReportReaders, RunningStatementsStopAtTheDeadlineOrOnCancel) {
    Database database;
    auto registry = database.registry(RegistryOptions{.lifetime = 0.2});
    auto late = open_foreground(*registry);
    try {
        late->db()->query_int64(LONG_QUERY);
        FAIL() << "statement outlived its lease";
    } catch (const qm::core::SqliteError& error) {
        // The statement only reports that it was interrupted. The reason to show the user comes
        // from check() on the lease.
        EXPECT_TRUE(error.is_interrupt());
    }
    EXPECT_EQ(refusal([&] { late->check(); }), std::make_pair(TIME_LIMIT, 503));
    late->close();

    auto long_lived = database.registry();
    auto lease = open_foreground(*long_lived);
    auto canceller = std::async(std::launch::async, [&] {
        // Cancel while the statement runs; the first cause is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lease->cancel("first cause", 409);
        lease->cancel("second cause", 503);
    });
    EXPECT_THROW(lease->db()->query_int64(LONG_QUERY), qm::core::SqliteError);
    // Waiting here ensures that both cancel calls have run, so check() proves the second did not
    // overwrite the first.
    canceller.get();
    EXPECT_TRUE(lease->cancelled());
    EXPECT_EQ(refusal([&] { lease->check(); }), std::make_pair(std::string("first cause"), 409));
    lease->close();
}

TEST(ReportReaders, SnapshotMustMatchTheRequestedDatabase) {
    {
        Database database;
        auto registry = database.registry();
        auto reservation = registry->reserve(registry->request("ffffffffffffffffffffffffffffffff", 0));
        // Reserving accepts the unknown epoch; the mismatch is found only when open compares it
        // with the database.
        EXPECT_EQ(refusal([&] { registry->open("ffffffffffffffffffffffffffffffff", 0, reservation); }),
                  std::make_pair(RESTORED, 409));
        // A reservation presented for another epoch or generation.
        auto other = registry->reserve(registry->request(EPOCH, 0));
        EXPECT_EQ(refusal([&] { registry->open(EPOCH, 1, other); }), std::make_pair(RESTORED, 409));
        EXPECT_TRUE(other->closed());
        EXPECT_EQ(registry->occupied_count(), 0);
    }
    {
        // WAL lets a reader keep its snapshot while a writer commits. A database in another
        // journal mode is refused, and its slot is given back.
        Database database("DELETE");
        auto registry = database.registry();
        EXPECT_EQ(refusal([&] { open_foreground(*registry); }),
                  std::make_pair(std::string("The report database must use WAL journal mode."), 503));
        EXPECT_EQ(registry->active_count(), 0);
    }
    {
        Database database;
        auto registry = database.registry();
        // Both registries serve the same file, so requests and reservations are tied to the
        // registry that issued them, not to the path.
        auto other_registry = database.registry();
        EXPECT_EQ(refusal([&] { other_registry->reserve(registry->request(EPOCH, 0)); }),
                  std::make_pair(std::string("The report request belongs to another database. Refresh before retrying."),
                                 409));
        auto foreign = registry->reserve(registry->request(EPOCH, 0));
        EXPECT_EQ(refusal([&] { other_registry->open(EPOCH, 0, foreign); }),
                  std::make_pair(std::string("The report reservation belongs to another database. Refresh before "
                                             "retrying."),
                                 409));
        EXPECT_FALSE(foreign->closed());  // another registry's reservation is left alone
        // The file replaced under the same name.
        database.writer.close();
        std::filesystem::rename(database.path, database.path + ".old");
        Connection replacement(database.path);
        // The path is unchanged and the new table is empty, but the refusal is about the file's
        // identity, not its contents.
        replacement.exec("PRAGMA journal_mode=WAL; CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        EXPECT_EQ(refusal([&] { registry->open(EPOCH, 0, foreign); }),
                  std::make_pair(std::string("The hand database file was replaced. Refresh before retrying."), 409));
        EXPECT_EQ(registry->active_count(), 0);
        replacement.close();
        std::filesystem::remove(database.path);
        EXPECT_EQ(refusal([&] { qm::readers::file_identity(database.path); }),
                  std::make_pair(std::string("The hand database file is unavailable. Refresh before retrying."), 409));
    }
}

TEST(ReportReaders, ALeaseWhoseConnectionWillNotCloseStaysOpenForARetry) {
    Database database;
    auto registry = database.registry();
    auto lease = open_foreground(*registry);
    {
        // SQLite will not close a connection with an unfinalized statement. The inner scope ends
        // the statement, so the later close can succeed.
        auto statement = lease->db()->prepare("SELECT value FROM meta");
        EXPECT_THROW(lease->close(), qm::core::SqliteError);
        EXPECT_FALSE(lease->closed());
        // The slot stays counted while the connection is still open, so the registry cannot admit
        // more readers than its capacity.
        EXPECT_EQ(registry->active_count(), 1);
    }
    lease->close();
    EXPECT_TRUE(lease->closed());
    EXPECT_EQ(registry->active_count(), 0);
}

TEST(ReportReaders, DroppedLeasesAndReservationsGiveTheirSlotsBack) {
    Database database;
    auto registry = database.registry();
    // The returned pointers are discarded, so the slots must come back through destruction,
    // without a call to close().
    registry->open(EPOCH, 0);
    registry->reserve(registry->request(EPOCH, 0));
    EXPECT_EQ(registry->occupied_count(), 0);
}

// Background cycles share one kept connection (a connection-level setting
// survives from one lease to the next), each with a snapshot taken when it
// opens; foreground leases, cancelled leases and a drain never hand one on.
TEST(ReportReaders, BackgroundLeasesReuseOneConnectionWithAFreshSnapshot) {
    Database database;
    auto registry = database.registry();
    // The cache size belongs to a connection and is not stored in the file, so a changed value
    // marks which connection a lease was given.
    const auto cache_size = [](ReportReader& lease) { return lease.db()->query_int64("PRAGMA cache_size"); };
    const auto rows = [](ReportReader& lease) { return lease.db()->query_int64("SELECT count(*) FROM meta"); };

    auto first = registry->open(EPOCH, 0, nullptr, true);
    const auto fresh_cache = cache_size(*first);
    first->db()->exec("PRAGMA cache_size=-1234");
    EXPECT_EQ(rows(*first), 1);
    first->close();
    EXPECT_EQ(registry->active_count(), 0);

    database.writer.exec("INSERT INTO meta VALUES ('later', '1')");
    auto second = registry->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(cache_size(*second), -1234);
    EXPECT_TRUE(second->db()->in_transaction());
    // The starting row plus 'later' make 2, so the reused connection has begun a new snapshot and
    // not kept the one that saw 1.
    EXPECT_EQ(rows(*second), 2);
    // Still a snapshot: a commit after its first read is not seen.
    database.writer.exec("INSERT INTO meta VALUES ('later still', '1')");
    EXPECT_EQ(rows(*second), 2);
    EXPECT_THROW(second->db()->exec("INSERT INTO meta VALUES ('x', 'y')"), qm::core::SqliteError);
    // While the kept connection is leased, another background lease opens its own.
    auto beside = registry->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(cache_size(*beside), fresh_cache);
    // The order matters: closing second first puts the marked connection back in the kept slot.
    // The other way round, the unmarked one would be kept and the -1234 check further down would
    // fail.
    second->close();
    beside->close();  // the kept slot is taken: this one closes

    auto foreground = open_foreground(*registry);
    // The marked connection is idle at this point, yet the foreground lease does not get it.
    EXPECT_EQ(cache_size(*foreground), fresh_cache);
    foreground->close();

    auto cancelled = registry->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(cache_size(*cancelled), -1234);
    cancelled->cancel(TIME_LIMIT, 503);
    cancelled->close();
    auto after_cancel = registry->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(cache_size(*after_cancel), fresh_cache);
    // Marks the new connection before it is kept. Without this, the check after the drain would
    // see the default size whether or not the connection had been dropped.
    after_cancel->db()->exec("PRAGMA cache_size=-1234");
    after_cancel->close();

    registry->cancel_and_drain();
    auto after_drain = registry->open(EPOCH, 0, nullptr, true);
    EXPECT_EQ(cache_size(*after_drain), fresh_cache);
    // The starting row and the two committed inserts make 3; the refused insert of 'x' left
    // nothing behind.
    EXPECT_EQ(rows(*after_drain), 3);
    after_drain->close();
}
