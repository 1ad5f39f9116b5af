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
        uploads.back()->send("POST /api/import HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n{");
    }
    return uploads;
}

}  // namespace

TEST(HostileClients, DeclaredBodiesThatNeverArriveCostNoMemoryAndStatusStillAnswers) {
    if (!std::filesystem::exists(child::executable())) GTEST_SKIP() << "quillmark is not built beside the tests";
    qm::testing::TempDir root;
    const std::string data = (root.path() / "data").string();
    const std::string log = (root.path() / "desktop.log").string();
    child::BackendProcess backend(data, log);
    const auto state = child::wait_ready(data);
    ASSERT_TRUE(state) << child::read_file(log);
    const int port = state->port;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(qm::testing::http_request(port, "GET", "/api/status").status, 200);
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
        status.send("GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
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
    const std::string request =
        "GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n";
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

// Past the bound, a connection waits in the listen backlog and is served as
// soon as a served one ends.
TEST(LocalHttpServer, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
    std::atomic<int> entered{0};
    qm::core::Event release_first;
    LocalHttpServer server(
        0, std::chrono::seconds(30),
        [&](Connection& connection) {
            char byte = 0;
            connection.read(&byte, 1);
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
