// A typed source batch answers, for every table and hand, exactly what the
// per-hand query answers, or nothing; a report snapshot notices any write,
// revision move or schema change on its connection.

#include "quill_mark/storage/queries/report_snapshots.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quill_mark/storage/schema/schema.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"

namespace qm {
namespace {

using nlohmann::json;
using report_snapshots::ReportSnapshot;
using report_snapshots::Row;
using report_snapshots::TypedSourceBatch;
using testing::error_text;

// Reports run against SQLite connections, and what a batch or window hands out is compared with
// plain SQL on the same connection or with fixed counts. Control nests: report_snapshot calls a
// callback with the snapshot, and typed_source_batch, called inside it, calls another with the
// batch. A batch answer has three forms: rows, an empty vector for a hand without rows, and
// nullopt, which sends the caller back to its own query. Service supplies the connection, a
// revision that can be changed in mid-report, and a hook run by the checks. Some cases use fully
// stored hands, others bare tables that accept values of any type.
struct Service : report_snapshots::ReportSource {
    core::Connection* db;
    std::optional<std::string> revision = "7";
    std::function<void()> on_check;
    explicit Service(core::Connection& connection) : db(&connection) {}
    core::Connection& report_connection() const override { return *db; }
    std::optional<std::string> report_revision() const override { return revision; }
    void report_check() const override {
        if (on_check) on_check();
    }
};

// One source as both sides see it: name is the key given to the batch, while the other fields
// build the equivalent SQL. The column list and order must match what the batch returns, or equal
// data would compare as different.
struct Table {
    const char* name;
    const char* table;
    const char* identity;
    const char* columns;  // nullptr: every column
    const char* order;
};
// Position matters here: the batch test takes TABLES[1] as the decision facts, so a new entry
// belongs at the end.
const std::vector<Table> TABLES = {
    {"source", "hands", "id", "id,room,digest,status,family", "id"},
    {"facts", "decision_facts", "hand_row_id", nullptr, "event_index, player"},
    {"participants", "participant_facts", "hand_row_id", nullptr, "seat, player"},
    {"roster", "hand_rosters", "hand_row_id", "player,seat", "seat, player"},
    {"summary", "hand_summaries", "hand_row_id", nullptr, "hand_row_id"},
};

// What the caller's own per-hand query reads.
std::vector<Row> per_hand(core::Connection& db, const Table& table, int64_t hand) {
    // SQL parameters can stand for values but not for table or column names, so the names are
    // joined into the text and only the hand id is bound.
    auto select = db.prepare(std::string("SELECT ") + (table.columns ? table.columns : "*") + " FROM " + table.table +
                             " WHERE " + table.identity + "=? ORDER BY " + table.order);
    select.bind(1, hand);
    // The column names are read once per statement and handed to every row built from it.
    const auto columns = report_snapshots::columns_of(select);
    std::vector<Row> out;
    while (select.step()) out.emplace_back(columns, select);
    return out;
}

// A "report": every table's rows of every hand, from the batch where it has
// them, else from the per-hand query.
std::vector<std::vector<Row>> report(core::Connection& db, const std::vector<int64_t>& hands, TypedSourceBatch* batch,
                                     int* uncached = nullptr) {
    std::vector<std::vector<Row>> out;
    for (const int64_t hand : hands) {
        for (const Table& table : TABLES) {
            // A null batch and an uncached answer both end as nullopt and take the same fallback.
            // An empty vector counts as an answer, so a hand known to have no rows is not queried
            // again.
            auto rows = batch ? batch->rows(table.name, hand) : std::nullopt;
            if (!rows) {
                // This counts pairs of table and hand, not hands: one hand with two uncached
                // tables adds 2.
                if (uncached) ++*uncached;
                rows = per_hand(db, table, hand);
            }
            out.push_back(std::move(*rows));
        }
    }
    return out;
}

// Adds count copies of one decision row of the hand, told apart by event_index: a count of 600
// gives 100000 to 100599. The count must be at least 1, because the recursion emits its first row
// before testing the limit, so 0 would still add one. A hand without decisions gains nothing, as
// the join has no row to copy. The INSERT names no columns, so the SELECT has to list them all in
// table order.
void copy_decisions(core::Connection& db, int64_t hand, int count) {
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count - 1) +
            ") INSERT INTO decision_facts SELECT hand_row_id,100000+i,player,phase,betting_round,draw_round,"
            "source_order,kind,amount,pot_before,stack_before,facing_bet,prior_aggressor,draw_count,pat,position "
            "FROM n, (SELECT * FROM decision_facts WHERE hand_row_id=" + std::to_string(hand) + " LIMIT 1)");
}

using qm::testing::row_count;

// The service takes its connection from base, so base must be declared first: members are
// constructed in order of declaration.
struct Snapshots : ::testing::Test {
    testing::StoredHands base;
    Service service{base.db};
    std::vector<int64_t> hands;

    void add(int n) {
        // The number passed is the count of hands so far plus one, so every hand gets its own
        // text, even when add is called more than once in a test.
        for (int i = 0; i < n; ++i) hands.push_back(base.add(testing::three_player_hand(std::to_string(hands.size() + 1))));
    }
};

TEST_F(Snapshots, BatchRowsEqualPerHandQueriesOrNull) {
    add(3);
    // An id that none of the three added hands may have. It is still requested from the batch,
    // which makes it a known hand without rows.
    const int64_t missing = 999;
    report_snapshots::report_snapshot(service, [&](ReportSnapshot& snapshot) {
        // The first hand is given twice, at the start and at the end. The ids checked below keep
        // the order of first appearance and drop the repeat.
        report_snapshots::typed_source_batch(service, {hands[0], hands[1], hands[2], missing, hands[0]}, snapshot,
                                             [&](TypedSourceBatch& batch) {
            EXPECT_EQ(batch.ids(), (std::vector<int64_t>{hands[0], hands[1], hands[2], missing}));
            for (const Table& table : TABLES) {
                for (const int64_t hand : {hands[0], hands[1], hands[2], missing}) {
                    SCOPED_TRACE(std::string(table.name) + " " + std::to_string(hand));
                    const auto rows = batch.rows(table.name, hand);
                    // This guards the dereference below. Inside a lambda a failed ASSERT leaves
                    // only the lambda, so code after the enclosing call would still run.
                    ASSERT_TRUE(rows.has_value());
                    EXPECT_EQ(*rows, per_hand(base.db, table, hand));
                }
            }
            // A hand without rows is cached empty; a hand outside the batch or
            // a table that is not installed is not cached at all.
            EXPECT_EQ(batch.rows("facts", missing), std::vector<Row>());
            // This id was never requested, so the answer is nullopt and not an empty vector: the
            // batch cannot say whether such a hand has rows.
            EXPECT_FALSE(batch.rows("facts", hands[0] + 100).has_value());
            for (const auto& [name, table] : std::vector<std::pair<const char*, const char*>>{
                     {"prefix", "line_prefix_hands"}, {"events", "line_prefix_events"},
                     {"money", "causal_wager_decisions"}, {"wager_header", "causal_wager_hands"}}) {
                // The claim is made only for tables that the schema lacks; for an installed table
                // nothing is asserted here.
                if (row_count(base.db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + table + "'") == 0) {
                    EXPECT_FALSE(batch.rows(name, hands[0]).has_value()) << name;
                }
            }
            // Fact rows and sizes agree with the per-hand query.
            const auto rows = batch.fact_rows("decision", hands[1]);
            ASSERT_TRUE(rows.has_value());
            EXPECT_EQ(rows->size(), per_hand(base.db, TABLES[1], hands[1]).size());
            ASSERT_FALSE(rows->empty());
            // Fact rows hold bare values by position, one for each entry of DECISION_COLUMNS,
            // where the rows of the per-hand query are looked up by column name.
            EXPECT_EQ(rows->front().size(), schema::DECISION_COLUMNS.size());
            // The expected size is worked out independently: text counts its bytes and an integer
            // counts the characters of its decimal form, sign included. A row with 'bet' and -120
            // adds 3 + 4 = 7. Values of other kinds, null among them, add nothing to this sum.
            int64_t bytes = 0;
            for (const Row& row : per_hand(base.db, TABLES[1], hands[1])) {
                for (const auto& column : schema::DECISION_COLUMNS) {
                    const auto& value = row[column];
                    if (const auto* text = std::get_if<std::string>(&value)) bytes += static_cast<int64_t>(text->size());
                    if (const auto* integer = std::get_if<int64_t>(&value)) bytes += static_cast<int64_t>(std::to_string(*integer).size());
                }
            }
            EXPECT_EQ(batch.fact_size("decision", hands[1]), bytes);
            // A requested hand without decisions has size 0, which differs from the nullopt given
            // for a hand that is not cached.
            EXPECT_EQ(batch.fact_size("decision", missing), 0);
        });
    });
}

TEST_F(Snapshots, FactBoundsAndBudgetsLeaveHandsUncachedWithoutChangingTheReport) {
    add(4);
    // One hand just under the decision bound, one at it; one with 65
    // participants.
    const int64_t existing = row_count(base.db, "SELECT COUNT(*) FROM decision_facts WHERE hand_row_id=" +
                                                std::to_string(hands[0]));
    // The copies top up the rows already there. If a hand began with 6 decisions, 4090 copies
    // bring this one to 4096, which is still cached, and 4091 bring the next to 4097, which is
    // not. The count taken from the first hand serves both, so the two must start with equally
    // many decisions.
    copy_decisions(base.db, hands[0], static_cast<int>(4096 - existing));
    copy_decisions(base.db, hands[1], static_cast<int>(4097 - existing));
    // The recursion runs from 0 to 61 and gives 62 copies, which with the hand's own three
    // participants make 65. Each copy gets a name of its own, from extra0 to extra61.
    base.db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<61) "
                 "INSERT INTO participant_facts SELECT hand_row_id,'extra'||i,room,family,variant,ruleset_id,currency,"
                 "unit_scale,timestamp,table_name,seat,position,hero,net,invested,won,big_blind,betting,"
                 "vpip_opportunity,vpip,pfr_opportunity,pfr,showdown_opportunity,showdown,pat_opportunity,pat,"
                 "aggressive,calls,draws,drawn_cards,data FROM n, (SELECT * FROM participant_facts WHERE hand_row_id=" +
                 std::to_string(hands[2]) + " LIMIT 1)");
    ASSERT_EQ(row_count(base.db, "SELECT COUNT(*) FROM participant_facts WHERE hand_row_id=" + std::to_string(hands[2])), 65);
    report_snapshots::report_snapshot(service, [&](ReportSnapshot& snapshot) {
        report_snapshots::typed_source_batch(service, json(hands), snapshot, [&](TypedSourceBatch& batch) {
            EXPECT_TRUE(batch.fact_rows("decision", hands[0]).has_value());
            EXPECT_EQ(batch.fact_rows("decision", hands[0])->size(), 4096u);
            EXPECT_FALSE(batch.fact_rows("decision", hands[1]).has_value());
            // The size is withheld together with the rows. A 0 here would read as a hand without
            // decisions.
            EXPECT_FALSE(batch.fact_size("decision", hands[1]).has_value());
            EXPECT_FALSE(batch.rows("participants", hands[2]).has_value());
            // A hand over its bound affects only itself; this later hand in the same batch is
            // still cached.
            EXPECT_TRUE(batch.rows("participants", hands[3]).has_value());
            // Whatever the batch leaves out is filled by the per-hand query, so both reports must
            // match row for row, the oversized hands included.
            EXPECT_EQ(report(base.db, hands, &batch), report(base.db, hands, nullptr));
        });
    });
}

TEST_F(Snapshots, ExhaustedBudgetsGiveNullAndTheSameReport) {
    add(64);
    // 64 × 600 decision rows pass the row budget; the participants' data
    // passes the byte budget for the hands that still fit.
    for (const int64_t hand : hands) copy_decisions(base.db, hand, 600);
    // Hex doubles the length, so each changed row carries 300,000 characters. The inner LIMIT
    // counts participant rows and not hands: at three participants a hand, 30 rows reach the first
    // ten hands, or about 9,000,000 characters in all.
    base.db.exec("UPDATE participant_facts SET data=hex(zeroblob(150000)) WHERE hand_row_id IN (SELECT hand_row_id "
                 "FROM participant_facts ORDER BY hand_row_id LIMIT 30)");
    report_snapshots::report_snapshot(service, [&](ReportSnapshot& snapshot) {
        report_snapshots::typed_source_batch(service, json(hands), snapshot, [&](TypedSourceBatch& batch) {
            // The budget is shared by the batch, so the first hand fits and the last does not,
            // though both have equally many decisions.
            EXPECT_TRUE(batch.rows("facts", hands.front()).has_value());
            EXPECT_FALSE(batch.rows("facts", hands.back()).has_value());
            int uncached = 0;
            EXPECT_EQ(report(base.db, hands, &batch, &uncached), report(base.db, hands, nullptr));
            // Without this the comparison above could pass with every row cached and never
            // exercise the fallback.
            EXPECT_GT(uncached, 0);
        });
    });
}

// A database whose tables only look like the store's: no keys, so any values.
struct LooseTables {
    // The connection comes before the service that points at it, and outlives it, since members
    // are destroyed in reverse order.
    core::Connection db{":memory:"};
    Service service{db};
    explicit LooseTables(const char* decision_collation = "") {
        db.exec("CREATE TABLE hands(id INTEGER, room TEXT, digest TEXT, status TEXT, family TEXT)");
        std::string decisions = "CREATE TABLE decision_facts(";
        for (std::size_t i = 0; i < schema::DECISION_COLUMNS.size(); ++i) {
            // A column declared without a type has no affinity, so SQLite stores each value just
            // as it was inserted.
            decisions += (i ? "," : "") + std::string(schema::DECISION_COLUMNS[i]);
            if (schema::DECISION_COLUMNS[i] == "player") decisions += std::string(" ") + decision_collation;
            // INTEGER affinity converts only what it can without loss: text such as 'b' stays text
            // and 1.5 stays a real, so mixed kinds can still meet in this column.
            if (schema::DECISION_COLUMNS[i] == "event_index") decisions += " INTEGER";
        }
        db.exec(decisions + ")");
        std::string summaries = "CREATE TABLE hand_summaries(";
        for (std::size_t i = 0; i < schema::SUMMARY_COLUMNS.size(); ++i)
            summaries += (i ? "," : "") + std::string(schema::SUMMARY_COLUMNS[i]);
        db.exec(summaries + ")");
        // Two hands are the starting state that the snapshot tests count again after a failed
        // report.
        db.exec("INSERT INTO hands VALUES (1,'R','d','complete','draw'),(2,'R','e','complete','draw')");
    }
    // Both arguments are spliced in as SQL literals, so text brings its own quotes, as in "'a'",
    // and NULL or x'00' can be passed too. Every row belongs to hand 1, and the columns not named
    // stay null.
    void decision(const std::string& event_index, const std::string& player) {
        db.exec("INSERT INTO decision_facts(hand_row_id,event_index,player,kind) VALUES (1," + event_index + "," + player +
                ",'bet')");
    }
};

TEST(TypedSourceBatch, FactRowsOrderValuesAsSqliteDoes) {
    LooseTables loose;
    // Inserted out of order, these must come back as NULL, 1.5, the three rows with index 2, 'a',
    // 'b' and last the blob, because SQLite sorts null, numbers, text and blobs in that order. The
    // three ties are settled by player in the same way: NULL, 1, 'y'.
    for (const auto& [index, player] : std::vector<std::pair<std::string, std::string>>{
             {"'b'", "'x'"}, {"2", "'y'"}, {"NULL", "'z'"}, {"1.5", "'w'"}, {"'a'", "'v'"}, {"2", "1"}, {"2", "NULL"},
             {"x'00'", "'u'"}}) {
        loose.decision(index, player);
    }
    // Two summary rows of one hand: never cached, whatever their size.
    loose.db.exec("INSERT INTO hand_summaries(hand_row_id,player_count) VALUES (1,3),(1,4),(2,2)");
    report_snapshots::report_snapshot(loose.service, [&](ReportSnapshot& snapshot) {
        report_snapshots::typed_source_batch(loose.service, {1, 2}, snapshot, [&](TypedSourceBatch& batch) {
            const auto rows = batch.fact_rows("decision", 1);
            ASSERT_TRUE(rows.has_value());
            std::string columns;
            for (const auto& column : schema::DECISION_COLUMNS) columns += (columns.empty() ? "" : ",") + std::string(column);
            // The columns are named in the order of DECISION_COLUMNS because fact rows are
            // compared by position.
            auto select = loose.db.prepare("SELECT " + columns +
                                           " FROM decision_facts WHERE hand_row_id=1 ORDER BY event_index, player");
            std::vector<std::vector<core::SqlValue>> expected;
            while (select.step()) {
                std::vector<core::SqlValue> row;
                for (int c = 0; c < select.column_count(); ++c) row.push_back(select.column_value(c));
                expected.push_back(std::move(row));
            }
            EXPECT_EQ(*rows, expected);
            // The fixed positions read below need all eight rows to be there.
            ASSERT_EQ(rows->size(), 8u);
            EXPECT_EQ((*rows)[0][1], core::SqlValue(nullptr));         // null first
            EXPECT_EQ((*rows)[1][1], core::SqlValue(1.5));             // then numbers
            EXPECT_EQ((*rows)[2][2], core::SqlValue(nullptr));         // ties by player: null,
            EXPECT_EQ((*rows)[3][2], core::SqlValue(int64_t{1}));      // number,
            EXPECT_EQ((*rows)[5][1], core::SqlValue(std::string("a")));  // then text
            EXPECT_FALSE(batch.fact_rows("summary", 1).has_value());
            // Only hand 1 is refused for its double summary; hand 2 has a single row and is
            // cached.
            EXPECT_TRUE(batch.fact_rows("summary", 2).has_value());
        });
    });
}

// Integers beyond 2^53 and reals beyond 64 bits are where a comparison
// through a cast to real goes wrong; SQLite's own answer is the oracle.
TEST(CompareValues, OrdersEveryPairAsSqliteDoes) {
    core::Connection db(":memory:");
    // The neighbours are chosen for rounding. 9007199254740993 has no exact double and would
    // become 9007199254740992.0, so a cast would call the two equal. INT64_MAX would likewise
    // round up to 9223372036854775808.0. Negative zero must equal the integer 0. The text with an
    // embedded NUL gives its length of 3, since a plain literal would end at the first NUL.
    const std::vector<core::SqlValue> values = {nullptr,
                                                int64_t{0},
                                                -0.0,
                                                1.5,
                                                int64_t{9007199254740993},
                                                9007199254740992.0,
                                                int64_t{9007199254740992},
                                                INT64_MAX,
                                                9223372036854775808.0,
                                                INT64_MIN,
                                                -9223372036854775808.0,
                                                -1e300,
                                                std::string(),
                                                std::string("a"),
                                                std::string("a\0b", 3),
                                                std::string("B"),
                                                core::Blob{std::string()},
                                                core::Blob{std::string("a")}};
    // Null sorts first, as ORDER BY puts it.
    auto sqlite = db.prepare("SELECT CASE WHEN ?1 IS ?2 THEN 0 WHEN ?1 IS NULL THEN -1 WHEN ?2 IS NULL THEN 1 "
                             "WHEN ?1<?2 THEN -1 ELSE 1 END");
    int mixed = 0;
    for (const auto& a : values) {
        for (const auto& b : values) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come first in each round.
            sqlite.reset();
            sqlite.bind(1, a).bind(2, b);
            ASSERT_TRUE(sqlite.step());
            const int c = report_snapshots::compare_values(a, b);
            // Only the sign of the comparison counts, so it is reduced to -1, 0 or 1 before it
            // meets SQLite's answer.
            EXPECT_EQ((c > 0) - (c < 0), sqlite.column_int64(0)) << a.index() << " " << b.index();
            if (a.index() == 1 && b.index() == 2 && c != 0) ++mixed;
        }
    }
    EXPECT_GT(mixed, 0);
}

TEST(TypedSourceBatch, CollatedOrShadowedTablesAreNotCached) {
    {
        LooseTables collated("COLLATE NOCASE");
        collated.decision("1", "'a'");
        report_snapshots::report_snapshot(collated.service, [&](ReportSnapshot& snapshot) {
            report_snapshots::typed_source_batch(collated.service, {1}, snapshot, [&](TypedSourceBatch& batch) {
                // NOCASE puts 'a' before 'B' while the default binary order puts 'B' first, so the
                // column's collation can change the row order. The table is left to the per-hand
                // query, and the others are cached as usual.
                EXPECT_FALSE(batch.rows("facts", 1).has_value());
                EXPECT_TRUE(batch.rows("source", 1).has_value());
            });
        });
    }
    LooseTables shadowed;
    shadowed.decision("1", "'a'");
    // SQLite ignores case in table names and looks in the temporary schema first, so an
    // unqualified decision_facts now means this table. It is created before the snapshot starts,
    // since a temporary table made during a report fails the report instead.
    shadowed.db.exec("CREATE TEMP TABLE Decision_Facts(x)");
    report_snapshots::report_snapshot(shadowed.service, [&](ReportSnapshot& snapshot) {
        report_snapshots::typed_source_batch(shadowed.service, {1}, snapshot, [&](TypedSourceBatch& batch) {
            EXPECT_FALSE(batch.rows("facts", 1).has_value());
            // No summary was inserted, so this answer is present but empty.
            EXPECT_TRUE(batch.rows("summary", 1).has_value());
        });
    });
}

TEST(TypedSourceBatch, Refusals) {
    LooseTables loose;
    // It shares the connection but is a different service object. A snapshot taken through
    // loose.service is refused for it, so the match is on the service and not on the connection.
    Service other(loose.db);
    const std::string message = "A typed source batch requires at most 64 exact snapshot-owned hand IDs";
    std::vector<json> too_many;
    for (int i = 0; i < 65; ++i) too_many.push_back(i);
    report_snapshots::report_snapshot(loose.service, [&](ReportSnapshot& snapshot) {
        // In turn: 65 distinct ids, a boolean, a real with a whole value, a numeric string, an
        // unsigned number beyond the int64_t range, and a value that is no array. None is
        // converted to an id; all fail with the same message.
        for (const json& ids : {json(too_many), json({true}), json({1.0}), json({"1"}), json({18446744073709551615ull}),
                                json("1")}) {
            EXPECT_EQ(error_text([&] { TypedSourceBatch batch(loose.service, ids, snapshot); }), message) << ids.dump();
        }
        EXPECT_EQ(error_text([&] { TypedSourceBatch batch(other, {1}, snapshot); }), message);
        // 64 distinct ids, repeated, are accepted.
        std::vector<json> repeated(too_many.begin(), too_many.end() - 1);
        // Dropping the last entry leaves 0 to 63, and the added 0 makes 65 entries with 64
        // distinct ids. The limit therefore applies after repeats are removed.
        repeated.push_back(0);
        EXPECT_NO_THROW(TypedSourceBatch(loose.service, json(repeated), snapshot));

        TypedSourceBatch batch(loose.service, {1}, snapshot);
        // Entering and closing by hand leaves the object alive after its close, so the call below
        // reaches a closed batch and not a destroyed one.
        batch.enter();
        batch.close();
        EXPECT_EQ(error_text([&] { batch.rows("source", 1); }), "The typed source batch is no longer current");
    });
}

TEST(ReportSnapshot, WritesRevisionsAndSchemaChangesFailTheReport) {
    LooseTables loose;
    const std::string changed = "The line source snapshot changed during its report";
    // The during step runs between two checks of one report, and message is the error that must
    // come out of report_snapshot.
    struct Case {
        std::string name;
        std::function<void(LooseTables&)> during;
        std::string message;
    };
    // The revision case touches only the service and no table. COMMIT ends the whole transaction,
    // open savepoints included. The temporary table has its own message, which keeps a schema
    // change apart from a data change.
    const std::vector<Case> cases = {
        {"write", [](LooseTables& t) { t.db.exec("INSERT INTO hands(id) VALUES (9)"); }, changed},
        {"revision", [](LooseTables& t) { t.service.revision = "8"; }, changed},
        {"released", [](LooseTables& t) { t.db.exec("COMMIT"); }, changed},
        {"temporary table", [](LooseTables& t) { t.db.exec("CREATE TEMP TABLE scratch(x)"); },
         "The line source schema changed during its report"},
    };
    for (const Case& c : cases) {
        // Each case gets a new database and service, so a changed revision or an extra table
        // cannot carry over to the next.
        LooseTables tables;
        EXPECT_EQ(error_text([&] {
                      report_snapshots::report_snapshot(tables.service, [&](ReportSnapshot& snapshot) {
                          // This check has to pass, which ties the failure to the change made
                          // after it.
                          snapshot.check();
                          c.during(tables);
                          snapshot.check();
                      });
                  }),
                  c.message)
            << c.name;
        // The savepoint is gone and nothing the report wrote stays.
        EXPECT_FALSE(tables.db.in_transaction()) << c.name;
        EXPECT_EQ(row_count(tables.db, "SELECT COUNT(*) FROM hands"), 2) << c.name;
    }
    // A report's own failure passes through unchanged.
    EXPECT_EQ(error_text([&] {
                  report_snapshots::report_snapshot(loose.service, [&](ReportSnapshot&) {
                      // The report writes and then throws, so a change and a failure are both
                      // pending. The report's own error must win, and the row must still be rolled
                      // back.
                      loose.db.exec("INSERT INTO hands(id) VALUES (9)");
                      throw std::runtime_error("report failed");
                  });
              }),
              "report failed");
    EXPECT_EQ(row_count(loose.db, "SELECT COUNT(*) FROM hands"), 2);
    // The service's check runs inside every check.
    int checks = 0;
    loose.service.on_check = [&] { ++checks; };
    report_snapshots::report_snapshot(loose.service, [&](ReportSnapshot& snapshot) { snapshot.check(); });
    EXPECT_EQ(checks, 3);  // entry, the report's check, the exit's check
}

TEST(CandidateWindows, WindowsKeepOrderWithinTheirBounds) {
    LooseTables loose;
    // Feeds the rows one at a time through a pull callback, where nullopt marks the end, and
    // collects the windows in the order they arrive. Each window is copied, because the callback
    // receives it as a mutable reference.
    const auto windows_of = [&](std::vector<Row> rows) {
        std::vector<std::vector<Row>> out;
        std::size_t next = 0;
        report_snapshots::report_snapshot(loose.service, [&](ReportSnapshot& snapshot) {
            report_snapshots::candidate_windows(
                [&]() -> std::optional<Row> {
                    if (next == rows.size()) return std::nullopt;
                    return rows[next++];
                },
                snapshot, [&](std::vector<Row>& window) { out.push_back(window); });
        });
        return out;
    };
    const auto columns = std::make_shared<const report_snapshots::Columns>(std::vector<std::string>{"hand_row_id", "note"});
    // The note's length sets how much text a row carries, so one row can be made large without
    // changing the number of rows or hands.
    const auto row = [&](int64_t hand, std::size_t text = 0) {
        return Row(columns, {hand, std::string(text, 'n')});
    };
    // 65 hands with two rows each make 130 rows. The first window stops after 64 hands, which is
    // 128 rows, and hand 65 brings its two rows to the second.
    std::vector<Row> spread;
    for (int64_t hand = 1; hand <= 65; ++hand) {
        spread.push_back(row(hand));
        spread.push_back(row(hand));
    }
    auto windows = windows_of(spread);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].size(), 128u);
    EXPECT_EQ(windows[1].size(), 2u);
    EXPECT_EQ(windows[1][0]["hand_row_id"], core::SqlValue(int64_t{65}));

    // The second row carries 2097153 bytes of text, too much to share a window. Row 1 is therefore
    // handed out first, the large row goes alone and is not dropped, and the last two rows follow
    // together.
    windows = windows_of({row(1), row(2, 2097153), row(2), row(3)});
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].size(), 1u);
    EXPECT_EQ(windows[1].size(), 1u);  // the large row alone
    EXPECT_EQ(windows[2].size(), 2u);  // hand 2 continues in the next window

    // All rows belong to one hand, so the number of hands cannot end the window. The row limit
    // does, at 4096, and the one row left over forms the second window.
    windows = windows_of(std::vector<Row>(4097, row(1)));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].size(), 4096u);
    // With no rows the window callback is not called at all, not even with an empty window.
    EXPECT_TRUE(windows_of({}).empty());
}

}  // namespace
}  // namespace qm
