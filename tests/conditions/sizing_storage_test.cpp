// The sizing library's storage at start-up over real files: installed with
// its two format markers, repaired in files of earlier builds that lack all
// of it, and refused (the file left as it was) when only part of it is
// there or its layout changed. Also the numeric context fence.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quill_mark/conditions/numeric_sizing.hpp"
#include "quill_mark/conditions/sizing_categories.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::core::Connection;
using qm::testing::error_text;

namespace {

// Hashes the raw bytes, read in binary mode, so equal digests mean the file is unchanged byte for
// byte. A file that cannot be opened hashes like an empty one and raises no error here.
std::string sizing_file_digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return qm::core::sha256_hex(bytes.str());
}

// A missing key comes back as "(absent)", which differs from every expected version, so a lost
// marker fails the comparison with a readable message.
std::string sizing_meta(Connection& db, const char* key) {
    return qm::migrations::meta_value(db, key).value_or("(absent)");
}

// Each test gets its own temporary directory and a database that a Store has already opened once
// and closed, so the test bodies start from a fully installed file.
class SizingStorage : public ::testing::Test {
protected:
    void SetUp() override { qm::store::Store(path, nullptr, false).close(); }
    // The connection is a temporary that is destroyed at the end of the statement, so this helper
    // holds nothing open when the Store next opens the file.
    void change(const std::string& sql) { Connection(path).exec(sql); }
    std::string open_error() {
        return error_text([&] { qm::store::Store(path, nullptr, false).close(); });
    }

    // Must stay declared before path: members are initialised in declaration order, and path is
    // built by calling dir.file.
    qm::testing::TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
};

TEST_F(SizingStorage, ANewDatabaseHasTheLibraryAndBothMarkers) {
    Connection db(path);
    EXPECT_TRUE(qm::sizing_categories::schema_ready(db));
    EXPECT_EQ(sizing_meta(db, "sizing_categories_version"), "1");
    EXPECT_EQ(sizing_meta(db, "numeric_context_version"), "2");
    EXPECT_NO_THROW(qm::numeric_sizing::assert_numeric_storage(db));
    // The plan is asked for inside an explicit transaction that is then rolled back, so asking
    // leaves no change in the file.
    db.exec("BEGIN");
    EXPECT_EQ(qm::migrations::startup_plan(db).kind, "current");
    db.exec("ROLLBACK");
}

TEST_F(SizingStorage, AnEarlierBuildsFileIsRepairedAtOpen) {
    // SQLite drops a table's indexes along with it, so removing the table and both markers leaves
    // no part of the storage. That total absence is what separates this repairable file from the
    // refused ones in the next test.
    change("DROP TABLE sizing_category_revisions;"
           " DELETE FROM meta WHERE key IN ('sizing_categories_version','numeric_context_version')");
    {
        // The inner scope destroys this connection before the Store below opens the same file to
        // repair it.
        Connection db(path);
        db.exec("BEGIN");
        const auto plan = qm::migrations::startup_plan(db);
        db.exec("ROLLBACK");
        EXPECT_EQ(plan.kind, "upgrade");
        // Comparing the whole vector also shows that no other reason for an upgrade was found.
        EXPECT_EQ(plan.reasons, std::vector<std::string>{"sizing_category_repair"});
    }
    qm::store::Store(path).close();
    Connection db(path);
    EXPECT_TRUE(qm::sizing_categories::schema_ready(db));
    EXPECT_EQ(sizing_meta(db, "sizing_categories_version"), "1");
    EXPECT_EQ(sizing_meta(db, "numeric_context_version"), "2");
}

TEST_F(SizingStorage, PartialOrChangedStorageIsRefusedAndTheFileKept) {
    // Each statement makes one change to a complete file. The two added indexes, one named after
    // the table and one not, show that an extra index is noticed whatever its name. Dropping only
    // the table is refused although the previous test repairs it, because here the markers remain
    // and say that the storage should exist.
    const struct {
        const char* sql;
        const char* error;
    } cases[] = {
        {"CREATE INDEX sizing_category_revisions_extra ON sizing_category_revisions(name)",
         "Unsupported sizing category layout; preserve the database"},
        {"CREATE INDEX names_by_key ON sizing_category_revisions(name_key)",
         "Unsupported sizing category layout; preserve the database"},
        {"DROP INDEX sizing_category_revisions_names", "Incomplete sizing category layout; preserve the database"},
        {"UPDATE meta SET value='2' WHERE key='sizing_categories_version'",
         "Sizing category format is unavailable or unsupported; preserve the database"},
        {"DELETE FROM meta WHERE key='sizing_categories_version'",
         "Sizing category format is unavailable or unsupported; preserve the database"},
        {"DROP TABLE sizing_category_revisions",
         "Current sizing category storage is missing; preserve the database and recover a verified backup."},
        {"DELETE FROM meta WHERE key='numeric_context_version'",
         "Numeric context format is unavailable or unsupported; preserve the database"},
        {"UPDATE meta SET value='1' WHERE key='numeric_context_version'",
         "Numeric context format is unavailable or unsupported; preserve the database"},
    };
    const std::string pristine = dir.file("pristine.sqlite3");
    std::filesystem::copy_file(path, pristine);
    for (const auto& c : cases) {
        // Starting again from the untouched copy keeps one case's damage out of the next. The path
        // already exists, so the copy would fail without overwrite_existing.
        std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
        change(c.sql);
        // Taken after the damage and before the open, so a difference later can only come from the
        // refused open itself.
        const std::string before = sizing_file_digest(path);
        EXPECT_EQ(open_error(), c.error) << c.sql;
        EXPECT_EQ(sizing_file_digest(path), before) << c.sql;
    }
}

TEST_F(SizingStorage, StoredRowsAreCheckedOnEveryRead) {
    qm::store::Store store(path, nullptr, false);
    const nlohmann::json context = {{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}};
    nlohmann::json body = {{"name", "Small"}, {"unit", "percent_of_preaction_pot"}, {"field", "bet_pot_percent"},
                           {"lower_bps", 0},  {"upper_bps", 3300},                  {"schema_version", 1},
                           {"expected_version", 0}};
    store.save_sizing_categories("/api/sizing-categories", body);
    // A clean read first shows that the row is valid, so the errors below come from the damage.
    EXPECT_EQ(store.sizing_categories("/api/sizing-categories", context)["total"], 1);
    // Each statement breaks a different rule for the saved row "Small". In the second the key
    // still matches the name, so the leading blank itself has to be noticed.
    for (const char* damage : {"UPDATE sizing_category_revisions SET name_key='SMALL'",
                               "UPDATE sizing_category_revisions SET name=' Small', name_key=' small'",
                               "UPDATE sizing_category_revisions SET id='size_1'"}) {
        // Held from the damage to the rollback, so no other thread that takes this lock meets the
        // altered row.
        std::lock_guard guard(store.lock);
        store.db->exec("SAVEPOINT damage; " + std::string(damage));
        EXPECT_EQ(error_text([&] { store.sizing_categories("/api/sizing-categories", context); }),
                  "Sizing category record is inconsistent; preserve the database")
            << damage;
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it,
        // so the next pass can start a fresh one.
        store.db->exec("ROLLBACK TO damage; RELEASE damage");
    }
    std::lock_guard guard(store.lock);
    // The value is a well-formed timestamp, and only its +01:00 offset is wrong. No savepoint is
    // set here, so this change stays for the rest of the test.
    store.db->exec("UPDATE sizing_category_revisions SET updated_at='2026-01-01T00:00:00+01:00'");
    EXPECT_EQ(error_text([&] { store.sizing_categories("/api/sizing-categories", context); }),
              "Sizing category timestamp must be UTC");
    // The store is already open, so the start-up check has passed. The fence must read the marker
    // again and report the old value with its own message.
    store.db->exec("UPDATE meta SET value='1' WHERE key='numeric_context_version'");
    EXPECT_EQ(error_text([&] { qm::numeric_sizing::assert_numeric_storage(*store.db); }),
              "Literal numeric contexts require the current database format and numeric context capability");
}

}  // namespace
