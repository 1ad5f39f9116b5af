// The owner's access token over real HTTP: who is refused before any route
// runs, the bearer and cookie forms, the one-time browser address, and the
// token file itself.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/service/access_token.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"

using qm::testing::http_request;
using qm::testing::HttpReply;
using qm::testing::RunningBackend;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace owner = qm::access_token;
namespace fs = std::filesystem;

namespace {

// One started backend and one unstarted one serve the whole suite, so what a test does to them
// stays for the next: a spent grant remains spent, and a test must leave the first backend
// running.
class AccessToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        backend_ = new RunningBackend();
        other_ = new RunningBackend();  // another data folder, never started
        backend_->start();
        ASSERT_TRUE(backend_->wait_for_state("ready"));
    }
    static void TearDownTestSuite() {
        delete backend_;
        delete other_;
        backend_ = other_ = nullptr;
    }
    static int port() { return backend_->port(); }
    static const std::string& token() { return backend_->state.access_token; }
    static std::string refusal() { return owner::refusal(owner::token_path(backend_->data())); }
    // No Authorization header is given and the request still gets through, because http_request
    // supplies the token by itself. Tests that want to go without one therefore pass an empty
    // Authorization header.
    static int64_t hand_count() {
        return http_request(port(), "GET", "/api/status").json()["hand_count"].get<int64_t>();
    }
    static RunningBackend* backend_;
    static RunningBackend* other_;
};
RunningBackend* AccessToken::backend_ = nullptr;
RunningBackend* AccessToken::other_ = nullptr;

// Keeps the name=value pair in front of the first semicolon and drops attributes such as Path and
// HttpOnly, which a client does not send back. A reply without the header makes the lookup throw.
std::string cookie_of(const HttpReply& reply) {
    const std::string header = reply.headers.at("set-cookie");
    return header.substr(0, header.find(';'));
}

}  // namespace

TEST_F(AccessToken, RequestsWithoutTheOwnersTokenAreRefusedBeforeAnyRoute) {
    // If both folders had the same token, the rows using the other one would carry valid
    // credentials and prove nothing.
    ASSERT_NE(token(), other_->state.access_token);
    const std::string cookie = owner::cookie_name(port());
    const std::string import =
        R"({"text": "PokerStars Hand #1: 5 Card Draw ($0.01/$0.02 USD) - 2024/01/01 0:00:00 ET"})";
    const int64_t hands_before = hand_count();
    // Each row overrides the helper's default token. The wrong token has the right length of 64,
    // the shortened one has 63 characters and the lengthened one 65, so neither a length check nor
    // a prefix match would be enough. The cookie rows empty the Authorization header so that the
    // cookie alone is judged; the correct value under the name for port + 1 is refused as well.
    const struct {
        const char* name;
        Headers credentials;
    } refused[] = {
        {"no token", {{"Authorization", ""}}},
        {"wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}}},
        {"another data folder's token", {{"Authorization", "Bearer " + other_->state.access_token}}},
        {"the lifecycle token", {{"Authorization", "Bearer " + backend_->state.token}}},
        {"token without its scheme", {{"Authorization", token()}}},
        {"another scheme", {{"Authorization", "Basic " + token()}}},
        {"token cut short", {{"Authorization", "Bearer " + token().substr(1)}}},
        {"token with more after it", {{"Authorization", "Bearer " + token() + "0"}}},
        {"cookie of another port", {{"Authorization", ""}, {"Cookie", owner::cookie_name(port() + 1) + "=" + token()}}},
        {"cookie with a wrong token", {{"Authorization", ""}, {"Cookie", cookie + "=" + other_->state.access_token}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Ten credentials times seven requests make 70 refusals. The shutdown request has the
        // right lifecycle token and instance id, so the access token is what it lacks; were it let
        // through, the requests after it could find no backend to answer.
        const struct {
            std::string method;
            std::string target;
            Headers headers;
            std::string body;
        } requests[] = {
            {"GET", "/api/status", {}, ""},
            {"GET", "/api/hands", {}, ""},
            {"POST", "/api/import", {{"Content-Type", "application/json"}}, import},
            {"POST", "/api/watch", {{"Content-Type", "application/json"}}, R"({"folders": ["/"], "enabled": true})"},
            {"GET", "/api/desktop/build-identity", {{"X-Quillmark-Challenge", qm::testing::CHALLENGE}}, ""},
            {"POST", "/api/desktop/shutdown",
             {{"Content-Type", "application/json"},
              {"X-Quillmark-Token", backend_->state.token},
              {"X-Quillmark-Instance", backend_->state.instance_id}},
             "{}"},
            {"DELETE", "/api/hands/1", {}, ""},
        };
        for (const auto& r : requests) {
            Headers headers = r.headers;
            headers.insert(headers.end(), c.credentials.begin(), c.credentials.end());
            const HttpReply reply = http_request(port(), r.method, r.target, headers, r.body);
            EXPECT_EQ(reply.status, 401) << r.method << " " << r.target;
            EXPECT_EQ(reply.error(), refusal()) << r.method << " " << r.target;
            EXPECT_EQ(reply.headers.at("www-authenticate"), "Bearer realm=\"Quillmark\"");
        }
    }
    // Nothing ran: no hand was imported and the backend did not stop.
    EXPECT_EQ(hand_count(), hands_before);
    EXPECT_EQ(backend_->bootstrap->status().state, "ready");
    // Before start-up ends too, the refusal comes before the readiness answer.
    EXPECT_EQ(http_request(other_->port(), "GET", "/api/status").error(), "Quillmark is preparing or closing its databases.");
    EXPECT_EQ(http_request(other_->port(), "GET", "/api/status", {{"Authorization", ""}}).status, 401);
}

// The empty Authorization header switches off the helper's default token, without which a 200 here
// would show nothing.
TEST_F(AccessToken, HealthAndTheFrontEndFilesNeedNoToken) {
    EXPECT_EQ(http_request(port(), "GET", "/api/desktop/health",
                           {{"Authorization", ""}, {"X-Quillmark-Challenge", qm::testing::CHALLENGE}})
                  .status,
              200);
    EXPECT_EQ(http_request(port(), "GET", "/", {{"Authorization", ""}}).status, 200);
    // A wrong Host is still the routes' own refusal.
    EXPECT_EQ(http_request(port(), "GET", "/api/status", {{"Authorization", ""}, {"Host", "evil.example"}}).status,
              403);
}

TEST_F(AccessToken, TheBearerAndTheCookieFormsAreAccepted) {
    // HTTP treats the scheme name as case-insensitive, so bearer and Bearer must both work.
    const std::string lower_scheme = "bearer " + token();
    const Headers accepted[] = {
        {{"Authorization", "Bearer " + token()}},
        {{"Authorization", lower_scheme}},
        {{"Authorization", ""}, {"Cookie", owner::cookie_name(port()) + "=" + token()}},
        {{"Authorization", ""}, {"Cookie", "theme=dark; " + owner::cookie_name(port()) + "=" + token() + "; x=1"}},
    };
    for (const auto& headers : accepted) {
        const HttpReply reply = http_request(port(), "GET", "/api/status", headers);
        EXPECT_EQ(reply.status, 200) << headers.back().second;
        EXPECT_EQ(reply.json()["name"], "Quillmark");
    }
}

TEST_F(AccessToken, TheOneTimeAddressSetsTheCookieOnceAndIsThenRefused) {
    const std::string target = owner::grant_target(token(), backend_->state.instance_id);
    ASSERT_TRUE(target.starts_with("/session?grant="));
    const HttpReply first = http_request(port(), "GET", target, {{"Authorization", ""}});
    ASSERT_EQ(first.status, 303);
    EXPECT_EQ(first.headers.at("location"), "/");
    EXPECT_EQ(first.headers.at("set-cookie"),
              owner::cookie_name(port()) + "=" + token() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(first.headers.at("cache-control"), "no-store");
    EXPECT_EQ(http_request(port(), "GET", "/api/status", {{"Authorization", ""}, {"Cookie", cookie_of(first)}}).status,
              200);

    // The same address comes back within moments of its issue, so it is refused as spent and not
    // as expired, and it sets no second cookie.
    const HttpReply again = http_request(port(), "GET", target, {{"Authorization", ""}});
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.error(), refusal());
    EXPECT_EQ(again.headers.count("set-cookie"), 0u);

    const auto now = std::chrono::system_clock::now();
    std::string tampered = owner::grant_target(token(), backend_->state.instance_id);
    // The last character always changes, whatever it was: 0 becomes 1, anything else becomes 0.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    // The time offsets sit outside the accepted window on both sides: 121 seconds is just past the
    // lifetime, since the grant test below still accepts 119, and an issue time 60 seconds ahead
    // has not been reached.
    const std::string refused[] = {
        owner::grant_target(token(), std::string(32, '9')),              // another instance
        owner::grant_target(other_->state.access_token, backend_->state.instance_id),  // another folder's token
        owner::grant_target(token(), backend_->state.instance_id, now - std::chrono::seconds(121)),  // expired
        owner::grant_target(token(), backend_->state.instance_id, now + std::chrono::seconds(60)),   // not yet issued
        tampered,
        "/session",
        "/session?grant=",
    };
    for (const auto& address : refused) {
        const HttpReply reply = http_request(port(), "GET", address, {{"Authorization", ""}});
        EXPECT_EQ(reply.status, 401) << address;
        EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << address;
    }
}

TEST(AccessTokenGrants, AGrantIsSpentOnceWhileFreshAndForgottenAfterwards) {
    const std::string token(64, 'c');
    const std::string instance(32, 'd');
    owner::Grants grants(token, instance);
    const auto issued = std::chrono::system_clock::now();
    const std::string grant = owner::grant_target(token, instance, issued).substr(std::string("/session?grant=").size());
    EXPECT_TRUE(grants.redeem(grant, issued + std::chrono::seconds(119)));
    // The instant is the same as in the accepted call, so age plays no part: the grant has been
    // spent.
    EXPECT_FALSE(grants.redeem(grant, issued + std::chrono::seconds(119)));
    EXPECT_FALSE(grants.redeem(grant, issued + std::chrono::seconds(121)));  // expired as well by now
    // A backend without a usable token accepts no grant at all.
    owner::Grants tokenless("", instance);
    // The 15 is the length of the prefix /session?grant=, cut off above by its computed size. The
    // grant is made with the same empty token, so the two sides agree and the refusal rests on the
    // token being unusable.
    EXPECT_FALSE(tokenless.redeem(owner::grant_target("", instance).substr(15)));
}

TEST(AccessTokenFile, IsCreatedOnceOwnerOnlyAndRefusedWhenOthersCanReadIt) {
    qm::testing::TempDir folder;
    const std::string data = folder.path().string();
    const std::string path = owner::token_path(data);
    // In a fresh folder read finds nothing; ensure is the call that creates the file.
    EXPECT_FALSE(owner::read(data));
    const std::string token = owner::ensure(data);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(owner::ensure(data), token);  // kept across starts
    EXPECT_EQ(owner::read(data), token);
    fs::create_directory(folder.file("other"));
    EXPECT_NE(owner::ensure(folder.file("other")), token);  // fresh bytes for every folder

    // Three faults share this message: mode 0644, wrong contents and a symbolic link. For each of
    // them ensure throws rather than replace the file, and leaves its removal to the user.
    const std::string message = "The access token file " + path +
                                " must be a file only you can read, holding one token. Remove it and start Quillmark "
                                "again to make a new one.";
    ::chmod(path.c_str(), 0644);
    EXPECT_FALSE(owner::read(data));
    EXPECT_EQ(qm::testing::error_text([&] { owner::ensure(data); }), message);
    ::chmod(path.c_str(), 0600);
    {
        // The mode is back at 0600 and truncating keeps it, so the contents alone are at fault.
        // The temporary stream is destroyed at the end of the statement, which writes and closes
        // the file before ensure reads it.
        std::ofstream(path, std::ios::trunc) << "not a token\n";
    }
    EXPECT_EQ(qm::testing::error_text([&] { owner::ensure(data); }), message);
    // The link cannot be created while a file still has this name.
    fs::remove(path);
    // The link leads to the valid token file made for the other folder, so being a link is its one
    // fault.
    fs::create_symlink(folder.file("other/" + std::string(owner::TOKEN_FILE)), path);
    EXPECT_FALSE(owner::read(data));
    EXPECT_EQ(qm::testing::error_text([&] { owner::ensure(data); }), message);
}
