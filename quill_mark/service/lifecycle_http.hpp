#pragma once
// A plain HTTP client for the launcher's lifecycle calls: straight to
// 127.0.0.1 on one port (never through a proxy), one request per connection,
// one time-out for the whole call, and a bounded answer body.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qm::lifecycle_http {

struct Reply {
    unsigned status = 0;
    std::string body;
    bool too_large = false;  // the body went past the bound given to request()
};

class Failure : public std::exception {
public:
    enum class Kind {
        Refused,   // nothing listens on the port
        Timeout,   // no complete answer in time
        Protocol,  // malformed HTTP, or the connection was reset or cut
        Other,     // any other operating-system error
    };
    Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
};

// Sends one request to 127.0.0.1:port; bodies longer than `max_body` are cut
// and marked too_large. Raises Failure.
Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
              std::size_t max_body, std::chrono::milliseconds timeout);

}  // namespace qm::lifecycle_http
