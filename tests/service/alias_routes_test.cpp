// The player page and saved-alias routes through a running backend: their
// database context, the epoch they answer with, the alias guard of a pinned
// revision and the metadata revision held at publication.

#include <gtest/gtest.h>

#include "quill_mark/service/alias_routes.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "reports/heads_up_hands.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Gives each test a ready backend whose user database holds two imported hands and one saved
// alias, "me", with a single member. The epoch and alias revision kept here are the values that
// tests send back as context and pin.
class AliasRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        auto& user = backend.bootstrap->app()->store_of("user");
        // The import and the alias go straight into the store instead of through HTTP, so the
        // tests below depend on the read routes alone.
        const json hands = json::array({qm::testing::heads_up("1", 0, true), qm::testing::heads_up("2", 5, false)});
        ASSERT_EQ(user.import_text(hands.dump(), "hands.json").to_json()["imported"], 2);
        revision = user.save_alias({{"id", "me"},
                                    {"name", "Me"},
                                    {"kind", "person"},
                                    {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}})}})["revision"];
        epoch = user.database_epoch;
        // The worker's publication of the import would move the metadata
        // revision between a read's admission and its publication.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    // Returns bare parameters without a leading separator; callers add "?" or "&" depending on
    // whether the path already has a query.
    std::string context() const { return "expected_dataset=user&expected_database_epoch=" + epoch; }

    qm::testing::RunningBackend backend;
    std::string epoch;
    std::string revision;
};

}  // namespace

TEST_F(AliasRoutes, PlayersAndAliasMetadata) {
    // The player page accepts both forms, without context and with it, and must give the same
    // content and epoch either way.
    for (const std::string& query : {std::string(), "?" + context()}) {
        const HttpReply players = get("/api/players" + query);
        ASSERT_EQ(players.status, 200) << players.body;
        EXPECT_EQ(players.json()["players"].size(), 2u);
        EXPECT_EQ(players.json()["aliases"][0]["id"], "me");
        EXPECT_TRUE(players.json()["player_directory"].is_array());
        EXPECT_EQ(players.json()["database_epoch"], epoch);
    }

    const HttpReply metadata = get("/api/aliases?" + context());
    ASSERT_EQ(metadata.status, 200) << metadata.body;
    EXPECT_EQ(metadata.json()["aliases"][0]["revision"], revision);
    EXPECT_EQ(metadata.json()["database_epoch"], epoch);
    // The revision used for the check at publication is internal and must be removed before the
    // reply is sent.
    EXPECT_FALSE(metadata.json().contains("_alias_metadata_revision"));

    const HttpReply missing = get("/api/aliases");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.error(), "This report requires the selected database and current database epoch");
    // Alias metadata is stricter than the player page: missing context and an additional parameter
    // are both refused with 400, while a well-formed epoch that does not match is a conflict, 409.
    const HttpReply extra = get("/api/aliases?" + context() + "&limit=1");
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Alias metadata requires only the selected database and epoch");
    EXPECT_EQ(get("/api/aliases?expected_dataset=user&expected_database_epoch=" + std::string(32, '0')).status, 409);
}

TEST_F(AliasRoutes, AliasReadsWithAndWithoutContext) {
    const std::string pinned = "alias_revision=" + revision;
    // Every path here already carries a query, so the pin and the context can be appended with
    // "&".
    for (const std::string path : {"/api/aliases/report?id=me", "/api/aliases/hands?id=me",
                                   "/api/aliases/statistic?id=me&statistic_id=vpip"}) {
        // Without context the read still works and reports the epoch, but has no source_revision.
        // With a pin and context the reply also names the dataset and source revision, and the
        // internal guard field is removed.
        const HttpReply loose = get(path);
        ASSERT_EQ(loose.status, 200) << path << loose.body;
        EXPECT_EQ(loose.json()["alias"]["id"], "me");
        EXPECT_FALSE(loose.json().contains("source_revision")) << path;
        EXPECT_EQ(loose.json()["database_epoch"], epoch);

        const HttpReply held = get(path + "&" + pinned + "&" + context());
        ASSERT_EQ(held.status, 200) << path << held.body;
        EXPECT_EQ(held.json()["dataset"], "user");
        EXPECT_TRUE(held.json()["source_revision"].is_string());
        EXPECT_FALSE(held.json().contains("_alias_publication_guard"));

        // A pin that no longer matches is a conflict, 409, which tells the client to reload.
        // Sending the pin twice is a malformed request, 400, even when both values are correct and
        // equal.
        const HttpReply stale = get(path + "&alias_revision=" + std::string(64, 'a'));
        EXPECT_EQ(stale.status, 409) << path;
        EXPECT_EQ(stale.error(), "Alias membership or semantics changed; reload the selected alias");
        const HttpReply twice = get(path + "&" + pinned + "&" + pinned);
        EXPECT_EQ(twice.status, 400) << path;
        EXPECT_EQ(twice.error(), "Alias membership revision must occur exactly once");
    }
    // The alias's one member counts in both imported hands, hence two hits.
    EXPECT_EQ(get("/api/aliases/statistic?id=me&statistic_id=vpip").json()["hits"], 2);

    const HttpReply sessions = get("/api/aliases/sessions?id=me&" + pinned + "&" + context());
    ASSERT_EQ(sessions.status, 200) << sessions.body;
    ASSERT_EQ(sessions.json()["total"], 1);
    // Both hands fall into one session, and its id from this listing selects them in the next
    // request.
    const std::string session = sessions.json()["sessions"][0]["id"];
    const HttpReply hands =
        get("/api/aliases/sessions/hands?id=me&session_id=" + session + "&" + pinned + "&" + context());
    ASSERT_EQ(hands.status, 200) << hands.body;
    EXPECT_EQ(hands.json()["total"], 2);
    EXPECT_EQ(hands.json()["session_review_version"], 1);
    // The session routes need the context even with a valid pin. The second path also lacks its
    // session_id, yet the context message comes back, so that check is made first.
    for (const char* path : {"/api/aliases/sessions?id=me", "/api/aliases/sessions/hands?id=me"}) {
        const HttpReply refused = get(std::string(path) + "&" + pinned);
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.error(), "This report requires the selected database and current database epoch");
    }
}

// Calls the check directly with three payloads: one without a revision passes, one with the
// store's current revision passes, and one with another revision throws. This needs no race
// between a read and a write.
TEST(AliasPublication, MetadataIsRefusedWhenTheStoreMovedWhileItWasRead) {
    qm::testing::RouteApp app;
    auto& store = app.store();
    EXPECT_NO_THROW(qm::alias_routes::check_metadata_revision(store, {{"aliases", json::array()}}));
    EXPECT_NO_THROW(qm::alias_routes::check_metadata_revision(store, {{"_alias_metadata_revision", store.read_revision()}}));
    // Caught by hand rather than with a throw assertion because the sentence itself is checked
    // too; the explicit failure covers the case where nothing is thrown.
    try {
        qm::alias_routes::check_metadata_revision(store, {{"_alias_metadata_revision", "an earlier revision"}});
        ADD_FAILURE() << "stale alias metadata was published";
    } catch (const qm::alias_scope::AliasScopeConflict& conflict) {
        EXPECT_STREQ(conflict.what(), "Alias metadata changed while it was read; refresh it");
    }
}
