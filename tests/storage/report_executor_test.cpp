/*
 * Checks the executor that lets identical report requests share one run. The first claim for a key
 * becomes the leader and later claims become followers; the leader runs the work, admits a
 * database lease and closes it before returning, and followers wait for the outcome. The tests
 * cover the shared result, the limits on flights and followers, cancellation, expiry, abandoned
 * handles and errors. Where a follower has to wait while the leader is still to act, its run goes
 * to another thread, because it blocks until the flight ends. A handle is good for one run.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "quill_mark/storage/queries/report_executor.hpp"
#include "support/error_text.hpp"
#include "support/report_database.hpp"

using qm::core::ReportReadError;
using qm::core::ValueError;
using qm::report_executor::Clock;
using qm::report_executor::ReportExecution;
using qm::report_executor::ReportExecutor;
using qm::report_executor::ReportOutcome;
using qm::report_executor::ReportPayload;
using qm::testing::Database;
using qm::testing::EPOCH;
using qm::testing::error_text;

namespace {

const std::string WAIT_EXPIRED = "All report readers are busy. The report admission wait expired; retry shortly.";

// Returns message and status together so that one comparison checks both. Other exception types
// pass through and fail the test, and a body that succeeds gives a status of 0, which no expected
// refusal uses.
template <typename F>
std::pair<std::string, int> executor_refusal(F&& body) {
    try {
        body();
    } catch (const ReportReadError& error) {
        return {error.what(), error.status()};
    }
    return {"(no refusal)", 0};
}

// The leader's work as the server runs it: reserve and open a lease, admit
// it, compute, close the lease, return the payload.
struct LeaderWork {
    // Held by reference, so the registry has to outlive this object.
    qm::readers::ReportReaderRegistry& registry;
    std::function<void()> compute = [] {};
    int runs = 0;

    ReportExecution::Work operator()() {
        // The returned function keeps a pointer to this object, which must stay alive until the
        // run is over; that is also how runs adds up over several calls.
        return [this](ReportExecution& execution) {
            ++runs;
            auto lease = registry.open(EPOCH, 0, registry.reserve(registry.request(EPOCH, 0)));
            // Hands over the lease and its deadline before computing, so the executor can check
            // later that this lease was closed.
            execution.admitted(lease->deadline(), lease);
            const auto rows = lease->db()->query_int64("SELECT count(*) FROM meta");
            compute();
            // Must come before the return: a payload delivered while the lease is open is refused.
            lease->close();
            return ReportPayload{nlohmann::json{{"rows", *rows}, {"list", {1, 2, 3}}}, 200, false};
        };
    }
};

}  // namespace

TEST(ReportExecutor, IdenticalRequestsShareOneRunAndGetTheirOwnCopies) {
    Database database;
    auto registry = database.registry();
    ReportExecutor executor;
    auto leader = executor.claim("results?a=1");
    auto follower = executor.claim("results?a=1");
    EXPECT_TRUE(leader->leader());
    EXPECT_FALSE(follower->leader());
    EXPECT_EQ(executor.active_count(), 1);
    EXPECT_EQ(executor.follower_count(), 1);

    LeaderWork work{*registry};
    // Without the second thread this call would block the test, as the leader's run that ends the
    // wait comes on the next line.
    auto followed = std::async(std::launch::async, [&] { return follower->run(); });
    ReportOutcome led = leader->run(work());
    ReportOutcome shared = followed.get();
    EXPECT_EQ(work.runs, 1);
    EXPECT_EQ(nlohmann::json(led.data), (nlohmann::json{{"rows", 1}, {"list", {1, 2, 3}}}));
    // The data is equal on both sides, and the publication is the very same lease object, closed
    // by the time the outcome is out.
    EXPECT_EQ(shared.data, led.data);
    EXPECT_EQ(shared.publication, led.publication);
    EXPECT_TRUE(led.publication->closed());
    EXPECT_EQ(executor.active_count(), 0);
    EXPECT_EQ(executor.follower_count(), 0);

    // Nothing is cached: the same question afterwards runs again.
    auto again = executor.claim("results?a=1");
    EXPECT_TRUE(again->leader());
    again->run(work());
    EXPECT_EQ(work.runs, 2);
    // A second run on the same handle is refused even though the first succeeded; another report
    // needs a new claim.
    EXPECT_EQ(executor_refusal([&] { again->run(work()); }),
              std::make_pair(std::string("The report request was already used or closed."), 503));
}

TEST(ReportExecutor, FlightAndFollowerBoundsRefuseAtOnce) {
    ReportExecutor executor;
    std::vector<std::unique_ptr<ReportExecution>> handles;
    for (int i = 0; i < 20; ++i) handles.push_back(executor.claim("key-" + std::to_string(i)));
    EXPECT_EQ(executor_refusal([&] { executor.claim("key-20"); }),
              std::make_pair(std::string("Too many reports are running or waiting. Retry shortly."), 503));
    // Followers are bounded over all flights together.
    for (int i = 0; i < 16; ++i) handles.push_back(executor.claim("key-" + std::to_string(i % 3)));
    // The sixteen followers are spread 6, 5 and 5 over the first three keys, while key-5 has none.
    // Its refusal therefore shows a common bound and not one per flight.
    EXPECT_EQ(executor_refusal([&] { executor.claim("key-5"); }),
              std::make_pair(std::string("Too many reports are waiting for shared results. Retry shortly."), 503));
    // The last handle added is a follower, so closing it frees one follower place and leaves all
    // twenty flights in place.
    handles.back()->close();
    EXPECT_EQ(executor.follower_count(), 15);
    // The handle is a temporary and gives its place back at the end of the statement.
    EXPECT_FALSE(executor.claim("key-5")->leader());
    // Destroying handles that were never run must release leaders and followers alike; otherwise
    // abandoned requests would use up the limits.
    handles.clear();
    EXPECT_EQ(executor.active_count(), 0);
    EXPECT_EQ(executor.follower_count(), 0);

    EXPECT_EQ(error_text([] { ReportExecutor bad(0, 16); }), "flight_capacity must be a positive integer");
    EXPECT_EQ(error_text([] { ReportExecutor bad(20, -1); }), "follower_capacity must be a positive integer");
    EXPECT_EQ(error_text([&] { executor.claim("k", 0.0); }), "Report admission timeout must be finite and positive");
}

TEST(ReportExecutor, InvalidationDuringTheWorkFailsEveryCallerAndDiscardsTheResult) {
    Database database;
    auto registry = database.registry();
    ReportExecutor executor;
    auto leader = executor.claim("k");
    auto follower = executor.claim("k");
    // The first latch tells the test that the leader is inside its computation; the second keeps
    // it there until the test lets go. Both are declared before the work that refers to them.
    std::latch computing(1), release(1);
    LeaderWork work{*registry, [&] {
                        computing.count_down();
                        release.wait();
                    }};
    auto led = std::async(std::launch::async, [&] { return leader->run(work()); });
    auto followed = std::async(std::launch::async, [&] { return follower->run(); });
    computing.wait();
    executor.invalidate("A database restore started while this report was running. Refresh when it finishes.");
    // The follower fails at once, while the leader is still computing.
    const auto follower_refusal = executor_refusal([&] { followed.get(); });
    // No status was given to invalidate, so this 409 is its default.
    EXPECT_EQ(follower_refusal,
              std::make_pair(std::string("A database restore started while this report was running. Refresh when it "
                                         "finishes."),
                             409));
    EXPECT_EQ(executor.active_count(), 1);  // counted until its leader returns
    // The new claim leads a flight of its own although the old one is still counted, so a later
    // request cannot pick up the cancelled result. The temporary handle is dropped at once, which
    // brings the count back to one.
    EXPECT_TRUE(executor.claim("k")->leader());  // no longer joinable
    // Opened only now, after the follower's refusal was collected. Had the follower waited for its
    // leader, the test would have hung at that point.
    release.count_down();
    // The leader finishes its computation normally, yet its payload is thrown away and it gets the
    // same refusal as its follower.
    EXPECT_EQ(executor_refusal([&] { led.get(); }), follower_refusal);
    EXPECT_EQ(executor.active_count(), 0);
}

TEST(ReportExecutor, ClosingInvalidationRefusesEveryLaterClaim) {
    ReportExecutor executor;
    auto waiting = executor.claim("k");
    // The last argument makes the cancellation permanent: besides the waiting request, claims for
    // keys never seen before are refused with the same message and status.
    executor.invalidate("Quillmark is closing. The report was cancelled.", 503, true);
    EXPECT_EQ(executor_refusal([&] { waiting->run([](ReportExecution&) { return ReportPayload{}; }); }),
              std::make_pair(std::string("Quillmark is closing. The report was cancelled."), 503));
    EXPECT_EQ(executor_refusal([&] { executor.claim("other"); }),
              std::make_pair(std::string("Quillmark is closing. The report was cancelled."), 503));
    EXPECT_EQ(error_text([&] { executor.invalidate(""); }), "Report cancellation requires a message");
    // A status of 200 is no error and 600 lies past the HTTP error range, so neither may describe
    // a cancellation.
    EXPECT_EQ(error_text([&] { executor.invalidate("x", 200); }), "Report cancellation requires an HTTP error status");
    EXPECT_EQ(error_text([&] { executor.invalidate("x", 600); }), "Report cancellation requires an HTTP error status");
}

TEST(ReportExecutor, ALeaderThatNeverAdmitsFailsItsFollowersAtTheAdmissionDeadline) {
    ReportExecutor executor;
    // The short timeout covers the wait for admission. The leader is deliberately not run, so the
    // follower has nothing but this deadline to end its wait.
    auto leader = executor.claim("k", 0.05);
    auto follower = executor.claim("k", 0.05);
    EXPECT_EQ(executor_refusal([&] { follower->run(); }), std::make_pair(WAIT_EXPIRED, 503));
    EXPECT_EQ(executor.follower_count(), 0);
    // The leader's own late run sees the same expiry.
    EXPECT_EQ(executor_refusal([&] { leader->run([](ReportExecution&) { return ReportPayload{}; }); }),
              std::make_pair(WAIT_EXPIRED, 503));
    EXPECT_EQ(executor.active_count(), 0);
}

TEST(ReportExecutor, AbandonedLeaderAndDepartingFollower) {
    ReportExecutor executor;
    auto leader = executor.claim("k");
    auto staying = executor.claim("k");
    auto leaving = executor.claim("k");
    leaving->close();
    // Closing twice must give the place back once; a second subtraction would make the count below
    // too low.
    leaving->close();
    EXPECT_EQ(executor.follower_count(), 1);
    EXPECT_EQ(executor.active_count(), 1);  // a departing follower leaves the flight alone
    auto followed = std::async(std::launch::async, [&] { return staying->run(); });
    leader.reset();  // its request failed between claim and run
    EXPECT_EQ(executor_refusal([&] { followed.get(); }),
              std::make_pair(std::string("The report request was cancelled before completion."), 503));
    EXPECT_EQ(executor.active_count(), 0);
    // An explicit close uses up the handle just as a finished run does.
    EXPECT_EQ(executor_refusal([&] { leaving->run(); }),
              std::make_pair(std::string("The report request was already used or closed."), 503));
}

TEST(ReportExecutor, LeaderErrorsReachFollowersWithTheirKind) {
    ReportExecutor executor;
    auto leader = executor.claim("k");
    auto follower = executor.claim("k");
    auto followed = std::async(std::launch::async, [&] { return follower->run(); });
    // The return type is spelled out because the lambda only throws and would otherwise be deduced
    // as returning void.
    EXPECT_THROW(leader->run([](ReportExecution&) -> ReportPayload { throw ValueError("Unknown filters: x"); }),
                 ValueError);
    // Caught by hand rather than with EXPECT_THROW so that the text is checked along with the
    // type. The follower must see a ValueError, not a general refusal.
    try {
        followed.get();
        FAIL() << "follower got a result";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), "Unknown filters: x");
    }
    EXPECT_EQ(executor.active_count(), 0);
}

TEST(ReportExecutor, LeaderResultsAreCheckedBeforeTheyAreShared) {
    Database database;
    auto registry = database.registry();
    ReportExecutor executor;
    const std::string not_closed = "The report snapshot must be closed before publication.";
    // Lives outside the work function, so the lease is still open when the payload is returned. It
    // is closed after the loop.
    std::shared_ptr<qm::readers::ReportReader> held;
    struct Case {
        const char* name;
        std::function<ReportPayload(ReportExecution&)> work;
        std::string message;
    };
    // The malformed payloads admit no lease either, yet they report the payload fault. The shape
    // of the data and the status are thus checked before the state of the snapshot.
    const std::vector<Case> cases{
        {"no lease", [](ReportExecution&) { return ReportPayload{}; }, not_closed},
        {"lease still open",
         [&](ReportExecution& execution) {
             held = registry->open(EPOCH, 0);
             execution.admitted(held->deadline(), held);
             return ReportPayload{};
         },
         not_closed},
        {"data not a map", [](ReportExecution&) { return ReportPayload{nlohmann::json::array(), 200, false}; },
         "Report work must return ReportPayload with dictionary data"},
        {"status out of range", [](ReportExecution&) { return ReportPayload{nlohmann::json::object(), 99, false}; },
         "Report payload status/download is invalid"},
        {"no work", nullptr, "A report leader requires a work function"},
    };
    for (const auto& c : cases) {
        auto leader = executor.claim(c.name);
        EXPECT_EQ(error_text([&] { leader->run(c.work); }), c.message) << c.name;
    }
    held->close();
    auto leader = executor.claim("k");
    auto follower = executor.claim("k");
    // Passing work to a follower is an error, and the failed call also gives up its place, as the
    // count below shows.
    EXPECT_EQ(error_text([&] { follower->run([](ReportExecution&) { return ReportPayload{}; }); }),
              "A report follower cannot execute work");
    EXPECT_EQ(executor.follower_count(), 0);
    leader->close();
}

TEST(ReportExecutor, AdmissionCallsAreChecked) {
    Database database;
    auto registry = database.registry();
    ReportExecutor executor;
    auto lease = registry->open(EPOCH, 0);
    auto leader = executor.claim("k");
    auto follower = executor.claim("k");
    // Before run started.
    EXPECT_EQ(error_text([&] { leader->admitted(lease->deadline(), lease); }),
              "The report snapshot was already admitted or is unavailable.");
    std::vector<std::string> messages;
    leader->run([&](ReportExecution& execution) {
        // The messages are collected and compared after the run. An expired deadline and a missing
        // lease are refused without using up the admission, which is why the proper call further
        // down still succeeds; the call after that is refused as a repeat.
        messages.push_back(error_text([&] { execution.admitted(Clock::now() - std::chrono::seconds(1), lease); }));
        messages.push_back(error_text([&] { execution.admitted(lease->deadline(), nullptr); }));
        // The follower's handle cannot admit a snapshot, even while its leader is running and with
        // a lease that is valid.
        messages.push_back(error_text([&] { follower->admitted(lease->deadline(), lease); }));
        execution.admitted(lease->deadline(), lease);
        messages.push_back(error_text([&] { execution.admitted(lease->deadline(), lease); }));
        lease->close();
        return ReportPayload{};
    });
    EXPECT_EQ(messages, (std::vector<std::string>{"The report snapshot deadline is invalid or expired.",
                                                  "The report snapshot publication is missing.",
                                                  "The report snapshot was already admitted or is unavailable.",
                                                  "The report snapshot was already admitted or is unavailable."}));
}
