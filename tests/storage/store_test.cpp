/*
 * Tests the life of a database file under Store: creation, the start-up plan, refusals, repairs,
 * schema upgrades, rebuilds, and the fences that guard readers and maintenance. The usual path is
 * to build or damage a file through a plain Connection, let that connection close, open a Store on
 * it, then check either the refusal text or the repaired rows. The inner blocks matter for this
 * reason, since they decide when a connection or store lets go of the file. Each test has its own
 * temporary folder, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/storage/schema/database_admission.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/rebuild.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/hand_fixture.hpp"
#include "storage/schema_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::core::Connection;
using qm::core::ReportReadError;
using qm::migrations::startup_plan;
using qm::startup::StartupCancelled;
using qm::startup::StartupControl;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;

namespace {

// Hashes the bytes of the main database file only. Changes still in the write-ahead log are not
// seen, so callers must move them into the file first.
std::string file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return qm::core::sha256_hex(bytes.str());
}

// An absent key becomes visible text, so a failed comparison shows that the row is missing and not
// that it is empty.
std::string meta(Connection& db, const std::string& key) {
    return qm::migrations::meta_value(db, key).value_or("(absent)");
}

// The mask keeps the nine permission bits and drops the file type. A path that cannot be read
// gives 0, which matches neither mode expected below.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// An epoch is exactly 32 lowercase hex digits. Upper case fails the search and a shorter text
// fails the size check; the refusal test below uses one of each.
bool is_epoch(const std::string& value) {
    return value.size() == 32 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sets a meta key on a closed database file.
void set_meta(const std::string& path, const std::string& key, const std::string& value) {
    Connection db(path);
    auto upsert = db.prepare(
        "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, key).bind(2, value).run();
}

// A schema-1 database file holding `count` copies of the worked hand, each
// under its own hand id, with no derived rows: the first open replays them.
void create_with_hands(const std::string& path, int count) {
    // Hand ids run from "2000" upwards, while the row ids start at 1 in an empty table, and the
    // tests address hands by those row ids. One transaction holds the whole batch.
    Connection db(path);
    qm::testing::install_hand_schema(db);
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        qm::testing::store_hand_row(db, qm::testing::replayable_hand(std::to_string(2000 + i)));
    }
    db.exec("COMMIT");
}

// Every row of the tables a rebuild rewrites, as one text.
std::string content(const std::string& path) {
    // Serves as a before-and-after comparison, so each query gives a stable result: lists are
    // ordered and the remaining tables are reduced to counts. The database epoch is left out of
    // the comparison. quote() turns validation into an SQL literal, which keeps binary data
    // printable and NULL distinct from empty text.
    Connection db(path);
    std::string out;
    for (const char* sql : {"SELECT id, status, quote(validation), timestamp FROM hands ORDER BY id",
                            "SELECT key, value FROM meta WHERE key <> 'database_epoch' ORDER BY key",
                            "SELECT COUNT(*) FROM validation_audits", "SELECT COUNT(*) FROM participant_facts",
                            "SELECT COUNT(*) FROM hand_history_knowledge", "SELECT COUNT(*) FROM player_totals"}) {
        auto select = db.prepare(sql);
        while (select.step()) {
            for (int i = 0; i < select.column_count(); ++i) out += select.column_text(i) + "|";
            out += "\n";
        }
    }
    return out;
}

// Cancels start-up once the rebuild has reported `after` hands.
class CancelDuringRebuild final : public qm::startup::StartupProgress {
public:
    // Wraps a real StartupControl and passes every call on to it, so cancellation takes the normal
    // route through check, sql_progress and the event. Only the moment of the request is added
    // here.
    explicit CancelDuringRebuild(int64_t after) : after_(after) {}
    void check() override { control_.check(); }
    void report(std::string_view phase, std::optional<std::string> dataset, std::optional<int64_t> completed,
                std::optional<int64_t> total) override {
        // completed is optional, so it is tested before it is read. The request is made before the
        // report is forwarded; the rebuild then finds it at its next check, so it can stop later
        // than the hand that triggered it.
        if (phase == "reconstructing" && completed && *completed >= after_) control_.request_cancel();
        control_.report(phase, dataset, completed, total);
    }
    int sql_progress() override { return control_.sql_progress(); }
    const qm::core::Event& cancelled() const override { return control_.cancelled(); }

private:
    int64_t after_;
    StartupControl control_;
};

}  // namespace

// Neither folder of the path exists beforehand. The epoch belongs to the file and must survive a
// reopen, while the read revision belongs to one opening and must not.
TEST(StoreOpen, NewFolderGivesCurrentSchemaAndStableEpoch) {
    TempDir dir;
    const std::string folder = dir.file("data/nested");
    const std::string path = folder + "/hands.sqlite3";
    std::string epoch, first_revision;
    {
        Store store(path);
        EXPECT_EQ(meta(*store.db, "schema_version"), "47");
        EXPECT_EQ(meta(*store.db, "reconstruction_version"), "6");
        EXPECT_TRUE(is_epoch(store.database_epoch)) << store.database_epoch;
        EXPECT_EQ(meta(*store.db, "database_epoch"), store.database_epoch);
        EXPECT_EQ(store.db->query_text("PRAGMA journal_mode"), "wal");
        EXPECT_FALSE(store.require_epoch);
        epoch = store.database_epoch;
        first_revision = store.read_revision();
        EXPECT_EQ(store.read_revision(), first_revision);
        store.close();
    }
    // The folder and the file are open to their owner alone. The modes are read after the store
    // has closed.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    Store again(path);
    EXPECT_EQ(again.database_epoch, epoch);
    EXPECT_EQ(again.revision, 0);
    // Epoch and write counter give no sign of the reopen: the first is unchanged and the second is
    // 0. The token must differ all the same, so that a result kept from the earlier opening is not
    // taken as current.
    EXPECT_NE(again.read_revision(), first_revision);
    Connection probe(path);
    probe.exec("BEGIN");
    EXPECT_EQ(startup_plan(probe).kind, "current");
    probe.exec("ROLLBACK");
}

TEST(StoreOpen, NewerSchemaIsRefusedWithoutWriting) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { Store(path).close(); }
    // One above the supported 47, the smallest value that counts as newer.
    set_meta(path, "schema_version", "48");
    { Connection checkpoint_wal(path); checkpoint_wal.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
    // Taken after the log has been emptied into the main file. Otherwise the schema change could
    // still sit in the log, and a later checkpoint would alter the hash without the refused open
    // having written anything.
    const std::string before = file_sha256(path);
    EXPECT_EQ(error_text([&] { Store store(path); }),
              "Database schema 48 is newer than supported schema 47; use the matching Quillmark version");
    // With the checkpoint switched off the refusal has a shorter text, so the two settings meet
    // the newer schema at different checks. Both must leave the file as it is.
    EXPECT_EQ(error_text([&] { Store store(path, nullptr, false); }),
              "Database schema is newer than this Quillmark version");
    EXPECT_EQ(file_sha256(path), before);
}

TEST(StoreOpen, CheckpointPolicyMustBeBoolean) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    // The number 1 is truthy but is not a JSON boolean. The refusal must come before the file is
    // created, which the next check confirms.
    EXPECT_EQ(error_text([&] { Store store(path, nullptr, nlohmann::json(1)); }),
              "Choose an explicit startup checkpoint policy.");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StoreOpen, GuardFilesBlockOpening) {
    struct Case {
        std::string suffix;
        std::string message_start;
    };
    const Case cases[] = {
        {".restore-state.json", "An interrupted database restore requires recovery before opening "},
        {".offline-recovery-state.json", "Offline database recovery has not finished."},
        {".reviewed-recovery.json", "A reviewed database recovery still awaits explicit Reopen acknowledgement."},
    };
    for (const auto& c : cases) {
        // Each marker gets a folder of its own, so that the message comes from that marker alone
        // and an earlier case cannot answer for it.
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        // A dangling link counts as present.
        std::filesystem::create_symlink(dir.file("gone"), path + c.suffix);
        const std::string message = error_text([&] { Store store(path); });
        // rfind with position 0 matches only at the start of the text. The path has to occur
        // somewhere after that, so that the user can tell which database is blocked.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        // The check for markers has to come before SQLite opens the path, since opening would
        // create an empty database beside the marker.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.suffix;
    }
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    std::filesystem::create_symlink(dir.file("gone"), path + ".restore-state.json");
    // The loop compares only the start of each message. This one is checked in full, as it tells
    // the user what to keep.
    EXPECT_EQ(error_text([&] { Store store(path); }),
              "An interrupted database restore requires recovery before opening " + path +
                  ". Preserve the database, its restore-state marker and the backup folder for recovery.");
}

TEST(StoreOpen, InvalidStoredEpochIsRefusedAndKept) {
    // The first value has the right length but upper case digits; the second has valid digits but
    // is one short. Each breaks just one half of the rule.
    for (const std::string& bad : {std::string(32, 'A'), std::string(31, 'a')}) {
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        { Store(path).close(); }
        set_meta(path, "database_epoch", bad);
        EXPECT_EQ(error_text([&] { Store store(path); }),
                  "Database generation metadata is invalid; the original database was preserved");
        Connection db(path);
        // The bad value must still be there: writing a new epoch over it would hide that the
        // file's generation is unknown.
        EXPECT_EQ(meta(db, "database_epoch"), bad);
        // The failed open released its lease.
        qm::database_admission::DatabaseAdmission admission(path);
        EXPECT_NO_THROW(admission.acquire(true));
        admission.close();
    }
}

TEST(StoreFences, EpochCountsAndClose) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_with_hands(path, 3);
    // The first open replays the three hands to complete. Setting one back to pending by hand then
    // gives 3 in total, 2 complete and 1 pending.
    Store store(path, nullptr, false);
    store.db->exec("UPDATE hands SET status = 'pending' WHERE id = 1");
    EXPECT_EQ(store.counts(), (std::map<std::string, int64_t>{
                                  {"hand_count", 3}, {"complete_count", 2}, {"pending_count", 1}, {"invalid_count", 0}}));
    // A caller may leave out the epoch unless the second argument demands it. When it is demanded,
    // a missing epoch gets the same message as a wrong one.
    EXPECT_NO_THROW(store.assert_epoch(std::nullopt));
    EXPECT_NO_THROW(store.assert_epoch(store.database_epoch, true));
    const std::string changed =
        "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this device.";
    EXPECT_EQ(error_text([&] { store.assert_epoch(std::nullopt, true); }), changed);
    // Well formed, yet not this database's epoch, so it is the comparison that refuses it and not
    // a check of its shape.
    EXPECT_EQ(error_text([&] { store.assert_epoch(std::string(32, '0')); }), changed);

    // Closing raises the generation, which tells holders of older identities that they are out of
    // date. The second close must do nothing, so the total rise is 1 and not 2.
    const int64_t generation = store.report_lifecycle_generation();
    store.close();
    EXPECT_NO_THROW(store.close());
    EXPECT_EQ(store.report_lifecycle_generation(), generation + 1);
    EXPECT_EQ(error_text([&] { store.assert_available(); }),
              "The database is closed. Restart Quillmark before continuing.");
    // Caught by type, since the status matters as well as the text. FAIL stops the test if nothing
    // is thrown; without it a missing refusal would pass unnoticed.
    try {
        store.report_reader_request();
        FAIL() << "closed store handed out a reader request";
    } catch (const ReportReadError& error) {
        EXPECT_EQ(error.status(), 503);
        EXPECT_STREQ(error.what(), "The database is closed. Restart Quillmark before continuing.");
    }
    try {
        store.archive_identity();
        FAIL() << "closed store handed out an archive identity";
    } catch (const ReportReadError& error) {
        EXPECT_EQ(error.status(), 503);
        EXPECT_STREQ(error.what(), "The archive database is shutting down.");
    }
}

TEST(StoreFences, MutationEpochRequiredAfterRestoreMarker) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { Store(path).close(); }
    // The marker is stored in the database, so it holds for later openings too. It turns an
    // omitted epoch from acceptable into an error, even for callers that do not ask for the strict
    // check.
    set_meta(path, "mutation_epoch_required", "1");
    Store store(path);
    EXPECT_TRUE(store.require_epoch);
    EXPECT_ANY_THROW(store.assert_epoch(std::nullopt));
    EXPECT_NO_THROW(store.assert_epoch(store.database_epoch));
}

TEST(StoreMaintenance, ClosingStopRefusesLaterStarts) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"));
    const std::string shutting_down = "The database is shutting down.";
    // Reduces a start attempt to one number: 200 when it went through, 503 when shutdown refused
    // it, 0 when the worker was turned down with a ValueError. Other exceptions escape and fail
    // the test.
    auto start_status = [&]() -> int {
        try {
            store.start_session_maintenance();
        } catch (const ReportReadError& error) {
            EXPECT_EQ(std::string(error.what()), shutting_down);
            return error.status();
        } catch (const qm::core::ValueError&) {
            return 0;  // the worker itself is refused as a value, never as an unexpected failure
        }
        return 200;
    };
    // None of these is a boolean, not even the text "true". Converting them could shut maintenance
    // down for good by mistake.
    for (const nlohmann::json& closing : {nlohmann::json(1), nlohmann::json("true"), nlohmann::json(nullptr)}) {
        EXPECT_EQ(error_text([&] { store.stop_session_maintenance(closing); }),
                  "Maintenance closing state must be boolean");
    }
    // Without a worker an ordinary stop changes nothing: a start is still
    // attempted rather than refused.
    store.stop_session_maintenance(nlohmann::json(false));
    // Whether the worker can start in the test's surroundings is not the point, so both 200 and 0
    // pass. Only the shutdown refusal would be wrong here.
    EXPECT_NE(start_status(), 503);
    store.stop_session_maintenance(true);
    EXPECT_EQ(start_status(), 503);
    // A later ordinary stop does not lift the closing state: once set, starts stay refused for as
    // long as this store lives.
    store.stop_session_maintenance(false);
    EXPECT_EQ(start_status(), 503);

    store.close();
    // After the close the text changes from shutting down to closed, so the closed check comes
    // ahead of the maintenance state.
    EXPECT_EQ(error_text([&] { store.start_session_maintenance(); }),
              "The database is closed. Restart Quillmark before continuing.");
}

TEST(StoreMaintenance, ReaderShutdownRefusesStarts) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"));
    // Closing the readers also closes the way for maintenance, without stop_session_maintenance
    // being called at all.
    store.cancel_report_readers(true);
    try {
        store.start_session_maintenance(0.5);
        FAIL() << "maintenance started while the readers were closing";
    } catch (const ReportReadError& error) {
        EXPECT_EQ(error.status(), 503);
        EXPECT_STREQ(error.what(), "The database is shutting down.");
    }
}

TEST(StoreReaders, ReportAndArchiveLeasesAreFenced) {
    TempDir dir;
    Store user(dir.file("hands.sqlite3"));
    // A second store on another file, used only to offer it leases that it did not hand out.
    Store demo(dir.file("demo.sqlite3"));

    // A reader is obtained in three steps: a request, a reservation made from it, and the opening
    // of that reservation. The fence is tried in order of its conditions: still open, closed and
    // current, then held by another store.
    auto lease = user.open_report_reader(user.reserve_report_reader(user.report_reader_request()));
    EXPECT_EQ(error_text([&] { user.assert_report_current(*lease); }),
              "Close the report snapshot before checking publication");
    lease->close();
    // A closed lease still carries the identity it was opened under. That is what makes this check
    // possible after the snapshot has gone: read, close, then ask whether the result may be
    // published.
    EXPECT_NO_THROW(user.assert_report_current(*lease));
    EXPECT_EQ(error_text([&] { demo.assert_report_current(*lease); }),
              "The report belongs to another Store. Refresh before retrying.");


    const auto identity = user.archive_identity();
    EXPECT_EQ(identity.database_epoch, user.database_epoch);
    // Archives follow the same three steps with their own calls and messages. One difference is
    // that the check takes a pointer where the report check takes a reference.
    auto archive = user.open_archive_reader(user.reserve_archive_reader(user.archive_reader_request()));
    archive->close();
    EXPECT_NO_THROW(user.assert_archive_current(archive.get()));
    EXPECT_EQ(error_text([&] { demo.assert_archive_current(archive.get()); }),
              "The archive snapshot belongs to another Store.");
    // Epoch and file identity are right and only the lifecycle generation is one too high, so a
    // single differing part is enough for a refusal.
    EXPECT_EQ(error_text([&] {
                  user.assert_archive_identity(identity.database_epoch, identity.lifecycle_generation + 1,
                                               identity.file_identity);
              }),
              "The archive database was restored or replaced. Prepare a new archive.");

    // A changed stored generation refuses publication.
    user.db->exec("UPDATE meta SET value = '0123456789abcdef0123456789abcdef' WHERE key = 'database_epoch'");
    // The same lease passed before the update. The new value has the valid shape of an epoch, so
    // the refusal comes from comparing it with the one the lease holds.
    EXPECT_EQ(error_text([&] { user.assert_report_current(*lease); }),
              "The hand database generation changed. Refresh before retrying the report.");
}

TEST(StoreReaders, ReplacedFileRefusesPublication) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    Store store(path);
    auto lease = store.open_report_reader();
    lease->close();
    const auto identity = store.archive_identity();
    // Same name, another inode.
    std::filesystem::copy_file(path, dir.file("copy"));
    // rename replaces the directory entry, while the store's open connection stays on the old
    // inode. Reads through that connection cannot notice the swap, so the path itself has to be
    // compared with the file that was opened.
    std::filesystem::rename(dir.file("copy"), path);
    EXPECT_EQ(error_text([&] { store.assert_report_current(*lease); }),
              "The hand database was restored or replaced. Refresh before retrying the report.");
    // The three parts are passed back just as they were received. Nothing in the store changed, so
    // only the file now found under the name can cause the refusal.
    EXPECT_EQ(error_text([&] {
                  store.assert_archive_identity(identity.database_epoch, identity.lifecycle_generation,
                                                identity.file_identity);
              }),
              "The archive database was restored or replaced. Prepare a new archive.");
}

TEST(StartupPlan, EmptyFilesAndServiceRepairs) {
    TempDir dir;
    const std::string empty = dir.file("empty.sqlite3");
    { std::ofstream touch(empty); }
    {
        Connection db(empty);
        // A file of zero bytes counts as new, the same as a path where nothing exists yet.
        EXPECT_EQ(startup_plan(db).kind, "new");
        // Setting user_version writes a header to the file without creating a table. The database
        // is still empty but now carries a mark from somewhere, so it must not be taken for new
        // and filled.
        db.exec("PRAGMA user_version=3");
        EXPECT_EQ(error_text([&] { startup_plan(db); }),
                  "Unrecognized empty database metadata; preserve the original database");
    }

    const std::string path = dir.file("hands.sqlite3");
    { Store(path).close(); }
    {
        Connection db(path);
        // The versions are current and only one service table is gone. The plan is still an
        // upgrade, from schema 47 and reconstruction 6, and its single reason names the table to
        // be recreated.
        db.exec("DROP TABLE player_notes");
        const auto plan = startup_plan(db);
        EXPECT_EQ(plan.kind, "upgrade");
        EXPECT_EQ(plan.source_schema, 47);
        EXPECT_EQ(plan.source_reconstruction, 6);
        EXPECT_EQ(plan.reasons, std::vector<std::string>{"service_schema_repair:player_notes"});
    }
    { Store(path, nullptr, false).close(); }
    Connection db(path);
    EXPECT_EQ(startup_plan(db).kind, "current");

    // A table that is missing can be recreated, as above. One that exists in another layout may
    // hold data, so the plan refuses it by name instead of replacing it.
    db.exec("DROP TABLE statistic_definitions");
    db.exec("CREATE TABLE statistic_definitions (id TEXT NOT NULL, version INTEGER NOT NULL, name TEXT NOT NULL,"
            " definition TEXT NOT NULL, PRIMARY KEY(id,version))");
    EXPECT_EQ(error_text([&] { startup_plan(db); }),
              "Unsupported startup service layout; preserve the database: statistic_definitions");
}

TEST(StartupPlan, VersionRefusals) {
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    // The values lie just past what is accepted: 7 against reconstruction 6, position 2 against 3,
    // validation 2 against 1. The 0 and the "x" stand for values that are not versions at all, and
    // get other texts than one that is too new.
    const Case cases[] = {
        {"reconstruction_version", "7",
         "Database reconstruction version 7 is newer than supported version 6; use the matching Quillmark version"},
        {"reconstruction_version", "0", "Database reconstruction version is invalid; preserve the original database"},
        {"schema_version", "x", "Database schema version is invalid; preserve the original database"},
        {"position_projection_version", "2",
         "Position projection version is unavailable or unsupported; preserve the database"},
        {"validation_storage_version", "2",
         "Validation storage version is unavailable or unsupported; preserve the database"},
        {"native_stakes_version", "0", "Native stakes storage is unavailable; preserve the database"},
    };
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    { Store(path).close(); }
    for (const auto& c : cases) {
        Connection db(path);
        // Each bad value is planned inside a transaction and rolled back, so the next case starts
        // from a correct file with only its own key wrong.
        db.exec("BEGIN");
        auto upsert = db.prepare(
            "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        upsert.bind(1, c.key).bind(2, c.value).run();
        EXPECT_EQ(error_text([&] { startup_plan(db); }), c.message) << c.key;
        db.exec("ROLLBACK");
    }
    // An older schema must not carry markers of later ones.
    Connection db(path);
    // Only the schema number goes back to 26; the markers written for 47 stay. The plan could
    // otherwise take the file for an old one and upgrade data that is already in the new form.
    db.exec("UPDATE meta SET value = '26' WHERE key = 'schema_version'");
    EXPECT_EQ(error_text([&] { startup_plan(db); }),
              "Unexpected native stakes namespace in an older schema; preserve the database");
}

TEST(StoreOpen, CurrentDatabaseRederivesLaggingMetadataRows) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_with_hands(path, 3);
    { Store(path, nullptr, false).close(); }
    // Counts the hands whose row is both present and tied to the current digest. A missing row
    // drops out of the join and a stale one fails the comparison, so 3 means that every hand is
    // covered. The table name is joined into the text because SQL parameters cannot stand for
    // names.
    auto bound = [&](const char* table) {
        Connection db(path);
        return db.query_int64(std::string("SELECT COUNT(*) FROM ") + table +
                              " t JOIN hands h ON h.id = t.hand_row_id WHERE t.canonical_digest = h.digest");
    };
    struct Case {
        const char* name;
        const char* damage;
    };
    // What a writer that skipped the metadata rows of a hand would leave.
    const Case cases[] = {
        {"both rows missing", "DELETE FROM hand_game_context WHERE hand_row_id = 2;"
                              " DELETE FROM hand_recorded_stakes WHERE hand_row_id = 2"},
        {"stakes row missing, context stale",
         "UPDATE hand_game_context SET canonical_digest = 'stale' WHERE hand_row_id = 1;"
         " DELETE FROM hand_recorded_stakes WHERE hand_row_id = 1"},
        {"context row missing", "DELETE FROM hand_game_context WHERE hand_row_id = 3"},
    };
    // The cases share one file. Each must be repaired in full before the next damage is done,
    // since the expected count is 3 every time.
    for (const auto& c : cases) {
        {
            Connection db(path);
            db.exec(c.damage);
        }
        { Store(path).close(); }
        EXPECT_EQ(bound("hand_game_context"), 3) << c.name;
        EXPECT_EQ(bound("hand_recorded_stakes"), 3) << c.name;
    }
}

TEST(StoreOpen, CurrentDatabaseRefusesMissingOrNewerKnowledgeRows) {
    struct Case {
        const char* damage;
        const char* message;
    };
    // Game context and stakes are derived again on opening, as the test above shows, but these
    // rows are not: the open refuses and leaves the decision to a reconstruction.
    const Case cases[] = {
        // The taint trigger removes the row of a hand whose source text changed.
        {"UPDATE hands SET raw_text = 'edited' WHERE id = 2",
         "Terminal source knowledge is missing or stale; preserve the database for reconstruction"},
        {"UPDATE hand_history_knowledge SET knowledge_version = 2 WHERE hand_row_id = 3",
         "Terminal source knowledge version is unsupported; use the matching Quillmark version"},
    };
    for (const auto& c : cases) {
        // A refused open repairs nothing, so the damage stays in the file and the next case needs
        // a new one.
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        create_with_hands(path, 3);
        { Store(path, nullptr, false).close(); }
        {
            Connection db(path);
            db.exec(c.damage);
        }
        EXPECT_EQ(error_text([&] { Store(path, nullptr, false); }), c.message) << c.damage;
    }
}

TEST(StoreRebuild, ReconstructionUpgradeRebuildsAndCancellationLeavesNothing) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_with_hands(path, 12);
    { Store(path, nullptr, false).close(); }
    // The first open has already brought the hands up to date. Setting the stored reconstruction
    // back from 6 to 5 is what makes the next open replay them.
    set_meta(path, "reconstruction_version", "5");
    // Taken after the version was set back, so the 5 is part of the comparison: a cancelled
    // rebuild must not leave the new number behind either.
    const std::string before = content(path);

    // With 12 hands and a request after 4, the rebuild is well under way when it stops. Finding
    // the same content afterwards shows that its changes were undone together.
    CancelDuringRebuild cancel(4);
    bool cancelled = false;
    try {
        Store store(path, &cancel, false);
    } catch (const StartupCancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(content(path), before);
    {
        // The cancelled open must give up its hold on the database as well, or the next open could
        // not go ahead.
        qm::database_admission::DatabaseAdmission admission(path);
        EXPECT_NO_THROW(admission.acquire(true));
        EXPECT_TRUE(admission.close());
    }

    {
        Store store(path, nullptr, false);
        EXPECT_EQ(meta(*store.db, "reconstruction_version"), "6");
        auto& db = *store.db;
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM hands WHERE status = 'complete'"), 12);
        // The first open replaced the fixture's "{}" validations; replaying
        // again under reconstruction 5 found nothing to audit.
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM validation_audits WHERE basis ="
                                 " 'schema-1-to-47;reconstruction-0-to-6;validation-6'"),
                  12);
        // The total equals the count for that one basis, so the replay from reconstruction 5 added
        // no rows of its own.
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM validation_audits"), 12);
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM hand_history_knowledge"), 12);
        // DISTINCT counts hands and not players, as one hand gives a fact row for each
        // participant.
        EXPECT_EQ(db.query_int64("SELECT COUNT(DISTINCT hand_row_id) FROM participant_facts"), 12);
        // Totals are the per-scope sums of the facts.
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM player_totals t WHERE hands <> (SELECT COUNT(*) FROM"
                                 " participant_facts p WHERE p.room = t.room AND p.player = t.player AND"
                                 " p.variant = t.variant AND p.ruleset_id = t.ruleset_id)"),
                  0);
        // A table has one head however many hands were played at it. These twelve share a table,
        // so its head must point to the newest row.
        EXPECT_EQ(db.query_int64("SELECT hand_row_id FROM table_heads"), db.query_int64("SELECT MAX(id) FROM hands"));

        // Replaying again changes nothing and writes no audit row.
        store.db->exec("BEGIN");
        // The caller supplies the transaction, so that the rewritten tables change together or not
        // at all.
        qm::rebuild::rebuild(db);
        store.db->exec("COMMIT");
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM validation_audits"), 12);
        store.close();
    }
}

// These steps replace rows in several statements. Without a surrounding transaction a failure
// halfway would leave a mixture, so each refuses before it starts, with a text of its own.
TEST(StoreRebuild, RepairsRefuseOutsideATransaction) {
    auto db = qm::testing::open_memory_database();
    qm::testing::install_hand_schema(db);
    EXPECT_EQ(error_text([&] { qm::rebuild::rebuild_contents(db, "rebuild"); }),
              "Fact rebuild contents require an active transaction");
    EXPECT_EQ(error_text([&] { qm::rebuild::repair_positions(db); }), "Position repair requires an active transaction");
    EXPECT_EQ(error_text([&] { qm::rebuild::reencode_validation(db); }),
              "Validation storage migration requires an active transaction");
}

TEST(StoreMigration, SchemaTenGetsIdentityColumnsAndCurrentKeys) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    {
        Connection db(path);
        // Builds the old file by hand: the core tables first, then three tables in their earlier
        // shape. Totals and heads lack family and ruleset in their keys, and phase in
        // decision_facts does not allow NULL.
        db.exec("BEGIN");
        qm::schema::create_core_tables(db);
        std::string totals = "CREATE TABLE player_totals (room TEXT NOT NULL, variant TEXT NOT NULL, player TEXT NOT NULL,"
                             " currency TEXT NOT NULL, unit_scale INTEGER NOT NULL";
        // The numeric columns come from the current list, so that this table differs from today's
        // in the identity columns under test and not by accident.
        for (auto column : qm::schema::NUMERIC_TOTALS) totals += ", " + std::string(column) + " INTEGER NOT NULL";
        totals += ", data TEXT NOT NULL, PRIMARY KEY(room,variant,player,currency,unit_scale))";
        db.exec(totals);
        db.exec("CREATE TABLE table_heads (room TEXT NOT NULL, table_name TEXT NOT NULL, hand_row_id INTEGER NOT NULL,"
                " timestamp TEXT NOT NULL, PRIMARY KEY(room,table_name))");
        db.exec("CREATE TABLE decision_facts (hand_row_id INTEGER NOT NULL, event_index INTEGER NOT NULL,"
                " player TEXT NOT NULL, phase INTEGER NOT NULL, kind TEXT NOT NULL, amount INTEGER NOT NULL,"
                " pot_before INTEGER NOT NULL, stack_before INTEGER NOT NULL, facing_bet INTEGER NOT NULL,"
                " prior_aggressor INTEGER NOT NULL, draw_count INTEGER, pat INTEGER, position TEXT NOT NULL,"
                " PRIMARY KEY(hand_row_id,event_index))");
        // The canonical text, digest and timestamp come from the program's own functions, so the
        // replay finds a consistent hand. Status and validation are deliberately out of date,
        // which gives the migration something to correct.
        const auto hand = qm::testing::replayable_hand("77");
        auto insert = db.prepare(
            "INSERT INTO hands(room, hand_id, variant, timestamp, table_name, hero, currency, unit_scale, status,"
            " canonical, raw_text, validation, digest, filename, created_at, updated_at) VALUES ('PokerStars', '77',"
            " 'deuce_triple', ?1, 'Alpha', 'Ann', 'USD', 100, 'pending', ?2, 'raw', '{}', ?3, 'old.txt',"
            " '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
        insert.bind(1, qm::facts::indexed_timestamp(hand["timestamp"]))
            .bind(2, qm::canonical_identity::stable_canonical(hand))
            .bind(3, qm::canonical_identity::hand_digest(hand))
            .run();
        // The hand inserted above is the first row of its table, so its id is 1. This row and the
        // next one make the migration work on tables that hold data, not only on empty ones.
        db.exec("INSERT INTO table_heads VALUES ('PokerStars', 'Alpha', 1, '2024-05-01T12:00:00.000000+00:00')");
        db.exec("INSERT INTO decision_facts VALUES (1, 0, 'Bob', 0, 'post', 1, 0, 100, 0, 0, NULL, NULL, 'SB')");
        // Set last, once the tables have their old shape. This number is what makes the open treat
        // the file as schema 10.
        db.exec("UPDATE meta SET value = '10' WHERE key = 'schema_version'");
        db.exec("COMMIT");
    }
    Store store(path, nullptr, false);
    auto& db = *store.db;
    // Family and ruleset were in none of the old columns and are filled in from the variant
    // deuce_triple. The status moves from pending to complete through the replay.
    EXPECT_EQ(db.query_text("SELECT family || ' ' || ruleset_id || ' ' || status FROM hands"),
              "draw legacy.deuce_triple.v1 complete");
    // Reads the key from the live table, so a table that kept its old layout is noticed even if
    // its rows look right.
    const auto key = [&](const char* table) {
        return qm::layout::primary_key(qm::layout::table_columns(db, table));
    };
    EXPECT_EQ(key("player_totals"), (std::vector<std::string>{"room", "family", "variant", "ruleset_id", "player",
                                                              "currency", "unit_scale"}));
    EXPECT_EQ(key("table_heads"),
              (std::vector<std::string>{"room", "table_name", "family", "variant", "ruleset_id"}));
    EXPECT_FALSE(qm::layout::find_column(qm::layout::table_columns(db, "decision_facts"), "phase")->not_null);
    // One hand with three players gives three totals rows, one for each player.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM player_totals"), 3);
    // The basis records where the hand came from: schema 10, with reconstruction 0 because the old
    // file had no such version stored.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM validation_audits WHERE basis ="
                             " 'schema-10-to-47;reconstruction-0-to-6;validation-6' AND after_status = 'complete'"),
              1);
    EXPECT_EQ(meta(db, "position_projection_version"), "3");
    EXPECT_EQ(meta(db, "validation_storage_version"), "1");
}

TEST(StoreMigration, PositionRepairOfOlderLabels) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_with_hands(path, 2);
    std::string expected;
    {
        Store store(path, nullptr, false);
        auto& db = *store.db;
        // The inner query sorts by player, so the joined text has a fixed order and can be
        // compared as a whole after the repair.
        expected = db.query_text("SELECT group_concat(player || '=' || position, ',') FROM (SELECT player, position"
                                 " FROM participant_facts WHERE hand_row_id = 1 ORDER BY player)")
                       .value_or("");
        db.exec("BEGIN");
        // The result says whether something was changed. On labels that are already right it must
        // be false, so this also confirms the starting point.
        EXPECT_FALSE(qm::rebuild::repair_positions(db));
        db.exec("COMMIT");
        // Every label in both tables is overwritten, so none of them can turn out right afterwards
        // just because the repair skipped it.
        db.exec("UPDATE participant_facts SET position = 'MP'");
        db.exec("UPDATE decision_facts SET position = 'MP'");
        // Zed has no participant row in hand 1, so there is no position to take over. The repair
        // must replace the invented BTN with UNKNOWN instead of keeping it.
        db.exec("INSERT INTO decision_facts(hand_row_id, event_index, player, kind, amount, pot_before,"
                " stack_before, facing_bet, prior_aggressor, position) VALUES (1, 99, 'Zed', 'check', 0, 0, 0, 0, 0,"
                " 'BTN')");
        // Both numbers have to go back together. Schema 47 with projection 2 would be refused, as
        // the version test shows, whereas schema 45 with projection 2 is a valid older state that
        // leads to the repair.
        db.exec("UPDATE meta SET value = '45' WHERE key = 'schema_version';"
                " UPDATE meta SET value = '2' WHERE key = 'position_projection_version'");
        store.close();
    }
    Store store(path, nullptr, false);
    auto& db = *store.db;
    EXPECT_EQ(db.query_text("SELECT group_concat(player || '=' || position, ',') FROM (SELECT player, position"
                            " FROM participant_facts WHERE hand_row_id = 1 ORDER BY player)"),
              expected);
    // Looks at decisions of both hands, while the comparison above covers the participants of hand
    // 1 only.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM decision_facts WHERE position = 'MP'"), 0);
    EXPECT_EQ(db.query_text("SELECT position FROM decision_facts WHERE player = 'Zed'"), "UNKNOWN");
    EXPECT_EQ(meta(db, "position_projection_version"), "3");
    EXPECT_EQ(meta(db, "schema_version"), "47");
}
