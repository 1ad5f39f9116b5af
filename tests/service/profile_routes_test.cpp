// The HUD profile and saved-alias routes through a running backend.

#include <gtest/gtest.h>

#include <string>

#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Drives the profile and alias routes over HTTP and looks into the same process's store for what a
// reply cannot show, such as the read revision and the current epoch. Each test gets its own
// fixture and so its own backend, which must report "ready" before a request is sent. The tests
// follow an optimistic-locking cycle: a read or save hands out a hash or revision, a later request
// sends it back, and a value that has gone stale is refused.
class ProfileRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        // A fatal failure in SetUp keeps the test body from running, so no request is sent to a
        // backend that never became ready.
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    HttpReply post(const std::string& path, const json& body) { return backend.post_json(path, body); }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }

    qm::testing::RunningBackend backend;
};

}  // namespace

TEST_F(ProfileRoutes, PacketSaveAndDelete) {
    const HttpReply packet = get("/api/profiles");
    ASSERT_EQ(packet.status, 200) << packet.body;
    for (const char* key : {"profiles", "profile_hashes", "stat_versions_version", "popup_configuration_version",
                            "statistic_expressions_version", "preset_catalog", "supported_game_scopes",
                            "profile_selection", "profile_selection_hash"}) {
        EXPECT_TRUE(packet.json().contains(key)) << key;
    }
    EXPECT_EQ(packet.json()["statistic_expressions_version"], 2);
    EXPECT_EQ(packet.json()["profiles"].size(), 2u);
    EXPECT_EQ(packet.json()["preset_catalog"]["presets"].size(), 66u);

    // Taken before the save so that the check below can show that storing a profile moves the
    // store's read revision.
    const std::string before = store().read_revision();
    const HttpReply saved = post("/api/profiles", {{"id", "mine"}, {"name", "Mine"}, {"stats", {"vpip"}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    for (const char* key : {"profile", "profile_hash", "profile_selection", "profile_selection_hash", "database_epoch"}) {
        EXPECT_TRUE(saved.json().contains(key)) << key;
    }
    EXPECT_EQ(saved.json()["profile"]["name"], "Mine");
    // The hash from the save must equal the one the packet lists under the same id; otherwise a
    // client could not use either one as its expected hash.
    EXPECT_EQ(saved.json()["profile_hash"], get("/api/profiles").json()["profile_hashes"]["mine"]);
    EXPECT_NE(store().read_revision(), before);

    // A profile needs at least one statistic; an empty list is refused.
    EXPECT_EQ(post("/api/profiles", {{"name", "Mine"}, {"stats", json::array()}}).status, 400);
    // Sent as raw text because a json object holds one value per key and could not carry the
    // repeated name.
    const HttpReply duplicate = qm::testing::http_request(backend.port(), "POST", "/api/profiles",
                                                          {{"Content-Type", "application/json"}},
                                                          "{\"name\": \"A\", \"name\": \"B\", \"stats\": [\"vpip\"]}");
    EXPECT_EQ(duplicate.status, 400);

    // The refused delete must leave the profile in place, since the next request removes it
    // successfully.
    const HttpReply stale = post("/api/profiles/delete", {{"id", "mine"}, {"expected_profile_hash", std::string(64, 'a')}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.error(), "HUD profile changed since it was loaded; reload before saving or removing it");
    // Without expected_profile_hash the delete is unconditional.
    const HttpReply removed = post("/api/profiles/delete", {{"id", "mine"}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.json()["deleted"], true);
    // The same request a second time finds nothing, which shows that the first one really removed
    // the row.
    EXPECT_EQ(post("/api/profiles/delete", {{"id", "mine"}}).error(), "Saved item not found");
}

TEST_F(ProfileRoutes, ActionsHoldTheDatabaseContext) {
    // The requests below share this one hash. It is still accepted after three refusals, so a
    // refused action leaves the selection untouched.
    const std::string hash = get("/api/profiles").json()["profile_selection_hash"].get<std::string>();
    const json action = {{"action", "copy_preset"},
                         {"preset_id", "draw_starter_badugi_v1"},
                         {"preset_revision", 1},
                         {"make_default", true},
                         {"expected_selection_hash", hash}};
    // Leaving the context out is a malformed request (400), while naming an epoch that is not
    // current is a conflict (409), as the next request shows.
    const HttpReply bare = post("/api/profiles", action);
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.error(), "HUD preset and default actions require the selected database and current epoch");

    json moved = action;
    moved["expected_dataset"] = "user";
    moved["expected_database_epoch"] = std::string(32, '0');
    const HttpReply other = post("/api/profiles", moved);
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.error(), "The database changed. Reload HUD profiles before choosing a preset or default.");

    json current = action;
    current["expected_dataset"] = "user";
    current["expected_database_epoch"] = epoch();
    // The context and hash are right here, so the unknown field is what gets refused.
    json extra = current;
    extra["opacity"] = 1;
    const HttpReply unknown = post("/api/profiles", extra);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.error(), "Unknown HUD preset or default request field");

    const HttpReply copied = post("/api/profiles", current);
    ASSERT_EQ(copied.status, 200) << copied.body;
    // A successful copy moves the selection to revision 1 and with it the selection hash, while
    // the epoch stays valid: the repeat below gets past the context check and fails on the hash.
    EXPECT_EQ(copied.json()["profile_selection"]["revision"], 1);
    const HttpReply again = post("/api/profiles", current);  // the hash it sends is now stale
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "HUD game selections changed; reload before choosing a preset or default");
}

TEST_F(ProfileRoutes, AliasSaveAndDelete) {
    const json members = json::array({{{"room", "PokerStars"}, {"player", "a"}}});
    const HttpReply saved = post("/api/aliases", {{"id", "hero"}, {"name", "Hero"}, {"kind", "person"}, {"members", members}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string revision = saved.json()["alias"]["revision"].get<std::string>();
    // A new id and name do not help: the room and player already sit in a person alias, and the
    // message gives that alias's name.
    const HttpReply taken = post("/api/aliases", {{"id", "twin"}, {"name", "Twin"}, {"kind", "person"}, {"members", members}});
    EXPECT_EQ(taken.status, 400);
    EXPECT_EQ(taken.error(), "A player identity already belongs to person alias Hero");

    // Saving under an existing id replaces the alias and moves its revision, which makes the one
    // captured above stale for the delete that follows.
    ASSERT_EQ(post("/api/aliases", {{"id", "hero"}, {"name", "Hero"}, {"members", members}}).status, 200);
    const HttpReply stale = post("/api/aliases/delete", {{"id", "hero"}, {"expected_revision", revision}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "Alias changed since it was loaded; reload before deleting");
    // With no expected_revision the delete goes through whatever the alias's current revision is.
    const HttpReply removed = post("/api/aliases/delete", {{"id", "hero"}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.json()["id"], "hero");
}
