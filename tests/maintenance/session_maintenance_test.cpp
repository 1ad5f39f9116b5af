// The worker: its arguments, the turn protocol's outcomes, idle
// certificates, failure reports, and its place in the store and the
// application.

#include <atomic>
#include <filesystem>
#include <thread>

#include "maintenance/maintenance_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/maintenance/statistic_lanes.hpp"
#include "quill_mark/notes/statistical_studies.hpp"
#include "quill_mark/projections/sidecars.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/service/application.hpp"
#include "support/stars_hands.hpp"
#include "support/wait.hpp"

namespace {

// The application registers these storages before its first store opens;
// this program opens stores in other tests first, whichever order they run in.
const bool storages_registered = (qm::sidecars::register_sidecars(), qm::research_workbooks::register_storage(),
                                  qm::statistical_studies::register_storage(), true);

using namespace qm::testing;
using qm::session_maintenance::IdleScan;
using qm::session_maintenance::Lease;
using qm::session_maintenance::Worker;
using J = nlohmann::json;

TEST(SessionMaintenance, ArgumentsAndLifecycle) {
    MaintenanceStore s(0);
    // The interval has to be a JSON number. A boolean and a numeric string are refused with the
    // same message as zero, a negative value and infinity, not converted.
    for (const J& interval : {J(0), J(-1.0), J(true), J("1"), J(std::numeric_limits<double>::infinity())}) {
        EXPECT_EQ(error_text([&] { Worker refused(*s.store, interval); }), "Maintenance interval must be finite and positive");
    }
    Worker worker(*s.store, 0.01);
    EXPECT_EQ(worker.state()["running"], false);
    // The refusals must come before stop changes anything: this worker is started further down,
    // and a stopped one cannot start. The upper bound is inclusive, so 6 is refused here and 5 is
    // accepted below. Not-a-number compares false with both bounds and is refused as well.
    for (const J& timeout : {J(0), J(6), J(true), J(-1), J(std::nan(""))}) {
        EXPECT_EQ(error_text([&] { worker.stop(timeout); }), "Maintenance shutdown timeout must be at most five seconds");
    }
    // Written on the worker's thread and read by the test, hence atomic. -1 means the lane has not
    // run yet, 0 that stop returned false, 1 that it returned true.
    std::atomic<int> from_own_thread{-1};
    worker.session_lane = [&](Worker& self) {
        // A thread cannot wait for its own end, so a stop called from inside a turn reports false.
        // Only the first turn tries it; later turns just return idle.
        if (from_own_thread < 0) from_own_thread = self.stop(J(1.0)) ? 1 : 0;
        return std::string("idle");
    };
    // Starting a running worker again does not throw and hands back the same worker.
    EXPECT_EQ(&worker.start(), &worker.start());
    // Waiting for more than one cycle shows that the loop went on after the stop called from its
    // own thread.
    ASSERT_TRUE(eventually([&] { return from_own_thread >= 0 && worker.state()["cycles"] > 1; }));
    EXPECT_EQ(from_own_thread, 0);
    EXPECT_EQ(worker.state()["running"], true);
    EXPECT_TRUE(worker.stop(J(5)));
    const J state = worker.state();
    EXPECT_EQ(state["running"], false);
    // The stopping flag stays set once the thread has ended, and a later start is refused instead
    // of bringing up a second thread.
    EXPECT_EQ(state["stopping"], true);
    EXPECT_EQ(state["last_error"], nullptr);
    EXPECT_EQ(error_text([&] { worker.start(); }), "Stopped maintenance cannot restart");
}

TEST(SessionMaintenance, ForegroundReadersComeFirst) {
    MaintenanceStore s(2);
    // A foreground request queued while the worker builds: the next check
    // yields and the lease is closed.
    std::shared_ptr<qm::readers::ReportReservation> reservation;
    // Kept outside the lane so that the lease outlives the turn and can be inspected after the
    // yield.
    Lease seen;
    const auto building = [&](Worker& worker) {
        seen = worker.open_lease();
        worker.build(seen, [&](qm::core::Connection&) {
            reservation = s.store->reserve_report_reader(s.store->report_reader_request());
            worker.check(seen.get());
        });
        // This return is not reached: with the reservation waiting, check leaves the build early,
        // and the turn reports yielded in place of published.
        return std::string("published");
    };
    EXPECT_EQ(s.turn(building), "yielded");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->closed());
    // While it holds its reservation, no turn opens a lease.
    EXPECT_EQ(s.turn(qm::statistic_lanes::draw_continuation_cycle), "yielded");
    reservation->close();

    // Three open readers leave the last slot to the foreground.
    std::vector<std::shared_ptr<qm::readers::ReportReader>> open;
    for (int i = 0; i < 3; ++i) open.push_back(s.store->open_report_reader());
    // Drops the yield left over from the reservation, so that the refusal below comes from the
    // number of open readers alone.
    s.worker->clear_yield();
    EXPECT_EQ(error_text([&] { s.worker->open_lease(); }), "All report readers are busy. Retry shortly.");
    // The same shortage that throws from a direct open_lease becomes the outcome stale when a lane
    // meets it inside a turn.
    EXPECT_EQ(s.turn(qm::statistic_lanes::draw_continuation_cycle), "stale");
    for (auto& reader : open) reader->close();
    // Yielding to the foreground and finding no free reader are ordinary outcomes, so neither one
    // may raise the error count.
    EXPECT_EQ(s.worker->state()["errors"], 0);
}

TEST(SessionMaintenance, APublicationPutsTheWritersSettingsBack) {
    MaintenanceStore s(1);
    // One way through a publication: whether its callback throws, and the synchronous level the
    // writer had before. The failing cases matter because the settings must come back on that path
    // too.
    struct Case {
        bool fails;
        int64_t synchronous;
    };
    for (const Case c : {Case{false, 2}, Case{true, 2}, Case{false, 1}, Case{true, 3}}) {
        SCOPED_TRACE(::testing::Message() << "fails " << c.fails << " synchronous " << c.synchronous);
        s.db().exec("PRAGMA synchronous=" + std::to_string(c.synchronous));
        // A value unlike the publication's own timeout, so the check after it can tell a real
        // restore from a setting left behind.
        s.db().busy_timeout(1234);
        int64_t inside_synchronous = -1;
        int64_t inside_busy = -1;
        int64_t inside_temp_store = -1;
        const auto publish = [&] {
            const Lease lease = s.worker->open_lease();
            s.worker->build(lease, {});
            return s.worker->publish(lease, nullptr, [&](qm::core::Connection& writer) {
                inside_synchronous = writer.query_int64("PRAGMA synchronous").value_or(-1);
                inside_busy = writer.query_int64("PRAGMA busy_timeout").value_or(-1);
                inside_temp_store = writer.query_int64("PRAGMA temp_store").value_or(-1);
                // The row is written before the throw, so the count at the end shows whether a
                // failed publication rolled its work back.
                writer.exec("INSERT INTO meta(key, value) VALUES ('lane_probe', 'x')");
                if (c.fails) throw qm::core::ValueError("refused");
            });
        };
        // The callback's exception reaches the caller with its type intact; a publication that
        // succeeds returns an empty optional.
        if (c.fails) {
            EXPECT_THROW(publish(), qm::core::ValueError);
        } else {
            EXPECT_EQ(publish(), std::nullopt);
        }
        // Inside: the short busy timeout, and no wait for the disk.
        EXPECT_EQ(inside_busy, qm::session_maintenance::BUSY_TIMEOUT_MS);
        // The level is lowered to 1 at most and never raised: 2 and 3 become 1, while 1 stays 1.
        EXPECT_EQ(inside_synchronous, std::min<int64_t>(c.synchronous, 1));
        // Savepoint journals stay in memory (2) for the publication only.
        EXPECT_EQ(inside_temp_store, 2);
        EXPECT_EQ(s.db().query_int64("PRAGMA temp_store"), 0);
        // SQLite does not let synchronous change inside a transaction, so the old level can only
        // return once the publication's transaction has ended, by commit or by rollback.
        EXPECT_EQ(s.db().query_int64("PRAGMA synchronous"), c.synchronous);
        EXPECT_EQ(s.db().query_int64("PRAGMA busy_timeout"), 1234);
        EXPECT_FALSE(s.db().in_transaction());
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM meta WHERE key='lane_probe'"), c.fails ? 0 : 1);
        // Clears the probe so that the next case can insert the same key and count from zero.
        s.db().exec("DELETE FROM meta WHERE key='lane_probe'");
    }
}

TEST(SessionMaintenance, TheLogIsCheckpointedOnlyAfterTheLockIsLetGo) {
    MaintenanceStore s(1);
    const std::string file = s.store->path;
    struct Case {
        int64_t autocheckpoint;
        bool checkpointed;
    };
    // 1: every commit is past the threshold; 0: the writer checkpoints never.
    for (const Case c : {Case{1, true}, Case{0, false}, Case{1000000, false}}) {
        SCOPED_TRACE(::testing::Message() << "autocheckpoint " << c.autocheckpoint);
        // Empties the log into the database file first, so that frames from earlier commits affect
        // neither the starting size nor the log size measured later.
        s.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        s.db().exec("PRAGMA wal_autocheckpoint=" + std::to_string(c.autocheckpoint));
        const auto before = std::filesystem::file_size(file);
        std::uintmax_t under_lock = 0;
        std::uintmax_t log_under_lock = 0;
        const Lease lease = s.worker->open_lease();
        s.worker->build(lease, {});
        const auto outcome = s.worker->publish(
            lease, nullptr,
            [&](qm::core::Connection& writer) {
                // Enough pages that a checkpoint must grow the database file.
                writer.exec("INSERT INTO meta(key, value) VALUES ('lane_probe', hex(randomblob(200000)))");
            },
            [&] {
                // This callback runs after the commit but before the lock is released, so both
                // sizes show the state that other users of the store would be waiting behind.
                under_lock = std::filesystem::file_size(file);
                log_under_lock = std::filesystem::file_size(file + "-wal");
            });
        EXPECT_EQ(outcome, std::nullopt);
        // Committed into the log only while the lock was held.
        EXPECT_EQ(under_lock, before);
        // With a threshold of 1, SQLite would by itself checkpoint during the commit, under the
        // lock. A filled log beside an unchanged database file shows that the publication held
        // this back.
        EXPECT_GT(log_under_lock, 0u);
        EXPECT_EQ(std::filesystem::file_size(file) > before, c.checkpointed);
        // Whatever the publication does to hold back the checkpoint, the writer's own threshold
        // must be in place again afterwards, including 0.
        EXPECT_EQ(s.db().query_int64("PRAGMA wal_autocheckpoint"), c.autocheckpoint);
        // 200000 random bytes written as hex take two characters each, which gives 400000.
        EXPECT_EQ(s.count("SELECT length(value) FROM meta WHERE key='lane_probe'"), 400000);
        s.db().exec("DELETE FROM meta WHERE key='lane_probe'");
    }
}

TEST(SessionMaintenance, TheCheckpointConnectionIsKeptAndGivesWayToARestore) {
    TempDir dir;
    const std::string prepared = dir.file("prepared.sqlite3");
    {
        // The source of the restore holds a single hand and is closed before it is used, so no
        // connection of this test keeps it open.
        qm::store::Store copy(prepared);
        copy.import_text(stars_fold_hand("3001"));
        copy.close();
    }
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    // Two hands against one in the prepared file, so the hand count tells which database is in
    // place after the restore.
    for (int i = 0; i < 2; ++i) store.import_text(stars_fold_hand(std::to_string(2001 + i)));
    const auto worker = std::dynamic_pointer_cast<Worker>(store.start_session_maintenance(60));
    ASSERT_TRUE(worker);
    // Every commit past the threshold: each publication checkpoints on the
    // worker's connection, which stays open afterwards.
    const auto publish_probe = [&](const std::string& key) {
        {
            // The worker's thread is running beside the test, so the shared writer connection is
            // touched only under the store lock. The threshold belongs to a connection, not to the
            // file, and is therefore set again before each probe.
            std::lock_guard guard(store.lock);
            store.db->exec("PRAGMA wal_autocheckpoint=1");
        }
        const Lease lease = worker->open_lease();
        worker->build(lease, {});
        return worker->publish(lease, nullptr, [&](qm::core::Connection& writer) {
            writer.exec("INSERT INTO meta(key, value) VALUES ('" + key + "', hex(randomblob(200000)))");
        });
    };
    const auto file_size = [&] { return std::filesystem::file_size(store.path); };
    ASSERT_EQ(publish_probe("lane_probe_1"), std::nullopt);
    // Only one connection may be open for the restore's exclusion.
    const auto restored = store.restore_database(prepared, dir.file("backups"), store.database_epoch, store.revision);
    EXPECT_EQ(restored["restored"], true);
    EXPECT_EQ(store.counts().at("hand_count"), 1);
    // The next publication checkpoints again.
    const auto before = file_size();
    // The size to compare with was taken after the restore, because the file's earlier size
    // belonged to other contents. Growth from there needs a checkpoint that reaches the restored
    // database.
    ASSERT_EQ(publish_probe("lane_probe_2"), std::nullopt);
    EXPECT_GT(file_size(), before);
    store.close();
}

TEST(SessionMaintenance, AnUnchangedLaneSkipsItsScan) {
    MaintenanceStore s(2, 7000);
    int scans = 0;
    // A lane reduced to its protocol: the scan is made while the lease opens, wraps the build, and
    // gives the turn's outcome at the end. The counter inside the wrapped function rises only when
    // the scan really runs, not when a certificate stands in for it.
    const auto lane = [&](Worker& worker) {
        std::unique_ptr<IdleScan> scan;
        const Lease lease = worker.open_lease([&](const Lease& opened) {
            scan = std::make_unique<IdleScan>(
                worker, opened, "draw_continuation",
                [](qm::core::Connection& db) { return qm::draw_continuation::schema_ready(db); },
                [](qm::core::Connection& db) { return qm::draw_continuation::generation(db); });
        });
        std::vector<int> batch;
        worker.build(lease, [&](qm::core::Connection&) {
            batch = scan->build<std::vector<int>>(
                [&](qm::core::Connection& db, const std::function<void()>&, const std::function<void()>& empty) {
                    scans += 1;
                    // The empty callback is handed on to the batch builder, which is the part that
                    // knows whether its selection found anything.
                    qm::draw_continuation::build_batch(db, {}, empty);
                    return std::vector<int>{};
                });
        });
        std::string outcome;
        // The scan finishes after the build and under the store lock.
        worker.with_store_lock([&] { outcome = scan->finish(); });
        return outcome;
    };
    EXPECT_EQ(s.turn(lane), "idle");
    EXPECT_EQ(s.turn(lane), "idle");
    EXPECT_EQ(s.turn(lane), "idle");
    // The first turn scanned and found nothing to do; the two after it rested on that result.
    EXPECT_EQ(scans, 1);
    // One more hand: a new count and largest id.
    ASSERT_EQ(import_hands(*s.store, J::array({replayable_hand("7100")})).imported, 1);
    EXPECT_EQ(s.turn(lane), "idle");
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(s.turn(lane), "idle");
    EXPECT_EQ(scans, 2);
    // A queued research hand, then a temporary table on the writer.
    s.db().exec("INSERT INTO stat_research_pending SELECT MIN(id), 1 FROM hands");
    // The outcome is idle either way; only the counter shows that queued research makes the lane
    // look for itself.
    EXPECT_EQ(s.turn(lane), "idle");
    EXPECT_EQ(scans, 3);
    s.db().exec("DELETE FROM stat_research_pending");
    s.db().exec("CREATE TEMP TABLE scratch(x)");
    s.turn(lane);
    s.turn(lane);
    // Both turns scan while the temporary table exists, taking the counter from 3 to 5: an idle
    // result earns no rest in that state.
    EXPECT_EQ(scans, 5);
    s.db().exec("DROP TABLE temp.scratch");

    // The real statistic lanes rest on their certificates the same way.
    s.worker->certificates.clear();
    for (const auto& cycle : {qm::statistic_lanes::draw_continuation_cycle,
                              qm::statistic_lanes::raise_opportunities_cycle}) {
        EXPECT_EQ(s.turn(cycle), "idle");
        EXPECT_EQ(s.turn(cycle), "idle");
    }
    // One certificate for each lane, although each ran twice: the second turn adds no entry.
    EXPECT_EQ(s.worker->certificates.size(), 2u);
}

TEST(SessionMaintenance, StatisticLanesFillRemovedRows) {
    MaintenanceStore s(40);
    // Rows are compared in the order of their first three columns, so the order in which the lane
    // refills them does not matter.
    const auto rows = query(s.db(), "SELECT * FROM raise_opportunities ORDER BY 1, 2, 3");
    ASSERT_FALSE(rows.empty());
    s.db().exec("DELETE FROM raise_opportunities");
    const int64_t revision = s.store->revision;
    EXPECT_EQ(s.turn(qm::statistic_lanes::raise_opportunities_cycle), "published");
    EXPECT_EQ(s.turn(qm::statistic_lanes::raise_opportunities_cycle), "published");
    EXPECT_EQ(s.turn(qm::statistic_lanes::raise_opportunities_cycle), "idle");
    // Each of the two publications moves the store's revision by one, and the idle turn leaves it
    // alone.
    EXPECT_EQ(s.store->revision, revision + 2);
    EXPECT_EQ(query(s.db(), "SELECT * FROM raise_opportunities ORDER BY 1, 2, 3"), rows);
}

TEST(SessionMaintenance, FailedTurnsAreCountedLoggedOnceAndShown) {
    MaintenanceStore s(0);
    Worker worker(*s.store, 0.01);
    std::vector<std::string> lines;
    std::mutex lines_lock;
    worker.log = [&](const std::string& line) {
        std::lock_guard guard(lines_lock);
        lines.push_back(line);
    };
    // The first lane is the continuation lane, as the logged name shows. It is replaced before
    // start, while no other thread can be reading the list.
    worker.lanes[0] = [](Worker&) -> std::string { throw qm::core::ValueError("Continuation lane broke"); };
    worker.start();
    ASSERT_TRUE(eventually([&] { return worker.state()["errors"] >= 3; }));
    // The state carries only a general code; the exception's own text goes to the log.
    EXPECT_EQ(worker.state()["last_error"], "maintenance_failed");
    EXPECT_TRUE(worker.stop(J(5)));
    std::lock_guard guard(lines_lock);
    // At least three turns failed in the same way, yet a single line was written, so a lasting
    // failure does not flood the log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Quillmark session maintenance: lane draw_continuation failed (invalid_argument): Continuation lane "
              "broke");
}

TEST(SessionMaintenance, TheStoreReportsAWorkerThatDoesNotStop) {
    TempDir dir;
    qm::store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    std::atomic<bool> stuck{false};
    std::shared_ptr<Worker> worker;
    {
        // Holding the lock keeps the first lane waiting while the Sessions
        // turn is replaced.
        std::lock_guard hold(store.lock);
        worker = std::dynamic_pointer_cast<Worker>(store.start_session_maintenance(0.01));
        ASSERT_TRUE(worker);
        worker->session_lane = [&](Worker&) {
            stuck = true;
            // Longer than the five seconds a stop may wait at most, so close gives up while this
            // turn is still running. The turn then ends by itself, which lets the second close
            // succeed.
            std::this_thread::sleep_for(std::chrono::milliseconds(5600));
            return std::string("idle");
        };
    }
    EXPECT_EQ(qm::session_maintenance::state_of(store)["running"], true);
    ASSERT_TRUE(eventually([&] { return stuck.load(); }));
    EXPECT_EQ(error_text([&] { store.close(); }), "Session maintenance did not stop; the database remains open.");
    // A failed close leaves the database open, because the worker may still be using it.
    EXPECT_FALSE(store.closed());
    worker.reset();
    EXPECT_NO_THROW(store.close());
    EXPECT_TRUE(store.closed());
}

TEST(SessionMaintenance, TheApplicationRunsOneWorkerPerStore) {
    ASSERT_TRUE(storages_registered);
    TempDir data;
    qm::application::Application app(data.path().string());
    for (const char* dataset : {"user", "demo"}) {
        EXPECT_EQ(qm::session_maintenance::state_of(app.store_of(dataset))["running"], true) << dataset;
    }
    app.close();
    for (const char* dataset : {"user", "demo"}) {
        // After the application closes, a store reports no worker at all, unlike a worker stopped
        // directly, which still reports its state.
        EXPECT_EQ(qm::session_maintenance::state_of(app.store_of(dataset)), nullptr) << dataset;
    }
}

}  // namespace
