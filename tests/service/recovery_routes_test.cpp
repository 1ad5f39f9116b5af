// Managed backups over HTTP against a running backend: the manual backup of
// the active database and the listing, which stays visible while the store
// requires recovery.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Takes managed backups through the HTTP routes, previews and applies them, and checks what the
// databases, job views and listings say afterwards. A restore runs as a job: the preview returns
// an id, the job is polled until it leaves "verifying", and the apply needs that id, the exact
// confirmation and the current epoch before the job is polled again out of "restoring". Requests
// act on the active dataset unless the route names one, and a finished restore gives the database
// a new epoch. Some tests set store fields directly to reach states that the routes do not offer.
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
    // Kept as a named value because record below is a reference into it and is used until the end
    // of the test.
    const json reply = taken.json();
    EXPECT_EQ(reply["database_epoch"], epoch);
    const json& record = reply["backup"];
    EXPECT_EQ(record["dataset"], "user");
    EXPECT_EQ(record["role"], "manual");
    EXPECT_EQ(record["counts"]["hand_count"], 1);

    // The demo database is backed up when it is active.
    ASSERT_EQ(post("/api/dataset", {{"dataset", "demo"}}).status, 200);
    // An empty body is accepted: the backup then takes whichever dataset is active, here demo.
    const HttpReply demo = post("/api/backup", json::object());
    ASSERT_EQ(demo.status, 200) << demo.body;
    EXPECT_EQ(demo.json()["backup"]["dataset"], "demo");

    // The flag is set by hand on the user store while demo is active, and cleared right after the
    // request, before an assertion could end the test with it still set.
    store().recovery_required = true;
    store().recovery_error = "Database recovery is required: listing test.";
    const HttpReply listed = get("/api/backups");
    store().recovery_required = false;
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json listing = listed.json();
    // The listing carries the epoch of the active database, demo, although its rows cover both
    // datasets.
    EXPECT_EQ(listing["database_epoch"], store("demo").database_epoch);
    ASSERT_EQ(listing["backups"].size(), 2u);
    // The rows are searched by dataset, so the listing's order does not matter. If no user row
    // exists this stays null and the comparisons below fail.
    json user_row;
    for (const auto& row : listing["backups"]) {
        if (row["dataset"] == "user") user_row = row;
    }
    EXPECT_EQ(user_row["sha256"], record["sha256"]);
    EXPECT_EQ(user_row["counts"], record["counts"]);
}

TEST_F(BackupRoutes, BackupIsRefusedOnAStaleContextOrAStoreAwaitingRecovery) {
    // Remembered for the last check: none of the three refused requests may leave a file in it.
    // That check also needs the directory to exist, since is_empty throws on a missing path.
    const std::string folder = backend.bootstrap->app()->recovery().directory;
    EXPECT_EQ(post("/api/backup", {{"expected_database_epoch", std::string(32, '0')}}).status, 400);
    EXPECT_EQ(post("/api/backup", {{"expected_dataset", "demo"}}).json()["error"],
              "The active database changed in another window. Refresh before continuing.");
    // The refusal must repeat the store's own recovery_error text, so the test sets a message it
    // can recognise. The flag is cleared again before the checks.
    store().recovery_required = true;
    store().recovery_error = "Database recovery is required: route test.";
    const HttpReply refused = post("/api/backup", json::object());
    store().recovery_required = false;
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "Database recovery is required: route test.");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace

namespace {

using BackupPreviewRoutes = BackupRoutes;

}  // namespace

TEST_F(BackupPreviewRoutes, PreviewIsPolledToReadyAndOnlyActiveVerificationsCancel) {
    store().import_text(qm::testing::stars_fold_hand("611"));
    const std::string epoch = store().database_epoch;
    const std::string name = post("/api/backup", json::object()).json()["backup"]["filename"];
    // A preview must name the epoch. Leaving it out gives the same message as a replaced database,
    // even though nothing was replaced here.
    EXPECT_EQ(post("/api/restore/preview", {{"filename", name}}).json()["error"],
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    const HttpReply started = post("/api/restore/preview", {{"filename", name}, {"expected_database_epoch", epoch}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json()["database_epoch"], epoch);
    const std::string id = started.json()["id"];
    json view;
    // The lambda stores each polled view in the outer variable, so the checks below read the one
    // that ended the wait.
    ASSERT_TRUE(qm::testing::eventually([&] {
        view = get("/api/restore/job?id=" + id).json();
        return view["status"] != "verifying";
    }));
    // The wait ends on any status other than "verifying", a failure included, so the outcome is
    // checked separately and the whole view is printed if it is wrong.
    EXPECT_EQ(view["status"], "ready") << view.dump();
    // This is the phrase the apply route later demands, the word RESTORE, a space and the backup's
    // filename.
    EXPECT_EQ(view["confirmation"], "RESTORE " + name);
    EXPECT_FALSE(view.contains("database_epoch"));

    // Well formed and aimed at the right target, but the job is already ready, so there is no
    // verification left to cancel.
    const json cancel = {{"id", id}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch}};
    const HttpReply refused = post("/api/restore/preview/cancel", cancel);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], "Only an active verification or its retained cleanup can be cancelled");
    // The demo store's jobs are not this one.
    json other = cancel;
    other["expected_dataset"] = "demo";
    EXPECT_EQ(post("/api/restore/preview/cancel", other).json()["error"],
              "The verification job does not match that original database target");
    // Each body breaks one rule: a missing field, an id that is not a job id, an unknown dataset,
    // an epoch that is not text. These are 400s, while the two well-formed cancels above fail on
    // the job itself.
    const std::vector<std::pair<json, std::string>> malformed = {
        {{{"id", id}, {"expected_dataset", "user"}},
         "Cancel verification requires exactly id, expected_dataset and expected_database_epoch"},
        {{{"id", "X"}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch}},
         "Choose the original verification job ID"},
        {{{"id", id}, {"expected_dataset", "other"}, {"expected_database_epoch", epoch}},
         "Choose the original verification database"},
        {{{"id", id}, {"expected_dataset", "user"}, {"expected_database_epoch", 5}},
         "Provide the original verification database epoch"},
    };
    for (const auto& [body, message] : malformed) {
        const HttpReply reply = post("/api/restore/preview/cancel", body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(reply.json()["error"], message) << body.dump();
    }
    // No job was started under this id, so the view reports it as gone.
    EXPECT_EQ(get("/api/restore/job?id=" + std::string(32, 'a')).json()["error"],
              "Restore verification is no longer available. Verify the backup again.");
}

TEST_F(BackupPreviewRoutes, AppliedRestoreReplacesTheDatabaseUnderANewEpoch) {
    // The hand counts below follow from the order of these steps. Hand 621 is stored before the
    // backup and 622 after it, so the backup holds one hand and the live database two; 623 is only
    // uploaded and counts in neither.
    store().import_text(qm::testing::stars_fold_hand("621"));
    // A manual import still working when the backup is taken (no worker was
    // woken for it, so it stays working).
    const std::string import_id(32, 'c');
    const std::string upload = qm::testing::stars_fold_hand("623");
    const std::string before_epoch = store().database_epoch;
    // The import declares the upload's byte length, then sends the whole text as one chunk with
    // its SHA-256. Sealing it gives the "working" state, which has to be reached before the backup
    // is taken so that the backup contains it.
    store().manual_import_create(import_id, "hands.txt", static_cast<int64_t>(upload.size()), before_epoch);
    store().manual_import_chunk(import_id, 1, 0, qm::core::sha256_hex(upload), upload, before_epoch);
    ASSERT_EQ(store().manual_import_seal(import_id, 1, before_epoch)["state"], "working");
    const std::string name = post("/api/backup", json::object()).json()["backup"]["filename"];
    store().import_text(qm::testing::stars_fold_hand("622"));
    // The maintenance lanes' publications after that import move the
    // revision the preview records; on a loaded machine they can still be
    // running at the apply, which then rightly refuses. Stopped here, the
    // preview sees the revision the apply checks.
    store().stop_session_maintenance();
    const std::string epoch = store().database_epoch;
    const std::string id =
        post("/api/restore/preview", {{"filename", name}, {"expected_database_epoch", epoch}}).json()["id"];
    // Waits until the job leaves the given busy state and returns the last view. It serves both
    // phases, "verifying" after the preview and "restoring" after the apply. EXPECT_TRUE is used
    // because an ASSERT cannot return from a lambda that yields a value.
    const auto settle = [&](const char* busy) {
        json view;
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = get("/api/restore/job?id=" + id).json();
            return view["status"] != busy;
        }));
        return view;
    };
    ASSERT_EQ(settle("verifying")["status"], "ready");
    // The confirmation is case-sensitive, and a wrong one does not use up the job: the same id is
    // applied successfully right after.
    const HttpReply lower = post("/api/restore/apply", {{"id", id},
                                                        {"confirmation", "restore " + name},
                                                        {"expected_database_epoch", epoch}});
    EXPECT_EQ(lower.status, 400);
    EXPECT_EQ(lower.json()["error"], "Type the exact restore confirmation shown in the preview");
    const HttpReply applied = post("/api/restore/apply", {{"id", id},
                                                          {"confirmation", "RESTORE " + name},
                                                          {"expected_database_epoch", epoch}});
    // The 200 says that the restore was accepted; whether it worked is read from the job once it
    // leaves "restoring".
    ASSERT_EQ(applied.status, 200) << applied.body;
    const json done = settle("restoring");
    ASSERT_EQ(done["status"], "complete") << done.dump();
    const json& result = done["result"];
    EXPECT_EQ(result["dataset"], "user");
    EXPECT_EQ(result["capture_paused"], true);
    // Only hand 621 was in the backup, so 622 is gone from the restored database.
    EXPECT_EQ(result["counts"]["hand_count"], 1);
    const std::string restored_epoch = result["database_epoch"];
    EXPECT_NE(restored_epoch, epoch);
    // A write must now name the new epoch.
    const HttpReply stale = post("/api/aliases", {{"alias", "x"}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.json()["error"],
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    // The import that was working in the backup comes back paused, and says
    // why.
    const HttpReply paused =
        get("/api/manual-imports/job?id=" + import_id + "&expected_dataset=user&expected_database_epoch=" +
            restored_epoch + "&expected_selection_generation=0");
    ASSERT_EQ(paused.status, 200) << paused.body;
    const json import_view = json(paused.json())["job"];
    EXPECT_EQ(import_view["state"], "paused");
    EXPECT_EQ(import_view["error"]["code"], "restored");
    // The recovery backup is listed with the counts captured at the preview.
    const json listing = get("/api/backups").json();
    json recovery_row;
    for (const auto& row : listing["backups"]) {
        // The default of "" lets rows without a role pass by instead of raising an error in the
        // search.
        if (row.value("role", "") == "before_restore") recovery_row = row;
    }
    EXPECT_EQ(recovery_row["filename"], result["recovery_backup"]["filename"]);
    // The recovery backup preserves the replaced database, hands 621 and 622, so hand 622 can
    // still be recovered from it.
    EXPECT_EQ(recovery_row["counts"]["hand_count"], 2);
    // The application-wide flag must be down again once the job is complete.
    EXPECT_FALSE(backend.bootstrap->app()->restoring.is_set());
}

// The user database's watched folders at the time of the restore survive it
// with capture paused; a restore that fails puts capture back as it was.
TEST_F(BackupPreviewRoutes, RestoreKeepsTheCurrentWatchedFoldersWithCapturePaused) {
    store().import_text(qm::testing::stars_fold_hand("631"));
    // Taken before the watch is enabled, so the folders seen after the restore cannot have come
    // from the backup.
    const std::string name = post("/api/backup", json::object()).json()["backup"]["filename"];
    // The resolved path is used because the same string is compared later with the folders that
    // the status reports.
    const std::string folder = std::filesystem::weakly_canonical(backend.root.path()).string() + "/histories";
    std::filesystem::create_directories(folder);
    // Read first because the watch request must send back the current ownership_policy_revision.
    const json watch_before = get("/api/status").json()["watch"];
    const std::string epoch = store().database_epoch;
    const HttpReply enabled = post("/api/watch", {{"expected_dataset", "user"},
                                                  {"expected_database_epoch", epoch},
                                                  {"expected_watch_epoch", epoch},
                                                  {"folders", {folder}},
                                                  {"enabled", true},
                                                  {"source_selections", {{folder, nullptr}}},
                                                  {"hud_reviews", {{folder, {{"purpose", "own_history"}, {"enabled", true}}}}},
                                                  {"expected_watch_revision", 0},
                                                  {"expected_policy_revision", watch_before["ownership_policy_revision"]}});
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    // Both restores below need the source revision to hold still from their preview to their
    // apply.
    store().stop_session_maintenance();
    // Runs one full preview and apply and returns the job's final view, failed or complete. Each
    // call starts a new job, but the epoch is the one captured above, so the second call works
    // only because the failed restore leaves the epoch unchanged.
    const auto restore_once = [&] {
        const std::string id =
            post("/api/restore/preview", {{"filename", name}, {"expected_database_epoch", epoch}}).json()["id"];
        json view;
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = get("/api/restore/job?id=" + id).json();
            return view["status"] != "verifying";
        }));
        EXPECT_EQ(view["status"], "ready") << view.dump();
        const HttpReply applied = post("/api/restore/apply", {{"id", id},
                                                              {"confirmation", "RESTORE " + name},
                                                              {"expected_database_epoch", epoch}});
        // The apply is accepted even in the run that fails; the open reader shows up later, in the
        // job's status.
        EXPECT_EQ(applied.status, 200) << applied.body;
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = get("/api/restore/job?id=" + id).json();
            return view["status"] != "restoring";
        }));
        return view;
    };

    {
        // A reader on another connection refuses the restore before anything
        // is written; capture carries on with the database's own settings.
        qm::core::Connection reader(store().path);
        reader.exec("BEGIN");
        // BEGIN alone takes no lock in SQLite. This first SELECT starts the read transaction, and
        // it also proves that the reader has the right database open.
        ASSERT_TRUE(reader.query_text("SELECT value FROM meta WHERE key = 'database_epoch'"));
        const json failed = restore_once();
        EXPECT_EQ(failed["status"], "failed");
        EXPECT_EQ(failed["error"],
                  "Another database connection is open. Close other Quillmark copies or database readers, then retry "
                  "the restore.");
        // Ending the transaction and leaving the block, which closes the connection, clears the
        // way for the second restore.
        reader.exec("ROLLBACK");
    }
    // After the failure capture must be on again with the same folder, the epoch must be the old
    // one and the restoring flag must be down.
    const json kept = get("/api/status").json()["watch"];
    EXPECT_EQ(kept["enabled"], true) << kept.dump();
    EXPECT_EQ(kept["folders"], json({folder}));
    EXPECT_EQ(store().database_epoch, epoch);
    EXPECT_FALSE(backend.bootstrap->app()->restoring.is_set());

    // The backup knew no folders; the restored database gets today's, paused.
    const json done = restore_once();
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["result"]["capture_paused"], true);
    const json paused = get("/api/status").json()["watch"];
    EXPECT_EQ(paused["enabled"], false) << paused.dump();
    EXPECT_EQ(paused["folders"], json({folder}));
    // The new epoch shows that the database really was replaced this time, so the folder list was
    // carried over and not merely left alone.
    EXPECT_NE(store().database_epoch, epoch);
}

// The cancel route reaches the store of the dataset it names, active or not.
TEST_F(BackupPreviewRoutes, CancelNamesTheDemoJobWhileTheUserDatabaseIsActive) {
    // Demo has to be active for the backup and its preview, since neither request names a dataset.
    ASSERT_EQ(post("/api/dataset", {{"dataset", "demo"}}).status, 200);
    const std::string demo_epoch = store("demo").database_epoch;
    const std::string name = post("/api/backup", json::object()).json()["backup"]["filename"];
    const HttpReply started =
        post("/api/restore/preview", {{"filename", name}, {"expected_database_epoch", demo_epoch}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = started.json()["id"];
    // Waits for "ready" itself, so a verification that failed would run into the time limit and
    // stop the test here.
    ASSERT_TRUE(qm::testing::eventually([&] { return get("/api/restore/job?id=" + id).json()["status"] == "ready"; }));
    // Switching back leaves the finished job in the demo store, which is what the cancels below
    // depend on.
    ASSERT_EQ(post("/api/dataset", {{"dataset", "user"}}).status, 200);

    // The complaint is about the job's state, not its target, so the route did find the job in the
    // inactive demo store.
    const HttpReply demo = post("/api/restore/preview/cancel",
                                {{"id", id}, {"expected_dataset", "demo"}, {"expected_database_epoch", demo_epoch}});
    EXPECT_EQ(demo.status, 409);
    EXPECT_EQ(demo.json()["error"], "Only an active verification or its retained cleanup can be cancelled");
    // The same id and epoch with only the dataset changed no longer match, so it is the named
    // dataset that selects the store to search.
    const HttpReply user = post("/api/restore/preview/cancel",
                                {{"id", id}, {"expected_dataset", "user"}, {"expected_database_epoch", demo_epoch}});
    EXPECT_EQ(user.status, 409);
    EXPECT_EQ(user.json()["error"], "The verification job does not match that original database target");
    // Applying it on the user database is refused: the job belongs to demo.
    const HttpReply applied = post("/api/restore/apply", {{"id", id},
                                                          {"confirmation", "RESTORE " + name},
                                                          {"expected_database_epoch", store("user").database_epoch}});
    EXPECT_EQ(applied.status, 400);
    EXPECT_EQ(applied.json()["error"], "The selected database changed. Verify the backup in the intended database.");
}
