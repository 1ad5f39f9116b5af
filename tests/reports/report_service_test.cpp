/*
 * Checks what a report service demands of its SQLite connection when it is built, and that its
 * answers agree with the store's. The construction tests cover missing tables, a bad context, the
 * check hook, parallel starts on read-only connections and the reported path. The later tests
 * write hands through a store, close it, and then read the same file through a service on its own
 * connection. Session answers are compared with those the store gave before closing, so that
 * store's answers serve as the expected values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::report_service::ReportService;
using qm::testing::error_text;

namespace {

// Opening and closing a store once leaves a file that already has the report tables, which a bare
// connection would not create. The member order matters, because path is initialised from dir.
struct StoreFile {
    qm::testing::TempDir dir;
    std::string path = dir.file("hands.sqlite3");
    StoreFile() { qm::store::Store(path).close(); }
};

}  // namespace

TEST(ReportService, RefusesASnapshotWithoutTheReportTables) {
    StoreFile file;
    qm::core::Connection db(file.path);
    // The tables are dropped in the opposite order to the one in the expected message, so the
    // message can't simply be echoing the order of the drops.
    db.exec("DROP TABLE sources; DROP TABLE player_totals");
    EXPECT_EQ(error_text([&] { ReportService reports(db); }),
              "Existing report schema is required; missing tables: player_totals, sources");
}

TEST(ReportService, RefusesAnInvalidContext) {
    StoreFile file;
    qm::core::Connection db(file.path);
    // The manifest flag has to be a real boolean: the number 1 and null are both refused. The
    // first case leaves the flag at its default, so the unknown dataset alone causes that refusal.
    const std::vector<qm::report_service::ReportServiceOptions> cases{
        {.dataset = "other"},
        {.dataset = "user", .require_hud_manifest = 1},
        {.dataset = "demo", .require_hud_manifest = nullptr},
    };
    for (const auto& options : cases)
        EXPECT_EQ(error_text([&] { ReportService reports(db, options); }), "Invalid HUD report context");
    // The demo dataset with a true flag is accepted, which shows that null, not the dataset,
    // caused the third refusal above.
    EXPECT_EQ(error_text([&] { ReportService reports(db, {.dataset = "demo", .require_hud_manifest = true}); }),
              "(no error)");
}

TEST(ReportService, ChecksBeforeAndAfterConstruction) {
    StoreFile file;
    qm::core::Connection db(file.path);
    int calls = 0;
    // Throwing on the second call rather than the first proves that construction gets past one
    // check and makes another. The error has to leave the constructor unchanged, and the count of
    // 2 shows that no check follows the failure.
    const auto failing_second = [&] {
        if (++calls == 2) throw qm::core::ReportReadError("stopped", 503);
    };
    EXPECT_EQ(error_text([&] { ReportService reports(db, {.check = failing_second}); }), "stopped");
    EXPECT_EQ(calls, 2);
}

// Building a service only reads: services started at the same moment on
// read-only connections of one file all start. Their first reads may meet
// another connection rebuilding the WAL index, which a connection without a
// busy timeout answers "database is locked"; report leases carry one.
TEST(ReportService, ConstructionOnlyReads) {
    StoreFile file;
    qm::core::OpenOptions read_only;
    read_only.read_only = true;
    read_only.create = false;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates beneath them.
    std::vector<std::string> errors(8);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Everything else is
        // captured by reference and outlives the threads, which are joined below.
        starts.emplace_back([&, i] {
            qm::core::Connection db(file.path, read_only);
            db.busy_timeout(1000);
            errors[i] = error_text([&] { ReportService reports(db, {.require_hud_manifest = true}); });
        });
    }
    for (auto& start : starts) start.join();
    for (const auto& error : errors) EXPECT_EQ(error, "(no error)");
}

TEST(ReportService, PathIsGivenOrTheMainDatabaseFile) {
    StoreFile file;
    qm::core::Connection db(file.path);
    // A given path is returned as it stands, even though the connection has a different file open.
    EXPECT_EQ(ReportService(db, {.path = "/given/path"}).path(), "/given/path");
    // Both sides are canonicalised because SQLite may spell the same file differently, for
    // instance when the temporary directory is reached through a symbolic link.
    EXPECT_EQ(std::filesystem::weakly_canonical(ReportService(db).path()),
              std::filesystem::weakly_canonical(file.path));
}

namespace {

// The snapshot forms answer what the store's forms answer; only the
// snapshot's page passes through the review decoration.
TEST(ReportService, SessionsAnswerAsTheStoreDoesAndDecorateOnRequest) {
    StoreFile file;
    json report;
    json first_page;
    {
        qm::store::Store store(file.path, nullptr, false);
        // The gap of 20 minutes keeps the first two hands in one session, and the gap of 39
        // minutes starts another. Sessions come newest first, so index 1 is the older one, holding
        // 12:00 and 12:20; a limit of 1 therefore returns one id out of a total of 2.
        for (const char* minute : {"00", "20", "59"}) {
            qm::testing::write_stored_hand(
                *store.db, qm::testing::variant_of(minute, std::string("2024-05-01T12:") + minute + ":00Z"));
        }
        report = store.sessions({{"limit", "5"}});
        first_page = store.session_hands({{"id", report["sessions"][1]["id"]}, {"limit", "1"}});
        store.close();
    }
    ASSERT_EQ(report["total"], 2);  // 39 minutes apart
    qm::core::Connection db(file.path);
    ReportService reports(db);
    EXPECT_EQ(reports.sessions({{"limit", "5"}}), report);
    const json id = report["sessions"][1]["id"];
    EXPECT_EQ(reports.session_hands({{"id", id}, {"limit", "1"}}), first_page);
    EXPECT_EQ(first_page["ids"].size(), 1u);
    EXPECT_EQ(first_page["total"], 2);
    EXPECT_EQ(first_page["hands"].size(), 1u);

    struct Refusal {
        json request;
        const char* message;
    };
    const std::vector<Refusal> refusals{
        {{{"id", id}, {"include_review", "yes"}}, "Hand review previews require include_review=1"},
        {{{"include_review", "1"}}, "Choose a session"},
        {{{"id", "qm1_x"}}, "Invalid session id"},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(error_text([&] { reports.session_hands(refusal.request); }), refusal.message)
            << refusal.request.dump();
    }
    // Opted in, the same page carries a review summary on each row.
    const json reviewed = reports.session_hands({{"id", id}, {"limit", "1"}, {"include_review", "1"}});
    // Asking for reviews adds to the rows but must not change which hands the page selects.
    EXPECT_EQ(reviewed["ids"], first_page["ids"]);
    ASSERT_EQ(reviewed["hands"].size(), 1u);
    EXPECT_TRUE(reviewed["hands"][0].contains("review_summary")) << reviewed.dump();
    EXPECT_FALSE(first_page["hands"][0].contains("review_summary"));
}

}  // namespace

// Anchored built-ins say which event their context refers to; others do not.
TEST(ReportService, StatisticResultsCarryTheirOpeningContext) {
    StoreFile file;
    {
        qm::store::Store store(file.path, nullptr, false);
        qm::testing::write_stored_hand(*store.db, qm::testing::three_player_hand());
        store.close();
    }
    qm::core::Connection db(file.path);
    ReportService reports(db);
    const json vpip = reports.statistic({{"id", "vpip"}});
    EXPECT_EQ(vpip["value"], 100.0);
    // The whole object is compared, so an extra or missing key fails too. The parentheses around
    // the expected value keep its commas from being read as separate macro arguments.
    EXPECT_EQ(vpip["opportunity_context"],
              (json{{"schema_version", 1},
                    {"kind", "first_opening_decision"},
                    {"clock", "phase"},
                    {"round", 0},
                    {"hit_basis", "whole_opening_round"},
                    {"label", "Context: first opening decision; hit: any qualifying opening-round action"}}));
    EXPECT_EQ(reports.statistic({{"id", "fold_steal"}})["opportunity_context"]["kind"], "legacy_opening_opportunity");
    EXPECT_FALSE(reports.statistic({{"id", "limp"}}).contains("opportunity_context"));
}
