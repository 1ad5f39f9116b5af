// The results and stakes routes through a running backend: their database
// context, the epoch they answer with, and a group's selector carried back
// in a query string.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <thread>

#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/queries/report_executor.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

using qm::testing::query_text;

// GoogleTest builds this fixture anew for each test, so the counts below depend on nothing but the
// two hands SetUp stores. A fatal assertion in SetUp skips the test's body, so the bodies may rely
// on a ready backend and a filled epoch.
class ResultsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        auto& user = backend.bootstrap->app()->store_of("user");
        // The same dealt line goes into both hands, which differ in the id passed beside it, 1001
        // and 1002. That makes them two hands of one player, p2.
        const std::string hero = "Dealt to p2 [2c 3d 4h 5s 7c]\n";
        const std::string text =
            qm::testing::stars_fold_hand("1001", hero) + "\n\n" + qm::testing::stars_fold_hand("1002", hero);
        ASSERT_EQ(user.import_text(text, "two.txt").to_json()["imported"], 2);
        epoch = user.database_epoch;
    }

    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    // Returns the two parameters without a leading ? or &, so callers can put them first or after
    // others. The epoch is empty until SetUp has run.
    std::string context() const { return "expected_dataset=user&expected_database_epoch=" + epoch; }

    qm::testing::RunningBackend backend;
    std::string epoch;
};

TEST_F(ResultsRoutes, AnswerWithTheirContextAndRefuseWithout) {
    const HttpReply report = get("/api/results?" + context());
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(report.json()["database_epoch"], epoch);
    // On this route total counts groups, not hands: the two hands fall into one group, and the
    // page below finds both of them through its selector.
    ASSERT_EQ(report.json()["total"], 1);
    const json group = report.json()["groups"][0]["group"];

    // The selector is JSON, full of quotes and braces, so it goes through query_text before it
    // joins the query string and reaches the server as the same group.
    const HttpReply page = get("/api/results/hands?" + context() + "&group=" + query_text(group.dump()));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json()["total"], 2);
    EXPECT_EQ(page.json()["database_epoch"], epoch);

    const HttpReply stakes = get("/api/stakes?" + context());
    ASSERT_EQ(stakes.status, 200) << stakes.body;
    EXPECT_EQ(stakes.json()["total"], 1);
    EXPECT_EQ(get("/api/results?by=stakes&" + context()).json()["total"], 1);

    // Two refusals for each route: with the epoch left out the context is incomplete and gives
    // 400, while an epoch of 32 characters that is not this store's is a conflict and gives 409.
    for (const char* path : {"/api/results", "/api/results/hands", "/api/stakes"}) {
        const HttpReply refused = get(std::string(path) + "?expected_dataset=user");
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.error(), "This report requires the selected database and current database epoch");
        const HttpReply other = get(std::string(path) + "?expected_dataset=user&expected_database_epoch=" +
                                    std::string(32, '0'));
        EXPECT_EQ(other.status, 409) << path;
    }
    const HttpReply bad = get("/api/results?by=seat&" + context());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "Results by must be position, blind or stakes");
}

TEST_F(ResultsRoutes, SeriesAndOverviewsAnswerWithTheirContextAndRefuseWithout) {
    const HttpReply series = get("/api/results/series?" + context());
    ASSERT_EQ(series.status, 200) << series.body;
    EXPECT_EQ(series.json()["database_epoch"], epoch);
    ASSERT_EQ(series.json()["points"].size(), 2u);
    // The group and selection_token both come from the series reply, so the series must be asked
    // first. Indexes count from 1: of points 1 and 2, from_index=2 keeps the second, hence a total
    // of 1.
    const HttpReply hands = get("/api/results/series/hands?" + context() + "&group=" +
                                query_text(series.json()["group"].dump()) + "&selection_token=" +
                                series.json()["selection_token"].get<std::string>() + "&from_index=2");
    ASSERT_EQ(hands.status, 200) << hands.body;
    EXPECT_EQ(hands.json()["total"], 1);

    const HttpReply overview = get("/api/players/overview?room=PokerStars&player=p2&" + context());
    ASSERT_EQ(overview.status, 200) << overview.body;
    EXPECT_EQ(overview.json()["summary"]["hands"], 2);
    EXPECT_EQ(overview.json()["database_epoch"], epoch);

    auto& user = backend.bootstrap->app()->store_of("user");
    const json record = {{"id", "me"}, {"name", "Me"}, {"kind", "person"},
                         {"members", {{{"room", "PokerStars"}, {"player", "p2"}}}}};
    {
        // The backend's own threads use this store too, so the direct insert takes its lock. The
        // block ends before the next request, which needs the same lock to be admitted.
        std::lock_guard guard(user.lock);
        auto insert = user.db->prepare(
            "INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('me','Me',?1,'t',0)");
        insert.bind(1, record.dump()).run();
    }
    // Computed from the same record that was stored, so it equals the revision the server works
    // out from the saved row.
    const std::string revision = qm::alias_scope::normalize_alias(record)["revision"];
    const HttpReply alias = get("/api/aliases/overview?id=me&alias_revision=" + revision + "&" + context());
    ASSERT_EQ(alias.status, 200) << alias.body;
    EXPECT_EQ(alias.json()["summary"]["unique_hands"], 2);
    EXPECT_EQ(alias.json()["dataset"], "user");
    EXPECT_FALSE(alias.json().contains("_alias_publication_guard"));
    // A revision that does not belong to the saved alias is a conflict, 409, even though the alias
    // exists and the database context is right.
    const HttpReply stale = get("/api/aliases/overview?id=me&alias_revision=" + std::string(64, 'a') + "&" + context());
    EXPECT_EQ(stale.status, 409) << stale.body;

    for (const char* path : {"/api/results/series", "/api/results/series/hands", "/api/players/overview",
                             "/api/aliases/overview"}) {
        const HttpReply refused = get(std::string(path) + "?expected_dataset=user");
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.error(), "This report requires the selected database and current database epoch");
        const HttpReply other = get(std::string(path) + "?expected_dataset=user&expected_database_epoch=" +
                                    std::string(32, '0'));
        EXPECT_EQ(other.status, 409) << path;
    }
}

// The snapshot road's publication re-resolves a pinned alias: a result
// whose guard no longer matches the saved alias is refused.
TEST(ResultsPublication, AChangedAliasIsRefusedAtPublication) {
    qm::testing::RouteApp app;
    auto& store = app.store();
    const json record = {{"id", "me"}, {"name", "Me"}, {"kind", "group"},
                         {"members", {{{"room", "PokerStars"}, {"player", "p2"}}}}};
    store.db->prepare("INSERT INTO player_aliases(id, name, data, updated_at, deleted) VALUES ('me','Me',?1,'t',0)")
        .bind(1, record.dump())
        .run();
    json guarded = {{"_alias_publication_guard", qm::alias_scope::normalize_alias(record)}};
    EXPECT_NO_THROW(qm::server::check_alias_guard(store, guarded));
    // The name is all that differs; id, kind and members stay as they were. That is enough for a
    // refusal, so the comparison covers more than membership.
    json renamed = record;
    renamed["name"] = "Other";
    store.db->prepare("UPDATE player_aliases SET data=?1 WHERE id='me'").bind(1, renamed.dump()).run();
    try {
        qm::server::check_alias_guard(store, guarded);
        ADD_FAILURE() << "a changed alias was published";
    } catch (const qm::alias_scope::AliasScopeConflict& conflict) {
        EXPECT_STREQ(conflict.what(), "Alias membership or semantics changed while its profile was read; reopen it");
    }
}

// Two identical concurrent results requests: the second waits for the
// first's run and publishes its own copy through its own checks.
TEST(ResultsSharing, IdenticalConcurrentRequestsShareOneRun) {
    qm::testing::SharingApp app;
    auto& store = app.store();
    ASSERT_EQ(store.import_text(qm::testing::stars_fold_hand("1001", "Dealt to p2 [2c 3d 4h 5s 7c]\n"), "one.txt")
                  .to_json()["imported"],
              1);
    const std::string path = "/api/results";
    const json params = {{"expected_dataset", "user"}, {"expected_database_epoch", store.database_epoch}};
    std::string key;
    // Runs at once, under both locks, so key and request describe the same store state and
    // selection. The switch lock comes first, as on the read road. Both are released on return,
    // since the follower needs them for its own admission.
    qm::readers::ReportReaderRequest request = [&] {
        std::lock_guard switch_guard(app.switch_lock());
        std::lock_guard store_guard(store.lock);
        key = qm::server::sharing_key(path, params, store, app.dataset_generation());
        return store.report_reader_request();
    }();
    // Claimed before the follower starts: the first to claim a key leads, and a follower that came
    // first would run the report itself.
    auto leader = app.executor.claim(key);
    ASSERT_TRUE(leader->leader());

    qm::server::ApiReply followed;
    std::thread follower([&] { followed = qm::server::read_snapshot_api(app, path, params); });
    while (app.executor.follower_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int runs = 0;
    auto outcome = leader->run([&](qm::report_executor::ReportExecution& execution) {
        ++runs;
        qm::server::SnapshotAdmission admission{&store, "user", app.dataset_generation()};
        auto ran = qm::server::execute_snapshot_report(app, path, params, admission, request, &execution);
        // The report itself has no such key, so finding it in the follower's reply shows that the
        // data came from this run. The runs counter cannot show that, as a run by the follower
        // would not pass through this lambda.
        ran.reply.data["shared_marker"] = true;
        return qm::report_executor::ReportPayload{std::move(ran.reply.data), ran.reply.status, ran.reply.download};
    });
    // The other thread writes followed, so it may be read only after the join.
    follower.join();
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(followed.status, 200) << followed.data.dump();
    EXPECT_EQ(followed.data["shared_marker"], true);
    EXPECT_EQ(followed.data["groups"], outcome.data["groups"]);
    EXPECT_EQ(followed.data["total"], 1);
    EXPECT_EQ(followed.data["database_epoch"], store.database_epoch);
}

}  // namespace
