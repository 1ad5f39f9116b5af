// Managed backups over HTTP against a running backend: the manual backup of
// the active database and the listing, which stays visible while the store
// requires recovery.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quill_mark/core/hashing.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

class BackupRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store(const std::string& dataset = "user") { return backend.bootstrap->app()->store_of(dataset); }
    HttpReply post(const std::string& path, const json& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }

    qm::testing::RunningBackend backend;
};

TEST_F(BackupRoutes, BackupOfTheActiveDatabaseIsListedWithItsRecord) {
    store().import_text(qm::testing::stars_fold_hand("601"));
    const std::string epoch = store().database_epoch;
    const HttpReply taken = post("/api/backup", {{"expected_dataset", "user"}, {"expected_database_epoch", epoch}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    const json reply = taken.json();
    EXPECT_EQ(reply["database_epoch"], epoch);
    const json& record = reply["backup"];
    EXPECT_EQ(record["dataset"], "user");
    EXPECT_EQ(record["role"], "manual");
    EXPECT_EQ(record["counts"]["hand_count"], 1);

    // The demo database is backed up when it is active.
    ASSERT_EQ(post("/api/dataset", {{"dataset", "demo"}}).status, 200);
    const HttpReply demo = post("/api/backup", json::object());
    ASSERT_EQ(demo.status, 200) << demo.body;
    EXPECT_EQ(demo.json()["backup"]["dataset"], "demo");

    store().recovery_required = true;
    store().recovery_error = "Database recovery is required: listing test.";
    const HttpReply listed = get("/api/backups");
    store().recovery_required = false;
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json listing = listed.json();
    EXPECT_EQ(listing["database_epoch"], store("demo").database_epoch);
    ASSERT_EQ(listing["backups"].size(), 2u);
    json user_row;
    for (const auto& row : listing["backups"]) {
        if (row["dataset"] == "user") user_row = row;
    }
    EXPECT_EQ(user_row["sha256"], record["sha256"]);
    EXPECT_EQ(user_row["counts"], record["counts"]);
}

TEST_F(BackupRoutes, BackupIsRefusedOnAStaleContextOrAStoreAwaitingRecovery) {
    const std::string folder = backend.bootstrap->app()->recovery().directory;
    EXPECT_EQ(post("/api/backup", {{"expected_database_epoch", std::string(32, '0')}}).status, 400);
    EXPECT_EQ(post("/api/backup", {{"expected_dataset", "demo"}}).json()["error"],
              "The active database changed in another window. Refresh before continuing.");
    store().recovery_required = true;
    store().recovery_error = "Database recovery is required: route test.";
    const HttpReply refused = post("/api/backup", json::object());
    store().recovery_required = false;
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "Database recovery is required: route test.");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
