// Feeds arbitrary bytes to the request-head reader, cut at the first blank
// line as the connection reader cuts them, and runs every check that reads
// only the head: Host and Origin, the query controls for the path, the body
// mode and budget of the path, and the declared body size. Refusals are
// a status with a message or a value error; anything else that escapes, an
// inconsistent request, and every sanitizer report is a finding.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/request_handling.hpp"

namespace handling = qm::request_handling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    head = head.substr(0, head.find("\r\n\r\n"));

    const handling::ParsedHead parsed = handling::parse_request_head(head);
    if (parsed.status != 0) {
        if ((parsed.status != 400 && parsed.status != 431) || parsed.error.empty()) std::abort();
        return 0;
    }
    const handling::Request& request = parsed.request;
    // The method is everything before the first space (it may be empty; an
    // unknown method is answered later), the version follows the last one.
    if (request.method.find(' ') != std::string::npos || !request.line.starts_with(request.method + " ")) std::abort();
    if (!request.target.starts_with(request.path) || request.path.find_first_of("?#") != std::string::npos)
        std::abort();
    if (request.query.find('#') != std::string::npos) std::abort();
    if (request.headers.size() > 100) std::abort();
    // A head that passed holds each header that decides a check at most once.
    for (std::string_view name : {"host", "origin", "content-type", "content-length"}) {
        int copies = 0;
        for (const auto& header : request.headers) {
            std::string lowered = header.first;
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            copies += lowered == name ? 1 : 0;
        }
        if (copies > 1) std::abort();
    }

    static const handling::Handler handler(handling::Handler::Context{8080, "/nonexistent", [] { return nullptr; }});
    if (handler.allowed_host(request) &&
        request.header("Host") != "127.0.0.1:8080" && request.header("Host") != "localhost:8080")
        std::abort();
    handler.allowed_origin(request);
    handler.allowed_origin(request, false);

    try {
        handling::parse_query(request.query, request.path);
    } catch (const qm::core::ValueError&) {
    }
    handling::body_mode(request.path);
    const handling::BodyBudget budget = handling::body_budget(request.path);
    if (budget.limit <= 0 || budget.limit > handling::MAX_BYTES) std::abort();
    try {
        handling::declared_body_size(request.header("Content-Length"));
    } catch (const qm::core::ValueError&) {
    }
    return 0;
}
