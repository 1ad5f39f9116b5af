// Sizing tells and sizing responses through a running backend: each route
// published with its snapshot's epoch, its sample page pinned to the
// summary, and a stale summary or source refused.

#include <gtest/gtest.h>

#include <mutex>

#include "lines/sizing_hands.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/sizing_report_routes.hpp"
#include "support/error_text.hpp"
#include "service/bootstrap_fixture.hpp"

namespace sizing_report_routes_test {

using nlohmann::json;
using qm::testing::HttpReply;

// Imports the sizing hands into a running backend and asks the two sizing reports about them. Both
// reports go through one table-driven loop: a summary is fetched first, and its source revision
// and hash are copied into the request for sample hands, so the order matters. The second test
// takes finished answers from the routes and passes them straight to assert_publication under the
// store lock, which lets it move the research generation between the computing and the check.
class SizingReportRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // The hands are encoded twice: the text field is a string that itself holds a JSON
        // document.
        const HttpReply imported = backend.post_in_context(
            "/api/import", {{"text", json{{"hands", qm::testing::fixture_sizing_hands()}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        // Projections are published in several commits after the import.
        ASSERT_TRUE(backend.wait_until_settled(std::chrono::seconds(3)));
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Builds the request for a summary: selection, source revision and summary hash are null, and
    // a caller that wants sample hands fills them in afterwards. The flag picks the player, Cy for
    // tells and Bob for responses, and only tells carry a cutoff. The store lock covers the epoch
    // read and is released on return, before the caller posts.
    json question(bool tells) {
        std::lock_guard guard(store().lock);
        json body = {{"schema_version", 1},
                     {"filters",
                      {{"family", "draw"},
                       {"variant", "five_card_draw"},
                       {"ruleset_id", "legacy.five_card_draw.v1"},
                       {"currency", "USD"},
                       {"unit_scale", 100}}},
                     {"population", {{"kind", "account"}, {"room", "PokerStars"}, {"player", tells ? "Cy" : "Bob"}}},
                     {"selection", nullptr},
                     {"expected_dataset", "user"},
                     {"expected_database_epoch", store().database_epoch},
                     {"expected_source_revision", nullptr},
                     {"expected_summary_hash", nullptr}};
        if (tells) body["cutoff"] = {{"kind", "high_min_pair"}, {"rank", 10}};
        return body;
    }

    qm::testing::RunningBackend backend;
};

TEST_F(SizingReportRoutes, EachRoutePublishesItsSummaryAndPinnedSamples) {
    const struct {
        const char* path;
        bool tells;
        const char* kind;
        const char* classification;
        const char* stale;
    } routes[] = {
        {"/api/players/sizing-tells", true, "single_draw_sizing_tells", "value_candidate",
         "The Sizing tells summary changed; reopen its exact sample"},
        {"/api/players/sizing-responses", false, "single_draw_sizing_responses", "fold",
         "The sizing-response summary changed; reopen its exact sample"},
    };
    for (const auto& route : routes) {
        // Both routes run the same assertions, so the path has to be attached to a failure to show
        // which one broke.
        SCOPED_TRACE(route.path);
        const HttpReply summary = backend.post_json(route.path, question(route.tells));
        ASSERT_EQ(summary.status, 200) << summary.body;
        const json published = json::parse(summary.body);
        EXPECT_EQ(published["kind"], route.kind);
        EXPECT_EQ(published["database_epoch"], store().database_epoch);
        EXPECT_EQ(published["buckets"].size(), 8u);
        // Keys with a leading underscore must not reach the client in the published summary.
        for (const auto& [name, value] : published.items()) EXPECT_NE(name[0], '_') << name;

        json hands = question(route.tells);
        // These two values tie the sample page to the summary just read; the null ones from
        // question would not identify it.
        hands["expected_source_revision"] = published["source_revision"];
        hands["expected_summary_hash"] = published["summary_hash"];
        // The limit of 5 leaves room for more, so the total of 1 below shows that bucket and
        // classification together pick out a single hand.
        hands["selection"] = {
            {"bucket", "pot_40_60"}, {"classification", route.classification}, {"limit", 5}, {"offset", 0}};
        const std::string hands_path = std::string(route.path) + "/hands";
        const HttpReply page = backend.post_json(hands_path, hands);
        ASSERT_EQ(page.status, 200) << page.body;
        const json answer = json::parse(page.body);
        EXPECT_EQ(answer["database_epoch"], store().database_epoch);
        EXPECT_EQ(answer["total"], 1);
        ASSERT_EQ(answer["hands"].size(), 1u);
        EXPECT_TRUE(answer["hands"][0].contains("review_summary")) << answer["hands"][0].dump();

        // Only the hash is changed here; the source revision is still the right one.
        json stale = hands;
        stale["expected_summary_hash"] = std::string(64, '0');
        const HttpReply moved = backend.post_json(hands_path, stale);
        EXPECT_EQ(moved.status, 409);
        EXPECT_EQ(moved.error(), route.stale);
        // Starting again from the good request restores the correct hash, so this refusal comes
        // from the source revision alone.
        stale = hands;
        stale["expected_source_revision"] = "another source";
        EXPECT_EQ(backend.post_json(hands_path, stale).status, 409);

        EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", route.path).status, 405);
        // Everything but the schema version is a valid question, and the answer is a plain 400,
        // not the 409 used for moved data.
        json unknown = question(route.tells);
        unknown["schema_version"] = 2;
        EXPECT_EQ(backend.post_json(route.path, unknown).status, 400);
    }
}

TEST_F(SizingReportRoutes, AMovedResearchGenerationIsNotPublished) {
    // The check the snapshot road runs under the store lock, given results
    // computed before the research generation moved.
    const auto tells = nlohmann::ordered_json::parse(backend.post_json("/api/players/sizing-tells", question(true)).body);
    const auto responses =
        nlohmann::ordered_json::parse(backend.post_json("/api/players/sizing-responses", question(false)).body);
    // The lock is taken only after both posts have returned. The backend needs it to answer, so
    // posting while holding it would leave the test and the server waiting for each other.
    std::lock_guard guard(store().lock);
    // Both answers must pass before the generation moves; otherwise the refusals below could have
    // another cause.
    EXPECT_NO_THROW(qm::sizing_report_routes::assert_publication(*store().db, tells));
    EXPECT_NO_THROW(qm::sizing_report_routes::assert_publication(*store().db, responses));
    // The update touches one meta row and recomputes nothing, so the two answers are unchanged and
    // merely out of date. A single step is enough to refuse both reports, each with its own
    // message.
    store().db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                     std::string(qm::stat_research_projection::GENERATION_KEY) + "'");
    EXPECT_EQ(qm::testing::error_text([&] { qm::sizing_report_routes::assert_publication(*store().db, tells); }),
              "Sizing holding or wager evidence changed while it was read; refresh the report");
    EXPECT_EQ(qm::testing::error_text([&] { qm::sizing_report_routes::assert_publication(*store().db, responses); }),
              "Response wager or decision evidence changed while it was read; refresh the report");
}

}  // namespace sizing_report_routes_test
