// The report facade's whole-hand reads for files that leave the
// application: verified archive records walked on the caller's snapshot,
// and the support summary's control rule.

#include <gtest/gtest.h>

#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/hands/hand_archive.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// One message covers both causes, a row over the byte limit and a column not stored as text, so
// the tests have to set up each cause separately.
const std::string REFUSED =
    "A retained hand exceeds the archive record limit or has invalid source storage; no record was omitted";

// Gives each test a closed database of three hands, on which it opens its own connection and
// decides itself whether to begin a transaction.
class ArchiveRecords : public ::testing::Test {
protected:
    void SetUp() override {
        qm::store::Store store(path);
        // The ids are out of numeric order on purpose, so that row order and hand order can be
        // told apart.
        for (const char* id : {"300", "100", "200"}) store.import_text(qm::testing::stars_fold_hand(id));
        store.close();
    }
    // The records a walk yields, or its error.
    std::vector<nlohmann::ordered_json> walk(qm::core::Connection& db, const json& limit = 7340032) {
        std::vector<nlohmann::ordered_json> records;
        ReportService(db).iter_archive_records([&](const auto& record) { records.push_back(record); }, limit);
        return records;
    }

    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
};

TEST_F(ArchiveRecords, YieldsEveryHandVerifiedInRowOrder) {
    qm::core::Connection db(path);
    // The walk refuses to run unless the caller has already opened a transaction.
    db.exec("BEGIN");
    const auto records = walk(db);
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& record : records) {
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        // The records are ordered JSON, so this checks the order of the keys as well as their
        // names.
        EXPECT_EQ(keys, (std::vector<std::string>{"canonical_json", "canonical_sha256", "raw_text", "raw_sha256"}));
        ids.push_back(json::parse(record["canonical_json"].get<std::string>())["hand_id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"300", "100", "200"}));  // import order, not hand order
    // The records form a part the archive reader accepts.
    std::string part(qm::hand_archive::ARCHIVE_PART_PREFIX);
    for (size_t i = 0; i < records.size(); ++i) part += (i ? "," : "") + records[i].dump();
    part += qm::hand_archive::ARCHIVE_PART_SUFFIX;
    EXPECT_EQ(qm::hand_archive::parse_archive(part).size(), 3u);
}

TEST_F(ArchiveRecords, RefusesBadLimitsAndAConnectionOutsideASnapshot) {
    qm::core::Connection db(path);
    // The limit is valid here, so the missing transaction is the sole reason for the refusal.
    EXPECT_EQ(error_text([&] { walk(db); }), "Archive export requires a caller-owned database snapshot");
    db.exec("BEGIN");
    // Zero and 16 MiB + 1 lie outside the range; the other three are a boolean, a fraction and a
    // string.
    for (const json& limit : {json(0), json(16777217), json(true), json(1.5), json("7")})
        EXPECT_EQ(error_text([&] { walk(db, limit); }), "Choose a bounded archive record byte limit") << limit;
}

TEST_F(ArchiveRecords, RefusesAnOversizedOrNonTextRowBeforeReadingIt) {
    qm::core::Connection db(path);
    int64_t first = 0;
    {
        // Casting to BLOB makes length count bytes, where text would be counted in characters. The
        // enclosing block ends the statement before the transaction begins.
        auto size = db.prepare(
            "SELECT length(CAST(canonical AS BLOB)) + length(CAST(raw_text AS BLOB)) FROM hands ORDER BY id LIMIT 1");
        size.step();
        first = size.column_int64(0);
    }
    db.exec("BEGIN");
    EXPECT_EQ(walk(db, first).size(), 3u);  // the three rows are alike in size: exactly at the limit is read
    std::vector<nlohmann::ordered_json> seen;
    // One byte less already rules out the first row, so the callback must not have run at all.
    EXPECT_EQ(error_text([&] {
                  ReportService(db).iter_archive_records([&](const auto& record) { seen.push_back(record); },
                                                         first - 1);
              }),
              REFUSED);
    EXPECT_TRUE(seen.empty());
    db.exec("ROLLBACK");
    // The bytes and the size stay the same and just the storage type of the last row changes, so
    // the refusal below cannot come from the limit. The rollback before it lets the update commit
    // on its own, ahead of the new snapshot.
    db.exec("UPDATE hands SET raw_text = CAST(raw_text AS BLOB) WHERE id = (SELECT MAX(id) FROM hands)");
    db.exec("BEGIN");
    EXPECT_EQ(error_text([&] {
                  ReportService(db).iter_archive_records([&](const auto& record) { seen.push_back(record); });
              }),
              REFUSED);
    EXPECT_EQ(seen.size(), 2u);  // the rows before it were yielded; the consumer discards them
}

TEST_F(ArchiveRecords, AnAbandonedWalkLeavesNoStatementOpen) {
    qm::core::Connection db(path);
    db.exec("BEGIN");
    // The consumer's own exception has to come through the walk with its message unchanged.
    EXPECT_EQ(error_text([&] {
                  ReportService(db).iter_archive_records([](const auto&) { throw std::runtime_error("enough"); });
              }),
              "enough");
    db.exec("ROLLBACK");
    EXPECT_EQ(error_text([&] { db.close(); }), "(no error)");  // close refuses while a statement is open
}

TEST_F(ArchiveRecords, SupportReportAcceptsOnlyTheContextControls) {
    qm::core::Connection db(path);
    // No transaction is opened here: unlike the archive walk, the support report runs without one.
    ReportService reports(db, {.dataset = "demo"});
    EXPECT_EQ(error_text([&] { reports.support_report({{"limit", 5}}); }),
              "Support report accepts only dataset context controls");
    const auto document = reports.support_report({{"expected_dataset", "demo"}, {"expected_database_epoch", "x"}});
    EXPECT_EQ(document["format"], "quillmark.support");
    // The three hands from the fixture are counted.
    EXPECT_EQ(document["database"]["hands"]["total"], 3);
    EXPECT_EQ(document["capture"], json({{"applicable", false}, {"state", "not_applicable"}}));
}

}  // namespace
