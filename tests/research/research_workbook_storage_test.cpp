// The Saved Research revision table on real database files: the layout check
// that start-up and every request run, the start-up preflight by stored
// schema, the install inside the migration, and the repair of a current
// file written before the table existed.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/research_workbooks.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "research/research_store_fixture.hpp"
#include "support/error_text.hpp"

namespace {

namespace wb = qm::research_workbooks;
using qm::core::Connection;
using qm::testing::error_text;

// Starts every test from a database file that holds only an empty meta table, so the storage
// checks see neither the Saved Research parts nor a schema version until the test adds them. A
// test calls install() for the exact layout and then alters single parts with plain SQL. schema()
// sets the version that assert_storage goes by, while preflight_schema is handed its version as an
// argument. The connection is declared after the directory and so is destroyed before it.
class WorkbookStorage : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    Connection db{dir.file("workbooks.sqlite3")};

    void SetUp() override { db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT)"); }

    void schema(const std::string& version) {
        // The key is the table's primary key, and one test moves the version from 42 to 48 to 47
        // on the same file, so a plain INSERT would fail on the second call.
        auto upsert = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', ?1)");
        upsert.bind(1, version).run();
    }
    void install() {
        db.exec("BEGIN");
        wb::install_schema(db);
        db.exec("COMMIT");
    }
};

TEST_F(WorkbookStorage, PreflightRequiresTheStorageFromSchema43OrOnceAnyPartExists) {
    const std::string unavailable = "Saved Research storage is unavailable or unsupported; preserve the database";
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 42); }), "(no error)");
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 1); }), "(no error)");
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 43); }), unavailable);
    // A key alone, at any schema, means the storage was there.
    db.exec("INSERT INTO meta VALUES ('research_workbooks_version', '1')");
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 42); }), unavailable);
    EXPECT_EQ(error_text([&] { wb::install_schema(db); }), "Saved Research installation requires a transaction");
    // The same call is made twice, outside and inside a transaction, because the transaction check
    // answers first. Only after BEGIN does the refusal for a namespace that holds a key and no
    // table show.
    db.exec("BEGIN");
    EXPECT_EQ(error_text([&] { wb::install_schema(db); }), "Incomplete Saved Research namespace; preserve the database");
    db.exec("ROLLBACK");
    db.exec("DELETE FROM meta WHERE key='research_workbooks_version'");

    install();
    EXPECT_TRUE(wb::schema_ready(db));
    EXPECT_EQ(db.query_text("SELECT value FROM meta WHERE key='research_workbooks_version'"), "1");
    // With the whole layout present the version no longer matters, and even 1 passes. The version
    // decides only about a file that has none of the parts: 42 lets it through and 43 refuses it.
    for (const int64_t version : {1, 42, 43, 47}) {
        EXPECT_EQ(error_text([&] { wb::preflight_schema(db, version); }), "(no error)") << version;
    }
    db.exec("UPDATE meta SET value='2' WHERE key='research_workbooks_version'");
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 42); }), unavailable);
    EXPECT_EQ(error_text([&] { wb::preflight_schema(db, 47); }), unavailable);
}

TEST_F(WorkbookStorage, LayoutComparedWithoutBlanksOrCaseAndNothingBeside) {
    const std::string unsupported = "Unsupported Saved Research storage; preserve the database";
    // One layout and the result of schema_ready for it, written as a text: "ready" for true,
    // "absent" for false, otherwise the message of the exception.
    struct Case {
        const char* what;
        std::string extra;  // run after the exact layout, or in place of it when `replace` is set
        bool replace;
        std::string expected;
    };
    const std::string spaced_upper =
        "create   table RESEARCH_WORKBOOK_REVISIONS ( ID text not null , VERSION integer NOT NULL "
        "CHECK( version >= 1 AND version <= 9007199254740991 ) , name TEXT NOT NULL , name_key TEXT NOT NULL ,"
        " body TEXT NOT NULL , deleted INTEGER NOT NULL CHECK ( deleted IN ( 0 , 1 ) ) , created_at TEXT NOT NULL ,"
        " updated_at TEXT NOT NULL , PRIMARY KEY ( id , version ) );\n"
        "CREATE INDEX research_workbook_revisions_names ON research_workbook_revisions ( NAME_KEY , id , version )";
    std::string added_column = wb::TABLE_SQL;
    // 25 is the length of "updated_at TEXT NOT NULL,", so the replacement puts that column back
    // and adds note behind it. If TABLE_SQL stops containing this exact text, find gives npos and
    // replace throws, so the case cannot quietly test an unchanged layout.
    added_column.replace(added_column.find("updated_at TEXT NOT NULL,"), 25, "updated_at TEXT NOT NULL,note TEXT,");
    const Case cases[] = {
        {"blanks and letter case", spaced_upper, true, "ready"},
        {"extra column", added_column + ";" + wb::INDEX_SQL, true, unsupported},
        {"further index", "CREATE INDEX extra_names ON research_workbook_revisions(name)", false, unsupported},
        {"trigger", "CREATE TRIGGER keep AFTER INSERT ON research_workbook_revisions BEGIN SELECT 1; END", false,
         unsupported},
        {"other namespace entry", "CREATE TABLE research_workbook_notes(x)", false, unsupported},
        {"table without its index", wb::TABLE_SQL, true, "Incomplete Saved Research storage; preserve the database"},
        {"nothing", "", true, "absent"},
    };
    for (const auto& c : cases) {
        // Each case gets a file of its own, since a leftover table or trigger would change the
        // verdict on the next layout.
        qm::testing::TempDir local;
        Connection file(local.file("layout.sqlite3"));
        if (!c.replace) file.exec(wb::TABLE_SQL + ";" + wb::INDEX_SQL);
        if (!c.extra.empty()) file.exec(c.extra);
        std::string got;
        try {
            got = wb::schema_ready(file) ? "ready" : "absent";
        } catch (const std::runtime_error& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(WorkbookStorage, RequestGuardNeedsSchemas43To47AndTheStorage) {
    const std::string outside = "Saved Research requires schema 43 through 47";
    // Installing at schema 42 works, so the refusals at 42 and 48 come from the version alone, the
    // layout being complete both times. 47 then passes as the inclusive upper end.
    schema("42");
    install();
    EXPECT_EQ(error_text([&] { wb::assert_storage(db); }), outside);
    schema("48");
    EXPECT_EQ(error_text([&] { wb::assert_storage(db); }), outside);
    schema("47");
    EXPECT_EQ(error_text([&] { wb::assert_storage(db); }), "(no error)");
    db.exec("DROP INDEX research_workbook_revisions_names");
    // A request is refused as the request's error, never a server failure.
    try {
        // Only AnalyticsError is caught. An exception of an unrelated type would leave the try
        // block and fail the test, which is how the error's class is checked along with its text.
        wb::assert_storage(db);
        ADD_FAILURE() << "accepted a partial layout";
    } catch (const qm::core::AnalyticsError& error) {
        EXPECT_STREQ(error.what(), "Incomplete Saved Research storage; preserve the database");
    }
}

class WorkbookMigration : public qm::testing::ResearchStoreTest {};

TEST_F(WorkbookMigration, NewAndEarlierCurrentFilesGetTheStorageOlderOnesWithoutItAreRefused) {
    const std::string path = dir.file("hands.sqlite3");
    EXPECT_TRUE(wb::schema_ready(*store->db));
    EXPECT_EQ(qm::migrations::meta_value(*store->db, "research_workbooks_version"), "1");
    EXPECT_EQ(error_text([&] { wb::assert_storage(*store->db); }), "(no error)");

    // A current file written before Saved Research existed is completed.
    store->db->exec(
        "DROP TABLE research_workbook_revisions; DELETE FROM meta WHERE key='research_workbooks_version'");
    // The old store is released before the path is opened again. SQLite drops a table's index with
    // the table, so after the key is deleted as well no part of the namespace is left, and that is
    // the condition for the repair.
    store.reset();
    store = std::make_unique<qm::store::Store>(path, nullptr, false);
    EXPECT_TRUE(wb::schema_ready(*store->db));

    // Once any part exists nothing is repaired: a lost table is refused.
    store->db->exec("DROP TABLE research_workbook_revisions");
    store.reset();
    // This time the version key stayed in meta when the table was dropped. That one remaining part
    // turns the same loss from a repair into a refusal.
    EXPECT_EQ(error_text([&] { qm::store::Store reopened(path, nullptr, false); }),
              "Saved Research storage is unavailable or unsupported; preserve the database");
}

}  // namespace
