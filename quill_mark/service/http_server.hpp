#pragma once
// The loopback HTTP listener: one owned, joinable thread per connection, and
// a registry of open connections so that shutdown can cut them and join
// their threads before any database is closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

namespace qm::http_server {

// What one client may hold: local processes are not trusted to be
// well-behaved, so the connections held, the number served at once and the
// time a request may take to arrive are bounded.
struct Limits {
    // Connections served at once, each on its own thread. A connection gets
    // one only once its first bytes have arrived; at the bound, the served
    // connection whose incomplete request head stopped arriving longest ago
    // (a second at least) gives way, and otherwise the new one waits.
    std::size_t max_connections = 64;
    // Accepted connections whose first byte has not arrived; they cost no
    // thread. At the bound the one waiting longest is closed.
    std::size_t max_waiting = 256;
    // One deadline for a whole request (head and body), counted from its
    // first byte, so a client trickling bytes cannot keep its thread; the
    // reply gets as long again from its first byte, so a client that reads
    // too slowly cannot keep it either.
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
    // Raises std::system_error (EPIPE or ECONNRESET when the peer is gone,
    // ETIMEDOUT when the peer takes no bytes within the time-out or the
    // reply's deadline, counted from its first byte, has passed).
    void write_all(std::string_view data);
    // Shuts the socket down for reading and writing; errors are ignored.
    void cut() noexcept;

    // Marks the request as in progress (its head has arrived): from now on
    // the server never closes this connection to make room. False when the
    // server already closed it.
    bool begin_request();
    // Closes the connection to make room when bytes of a request head have
    // arrived, none since `stalled_since`, and the head is not complete;
    // false otherwise.
    bool evict(std::chrono::steady_clock::time_point stalled_since);
    bool evicted() const;
    // When bytes last arrived (the clock's epoch before the first).
    std::chrono::steady_clock::time_point last_activity() const;

private:
    enum class Use : uint64_t { Idle, Busy, Evicted };
    int fd_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds request_deadline_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<std::chrono::steady_clock::time_point> write_deadline_;
    // The use and the steady-clock ticks of the last byte (0 before the
    // first) in one word, so that closing for room cannot overtake a read
    // or the start of the request: ticks << 2 | use.
    std::atomic<uint64_t> use_{0};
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
    // Drops a connection whose request thread ended.
    void forget(const std::shared_ptr<Connection>& connection);
    void reap_finished();
    // True when fewer than the bound are served, or the served connection
    // idle longest was closed to make room.
    bool make_room();
    // Takes one connection from the listener into the waiting room, or
    // straight to a thread when its request has already begun to arrive.
    void accept_one();
    // Hands the waiting connections whose bytes arrived to threads; true
    // when one of them had to stay for want of a slot.
    bool hand_over(const std::vector<pollfd>& polled);
    void close_expired_waiting();
    // Waits (at most one poll interval) until fewer than the bound are served.
    void wait_for_slot();

    int listener_ = -1;
    int port_ = 0;
    std::chrono::milliseconds connection_timeout_;
    Handler handler_;
    Limits limits_;
    std::atomic<bool> stop_{false};
    mutable std::mutex connections_mutex_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::condition_variable connection_closed_;
    // Connections in connections_ not yet closed to make room, read without
    // the lock.
    std::atomic<std::size_t> served_{0};
    // Accepted connections without a byte yet, oldest first; only the
    // serving thread (and server_close after it) touches them.
    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point accepted;
        bool readable = false;
    };
    std::deque<Waiting> waiting_;
    std::mutex threads_mutex_;
    std::list<RequestThread> threads_;
};

}  // namespace qm::http_server
