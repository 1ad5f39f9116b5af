// What a client sees through a running backend: repeated context controls
// refused before any work, refusals that keep their route's status instead
// of a generic 500, and records written in their documented member order.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/intake/manual_import_worker.hpp"
#include "quill_mark/service/server_routes.hpp"
#include "quill_mark/statistics/recorded_three_bet.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/base64.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::HttpReply;

namespace {

// Gives each test a backend of its own, so closing the workers or dropping tables in one test
// cannot disturb another. The helpers add the current database context to requests, leaving a test
// to spell out only what it varies.
class CallerAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no request goes to a
        // backend that never became ready.
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    std::string context() { return "expected_dataset=user&expected_database_epoch=" + store().database_epoch; }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    // The body is taken by value and receives the two context members here, replacing any that the
    // caller set. The epoch is read from the store at each call, so it is never a remembered one.
    HttpReply post(const std::string& path, json body) {
        body["expected_dataset"] = "user";
        body["expected_database_epoch"] = store().database_epoch;
        return backend.post_json(path, body);
    }

    // Relies on `ordered_json` keeping members in the order they were written; plain `json` would
    // sort them by name and hide a change of order. Nested records are not entered, so they need a
    // call of their own.
    static std::vector<std::string> keys(const ordered_json& record) {
        std::vector<std::string> out;
        for (const auto& [key, value] : record.items()) out.push_back(key);
        return out;
    }

    qm::testing::RunningBackend backend;
};

// Every GET route that checks the database context, from the route map and
// the routes that answer outside it.
const std::vector<std::string> CONTEXT_CHECKED_READS = {
    "/api/results",
    "/api/results/hands",
    "/api/results/series",
    "/api/results/series/hands",
    "/api/stakes",
    "/api/players/overview",
    "/api/aliases",
    "/api/aliases/overview",
    "/api/aliases/sessions",
    "/api/aliases/sessions/hands",
    "/api/support-report",
    "/api/tournaments",
    "/api/tournaments/detail",
    "/api/tournaments/accounts",
    "/api/tournaments/outcome/history",
    "/api/result-comparisons",
    "/api/result-comparisons/export",
    "/api/export",
    "/api/manual-imports",
    "/api/manual-imports/job",
    "/api/manual-imports/chunks",
    "/api/manual-imports/rejections",
    "/api/hand-archives/job",
    "/api/hand-archives/part",
    "/api/support-report/download",
    "/api/hud/ownership/accounts",
    "/api/hud/ownership/sources",
    "/api/statistics/hud-breakdown",
    "/api/statistics/hud-breakdown/hands",
    "/api/statistics/research/response-episodes",
    "/api/statistics/research/response-episodes/hands",
    "/api/sizing-categories",
    "/api/research-workbooks",
    "/api/research-workbooks/detail",
    "/api/research-workbooks/templates",
    "/api/sizing-categories/revision",
    "/api/note-library/entries",
    "/api/note-library/templates",
    "/api/note-library/drafts",
    "/api/note-library/attachment",
    "/api/stat-research/prior-wager-status",
    "/api/statistics/research",
    "/api/statistics/research/hands",
    "/api/statistics/spot-comparison",
    "/api/players/cohorts",
    "/api/statistical-studies",
    "/api/statistical-studies/detail",
    "/api/statistical-studies/preview",
    "/api/statistics/player-comparison",
    "/api/statistics/player-comparison/hands",
};

}  // namespace

TEST_F(CallerAnswers, EveryContextCheckedReadRefusesARepeatedControlBeforeAnyWork) {
    // Guards the table itself: a GET route that newly requires the context fails here until it is
    // listed. The check runs one way only, since the table also names routes that are not in the
    // map.
    for (const auto& route : qm::server::route_map()) {
        if (route.post || route.context != qm::server::Context::Required) continue;
        EXPECT_NE(std::find(CONTEXT_CHECKED_READS.begin(), CONTEXT_CHECKED_READS.end(), route.path),
                  CONTEXT_CHECKED_READS.end())
            << route.path << " requires the database context but is not in the table";
    }
    const std::string epoch = store().database_epoch;
    // The context is current, so only the repetition can refuse; a control no
    // route reads would otherwise be the route's own refusal.
    const struct {
        // `query` is what follows the question mark and `name` is the control the refusal must
        // report. The rows show that a repeat counts when both values are equal, when the extra
        // one comes first, when no route knows the name, and when the second value is empty, as in
        // `offset=0&offset=`.
        std::string query;
        std::string name;
    } repeats[] = {
        {context() + "&expected_dataset=user", "expected_dataset"},
        {"expected_database_epoch=" + epoch + "&" + context(), "expected_database_epoch"},
        {context() + "&unheard_of=1&unheard_of=1", "unheard_of"},
        {context() + "&offset=0&offset=", "offset"},
    };
    // Every path meets every repeat. No other arguments are sent, not even the `id` that a later
    // test gives to the manual import job route, so the exact message shows that the repetition is
    // reported ahead of a missing argument.
    for (const std::string& path : CONTEXT_CHECKED_READS) {
        for (const auto& repeat : repeats) {
            const HttpReply reply = get(path + "?" + repeat.query);
            EXPECT_EQ(reply.status, 400) << path << "?" << repeat.query << " " << reply.body;
            EXPECT_EQ(reply.error(), "Report controls must occur exactly once: " + repeat.name)
                << path << "?" << repeat.query;
        }
    }
    // An optional-context read still takes the last value.
    EXPECT_EQ(get("/api/hands?expected_dataset=demo&expected_dataset=user").status, 200);
}

TEST_F(CallerAnswers, RefusalsKeepTheirRoutesStatusInsteadOfAGeneric500) {
    // A manual upload whose seal committed while the worker pool no longer
    // admits tasks: the command stands, and the caller is told what to do.
    backend.bootstrap->app()->manual_imports().close();
    const std::string id = std::string(32, 'c');
    const std::string text = qm::testing::stars_fold_hand("7001");
    // Creating an upload still works with the workers closed, as it only records the command.
    // Setup steps use ASSERT because the seal below means nothing unless both the upload and its
    // content were accepted.
    ASSERT_EQ(post("/api/manual-imports/create",
                   {{"id", id}, {"filename", "hands.txt"}, {"total_bytes", text.size()}, {"expected_selection_generation", 0}})
                  .status,
              201);
    // One chunk at offset 0 carries all of `total_bytes`, so the upload is ready to seal. The
    // digest is that of the raw text, not of its base64 form. The seal sends revision 1 again, as
    // storing a chunk does not advance it.
    ASSERT_EQ(post("/api/manual-imports/chunk", {{"id", id},
                                                 {"offset", 0},
                                                 {"sha256", qm::core::sha256_hex(text)},
                                                 {"data_base64", qm::testing::base64(text)},
                                                 {"expected_revision", 1},
                                                 {"expected_selection_generation", 0}})
                  .status,
              200);

    // The recorded 3-bet revision joins the stack-depth tables; a database
    // without them answers a statistics refusal rather than an SQL failure.
    {
        auto& user = store();
        // The backend is running and shares this connection, so the schema is changed under the
        // store's lock. The block ends before the requests are sent, which releases the lock for
        // the handlers.
        std::lock_guard guard(user.lock);
        std::vector<std::string> triggers;
        // Dropping a table in SQLite removes just the triggers attached to it. A trigger on
        // another table that writes to the stack-depth tables would remain and fail on the next
        // write, so they are all looked up by name and dropped first.
        auto select = user.db->prepare("SELECT name FROM sqlite_schema WHERE type='trigger' AND name LIKE 'stack_depth%'");
        while (select.step()) triggers.push_back(select.column_text(0));
        // Ends the read of the schema before changing it; SQLite can refuse to drop a table while
        // a statement is still active on the connection.
        select.reset();
        for (const std::string& trigger : triggers) user.db->exec("DROP TRIGGER " + trigger);
        // The format entry in `meta` goes together with the tables, so the database does not
        // record a format for tables it no longer has.
        user.db->exec("DROP TABLE stack_depth_decisions; DROP TABLE stack_depth_hands;"
                      " DELETE FROM meta WHERE key='stack_depth_format'");
    }

    const struct {
        std::string name;
        // Held as a function so that the request is sent inside the loop, next to the checks of
        // its reply, and not while the table is being built.
        std::function<HttpReply()> request;
        int status;
        std::string message;
    } cases[] = {
        {"manual import seal while workers are closed",
         [&] {
             return post("/api/manual-imports/seal",
                         {{"id", id}, {"expected_revision", 1}, {"expected_selection_generation", 0}});
         },
         503, "Quillmark is closing; resume the retained import after reopening."},
        {"recorded 3-bet without its evidence tables",
         [&] { return get("/api/statistics?id=three_bet&version=3&" + context()); }, 400,
         qm::recorded_three_bet::EVIDENCE_MISSING},
    };
    for (const auto& c : cases) {
        const HttpReply reply = c.request();
        // Status and text are checked separately: the closed pool has to give 503 and the absent
        // tables 400, each with the message meant for the caller.
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.error(), c.message) << c.name;
    }
    // The sealed command committed before the refusal.
    const HttpReply job = get("/api/manual-imports/job?id=" + id + "&" + context() + "&expected_selection_generation=0");
    ASSERT_EQ(job.status, 200) << job.body;
    // The client was answered 503, yet the job has moved on to `working`. That is why the message
    // speaks of resuming the retained import: the command does not have to be sent again.
    EXPECT_EQ(job.json()["job"]["state"], "working");
}

// Whole member lists are compared, so a member that is added, removed or moved fails the test. A
// deliberate change to one of these records has to be repeated here at the same position.
TEST_F(CallerAnswers, RecordsAreWrittenInTheirDocumentedOrder) {
    const ordered_json status = get("/api/status").json();
    EXPECT_EQ(keys(status),
              (std::vector<std::string>{
                  "name", "version", "hand_note_source_version", "manual_import_transport_version",
                  "manual_import_limits", "manual_import_workers", "hand_archive_transport_version",
                  "hand_export_context_version", "dataset_generation", "report_filter_version",
                  "recorded_stakes_version", "saved_report_view_version", "hud_manifest_schema_version",
                  "hud_context_revision", "hud_ownership_version", "ownership_policy_revision", "db_path", "dataset",
                  "database_epoch", "demo_available", "watch", "revision", "recovery_required", "recovery_error",
                  "hand_count", "complete_count", "pending_count", "invalid_count"}));
    EXPECT_EQ(status["hand_export_context_version"], 1);

    // Stores one hand, which gives the detail request below a record to read.
    const HttpReply imported = post("/api/import", {{"text", qm::testing::stars_fold_hand("7002")}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(keys(imported.json()),
              (std::vector<std::string>{"imported", "duplicates", "pending", "invalid", "errors", "job_id",
                                        "hud_ownership", "source_provenance", "database_epoch"}));

    // The row number comes from the listing, so the test does not assume which id the store hands
    // out.
    const int64_t row = get("/api/hands").json()["hands"][0]["id"].get<int64_t>();
    const ordered_json detail = get("/api/hands/" + std::to_string(row)).json();
    EXPECT_EQ(keys(detail), (std::vector<std::string>{"id", "digest", "hand", "validation", "raw_text", "status",
                                                      "note", "tags", "note_version", "note_updated_at",
                                                      "recorded_stakes", "ante_evidence", "history_knowledge_version",
                                                      "history_knowledge", "database_epoch"}));
    EXPECT_EQ(keys(detail["recorded_stakes"]),
              (std::vector<std::string>{"schema_version", "betting", "currency", "unit_scale", "small_blind",
                                        "big_blind", "small_bet", "big_bet", "ante_amount", "ante_mode", "basis",
                                        "issue"}));
    EXPECT_EQ(keys(detail["history_knowledge"]),
              (std::vector<std::string>{"schema_version", "status", "basis", "observations", "errors"}));

    const ordered_json statistic = get("/api/statistics?id=vpip").json();
    const std::vector<std::string> members = keys(statistic);
    // Only the first four members are fixed for a statistic, and later ones may change freely. The
    // size check has to be fatal, because `begin() + 4` would run past the end of a shorter list.
    ASSERT_GE(members.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 4),
              (std::vector<std::string>{"groups", "hits", "opportunities", "value"}));

    const ordered_json games = get("/api/variants").json()["variants"];
    EXPECT_EQ(keys(games[0]), (std::vector<std::string>{"id", "name", "short_name", "cards", "draws", "ranking",
                                                        "split", "rules_description", "deck", "wild_cards", "family",
                                                        "ruleset_id", "canonical_schema_version"}));
}
