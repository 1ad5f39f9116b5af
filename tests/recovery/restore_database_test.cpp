// Restore of the open database in place: the fences checked before anything
// is written, the refusal while another connection reads, and the rollback
// or the recovery-required state after a failure during the copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/store/store.hpp"
#include "support/damaged_page.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::ordered_json;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

int64_t stored_hands(Store& store) { return store.counts().at("hand_count"); }

// An open store of three hands and a prepared copy of one other hand.
struct RestoreTarget {
    // Declared first so that it is destroyed last: the store goes away before the directory that
    // holds its files.
    TempDir dir;
    // A pointer because the store is opened in the constructor body, after the prepared copy has
    // been written and closed.
    std::unique_ptr<Store> store;
    std::string prepared;
    // Just a path at first. Nothing here creates the folder, so its absence later shows that no
    // backup was attempted.
    std::string backups;
    RestoreTarget() {
        prepared = dir.file("prepared.sqlite3");
        {
            Store copy(prepared);
            copy.import_text(qm::testing::stars_fold_hand("3001"));
            copy.close();
        }
        store = std::make_unique<Store>(dir.file("hands.sqlite3"));
        // Imports hands 2001 to 2003. Their numbers differ from the copy's 3001, and three against
        // one lets a plain count tell which content the store holds.
        for (int i = 0; i < 3; ++i) store->import_text(qm::testing::stars_fold_hand(std::to_string(2001 + i)));
        backups = dir.file("backups");
    }
    // Passes the store's current epoch and revision, so the fences hold and a test reaches the
    // later stages. The optional fence from read_revision() is left out; the stale fence test
    // passes it directly.
    ordered_json restore(const Store::RestoreProgress& progress = {}) {
        return store->restore_database(prepared, backups, store->database_epoch, store->revision, std::nullopt,
                                       nullptr, progress);
    }
    // Counts all entries of the folder, whatever they are. The path must be missing or a folder,
    // as iterating over a regular file throws.
    size_t backup_files() const {
        if (!fs::exists(backups)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(backups), fs::directory_iterator()));
    }
    bool marker() const { return fs::exists(store->restore_marker); }
};

// The store is back in WAL mode with a log other connections share: a
// second connection reads `hands` hands while the store holds a snapshot.
void expect_shared_log(Store& store, int64_t hands) {
    EXPECT_EQ(store.db->query_text("PRAGMA main.journal_mode"), "wal");
    EXPECT_FALSE(fs::exists(store.path + "-journal"));
    // BEGIN alone takes no snapshot in SQLite; the first SELECT does. The transaction stays open
    // while the second connection reads, which would fail if the store still held an exclusive
    // lock.
    store.db->exec("BEGIN");
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM hands"), hands);
    qm::core::Connection other(store.path);
    // With no waiting time a lock conflict shows up at once as an error instead of a delay.
    other.busy_timeout(0);
    EXPECT_EQ(other.query_int64("SELECT COUNT(*) FROM hands"), hands);
    store.db->exec("COMMIT");
}

}  // namespace

// Follows a successful restore from the returned result to the store's fields, the meta table and
// the files, then checks that the store can still be written.
TEST(RestoreDatabase, ReplacesTheContentUnderANewRequiredEpoch) {
    RestoreTarget target;
    // Both values are saved beforehand because the restore changes them in the store object
    // itself.
    const std::string old_epoch = target.store->database_epoch;
    const int64_t old_revision = target.store->revision;
    const ordered_json result = target.restore();
    EXPECT_EQ(result["restored"], true);
    EXPECT_NE(result["database_epoch"], old_epoch);
    EXPECT_EQ(result["database_epoch"], target.store->database_epoch);
    EXPECT_EQ(result["counts"]["hand_count"], 1);
    EXPECT_EQ(stored_hands(*target.store), 1);
    // The revision goes on from the target's own number and is not taken over from the prepared
    // copy.
    EXPECT_EQ(target.store->revision, old_revision + 1);
    EXPECT_TRUE(target.store->require_epoch);
    // The requirement is also stored in the database and not just in the object's field.
    EXPECT_EQ(target.store->db->query_text("SELECT value FROM meta WHERE key = 'mutation_epoch_required'"), "1");
    EXPECT_FALSE(target.marker());
    EXPECT_EQ(target.store->db->query_text("PRAGMA main.locking_mode"), "normal");
    expect_shared_log(*target.store, 1);
    // After a restore a caller that gives no epoch is refused, so a client that still shows the
    // old content has to refresh first.
    EXPECT_EQ(error_text([&] { target.store->assert_epoch(std::nullopt); }),
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
    // The recovery backup holds the previous content.
    const std::string recovery = target.backups + "/" + result["recovery_backup"]["filename"].get<std::string>();
    // Three hands here and one in the store: the backup was taken before the content was replaced.
    EXPECT_EQ(qm::core::Connection(recovery).query_int64("SELECT COUNT(*) FROM hands"), 3);
    // The store keeps working on the restored content.
    target.store->import_text(qm::testing::stars_fold_hand("3002"));
    // One restored hand plus the new 3002 makes 2.
    EXPECT_EQ(stored_hands(*target.store), 2);
}

// Each case makes one fence stale and leaves the others current. The missing backup folder then
// proves that the refusal came before the first write.
TEST(RestoreDatabase, StaleFencesAreRefusedBeforeAnyBackupOrMarker) {
    struct Case {
        const char* label;
        std::function<ordered_json(RestoreTarget&)> run;
        std::string error;
    };
    const std::string changed = "The database changed after the restore preview. Pause capture and verify the backup again.";
    const std::vector<Case> cases = {
        {"stale epoch",
         [](RestoreTarget& t) {
             return t.store->restore_database(t.prepared, t.backups, std::string(32, 'a'), t.store->revision);
         },
         "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
         "device."},
        {"moved revision",
         [](RestoreTarget& t) {
             // One less than the current revision stands for a preview made before the last
             // change.
             return t.store->restore_database(t.prepared, t.backups, t.store->database_epoch, t.store->revision - 1);
         },
         changed},
        {"another connection's commit",
         [](RestoreTarget& t) {
             // The fence is read first, then another connection commits. The epoch and revision
             // arguments are still the store's current ones, so the fence alone can reveal the
             // outside change.
             const std::string fence = t.store->read_revision();
             qm::core::Connection(t.store->path).exec("INSERT INTO meta(key, value) VALUES ('outside', '1')");
             return t.store->restore_database(t.prepared, t.backups, t.store->database_epoch, t.store->revision,
                                              fence);
         },
         changed},
    };
    for (const auto& c : cases) {
        // A new target per case, since the outside commit of the last case changes its database
        // for good.
        RestoreTarget target;
        EXPECT_EQ(error_text([&] { c.run(target); }), c.error) << c.label;
        EXPECT_EQ(target.backup_files(), 0u) << c.label;
        EXPECT_FALSE(target.marker()) << c.label;
        EXPECT_EQ(stored_hands(*target.store), 3) << c.label;
        EXPECT_FALSE(target.store->recovery_required) << c.label;
    }
}

TEST(RestoreDatabase, ADamagedPreparedCopyIsRefusedBeforeTheMarker) {
    struct Case {
        const char* label;
        bool backup_fails;
    };
    // The prepared copy is checked while the recovery backup is taken; when
    // both fail, the backup's failure is the one reported.
    for (const Case& c : {Case{"damaged copy", false}, Case{"damaged copy, no backup folder", true}}) {
        RestoreTarget target;
        qm::testing::damage_root_page(target.prepared, "hands");
        std::string expected = "Prepared restore integrity verification failed";
        if (c.backup_fails) {
            // A regular file on the folder's path keeps the backup from being created there.
            std::ofstream(target.backups) << "not a folder";
            // Takes the expected text from a direct backup call, so the test does not depend on
            // the exact wording of the file system error.
            expected = error_text([&] { target.store->backup(target.backups); });
            // Stops here if the direct backup did not fail, as the comparison with the restore's
            // error would then mean nothing.
            ASSERT_NE(expected, "");
        }
        const std::string epoch = target.store->database_epoch;
        const int64_t revision = target.store->revision;
        EXPECT_EQ(error_text([&] { target.restore(); }), expected) << c.label;
        // The recovery backup taken first stays, without a display record.
        if (!c.backup_fails) {
            // Skipped in the other case because `backups` is then a regular file, and
            // backup_files() would throw on it.
            EXPECT_EQ(target.backup_files(), 1u) << c.label;
        }
        EXPECT_FALSE(target.marker()) << c.label;
        EXPECT_EQ(stored_hands(*target.store), 3) << c.label;
        // Epoch, revision and locking mode must be as before, so a client that loaded the old
        // content can carry on without refreshing.
        EXPECT_EQ(target.store->database_epoch, epoch) << c.label;
        EXPECT_EQ(target.store->revision, revision) << c.label;
        EXPECT_FALSE(target.store->recovery_required) << c.label;
        EXPECT_EQ(target.store->db->query_text("PRAGMA main.locking_mode"), "normal") << c.label;
        // Nothing was written into the refused copy either.
        EXPECT_NE(qm::core::Connection(target.prepared)
                      .query_text("SELECT value FROM meta WHERE key = 'mutation_epoch_required'")
                      .value_or(""),
                  "1")
            << c.label;
    }
}

TEST(RestoreDatabase, AReaderOnAnotherConnectionRefusesTheRestore) {
    RestoreTarget target;
    // An unusual value, so that the check after the refusal can tell whether the store got its own
    // timeout back and not some default.
    target.store->db->busy_timeout(1234);
    qm::core::Connection reader(target.store->path);
    // The transaction and the SELECT after it hold a read snapshot open. That is what the restore
    // must notice, even though the reader writes nothing.
    reader.exec("BEGIN");
    // Tests that the query returned a value, which means the read has really begun.
    ASSERT_TRUE(reader.query_int64("SELECT COUNT(*) FROM hands"));
    EXPECT_EQ(error_text([&] { target.restore(); }),
              "Another database connection is open. Close other Quillmark copies or database readers, then retry the "
              "restore.");
    EXPECT_EQ(target.store->db->query_text("PRAGMA main.locking_mode"), "normal");
    EXPECT_EQ(target.store->db->query_int64("PRAGMA busy_timeout"), 1234);
    EXPECT_FALSE(target.marker());
    reader.exec("COMMIT");
    // Once the reader is gone the store still writes.
    target.store->import_text(qm::testing::stars_fold_hand("2999"));
    // Three hands plus 2999 makes 4. The reader connection is still open at this point but no
    // longer inside a transaction.
    EXPECT_EQ(stored_hands(*target.store), 4);
}

// Throws from the progress callback, so the failure falls in the middle of the copy, and then
// checks that content, epoch, revision, journal mode and marker are all back to their earlier
// state.
TEST(RestoreDatabase, FailureDuringTheCopyRollsBack) {
    struct Case {
        const char* label;
        // Pages the store's cache holds: with a few, the copy's pages reach
        // the file before the failure and the rollback must overwrite them.
        int cache_pages;
    };
    for (const Case& c : {Case{"copied pages still cached", 0}, Case{"copied pages already in the file", 4}}) {
        SCOPED_TRACE(c.label);
        RestoreTarget target;
        {
            // A prepared copy of several copy steps.
            Store copy(target.prepared);
            // Adds hands 3100 to 3199 to the 3001 already in the copy, so it holds 101. The page
            // count asserted next makes sure the copy is large enough for the case to be
            // meaningful.
            for (int i = 0; i < 100; ++i) copy.import_text(qm::testing::stars_fold_hand(std::to_string(3100 + i)));
            ASSERT_GT(copy.db->query_int64("PRAGMA page_count").value_or(0), 256);
            copy.close();
        }
        if (c.cache_pages > 0) target.store->db->exec("PRAGMA cache_size=" + std::to_string(c.cache_pages));
        const std::string old_epoch = target.store->database_epoch;
        const int64_t old_revision = target.store->revision;
        int steps = 0;
        const std::string error = error_text([&] {
            target.restore([&](const std::string&, int, int) {
                // Only the first call throws. Later calls, if there are any, pass without
                // disturbing the rollback.
                if (++steps == 1) throw std::runtime_error("disk went away");
            });
        });
        // rfind with position 0 looks for the text at the very start, so this is a prefix check.
        // The generated part of the backup's name is left open.
        EXPECT_EQ(error.rfind("Restore failed; the previous database was recovered. Recovery backup: quillmark-", 0),
                  0u)
            << error;
        // The cause thrown by the callback must follow the backup's filename, so the user sees
        // both where the backup is and what went wrong.
        EXPECT_NE(error.find(".sqlite3. disk went away"), std::string::npos) << error;
        EXPECT_EQ(target.store->db->query_text("PRAGMA quick_check"), "ok");
        EXPECT_EQ(stored_hands(*target.store), 3);
        EXPECT_EQ(target.store->database_epoch, old_epoch);
        EXPECT_EQ(target.store->revision, old_revision);
        // A restore that was rolled back must not leave the epoch mandatory, or callers that give
        // none would be refused for no change in content.
        EXPECT_FALSE(target.store->require_epoch);
        EXPECT_FALSE(target.marker());
        EXPECT_FALSE(target.store->recovery_required);
        EXPECT_EQ(target.store->db->query_text("PRAGMA main.locking_mode"), "normal");
        expect_shared_log(*target.store, 3);
        // The rolled-back store writes on.
        target.store->import_text(qm::testing::stars_fold_hand("2999"));
        EXPECT_EQ(stored_hands(*target.store), 4);
    }
}

// Covers a marker that this restore did not create. It must neither be overwritten nor removed,
// and the refusal must leave the store usable.
TEST(RestoreDatabase, AMarkerAlreadyBesideTheDatabaseRefusesBeforeTheCopy) {
    RestoreTarget target;
    const std::string marker = target.store->restore_marker;
    // The temporary stream closes at the end of the statement, so the two bytes are in the file
    // before the restore runs.
    std::ofstream(marker) << "{}";
    const std::string epoch = target.store->database_epoch;
    EXPECT_NE(error_text([&] { target.restore(); }).find(marker), std::string::npos);
    // The other marker stays as it was; the target is untouched and the
    // recovery backup remains.
    std::ifstream in(marker);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
    // The backup comes before the marker in the sequence, so one file is left even though the copy
    // never began.
    EXPECT_EQ(target.backup_files(), 1u);
    EXPECT_EQ(stored_hands(*target.store), 3);
    EXPECT_EQ(target.store->database_epoch, epoch);
    // Nothing was copied, so this refusal does not put the store into the recovery state.
    EXPECT_FALSE(target.store->recovery_required);
    EXPECT_EQ(target.store->db->query_text("PRAGMA main.locking_mode"), "normal");
    expect_shared_log(*target.store, 3);
}

// The callback swaps the marker file during the copy and throws nothing. The failure therefore
// comes from the store noticing the change, and it ends in the recovery state instead of a
// rollback that clears the marker.
TEST(RestoreDatabase, AReplacedMarkerIsKeptAndTheStoreRequiresRecovery) {
    RestoreTarget target;
    const std::string marker = target.store->restore_marker;
    const std::string error = error_text([&] {
        target.restore([&](const std::string&, int, int) {
            // The old marker is kept under another name, so that the new
            // file cannot reuse its inode.
            if (!fs::exists(marker + ".old")) {
                // The rename succeeds because the restore has already written its marker when
                // progress is first reported. The check for the ".old" name limits the swap to one
                // time, so later calls leave the replacement alone.
                fs::rename(marker, marker + ".old");
                std::ofstream(marker) << "{}";
            }
        });
    });
    EXPECT_EQ(error.rfind("Database recovery is required: restore and automatic rollback could not complete.", 0), 0u)
        << error;
    EXPECT_TRUE(target.store->recovery_required);
    // The store keeps the text it threw, and later calls refuse with that same text.
    EXPECT_EQ(target.store->recovery_error, error);
    EXPECT_TRUE(fs::exists(marker));
    // The comparison holds whichever of the two calls throws, so the test does not say whether
    // counts() itself refuses.
    EXPECT_EQ(error_text([&] { target.store->counts(); target.store->assert_available(); }), error);
    target.store->close();
    // A new Store object knows nothing of the old one's recovery_required field. The refusal has
    // to come from what is on disk, which is why the marker must stay in place.
    EXPECT_NE(error_text([&] { Store reopened(target.store->path); }).find("An interrupted database restore requires "
                                                                         "recovery before opening"),
              std::string::npos);
}
