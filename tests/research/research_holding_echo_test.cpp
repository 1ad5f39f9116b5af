// The holding echo of research packets over imported hands: a request's own
// root holding predicate with its receipt and coverage, a saved predicate's
// receipt, a root-depth statistic's receipt, and the witnesses each sample
// decision carries; then the order of the whole block.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/research_report.hpp"
#include "quill_mark/research/research_samples.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace research_holding_echo_test {

using nlohmann::json;
using qm::stat_research::StatResearch;
namespace rh = qm::holding_predicate_context;

// Runs research requests against a store holding one imported hand and checks what the answers
// echo about holdings and depth. save_opening stores a statistic, question turns the saved result
// into request parameters, and report or page sends them through a new StatResearch on the shared
// connection. Expected witnesses are worked out apart from the answer, by calling the witness
// functions directly on decision anchors. SetUp has to finish first, because holds and question
// both copy the game it reads back.
class HoldingEcho : public qm::testing::ResearchStore {
protected:
    int64_t dealt = 0;  // four players, Ann's cards dealt before she acts
    json game;          // its exact game

    void SetUp() override {
        ResearchStore::SetUp();
        qm::condition_pins::install();
        // The statistics engine's coverage of saved root contexts is the
        // research subsystem's, installed at start-up.
        qm::research_conditions::install();
        // The deal is inserted at position 2 of the event list, so the events that stood there and
        // after it each move one place later. Without it the hand would lack the five named cards
        // that the "7d" predicate is tested on.
        json hand = qm::testing::four_player_hand();
        hand["events"].insert(hand["events"].begin() + 2,
                              json{{"kind", "deal"}, {"actor", "Ann"}, {"cards", {"7d", "5c", "4h", "3s", "9d"}}});
        dealt = import_one(hand);
        // The game is read back from the stored facts instead of being written out, so predicates
        // and requests name the family, variant and ruleset id exactly as the import stored them.
        // If no row comes back, the fatal assertion ends SetUp and the test body does not run.
        auto select = db().prepare("SELECT family,variant,ruleset_id FROM participant_facts LIMIT 1");
        ASSERT_TRUE(select.step());
        game = {{"family", select.column_text(0)}, {"variant", select.column_text(1)}, {"ruleset_id", select.column_text(2)}};
    }

    // Betting decisions of the first round, under `context`; saved as `id`.
    void TearDown() override { qm::context_coverage::install(nullptr); }

    // Opportunities are decisions with phase 0 and hits are those whose kind is "raise". The
    // returned definition is what question needs, since it carries the id and version of the saved
    // statistic.
    json save_opening(const std::string& id, const json& context = nullptr) {
        json definition = {{"id", id},
                           {"name", id},
                           {"source", "decision"},
                           {"families", {"draw"}},
                           {"opportunity", {{"field", "phase"}, {"op", "eq"}, {"value", 0}}},
                           {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}};
        // A null context leaves the key out of the definition altogether instead of storing a null
        // under it.
        if (!context.is_null()) definition["decision_context"] = context;
        qm::analytics::Analytics engine(db());
        return engine.save_definition(definition);
    }

    // Builds a predicate for cards that contain the one given card. The contract pin is fetched on
    // each call and the game comes from SetUp, so this cannot be used before SetUp has filled it.
    json holds(const std::string& card) const {
        return {{"schema_version", 1},
                {"contract", qm::holding_predicates::contract_pin()},
                {"game", game},
                {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {card}}}}};
    }

    // The members are merged in order, with extra last, so a key in extra replaces one of the same
    // name from the statistic or the game.
    json question(const json& saved, json extra = json::object()) const {
        json out = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
        out.update(game);
        out.update(extra);
        return out;
    }

    // Collects the phase 0 decisions of every player, not just Ann's, so that the nonmatching and
    // unresolved states can be counted as well. Each anchor is the hand row, the player and the
    // event index.
    std::vector<rh::Anchor> roots() {
        std::vector<rh::Anchor> out;
        for (auto row = db().prepare("SELECT hand_row_id,player,event_index FROM decision_facts WHERE phase=0");
             row.step();)
            out.emplace_back(row.column_int64(0), row.column_text(1), row.column_int64(2));
        return out;
    }

    // The result is turned into plain json, which sorts its keys, so member order cannot be judged
    // from this value. The last test reads an ordered block for that.
    json report(const json& params) {
        StatResearch research(db());
        return json(qm::research_report::report(research, params));
    }
    json page(const json& params) {
        StatResearch research(db());
        return qm::research_samples::hands(research, params);
    }
    // Read from the database at each call, so a request pins the generation as it stands at that
    // moment.
    std::string generation() { return qm::stat_research_projection::generation(db()); }
};

// A request's own predicate: its receipt, its canonical hash, the witness
// partition of the roots it selected from, and the inspection when asked;
// each sample decision carries its witnesses.
TEST_F(HoldingEcho, ARequestPredicateIsEchoedWithItsReceiptAndCoverage) {
    // Saved without a context, so the only holding predicate in play is the one the request
    // brings.
    const json saved = save_opening("opening_decisions");
    const json seven = holds("7d");
    // The answers are compared with the normalized form, not with the predicate as it was sent,
    // and both hashes below are taken over it too.
    const json normalized = rh::normalize_expression(seven);
    // All four states start at zero, so a state that no root falls into still has a count to
    // compare.
    std::map<std::string, int64_t> partition = {{"match", 0}, {"nonmatch", 0}, {"indeterminate", 0}, {"unavailable", 0}};
    // One expression is passed in, so the witness at index 0 is the one that decides an anchor's
    // state. Each anchor adds one to a single state.
    const auto witnessed = rh::witnesses(db(), {normalized}, roots());
    for (const auto& [anchor, witnesses] : witnessed) partition[witnesses.at(0)["state"].get<std::string>()] += 1;
    // A fixed number ties the expectations to the hand. Without it, a predicate that matched
    // nothing would give zero on both sides and the comparisons would still agree.
    ASSERT_EQ(partition["match"], 2);  // Ann's two opening decisions
    // Coverage counts the whole set of roots, so the same object is expected in all four cases,
    // whichever state the request inspects.
    const json coverage = {{"schema_version", 1},
                           {"unit", "decisions"},
                           {"input_decisions", static_cast<int64_t>(witnessed.size())},
                           {"matching_decisions", partition["match"]},
                           {"nonmatching_decisions", partition["nonmatch"]},
                           {"indeterminate_decisions", partition["indeterminate"]},
                           {"unavailable_decisions", partition["unavailable"]}};

    // Without an inspection the rows are the matching roots. Naming a state switches the rows to
    // that state's roots, while the hashes and coverage stay the same.
    const struct {
        const char* what;
        bool sample;
        json inspection;
        int64_t rows;  // research rows of the partition read
    } cases[] = {
        {"report", false, nullptr, partition["match"]},
        {"report of the indeterminate roots", false, "indeterminate", partition["indeterminate"]},
        {"sample page", true, nullptr, partition["match"]},
        {"sample page of the unavailable roots", true, "unavailable", partition["unavailable"]},
    };
    for (const auto& c : cases) {
        json params = question(saved, {{"holding_predicate", seven}, {"expected_generation", generation()}});
        // The key is added only when a state is asked for, since its presence in the request
        // decides whether the answer repeats it.
        if (!c.inspection.is_null()) params["holding_predicate_inspection"] = c.inspection;
        json answer = c.sample ? page(params) : report(params);
        EXPECT_EQ(answer["holding_predicate"], normalized) << c.what;
        EXPECT_EQ(answer["holding_predicate_hash"], qm::hud_manifest::canonical_hash(normalized)) << c.what;
        EXPECT_EQ(answer["root_holding_coverage"], coverage) << c.what;
        const json& receipt = answer["root_holding_context"];
        EXPECT_EQ(receipt["expression_hashes"], json::array({qm::holding_predicates::expression_hash(normalized)}))
            << c.what;
        EXPECT_EQ(receipt["projection_generation"], generation()) << c.what;
        // The receipt always has an inspection entry, null when none was asked for. The top-level
        // member checked next is left out entirely in that case.
        EXPECT_EQ(receipt["inspection"], c.inspection) << c.what;
        EXPECT_EQ(answer.contains("holding_predicate_inspection"), !c.inspection.is_null()) << c.what;
        if (!c.inspection.is_null()) {
            EXPECT_EQ(answer["holding_predicate_inspection"], c.inspection) << c.what;
        }
        EXPECT_FALSE(answer.contains("root_depth_context")) << c.what;
        if (!c.sample) {
            EXPECT_EQ(answer["coverage"]["decisions"], c.rows) << c.what;
            continue;
        }
        // The total is checked apart from the loop below, which has nothing to compare when the
        // page lists no decisions.
        EXPECT_EQ(answer["decision_total"], c.rows) << c.what;
        for (const json& hand : answer["hands"]) {
            for (const json& decision : hand["research_decisions"]) {
                const rh::Anchor anchor{decision["hand_row_id"], decision["player"], decision["event_index"]};
                // The lookup throws for an anchor that was not among the phase 0 roots, so a
                // decision from outside the selected set also fails the test.
                EXPECT_EQ(decision["root_holding_witnesses"], json(witnessed.at(anchor))) << c.what;
            }
        }
    }
    // Without the generation pin a page of a mutable predicate is refused.
    EXPECT_EQ(qm::testing::error_text([&] { page(question(saved, {{"holding_predicate", seven}})); }),
              "Root holding samples require the current projection generation");
    // Without any predicate the block says nothing about holdings.
    json plain = report(question(saved));
    for (const char* key : {"root_holding_context", "holding_predicate", "holding_predicate_hash",
                            "root_holding_coverage", "root_depth_context", "root_depth_generation"}) {
        EXPECT_FALSE(plain.contains(key)) << key;
    }
}

// A saved predicate gets the receipt but no request members; a root-depth
// statistic its depth receipt, which a page must pin, and per decision its
// depth witnesses.
TEST_F(HoldingEcho, SavedRootContextsEchoTheirReceipts) {
    // Both contexts below start from this one and record its version 2 as base_schema_version.
    // Their own schema_version becomes 13 with a holding predicate and 14 with depth conditions.
    const json base = {{"schema_version", 2}, {"constraints", json::array()}};
    json held = base;
    held["base_schema_version"] = 2;
    held["schema_version"] = 13;
    held["holding_predicate"] = holds("7d");
    const json saved_holding = save_opening("sevens", held);
    json deep = base;
    deep["base_schema_version"] = 2;
    deep["schema_version"] = 14;
    deep["depth_contract"] = qm::event_depth_conditions::contract_pin();
    deep["pair_contract"] = qm::analysis_depth_conditions::pair_contract();
    deep["depth_conditions"] = json::array(
        {{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0}, {"upper_bps", nullptr}}});
    const json saved_depth = save_opening("deep", deep);

    json holding_report = report(question(saved_holding));
    // The expected hash is taken from the definition as it was saved, so it follows the form the
    // engine stored and not the form that was sent.
    const json saved_expression = saved_holding["decision_context"]["holding_predicate"];
    EXPECT_EQ(holding_report["root_holding_context"]["expression_hashes"],
              json::array({qm::holding_predicates::expression_hash(saved_expression)}));
    EXPECT_TRUE(holding_report["root_holding_context"]["inspection"].is_null());
    // These members describe a predicate given in the request. Here it came with the statistic, so
    // only the receipt appears.
    for (const char* key : {"holding_predicate", "holding_predicate_hash", "root_holding_coverage"}) {
        EXPECT_FALSE(holding_report.contains(key)) << key;
    }
    // No generation is pinned here and the page is still answered, unlike a page for a predicate
    // that the request itself supplies.
    json holding_page = page(question(saved_holding));
    ASSERT_GT(holding_page["decision_total"], 0);
    for (const json& decision : holding_page["hands"][0]["research_decisions"]) {
        ASSERT_EQ(decision["root_holding_witnesses"].size(), 1u) << decision.dump();
        EXPECT_EQ(decision["root_holding_witnesses"][0]["state"], "match");
    }

    // The receipt is computed straight from the database and the saved definition, which gives the
    // report and the page something independent to be compared with.
    const json receipt = qm::root_depth_context::receipt(db(), saved_depth);
    ASSERT_FALSE(receipt.empty());
    json depth_report = report(question(saved_depth));
    EXPECT_EQ(depth_report["root_depth_context"], receipt["root_depth_context"]);
    EXPECT_EQ(depth_report["root_depth_generation"], receipt["root_depth_generation"]);
    EXPECT_FALSE(depth_report.contains("root_holding_context"));
    // The report above was answered without a pin; only the page demands one. Its key is
    // expected_depth_generation, separate from the expected_generation used for holding
    // predicates.
    EXPECT_EQ(qm::testing::error_text([&] { page(question(saved_depth)); }),
              "Root-depth supporting histories require their exact dependency generation");
    json depth_page =
        page(question(saved_depth, {{"expected_depth_generation", receipt["root_depth_generation"]}}));
    EXPECT_EQ(depth_page["root_depth_context"], receipt["root_depth_context"]);
    // The anchors are gathered in a first pass so that one call can compute the witnesses for the
    // whole page. The second pass then compares them decision by decision.
    std::vector<qm::root_depth_context::Anchor> anchors;
    for (const json& hand : depth_page["hands"])
        for (const json& decision : hand["research_decisions"])
            anchors.emplace_back(decision["hand_row_id"], decision["player"], decision["event_index"]);
    ASSERT_FALSE(anchors.empty());
    const auto expected = qm::root_depth_context::witnesses(db(), saved_depth, anchors);
    for (const json& hand : depth_page["hands"]) {
        for (const json& decision : hand["research_decisions"]) {
            const qm::root_depth_context::Anchor anchor{decision["hand_row_id"], decision["player"],
                                                        decision["event_index"]};
            ASSERT_TRUE(decision["root_depth_witnesses"].is_array()) << decision.dump();
            EXPECT_EQ(decision["root_depth_witnesses"], expected.at(anchor));
        }
    }
}

// Every member at once comes in the packet's order, and the stage depth
// receipt it echoes passes the publication fence.
TEST_F(HoldingEcho, TheBlockKeepsItsOrderAndItsDepthReceiptIsPublishable) {
    const json saved = save_opening("opening_decisions");
    StatResearch research(db());
    const std::string family = game["family"], variant = game["variant"], ruleset = game["ruleset_id"];
    const json pin = qm::holding_composition::pin_for(family, variant, ruleset);
    // One of Ann's stored contexts is classified to obtain a bucket label, so the group below
    // names a bucket that occurs in the data. The query must return a row, because its result is
    // dereferenced directly.
    const std::string context = *db().query_text("SELECT context FROM stat_research_decisions WHERE player='Ann' LIMIT 1");
    const std::string label = qm::holding_composition::bucket(context, family, variant, ruleset);
    auto view = research.prepare(question(saved, {{"holding_predicate", holds("7d")},
                                                  {"holding_predicate_inspection", "nonmatch"},
                                                  {"expected_generation", generation()},
                                                  {"holding_group",
                                                   {{"schema_version", 1},
                                                    {"name", "Ann's"},
                                                    {"holding_classifier", pin},
                                                    {"buckets", json::array({label})}}}}));
    // This is a reference, so the assignments below change the view itself, which is what
    // holding_extensions reads.
    json& m = view.members;
    // Members with a leading underscore feed the block but do not appear in it under those names.
    // This one comes out as root_holding_coverage.
    m["_root_holding_coverage"] = qm::stat_research::root_holding_coverage(research, view);
    // The stage conditions of a connected selection, as their admissions
    // leave them in the view.
    m["causal_wager_generation"] = "4";
    // The selection is not a member of the block either; it shows up only through its hash in
    // analysis_holding_context, checked at the end.
    m["analysis_selection"] = {{"schema_version", 5}, {"stages", json::array()}};
    m["_holding_active"] = true;
    m["_holding_generation"] = generation();
    m["holding_condition_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};
    m["_depth_active"] = true;
    // The depth values are read from the live database and not made up, because assert_publication
    // later checks the block against the same connection.
    m["_depth_generations"] = qm::analysis_depth_conditions::generation_components(db());
    m["_depth_generation"] = qm::analysis_depth_conditions::generation(db());
    m["_depth_ready"] = qm::analysis_depth_conditions::readiness(db());
    m["_depth_schema_cookie"] = qm::analysis_depth_conditions::schema_cookie(db());
    m["depth_condition_inspection"] = {{"stage_index", 0}, {"state", "nonmatch"}};

    // An ordered_json keeps insertion order. Plain json would sort the keys and put
    // analysis_depth_context ahead of causal_wager_generation, hiding the order under test.
    const nlohmann::ordered_json block = qm::research_samples::holding_extensions(view);
    std::vector<std::string> keys;
    for (const auto& [key, value] : block.items()) keys.push_back(key);
    // The whole list is compared, so a missing, extra or moved member fails. A new member of the
    // block has to be added here at its place.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "causal_wager_generation", "holding_group", "holding_group_hash", "root_holding_context",
                        "holding_predicate", "holding_predicate_hash", "root_holding_coverage",
                        "holding_predicate_inspection", "analysis_holding_context", "holding_condition_inspection",
                        "depth_generation", "analysis_depth_context", "depth_condition_inspection"}));
    EXPECT_EQ(block["analysis_holding_context"]["projection_generation"], generation());
    EXPECT_EQ(block["analysis_holding_context"]["selection_hash"],
              qm::hud_manifest::canonical_hash(m["analysis_selection"]));
    EXPECT_NO_THROW(qm::analysis_depth_conditions::assert_publication(db(), block));
}

}  // namespace research_holding_echo_test
