/*
 * Checks the draw_line_ decision columns against values worked out by hand, and the definitions
 * built on them against their published wording. Short scripted hands are stored in a database,
 * sometimes altered by SQL, and read back through the same compiled scope that evaluation uses.
 * Each decision row then comes out under a label such as "1 Bob check", with its column values in
 * the order the fields were asked for. The definition checks need no database: they compare whole
 * JSON bodies taken from the provider.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/draw_line_statistics.hpp"
#include "statistics/draw_scripts.hpp"
#include "storage/stored_hands.hpp"

using nlohmann::json;
using qm::testing::SeatSpec;

namespace {

// A seat entry is a name and a seat number. Where a case adds a third number it is the stack,
// which decides who is all-in: with {"Cy", 3, 6}, posting 2 and betting 4 uses up all 6.
const std::vector<SeatSpec> THREE = {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}};
const std::vector<std::string> LIMPED = {"Bob post 1", "Cy post 2", "Ann call 2", "Bob call 1", "Cy check"};
// Ann's raise makes her the aggressor that draw 1 looks back to, so a player acting before her
// there has a donk chance. After LIMPED nobody holds that role, and the donk columns stay 0 on
// draw 1.
const std::vector<std::string> RAISED = {"Bob post 1", "Cy post 2", "Ann raise 4", "Bob fold", "Cy call 2"};

// The start is taken by value, so appending the rest leaves the shared LIMPED and RAISED scripts
// unchanged for the other cases.
std::vector<std::string> then(std::vector<std::string> start, std::initializer_list<const char*> rest) {
    start.insert(start.end(), rest.begin(), rest.end());
    return start;
}

// Adds the column prefix and keeps the order given, because the expected arrays are matched to the
// fields by position.
std::vector<std::string> line(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) out.push_back(std::string("draw_line_") + name);
    return out;
}

// One scripted hand and what to read from it. Each array in expected has one value per entry of
// fields, in the same order. Labels that are not listed are not checked, so a case names only the
// decisions that matter to it.
struct LineCase {
    const char* what;
    std::vector<SeatSpec> seats;
    std::vector<std::string> script;
    std::vector<std::string> fields;
    // Expected values of the labelled decision rows ("<phase> <player> <kind>").
    std::map<std::string, json> expected;
    const char* sql = nullptr;  // run on the stored facts before reading
};

}  // namespace

// Each case stores its hand, applies its SQL if it has any, and compares the listed rows. Null and
// 0 are different results here: null means the column has no value for that row, 0 means the
// condition was evaluated and not met.
TEST(DrawLineStatistics, DecisionColumnsAsWorkedByHand) {
    // Ann has no draw on round 1, so her previous count on round 2 is null, while Bob's is 0 and
    // Cy's is 3. Nobody bets on round 1, which is why Bob's bet on round 2 is no donk chance.
    const auto checked_through = then(LIMPED, {"| 1", "Bob draw 0", "Cy draw 3", "Bob check", "Cy check", "Ann check",
                                               "| 2", "Bob draw 2", "Cy draw 3", "Ann draw 1", "Bob bet 2", "Cy fold",
                                               "Ann call 2"});
    // Bob checks, Cy bets after drawing 0, and Bob raises after drawing 1. The aggressor's draw
    // count therefore moves from 0 for Ann's first call to 1 for Cy's fold and Ann's second call.
    // Only Cy, whose bet was raised, gets the fold-to-check-raise chance.
    const auto check_raised = then(LIMPED, {"| 1", "Bob draw 1", "Cy draw 0", "Ann draw 2", "Bob check", "Cy bet 2",
                                            "Ann call 2", "Bob raise 4", "Cy fold", "Ann call 2"});
    // Ann raises before the draw and bets all three rounds as final aggressor. Her bet on round 2
    // counts for the second barrel, and the one on round 3 for both barrel columns, as {0, 0, 1,
    // 1, null, 0}.
    const auto barrels = then(RAISED, {"| 1", "Cy draw 1", "Ann draw 1", "Cy check", "Ann bet 2", "Cy call 2", "| 2",
                                       "Cy draw 1", "Ann draw 0", "Cy check", "Ann bet 2", "Cy call 2", "| 3",
                                       "Cy draw 1", "Ann draw 0", "Cy check", "Ann bet 2", "Cy fold"});
    // Order of the six values in the barrel and donk cases. The aggressor's draw count is null
    // when there is no bet to answer, as on a check or an opening bet.
    const auto responses = line({"donk_opportunity", "fold_donk_opportunity", "barrel_2_opportunity",
                                 "barrel_3_opportunity", "aggressor_draw_count", "first_response"});
    const std::vector<SeatSpec> four = {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4, 2}};
    // Dee's stack of 2 is gone after her call, so she is all-in, and Bob folds after the draw.
    // Both stood pat, yet neither counts as live when Ann bets. Only Cy's action varies: a check
    // leaves one live opponent who drew, an automatic fold leaves none.
    const auto short_dee = [](const char* cy) {
        return std::vector<std::string>{"Bob post 1", "Cy post 2", "Dee call 2", "Ann call 2", "Bob call 1",
                                        "Cy check", "| 1", "Bob draw 0", "Cy draw 2", "Dee draw 0", "Ann draw 0",
                                        "Bob fold", cy, "Ann bet 2"};
    };
    // The autofold case also deletes Cy's fold from decision_facts, so only the stored source
    // events can still show that he is out. The family case rewrites participant_facts and expects
    // null in the columns it reads.
    const std::vector<LineCase> cases = {
        {"pre-draw rows are null; a missing draw-1 record leaves no previous count; a checked-through round has "
         "no donk aggressor",
         THREE, checked_through, line({"previous_count", "first_unopened", "donk_opportunity"}),
         {{"0 Ann call", {nullptr, nullptr, nullptr}},
          {"1 Bob check", {nullptr, 1, 0}},
          {"1 Ann check", {nullptr, 0, 0}},
          {"2 Bob draw", {0, 0, 0}},
          {"2 Cy draw", {3, 0, 0}},
          {"2 Ann draw", {nullptr, 0, 0}},
          {"2 Bob bet", {0, 1, 0}}}},
        {"other families have only nulls", THREE, checked_through,
         line({"previous_count", "first_unopened", "live_pat"}),
         {{"2 Bob draw", {nullptr, nullptr, nullptr}}, {"2 Bob bet", {nullptr, nullptr, nullptr}}},
         "UPDATE participant_facts SET family = 'draw_community'"},
        {"a check-raise; the bettor folds to it; a new raise gives the caller another response", THREE, check_raised,
         line({"first_response", "aggressor_draw_count", "check_raise_opportunity", "fold_check_raise_opportunity"}),
         {{"1 Bob check", {0, nullptr, 0, 0}},
          {"1 Cy bet", {0, nullptr, 0, 0}},
          {"1 Ann call", {1, 0, 0, 0}},
          {"1 Bob raise", {1, 0, 1, 0}},
          {"1 Cy fold", {1, 1, 0, 1}},
          {"1 Ann call#2", {1, 1, 0, 0}}}},
        {"an all-in opening bet gives no check-raise", {{"Ann", 1}, {"Bob", 2}, {"Cy", 3, 6}},
         then(LIMPED, {"| 1", "Bob draw 1", "Cy draw 0", "Ann draw 2", "Bob check", "Cy bet 4", "Ann call 4",
                       "Bob raise 8", "Ann call 4"}),
         line({"first_response", "aggressor_draw_count", "check_raise_opportunity", "fold_check_raise_opportunity"}),
         {{"1 Bob raise", {1, 0, 0, 0}}}},
        {"a bet returned before the response removes it", THREE,
         then(LIMPED, {"| 1", "Bob draw 1", "Cy draw 0", "Ann draw 2", "Bob check", "Cy bet 2", "Ann call 2",
                       "Cy return 1", "Bob raise 4", "Ann call 2"}),
         line({"first_response", "aggressor_draw_count", "check_raise_opportunity", "fold_check_raise_opportunity"}),
         {{"1 Ann call", {1, 0, 0, 0}}, {"1 Bob raise", {0, 0, 0, 0}}}},
        {"an aggressor without a recorded draw of the round has no draw count", THREE,
         then(LIMPED, {"| 1", "Bob draw 1", "Ann draw 2", "Bob check", "Cy bet 2", "Ann fold"}),
         line({"first_response", "aggressor_draw_count"}), {{"1 Ann fold", {1, nullptr}}}},
        {"all-in and folded opponents are not live; a drawing one is", four, short_dee("Cy check"),
         line({"first_unopened", "live_pat", "live_drew"}), {{"1 Ann bet", {1, 0, 1}}}},
        {"an automatic fold in the source events removes the last live opponent", four, short_dee("Cy autofold"),
         line({"first_unopened", "live_pat", "live_drew"}), {{"1 Ann bet", {0, 0, 0}}},
         "DELETE FROM decision_facts WHERE player = 'Cy' AND kind = 'fold'"},
        {"a pat bettor faces one pat and one drawing opponent", THREE,
         then(LIMPED, {"| 1", "Bob draw 0", "Cy draw 2", "Ann draw 0", "Bob bet 2", "Cy call 2", "Ann call 2"}),
         line({"first_unopened", "live_pat", "live_drew"}), {{"1 Bob bet", {1, 1, 1}}}},
        {"the triple-barrel chain; checks before the previous aggressor are donk chances", THREE, barrels, responses,
         {{"1 Cy check", {1, 0, 0, 0, nullptr, 0}},
          {"1 Ann bet", {0, 0, 0, 0, nullptr, 0}},
          {"2 Cy check", {1, 0, 0, 0, nullptr, 0}},
          {"2 Ann bet", {0, 0, 1, 0, nullptr, 0}},
          {"3 Ann bet", {0, 0, 1, 1, nullptr, 0}},
          {"3 Cy fold", {0, 0, 0, 0, 0, 1}}}},
        {"a raise after the second bet breaks the chain and makes the raiser the previous aggressor", THREE,
         then(RAISED, {"| 1", "Cy draw 1", "Ann draw 1", "Cy check", "Ann bet 2", "Cy call 2", "| 2", "Cy draw 1",
                       "Ann draw 0", "Cy check", "Ann bet 2", "Cy raise 4", "Ann call 2", "| 3", "Cy draw 1",
                       "Ann draw 0", "Cy check", "Ann bet 2", "Cy fold"}),
         responses,
         {{"2 Ann call", {0, 0, 0, 0, 1, 1}},
          {"3 Cy check", {0, 0, 0, 0, nullptr, 0}},
          {"3 Ann bet", {0, 0, 1, 0, nullptr, 0}}}},
        {"a donk bet and the previous aggressor folding to it", THREE,
         then(RAISED, {"| 1", "Cy draw 1", "Ann draw 1", "Cy bet 2", "Ann fold"}), responses,
         {{"1 Cy bet", {1, 0, 0, 0, nullptr, 0}}, {"1 Ann fold", {0, 1, 0, 0, 1, 1}}}},
    };
    int id = 800;
    for (const LineCase& c : cases) {
        // A new store for every case keeps the SQL changes apart. They update or delete without
        // naming a hand, so in a shared store they would reach the hands of other cases.
        qm::testing::StoredHands hands;
        const int64_t row = hands.add(qm::testing::script_hand(c.seats, c.script, std::to_string(++id)));
        if (c.sql != nullptr) hands.db.exec(c.sql);
        // The last argument selects decision rows. A repeated label gets a suffix in event order,
        // so Ann's second call on round 1 is found as "1 Ann call#2".
        const auto found = qm::testing::scoped_columns(hands.db, row, c.fields, true);
        for (const auto& [label, values] : c.expected) {
            // A label that is not found ends the whole test here, before at() could throw on it. A
            // wrong value only records a failure, and the remaining rows and cases still run.
            ASSERT_TRUE(found.contains(label)) << c.what << ": " << label;
            EXPECT_EQ(found.at(label), values) << c.what << ": " << label;
        }
    }
}

// Compares complete bodies at fixed positions, so a change to the wording, a condition, the
// version or the order of the definitions fails here. The order of keys inside a JSON object does
// not matter to the comparison.
TEST(DrawLineStatistics, BodiesFollowTheirTemplates) {
    const auto bodies = qm::draw_line_statistics::provider().definitions();
    // This has to stop the test on a mismatch, since the indexes used below reach 38, the last of
    // the 39.
    ASSERT_EQ(bodies.size(), 39u);
    // Transcribed from the catalogue's published wording, every character.
    const json barrel = json::parse(R"({
        "id": "barrel_draw_3", "name": "Triple barrel · draw 3", "source": "decision", "families": ["draw"],
        "unit": "percent", "version": 1, "builtin": true,
        "group_by": ["room", "variant", "currency", "unit_scale", "player"],
        "opportunity": {"all": [{"field": "phase", "op": "eq", "value": 3},
                                {"field": "draw_line_barrel_3_opportunity", "op": "eq", "value": 1}]},
        "hit": {"field": "kind", "op": "eq", "value": "bet"},
        "description": "First current-round check/bet with nothing to call, another live funded opponent and no earlier current-round aggression. The actor opened with a bet as their first betting decision after every earlier draw 1–2, and remained the final aggressor in each. Prior checks, intervening raises, missing own draws and returned prior wagers are excluded. Hit: bets again. This is a chain of post-draw opening bets, not a claim of pre-draw initiative or future success; a current check is a denominator miss."
    })");
    EXPECT_EQ(bodies[38], barrel);
    const json check_raise = json::parse(R"({
        "id": "check_raise_draw_2", "name": "Check-raise · response % · draw 2", "source": "decision",
        "families": ["draw"], "unit": "percent", "version": 1, "builtin": true,
        "group_by": ["room", "variant", "currency", "unit_scale", "player"],
        "opportunity": {"all": [{"field": "phase", "op": "eq", "value": 2},
                                {"field": "draw_line_check_raise_opportunity", "op": "eq", "value": 1}]},
        "hit": {"field": "kind", "op": "eq", "value": "raise"},
        "description": "First direct fold/call/raise response to the round’s opening bet after the actor’s first betting decision was a check. Actor has chips above the call; the opening bettor was not all-in. An intervening raise or returned opening bet excludes this response. Hit: raises. Recorded response percentage; minimum raises and room caps are not certified. At most one opportunity per actor in this betting round; no future action qualifies the denominator."
    })");
    EXPECT_EQ(bodies[19], check_raise);
    const json pat = json::parse(R"({
        "id": "pat_after_draw_3plus_draw_3", "name": "Pat after drawing three or more · draw 3",
        "source": "decision", "families": ["draw"], "unit": "percent", "version": 1, "builtin": true,
        "group_by": ["room", "variant", "currency", "unit_scale", "player"],
        "opportunity": {"all": [{"field": "phase", "op": "eq", "value": 3},
                                {"field": "kind", "op": "eq", "value": "draw"},
                                {"field": "draw_count", "op": "gte", "value": 0},
                                {"field": "draw_line_previous_count", "op": "gte", "value": 3}]},
        "hit": {"field": "draw_count", "op": "eq", "value": 0},
        "description": "Current recorded draw decisions immediately after drawing at least three cards on the preceding draw. Hit: stands pat. Missing/skipped prior draws are excluded; cards, later shows and hand strength are not inferred."
    })");
    EXPECT_EQ(bodies[9], pat);
    // Fresh bodies on every call.
    auto again = qm::draw_line_statistics::provider().definitions();
    // Changes one returned list and then asks the provider again. If calls shared their storage,
    // the next one would return the name "changed".
    again[0]["name"] = "changed";
    EXPECT_EQ(qm::draw_line_statistics::provider().definitions()[0]["name"], "Break pat · draw 2");
}
