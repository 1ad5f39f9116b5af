/*
 * Serves HTTP connections on the loopback address with one thread for each connection that has
 * begun to send. The thread in serve() accepts connections and keeps silent ones in waiting_, then
 * passes them to process_request once bytes arrive and make_room finds a slot. Each Connection
 * packs its state and the time of its last byte into one atomic word, so that eviction, arriving
 * bytes and the start of a request cannot overlook each other. waiting_ has no lock: server_close
 * must not run until serve() has returned, which shutdown() brings about.
 */
#include "quill_mark/service/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

namespace qm::http_server {

namespace {

// Reads errno itself, so call it straight after the failed call, before anything else can change
// errno.
[[noreturn]] void raise_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

constexpr int POLL_INTERVAL_MS = 100;
constexpr auto STALLED_HEAD = std::chrono::seconds(1);
// Masks the two low bits of use_, which hold the state; the clock ticks sit above them. Ticks of 5
// with state bits 1 are stored as 5 * 4 + 1 = 21.
constexpr uint64_t USE_BITS = 3;

}  // namespace

using Clock = std::chrono::steady_clock;

Connection::Connection(int fd, std::chrono::milliseconds timeout, std::chrono::milliseconds request_deadline)
    : fd_(fd), timeout_(timeout), request_deadline_(request_deadline) {}

// The descriptor is closed with the last shared_ptr, so a cut() from another holder cannot hit a
// number the system has already given to something else.
Connection::~Connection() { ::close(fd_); }

// Returns 0 when the peer has closed its side and throws on a timeout or error. The first byte
// starts the request deadline; from then on a wait lasts for the shorter of timeout_ and the time
// left.
std::size_t Connection::read(char* data, std::size_t size) {
    pollfd waiting{fd_, POLLIN, 0};
    while (true) {
        auto wait = timeout_;
        if (deadline_) {
            // Rounded up, because 0.4 ms left would otherwise become 0 and count as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) throw std::system_error(ETIMEDOUT, std::generic_category(), "read");
            wait = std::min(wait, left);
        }
        const int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) raise_errno("poll");
        if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "read");
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise_errno("recv");
        if (n > 0) {
            const auto now = Clock::now();
            const auto ticks = static_cast<uint64_t>(now.time_since_epoch().count());
            uint64_t seen = use_.load();
            // The loop replaces the ticks and keeps whatever state the word has at that moment. A
            // plain store could wipe out an eviction made by the accept loop since the load.
            while (!use_.compare_exchange_weak(seen, ticks << 2 | (seen & USE_BITS))) {
            }
            if (!deadline_ && request_deadline_ != std::chrono::milliseconds::max()) deadline_ = now + request_deadline_;
        }
        return static_cast<std::size_t>(n);
    }
}

void Connection::write_all(std::string_view data) {
    // Set by the first write and kept for later ones, so a client that takes a few bytes at a time
    // cannot stretch the reply without end. The maximum means no deadline, and adding it to the
    // clock would overflow.
    if (!write_deadline_ && request_deadline_ != std::chrono::milliseconds::max())
        write_deadline_ = Clock::now() + request_deadline_;
    while (!data.empty()) {
        auto wait = timeout_;
        if (write_deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*write_deadline_ - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) throw std::system_error(ETIMEDOUT, std::generic_category(), "write");
            wait = std::min(wait, left);
        }
        pollfd waiting{fd_, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) raise_errno("poll");
        if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "write");
        // Without waiting: a blocking send of a large reply would take as
        // long as the client lets it, past every deadline.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer leads back to poll and its time limits. With MSG_NOSIGNAL a closed
        // peer shows up as an error here and not as SIGPIPE, which would end the process.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) raise_errno("send");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Shuts the socket down without closing it, which wakes a thread waiting on it while the
// descriptor stays reserved.
void Connection::cut() noexcept { ::shutdown(fd_, SHUT_RDWR); }

// Returns false if the connection was evicted first, and the request must then not be carried out.
// Once the state is Busy, evict() refuses.
bool Connection::begin_request() {
    uint64_t seen = use_.load();
    while (true) {
        const auto use = static_cast<Use>(seen & USE_BITS);
        if (use != Use::Idle) return use == Use::Busy;
        if (use_.compare_exchange_weak(seen, (seen & ~USE_BITS) | static_cast<uint64_t>(Use::Busy))) return true;
    }
}

bool Connection::evict(Clock::time_point stalled_since) {
    uint64_t seen = use_.load();
    const uint64_t ticks = seen >> 2;
    // Before its first byte the connection is only waiting for its thread.
    if (static_cast<Use>(seen & USE_BITS) != Use::Idle || ticks == 0 ||
        ticks > static_cast<uint64_t>(stalled_since.time_since_epoch().count()))
        return false;
    // Fails when a byte arrived or the request began since `seen`.
    if (!use_.compare_exchange_strong(seen, (seen & ~USE_BITS) | static_cast<uint64_t>(Use::Evicted))) return false;
    // The state is marked before the cut, so a thread whose read fails because of it already finds
    // evicted() true.
    cut();
    return true;
}

bool Connection::evicted() const { return static_cast<Use>(use_.load() & USE_BITS) == Use::Evicted; }

Clock::time_point Connection::last_activity() const {
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(use_.load() >> 2)));
}

// With port 0 the system picks a free port, which getsockname then puts into port_. A failed
// constructor runs no destructor, hence the close in the catch block.
LocalHttpServer::LocalHttpServer(int port, std::chrono::milliseconds connection_timeout, Handler handler,
                                 Limits limits)
    : connection_timeout_(connection_timeout), handler_(std::move(handler)), limits_(limits) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) raise_errno("socket");
    try {
        const int reuse = 1;
        if (::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) raise_errno("setsockopt");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) raise_errno("bind");
        if (::listen(listener_, SOMAXCONN) != 0) raise_errno("listen");
        socklen_t length = sizeof address;
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) raise_errno("getsockname");
        port_ = ntohs(address.sin_port);
    } catch (...) {
        ::close(listener_);
        throw;
    }
}

LocalHttpServer::~LocalHttpServer() { server_close(); }

void LocalHttpServer::serve(const std::function<void()>& tick) {
    std::vector<pollfd> polled;
    while (!stop_.load()) {
        if (tick) tick();
        // Idle connections wait here without a thread, so however many a
        // client opens, one that sends a request (the owner's stop request
        // among them) gets a thread as soon as one is free.
        polled.assign(1, pollfd{listener_, POLLIN, 0});
        // Entry i of waiting_ lands at index i + 1, after the listener. hand_over relies on this,
        // so it must run before accept_one changes waiting_.
        for (const auto& entry : waiting_) polled.push_back(pollfd{entry.fd, POLLIN, 0});
        const int ready = ::poll(polled.data(), polled.size(), POLL_INTERVAL_MS);
        reap_finished();
        if (stop_.load()) break;
        bool blocked = false;
        if (ready > 0) {
            blocked = hand_over(polled);
            if (polled.front().revents & POLLIN) accept_one();
        }
        close_expired_waiting();
        // A readable connection left without a slot makes poll return at once; without this pause
        // the loop would spin.
        if (blocked) wait_for_slot();
    }
}

// Keeps the order of arrival. If A is silent and B and C are readable with no slot free, B sets
// blocked and C is kept without trying, so it cannot overtake B. A hang-up counts as readable too.
bool LocalHttpServer::hand_over(const std::vector<pollfd>& polled) {
    bool blocked = false;
    std::deque<Waiting> kept;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        Waiting entry = waiting_[i];
        entry.readable = entry.readable || polled[i + 1].revents != 0;
        if (entry.readable && !blocked && make_room()) {
            process_request(entry.fd);
            continue;
        }
        blocked = blocked || entry.readable;
        kept.push_back(entry);
    }
    waiting_.swap(kept);
    return blocked;
}

void LocalHttpServer::accept_one() {
    // At the bound the one waiting longest without a byte gives way; a
    // connection whose request has begun to arrive is never closed for room
    // (while every waiting one has, new ones stay in the backlog).
    const auto idle = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& entry) { return !entry.readable; });
    if (waiting_.size() >= limits_.max_waiting && idle == waiting_.end()) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the peer went away before we took it
    pollfd arrived{fd, POLLIN, 0};
    const bool readable = ::poll(&arrived, 1, 0) > 0;
    if (readable && make_room()) {
        process_request(fd);
        return;
    }
    // idle is still valid here: waiting_ has not changed since the search, and a full list without
    // a silent entry has already returned above.
    if (waiting_.size() >= limits_.max_waiting) {
        ::close(idle->fd);
        waiting_.erase(idle);
    }
    waiting_.push_back(Waiting{fd, Clock::now(), readable});
}

void LocalHttpServer::close_expired_waiting() {
    const auto oldest_kept = Clock::now() - connection_timeout_;
    // Entries stand in order of acceptance, so the loop can stop at the first that is recent
    // enough or has bytes waiting.
    while (!waiting_.empty() && !waiting_.front().readable && waiting_.front().accepted < oldest_kept) {
        ::close(waiting_.front().fd);
        waiting_.pop_front();
    }
}

void LocalHttpServer::shutdown() {
    // Set before the lock is taken: a waiter that has just seen false is asleep by the time the
    // lock is free, so the notify reaches it.
    stop_.store(true);
    std::lock_guard lock(connections_mutex_);
    connection_closed_.notify_all();
}

bool LocalHttpServer::make_room() {
    // Below the bound the accept loop takes no lock.
    if (served_.load() < limits_.max_connections) return true;
    std::lock_guard lock(connections_mutex_);
    // Only a head that stopped arriving a while ago: a thread that has just
    // read a whole head is about to mark its request in progress.
    const auto stalled_since = Clock::now() - STALLED_HEAD;
    // Sorted by a snapshot: the times change under the sort as bytes arrive.
    std::vector<std::pair<Clock::time_point, std::shared_ptr<Connection>>> idle;
    for (const auto& connection : connections_)
        if (!connection->evicted()) idle.emplace_back(connection->last_activity(), connection);
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // One that received bytes or began its request meanwhile is skipped.
    for (const auto& [seen, connection] : idle) {
        if (connection->evict(stalled_since)) {
            // The slot is free at once, though the evicted thread may still be finishing. With a
            // bound of 8, connections_ can therefore hold 9 for a while.
            served_.fetch_sub(1);
            return true;
        }
    }
    return false;
}

void LocalHttpServer::wait_for_slot() {
    std::unique_lock lock(connections_mutex_);
    // The wait is timed because a stalled head becomes evictable merely by growing older, which
    // notifies nobody, and because serve() must get back to its tick.
    connection_closed_.wait_for(lock, std::chrono::milliseconds(POLL_INTERVAL_MS), [&] {
        return stop_.load() || served_.load() < limits_.max_connections;
    });
}

void LocalHttpServer::process_request(int fd) {
    auto connection = std::make_shared<Connection>(fd, connection_timeout_, limits_.request_deadline);
    {
        std::lock_guard lock(connections_mutex_);
        connections_.insert(connection);
        served_.fetch_add(1);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::lock_guard lock(threads_mutex_);
        threads_.push_back(RequestThread{std::thread([this, connection, done] {
                                             // An exception that left the thread function would
                                             // end the whole process.
                                             try {
                                                 handler_(*connection);
                                             } catch (const std::exception& error) {
                                                 std::cerr << "Quillmark request failed: " << error.what() << std::endl;
                                             }
                                             // The slot is given back first and done is set last,
                                             // so reap_finished joins threads that have nothing
                                             // left to do.
                                             forget(connection);
                                             connection->cut();
                                             done->store(true);
                                         }),
                                         done});
    } catch (const std::exception& error) {
        // Takes back the count made above; the descriptor closes when the last reference goes.
        forget(connection);
        std::cerr << "Quillmark could not start a request thread: " << error.what() << std::endl;
    }
}

void LocalHttpServer::forget(const std::shared_ptr<Connection>& connection) {
    // make_room evicts under this same mutex, so the state cannot change between the test and the
    // subtraction, and each connection leaves the count once.
    std::lock_guard lock(connections_mutex_);
    // An evicted connection left the count when it was evicted.
    if (connections_.erase(connection) != 0 && !connection->evicted()) served_.fetch_sub(1);
    connection_closed_.notify_all();
}

void LocalHttpServer::reap_finished() {
    std::list<RequestThread> finished;
    {
        std::lock_guard lock(threads_mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                finished.splice(finished.end(), threads_, it++);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock, on a list no other thread can see.
    for (auto& entry : finished) entry.thread.join();
}

// Runs before_cut while connections are still open, then cuts them so that blocked reads and
// writes fail and the joins can finish. A handler busy with other work holds this up until it
// returns. A second call, as from the destructor, finds nothing left to close.
void LocalHttpServer::server_close(const std::function<void()>& before_cut) {
    if (before_cut) before_cut();
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(connections_mutex_);
        open = connections_;
    }
    for (const auto& connection : open) connection->cut();
    for (const auto& entry : waiting_) ::close(entry.fd);
    waiting_.clear();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
    std::list<RequestThread> running;
    {
        std::lock_guard lock(threads_mutex_);
        running.swap(threads_);
    }
    for (auto& entry : running) entry.thread.join();
}

std::size_t LocalHttpServer::open_connections() const {
    std::lock_guard lock(connections_mutex_);
    // Includes evicted connections whose threads have not ended yet.
    return connections_.size();
}

}  // namespace qm::http_server
