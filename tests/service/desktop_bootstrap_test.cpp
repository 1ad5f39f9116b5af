/*
 * Drives the desktop server over real local HTTP through its life: starting, ready, failed,
 * cancelling and stopping. A backend already listens once it is constructed, but it opens its
 * databases only after start(), so tests can act before, during and after preparation. An orderly
 * end has three steps: an accepted shutdown request, join_loop() to wait for the server loop, then
 * close() to release the stores. The requests and the server share the token and instance id in
 * the backend's state record, which is how a caller proves that it means this instance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quill_mark/service/build_identity.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/core/sync.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"

using qm::testing::http_request;
using qm::testing::HttpReply;
using qm::testing::RunningBackend;
namespace protocol = qm::desktop_protocol;
namespace fs = std::filesystem;

namespace {

// Ordinary routes give this same answer before preparation, while cancelling and after a failure.
const std::string NOT_READY = "Quillmark is preparing or closing its databases.";
// Each kind of refusal carries this one text, so the reply does not tell which header was wrong.
// The apostrophe is the typographic U+2019, not the ASCII one.
const std::string SHUTDOWN_REFUSED = "Shutdown requires this instance\u2019s private identity.";

// Sends a shutdown request that is valid by default. An entry in extra replaces the default header
// of the same name, or is added when there is none: an empty X-Quillmark-Token overwrites the real
// token, while Origin is appended. Names are compared exactly, so another letter case would send a
// second header instead of replacing the first.
HttpReply shutdown(RunningBackend& backend, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"X-Quillmark-Token", backend.state.token},
                                                                {"X-Quillmark-Instance", backend.state.instance_id}};
    for (auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& header : headers)
            if (header.first == name) {
                header.second = value;
                replaced = true;
            }
        if (!replaced) headers.emplace_back(name, value);
    }
    return http_request(backend.port(), "POST", "/api/desktop/shutdown", headers, "{}");
}

}  // namespace

TEST(DesktopBootstrap, AnswersHealthBeforePreparationAndReadinessAfter) {
    RunningBackend backend;
    EXPECT_NE(backend.port(), 0);
    EXPECT_EQ(backend.bootstrap->port(), backend.port());

    // start() has not been called yet, so this reply proves that health does not depend on the
    // databases.
    const HttpReply early = backend.health();
    ASSERT_EQ(early.status, 200);
    const auto health = protocol::decode(early.body);
    EXPECT_NO_THROW(protocol::validate_health(health, backend.port(), &backend.state, qm::testing::CHALLENGE));
    EXPECT_EQ(health["state"], "starting");
    EXPECT_EQ(health["port"], backend.port());
    EXPECT_EQ(early.headers.at("cache-control"), "no-store");
    EXPECT_EQ(early.headers.at("x-content-type-options"), "nosniff");
    EXPECT_TRUE(early.headers.at("server").starts_with("Quillmark/"));

    const HttpReply status = http_request(backend.port(), "GET", "/api/status");
    EXPECT_EQ(status.status, 503);
    EXPECT_EQ(status.error(), NOT_READY);

    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    const auto ready = protocol::decode(backend.health().body);
    EXPECT_NO_THROW(protocol::validate_health(ready, backend.port(), &backend.state, qm::testing::CHALLENGE));
    EXPECT_TRUE(protocol::is_ready(ready));
    // Must stop the test on null, since the app is dereferenced further down.
    ASSERT_NE(backend.bootstrap->app(), nullptr);
    EXPECT_TRUE(fs::exists(fs::path(backend.data()) / "hands.sqlite3"));
    EXPECT_TRUE(fs::exists(fs::path(backend.data()) / "demo.sqlite3"));

    // Past readiness, an unknown API path is the handler's 404 with the epoch.
    const HttpReply unknown = http_request(backend.port(), "GET", "/api/unknown");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "Unknown API endpoint");
    // The epoch in the error body must be that of the store now in use, so a client can relate
    // even a failed request to the right database.
    EXPECT_EQ(unknown.json()["database_epoch"], backend.bootstrap->app()->store().database_epoch);
}

TEST(DesktopBootstrap, LifecycleRoutesRefuseWrongHostsAndChallenges) {
    RunningBackend backend;
    const std::string port = std::to_string(backend.port());
    // Each refused row departs from an accepted request in its host or its challenge. The host
    // must be lower case and carry the port, and the IPv6 loopback is not accepted. The challenge
    // is refused when missing, in upper-case hex or one character too long. A query string does
    // not change the route. The backend is never started here, so these rules hold before
    // readiness too.
    const struct {
        const char* path;
        std::string host;
        std::string challenge;
        int status;
        const char* error;
    } cases[] = {
        {"/api/desktop/health", "localhost:" + port, qm::testing::CHALLENGE, 200, nullptr},
        {"/api/desktop/health", "LOCALHOST:" + port, qm::testing::CHALLENGE, 403, "Invalid local host"},
        {"/api/desktop/health", "[::1]:" + port, qm::testing::CHALLENGE, 403, "Invalid local host"},
        {"/api/desktop/health", "127.0.0.1", qm::testing::CHALLENGE, 403, "Invalid local host"},
        {"/api/desktop/health", "", "", 400, "A fresh desktop challenge is required."},
        {"/api/desktop/health", "", "0123456789ABCDEF0123456789ABCDEF", 400, "A fresh desktop challenge is required."},
        {"/api/desktop/health", "", qm::testing::CHALLENGE + "0", 400, "A fresh desktop challenge is required."},
        {"/api/desktop/build-identity", "", "", 400, "A fresh build challenge is required."},
        {"/api/desktop/build-identity", "evil.example:" + port, qm::testing::CHALLENGE, 403, "Invalid local host"},
        {"/api/desktop/health?x=1", "", qm::testing::CHALLENGE, 200, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty host or challenge in the table means that the test passes no such header, not
        // that it passes an empty one.
        if (!c.host.empty()) headers.emplace_back("Host", c.host);
        if (!c.challenge.empty()) headers.emplace_back("X-Quillmark-Challenge", c.challenge);
        const HttpReply reply = http_request(backend.port(), "GET", c.path, headers);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.host << " " << c.challenge;
        // A null error marks the rows that succeed, where there is no error text to compare.
        if (c.error != nullptr) {
            EXPECT_EQ(reply.error(), c.error) << c.path << " " << c.host;
        }
    }
}

TEST(DesktopBootstrap, BuildIdentityIsSignedForTheChallenge) {
    RunningBackend backend;
    const HttpReply reply =
        http_request(backend.port(), "GET", "/api/desktop/build-identity", {{"X-Quillmark-Challenge", qm::testing::CHALLENGE}});
    ASSERT_EQ(reply.status, 200);
    const auto identity = qm::build_identity::validate_response(reply.body, backend.state, qm::testing::CHALLENGE);
    EXPECT_EQ(identity, qm::build_identity::BuildIdentity::make("source", protocol::VERSION, std::nullopt));
    // The same body checked against another challenge of equal length must fail, which shows that
    // the signature covers the challenge and a reply cannot serve twice for different ones.
    EXPECT_EQ(qm::testing::error_text(
                  [&] { qm::build_identity::validate_response(reply.body, backend.state, std::string(32, 'f')); }),
              "Build identity could not be authenticated");
}

TEST(DesktopBootstrap, ShutdownNeedsTheInstanceIdentityAndStopsInOrder) {
    RunningBackend backend;
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    const std::string port = std::to_string(backend.port());
    // Each row spoils a single header and leaves the rest valid, so a 403 can only come from that
    // header. Origin must match exactly: a trailing slash, another port, the word null and an
    // empty value are all refused.
    const std::vector<std::pair<std::string, std::string>> refused[] = {
        {{"X-Quillmark-Token", std::string(64, '9')}},
        {{"X-Quillmark-Token", ""}},
        {{"X-Quillmark-Instance", std::string(32, '9')}},
        {{"Origin", "http://127.0.0.1:1"}},
        {{"Origin", "http://localhost:" + port + "/"}},
        {{"Origin", "null"}},
        {{"Origin", ""}},
        {{"Host", "localhost"}},
    };
    for (const auto& extra : refused) {
        const HttpReply reply = shutdown(backend, extra);
        EXPECT_EQ(reply.status, 403) << extra.front().first << "=" << extra.front().second;
        EXPECT_EQ(reply.error(), SHUTDOWN_REFUSED);
    }
    // Eight refusals in a row must leave the running server untouched.
    EXPECT_EQ(backend.bootstrap->status().state, "ready");

    const HttpReply accepted = shutdown(backend, {{"Origin", "http://localhost:" + port}});
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, "{\"stopping\": true}");
    // The state has already changed when the reply arrives, before the server loop has ended.
    EXPECT_EQ(backend.bootstrap->status().state, "stopping");
    backend.join_loop();  // the stop waiter ended the server loop
    // Fetched before close() and read after it: the checks below rely on the bootstrap keeping the
    // app object alive once its stores are closed.
    auto* app = backend.bootstrap->app();
    ASSERT_NE(app, nullptr);
    backend.bootstrap->close();
    EXPECT_TRUE(app->closing.is_set());
    EXPECT_TRUE(app->store_of("user").closed());
    EXPECT_TRUE(app->store_of("demo").closed());
    // The user database is free for another owner again.
    qm::database_admission::DatabaseAdmission other((fs::path(backend.data()) / "hands.sqlite3").string());
    // An exclusive claim fails while anyone else still holds the database, so success proves that
    // close() gave it up.
    EXPECT_NO_THROW(other.acquire(true));
    EXPECT_TRUE(other.close());
}

// The stop request comes before start(), so preparation finds the cancellation already waiting.
// The state is then cancelling, not stopping, because no app was ever published.
TEST(DesktopBootstrap, StopDuringPreparationCancelsAndPublishesNothing) {
    RunningBackend backend;
    EXPECT_EQ(shutdown(backend).status, 202);
    // Until preparation has unwound, health answers and ordinary routes are refused.
    EXPECT_EQ(protocol::decode(backend.health().body)["state"], "cancelling");
    EXPECT_EQ(http_request(backend.port(), "GET", "/api/status").error(), NOT_READY);
    // Still needed after the stop: the preparation has to run and unwind before the server loop
    // can end.
    backend.start();
    backend.join_loop();
    EXPECT_EQ(backend.bootstrap->app(), nullptr);
    EXPECT_NO_THROW(backend.bootstrap->close());
    // Closing does not overwrite the final state, so it still tells how the run ended.
    EXPECT_EQ(backend.bootstrap->status().state, "cancelling");
}

TEST(DesktopBootstrap, FailedPreparationKeepsAnsweringHealthUntilStopped) {
    RunningBackend backend;
    // Another owner holds the demo database exclusively, so preparing it fails.
    qm::database_admission::DatabaseAdmission blocker((fs::path(backend.data()) / "demo.sqlite3").string());
    // Must be held before start(), or preparation could open the demo database first and succeed.
    blocker.acquire(true);
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("failed"));
    const auto health = protocol::decode(backend.health().body);
    EXPECT_NO_THROW(protocol::validate_health(health, backend.port(), &backend.state, qm::testing::CHALLENGE));
    EXPECT_EQ(health["state"], "failed");
    EXPECT_EQ(http_request(backend.port(), "GET", "/").error(), NOT_READY);
    EXPECT_EQ(backend.bootstrap->app(), nullptr);
    // The user store that did open was closed again.
    qm::database_admission::DatabaseAdmission user((fs::path(backend.data()) / "hands.sqlite3").string());
    // Claimed before any shutdown request, so the release must come from the failed preparation
    // itself and not from close().
    EXPECT_NO_THROW(user.acquire(true));
    EXPECT_TRUE(user.close());

    EXPECT_EQ(shutdown(backend).status, 202);
    // From the failed state a shutdown leads to stopping; cancelling is kept for a stop that
    // interrupts preparation.
    EXPECT_EQ(backend.bootstrap->status().state, "stopping");
    backend.join_loop();
    EXPECT_NO_THROW(backend.bootstrap->close());
    EXPECT_TRUE(blocker.close());
}

TEST(DesktopBootstrap, APortInUseFailsConstruction) {
    // Never started: constructing it is enough to take the port, so the second constructor already
    // fails with a system_error when it binds.
    RunningBackend first;
    qm::desktop_protocol::StateRecord state;
    EXPECT_THROW(qm::desktop_bootstrap::DesktopBootstrap(state, first.port(),
                                                         qm::build_identity::Installation{first.root.path().string(),
                                                                                          false},
                                                         ""),
                 std::system_error);
}

TEST(DesktopBootstrap, PackagedBuildWithoutManifestCannotStart) {
    qm::testing::TempDir root;
    qm::desktop_protocol::StateRecord state;
    EXPECT_EQ(qm::testing::error_text([&] {
                  // Port 0 lets the system choose a free port, so a port clash cannot be the cause
                  // of the error. The true flag marks the installation as packaged, and the fresh
                  // temporary directory holds no manifest.
                  qm::desktop_bootstrap::DesktopBootstrap(state, 0,
                                                          qm::build_identity::Installation{root.path().string(), true},
                                                          "");
              }),
              "Packaged build manifest is missing or not a regular file");
}

TEST(DesktopBootstrap, CloseCutsARequestStillStreamingBeforeClosingTheStores) {
    RunningBackend backend;
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    // A body that never arrives in full: its request thread waits on the socket.
    qm::testing::RawConnection streaming(backend.port());
    // The head promises 100 bytes but only the 4 of {"a" follow, so the request thread keeps
    // waiting for the other 96.
    streaming.send("POST /api/unknown HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n" +
                   qm::testing::bearer_line(backend.port()) +
                   "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"");
    // Its thread must have read the head while the backend was still ready:
    // a head read after the shutdown is answered 503 at once instead of
    // waiting for the body. Nothing outside shows that moment, so give the
    // thread time (it needs microseconds unless the machine is swamped).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shutdown(backend).status, 202);
    // The server loop ends although the request thread is still blocked; cutting that connection
    // is left to close().
    backend.join_loop();
    // Far below the connection's own 15-second time-out: only the cut ends the wait.
    auto closing = std::async(std::launch::async, [&] { backend.bootstrap->close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Rethrows here anything that close() threw on the other thread.
    closing.get();
    EXPECT_TRUE(backend.bootstrap->app()->store_of("user").closed());
    EXPECT_EQ(streaming.read_all(), "");  // cut, never answered
}

namespace {

// A thread that holds the given locks, as a long write does, until released.
class LockHolder {
public:
    // Returns once the thread holds all the locks, or after 30 seconds if it cannot get them, so
    // callers check holding() before relying on it. The dataset switch is taken before the store
    // locks. A null switch_lock leaves the switch free.
    LockHolder(qm::core::SharedRecursiveMutex* switch_lock, std::vector<std::recursive_mutex*> locks) {
        thread_ = std::thread([this, switch_lock, locks] {
            // Declared outside the if so that the lock lasts until the thread function ends. A
            // recursive mutex must be unlocked by the thread that locked it, which is why the
            // guards live here and not in the class.
            std::unique_lock<qm::core::SharedRecursiveMutex> switched;
            if (switch_lock != nullptr) switched = std::unique_lock(*switch_lock);
            std::vector<std::unique_lock<std::recursive_mutex>> held;
            for (auto* lock : locks) held.emplace_back(*lock);
            // Signalled only after the last lock is taken, so a waiter never sees a partly locked
            // state.
            held_.set();
            // The limit keeps a test that never releases from hanging for good: after 60 seconds
            // the guards unlock anyway.
            release_.wait_for(std::chrono::seconds(60));
        });
        held_.wait_for(std::chrono::seconds(30));
    }
    ~LockHolder() { release(); }
    bool holding() const { return held_.is_set() && !release_.is_set(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further. On return the locks are free.
    void release() {
        release_.set();
        if (thread_.joinable()) thread_.join();
    }

private:
    // The events are declared before the thread, so they exist before it starts and are destroyed
    // after it.
    qm::core::Event held_;
    qm::core::Event release_;
    std::thread thread_;
};

}  // namespace

// A write that holds the dataset switch and the store (a long import) does
// not hold up status, health or shutdown: status answers the store's last
// record from before the write, and the fresh one once the store is free.
TEST(DesktopBootstrap, StatusAndLifecycleRoutesDoNotWaitForABusyStore) {
    RunningBackend backend;
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    auto* app = backend.bootstrap->app();
    // Besides giving the values to compare with, this request runs while the store is free, so it
    // sees the count of 0 before the write.
    const auto before = http_request(backend.port(), "GET", "/api/status").json();
    ASSERT_EQ(before["hand_count"], 0);

    LockHolder write(&app->switch_lock, {&app->store().lock});
    ASSERT_TRUE(write.holding());
    const HttpReply status = http_request(backend.port(), "GET", "/api/status");
    const HttpReply health = backend.health();
    EXPECT_TRUE(write.holding());  // both answered while the write still held everything
    // Released before the checks so that a failed assertion does not keep the store locked, and
    // because the import below needs it.
    write.release();
    ASSERT_EQ(status.status, 200);
    // Only these fields are compared; the others in the status may differ between two requests.
    for (const char* kept : {"revision", "hand_count", "dataset", "dataset_generation", "database_epoch", "watch"})
        EXPECT_EQ(status.json()[kept], before[kept]) << kept;
    EXPECT_EQ(health.status, 200);

    const auto imported = backend.post_json("/api/import", {{"text", qm::testing::stars_fold_hand("801")}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    // Asked with the store free, so the count goes from 0 to 1 and this becomes the last record.
    const auto after = http_request(backend.port(), "GET", "/api/status").json();
    EXPECT_EQ(after["hand_count"], 1);
    EXPECT_NE(after["revision"], before["revision"]);

    // Held again: the record now answered is the one after the import.
    LockHolder again(nullptr, {&app->store().lock});
    // Without this check the next status could be read from a free store and prove nothing.
    ASSERT_TRUE(again.holding());
    const auto during = http_request(backend.port(), "GET", "/api/status").json();
    // Sent while the store is still locked: a shutdown that needed that lock would not answer
    // before the release, and the holding check after it would come too late to pass.
    const HttpReply stopping = shutdown(backend);
    EXPECT_TRUE(again.holding());
    again.release();
    EXPECT_EQ(during["hand_count"], 1);
    // An equal revision shows that the answer given under the lock is the record from after the
    // import, not the older one from before it.
    EXPECT_EQ(during["revision"], after["revision"]);
    EXPECT_EQ(stopping.status, 202);
}
