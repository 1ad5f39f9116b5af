// The statistic routes through a running backend, and the sharing of one
// statistic evaluation between identical concurrent requests.

#include <gtest/gtest.h>

#include <thread>

#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/storage/queries/report_executor.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "reports/heads_up_hands.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

class StatisticsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        auto& user = backend.bootstrap->app()->store_of("user");
        // The two hands are separated by a blank line in one text. The import is asserted to take
        // both, because the totals and the min_hands limits in the tests rest on there being
        // exactly two.
        const std::string text = qm::testing::stars_fold_hand("1001") + "\n\n" + qm::testing::stars_fold_hand("1002");
        ASSERT_EQ(user.import_text(text, "two.txt").to_json()["imported"], 2);
        epoch = user.database_epoch;
    }

    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }

    qm::testing::RunningBackend backend;
    std::string epoch;
};

TEST_F(StatisticsRoutes, StatisticSamplesAndFilteredHands) {
    const HttpReply statistic = get("/api/statistics?id=vpip&expected_dataset=user&expected_database_epoch=" + epoch);
    ASSERT_EQ(statistic.status, 200) << statistic.body;
    EXPECT_FALSE(statistic.json()["groups"].empty());
    EXPECT_EQ(statistic.json()["definition"]["id"], "vpip");
    EXPECT_EQ(statistic.json()["database_epoch"], epoch);

    // Sent without the database pins: outside the HUD scope they are optional, unlike in the HUD
    // tests further down.
    const HttpReply samples = get("/api/statistics/hands?id=vpip&mode=opportunities");
    ASSERT_EQ(samples.status, 200) << samples.body;
    // The ids and the hands are parallel lists, so their sizes must agree, and the first hand must
    // be the one the first id names.
    EXPECT_EQ(samples.json()["ids"].size(), samples.json()["hands"].size());
    EXPECT_FALSE(samples.json()["ids"].empty());
    EXPECT_EQ(samples.json()["hands"][0]["id"], samples.json()["ids"][0]);

    // The limit cuts the page but not the count: both hands match, so total stays 2 while one id
    // and one hand are returned.
    const HttpReply filtered = get("/api/filters/hands?limit=1");
    ASSERT_EQ(filtered.status, 200) << filtered.body;
    EXPECT_EQ(filtered.json()["total"], 2);
    EXPECT_EQ(filtered.json()["ids"].size(), 1u);
    EXPECT_EQ(filtered.json()["hands"].size(), 1u);

    // The floor is inclusive: with two hands stored, a minimum of 2 keeps both and a minimum of 3
    // leaves none.
    const HttpReply floor = get("/api/hands?min_hands=2");
    ASSERT_EQ(floor.status, 200) << floor.body;
    EXPECT_EQ(floor.json()["total"], 2);
    EXPECT_EQ(get("/api/hands?min_hands=3").json()["total"], 0);
}

TEST_F(StatisticsRoutes, Refusals) {
    struct Case {
        std::string target, message;
    };
    // The refusals cover an unknown id, a missing id on both routes, the HUD scope without its
    // database pins, a denominator mode that vpip does not offer, and a limit of 501, one past the
    // largest allowed.
    for (const auto& c : std::vector<Case>{
             {"/api/statistics?id=nope", "Unknown statistic: nope"},
             {"/api/statistics", "Choose a statistic"},
             {"/api/statistics/hands", "Choose a statistic"},
             {"/api/statistics?id=vpip&scope=hud", "HUD requests require the selected user or demo database"},
             {"/api/statistics/hands?id=vpip&mode=denominator",
              "mode must be hits or opportunities; ratios also support denominator"},
             {"/api/filters/hands?limit=501", "limit must be an integer between 1 and 500"},
         }) {
        const HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, 400) << c.target;
        EXPECT_EQ(reply.error(), c.message) << c.target;
    }
}

TEST_F(StatisticsRoutes, OrderedBatch) {
    const HttpReply batch =
        get("/api/statistics/batch?ids=vpip,pfr,observed_hands&expected_dataset=user&expected_database_epoch=" + epoch);
    ASSERT_EQ(batch.status, 200) << batch.body;
    const json answer = batch.json();
    ASSERT_EQ(answer["statistics"].size(), 3u);
    // The answer must keep the order of the ids in the request; clients may then match results by
    // position, as the observed_hands check on index 2 does.
    const char* order[] = {"vpip", "pfr", "observed_hands"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer["statistics"][i]["definition"]["id"], order[i]);
    // The top-level figure repeats the opportunities of the observed_hands statistic, so the two
    // must agree. The next check keeps them from agreeing merely because both are 0.
    EXPECT_EQ(answer["observed_hands"], answer["statistics"][2]["opportunities"]);
    EXPECT_GT(answer["observed_hands"].get<int64_t>(), 0);
    EXPECT_EQ(answer["database_epoch"], epoch);
    // The same statistic alone answers the same.
    EXPECT_EQ(answer["statistics"][0]["groups"], get("/api/statistics?id=vpip").json()["groups"]);

    const std::string valid = "Choose 1 to 64 ordered unique valid statistic ids";
    std::string many;
    // Builds s0,s1 and so on up to s64, with a comma before each id except the first. These are 65
    // distinct ids, one over the limit, so the count and not a duplicate is what gets refused.
    for (int i = 0; i < 65; ++i) many += (i ? ",s" : "s") + std::to_string(i);
    struct Case {
        std::string target, message;
    };
    // A request without ids has its own message. The next four break the rule on the list itself
    // through a duplicate, too many ids, an empty entry and an id starting with a digit. The last
    // list is well formed and fails only because vpip does not fit the requested game family.
    for (const auto& c : std::vector<Case>{
             {"/api/statistics/batch", "Choose 1 to 64 ordered unique statistic ids"},
             {"/api/statistics/batch?ids=vpip,vpip", valid},
             {"/api/statistics/batch?ids=" + many, valid},
             {"/api/statistics/batch?ids=vpip,,pfr", valid},
             {"/api/statistics/batch?ids=1abc", valid},
             {"/api/statistics/batch?ids=vpip&family=draw_community",
              "Statistic vpip is incompatible with game family draw_community"},
         }) {
        const HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, 400) << c.target;
        EXPECT_EQ(reply.error(), c.message) << c.target;
    }
}

// The HUD cells of the club's table Alpha, read over HTTP as a HUD client
// admits them: the manifest first, then every read pinned to it.
class HudStatisticRoutes : public ::testing::Test {
protected:
    // The manifest is read last, after the hands are imported and the profile saved, because the
    // later reads are pinned to the state it describes.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        json hands = json::array();
        // Makes hands 10, 11 and 12. Only the middle one has the blind folded, which gives the 2
        // hits in 3 opportunities checked below.
        for (int i = 0; i < 3; ++i) {
            const std::string id = std::to_string(10 + i);
            json hand = i == 1 ? qm::testing::folded_blind(id, i) : qm::testing::heads_up(id, i, true);
            hand["room"] = "Club";
            hands.push_back(hand);
        }
        ASSERT_EQ(store().import_text(hands.dump(), "hands.json").to_json()["imported"], 3);
        store().save_profile({{"id", "plain"}, {"name", "Plain"}, {"family", "draw"}, {"stats", {"vpip", "pfr"}}});
        epoch = store().database_epoch;
        const HttpReply listed = get("/api/hud/manifest?profile=plain&expected_dataset=user&expected_database_epoch=" + epoch);
        ASSERT_EQ(listed.status, 200) << listed.body;
        // Keeps the first table listed; its binding id, manifest id and scope supply the pins that
        // query() adds to a request.
        table = json::parse(listed.body)["tables"][0];
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    // Ann's cell, pinned; `context` is the database pin pair or empty.
    std::string query(const std::string& controls, const std::string& context) const {
        const json& manifest = table["hud_manifest"];
        std::string out = "?scope=hud&player=Ann&profile=plain&binding_id=" + table["binding_id"].get<std::string>() +
                          "&expected_hud_manifest=" + manifest["manifest_id"].get<std::string>() + "&" + controls;
        // The manifest's scope is copied into the request field by field, except
        // eligibility_policy, so the request asks about the same scope as the cell. Strings are
        // used as they are, because dump() would wrap them in quotes; a number such as 100 is
        // dumped to the text "100".
        for (const auto& [field, value] : manifest["scope"].items()) {
            if (field == "eligibility_policy") continue;
            out += "&" + field + "=" + qm::testing::query_text(value.is_string() ? value.get<std::string>() : value.dump());
        }
        return out + context;
    }
    std::string context() const { return "&expected_dataset=user&expected_database_epoch=" + epoch; }
    // The samples route is asked for the definition version that the manifest pins. The result is
    // empty if the manifest does not list vpip, which the profile saved in SetUp includes.
    std::string version() const {
        for (const json& reference : table["hud_manifest"]["definitions"])
            if (reference["id"] == "vpip") return reference["version"].dump();
        return "";
    }

    qm::testing::RunningBackend backend;
    std::string epoch;
    json table;
};

TEST_F(HudStatisticRoutes, EachRouteWithAndWithoutItsContext) {
    // An epoch certain to be wrong: 32 times 'a', or 32 times 'b' if the real one starts with 'a',
    // so the two differ in their first character at the latest.
    const std::string other(32, epoch[0] == 'a' ? 'b' : 'a');
    for (const auto& [path, controls] : std::vector<std::pair<std::string, std::string>>{
             {"/api/statistics", "id=vpip"},
             {"/api/statistics/batch", "ids=vpip,pfr"},
             {"/api/statistics/hands", "id=vpip&version=" + version()}}) {
        const HttpReply answered = get(path + query(controls, context()));
        ASSERT_EQ(answered.status, 200) << path << answered.body;
        const json answer = json::parse(answered.body);
        // The answer repeats the full manifest it was computed under, so a client can check that
        // it belongs to the cell it has on screen.
        EXPECT_EQ(answer["hud_manifest"], table["hud_manifest"]) << path;
        EXPECT_TRUE(answer["hud_context_revision"].is_number_integer()) << path;
        EXPECT_EQ(answer["database_epoch"], epoch) << path;

        // The manifest pins are still present and only the database pair is left out, so the
        // refusal is a 400 for an incomplete request. The next request has the pair but the wrong
        // epoch and gets a 409.
        const HttpReply bare = get(path + query(controls, ""));
        EXPECT_EQ(bare.status, 400) << path;
        EXPECT_EQ(bare.error(), "HUD requests require the selected user or demo database") << path;
        const HttpReply stale = get(path + query(controls, "&expected_dataset=user&expected_database_epoch=" + other));
        EXPECT_EQ(stale.status, 409) << path;
        EXPECT_EQ(stale.error(), "The HUD database changed. Select the table and admit its configuration again.");
    }
    // Ann called her blind twice and folded it once.
    const json value = json::parse(get("/api/statistics" + query("id=vpip", context())).body);
    EXPECT_EQ(value["hits"], 2);
    EXPECT_EQ(value["opportunities"], 3);
}

TEST_F(HudStatisticRoutes, AContextThatMovesBeforePublicationIsRefused) {
    // The store's own connection sees a newer sample context than the
    // report's snapshot, as after a recount that committed while it ran.
    {
        // The transaction stays open and uncommitted, so only the store's own connection sees the
        // raised revision while the report's separate reader still sees the old one. The lock is
        // released before the request so that the backend can take it.
        std::lock_guard guard(store().lock);
        store().db->exec(
            "BEGIN; UPDATE hud_cache_meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='context_revision'");
    }
    const HttpReply moved = get("/api/statistics" + query("id=vpip", context()));
    {
        std::lock_guard guard(store().lock);
        // Rolling back before the checks ends the transaction on the shared connection and
        // restores the old revision, so the same query must succeed at the end.
        store().db->exec("ROLLBACK");
    }
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(moved.error(), "The HUD sample context changed while the report was running. Refresh its statistics.");
    EXPECT_EQ(get("/api/statistics" + query("id=vpip", context())).status, 200);
}

// A request that arrives while an identical one runs waits for that run and
// publishes its own copy of the result.
TEST(StatisticSharing, IdenticalConcurrentRequestsRunOneEvaluation) {
    qm::testing::SharingApp app;
    auto& store = app.store();
    ASSERT_EQ(store.import_text(qm::testing::stars_fold_hand("1001"), "one.txt").to_json()["imported"], 1);
    const std::string path = "/api/statistics";
    const json params = {{"id", "vpip"}};
    std::string key;
    // The key and the reader request are taken together under both locks, the switch lock first,
    // so that they describe the same database state. The lambda returns the request and fills in
    // the key as a side effect.
    qm::readers::ReportReaderRequest request = [&] {
        std::lock_guard switch_guard(app.switch_lock());
        std::lock_guard store_guard(store.lock);
        key = qm::server::sharing_key(path, params, store, app.dataset_generation());
        return store.report_reader_request();
    }();
    // The key is claimed before the second request starts, which makes this thread the leader and
    // forces the other request to find a run already claimed.
    auto leader = app.executor.claim(key);
    ASSERT_TRUE(leader->leader());

    qm::server::ApiReply followed;
    // The follower goes through the normal read path and computes its own key. Waiting for the
    // follower count shows that it came to the same key and joined; with a different key this wait
    // would not end. The leader runs only afterwards, so the overlap does not depend on timing.
    std::thread follower([&] { followed = qm::server::read_snapshot_api(app, path, params); });
    while (app.executor.follower_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int runs = 0;
    auto outcome = leader->run([&](qm::report_executor::ReportExecution& execution) {
        ++runs;
        qm::server::SnapshotAdmission admission{&store, "user", app.dataset_generation()};
        auto ran = qm::server::execute_snapshot_report(app, path, params, admission, request, &execution);
        // The report itself never sets this field. Finding it in the follower's answer proves that
        // the answer came from this run and not from a second evaluation.
        ran.reply.data["shared_marker"] = true;
        return qm::report_executor::ReportPayload{std::move(ran.reply.data), ran.reply.status, ran.reply.download};
    });
    // The follower thread writes its reply into a local variable, which may be read only after the
    // join.
    follower.join();
    // The counter covers only the leader's callback, so it is the marker check below that rules
    // out an evaluation by the follower.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.data["shared_marker"], true);
    EXPECT_EQ(followed.data["groups"], outcome.data["groups"]);
    EXPECT_EQ(followed.data["database_epoch"], store.database_epoch);
}

// A HUD read is shared only under the sample context it was counted in.
TEST(StatisticSharing, HudReadsShareOnlyUnderOneSampleContext) {
    qm::testing::RouteApp app;
    auto& store = app.store();
    // The lock is held for the whole test because the keys are computed from the store's state and
    // the update uses its own connection.
    std::lock_guard guard(store.lock);
    const auto key = [&](const std::string& path, const json& params) {
        // The generation is fixed at 0, so a key can change only through its path, its parameters
        // or the state of the store.
        return qm::server::sharing_key(path, params, store, 0);
    };
    const json hud = {{"ids", "vpip"}, {"scope", "hud"}};
    const std::string hud_before = key("/api/statistics/batch", hud);
    const std::string plain_before = key("/api/statistics/batch", {{"ids", "vpip"}});
    // The same HUD parameters on a path that is not a statistics route: the scope parameter alone
    // must not tie a key to the sample context.
    const std::string other_before = key("/api/results", hud);
    // The revision is stored as text, hence the casts around the addition. After it the HUD key
    // must differ, so that a request cannot join a run counted under the old context, while the
    // other two keys stay the same and can still be shared.
    store.db->exec("UPDATE hud_cache_meta SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='context_revision'");
    EXPECT_NE(key("/api/statistics/batch", hud), hud_before);
    EXPECT_EQ(key("/api/statistics/batch", {{"ids", "vpip"}}), plain_before);
    EXPECT_EQ(key("/api/results", hud), other_before);
}

}  // namespace
