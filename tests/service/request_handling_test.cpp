#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "quill_mark/core/json.hpp"
#include "quill_mark/service/request_handling.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"

using qm::testing::http_request;
using qm::testing::HttpReply;
using qm::testing::RawConnection;
using qm::testing::RunningBackend;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;
namespace handling = qm::request_handling;

namespace {

class RequestHandling : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = new RunningBackend();
        backend_->start();
        ASSERT_TRUE(backend_->wait_for_state("ready"));
    }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }
    static int port() { return backend_->port(); }
    static std::string epoch() { return backend_->bootstrap->app()->store().database_epoch; }
    static HttpReply post(const std::string& path, const std::string& body, Headers headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return http_request(port(), "POST", path, headers, body);
    }
    static std::string reader_message(const std::string& text) {
        return qm::testing::error_text([&] { qm::core::parse_strict_json(text); });
    }
    static RunningBackend* backend_;
};
RunningBackend* RequestHandling::backend_ = nullptr;

}  // namespace

TEST_F(RequestHandling, PostChecksComeBeforeTheBody) {
    const std::string port_text = std::to_string(port());
    const struct {
        const char* name;
        Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"wrong host", {{"Host", "localhost:1"}, {"Content-Type", "application/json"}}, 403, "Invalid local host"},
        {"foreign origin",
         {{"Origin", "http://localhost:" + std::to_string(port() + 1)}, {"Content-Type", "application/json"}},
         403,
         "Cross-origin writes are not allowed"},
        {"null origin", {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403,
         "Cross-origin writes are not allowed"},
        {"no content type", {}, 415, "Use application/json"},
        {"plain text", {{"Content-Type", "text/plain"}}, 415, "Use application/json"},
        {"mixed-case json", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 404, "Unknown API endpoint"},
        {"same origin", {{"Origin", "http://127.0.0.1:" + port_text}, {"Content-Type", "application/json"}}, 404,
         "Unknown API endpoint"},
        {"empty origin", {{"Origin", ""}, {"Content-Type", "application/json"}}, 404, "Unknown API endpoint"},
        {"length not a number", {{"Content-Type", "application/json"}, {"Content-Length", "12x"}}, 400,
         "invalid literal for int() with base 10: '12x'"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_request(port(), "POST", "/api/unknown", c.headers, "{}");
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
}

// A header that decides a check or the body is refused when repeated, before
// any route (the lifecycle routes included) reads one copy of it.
TEST_F(RequestHandling, RepeatedDecidingHeadersAreRefused) {
    const std::string host = "127.0.0.1:" + std::to_string(port());
    const std::string origin = "http://" + host;
    const Headers json_type = {{"Content-Type", "application/json"}};
    const struct {
        const char* name;
        std::string method;
        std::string path;
        Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"host twice", "POST", "/api/unknown", {{"Host", host}, {"Host", host}, json_type[0]}, 400,
         "Repeated Host header"},
        {"host in two letter cases", "GET", "/api/status", {{"Host", host}, {"host", "localhost:1"}}, 400,
         "Repeated Host header"},
        {"empty origin then a foreign one", "POST", "/api/unknown",
         {{"Origin", ""}, {"Origin", "http://evil.example"}, json_type[0]}, 400, "Repeated Origin header"},
        {"content type twice", "POST", "/api/unknown",
         {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}, 400, "Repeated Content-Type header"},
        {"content length twice", "POST", "/api/unknown",
         {json_type[0], {"Content-Length", "2"}, {"Content-Length", "2"}}, 400, "Repeated Content-Length header"},
        {"lifecycle route", "GET", "/api/desktop/health",
         {{"Host", host}, {"Host", host}, {"X-Quillmark-Challenge", qm::testing::CHALLENGE}}, 400,
         "Repeated Host header"},
        {"each once", "POST", "/api/unknown",
         {{"Host", host}, {"Origin", origin}, json_type[0], {"Content-Length", "2"}}, 404, "Unknown API endpoint"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_request(port(), c.method, c.path, c.headers, c.method == "POST" ? "{}" : "");
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
}

// Header lines as RFC 9112 reads them: what another reader could take for
// a different header, or frame another way, is refused before any check
// reads it (a foreign Origin written with a space before its colon must not
// pass as no Origin at all).
TEST_F(RequestHandling, HeadersThatReadersCouldTakeTwoWaysAreRefused) {
    const std::string foreign = "http://evil.example";
    const std::string token_header = "Bearer " + backend_->state.access_token;
    const struct {
        const char* name;
        std::string method;
        Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"space before the colon", "POST", {{"Origin ", foreign}}, 400, "Invalid request header"},
        {"tab before the colon", "POST", {{"Origin\t", foreign}}, 400, "Invalid request header"},
        {"space inside the name", "GET", {{"X Forwarded", "a"}}, 400, "Invalid request header"},
        {"separator in the name", "GET", {{"X-(comment)", "a"}}, 400, "Invalid request header"},
        {"NUL in a value", "GET", {{"X-Note", std::string("a\0b", 3)}}, 400, "Invalid request header"},
        {"carriage return in a value", "GET", {{"X-Note", "a\rb"}}, 400, "Invalid request header"},
        {"negative length", "POST", {{"Content-Length", "-1"}}, 400, "invalid literal for int() with base 10: '-1'"},
        {"signed length", "POST", {{"Content-Length", "+2"}}, 400, "invalid literal for int() with base 10: '+2'"},
        {"hexadecimal length", "POST", {{"Content-Length", "0x2"}}, 400, "invalid literal for int() with base 10: '0x2'"},
        {"two lengths in one", "POST", {{"Content-Length", "2, 2"}}, 400,
         "invalid literal for int() with base 10: '2, 2'"},
        {"bad length on a read", "GET", {{"Content-Length", "-5"}}, 400, "invalid literal for int() with base 10: '-5'"},
        {"repeated length", "POST", {{"Content-Length", "2"}, {"Content-Length", "2"}}, 400,
         "Repeated Content-Length header"},
        {"repeated authorization", "GET", {{"Authorization", token_header}, {"Authorization", token_header}}, 400,
         "Repeated Authorization header"},
        {"repeated cookie", "GET", {{"Cookie", "a=1"}, {"Cookie", "b=2"}}, 400, "Repeated Cookie header"},
        {"repeated origin", "POST", {{"Origin", ""}, {"origin", foreign}}, 400, "Repeated Origin header"},
        // The same headers written plainly pass on to their checks.
        {"plain foreign origin", "POST", {{"Origin", foreign}}, 403, "Cross-origin writes are not allowed"},
        {"plain length", "POST", {{"Content-Length", "2"}}, 404, "Unknown API endpoint"},
        {"value with a tab", "GET", {{"X-Note", "a\tb"}}, 404, "Unknown API endpoint"},
    };
    for (const auto& c : cases) {
        Headers headers = {{"Content-Type", "application/json"}};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        const HttpReply reply = http_request(port(), c.method, "/api/unknown", headers, c.method == "POST" ? "{}" : "");
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
}

TEST_F(RequestHandling, OversizedBodiesAreRefusedWithoutReadingThem) {
    const struct {
        const char* path;
        int64_t declared;
        const char* error;
    } cases[] = {
        {"/api/import", 16777217, "Request exceeds 16 MiB"},
        {"/api/statistics/research-comparison", 1048577, "Research comparison request exceeds 256 KiB"},
        {"/api/stat-research/opponent-group-status", 524289, "Holding research request exceeds 256 KiB"},
        {"/api/players/sizing-tells/hands", 65537, "Historical analysis request exceeds 64 KiB"},
        {"/api/research-workbooks/save", 2097153, "Saved Research request exceeds 1 MiB"},
    };
    for (const auto& c : cases) {
        // Only the headers are sent: the answer must come without the body.
        RawConnection connection(port());
        connection.send(std::string("POST ") + c.path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                        "\r\n" + qm::testing::bearer_line(port()) +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.declared) +
                        "\r\n\r\n");
        const HttpReply reply = connection.reply();
        EXPECT_EQ(reply.status, 413) << c.path;
        EXPECT_EQ(reply.error(), c.error) << c.path;
    }
    // A body exactly at a route's budget passes on to the route.
    const std::string at_limit = "{\"a\": \"" + std::string(524288 - 9, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 524288u);
    EXPECT_EQ(post("/api/stat-research/opponent-group-status", at_limit).error(),
              "This report requires the selected database and current database epoch");
}

// Saved Research bodies keep 1 MiB unless they speak one of the transports
// that carry large recipes.
TEST_F(RequestHandling, LegacySavedResearchBodiesKeepTheirMiB) {
    const auto body = [](const std::string& schema, std::size_t size) {
        const std::string head = "{\"schema_version\": " + schema + ", \"a\": \"";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    const std::string legacy = "Legacy Saved Research requests retain their 1 MiB byte budget";
    const struct {
        const char* schema;
        std::size_t size;
        bool refused;
    } cases[] = {
        {"1", 1048577, true}, {"1", 1048576, false}, {"8", 1048577, true}, {"\"5\"", 1048577, true},
        {"5", 1048577, false}, {"9", 2097152, false}, {"true", 1048577, true},
    };
    for (const auto& c : cases) {
        const std::string text = body(c.schema, c.size);
        ASSERT_EQ(text.size(), c.size);
        const HttpReply reply = post("/api/research-workbooks/save", text);
        if (c.refused) {
            EXPECT_EQ(reply.status, 400) << c.schema << " " << c.size;
            EXPECT_EQ(reply.error(), legacy) << c.schema << " " << c.size;
        } else {
            EXPECT_NE(reply.error(), legacy) << c.schema << " " << c.size;
        }
    }
}

// A body small in bytes can still be a large tree: each route also bounds
// the values its body holds (one per 32 bytes of its byte budget, at least
// 65,536), with the same 413 message.
TEST_F(RequestHandling, BodiesHoldAtMostTheirRoutesNumberOfValues) {
    const auto zeros = [](std::size_t count) {
        std::string body = "{\"a\": [0";
        for (std::size_t i = 1; i < count; ++i) body += ",0";
        return body + "]}";
    };
    const struct {
        const char* path;
        std::size_t values;
        const char* error;
    } routes[] = {
        {"/api/players/line-explorer", 65536, "Line explorer request exceeds 2 MiB"},
        {"/api/result-comparisons", 131072, "Comparison request exceeds 4 MiB"},
    };
    for (const auto& route : routes) {
        EXPECT_EQ(handling::body_budget(route.path).values, route.values) << route.path;
        // The object and its array count too.
        const HttpReply refused = post(route.path, zeros(route.values - 1));
        EXPECT_EQ(refused.status, 413) << route.path;
        EXPECT_EQ(refused.error(), route.error) << route.path;
        const HttpReply within = post(route.path, zeros(route.values - 2));
        EXPECT_NE(within.status, 413) << route.path << " " << within.body.substr(0, 200);
    }
    EXPECT_EQ(handling::body_budget("/api/players/statistic-breakdown").values, 65536u);
    EXPECT_EQ(handling::body_budget("/api/import").values, 524288u);
}

TEST_F(RequestHandling, BodiesAreReadInTheirRoutesJsonMode) {
    const struct {
        const char* path;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"/api/import", "{\"text\": 1,", 400, reader_message("{\"text\": 1,")},
        {"/api/import", "", 400, reader_message("")},
        {"/api/import", "[1, 2]", 400, "JSON body must be an object"},
        {"/api/import", "{\"text\": \"a\", \"text\": \"b\"}", 400, "Source JSON contains duplicate fields: text"},
        {"/api/import", "{\"n\": NaN}", 400, "Source JSON numbers must be finite"},
        {"/api/research-workbooks/save", "{\"a\": 1, \"a\": 2}", 400, "Source JSON contains duplicate fields: a"},
        {"/api/report-views", "{\"a\": 1, \"a\": 2}", 400, "Saved report view JSON contains duplicate fields: a"},
        {"/api/report-views/delete", "{\"n\": Infinity}", 400, "Saved report view JSON numbers must be finite"},
        // The alias save reads leniently: the body reaches its own checks.
        {"/api/aliases", "{\"a\": 1, \"a\": 2}", 400, "Alias name must be a nonempty string up to 100 characters"},
        {"/api/aliases", "{\"n\": NaN}", 400, "Alias name must be a nonempty string up to 100 characters"},
        {"/api/aliases", std::string(1100, '[') + std::string(1100, ']'), 400,
         "JSON nesting exceeds the supported request depth"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(reply.error(), c.error) << c.path << " " << c.body.substr(0, 40);
    }
    const HttpReply saved = post("/api/aliases", "{\"name\": \"A\", \"name\": \"Hero\", "
                                                 "\"members\": [{\"room\": \"PokerStars\", \"player\": \"a\"}]}");
    EXPECT_EQ(saved.json()["alias"]["name"], "Hero");  // the second value kept
    EXPECT_EQ(saved.json()["database_epoch"], epoch());
}

TEST_F(RequestHandling, GetRoadChecksHostQueryAndMethod) {
    const struct {
        std::string target;
        Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"/api/results", {{"Host", "localhost"}}, 403, "Invalid local host"},
        {"/api/results?game_kind=cash&game_kind=", {}, 400, "Game filter controls must occur exactly once: game_kind"},
        {"/api/results?room=a&tournament_id=t&room=b", {}, 400, "Game filter controls must occur exactly once: room"},
        {"/api/results?situation=a&situation=b", {}, 400, "Study situation must occur exactly once"},
        {"/api/hud?table=a&table=b", {}, 400, "HUD request controls must occur exactly once: table"},
        {"/api/statistics?scope=hud&x=1&x=2", {}, 400, "HUD request controls must occur exactly once: x"},
        // A context-checked report names the repeated control before the HUD rule.
        {"/api/results?scope=hud&x=1&x=2", {}, 400, "Report controls must occur exactly once: x"},
        {"/api/aliases/report?alias_revision=a&alias_revision=b", {}, 400,
         "Alias membership revision must occur exactly once"},
        {"/api/players/line-explorer?x=1", {}, 405, "Use a bounded application/json POST for this read-only comparison"},
        {"/api/stat-research/prior-holdings", {}, 405, "Earlier holding previews require bounded POST JSON"},
        {"/api/no-such-report?expected_dataset=demo", {}, 400,
         "The active database changed in another window. Refresh before continuing."},
        {"/api/no-such-report?expected_database_epoch=" + std::string(32, '0'), {}, 400,
         "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
         "device."},
        {"/api/no-such-report?room=a&room=b&expected_dataset=user", {}, 404, "Unknown API endpoint"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = http_request(port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.error(), c.error) << c.target;
        }
    }
    EXPECT_EQ(http_request(port(), "PUT", "/api/results", {}, "").status, 501);
}

TEST_F(RequestHandling, QueryControlsKeepTheLastNonBlankValue) {
    const auto params = handling::parse_query("a=1&a=2&a=&b=x+y%21&c=&d&version=3&version=", "/api/hands");
    EXPECT_EQ(params, (nlohmann::json{{"a", "2"}, {"b", "x y!"}, {"version", ""}}));
    // A context-checked report takes every control exactly as sent, blank
    // values and the stakes text included.
    const auto exact = handling::parse_query("a=&stakes=&expected_dataset=user", "/api/results");
    EXPECT_EQ(exact, (nlohmann::json{{"a", ""}, {"stakes", ""}, {"expected_dataset", "user"}}));
    const auto hud = handling::parse_query("table=t&scope=hud&stakes=", "/api/hud");
    EXPECT_EQ(hud["table"], "t");
    EXPECT_TRUE(hud["stakes"].is_null());
    EXPECT_EQ(handling::parse_query("game_kind=", "/api/results")["game_kind"], "");
    EXPECT_EQ(qm::testing::error_text([] { handling::parse_query("stakes=1&stakes=2", "/api/results"); }),
              "Recorded stakes must occur exactly once");
}

TEST_F(RequestHandling, StaticFilesStayInsideTheWebFolder) {
    for (const char* target : {"/", "/index.html", "/index.html?v=2"}) {
        const HttpReply page = http_request(port(), "GET", target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_EQ(page.body, "<!doctype html><title>Quillmark</title>");
        EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.headers.at("cache-control"), "no-cache");
        EXPECT_EQ(page.headers.at("content-security-policy"),
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                  "connect-src 'self'; frame-ancestors 'none'");
    }
    for (const char* target : {"/hud", "/hud/"}) EXPECT_EQ(http_request(port(), "GET", target).body, "<!doctype html><title>HUD</title>");
    const HttpReply script = http_request(port(), "GET", "//assets/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers.at("content-type"), "application/javascript; charset=utf-8");

    fs::create_symlink(backend_->root.path() / "secret.txt", backend_->root.path() / "web" / "leak.txt");
    for (const char* target : {"/../secret.txt", "/assets/../../secret.txt", "/leak.txt", "/missing.css", "/assets"}) {
        const HttpReply refused = http_request(port(), "GET", target);
        EXPECT_EQ(refused.status, 404) << target;
        EXPECT_EQ(refused.error(), "File not found") << target;
    }
}

TEST_F(RequestHandling, RepliesEscapeLoneSurrogatesAndRefuseBadKeys) {
    // Reply writing is reached through a request of its own: a connection
    // pair whose server side is an Exchange.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    {
        qm::http_server::Connection server_side(pair[0], std::chrono::seconds(5));
        handling::Exchange exchange(server_side);
        exchange.send_json(nlohmann::ordered_json{{"text", "a\xED\xA0\x80z"}});
        EXPECT_EQ(qm::testing::error_text([&] {
                      exchange.send_json(nlohmann::ordered_json{{"bad\xED\xA0\x80", 1}});
                  }),
                  "JSON response contains an invalid Unicode key");
        server_side.cut();
    }
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    ::close(pair[1]);
    const HttpReply reply = RawConnection::parse(received);
    EXPECT_EQ(reply.status, 200);
    // The escape is text of the value, so the JSON writer escapes its backslash.
    EXPECT_EQ(reply.body, "{\"text\": \"a\\\\ud800z\"}");
}

TEST(RequestHead, RefusesWhatIsNotAnHttpOneRequestHead) {
    std::string many_headers = "GET / HTTP/1.1";
    for (int i = 0; i < 101; ++i) many_headers += "\r\nX-" + std::to_string(i) + ": v";
    const struct {
        const char* name;
        std::string head;
        int status;
        std::string error;
    } cases[] = {
        {"empty", "", 400, "Bad request syntax"},
        {"no version", "GET /", 400, "Bad request syntax"},
        {"one space only", "GET HTTP/1.1", 400, "Bad request syntax"},
        {"other version", "GET / HTTP/2.0", 400, "Bad request syntax"},
        {"header without colon", "GET / HTTP/1.1\r\nHost 127.0.0.1", 400, "Bad request syntax"},
        {"header without name", "GET / HTTP/1.1\r\n: value", 400, "Bad request syntax"},
        {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b: c", 400, "Bad request syntax"},
        {"blank header line", "GET / HTTP/1.1\r\n\r\nHost: a", 400, "Bad request syntax"},
        {"101 headers", many_headers, 431, "Too many headers"},
    };
    for (const auto& c : cases) {
        const handling::ParsedHead parsed = handling::parse_request_head(c.head);
        EXPECT_EQ(parsed.status, c.status) << c.name;
        EXPECT_EQ(parsed.error, c.error) << c.name;
    }
    many_headers.resize(many_headers.rfind("\r\n"));
    EXPECT_EQ(handling::parse_request_head(many_headers).status, 0) << "100 headers are allowed";
}

TEST(RequestHead, SplitsTargetQueryAndFragmentAndTrimsHeaderValues) {
    const handling::ParsedHead parsed = handling::parse_request_head(
        "GET /api/hands?limit=5&q=a b#top HTTP/1.0\r\nhost:\t127.0.0.1:9 \r\nX-Empty:\r\nX-Colon: a:b");
    ASSERT_EQ(parsed.status, 0) << parsed.error;
    const handling::Request& request = parsed.request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/hands?limit=5&q=a b#top");  // spaces inside the target stay in it
    EXPECT_EQ(request.path, "/api/hands");
    EXPECT_EQ(request.query, "limit=5&q=a b");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:9");
    EXPECT_EQ(request.header("x-empty"), "");
    EXPECT_EQ(request.header("X-Colon"), "a:b");
    EXPECT_EQ(request.headers.size(), 3u);
}
