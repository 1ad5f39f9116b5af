// The loopback server against local clients that do not behave: bodies
// declared but never sent, requests that trickle in, more connections than
// it serves at once. Memory and threads stay bounded and a well-behaved
// client is still answered.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/service/http_server.hpp"
#include "service/backend_process.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/temp_dir.hpp"

using qm::http_server::Connection;
using qm::http_server::Limits;
using qm::http_server::LocalHttpServer;
using qm::testing::RawConnection;
namespace child = qm::testing::backend_child;

namespace {

// A number from /proc/<pid>/status ("VmRSS" in kB, "Threads").
int64_t proc_status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

constexpr int64_t MiB = 1024;  // in the kB of /proc

// The thread count once it has held still for a second: request threads of
// answered requests and start-up work end a little after their replies.
int64_t settled_threads(pid_t pid) {
    int64_t last = proc_status(pid, "Threads");
    int steady = 0;
    for (int i = 0; i < 100 && steady < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t now = proc_status(pid, "Threads");
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// 50 uploads that each declare the largest body and send one byte.
std::vector<std::unique_ptr<RawConnection>> stalled_uploads(int port, int count) {
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < count; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(port));
        uploads.back()->send("POST /api/import HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             qm::testing::bearer_line(port) +
                             "Content-Type: application/json\r\nContent-Length: 16777216\r\n\r\n{");
    }
    return uploads;
}

// `quillmark --serve` as a child in a folder of the test's own; `port` is 0
// unless it got ready and answered twenty status reads.
struct ChildBackend {
    qm::testing::TempDir root;
    std::string data = (root.path() / "data").string();
    std::string log = (root.path() / "desktop.log").string();
    child::BackendProcess process{data, log};
    int port = warmed_up();

    int warmed_up() {
        const auto state = child::wait_ready(data);
        if (!state) return 0;
        for (int i = 0; i < 20; ++i)
            if (qm::testing::http_request(state->port, "GET", "/api/status").status != 200) return 0;
        return state->port;
    }
};

// A server on port 0 served on its own thread until stop() or the end of
// the scope.
class Serving {
public:
    Serving(std::chrono::milliseconds timeout, LocalHttpServer::Handler handler, Limits limits)
        : server(0, timeout, std::move(handler), limits), loop_([this] { server.serve(); }) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { stop(); }
    int port() const { return server.port(); }
    void stop() {
        if (!loop_.joinable()) return;
        server.shutdown();
        loop_.join();
        server.server_close();
    }

    LocalHttpServer server;

private:
    std::thread loop_;
};

}  // namespace

TEST(HostileClients, DeclaredBodiesThatNeverArriveCostNoMemoryAndStatusStillAnswers) {
    if (!std::filesystem::exists(child::executable())) GTEST_SKIP() << "quillmark is not built beside the tests";
    ChildBackend child_backend;
    ASSERT_NE(child_backend.port, 0) << child::read_file(child_backend.log);
    const int port = child_backend.port;
    const auto& backend = child_backend.process;
    const int64_t idle_rss = proc_status(backend.pid(), "VmRSS");
    const int64_t idle_threads = settled_threads(backend.pid());
    ASSERT_GT(idle_rss, 0);

    constexpr int UPLOADS = 50;
    {
        const auto uploads = stalled_uploads(port, UPLOADS);
        // Every upload has its own request thread once it is waiting for its body.
        ASSERT_TRUE(qm::testing::eventually(
            [&] { return proc_status(backend.pid(), "Threads") >= idle_threads + UPLOADS; }, std::chrono::seconds(10)))
            << proc_status(backend.pid(), "Threads") << " threads, " << idle_threads << " idle";
        // Stacks and buffers of 50 waiting requests, not 50 declared bodies (800 MiB).
        EXPECT_LT(proc_status(backend.pid(), "VmRSS") - idle_rss, 48 * MiB);

        RawConnection status(port);
        status.send("GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                    qm::testing::bearer_line(port) + "\r\n");
        const auto reply = RawConnection::parse(status.read_all(1000));
        EXPECT_EQ(reply.status, 200);
    }
    EXPECT_TRUE(qm::testing::eventually(
        [&] { return proc_status(backend.pid(), "Threads") <= idle_threads + 2; }, std::chrono::seconds(10)))
        << proc_status(backend.pid(), "Threads") << " threads, " << idle_threads << " idle";
    EXPECT_LT(proc_status(backend.pid(), "VmRSS") - idle_rss, 48 * MiB);
}

TEST(HostileClients, ARequestTricklingInIsCutAtItsDeadline) {
    qm::testing::RunningBackend backend;
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    const std::string request = "GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) +
                                "\r\n" + qm::testing::bearer_line(backend.port()) + "\r\n";
    ASSERT_GT(request.size(), 30u);  // far more seconds than the deadline allows

    RawConnection slow(backend.port());
    std::size_t sent = 0;
    bool closed = false;
    while (sent < request.size() && !(closed = slow.peer_closed(1000))) slow.send(request.substr(sent++, 1));
    EXPECT_TRUE(closed) << "the whole request went through one byte a second";
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(slow.read_all(), "");  // cut without a reply

    // The same request sent at once is answered.
    RawConnection prompt(backend.port());
    prompt.send(request);
    EXPECT_EQ(prompt.reply().status, 200);
}

// One deadline for the whole request, not a time-out per read: bytes every
// 50 ms (well inside the 10-minute read time-out) still end at 300 ms.
TEST(LocalHttpServer, TheRequestDeadlineRunsFromTheFirstByte) {
    std::atomic<int> received{0};
    std::atomic<int> failure{0};
    LocalHttpServer server(
        0, std::chrono::minutes(10),
        [&](Connection& connection) {
            char byte;
            try {
                while (connection.read(&byte, 1) == 1) received += 1;
            } catch (const std::system_error& error) {
                failure = error.code().value();
            }
        },
        Limits{.max_connections = 64, .request_deadline = std::chrono::milliseconds(300)});
    std::thread loop([&] { server.serve(); });

    RawConnection client(server.port());
    int sent = 0;
    while (sent < 200 && !client.peer_closed(50)) {
        client.send("x");
        ++sent;
    }
    EXPECT_LT(sent, 200);
    EXPECT_TRUE(qm::testing::eventually([&] { return failure.load() != 0; }));
    EXPECT_EQ(failure.load(), ETIMEDOUT);
    EXPECT_GT(received.load(), 0);
    server.shutdown();
    loop.join();
    server.server_close();
}

// Past the bound, while every served connection has a request in progress,
// a connection waits in the listen backlog and is served as soon as a served
// one ends.
TEST(LocalHttpServer, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
    std::atomic<int> entered{0};
    qm::core::Event release_first;
    LocalHttpServer server(
        0, std::chrono::seconds(30),
        [&](Connection& connection) {
            char byte = 0;
            connection.read(&byte, 1);
            connection.begin_request();
            entered += 1;
            if (byte == '1') release_first.wait_for(std::chrono::seconds(30));
            connection.write_all(std::string(1, byte));
        },
        Limits{.max_connections = 2, .request_deadline = std::chrono::seconds(30)});
    std::thread loop([&] { server.serve(); });

    RawConnection first(server.port());
    first.send("1");
    RawConnection second(server.port());
    second.send("1");
    ASSERT_TRUE(qm::testing::eventually([&] { return entered.load() == 2; }));
    RawConnection third(server.port());  // the kernel completes the handshake; nobody serves it yet
    third.send("3");
    EXPECT_FALSE(third.peer_closed(300));
    EXPECT_EQ(entered.load(), 2);
    EXPECT_EQ(server.open_connections(), 2u);

    release_first.set();
    EXPECT_EQ(third.read_all(), "3");
    EXPECT_EQ(first.read_all(), "1");
    EXPECT_EQ(second.read_all(), "1");
    EXPECT_EQ(entered.load(), 3);
    server.shutdown();
    loop.join();
    server.server_close();
}

// Connections that send nothing wait without a thread, and at their bound
// the one waiting longest is closed; a request still gets a thread at once.
TEST(LocalHttpServer, IdleConnectionsWaitWithoutAThreadAndTheOldestGivesWay) {
    std::atomic<int> handled{0};
    Serving serving(
        std::chrono::seconds(30),
        [&](Connection& connection) {
            char byte = 0;
            handled += 1;
            if (connection.read(&byte, 1) != 1 || !connection.begin_request()) return;
            connection.write_all(std::string(1, byte));
        },
        Limits{.max_connections = 2, .max_waiting = 2, .request_deadline = std::chrono::seconds(30)});

    // The listener takes them in the order they connected.
    RawConnection oldest(serving.port());
    RawConnection newer(serving.port());
    RawConnection newest(serving.port());
    EXPECT_TRUE(oldest.peer_closed(30000));
    EXPECT_EQ(oldest.read_all(), "");
    EXPECT_FALSE(newer.peer_closed(200));
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(serving.server.open_connections(), 0u);

    // An idle connection that finally sends is served like any other, and a
    // new request finds room without closing the one still waiting.
    newest.send("n");
    EXPECT_EQ(newest.read_all(), "n");
    RawConnection request(serving.port());
    request.send("r");
    EXPECT_EQ(request.read_all(), "r");
    EXPECT_FALSE(newer.peer_closed(200));
    serving.stop();
    EXPECT_EQ(newer.read_all(), "");  // closed with the server
}

// At the bound of served connections, the one whose request head stopped
// arriving longest ago gives way to a new request; one whose head is complete
// never does (ConnectionsBeyondTheBoundWaitForAFreeSlot).
TEST(LocalHttpServer, AStalledRequestHeadGivesWayToANewRequest) {
    Serving serving(
        std::chrono::seconds(30),
        [&](Connection& connection) {
            char byte = 0;
            if (connection.read(&byte, 1) != 1) return;
            if (byte == 't') {
                connection.read(&byte, 1);  // the rest of the head never comes
                return;
            }
            if (!connection.begin_request()) return;
            connection.write_all(std::string(1, byte));
        },
        Limits{.max_connections = 1, .request_deadline = std::chrono::seconds(30)});

    RawConnection stalled(serving.port());
    stalled.send("t");
    ASSERT_TRUE(qm::testing::eventually([&] { return serving.server.open_connections() == 1; }));
    RawConnection request(serving.port());
    request.send("r");
    EXPECT_EQ(request.read_all(), "r");
    EXPECT_TRUE(stalled.peer_closed(30000));
    EXPECT_EQ(stalled.read_all(), "");
}

// A client that takes its reply a little at a time (progress every 50 ms, far
// inside the 10-minute time-out) still loses the connection once the reply's
// deadline has passed.
TEST(LocalHttpServer, AReplyToAClientThatReadsTooSlowlyIsCutAtItsDeadline) {
    std::atomic<int> failure{0};
    Serving serving(
        std::chrono::minutes(10),
        [&](Connection& connection) {
            char byte = 0;
            connection.read(&byte, 1);
            connection.begin_request();
            try {
                connection.write_all(std::string(std::size_t{64} << 20, 'r'));
            } catch (const std::system_error& error) {
                failure = error.code().value();
            }
        },
        Limits{.max_connections = 4, .request_deadline = std::chrono::milliseconds(500)});

    RawConnection slow(serving.port());
    slow.send("x");
    std::atomic<bool> stop_reading{false};
    std::size_t received = 0;
    std::thread reader([&] {
        char buffer[65536];
        while (!stop_reading.load()) {
            const ssize_t n = slow.read_some(buffer, sizeof buffer, 50);
            if (n == 0) break;
            if (n > 0) received += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(qm::testing::eventually([&] { return failure.load() != 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(failure.load(), ETIMEDOUT);
    // The request thread is gone while the client still holds its socket.
    EXPECT_TRUE(qm::testing::eventually([&] { return serving.server.open_connections() == 0; }));
    stop_reading = true;
    reader.join();
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, std::size_t{64} << 20);
}

// One body of 16 MiB holding nothing but empty arrays: a tree of millions of
// values, several hundred MB, if it were built. It is refused with the
// route's budget, and the process gives the memory it used back.
TEST(HostileClients, ABodyOfEmptyArraysIsRefusedAndItsMemoryGivenBack) {
    if (!std::filesystem::exists(child::executable())) GTEST_SKIP() << "quillmark is not built beside the tests";
    ChildBackend backend;
    ASSERT_NE(backend.port, 0) << child::read_file(backend.log);
    const int port = backend.port;
    const int64_t idle_rss = proc_status(backend.process.pid(), "VmRSS");
    ASSERT_GT(idle_rss, 0);

    constexpr std::size_t BODY = 16777216;
    std::string body = "{\"hands\": [";
    while (body.size() + 6 < BODY) body += "[],";
    body += "[]]}";
    body.resize(BODY, ' ');
    for (const char* route : {"/api/import", "/api/definitions"}) {
        const auto reply = qm::testing::http_request(port, "POST", route, {{"Content-Type", "application/json"}}, body);
        EXPECT_EQ(reply.status, 413) << route;
        EXPECT_EQ(reply.error(), "Request exceeds 16 MiB") << route;
    }
    const auto status = qm::testing::http_request(port, "GET", "/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["hand_count"], 0);
    // The body itself (16 MiB) and the values read before the budget ran out
    // were given back, not kept at their peak.
    EXPECT_LT(proc_status(backend.process.pid(), "VmRSS") - idle_rss, 6 * MiB);
}
