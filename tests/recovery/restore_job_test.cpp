// Backup verification jobs: a private copy migrated and audited until it is
// ready to restore, the one-at-a-time rule, retirement of the oldest job,
// cancellation, and the refusals of unsuitable backups.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quill_mark/core/sync.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/recovery/offline_recovery.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/service/application.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "recovery/schema_one_fixture.hpp"
#include "support/damaged_page.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::recovery_manager::RecoveryManager;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Matches by name prefix directly inside the data folder, without descending. Directory order is
// unspecified, so the tests use `copies[0]` only after asserting that exactly one copy exists.
std::vector<std::string> private_copies(const fs::path& data) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("quillmark-restore-")) names.push_back(name);
    }
    return names;
}

// A data folder with an open store of a few hands and a manager whose staged
// stores open only once `gate` is set (set from the start unless held).
struct VerificationFixture {
    // Members are destroyed in reverse order: the manager goes first, while the gate its opener
    // waits on, the store and the folder still exist. Keep `dir` first and `manager` last.
    TempDir dir;
    std::unique_ptr<Store> store;
    qm::core::Event gate;
    std::unique_ptr<RecoveryManager> manager;
    explicit VerificationFixture(bool held = false) {
        store = std::make_unique<Store>(dir.file("hands.sqlite3"));
        // Hands 900, 901 and 902 give the live store the count of 3 that later checks expect, both
        // before a job and after a failed one.
        for (int i = 0; i < 3; ++i) store->import_text(qm::testing::stars_fold_hand(std::to_string(900 + i)));
        if (!held) gate.set();
        // The opener captures `this`, so the fixture must stay where it was built. It runs for a
        // job's private copy, not for the live store.
        manager = std::make_unique<RecoveryManager>(
            dir.path().string(), [this](const std::string& path, qm::startup::StartupProgress* progress) {
                gate.wait();
                return qm::application::open_staged_copy(path, progress);
            });
    }
    ~VerificationFixture() {
        // Opened before closing because a test that held the gate may return early from a failed
        // ASSERT, leaving a job blocked in `gate.wait()` that could not finish during shutdown.
        gate.set();
        manager->close();
    }
    // Returns the bare file name, which is what `prepare` takes. Tests that need the file itself
    // join it to `manager->directory`.
    std::string backup() { return manager->backup(*store, "user")["filename"]; }
    // Polls until the job has left both running states and returns the last view read. On a
    // timeout the failure is recorded and that unfinished view is still returned; EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    ordered_json settled(const std::string& id) {
        ordered_json view;
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = manager->status(id);
            return view["status"] != "verifying" && view["status"] != "cancelling";
        }));
        return view;
    }
};

}  // namespace

TEST(RestoreVerification, BackupBecomesReadyWithItsConfirmationAndPrivateCopy) {
    VerificationFixture fixture;
    const std::string name = fixture.backup();
    // `prepare` returns while the work is still to be done, so its view is a first snapshot and
    // the outcome has to be polled for by id.
    const ordered_json started = fixture.manager->prepare(*fixture.store, "user", name);
    EXPECT_EQ(started["status"], "verifying");
    // The `current_` fields describe the live store that a restore would replace, while the
    // `source_` and `prepared_` fields checked below describe the backup and its migrated copy.
    EXPECT_EQ(started["current_database_epoch"], fixture.store->database_epoch);
    EXPECT_EQ(started["current_counts"]["hand_count"], 3);
    const ordered_json view = fixture.settled(started["id"]);
    ASSERT_EQ(view["status"], "ready") << view.dump();
    // The confirmation is the word RESTORE, a space and the backup's file name. `apply` expects
    // exactly this text back.
    EXPECT_EQ(view["confirmation"], "RESTORE " + name);
    EXPECT_EQ(view["source_counts"]["total_count"], 3);
    EXPECT_EQ(view["prepared_schema"], qm::migrations::SCHEMA_VERSION);
    EXPECT_EQ(view["prepared_counts"]["hand_count"], 3);
    EXPECT_EQ(view["capture_after_restore"], "paused");
    EXPECT_EQ(view["source_sha256"], qm::backup_files::digest(fixture.manager->directory + "/" + name));
    const auto copies = private_copies(fixture.dir.path());
    ASSERT_EQ(copies.size(), 1u);
    // The reported digest must match the prepared file as it lies on disk once the job is ready,
    // because `apply` later refuses a copy that has changed since.
    EXPECT_EQ(view["prepared_sha256"],
              qm::backup_files::digest(fixture.dir.file(copies[0] + "/prepared.sqlite3")));
    EXPECT_FALSE(view["cancellable"]);
    // A ready job cannot be cancelled; nor can another database's job.
    const std::string id = view["id"];
    EXPECT_EQ(error_text([&] { fixture.manager->cancel_verification(id, fixture.store.get(), "user",
                                                                    fixture.store->database_epoch); }),
              "Only an active verification or its retained cleanup can be cancelled");
    // Same ready job as above, but with a different epoch. Getting the target message instead of
    // the state message shows that the target is checked before the job's state.
    EXPECT_EQ(error_text([&] { fixture.manager->cancel_verification(id, fixture.store.get(), "user",
                                                                    std::string(32, 'a')); }),
              "The verification job does not match that original database target");
    EXPECT_EQ(error_text([&] { fixture.manager->status("unknown"); }),
              "Restore verification is no longer available. Verify the backup again.");
    // Shutdown removes the private copy.
    fixture.manager->close();
    EXPECT_TRUE(private_copies(fixture.dir.path()).empty());
}

// Holds the gate shut so that the job stays active for as long as the checks need, instead of
// racing against a short verification.
TEST(RestoreVerification, OneAtATimeAndCancellationLeavesNoErrorOrCopy) {
    VerificationFixture fixture(true);
    const std::string name = fixture.backup();
    const ordered_json started = fixture.manager->prepare(*fixture.store, "user", name);
    const std::string id = started["id"];
    // In this phase the staged copy is being opened, and the opener cannot return before the gate
    // is set. The job therefore cannot become ready during the checks that follow.
    ASSERT_TRUE(qm::testing::eventually(
        [&] { return fixture.manager->status(id)["phase"] == "validating_and_migrating"; }));
    EXPECT_EQ(error_text([&] { fixture.manager->prepare(*fixture.store, "user", name); }),
              "Another backup verification, restore or retained cleanup is in progress");
    EXPECT_TRUE(fixture.manager->status(id)["cancellable"]);
    // The job is still held at the gate, so cancellation can only be requested here: the returned
    // view says "cancelling", and the final state comes after the gate opens.
    const ordered_json cancelling =
        fixture.manager->cancel_verification(id, fixture.store.get(), "user", fixture.store->database_epoch);
    EXPECT_EQ(cancelling["status"], "cancelling");
    fixture.gate.set();
    const ordered_json view = fixture.settled(id);
    EXPECT_EQ(view["status"], "cancelled");
    EXPECT_EQ(view["phase"], "cancelled");
    // A cancelled job is not a failed one, so it carries no error, and without a confirmation it
    // offers nothing to apply.
    EXPECT_FALSE(view.contains("error"));
    EXPECT_FALSE(view.contains("confirmation"));
    // Checked once without polling: the private copy must already be gone when the final status
    // becomes visible.
    EXPECT_TRUE(private_copies(fixture.dir.path()).empty());
}

TEST(RestoreVerification, NinthJobRetiresTheOldest) {
    VerificationFixture fixture;
    const std::string name = fixture.backup();
    std::vector<std::string> ids;
    // Every job is settled before the next is prepared, since a second one would be refused while
    // the first is active. After nine rounds `ids[0]` is gone and `ids[1]` to `ids[8]` remain,
    // which makes eight.
    for (int i = 0; i < 9; ++i) {
        ids.push_back(fixture.manager->prepare(*fixture.store, "user", name)["id"]);
        ASSERT_EQ(fixture.settled(ids.back())["status"], "ready");
    }
    EXPECT_EQ(error_text([&] { fixture.manager->status(ids[0]); }),
              "Restore verification is no longer available. Verify the backup again.");
    EXPECT_EQ(fixture.manager->status(ids[1])["status"], "ready");
    // Retiring a job must also delete its private copy; otherwise nine folders would be left here.
    EXPECT_EQ(private_copies(fixture.dir.path()).size(), 8u);
}

// Each case spoils a real backup file before verification starts. The job itself is accepted and
// then ends as "failed", so the reason is read from the view and not from an exception.
TEST(RestoreVerification, UnsuitableBackupsFailWithTheirReason) {
    VerificationFixture fixture;
    struct Case {
        const char* label;
        std::function<void(const std::string&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"newer schema",
         [](const std::string& path) {
             // The temporary connection closes at the end of this statement, before the backup is
             // verified. The case depends on 48 being a version this build does not accept, so it
             // must move if the schema ever gets there.
             qm::core::Connection(path).exec("UPDATE meta SET value = '48' WHERE key = 'schema_version'");
         },
         "Backup database version is unsupported or newer than this Quillmark version"},
        {"no notes table", [](const std::string& path) { qm::core::Connection(path).exec("DROP TABLE notes"); },
         "This file is not a Quillmark hand database"},
        {"not a database", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "plain text"; },
         "file is not a database"},
        {"a damaged page", [](const std::string& path) { qm::testing::damage_root_page(path, "hands"); },
         "Backup database integrity verification failed"},
    };
    for (const auto& c : cases) {
        // A new backup is taken per case because the spoiled one is left in the folder, as the
        // last check of the loop requires.
        const std::string name = fixture.backup();
        const std::string path = fixture.manager->directory + "/" + name;
        c.change(path);
        const ordered_json view = fixture.settled(fixture.manager->prepare(*fixture.store, "user", name)["id"]);
        EXPECT_EQ(view["status"], "failed") << c.label;
        // Looks for the reason inside the error, so a case passes when the message carries further
        // text around it.
        EXPECT_NE(view.value("error", std::string()).find(c.error), std::string::npos) << c.label << view.dump();
        EXPECT_TRUE(private_copies(fixture.dir.path()).empty()) << c.label;
        // Failure removes the private copy but must leave the user's chosen backup file in place.
        EXPECT_TRUE(fs::exists(path)) << c.label;
    }
    EXPECT_EQ(fixture.store->counts().at("hand_count"), 3);
}

// The migrated copy's quick check runs beside its later checks; whichever of
// them fails, a failed quick check is the reason given.
TEST(RestoreVerification, MigratedCopyFailuresKeepTheirOrder) {
    VerificationFixture fixture;
    struct Case {
        const char* label;
        bool damage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"facts disagree", false, "Backup hand facts do not match its completed histories"},
        {"facts disagree on a damaged copy", true, "Prepared backup integrity verification failed"},
    };
    for (const auto& c : cases) {
        // A second manager over the fixture's data folder, so it finds by name the backups that
        // `fixture.manager` makes. Its opener spoils the staged copy after migration, which places
        // the fault past the checks of the source file.
        RecoveryManager manager(fixture.dir.path().string(),
                                [&c](const std::string& path, qm::startup::StartupProgress* progress) {
                                    auto staged = qm::application::open_staged_copy(path, progress);
                                    auto& db = *staged->database().db;
                                    // Removes one summary row while its hand stays, so the stored
                                    // facts no longer agree with the histories.
                                    db.exec("DELETE FROM hand_summaries WHERE rowid = (SELECT MIN(rowid) FROM "
                                            "hand_summaries)");
                                    // Moves the committed delete from the write-ahead log into the
                                    // main file and empties the log. Without this, SQLite could
                                    // read an intact page from the log in place of the one damaged
                                    // next.
                                    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                                    // Damages `notes` and not the summaries, so in the second case
                                    // both faults are present at once and the expected error shows
                                    // which one is reported.
                                    if (c.damage) qm::testing::damage_root_page(path, "notes");
                                    return staged;
                                });
        const std::string name = fixture.backup();
        const std::string id = manager.prepare(*fixture.store, "user", name)["id"];
        ordered_json view;
        ASSERT_TRUE(qm::testing::eventually([&] {
            view = manager.status(id);
            return view["status"] != "verifying";
        }));
        EXPECT_EQ(view["status"], "failed") << c.label;
        EXPECT_NE(view.value("error", std::string()).find(c.error), std::string::npos) << c.label << view.dump();
        EXPECT_FALSE(view.contains("confirmation")) << c.label;
        manager.close();
        EXPECT_TRUE(private_copies(fixture.dir.path()).empty()) << c.label;
    }
}

TEST(RestoreVerification, OlderSchemaBackupIsMigratedOnThePrivateCopy) {
    VerificationFixture fixture;
    // The file is put straight into the backups folder, because `backup()` would copy the live
    // store with its current schema.
    const std::string name = "quillmark-old_schema.sqlite3";
    const std::string path = fixture.manager->directory + "/" + name;
    qm::testing::create_schema_one(path);
    const std::string before = qm::backup_files::digest(path);
    const ordered_json view = fixture.settled(fixture.manager->prepare(*fixture.store, "user", name)["id"]);
    ASSERT_EQ(view["status"], "ready") << view.dump();
    EXPECT_EQ(view["source_schema"], 1);
    EXPECT_EQ(view["prepared_schema"], qm::migrations::SCHEMA_VERSION);
    // The old file holds two hands and the live store three, so this count also shows that the
    // prepared copy came from the backup.
    EXPECT_EQ(view["prepared_counts"]["hand_count"], 2);
    // The chosen backup is only ever read.
    EXPECT_EQ(qm::backup_files::digest(path), before);
}

TEST(RestoreVerification, BackupTouchedDuringVerificationFails) {
    VerificationFixture fixture;
    const std::string name = fixture.backup();
    const std::string path = fixture.manager->directory + "/" + name;
    {
        // Enough pages that the copy is still running when the file is touched.
        qm::core::Connection db(path);
        // The recursion yields rows 1 to 400 of 262144 random bytes each, 104857600 bytes or 100
        // MiB in total. The connection closes with this scope, before the job starts.
        db.exec("CREATE TABLE ballast(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                "i < 400) INSERT INTO ballast SELECT randomblob(262144) FROM n");
    }
    const std::string id = fixture.manager->prepare(*fixture.store, "user", name)["id"];
    // The touch has to land while the copy runs. Done earlier, it would merely be part of the
    // state the job starts from.
    ASSERT_TRUE(qm::testing::eventually([&] { return fixture.manager->status(id)["phase"] == "copying_backup"; }));
    // The first entry sets the access time to now, the second the modification time to one second
    // after the epoch. The contents stay the same, so the failure must come from the file's
    // metadata and not from its bytes.
    const struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const ordered_json view = fixture.settled(id);
    EXPECT_EQ(view["status"], "failed");
    EXPECT_EQ(view["error"], "The backup file changed while it was being verified. Verify it again.");
}

TEST(RestoreVerification, WithoutOfflineRecoveryOnlyBackupsAreOffered) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"));
    // The platform is passed in explicitly, so the refusal can be tested on a host that does
    // support offline recovery.
    RecoveryManager manager(dir.path().string(), qm::application::open_staged_copy, qm::core::Platform::Windows);
    const std::string name = manager.backup(store, "user")["filename"];
    const std::string refusal =
        "Restoring a backup needs offline recovery, which is not available on this operating system. Nothing was "
        "changed.";
    EXPECT_EQ(error_text([&] { manager.prepare(store, "user", name); }), refusal);
    // No job has this id and the callback is empty, yet the platform refusal is what comes back,
    // so that check precedes the job lookup.
    EXPECT_EQ(error_text([&] { manager.apply(std::string(32, 'a'), "RESTORE " + name, store, "user", {}); }), refusal);
    EXPECT_EQ(manager.backups()["backups"].size(), 1u);
    EXPECT_TRUE(qm::offline_recovery::offline_recovery_available(qm::core::Platform::Posix));
}

namespace {

// A staged copy whose close reports failure while `stuck` is set, as a
// handle that cannot be released would.
class StuckCloseCopy : public qm::recovery_manager::StagedStore {
public:
    // Keeps a reference to the flag, so the test can change the outcome of a copy that is already
    // open. The flag must outlive the copy.
    StuckCloseCopy(std::unique_ptr<qm::recovery_manager::StagedStore> inner, const std::atomic<bool>& stuck)
        : inner_(std::move(inner)), stuck_(stuck) {}
    qm::database::Database& database() override { return inner_->database(); }
    void audit(const std::function<void()>& check) override { inner_->audit(check); }
    // While stuck, the short circuit leaves the inner store untouched and its handle really open.
    // A later call, once the flag is cleared, performs the actual close.
    bool close() override { return !stuck_.load() && inner_->close(); }

private:
    std::unique_ptr<qm::recovery_manager::StagedStore> inner_;
    const std::atomic<bool>& stuck_;
};

}  // namespace

TEST(RestoreVerification, RetainedCleanupBlocksEveryJobUntilItsRetrySucceeds) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"));
    store.import_text(qm::testing::stars_fold_hand("950"));
    // Declared before the manager and so destroyed after it, because staged copies owned by the
    // manager still read it when they close.
    std::atomic<bool> stuck{false};
    RecoveryManager manager(dir.path().string(),
                            [&stuck](const std::string& path, qm::startup::StartupProgress* progress) {
                                return std::make_unique<StuckCloseCopy>(
                                    qm::application::open_staged_copy(path, progress), stuck);
                            });
    const auto settled = [&](const std::string& id) {
        ordered_json view;
        EXPECT_TRUE(qm::testing::eventually([&] {
            view = manager.status(id);
            return view["status"] != "verifying" && view["status"] != "cancelling";
        }));
        return view;
    };
    const std::string name = manager.backup(store, "user")["filename"];
    // This job is verified while closing works. It stays ready throughout, so that its restore can
    // be attempted while another job's cleanup is pending.
    const std::string ready = manager.prepare(store, "user", name)["id"];
    ASSERT_EQ(settled(ready)["status"], "ready");

    // From here the staged copy still opens and is checked as usual, but its close fails.
    stuck = true;
    const std::string id = manager.prepare(store, "user", name)["id"];
    const ordered_json retained = settled(id);
    EXPECT_EQ(retained["status"], "failed");
    EXPECT_EQ(retained["phase"], "cleanup_pending");
    EXPECT_TRUE(retained["cleanup_pending"]);
    EXPECT_FALSE(retained.contains("confirmation"));
    EXPECT_EQ(retained["error"],
              "Verification cleanup is incomplete; the private copy and owned handles were retained: Owned "
              "verification handle did not close");
    // One copy belongs to the ready job and one to the retained job, whose files are kept because
    // its handle is still open.
    EXPECT_EQ(private_copies(dir.path()).size(), 2u);
    // Polled separately, since the status can already read "failed" before a retry is offered.
    ASSERT_TRUE(qm::testing::eventually([&] { return manager.status(id)["cleanup_retryable"] == true; }));

    // Neither a new verification nor the restore of the ready job may start.
    EXPECT_EQ(error_text([&] { manager.prepare(store, "user", name); }),
              "Another backup verification, restore or retained cleanup is in progress");
    bool restored = false;
    const auto restore = [&](const qm::recovery_manager::RestoreRequest&, const qm::recovery_manager::RestoreProgress&) {
        restored = true;
        return ordered_json::object();
    };
    // Job, confirmation, store and dataset are all right here, so the pending cleanup alone causes
    // the refusal.
    EXPECT_EQ(error_text([&] { manager.apply(ready, "RESTORE " + name, store, "user", restore); }),
              "Verification cleanup must finish before restoring a backup");

    // A retry that still fails keeps the job retained.
    manager.cancel_verification(id, &store, "user", store.database_epoch);
    ASSERT_TRUE(qm::testing::eventually([&] { return manager.status(id)["cleanup_retryable"] == true; }));
    EXPECT_EQ(manager.status(id)["phase"], "cleanup_pending");

    // Once the handle closes, the retry applies the verification's own
    // outcome and removes its private copy.
    stuck = false;
    manager.cancel_verification(id, &store, "user", store.database_epoch);
    ordered_json view;
    ASSERT_TRUE(qm::testing::eventually([&] {
        view = manager.status(id);
        return view["cleanup_pending"] == false;
    }));
    EXPECT_EQ(view["status"], "failed");
    EXPECT_EQ(view["phase"], "failed");
    // The long prefix about incomplete cleanup is gone and just the underlying failure remains. A
    // successful cleanup does not turn the job into a ready one.
    EXPECT_EQ(view["error"], "Owned verification handle did not close");
    // The remaining copy is that of the ready job, which the other job's cleanup must not touch.
    EXPECT_EQ(private_copies(dir.path()).size(), 1u);
    EXPECT_FALSE(restored);
    manager.close();
    EXPECT_TRUE(private_copies(dir.path()).empty());
}

TEST(RestoreVerification, ApplyRefusesAnythingButTheReadyJobAndItsUnchangedCopy) {
    VerificationFixture fixture;
    const std::string name = fixture.backup();
    const std::string id = fixture.settled(fixture.manager->prepare(*fixture.store, "user", name)["id"])["id"];
    ASSERT_EQ(fixture.manager->status(id)["status"], "ready");
    Store other(fixture.dir.file("other.sqlite3"));
    int calls = 0;
    const qm::recovery_manager::RestoreCallback restore = [&](const qm::recovery_manager::RestoreRequest&,
                                                              const qm::recovery_manager::RestoreProgress&) {
        ++calls;
        return ordered_json::object();
    };
    struct Case {
        const char* label;
        // Id and confirmation are JSON values so that wrongly typed input can be passed: the
        // number 5 as an id, or an array wrapped around the right confirmation text.
        json id;
        json confirmation;
        Store* store;
        const char* dataset;
        std::string error;
    };
    // Each case changes a single argument of an otherwise acceptable call, so the error can be
    // traced to that argument.
    const std::vector<Case> cases = {
        {"unknown job", std::string(32, 'f'), "RESTORE " + name, fixture.store.get(), "user",
         "Verify the selected backup before restoring it"},
        {"id not text", 5, "RESTORE " + name, fixture.store.get(), "user",
         "Verify the selected backup before restoring it"},
        {"another dataset", id, "RESTORE " + name, fixture.store.get(), "demo",
         "The selected database changed. Verify the backup in the intended database."},
        {"another store", id, "RESTORE " + name, &other, "user",
         "The selected database changed. Verify the backup in the intended database."},
        {"lower case", id, "restore " + name, fixture.store.get(), "user",
         "Type the exact restore confirmation shown in the preview"},
        {"trailing space", id, "RESTORE " + name + " ", fixture.store.get(), "user",
         "Type the exact restore confirmation shown in the preview"},
        {"not text", id, json::array({"RESTORE " + name}), fixture.store.get(), "user",
         "Type the exact restore confirmation shown in the preview"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { fixture.manager->apply(c.id, c.confirmation, *c.store, c.dataset, restore); }),
                  c.error)
            << c.label;
    }
    // Refused calls must not use up the job, which the next step still has to apply.
    EXPECT_EQ(fixture.manager->status(id)["status"], "ready");

    // The prepared copy changed on disk after it was verified: the restore
    // fails before the callback runs, and the private copy goes.
    const auto copies = private_copies(fixture.dir.path());
    ASSERT_EQ(copies.size(), 1u);
    // One appended byte is enough to change the file's digest. The temporary stream closes at the
    // end of the statement, so the byte is written before `apply` runs.
    std::ofstream(fixture.dir.file(copies[0] + "/prepared.sqlite3"), std::ios::app) << 'x';
    // `apply` accepts the job and returns at once; the changed copy is reported through the job's
    // status, not as an exception from this call.
    EXPECT_EQ(fixture.manager->apply(id, "RESTORE " + name, *fixture.store, "user", restore)["status"], "restoring");
    ordered_json view;
    ASSERT_TRUE(qm::testing::eventually([&] {
        view = fixture.manager->status(id);
        return view["status"] != "restoring";
    }));
    EXPECT_EQ(view["status"], "failed");
    EXPECT_EQ(view["error"], "The verified restore snapshot changed. Verify the backup again.");
    EXPECT_EQ(calls, 0);
    // Polled because the folder may disappear slightly after the status has turned to "failed".
    EXPECT_TRUE(qm::testing::eventually([&] { return private_copies(fixture.dir.path()).empty(); }));
    EXPECT_EQ(fixture.store->counts().at("hand_count"), 3);
}

// Apply right as a verification turns ready: that thread may still be on its
// way out, and the restore thread must not be started by joining it under
// the manager's lock, which the leaving thread still needs.
TEST(RestoreVerification, ApplyAtTheMomentAJobTurnsReadyStartsTheRestore) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"));
    RecoveryManager manager(dir.path().string(), qm::application::open_staged_copy);
    const std::string name = manager.backup(store, "user")["filename"];
    // Does no restoring of its own: the test is about starting and finishing the restore thread,
    // and an empty result is enough for the job to complete.
    const qm::recovery_manager::RestoreCallback restore = [](const qm::recovery_manager::RestoreRequest&,
                                                             const qm::recovery_manager::RestoreProgress&) {
        return ordered_json::object();
    };
    std::atomic<int> applied{0};
    // Ends the process when the manager's lock is held for good: nothing
    // could be cleaned up after that.
    struct Watchdog {
        std::atomic<int>& applied;
        std::atomic<bool> finished{false};
        // Declared last because the thread starts during initialisation and reads `finished` and
        // `applied`, which must exist by then.
        std::thread thread{[this] {
            // 300 waits of 100 ms allow about 30 seconds for all twenty rounds together, not for
            // each.
            for (int i = 0; i < 300 && !finished.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!finished.load()) {
                std::fprintf(stderr, "apply never returned after %d restores\n", applied.load());
                std::fflush(stderr);
                // Ends the process without running destructors, which could themselves wait on the
                // blocked manager. `_Exit` need not flush streams either, hence the explicit flush
                // before it.
                std::_Exit(1);
            }
        }};
        // Also runs when an ASSERT leaves the test early. The thread notices the flag after at
        // most one 100 ms sleep, and joining it here keeps it from using `applied` after that is
        // gone.
        ~Watchdog() {
            finished = true;
            thread.join();
        }
    } watchdog{applied};
    // The window between turning ready and the thread leaving is short, so one round could easily
    // miss it; repetition raises the chance of hitting it.
    for (int round = 0; round < 20; ++round) {
        const std::string id = manager.prepare(store, "user", name)["id"];
        // Applied again and again until the job is ready, so that the first
        // accepted apply lands as close to that moment as possible.
        while (true) {
            try {
                manager.apply(id, "RESTORE " + name, store, "user", restore);
                break;
            } catch (const qm::core::ValueError& refused) {
                ASSERT_EQ(std::string(refused.what()), "Verify the selected backup before restoring it");
                // A failed job is refused with the same text as an unfinished one, so without this
                // check the loop would spin until the watchdog ends the process.
                ASSERT_NE(manager.status(id)["status"], "failed") << manager.status(id).dump();
            }
        }
        ordered_json view;
        // The restore must end before the next round, whose `prepare` would otherwise be refused
        // as a second job in progress.
        ASSERT_TRUE(qm::testing::eventually([&] {
            view = manager.status(id);
            return view["status"] != "restoring";
        }));
        EXPECT_EQ(view["status"], "complete") << view.dump();
        ++applied;
    }
    EXPECT_EQ(applied.load(), 20);
}
