// The positional statistic breakdown through a running backend: the POST on
// the snapshot road (admission before a reader, the context checks, the
// alias guard stripped), the Store form answering the same report, and the
// GET that takes the store side road.

#include <gtest/gtest.h>

#include <mutex>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "service/bootstrap_fixture.hpp"

namespace profile_breakdown_routes_test {

using nlohmann::json;
using qm::testing::HttpReply;
namespace lines = qm::testing::lines;

constexpr const char* BREAKDOWN = "/api/players/statistic-breakdown";

class ProfileBreakdownRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        const json hands = json::array({lines::limped("9101"), lines::raised("9102")});
        const HttpReply imported = backend.post_in_context("/api/import", {{"text", json{{"hands", hands}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        // The worker's publication of the import would move the source
        // between a breakdown and the page pinned to it.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    json request(json population = {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Bob"}}) {
        std::lock_guard guard(store().lock);
        const json definition = qm::analytics::Analytics(*store().db).definition("vpip");
        return {{"schema_version", 1},
                {"filters",
                 {{"family", "draw"},
                  {"variant", "deuce_triple"},
                  {"ruleset_id", *store().db->query_text("SELECT ruleset_id FROM hands LIMIT 1")},
                  {"currency", "USD"},
                  {"unit_scale", 100}}},
                {"population", std::move(population)},
                {"statistic",
                 {{"id", "vpip"}, {"version", 1}, {"definition_hash", qm::hud_manifest::canonical_hash(definition)}}},
                {"dimension", "position_vs_opponent"},
                {"selection", nullptr},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"expected_source_revision", nullptr}};
    }

    qm::testing::RunningBackend backend;
};

TEST_F(ProfileBreakdownRoutes, PublishesTheSnapshotBreakdownThatTheStoreFormAlsoAnswers) {
    const HttpReply answered = backend.post_json(BREAKDOWN, request());
    ASSERT_EQ(answered.status, 200) << answered.body;
    const json published = json::parse(answered.body);
    EXPECT_EQ(published["database_epoch"], store().database_epoch);
    EXPECT_EQ(published["counts"]["opportunities"], 2);
    ASSERT_EQ(published["groups"].size(), 2u);
    EXPECT_EQ(published["groups"][0]["bucket"], R"({"opponent_position":"BTN","position":"SB"})");
    EXPECT_EQ(store().profile_statistic_breakdown(request()), published);

    // A page of one returned bucket on the same source.
    json page = request();
    page["expected_source_revision"] = published["source_revision"];
    page["selection"] = {{"bucket", published["groups"][0]["bucket"]}, {"mode", "opportunities"}, {"limit", 5},
                         {"offset", 0}};
    const HttpReply opened = backend.post_json(BREAKDOWN, page);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["total"], 1);

    // A saved alias: the private guard is checked at publication, never sent.
    const json alias = store().save_alias(
        {{"id", "pair"}, {"name", "Pair"}, {"kind", "group"},
         {"members", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}, {{"room", "PokerStars"}, {"player", "Bob"}}})}});
    const HttpReply pooled =
        backend.post_json(BREAKDOWN, request({{"kind", "alias"}, {"id", "pair"}, {"revision", alias["revision"]}}));
    ASSERT_EQ(pooled.status, 200) << pooled.body;
    EXPECT_EQ(json::parse(pooled.body)["alias"]["id"], "pair");
    for (const auto& [name, value] : json::parse(pooled.body).items()) EXPECT_NE(name[0], '_') << name;
}

TEST_F(ProfileBreakdownRoutes, RefusalsOnBothRoads) {
    json extra = request();
    extra["colour"] = "red";
    const HttpReply refused = backend.post_json(BREAKDOWN, extra);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Choose the complete profile statistic breakdown request");

    json stale = request();
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(backend.post_json(BREAKDOWN, stale).status, 409);

    // The GET reaches the Store form: query values are texts, so the closed
    // request refuses them with the same message the POST gives.
    const HttpReply got = backend.get_in_context(std::string(BREAKDOWN) + "?schema_version=1&dimension=position");
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.error(), "Choose the complete profile statistic breakdown request");
    const HttpReply repeated =
        backend.get_in_context(std::string(BREAKDOWN) + "?dimension=position&dimension=position");
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.error(), "Report controls must occur exactly once: dimension");
    const HttpReply elsewhere = qm::testing::http_request(
        backend.port(), "GET", std::string(BREAKDOWN) + "?expected_dataset=user&expected_database_epoch=" +
                                   std::string(32, '0'));
    // The side road holds the context to the store's own epoch rule.
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_EQ(elsewhere.error(),
              "The hand database was restored or replaced. Refresh before continuing; unsaved drafts remain on this "
              "device.");
}

}  // namespace profile_breakdown_routes_test
