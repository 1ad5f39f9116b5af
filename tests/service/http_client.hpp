#pragma once
// A raw loopback HTTP client for tests: sends exactly the bytes given (so a
// test can send a wrong Host or a lying Content-Length) and reads the reply
// until the server closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
    std::string error() const { return json().at("error").get<std::string>(); }
};

class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { ::close(fd_); }

    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may answer and close before reading everything
            sent += static_cast<std::size_t>(n);
        }
    }

    // Everything until the server closes; a generous bound keeps a broken
    // server from hanging the test.
    std::string read_all(int timeout_ms = 30000) {
        std::string data;
        char buffer[65536];
        while (true) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, timeout_ms) <= 0) throw std::runtime_error("no reply in time");
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return data;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    HttpReply reply() { return parse(read_all()); }

    // At most `size` bytes that arrive within `timeout_ms`; 0 when the
    // server ended the connection, -1 when nothing came in time.
    ssize_t read_some(char* buffer, std::size_t size, int timeout_ms) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, timeout_ms) <= 0) return -1;
        return ::recv(fd_, buffer, size, 0);
    }

    // Waits up to `timeout_ms` for the server to end the connection; true
    // when it did. Reply bytes that arrive first stay for read_all.
    bool peer_closed(int timeout_ms) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
    }

    static HttpReply parse(const std::string& raw) {
        HttpReply reply;
        const std::size_t head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos) return reply;  // status 0: no reply at all
        const std::string head = raw.substr(0, head_end);
        reply.body = raw.substr(head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = line.substr(colon + 2);
        }
        return reply;
    }

private:
    int fd_ = -1;
};

// The access token of the backend on each port, as the test backends
// register it when they start.
class KnownTokens {
public:
    static void remember(int port, const std::string& token) {
        std::lock_guard lock(mutex());
        tokens()[port] = token;
    }
    static std::string of(int port) {
        std::lock_guard lock(mutex());
        const auto found = tokens().find(port);
        return found == tokens().end() ? std::string() : found->second;
    }

private:
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static std::map<int, std::string>& tokens() {
        static std::map<int, std::string> shared;
        return shared;
    }
};

// The header line that carries the access token of the backend on `port`,
// for tests that write a request head themselves.
inline std::string bearer_line(int port) { return "Authorization: Bearer " + KnownTokens::of(port) + "\r\n"; }

// One request; "Host: 127.0.0.1:<port>" is added unless `headers` names a Host
// (an empty Host value leaves the header out), the backend's access token as
// a bearer token unless `headers` names an Authorization (an empty value
// leaves it out), and Content-Length follows the body unless `headers` names
// one.
inline HttpReply http_request(int port, const std::string& method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& body = "") {
    bool host = false;
    bool authorization = false;
    bool length = false;
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        host = host || name == "Host";
        authorization = authorization || name == "Authorization";
        length = length || name == "Content-Length";
        if ((name == "Host" || name == "Authorization") && value.empty()) continue;
        text += name + ": " + value + "\r\n";
    }
    if (!host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!authorization && !KnownTokens::of(port).empty()) text += bearer_line(port);
    if (!length && (method == "POST" || !body.empty())) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    RawConnection connection(port);
    connection.send(text);
    return connection.reply();
}

// `text` as one query value: letters, digits and "-_." as they are, every
// other byte percent-encoded.
inline std::string query_text(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Request controls as one query string ("?a=1&b=x"), every value as text:
// strings as they are, anything else as its JSON text.
inline std::string query_of(const nlohmann::json& params) {
    std::string out;
    for (const auto& [key, value] : params.items()) {
        out += (out.empty() ? "?" : "&") + key + "=" + query_text(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return out;
}

}  // namespace qm::testing
