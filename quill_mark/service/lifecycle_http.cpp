/*
 * Makes one blocking HTTP exchange over loopback on top of asynchronous socket calls. Connect,
 * write and read form a chain in which a step starts only if the one before it succeeded. Their
 * outcome lands in two shared locals, an error code and a body-limit mark, which are judged once
 * the event loop has run dry. A recorded error is sorted into a failure kind and thrown; otherwise
 * the status and body are returned.
 */
#include "quill_mark/service/lifecycle_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qm::lifecycle_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The order of the tests matters: specific codes come before the wider system category, so a reset
// is reported as Protocol and not as Other.
Failure classify(const beast::error_code& error) {
    using Kind = Failure::Kind;
    if (error == beast::error::timeout) return {Kind::Timeout, "timed out"};
    if (error == asio::error::connection_refused) return {Kind::Refused, error.message()};
    // Comparing categories instead of codes makes any HTTP parser error count as Protocol, not
    // just an early end of stream.
    if (error.category() == http::make_error_code(http::error::end_of_stream).category()) return {Kind::Protocol, error.message()};
    if (error == asio::error::connection_reset || error == asio::error::eof || error == asio::error::broken_pipe ||
        error == asio::error::connection_aborted)
        return {Kind::Protocol, error.message()};
    if (error.category() == asio::error::get_system_category()) {
        // Refusal codes of the platforms' socket layers.
        const int code = error.value();
        if (code == 61 || code == 111 || code == 10061) return {Kind::Refused, error.message()};
    }
    return {Kind::Other, error.message()};
}

}  // namespace

Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
              std::size_t max_body, std::chrono::milliseconds timeout) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    // set replaces a field of the same name, so a caller's own Host or Connection value wins over
    // the defaults.
    for (const auto& [name, value] : headers) req.set(name, value);
    // An empty POST goes through prepare_payload too, which gives it a Content-Length of 0.
    if (req.method() == http::verb::post || !body.empty()) {
        req.body() = body;
        req.prepare_payload();
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    beast::error_code failure;
    bool body_limited = false;

    // Set once and not renewed, so connect, write and read share this deadline.
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [&](beast::error_code error) {
        if (error) {
            failure = error;
            return;
        }
        http::async_write(stream, req, [&](beast::error_code error, std::size_t) {
            if (error) {
                failure = error;
                return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) {
                if (error == http::error::body_limit) body_limited = true;
                else if (error) failure = error;
            });
        });
    });
    // The handlers hold references to the locals above, so the loop must finish before this
    // function returns.
    context.run();
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

    // The header was read before the limit was hit, so the status is real; the body of this reply
    // stays empty.
    if (body_limited && parser.is_header_done()) {
        Reply reply;
        reply.status = parser.get().result_int();
        reply.too_large = true;
        return reply;
    }
    if (failure) throw classify(failure);
    Reply reply;
    reply.status = parser.get().result_int();
    reply.body = std::move(parser.get().body());
    return reply;
}

}  // namespace qm::lifecycle_http
