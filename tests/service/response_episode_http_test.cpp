// Next responses through a running backend: the summary by GET (controls as
// text, each once) and by POST, its histories with the selection as JSON
// text, and the source pin of a group source refused before any read; on
// the snapshot road, a summary whose read revision moved before publication.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/store/store.hpp"
#include "service/bootstrap_fixture.hpp"
#include "service/route_application.hpp"
#include "spots/response_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace response_episode_http_test {

// The summary path. The tests append "/hands", "/research" or "/research/hands" to it for the
// histories, the branch and the branch's histories.
constexpr const char* PATH = "/api/statistics/research/response-episodes";

class ResponseEpisodeHttp : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    // Builds the question from the live store on each call, under its lock. The generation and
    // definition hash are those of that moment, so a test that imports hands has to ask for it
    // afterwards.
    json question() {
        std::lock_guard guard(store().lock);
        const json definition = store().analytics->definition("bet_no_bet_draw_1");
        return {{"statistic_id", "bet_no_bet_draw_1"},
                {"version", definition["version"]},
                {"family", "draw"},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch},
                {"expected_generation", qm::stat_research_projection::generation(*store().db)},
                {"episode_definition_hash", qm::hud_manifest::canonical_hash(definition)}};
    }
    // The question's members as GET controls, each once, values as text.
    std::string query(const json& params) {
        std::string out;
        for (const auto& [key, value] : params.items()) {
            if (!out.empty()) out += "&";
            // Strings are sent bare and other values as their JSON text: "draw" becomes draw, a
            // version of 1 becomes 1, an object becomes its dump. Dumping strings as well would
            // put quotation marks into the control.
            out += key + "=" + qm::testing::query_text(value.is_string() ? value.get<std::string>() : value.dump());
        }
        return out;
    }
    // The controls come without the question mark, so a test can append a further control to them
    // before the call.
    HttpReply get(const std::string& path, const std::string& controls) {
        return qm::testing::http_request(backend.port(), "GET", path + "?" + controls);
    }
    // A "faced_raise" branch of one account's summary, pinned to it.
    json pinned_branch(const std::string& player) {
        json params = question();
        params.update(qm::testing::response_game(player, "legacy.five_card_draw.v1"));
        // The branch must carry the source revision and episode hash of a summary asked with the
        // same members, so the summary is fetched first and the branch is added to that very
        // question.
        const HttpReply summary = backend.post_json(PATH, params);
        EXPECT_EQ(summary.status, 200) << summary.body.substr(0, 400);
        // GoogleTest's ASSERT macros return void and cannot be used in a function that returns
        // json. On failure the question goes back without its episode_branch, and the callers
        // assert that member before they continue.
        if (summary.status != 200) return params;
        params["expected_episode_source_revision"] = summary.json()["source_revision"];
        params["expected_episode_hash"] = summary.json()["episode_hash"];
        params["episode_branch"] = {
            {"schema_version", 1},
            {"family", "wager"},
            {"outcome", "faced_raise"},
            {"analysis_selection",
             {{"schema_version", 2}, {"population", "opportunities"}, {"stages", json::array({{{"path", json::array()}}})}}},
            {"dimension", "action"},
            {"bucket", nullptr},
            {"group_offset", 0},
            {"group_limit", 10},
            {"group_search", ""},
            {"limit", 10},
            {"offset", 0}};
        return params;
    }
    qm::testing::RunningBackend backend;
};

TEST_F(ResponseEpisodeHttp, TheSummaryAndItsHistoriesAnswerByGetAndPost) {
    // No hands have been imported, so the summary has zero roots and the histories further down
    // are an empty array. The test is about the transport, not about counting.
    const HttpReply answered = get(PATH, query(question()));
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json summary = answered.json();
    EXPECT_EQ(summary["kind"], "research_response_episodes");
    EXPECT_EQ(summary["database_epoch"], store().database_epoch);
    EXPECT_EQ(summary["episodes"]["roots"], 0);
    for (const auto& [key, value] : summary.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    const HttpReply posted = backend.post_json(PATH, question());
    ASSERT_EQ(posted.status, 200) << posted.body.substr(0, 400);
    // The question is hashed as it arrived: text controls are another question.
    const json by_post = posted.json();
    EXPECT_NE(by_post["request_hash"], summary["request_hash"]);
    EXPECT_EQ(by_post["episodes"]["families"], summary["episodes"]["families"]);
    // Repeating a question must give the same episode hash; otherwise a pin taken from one summary
    // could not be matched by a later request.
    const json again = backend.post_json(PATH, question()).json();
    EXPECT_EQ(again["episode_hash"], by_post["episode_hash"]);

    json page = question();
    // Both pins come from the GET summary because the page is asked by GET too, with the same text
    // controls.
    page["expected_episode_source_revision"] = summary["source_revision"];
    page["expected_episode_hash"] = summary["episode_hash"];
    // The selection is dumped to a string here, so it travels as one control that holds JSON text.
    page["episode_selection"] =
        json{{"family", "check"}, {"outcome", "faced_bet"}, {"state", "known"}, {"limit", 25}, {"offset", 0}}.dump();
    const HttpReply histories = get(std::string(PATH) + "/hands", query(page));
    ASSERT_EQ(histories.status, 200) << histories.body.substr(0, 400);
    EXPECT_EQ(histories.json()["hands"], json::array());
    EXPECT_EQ(histories.json()["selection"]["outcome"], "faced_bet");

    // Each case breaks a different rule. The first repeats a control the question already has, the
    // second sends a histories selection to the summary path, and the third pins a source revision
    // that does not exist.
    const struct {
        const char* name;
        std::string path;
        std::string controls;
        int status;
        std::string error;
    } cases[] = {
        {"a repeated control", PATH, query(question()) + "&statistic_id=vpip", 400,
         "Report controls must occur exactly once: statistic_id"},
        {"a summary selection", PATH, query(page), 400, "Choose response histories to select an outcome"},
        {"a stale source pin", PATH, query(question()) + "&expected_source_revision=stale", 409,
         "The saved-group source changed; reopen the exact matrix"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get(c.path, c.controls);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body.substr(0, 300);
        // The error text is compared only when the status is the expected one, so a wrong status
        // gives one clear failure that shows the body.
        if (reply.status == c.status) {
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
}

TEST_F(ResponseEpisodeHttp, ABranchIsAPostOfItsPinnedSummary) {
    // Ann has no hands in this empty database, so the branch is answered with zero selected root
    // anchors. An empty branch is a valid answer, not an error.
    const json params = pinned_branch("Ann");
    ASSERT_TRUE(params.contains("episode_branch"));
    const std::string branch_path = std::string(PATH) + "/research";
    const HttpReply branch = backend.post_json(branch_path, params);
    ASSERT_EQ(branch.status, 200) << branch.body.substr(0, 400);
    const json answer = branch.json();
    EXPECT_EQ(answer["kind"], "research_response_branch");
    EXPECT_EQ(answer["database_epoch"], store().database_epoch);
    EXPECT_EQ(answer["branch_receipt"]["selected_root_anchors"], 0);
    for (const auto& [key, value] : answer.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // The controls are the same ones that succeeded by POST, so the 405 is about the method alone.
    const HttpReply by_get = get(branch_path, query(params));
    EXPECT_EQ(by_get.status, 405);
    EXPECT_EQ(by_get.error(), "Use a bounded application/json POST for this read-only comparison");
    json stale = params;
    // Has the length of a hash but is not the summary's. The source revision stays valid, so the
    // refusal names the summary and not the source.
    stale["expected_episode_hash"] = std::string(64, 'a');
    const HttpReply moved = backend.post_json(branch_path, stale);
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(moved.error(), "The response summary changed; refresh before opening its histories");
}

TEST_F(ResponseEpisodeHttp, BranchHistoriesAnswerThroughTheBackend) {
    ASSERT_EQ(store().import_text(qm::testing::response_hands().dump(), "hands.json").to_json()["imported"], 7);
    // The maintenance worker publishes the import's projections in several
    // commits; a source-pinned read across one is refused by design.
    ASSERT_TRUE(backend.wait_until_settled(std::chrono::seconds(3)));
    // Taken after the store has settled, so the generation and both pins describe the finished
    // import.
    const json params = pinned_branch("Bob");
    ASSERT_TRUE(params.contains("episode_branch"));
    const std::string path = std::string(PATH) + "/research/hands";
    const HttpReply page = backend.post_json(path, params);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    const json answer = page.json();
    EXPECT_EQ(answer["kind"], "research_response_branch");
    for (const auto& [key, value] : answer.items()) EXPECT_FALSE(key.starts_with("_")) << key;
    const json& hands = answer["branch_research"]["hands"];
    // The size is asserted before hands[0] is read, as indexing a const array past its end is
    // undefined. The one hand is Bob's bet that faced a raise.
    ASSERT_EQ(hands.size(), 1u);
    EXPECT_EQ(hands[0]["response_branch_witnesses"].size(), 1u);
    EXPECT_EQ(hands[0]["members"][0]["player"], "Bob");
    EXPECT_EQ(hands[0]["replay_targets"]["complete"], true);

    EXPECT_EQ(qm::testing::http_request(backend.port(), "GET", path).status, 405);
    json stale = params;
    // Here the source revision is wrong and the episode hash is right, the reverse of the branch
    // test above, and the message names the source accordingly.
    stale["expected_episode_source_revision"] = "stale";
    const HttpReply moved = backend.post_json(path, stale);
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(moved.error(), "The response source changed; refresh this Research question");
}

// The road's steps one by one, so that an import commits exactly between
// the summary's read and its publication.
TEST(ResponseEpisodeRoad, ASummaryReadBeforeAnImportIsNotPublishedAfterIt) {
    (void)qm::testing::sidecars_registered;
    qm::testing::RouteApp app;
    qm::store::Store& store = app.store();
    json hands = qm::testing::response_hands();
    // A copy, not a reference: the next line erases this element from the array. Six hands are
    // imported now and this one is kept back to arrive later.
    const json last = hands.back();
    hands.erase(hands.size() - 1);
    ASSERT_EQ(store.import_text(hands.dump(), "hands.json").to_json()["imported"], 6);
    json params;
    {
        // Built after the six hands are in, so the pinned generation already includes them.
        std::lock_guard guard(store.lock);
        const json definition = store.analytics->definition("bet_no_bet_draw_1");
        params = {{"statistic_id", "bet_no_bet_draw_1"},
                  {"version", definition["version"]},
                  {"family", "draw"},
                  {"expected_dataset", "user"},
                  {"expected_database_epoch", store.database_epoch},
                  {"expected_generation", qm::stat_research_projection::generation(*store.db)},
                  {"episode_definition_hash", qm::hud_manifest::canonical_hash(definition)}};
    }
    // Runs admission, execution and publication as separate calls. The import falls after the
    // report has been read and before it is published, a gap that a request to a running backend
    // could not hit reliably.
    const auto summary = [&](bool import_between) {
        const qm::server::SnapshotAdmission admission{&store, "user", app.dataset_generation(), nullptr, params, true};
        const auto request = store.report_reader_request();
        auto execution = qm::server::execute_snapshot_report(app, PATH, params, admission, request);
        if (import_between) {
            EXPECT_EQ(store.import_text(json::array({last}).dump(), "late.json").to_json()["imported"], 1);
        }
        // The lease belongs to the execution, which stays alive in this scope until publication
        // has finished.
        return qm::server::publish_snapshot_report(app, execution.reply, *execution.lease, admission);
    };
    // The run without an import comes first because the import is permanent. It also shows that
    // the same steps do publish when nothing moves, so the refusal below is caused by the import.
    const auto published = summary(false);
    EXPECT_EQ(published.data["kind"], "research_response_episodes");
    EXPECT_FALSE(published.data.contains("_group_publication_revision"));
    try {
        summary(true);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test by itself.
        ADD_FAILURE() << "published a summary read before the import";
    } catch (const qm::core::ConflictError& error) {
        EXPECT_EQ(std::string(error.what()), "The saved-group source changed while it was read; reopen the exact matrix");
    }
}

}  // namespace response_episode_http_test
