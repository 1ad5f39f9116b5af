// Managed backups of an open store, their display records and the listing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/recovery/backup_files.hpp"
#include "quill_mark/recovery/recovery_manager.hpp"
#include "quill_mark/store/store.hpp"
#include "support/damaged_page.hpp"
#include "support/error_text.hpp"
#include "support/shared_fixture.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::recovery_manager::RecoveryManager;
using qm::store::Store;
using qm::testing::error_text;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks how backups are made from an open store, how their JSON records are written beside them,
// and how a folder of backups is listed and looked up again. The first tests run real backups
// through a store and a manager that share one temporary folder, then compare the returned record
// with the files on disk. The listing tests skip the store and plant small fake files and records,
// since a listing depends on names, file types and record contents. The last test covers the
// free-space refusal by itself.
void write_bytes(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A path that can't be examined yields 0, which matches none of the expected modes, so a missing
// file fails the comparison. Links are not followed.
unsigned backup_mode(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Returning a set makes comparisons independent of directory order. Hidden names are included, so
// leftover temporary files show up too.
std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Members are destroyed in reverse order: the manager, then the store, then the folder with the
// files they used. Hands are numbered from 700, so the default of 3 imports 700, 701 and 702.
struct BackupStore {
    TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<RecoveryManager> manager;
    explicit BackupStore(int hands = 3) {
        store = std::make_unique<Store>(dir.file("hands.sqlite3"));
        for (int i = 0; i < hands; ++i) store->import_text(qm::testing::stars_fold_hand(std::to_string(700 + i)));
        manager = std::make_unique<RecoveryManager>(dir.path().string());
    }
    // Records hold only a bare filename, which has to be joined with the manager's folder to reach
    // the file.
    std::string backup_path(const ordered_json& record) const {
        return manager->directory + "/" + record["filename"].get<std::string>();
    }
};

int64_t hand_rows(const std::string& path) {
    qm::core::Connection db(path);
    // The fallback of -1 can't be mistaken for a real row count.
    return db.query_int64("SELECT COUNT(*) FROM hands").value_or(-1);
}

}  // namespace

TEST(ManagedBackup, TwoBackupsInOneSecondAreDistinctPrivateCopiesWithMatchingDigests) {
    BackupStore fixture;
    const ordered_json first = fixture.manager->backup(*fixture.store, "user");
    const ordered_json second = fixture.manager->backup(*fixture.store, "user");
    // Two calls in a row may fall within the same second, so a name built from the time in seconds
    // alone would collide.
    ASSERT_NE(first["filename"], second["filename"]);
    for (const ordered_json* record : {&first, &second}) {
        const std::string path = fixture.backup_path(*record);
        EXPECT_TRUE(qm::backup_files::is_managed_name((*record)["filename"].get<std::string>()));
        EXPECT_EQ(backup_mode(path), 0600u);
        EXPECT_EQ((*record)["sha256"], qm::core::sha256_hex(qm::testing::read_file(path)));
        EXPECT_EQ((*record)["size"], static_cast<int64_t>(fs::file_size(path)));
        EXPECT_EQ(hand_rows(path), 3);
        // Checked after hand_rows has opened and closed the copy, so the backup must be one
        // self-contained file that needs no log beside it.
        for (const char* sidecar : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path + sidecar));
        // The display record: members in their fixed order, text as written.
        std::vector<std::string> keys;
        // ordered_json keeps members in insertion order, so this comparison covers their sequence
        // and not just their presence.
        for (const auto& item : record->items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"product", "dataset", "role", "counts", "filename", "created_at",
                                                  "size", "sha256"}));
        EXPECT_EQ((*record)["role"], "manual");
        EXPECT_EQ((*record)["counts"]["hand_count"], 3);
        const std::string text = qm::testing::read_file(path + ".json");
        // The file beside the backup must hold exactly the record that the caller received,
        // including the digest and size.
        EXPECT_EQ(qm::core::parse_strict_json_ordered(text), *record);
        // rfind with position 0 can match only at the start, so this is a prefix test. It also
        // fixes the spacing after colons and commas, which parsing would ignore.
        EXPECT_EQ(text.rfind("{\"product\": \"Quillmark\", \"dataset\": \"user\", ", 0), 0u) << text;
        EXPECT_NE(text.back(), '\n');
    }
    // The listing shows both with their records, newest first.
    const ordered_json listing = fixture.manager->backups();
    ASSERT_EQ(listing["backups"].size(), 2u);
    EXPECT_FALSE(listing["truncated"]);
    EXPECT_EQ(listing["scope"], "SQLite hand database only; desktop/browser UI preferences are separate");
    const ordered_json& newest = listing["backups"][0];
    // Equal times are allowed, because two quick backups may get the same timestamp.
    EXPECT_GE(newest["modified_ns"], listing["backups"][1]["modified_ns"]);
    EXPECT_EQ(newest["counts"]["hand_count"], 3);
}

TEST(ManagedBackup, CopyHoldsWritesStillInTheLog) {
    BackupStore fixture(1);
    // The store writes through its log; a later hand is not yet in the main file.
    fixture.store->import_text(qm::testing::stars_fold_hand("799"));
    const ordered_json record = fixture.manager->backup(*fixture.store, "demo");
    // One hand from the fixture plus hand 799 makes 2. Copying just the main database file could
    // miss the later one.
    EXPECT_EQ(hand_rows(fixture.backup_path(record)), 2);
    EXPECT_EQ(record["dataset"], "demo");
}

TEST(ManagedBackup, RecoveryRequiredStoreIsRefusedAndLeavesNoFile) {
    BackupStore fixture;
    fixture.store->recovery_required = true;
    fixture.store->recovery_error = "Database recovery is required: test.";
    // The refusal repeats the store's own recovery_error word for word, so the user sees the
    // original reason.
    EXPECT_EQ(error_text([&] { fixture.manager->backup(*fixture.store, "user"); }),
              "Database recovery is required: test.");
    EXPECT_TRUE(folder_names(fixture.manager->directory).empty());
    fixture.store->recovery_required = false;
}

TEST(ManagedBackup, ADamagedPageFailsTheQuickCheckAndRemovesOnlyThatBackup) {
    BackupStore fixture;
    const ordered_json kept = fixture.manager->backup(*fixture.store, "user");
    // Taken before the damage, so that the comparison at the end can show the earlier backup is
    // untouched.
    const std::string kept_sha256 = qm::core::sha256_hex(qm::testing::read_file(fixture.backup_path(kept)));
    // Moves all logged pages into the main file and empties the log. Otherwise a good copy of the
    // page could still be read from the log and hide the damage.
    fixture.store->db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    qm::testing::damage_root_page(fixture.store->path, "hands");
    // The store's connection reads the damaged page from disk again.
    fixture.store->db->exec("PRAGMA shrink_memory");
    EXPECT_EQ(error_text([&] { fixture.manager->backup(*fixture.store, "user"); }),
              "Backup integrity verification failed");
    const std::string name = kept["filename"];
    // Only the earlier backup and its record remain. The failed attempt leaves neither a database
    // nor a record nor a temporary file.
    EXPECT_EQ(folder_names(fixture.manager->directory), (std::set<std::string>{name, name + ".json"}));
    EXPECT_EQ(qm::core::sha256_hex(qm::testing::read_file(fixture.backup_path(kept))), kept_sha256);
    EXPECT_EQ(hand_rows(fixture.backup_path(kept)), 3);
}

namespace {

// Counts are read between the copy and the display record; this store puts a
// folder where the record must go, so that writing it fails.
class BlockedRecordStore : public Store {
public:
    using Store::Store;
    // Must be set before a backup runs, as the override iterates over it. It is filled in later
    // because the manager's folder is known only once the manager exists.
    std::string folder;
    // Uses the moment when the copy exists but its record doesn't. Each name ending in .sqlite3
    // gets a folder called the same plus .json. Those new names end in .json, so the loop would
    // not pick them up even if the iteration reached them.
    json recovery_counts() override {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".sqlite3")) fs::create_directory(entry.path().string() + ".json");
        }
        // The true counts are still returned, so writing the record is the only step that fails.
        return Store::recovery_counts();
    }
};

}  // namespace

TEST(ManagedBackup, UnwritableDisplayRecordKeepsTheBackupWithAWarning) {
    TempDir dir;
    BlockedRecordStore store(dir.file("hands.sqlite3"));
    store.import_text(qm::testing::stars_fold_hand("801"));
    RecoveryManager manager(dir.path().string());
    store.folder = manager.directory;
    const ordered_json record = manager.backup(store, "user");
    ASSERT_TRUE(record.contains("warning")) << record.dump();
    // Only the start of the warning is compared, because the rest depends on the underlying error.
    EXPECT_EQ(record["warning"].get<std::string>().rfind(
                  "The backup is valid, but its display metadata could not be saved: ", 0),
              0u);
    EXPECT_EQ(record["role"], "manual");
    // The reply with a warning is reduced: role, filename and digest are there, but the counts are
    // left out.
    EXPECT_FALSE(record.contains("counts"));
    const std::string path = manager.directory + "/" + record["filename"].get<std::string>();
    EXPECT_EQ(record["sha256"], qm::core::sha256_hex(qm::testing::read_file(path)));
    // No temporary file is left behind.
    for (const auto& name : folder_names(manager.directory)) EXPECT_NE(name.front(), '.') << name;
}

TEST(ManagedBackup, NewFolderIsOwnerOnly) {
    TempDir dir;
    // The test doesn't create this folder itself, so the manager has to make the path and set its
    // mode.
    RecoveryManager manager(dir.file("data"));
    EXPECT_EQ(backup_mode(manager.directory), 0700u);
}

TEST(BackupListing, DisplayRecordsAreUsedOnlyWhenSoundAndOnlyTheirKnownMembers) {
    TempDir dir;
    RecoveryManager manager(dir.path().string());
    const std::string folder = manager.directory;
    const auto backup = [&](const std::string& name) {
        write_bytes(folder + "/" + name, "SQLite format 3");
        return folder + "/" + name + ".json";
    };
    // A sound record plus one unknown member. It has no filename or size, so when these appear in
    // the row they must come from the file itself.
    const json manual = {{"product", "Quillmark"}, {"dataset", "user"},  {"role", "manual"},
                         {"counts", {{"hand_count", 4}}}, {"created_at", "2024-01-01T00:00:00+00:00"},
                         {"sha256", "x"}, {"extra", 1}};
    write_bytes(backup("quillmark-manual.sqlite3"), manual.dump());
    backup("quillmark-bare.sqlite3");
    std::string big = manual.dump();
    // Pads the object just before its closing brace and keeps it valid JSON. The opening text is
    // 10 characters and the closing quote is 1, so the total is size + 10 + (32768 - size - 10) +
    // 1 = 32769. Only the length can be the reason for ignoring it.
    big.insert(big.size() - 1, ", \"pad\": \"" + std::string(32768 - big.size() - 10, 'p') + "\"");
    ASSERT_EQ(big.size(), 32769u);
    write_bytes(backup("quillmark-oversized.sqlite3"), big);
    // The sound record wrapped in an array: valid JSON, but its top level is not an object.
    write_bytes(backup("quillmark-array.sqlite3"), "[" + manual.dump() + "]");
    json foreign = manual;
    foreign["product"] = "Other";
    write_bytes(backup("quillmark-foreign.sqlite3"), foreign.dump());
    write_bytes(folder + "/target.json", manual.dump());
    // The link leads to a sound record, so it is ignored for being a link and not for its
    // contents.
    fs::create_symlink(folder + "/target.json", backup("quillmark-linked.sqlite3"));
    write_bytes(backup("quillmark-broken.sqlite3"), "{\"product\": ");
    // Neither links nor names outside the pattern are listed.
    fs::create_symlink(folder + "/quillmark-bare.sqlite3", folder + "/quillmark-link.sqlite3");
    // Nothing between the dash and the extension, then a dot inside the name: both fall outside
    // the accepted pattern. The folder made below has a good name but is not a regular file.
    backup("quillmark-.sqlite3");
    backup("quillmark-a.b.sqlite3");
    fs::create_directory(folder + "/quillmark-folder.sqlite3");

    // Keyed by filename, because files written this quickly have no predictable order in the
    // listing.
    std::map<std::string, ordered_json> rows;
    const ordered_json listing = manager.backups();
    for (const auto& row : listing["backups"]) rows[row["filename"].get<std::string>()] = row;
    std::set<std::string> names;
    for (const auto& [name, row] : rows) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"quillmark-manual.sqlite3", "quillmark-bare.sqlite3",
                                            "quillmark-oversized.sqlite3", "quillmark-array.sqlite3",
                                            "quillmark-foreign.sqlite3", "quillmark-linked.sqlite3",
                                            "quillmark-broken.sqlite3"}));
    std::vector<std::string> manual_keys;
    for (const auto& item : rows["quillmark-manual.sqlite3"].items()) manual_keys.push_back(item.key());
    std::sort(manual_keys.begin(), manual_keys.end());
    // The members product and extra are dropped, while filename, modified_ns and size are added
    // from the file.
    EXPECT_EQ(manual_keys, (std::vector<std::string>{"counts", "created_at", "dataset", "filename", "modified_ns",
                                                     "role", "sha256", "size"}));
    // "x" is no valid digest, yet it is shown as it stands. For a manual backup the listing passes
    // the recorded digest on without checking it against the file.
    EXPECT_EQ(rows["quillmark-manual.sqlite3"]["sha256"], "x");
    for (const char* bare : {"quillmark-bare.sqlite3", "quillmark-oversized.sqlite3", "quillmark-array.sqlite3",
                             "quillmark-foreign.sqlite3", "quillmark-linked.sqlite3", "quillmark-broken.sqlite3"}) {
        // A record that can't be used doesn't hide its backup. The row shrinks to the three
        // members known without it, and the size is that of the 15-byte file.
        EXPECT_EQ(rows[bare].size(), 3u) << bare << rows[bare].dump();
        EXPECT_EQ(rows[bare]["size"], 15) << bare;
    }
}

TEST(BackupListing, CheckpointRecordsAreCheckedBeforeTheirSummaryIsShown) {
    TempDir dir;
    RecoveryManager manager(dir.path().string());
    const std::string name = "quillmark-before-upgrade-" + std::string(64, 'a') + ".sqlite3";
    const std::string path = manager.directory + "/" + name;
    // Ten bytes, to agree with the size in the sound record below.
    write_bytes(path, "0123456789");
    // Every member is consistent: the size matches the file, the filename matches its own, and the
    // total is the sum of its statuses, 1 + 1 + 0 + 1 = 3. Sources, imports and notes are not part
    // of that sum.
    const json sound = {{"product", "Quillmark"},
                        {"dataset", "user"},
                        {"role", "before_upgrade"},
                        {"filename", name},
                        {"created_at", "2024-01-01T00:00:00+00:00"},
                        {"size", 10},
                        {"sha256", std::string(64, 'b')},
                        {"source_schema", 46},
                        {"source_reconstruction", 6},
                        {"source_counts",
                         {{"total_count", 3}, {"complete_count", 1}, {"pending_count", 1}, {"invalid_count", 0},
                          {"other_status_count", 1}, {"sources_count", 2}, {"imports_count", 2},
                          {"notes_count", 0}}}};
    // Each change is applied to a fresh copy of the sound record, so a case differs from it in one
    // point only.
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        bool shown;
    };
    // The float and boolean rows show that types are checked as well as values: 10.0 equals 10 as
    // a number but is still refused. With a total of 4 the statuses still add up to 3, so that
    // record is refused too.
    const std::vector<Case> cases = {
        {"sound", [](json&) {}, true},
        {"size off by one", [](json& r) { r["size"] = 11; }, false},
        {"size as a float", [](json& r) { r["size"] = 10.0; }, false},
        {"schema 48", [](json& r) { r["source_schema"] = 48; }, false},
        {"schema 0", [](json& r) { r["source_schema"] = 0; }, false},
        {"reconstruction 7", [](json& r) { r["source_reconstruction"] = 7; }, false},
        {"total not the sum", [](json& r) { r["source_counts"]["total_count"] = 4; }, false},
        {"count negative", [](json& r) { r["source_counts"]["notes_count"] = -1; }, false},
        {"count key missing", [](json& r) { r["source_counts"].erase("notes_count"); }, false},
        {"count key extra", [](json& r) { r["source_counts"]["x"] = 0; }, false},
        {"other dataset", [](json& r) { r["dataset"] = "other"; }, false},
        {"other filename", [](json& r) { r["filename"] = "quillmark-x.sqlite3"; }, false},
        {"upper-case digest", [](json& r) { r["sha256"] = std::string(64, 'B'); }, false},
        {"boolean schema", [](json& r) { r["source_schema"] = true; }, false},
    };
    for (const auto& c : cases) {
        json record = sound;
        c.change(record);
        write_bytes(path + ".json", record.dump());
        // The folder holds a single backup, so the first row is the one under test.
        const ordered_json row = manager.backups()["backups"][0];
        if (c.shown) {
            EXPECT_EQ(row["source_schema"], 46) << c.label;
            EXPECT_EQ(row["source_counts"], sound["source_counts"]) << c.label;
            // Passing the checks doesn't make the record proven. The row says openly that its
            // counts come from the sidecar and were not compared with the database.
            EXPECT_EQ(row["metadata_verified"], false) << c.label;
            EXPECT_EQ(row["source_counts_basis"], "unverified_backup_sidecar") << c.label;
            EXPECT_EQ(row["role"], "before_upgrade") << c.label;
            EXPECT_FALSE(row.contains("size") && row["size"] != 10) << c.label;
        } else {
            // One wrong member discards the whole record. The row falls back to the three basic
            // members instead of showing the parts that look right.
            EXPECT_EQ(row.size(), 3u) << c.label << row.dump();
        }
    }
}

TEST(BackupListing, ListsAtMostTwoThousandRows) {
    TempDir dir;
    RecoveryManager manager(dir.path().string());
    for (int i = 0; i < 2000; ++i) write_bytes(manager.directory + "/quillmark-n" + std::to_string(i) + ".sqlite3", "");
    ordered_json listing = manager.backups();
    EXPECT_EQ(listing["backups"].size(), 2000u);
    // Exactly 2000 files still count as a complete listing. The flag appears only with the next
    // one, when a row really has to be left out.
    EXPECT_FALSE(listing["truncated"]);
    write_bytes(manager.directory + "/quillmark-n2000.sqlite3", "");
    listing = manager.backups();
    EXPECT_EQ(listing["backups"].size(), 2000u);
    EXPECT_TRUE(listing["truncated"]);
    // Newest first; equal times by name in reverse order.
    for (size_t i = 1; i < listing["backups"].size(); ++i) {
        const auto& before = listing["backups"][i - 1];
        const auto& after = listing["backups"][i];
        // Names are compared as text, not by number. Among files with equal times quillmark-n9
        // comes before quillmark-n10, because '9' sorts after '1' and the order is reversed.
        EXPECT_TRUE(before["modified_ns"] > after["modified_ns"] ||
                    (before["modified_ns"] == after["modified_ns"] && before["filename"] > after["filename"]));
    }
}

TEST(BackupListing, SourceAcceptsOnlyManagedFilesInTheFolder) {
    TempDir dir;
    RecoveryManager manager(dir.path().string());
    write_bytes(manager.directory + "/quillmark-good.sqlite3", "x");
    // This file really exists, so the refusal of the path leading to it below is due to the form
    // of the name and not to a missing file.
    write_bytes(dir.file("quillmark-outside.sqlite3"), "x");
    fs::create_symlink(manager.directory + "/quillmark-good.sqlite3", manager.directory + "/quillmark-link.sqlite3");
    EXPECT_EQ(manager.source("quillmark-good.sqlite3"), manager.directory + "/quillmark-good.sqlite3");
    const std::string choose = "Choose a managed Quillmark database backup filename";
    const std::string missing = "Backup not found in the local backup folder";
    // Two stages can be told apart by the message. Values that are not strings, or that don't fit
    // the name pattern, get the first. A well-formed name that leads to no regular file gets the
    // second, and a link counts as not found even though its target exists.
    const std::vector<std::pair<json, std::string>> cases = {
        {json(nullptr), choose},
        {json(5), choose},
        {"quillmark-.sqlite3", choose},
        {"../quillmark-outside.sqlite3", choose},
        {"quillmark-a/b.sqlite3", choose},
        {"quillmark-good.sqlite3.json", choose},
        {"quillmark-link.sqlite3", missing},
        {"quillmark-absent.sqlite3", missing},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(error_text([&] { manager.source(name); }), message) << name.dump();
    }
}

TEST(BackupFiles, FreeSpaceRefusalGroupsTheRequiredBytes) {
    TempDir dir;
    // A modest amount must pass without an exception, which shows that the refusals below depend
    // on the size asked for.
    EXPECT_NO_THROW(qm::backup_files::check_space(dir.path().string(), 1234567));
    // Every count of leading digits: 19, 18 and 17 digits in all.
    const std::pair<int64_t, std::string> cases[] = {
        {INT64_C(9000000000000000000), "9,000,000,000,000,000,000"},
        {INT64_C(123456789012345678), "123,456,789,012,345,678"},
        {INT64_C(22887448576000000), "22,887,448,576,000,000"},
    };
    for (const auto& [required, text] : cases) {
        EXPECT_EQ(error_text([&] { qm::backup_files::check_space(dir.path().string(), required); }),
                  "Restore needs at least " + text +
                      " free bytes for verification, a recovery backup and SQLite work files");
    }
}
