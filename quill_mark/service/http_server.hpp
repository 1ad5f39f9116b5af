#pragma once
// The loopback HTTP listener: one owned, joinable thread per connection, and
// a registry of open connections so that shutdown can cut them and join
// their threads before any database is closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace qm::http_server {

// What one client may hold: local processes are not trusted to be
// well-behaved, so both the number of connections served at once and the
// time a request may take to arrive are bounded.
struct Limits {
    // Connections served at once; further ones wait in the listen backlog.
    std::size_t max_connections = 64;
    // One deadline for a whole request (head and body), counted from its
    // first byte, so a client trickling bytes cannot keep its thread.
    std::chrono::milliseconds request_deadline = std::chrono::seconds(15);
};

// One accepted socket. Its descriptor is closed only when the last owner
// lets go, so cutting it from another thread never touches a reused number.
class Connection {
public:
    Connection(int fd, std::chrono::milliseconds timeout,
               std::chrono::milliseconds request_deadline = std::chrono::milliseconds::max());
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Reads at most `size` bytes; 0 at the end of the stream. Raises
    // std::system_error on failure, ETIMEDOUT when nothing arrives within
    // the connection's time-out or the request deadline has passed (it runs
    // from the first byte received).
    std::size_t read(char* data, std::size_t size);
    // Raises std::system_error (EPIPE or ECONNRESET when the peer is gone).
    void write_all(std::string_view data);
    // Shuts the socket down for reading and writing; errors are ignored.
    void cut() noexcept;

private:
    int fd_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds request_deadline_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class LocalHttpServer {
public:
    using Handler = std::function<void(Connection&)>;

    // Binds 127.0.0.1:`port` (0 chooses a free port) and listens. A port in
    // use raises std::system_error.
    LocalHttpServer(int port, std::chrono::milliseconds connection_timeout, Handler handler, Limits limits = {});
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;
    // Closes as server_close() does.
    ~LocalHttpServer();

    // The port actually bound.
    int port() const { return port_; }

    // Accepts connections until shutdown(), looking for it every 0.1 s;
    // `tick`, when given, runs on every look.
    void serve(const std::function<void()>& tick = {});
    // Makes serve() return; callable from any thread and repeatedly.
    void shutdown();

    // Runs `before_cut` (when given), cuts every open connection, closes the
    // listener and joins every request thread. Safe to repeat.
    void server_close(const std::function<void()>& before_cut = {});

    std::size_t open_connections() const;

private:
    struct RequestThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void process_request(int fd);
    void reap_finished();
    // Waits (at most one poll interval) until fewer than the bound are served.
    bool wait_for_slot();

    int listener_ = -1;
    int port_ = 0;
    std::chrono::milliseconds connection_timeout_;
    Handler handler_;
    Limits limits_;
    std::atomic<bool> stop_{false};
    mutable std::mutex connections_mutex_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::condition_variable connection_closed_;
    std::atomic<std::size_t> served_{0};  // connections_.size(), read without the lock
    std::mutex threads_mutex_;
    std::list<RequestThread> threads_;
};

}  // namespace qm::http_server
