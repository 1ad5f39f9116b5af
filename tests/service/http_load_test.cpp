/*
 * Sends 200 simultaneous requests at one running backend and compares the process's thread count
 * from before the backend existed with the count after it is gone. Client threads only record
 * failure text in their own slot; the main thread joins them all before it reads the slots, so the
 * list needs no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "quill_mark/service/desktop_protocol.hpp"
#include "service/bootstrap_fixture.hpp"

using qm::testing::CHALLENGE;
using qm::testing::http_request;
using qm::testing::HttpReply;
using qm::testing::RunningBackend;
namespace protocol = qm::desktop_protocol;

namespace {

// Linux keeps one directory entry per thread of the process here, so the count includes the
// calling thread and the test's clients too.
std::size_t running_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

// A fixed burst of requests released at once, half lifecycle health checks
// and half application status reads: every one is answered in full, and once
// the backend has closed no thread of its own is left.
TEST(HttpLoad, ConcurrentHealthAndStatusRequestsAreAllAnsweredAndNoThreadOutlivesTheBackend) {
    constexpr int REQUESTS = 200;
    const std::size_t threads_before = running_threads();
    {
        RunningBackend backend;
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));

        std::vector<std::string> failures(REQUESTS);
        // The count equals the number of clients: each arrival takes one off and blocks until
        // zero, so no request leaves before the last thread runs. Starting fewer threads than this
        // would block them forever.
        std::latch release(REQUESTS);
        std::vector<std::thread> clients;
        for (int i = 0; i < REQUESTS; ++i) {
            clients.emplace_back([&, i] {
                release.arrive_and_wait();
                // An exception that left a thread function would end the whole process through
                // std::terminate, so it is turned into text here and reported after the joins.
                try {
                    if (i % 2 == 0) {
                        const HttpReply reply = backend.health();
                        if (reply.status != 200) throw std::runtime_error("health status " + std::to_string(reply.status));
                        const auto health = protocol::decode(reply.body);
                        protocol::validate_health(health, backend.port(), &backend.state, CHALLENGE);
                        if (!protocol::is_ready(health)) throw std::runtime_error("not ready");
                    } else {
                        const HttpReply reply = http_request(backend.port(), "GET", "/api/status");
                        if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status));
                        if (!reply.json().is_object()) throw std::runtime_error("status is not an object");
                    }
                } catch (const std::exception& error) {
                    failures[static_cast<std::size_t>(i)] = error.what();
                }
            });
        }
        for (auto& client : clients) client.join();
        for (int i = 0; i < REQUESTS; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "request " << i;
        backend.stop();
    }
    // A joined thread leaves the task list a moment after its join returns.
    EXPECT_TRUE(qm::testing::eventually([&] { return running_threads() == threads_before; }))
        << running_threads() << " threads, " << threads_before << " before";
}
