/*
 * Reads one HTTP request from a loopback connection, checks it, and turns the application's answer
 * or exception back into a response. An Exchange owns the connection: read_request collects the
 * head and passes it to parse_request_head, and read_body must come after it because it starts
 * with the bytes that were read past the head. A Handler then checks the host and, for a POST,
 * origin and media type, turns the query or body into JSON and passes it to the route dispatch.
 * The path tables decide how strictly a body is read, how large it may be and which reads refuse
 * GET. Checks inside with_error_mapping throw typed exceptions, which become status codes there.
 */
#include "quill_mark/service/request_handling.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "quill_mark/conditions/sizing_categories.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/core/utf8.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/service/desktop_protocol.hpp"
#include "quill_mark/service/hand_archive_routes.hpp"
#include "quill_mark/service/manual_import_routes.hpp"
#include "quill_mark/service/support_routes.hpp"
#include "quill_mark/service/server_application.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/import/manual_imports.hpp"
#include "quill_mark/storage/queries/stakes_filters.hpp"
#include "quill_mark/store/store.hpp"

namespace qm::request_handling {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Tested after a read that did not complete the head, so a head that ends within the next
// 8192-byte chunk may run past this by up to that chunk.
constexpr std::size_t HEADER_LIMIT = 65536;
// Every body may hold this many JSON values, however small its byte budget.
constexpr std::size_t VALUES_FLOOR = 65536;
// Exactly 100 headers pass; the 101st makes parse_request_head answer 431.
constexpr std::size_t MAX_HEADERS = 100;
// Sent with static files by send_static, not with JSON replies. Inline scripts do not run under
// it, so page code has to live in its own file, while inline styles and data: images are allowed.
constexpr const char* CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'";

// True for errors that mean the client has left. Callers then drop the error instead of logging it
// or trying to answer.
bool peer_gone(const std::system_error& error) {
    const int code = error.code().value();
    return code == EPIPE || code == ECONNRESET || code == ETIMEDOUT || code == ENOTCONN;
}

// The lambda takes an unsigned char because tolower is undefined for the negative values a plain
// char can have. Header names, media types and file extensions are compared through this.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// RFC 9110 token characters, the only ones a header name may use.
bool token_character(char c) {
    // The cast keeps isalnum defined for bytes from 0x80 up, which a signed char would pass as
    // negative numbers.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value may hold tab but no other control character.
bool field_character(char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F); }

std::string http_date() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct rather than one shared by the process, so calls on several
    // threads do not disturb each other.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    // Day and month names follow the process's time locale; the HTTP format needs the English ones
    // of the C locale.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Text values that carry an encoded lone surrogate (which UTF-8 cannot
// carry) get it written as a backslash escape; such a key is refused.
std::optional<std::string> escape_surrogates(const std::string& text) {
    // An empty result means "use the text as it is", which is why valid text returns here without
    // being copied.
    if (core::is_utf8(text)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Surrogates U+D800 to U+DFFF take the byte form ED, A0 to BF, 80 to BF. A second byte of
        // 80 to 9F after ED belongs to an ordinary character and must fall through to the general
        // step below.
        if (c == 0xED && i + 2 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
            // Rebuilds the code from the low six bits of the last two bytes. For ED A0 BD: 0x20
            // shifted by six is 0x800, the last byte gives 0x3D, and with 0xD000 the result is
            // 0xD83D.
            const unsigned code = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            // Holds the backslash, the u, four hex digits and the terminator, seven bytes in all.
            // The code cannot exceed 0xDFFF, so four digits are enough.
            char escaped[8];
            // The backslash is plain text at this point, so JSON output has to escape it in turn
            // and the client reads six characters, not a code unit.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
            i += 3;
            continue;
        }
        const std::size_t length = core::utf8_sequence_length(text, i);
        if (length == 0) return std::nullopt;  // not a surrogate: left for the writer to refuse
        // Copies a whole character at a time, so the surrogate test above is made only at
        // character starts.
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// Returns a copy of the tree with repaired strings, descending once per nesting level. Key order
// is kept because both sides are ordered_json; numbers, booleans and null pass unchanged.
ordered_json display_value(const ordered_json& value) {
    if (value.is_string()) {
        if (auto escaped = escape_surrogates(value.get_ref<const std::string&>())) return *escaped;
        return value;
    }
    if (value.is_object()) {
        ordered_json out = ordered_json::object();
        for (const auto& [key, item] : value.items()) {
            // An escaped key might equal another key of the same object and overwrite its value.
            // The throw comes before any byte is sent, since send_json builds the whole text
            // first, so an error reply is still possible.
            if (!core::is_utf8(key)) throw core::ValueError("JSON response contains an invalid Unicode key");
            out[key] = display_value(item);
        }
        return out;
    }
    if (value.is_array()) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) out.push_back(display_value(item));
        return out;
    }
    return value;
}

std::string reply_text(const ordered_json& data) {
    core::JsonTextOptions layout;
    // Sorting would undo the order in which the routes inserted their members, which display_value
    // takes care to keep.
    layout.sort_keys = false;
    layout.spaced = true;
    return core::json_text(display_value(data), layout);
}

ordered_json error_body(const std::string& message) { return ordered_json{{"error", message}}; }

// Percent-decoding of one query component, "+" as a space; bytes that do not
// form UTF-8 become U+FFFD.
std::string unquote(std::string_view text) {
    // Collects raw bytes first: one character may arrive as several escapes, so UTF-8 can be
    // judged only when all are decoded.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both digits were tested, so stoi cannot throw: "%41" gives 65, the letter A. A cut
            // or malformed escape such as "%4" or "%zz" keeps its percent sign as plain text.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    if (core::is_utf8(out)) return out;
    std::string repaired;
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t length = core::utf8_sequence_length(out, i);
        if (length == 0) {
            repaired += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a good character right after a bad byte survives:
            // "%FFa" becomes U+FFFD followed by a.
            i += 1;
        } else {
            repaired.append(out, i, length);
            i += length;
        }
    }
    return repaired;
}

// Adding a path here has three effects: its body is read strictly, a GET on it is answered with
// 405, and its body budget is 64 KiB.
const std::set<std::string> HISTORICAL_ANALYSES = {
    "/api/players/sizing-tells",
    "/api/players/sizing-responses",
    "/api/players/line-tendencies",
    "/api/players/line-tendencies/details",
    "/api/players/line-tendencies/responses",
    "/api/players/sizing-tells/hands",
    "/api/players/sizing-responses/hands",
    "/api/players/line-tendencies/hands",
    "/api/players/line-tendencies/details/hands",
    "/api/players/line-tendencies/responses/hands",
};

// Membership makes the body strict and sets the budget in route_budget, but does not by itself
// refuse GET; that takes an entry in POST_ONLY_READS or a check in do_get.
const std::set<std::string> HOLDING_POST_READS = {
    "/api/stat-research/opponent-group-status",   "/api/stat-research/opponent-group-proof",
    "/api/statistics/research",                   "/api/statistics/research/hands",
    "/api/statistics/spot-comparison",            "/api/stat-research/prior-holdings",
    "/api/stat-research/prior-wager-proof",       "/api/stat-research/composed-proof",
};

// Bodies on these paths are refused when they hold duplicate fields or non-finite numbers. The
// initializer copies the two sets above, and objects of one source file are built in the order
// written, so those sets must stay above this one.
const std::set<std::string> STRICT_BODY_PATHS = [] {
    std::set<std::string> paths = {
        "/api/stat-research/recorded-contexts",
        // source writes
        "/api/import", "/api/watch", "/api/import/retry", "/api/tournaments/outcome", "/api/restore/preview/cancel",
        "/api/hud/ownership/accounts", "/api/hud/ownership/sources", "/api/hud/ownership/sources/resolve",
        "/api/hud/ownership/review/preview", "/api/hud/ownership/review/apply", "/api/import/archive",
        "/api/hand-archives/prepare", "/api/hand-archives/cancel", "/api/manual-imports/create",
        "/api/manual-imports/chunk", "/api/manual-imports/seal", "/api/manual-imports/preflight",
        "/api/manual-imports/start", "/api/manual-imports/control",
        "/api/profiles",
        "/api/players/statistic-breakdown", "/api/players/line-explorer", "/api/players/line-explorer/details",
        // note-library writes, note queries and attachment
        "/api/note-library/entries", "/api/note-library/entries/delete", "/api/note-library/templates",
        "/api/note-library/templates/delete", "/api/note-library/drafts", "/api/note-library/drafts/delete",
        "/api/note-library/entries/query", "/api/note-library/drafts/query", "/api/note-library/root-depth-context",
        "/api/note-library/attachment",
        // comparison, sizing-category and study writes
        "/api/result-comparisons", "/api/result-comparisons/adopt", "/api/sizing-categories",
        "/api/sizing-categories/delete", "/api/sizing-categories/expand", "/api/statistical-studies/capture",
        "/api/statistical-studies/archive",
        "/api/statistics/research-comparison", "/api/statistics/research-comparison/hands",
        "/api/statistics/player-comparison", "/api/statistics/player-comparison/hands",
        "/api/statistics/research/response-episodes/research",
        "/api/statistics/research/response-episodes/research/hands",
        "/api/statistics/hud-breakdown", "/api/statistics/hud-breakdown/hands",
        "/api/statistics/research/response-episodes", "/api/statistics/research/response-episodes/hands",
    };
    paths.insert(HISTORICAL_ANALYSES.begin(), HISTORICAL_ANALYSES.end());
    paths.insert(HOLDING_POST_READS.begin(), HOLDING_POST_READS.end());
    return paths;
}();

// Reads that travel as a bounded JSON body only.
const std::set<std::string> POST_ONLY_READS = [] {
    // do_get refuses these paths before it looks at the query, so a malformed query on them still
    // gets 405.
    std::set<std::string> paths = {
        "/api/statistics/research/response-episodes/research",
        "/api/statistics/research/response-episodes/research/hands",
        "/api/statistics/research-comparison",
        "/api/statistics/research-comparison/hands",
        "/api/stat-research/opponent-group-status",
        "/api/stat-research/opponent-group-proof",
        "/api/note-library/entries/query",
        "/api/note-library/drafts/query",
        "/api/note-library/root-depth-context",
        "/api/players/line-explorer",
        "/api/players/line-explorer/details",
    };
    paths.insert(HISTORICAL_ANALYSES.begin(), HISTORICAL_ANALYSES.end());
    return paths;
}();

bool is_workbook_route(const std::string& path) {
    // The slash in the prefix matters: a path like "/api/research-workbooks-x" is no workbook
    // route.
    return path == "/api/research-workbooks" || path.starts_with("/api/research-workbooks/");
}

}  // namespace

// ------------------------------------------------------------- Request

std::string Request::header(std::string_view name) const {
    // Names match in any letter case and the first copy wins. A missing header and a blank one
    // both give an empty string, so a caller that must tell them apart has to search the list
    // itself, as allowed_origin does.
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return {};
}

// Takes the head without its closing blank line. A status of 0 means success; any other value
// comes with an error text, and the caller answers with both.
ParsedHead parse_request_head(std::string_view head) {
    ParsedHead parsed;
    // Moves parsed out, so its result must be returned at once and parsed not used afterwards.
    const auto refuse = [&parsed](int status, std::string message) {
        parsed.status = status;
        parsed.error = std::move(message);
        return std::move(parsed);
    };
    std::vector<std::string_view> lines;
    // The comparison includes the end, so an empty head still yields one empty line and
    // lines.front() is valid. For "GET / HTTP/1.1", CRLF, "Host: a" the starts are 0 and 16, then
    // 25, which is past the size of 23 and ends the loop.
    for (std::size_t start = 0; start <= head.size();) {
        const std::size_t line_end = std::min(head.find("\r\n", start), head.size());
        lines.push_back(head.substr(start, line_end - start));
        start = line_end + 2;
    }
    // The request line: method, target and an HTTP/1.x version.
    const std::string_view line = lines.front();
    // The target is everything between the first and the last space. With only one space both
    // searches meet at the same place, and the line is refused for lacking a version.
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    const std::string_view version = last_space == std::string_view::npos ? "" : line.substr(last_space + 1);
    // Eight characters are "HTTP/1." and one digit, so "HTTP/1.10" and "HTTP/2" are refused.
    if (first_space == std::string_view::npos || first_space == last_space || version.size() != 8 ||
        !version.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(version.back())))
        return refuse(400, "Bad request syntax");
    Request& request = parsed.request;
    // Stored before the header checks, so a refusal from those still leaves the request line for
    // the log.
    request.line = line;
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, last_space - first_space - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view header = lines[i];
        const std::size_t colon = header.find(':');
        // A line that starts with a space or tab would continue the header before it; such folding
        // is refused, not joined. The tests for a missing or leading colon come first, so front()
        // is never asked of an empty line.
        if (colon == std::string_view::npos || colon == 0 || header.front() == ' ' || header.front() == '\t')
            return refuse(400, "Bad request syntax");
        // A name that is not a token (a space before the colon among them)
        // could be read as another header, or as none, by each reader.
        const std::string_view name = header.substr(0, colon);
        // The value test starts at the colon itself, which is an allowed character. A lone CR or
        // LF left inside a line counts as a control character and is refused here.
        if (!std::all_of(name.begin(), name.end(), token_character) ||
            !std::all_of(header.begin() + static_cast<std::ptrdiff_t>(colon), header.end(), field_character))
            return refuse(400, "Invalid request header");
        std::string value(header.substr(colon + 1));
        // A blank value works too: nothing is found, so the first erase removes it all, and in the
        // second npos + 1 wraps to 0, which is valid on an empty string.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(name, value);
    }
    if (request.headers.size() > MAX_HEADERS) return refuse(431, "Too many headers");
    // Headers that decide a check or the body are refused when repeated
    // rather than read one way.
    for (const char* name : {"Host", "Origin", "Content-Type", "Content-Length", "Authorization", "Cookie"}) {
        // Compared in lower case, so "Host" and "host" count as two copies of one header.
        const std::string wanted = lower(name);
        const auto copies = std::count_if(request.headers.begin(), request.headers.end(),
                                          [&](const auto& header) { return lower(header.first) == wanted; });
        if (copies > 1) return refuse(400, std::string("Repeated ") + name + " header");
    }
    // A length that is not plain digits (a sign, a second number) would
    // frame the body differently for every reader.
    try {
        // Called only for its exception; do_post asks for the number again. This runs for every
        // method, so a GET with a malformed length gets 400 too, while a number that is merely too
        // large passes here.
        declared_body_size(request.header("Content-Length"));
    } catch (const core::ValueError& error) {
        return refuse(400, error.what());
    }

    // A missing mark is npos, the largest value, so the smaller of the two is the end of the path
    // or the end of the text. "/a?x=1#f" gives the path "/a" and the query "x=1". The path stays
    // percent-encoded, and routes and file names are matched against it as sent.
    const std::size_t query_at = request.target.find('?');
    const std::size_t path_end = std::min(query_at, request.target.find('#'));
    request.path = request.target.substr(0, path_end);
    if (query_at != std::string::npos) {
        const std::size_t fragment = request.target.find('#', query_at);
        request.query = request.target.substr(
            query_at + 1, fragment == std::string::npos ? std::string::npos : fragment - query_at - 1);
    }
    return parsed;
}

// A missing header counts as a length of 0. Anything but plain digits throws ValueError.
int64_t declared_body_size(const std::string& length) {
    int64_t size = 0;
    if (length.empty()) return size;
    std::string digits = length;
    digits.erase(0, digits.find_first_not_of(" \t"));
    digits.erase(digits.find_last_not_of(" \t") + 1);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // from_chars alone would accept a minus sign and stop quietly at the first other character,
    // reading "12, 12" as 12. A blank value has first equal to last and is refused as well.
    const bool decimal = first != last && std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal) throw core::ValueError("invalid literal for int() with base 10: " + core::quote_text(length));
    const auto [end, error] = std::from_chars(first, last, size);
    // A number too large for 64 bits becomes one more than the general limit, so do_post answers
    // 413 as for any oversized body, not 400.
    if (error == std::errc::result_out_of_range) return MAX_BYTES + 1;
    return size;
}

// ------------------------------------------------------------ Exchange

Exchange::Exchange(http_server::Connection& connection) : connection_(connection) {}

// A false result means there is nothing left to do for this request: either the connection ended
// or the refusal has already been sent.
bool Exchange::read_request() {
    // Read up to the blank line that ends the head; the rest is body.
    std::string head;
    std::size_t end = std::string::npos;
    char chunk[8192];
    while (end == std::string::npos) {
        std::size_t n = 0;
        try {
            n = connection_.read(chunk, sizeof chunk);
        } catch (const std::system_error&) {
            return false;
        }
        if (n == 0) return false;
        // The blank line may be split between two reads, and at most three of its four bytes can
        // be old. If 100 bytes end in CR LF CR and the next chunk starts with LF, the search from
        // 97 finds it.
        const std::size_t searched_from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(chunk, n);
        end = head.find("\r\n\r\n", searched_from);
        // Tested only while the blank line is missing, so body bytes that arrive together with the
        // end of the head do not count against the limit.
        if (end == std::string::npos && head.size() > HEADER_LIMIT) {
            send_json(error_body("Request header too large"), 431);
            return false;
        }
    }
    // The request is in progress from here on: the server no longer closes
    // this connection to make room (unless it already has).
    if (!connection_.begin_request()) return false;
    // Skips the four bytes of the blank line and keeps the start of the body for read_body. This
    // must come before the resize, which cuts those bytes off.
    buffered_ = head.substr(end + 4);
    head.resize(end);
    ParsedHead parsed = parse_request_head(head);
    request_ = std::move(parsed.request);  // a refused head keeps its request line for the log
    if (parsed.status != 0) {
        send_json(error_body(parsed.error), parsed.status);
        return false;
    }
    return true;
}

// The caller must have checked the size against a budget, as do_post does. The result has exactly
// that many bytes, or the call throws.
std::string Exchange::read_body(std::size_t size) {
    // The declared size is a limit, not an allocation: the body grows only
    // with the bytes that actually arrive.
    std::string body = buffered_.substr(0, std::min(size, buffered_.size()));
    buffered_.erase(0, body.size());
    char chunk[65536];
    while (body.size() < size) {
        // Asks for no more than is missing, so bytes after the declared body stay unread: with
        // size 10 and 4 bytes buffered, at most 6 are requested.
        const std::size_t n = connection_.read(chunk, std::min(sizeof chunk, size - body.size()));
        // An early end is reported as a connection reset, which peer_gone recognises, so
        // with_error_mapping drops the request without a reply or a log line.
        if (n == 0) throw std::system_error(ECONNRESET, std::generic_category(), "request body cut short");
        body.append(chunk, n);
    }
    bytes_exchanged_ += body.size();
    return body;
}

void Exchange::send_json(const ordered_json& data, int status, bool download,
                         const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    // Made before anything is written: if the conversion throws, no status line has gone out and
    // the error mapping can still answer.
    const std::string text = reply_text(data);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", std::to_string(text.size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    // Changes only how a browser treats the reply, offering to save it under this name; the body
    // is the same.
    if (download) headers.emplace_back("Content-Disposition", "attachment; filename=\"quillmark-hands.json\"");
    // Extra headers are added after the fixed ones and replace none, so a name listed above would
    // go out twice.
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    send(status, headers, text);
}

// Headers are written as given, so callers must supply values without line breaks and a
// Content-Length that matches the body, including one that is streamed afterwards.
void Exchange::send(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body) {
    // Set before the first write, so a reply that breaks off half way still counts as made.
    replied_ = true;
    // The HTTP/1.0 status line tells the client not to expect the connection to stay open for
    // another request.
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    head += "Server: Quillmark/" + std::string(desktop_protocol::VERSION) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // The variable is looked up at each reply and must be non-empty to count. The address in the
    // line is fixed text, not read from the connection.
    if (const char* verbose = std::getenv("CORVANE_VERBOSE"); verbose != nullptr && *verbose != '\0')
        std::cerr << "127.0.0.1 - - [" << http_date() << "] \"" << request_.line << "\" " << status << " -" << std::endl;
    bytes_exchanged_ += body.size();
    try {
        connection_.write_all(head);
        connection_.write_all(body);
    } catch (const std::system_error& error) {
        // A client that left before its answer is no error. Other write failures go on to the
        // caller.
        if (!peer_gone(error)) throw;
    }
}

void Exchange::write_body(std::string_view bytes) {
    // Unlike send, this lets a lost client throw, which stops the stream that is producing the
    // chunks; send_reply catches it.
    bytes_exchanged_ += bytes.size();
    connection_.write_all(bytes);
}

// ------------------------------------------------------- error mapping

void with_error_mapping(Exchange& exchange, const std::function<void()>& body) {
    // Used by the handlers whose reply is just a message. It must not throw itself, because it
    // runs inside a catch clause and the exception would leave this function.
    const auto answer = [&](const std::string& message, int status) {
        try {
            exchange.send_json(error_body(message), status);
        } catch (...) {
            // A failure while sending the error reply is ignored like a broken connection.
        }
    };
    // Handlers are tried from top to bottom, so the conflicts that bring their own body come first
    // and std::exception last. Moved up, a general handler would take the errors meant for those
    // below it.
    try {
        body();
    } catch (const manual_imports::ManualImportConflict& error) {
        try {
            // The conflict's own JSON goes out in place of the one-key error, so the client
            // receives the details it carries.
            exchange.send_json(ordered_json(error.body()), 409);
        } catch (...) {
            // Ignored like a broken connection.
        }
    } catch (const sizing_categories::SizingCategoryConflict& error) {
        try {
            exchange.send_json(error.body(), 409);
        } catch (...) {
            // Ignored like a broken connection.
        }
    } catch (const core::ConflictError& error) {
        answer(error.what(), 409);
    } catch (const core::ReportReadError& error) {
        // The exception brings its own status, such as the 413 for too many values or the 503
        // while no application is available.
        answer(error.what(), error.status());
    } catch (const core::ValueError& error) {
        // The text of a ValueError reaches the client word for word, so code that throws one
        // should word it for display.
        answer(error.what(), 400);
    } catch (const std::system_error& error) {
        if (peer_gone(error)) return;
        std::cerr << "Quillmark request failed: " << error.what() << std::endl;
        // The details go to the error stream alone; the client gets a fixed sentence.
        answer("The local request failed. See the server log.", 500);
    } catch (const std::exception& error) {
        std::cerr << "Quillmark request failed: " << error.what() << std::endl;
        answer("The local request failed. See the server log.", 500);
    }
}

// ------------------------------------------------------- API dispatchers

// ----------------------------------------------------- bodies and query

BodyMode body_mode(const std::string& path) {
    // Saved views are parsed with the strict options too. Their separate mode exists for the
    // wording of two errors in read_json_body.
    if (path == "/api/report-views" || path == "/api/report-views/delete") return BodyMode::SavedView;
    if (STRICT_BODY_PATHS.contains(path) || is_workbook_route(path)) return BodyMode::Strict;
    return BodyMode::Lenient;
}

namespace {

// The first match wins, so a path that belongs to two groups must have its own line above the
// wider one. The limit counts body bytes, and do_post compares it with the declared length before
// reading.
BodyBudget route_budget(const std::string& path) {
    static const std::set<std::string> note_requests = {
        "/api/note-library/entries/query", "/api/note-library/drafts/query",
        "/api/note-library/root-depth-context", "/api/note-library/attachment"};
    if (note_requests.contains(path)) return {2097152, "Note request exceeds 2 MiB"};
    if (path == "/api/statistics/research-comparison" || path == "/api/statistics/research-comparison/hands")
        return {1048576, "Research comparison request exceeds 256 KiB"};
    // This path is also in HOLDING_POST_READS; below that test it would get 1048576 bytes instead
    // of 524288.
    if (path == "/api/stat-research/opponent-group-status") return {524288, "Holding research request exceeds 256 KiB"};
    if (HOLDING_POST_READS.contains(path)) return {1048576, "Holding research request exceeds 256 KiB"};
    if (path == "/api/result-comparisons" || path == "/api/result-comparisons/adopt")
        return {4194304, "Comparison request exceeds 4 MiB"};
    if (path == "/api/statistical-studies/capture" || path == "/api/statistical-studies/archive")
        return {262144, "Study request exceeds 256 KiB"};
    if (is_workbook_route(path)) return {2097152, "Saved Research request exceeds 1 MiB"};
    if (path == "/api/players/line-explorer" || path == "/api/players/line-explorer/details")
        return {2097152, "Line explorer request exceeds 2 MiB"};
    if (path == "/api/players/statistic-breakdown") return {65536, "Profile statistic breakdown request exceeds 64 KiB"};
    if (path == "/api/statistics/research/response-episodes" ||
        path == "/api/statistics/research/response-episodes/hands")
        return {2097152, "Next responses request exceeds 2 MiB"};
    if (path == "/api/statistics/research/response-episodes/research" ||
        path == "/api/statistics/research/response-episodes/research/hands")
        return {2097152, "Response branch request exceeds 2 MiB"};
    if (HISTORICAL_ANALYSES.contains(path)) return {65536, "Historical analysis request exceeds 64 KiB"};
    if (path == "/api/statistics/hud-breakdown" || path == "/api/statistics/hud-breakdown/hands")
        return {65536, "HUD position request exceeds 64 KiB"};
    if (path == "/api/statistics/player-comparison" || path == "/api/statistics/player-comparison/hands")
        return {65536, "Profile comparison request exceeds 64 KiB"};
    // Reached by every path not named above. Some of these meet a narrower limit later, in
    // apply_parsed_budgets.
    return {MAX_BYTES, "Request exceeds 16 MiB"};
}

}  // namespace

BodyBudget body_budget(const std::string& path) {
    // The value count follows from the byte limit: 4194304 bytes allow 131072 values, 2097152 give
    // 65536, which is just the floor, and a 65536-byte route would get 2048 but is raised to the
    // floor.
    BodyBudget budget = route_budget(path);
    // A tree node costs tens of bytes where its text may take two ("0,"):
    // one value for every 32 bytes of the budget keeps a body's tree within
    // a few times its byte budget, and no legal request of any route comes
    // near it (their largest lists hold thousands of entries).
    budget.values = std::max<std::size_t>(VALUES_FLOOR, static_cast<std::size_t>(budget.limit) / 32);
    return budget;
}

// Too many values is not caught here in any mode; do_post turns that exception into a 413, while
// the errors reworded here end as 400.
json read_json_body(std::string_view body, BodyMode mode, std::size_t max_values) {
    core::JsonReadOptions strict;
    strict.max_values = max_values;
    try {
        switch (mode) {
            case BodyMode::Strict:
                return core::parse_json(body, strict);
            case BodyMode::SavedView:
                try {
                    // The same parse as strict mode. The inner try only rewords two errors; the
                    // rest, excessive depth among them, pass to the outer handler or the caller.
                    return core::parse_json(body, strict);
                } catch (const core::JsonDuplicateField& error) {
                    throw core::ValueError("Saved report view JSON contains duplicate fields: " + error.field());
                } catch (const core::JsonNonFinite&) {
                    throw core::ValueError("Saved report view JSON numbers must be finite");
                }
            case BodyMode::Lenient:
                break;
        }
        // Starts as a copy of the strict options, so the limit on the number of values holds for
        // lenient bodies as well.
        core::JsonReadOptions lenient = strict;
        lenient.allow_duplicates = true;
        lenient.allow_non_finite = true;
        // A route's own range check names an oversized integer better than
        // the reader would.
        lenient.wide_integers_as_double = true;
        return core::parse_json(body, lenient);
    } catch (const core::JsonTooDeep&) {
        throw core::ValueError("JSON nesting exceeds the supported request depth");
    }
}

// A second round of limits on the raw text, run after parsing because some depend on what the body
// says. The body is passed by reference and may be replaced by a stricter reading.
void apply_parsed_budgets(const std::string& path, std::string_view text, json& body) {
    static const std::set<std::string> note_writes = {
        "/api/note-library/entries",   "/api/note-library/entries/delete", "/api/note-library/templates",
        "/api/note-library/templates/delete", "/api/note-library/drafts", "/api/note-library/drafts/delete"};
    // These paths have only the general limit in route_budget, so this is where theirs applies.
    // Being a ValueError it is answered with 400, not 413.
    if (note_writes.contains(path) && text.size() > 2097152) throw core::ValueError("Note requests exceed 2 MiB");
    if (path == "/api/stat-research/recorded-contexts" && text.size() > 262144) {
        throw core::ValueError("Recorded context inventory exceeds its request budget");
    }
    // Text above the smaller limit is accepted only if the schema version in the body allows large
    // transport; the limit in route_budget still bounds it.
    if (is_workbook_route(path) && text.size() > research_workbooks::MAX_HTTP_BYTES &&
        !research_workbooks::large_transport(core::member(body, "schema_version"))) {
        throw core::ValueError(research_workbooks::LEGACY_BUDGET);
    }
    if (path != "/api/definitions") return;
    // Asked of the body alone: a pinned statistic cannot make a save larger.
    if (!opponent_group_consumers::new_transport(body)) return;
    // The first reading of this path was lenient. Reading the same text again makes duplicate
    // fields and non-finite numbers fail, and the route then receives this strict result.
    body = read_json_body(text, BodyMode::Strict);
    if (text.size() > 2097152) throw core::ValueError("Context 10 authoring requests exceed 2 MiB");
    const auto definition = body.find("definition");
    core::JsonTextOptions literal;
    literal.spaced = true;
    // Measures the definition as rewritten here, so the client's own spacing does not count.
    // Without a "definition" member the whole body is measured.
    const std::string written = core::json_text(definition != body.end() ? *definition : body, literal);
    if (written.size() > 1048576) throw core::ValueError("Context 10 definitions exceed 1 MiB");
}

// Works in passes: split and decode, group by key, apply the default rule, then let stricter rules
// overwrite single parameters. Values are strings, except that stakes may become a parsed selector
// or null.
json parse_query(std::string_view query, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view part = query.substr(start, end - start);
        const std::size_t equals = part.find('=');
        // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. A part
        // without "=" is ignored, and "a=b=c" gives the key a with the value "b=c".
        if (equals != std::string_view::npos)
            pairs.emplace_back(unquote(part.substr(0, equals)), unquote(part.substr(equals + 1)));
        start = end + 1;
    }
    // The map sorts its keys; this list keeps the order of the request, which decides the key
    // named first when several are repeated.
    std::vector<std::string> keys;  // in order of first appearance
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& [key, value] : pairs) {
        if (!values.contains(key)) keys.push_back(key);
        values[key].push_back(value);
    }
    // To be called only for a key that is present: indexing the map with another would add an
    // empty entry and then throw.
    const auto single = [&](const std::string& key, const std::string& message) {
        if (values[key].size() != 1) throw core::ValueError(message);
        return values[key].front();
    };

    // By default the last non-empty value wins and a blank one counts as not sent: "a=1&a=2&a="
    // gives 2, and "a=" alone leaves a out.
    json params = json::object();
    for (const auto& key : keys)
        for (const auto& value : values[key])
            if (!value.empty()) params[key] = value;

    const bool tournament = values.contains("tournament_id");
    for (const char* key : {"game_kind", "tournament_id", "room"}) {
        // A room must be unique only when a tournament is named; otherwise the default rule
        // applies to it.
        if (!values.contains(key) || (std::string_view(key) == "room" && !tournament)) continue;
        // Overwrites the default result, so a single blank value is kept as an empty string here
        // instead of being dropped.
        params[key] = single(key, std::string("Game filter controls must occur exactly once: ") + key);
    }
    if (values.contains("stakes")) {
        const auto selector = stakes_filters::parse_stakes_selector(single("stakes", "Recorded stakes must occur exactly once"));
        // When the parser returns no selector, an explicit null is stored, so the route can tell
        // this from a request without stakes.
        params["stakes"] = selector ? selector->to_json() : json(nullptr);
    }
    if (values.contains("situation")) params["situation"] = single("situation", "Study situation must occur exactly once");
    // Controls that pin a database context are taken exactly as sent, so a
    // repeated one is refused before any work rather than read one way.
    if (server::is_context_checked_read(path)) {
        // Covers every key of the request: blank values are kept, and stakes goes back from its
        // parsed form to the text as sent.
        for (const auto& key : keys) params[key] = single(key, "Report controls must occur exactly once: " + key);
    }
    if ((path == "/api/aliases/report" || path == "/api/aliases/statistic" || path == "/api/aliases/hands") &&
        values.contains("alias_revision"))
        params["alias_revision"] = single("alias_revision", "Alias membership revision must occur exactly once");

    // Looks through all copies of a key, so one "scope=hud" among several is enough to bring in
    // the HUD rules, which then refuse the repetition.
    const auto has_value = [&](const char* key, const char* wanted) {
        return values.contains(key) &&
               std::find(values[key].begin(), values[key].end(), wanted) != values[key].end();
    };
    // A request counts as a HUD one by its path or by a control it carries, so the rule of single
    // controls also reaches other report paths.
    const bool hud = path == "/api/hud" || path == "/api/hud/manifest" || has_value("scope", "hud") ||
                     values.contains("expected_hud_manifest") || values.contains("expected_hud_manifests") ||
                     values.contains("component");
    if (hud) {
        for (const auto& key : keys) {
            const std::string value = single(key, "HUD request controls must occur exactly once: " + key);
            // A repeated stakes is refused like the others, but its stored value stays as it is
            // rather than being overwritten with the raw text.
            if (key != "stakes") params[key] = value;
        }
    }
    // The last copy wins even when blank: "version=3&version=" gives an empty string, where the
    // default rule would have kept 3.
    if (values.contains("version")) params["version"] = values["version"].back();
    return params;
}

// -------------------------------------------------------------- Handler

namespace {

// A JSON reply, or a raw one: fixed bytes, or a stream whose failure after
// the status line only ends the connection early (the client sees a body
// shorter than its length).
void send_reply(Exchange& exchange, const server::ApiReply& reply) {
    if (!reply.raw) {
        exchange.send_json(reply.data, reply.status, reply.download);
        return;
    }
    if (!reply.raw->stream) {
        exchange.send(reply.status, reply.raw->headers, reply.raw->body);
        return;
    }
    // The status line and headers go out first with an empty body; the stream then supplies the
    // body chunk by chunk.
    exchange.send(reply.status, reply.raw->headers, {});
    try {
        reply.raw->stream([&](std::string_view chunk) { exchange.write_body(chunk); });
    } catch (const std::exception& error) {
        // The failure must end here. Passed on to with_error_mapping, it would write a second
        // status line into the middle of the download.
        std::cerr << "Quillmark download ended early: " << error.what() << std::endl;
    }
}

}  // namespace

Handler::Handler(Context context) : context_(std::move(context)) {}

// A browser sends the host name it was given, so a page that reaches this port under any other
// name is refused. The port is required and the match is exact, letter case included.
bool Handler::allowed_host(const Request& request) const {
    const std::string host = request.header("Host");
    const std::string port = ":" + std::to_string(context_.port);
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool Handler::allowed_origin(const Request& request, bool empty_allowed) const {
    bool present = false;
    // Presence is looked up separately because header() gives an empty string for a missing and
    // for a blank Origin alike.
    for (const auto& [name, value] : request.headers) present = present || lower(name) == "origin";
    const std::string origin = request.header("Origin");
    // A request without Origin passes, as programs other than browsers usually send none. A blank
    // one passes only if the caller allows it, and the text "null" fails the comparison below.
    if (!present || (empty_allowed && origin.empty())) return true;
    const std::string port = ":" + std::to_string(context_.port);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

void Handler::do_get(Exchange& exchange) const {
    const Request& request = exchange.request();
    if (!allowed_host(request)) {
        exchange.send_json(error_body("This local app requires its loopback host"), 403);
        return;
    }
    with_error_mapping(exchange, [&] {
        if (!request.path.starts_with("/api/")) {
            send_static(exchange);
            return;
        }
        if (POST_ONLY_READS.contains(request.path)) {
            exchange.send_json(error_body("Use a bounded application/json POST for this read-only comparison"), 405);
            return;
        }
        const json params = parse_query(request.query, request.path);
        // Comes after parse_query, so a query that breaks a rule is answered with 400 before this
        // 405 is reached.
        if (request.path == "/api/stat-research/prior-holdings") {
            exchange.send_json(error_body("Earlier holding previews require bounded POST JSON"), 405);
            return;
        }
        api_get(exchange, request.path, params);
    });
}

// The checks run from cheap to costly: host, origin, media type and declared size are settled from
// the head before any of the body is read.
void Handler::do_post(Exchange& exchange) const {
    const Request& request = exchange.request();
    if (!allowed_host(request)) {
        exchange.send_json(error_body("Invalid local host"), 403);
        return;
    }
    if (!allowed_origin(request)) {
        exchange.send_json(error_body("Cross-origin writes are not allowed"), 403);
        return;
    }
    std::string media = request.header("Content-Type");
    // Drops parameters, so "application/json; charset=utf-8" matches. Requiring this type matters
    // because browsers ask permission before sending it to another origin, which they do not do
    // for plain form types.
    media = lower(media.substr(0, media.find(';')));
    media.erase(0, media.find_first_not_of(" \t"));
    media.erase(media.find_last_not_of(" \t") + 1);
    if (media != "application/json") {
        exchange.send_json(error_body("Use application/json"), 415);
        return;
    }
    with_error_mapping(exchange, [&] {
        const int64_t size = declared_body_size(request.header("Content-Length"));
        // A size above the general limit gets the general message whatever the route; below it,
        // the route's own limit and message apply.
        const BodyBudget budget = size > MAX_BYTES ? BodyBudget{MAX_BYTES, "Request exceeds 16 MiB"}
                                                   : body_budget(request.path);
        if (size > budget.limit) {
            exchange.send_json(error_body(budget.message), 413);
            return;
        }
        // The cast is sound because declared_body_size accepts digits only and cannot return a
        // negative number.
        const std::string text = exchange.read_body(static_cast<std::size_t>(size));
        json body;
        try {
            body = read_json_body(text, body_mode(request.path), budget.values);
        } catch (const core::JsonTooManyValues&) {
            // A body within its bytes but with too many values is refused like an oversized one,
            // with the same message and status.
            throw core::ReportReadError(budget.message, 413);
        }
        // The steps below look up members by name, so an array or a bare value has to stop here.
        if (!body.is_object()) throw core::ValueError("JSON body must be an object");
        apply_parsed_budgets(request.path, text, body);
        // Runs after the call above, which may replace the body, so both this check and the route
        // see the final reading.
        apply_legacy_research_budget(request.path, text.size(), body);
        // The route receives the path and body but not the query, so controls placed there would
        // go unnoticed. The question mark alone is enough for a refusal.
        if (manual_import_routes::is_manual_import_path(request.path) &&
            request.target.find('?') != std::string::npos) {
            throw core::ValueError("Import write controls belong in the JSON body only");
        }
        if (hand_archive_routes::is_hand_archive_path(request.path) && request.target.find('?') != std::string::npos) {
            throw core::ValueError("Hand archive POST controls belong in the JSON body only");
        }
        api_post(exchange, request.path, body);
    });
}

void Handler::do_unsupported(Exchange& exchange) const {
    exchange.send_json(error_body("Unsupported method ('" + exchange.request().method + "')"), 501);
}

void Handler::api_get(Exchange& exchange, const std::string& path, const json& params) const {
    // Asked anew for each request, because the pointer is null while databases are being opened or
    // closed. Those moments give a 503, which tells the client to try later.
    application::Application* app = context_.app();
    if (app == nullptr) throw core::ReportReadError("Quillmark is preparing or closing its databases.", 503);
    server::ApplicationRoutes routes(*app);
    // The routes object lives until send_reply returns, so a streamed reply may still draw on it
    // while it is being sent.
    send_reply(exchange, server::get_api(routes, path, params));
}

// Applies a 262144-byte limit inside the wider one of route_budget to research reads that do not
// use the newer transport. A body of exactly that size passes.
void Handler::apply_legacy_research_budget(const std::string& path, std::size_t size, const json& body) const {
    const bool research = (HOLDING_POST_READS.contains(path) && path != "/api/stat-research/opponent-group-status" &&
                           path != "/api/stat-research/opponent-group-proof") ||
                          path == "/api/statistics/research-comparison" ||
                          path == "/api/statistics/research-comparison/hands";
    // The cheap tests come first: other paths, small bodies and bodies that show the newer
    // transport themselves leave without taking a lock.
    if (!research || size <= 262144 || opponent_group_consumers::new_transport(body)) return;
    // A pinned statistic may need the newer transport: asked of the active
    // store's engine, under the locks that keep it the active one.
    application::Application* app = context_.app();
    if (app == nullptr) throw core::ReportReadError("Quillmark is preparing or closing its databases.", 503);
    // The switch lock is taken before the store's lock, and the reference to the store holds only
    // while it is kept. Taking the two in the opposite order elsewhere could deadlock. It is
    // shared, so other readers are not held up.
    std::shared_lock switch_guard(app->switch_lock);
    store::Store& store = app->store();
    std::lock_guard store_guard(store.lock);
    const auto question = body.find("question");
    // The statistic may sit at the top of the body or inside its "question" object, so both are
    // asked; one match is enough to lift the limit.
    if (opponent_group_consumers::new_transport(body, store.analytics.get()) ||
        (question != body.end() && question->is_object() &&
         opponent_group_consumers::new_transport(*question, store.analytics.get()))) {
        return;
    }
    throw core::ValueError("Legacy Research requests retain their 256 KiB byte budget");
}

void Handler::api_post(Exchange& exchange, const std::string& path, const json& body) const {
    // Looked up after the body has been read, since a pointer taken before a slow upload could be
    // out of date by now.
    application::Application* app = context_.app();
    if (app == nullptr) throw core::ReportReadError("Quillmark is preparing or closing its databases.", 503);
    server::ApplicationRoutes routes(*app);
    send_reply(exchange, server::post_api(routes, path, body));
}

void Handler::send_static(Exchange& exchange) const {
    const std::string& path = exchange.request().path;
    std::string name;
    if (path == "/" || path == "/index.html") {
        name = "index.html";
    } else if (path == "/hud" || path == "/hud/") {
        name = "hud.html";
    } else {
        // Every leading slash must go: joining a path that starts with one would replace the web
        // root instead of extending it. A path of slashes alone, such as "///", becomes empty and
        // ends as 404.
        name = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    }
    std::error_code ec;
    // Resolving links in the root as well as in the file makes the two comparable part by part.
    const fs::path web = fs::canonical(context_.web_root, ec);
    fs::path file;
    bool found = false;
    if (!ec && !name.empty()) {
        // Resolves ".." and links and fails if the file does not exist, so the test below sees
        // where the file really lies.
        file = fs::canonical(web / name, ec);
        const auto relative = ec ? fs::path() : file.lexically_relative(web);
        // A file outside the root has a relative path that begins with "..": for the root
        // /srv/web, /srv/other/a gives "../other/a". Comparing the first path part, not the first
        // characters, still admits a name like "..notes". Directories fail the last test.
        found = !ec && !relative.empty() && *relative.begin() != ".." && fs::is_regular_file(file, ec);
    }
    if (!found) {
        exchange.send_json(error_body("File not found"), 404);
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    // The whole file is held in memory, so Content-Length matches the bytes sent. An empty file
    // sets the stream's fail bit here, but the resulting text is still correctly empty.
    content << in.rdbuf();
    const std::string bytes = content.str();

    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},         {".css", "text/css"},
        {".js", "application/javascript"}, {".mjs", "application/javascript"}, {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"}, {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},          {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    // The extension is matched in lower case, so ".PNG" works. An unknown one becomes a plain byte
    // stream, which the nosniff header keeps browsers from treating as a script or page.
    const auto type = types.find(lower(file.extension().string()));
    std::string media = type == types.end() ? "application/octet-stream" : type->second;
    // SVG and JSON files go out without a charset; both formats settle their encoding themselves.
    if (media.starts_with("text/") || media == "application/javascript") media += "; charset=utf-8";
    // With no-cache a browser may keep a copy but must ask before using it. No validator such as
    // an ETag is sent, so asking fetches the whole file again and a changed page shows at the next
    // load.
    exchange.send(200,
                  {{"Content-Type", media},
                   {"Content-Length", std::to_string(bytes.size())},
                   {"Cache-Control", "no-cache"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Content-Security-Policy", CSP}},
                  bytes);
}

}  // namespace qm::request_handling
