// The HUD ownership routes through a running backend.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/hashing.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/shared_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Drives the HUD ownership endpoints over HTTP: resolving a source, importing with its ticket,
// saving an account, then previewing and applying a review of stored hands. The writes are chained
// by a policy revision that each request must state as it currently stands, so the steps of the
// first test cannot be reordered. Requests also name the dataset and its database epoch, which the
// fixture adds unless told not to. The second test covers refusals: missing, repeated, surplus or
// outdated fields, and watched-source edits.
const std::string OWNERSHIP_MOVED =
    "The database changed or is being restored. Refresh ownership settings; your draft is preserved.";

// Each test gets its own running backend. The helpers read the epoch from the store on each call,
// so a request built through them carries the value that is current at that moment.
class OwnershipRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    // The body is taken by value, so adding the context does not alter the caller's object. With
    // context left on, any dataset or epoch already in the body is overwritten; a test that sends
    // its own or none must pass false.
    HttpReply post(const std::string& path, json body, bool context = true) {
        if (context) {
            body["expected_dataset"] = "user";
            body["expected_database_epoch"] = epoch();
        }
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    std::string context() { return "expected_dataset=user&expected_database_epoch=" + epoch(); }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    // Takes the store lock itself, so it must not be called by code that already holds that lock.
    std::string read_revision() {
        std::lock_guard guard(store().lock);
        return store().read_revision();
    }

    qm::testing::RunningBackend backend;
};

}  // namespace

TEST_F(OwnershipRoutes, ReviewedImportAndAccountsEndToEnd) {
    const auto whole = qm::testing::read_shared_fixture("pokerstars-draw/5-Carddraw-USD-0.10-0.20-200911.txt");
    if (!whole) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    // The first three hands.
    size_t end = 0;
    // Each pass finds the next line that starts with PokerStars, searching from one past the last
    // match. The first header has no newline before it, so three passes stop at the newline before
    // the fourth hand, and the cut below keeps hands one to three. The fixture needs at least four
    // hands, because a failed search would wrap end + 1 round to zero.
    for (int i = 0; i < 3; ++i) end = whole->find("\nPokerStars", end + 1);
    const std::string text = whole->substr(0, end + 1);

    const std::string before = read_revision();
    // The source is named by the SHA-256 of the exact text, so the import below has to send the
    // same bytes. The request states policy revision 0 and the reply reports 1.
    const HttpReply resolved = post("/api/hud/ownership/sources/resolve",
                                    {{"inputs", {qm::core::sha256_hex(text)}},
                                     {"purpose", "own_history"},
                                     {"expected_policy_revision", 0}});
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_EQ(resolved.json()["dataset"], "user");
    EXPECT_EQ(resolved.json()["policy_revision"], 1);
    // Resolving a source moves the policy revision but leaves the store's read revision as it was.
    EXPECT_EQ(read_revision(), before);
    const json ticket = resolved.json()["tickets"][0]["hud_source"];

    const HttpReply imported = post("/api/import", {{"text", text}, {"hud_source", ticket}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.json()["hud_ownership"]["state"], "current");
    EXPECT_EQ(imported.json()["hud_ownership"]["witnesses_created"], 3);
    // The same text and ticket are sent again: all three hands count as duplicates and no second
    // set of witnesses is created.
    const HttpReply again = post("/api/import", {{"text", text}, {"hud_source", ticket}});
    EXPECT_EQ(again.json()["duplicates"], 3);
    EXPECT_EQ(again.json()["hud_ownership"]["witnesses_created"], 0);

    // A null id with version 0 asks for a new record. It states revision 1, left by the resolve
    // step, and moves the policy to 2.
    const HttpReply account = post("/api/hud/ownership/accounts",
                                   {{"record", {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"},
                                                {"enabled", true}}},
                                    {"version", 0},
                                    {"expected_policy_revision", 1}});
    ASSERT_EQ(account.status, 200) << account.body;
    EXPECT_EQ(account.json()["changed"], true);
    EXPECT_EQ(account.json()["policy_revision"], 2);
    // The policy revision sent here is the current 2, so the 409 comes from asking to create an
    // account that already exists, not from an outdated revision.
    const HttpReply stale = post("/api/hud/ownership/accounts",
                                 {{"record", {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"},
                                              {"enabled", true}}},
                                  {"version", 0},
                                  {"expected_policy_revision", 2}});
    EXPECT_EQ(stale.status, 409);

    const HttpReply listing = get("/api/hud/ownership/accounts?" + context());
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_EQ(listing.json()["total"], 1);
    EXPECT_EQ(listing.json()["dataset"], "user");
    const HttpReply sources = get("/api/hud/ownership/sources?kind=input&" + context());
    ASSERT_EQ(sources.status, 200) << sources.body;
    EXPECT_EQ(sources.json()["sources"][0]["purpose"], "own_history");
    // The limit has to be written in plain form: 0100 is refused because of its leading zero, not
    // read as 100.
    EXPECT_EQ(get("/api/hud/ownership/accounts?limit=0100&" + context()).error(), "Invalid limit");

    // Preview and apply over the stored hands.
    const json ids = {1, 2, 3};
    const HttpReply preview = post("/api/hud/ownership/review/preview", {{"ids", ids}, {"purpose", "own_history"}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.json()["summary"]["selected"], 3);
    // Apply needs the token from the preview of the same ids and purpose, along with the current
    // policy revision. It creates three witnesses of its own although the import had already made
    // three.
    const HttpReply applied = post("/api/hud/ownership/review/apply",
                                   {{"ids", ids},
                                    {"purpose", "own_history"},
                                    {"preview_token", preview.json()["preview_token"]},
                                    {"expected_policy_revision", 2}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.json()["witnesses_created"], 3);
    // A preview token works once. The second use gets 409 even though the request states the next
    // policy revision, 3.
    const HttpReply replay = post("/api/hud/ownership/review/apply",
                                  {{"ids", ids},
                                   {"purpose", "own_history"},
                                   {"preview_token", preview.json()["preview_token"]},
                                   {"expected_policy_revision", 3}});
    EXPECT_EQ(replay.status, 409) << replay.body;
}

TEST_F(OwnershipRoutes, ContextFieldsAndDeferredWatchReviews) {
    EXPECT_EQ(get("/api/hud/ownership/accounts").status, 400);
    EXPECT_EQ(get("/api/hud/ownership/accounts").error(),
              "Ownership requests require the selected database and current database epoch");
    // A context that is absent is a malformed request and gets 400; one that is complete but names
    // another epoch is a conflict and gets 409.
    const HttpReply other = get("/api/hud/ownership/sources?expected_dataset=user&expected_database_epoch=" +
                                std::string(32, '0'));
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.error(), OWNERSHIP_MOVED);
    // Both values of limit would be valid alone. The repeat itself is refused, so neither the
    // first nor the last value silently wins.
    const HttpReply repeated = get("/api/hud/ownership/accounts?limit=1&limit=2&" + context());
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.error(), "Report controls must occur exactly once: limit");

    const json record = {{"id", nullptr}, {"room", "PokerStars"}, {"player", "Hero"}, {"enabled", true}};
    // The context and the three expected fields are all present, so the extra x alone causes the
    // refusal.
    const HttpReply extra = post("/api/hud/ownership/accounts",
                                 {{"record", record}, {"version", 0}, {"expected_policy_revision", 0}, {"x", 1}});
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Provide exactly the ownership request fields and current database context");
    const HttpReply missing =
        post("/api/hud/ownership/accounts", {{"record", record}, {"version", 0}, {"expected_policy_revision", 0}}, false);
    EXPECT_EQ(missing.status, 400);
    // This body brings its own epoch, so it is posted with context off; otherwise the helper would
    // replace that epoch with the current one and the request would not conflict.
    json moved = {{"record", record}, {"version", 0}, {"expected_policy_revision", 0},
                  {"expected_dataset", "user"}, {"expected_database_epoch", std::string(32, '0')}};
    const HttpReply epoch_moved = post("/api/hud/ownership/accounts", moved, false);
    EXPECT_EQ(epoch_moved.status, 409);
    EXPECT_EQ(epoch_moved.error(), OWNERSHIP_MOVED);

    // A watch_root record also states an expected watch revision, next to the policy revision and
    // the record's version.
    const json watch = {{"record",
                         {{"id", nullptr},
                          {"kind", "watch_root"},
                          {"target", "/home/me/hands"},
                          {"enabled", true},
                          {"purpose", "own_history"}}},
                        {"version", 0},
                        {"expected_policy_revision", 0},
                        {"expected_watch_revision", 0}};
    const HttpReply local = post("/api/hud/ownership/sources", watch);
    EXPECT_EQ(local.status, 400);
    ASSERT_EQ(post("/api/demo", json::object(), false).status, 200);
    // The same watch request with the demo store's own dataset and epoch, so the context matches
    // and the refusal is about editing watched sources on the demo database. It is sent without
    // the helper, which would write the user context over it.
    json demo = watch;
    demo["expected_dataset"] = "demo";
    demo["expected_database_epoch"] = backend.bootstrap->app()->store_of("demo").database_epoch;
    const HttpReply on_demo = qm::testing::http_request(backend.port(), "POST", "/api/hud/ownership/sources",
                                                        {{"Content-Type", "application/json"}}, demo.dump());
    EXPECT_EQ(on_demo.status, 400);
    EXPECT_EQ(on_demo.error(), "Switch to your local database to edit watched-source eligibility");
}
