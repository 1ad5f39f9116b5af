// Shown-unchanged questions through a running backend: Research and the spot
// matrix answer on the later-reveal basis, and a pin of a later-reveal
// generation that has moved is a conflict.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/storage/hud_manifest.hpp"
#include "service/bootstrap_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace revealed_range_http_test {

// Each test works on a backend of its own, with one saved statistic and no hands imported by the
// fixture.
class RevealedRangeHttp : public ::testing::Test {
protected:
    // The definition goes into the store directly, once the backend is ready, and the saved form
    // is kept because query needs the id and version it was given.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // A decision statistic: its every opportunity is its own anchor.
        statistic = backend.bootstrap->app()->store_of("user").save_definition(
            {{"name", "Aggression"},
             {"source", "decision"},
             {"families", {"draw"}},
             {"opportunity", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise", "call", "check", "fold"}}}},
             {"hit", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise"}}}}});
    }
    // Builds the parameters both routes accept. Epoch, source revision and definition hash are
    // worked out anew on each call, so they match the store as it stands; an empty generation
    // leaves its pin out altogether.
    std::string query(const std::string& generation = "") {
        auto& store = backend.bootstrap->app()->store_of("user");
        return "statistic_id=" + statistic["id"].get<std::string>() + "&version=" +
               std::to_string(statistic["version"].get<int64_t>()) + "&holding_basis=later_reveal_unchanged&room=PokerStars&player=Hero&"
               "family=draw&variant=deuce_triple&ruleset_id=legacy.deuce_triple.v1&currency=USD&unit_scale=100&"
               "betting=limit&game_kind=cash&expected_dataset=user&expected_database_epoch=" +
               store.database_epoch + "&expected_source_revision=" + store.read_revision() +
               "&expected_definition_hash=" + qm::hud_manifest::canonical_hash(statistic) +
               (generation.empty() ? "" : "&expected_retrospective_generation=" + generation);
    }
    HttpReply get(const std::string& path, const std::string& text) {
        return qm::testing::http_request(backend.port(), "GET", path + "?" + text);
    }
    qm::testing::RunningBackend backend;
    json statistic;
};

TEST_F(RevealedRangeHttp, AMovedGenerationIsAConflictOnEveryRoute) {
    // The first request carries no pin, since the generation is learnt from its reply.
    const HttpReply current = get("/api/statistics/research", query());
    ASSERT_EQ(current.status, 200) << current.body.substr(0, 400);
    const json research = current.json();
    EXPECT_EQ(research["holding_basis"], "later_reveal_unchanged");
    const std::string generation = research["retrospective"]["generation"].get<std::string>();
    EXPECT_EQ(research["controls"]["expected_retrospective_generation"], generation);
    // Published at the revision it was read at; the guard stays private.
    EXPECT_EQ(research["source_revision"], backend.bootstrap->app()->store_of("user").read_revision());
    for (const auto& [key, value] : research.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // The matrix accepts the generation reported by Research as its pin, so the two routes go by
    // the same generation.
    const HttpReply matrix = get("/api/statistics/spot-comparison", query(generation));
    ASSERT_EQ(matrix.status, 200) << matrix.body.substr(0, 400);
    EXPECT_EQ(matrix.json()["kind"], "draw_spot_comparison");
    EXPECT_EQ(matrix.json()["holding_basis"], "later_reveal_unchanged");

    // The pin is moved, not the projection: a generation of 4, say, is asked for as 5. The text
    // has to be a whole number, as stoll reads it.
    const std::string stale = std::to_string(std::stoll(generation) + 1);
    for (const char* path : {"/api/statistics/research", "/api/statistics/spot-comparison"}) {
        // The other pins in the query still match, so the 409 and its message come from the
        // generation.
        const HttpReply reply = get(path, query(stale));
        EXPECT_EQ(reply.status, 409) << path << " " << reply.body.substr(0, 300);
        EXPECT_EQ(reply.error(), "Retrospective projection changed; reopen its exact range") << path;
    }
}

}  // namespace revealed_range_http_test
