// Historical research questions: the closed recipe, its locked conditions
// under run-time refinements, and frozen-group cash on sample pages.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_questions.hpp"
#include "research/workbook_fixture.hpp"

namespace {

namespace rq = qm::research_questions;
using nlohmann::json;
using qm::testing::error_text;

// Supplies the tests with recipes bound to one percentage definition and with a ready run context,
// on top of the store, database and sample questions inherited from the workbook fixture. The
// tests follow the order the API expects: a question is normalized against a definition, and the
// resulting recipe is then executed with that same definition and a run.
class ResearchQuestions : public qm::testing::WorkbookStore {
protected:
    // Binds the question to vpip(), so a test that needs another definition must call
    // normalize_question itself. A refusal is thrown, and error_text turns it into the message the
    // tests compare, or "(no error)" when nothing is thrown.
    json normalized(const json& value) { return rq::normalize_question(value, vpip()); }

    // Returns a fresh run by value, so a test can alter its copy without affecting the next one.
    // The epoch is read from the open store, while the dataset and source revision are fixed
    // strings that the stamping test expects back unchanged.
    rq::Execution account_run() {
        rq::Execution run;
        run.population = {{"kind", "account"}, {"room", "Club"}, {"player", "Ann"}};
        run.view = {{"dimension", "action"}, {"group_limit", 10}, {"group_offset", 0}, {"group_search", ""}};
        run.dataset = "user";
        run.epoch = store->database_epoch;
        run.source_revision = "1:2:3";
        return run;
    }
};

TEST_F(ResearchQuestions, RecipesMustBeCompleteCanonicalAndOfOneExactGame) {
    const std::string controls = "Use complete supported all-opportunity Research controls";
    // One row of the table: a label for failure output, an edit applied to a valid question, and
    // the exact message that must follow.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;
    };
    // Neighbouring rows mark boundaries: round 3 is accepted and round 4 refused. The boolean row
    // matters because nlohmann's get<int>() would turn true into 1, a plausible round, so the type
    // has to be checked and not just the converted value.
    const Case cases[] = {
        {"as built", [](json&) {}, "(no error)"},
        {"no stakes", [](json& q) { q["filters"].erase("stakes"); }, "Saved Research requires complete canonical filters"},
        {"unit scale as digits", [](json& q) { q["filters"]["unit_scale"] = "100"; },
         "Saved Research requires complete canonical filters"},
        {"extra member", [](json& q) { q["label"] = "x"; }, "Provide one complete closed historical Research question"},
        {"no room", [](json& q) { q["filters"] = filters(""); q["filters"]["room"] = ""; },
         "Choose one exact pure-draw scope without an actor situation"},
        {"round at the game's draws", [](json& q) { q["controls"]["round"] = 3; }, "(no error)"},
        {"round beyond them", [](json& q) { q["controls"]["round"] = 4; }, controls},
        {"round true", [](json& q) { q["controls"]["round"] = true; }, controls},
        {"classifier and group",
         [](json& q) {
             // Either value is a mere placeholder; the row is about both members being present
             // together.
             q["controls"]["holding_classifier"] = "not examined";
             q["controls"]["holding_group"] = "not examined";
         },
         controls},
        {"unknown control", [](json& q) { q["controls"]["dimension"] = "holding"; }, controls},
        {"later reveal of every decision", [](json& q) { q["holding_basis"] = "later_reveal_unchanged"; }, controls},
        {"before-decision with a retrospective cell",
         [](json& q) { q["retrospective_selection"] = {{"schema_version", 1}, {"holding", "Pair"}, {"action", "call"}}; },
         "Use an explicit compatible causal or shown-unchanged question"},
        {"later reveal of betting decisions",
         [](json& q) {
             // The same basis is refused two rows earlier with the decision control left as built,
             // so this control alone makes the difference.
             q["holding_basis"] = "later_reveal_unchanged";
             q["controls"]["decision"] = "betting";
         },
         "(no error)"},
        {"outcome dimension", [](json& q) { q["constraints"] = json::parse(R"([{"dimension":"response","bucket":"call"}])"); },
         "Saved Research accepts causal intersections only"},
        {"composition without its pin",
         [](json& q) { q["constraints"] = json::parse(R"([{"dimension":"holding_composition_v1","bucket":"Pair \u00b7 K"}])"); },
         "A causal holding condition requires its exact classifier pin, without an orphan pin"},
    };
    for (const auto& c : cases) {
        // Each row starts from a newly built question, so edits never accumulate from one case to
        // the next.
        json value = question();
        c.change(value);
        EXPECT_EQ(error_text([&] { normalized(value); }), c.message) << c.what;
    }
    // The canonical form is a fixed point.
    const json once = normalized(question());
    // Equality covers the whole value, so a second pass may neither add, drop nor rewrite a
    // member. A stored recipe can therefore be normalized again without becoming a different
    // question.
    EXPECT_EQ(normalized(once), once);
}

TEST_F(ResearchQuestions, TheDefinitionMustBeAnOrdinaryDrawPercentage) {
    json depth = vpip();
    depth["decision_context"] = {{"schema_version", 14}};
    // The context-14 refusal comes first, whatever else is wrong.
    EXPECT_EQ(error_text([&] { rq::normalize_question(5, depth); }),
              "Save the root-depth custom statistic itself; saved study cards do not support context 14 yet");
    json counted = vpip();
    counted["unit"] = "count";
    EXPECT_EQ(error_text([&] { rq::normalize_question(question(), counted); }),
              "Choose an ordinary pure-draw percentage with a certified opportunity anchor");
    json observed = vpip();
    // Only the id differs from the accepted definition, so the refusal depends on the id even
    // though the formula is unchanged.
    observed["id"] = "observed_hands";
    EXPECT_EQ(error_text([&] { rq::normalize_question(question(), observed); }),
              "Choose an ordinary pure-draw percentage with a certified opportunity anchor");
}

TEST_F(ResearchQuestions, RefinementsMayRepeatOrAddButNeverReplaceLockedConditions) {
    json locked = question();
    locked["constraints"] = json::parse(R"([{"dimension":"holding","bucket":"Pair"}])");
    const json recipe = normalized(locked);
    // Every call pairs the same locked recipe with a new run, leaving the refinements as the only
    // variable.
    const auto report = [&](const json& refinements) {
        auto run = account_run();
        run.refinements = refinements;
        return rq::execute_question(db(), vpip(), recipe, run);
    };
    const auto same = report(json::parse(R"([{"dimension":"holding","bucket":"Pair"}])"));
    const auto plain = report(json::array());
    // Comparing the serialized text shows that a repeated condition leaves no trace anywhere in
    // the answer, not even as a duplicate constraint.
    EXPECT_EQ(same.dump(), plain.dump());
    // Same dimension, different bucket: Trips against the locked Pair is a replacement, not a
    // further narrowing.
    EXPECT_EQ(error_text([&] { report(json::parse(R"([{"dimension":"holding","bucket":"Trips"}])")); }),
              "A locked Research condition cannot be replaced");
    EXPECT_EQ(error_text([&] { report(json::parse(R"([{"dimension":"response","bucket":"call"}])")); }),
              "Refinements must be causal Research intersections");

    // The constraints are swapped in after normalization, so this list reaches execute_question
    // directly.
    json twelve = recipe;
    twelve["constraints"] = json::array();
    for (const char* dimension : {"holding", "rank_pattern", "draw_pattern", "opponent_draw", "action_size", "facing_size",
                                  "board_pattern", "aggressor_position", "opponent_count", "action", "round_label",
                                  "opponent_context"}) {
        twelve["constraints"].push_back({{"dimension", dimension}, {"bucket", "x"}});
    }
    auto run = account_run();
    // This dimension is not among the locked twelve, so it adds a condition instead of repeating
    // one: 12 + 1 = 13. The limit thus applies to locked and run-time conditions together, not to
    // each list separately.
    run.refinements = json::parse(R"([{"dimension":"holding_composition_v1","bucket":"Pair \u00b7 K"}])");
    EXPECT_EQ(error_text([&] { rq::execute_question(db(), vpip(), twelve, run); }),
              "Choose at most 12 research intersections");
}

TEST_F(ResearchQuestions, ARunStampsItsContextAndKeepsCausalAuthorityApart) {
    const json recipe = normalized(question());
    auto run = account_run();
    const auto answer = rq::execute_question(db(), vpip(), recipe, run);
    EXPECT_EQ(answer["filters"], recipe["filters"]);
    EXPECT_EQ(answer["dataset"], "user");
    EXPECT_EQ(answer["database_epoch"], store->database_epoch);
    EXPECT_EQ(answer["source_revision"], "1:2:3");
    // Recomputing the hash from the definition ties the answer to that exact content.
    EXPECT_EQ(answer["definition_hash"], qm::hud_manifest::canonical_hash(vpip()));
    EXPECT_FALSE(answer.contains("row_axis"));
    // Guards against an empty result that would satisfy the context checks without having counted
    // anything.
    EXPECT_GT(answer["counts"]["opportunities"].get<int64_t>(), 0);
    // Saved runs read only their chosen dimension.
    for (const auto& dimension : answer["dimensions"]) {
        // The equality works both ways: the dimension named in the view must be loaded, and every
        // other one must be reported as not loaded.
        EXPECT_EQ(dimension["loaded"], dimension["id"] == "action") << dimension["id"];
    }

    // The run that has just succeeded is reused, so the added generation is the sole cause of the
    // refusal.
    run.expected_retrospective_generation = "1";
    EXPECT_EQ(error_text([&] { rq::execute_question(db(), vpip(), recipe, run); }),
              "Causal Research cannot carry retrospective generation authority");

    // A shown-unchanged run without pins reads the current generations.
    json shown = question();
    shown["holding_basis"] = "later_reveal_unchanged";
    // Needed for the later-reveal basis; without it normalization would refuse the question.
    shown["controls"]["decision"] = "betting";
    qm::analytics::Analytics engine(db());
    // Kinds other than "none" count as opportunities and only "raise" counts as a hit, so a call
    // adds to the denominator but not to the numerator.
    const json saved = engine.save_definition({{"name", "Raises"},
                                               {"source", "decision"},
                                               {"families", {"draw"}},
                                               {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                               {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    // Reads the definition back by id and version, so the recipe is normalized and executed
    // against the stored form.
    const json raises = engine.definition(saved["id"], saved["version"]);
    const auto retrospective =
        rq::execute_question(db(), raises, rq::normalize_question(shown, raises), account_run());
    EXPECT_EQ(retrospective["holding_basis"], "later_reveal_unchanged");
    EXPECT_EQ(retrospective["filters"], recipe["filters"]);

    auto axis_run = account_run();
    axis_run.row_axis = composition_axis();
    // The view carries the run's own axis with its mode set separately, which is enough to be
    // treated as a replacement.
    axis_run.view["row_axis"] = composition_axis();
    axis_run.view["row_axis"]["mode"] = "class";
    EXPECT_EQ(error_text([&] { rq::execute_question(db(), vpip(), recipe, axis_run); }),
              "A saved holding row axis cannot be replaced by a view");
}

TEST_F(ResearchQuestions, GroupPagesCarryEachMembersExactCash) {
    const json card = hydrated(group_draft());
    const json recipe = normalized(question(""));
    auto run = account_run();
    // The group's population takes the place of the single account; the rest of the run context
    // stays the same.
    run.population = card["population"];
    run.hands = true;
    run.sample = {{"mode", "opportunities"}, {"bucket", nullptr}, {"limit", 10}, {"offset", 0}};
    // Read just before the run, so the expected generation matches the database's current one.
    run.expected_generation = qm::stat_research_projection::generation(db());
    const auto page = rq::execute_question(db(), vpip(), recipe, run);
    EXPECT_EQ(page["research_group"], card["population"]);
    EXPECT_EQ(page["research_group_basis"], rq::GROUP_BASIS);
    EXPECT_EQ(page["population"], "opportunities");
    // Stops the test here on an empty page, since the loop below would otherwise pass without
    // checking a hand.
    ASSERT_FALSE(page["hands"].empty());
    for (const auto& hand : page["hands"]) {
        // Restarted for each hand, because the group net is per hand: member nets of 300 and -100
        // must give exactly 200. Integers keep the comparison free of rounding.
        int64_t sum = 0;
        for (const auto& account : hand["research_group_accounts"]) {
            EXPECT_TRUE(account["player"] == "Ann" || account["player"] == "Dee") << account.dump();
            sum += account["net"].get<int64_t>();
        }
        EXPECT_EQ(hand["research_group_net"], sum);
    }

    // Built by hand so that the number of rows is set here and not by a sample limit; 101 rows
    // must be refused outright, not cut down to a shorter page.
    nlohmann::ordered_json oversized = {{"filters", recipe["filters"]}, {"hands", nlohmann::ordered_json::array()}};
    for (int id = 1; id <= 101; ++id) oversized["hands"].push_back({{"id", id}});
    EXPECT_EQ(error_text([&] { rq::enrich_group_hands(*store->analytics, oversized, card["population"]["members"]); }),
              "Research money requires a bounded exact hand page");
}

}  // namespace
