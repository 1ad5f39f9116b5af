// Line holding details and line responses through a running backend: each
// route and its hands page published with the database epoch, and a moved
// generation refused at publication.

#include <gtest/gtest.h>

#include <mutex>

#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/line_tendency_routes.hpp"
#include "service/bootstrap_fixture.hpp"
#include "spots/response_hands.hpp"
#include "support/error_text.hpp"

namespace line_tendency_detail_routes_test {

using nlohmann::json;
using qm::testing::HttpReply;

// The fixture starts a separate backend for every test, so a generation bumped in one test cannot
// reach another. SetUp runs in a fixed order: ready, import, settled. The ASSERT calls stop it at
// the first step that fails, and gtest then skips the test body.
class LineDetailRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // The import route takes the hands as text, so the hands object is dumped to a string and
        // that string becomes the value of "text".
        const HttpReply imported =
            backend.post_in_context("/api/import", {{"text", json{{"hands", qm::testing::response_hands()}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        // The captured source revision must hold while the tests publish.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    // Hands out the live store by reference without taking its lock. Callers lock it themselves
    // when they touch the database.
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Cy's captured round-1 question and the request for its first line.
    json captured(const char* expected) {
        json question;
        {
            // The inner scope releases the store lock before the summary is posted. Publication
            // takes the same lock on the backend's side, so holding it across the request would
            // leave the two waiting for each other.
            std::lock_guard guard(store().lock);
            question = {{"schema_version", 2},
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
                        {"expected_summary_hash", nullptr},
                        {"round", 1},
                        {"grouping", "round_line"}};
        }
        const HttpReply summary = backend.post_json(qm::line_tendency_routes::PATH.data(), question);
        EXPECT_EQ(summary.status, 200) << summary.body;
        const json published = json::parse(summary.body);
        // The line routes receive the question exactly as the summary answered it, so both pins
        // must come from this one reply and nothing else in the question may change afterwards.
        question["expected_source_revision"] = published["source_revision"];
        question["expected_summary_hash"] = published["summary_hash"];
        // With min_samples 1 and samples_desc, the first line is the one with the most samples.
        // at(0) throws if the summary has no lines, which ends the test there instead of sending
        // null identifiers.
        const json& line = published["lines"].at(0);
        return {{"schema_version", 1},       {"question", question},
                {"line_id", line["line_id"]}, {"source_commitment", line["source_commitment"]},
                {expected, nullptr},          {"selection", nullptr}};
    }

    qm::testing::RunningBackend backend;
};

TEST_F(LineDetailRoutes, EachRouteAndItsHandsPageArePublished) {
    // Pairs a route with its hands page, the request member that pins the hash and the reply
    // member that supplies it, so both families go through one loop body.
    struct Route {
        std::string_view path;
        std::string_view hands;
        const char* expected;
        const char* hash;
        json selection;
    };
    // The two selections differ in shape: details filter by bucket, action and basis, while
    // responses filter by classification. Both ask for at most five hands from offset 0.
    const std::vector<Route> routes = {
        {qm::line_tendency_routes::DETAILS_PATH, qm::line_tendency_routes::DETAILS_HANDS_PATH, "expected_detail_hash",
         "detail_hash",
         {{"bucket", nullptr}, {"action", nullptr}, {"basis", "all"}, {"limit", 5}, {"offset", 0}}},
        {qm::line_tendency_routes::RESPONSES_PATH, qm::line_tendency_routes::RESPONSES_HANDS_PATH,
         "expected_response_hash", "response_hash", {{"classification", "all"}, {"limit", 5}, {"offset", 0}}},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.path);
        json body = captured(route.expected);
        const HttpReply reply = backend.post_json(std::string(route.path), body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json published = json::parse(reply.body);
        EXPECT_EQ(published["database_epoch"], store().database_epoch);
        EXPECT_EQ(published["line_id"], body["line_id"]);
        // Members starting with an underscore are internal to the computation, so finding one in a
        // reply means it leaked into the published result.
        for (const auto& [name, value] : published.items()) EXPECT_NE(name[0], '_') << name;

        // The hands page needs the hash of the result it belongs to. The request that produced
        // that result is reused, with only the pin and the selection filled in.
        body[route.expected] = published[route.hash];
        body["selection"] = route.selection;
        const HttpReply page = backend.post_json(std::string(route.hands), body);
        ASSERT_EQ(page.status, 200) << page.body;
        // The total counts all hands behind the line, not the page: it must match the leaf count
        // committed by the summary even when that exceeds the limit of 5.
        EXPECT_EQ(json::parse(page.body)["total"], body["source_commitment"]["leaf_count"]);
        EXPECT_FALSE(json::parse(page.body)["hands"].empty());
        EXPECT_EQ(json::parse(page.body)["database_epoch"], store().database_epoch);

        EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", std::string(route.path)).status, 405);
        // Only the result hash is replaced, by one of the right length but a different value. The
        // 409 therefore comes from the mismatch, not from a malformed field, which would be a 400.
        json stale = body;
        stale[route.expected] = std::string(64, 'f');
        EXPECT_EQ(backend.post_json(std::string(route.hands), stale).status, 409);
    }
}

TEST_F(LineDetailRoutes, AMovedGenerationIsNotPublished) {
    // The check the snapshot road runs under the store lock, given results
    // computed before a generation moved.
    const HttpReply details =
        backend.post_json(qm::line_tendency_routes::DETAILS_PATH.data(), captured("expected_detail_hash"));
    const HttpReply responses =
        backend.post_json(qm::line_tendency_routes::RESPONSES_PATH.data(), captured("expected_response_hash"));
    ASSERT_EQ(details.status, 200) << details.body;
    ASSERT_EQ(responses.status, 200) << responses.body;
    const auto detail_result = nlohmann::ordered_json::parse(details.body);
    const auto response_result = nlohmann::ordered_json::parse(responses.body);
    // Taken only after both replies have arrived, because the requests need this lock too. It then
    // covers the checks and the direct updates of the meta table.
    std::lock_guard guard(store().lock);
    // Both results must pass before anything moves. Otherwise the refusals below would not show
    // that the generation change caused them.
    EXPECT_NO_THROW(qm::line_tendency_routes::assert_publication(*store().db, detail_result));
    EXPECT_NO_THROW(qm::line_tendency_routes::assert_publication(*store().db, response_result));
    // The later-reveal generation alone fails fold-mode details.
    store().db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                     std::string(qm::revealed_range_projection::GENERATION_KEY) + "'");
    EXPECT_EQ(qm::testing::error_text(
                  [&] { qm::line_tendency_routes::assert_publication(*store().db, detail_result); }),
              "Line holding evidence changed; reopen the exact line");
    // The response result still passes after the reveal generation moved, which shows that
    // fold-mode responses do not depend on it.
    EXPECT_NO_THROW(qm::line_tendency_routes::assert_publication(*store().db, response_result));
    // The stat research generation is the one the response result does depend on, so adding one is
    // enough to refuse it. The value is stored as text, hence the CAST before the addition.
    store().db->exec("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                     std::string(qm::stat_research_projection::GENERATION_KEY) + "'");
    EXPECT_EQ(qm::testing::error_text(
                  [&] { qm::line_tendency_routes::assert_publication(*store().db, response_result); }),
              "Version 2 line decision, wager or holding evidence changed; refresh the exact question");
}

}  // namespace line_tendency_detail_routes_test
