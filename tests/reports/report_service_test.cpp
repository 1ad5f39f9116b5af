#include <gtest/gtest.h>

#include <filesystem>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/storage/store.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

struct StoreFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    StoreFile() { qm::store::Store(path).close(); }
};

}  // namespace

TEST(ReportService, RefusesASnapshotWithoutTheReportTables) {
    StoreFile file;
    qm::core::Connection db(file.path);
    db.exec("DROP TABLE sources; DROP TABLE player_totals");
    EXPECT_EQ(error_text([&] { ReportService reports(db); }),
              "Existing report schema is required; missing tables: player_totals, sources");
}

TEST(ReportService, RefusesAnInvalidContext) {
    StoreFile file;
    qm::core::Connection db(file.path);
    const std::vector<qm::report_service::ReportServiceOptions> cases{
        {.dataset = "other"},
        {.dataset = "user", .require_hud_manifest = 1},
        {.dataset = "demo", .require_hud_manifest = nullptr},
    };
    for (const auto& options : cases)
        EXPECT_EQ(error_text([&] { ReportService reports(db, options); }), "Invalid HUD report context");
    EXPECT_EQ(error_text([&] { ReportService reports(db, {.dataset = "demo", .require_hud_manifest = true}); }),
              "(no error)");
}

TEST(ReportService, ChecksBeforeAndAfterConstruction) {
    StoreFile file;
    qm::core::Connection db(file.path);
    int calls = 0;
    const auto failing_second = [&] {
        if (++calls == 2) throw qm::core::ReportReadError("stopped", 503);
    };
    EXPECT_EQ(error_text([&] { ReportService reports(db, {.check = failing_second}); }), "stopped");
    EXPECT_EQ(calls, 2);
}

TEST(ReportService, PathIsGivenOrTheMainDatabaseFile) {
    StoreFile file;
    qm::core::Connection db(file.path);
    EXPECT_EQ(ReportService(db, {.path = "/given/path"}).path(), "/given/path");
    EXPECT_EQ(std::filesystem::weakly_canonical(ReportService(db).path()),
              std::filesystem::weakly_canonical(file.path));
}
