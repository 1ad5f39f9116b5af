// The two-population comparison through a running backend: POST only, a
// report bound by its comparison hash, and a frozen group that changes
// before publication refused.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "quill_mark/service/server_snapshot.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "projections/projection_fixture.hpp"
#include "service/bootstrap_fixture.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Exercises the two-sided comparison report against a backend that every test starts for itself. A
// request joins an account on the left, an account or saved alias group on the right and a
// decision statistic saved on the spot; it is then posted and the JSON reply checked. Revisions,
// hashes and the database epoch come from the store or from an earlier reply, so saving, asking
// and asking again must happen in that order. One test leaves HTTP aside and calls the population
// guards directly on the store.
constexpr const char* COMPARISON_PATH = "/api/statistics/research-comparison";

class ResearchComparisonHttp : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a
    // backend that never reached the ready state.
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }
    qm::store::Store& store() { return backend.bootstrap->app()->store_of("user"); }
    HttpReply post(const json& body, const std::string& path = COMPARISON_PATH) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }
    // The alias id is fixed, so a second call saves a new member list under the same id. The
    // returned reference keeps the revision of its own save, which is how a later save can leave
    // an earlier request behind.
    json group(json members) {
        const json saved = store().save_alias({{"id", "regs"}, {"name", "Regulars"}, {"kind", "group"}, {"members", members}});
        return {{"kind", "group"}, {"alias_id", "regs"}, {"alias_revision", saved["revision"]}};
    }
    json body(const json& right) {
        // The maintenance worker writes on this same connection under the
        // store lock, so a direct use of it takes the lock as well.
        std::lock_guard guard(store().lock);
        qm::analytics::Analytics engine(*store().db);
        // Every kind except "none" is an opportunity and only "raise" is a hit, so a raise counts
        // in both and any other action counts as an opportunity alone.
        const json statistic = engine.save_definition({{"name", "Every decision"},
                                                        {"source", "decision"},
                                                        {"families", {"draw"}},
                                                        {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                                        {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
        // Hashes the definition as read back by id and version, not the literal above, so the
        // digest covers what the engine returns for that saved version.
        const std::string digest =
            qm::hud_manifest::canonical_hash(engine.definition(statistic["id"], statistic["version"]));
        // The left side starts as Hero's account and the holding basis as "before_decision". A
        // test that needs something else edits the returned object before posting it.
        return {{"left", {{"kind", "account"}, {"room", "PokerStars"}, {"player", "Hero"}}},
                {"right", right},
                {"question",
                 {{"filters",
                   {{"room", "PokerStars"}, {"family", "draw"}, {"variant", "deuce_triple"},
                    {"ruleset_id", "legacy.deuce_triple.v1"}, {"currency", "USD"}, {"unit_scale", 100},
                    {"betting", "limit"}, {"game_kind", "cash"}}},
                  {"version", statistic["version"]},
                  {"controls",
                   {{"round", nullptr}, {"facing", "any"}, {"decision", "all"}, {"opponent", "any"},
                    {"population", "opportunities"}, {"opponent_basis", "aggressor"}}},
                  {"prior_line", nullptr},
                  {"constraints", nullptr},
                  {"statistic_id", statistic["id"]},
                  {"holding_basis", "before_decision"},
                  {"numeric_constraints", nullptr},
                  {"retrospective_selection", nullptr},
                  {"expected_definition_hash", digest}}},
                {"presentation", {{"row_limit", 20}, {"action_limit", 8}, {"cashflow_limit", 100}}},
                {"overlap_policy", "retain"},
                {"schema_version", 1},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store().database_epoch}};
    }
    qm::testing::RunningBackend backend;
};

TEST_F(ResearchComparisonHttp, APostedComparisonIsBoundByItsHash) {
    const HttpReply got = qm::testing::http_request(backend.port(), "GET", COMPARISON_PATH);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.error(), "Use a bounded application/json POST for this read-only comparison");

    json request = body(group(json::array({{{"room", "PokerStars"}, {"player", "Villain"}}})));
    const HttpReply answered = post(request);
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    EXPECT_EQ(report["kind"], "two_population_research_comparison");
    // The request names the group only by alias id and revision, so this name has to come from the
    // saved alias.
    EXPECT_EQ(report["populations"]["right"]["name"], "Regulars");
    // Looks at the outermost keys only; nested objects are not searched for a leading underscore.
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // The same request object is sent again with only the expected hash changed, so the hash alone
    // decides between 200 and 409.
    request["expected_comparison_hash"] = report["comparison_hash"];
    EXPECT_EQ(post(request).status, 200);
    request["expected_comparison_hash"] = std::string(64, '0');
    const HttpReply stale = post(request);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "The shared question, population or source changed; refresh both sides");
}

TEST_F(ResearchComparisonHttp, AGroupThatGainsAMemberBeforePublicationIsRefused) {
    const json request = body(group(json::array({{{"room", "PokerStars"}, {"player", "Villain"}}})));
    nlohmann::ordered_json data = {{"kind", "two_population_research_comparison"}};
    {
        // The block releases the lock before the check and the second save, which both work
        // through the store itself. The guards are written into data, and the same object is later
        // handed to the check.
        std::lock_guard guard(store().lock);
        qm::server::add_population_guards(COMPARISON_PATH, request, *store().db, data);
    }
    // With nothing changed yet the check must pass; this shows that the refusal below comes from
    // the new member and not from the guards themselves.
    EXPECT_NO_THROW(qm::server::check_population_guards(store(), data));
    // Saves the same alias id with two members instead of one, while the request still carries the
    // revision of the first save.
    group(json::array({{{"room", "PokerStars"}, {"player", "Villain"}}, {{"room", "PokerStars"}, {"player", "Other"}}}));
    EXPECT_EQ(qm::testing::error_text([&] { qm::server::check_population_guards(store(), data); }),
              "A frozen comparison population changed during the read");
    // The text alone does not prove the exception type, so the check runs once more; it must
    // refuse again, as the group is still changed.
    EXPECT_THROW(qm::server::check_population_guards(store(), data), qm::alias_scope::ResearchComparisonConflict);
}

// Dee's and Cy's later shows in two four-player hands: the report counts
// their eligible reveals, and a page opens one of Dee's shown cells.
TEST_F(ResearchComparisonHttp, AShownUnchangedReportAndItsPageAnswer) {
    const json hands = json::array({qm::testing::four_player_hand("2001"), qm::testing::four_player_hand("2002")});
    ASSERT_EQ(store().import_text(hands.dump(), "hands.json").to_json()["imported"], 2);
    // The table read and the report below both depend on the imported hands, so the test waits for
    // the backend to settle first.
    ASSERT_TRUE(backend.wait_until_settled());
    json request = body({{"kind", "account"}, {"room", "PokerStars"}, {"player", "Cy"}});
    request["left"]["player"] = "Dee";
    request["question"]["holding_basis"] = "later_reveal_unchanged";
    request["question"]["controls"]["decision"] = "betting";
    {
        std::lock_guard guard(store().lock);
        // Replaces the "cash" set by body() with the kind stored for an imported hand, so that the
        // filter matches the data. One row is taken to speak for both hands.
        request["question"]["filters"]["game_kind"] =
            store().db->query_text("SELECT game_kind FROM hand_game_context LIMIT 1").value();
    }
    const HttpReply answered = post(request);
    ASSERT_EQ(answered.status, 200) << answered.body.substr(0, 400);
    const json report = answered.json();
    EXPECT_EQ(report["question"]["holding_basis"], "later_reveal_unchanged");
    const json& dee = report["sides"]["left"];
    // Totals over both hands: 10 of Dee's decisions are selected, and 6 are counted as unchanged
    // and complete.
    EXPECT_EQ(dee["retrospective"]["selected_decisions"], 10);
    EXPECT_EQ(dee["retrospective"]["unchanged_complete"], 6);
    EXPECT_EQ(report["sides"]["right"]["retrospective"]["unchanged_complete"], 8);
    json cell;
    // Keeps the last cell with exactly 4 opportunities. If none matches, cell stays null and the
    // assertion below stops the test, printing the rows.
    for (const json& row : dee["rows"])
        for (const json& item : row["cells"])
            if (item["opportunities"] == 4) cell = item["drilldown"]["cell"];
    ASSERT_FALSE(cell.is_null()) << dee["rows"].dump();
    EXPECT_EQ(cell["action"], "check");

    // The page repeats the report's whole question and adds its source revision and comparison
    // hash, which tie the page to that report. The cell goes back exactly as the report gave it.
    json page = request;
    page["expected_source_revision"] = report["source_revision"];
    page["expected_comparison_hash"] = report["comparison_hash"];
    page["limit"] = 10;
    page["offset"] = 0;
    page["selection"] = {{"side", "left"}, {"mode", "opportunities"}, {"cell", cell}};
    const HttpReply paged = post(page, std::string(COMPARISON_PATH) + "/hands");
    ASSERT_EQ(paged.status, 200) << paged.body.substr(0, 400);
    const json sample = paged.json();
    EXPECT_EQ(sample["kind"], "two_population_research_comparison_hands");
    EXPECT_EQ(sample["comparison_hash"], report["comparison_hash"]);
    // The cell has 4 opportunities but the total is 2, matching the two imported hands: the page
    // counts hands, not decisions.
    EXPECT_EQ(sample["total"], 2);
    // The summary describes the whole left side, so it must equal the report's figures and not
    // shrink to the chosen cell.
    EXPECT_EQ(sample["side_summary"]["retrospective"], dee["retrospective"]);
}

}  // namespace
