/*
 * Checks the SQLite wrapper against real databases, in memory where one connection is enough and
 * in temporary files where a second connection, a reopened file or damaged pages are needed. The
 * tests go from binding and reading values through errors, progress handlers, opening and closing
 * to functions, backups, savepoints, blobs, held rows and integrity checks. Statements, blob
 * readers and held rows work on a Connection that has to outlive them, so inner scopes decide when
 * they end. Many tests also use the connection again after a failure, to show that the failure
 * left it usable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <fstream>
#include <limits>
#include <regex>
#include <vector>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/core/sqlite_blob.hpp"
#include "quill_mark/core/sqlite_held_rows.hpp"
#include "quill_mark/core/sqlite_read_ahead.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"

using qm::core::Blob;
using qm::core::ColumnType;
using qm::core::Connection;
using qm::core::HeldRows;
using qm::core::OpenOptions;
using qm::core::Savepoint;
using qm::core::SqlValue;
using qm::core::SqliteError;
using qm::core::Statement;

namespace {

// Column v has no declared type, so SQLite applies no conversion and a value keeps the storage
// class it was bound with; the round-trip test depends on this.
Connection memory_db() {
    Connection db(":memory:");
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    return db;
}

// The table name is pasted into the SQL unquoted, so pass plain identifiers only. count(*) gives a
// row even for an empty table, so value() has something to return.
int64_t count_rows(Connection& db, const std::string& table = "t") {
    return db.query_int64("SELECT count(*) FROM " + table).value();
}

// A noted check holds exactly while the database stands where it did for
// the connection: every change of its own, a commit of another connection
// and a schema change each move it; a note inside a write transaction is
// not kept.
TEST(ConnectionChecks, APassedCheckHoldsOnlyWhereNothingMoved) {
    qm::testing::TempDir dir;
    const std::string file = dir.file("checks.sqlite3");
    Connection db(file);
    // A second connection to the same file, needed because a commit made elsewhere must also void
    // the note.
    Connection other(file);
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    EXPECT_FALSE(db.passed_here("layout"));
    db.note_passed("layout");
    EXPECT_TRUE(db.passed_here("layout"));
    EXPECT_FALSE(db.passed_here("another"));

    // The order matters: the last move drops the index that the other connection created, and the
    // other connection's commit leaves x at 4, which the read after the loop expects. An update
    // that is rolled back counts as a move too.
    const std::vector<std::pair<const char*, std::function<void()>>> moves = {
        {"own write", [&] { db.exec("UPDATE t SET x=2"); }},
        {"own write undone", [&] { db.exec("BEGIN; UPDATE t SET x=3; ROLLBACK"); }},
        {"other's commit", [&] { other.exec("UPDATE t SET x=4"); }},
        {"other's schema change", [&] { other.exec("CREATE INDEX t_x ON t(x)"); }},
        {"own schema change", [&] { db.exec("DROP INDEX t_x"); }},
    };
    for (const auto& [name, move] : moves) {
        // Each round notes the check afresh, because the move before it voided the note; the
        // assertion then ties the later false to this round's move alone.
        db.note_passed("layout");
        ASSERT_TRUE(db.passed_here("layout")) << name;
        move();
        EXPECT_FALSE(db.passed_here("layout")) << name;
    }

    // A read transaction keeps the note; a write transaction takes none.
    db.exec("BEGIN");
    // A plain BEGIN takes no snapshot until the first read, so this query is what really starts
    // the read transaction.
    EXPECT_EQ(db.query_int64("SELECT x FROM t"), 4);
    db.note_passed("layout");
    EXPECT_TRUE(db.passed_here("layout"));
    db.exec("COMMIT");
    // The update turns this into a write transaction, whose state may yet be undone; a note kept
    // from it could outlive the data it was made on.
    db.exec("BEGIN; UPDATE t SET x=5");
    db.note_passed("written");
    EXPECT_FALSE(db.passed_here("written"));
    db.exec("ROLLBACK");
    EXPECT_FALSE(db.passed_here("written"));
}

}  // namespace

TEST(SqliteStatement, ValuesRoundTripWithTheirTypes) {
    Connection db = memory_db();
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would end at "a".
    const std::string with_nul("a\0b", 3);
    // The extremes of int64 would lose digits if they passed through a double. The empty string
    // and the empty blob must come back as Text and Blob, not as Null.
    const std::vector<std::pair<SqlValue, ColumnType>> cases{
        {int64_t{std::numeric_limits<int64_t>::max()}, ColumnType::Integer},
        {int64_t{std::numeric_limits<int64_t>::min()}, ColumnType::Integer},
        {0.1, ColumnType::Float},
        {std::string("h\xc3\xa9llo"), ColumnType::Text},
        {with_nul, ColumnType::Text},
        {std::string(), ColumnType::Text},
        {Blob{std::string("\x00\xff", 2)}, ColumnType::Blob},
        {Blob{}, ColumnType::Blob},
        {nullptr, ColumnType::Null},
    };
    Statement insert = db.prepare("INSERT INTO t (v) VALUES (?)");
    for (const auto& [value, type] : cases) {
        // SQLite refuses new bindings on a statement that has been stepped, so reset() comes
        // before bind(); in the first round it has nothing to undo.
        insert.reset().bind(1, value).run();
        const int64_t id = db.last_insert_rowid();
        Statement read = db.prepare("SELECT v FROM t WHERE id = ?");
        read.bind(1, id);
        ASSERT_TRUE(read.step());
        EXPECT_EQ(read.column_type(0), type) << id;
        // Compares the variants whole, so both the held type and the value must match.
        EXPECT_EQ(read.column_value(0), value) << id;
        EXPECT_FALSE(read.step());
    }
}

TEST(SqliteStatement, OptionalBindsNullOrValueAndTypedReadsAgree) {
    Connection db = memory_db();
    Statement insert = db.prepare("INSERT INTO t (v) VALUES (?)");
    insert.bind(1, std::optional<int64_t>{}).run();
    insert.reset().bind(1, std::optional<std::string>{"x"}).run();
    // Counts the rows of the latest statement only, so it is 1 although two rows were inserted in
    // all.
    EXPECT_EQ(db.changes(), 1);
    Statement read = db.prepare("SELECT v AS value, id FROM t ORDER BY id");
    EXPECT_EQ(read.column_names(), (std::vector<std::string>{"value", "id"}));
    // Column indexes start at 0, while the parameters bound above start at 1.
    EXPECT_EQ(read.column_index("id"), 1);
    EXPECT_THROW(read.column_index("missing"), SqliteError);
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.column_optional_int64(0), std::nullopt);
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.column_optional_text(0), std::optional<std::string>("x"));
    // The query has only columns 0 and 1; an index outside them must raise instead of reading as
    // an empty or null value.
    EXPECT_THROW(read.column_text(5), SqliteError);
}

TEST(SqliteErrors, CarryExtendedCodesAndTellInterruptAndBusyApart) {
    Connection db = memory_db();
    db.exec("CREATE TABLE u (k TEXT UNIQUE)");
    db.exec("INSERT INTO u VALUES ('a')");
    try {
        db.exec("INSERT INTO u VALUES ('a')");
        FAIL() << "duplicate accepted";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.primary_code(), 19);   // constraint
        // The extended code holds the primary code in its low byte: 2067 = 8 * 256 + 19.
        EXPECT_EQ(error.code(), 2067);         // unique constraint
        EXPECT_FALSE(error.is_interrupt());
        EXPECT_FALSE(error.is_busy());
    }
    // A failing step through a prepared statement reports the same way and
    // leaves the statement reusable.
    Statement insert = db.prepare("INSERT INTO u VALUES (?)");
    insert.bind(1, "a");
    EXPECT_THROW(insert.step(), SqliteError);
    // The failed step leaves the old run in place, so the statement is reset before "b" is bound.
    // The step then returns false because an INSERT yields no row.
    insert.reset().bind(1, "b");
    EXPECT_FALSE(insert.step());
    EXPECT_THROW(db.prepare("SELEC 1"), SqliteError);
}

TEST(SqliteErrors, BusyWriterIsReportedAsBusy) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("busy.sqlite3");
    Connection first(path);
    Connection second(path);
    first.exec("CREATE TABLE t (v)");
    // IMMEDIATE takes the write lock at once, so the second connection is already refused at its
    // BEGIN.
    first.exec("BEGIN IMMEDIATE");
    // Without a wait the refusal comes immediately; with a timeout the second writer would sit
    // waiting for a lock that this same thread holds.
    second.busy_timeout(0);
    try {
        second.exec("BEGIN IMMEDIATE");
        FAIL() << "second writer admitted";
    } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_busy());
    }
    first.exec("COMMIT");
}

TEST(SqliteProgress, HandlerAbortsWithInterruptAndCanBeRemoved) {
    Connection db(":memory:");
    int calls = 0;
    // SQLite calls the handler about every 100 virtual machine steps and aborts when it returns
    // non-zero: the calls return 0, 0 and then 1, so the third one stops the query.
    db.set_progress_handler(100, [&] { return ++calls >= 3 ? 1 : 0; });
    const char* long_query =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) SELECT sum(x) FROM c";
    try {
        db.query_int64(long_query);
        FAIL() << "statement not aborted";
    } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_interrupt());
        EXPECT_EQ(std::string(error.what()), "interrupted");
    }
    EXPECT_EQ(calls, 3);
    db.clear_progress_handler();
    // The same query now runs to its end: 1000000 * 1000001 / 2 = 500000500000. It also shows that
    // an interrupt does not spoil the connection for later statements.
    EXPECT_EQ(db.query_int64(long_query), 500000500000);
    // The count still stands at 3 after a far longer run, so the removed handler was not called
    // again.
    EXPECT_EQ(calls, 3);
    // A handler that throws aborts rather than unwinding through SQLite.
    db.set_progress_handler(100, []() -> int { throw std::runtime_error("stop"); });
    EXPECT_THROW(db.query_int64(long_query), SqliteError);
}

TEST(SqliteConnection, CloseFailsWhileAStatementIsOpenAndCanBeRetried) {
    Connection db(":memory:");
    {
        // The inner scope ends the statement before the second close(); the refused close must
        // leave the connection open and usable until then.
        Statement open_statement = db.prepare("SELECT 1");
        EXPECT_THROW(db.close(), SqliteError);
        EXPECT_TRUE(db.is_open());
    }
    db.close();
    EXPECT_FALSE(db.is_open());
    db.close();  // repeatable
}

TEST(SqliteConnection, UriModesReadOnlyAndImmutable) {
    qm::testing::TempDir dir;
    // The name holds characters that mean something in a URI. Unescaped, the "?" would start the
    // parameters, the "#" a fragment and the "%" an escape, and SQLite would open another path.
    const std::string path = dir.file("name with space%#?.sqlite3");
    {
        Connection db(path);
        db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    }
    const std::string uri = qm::core::file_uri(path, "mode=ro");
    EXPECT_EQ(uri.rfind("file:/", 0), 0U);
    EXPECT_NE(uri.find("name%20with%20space%25%23%3F.sqlite3?mode=ro"), std::string::npos);
    Connection reader(uri, OpenOptions{.read_only = true, .create = false, .uri = true});
    EXPECT_TRUE(reader.read_only());
    EXPECT_EQ(reader.query_int64("SELECT v FROM t"), 1);
    EXPECT_THROW(reader.exec("INSERT INTO t VALUES (2)"), SqliteError);

    // With immutable=1 SQLite takes no locks and does not look for changes, so it suits only a
    // file that nobody writes while it is open, as is the case here.
    Connection frozen(qm::core::file_uri(path, "immutable=1"), OpenOptions{.read_only = true, .uri = true});
    EXPECT_EQ(frozen.query_int64("SELECT count(*) FROM t"), 1);
    // Read-only never creates a missing file.
    EXPECT_THROW(Connection(dir.file("absent.sqlite3"), OpenOptions{.read_only = true}), SqliteError);
}

TEST(SqliteFunctions, DeterministicFunctionServesQueriesAndExpressionIndexes) {
    Connection db = memory_db();
    // Integers are doubled and NULL stays NULL; other types throw, and the exception's text must
    // arrive as the message of the SqliteError.
    db.create_function("twice", 1, [](const std::vector<SqlValue>& args) -> SqlValue {
        if (const auto* v = std::get_if<int64_t>(&args.at(0))) return *v * 2;
        if (std::holds_alternative<std::nullptr_t>(args.at(0))) return nullptr;
        throw std::invalid_argument("twice needs an integer");
    });
    // Only deterministic functions are allowed in an index expression.
    db.exec("CREATE INDEX t_twice ON t (twice(v))");
    // The insert already calls the function, to compute the index entry for the new row.
    db.exec("INSERT INTO t (v) VALUES (21)");
    EXPECT_EQ(db.query_int64("SELECT twice(v) FROM t"), 42);
    // A NULL result reads as an empty optional, not as 0.
    EXPECT_EQ(db.query_int64("SELECT twice(NULL)"), std::nullopt);
    try {
        db.query_int64("SELECT twice('x')");
        FAIL() << "function error swallowed";
    } catch (const SqliteError& error) {
        EXPECT_EQ(std::string(error.what()), "twice needs an integer");
    }
}

TEST(SqliteBackup, CopiesInStepsUntilDone) {
    Connection source(":memory:");
    source.exec("CREATE TABLE t (v); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                "INSERT INTO t SELECT randomblob(200) FROM c");
    qm::testing::TempDir dir;
    Connection destination(dir.file("copy.sqlite3"));
    // The destination comes first and the source second. Some 400 KB of rows make about a hundred
    // pages at 4 KiB each, so copying ten pages at a time takes several steps.
    qm::core::Backup backup(destination, source);
    int steps = 0;
    // step() returns true once everything is copied, so inside the loop some pages must still
    // remain.
    while (!backup.step(10)) {
        ++steps;
        EXPECT_GT(backup.remaining(), 0);
    }
    // The backup has to be finished before the count below, because the destination connection is
    // not to be used while a backup into it is open.
    backup.finish();
    EXPECT_GT(steps, 1);
    EXPECT_EQ(count_rows(destination), 2000);
}

TEST(SqliteSavepoint, NamesArePrefixAndThirtyTwoHex) {
    Connection db = memory_db();
    Savepoint a(db, "hand_report_");
    // The same prefix again, so only the random part can keep the two nested savepoints apart.
    Savepoint b(db, "hand_report_");
    EXPECT_TRUE(std::regex_match(a.name(), std::regex("hand_report_[0-9a-f]{32}")));
    EXPECT_NE(a.name(), b.name());
    // Inner before outer: in SQLite, releasing a savepoint also releases those opened after it, so
    // after a.release() the name of b would no longer exist.
    b.release();
    a.release();
    // A name that is not a plain identifier is refused as a bad argument, before it can become
    // part of a SAVEPOINT statement.
    EXPECT_THROW(Savepoint(db, "bad name"), std::invalid_argument);
}

TEST(SqliteSavepoint, ReleaseKeepsWorkAndAFailureRollsBackOnlyTheSavepoint) {
    Connection db = memory_db();
    // No transaction is open here, so the savepoint itself starts one and its release commits it.
    qm::core::with_savepoint(db, "w_", [&] { db.exec("INSERT INTO t (v) VALUES (1)"); });
    EXPECT_FALSE(db.in_transaction());  // the outermost savepoint committed
    EXPECT_EQ(count_rows(db), 1);

    db.exec("BEGIN");
    db.exec("INSERT INTO t (v) VALUES (2)");
    EXPECT_THROW(qm::core::with_savepoint(db, "w_",
                                          [&] {
                                              // This row belongs to the savepoint and goes with
                                              // it, while row 2, inserted before it, stays: the
                                              // count below is 2, for the values 1 and 2.
                                              db.exec("INSERT INTO t (v) VALUES (3)");
                                              throw std::runtime_error("boom");
                                          }),
                 std::runtime_error);
    // The caller's transaction is still open and keeps its own row.
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(count_rows(db), 2);
    {
        // named() uses the name exactly as given, without a random part.
        Savepoint fixed = Savepoint::named(db, "import_hand");
        EXPECT_EQ(fixed.name(), "import_hand");
        db.exec("INSERT INTO t (v) VALUES (4)");
        fixed.release();
    }
    EXPECT_TRUE(db.in_transaction());
    db.exec("COMMIT");
    // The values 1, 2 and 4 remain; 3 was rolled back with its savepoint.
    EXPECT_EQ(count_rows(db), 3);
}

// A savepoint that journals more than a few MiB (a migration's whole-table
// update) must not fail while its journal moves to a temporary file.
TEST(SqliteSavepoint, AJournalOfManyMegabytesInsideASavepointCommits) {
    qm::testing::TempDir folder;
    Connection db((folder.path() / "large.sqlite3").string());
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, payload BLOB)");
    // Rows small enough to live in the table's leaf pages, so the update
    // journals every one of ~16 MiB of pages.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)"
            " INSERT INTO big (v, payload) SELECT 0, randomblob(400) FROM n");
    // With a transaction already open the savepoint is a nested one, so SQLite must keep the old
    // pages for it separately in order to roll back only that part.
    db.exec("BEGIN");
    qm::core::with_savepoint(db, "large_", [&] { db.exec("UPDATE big SET v = v + 1"); });
    db.exec("COMMIT");
    EXPECT_EQ(*db.query_int64("SELECT count(*) FROM big WHERE v = 1"), 40000);
}

TEST(SqliteBlobReader, ReadsInPlaceAndFailsOnceItsRowChanged) {
    Connection db = memory_db();
    // bind_blob stores the bytes with the storage class Blob, although they are passed as a
    // string.
    db.prepare("INSERT INTO t (id, v) VALUES (1, ?)").bind_blob(1, std::string("abcdef")).run();
    db.exec("BEGIN");
    qm::core::BlobReader blob(db, "t", "v", 1);
    EXPECT_EQ(blob.size(), 6);
    EXPECT_EQ(blob.read(2, 3), "cde");
    // Offset 4 plus length 3 ends at 7, past the 6 bytes; the read is refused whole, not shortened
    // to "ef".
    EXPECT_THROW(blob.read(4, 3), SqliteError);
    // A change of the row, even in the same transaction, invalidates the handle.
    db.exec("UPDATE t SET v = X'00' WHERE id = 1");
    EXPECT_THROW(blob.read(0, 1), SqliteError);
    // Closed before the rollback, so that no handle on the table is still open when the
    // transaction ends.
    blob.close();
    db.exec("ROLLBACK");
    // There is no row 2, so opening fails in the constructor, before any read.
    EXPECT_THROW(qm::core::BlobReader(db, "t", "v", 2), SqliteError);
}

// Held rows read back exactly as the statement gave them, under the
// declared type of the column they came from, on a read-only connection,
// and the name is gone once they are.
TEST(SqliteHeldRows, ReadBackExactlyWithTheSourceAffinityAndVanishAfterwards) {
    qm::testing::TempDir dir;
    const std::string file = (dir.path() / "held.sqlite3").string();
    {
        Connection writer(file);
        // -9007199254740993 is -(2^53 + 1), which a double cannot hold; a copy that went through
        // floating point would give ...992 instead. The rows also cover NULL, an empty text, a
        // blob with a zero byte and a v whose type changes from row to row.
        writer.exec("CREATE TABLE s (n INTEGER, t TEXT, v); INSERT INTO s VALUES (5, '07', x'00ff'),"
                    "(NULL, '', 2.5), (-9007199254740993, 'caf\xc3\xa9', 'x')");
    }
    Connection db(file, OpenOptions{.read_only = true, .create = false});
    // With the file opened read-only and query_only on top, the rows must be held without any
    // write by SQL.
    db.exec("PRAGMA query_only=ON");
    db.exec("BEGIN");
    int checks = 0;
    // The two parameters are bound in order: 1 for the shift and "none" for the filter, which
    // matches no row, so all three rows come through.
    const std::string read = "SELECT n, t, v, n + ? AS shifted FROM s WHERE t <> ?";
    {
        HeldRows held(db, "held_rows_probe", read, {SqlValue(int64_t{1}), SqlValue(std::string("none"))},
                      [&checks] { ++checks; });
        EXPECT_EQ(held.size(), 3u);
        EXPECT_EQ(checks, 4);  // before each row and before the end
        // Same values, same storage classes, same order.
        auto original = db.prepare("SELECT n, t, v, n + 1 AS shifted FROM s");
        auto copy = db.prepare("SELECT n, t, v, shifted FROM held_rows_probe");
        while (original.step()) {
            ASSERT_TRUE(copy.step());
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(copy.column_type(i), original.column_type(i)) << i;
                EXPECT_EQ(copy.column_value(i), original.column_value(i)) << i;
            }
        }
        EXPECT_FALSE(copy.step());
        // t keeps TEXT affinity (7 = '07' is false there), n INTEGER ('5' = 5).
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM held_rows_probe WHERE t = 7").value(), 0);
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM held_rows_probe WHERE t = '07'").value(), 1);
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM held_rows_probe WHERE n = '5'").value(), 1);
        // A copy materialised in a statement joins to itself by value.
        EXPECT_EQ(db.query_int64("WITH c AS MATERIALIZED (SELECT * FROM held_rows_probe) SELECT COUNT(*) FROM c a "
                                 "JOIN c b ON b.t = a.t").value(), 3);
        // The version of the temp schema is still 0, so holding the rows created no temporary
        // table.
        EXPECT_EQ(db.query_int64("PRAGMA temp.schema_version").value(), 0);
    }
    EXPECT_THROW(db.prepare("SELECT * FROM held_rows_probe"), SqliteError);
}

TEST(SqliteHeldRows, RepeatedColumnNamesAndACancelledReadAreRefused) {
    Connection db = memory_db();
    db.exec("INSERT INTO t (v) VALUES (1), (2)");
    // SQLite compares column names without regard to case, so v and V are the same name and a
    // query on the held rows could not tell them apart.
    const std::string twice = "SELECT v, id AS V FROM t";
    EXPECT_FALSE(HeldRows::distinct_columns(db, twice));
    EXPECT_TRUE(HeldRows::distinct_columns(db, "SELECT v, id FROM t"));
    EXPECT_THROW(HeldRows(db, "held_twice", twice, {}), std::invalid_argument);
    int checks = 0;
    const auto cancel = [&checks] {
        // The check runs before each row, so throwing on the second call stops the read when one
        // row has already been taken.
        if (++checks == 2) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(HeldRows(db, "held_cancelled", "SELECT * FROM t", {}, cancel), std::runtime_error);
    // The constructor threw, so no destructor of the object runs; the name must be gone all the
    // same.
    EXPECT_THROW(db.prepare("SELECT * FROM held_cancelled"), SqliteError);
}

TEST(SqliteQuickCheck, RunsWithoutChecksPutsTheSettingBackAndFindsBrokenPages) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("checked.sqlite3");
    int64_t index_root = 0;
    int64_t page_size = 0;
    {
        Connection db(path);
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v IN ('a', 'b', 'c')))");
        db.exec("CREATE INDEX t_v ON t(v)");
        db.exec("BEGIN");
        // The index i % 3 cycles through a, b and c, so each row satisfies the CHECK constraint.
        for (int i = 0; i < 3000; ++i) db.exec(std::string("INSERT INTO t(v) VALUES ('") + "abc"[i % 3] + "')");
        db.exec("COMMIT");
        EXPECT_EQ(qm::core::quick_check(db), "ok");
        // The constraints hold again afterwards; a connection that already
        // ignored them keeps doing so.
        EXPECT_THROW(db.exec("INSERT INTO t(v) VALUES ('z')"), SqliteError);
        db.exec("PRAGMA ignore_check_constraints=ON");
        EXPECT_EQ(qm::core::quick_check(db), "ok");
        EXPECT_EQ(db.query_int64("PRAGMA ignore_check_constraints"), 1);
        // The root page is looked up now, while the schema is still readable, to know where to
        // damage the file later.
        index_root = db.query_int64("SELECT rootpage FROM sqlite_schema WHERE name = 't_v'").value();
        page_size = db.query_int64("PRAGMA page_size").value();
    }
    // Garbage over the index's root page.
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size: page 3 of 4096
        // bytes begins at 8192. The connection is closed by now and cannot write its own copy over
        // the garbage.
        file.seekp((index_root - 1) * page_size);
        const std::string garbage(64, '\xA5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    Connection broken(path);
    // Damage may come back as a text other than "ok" or as an exception, depending on where the
    // check meets it; the catch turns both into text, so both functions are held to the same rule.
    for (const auto& check : {qm::core::quick_check, qm::core::quick_check_read_ahead}) {
        std::string found;
        try {
            found = check(broken);
        } catch (const SqliteError& error) {
            found = error.what();
        }
        EXPECT_NE(found, "ok");
    }
}

TEST(SqliteQuickCheck, ReadingAheadKeepsTheLockSqliteHolds) {
    qm::testing::TempDir dir;
    const std::string path = dir.file("locked.sqlite3");
    {
        Connection db(path);
        db.exec("CREATE TABLE t (v TEXT)");
        db.exec("INSERT INTO t(v) VALUES ('a'), ('b')");
    }
    // The lock is held in a child process: connections of one process see
    // each other's locks through SQLite's own records, not the file's.
    const pid_t child = qm::testing::fork_until_ready([&](int ready) {
        // Opened inside the child, since an SQLite connection must not be carried across a fork.
        Connection db(path);
        // In this mode SQLite keeps its file lock after a transaction ends; the empty exclusive
        // transaction below is what acquires it, and COMMIT does not give it up.
        db.query_text("PRAGMA main.locking_mode=EXCLUSIVE");
        db.exec("BEGIN EXCLUSIVE");
        db.exec("COMMIT");
        if (qm::core::quick_check_read_ahead(db) != "ok") return;
        // Signalled only after the check has read the file, so the parent tests the lock as the
        // check left it.
        qm::testing::signal_ready(ready);
        ::pause();
    });
    ASSERT_GT(child, 0);
    // A descriptor of the file closed behind SQLite's back would have
    // dropped the child's lock and let this reader in.
    Connection other(path);
    // The child holds its lock until it is killed, so waiting could not help; the refusal should
    // come at once.
    other.busy_timeout(0);
    EXPECT_THROW(other.query_int64("SELECT COUNT(*) FROM t"), SqliteError);
    // The child sleeps in pause() for good, so it has to be killed here.
    EXPECT_TRUE(qm::testing::kill_and_reap(child));
}
