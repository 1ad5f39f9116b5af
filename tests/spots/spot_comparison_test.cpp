// The spot comparison over imported hands: its admission refusals, the
// limits read from digit text, the class axis, truncation and omitted
// opportunities, cells that add up to the population and carry the pins
// that reopen them, and the saved group's membership hash.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_groups.hpp"
#include "quill_mark/research/spot_comparison_report.hpp"
#include "quill_mark/spots/spot_comparison.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace spot_comparison_test {

using nlohmann::json;
using qm::spot_comparison_report::SpotComparison;

// Stands for the admitted source snapshot. It is passed to `report` as the current revision and,
// where a test needs a matching pin, put into the request too; equality between the two is what
// the pin checks turn on.
constexpr const char* REVISION = "revision-7";

// Runs the comparison against a real store. `SetUp` imports the hands and saves one statistic,
// `request` builds parameters that name that statistic and this database, and `report` or
// `refusal` runs them and returns the document or the error text. Tests that need particular
// holdings rewrite the stored rows with SQL after the import.
class SpotComparisonReport : public qm::testing::ResearchStore {
protected:
    json statistic;

    // Ten four-player hands; every decision is an opportunity, raises hit.
    // Ann raises and folds in each: 20 opportunities.
    void SetUp() override {
        // The base set-up has to come first, since the import and the analytics engine below work
        // on its store and database.
        ResearchStore::SetUp();
        json hands = json::array();
        // The ids run from 5100 to 5109, so the ten hands are distinct. The assertion that follows
        // stops the test if any was not imported, because the totals of 10 and 20 used throughout
        // depend on it.
        for (int i = 0; i < 10; ++i) hands.push_back(qm::testing::four_player_hand(std::to_string(5100 + i)));
        ASSERT_EQ(qm::testing::import_hands(*store, hands).imported, 10);
        qm::analytics::Analytics engine(db());
        // The opportunity accepts every kind of decision except "none" and the hit only "raise".
        // With Ann's one raise and one fold per hand, that makes 20 opportunities and 10 hits.
        statistic = engine.save_definition({{"name", "Every decision"},
                                            {"source", "decision"},
                                            {"families", {"draw"}},
                                            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "none"}}},
                                            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    // Id, version and epoch are read from the live store, so an unmodified request always matches
    // it. Keys in `extra` overwrite these values; a null there leaves the key in place with a null
    // value, which the admission cases use to stand for a missing choice.
    json request(json extra = json::object()) {
        json out = {{"statistic_id", statistic["id"]},
                    {"version", statistic["version"]},
                    {"room", "PokerStars"},
                    {"player", "Ann"},
                    {"variant", "deuce_triple"},
                    {"ruleset_id", "legacy.deuce_triple.v1"},
                    {"expected_dataset", "user"},
                    {"expected_database_epoch", store->database_epoch}};
        out.update(extra);
        return out;
    }

    // Builds a new comparison for every call, with a callback that does nothing. "user" is the
    // selected dataset, which `expected_dataset` must equal, and an empty `revision` means that no
    // source snapshot has been admitted.
    json report(const json& params, std::optional<std::string> revision = std::nullopt) {
        SpotComparison comparison(db(), [] {});
        return json(comparison.report(params, "user", revision));
    }

    std::string refusal(const json& params, std::optional<std::string> revision = std::nullopt) {
        return qm::testing::error_text([&] { report(params, revision); });
    }
};

// Apart from the row with two unknown keys, each case changes one field of an admissible request.
// The limit cases sit just outside their ranges: 3 and 61 around 4 to 60, and 13 above 1 to 12.
// The half group still names a player but is refused for its missing revision, so that check comes
// before the rule against mixing a player with a group.
TEST_F(SpotComparisonReport, AdmissionRefusesInItsOrder) {
    const struct {
        const char* name;
        json extra;
        std::string error;
    } cases[] = {
        {"hud scope", {{"scope", "hud"}}, "Spot comparison is historical only; HUD admission is not supported"},
        {"unknown keys", {{"zeta", 1}, {"alpha", 2}}, "Unknown comparison fields: alpha, zeta"},
        {"hits", {{"population", "hits"}}, "Compare actions within one opportunity population, not hits or misses"},
        {"row limit 3", {{"row_limit", 3}}, "row_limit must be an integer between 4 and 60"},
        {"row limit 61", {{"row_limit", 61}}, "row_limit must be an integer between 4 and 60"},
        {"action limit 13", {{"action_limit", 13}}, "action_limit must be an integer between 1 and 12"},
        {"cashflow limit text", {{"cashflow_limit", "many"}}, "cashflow_limit must be an integer between 1 and 300"},
        {"a source pin without a selector", {{"expected_source_revision", REVISION}},
         "Source-revision comparison pins require one explicit historical saved group"},
        {"half a group", {{"alias_id", "friends"}}, "Group comparison requires the exact alias ID and revision"},
        {"another dataset", {{"expected_dataset", "demo"}}, "The selected database changed; reopen this comparison"},
        {"no epoch", {{"expected_database_epoch", nullptr}}, "Spot comparison requires the selected database epoch"},
        {"no player", {{"player", nullptr}}, "Choose one exact room, player, draw variant and ruleset for the comparison"},
        {"a bad definition hash", {{"expected_definition_hash", "abc"}},
         "expected_definition_hash must be an exact SHA-256 digest"},
        {"a stale definition hash", {{"expected_definition_hash", std::string(64, 'a')}},
         "The pinned statistic body changed; reopen the comparison"},
    };
    // The two hash cases differ in kind: "abc" fails on its form, while 64 letters have the form
    // of a digest and fail only when compared with the statistic's own hash.
    for (const auto& c : cases) EXPECT_EQ(refusal(request(c.extra), REVISION), c.error) << c.name;
    EXPECT_EQ(refusal(json::array()), "Spot comparison requires an object");
    // The 409s are conflicts, not value errors.
    EXPECT_THROW(report(request({{"expected_dataset", "demo"}})), qm::spot_comparison::SpotComparisonConflict);
}

// Checks the document as a partition: each decision falls into exactly one cell, and each cell
// carries the constraints and pins needed to open the same decisions in Research.
TEST_F(SpotComparisonReport, TheDocumentPartitionsThePopulationIntoCellsThatReopenAsResearch) {
    // Ann's raise is event 3 of each hand, so her ten raises become "two pair" and her ten folds
    // "nothing". This fixes the holdings that the cell checks below look for.
    exec("UPDATE stat_research_decisions SET holding=CASE event_index WHEN 3 THEN 'two pair' ELSE 'nothing' END");
    const json out = report(request({{"row_limit", "24"}}));
    EXPECT_EQ(out["kind"], "draw_spot_comparison");
    EXPECT_EQ(out["schema_version"], 1);
    // The row limit arrives as the text "24" and comes back as a number. The other two were not
    // sent, so 8 and 100 are the defaults.
    EXPECT_EQ(out["limits"], json({{"row_limit", 24}, {"action_limit", 8}, {"cashflow_limit", 100}}));
    EXPECT_EQ(out["totals"]["opportunities"], 20);
    EXPECT_EQ(out["counts"]["opportunities"], 20);
    EXPECT_EQ(out["counts"]["hits"], 10);
    EXPECT_EQ(out["totals"]["omitted_opportunities"], 0);
    EXPECT_EQ(out["truncated"], false);
    EXPECT_EQ(out["boundaries"].size(), 7u);

    int64_t cells = 0;
    bool found = false;
    for (const json& row : out["rows"]) {
        for (const json& cell : row["cells"]) {
            cells += cell["opportunities"].get<int64_t>();
            EXPECT_EQ(cell["row_opportunities"], row["opportunities"]);
            EXPECT_EQ(cell["big_blinds"]["decision_count"], cell["opportunities"]);
            if (cell["action"] == "raise" && cell["holding"] == "two pair") {
                found = true;
                EXPECT_EQ(cell["opportunities"], 10);
                EXPECT_EQ(cell["hits"], 10);
                EXPECT_EQ(cell["research"]["constraints"],
                          json::array({{{"dimension", "action"}, {"bucket", "raise"}},
                                       {{"dimension", "holding"}, {"bucket", "two pair"}}}));
                EXPECT_EQ(cell["research"]["controls"]["expected_generation"], out["generation"]);
                // The report was requested without a revision, so there is no source snapshot for
                // the cell to pin.
                EXPECT_FALSE(cell["research"].contains("sourceRevision"));
            }
        }
    }
    // The checks on the raise cell run only if the loop meets it. Without this flag a missing cell
    // would let the test pass.
    EXPECT_TRUE(found);
    // The cell counts must sum to the population of 20, so no decision is lost or counted twice.
    EXPECT_EQ(cells, 20);

    // A request constraint on the holding is replaced by the cell's, not doubled.
    const json narrowed = report(request({{"constraints", {{{"dimension", "holding"}, {"bucket", "two pair"}}}}}));
    // Only the raises hold "two pair", so the constraint keeps 10 of the 20 opportunities.
    EXPECT_EQ(narrowed["totals"]["opportunities"], 10);
    const json& pin = narrowed["rows"][0]["cells"][0]["research"];
    // The request's holding constraint keeps its place at the front and the action is added after
    // it. In the unconstrained report above the order is action, then holding.
    EXPECT_EQ(pin["constraints"], json::array({{{"dimension", "holding"}, {"bucket", "two pair"}},
                                               {{"dimension", "action"}, {"bucket", "raise"}}}));

    // A class axis is the ordinary holding rows.
    const json classed = report(request({{"row_axis", {{"schema_version", 1}, {"mode", "class"}}}}), REVISION);
    // Whole rows are compared, including the research pins. The revision passed here therefore
    // leaves no trace in the cells: a class axis gives the same rows as no axis, and the schema
    // version stays 1.
    EXPECT_EQ(classed["rows"], out["rows"]);
    EXPECT_EQ(classed["schema_version"], 1);
    EXPECT_FALSE(classed.contains("row_axis"));
}

TEST_F(SpotComparisonReport, MoreHoldingsThanRowsAreTruncatedAndCounted) {
    // The remainder by 6 spreads Ann's ten hands over the six holdings h0 to h5, two more than the
    // row limit of 4. Both decisions of a hand share its holding.
    exec("UPDATE stat_research_decisions SET holding=printf('h%d',hand_row_id%6) WHERE player='Ann'");
    const json out = report(request({{"row_limit", 4}}));
    // The total counts the holdings before the cut, so it stays at 6 while only four rows are
    // returned.
    EXPECT_EQ(out["totals"]["rows"], 6);
    EXPECT_EQ(out["rows"].size(), 4u);
    EXPECT_EQ(out["truncated"], true);
    EXPECT_EQ(out["incomplete"], true);
    int64_t visible = 0;
    for (const json& row : out["rows"]) visible += row["opportunities"].get<int64_t>();
    EXPECT_EQ(out["totals"]["visible_opportunities"], visible);
    // The visible count is summed from the returned rows, so the test does not depend on which
    // holdings were kept; visible and omitted must add up to 20. The next check makes sure that
    // something really was omitted.
    EXPECT_EQ(out["totals"]["omitted_opportunities"], 20 - visible);
    EXPECT_GT(out["totals"]["omitted_opportunities"].get<int64_t>(), 0);
}

// A composition axis needs an admitted source snapshot, so the same request is refused without a
// revision and answered with one. The document then echoes the axis with its hash, and each cell
// repeats that hash so that its selection stays tied to this exact axis.
TEST_F(SpotComparisonReport, ACompositionAxisDescribesEveryRowAndPinsEachCell) {
    const json axis = {{"schema_version", 1},
                       {"mode", "composition"},
                       {"holding_classifier", qm::holding_composition::pin_for("draw", "deuce_triple",
                                                                               "legacy.deuce_triple.v1")}};
    EXPECT_EQ(refusal(request({{"row_axis", axis}})),
              "Holding-group comparisons require an admitted source snapshot");
    const json out = report(request({{"row_axis", axis}}), REVISION);
    EXPECT_EQ(out["schema_version"], 5);
    EXPECT_EQ(out["row_axis"], axis);
    EXPECT_EQ(out["row_axis_hash"], qm::holding_groups::axis_hash(axis));
    EXPECT_EQ(out["source_revision"], REVISION);
    EXPECT_TRUE(out["coverage"].contains("calculating_holdings"));
    int64_t cells = 0;
    ASSERT_FALSE(out["rows"].empty());
    for (const json& row : out["rows"]) {
        // The descriptor is worked out again from the axis and the row id alone. A row's label and
        // state must follow from those two and not from the query that filled the row.
        const json descriptor = qm::holding_groups::row_descriptor(axis, row["row_id"]);
        EXPECT_EQ(row["holding"], descriptor["label"]);
        EXPECT_EQ(row["holding_state"], descriptor["holding_state"]);
        for (const json& cell : row["cells"]) {
            cells += cell["opportunities"].get<int64_t>();
            EXPECT_EQ(cell["row_id"], row["row_id"]);
            // Row id, action and axis hash together identify one cell. They travel in the cell's
            // controls, so Research can select the same decisions again.
            const json& selection = cell["research"]["controls"]["matrix_selection"];
            EXPECT_EQ(selection["row_id"], row["row_id"]);
            EXPECT_EQ(selection["action"], cell["action"]);
            EXPECT_EQ(selection["axis_hash"], out["row_axis_hash"]);
            EXPECT_EQ(cell["research"]["sourceRevision"], REVISION);
        }
    }
    EXPECT_EQ(cells, out["totals"]["opportunities"]);
    EXPECT_EQ(cells, 20);
}

// Two separate conditions are tested in turn. Without a revision the request is refused outright;
// with a revision but no pin in the request it is refused as a conflict, because a missing pin
// does not match. Only a pin equal to the admitted revision gets a report.
TEST_F(SpotComparisonReport, APriorLineNeedsItsSourcePinAndTravelsInEveryCell) {
    const json line = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
    const json params = request({{"player", "Dee"}, {"prior_line", line}});
    EXPECT_EQ(refusal(params), "Prior-line comparison requires an admitted source snapshot");
    EXPECT_EQ(refusal(params, REVISION), "The prior-line source changed; reopen the comparison");
    EXPECT_THROW(report(params, REVISION), qm::spot_comparison::SpotComparisonConflict);

    json pinned = params;
    pinned["expected_source_revision"] = REVISION;
    const json out = report(pinned, REVISION);
    EXPECT_EQ(out["source_revision"], REVISION);
    ASSERT_TRUE(out.contains("prior_line_coverage"));
    EXPECT_GT(out["totals"]["opportunities"].get<int64_t>(), 0);
    // The line must narrow the population without emptying it: more than zero decisions, but
    // strictly fewer than Dee has without it. Equal counts would mean that the line was ignored.
    EXPECT_LT(out["totals"]["opportunities"].get<int64_t>(),
              report(request({{"player", "Dee"}}))["totals"]["opportunities"].get<int64_t>());
    // The pin uses its own spelling of the keys, such as `priorLine` and `sourceRevision`, unlike
    // the request's `prior_line` and `expected_source_revision`.
    const json& pin = out["rows"][0]["cells"][0]["research"];
    EXPECT_EQ(pin["priorLine"], line);
    EXPECT_EQ(pin["sourceRevision"], REVISION);
    EXPECT_EQ(pin["expectedDefinitionHash"], out["definition_hash"]);
}

TEST_F(SpotComparisonReport, AGroupPoolsItsFrozenAccountsInTheFilterRoom) {
    // Of the three saved accounts Zed is in the room "Club", while the request asks for
    // PokerStars. The comparison pools Dee and Ann and reports Zed as excluded, which gives the
    // counts 3, 2 and 1 below.
    const json group = store->save_alias({{"id", "regs"},
                                          {"name", "Regulars"},
                                          {"kind", "group"},
                                          {"members", json::array({{{"room", "PokerStars"}, {"player", "Dee"}},
                                                                   {{"room", "Club"}, {"player", "Zed"}},
                                                                   {{"room", "PokerStars"}, {"player", "Ann"}}})}});
    // Sets the stored game kind to the "cash" that the group request names, so that the imported
    // hands belong to its money scope.
    exec("UPDATE hand_game_context SET game_kind='cash'");
    // A group request must state the hash of the statistic's body, so it is taken from an ordinary
    // single-player report first.
    const std::string definition_hash = report(request())["definition_hash"];
    json params = request({{"alias_id", "regs"},
                           {"alias_revision", group["revision"]},
                           {"family", "draw"},
                           {"currency", "USD"},
                           {"unit_scale", 100},
                           {"betting", "limit"},
                           {"game_kind", "cash"},
                           {"expected_definition_hash", definition_hash}});
    // The player from `request` has to be erased, because a group request that also names a player
    // is refused, as a case below shows.
    params.erase("player");
    const json out = report(params, REVISION);
    EXPECT_EQ(out["schema_version"], 3);
    EXPECT_EQ(out["group_scope"], json({{"saved_member_count", 3}, {"same_room_member_count", 2},
                                        {"excluded_other_room_members", 1}}));
    // The hash is computed again from the members in the document, so the published list and the
    // published hash must agree.
    EXPECT_EQ(out["research_group"]["membership_hash"],
              qm::spot_comparison::membership_hash(out["research_group"]["members"]));
    EXPECT_EQ(out["source_revision"], REVISION);
    EXPECT_EQ(out["boundaries"].size(), 8u);
    // Ann and Dee decide twice and three times a hand; the histories are shared.
    const json ann = report(request());
    const json dee = report(request({{"player", "Dee"}}));
    // Decisions are summed per account: Ann's 20 and Dee's 30 make 50.
    EXPECT_EQ(out["totals"]["opportunities"],
              ann["totals"]["opportunities"].get<int64_t>() + dee["totals"]["opportunities"].get<int64_t>());
    // Hands are counted once, however many members played them. Ann and Dee share all ten, so
    // there are 10 hands and 20 player-hands, all 10 hands overlap, and 20 less 10 leaves 10 extra
    // player-hands.
    EXPECT_EQ(out["totals"]["hands"], 10);
    EXPECT_EQ(out["totals"]["player_hands"], 20);
    EXPECT_EQ(out["totals"]["overlap_hands"], 10);
    EXPECT_EQ(out["totals"]["extra_player_hands"], 10);
    const json& pin = out["rows"][0]["cells"][0]["research"];
    EXPECT_EQ(pin["researchGroup"], json({{"alias_id", "regs"}, {"alias_revision", group["revision"]},
                                          {"membership_hash", out["research_group"]["membership_hash"]}}));
    EXPECT_EQ(pin["sourceRevision"], REVISION);
    EXPECT_EQ(pin["expectedDefinitionHash"], definition_hash);

    // Starts from the admitted group request and changes one thing per case. The pin "older"
    // differs from the admitted revision, and 64 letters b have the form of a revision but not the
    // saved group's value, so both report a changed source or group.
    const struct {
        const char* name;
        json change;
        std::optional<std::string> revision;
        std::string error;
    } cases[] = {
        {"no body hash", {{"expected_definition_hash", nullptr}}, REVISION,
         "Group comparison requires the exact statistic body hash"},
        {"no source snapshot", json::object(), std::nullopt,
         "Group comparison requires an admitted source snapshot revision"},
        {"a stale source pin", {{"expected_source_revision", "older"}}, REVISION,
         "The group comparison source changed; reopen its exact population"},
        {"another revision", {{"alias_revision", std::string(64, 'b')}}, REVISION,
         "The frozen comparison group changed or was removed; reopen it"},
        {"a player", {{"player", "Ann"}}, REVISION,
         "Group comparison requires its saved accounts without player or HUD controls"},
        {"no money scope", {{"currency", nullptr}}, REVISION,
         "Choose one exact room, draw game and procedure, currency, source unit scale, betting structure and game "
         "context"},
    };
    for (const auto& c : cases) {
        json changed = params;
        for (const auto& [key, value] : c.change.items()) {
            // A null in `change` means that the key is removed, unlike in `request`, where it
            // would stay with a null value. These cases therefore test absent fields.
            if (value.is_null()) changed.erase(key);
            else changed[key] = value;
        }
        EXPECT_EQ(refusal(changed, c.revision), c.error) << c.name;
    }
}

// The expected digest is a constant, so any change to how members are ordered or written out
// before hashing shows up here. Checking the function against itself, as the group test does,
// would not notice such a change.
TEST(SpotComparisonGolden, MembershipHashOfSortedMembers) {
    const json members = {{{"room", "PokerStars"}, {"player", "bob"}}, {{"room", "PokerStars"}, {"player", "Alice"}}};
    EXPECT_EQ(qm::spot_comparison::membership_hash(members),
              "1024437077244200853d011e55f37741ddf4d6290f1dc807a0fd81980315d2f7");
}

}  // namespace spot_comparison_test
