// Research on the shown-unchanged basis through the research routes: the
// population becomes the decisions whose later show is certified unchanged,
// described by the shown holding, while the envelope accounts for every
// selected decision; pins reopen exactly that range.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/reports/report_service.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/spots/revealed_ranges.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace revealed_research_test {

using nlohmann::json;

// Dee's betting decisions in the four-player hand: the call and raise
// before her one-card exchange, then a bet and two checks pat to the show.
constexpr const char* SHOWN = "2\u20137 7-high low";

// Each test starts from four copies of one hand, imported under different ids, plus one saved
// statistic. Requests are built through request(), which reads the revision and hash at call time,
// so a test that wants outdated evidence has to change the database after building its request or
// reading its generation.
class ShownUnchangedResearch : public qm::testing::ResearchStore {
protected:
    // The base SetUp has to run first because it prepares the store that the import writes to. Row
    // ids are kept in import order, and spoil_evidence() depends on that order when it picks
    // hands[1] to hands[3].
    void SetUp() override {
        ResearchStore::SetUp();
        for (const char* id : {"2001", "2002", "2003", "2004"}) hands.push_back(import_one(qm::testing::four_player_hand(id)));
        // Draws are left out of the opportunity, so Dee has five opportunities in each hand: call,
        // raise, bet, check, check. Over four hands that gives the 20 selected decisions the tests
        // expect; adding a kind here changes those totals.
        betting = store->save_definition({{"name", "Aggression"},
                                          {"source", "decision"},
                                          {"families", {"draw"}},
                                          {"opportunity", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise", "call", "check", "fold"}}}},
                                          {"hit", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise"}}}}});
    }

    // Builds a complete request for Dee with every pin current at the moment of the call. At least
    // one hand must be imported already, since the game context is read back from the database
    // rather than written out here.
    json request(const json& definition, json extra = json::object()) {
        json out = {{"statistic_id", definition["id"]},
                    {"version", definition["version"]},
                    {"holding_basis", "later_reveal_unchanged"},
                    {"player", "Dee"},
                    {"expected_source_revision", store->read_revision()},
                    {"expected_definition_hash", qm::hud_manifest::canonical_hash(definition)},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store->database_epoch}};
        // The query has no ORDER BY, so the context is well defined just while the store holds
        // hands of a single game. Importing a second game would make the request depend on row
        // order.
        auto game = db().prepare(
            "SELECT room,family,variant,ruleset_id,currency,unit_scale,betting FROM participant_facts LIMIT 1");
        EXPECT_TRUE(game.step());
        // The bound 7 matches the seven selected columns, and each column name becomes the request
        // key. unit_scale is the one integer among them; reading it as text would put a string
        // where the request needs a number.
        for (int i = 0; i < 7; ++i) {
            const std::string name = game.column_name(i);
            out[name] = name == "unit_scale" ? json(game.column_int64(i)) : json(game.column_text(i));
        }
        out["game_kind"] = db().query_text("SELECT game_kind FROM hand_game_context LIMIT 1").value();
        // The caller's keys are merged last, so they replace defaults as well as add to them.
        // Passing {"player", ""} therefore overrides Dee instead of being ignored.
        out.update(extra);
        return out;
    }

    // The request for the saved group "pair" of Dee and Cy.
    json pair_request() {
        const json group = store->save_alias({{"id", "pair"},
                                              {"name", "Pair"},
                                              {"kind", "group"},
                                              {"members", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                                       {{"room", "PokerStars"}, {"player", "Cy"}}})}});
        // The alias revision comes from the save just made, which pins the group's present roster.
        // The player has to go afterwards, because request() fills in Dee and a request may not
        // combine a single account with a group.
        json grouped = request(betting, {{"alias_id", "pair"}, {"alias_revision", group["revision"]}});
        grouped.erase("player");
        return grouped;
    }

    // Hand 2 has no later-reveal row, hand 3's row is bound to an older
    // digest and hand 4's header is not "known".
    void spoil_evidence() {
        // Three hands lose their evidence in three different ways and hand 1 keeps its own. With
        // five decisions of Dee per hand, 15 become chronology_unavailable and 5 stay usable. The
        // pins test also relies on these writes moving the projection generation.
        exec("DELETE FROM revealed_range_hands WHERE hand_row_id=" + std::to_string(hands[1]));
        exec("UPDATE revealed_range_hands SET source_digest='older' WHERE hand_row_id=" + std::to_string(hands[2]));
        exec("UPDATE revealed_range_hands SET state='pending' WHERE hand_row_id=" + std::to_string(hands[3]));
    }

    // Database row ids in import order, not the site's hand numbers.
    std::vector<int64_t> hands;
    // The definition as the store returned it, with the id and version that request() copies.
    json betting;
};

// The envelope must divide all 20 decisions without a remainder: 3 unchanged, 2 exchanged before
// the show, 0 without a complete reveal and 15 unavailable. The last number is the three spoiled
// hands at five decisions each.
TEST_F(ShownUnchangedResearch, TheReportCountsOnlyCertifiedRevealsAndAccountsForTheRest) {
    spoil_evidence();
    const json answer = store->stat_research(request(betting));
    EXPECT_EQ(answer["schema_version"], 4);
    EXPECT_EQ(answer["holding_basis"], "later_reveal_unchanged");
    const json& envelope = answer["retrospective"];
    EXPECT_EQ(envelope["generation"], qm::revealed_range_projection::generation(db()));
    EXPECT_EQ(envelope["selected_decisions"], 20);
    // Hand 1 supplies all three: the bet and the two checks that follow Dee's exchange. Her call
    // and raise came before it, so the cards she showed were not yet the cards she held, and those
    // two count as exchanged.
    EXPECT_EQ(envelope["unchanged_complete"], 3);
    EXPECT_EQ(envelope["exchanged_before_reveal"], 2);
    EXPECT_EQ(envelope["no_complete_reveal"], 0);
    EXPECT_EQ(envelope["chronology_unavailable"], 15);
    // Both source kinds are compared as one object, so a kind with no reveals must still be
    // reported as 0 rather than left out.
    EXPECT_EQ(envelope["reveal_source_counts"], (json{{"show", 3}, {"terminal_summary", 0}}));
    EXPECT_EQ(envelope["eligible_selected_decisions"], 3);

    // The research population is the three eligible decisions, each under
    // the holding shown at the end.
    bool seen = false;
    // The loop skips other dimensions, so an answer without a holding dimension would run no check
    // at all; the seen flag turns that case into a failure.
    for (const json& dimension : answer["dimensions"]) {
        if (dimension["id"] != "holding") continue;
        seen = true;
        // This has to be an ASSERT because the next lines read groups[0].
        ASSERT_EQ(dimension["groups"].size(), 1u) << dimension.dump();
        EXPECT_EQ(dimension["groups"][0]["bucket"], SHOWN);
        EXPECT_EQ(dimension["groups"][0]["decisions"], 3);
    }
    EXPECT_TRUE(seen);
    // The statistic's own counts stay those of every selected decision.
    EXPECT_EQ(answer["counts"]["opportunities"], 20);
    // The request named no decision kind, yet the answer states the one that was applied, so the
    // returned controls can be sent back without relying on a default.
    EXPECT_EQ(answer["controls"]["decision"], "betting");
    // Two separate generations are returned as pins: the research projection's here and the
    // later-reveal projection's on the next line. An exact reopening needs both.
    EXPECT_EQ(answer["controls"]["expected_generation"], answer["generation"]);
    EXPECT_EQ(answer["controls"]["expected_retrospective_generation"], envelope["generation"]);
    EXPECT_EQ(answer["filters"]["player"], "Dee");
    EXPECT_EQ(answer["boundaries"][0], qm::revealed_ranges::RESEARCH_BOUNDARY);
    // The boundary for shown ranges is put in front of the ordinary ones and does not replace
    // them.
    EXPECT_GT(answer["boundaries"].size(), 1u);
    EXPECT_EQ(answer["source_revision"], store->read_revision());
    EXPECT_EQ(answer["definition_hash"], qm::hud_manifest::canonical_hash(betting));
}

// No evidence is spoiled here, so all four hands qualify and each contributes the same three
// decisions. The test checks that the shown holding sits in its own observation object and does
// not overwrite the decision's holding.
TEST_F(ShownUnchangedResearch, TheSamplePageKeepsTheCausalHoldingBesideTheReveal) {
    const json page = store->stat_research_hands(request(betting, {{"limit", 10}}));
    EXPECT_EQ(page["holding_basis"], "later_reveal_unchanged");
    // The hands are copies, so their event indexes repeat and the set reduces them to one hand's
    // worth. It proves which decisions appear, not how many.
    std::set<int64_t> events;
    for (const json& hand : page["hands"]) {
        for (const json& decision : hand["research_decisions"]) {
            EXPECT_EQ(decision["player"], "Dee");
            events.insert(decision["event_index"].get<int64_t>());
            const json& observation = decision["retrospective_observation"];
            EXPECT_EQ(observation["classification"], "unchanged_complete");
            EXPECT_EQ(observation["holding"], SHOWN);
            EXPECT_EQ(observation["source_kind"], "show");
            // The holding known before the decision, not the shown one.
            EXPECT_NE(decision["holding"], SHOWN);
            // The helper name for the earlier holding must not leak into the answer; the plain
            // holding member already carries that value.
            EXPECT_FALSE(decision.contains("causal_holding"));
        }
    }
    EXPECT_EQ(events, (std::set<int64_t>{13, 19, 24}));
}

// The report groups by the shown cards, while the sample page keeps what was known before the
// decision in the main field and adds the shown composition under retrospective names.
TEST_F(ShownUnchangedResearch, CompositionsAreClassifiedFromTheShownCards) {
    const json grouped = request(betting, {{"dimension", "holding_composition"}});
    const json answer = store->stat_research(grouped);
    // A vector is used instead of a set so that a repeated bucket would make the comparison fail;
    // exactly one group may exist.
    std::vector<json> buckets;
    for (const json& dimension : answer["dimensions"])
        if (dimension["id"] == "holding_composition")
            for (const json& group : dimension["groups"]) buckets.push_back(group["bucket"]);
    EXPECT_EQ(buckets, std::vector<json>{"2\u20137 7\u20135 low"});
    // The page shows the composition known before the decision, with the
    // shown one beside it.
    const json page = store->stat_research_hands(grouped);
    int decisions = 0;
    for (const json& hand : page["hands"]) {
        for (const json& decision : hand["research_decisions"]) {
            ++decisions;
            EXPECT_EQ(decision["holding_composition"], "Unclassified \u00b7 unknown holding");
            EXPECT_EQ(decision["retrospective_holding_composition"], "2\u20137 7\u20135 low");
            EXPECT_EQ(decision["retrospective_holding_composition_detail"]["state"], "known");
            EXPECT_FALSE(decision.contains("causal_holding_composition"));
        }
    }
    // Four hands with three eligible decisions each give 12, so the page left out no hand even
    // though the request set no limit.
    EXPECT_EQ(decisions, 12);
}

// Pooling adds the members' decisions: 4 x (5 + 6) = 44 selected and 4 x (3 + 4) = 28 eligible.
// Research and the matrix must arrive at the same 28.
TEST_F(ShownUnchangedResearch, ASavedGroupPoolsTheShownRangesOfItsMembers) {
    const json grouped = pair_request();
    // Per hand Dee has five betting decisions and Cy six; eligible are
    // Dee's three and Cy's four after their exchanges.
    const json answer = store->stat_research(grouped);
    EXPECT_EQ(answer["research_group"]["alias_id"], "pair");
    EXPECT_EQ(answer["retrospective"]["unchanged_complete"], 28);
    EXPECT_EQ(answer["retrospective"]["selected_decisions"], 44);

    // The report service works on the store's own connection and is pinned to the revision read
    // here, so nothing may be imported between this line and the comparison.
    const qm::report_service::ReportService reports(*store->db, {.source_revision = store->read_revision()});
    const json matrix = json(qm::spot_comparison_report::spot_comparison(reports, grouped));
    EXPECT_EQ(matrix["totals"]["eligible_opportunities"], 28);
    // Equal hashes show that both reports resolved the alias to the same roster, not merely to the
    // same name.
    EXPECT_EQ(matrix["research_group"]["membership_hash"], answer["research_group"]["membership_hash"]);
    int64_t visible = 0;
    for (const json& row : matrix["rows"]) {
        for (const json& cell : row["cells"]) {
            visible += cell["opportunities"].get<int64_t>();
            EXPECT_EQ(cell["research"]["researchGroup"]["alias_id"], "pair");
        }
    }
    EXPECT_EQ(visible, matrix["totals"]["visible_opportunities"]);
    // Eligible decisions hidden by row or column limits must be counted as omitted, so visible
    // cells plus omissions always come back to 28.
    EXPECT_EQ(visible + matrix["totals"]["omitted_opportunities"].get<int64_t>(), 28);
}

// A cell selection narrows the eligible decisions, while the envelope still describes the whole
// range. Once the evidence moves, the same pinned request must be refused instead of answered from
// newer data.
TEST_F(ShownUnchangedResearch, PinsAndCellsReopenTheExactRange) {
    // Read before spoil_evidence() runs, so it later serves as the outdated pin.
    const std::string generation = qm::revealed_range_projection::generation(db());
    const json current = store->stat_research(request(betting));
    const json cell = {{"schema_version", 1}, {"holding", SHOWN}, {"action", "check"}};

    // The later-reveal generation is supplied but the research generation is missing; one pin
    // alone is not enough for a cell.
    EXPECT_EQ(qm::testing::error_text([&] {
                  store->stat_research(request(betting, {{"retrospective_selection", cell},
                                                         {"expected_retrospective_generation", generation}}));
              }),
              "Exact retrospective cells require both projection generation pins");
    // The selection travels as JSON text here and as an object in the matrix test; the answer
    // returns it as an object either way.
    const json pinned = request(betting, {{"retrospective_selection", cell.dump()},
                                          {"expected_generation", current["generation"]},
                                          {"expected_retrospective_generation", generation}});
    const json narrowed = store->stat_research(pinned);
    EXPECT_EQ(narrowed["retrospective"]["selection"], cell);
    // Two checks per hand over four hands give 8. The bet has the same holding but another action,
    // so it stays among the 12 unchanged decisions and out of the selection.
    EXPECT_EQ(narrowed["retrospective"]["eligible_selected_decisions"], 8);
    EXPECT_EQ(narrowed["retrospective"]["unchanged_complete"], 12);  // four hands, three each
    const json page = store->stat_research_hands(pinned);
    std::set<int64_t> events;
    for (const json& hand : page["hands"])
        for (const json& decision : hand["research_decisions"]) events.insert(decision["event_index"].get<int64_t>());
    EXPECT_EQ(events, (std::set<int64_t>{19, 24}));

    // A later-reveal row rewritten after the pin was read.
    spoil_evidence();
    try {
        store->stat_research(pinned);
        // Without this line a request that raised nothing would let the test pass. An exception of
        // another type is not caught here and fails the test as well.
        ADD_FAILURE() << "a moved generation was answered";
    } catch (const qm::core::ConflictError& error) {
        EXPECT_EQ(std::string(error.what()), "Retrospective projection changed; reopen its exact range");
    }
}

// Four refusals or narrowings that protect the population: draw questions, mixed questions, hits
// alone and an unclear player scope.
TEST_F(ShownUnchangedResearch, DrawQuestionsAndWidePopulationsAreRefused) {
    const json draws = store->save_definition({{"name", "Draws"},
                                               {"source", "decision"},
                                               {"families", {"draw"}},
                                               {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "draw"}}},
                                               {"hit", {{"field", "draw_count"}, {"op", "eq"}, {"value", 0}}}});
    EXPECT_EQ(qm::testing::error_text([&] { store->stat_research(request(draws)); }),
              "This statistic has draw opportunities; explicitly choose a betting question");
    // Draw opportunities beside betting ones: the betting ones are researched.
    const json mixed = store->save_definition({{"name", "Every decision"},
                                               {"source", "decision"},
                                               {"families", {"draw"}},
                                               {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                               {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    // The "ne none" opportunity also matches draws, so equal counts show that those draws were
    // dropped before decisions were selected.
    EXPECT_EQ(store->stat_research(request(mixed))["retrospective"]["selected_decisions"],
              store->stat_research(request(betting))["retrospective"]["selected_decisions"]);
    EXPECT_EQ(qm::testing::error_text([&] { store->stat_research(request(betting, {{"population", "hits"}})); }),
              "Shown unchanged ranges require the full opportunity population");
    // The empty value replaces Dee and no alias is given, so the request names neither an account
    // nor a group.
    EXPECT_EQ(qm::testing::error_text([&] { store->stat_research(request(betting, {{"player", ""}})); }),
              "Choose one exact account or saved group, without combining actor scopes");
}

// Columns are chosen and counted from every decision, rows and cells from eligible reveals. With
// one column, the 3 eligible decisions split into 2 visible checks and 1 omitted bet.
TEST_F(ShownUnchangedResearch, TheMatrixCountsEligibleRevealsInsideTheCausalColumns) {
    spoil_evidence();
    const qm::report_service::ReportService reports(*store->db, {.source_revision = store->read_revision()});
    // One column: Dee checks twice a hand, so her bets fall outside it.
    const json out = json(qm::spot_comparison_report::spot_comparison(reports, request(betting, {{"action_limit", 1}})));
    EXPECT_EQ(out["kind"], "draw_spot_comparison");
    EXPECT_EQ(out["schema_version"], 4);
    EXPECT_EQ(out["holding_basis"], "later_reveal_unchanged");
    EXPECT_EQ(out["boundaries"][0], qm::revealed_ranges::MATRIX_BOUNDARY);
    EXPECT_EQ(out["retrospective"]["chronology_unavailable"], 15);
    EXPECT_EQ(out["incomplete"], true);
    // Counts stay causal; the rows count only the eligible reveals.
    EXPECT_EQ(out["counts"]["opportunities"], 20);
    EXPECT_EQ(out["totals"]["opportunities"], 20);
    EXPECT_EQ(out["totals"]["eligible_opportunities"], 3);
    EXPECT_EQ(out["totals"]["visible_opportunities"], 2);
    EXPECT_EQ(out["totals"]["omitted_opportunities"], 1);
    ASSERT_EQ(out["columns"].size(), 1u);
    const json& column = out["columns"][0];
    EXPECT_EQ(column["action"], "check");
    EXPECT_EQ(column["opportunities"], 8);  // every causal check
    // The column's 8 checks divide by evidence: 2 from the intact hand and 2 from each of the
    // three spoiled hands, which makes 2 + 6.
    EXPECT_EQ(column["unchanged_complete"], 2);
    EXPECT_EQ(column["chronology_unavailable"], 6);
    ASSERT_EQ(out["rows"].size(), 1u);
    const json& row = out["rows"][0];
    EXPECT_EQ(row["holding"], SHOWN);
    // The row total includes the bet whose column was cut, so it is larger than the sum of the
    // cells on display.
    EXPECT_EQ(row["opportunities"], 3);
    ASSERT_EQ(row["cells"].size(), 1u);
    const json& cell = row["cells"][0];
    EXPECT_EQ(cell["opportunities"], 2);
    // The cell offers two denominators for its 2 decisions: all 8 checks of the column, and the 3
    // eligible decisions of its holding row.
    EXPECT_EQ(cell["action_opportunities"], 8);
    EXPECT_EQ(cell["eligible_action_reveals"], 2);
    EXPECT_EQ(cell["holding_row_decisions"], 3);
    EXPECT_EQ(cell["big_blinds"]["decision_count"], 2);
    EXPECT_EQ(cell["research"]["holdingBasis"], "later_reveal_unchanged");
    EXPECT_EQ(cell["research"]["retrospectiveSelection"],
              (json{{"schema_version", 1}, {"holding", SHOWN}, {"action", "check"}}));
    EXPECT_EQ(cell["research"]["controls"]["expected_retrospective_generation"],
              qm::revealed_range_projection::generation(db()));
    EXPECT_EQ(out["controls"]["expected_retrospective_generation"], out["retrospective"]["generation"]);
    EXPECT_EQ(out["cashflow"]["visible_matrix_only"], true);
    ASSERT_EQ(out["cashflow"]["groups"].size(), 1u);
    // Cashflow follows the visible cells, so the omitted bet is missing from this count too.
    EXPECT_EQ(out["cashflow"]["groups"][0]["decision_count"], 2);

    // The cell's pin reopens exactly its decisions as Research.
    const json& pin = cell["research"];
    // The pin is flattened back into one request. Its camel-case members have to be mapped by hand
    // to the snake-case names the research route reads.
    json reopened = pin["filters"];
    reopened.update(pin["controls"]);
    reopened.update({{"statistic_id", pin["id"]},
                     {"version", pin["version"]},
                     {"holding_basis", pin["holdingBasis"]},
                     {"retrospective_selection", pin["retrospectiveSelection"]},
                     {"expected_source_revision", pin["sourceRevision"]},
                     {"expected_definition_hash", pin["expectedDefinitionHash"]}});
    const json research = store->stat_research(reopened);
    // The count of 2 must survive the round trip from matrix cell to Research.
    EXPECT_EQ(research["retrospective"]["eligible_selected_decisions"], cell["opportunities"]);

    // A cell selection is for exact Research, not for the matrix.
    const json cell_request =
        request(betting, {{"retrospective_selection", {{"schema_version", 1}, {"holding", SHOWN}, {"action", "check"}}}});
    EXPECT_EQ(qm::testing::error_text([&] { qm::spot_comparison_report::spot_comparison(reports, cell_request); }),
              "Open the complete shown range; a cell selection is for exact Research and histories");
}

// Two ways of computing the matrix must agree. Comparing answers alone would not show that two
// ways ran, so the executed SQL is traced and the evidence statements are counted for each.
TEST_F(ShownUnchangedResearch, TheMatrixReadingItsEvidenceOnceAnswersAsEveryStatementComputingIt) {
    spoil_evidence();
    const json grouped = pair_request();
    const qm::report_service::ReportService reports(*store->db, {.source_revision = store->read_revision()});
    // The evidence of the held road reads the comparison's held population;
    // the old road builds the research chain in each evidence statement.
    const auto evidence_chains = [](const qm::testing::StatementTrace& trace) {
        // A statement counts when it holds both fragments, which means it builds the evidence and
        // the research chain together. Rewording either piece of SQL would make this count 0 and
        // void the check.
        std::size_t found = 0;
        for (const std::string& sql : trace.sql)
            if (sql.find("revealed_evidence AS (SELECT revealed_source.*") != std::string::npos &&
                sql.find("research_base AS (") != std::string::npos) {
                ++found;
            }
        return found;
    };
    // Three questions under two sets of limits give six comparisons. The tight limits matter
    // because omitted rows and columns must agree as well.
    for (const json& question : {request(betting), request(betting, {{"facing", "unopened"}}), grouped}) {
        for (const json& limits : {json::object(), json{{"action_limit", 1}, {"row_limit", 4}, {"cashflow_limit", 1}}}) {
            json asked = question;
            asked.update(limits);
            json held;
            {
                // The inner braces end this trace before the second one starts on the same
                // connection.
                const qm::testing::StatementTrace trace(db());
                held = json(qm::spot_comparison_report::spot_comparison(reports, asked));
                EXPECT_EQ(evidence_chains(trace), 0u) << asked;
                // This shorter fragment also occurs inside the revealed_evidence text, so it finds
                // the evidence under either name; exactly one such statement may run.
                EXPECT_EQ(trace.count("evidence AS (SELECT revealed_source.*"), 1u) << asked;
            }
            // Two empty matrices would compare equal and prove nothing, so both rows and cashflow
            // groups must exist.
            ASSERT_FALSE(held["rows"].empty()) << asked;
            ASSERT_FALSE(held["cashflow"]["groups"].empty()) << asked;
            // The switch works by its lifetime: it stays in force until the end of this loop pass,
            // and the next pass begins without it.
            const qm::held_population::RecomputeEveryStatement recompute;
            const qm::testing::StatementTrace trace(db());
            EXPECT_EQ(json(qm::spot_comparison_report::spot_comparison(reports, asked)), held) << asked;
            EXPECT_GT(evidence_chains(trace), 1u) << asked;
        }
    }
}

}  // namespace revealed_research_test
