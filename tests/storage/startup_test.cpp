/*
 * Checks how start-up is reported, cancelled and cleaned up. StartupControl holds the state, the
 * progress counter and the cancellation flag; dataset views and SQL scopes act on that same
 * object, so a cancel on the control reaches both of them. The time-based tests move a clock by
 * hand, while the thread test runs on the real one. The last tests cover clean-up after a failed
 * start, where unfinished work is retried and the first failure must remain reachable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/storage/schema/startup.hpp"
#include "support/error_text.hpp"

using qm::core::ValueError;
using qm::startup::Cleanup;
using qm::startup::StartupCancelled;
using qm::startup::StartupCleanupError;
using qm::startup::StartupControl;

using qm::testing::error_text;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    StartupControl::Clock::time_point now{};
    // The returned function reads this object through a captured pointer, so the clock must
    // outlive the control that uses it.
    std::function<StartupControl::Clock::time_point()> source() {
        return [this] { return now; };
    }
};

// Counts to one hundred million inside SQLite, long enough that the tests can interrupt it while
// it runs.
const char* LONG_STARTUP_QUERY =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT sum(x) FROM c";

}  // namespace

TEST(StartupControl, FreshSnapshot) {
    ManualClock clock;
    StartupControl control(clock.source());
    // The clock moves after the control is built, so the age of 1.5 seconds is measured from
    // construction when nothing has been reported yet.
    clock.now += std::chrono::milliseconds(1500);
    const auto status = control.snapshot();
    EXPECT_EQ(status.state, "starting");
    EXPECT_EQ(status.phase, "starting");
    EXPECT_FALSE(status.ready);
    // These three are optional and must be empty, which is different from reporting a count of
    // zero.
    EXPECT_FALSE(status.dataset || status.completed || status.total);
    EXPECT_EQ(status.progress_sequence, 0);
    EXPECT_DOUBLE_EQ(status.progress_age_seconds, 1.5);
}

TEST(StartupControl, ReportsAreValidatedBeforeAnythingIsRecorded) {
    struct Case {
        const char* phase;
        std::optional<std::string> dataset;
        std::optional<int64_t> completed, total;
        const char* message;
    };
    // The phase ready is refused because readiness is reached through mark_ready alone. Counts
    // need both order and a total: 5 of 3 fails, and so does 5 without a total.
    const Case cases[] = {
        {"ready", std::nullopt, std::nullopt, std::nullopt, "Choose a supported startup work phase"},
        {"verifying", "other", std::nullopt, std::nullopt, "Choose a supported startup dataset"},
        {"verifying", std::nullopt, -1, 3, "Startup progress counts must be safe nonnegative integers"},
        {"verifying", std::nullopt, 1, qm::startup::MAX_INTEGER + 1,
         "Startup progress counts must be safe nonnegative integers"},
        {"verifying", std::nullopt, 5, 3, "Startup progress requires ordered completed and total counts"},
        {"verifying", std::nullopt, 5, std::nullopt, "Startup progress requires ordered completed and total counts"},
    };
    StartupControl control;
    for (const auto& c : cases) {
        try {
            control.report(c.phase, c.dataset, c.completed, c.total);
            ADD_FAILURE() << "accepted " << c.phase;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // A counter still at zero and the unchanged phase show that a refused report leaves no partial
    // trace.
    EXPECT_EQ(control.snapshot().progress_sequence, 0);
    EXPECT_EQ(control.snapshot().phase, "starting");

    control.report("verifying", "user", 3, 5);
    const auto status = control.snapshot();
    EXPECT_EQ(status.phase, "verifying");
    EXPECT_EQ(status.dataset, "user");
    EXPECT_EQ(status.completed, 3);
    EXPECT_EQ(status.total, 5);
    EXPECT_EQ(status.progress_sequence, 1);
}

TEST(StartupControl, CancellationStopsChecksReportsAndReadiness) {
    StartupControl control;
    // The result tells whether this call started the cancellation, so a repeated request gives
    // false.
    EXPECT_TRUE(control.request_cancel());
    EXPECT_FALSE(control.request_cancel());
    EXPECT_TRUE(control.cancelled().is_set());
    EXPECT_EQ(error_text([&] { control.check(); }), "Startup was cancelled.");
    EXPECT_THROW(control.report("schema"), StartupCancelled);
    EXPECT_FALSE(control.mark_ready());
    // A failure that follows a cancel request must not hide it; the state stays cancelling.
    control.mark_failed();
    EXPECT_EQ(control.snapshot().state, "cancelling");
    EXPECT_EQ(control.snapshot().phase, "cancelling");
    // A nonzero result from a progress handler is SQLite's signal to interrupt the running
    // statement.
    EXPECT_EQ(control.sql_progress(), 1);
}

TEST(StartupControl, ReadyStoppingAndFailedTransitions) {
    StartupControl control;
    control.report("schema", "demo", 1, 2);
    EXPECT_TRUE(control.mark_ready());
    // Repeating the call is harmless: it answers true again but does not raise the counter, which
    // the value 2 below confirms.
    EXPECT_TRUE(control.mark_ready());
    auto status = control.snapshot();
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.phase, "ready");
    EXPECT_FALSE(status.dataset || status.completed || status.total);
    EXPECT_EQ(status.progress_sequence, 2);  // one for the report, one for readiness
    // Later reports are ignored, cancel does nothing.
    control.report("finishing");
    EXPECT_FALSE(control.request_cancel());
    EXPECT_FALSE(control.cancelled().is_set());
    EXPECT_EQ(control.snapshot().phase, "ready");
    // Unlike request_cancel, which did nothing once ready, stopping sets the cancellation flag, so
    // work that is still running gets to see it.
    control.mark_stopping();
    EXPECT_TRUE(control.cancelled().is_set());
    EXPECT_EQ(control.snapshot().state, "stopping");
    control.mark_failed();
    EXPECT_EQ(control.snapshot().state, "stopping");

    StartupControl failing;
    // Failure is final: neither readiness nor cancellation can follow it.
    failing.mark_failed();
    EXPECT_EQ(failing.snapshot().state, "failed");
    EXPECT_FALSE(failing.mark_ready());
    EXPECT_FALSE(failing.request_cancel());
}

TEST(StartupControl, SqlProgressStepsAtMostTenTimesASecond) {
    ManualClock clock;
    StartupControl control(clock.source());
    // The first call comes at the moment of construction and counts nothing, since no time has
    // passed since the last progress.
    EXPECT_EQ(control.sql_progress(), 0);
    EXPECT_EQ(control.snapshot().progress_sequence, 0);
    // At 99 milliseconds the step is still held back; one more millisecond reaches the 100 that
    // allows it. The next call at the same instant is held back again, because the counted step
    // restarted the interval.
    clock.now += std::chrono::milliseconds(99);
    control.sql_progress();
    EXPECT_EQ(control.snapshot().progress_sequence, 0);
    clock.now += std::chrono::milliseconds(1);
    control.sql_progress();
    EXPECT_EQ(control.snapshot().progress_sequence, 1);
    EXPECT_DOUBLE_EQ(control.snapshot().progress_age_seconds, 0.0);
    control.sql_progress();
    EXPECT_EQ(control.snapshot().progress_sequence, 1);
    // Not while ready.
    control.mark_ready();
    // Readiness itself raised the counter to 2. A full second would normally allow another step,
    // so the unchanged 2 shows that SQL run after start-up is not counted as progress.
    clock.now += std::chrono::seconds(1);
    control.sql_progress();
    EXPECT_EQ(control.snapshot().progress_sequence, 2);
}

TEST(DatasetStartup, ViewFillsAndGuardsItsDataset) {
    StartupControl control;
    EXPECT_THROW(control.for_dataset("other"), ValueError);
    auto user = control.for_dataset("user");
    // No dataset is named here; the view supplies its own, as the snapshot shows. Naming the same
    // one is allowed, naming another is refused.
    user.report("opening");
    EXPECT_EQ(user.snapshot().dataset, "user");
    user.report("schema", "user");
    EXPECT_EQ(error_text([&] { user.report("schema", "demo"); }), "Startup progress belongs to another dataset");
    // Cancelling goes through the parent control and is seen by the view, which shares its state.
    control.request_cancel();
    EXPECT_THROW(user.check(), StartupCancelled);
    EXPECT_TRUE(user.cancelled().is_set());
}

TEST(SqlProgressScope, CancellationFromAnotherThreadEndsTheStatement) {
    qm::core::Connection db(":memory:");
    StartupControl control;
    auto view = control.for_dataset("user");
    // Nothing in this test calls report, so the counter can only leave zero through the progress
    // handler. That makes it proof that the statement is already running.
    std::thread canceller([&] {
        // Cancel once the statement is known to be running under the scope.
        while (control.snapshot().progress_sequence == 0) std::this_thread::yield();
        control.request_cancel();
    });
    try {
        qm::startup::sql_progress_scope(db, &view, [&] { return db.query_int64(LONG_STARTUP_QUERY); });
        ADD_FAILURE() << "statement finished despite cancellation";
    } catch (const StartupCancelled& error) {
        EXPECT_EQ(std::string(error.what()), "Startup was cancelled.");
        // The SQLite interrupt is kept as the cause.
        try {
            // Throws the stored cause if there is one. Reaching the next line would mean the
            // cancellation had lost the SQLite error behind it.
            std::rethrow_if_nested(error);
            ADD_FAILURE() << "no cause";
        } catch (const qm::core::SqliteError& cause) {
            EXPECT_TRUE(cause.is_interrupt());
        }
    }
    canceller.join();
    // The handler is gone: a later statement on the same connection runs.
    EXPECT_EQ(db.query_int64("SELECT 7"), 7);
    // And a scope entered after cancellation refuses at once.
    EXPECT_THROW(qm::startup::sql_progress_scope(db, &view, [] {}), StartupCancelled);
}

TEST(SqlProgressScope, OtherFailuresAndUncancelledInterruptsPassUnchanged) {
    qm::core::Connection db(":memory:");
    StartupControl control;
    // A syntax error has nothing to do with cancellation and must keep its own type.
    EXPECT_THROW(qm::startup::sql_progress_scope(db, &control, [&] { db.exec("SELEC"); }), qm::core::SqliteError);
    // An interrupt not caused by cancellation is not converted.
    EXPECT_THROW(qm::startup::sql_progress_scope(db, &control,
                                                 [&] {
                                                     // SQLite holds one progress handler per connection,
                                                     // so this one replaces the handler of the scope and
                                                     // forces an interrupt. The control was not
                                                     // cancelled, so the error must stay a SqliteError.
                                                     db.set_progress_handler(1000, [] { return 1; });
                                                     db.query_int64(LONG_STARTUP_QUERY);
                                                 }),
                 qm::core::SqliteError);
    // Without a start-up object nothing is installed or converted.
    EXPECT_EQ(qm::startup::sql_progress_scope(db, nullptr, [&] { return db.query_int64("SELECT 3"); }), 3);
}

TEST(StartupCleanup, TasksKeepOnlyUnfinishedOperations) {
    int first_runs = 0, second_runs = 0, third_runs = 0;
    bool second_ok = false;
    // The three tasks cover success, an exception and a plain false. The last two both mean
    // unfinished.
    Cleanup retry = qm::startup::cleanup_tasks({
        [&] { ++first_runs; return true; },
        [&]() -> bool {
            ++second_runs;
            if (!second_ok) throw std::runtime_error("handle busy");
            return true;
        },
        [&] { return ++third_runs >= 2; },  // false on its first run
    });
    // The exception from the second task must not keep the third from running, so all three
    // counters stand at 1 after this pass.
    EXPECT_FALSE(retry());
    EXPECT_EQ((std::array{first_runs, second_runs, third_runs}), (std::array{1, 1, 1}));
    second_ok = true;
    EXPECT_TRUE(retry());
    // The finished first task is not run again. The third succeeds now because its counter reaches
    // 2.
    EXPECT_EQ((std::array{first_runs, second_runs, third_runs}), (std::array{1, 2, 2}));
    // With nothing left to do, the call answers true without running a task again.
    EXPECT_TRUE(retry());
    EXPECT_EQ(second_runs, 2);
}

TEST(StartupCleanup, NestedCleanupErrorTakesTheOperationsPlace) {
    int inner_runs = 0;
    bool inner_ok = false;
    int outer_calls = 0;
    Cleanup retry = qm::startup::cleanup_tasks({[&]() -> bool {
        ++outer_calls;
        // The flag is captured by reference, so the test can let the nested clean-up succeed
        // later. The outer operation would throw each time it ran; its count of 1 at the end
        // proves that the nested clean-up took its place.
        throw StartupCleanupError([&] { ++inner_runs; return inner_ok; });
    }});
    EXPECT_FALSE(retry());  // the raised error's clean-up is now pending
    EXPECT_EQ(inner_runs, 0);
    EXPECT_FALSE(retry());  // its retry ran and failed
    EXPECT_EQ(inner_runs, 1);
    inner_ok = true;
    EXPECT_TRUE(retry());
    EXPECT_EQ(inner_runs, 2);
    EXPECT_EQ(outer_calls, 1);
}

TEST(StartupCleanup, ErrorRetriesUntilDoneAndKeepsTheFirstFailure) {
    // An empty function is refused at construction, not at the first retry, when the failure would
    // be harder to trace.
    EXPECT_EQ(error_text([] { StartupCleanupError error{Cleanup{}}; }), "Startup cleanup must be callable");
    int attempts = 0;
    std::exception_ptr raised;
    try {
        try {
            throw std::logic_error("migration failed");
        } catch (...) {
            // Called inside the handler so that the migration failure is still the current
            // exception and can be kept. The clean-up's first attempt returns false here, which is
            // why StartupCleanupError is thrown instead.
            qm::startup::fail_construction([&] { return ++attempts >= 3; });
        }
    } catch (const StartupCleanupError& error) {
        // The pointer keeps the exception alive beyond this handler, so the first failure can be
        // looked up after it.
        raised = std::current_exception();
        EXPECT_EQ(std::string(error.what()),
                  "Startup cleanup did not finish; retain startup state until the owned process is stopped.");
        EXPECT_TRUE(error.cleanup_failed());
        // Second attempt: it returns false, so the retry throws and the error stays marked as
        // failed. The third attempt succeeds, and the retry after that answers true without
        // running the clean-up again, leaving attempts at 3.
        EXPECT_EQ(error_text([&] { error.retry_cleanup(); }), "Startup cleanup is still incomplete.");
        EXPECT_TRUE(error.cleanup_failed());
        EXPECT_TRUE(error.retry_cleanup());
        EXPECT_FALSE(error.cleanup_failed());
        EXPECT_TRUE(error.retry_cleanup());
        EXPECT_EQ(attempts, 3);
    }
    ASSERT_TRUE(raised);
    // Goes from the clean-up error back to the failure that started it, so the real reason is not
    // lost behind the clean-up message.
    EXPECT_EQ(error_text([&] { std::rethrow_exception(qm::startup::first_failure(raised)); }), "migration failed");

    // A clean-up that finishes lets the original failure through unchanged.
    EXPECT_THROW(
        {
            try {
                throw std::logic_error("first");
            } catch (...) {
                qm::startup::fail_construction([] { return true; });
            }
        },
        std::logic_error);
}
