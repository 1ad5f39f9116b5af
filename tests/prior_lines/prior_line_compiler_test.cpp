// The compiled state and witness of schema-1 lines over two small hands
// (tests/fixtures/prior_lines/hands.json), with projection rows removed
// where a case needs missing evidence.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/compiled_line.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"

namespace qm {
namespace {

using nlohmann::json;
using namespace testing;

json fixture_hands() {
    std::ifstream in(std::string(QM_TEST_FIXTURES) + "/prior_lines/hands.json");
    return json::parse(in)["hands"];
}

// Both fixture hands imported, the side tables' seals removed so that a case
// may delete or change projection rows.
class CompiledLines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(import_hands(store, fixture_hands()).imported, 2);
        prior_lines::assert_storage(*store.db);
        std::vector<std::string> triggers;
        auto select = store.db->prepare(
            "SELECT name FROM sqlite_master WHERE type='trigger' AND (name LIKE 'line_prefix%' OR name LIKE "
            "'stack_depth%')");
        while (select.step()) triggers.push_back(select.column_text(0));
        for (const auto& name : triggers) store.db->exec("DROP TRIGGER " + name);
    }

    // The compiled value at the decision `event_index` of hand `hand_id`.
    core::SqlValue value(const json& line, const std::string& hand_id, int64_t event_index, bool witness) {
        return compiled_value(*store.db, line, hand_id, event_index, witness);
    }
    int64_t state(const json& line, const std::string& hand_id, int64_t event_index) {
        const auto result = value(line, hand_id, event_index, false);
        const auto* number = std::get_if<int64_t>(&result);
        return number ? *number : -1;
    }
    std::string witness(const json& line, const std::string& hand_id, int64_t event_index) {
        return text_of(value(line, hand_id, event_index, true));
    }

    TempDir dir;
    store::Store store{dir.file("hands.sqlite3"), nullptr, false};
};

// The four-handed fixture, by event index: 2 Dee calls, 3 Ann raises, 5 Cy
// calls, 6 Dee re-raises, 8 Cy calls, 10 Cy draws two, 11 Dee draws one,
// 12 Cy checks, 13 Dee bets, 14 Cy calls (the anchor).
constexpr const char* FOUR = "pl-four";
constexpr int64_t FOUR_ANCHOR = 14;
// The three-handed one: 2 Ann raises, 3 Bob folds, 4 Cy calls, 9 Ann bets
// round 1, 16 Cy folds to Ann's round-2 bet (the anchor).
constexpr const char* THREE = "pl-three";
constexpr int64_t THREE_ANCHOR = 16;

// An opponent raised in the opening round and the anchor's player called
// that raise; the raiser is the anchor's current aggressor.
json called_raise() {
    return prior_line({betting_step("opponent_1", 0, {"raise"}),
                       betting_step("self", 0, {"call"}, "positive", "opponent_1")},
                      {"later"}, {binding("opponent_1", "anchor_aggressor")});
}

// The anchor's player called in the opening round, with a stack range that
// every known stack satisfies, then drew.
json sized_call_then_draw() {
    json call = betting_step("self", 0, {"call"}, "positive");
    call["numeric_constraints"] = {{{"field", "actor_stack_bb"}, {"lower_bps", 0}, {"upper_bps", nullptr}}};
    return prior_line({call, draw_step("self", 1)}, {"later"});
}

// An opponent raised and the anchor's player then called with a known
// stack: Ann's raise (3) reaches both of Cy's calls (5, 8), Dee's re-raise
// (6) only the second; a raiser whose earlier call is uncertain still
// matches through a later known one.
json raise_then_sized_call() {
    json call = betting_step("self", 0, {"call"});
    call["numeric_constraints"] = {{{"field", "actor_stack_bb"}, {"lower_bps", 0}, {"upper_bps", nullptr}}};
    return prior_line({betting_step("opponent_1", 0, {"raise"}), call}, {"later"},
                      {binding("opponent_1", "prior_opponent")});
}

json labelled_call(const std::string& bucket) {
    json call = betting_step("self", 0, {"call"});
    call["constraints"] = {{{"dimension", "opponent_count"}, {"bucket", bucket}}};
    return prior_line({call});
}

TEST_F(CompiledLines, StatesFollowTheEvidence) {
    ASSERT_EQ(text_of(query(*store.db, "SELECT kind FROM decision_facts d JOIN hands h ON h.id=d.hand_row_id WHERE "
                                        "h.hand_id='pl-four' AND d.event_index=14")[0][0]),
              "call");
    const std::string first_call_bucket =
        text_of(query(*store.db, "SELECT e.opponent_count FROM line_prefix_events e JOIN hands h ON "
                                  "h.id=e.hand_row_id WHERE h.hand_id='pl-four' AND e.event_index=5")[0][0]);
    const std::string four_row = "(SELECT id FROM hands WHERE hand_id='pl-four')";
    json other_family = called_raise();
    other_family["family"] = "draw_community";
    json any_aggressor = called_raise();
    any_aggressor["bindings"][0]["basis"] = "prior_opponent";
    json first_raiser_live = called_raise();
    first_raiser_live["bindings"][0]["basis"] = "live_at_anchor";
    first_raiser_live["steps"][0]["actions"] = {"raise"};
    struct Case {
        const char* what;
        json line;
        std::string damage;
        const char* hand;
        int64_t anchor;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {"the re-raiser is the anchor's aggressor", called_raise(), "", FOUR, FOUR_ANCHOR, 1},
        {"the other family, even unprojected", other_family, "DELETE FROM line_prefix_hands", FOUR, FOUR_ANCHOR, 0},
        {"no header", called_raise(), "DELETE FROM line_prefix_hands", FOUR, FOUR_ANCHOR, 2},
        {"a header of another digest", called_raise(), "UPDATE line_prefix_hands SET source_digest='older'", FOUR,
         FOUR_ANCHOR, 2},
        {"an unavailable header", called_raise(), "UPDATE line_prefix_hands SET state='unavailable'", FOUR,
         FOUR_ANCHOR, 3},
        {"a known header without the anchor's row", called_raise(),
         "DELETE FROM line_prefix_events WHERE event_index=14 AND hand_row_id=" + four_row, FOUR, FOUR_ANCHOR, 3},
        {"without the re-raise row only the first raise remains, whose raiser is not the aggressor", called_raise(),
         "DELETE FROM line_prefix_events WHERE event_index=6 AND hand_row_id=" + four_row, FOUR, FOUR_ANCHOR, 0},
        {"any earlier raiser will do", any_aggressor,
         "DELETE FROM line_prefix_events WHERE event_index=6 AND hand_row_id=" + four_row, FOUR, FOUR_ANCHOR, 1},
        {"a raiser who folded is not live at the anchor", first_raiser_live,
         "DELETE FROM line_prefix_events WHERE event_index=6 AND hand_row_id=" + four_row, FOUR, FOUR_ANCHOR, 0},
        {"the recorded label", labelled_call(first_call_bucket), "", FOUR, FOUR_ANCHOR, 1},
        {"a differing label", labelled_call(first_call_bucket + "?"), "", FOUR, FOUR_ANCHOR, 0},
        {"known stacks", sized_call_then_draw(), "", FOUR, FOUR_ANCHOR, 1},
        {"no stack-depth rows yet", sized_call_then_draw(),
         "DELETE FROM stack_depth_decisions; DELETE FROM stack_depth_hands", FOUR, FOUR_ANCHOR, 2},
        {"a stack-depth header without values", sized_call_then_draw(), "DELETE FROM stack_depth_decisions", FOUR,
         FOUR_ANCHOR, 3},
        {"a known chain and an unavailable one reach the same draw", sized_call_then_draw(),
         "DELETE FROM stack_depth_decisions WHERE event_index=5", FOUR, FOUR_ANCHOR, 1},
        {"the draw is not before an anchor at the first call", sized_call_then_draw(), "", FOUR, 8, 0},
        {"a raiser with a known sized call", raise_then_sized_call(), "", FOUR, FOUR_ANCHOR, 1},
        {"only Ann raised; her earlier call unavailable, the later one known", raise_then_sized_call(),
         "DELETE FROM line_prefix_events WHERE event_index=6 AND hand_row_id=" + four_row +
             "; DELETE FROM stack_depth_decisions WHERE event_index=5",
         FOUR, FOUR_ANCHOR, 1},
        {"both calls unavailable", raise_then_sized_call(),
         "DELETE FROM stack_depth_decisions WHERE event_index IN (5,8)", FOUR, FOUR_ANCHOR, 3},
        {"both calls waiting for stack depth", raise_then_sized_call(),
         "DELETE FROM stack_depth_decisions; DELETE FROM stack_depth_hands", FOUR, FOUR_ANCHOR, 2},
        {"opponent_1 raised and bet", prior_line({betting_step("opponent_1", 0, {"raise"}),
                                                  betting_step("opponent_1", 1, {"bet"})},
                                                 {"later"}, {binding("opponent_1", "live_at_anchor")}),
         "", THREE, THREE_ANCHOR, 1},
        {"opponent_1 then opponent_2 by one player",
         prior_line({betting_step("opponent_1", 0, {"raise"}), betting_step("opponent_2", 1, {"bet"})}, {"later"},
                    {binding("opponent_1", "prior_opponent"), binding("opponent_2", "prior_opponent")}),
         "", THREE, THREE_ANCHOR, 0},
        {"opponent_1 twice by two players",
         prior_line({betting_step("opponent_1", 0, {"raise"}), betting_step("opponent_1", 0, {"fold"})}, {"later"},
                    {binding("opponent_1", "prior_opponent")}),
         "", THREE, THREE_ANCHOR, 0},
        {"the anchor's aggressor bet into the anchor",
         prior_line({betting_step("opponent_1", 2, {"bet"})}, json::array(), {binding("opponent_1", "anchor_aggressor")},
                    "next_actor_betting"),
         "", THREE, THREE_ANCHOR, 1},
        {"a draw anchor never follows a betting gap",
         prior_line({betting_step("self", 1, {"call"})}, json::array(), json::array(), "next_actor_betting"), "", THREE, 12, 0},
    };
    for (const Case& c : cases) {
        store.db->exec("SAVEPOINT damage");
        if (!c.damage.empty()) store.db->exec(c.damage);
        EXPECT_EQ(state(c.line, c.hand, c.anchor), c.expected) << c.what;
        store.db->exec("ROLLBACK TO damage; RELEASE damage");
    }
}

TEST_F(CompiledLines, TheWitnessIsTheEarliestKnownChain) {
    // Dee's call (2) or Ann's raise (3), then one of Cy's calls (5, 8), then
    // Cy's draw: the earliest chain is 2, 5, 10.
    const json line = prior_line({betting_step("opponent_1", 0, {"call", "raise"}), betting_step("self", 0, {"call"}),
                                  draw_step("self", 1)},
                                 {"later", "later"}, {binding("opponent_1", "live_at_anchor")});
    EXPECT_EQ(witness(line, FOUR, FOUR_ANCHOR),
              R"({"schema_version":1,"representative":true,"anchor_event_index":14,)"
              R"("bindings":[{"role":"opponent_1","room":"PokerStars","player":"Dee"}],"steps":[)"
              R"({"step_index":0,"event_index":2,"player":"Dee","kind":"call","round":0,"draw_round":null,"draw_count":null},)"
              R"({"step_index":1,"event_index":5,"player":"Cy","kind":"call","round":0,"draw_round":null,"draw_count":null},)"
              R"({"step_index":2,"event_index":10,"player":"Cy","kind":"draw","round":1,"draw_round":1,"draw_count":2}]})");
    // Without Dee's call the earliest chain starts with Ann's raise, and
    // Ann is not live at the anchor; Dee's re-raise is then the first.
    store.db->exec("DELETE FROM line_prefix_events WHERE event_index=2");
    EXPECT_EQ(json::parse(witness(line, FOUR, FOUR_ANCHOR))["steps"][0]["event_index"], 6);
    EXPECT_EQ(json::parse(witness(line, FOUR, FOUR_ANCHOR))["steps"][1]["event_index"], 8);

    // Only pending chains: no witness, the state waits.
    store.db->exec("DELETE FROM stack_depth_decisions; DELETE FROM stack_depth_hands");
    EXPECT_EQ(witness(sized_call_then_draw(), FOUR, FOUR_ANCHOR), "<null>");
    EXPECT_EQ(state(sized_call_then_draw(), FOUR, FOUR_ANCHOR), 2);
    json other_family = line;
    other_family["family"] = "draw_community";
    EXPECT_EQ(witness(other_family, FOUR, FOUR_ANCHOR), "<null>");
}

TEST_F(CompiledLines, AliasesAreClosedAndValuesBindInPlaceholderOrder) {
    std::vector<core::SqlValue> args = {int64_t{99}};
    EXPECT_EQ(error_text([&] { prior_lines::compile(called_raise(), args, "anchor", "context_hand"); }),
              "Use exact internal prior-line aliases");
    EXPECT_EQ(error_text([&] { prior_lines::compile(called_raise(), args, "ctx", "hand"); }),
              "Use exact internal prior-line aliases");
    EXPECT_EQ(args.size(), 1u);
    json labelled = labelled_call("x");
    const std::string sql = prior_lines::compile(labelled, args, "sample_event", "h");
    const auto marks = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
    ASSERT_EQ(args.size(), 1 + marks);
    // round, the action, the label's bucket, then the family last.
    EXPECT_EQ(args[1], core::SqlValue(int64_t{0}));
    EXPECT_EQ(args[2], core::SqlValue(std::string("call")));
    EXPECT_EQ(args[3], core::SqlValue(std::string("x")));
    EXPECT_EQ(args.back(), core::SqlValue(std::string("draw")));
    EXPECT_EQ(sql.find("line_stream AS NOT MATERIALIZED (") != std::string::npos,
              !core::materialized_hint().empty());
}

}  // namespace
}  // namespace qm
