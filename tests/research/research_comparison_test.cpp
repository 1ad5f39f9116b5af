// The two-population comparison over imported hands: admission refusals in
// their order, receipts and hashes, one view for identical sides, the
// synthetic ready coverage of an unconditioned question, truncation, and
// each side agreeing with the single-population matrix of its accounts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/research/research_comparison.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace research_comparison_test {

using nlohmann::json;
using qm::research_comparison::ResearchComparison;

constexpr const char* REVISION = "revision-9";

json account(const char* player, const char* room = "PokerStars") {
    return {{"kind", "account"}, {"room", room}, {"player", player}};
}

class TwoPopulations : public qm::testing::ResearchStore {
protected:
    json statistic;
    std::string definition_hash;

    // Ten four-player hands; every decision is an opportunity, raises hit.
    void SetUp() override {
        ResearchStore::SetUp();
        json hands = json::array();
        for (int i = 0; i < 10; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(7100 + i)));
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 10);
        exec("UPDATE hand_game_context SET game_kind='cash'");
        qm::analytics::Analytics engine(db());
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
        definition_hash = qm::hud_manifest::canonical_hash(engine.definition(statistic["id"], statistic["version"]));
    }

    json body(const json& left, const json& right, json question_extra = json::object(),
              json controls_extra = json::object()) {
        json controls = {{"round", nullptr}, {"facing", "any"},      {"decision", "all"},
                         {"opponent", "any"}, {"population", "opportunities"}, {"opponent_basis", "aggressor"}};
        if (!controls_extra.is_null()) controls.update(controls_extra);
        json question = {{"filters",
                          {{"room", "PokerStars"},
                           {"family", "draw"},
                           {"variant", "deuce_triple"},
                           {"ruleset_id", "legacy.deuce_triple.v1"},
                           {"currency", "USD"},
                           {"unit_scale", 100},
                           {"betting", "limit"},
                           {"game_kind", "cash"}}},
                         {"version", statistic["version"]},
                         {"controls", controls},
                         {"prior_line", nullptr},
                         {"constraints", nullptr},
                         {"statistic_id", statistic["id"]},
                         {"holding_basis", "before_decision"},
                         {"numeric_constraints", nullptr},
                         {"retrospective_selection", nullptr},
                         {"expected_definition_hash", definition_hash}};
        if (!question_extra.is_null()) question.update(question_extra);
        return {{"left", left},
                {"right", right},
                {"question", question},
                {"presentation", {{"row_limit", 20}, {"action_limit", 8}, {"cashflow_limit", 100}}},
                {"overlap_policy", "retain"},
                {"schema_version", 1},
                {"expected_dataset", "user"},
                {"expected_database_epoch", store->database_epoch}};
    }

    json report(const json& params) {
        ResearchComparison comparison(db(), [] {});
        return json(comparison.report(params, "user", std::string(REVISION)));
    }

    std::string refusal(const json& params) {
        return qm::testing::error_text([&] { report(params); });
    }

    json group(const char* id, json members, const char* kind = "group") {
        const json saved = store->save_alias({{"id", id}, {"name", id}, {"kind", kind}, {"members", members}});
        return {{"kind", "group"}, {"alias_id", id}, {"alias_revision", saved["revision"]}};
    }

    // The single-population matrix of one account over the same question.
    json single(const char* player) {
        qm::spot_comparison_report::SpotComparison comparison(db(), [] {});
        return json(comparison.report({{"statistic_id", statistic["id"]},
                                       {"version", statistic["version"]},
                                       {"room", "PokerStars"},
                                       {"player", player},
                                       {"variant", "deuce_triple"},
                                       {"ruleset_id", "legacy.deuce_triple.v1"},
                                       {"expected_dataset", "user"},
                                       {"expected_database_epoch", store->database_epoch}},
                                      "user", std::nullopt));
    }
};

TEST_F(TwoPopulations, AdmissionRefusesInItsOrder) {
    const json others = group("elsewhere", json::array({{{"room", "Club"}, {"player", "Zed"}}}));
    const json person = group("me", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}}), "person");
    const json ann = account("Ann");
    json with_limit = body(ann, ann);
    with_limit["limit"] = 10;
    json schema3 = body(ann, ann);
    schema3["schema_version"] = 3;
    json excluded = body(ann, ann);
    excluded["overlap_policy"] = "exclude_left_from_right";
    json no_policy = body(ann, ann);
    no_policy["overlap_policy"] = "drop";
    json open_limits = body(ann, ann);
    open_limits["presentation"].erase("cashflow_limit");
    json player_filter = body(ann, ann);
    player_filter["question"]["filters"]["player"] = "Ann";
    const struct {
        const char* name;
        json params;
        std::string error;
    } cases[] = {
        {"a report with limit", with_limit, "Provide a closed versioned two-population comparison"},
        {"schema 3", schema3, "Provide a closed versioned two-population comparison"},
        {"an open question", body(ann, ann, {{"extra", 1}}), "Provide one complete closed Research question"},
        {"a player filter", player_filter,
         "Common filters cannot override either population with a player or actor situation"},
        {"hits only", body(ann, ann, {}, {{"population", "hits"}}),
         "Compare all opportunities for one exact shared conditional question"},
        {"round 4", body(ann, ann, {}, {{"round", 4}}), "round must be an integer between 0 and 3"},
        {"an unknown decision", body(ann, ann, {}, {{"decision", "fold"}}), "Unsupported Research controls"},
        {"a later response", body(ann, ann, {{"constraints", {{{"dimension", "response"}, {"bucket", "call"}}}}}),
         "Comparison accepts causal intersections only; later responses/holdings cannot define this question"},
        {"shown unchanged over all decisions", body(ann, ann, {{"holding_basis", "later_reveal_unchanged"}}),
         "Shown unchanged comparisons require explicit betting decisions"},
        {"an unknown basis", body(ann, ann, {{"holding_basis", "after"}}), "Choose an explicit supported holding basis"},
        {"no overlap policy", no_policy, "Choose an explicit overlap policy"},
        {"accounts in two rooms", body(account("Ann", "Club"), ann), "Both accounts must use the exact common room"},
        {"a group in other rooms", body(ann, others),
         "The effective population is empty after room and overlap exclusions"},
        {"only the left accounts excluded", excluded,
         "The effective population is empty after room and overlap exclusions"},
        {"a person alias", body(ann, person), "Research comparison accepts frozen groups, not person aliases"},
        {"an open selector", body(ann, {{"kind", "account"}, {"room", "PokerStars"}}),
         "Population selector has unsupported fields"},
        {"open limits", open_limits, "Provide bounded presentation limits"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.params), c.error) << c.name;

    json stale = body(ann, ann);
    stale["expected_dataset"] = "demo";
    EXPECT_THROW(report(stale), qm::alias_scope::ResearchComparisonConflict);
    json changed = body(ann, ann, {{"expected_definition_hash", std::string(64, 'a')}});
    EXPECT_THROW(report(changed), qm::alias_scope::ResearchComparisonConflict);
    json pinned = body(ann, ann);
    pinned["expected_comparison_hash"] = std::string(64, 'b');
    EXPECT_EQ(refusal(pinned), "The shared question, population or source changed; refresh both sides");
    pinned["expected_comparison_hash"] = report(body(ann, ann))["comparison_hash"];
    EXPECT_NO_THROW(report(pinned));
}

TEST_F(TwoPopulations, APageIsAdmittedAgainstItsReportHash) {
    const json ann = account("Ann");
    const json report_body = body(ann, account("Dee"));
    json page = report_body;
    page["expected_source_revision"] = REVISION;
    page["expected_comparison_hash"] = report(report_body)["comparison_hash"];
    page["limit"] = 10;
    page["offset"] = 0;
    page["selection"] = {{"side", "left"}, {"mode", "hits"}, {"cell", nullptr}};
    const auto page_refusal = [&](const json& params) {
        return qm::testing::error_text([&] {
            ResearchComparison comparison(db(), [] {});
            comparison.hands(params, "user", std::string(REVISION));
        });
    };
    json unpinned = page;
    unpinned.erase("expected_comparison_hash");
    json sideless = page;
    sideless["selection"]["side"] = "both";
    json open_cell = page;
    open_cell["selection"]["cell"] = {{"action", "raise"}, {"holding", "h1"}, {"holding_state", "guessed"}};
    json wide = page;
    wide["limit"] = 101;
    json stale = page;
    stale["expected_comparison_hash"] = std::string(64, 'c');
    const struct {
        const char* name;
        json params;
        std::string error;
    } cases[] = {
        {"no comparison hash", unpinned, "Provide a closed versioned two-population comparison"},
        {"no side", sideless, "Choose an exact side and sample mode"},
        {"an unknown holding state", open_cell, "Choose an exact matrix cell"},
        {"a wide page", wide, "limit must be an integer between 1 and 100"},
        {"a stale report", stale, "The shared question, population or source changed; refresh both sides"},
        {"an admitted page", page, "(no error)"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_refusal(c.params), c.error) << c.name;
}

TEST_F(TwoPopulations, APageOfOneCellListsEverySeatedSideMember) {
    const json regs = group("pair", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                 {{"room", "PokerStars"}, {"player", "Ann"}}}));
    const json report_body = body(account("Ann"), regs);
    const json out = report(report_body);
    const auto page = [&](const json& selection) {
        json params = report_body;
        params["expected_source_revision"] = REVISION;
        params["expected_comparison_hash"] = out["comparison_hash"];
        params["limit"] = 100;
        params["offset"] = 0;
        params["selection"] = selection;
        ResearchComparison comparison(db(), [] {});
        return json(comparison.hands(params, "user", std::string(REVISION)));
    };
    const json& right = out["sides"]["right"];
    const json cell = right["rows"][0]["cells"][0];
    const json sample = page({{"side", "right"}, {"mode", "opportunities"}, {"cell", cell["drilldown"]["cell"]}});
    EXPECT_EQ(sample["kind"], "two_population_research_comparison_hands");
    EXPECT_EQ(sample["comparison_hash"], out["comparison_hash"]);
    EXPECT_EQ(sample["population_hashes"]["right"], out["populations"]["right"]["population_hash"]);
    EXPECT_EQ(sample["total"], cell["hands"]);
    EXPECT_EQ(sample["side_summary"]["context_counts"]["opportunities"], right["context_counts"]["opportunities"]);
    EXPECT_EQ(sample["side_summary"]["population"], right["population"]);
    // The page asks the engine for its coverage; on complete projections it
    // agrees with the report's synthetic ready packet.
    EXPECT_EQ(sample["side_summary"]["conditional_coverage"], right["conditional_coverage"]);
    ASSERT_FALSE(sample["hands"].empty());
    int64_t opportunities = 0;
    for (const json& hand : sample["hands"]) {
        ASSERT_EQ(hand["members"].size(), 2u);
        EXPECT_EQ(hand["members"][0]["player"], "Ann");
        EXPECT_EQ(hand["members"][1]["player"], "Dee");
        EXPECT_EQ(hand["selected_player_hands"], 2);
        EXPECT_EQ(hand["overlap"], true);
        EXPECT_EQ(hand["side_net"], hand["members"][0]["net"].get<int64_t>() + hand["members"][1]["net"].get<int64_t>());
        EXPECT_TRUE(hand.contains("review_summary"));
        for (const json& member : hand["members"]) opportunities += member["opportunities"].get<int64_t>();
    }
    EXPECT_EQ(opportunities, cell["opportunities"]);
    // Raises always hit: the raise cell has no misses.
    json raise_cell;
    for (const json& item : right["rows"][0]["cells"])
        if (item["action"] == "raise") raise_cell = item["drilldown"]["cell"];
    ASSERT_FALSE(raise_cell.is_null());
    EXPECT_EQ(page({{"side", "right"}, {"mode", "misses"}, {"cell", raise_cell}})["total"], 0);
    EXPECT_EQ(page({{"side", "right"}, {"mode", "hits"}, {"cell", raise_cell}})["total"], 10);
}

TEST_F(TwoPopulations, OneAccountOnBothSidesIsOneViewWithEqualSides) {
    const json out = report(body(account("Ann"), account("Ann")));
    EXPECT_EQ(out["kind"], "two_population_research_comparison");
    EXPECT_EQ(out["source_revision"], REVISION);
    // Equal sides; only the cells' drilldowns name their own side.
    for (const char* key : {"counts", "context_counts", "conditional_coverage", "population", "coverage", "totals",
                            "columns", "cashflow", "incomplete"}) {
        EXPECT_EQ(out["sides"]["left"][key], out["sides"]["right"][key]) << key;
    }
    EXPECT_EQ(out["sides"]["right"]["rows"][0]["cells"][0]["drilldown"]["side"], "right");
    const json& left = out["sides"]["left"];
    EXPECT_EQ(left["totals"]["opportunities"], 20);
    EXPECT_EQ(out["overlap"]["selected_opportunities"], 20);
    EXPECT_EQ(out["overlap"]["effective_accounts"], 1);
    EXPECT_EQ(out["descriptive_difference_pp"], 0.0);
    EXPECT_EQ(out["boundaries"].size(), 4u);
    // Nothing narrows the statistic's opportunities: the coverage is ready by construction.
    EXPECT_EQ(left["conditional_coverage"]["state"], "ready");
    EXPECT_EQ(left["conditional_coverage"]["total_decisions"], 20);
    EXPECT_EQ(left["conditional_coverage"]["known_player_hands"], left["totals"]["player_hands"]);
    EXPECT_FALSE(left["context_counts"]["value"].is_null());
    // The receipt's hash covers every member before it.
    json receipt = out["populations"]["left"];
    const json hash = receipt["population_hash"];
    receipt.erase("population_hash");
    EXPECT_EQ(hash, qm::hud_manifest::canonical_hash(receipt));
    EXPECT_EQ(receipt["membership_hash"],
              qm::hud_manifest::canonical_hash({{"members", {{{"room", "PokerStars"}, {"player", "Ann"}}}}}));
}

TEST_F(TwoPopulations, RoundTextIsKeptAndCausalContextIsAccepted) {
    const json ann = account("Ann");
    const json text = report(body(ann, ann, {}, {{"round", "2"}}));
    const json number = report(body(ann, ann, {}, {{"round", 2}}));
    EXPECT_EQ(text["question"]["controls"]["round"], "2");
    EXPECT_NE(text["question_hash"], number["question_hash"]);
    EXPECT_NE(text["comparison_hash"], number["comparison_hash"]);
    EXPECT_EQ(text["sides"]["left"]["totals"], number["sides"]["left"]["totals"]);
    EXPECT_NO_THROW(report(body(ann, ann, {{"constraints", {{{"dimension", "opponent_context"}, {"bucket", "any"}}}}})));
}

TEST_F(TwoPopulations, EachSideMatchesItsOwnAccountsAndExclusionsAreReceipted) {
    const json regs = group("regs", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                 {{"room", "Club"}, {"player", "Zed"}},
                                                 {{"room", "PokerStars"}, {"player", "Ann"}}}));
    json params = body(account("Ann"), regs);
    params["overlap_policy"] = "exclude_left_from_right";
    const json out = report(params);
    const json& right = out["populations"]["right"];
    EXPECT_EQ(right["saved_member_count"], 3);
    EXPECT_EQ(right["effective_member_indexes"], json::array({0}));
    EXPECT_EQ(right["excluded_other_room_members"], 1);
    EXPECT_EQ(right["excluded_overlap_members"], 1);
    EXPECT_EQ(out["overlap"]["saved_accounts"], 1);
    EXPECT_EQ(out["overlap"]["effective_accounts"], 0);

    const json ann = single("Ann");
    const json dee = single("Dee");
    for (const auto& [side, oracle] : {std::pair{"left", ann}, std::pair{"right", dee}}) {
        const json& matrix = out["sides"][side];
        EXPECT_EQ(matrix["context_counts"]["opportunities"], oracle["context_counts"]["opportunities"]) << side;
        EXPECT_EQ(matrix["context_counts"]["hits"], oracle["context_counts"]["hits"]) << side;
        int64_t cells = 0;
        for (const json& row : matrix["rows"])
            for (const json& cell : row["cells"]) cells += cell["opportunities"].get<int64_t>();
        EXPECT_EQ(cells, matrix["totals"]["visible_opportunities"]) << side;
        EXPECT_EQ(matrix["rows"].size(), out["axes"]["rows"].size());
        EXPECT_EQ(matrix["columns"].size(), out["axes"]["actions"].size());
    }
    const auto rate = [](const json& counts) {
        return 100.0 * counts["hits"].get<double>() / counts["opportunities"].get<double>();
    };
    EXPECT_NEAR(out["descriptive_difference_pp"].get<double>(),
                rate(ann["context_counts"]) - rate(dee["context_counts"]), 0.005);
}

TEST_F(TwoPopulations, HoldingsBeyondTheRowLimitAreCountedAsOmitted) {
    exec("UPDATE stat_research_decisions SET holding='h' || (rowid % 9)");
    json params = body(account("Ann"), account("Dee"));
    params["presentation"]["row_limit"] = 4;
    const json out = report(params);
    EXPECT_EQ(out["axes"]["rows"].size(), 4u);
    EXPECT_GT(out["axes"]["total_rows"].get<int64_t>(), 4);
    for (const char* side : {"left", "right"}) {
        const json& matrix = out["sides"][side];
        EXPECT_TRUE(matrix["truncated"].get<bool>()) << side;
        EXPECT_TRUE(matrix["incomplete"].get<bool>()) << side;
        EXPECT_EQ(matrix["totals"]["omitted_opportunities"].get<int64_t>(),
                  matrix["totals"]["opportunities"].get<int64_t>() -
                      matrix["totals"]["visible_opportunities"].get<int64_t>());
    }
    EXPECT_GT(out["sides"]["left"]["totals"]["omitted_opportunities"].get<int64_t>() +
                  out["sides"]["right"]["totals"]["omitted_opportunities"].get<int64_t>(),
              0);
    // A side without a shown cell has zero counts and no big-blind average.
    bool zero = false;
    for (const char* side : {"left", "right"})
        for (const json& row : out["sides"][side]["rows"])
            for (const json& cell : row["cells"])
                if (cell["opportunities"] == 0) {
                    zero = true;
                    EXPECT_TRUE(cell["bb_average"].is_null());
                }
    EXPECT_TRUE(zero);
}

}  // namespace research_comparison_test
