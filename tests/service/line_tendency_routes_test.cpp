// Line tendencies through a running backend: the published summary, the
// pins its sample page requires, and a generation moved before publication.

#include <gtest/gtest.h>

#include <mutex>

#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/line_tendency_routes.hpp"
#include "service/bootstrap_fixture.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace line_tendency_routes_test {

using nlohmann::json;
using qm::testing::HttpReply;

// The paths are spelled out here instead of being taken from the routes header, so a changed
// public path fails these tests.
constexpr const char* SUMMARY = "/api/players/line-tendencies";
constexpr const char* HANDS = "/api/players/line-tendencies/hands";

// Every test gets its own backend and its own import. Aliases saved and generations moved by one
// test therefore do not affect the others.
class LineTendencyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        const HttpReply imported =
            backend.post_in_context("/api/import", {{"text", json{{"hands", qm::testing::response_hands()}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        // The maintenance worker publishes after the import; a summary pinned
        // to the source revision must not race it.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    // Returns the store unlocked; code that reads or changes its database directly takes the lock
    // first.
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Builds a summary request with all pins null except the dataset and the current database
    // epoch. Tests fill in or spoil single members of the returned copy.
    json question(int schema = 1) {
        // The guard ends with this function, so the lock is free again by the time a caller posts
        // the question. A caller must not already hold it.
        std::lock_guard guard(store().lock);
        json body = {{"schema_version", schema},
                     {"mode", "folds"},
                     {"filters",
                      {{"family", "draw"},
                       {"variant", "five_card_draw"},
                       {"ruleset_id", "legacy.five_card_draw.v1"},
                       {"currency", "USD"},
                       {"unit_scale", 100}}},
                     {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Cy"}}},
                     {"cutoff", nullptr},
                     {"opponent_position", nullptr},
                     {"min_samples", 1},
                     {"sort", "samples_desc"},
                     {"limit", 25},
                     {"offset", 0},
                     {"selection", nullptr},
                     {"expected_dataset", "user"},
                     {"expected_database_epoch", store().database_epoch},
                     {"expected_source_revision", nullptr},
                     {"expected_summary_hash", nullptr}};
        // Version 2 adds the round and the grouping. They are left out of a version 1 body
        // entirely, not sent as null.
        if (schema == 2) {
            body["round"] = 1;
            body["grouping"] = "round_line";
        }
        return body;
    }

    qm::testing::RunningBackend backend;
};

TEST_F(LineTendencyRoutes, PublishesTheSummaryAndItsPinnedSamples) {
    // Both request versions go through the same steps, and the reply must name the version that
    // was asked for.
    for (const int schema : {1, 2}) {
        SCOPED_TRACE(schema);
        const HttpReply summary = backend.post_json(SUMMARY, question(schema));
        ASSERT_EQ(summary.status, 200) << summary.body;
        const json published = json::parse(summary.body);
        EXPECT_EQ(published["database_epoch"], store().database_epoch);
        EXPECT_EQ(published["schema_version"], schema);
        EXPECT_EQ(published["kind"], "line_tendencies");
        ASSERT_FALSE(published["lines"].empty());
        // Underscore names mark members kept for internal checks, which must be stripped before
        // the reply is sent.
        for (const auto& [name, value] : published.items()) EXPECT_NE(name[0], '_') << name;

        // A fresh question has null revision and summary pins. Adding a selection alone is
        // therefore the exact case the hands route must refuse.
        json hands = question(schema);
        hands["selection"] = {
            {"line_id", published["lines"][0]["line_id"]}, {"classification", "all"}, {"limit", 5}, {"offset", 0}};
        const HttpReply unpinned = backend.post_json(HANDS, hands);
        EXPECT_EQ(unpinned.status, 400);
        EXPECT_EQ(unpinned.error(), "Line histories require their exact source and summary");

        // With both pins copied from the summary, the same body is accepted. This shows the
        // earlier 400 came from the missing pins and not from the selection.
        hands["expected_source_revision"] = published["source_revision"];
        hands["expected_summary_hash"] = published["summary_hash"];
        const HttpReply page = backend.post_json(HANDS, hands);
        ASSERT_EQ(page.status, 200) << page.body;
        // The page holds at most five hands, but its total must equal the line's opportunities in
        // the summary, so the two routes count the same decisions.
        EXPECT_EQ(json::parse(page.body)["total"], published["lines"][0]["opportunities"]);
        EXPECT_FALSE(json::parse(page.body)["hands"].empty());
    }
    EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", SUMMARY).status, 405);
    // An epoch that is well formed but not the store's own is a conflict, 409, whereas missing
    // pins are a bad request, 400.
    json stale = question();
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(backend.post_json(SUMMARY, stale).status, 409);
}

TEST_F(LineTendencyRoutes, AnAliasPopulationPoolsItsMembersAndKeepsItsGuardPrivate) {
    // The alias groups Bob and Cy. Saving it returns a revision, which a request must quote so
    // that a later change of members is noticed.
    const json alias = store().save_alias(
        {{"id", "blinds"},
         {"name", "Blinds"},
         {"kind", "group"},
         {"members", {{{"room", "PokerStars"}, {"player", "Bob"}}, {{"room", "PokerStars"}, {"player", "Cy"}}}}});
    json pooled = question(2);
    // The whole population object is replaced, not merged, so the room and player of the account
    // form do not remain beside the alias id.
    pooled["population"] = {{"kind", "alias"}, {"id", "blinds"}, {"revision", alias["revision"]}};
    const HttpReply reply = backend.post_json(SUMMARY, pooled);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json published = json::parse(reply.body);
    for (const auto& [name, value] : published.items()) EXPECT_NE(name[0], '_') << name;
    json single = question(2);
    const json cy = json::parse(backend.post_json(SUMMARY, single).body);
    // Cy is a member of the alias, so the pool contains at least his decisions. A strictly greater
    // count proves that Bob's were added as well.
    EXPECT_GT(published["coverage"]["candidate_decisions"], cy["coverage"]["candidate_decisions"]);

    // Only the alias revision differs from the accepted request, so the conflict can only come
    // from that guard.
    json stale = pooled;
    stale["population"]["revision"] = std::string(64, '0');
    EXPECT_EQ(backend.post_json(SUMMARY, stale).status, 409);
}

TEST_F(LineTendencyRoutes, AMovedGenerationIsNotPublished) {
    // The check the snapshot road runs under the store lock, given a result
    // computed before the research generation moved.
    const HttpReply summary = backend.post_json(SUMMARY, question(2));
    ASSERT_EQ(summary.status, 200) << summary.body;
    const auto result = nlohmann::ordered_json::parse(summary.body);
    // Locked after the summary has been received, since the backend needs the lock to publish.
    // From here the test plays the part of the publishing code.
    std::lock_guard guard(store().lock);
    // The untouched result must pass first, which ties the later refusal to the update that
    // follows.
    EXPECT_NO_THROW(qm::line_tendency_routes::assert_publication(*store().db, result));
    // Moves the generation directly in the meta table without changing any hands, so the refusal
    // rests on the counter alone and not on different figures.
    store().db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                     std::string(qm::stat_research_projection::GENERATION_KEY) + "'");
    EXPECT_EQ(qm::testing::error_text([&] { qm::line_tendency_routes::assert_publication(*store().db, result); }),
              "Version 2 line decision, wager or holding evidence changed; refresh the exact question");
}

}  // namespace line_tendency_routes_test
