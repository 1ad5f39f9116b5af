// The research engine's admission of connected stage conditions over an
// imported hand: what it records for a selection, what it refuses, and that
// the view it prepares is what the stage filters read.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/research/stat_research.hpp"

namespace stage_admission_test {

using nlohmann::json;
using qm::store::Store;

// This object serves both as the filters of an admission and as the game named inside the holding
// expression. The two have to agree: the refusal test changes only the filters and gets an error.
const json TRIPLE_DRAW = {{"family", "draw"}, {"variant", "deuce_triple"}, {"ruleset_id", "legacy.deuce_triple.v1"}};
const json SUBJECT = {{"kind", "subject"}};

// The contract is taken from the library and not written out, so the condition keeps matching
// whatever pin the library currently holds.
json holding_condition() {
    return {{"target", SUBJECT},
            {"expression",
             {{"schema_version", 1},
              {"contract", qm::holding_predicates::contract_pin()},
              {"game", TRIPLE_DRAW},
              {"predicate", {{"op", "count"}, {"min", 0}, {"max", 5}}}}}};
}

// The range starts at 0 and has no upper end, so any measured stack depth falls inside it. The
// filter test relies on this when it expects every decision to match.
json depth_condition() {
    return {{"field", "actor_stack_bb"}, {"target", SUBJECT}, {"lower_bps", 0}, {"upper_bps", nullptr}};
}

// Stage 0 carries one condition of each kind, while stage 1 has nothing but an empty path. An
// inspection of stage 0 therefore has a condition to point at, and one of stage 1 is refused.
json selection() {
    const json stage = {{"path", json::array()},
                        {"size_ranges", json::array({{{"target", SUBJECT},
                                                      {"dimension", "size_facing_pot"},
                                                      {"lower_bps", 0},
                                                      {"upper_bps", nullptr}}})},
                        {"holding_conditions", json::array({holding_condition()})},
                        {"depth_conditions", json::array({depth_condition()})}};
    return {{"schema_version", 5}, {"stages", json::array({stage, {{"path", json::array()}}})}};
}

// Each test gets its own store holding a single four-player hand. Members are destroyed in reverse
// order, so the store is gone before the directory that contains its file.
class StageAdmission : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;

    void SetUp() override {
        store = qm::testing::store_with_hands(dir, json::array({qm::testing::four_player_hand()}));
    }

    // Builds the members object an admission starts from, with the ready flag read from the real
    // schema. The admission writes its findings into that object in place, and the tests then
    // inspect it.
    json admitted(const json& params, const json& chosen = selection(), const json& filters = TRIPLE_DRAW) {
        json members = {{"params", params},
                        {"filters", filters},
                        {"ready", qm::stat_research_projection::schema_ready(*store->db)}};
        qm::stat_research::admit_stage_conditions(*store->db, members, chosen);
        return members;
    }

    // Takes the same path as admitted() but keeps only the error text; the members object is
    // thrown away.
    std::string refusal(const json& params, const json& chosen = selection(), const json& filters = TRIPLE_DRAW) {
        return qm::testing::error_text([&] { admitted(params, chosen, filters); });
    }
};

TEST_F(StageAdmission, RecordsTheSelectionAndEachStageKind) {
    const json inspection = {{"stage_index", 0}, {"state", "nonmatch"}};
    const json members = admitted({{"size_range_inspection", inspection}});
    EXPECT_EQ(members["analysis_selection"], selection());
    EXPECT_EQ(members["size_range_inspection"], inspection);
    EXPECT_EQ(members["_analysis_choice_ready"], true);
    EXPECT_EQ(members["_sizing_active"], true);
    EXPECT_EQ(members["_holding_active"], true);
    // The holding conditions are tied to the research generation, while the depth conditions below
    // record a generation of their own.
    EXPECT_EQ(members["_holding_generation"], qm::stat_research_projection::generation(*store->db));
    EXPECT_EQ(members["_depth_active"], true);
    EXPECT_EQ(members["_depth_generation"], qm::analysis_depth_conditions::generation(*store->db));

    // Only the inspection that was passed in is recorded; the other key stays absent and is not
    // stored as null.
    const json holding_inspection = admitted({{"holding_condition_inspection", inspection}});
    EXPECT_EQ(holding_inspection["holding_condition_inspection"], inspection);
    EXPECT_FALSE(holding_inspection.contains("size_range_inspection"));

    // Without a selection nothing is recorded and no stage kind is active.
    const json bare = admitted(json::object(), nullptr);
    // The null selection has to be passed explicitly, because leaving the argument out would use
    // selection(). The keys must be missing altogether, not present with a false value.
    for (const char* key : {"analysis_selection", "_analysis_choice_ready", "_holding_active", "_depth_active"}) {
        EXPECT_FALSE(bare.contains(key)) << key;
    }
}

TEST_F(StageAdmission, RefusesInItsOrder) {
    // Stage 0 has conditions of all three kinds, so this partition is acceptable by itself and
    // fails only through the rest of its case.
    const json at = {{"stage_index", 0}, {"state", "nonmatch"}};
    // Stage 1 has no conditions, so the same shape with index 1 is refused by each of the three
    // kinds with its own message.
    const json empty_stage = {{"stage_index", 1}, {"state", "nonmatch"}};
    const json other_game = {{"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}};
    struct Case {
        json params;
        json chosen;
        json filters;
        std::string message;
    };
    // The last two cases separate form from freshness: "007" is refused for its leading zeros
    // before any comparison, while "99999" is well formed but is not the generation the store
    // holds.
    const Case cases[] = {
        {{{"size_range_inspection", at}}, nullptr, TRIPLE_DRAW, "Range inspection requires its exact connected selection"},
        {{{"size_range_inspection", empty_stage}}, selection(), TRIPLE_DRAW, "Choose one exact range rejection partition"},
        // The range inspection is admitted first; the holding admission
        // then refuses a second partition.
        {{{"size_range_inspection", at}, {"holding_condition_inspection", at}},
         selection(),
         TRIPLE_DRAW,
         "Inspect one exact condition partition at a time"},
        {json::object(), selection(), other_game, "Holding expressions require the exact selected pure-draw game"},
        {{{"holding_condition_inspection", empty_stage}}, selection(), TRIPLE_DRAW,
         "Choose one exact holding-condition partition"},
        {{{"depth_condition_inspection", empty_stage}}, selection(), TRIPLE_DRAW,
         "Choose one exact depth rejection partition"},
        {{{"expected_depth_generation", "007"}}, selection(), TRIPLE_DRAW,
         "Choose the exact recorded event-depth generation"},
        {{{"expected_depth_generation", "99999"}}, selection(), TRIPLE_DRAW,
         "Event-depth evidence changed; refresh this exact line"},
    };
    // The parameters are printed on failure because the cases share one assertion line.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.params, c.chosen, c.filters), c.message) << c.params.dump();
    // The current generation under the same key is accepted, which shows that the refusals above
    // come from the value and not from the key.
    const json pinned = admitted({{"expected_depth_generation", qm::analysis_depth_conditions::generation(*store->db)}});
    EXPECT_EQ(pinned["_depth_active"], true);
}

// The prepared view carries what the holding and depth filters read: every
// decision of the hand is measured, none is unavailable.
TEST_F(StageAdmission, PreparedViewDrivesTheStageFilters) {
    const json members = admitted(json::object());
    json lineages = json::array();
    // One lineage is built for each recorded decision, so every decision of the hand becomes an
    // anchor that the filters have to account for.
    for (const auto& row : qm::testing::query(*store->db, "SELECT hand_row_id,player,event_index FROM decision_facts "
                                                           "ORDER BY event_index")) {
        lineages.push_back({{"hand_row_id", std::get<int64_t>(row[0])},
                            {"player", qm::testing::text_of(row[1])},
                            {"subject_event", std::get<int64_t>(row[2])},
                            {"faced_known", 0}});
    }
    // Without this floor an empty list would satisfy the equalities below as 0 == 0.
    ASSERT_GE(lineages.size(), 10u);
    // The stage is read back from the admitted members, so the filters receive exactly what the
    // admission recorded.
    const json& stage = members["analysis_selection"]["stages"][0];
    // The holding conditions are normalized before they are passed on; the depth filter further
    // down takes its conditions as they stand.
    const auto holding = qm::analysis_holding_conditions::filter_lineages(
        *store->db, {}, members, lineages, qm::analysis_holding_conditions::normalize(stage["holding_conditions"]), 0);
    EXPECT_EQ(holding.receipt["input_root_anchors"], lineages.size());
    EXPECT_EQ(holding.receipt["unavailable_root_anchors"], 0);
    const auto depth =
        qm::depth_witness::filter_lineages(*store->db, {}, members, lineages, stage["depth_conditions"], 0);
    EXPECT_EQ(depth.receipt["matching_root_anchors"], lineages.size());
    // The whole list is compared, so the filter must also leave the order and the fields of each
    // lineage unchanged.
    EXPECT_EQ(depth.lineages, lineages);

    // Without the choice-stream proof neither reads a decision.
    json unproven = members;
    // Only this flag differs from the members that matched everything. The anchors must then be
    // reported as unavailable and not as failing the condition.
    unproven["_analysis_choice_ready"] = false;
    EXPECT_EQ(qm::depth_witness::filter_lineages(*store->db, {}, unproven, lineages, stage["depth_conditions"], 0)
                  .receipt["unavailable_root_anchors"],
              lineages.size());
}

}  // namespace stage_admission_test
