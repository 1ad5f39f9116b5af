#include "quill_mark/service/backend_acquisition.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "quill_mark/core/errors.hpp"

namespace qm::backend_acquisition {
namespace {

// One loopback listener that answers every connection with a fixed reply
// (or holds it open without answering when the reply is empty).
class FixedServer {
public:
    explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FixedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int held : held_) ::close(held);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (true) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            if (reply_.empty()) {
                held_.push_back(client);
                continue;
            }
            ssize_t ignored = ::write(client, reply_.data(), reply_.size());
            (void)ignored;
            ::close(client);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

// A port on which nothing listens.
int closed_port() {
    FixedServer probe("x");
    return probe.port();
}

TEST(RequestHealth, ClassifiesWhatAnswersOnThePort) {
    EXPECT_EQ(request_health(closed_port()), std::nullopt);

    struct Case {
        std::string reply;
        std::string message;  // {port} replaced
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "Port {port} is occupied by a service that is not this Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, ' '),
         "Port {port} is occupied by a service that is not this Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         "Port {port} could not be authenticated as the recorded Quillmark instance."},
        {"HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\n{\"a\":1,\"a\":2}",
         "Port {port} could not be authenticated as the recorded Quillmark instance."},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "Port {port} is occupied but did not answer the Quillmark health check."},
        {"", "Port {port} is occupied but did not answer the Quillmark health check."},
    };
    for (const auto& c : cases) {
        FixedServer server(c.reply);
        std::string expected = c.message;
        expected.replace(expected.find("{port}"), 6, std::to_string(server.port()));
        try {
            request_health(server.port(), nullptr, std::chrono::milliseconds(300));
            ADD_FAILURE() << expected;
        } catch (const PortConflict& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

TEST(RequestHealth, SecondsAreWrittenInShortestForm) {
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(30000)), "30");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(500)), "0.5");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(2250)), "2.25");
}

}  // namespace
}  // namespace qm::backend_acquisition
