// The tournament, saved-view, comparison, export and diagnostics routes on a
// running backend over a real database file: their field and context
// refusals (which leave every table as it was), the conflicts that keep a
// draft, and the answers with their database context.

#include <gtest/gtest.h>

#include "quill_mark/reports/tournament_journal.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

class ReportLibraryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    HttpReply post(const std::string& path, json body, bool context = true) {
        if (context) {
            body["expected_dataset"] = "user";
            body["expected_database_epoch"] = epoch();
        }
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    std::string context() { return "expected_dataset=user&expected_database_epoch=" + epoch(); }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string epoch() { return store().database_epoch; }
    int64_t rows(const char* table) {
        std::lock_guard guard(store().lock);
        return *store().db->query_int64(std::string("SELECT COUNT(*) FROM ") + table);
    }

    qm::testing::RunningBackend backend;
};

json tournament_record() {
    json r = qm::tournament_journal::empty_record("PokerStars", "555", "Hero");
    r["costs"] = json::array({{{"kind", "entry"}, {"note", ""}, {"amount", 100}, {"currency", "USD"}, {"unit_scale", 100}}});
    return r;
}

json view_request() {
    return {{"name", "Recent"},
            {"page", "hands"},
            {"hands", {{"status", "complete"}}},
            {"filters", {{"room", "PokerStars"}}},
            {"schema_version", 2},
            {"expected_version", 0}};
}

}  // namespace

TEST_F(ReportLibraryRoutes, TournamentSaveChecksFieldsAndContextBeforeWriting) {
    const std::string other_epoch(32, '0');
    struct Case {
        json body;
        bool context;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{{"record", tournament_record()}}, true, 400,
         "Tournament save requires exactly record, version, expected_dataset and expected_database_epoch"},
        {{{"record", "x"}, {"version", 0}}, true, 400, "Provide a tournament outcome record"},
        {{{"record", tournament_record()}, {"version", -1}}, true, 400,
         "Tournament version must be a nonnegative safe integer"},
        {{{"record", tournament_record()}, {"version", 0}, {"expected_dataset", "other"},
          {"expected_database_epoch", other_epoch}},
         false, 400, "Tournament save requires the current database selection"},
        {{{"record", tournament_record()}, {"version", 0}, {"expected_dataset", "demo"},
          {"expected_database_epoch", other_epoch}},
         false, 409, "The active database changed. Refresh tournament results before saving; your draft is preserved."},
        {{{"record", tournament_record()}, {"version", 0}, {"expected_dataset", "user"},
          {"expected_database_epoch", other_epoch}},
         false, 409,
         "The database was restored or replaced. Refresh tournament results before saving; your draft is preserved."},
        {{{"record", tournament_record()}, {"version", 1}}, true, 409,
         "The tournament record changed. Review the latest version before saving."},
    };
    for (const Case& c : cases) {
        const HttpReply reply = post("/api/tournaments/outcome", c.body, c.context);
        EXPECT_EQ(reply.status, c.status) << c.body.dump() << reply.body;
        EXPECT_EQ(reply.error(), c.message);
    }
    EXPECT_EQ(rows("tournament_outcomes"), 0);
    EXPECT_EQ(rows("tournament_outcome_revisions"), 0);

    const HttpReply saved = post("/api/tournaments/outcome", {{"record", tournament_record()}, {"version", 0}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["version"], 1);
    EXPECT_EQ(saved.json()["dataset"], "user");
    EXPECT_EQ(saved.json()["database_epoch"], epoch());

    const std::string identity = "room=PokerStars&tournament_id=555&player=Hero&";
    const HttpReply history = get("/api/tournaments/outcome/history?" + identity + context());
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(history.json()["total"], 1);
    EXPECT_EQ(history.json()["dataset"], "user");
    EXPECT_EQ(history.json()["database_epoch"], epoch());
    const HttpReply accounts = get("/api/tournaments/accounts?" + context());
    ASSERT_EQ(accounts.status, 200) << accounts.body;
    EXPECT_EQ(accounts.json()["accounts"].size(), 1u);
    EXPECT_EQ(get("/api/tournaments?room=PokerStars&player=Hero").status, 400);
    const HttpReply listed = get("/api/tournaments?room=PokerStars&player=Hero&limit=101&" + context());
    EXPECT_EQ(listed.status, 400);
    EXPECT_EQ(listed.error(), "limit exceeds its bound");
}

TEST_F(ReportLibraryRoutes, SavedViewsKeepTheirContextAndVersions) {
    const HttpReply extra = get("/api/report-views?" + context() + "&page=hands");
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Unknown saved report view request fields");
    const HttpReply stale = get("/api/report-views?expected_dataset=user&expected_database_epoch=" + std::string(32, 'a'));
    EXPECT_EQ(stale.status, 409);

    json watch = view_request();
    watch["expected_watch_epoch"] = epoch();
    EXPECT_EQ(post("/api/report-views", watch).error(), "Unknown saved report view request field: expected_watch_epoch");
    json moved = view_request();
    moved["expected_dataset"] = "user";
    moved["expected_database_epoch"] = std::string(32, 'b');
    const HttpReply conflict = post("/api/report-views", moved, false);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.error(),
              "The database changed or is being restored. Refresh saved views before continuing; your unsaved view is "
              "preserved.");
    json no_epoch = view_request();
    no_epoch["expected_dataset"] = "user";
    EXPECT_EQ(post("/api/report-views", no_epoch, false).error(), "Saved report views require the current database epoch");
    EXPECT_EQ(rows("saved_report_views"), 0);

    const HttpReply duplicate = qm::testing::http_request(
        backend.port(), "POST", "/api/report-views", {{"Content-Type", "application/json"}},
        R"({"name":"a","name":"b"})");
    EXPECT_EQ(duplicate.error(), "Saved report view JSON contains duplicate fields: name");

    const HttpReply saved = post("/api/report-views", view_request());
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json view = saved.json()["view"];
    EXPECT_EQ(view["version"], 1);
    EXPECT_EQ(saved.json()["dataset"], "user");
    EXPECT_EQ(saved.json()["database_epoch"], epoch());
    const HttpReply listed = get("/api/report-views?" + context());
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json()["views"].size(), 1u);

    const HttpReply deleted = post("/api/report-views/delete", {{"id", view["id"]}, {"expected_version", 1}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.json()["version"], 2);
    EXPECT_EQ(post("/api/report-views/delete", {{"id", view["id"]}, {"expected_version", 2}}).status, 409);
    EXPECT_EQ(get("/api/report-views?" + context()).json()["views"].size(), 0u);
}

TEST_F(ReportLibraryRoutes, ExportDiagnosticsAndComparisonReads) {
    ASSERT_EQ(store().import_text(qm::testing::stars_fold_hand("1001"), "one.txt").to_json()["imported"], 1);
    const std::string base = "/api/export?" + context() + "&expected_selection_generation=";
    const HttpReply leading_zero = get(base + "01");
    EXPECT_EQ(leading_zero.status, 400);
    EXPECT_EQ(leading_zero.error(), "Hand export selection generation must be a nonnegative safe integer");
    const int64_t generation = get("/api/status").json()["dataset_generation"];
    if (generation > 0) {
        const HttpReply older = get(base + std::to_string(generation - 1));
        EXPECT_EQ(older.status, 409);
        EXPECT_EQ(older.error(), "The selected database changed before hand export. Refresh before downloading.");
    }
    const HttpReply newer = get(base + std::to_string(generation + 1));
    EXPECT_EQ(newer.status, 409);
    EXPECT_EQ(get("/api/export?" + context()).error(),
              "Hand export requires exactly the selected database, database epoch and selection generation");
    const HttpReply exported = get(base + std::to_string(generation));
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.headers.at("content-disposition"), "attachment; filename=\"quillmark-hands.json\"");
    EXPECT_EQ(exported.json()["export_format"], "quillmark.canonical_bundle");
    EXPECT_EQ(exported.json()["hands"].size(), 1u);
    EXPECT_EQ(exported.json()["database_epoch"], epoch());

    const HttpReply diagnostics = get("/api/diagnostics");
    ASSERT_EQ(diagnostics.status, 200) << diagnostics.body;
    EXPECT_EQ(diagnostics.json()["dataset"], "user");
    EXPECT_TRUE(diagnostics.json()["watch"].is_object());
    EXPECT_EQ(diagnostics.json()["integrity"], "ok");
    EXPECT_EQ(diagnostics.json()["counts"]["hand_count"], 1);
    EXPECT_EQ(get("/api/status").json()["saved_report_view_version"], 3);

    const HttpReply library = get("/api/result-comparisons?" + context());
    ASSERT_EQ(library.status, 200) << library.body;
    EXPECT_EQ(library.json()["version"], 0);
    EXPECT_EQ(get("/api/result-comparisons?" + context() + "&limit=1").error(),
              "Comparison reads require only the selected database and epoch");
    const HttpReply foreign =
        get("/api/result-comparisons?expected_dataset=user&expected_database_epoch=" + std::string(32, 'c'));
    EXPECT_EQ(foreign.status, 409);
    const HttpReply stale =
        post("/api/result-comparisons", {{"schema_version", 1}, {"expected_version", 3}, {"snapshots", json::array()}});
    EXPECT_EQ(stale.status, 409);
    const HttpReply adopted = post("/api/result-comparisons/adopt",
                                   {{"schema_version", 1}, {"expected_version", 0}, {"snapshots", json::array()}});
    ASSERT_EQ(adopted.status, 200) << adopted.body;
    EXPECT_EQ(adopted.json()["version"], 1);
    EXPECT_EQ(get("/api/result-comparisons/export?" + context()).headers.count("content-disposition"), 1u);
}
