// Remaining cashflow of research decisions: the per-decision value on
// imported hands, the grouped summary over a research chain, and the
// formatter's refusals of aggregates that are not exact or do not reconcile.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "research/research_store_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/event_context.hpp"
#include "quill_mark/research/research_cashflow.hpp"
#include "support/error_text.hpp"

namespace research_cashflow_test {

using nlohmann::json;
namespace cashflow = qm::research_cashflow;

// Checks the remaining cashflow of decisions at three levels: the value computed per decision in
// SQL, the grouped summary, and the formatter that turns aggregate rows into the answer. The
// fixture imports one four-player hand, and its helpers run a common table chain over that hand,
// bound through the shared hand id. Some tests damage the stored facts first and then query, so
// the edits must come before the read. Others skip the imported hand and pass a literal research
// relation or hand-built aggregate rows, which lets them fix exact counts and limits.
class ResearchCashflow : public qm::testing::ResearchStoreTest {
protected:
    int64_t hand = 0;
    // Fills the single placeholder in chain(). summary() passes its address, so the vector has to
    // stay alive and hold exactly the hand id while the query runs.
    std::vector<qm::core::SqlValue> args;

    void SetUp() override {
        // The base set-up comes first because the import on the next line writes into the store it
        // provides.
        ResearchStoreTest::SetUp();
        hand = import_one(qm::testing::four_player_hand("2001"));
        args = {hand};
    }

    // A research chain over every decision of the hand (the hand bound).
    std::string chain() const {
        // Leaves the WITH clause complete but without a final SELECT, so a caller appends its own.
        // The hand is the first placeholder, which means parameters added by the caller start at
        // 2. Every decision is anchored with stat_hit 1, so no decision is dropped for missing a
        // statistic.
        return "WITH anchors AS (SELECT hand_row_id,player,event_index,1 AS stat_hit FROM decision_facts WHERE "
               "hand_row_id=?)" +
               qm::event_context::event_context_sql(true) + ",research AS (SELECT * FROM research_base)";
    }

    // Maps the SQL value by its stored type: an integer comes back as a number, NULL as a null
    // json, and anything else as a marker string. A real such as 0.0 therefore fails a comparison
    // with 0 instead of passing by numeric conversion.
    json remaining(const std::string& player, int64_t event) {
        auto select = store->db->prepare(chain() + " SELECT remaining_net FROM research WHERE player=? AND event_index=?");
        select.bind(1, hand).bind(2, player).bind(3, event);
        EXPECT_TRUE(select.step());
        const auto value = select.column_value(0);
        if (const auto* number = std::get_if<int64_t>(&value)) return *number;
        return std::holds_alternative<std::nullptr_t>(value) ? json() : json("<not an integer>");
    }

    // Reads the expected winnings from the imported facts, so the tests compare two stored results
    // rather than repeat an amount by hand.
    int64_t won(const std::string& player) {
        auto select = store->db->prepare("SELECT won FROM participant_facts WHERE hand_row_id=? AND player=?");
        select.bind(1, hand).bind(2, player);
        EXPECT_TRUE(select.step());
        return select.column_int64(0);
    }

    // A null visible pointer leaves the buckets unrestricted. That differs from a pointer to an
    // empty array, which selects no group at all.
    json summary(std::string_view dimension, const json* visible = nullptr) {
        const std::string sql = chain();
        return cashflow::cashflow_summary(*store->db, {.sql = sql, .args = &args, .dimension = dimension,
                                                       .visible_buckets = visible});
    }
};

// Ann (hero) raises at 3 and folds at 7; Bob folds his blind at 4; Cy and Dee
// check the last round (23, 24) and Dee collects.
TEST_F(ResearchCashflow, RemainingNetIsFinalStackMinusStackBeforeTheDecision) {
    EXPECT_EQ(remaining("Ann", 7), 0);   // a fold after bets, nothing back
    EXPECT_EQ(remaining("Bob", 4), 0);
    EXPECT_EQ(remaining("Cy", 23), 0);   // the loser's last decision
    // Dee's last decision is a check, so no more chips leave her stack and the difference is
    // exactly what she collects.
    EXPECT_EQ(remaining("Dee", 24), won("Dee"));  // the winner's: everything collected
    const json first = remaining("Ann", 3);
    // Stops here if the value is null or the marker string, since reading either as an integer
    // below would throw.
    ASSERT_TRUE(first.is_number_integer());
    // Counted from event 3, the chips Ann puts in with and after her raise are still to be lost.
    // By her fold at 7 they are already gone, which is why the same hand gives 0 there.
    EXPECT_LT(first.get<int64_t>(), 0);

    // Without a recorded starting stack, or with a stack that is not a
    // non-negative integer, the value is unknown, never zero.
    const std::string id = std::to_string(hand);
    // Each kind of bad stack goes to a different player, so the three cases stay independent:
    // absent for Cy, negative for Bob, and a JSON real for Ann although 100.0 is a whole number.
    exec("UPDATE participant_facts SET data=json_remove(data,'$.starting_stack') WHERE player='Cy' AND hand_row_id=" + id);
    exec("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',-5) WHERE player='Bob' AND hand_row_id=" + id);
    exec("UPDATE participant_facts SET data=json_set(data,'$.starting_stack',100.0) WHERE player='Ann' AND hand_row_id=" + id);
    EXPECT_TRUE(remaining("Cy", 23).is_null());
    EXPECT_TRUE(remaining("Bob", 4).is_null());
    EXPECT_TRUE(remaining("Ann", 7).is_null());
    // Dee's facts were left alone, and her value must not change because other players at the
    // table have unknown stacks.
    EXPECT_EQ(remaining("Dee", 24), won("Dee"));

    // The function receives no connection, so the refusal happens while the SQL text is being
    // built and not when it runs.
    EXPECT_EQ(qm::testing::error_text([] { cashflow::remaining_net_sql("f", "d"); }),
              "Cashflow expressions require the normalized fact aliases");
    EXPECT_EQ(qm::testing::error_text([] { cashflow::remaining_net_sql("p", "ctx"); }),
              "Cashflow expressions require the normalized fact aliases");
}

// Damages two players in different ways so that the two reasons for an unknown big-blind value can
// be told apart: Cy has no cash figure, while Dee has cash but nothing to divide it by.
TEST_F(ResearchCashflow, SummaryCountsUnknownCashAndUnknownBlindsApart) {
    const std::string id = std::to_string(hand);
    exec("UPDATE participant_facts SET data=json_remove(data,'$.starting_stack') WHERE player='Cy' AND hand_row_id=" + id);
    // A blind of 0 cannot be a divisor. The money side of Dee's groups must survive this edit.
    exec("UPDATE participant_facts SET big_blind=0 WHERE player='Dee' AND hand_row_id=" + id);
    const json packet = summary("action");
    EXPECT_EQ(packet["schema_version"], 2);
    EXPECT_EQ(packet["dimension"], "action");
    EXPECT_EQ(packet["truncated"], false);
    EXPECT_EQ(packet["basis"], cashflow::BASIS);
    // Groups are split by player as well as by bucket, so both are needed to find one. On a miss
    // it records a failure and returns null; the callers hold that as const json, where a lookup
    // by key throws and ends the test.
    const auto group = [&](const std::string& bucket, const std::string& player) {
        for (const json& item : packet["groups"]) {
            if (item["bucket"] == bucket && item["player"] == player) return item;
        }
        ADD_FAILURE() << "no group " << bucket << "/" << player;
        return json();
    };
    // Ann: every value known.
    const json fold = group("fold", "Ann");
    EXPECT_EQ(fold["decision_count"], 1);
    EXPECT_EQ(fold["known_decisions"], 1);
    // A known zero is reported as 0, in contrast to the null that unknown cash gives below.
    EXPECT_EQ(fold["net_sum"], 0);
    EXPECT_EQ(fold["big_blinds"]["known_decisions"], 1);
    EXPECT_EQ(fold["big_blinds"]["sum"], 0.0);
    EXPECT_EQ(fold["room"], "PokerStars");
    // The expected kind is read with the same fallback the summary should show: a context that is
    // absent or carries an issue counts as 'unknown'. COALESCE yields a value in either case, so
    // the dereference has text to read.
    EXPECT_EQ(fold["game_kind"], *store->db->query_text("SELECT COALESCE((SELECT game_kind FROM hand_game_context WHERE "
                                                        "hand_row_id=" + id + " AND issue IS NULL),'unknown')"));
    // Cy: no starting stack, so no cash.
    const json checks = group("check", "Cy");
    // Needed before the comparisons below, which would hold trivially for a group of zero
    // decisions.
    ASSERT_GE(checks["decision_count"].get<int64_t>(), 3);
    EXPECT_EQ(checks["known_decisions"], 0);
    EXPECT_EQ(checks["unknown_decisions"], checks["decision_count"]);
    EXPECT_TRUE(checks["net_sum"].is_null());
    EXPECT_TRUE(checks["net_average"].is_null());
    EXPECT_EQ(checks["big_blinds"]["missing_cashflow_decisions"], checks["decision_count"]);
    // Cy's blind is intact, so his decisions are counted under missing cash alone and do not
    // appear under both reasons.
    EXPECT_EQ(checks["big_blinds"]["unavailable_blind_decisions"], 0);
    EXPECT_TRUE(checks["big_blinds"]["average"].is_null());
    // Dee: cash known, blind 0.
    const json bets = group("bet", "Dee");
    EXPECT_EQ(bets["known_decisions"], bets["decision_count"]);
    EXPECT_EQ(bets["unknown_decisions"], 0);
    EXPECT_EQ(bets["big_blinds"]["known_decisions"], 0);
    EXPECT_EQ(bets["big_blinds"]["unavailable_blind_decisions"], bets["decision_count"]);
    // Unknown is the sum of both reasons. For Dee that is 0 with missing cash plus all her
    // decisions without a usable blind.
    EXPECT_EQ(bets["big_blinds"]["unknown_decisions"], bets["decision_count"]);
    EXPECT_TRUE(bets["big_blinds"]["sum"].is_null());
    // Losing the blind does not take the exact money total with it.
    EXPECT_TRUE(bets["net_sum"].is_number_integer());
}

TEST_F(ResearchCashflow, BigBlindsAreDividedPerDecision) {
    // Two rows of one group with blinds 2 and 10: per decision 10/2 and 10/10,
    // never the sum over an average blind.
    qm::core::Connection db(":memory:");
    // The relation is written out in the SQL, so the empty in-memory database needs no tables and
    // no arguments. Everything except the blind is equal in both rows, which puts them in one
    // group.
    const json packet = cashflow::cashflow_summary(
        db, {.sql = "WITH research AS (SELECT 'x' AS holding,'r' AS room,'p' AS player,'draw' AS family,'v' AS variant,"
                    "'s' AS ruleset_id,'limit' AS betting,'cash' AS game_kind,NULL AS tournament_id,'USD' AS currency,"
                    "100 AS unit_scale,10 AS remaining_net,column1 AS cashflow_big_blind FROM (VALUES (2),(10)))",
             .dimension = "holding"});
    ASSERT_EQ(packet["groups"].size(), 1u);
    const json& big = packet["groups"][0]["big_blinds"];
    // 10/2 + 10/10 = 6, and over two decisions the average is 3. Dividing the total of 20 by the
    // average blind of 6 would give about 3.33 instead.
    EXPECT_DOUBLE_EQ(big["sum"].get<double>(), 6.0);
    EXPECT_DOUBLE_EQ(big["average"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(big["minimum"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(big["maximum"].get<double>(), 5.0);
    EXPECT_EQ(packet["groups"][0]["net_sum"], 20);
    EXPECT_EQ(big["basis"], "canonical_hand_big_blind");
    // The quotients are floating point and are marked as approximate, while the money sum stays an
    // integer.
    EXPECT_EQ(big["approximate"], true);
}

TEST_F(ResearchCashflow, VisibleBucketsBoundWhatIsRead) {
    const json folds = json::array({"fold"});
    const json packet = summary("action", &folds);
    ASSERT_EQ(packet["groups"].size(), 2u);  // Bob and Ann
    for (const json& item : packet["groups"]) EXPECT_EQ(item["bucket"], "fold");

    // An empty list is a valid request for nothing: it gives no groups, and it is not reported as
    // truncated.
    const json none = json::array();
    const json empty = summary("action", &none);
    EXPECT_TRUE(empty["groups"].empty());
    EXPECT_EQ(empty["truncated"], false);

    json too_many_items = json::array();
    for (int i = 0; i < 101; ++i) too_many_items.push_back("b" + std::to_string(i));
    // The const copy gives all three addresses the type const json*, which the braced list in the
    // loop needs to deduce a single element type.
    const json too_many = too_many_items;
    const json too_long = json::array({std::string(2001, 'x')});
    const json not_text = json::array({1});
    // 101 entries, one entry of 2001 characters, and a number in place of text are all refused
    // with the same message.
    for (const json* bad : {&too_many, &too_long, &not_text}) {
        EXPECT_EQ(qm::testing::error_text([&] { summary("action", bad); }),
                  "Cashflow groups require bounded visible research buckets");
    }
    // stat_hit is a column of the anchors in chain(), but being a column does not make it a
    // dimension to group by.
    EXPECT_EQ(qm::testing::error_text([&] { summary("stat_hit"); }), "Choose a recorded research dimension");
}

TEST_F(ResearchCashflow, AtMostThreeHundredGroups) {
    qm::core::Connection db(":memory:");
    // Builds one decision per bucket plus a second one for b300 whose cash is NULL. The
    // zero-padded names make text order equal to numeric order.
    const auto packet_of = [&](int groups) {
        return cashflow::cashflow_summary(
            db, {.sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(groups) +
                        "),research AS (SELECT printf('b%03d',i) AS holding,'r' AS room,'p' AS player,'draw' AS family,"
                        "'v' AS variant,'s' AS ruleset_id,'limit' AS betting,'cash' AS game_kind,NULL AS tournament_id,"
                        "'USD' AS currency,100 AS unit_scale,i AS remaining_net,2 AS cashflow_big_blind FROM n "
                        "UNION ALL SELECT 'b300','r','p','draw','v','s','limit','cash',NULL,'USD',100,NULL,2)",
                 .dimension = "holding"});
    };
    // 301 distinct buckets exceed the limit by one, so one group is dropped and the packet says
    // so.
    const json many = packet_of(301);
    ASSERT_EQ(many["groups"].size(), 300u);
    EXPECT_EQ(many["truncated"], true);
    // Most decisions first, then by bucket.
    EXPECT_EQ(many["groups"][0]["bucket"], "b300");
    EXPECT_EQ(many["groups"][0]["decision_count"], 2);
    // The decision without cash still counts towards the two that rank b300 first; it only lowers
    // the known part.
    EXPECT_EQ(many["groups"][0]["unknown_decisions"], 1);
    EXPECT_EQ(many["groups"][1]["bucket"], "b001");
    // This query yields 301 rows but 300 groups, because the extra row joins the existing b300.
    // The limit applies to groups, so nothing is truncated.
    const json exact = packet_of(300);
    EXPECT_EQ(exact["groups"].size(), 300u);
    EXPECT_EQ(exact["truncated"], false);
}

// One aggregate row that formats: three decisions, two with cash, one of
// those without a blind.
json valid_row() {
    // The numbers must reconcile for each case to start from a valid row. BB coverage is 1 known +
    // 1 missing cash + 1 without blind = 3 decisions, and the 2 decisions with money are the 1
    // known in BB plus the 1 without a blind. The net minimum 2 and maximum 8 add up to 10,
    // average 5.
    json row = {{"bucket", "b"},           {"decision_count", 3}, {"known_decisions", 2},
                {"net_sum", 10},           {"net_min", 2},        {"net_max", 8},
                {"net_average", 5.0},      {"bb_decision_count", 3}, {"bb_known_decisions", 1},
                {"bb_missing_cashflow_decisions", 1}, {"bb_unavailable_blind_decisions", 1},
                {"bb_sum", 4.0},           {"bb_average", 4.0},   {"bb_minimum", 4.0},
                {"bb_maximum", 4.0}};
    for (const auto field : cashflow::GROUP_FIELDS) row[std::string(field)] = "x";
    return row;
}

TEST_F(ResearchCashflow, FormatterRefusesWholeAnswers) {
    const json formatted = cashflow::format_cashflow_groups({valid_row()}, "holding");
    ASSERT_EQ(formatted["groups"].size(), 1u);
    const json& group = formatted["groups"][0];
    EXPECT_EQ(group["unknown_decisions"], 1);
    EXPECT_EQ(group["big_blinds"]["unknown_decisions"], 2);
    // The flat bb_ columns move into the nested big_blinds object and do not remain beside it.
    EXPECT_FALSE(group.contains("bb_sum"));

    // About 7.1e-12 for a maximum of 1000. Neighbouring doubles just below 1000 lie 2^-43 apart,
    // so even half the tolerance is roughly 31 steps and does not vanish in rounding.
    const double tolerance = std::ldexp(1.0, -47) * 1000.0;
    struct Case {
        const char* name;
        json patch;
        const char* message;  // empty: accepted
    };
    // Companion edits keep the other sums valid so that the intended rule is the one that refuses.
    // In the negative case 1 + 3 - 1 is still 3, leaving only the sign wrong; with nothing known,
    // 0 + 1 + 2 is 3 and only bb_sum remains as a stray value. The net sum case uses 2^53, one
    // more than the largest integer a double-based reader can hold without ambiguity.
    const Case cases[] = {
        {"bb counts do not add up", {{"bb_decision_count", 4}, {"decision_count", 4}},
         "Recorded BB cashflow coverage does not reconcile"},
        {"bb count differs from the group", {{"decision_count", 4}, {"known_decisions", 3}},
         "Recorded BB cashflow coverage does not reconcile"},
        {"bb count is a real", {{"bb_known_decisions", 1.0}}, "Recorded BB cashflow coverage does not reconcile"},
        {"bb count is negative", {{"bb_unavailable_blind_decisions", -1}, {"bb_missing_cashflow_decisions", 3}},
         "Recorded BB cashflow coverage does not reconcile"},
        {"bb count missing", {{"bb_missing_cashflow_decisions", nullptr}},
         "Recorded BB cashflow coverage does not reconcile"},
        {"a float missing while known", {{"bb_minimum", nullptr}}, "Recorded BB cashflow summary is unavailable"},
        {"a float while nothing is known",
         {{"bb_known_decisions", 0}, {"bb_unavailable_blind_decisions", 2}, {"bb_average", nullptr},
          {"bb_minimum", nullptr}, {"bb_maximum", nullptr}},
         "Recorded BB cashflow summary is unavailable"},
        {"minimum above maximum", {{"bb_minimum", 5.0}}, "Recorded BB cashflow exceeds the supported approximate amount range"},
        {"average beyond the tolerance",
         {{"bb_minimum", 0.0}, {"bb_maximum", 1000.0}, {"bb_average", 1000.0 + 2 * tolerance}},
         "Recorded BB cashflow exceeds the supported approximate amount range"},
        {"average within the tolerance",
         {{"bb_minimum", 0.0}, {"bb_maximum", 1000.0}, {"bb_average", 1000.0 + tolerance / 2}}, ""},
        {"sum beyond the safe range", {{"bb_sum", 9007199254740992.0 * 2}},
         "Recorded BB cashflow exceeds the supported approximate amount range"},
        {"net sum beyond the safe range", {{"net_sum", int64_t{9007199254740992}}},
         "Recorded decision cashflow exceeds the supported exact amount range"},
        {"net minimum is a real", {{"net_min", 2.0}},
         "Recorded decision cashflow exceeds the supported exact amount range"},
        {"count missing", {{"decision_count", nullptr}},
         "Recorded decision cashflow exceeds the supported exact amount range"},
        {"average beyond the safe range", {{"net_average", 1e16}}, "Recorded decision cashflow average is unavailable"},
        {"average not a number", {{"net_average", "5"}}, "Recorded decision cashflow average is unavailable"},
        {"money and BB disagree", {{"known_decisions", 1}}, "Recorded money and BB cashflow coverage disagree"},
        {"nothing known, all null",
         {{"known_decisions", 0}, {"net_sum", nullptr}, {"net_min", nullptr}, {"net_max", nullptr},
          {"net_average", nullptr}, {"bb_known_decisions", 0}, {"bb_missing_cashflow_decisions", 3},
          {"bb_unavailable_blind_decisions", 0}, {"bb_sum", nullptr}, {"bb_average", nullptr},
          {"bb_minimum", nullptr}, {"bb_maximum", nullptr}},
         ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        json row = valid_row();
        // update() stores a null from the patch as a null value and keeps the key, so these cases
        // test null columns and not absent ones.
        row.update(item.patch);
        // A valid row comes first, so an error caused by the second shows that the good group is
        // not returned on its own.
        const std::string error =
            qm::testing::error_text([&] { cashflow::format_cashflow_groups({valid_row(), row}, "holding"); });
        EXPECT_EQ(error, *item.message ? item.message : "(no error)");
    }
    // The dimension is checked even when there are no rows to format.
    EXPECT_EQ(qm::testing::error_text([] { cashflow::format_cashflow_groups({}, "stat_hit"); }),
              "Choose a recorded research dimension");
    // Refusals are analytics errors: a bad aggregate is a 400, never partly shown.
    json bad = valid_row();
    bad["bb_decision_count"] = 9;
    EXPECT_THROW(cashflow::format_cashflow_groups({bad}, "holding"), qm::core::AnalyticsError);
}

// The third call throws, and the exception must leave the formatter unchanged. The count of 3
// shows that the callback was reached repeatedly during the work and was not called again after
// the throw.
TEST_F(ResearchCashflow, CheckRunsBetweenRows) {
    int calls = 0;
    const auto check = [&] {
        if (++calls == 3) throw std::runtime_error("stopped");
    };
    EXPECT_EQ(qm::testing::error_text([&] {
                  cashflow::format_cashflow_groups({valid_row(), valid_row(), valid_row()}, "holding", check);
              }),
              "stopped");
    EXPECT_EQ(calls, 3);
}

}  // namespace research_cashflow_test
