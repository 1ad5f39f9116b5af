// The player-comparison paths: the profile comparison POST on the snapshot
// road (refused before a reader, published with its private keys checked
// and stripped), the account comparison behind every GET, the cohort
// preview, and the publication re-check of the comparison's revision and
// frozen group.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/research/profile_comparison.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"

namespace player_comparison_routes_test {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::HttpReply;
namespace lines = qm::testing::lines;

// Exercises the player comparison against a saved group, in its POST form and its GET form,
// together with the page of hands behind a report and the cohort preview. The fixture imports two
// hands with Ann, Bob and Cy and saves Ann and Cy as the group regs; the tests compare Bob with
// that group. A report returns a comparison hash, and a page request must send it back so that
// both describe the same data. The last test calls the publication step directly, with packets
// whose revision or group no longer matches the store.
constexpr const char* REPORT = "/api/statistics/player-comparison";
constexpr const char* HANDS = "/api/statistics/player-comparison/hands";
constexpr const char* COHORTS = "/api/players/cohorts";

json stars(const std::string& player) { return {{"room", "PokerStars"}, {"player", player}}; }

// Callers join the result straight onto a path and add further parameters after it with an
// ampersand.
std::string query(const json& params) { return qm::testing::query_of(params); }

// Holds the backend and the alias revision that save_alias returned. Comparison requests must
// quote that revision, so saving the group again within a test would make the held value outdated.
class PlayerComparisonRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // One limped and one raised hand give each player two vpip opportunities. Every count
        // expected below follows from these two hands.
        const json hands = json::array({lines::limped("9201"), lines::raised("9202")});
        const HttpReply imported = backend.post_in_context("/api/import", {{"text", json{{"hands", hands}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        revision = store().save_alias({{"id", "regs"}, {"name", "Regs"}, {"kind", "group"},
                                       {"members", json::array({stars("Ann"), stars("Cy")})}})["revision"];
        // The wait comes after both writes, because the tests pin source revisions and hashes that
        // a later change to the store would make outdated.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // A comparison of Bob's whole vpip pinned from a published breakdown.
    json request() {
        json breakdown;
        {
            // The lock covers the direct database reads and is released at the end of this block,
            // so it is not held while the breakdown request waits for its answer.
            std::lock_guard guard(store().lock);
            const json definition = qm::analytics::Analytics(*store().db).definition("vpip");
            // The ruleset is read from a stored hand, so the import must have succeeded first. The
            // definition hash is computed from the store's own vpip definition, which keeps the
            // pin in step with it. The source revision is null because none has been published
            // yet.
            breakdown = {{"schema_version", 1},
                         {"filters",
                          {{"family", "draw"},
                           {"variant", "deuce_triple"},
                           {"ruleset_id", *store().db->query_text("SELECT ruleset_id FROM hands LIMIT 1")},
                           {"currency", "USD"},
                           {"unit_scale", 100}}},
                         {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Bob"}}},
                         {"statistic",
                          {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(definition)}}},
                         {"dimension", "position"},
                         {"selection", nullptr},
                         {"expected_dataset", "user"},
                         {"expected_database_epoch", store().database_epoch},
                         {"expected_source_revision", nullptr}};
        }
        const HttpReply answered = backend.post_json("/api/players/statistic-breakdown", breakdown);
        // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns
        // a value.
        EXPECT_EQ(answered.status, 200) << answered.body;
        const json published = json::parse(answered.body);
        // The pin must repeat the filters as the server published them, which may differ in form
        // from those sent.
        breakdown["filters"] = published["filters"];
        // The pin is the breakdown request with selection replaced by a bucket. A null bucket
        // stands for the whole statistic, not one position.
        json pin = breakdown;
        pin.erase("selection");
        pin["bucket"] = nullptr;
        pin["expected_source_revision"] = published["source_revision"];
        // The source revision appears twice, here at the top level and inside the pin, and both
        // come from the same published breakdown.
        return {{"schema_version", 2},
                {"profile_selection", pin},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"expected_source_revision", published["source_revision"]},
                {"group", {{"alias_id", "regs"}, {"alias_revision", revision}}},
                {"exclude_profile_members", true}};
    }

    qm::testing::RunningBackend backend;
    json revision;
};

TEST_F(PlayerComparisonRoutes, PublishesTheReportAndItsPage) {
    const json sent = request();
    const HttpReply answered = backend.post_json(REPORT, sent);
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json report = json::parse(answered.body);
    EXPECT_EQ(report["kind"], "player_group_comparison");
    // Bob was dealt into both hands, which gives him two opportunities.
    EXPECT_EQ(report["target"]["statistics"]["opportunities"], 2);
    EXPECT_EQ(report["database_epoch"], store().database_epoch);
    // Keys that begin with an underscore are private to the server and must have been stripped
    // before the reply was sent.
    for (const auto& [name, value] : report.items()) EXPECT_NE(name[0], '_') << name;

    // The page request is the report request plus the report's hash and the side, mode and window
    // to list. Its total counts distinct hands, so a hand in which both group members had an
    // opportunity counts once.
    json page = sent;
    page.update({{"expected_comparison_hash", report["comparison_hash"]}, {"side", "group"}, {"mode", "opportunities"},
                 {"limit", 5}, {"offset", 0}});
    const HttpReply opened = backend.post_json(HANDS, page);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["total"], report["group"]["population"]["unique_hands"]);

    // A hash of the right length that does not belong to this comparison is treated as a conflict,
    // 409, and not as a malformed request.
    page["expected_comparison_hash"] = std::string(64, 'a');
    const HttpReply stale = backend.post_json(HANDS, page);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "The comparison source, profile, group or exact position selection changed; refresh both sides");
}

TEST_F(PlayerComparisonRoutes, OtherSchemasAndEveryGetAreNotTheProfileComparison) {
    // The request is valid in every other field, so only the schema number can cause the refusal.
    json old = request();
    old["schema_version"] = 1;
    const HttpReply refused = backend.post_json(REPORT, old);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Unsupported profile comparison schema");

    // Query values are text, so a GET is always the account comparison.
    for (const char* target : {"/api/statistics/player-comparison?schema_version=2",
                               "/api/statistics/player-comparison/hands?schema_version=2&side=profile"}) {
        // The helper supplies the database context, so the refusal is about schema_version and not
        // about a missing dataset or epoch.
        const HttpReply got = backend.get_in_context(target);
        EXPECT_EQ(got.status, 400) << target;
        // rfind with position 0 tests for a prefix. The rest of the message is left open, since
        // the second target carries another parameter that does not fit either.
        EXPECT_EQ(got.error().rfind("Unknown player comparison fields: schema_version", 0), 0u) << got.body;
    }
}

// Bob against the group of Ann and Cy, and the cohort of every account, on
// the real backend.
TEST_F(PlayerComparisonRoutes, TheAccountComparisonAndCohortsAnswerOverHttp) {
    json params;
    {
        std::lock_guard guard(store().lock);
        const json definition = qm::analytics::Analytics(*store().db).definition("vpip");
        // Numbers are written as strings here because these values travel in a query string. The
        // POST form above sends the same version and unit scale as JSON numbers.
        params = {{"room", "PokerStars"},
                  {"family", "draw"},
                  {"variant", "deuce_triple"},
                  {"ruleset_id", "legacy.deuce_triple.v1"},
                  {"currency", "USD"},
                  {"unit_scale", "100"},
                  {"betting", "limit"},
                  {"game_kind", "unknown"},
                  {"statistic_id", "vpip"},
                  {"version", "1"},
                  {"expected_definition_hash", qm::hud_manifest::canonical_hash(definition)},
                  {"expected_dataset", "user"},
                  {"expected_database_epoch", store().database_epoch}};
    }
    json comparison = params;
    comparison.update({{"target_player", "Bob"}, {"alias_id", "regs"}, {"alias_revision", revision}});
    const HttpReply answered = qm::testing::http_request(backend.port(), "GET", REPORT + query(comparison));
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json report = json::parse(answered.body);
    EXPECT_EQ(report["kind"], "player_group_comparison");
    EXPECT_EQ(report["target"]["statistics"]["hits"], 1);
    EXPECT_EQ(report["target"]["statistics"]["opportunities"], 2);
    // Ann and Cy each had two opportunities in the two hands, so the group has 2 + 2 = 4.
    EXPECT_EQ(report["group"]["statistics"]["opportunities"], 4);
    // The target and the group sat in the same two hands. Counted by hand the overlap is 2,
    // although the group alone has 4 opportunities.
    EXPECT_EQ(report["shared_histories"]["unique_hands"], 2);
    EXPECT_EQ(report["database_epoch"], store().database_epoch);
    for (const auto& [name, value] : report.items()) EXPECT_NE(name[0], '_') << name;

    // The page repeats all the report's parameters and adds its hash. The total is again 2
    // distinct hands, not 4 opportunities.
    json page = comparison;
    page.update({{"side", "group"}, {"mode", "opportunities"}, {"expected_comparison_hash", report["comparison_hash"]}});
    const HttpReply opened = qm::testing::http_request(backend.port(), "GET", HANDS + query(page));
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["total"], 2);
    EXPECT_EQ(json::parse(opened.body)["comparison_hash"], report["comparison_hash"]);

    // The cohort takes the shared parameters without a target or a group. With a minimum of one
    // opportunity, Ann, Bob and Cy all qualify, which gives 3.
    json cohort = params;
    cohort["min_opportunities"] = "1";
    const HttpReply selected = qm::testing::http_request(backend.port(), "GET", COHORTS + query(cohort));
    ASSERT_EQ(selected.status, 200) << selected.body;
    const json preview = json::parse(selected.body);
    EXPECT_EQ(preview["state"], "ready");
    EXPECT_EQ(preview["total"], 3);
    EXPECT_EQ(preview["database_epoch"], store().database_epoch);

    json multi = cohort;
    // These four keys describe a single statistic. They move into the conditions array below, so
    // they are removed from the top level.
    for (const char* key : {"statistic_id", "version", "expected_definition_hash", "min_opportunities"}) multi.erase(key);
    // The array is dumped to text to fit in one query value, and its inner numbers are real JSON
    // numbers again. A rate of 5000 basis points is 50 percent; Bob's 1 hit in 2 sits exactly on
    // that floor. Two of the three accounts pass.
    multi["conditions"] = json::array({{{"statistic_id", "vpip"},
                                        {"version", 1},
                                        {"expected_definition_hash", params["expected_definition_hash"]},
                                        {"min_opportunities", 1},
                                        {"min_rate_bps", 5000}}})
                              .dump();
    const HttpReply both = qm::testing::http_request(backend.port(), "GET", COHORTS + query(multi));
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(json::parse(both.body)["schema_version"], 2);
    EXPECT_EQ(json::parse(both.body)["total"], 2);

    // Every control of these reads is taken exactly once.
    for (const std::string& target : {HANDS + query(page) + "&limit=5&limit=6",
                                      std::string(REPORT) + query(comparison) + "&exclude_target=0&exclude_target=1",
                                      COHORTS + query(cohort) + "&min_hits=0&min_hits=1"}) {
        const HttpReply repeated = qm::testing::http_request(backend.port(), "GET", target);
        EXPECT_EQ(repeated.status, 400) << target;
        // Cuts the name of the last parameter out of the target. For a target ending in
        // &limit=5&limit=6 it starts after the last ampersand and stops before the last equals
        // sign, which gives limit.
        const std::string key = target.substr(target.rfind('&') + 1, target.rfind('=') - target.rfind('&') - 1);
        EXPECT_EQ(repeated.error(), "Report controls must occur exactly once: " + key) << target;
    }
    // The cohort route holds its context before admission.
    json bare = cohort;
    bare.erase("expected_database_epoch");
    const HttpReply refused = qm::testing::http_request(backend.port(), "GET", COHORTS + query(bare));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "This report requires the selected database and current database epoch");
}

// The publication re-check: the admitted revision and the frozen group.
TEST(PlayerComparisonPublication, RefusesAMovedDatabaseOrGroup) {
    // No HTTP server is involved here: the application object lets the test hand its own packet to
    // the publication step.
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    const auto save = [&](const json& members) {
        return store.save_alias({{"id", "regs"}, {"name", "Regs"}, {"kind", "group"}, {"members", members}});
    };
    const json saved = save(json::array({stars("Ann")}));
    // Each call reads the store's revision afresh, but the group's revision and members stay those
    // of the first save. The packet therefore matches the store only until the group is saved
    // again.
    const auto packet = [&] {
        return ordered_json{{"kind", "player_group_comparison"},
                            {"group",
                             {{"alias_id", "regs"}, {"alias_revision", saved["revision"]}, {"saved_members", saved["members"]}}},
                            {"_comparison_publication_revision", store.read_revision()}};
    };
    // Turns the outcome into text: published when the packet passes, leaked when its private
    // revision key survives publication, or the message of the conflict. Any other exception
    // leaves the lambda and fails the test.
    const auto publish = [&](const ordered_json& data) -> std::string {
        try {
            const qm::server::SnapshotAdmission admission{&store, app.dataset(), app.dataset_generation()};
            // This report is run to obtain a reader lease, which publication needs. Its own result
            // is dropped, and the packet given by the test is published in its place.
            auto execution = qm::server::execute_snapshot_report(app, "/api/hands/1", json::object(), admission,
                                                                 store.report_reader_request());
            const auto reply = qm::server::publish_snapshot_report(app, qm::server::ApiReply{data}, *execution.lease,
                                                                   admission);
            return reply.data.contains("_comparison_publication_revision") ? "leaked" : "published";
        } catch (const qm::profile_comparison::PlayerComparisonConflict& error) {
            return error.what();
        }
    };
    EXPECT_EQ(publish(packet()), "published");
    // The group is still correct, so the outdated revision alone must cause the refusal.
    ordered_json moved = packet();
    moved["_comparison_publication_revision"] = "older";
    EXPECT_EQ(publish(moved), "The comparison database changed while it was running; refresh both sides");
    // The alias id and revision still match the saved group, yet the members differ. A matching
    // revision is not enough; the frozen member list is compared too.
    ordered_json other = packet();
    other["group"]["saved_members"] = json::array({stars("Cy")});
    EXPECT_EQ(publish(other), "The frozen comparison group changed; reopen it");
    // The group gains a member before publication.
    const ordered_json held = packet();
    save(json::array({stars("Ann"), stars("Cy")}));
    ordered_json current = held;
    // The packet gets the store's present revision so that it passes the database check and the
    // group check decides. Its alias revision is still that of the first save, hence a different
    // message from the case above.
    current["_comparison_publication_revision"] = store.read_revision();
    EXPECT_EQ(publish(current), "The frozen comparison group changed or was removed; reopen it");
}

}  // namespace player_comparison_routes_test
