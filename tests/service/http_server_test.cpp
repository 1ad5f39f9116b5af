#include <gtest/gtest.h>

#include <future>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/service/http_server.hpp"
#include "service/http_client.hpp"

using qm::http_server::Connection;
using qm::http_server::LocalHttpServer;
using qm::testing::RawConnection;

TEST(LocalHttpServer, ClosingCutsOpenConnectionsAndJoinsTheirThreads) {
    qm::core::Event reading;
    std::atomic<int> finished{0};
    std::string outcome;
    // A handler that, after the first byte, waits for bytes that never
    // come, with a time-out far longer than the test allows.
    LocalHttpServer server(0, std::chrono::minutes(10), [&](Connection& connection) {
        char byte;
        connection.read(&byte, 1);
        reading.set();
        try {
            outcome = connection.read(&byte, 1) == 0 ? "end of stream" : "byte";
        } catch (const std::system_error& error) {
            outcome = error.what();
        }
        finished += 1;
    });
    EXPECT_NE(server.port(), 0);
    std::thread loop([&] { server.serve(); });

    // A connection gets its thread once its first byte has arrived.
    RawConnection client(server.port());
    client.send("1");
    ASSERT_TRUE(reading.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(server.open_connections(), 1u);

    server.shutdown();
    loop.join();
    bool before_cut_ran = false;
    auto closing = std::async(std::launch::async, [&] { server.server_close([&] { before_cut_ran = true; }); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    closing.get();
    EXPECT_TRUE(before_cut_ran);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(outcome, "end of stream");
    EXPECT_EQ(server.open_connections(), 0u);
    EXPECT_EQ(client.read_all(), "");  // the client sees the connection closed
    EXPECT_NO_THROW(server.server_close());
}

TEST(LocalHttpServer, EachConnectionRunsOnItsOwnThread) {
    // Two connections are served at once: the first handler waits until the
    // second one has started.
    qm::core::Event second_started;
    std::atomic<int> served{0};
    LocalHttpServer server(0, std::chrono::seconds(30), [&](Connection& connection) {
        char byte = 0;
        connection.read(&byte, 1);
        if (byte == '1') {
            EXPECT_TRUE(second_started.wait_for(std::chrono::seconds(30)));
        } else {
            second_started.set();
        }
        connection.write_all(std::string(1, byte));
        served += 1;
    });
    std::thread loop([&] { server.serve(); });
    RawConnection first(server.port());
    first.send("1");
    RawConnection second(server.port());
    second.send("2");
    EXPECT_EQ(second.read_all(), "2");
    EXPECT_EQ(first.read_all(), "1");
    server.shutdown();
    loop.join();
    server.server_close();
    EXPECT_EQ(served.load(), 2);
}
