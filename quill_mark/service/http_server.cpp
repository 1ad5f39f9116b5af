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

namespace qm::http_server {

namespace {

[[noreturn]] void raise_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

constexpr int POLL_INTERVAL_MS = 100;

}  // namespace

Connection::Connection(int fd, std::chrono::milliseconds timeout, std::chrono::milliseconds request_deadline)
    : fd_(fd), timeout_(timeout), request_deadline_(request_deadline) {}

Connection::~Connection() { ::close(fd_); }

std::size_t Connection::read(char* data, std::size_t size) {
    using Clock = std::chrono::steady_clock;
    pollfd waiting{fd_, POLLIN, 0};
    while (true) {
        auto wait = timeout_;
        if (deadline_) {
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
        if (n > 0 && !deadline_ && request_deadline_ != std::chrono::milliseconds::max())
            deadline_ = Clock::now() + request_deadline_;
        return static_cast<std::size_t>(n);
    }
}

void Connection::write_all(std::string_view data) {
    while (!data.empty()) {
        pollfd waiting{fd_, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(timeout_.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) raise_errno("poll");
        if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "write");
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise_errno("send");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Connection::cut() noexcept { ::shutdown(fd_, SHUT_RDWR); }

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
    while (!stop_.load()) {
        if (tick) tick();
        // At the bound the listener is not polled: new connections wait in
        // its backlog until a served one ends.
        if (!wait_for_slot()) {
            reap_finished();
            continue;
        }
        pollfd waiting{listener_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, POLL_INTERVAL_MS);
        reap_finished();
        if (ready <= 0 || stop_.load()) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the peer went away before we took it
        process_request(fd);
    }
}

void LocalHttpServer::shutdown() {
    stop_.store(true);
    std::lock_guard lock(connections_mutex_);
    connection_closed_.notify_all();
}

bool LocalHttpServer::wait_for_slot() {
    // Below the bound the accept loop takes no lock.
    if (served_.load() < limits_.max_connections) return true;
    std::unique_lock lock(connections_mutex_);
    return connection_closed_.wait_for(lock, std::chrono::milliseconds(POLL_INTERVAL_MS), [&] {
        return stop_.load() || served_.load() < limits_.max_connections;
    }) && !stop_.load();
}

void LocalHttpServer::process_request(int fd) {
    auto connection = std::make_shared<Connection>(fd, connection_timeout_, limits_.request_deadline);
    {
        std::lock_guard lock(connections_mutex_);
        connections_.insert(connection);
        served_.store(connections_.size());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::lock_guard lock(threads_mutex_);
        threads_.push_back(RequestThread{std::thread([this, connection, done] {
                                             try {
                                                 handler_(*connection);
                                             } catch (const std::exception& error) {
                                                 std::cerr << "Quillmark request failed: " << error.what() << std::endl;
                                             }
                                             {
                                                 std::lock_guard forget(connections_mutex_);
                                                 connections_.erase(connection);
                                                 served_.store(connections_.size());
                                                 connection_closed_.notify_all();
                                             }
                                             connection->cut();
                                             done->store(true);
                                         }),
                                         done});
    } catch (const std::exception& error) {
        std::lock_guard lock(connections_mutex_);
        connections_.erase(connection);
        served_.store(connections_.size());
        std::cerr << "Quillmark could not start a request thread: " << error.what() << std::endl;
    }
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
    for (auto& entry : finished) entry.thread.join();
}

void LocalHttpServer::server_close(const std::function<void()>& before_cut) {
    if (before_cut) before_cut();
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(connections_mutex_);
        open = connections_;
    }
    for (const auto& connection : open) connection->cut();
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
    return connections_.size();
}

}  // namespace qm::http_server
