// The two-population comparison over imported hands: admission refusals in
// their order, receipts and hashes, one view for identical sides, the
// synthetic ready coverage of an unconditioned question, truncation, and
// each side agreeing with the single-population matrix of its accounts.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_comparison.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/alias_scope.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace research_comparison_test {

using nlohmann::json;
using qm::research_comparison::ResearchComparison;

// Drives the two-population comparison through its two entry points: a report over both sides, and
// pages of hands drawn from one side of that report. Tests build a complete request with body() or
// shown(), change a copy, and check either the refusal text or the counts. A page is tied to its
// report by the comparison hash and the source revision, so the report has to be run first and the
// revision below has to be the same in both calls. Expected counts follow from ten identical
// imported hands, or from a second engine asked the same question. The last fixture does this over
// real histories and compares each side with single-population research.
constexpr const char* REVISION = "revision-9";
// What Dee shows at the end of every hand, pat since the first draw.
constexpr const char* DEE_SHOWN = "2\u20137 7-high low";

// The exact selector of a one-account population. Its room must equal the room in the question's
// filters, so another room is passed only to provoke a refusal.
json account(const char* player, const char* room = "PokerStars") {
    return {{"kind", "account"}, {"room", room}, {"player", player}};
}

// Holds the imported hands, one saved statistic and the request builders. Tests take a full valid
// request and alter a single part, so a refusal can be traced to that part.
class TwoPopulations : public qm::testing::ResearchStore {
protected:
    // The saved definition; its id and version go into the questions built by body().
    json statistic;
    // Pins the content of the definition. A question that carries another hash is refused as a
    // conflict, even when id and version are right.
    std::string definition_hash;

    // Ten four-player hands; every decision is an opportunity, raises hit.
    void SetUp() override {
        ResearchStore::SetUp();
        json hands = json::array();
        for (int i = 0; i < 10; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(7100 + i)));
        // Later expectations are multiples of ten hands, so a partial import has to stop the test
        // here.
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 10);
        // The question filters on cash games, so the stored contexts are set to that kind before
        // any report runs.
        exec("UPDATE hand_game_context SET game_kind='cash'");
        qm::analytics::Analytics engine(db());
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
        // Hashes the definition as read back by id and version, which is the stored form the
        // comparison has to match.
        definition_hash = qm::hud_manifest::canonical_hash(engine.definition(statistic["id"], statistic["version"]));
    }

    // Builds a full request from defaults plus two sets of overrides. Controls have their own
    // argument because update() replaces whole top-level members: passing controls within
    // question_extra would discard the defaults for the others.
    json body(const json& left, const json& right, json question_extra = json::object(),
              json controls_extra = json::object()) {
        json controls = {{"round", nullptr}, {"facing", "any"},      {"decision", "all"},
                         {"opponent", "any"}, {"population", "opportunities"}, {"opponent_basis", "aggressor"}};
        // Callers write {} for an argument they skip, and that makes a null json, which update()
        // would reject with an exception. The same guard protects the question below.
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
        // Applied last, so an override here wins over any default, and an unknown key is added as
        // it stands. The test of an open question relies on that.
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

    // The same question on the shown-unchanged basis, betting decisions only.
    json shown(const json& left, const json& right, json question_extra = json::object()) {
        // Works on its own copy of the overrides. The basis comes with betting decisions because a
        // request for this basis over all decisions is refused.
        question_extra["holding_basis"] = "later_reveal_unchanged";
        return body(left, right, question_extra, {{"decision", "betting"}});
    }

    // One page of a report's side, bound to its comparison hash.
    json page(const json& report_body, const json& answered, const json& selection) {
        // Starts from the same request as the report, since the comparison hash is checked against
        // the question and populations in it. The limit of 100 is the widest page admitted, which
        // lets all ten hands fit on one page.
        json params = report_body;
        params["expected_source_revision"] = REVISION;
        params["expected_comparison_hash"] = answered["comparison_hash"];
        params["limit"] = 100;
        params["offset"] = 0;
        params["selection"] = selection;
        // Each call builds a fresh comparison with a callback that does nothing, so no state is
        // carried over from the report in the object.
        ResearchComparison comparison(db(), [] {});
        return json(comparison.hands(params, "user", std::string(REVISION)));
    }

    // The dataset given here is the one body() expects; a request that expects another dataset
    // ends in a conflict.
    json report(const json& params) {
        ResearchComparison comparison(db(), [] {});
        return json(comparison.report(params, "user", std::string(REVISION)));
    }

    // Gives the error text of a report, or "(no error)" when the request is admitted.
    std::string refusal(const json& params) {
        return qm::testing::error_text([&] { report(params); });
    }

    // Saves the alias first and puts the revision it returns into the selector, so the population
    // is frozen at that state. The kind argument changes only the saved alias: the selector still
    // says group, which is how a person alias gets as far as its own refusal.
    json group(const char* id, json members, const char* kind = "group") {
        const json saved = store->save_alias({{"id", id}, {"name", id}, {"kind", kind}, {"members", members}});
        return {{"kind", "group"}, {"alias_id", id}, {"alias_revision", saved["revision"]}};
    }

    // The single-population matrix of one account over the same question.
    json single(const char* player) {
        // Serves as an independent reference: another report class answers for one player, without
        // a source revision.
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
    // Its only member plays in another room, so the filter on the common room leaves nobody.
    const json others = group("elsewhere", json::array({{{"room", "Club"}, {"player", "Zed"}}}));
    const json person = group("me", json::array({{{"room", "PokerStars"}, {"player", "Ann"}}}), "person");
    const json ann = account("Ann");
    // A limit belongs to a page request and makes a report request one with an unknown member.
    json with_limit = body(ann, ann);
    with_limit["limit"] = 10;
    json schema3 = body(ann, ann);
    schema3["schema_version"] = 3;
    // Both sides are Ann, so taking the left accounts out of the right side empties it.
    json excluded = body(ann, ann);
    excluded["overlap_policy"] = "exclude_left_from_right";
    json no_policy = body(ann, ann);
    no_policy["overlap_policy"] = "drop";
    json open_limits = body(ann, ann);
    open_limits["presentation"].erase("cashflow_limit");
    json player_filter = body(ann, ann);
    // Set in place because an override named filters would replace the entire filter object.
    player_filter["question"]["filters"]["player"] = "Ann";
    // The room, person and exclusion cases get past the request's shape and fail on the
    // populations. The case of the shown basis over all decisions uses body() on purpose, as
    // shown() would add the betting control that makes it valid. The open shown cell differs from
    // an accepted one by its missing schema_version.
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
        {"a cell on the causal basis",
         body(ann, ann, {{"retrospective_selection", {{"schema_version", 1}, {"holding", "h"}, {"action", "bet"}}}}),
         "Choose an explicit supported holding basis"},
        {"an open shown cell", shown(ann, ann, {{"retrospective_selection", {{"holding", "h"}, {"action", "bet"}}}}),
         "Provide the exact retrospective holding and action"},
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

    // Conflicts are checked by type, since they mean that the data or definition moved on, in
    // contrast to a request that is malformed.
    json stale = body(ann, ann);
    stale["expected_dataset"] = "demo";
    EXPECT_THROW(report(stale), qm::alias_scope::ResearchComparisonConflict);
    // The right length for a hash, so the refusal is about its value and not its form.
    json changed = body(ann, ann, {{"expected_definition_hash", std::string(64, 'a')}});
    EXPECT_THROW(report(changed), qm::alias_scope::ResearchComparisonConflict);
    json pinned = body(ann, ann);
    pinned["expected_comparison_hash"] = std::string(64, 'b');
    EXPECT_EQ(refusal(pinned), "The shared question, population or source changed; refresh both sides");
    // The pinned request is accepted with the hash of the unpinned one, so the pin itself does not
    // enter the hash.
    pinned["expected_comparison_hash"] = report(body(ann, ann))["comparison_hash"];
    EXPECT_NO_THROW(report(pinned));
}

TEST_F(TwoPopulations, APageIsAdmittedAgainstItsReportHash) {
    const json ann = account("Ann");
    const json report_body = body(ann, account("Dee"));
    // Written out here instead of through the fixture's page(), which this local name hides, so
    // that single members can be removed or replaced.
    json page = report_body;
    page["expected_source_revision"] = REVISION;
    page["expected_comparison_hash"] = report(report_body)["comparison_hash"];
    page["limit"] = 10;
    page["offset"] = 0;
    page["selection"] = {{"side", "left"}, {"mode", "hits"}, {"cell", nullptr}};
    // Goes through hands(), because the admission of a page differs from that of a report: the
    // comparison hash, for one, is required here and optional there.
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
    // The cell has all its members and differs only in a holding state that does not exist.
    open_cell["selection"]["cell"] = {{"action", "raise"}, {"holding", "h1"}, {"holding_state", "guessed"}};
    json wide = page;
    // One above the widest page.
    wide["limit"] = 101;
    json stale = page;
    // Well formed but of no report, as happens when a page is asked for after its report has gone
    // out of date.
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
    // Dee is saved before Ann, while the page lists Ann first, so the order of members on a page
    // is not the saved order.
    const json regs = group("pair", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                 {{"room", "PokerStars"}, {"player", "Ann"}}}));
    // Ann is on the left and also in the group on the right, which makes every hand on the right's
    // page an overlap.
    const json report_body = body(account("Ann"), regs);
    const json out = report(report_body);
    const auto opened = [&](const json& selection) { return page(report_body, out, selection); };
    const json& right = out["sides"]["right"];
    const json cell = right["rows"][0]["cells"][0];
    // The cell is handed back exactly as the report's drilldown gave it, which is how a reader
    // moves from the matrix to its hands.
    const json sample = opened({{"side", "right"}, {"mode", "opportunities"}, {"cell", cell["drilldown"]["cell"]}});
    EXPECT_EQ(sample["kind"], "two_population_research_comparison_hands");
    EXPECT_EQ(sample["comparison_hash"], out["comparison_hash"]);
    EXPECT_EQ(sample["population_hashes"]["right"], out["populations"]["right"]["population_hash"]);
    // The total of a page counts hands. A cell can have more decisions than hands, so the
    // decisions are added up separately below.
    EXPECT_EQ(sample["total"], cell["hands"]);
    EXPECT_EQ(sample["side_summary"]["context_counts"]["opportunities"], right["context_counts"]["opportunities"]);
    EXPECT_EQ(sample["side_summary"]["population"], right["population"]);
    // The page asks the engine for its coverage; on complete projections it
    // agrees with the report's synthetic ready packet.
    EXPECT_EQ(sample["side_summary"]["conditional_coverage"], right["conditional_coverage"]);
    // Guards the loop, which would pass without checking anything on an empty page.
    ASSERT_FALSE(sample["hands"].empty());
    int64_t opportunities = 0;
    for (const json& hand : sample["hands"]) {
        ASSERT_EQ(hand["members"].size(), 2u);
        EXPECT_EQ(hand["members"][0]["player"], "Ann");
        EXPECT_EQ(hand["members"][1]["player"], "Dee");
        EXPECT_EQ(hand["selected_player_hands"], 2);
        EXPECT_EQ(hand["overlap"], true);
        // The side's result for a hand is the sum over its seated members, here both players.
        EXPECT_EQ(hand["side_net"], hand["members"][0]["net"].get<int64_t>() + hand["members"][1]["net"].get<int64_t>());
        EXPECT_TRUE(hand.contains("review_summary"));
        for (const json& member : hand["members"]) opportunities += member["opportunities"].get<int64_t>();
    }
    // Holds only because the page contains all of the cell's hands; a shorter page would add up to
    // less.
    EXPECT_EQ(opportunities, cell["opportunities"]);
    // Raises always hit: the raise cell has no misses.
    json raise_cell;
    for (const json& item : right["rows"][0]["cells"])
        if (item["action"] == "raise") raise_cell = item["drilldown"]["cell"];
    // Without this check a missing raise column would send a null cell, and that selects the whole
    // side instead of one cell.
    ASSERT_FALSE(raise_cell.is_null());
    EXPECT_EQ(opened({{"side", "right"}, {"mode", "misses"}, {"cell", raise_cell}})["total"], 0);
    // Counted in hands: all ten have a raise in this cell by one of the group's members.
    EXPECT_EQ(opened({{"side", "right"}, {"mode", "hits"}, {"cell", raise_cell}})["total"], 10);
}

TEST_F(TwoPopulations, APageReadingItsSideOnceAnswersAsRecomputingItInEveryStatement) {
    const json regs = group("trio", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                 {{"room", "PokerStars"}, {"player", "Ann"}},
                                                 {{"room", "PokerStars"}, {"player", "Bob"}}}));
    // The text that marks the single materialized read of a side's members. Counting statements
    // that contain it tells which of the two ways of reading was used, since the answers are
    // equal.
    const std::string members = "sample_members AS MATERIALIZED (SELECT hand_row_id,timestamp FROM comparison_members)";
    // The second request narrows the opponent, so the comparison also covers a question with an
    // added condition.
    for (const json& report_body : {body(account("Ann"), regs), body(account("Ann"), regs, {}, {{"opponent", "other"}})}) {
        const json out = report(report_body);
        for (const char* side : {"left", "right"}) {
            const json& rows = out["sides"][side]["rows"];
            ASSERT_FALSE(rows.empty()) << side;
            // The null entry comes first and stands for the whole side without a cell; the cells
            // of its first row follow.
            std::vector<json> cells = {nullptr};
            for (const json& cell : rows[0]["cells"]) cells.push_back(cell["drilldown"]["cell"]);
            for (const json& cell : cells) {
                for (const char* mode : {"opportunities", "hits", "misses"}) {
                    json params = report_body;
                    // Starting at the second hand and stopping after three makes the order and the
                    // cut of the page matter, so two readings that sort differently would not
                    // agree.
                    params.update({{"expected_source_revision", REVISION},
                                   {"expected_comparison_hash", out["comparison_hash"]},
                                   {"limit", 3},
                                   {"offset", 1},
                                   {"selection", {{"side", side}, {"mode", mode}, {"cell", cell}}}});
                    // Runs the same request from scratch each time, so the second answer cannot
                    // reuse the first object.
                    const auto answer = [&] {
                        ResearchComparison comparison(db(), [] {});
                        return json(comparison.hands(params, "user", std::string(REVISION)));
                    };
                    json held;
                    {
                        // The inner block ends this trace before the second one begins, which
                        // keeps the two counts apart.
                        const qm::testing::StatementTrace trace(db());
                        held = answer();
                        EXPECT_EQ(trace.count(members), 1u) << params;
                    }
                    if (cell.is_null() && std::string(mode) == "opportunities") {
                        // With an offset of 1 a single hand would give an empty page, and two
                        // empty pages would be equal without proving much.
                        EXPECT_GT(held["total"], 1) << params;
                    }
                    // In force from here to the end of the iteration, so it must be declared after
                    // the first answer has been taken. The next answer reads the side anew in each
                    // statement and has to match.
                    const qm::held_population::RecomputeEveryStatement recompute;
                    const qm::testing::StatementTrace trace(db());
                    EXPECT_EQ(answer(), held) << params;
                    EXPECT_EQ(trace.count(members), 0u) << params;
                }
            }
        }
    }
}

TEST_F(TwoPopulations, OneAccountOnBothSidesIsOneViewWithEqualSides) {
    const json out = report(body(account("Ann"), account("Ann")));
    EXPECT_EQ(out["kind"], "two_population_research_comparison");
    EXPECT_EQ(out["source_revision"], REVISION);
    // Equal sides; only the cells' drilldowns name their own side.
    for (const char* key : {"counts", "context_counts", "conditional_coverage", "population", "coverage", "totals",
                            "columns", "cashflow", "incomplete"}) {
        // Rows are left out of the keys because their drilldowns carry the name of the side and so
        // differ by design.
        EXPECT_EQ(out["sides"]["left"][key], out["sides"]["right"][key]) << key;
    }
    EXPECT_EQ(out["sides"]["right"]["rows"][0]["cells"][0]["drilldown"]["side"], "right");
    const json& left = out["sides"]["left"];
    // Two decisions in each of ten hands.
    EXPECT_EQ(left["totals"]["opportunities"], 20);
    EXPECT_EQ(out["overlap"]["selected_opportunities"], 20);
    // One account on both sides counts once as shared, and each of its 20 decisions is shared too.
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
    // This hash covers just the list of accounts, with no trace of how the population was selected
    // or of its counts.
    EXPECT_EQ(receipt["membership_hash"],
              qm::hud_manifest::canonical_hash({{"members", {{{"room", "PokerStars"}, {"player", "Ann"}}}}}));
}

// The text "2" and the number 2 select the same decisions but are different questions. The value
// is echoed as sent, so both hashes differ while the totals agree.
TEST_F(TwoPopulations, RoundTextIsKeptAndCausalContextIsAccepted) {
    const json ann = account("Ann");
    const json text = report(body(ann, ann, {}, {{"round", "2"}}));
    const json number = report(body(ann, ann, {}, {{"round", 2}}));
    EXPECT_EQ(text["question"]["controls"]["round"], "2");
    EXPECT_NE(text["question_hash"], number["question_hash"]);
    EXPECT_NE(text["comparison_hash"], number["comparison_hash"]);
    EXPECT_EQ(text["sides"]["left"]["totals"], number["sides"]["left"]["totals"]);
    // The opponent context is known at the time of the decision and may narrow the question,
    // unlike the later response that the admission test sees refused.
    EXPECT_NO_THROW(report(body(ann, ann, {{"constraints", {{{"dimension", "opponent_context"}, {"bucket", "any"}}}}})));
}

TEST_F(TwoPopulations, EachSideMatchesItsOwnAccountsAndExclusionsAreReceipted) {
    // Each member has a different fate: Dee at index 0 stays, Zed is dropped for his room, and Ann
    // is dropped as the left account.
    const json regs = group("regs", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                 {{"room", "Club"}, {"player", "Zed"}},
                                                 {{"room", "PokerStars"}, {"player", "Ann"}}}));
    json params = body(account("Ann"), regs);
    params["overlap_policy"] = "exclude_left_from_right";
    const json out = report(params);
    const json& right = out["populations"]["right"];
    EXPECT_EQ(right["saved_member_count"], 3);
    // Indexes refer to the saved order, so the receipt can be matched to the alias. The 3 saved
    // members are accounted for as 1 kept, 1 in another room and 1 overlapping.
    EXPECT_EQ(right["effective_member_indexes"], json::array({0}));
    EXPECT_EQ(right["excluded_other_room_members"], 1);
    EXPECT_EQ(right["excluded_overlap_members"], 1);
    // The overlap is given before and after the policy: Ann is shared in the saved populations and
    // no longer shared once she is excluded.
    EXPECT_EQ(out["overlap"]["saved_accounts"], 1);
    EXPECT_EQ(out["overlap"]["effective_accounts"], 0);

    const json ann = single("Ann");
    const json dee = single("Dee");
    // Dee alone can stand for the right side because the exclusions leave nobody else in it.
    for (const auto& [side, oracle] : {std::pair{"left", ann}, std::pair{"right", dee}}) {
        const json& matrix = out["sides"][side];
        EXPECT_EQ(matrix["context_counts"]["opportunities"], oracle["context_counts"]["opportunities"]) << side;
        EXPECT_EQ(matrix["context_counts"]["hits"], oracle["context_counts"]["hits"]) << side;
        int64_t cells = 0;
        for (const json& row : matrix["rows"])
            for (const json& cell : row["cells"]) cells += cell["opportunities"].get<int64_t>();
        EXPECT_EQ(cells, matrix["totals"]["visible_opportunities"]) << side;
        // Both sides are laid out on common axes, so the same position means the same holding and
        // action on the left and on the right.
        EXPECT_EQ(matrix["rows"].size(), out["axes"]["rows"].size());
        EXPECT_EQ(matrix["columns"].size(), out["axes"]["actions"].size());
    }
    const auto rate = [](const json& counts) {
        return 100.0 * counts["hits"].get<double>() / counts["opportunities"].get<double>();
    };
    // The difference is left minus right in percentage points. The margin is half a hundredth,
    // which admits a figure rounded to two decimals.
    EXPECT_NEAR(out["descriptive_difference_pp"].get<double>(),
                rate(ann["context_counts"]) - rate(dee["context_counts"]), 0.005);
}

TEST_F(TwoPopulations, HoldingsBeyondTheRowLimitAreCountedAsOmitted) {
    // Spreads the decisions over at most nine holdings, h0 to h8, regardless of what was really
    // held, to get more rows than the limit of 4 set below.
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
        // What does not fit is reported as a number: all opportunities less those in the rows
        // shown.
        EXPECT_EQ(matrix["totals"]["omitted_opportunities"].get<int64_t>(),
                  matrix["totals"]["opportunities"].get<int64_t>() -
                      matrix["totals"]["visible_opportunities"].get<int64_t>());
    }
    // Checked over both sides together, because the holdings left out could belong to one side
    // alone.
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
                    // An average over no decisions is unknown and not 0, which would read as a
                    // real break-even result.
                    EXPECT_TRUE(cell["bb_average"].is_null());
                }
    EXPECT_TRUE(zero);
}

// Dee calls and raises before exchanging one card, then bets and checks
// twice pat to the show; Cy calls twice, draws two, then checks, calls and
// checks twice pat to his show. Only decisions after the last exchange are
// eligible reveals.
TEST_F(TwoPopulations, ShownUnchangedRowsCountEligibleRevealsUnderCausalColumns) {
    // The left side is Dee with five betting decisions a hand and the right side is Cy with six,
    // so the causal totals are 50 and 60.
    const json out = report(shown(account("Dee"), account("Cy")));
    EXPECT_EQ(out["question"]["holding_basis"], "later_reveal_unchanged");
    // The actions pool both causal populations: checks 20 + 30, calls
    // 10 + 30, then Dee's bets and raises, tied and ordered by name.
    EXPECT_EQ(out["axes"]["actions"], json::array({"check", "call", "bet", "raise"}));
    EXPECT_EQ(out["axes"]["total_actions"], 4);
    // Cy's 40 eligible reveals rank before Dee's 30; both complete.
    ASSERT_EQ(out["axes"]["rows"].size(), 2u);
    EXPECT_EQ(out["axes"]["rows"][1], (json{{"holding", DEE_SHOWN}, {"holding_state", "known"}}));
    // Taken from the report, since what matters here is that the same holding heads the rows on
    // both sides.
    const json cy_shown = out["axes"]["rows"][0]["holding"];
    EXPECT_EQ(out["axes"]["rows"][0]["holding_state"], "known");

    const json& dee = out["sides"]["left"];
    const json& envelope = dee["retrospective"];
    // Five decisions in ten hands. They divide into 30 after the last exchange (a bet and two
    // checks a hand) and 20 before it (a call and a raise), with none left unexplained.
    EXPECT_EQ(envelope["selected_decisions"], 50);
    EXPECT_EQ(envelope["unchanged_complete"], 30);
    EXPECT_EQ(envelope["exchanged_before_reveal"], 20);
    EXPECT_EQ(envelope["chronology_unavailable"], 0);
    // Totals and the conditional rate stay causal; what the matrix omits is
    // measured against the eligible reveals.
    EXPECT_EQ(dee["totals"]["opportunities"], 50);
    EXPECT_EQ(dee["context_counts"]["opportunities"], 50);
    // The ten hits are Dee's raises. They came before her exchange and have no eligible reveal,
    // yet they stay in the rate of 10 out of 50.
    EXPECT_EQ(dee["context_counts"]["hits"], 10);
    EXPECT_EQ(dee["totals"]["eligible_opportunities"], 30);
    EXPECT_EQ(dee["totals"]["visible_opportunities"], 30);
    EXPECT_EQ(dee["totals"]["omitted_opportunities"], 0);
    EXPECT_FALSE(dee["incomplete"].get<bool>());

    // Per action: all causal decisions, those with the holding unchanged until the show, those
    // followed by an exchange, and the count in Dee's shown row. The opportunities add up to 50,
    // the unchanged to 30 and the exchanged to 20, matching the envelope above.
    const struct {
        const char* action;
        int opportunities, unchanged, exchanged, shown_cell;
    } columns[] = {{"check", 20, 20, 0, 20}, {"call", 10, 0, 10, 0}, {"bet", 10, 10, 0, 10}, {"raise", 10, 0, 10, 0}};
    ASSERT_EQ(dee["columns"].size(), 4u);
    EXPECT_EQ(dee["rows"][0]["holding"], cy_shown);
    // Dee never shows Cy's holding, but the shared axis keeps the row on her side with a count of
    // zero.
    EXPECT_EQ(dee["rows"][0]["opportunities"], 0);
    const json& row = dee["rows"][1];
    EXPECT_EQ(row["opportunities"], 30);
    EXPECT_EQ(row["holding_row_decisions"], 30);
    for (std::size_t i = 0; i < std::size(columns); ++i) {
        const auto& c = columns[i];
        const json& column = dee["columns"][i];
        EXPECT_EQ(column["action"], c.action);
        EXPECT_EQ(column["opportunities"], c.opportunities) << c.action;
        EXPECT_EQ(column["selected_decisions"], c.opportunities) << c.action;
        EXPECT_EQ(column["unchanged_complete"], c.unchanged) << c.action;
        EXPECT_EQ(column["exchanged_before_reveal"], c.exchanged) << c.action;
        const json& cell = row["cells"][i];
        EXPECT_EQ(cell["action"], c.action);
        EXPECT_EQ(cell["opportunities"], c.shown_cell) << c.action;
        // A cell carries its own denominators: all decisions with the action, those of them with
        // an eligible reveal, and all decisions in the row. For Dee's checks these are 20, 20 and
        // 30.
        EXPECT_EQ(cell["action_opportunities"], c.opportunities) << c.action;
        EXPECT_EQ(cell["eligible_action_reveals"], c.unchanged) << c.action;
        EXPECT_EQ(cell["holding_row_decisions"], 30) << c.action;
        EXPECT_EQ(cell["evidence"], "exact");
        if (c.shown_cell == 0) {
            EXPECT_TRUE(cell["bb_average"].is_null()) << c.action;
        }
    }
    const json& cy = out["sides"]["right"];
    // 40 of Cy's 60: three checks and one call in each hand after his draw. His two earlier calls
    // are followed by the exchange.
    EXPECT_EQ(cy["retrospective"]["unchanged_complete"], 40);
    EXPECT_EQ(cy["rows"][0]["opportunities"], 40);
    EXPECT_EQ(cy["rows"][1]["opportunities"], 0);
    // Both play every hand, never the same decision.
    EXPECT_EQ(out["overlap"]["eligible_histories"], 10);
    EXPECT_EQ(out["overlap"]["selected_histories"], 10);
    // The sides meet in all ten hands, but a decision belongs to one player, so different accounts
    // share none.
    EXPECT_EQ(out["overlap"]["selected_opportunities"], 0);
    // The two requests differ only in the holding basis, and that alone has to change the hash.
    EXPECT_NE(out["comparison_hash"], report(body(account("Dee"), account("Cy"), {}, {{"decision", "betting"}}))["comparison_hash"]);

    // A hand whose reveal evidence is gone leaves its decisions without
    // chronology: the side is no longer exact.
    exec("DELETE FROM revealed_range_hands WHERE hand_row_id=(SELECT MIN(id) FROM hands)");
    const json spoiled = report(shown(account("Dee"), account("Cy")))["sides"]["left"];
    // All five of Dee's decisions in that hand lose their chronology, and the eligible reveals
    // fall by its three, from 30 to 27.
    EXPECT_EQ(spoiled["retrospective"]["chronology_unavailable"], 5);
    EXPECT_EQ(spoiled["totals"]["eligible_opportunities"], 27);
    EXPECT_TRUE(spoiled["incomplete"].get<bool>());
    // The gap is also marked on the cell, which was exact before the deletion.
    EXPECT_EQ(spoiled["rows"][1]["cells"][0]["evidence"], "incomplete");
}

TEST_F(TwoPopulations, ShownUnchangedSameAccountIsOneViewWithEqualSides) {
    const json out = report(shown(account("Dee"), account("Dee")));
    // The same comparison as on the causal basis, with the retrospective envelope added to the
    // parts that must be equal.
    for (const char* key : {"counts", "context_counts", "conditional_coverage", "retrospective", "population", "coverage",
                            "totals", "columns", "cashflow", "incomplete"}) {
        EXPECT_EQ(out["sides"]["left"][key], out["sides"]["right"][key]) << key;
    }
    EXPECT_EQ(out["overlap"]["selected_opportunities"], 50);
    EXPECT_EQ(out["overlap"]["selected_histories"], 10);
    EXPECT_EQ(out["descriptive_difference_pp"], 0.0);
}

TEST_F(TwoPopulations, ShownUnchangedPagesReadOneExactRetrospectiveCell) {
    const json report_body = shown(account("Dee"), account("Cy"));
    const json out = report(report_body);
    // Names the holding as shown at the end, not as it was recorded before the decision.
    const json check_cell = {{"action", "check"}, {"holding", DEE_SHOWN}, {"holding_state", "known"}};
    const json sample = page(report_body, out, {{"side", "left"}, {"mode", "opportunities"}, {"cell", check_cell}});
    // Ten hands with two checks each, hence the 20 decisions added up below.
    EXPECT_EQ(sample["total"], 10);
    EXPECT_EQ(sample["side_summary"]["retrospective"], out["sides"]["left"]["retrospective"]);
    // The summary on a page describes the whole side, so opening one cell does not narrow it.
    EXPECT_EQ(sample["side_summary"]["context_counts"], out["sides"]["left"]["context_counts"]);
    int64_t opportunities = 0;
    for (const json& hand : sample["hands"]) {
        for (const json& member : hand["members"]) opportunities += member["opportunities"].get<int64_t>();
        for (const json& decision : hand["research_decisions"]) {
            EXPECT_EQ(decision["action"], "check");
            EXPECT_EQ(decision["retrospective_observation"]["holding"], DEE_SHOWN);
            // The decision keeps its own holding from before the action. The hand shown later is
            // stored beside it as an observation and must not replace it.
            EXPECT_NE(decision["holding"], DEE_SHOWN);
        }
    }
    EXPECT_EQ(opportunities, 20);

    json partial = check_cell;
    // Only holdings that were complete and unchanged until the reveal form this matrix, so a
    // partial cell is refused instead of giving an empty page.
    partial["holding_state"] = "partial";
    EXPECT_EQ(qm::testing::error_text([&] {
                  page(report_body, out, {{"side", "left"}, {"mode", "opportunities"}, {"cell", partial}});
              }),
              "Retrospective cells require complete unchanged holdings");

    // A question that fixes the bet cell: its report counts that cell's
    // reveals, and a page of another cell is empty.
    const json fixed_body =
        shown(account("Dee"), account("Cy"),
              {{"retrospective_selection", {{"schema_version", 1}, {"holding", DEE_SHOWN}, {"action", "bet"}}}});
    const json fixed = report(fixed_body);
    EXPECT_NE(fixed["question_hash"], out["question_hash"]);
    // Fixing the cell narrows the eligible reveals to Dee's ten bets, while her causal total stays
    // at 50.
    EXPECT_EQ(fixed["sides"]["left"]["totals"]["eligible_opportunities"], 10);
    EXPECT_EQ(fixed["sides"]["left"]["totals"]["opportunities"], 50);
    // The page's cell is combined with the one fixed in the question, and no decision is both a
    // check and a bet.
    EXPECT_EQ(page(fixed_body, fixed, {{"side", "left"}, {"mode", "opportunities"}, {"cell", check_cell}})["total"], 0);
    json bet_cell = check_cell;
    bet_cell["action"] = "bet";
    // The statistic counts raises as hits, so all ten bets are misses and the page of hits below
    // is empty.
    EXPECT_EQ(page(fixed_body, fixed, {{"side", "left"}, {"mode", "misses"}, {"cell", bet_cell}})["total"], 10);
    EXPECT_EQ(page(fixed_body, fixed, {{"side", "left"}, {"mode", "hits"}, {"cell", bet_cell}})["total"], 0);
}

// Real histories: each side of a shown-unchanged comparison counts what the
// later-reveal Research of the same question over that side's accounts
// counts.
class ShownUnchangedOracle : public qm::testing::ResearchStore {
protected:
    // Turns each result row into an object keyed by column name, so a selected row can serve
    // directly as the filters of a request. The names in the SELECT therefore have to match the
    // filter names.
    std::vector<json> rows_of(const std::string& sql, const std::vector<qm::core::SqlValue>& args = {}) {
        qm::stat_research::StatResearch research(db());
        std::vector<json> out;
        for (const auto& row : research.rows(sql, args)) {
            json item = json::object();
            for (const auto& [key, value] : row) item[key] = qm::stat_research::value_json(value);
            out.push_back(std::move(item));
        }
        return out;
    }
};

TEST_F(ShownUnchangedOracle, EachSideCountsWhatLaterRevealResearchOfItsAccountsCounts) {
    // The histories may not be present; the test is then skipped, because an empty store has no
    // game to choose.
    if (qm::testing::import_shared_stars(*store) == 0) GTEST_SKIP() << "shared PokerStars fixtures are absent";
    // The exact game with the most eligible reveals, and its two players
    // with the most.
    const std::string eligible =
        " FROM revealed_range_decisions r JOIN participant_facts p ON p.hand_row_id=r.hand_row_id AND "
        "p.player=r.player JOIN hand_game_context g ON g.hand_row_id=r.hand_row_id WHERE "
        "r.classification='unchanged_complete' AND p.family='draw'";
    // Ties on the count are broken by the remaining columns, so the same data gives the same game
    // on every run.
    const auto games = rows_of("SELECT p.room,p.variant,p.ruleset_id,p.currency,p.unit_scale,p.betting,"
                                        "g.game_kind,COUNT(*) AS n" + eligible +
                                        " GROUP BY 1,2,3,4,5,6,7 ORDER BY n DESC,1,2,3,4,5,6,7 LIMIT 1");
    ASSERT_EQ(games.size(), 1u);
    json filters = games[0];
    // The count served only to rank the games. The family is fixed by the query's condition but
    // not selected, so it is added by hand.
    filters.erase("n");
    filters["family"] = "draw";
    std::string same_game;
    std::vector<qm::core::SqlValue> game_args;
    // Each condition and its argument are appended together, which keeps the placeholders in step
    // with the values. The unit scale is bound as an integer, and the game kind comes from the
    // context table, so both follow outside the loop.
    for (const char* key : {"room", "variant", "ruleset_id", "currency", "betting"}) {
        same_game += std::string(" AND p.") + key + "=?";
        game_args.emplace_back(filters[key].get<std::string>());
    }
    same_game += " AND p.unit_scale=? AND g.game_kind=?";
    game_args.emplace_back(filters["unit_scale"].get<int64_t>());
    game_args.emplace_back(filters["game_kind"].get<std::string>());
    json players = json::array();
    for (const json& row : rows_of("SELECT r.player,COUNT(*) AS n" + eligible + same_game +
                                                " GROUP BY r.player ORDER BY n DESC,r.player LIMIT 2",
                                            game_args)) {
        players.push_back(row["player"]);
    }
    // The first player forms the left side, and both together form the group on the right.
    ASSERT_EQ(players.size(), 2u);

    const json statistic = store->save_definition(
        {{"name", "Aggression"},
         {"source", "decision"},
         {"families", {"draw"}},
         {"opportunity", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise", "call", "check", "fold"}}}},
         {"hit", {{"field", "kind"}, {"op", "in"}, {"value", {"bet", "raise"}}}}});
    // Used in the comparison and in the reference research alike, so both are held to the same
    // definition.
    const std::string digest = qm::hud_manifest::canonical_hash(statistic);
    const json room = filters["room"];
    const json pair = store->save_alias(
        {{"id", "pair"},
         {"name", "Pair"},
         {"kind", "group"},
         {"members", json::array({{{"room", room}, {"player", players[0]}}, {{"room", room}, {"player", players[1]}}})}});
    // Written out in full because its filters come from the data. The row limit of 60 is generous
    // so that the shown holdings can be compared as a complete set.
    const json body = {
        {"left", {{"kind", "account"}, {"room", room}, {"player", players[0]}}},
        {"right", {{"kind", "group"}, {"alias_id", "pair"}, {"alias_revision", pair["revision"]}}},
        {"question",
         {{"filters", filters},
          {"version", statistic["version"]},
          {"controls",
           {{"round", nullptr}, {"facing", "any"}, {"decision", "betting"}, {"opponent", "any"},
            {"population", "opportunities"}, {"opponent_basis", "aggressor"}}},
          {"prior_line", nullptr},
          {"constraints", nullptr},
          {"statistic_id", statistic["id"]},
          {"holding_basis", "later_reveal_unchanged"},
          {"numeric_constraints", nullptr},
          {"retrospective_selection", nullptr},
          {"expected_definition_hash", digest}}},
        {"presentation", {{"row_limit", 60}, {"action_limit", 12}, {"cashflow_limit", 300}}},
        {"overlap_policy", "retain"},
        {"schema_version", 1},
        {"expected_dataset", "user"},
        {"expected_database_epoch", store->database_epoch}};
    ResearchComparison comparison(db(), [] {});
    // Uses the store's real revision, which the reference requests also have to name as the source
    // they expect.
    const json out = json(comparison.report(body, "user", store->read_revision()));

    // The reference asks the same question in the other engine's form. The two requests below
    // differ only in who is selected, a player or the saved alias.
    json research = filters;
    research.update({{"statistic_id", statistic["id"]},
                     {"version", statistic["version"]},
                     {"holding_basis", "later_reveal_unchanged"},
                     {"dimension", "holding"},
                     {"group_limit", 100},
                     {"expected_source_revision", store->read_revision()},
                     {"expected_definition_hash", digest},
                     {"expected_dataset", "user"},
                     {"expected_database_epoch", store->database_epoch}});
    json left_research = research;
    left_research["player"] = players[0];
    json right_research = research;
    right_research.update({{"alias_id", "pair"}, {"alias_revision", pair["revision"]}});
    for (const auto& [side, request] : {std::pair{"left", left_research}, std::pair{"right", right_research}}) {
        const json oracle = store->stat_research(request);
        const json& matrix = out["sides"][side];
        EXPECT_EQ(matrix["retrospective"], oracle["retrospective"]) << side;
        EXPECT_EQ(matrix["context_counts"]["opportunities"], oracle["counts"]["opportunities"]) << side;
        EXPECT_EQ(matrix["context_counts"]["hits"], oracle["counts"]["hits"]) << side;
        // Equal envelopes would also agree at zero, so each side must have some eligible reveals
        // for the check to mean anything.
        ASSERT_GT(oracle["retrospective"]["unchanged_complete"].get<int64_t>(), 0) << side;
        // The research groups of shown holdings are the side's rows.
        std::map<std::string, int64_t> groups, rows;
        for (const json& dimension : oracle["dimensions"])
            if (dimension["id"] == "holding")
                for (const json& group : dimension["groups"])
                    groups[group["bucket"].get<std::string>()] = group["decisions"].get<int64_t>();
        int64_t cells = 0;
        for (const json& row : matrix["rows"]) {
            // Rows with a zero count are skipped: they are on the side only because the other side
            // shows that holding, and the reference has no group for them.
            if (row["opportunities"] != 0) rows[row["holding"].get<std::string>()] = row["opportunities"].get<int64_t>();
            for (const json& cell : row["cells"]) cells += cell["opportunities"].get<int64_t>();
        }
        // Also requires that no holding was cut by the row limit, because a missing row would
        // leave the maps unequal.
        EXPECT_EQ(rows, groups) << side;
        EXPECT_EQ(cells, matrix["totals"]["visible_opportunities"]) << side;
        // Visible and omitted decisions together must account for every eligible reveal the
        // reference counts.
        EXPECT_EQ(cells + matrix["totals"]["omitted_opportunities"].get<int64_t>(),
                  oracle["retrospective"]["eligible_selected_decisions"])
            << side;
    }
    // The left account is also in the right group: every selected left
    // decision is selected on the right.
    EXPECT_EQ(out["overlap"]["selected_opportunities"], out["sides"]["left"]["totals"]["opportunities"]);
}

}  // namespace research_comparison_test
