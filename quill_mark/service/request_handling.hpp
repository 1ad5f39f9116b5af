#pragma once
// The common road of every request of the loopback API: reading one HTTP/1.0
// request, the Host and Origin checks, the body budgets and JSON modes, the
// JSON reply with its headers, the mapping of failures to statuses, and the
// static front-end files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/service/http_server.hpp"

namespace qm::application {
class Application;
}
namespace qm::store {
class Store;
}

namespace qm::request_handling {

inline constexpr int64_t MAX_BYTES = 16777216;

// One received request; the body stays on the connection until read.
struct Request {
    std::string line;  // the request line as received
    std::string method;
    std::string target;
    std::string path;   // the target up to its query, not percent-decoded
    std::string query;  // the text after the first "?"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header (names compared without letter case);
    // empty when absent.
    std::string header(std::string_view name) const;
};

// A request head read from its bytes, or the status and message that refuse it.
struct ParsedHead {
    Request request;
    int status = 0;  // 0 when the head was read
    std::string error;
};

// Reads the request line and headers from `head`, the bytes before the blank
// line that ends it (without that line), as RFC 9112 writes them: an
// HTTP/1.0 or HTTP/1.1 request line, then "name: value" lines, at most 100
// of them, whose names are tokens (no white space before the colon) and
// whose values hold no control characters but tab; Host, Origin,
// Content-Type, Content-Length, Authorization and Cookie each at most once,
// and Content-Length only decimal digits (400 otherwise).
ParsedHead parse_request_head(std::string_view head);

// The body size a Content-Length value declares (0 when empty; values past
// the 64-bit range count as larger than any budget). Raises core::ValueError
// for anything that is not decimal digits (a sign included).
int64_t declared_body_size(const std::string& length);

// One request and its reply on one connection (HTTP/1.0: one request per
// connection).
class Exchange {
public:
    explicit Exchange(http_server::Connection& connection);

    // Reads the request line and headers. False when the peer sent nothing
    // or something that is not HTTP (a 400 reply was then attempted).
    bool read_request();
    const Request& request() const { return request_; }

    // Reads exactly `size` bytes of the body, holding only what has arrived.
    std::string read_body(std::size_t size);

    // One JSON reply: UTF-8, non-ASCII as itself, ", " and ": ", members in
    // their order, "Cache-Control: no-store" and "X-Content-Type-Options:
    // nosniff". A value that cannot be written raises core::ValueError before
    // anything is sent. A peer that went away is ignored. With CORVANE_VERBOSE
    // set, every reply is logged to standard error.
    void send_json(const nlohmann::ordered_json& data, int status = 200, bool download = false,
                   const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
    // A reply with the given headers and body; a peer that went away is ignored.
    void send(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
    // More body bytes after send(); a peer that went away raises.
    void write_body(std::string_view bytes);
    bool replied() const { return replied_; }
    // Body bytes read plus reply bytes written: what the exchange made the
    // process hold at some point.
    std::size_t bytes_exchanged() const { return bytes_exchanged_; }

private:
    http_server::Connection& connection_;
    Request request_;
    std::string buffered_;  // bytes read past the headers
    bool replied_ = false;
    std::size_t bytes_exchanged_ = 0;
};

// Runs `body`, answering its failure through the error mapping: conflicts
// 409, report errors their own status, value errors 400, a peer that went
// away nothing, anything else 500 with its trace written to standard error.
void with_error_mapping(Exchange& exchange, const std::function<void()>& body);

// The three ways a POST body is read, chosen by route.
enum class BodyMode { Lenient, Strict, SavedView };
BodyMode body_mode(const std::string& path);

// The largest body of a POST route and the 413 message that refuses more,
// tested before any byte of the body is read; and the most JSON values the
// body may hold, tested while it is read (the same 413).
struct BodyBudget {
    int64_t limit;
    const char* message;
    std::size_t values = 0;
};
BodyBudget body_budget(const std::string& path);

// Reads a POST body in the given mode, building at most `max_values` values
// (0: no bound; more raise core::JsonTooManyValues); raises core::ValueError
// with the reader's message.
nlohmann::json read_json_body(std::string_view body, BodyMode mode, std::size_t max_values = 0);

// The budgets a parsed POST body meets after reading: a "/api/definitions"
// body that uses the newer transport is read again strictly (its result
// replaces `body`) and held to the authoring bounds. Raises core::ValueError.
void apply_parsed_budgets(const std::string& path, std::string_view text, nlohmann::json& body);

// The GET query as controls: the last non-blank value of every key, with
// the game, stakes, situation, alias, HUD and version rules for a request
// of `path`. Raises core::ValueError.
nlohmann::json parse_query(std::string_view query, const std::string& path);

// The request handler of the API: one instance serves every connection and
// keeps no state between requests.
class Handler {
public:
    struct Context {
        int port = 0;             // the bound port
        std::string web_root;     // the installation's "web" folder
        std::function<application::Application*()> app;  // the published application
    };
    explicit Handler(Context context);

    void do_get(Exchange& exchange) const;
    void do_post(Exchange& exchange) const;
    // Any other method.
    void do_unsupported(Exchange& exchange) const;

    // True when Host is exactly "127.0.0.1:" or "localhost:" and the bound port.
    bool allowed_host(const Request& request) const;
    // True when Origin is absent or empty, or the plain-HTTP origin of the
    // bound port on 127.0.0.1 or localhost.
    bool allowed_origin(const Request& request, bool empty_allowed = true) const;

    void send_static(Exchange& exchange) const;

private:
    void api_get(Exchange& exchange, const std::string& path, const nlohmann::json& params) const;
    void api_post(Exchange& exchange, const std::string& path, const nlohmann::json& body) const;
    // A holding read or research comparison over 256 KiB must use the newer
    // transport, by its body or by the statistic it pins; else 400.
    void apply_legacy_research_budget(const std::string& path, std::size_t size, const nlohmann::json& body) const;

    Context context_;
};

}  // namespace qm::request_handling
