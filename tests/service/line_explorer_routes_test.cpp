// The line explorer's two POST reads through a running backend: the
// snapshot road's admission, publication and bounds, and the Store form
// answering the same report.

#include <gtest/gtest.h>

#include <mutex>

#include "projections/line_explorer_fixture.hpp"
#include "quill_mark/lines/line_explorer.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"

namespace line_explorer_routes_test {

using nlohmann::json;
using qm::testing::HttpReply;
namespace lines = qm::testing::lines;

constexpr const char* EXPLORER = "/api/players/line-explorer";
constexpr const char* DETAILS = "/api/players/line-explorer/details";

// Each test gets its own running backend with three imported hands, all open to both the HTTP
// routes and direct calls on the store.
class LineExplorerRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The import has to wait for the ready state, and the tests must not begin before the
        // backend has settled, because a source revision that moved between two requests would
        // break those pinned to it.
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        const json hands = json::array({lines::limped("9001"), lines::limped("9002"), lines::raised("9003")});
        const HttpReply imported = backend.post_in_context("/api/import", {{"text", json{{"hands", hands}}.dump()}});
        ASSERT_EQ(imported.status, 200) << imported.body;
        ASSERT_EQ(imported.json()["imported"], 3);
        // Details are pinned to the explorer's source revision.
        ASSERT_TRUE(backend.wait_until_settled());
    }

    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }

    // Builds a complete request against the current store. It reads the ruleset from an imported
    // hand, so at least one must exist. The store's lock is taken here even when the caller
    // already holds it, as the alias conflict test does, so that lock has to be recursive. A null
    // source revision pins the request to no particular one.
    json request(json population = {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Ann"}}) {
        std::lock_guard guard(store().lock);
        return {{"schema_version", 1},
                {"filters",
                 {{"family", "draw"},
                  {"variant", "deuce_triple"},
                  {"ruleset_id", *store().db->query_text("SELECT ruleset_id FROM hands LIMIT 1")},
                  {"currency", "USD"},
                  {"unit_scale", 100}}},
                {"population", std::move(population)},
                {"sizes", false},
                {"path", json::array()},
                {"selection", nullptr},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"expected_source_revision", nullptr}};
    }

    // Uses the fixed id "regs", so a second call edits the same alias instead of adding another.
    json saved_alias(const json& members) {
        return store().save_alias({{"id", "regs"}, {"name", "Regs"}, {"kind", "group"}, {"members", members}});
    }

    qm::testing::RunningBackend backend;
};

TEST_F(LineExplorerRoutes, PublishesTheSnapshotReportThatTheStoreFormAlsoAnswers) {
    const HttpReply explored = backend.post_json(EXPLORER, request());
    ASSERT_EQ(explored.status, 200) << explored.body;
    const json published = json::parse(explored.body);
    EXPECT_EQ(published["database_epoch"], store().database_epoch);
    EXPECT_EQ(published["coverage"]["matched_hands"], 3);
    EXPECT_EQ(published["nodes"][0]["counts"]["selected"], 3);
    // The direct call must give the same document as the route, so the two ways of computing the
    // report cannot drift apart unnoticed.
    EXPECT_EQ(store().line_explorer(request()), published);

    json node = request();
    // Details name the revision of the report they were opened from, which ties the node to the
    // same source data.
    node["expected_source_revision"] = published["source_revision"];
    node["selection"] = {{"context", lines::context("BTN", "positive")},
                         {"action", nullptr},
                         {"cohort", "selected"},
                         {"limit", 10},
                         {"offset", 0}};
    const HttpReply opened = backend.post_json(DETAILS, node);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(json::parse(opened.body)["node"]["decisions"], 3);
    EXPECT_EQ(store().line_explorer_details(node), json::parse(opened.body));

    // A saved alias: the private guard travels to publication, never out.
    const json alias = saved_alias(json::array({{{"room", "PokerStars"}, {"player", "Ann"}}}));
    // The alias is requested at the revision that saving it returned.
    const HttpReply pooled =
        backend.post_json(EXPLORER, request({{"kind", "alias"}, {"id", "regs"}, {"revision", alias["revision"]}}));
    ASSERT_EQ(pooled.status, 200) << pooled.body;
    for (const auto& [name, value] : json::parse(pooled.body).items()) EXPECT_NE(name[0], '_') << name;
}

// Goes through the limits and refusals of the two routes. Where a limit is a number, the input
// lies exactly one above it.
TEST_F(LineExplorerRoutes, BoundsAndRefusals) {
    const HttpReply got = qm::testing::http_request(backend.port(), "GET", EXPLORER);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.error(), "Use a bounded application/json POST for this read-only comparison");
    EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", DETAILS).status, 405);

    // One byte over 2 MiB is refused before the body is read.
    json big = request();
    // The empty value is set first so that the key and quotes are already counted; each x then
    // adds one byte. If the request takes 400 bytes at that point, 2097153 - 400 = 2096753
    // characters bring it to 2097153, one more than 2 MiB.
    big["filters"]["q"] = "";
    big["filters"]["q"] = std::string(2097153 - big.dump().size(), 'x');
    ASSERT_EQ(big.dump().size(), 2097153u);
    const HttpReply oversized = backend.post_json(EXPLORER, big);
    EXPECT_EQ(oversized.status, 413);
    EXPECT_EQ(oversized.error(), "Line explorer request exceeds 2 MiB");

    json long_path = request();
    // Gives 4097 steps, one more than the accepted 4096.
    for (int i = 0; i < 4097; ++i) {
        long_path["path"].push_back(lines::step(lines::action(lines::context("BTN", "positive"), "fold")));
    }
    const HttpReply refused = backend.post_json(EXPLORER, long_path);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "The path exceeds the accepted source limit of 4096 choices");

    json no_context = request();
    // The member must be present; leaving it out makes the request incomplete, unlike the source
    // revision, which is there but null.
    no_context.erase("expected_database_epoch");
    EXPECT_EQ(backend.post_json(EXPLORER, no_context).error(), "Choose the complete Line explorer request");
    json stale = request();
    // An epoch other than the store's is a conflict, answered with 409, and not a malformed
    // request.
    stale["expected_database_epoch"] = std::string(32, '0');
    EXPECT_EQ(backend.post_json(EXPLORER, stale).status, 409);

    json whole_line = request();
    whole_line["selection"] = {{"context", lines::context("BTN", "positive")},
                               {"action", nullptr},
                               {"cohort", "all"},
                               {"limit", 10},
                               {"offset", 0}};
    // The invented revision does not decide the answer: the reply is about the cohort, which must
    // be "selected" for node details.
    whole_line["expected_source_revision"] = "r";
    EXPECT_EQ(backend.post_json(DETAILS, whole_line).error(),
              "Node details require the selected profile at one exact current node");
}

// Plays the publication steps by hand, because the edit has to fall between computing the report
// and checking its guard, a moment that a single HTTP request would not expose.
TEST_F(LineExplorerRoutes, AnAliasEditedBeforePublicationIsAConflict) {
    const json alias = saved_alias(json::array({{{"room", "PokerStars"}, {"player", "Ann"}}}));
    json report;
    {
        // Holds the lock so that the revision and the report come from the same state of the
        // store, and releases it at the end of the block, before the alias is edited.
        std::lock_guard guard(store().lock);
        const qm::line_explorer::Source source{*store().db, "user", store().read_revision(), {}};
        report = qm::line_explorer::detail(
            source, request({{"kind", "alias"}, {"id", "regs"}, {"revision", alias["revision"]}}));
    }
    ASSERT_TRUE(report.contains("_alias_publication_guard"));
    const nlohmann::ordered_json guarded = report;
    // With the alias unchanged the guard passes, so the failure below is due to the edit.
    EXPECT_NO_THROW(qm::server::check_alias_guard(store(), guarded));
    // Adding Bob changes the membership behind the same alias id, so the report computed for Ann
    // alone no longer describes it.
    saved_alias(json::array({{{"room", "PokerStars"}, {"player", "Ann"}}, {{"room", "PokerStars"}, {"player", "Bob"}}}));
    std::lock_guard guard(store().lock);
    EXPECT_EQ(qm::testing::error_text([&] { qm::server::check_alias_guard(store(), guarded); }),
              "Alias membership or semantics changed while its profile was read; reopen it");
}

}  // namespace line_explorer_routes_test
