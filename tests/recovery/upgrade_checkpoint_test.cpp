/*
 * Checks that opening a Store on a schema-one database copies it aside before migrating it, and
 * that start-up stops when the files around the database are not as expected. The checkpoint tests
 * build the old database with create_schema_one, open a Store on it, and compare file bytes, names
 * and modes or the error text. Where reuse is tested, a first open is cancelled once the
 * checkpoint is published, and a later open must deal with the backups folder it left behind. The
 * last test calls source_info directly on an open connection.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/upgrade_checkpoint.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "quill_mark/store/store.hpp"
#include "recovery/schema_one_fixture.hpp"
#include "storage/hand_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::core::Connection;
using qm::startup::StartupCancelled;
using qm::startup::StartupControl;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

using qm::testing::create_schema_one;

namespace {

// Reads in binary so the result can be hashed and compared exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed lookup gives
// 0, which matches neither 0600 nor 0700 in the checks below.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Cancels start-up as soon as the checkpoint's display record exists.
class CancelAfterPublication final : public qm::startup::StartupProgress {
public:
    explicit CancelAfterPublication(std::string folder) : folder_(std::move(folder)) {}
    void check() override {
        // The folder may not exist at the first checks, and directory_iterator throws on a missing
        // path.
        if (fs::exists(folder_)) {
            for (const auto& entry : fs::directory_iterator(folder_)) {
                const auto name = entry.path().filename().string();
                // The prefix must be at position 0, which skips the hidden ".ready.json" twin; the
                // extension skips the database copy itself.
                if (name.rfind("quillmark-before-upgrade-", 0) == 0 && entry.path().extension() == ".json") {
                    control_.request_cancel();
                }
            }
        }
        // Runs after the scan, so a cancel requested above is already set when control_ is
        // checked.
        control_.check();
    }
    void report(std::string_view phase, std::optional<std::string> dataset, std::optional<int64_t> completed,
                std::optional<int64_t> total) override {
        control_.report(phase, dataset, completed, total);
    }
    // Shares control_ with check(), so a cancel seen through either route is the same one.
    int sql_progress() override { return control_.sql_progress(); }
    const qm::core::Event& cancelled() const override { return control_.cancelled(); }

private:
    std::string folder_;
    StartupControl control_;
};

// Directory order is unspecified, so the names are sorted to let tests pick files by index and
// compare whole listings.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(UpgradeCheckpoint, TakenBeforeTheFirstWriteAndReusedAfterARestart) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    const std::string backups = dir.file("backups");
    create_schema_one(path);
    const std::string original = file_bytes(path);

    CancelAfterPublication cancel(backups);
    // The cancel falls after the checkpoint is written and before the upgrade touches the
    // database, so the database bytes must still equal the original.
    EXPECT_THROW({ Store store(path, &cancel); }, StartupCancelled);
    EXPECT_EQ(file_bytes(path), original);
    const auto names = names_in(backups);
    ASSERT_EQ(names.size(), 3u);
    const std::string checkpoint = names[2];  // "." sorts first, ".json" after the copy
    ASSERT_EQ(checkpoint.rfind("quillmark-before-upgrade-", 0), 0u);
    // Drops the five characters of ".json", leaving the name of the database copy.
    const std::string base = checkpoint.substr(0, checkpoint.size() - 5);
    EXPECT_EQ(names[0], "." + base + ".ready.json");
    EXPECT_EQ(names[1], base);
    for (const auto& name : names) EXPECT_EQ(mode_of(backups + "/" + name), 0600u) << name;
    EXPECT_EQ(mode_of(backups), 0700u);

    const auto record = nlohmann::json::parse(file_bytes(backups + "/" + checkpoint));
    // The record's hash is taken over the finished copy, which is what lets a later start detect a
    // changed checkpoint.
    EXPECT_EQ(record["sha256"], qm::core::sha256_hex(file_bytes(backups + "/" + base)));
    EXPECT_EQ(record["source_schema"], 1);
    EXPECT_EQ(record["source_reconstruction"], 0);
    EXPECT_EQ(record["source_counts"]["complete_count"], 2);
    EXPECT_EQ(record["dataset"], "user");
    // The hidden ready record and the display record carry identical bytes.
    EXPECT_EQ(file_bytes(backups + "/" + checkpoint), file_bytes(backups + "/." + base + ".ready.json"));
    {
        // The copy is a standalone database holding the untouched content.
        Connection copy(backups + "/" + base);
        // In "delete" journal mode the copy does not depend on a separate -wal file.
        EXPECT_EQ(copy.query_text("PRAGMA journal_mode"), "delete");
        EXPECT_EQ(copy.query_text("SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    }

    // The restart runs without a cancel. An equal record and an unchanged listing show that the
    // earlier checkpoint was reused and no second one was made.
    Store store(path);
    EXPECT_EQ(store.upgrade_checkpoint_record, record);
    EXPECT_EQ(names_in(backups), names);
    EXPECT_EQ(store.db->query_text("SELECT value FROM meta WHERE key = 'schema_version'"), "47");
    store.close();

    // The database is already at the current schema, so this open makes no checkpoint and leaves
    // the record null.
    Store current(path);
    EXPECT_TRUE(current.upgrade_checkpoint_record.is_null());
    EXPECT_EQ(names_in(backups), names);
}

TEST(UpgradeCheckpoint, RefusalsLeaveTheDatabaseUntouched) {
    {
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        create_schema_one(path);
        fs::create_directory(dir.file("backups"));
        // Group write is added to the folder's mode, so it is no longer the private 0700 folder
        // that a normal run creates.
        fs::permissions(dir.file("backups"), fs::perms::group_write, fs::perm_options::add);
        const std::string original = file_bytes(path);
        EXPECT_EQ(error_text([&] { Store store(path); }),
                  "The managed backup folder is unsafe; preserve it before retrying.");
        EXPECT_EQ(file_bytes(path), original);
    }
    {
        TempDir dir;
        const std::string path = dir.file("hands.sqlite3");
        create_schema_one(path);
        { std::ofstream touch(path + "-journal"); }
        // The second hard link raises the journal's link count to two, which breaks the one-name
        // rule even though the file is empty.
        fs::create_hard_link(path + "-journal", dir.file("second-name"));
        EXPECT_EQ(error_text([&] { Store store(path); }), "Checkpoint paths must be ordinary files with one name.");
    }
    {
        TempDir dir;
        // No database exists at this path, only a leftover -wal, so start-up must not create a new
        // database beside it.
        const std::string path = dir.file("hands.sqlite3");
        { std::ofstream touch(path + "-wal"); }
        EXPECT_EQ(error_text([&] { Store store(path); }),
                  "A new database has SQLite sidecars; preserve them before retrying.");
    }
}

TEST(UpgradeCheckpoint, ChangedCheckpointIsNotReused) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_schema_one(path);
    CancelAfterPublication cancel(dir.file("backups"));
    EXPECT_THROW({ Store store(path, &cancel); }, StartupCancelled);
    const auto names = names_in(dir.file("backups"));
    {
        // In sorted order names[1] is the copy. One appended byte is enough to make it differ from
        // the recorded hash.
        std::ofstream append(dir.file("backups") + "/" + names[1], std::ios::app | std::ios::binary);
        append << "x";
    }
    EXPECT_EQ(error_text([&] { Store store(path); }),
              "A previously prepared checkpoint changed; preserve it before retrying.");
}

TEST(SourceInfo, CountsAndRefusals) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    create_schema_one(path);
    Connection db(path);
    // Adds a third hand whose status is not "complete", so the counts become 3 in total, 2
    // complete and 1 other.
    db.exec("INSERT INTO hands(room, hand_id, variant, timestamp, table_name, currency, unit_scale, status, canonical,"
            " raw_text, validation, digest, filename, created_at, updated_at) VALUES ('PokerStars', 'x', 'v', '', '',"
            " 'USD', 1, 'odd', '{}', '', '{}', '', '', '', '')");
    const auto summary = qm::upgrade_checkpoint::source_info(db);
    EXPECT_EQ(summary.source_schema, 1);
    EXPECT_EQ(summary.source_counts.at("total_count"), 3);
    EXPECT_EQ(summary.source_counts.at("complete_count"), 2);
    EXPECT_EQ(summary.source_counts.at("other_status_count"), 1);
    EXPECT_EQ(summary.source_counts.size(), 8u);
    db.exec("UPDATE meta SET value = '0' WHERE key = 'schema_version'");
    EXPECT_EQ(error_text([&] { qm::upgrade_checkpoint::source_info(db); }), "The source schema version is invalid.");
    // The version is still the invalid '0' here, so getting the other message shows that the
    // tables are checked before the version.
    db.exec("DROP TABLE notes");
    EXPECT_EQ(error_text([&] { qm::upgrade_checkpoint::source_info(db); }),
              "The source is not a recognized Quillmark database.");
}
