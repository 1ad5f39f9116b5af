// A successive connected selection through a running backend: a POST with
// event size ranges walks its lineages and answers the navigation block; a
// POST without sizing or holding conditions is not a holding question.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"

namespace research_navigation_http_test {

using nlohmann::json;
using qm::testing::HttpReply;

// Drives the connected research question over HTTP against a backend that each test starts for
// itself. The test first saves a statistic definition, then builds a question pinned to that
// definition's hash and to the store's current database epoch, so the order of these steps
// matters. One JSON body serves both halves: with a size range on its first stage it must be
// answered, and with that range emptied it must be refused. SetUp waits for the ready state, so no
// request is sent to a backend that is still starting.
class ResearchNavigationHttp : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    HttpReply post(const json& body) {
        return qm::testing::http_request(backend.port(), "POST", "/api/statistics/research",
                                         {{"Content-Type", "application/json"}}, body.dump());
    }
    qm::testing::RunningBackend backend;
};

TEST_F(ResearchNavigationHttp, APostWithSizeRangesAnswersTheNavigation) {
    const HttpReply saved = qm::testing::http_request(
        backend.port(), "POST", "/api/definitions", {{"Content-Type", "application/json"}},
        json{{"id", "every_decision_walk"},
             {"name", "Every decision walk"},
             {"source", "decision"},
             {"families", {"draw"}},
             {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
             {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}}
            .dump());
    // A hard stop, because the question below hashes the definition found in this reply.
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The only sizing condition in the whole selection; the second half of the test removes it to
    // provoke the refusal.
    const json range = {{"target", {{"kind", "subject"}}}, {"dimension", "size_facing_pot"}, {"lower_bps", 0},
                        {"upper_bps", nullptr}};
    // The definition hash is taken from the definition the server returned, not from the JSON that
    // was posted, so it covers the definition as saved.
    json body = {{"statistic_id", "every_decision_walk"},
                 {"version", 1},
                 {"expected_dataset", "user"},
                 {"expected_database_epoch", backend.bootstrap->app()->store_of("user").database_epoch},
                 {"room", "PokerStars"},
                 {"family", "draw"},
                 {"variant", "deuce_triple"},
                 {"ruleset_id", "legacy.deuce_triple.v1"},
                 {"currency", "USD"},
                 {"unit_scale", 100},
                 {"betting", "limit"},
                 {"game_kind", "cash"},
                 {"player", "Dee"},
                 {"expected_definition_hash", qm::hud_manifest::canonical_hash(saved.json()["definition"])},
                 {"analysis_selection",
                  {{"schema_version", 3},
                   {"population", "opportunities"},
                   {"stages", json::array({{{"path", json::array()}, {"size_ranges", json::array({range})}},
                                           {{"path", json::array()},
                                            {"via", {{"operation", "faced_next"}, {"scope", "betting"},
                                                     {"bucket", "round 0 \u00b7 call"}}},
                                            {"size_ranges", json::array()}}})}}}};
    const HttpReply answered = post(body);
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    const json& navigation = report["spot_analysis"]["navigation"];
    // Two stages joined by one via step give a depth of 1, and the last operation is that step's
    // faced_next.
    EXPECT_EQ(navigation["depth"], 1);
    EXPECT_EQ(navigation["last_operation"], "faced_next");
    EXPECT_EQ(navigation["cursor_role"], "opponent");
    EXPECT_EQ(navigation["options"].size(), 4u);
    // The first stage carries one range and the second an empty list, so coverage has one entry.
    EXPECT_EQ(report["spot_analysis"]["size_range_coverage"].size(), 1u);
    // Top-level members starting with an underscore must not reach the client; nested objects are
    // not looked at.
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // The second stage's list is already empty, so this leaves no sizing anywhere while the pins
    // and the walk stay as they were in the accepted request.
    body["analysis_selection"]["stages"][0]["size_ranges"] = json::array();
    const HttpReply refused = post(body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "POST connected Research requires explicit event sizing or holding conditions");
}

}  // namespace research_navigation_http_test
