// Statistics over the continuation-bet and raise-opportunity projections
// through a running backend: published for imported histories, withheld
// while their rows are missing, and back once the projections are rebuilt.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "bench/stars_generator.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/shared_fixture.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

TEST(CoverageRoutes, ContinuationStatisticsAreWithheldWhilePendingAndPublishedOnceRebuilt) {
    qm::testing::RunningBackend backend;
    backend.start();
    ASSERT_TRUE(backend.wait_for_state("ready"));
    auto& user = backend.bootstrap->app()->store_of("user");
    // The generated hands carry the test (they hold continuation bets from
    // the second draw on); the real histories join them when the shared
    // fixtures are there.
    const auto real = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    if (std::filesystem::is_directory(real)) {
        for (const auto& entry : std::filesystem::directory_iterator(real)) {
            if (entry.path().extension() != ".txt") continue;
            user.import_text(*qm::testing::read_shared_fixture("pokerstars-draw/" + entry.path().filename().string()),
                             entry.path().filename().string());
        }
    }
    for (const auto& text : stars_bench::pasted_batches(140, 70, 30, 900000)) user.import_text(text, "generated.txt");

    // The id goes into the query as it stands, which lets a caller append further parameters, as
    // "three_bet&version=2" does below.
    const auto statistic = [&](const char* id) {
        const HttpReply reply = qm::testing::http_request(backend.port(), "GET", std::string("/api/statistics?id=") + id);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    };
    const json published = statistic("cbet_draw_2");
    // A reference into `published`, kept as the baseline for both the withheld and the rebuilt
    // answers.
    const json& coverage = published["coverage"];
    EXPECT_EQ(coverage["state"], "ready") << coverage;
    EXPECT_EQ(coverage["pending_player_hands"], 0);
    EXPECT_GT(coverage["total_player_hands"].get<int64_t>(), 200);
    // Pending was just found to be 0, so known and unavailable player-hands must add up to the
    // total between them.
    EXPECT_EQ(coverage["known_player_hands"].get<int64_t>() + coverage["unavailable_player_hands"].get<int64_t>(),
              coverage["total_player_hands"]);
    // Zero opportunities are expected once the rows are gone, so there must be some now for that
    // later check to mean anything.
    ASSERT_GT(published["opportunities"].get<int64_t>(), 0);
    // Unavailable evidence can keep the value from being a number, so a number is demanded when
    // there is none of it.
    if (coverage["unavailable_player_hands"] == 0) {
        EXPECT_TRUE(published["value"].is_number());
    }

    const json three_bet = statistic("three_bet&version=2");
    EXPECT_EQ(three_bet["coverage"]["kind"], "raise_opportunity");
    EXPECT_EQ(three_bet["coverage"]["pending_player_hands"], 0);
    EXPECT_GT(three_bet["coverage"]["total_player_hands"].get<int64_t>(), 200);

    int64_t revision = 0;
    {
        // The projection rows are deleted while the imported hands stay, which is why the total
        // holds and the rows count as pending. The revision is taken under the same lock, and the
        // lock is released before the next request needs the store.
        std::lock_guard guard(user.lock);
        user.db->exec("DELETE FROM draw_continuation");
        user.db->exec("DELETE FROM raise_opportunities");
        revision = user.revision;
    }
    const json pending = statistic("cbet_draw_2");
    EXPECT_EQ(pending["coverage"]["state"], "calculating");
    EXPECT_EQ(pending["coverage"]["known_player_hands"], 0);
    // The whole total moves to pending: with 500 player-hands, the answer becomes 0 known and 500
    // pending.
    EXPECT_EQ(pending["coverage"]["pending_player_hands"], coverage["total_player_hands"]);
    EXPECT_TRUE(pending["value"].is_null());
    for (const auto& group : pending["groups"]) {
        EXPECT_TRUE(group["value"].is_null());
    }
    // Missing rows are never zeros: the fields read null, so nothing counts.
    EXPECT_EQ(pending["opportunities"], 0);

    EXPECT_EQ(statistic("three_bet&version=2")["coverage"]["state"], "calculating");

    user.rebuild_projections();
    // The rebuild must advance the revision, so that a reader holding the earlier one can tell
    // that the data has moved.
    EXPECT_GT(user.revision, revision);
    const json rebuilt = statistic("cbet_draw_2");
    EXPECT_EQ(rebuilt["coverage"], coverage);
    EXPECT_EQ(rebuilt["opportunities"], published["opportunities"]);
    EXPECT_EQ(rebuilt["hits"], published["hits"]);
    EXPECT_EQ(rebuilt["value"], published["value"]);
    const json three_bet_rebuilt = statistic("three_bet&version=2");
    // Both tables were emptied and one rebuild call restores both, so the raise-opportunity
    // statistic has to return to its first figures as well.
    for (const char* key : {"coverage", "hits", "opportunities", "value"}) {
        EXPECT_EQ(three_bet_rebuilt[key], three_bet[key]) << key;
    }
}

}  // namespace
