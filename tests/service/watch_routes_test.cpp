// Watched folders through a running backend: a folder enabled over HTTP,
// hands appended there reaching the hand list and the tables with their
// capture state, the request shapes and contexts, and the worker thread
// joined at shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using qm::testing::HttpReply;
namespace fs = std::filesystem;

namespace {

// Whether this process has a thread of that (shortened) name.
bool thread_named(const std::string& name) {
    // Linux lists one directory per thread of the process here, each with the thread's name in its
    // comm file, so the helper works only where /proc is mounted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // The kernel keeps 15 characters of a thread name, so quillmark-history-watcher is looked
        // for as quillmark-histo. A thread that ends between the listing and the read makes
        // getline fail and is passed over.
        if (std::getline(comm, line) && line == name.substr(0, 15)) return true;
    }
    return false;
}

class WatchRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        fs::create_directories(folder);
    }

    HttpReply post(const std::string& path, const json& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    json get(const std::string& target) { return json::parse(qm::testing::http_request(backend.port(), "GET", target).body); }
    std::string epoch(const std::string& dataset) { return backend.bootstrap->app()->store_of(dataset).database_epoch; }
    // The watch epoch is that of the user store whatever dataset is named: context("demo") pairs
    // the demo store's epoch with the user store's.
    json context(const std::string& dataset = "user") {
        return {{"expected_dataset", dataset},
                {"expected_database_epoch", epoch(dataset)},
                {"expected_watch_epoch", epoch("user")}};
    }

    qm::testing::RunningBackend backend;
    // Initialised after backend, whose root it reads, so the two members have to keep this order.
    // The root is resolved first because the same text serves as request value, as key in the
    // replies and as path on disk.
    std::string folder = fs::weakly_canonical(backend.root.path()).string() + "/histories";
};

TEST_F(WatchRoutes, EnabledFolderFeedsHandsAndTables) {
    const json status = get("/api/status");
    ASSERT_TRUE(status.contains("watch"));
    EXPECT_EQ(status["watch"]["enabled"], false);
    json body = context();
    // Adds the full choice to the three expected values of the context. The nested braces become
    // JSON objects keyed by the folder's path, and revision 0 is what holds before the first
    // change.
    body.update({{"folders", {folder}},
                 {"enabled", true},
                 {"source_selections", {{folder, nullptr}}},
                 {"hud_reviews", {{folder, {{"purpose", "own_history"}, {"enabled", true}}}}},
                 {"expected_watch_revision", 0},
                 {"expected_policy_revision", status["watch"]["ownership_policy_revision"]}});
    const HttpReply enabled = post("/api/watch", body);
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    const json watch = enabled.json()["watch"];
    EXPECT_EQ(watch["enabled"], true);
    EXPECT_EQ(watch["folders"], json({folder}));
    EXPECT_EQ(enabled.json()["database_epoch"], epoch("user"));
    EXPECT_TRUE(thread_named("quillmark-history-watcher"));

    {
        // The inner block closes the stream, so both hands are flushed to disk before the polling
        // starts.
        std::ofstream out(folder + "/table.txt", std::ios::binary);
        out << qm::testing::stars_fold_hand("8101") << "\n\n" << qm::testing::stars_fold_hand("8102") << "\n\n";
    }
    ASSERT_TRUE(qm::testing::eventually([&] { return get("/api/hands")["total"] == 2; }, std::chrono::seconds(30)))
        << get("/api/status")["watch"].dump();
    json tables;
    ASSERT_TRUE(qm::testing::eventually(
        [&] {
            // Kept outside the lambda, so the checks after the wait read the very reply that ended
            // it.
            tables = get("/api/tables")["tables"];
            return tables.size() == 1 &&
                   (tables[0]["capture"]["state"] == "idle" || tables[0]["capture"]["state"] == "pending");
        },
        std::chrono::seconds(30)))
        << tables.dump();
    EXPECT_EQ(tables[0]["capture"]["live"], false);
    EXPECT_EQ(tables[0]["capture"]["source_key"].get<std::string>().substr(0, 5), "file:");
    const std::string binding = tables[0]["binding_id"];
    EXPECT_EQ(get("/api/tables/lookup?binding_id=" + binding)["table"]["capture"]["version"], 1);
    const HttpReply unknown = qm::testing::http_request(
        backend.port(), "GET", "/api/tables/lookup?binding_id=table_" + std::string(32, '0'));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "Imported table not found in the current database");

    // A watched root's review goes through the watcher and raises its revision.
    const json ticket = watch["hud_sources"][folder];
    json review = context();
    // This request is tied to the watcher by expected_watch_revision instead of the watch epoch;
    // its ids and versions come from the reply that enabled the folder.
    review.erase("expected_watch_epoch");
    review.update({{"record",
                    {{"id", ticket["source_review_id"]},
                     {"kind", "watch_root"},
                     {"target", folder},
                     {"purpose", "reference"},
                     {"enabled", true}}},
                   {"version", ticket["source_review_version"]},
                   {"expected_policy_revision", watch["ownership_policy_revision"]},
                   {"expected_watch_revision", watch["watch_revision"]}});
    const HttpReply reviewed = post("/api/hud/ownership/sources", review);
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    EXPECT_FALSE(reviewed.json().contains("watch"));
    // The review's own reply carries no watch part, so its effect is read from the status: one
    // step above the revision given when the folder was enabled.
    EXPECT_EQ(get("/api/status")["watch"]["watch_revision"], watch["watch_revision"].get<int64_t>() + 1);

    backend.stop();
    // The name was found while the backend ran, so its absence now shows that the thread has ended
    // by the time stop() returns.
    EXPECT_FALSE(thread_named("quillmark-history-watcher"));
}

TEST_F(WatchRoutes, RequestShapesAndContexts) {
    json pause = context();
    // pause_only together with enabled true is neither a pause nor a full set of choices, so the
    // shape check refuses it.
    pause.update({{"pause_only", true}, {"enabled", true}});
    const HttpReply refused = post("/api/watch", pause);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Provide the complete watched-folder choices and revisions, or the separate Pause request");
    // The same object is corrected field by field, so each reply below can be put down to the one
    // field that is still wrong.
    pause["enabled"] = false;
    pause["expected_watch_epoch"] = "nope";
    EXPECT_EQ(post("/api/watch", pause).error(), "Watched folders require the current local database epoch");
    pause["expected_watch_epoch"] = epoch("user");
    const HttpReply paused = post("/api/watch", pause);
    ASSERT_EQ(paused.status, 200) << paused.body;
    // Revision 1 shows that neither refused request counted as a change.
    EXPECT_EQ(paused.json()["watch"]["watch_revision"], 1);

    // context("demo") reads that store's epoch, so the demo request has to succeed first.
    ASSERT_EQ(post("/api/demo", json::object()).status, 200);
    json demo = context("demo");
    demo.update({{"pause_only", true}, {"enabled", false}});
    EXPECT_EQ(post("/api/watch", demo).status, 200);  // the watch epoch names the user database
    demo["expected_watch_epoch"] = std::string(32, '0');
    const HttpReply moved = post("/api/watch", demo);
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(moved.error(), "The local capture database changed. Refresh watched folders; your choices are preserved.");
    json stale = context("demo");
    // Here the watch epoch is right and the dataset's epoch is not; either mismatch alone gives
    // 409.
    stale["expected_database_epoch"] = std::string(32, '0');
    stale.update({{"pause_only", true}, {"enabled", false}});
    EXPECT_EQ(post("/api/watch", stale).status, 409);
}

TEST(WatchRoad, ARunningRestoreRefusesBeforeAnyLock) {
    qm::testing::RouteApp app;
    const std::string epoch = app.store().database_epoch;
    const json pause = {{"pause_only", true},           {"enabled", false},
                        {"expected_dataset", "user"},   {"expected_database_epoch", epoch},
                        {"expected_watch_epoch", epoch}};
    // Only the flag is set, no restore runs. post_api is called without HTTP, so the refusal
    // arrives as an exception whose text is compared. The same request then passes with revision
    // 1, so the refused try changed nothing.
    app.restoring_flag = true;
    EXPECT_EQ(qm::testing::error_text([&] { qm::server::post_api(app, "/api/watch", pause); }),
              "A database restore is in progress. Refresh ownership settings when it finishes; your draft is preserved.");
    app.restoring_flag = false;
    EXPECT_EQ(qm::server::post_api(app, "/api/watch", pause).data["watch"]["watch_revision"], 1);
}

}  // namespace
