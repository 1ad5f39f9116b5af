// Prepared research templates through a running backend: the catalogue on
// the snapshot road, a prepare and an unsaved run of one card, the source
// pin, and the refusals of the template routes.

#include <gtest/gtest.h>

#include <string>

#include "service/bootstrap_fixture.hpp"
#include "support/workbook_question.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Takes one prepared template through a running backend: list the catalogue, prepare a recipe,
// then run one card. Each reply supplies pins for a later request, so the order is fixed: the
// template hash goes into the recipe, and the prepared hash, the card's question hash and the
// catalogue's source revision go into the run. A second test sends requests that must be refused
// before any card is run. The path below already has a query string, so further parameters are
// appended with an ampersand.
constexpr const char* CATALOGUE =
    "/api/research-workbooks/templates?family=draw&variant=deuce_triple&ruleset_id=legacy.deuce_triple.v1";

class ResearchTemplateHttp : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
    }

    // Each test gets its own backend, as GoogleTest creates the fixture anew each time.
    qm::testing::RunningBackend backend;
};

TEST_F(ResearchTemplateHttp, ACatalogueEntryIsPreparedAndOneCardRuns) {
    const HttpReply listed = backend.get_in_context(std::string(CATALOGUE) + "&schema_version=2");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 400);
    const json catalogue = listed.json();
    EXPECT_EQ(catalogue["kind"], "research_workbook_templates");
    EXPECT_EQ(catalogue["schema_version"], 2);
    EXPECT_EQ(catalogue["templates"].size(), 8u);
    ASSERT_TRUE(catalogue["source_revision"].is_string());
    const json& opening = catalogue["templates"][0];
    // Stops if another template comes first, since this entry's hash is paired with the fixed
    // template id in the recipe.
    ASSERT_EQ(opening["id"], "opening-responses");

    const json recipe = {{"filters", qm::testing::workbook_filters()},
                         {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                         {"template_id", "opening-responses"},
                         {"template_version", 1},
                         {"expected_template_hash", opening["template_hash"]}};
    // No prepared hash exists before the first prepare, so the expected one is null; the run fills
    // it in from the reply.
    json prepare = {{"recipe", recipe}, {"schema_version", 2}, {"expected_prepared_hash", nullptr}};
    const HttpReply prepared_reply = backend.post_in_context("/api/research-workbooks/prepare", prepare);
    ASSERT_EQ(prepared_reply.status, 200) << prepared_reply.body.substr(0, 400);
    const json prepared = prepared_reply.json();
    EXPECT_EQ(prepared["kind"], "prepared_research_workbook");
    EXPECT_EQ(prepared["template"]["template_hash"], opening["template_hash"]);
    ASSERT_EQ(prepared["cards"].size(), 2u);

    // The run repeats the whole prepare request, recipe included, and overwrites the null hash
    // with the one just received.
    json run = prepare;
    run.update({{"expected_prepared_hash", prepared["prepared_hash"]},
                {"card", "a"},
                {"view", {{"dimension", "action"}, {"group_limit", 25}, {"group_offset", 0}, {"group_search", ""}}},
                {"refinements", json::array()},
                {"expected_generation", nullptr},
                {"expected_retrospective_generation", nullptr},
                {"expected_question_hash", prepared["cards"][0]["question_hash"]},
                {"expected_source_revision", catalogue["source_revision"]}});
    const HttpReply ran = backend.post_in_context("/api/research-workbooks/template-research", run);
    ASSERT_EQ(ran.status, 200) << ran.body.substr(0, 400);
    const json report = ran.json();
    EXPECT_EQ(report["prepared_context"]["prepared_hash"], prepared["prepared_hash"]);
    EXPECT_EQ(report["prepared_context"]["card"], "a");
    EXPECT_TRUE(report.contains("database_epoch"));
    // Members with a leading underscore must not appear at the top level of the reply.
    for (const auto& [key, value] : report.items()) EXPECT_FALSE(key.starts_with("_")) << key;

    // Only the revision changes in a body that has just run, so the 409 can come from nothing
    // else.
    run["expected_source_revision"] = "another revision";
    const HttpReply stale = backend.post_in_context("/api/research-workbooks/template-research", run);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "Source changed \u2014 Run both again");

    // The right revision is put back first; otherwise the stale pin could hide the refusal of the
    // card.
    run["expected_source_revision"] = catalogue["source_revision"];
    run["card"] = "c";
    // One body goes to two routes. The hands route rejects its set of fields, while the research
    // route accepts the fields and refuses the card by name.
    const HttpReply card_c = backend.post_in_context("/api/research-workbooks/template-hands", run);
    EXPECT_EQ(card_c.status, 400);
    EXPECT_EQ(card_c.error(), "Saved Research prepared hands request has unsupported or missing fields");
    const HttpReply research_c = backend.post_in_context("/api/research-workbooks/template-research", run);
    EXPECT_EQ(research_c.status, 400);
    EXPECT_EQ(research_c.error(), "Choose prepared card a or b");
}

TEST_F(ResearchTemplateHttp, TemplateRoutesRefuseStalePinsAndUnknownFields) {
    // The appended colour is the only thing wrong here; the game in the path is the one the other
    // test lists.
    const HttpReply extra = backend.get_in_context(std::string(CATALOGUE) + "&colour=red");
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.error(), "Saved Research template catalogue request has unsupported or missing fields");

    // Each value is used on its own elsewhere, but a triple-draw variant does not go with a
    // single-draw ruleset, so the combination is refused.
    const HttpReply game = backend.get_in_context(
        "/api/research-workbooks/templates?family=draw&variant=deuce_triple&ruleset_id=legacy.deuce_single.v1");
    EXPECT_EQ(game.status, 400);
    EXPECT_EQ(game.error(), "Prepared studies require one exact supported pure-draw game and ruleset");

    // The recipe is complete and names a real template, and only its hash is made up. The refusal
    // is therefore a 409 for a pin that does not match, not a 400 for a bad request.
    const json recipe = {{"filters", qm::testing::workbook_filters()},
                         {"population", {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}}},
                         {"template_id", "opening-responses"},
                         {"template_version", 1},
                         {"expected_template_hash", std::string(64, 'a')}};
    const HttpReply stale = backend.post_in_context(
        "/api/research-workbooks/prepare", {{"recipe", recipe}, {"schema_version", 1}, {"expected_prepared_hash", nullptr}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.error(), "The pinned template changed; reopen its catalogue");
}

}  // namespace
