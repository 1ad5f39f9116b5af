/*
 * Checks that conditions which search a hand's JSON events can read a shared relation,
 * statistic_source_events, instead. One function puts that relation in front of a query's WITH
 * clause, filled for the hands of a selection; the other rewrites expressions over the JSON text
 * into expressions over the relation's columns. The first tests compare SQL text and bound values
 * only. The last one stores scripted hands in a database and requires the original and the
 * rewritten expression to give the same numbers for each decision.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/statistics/statistic_source_events.hpp"
#include "statistics/situation_database.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using namespace qm::testing;
using qm::core::SqlValue;
using qm::statistic_source_events::bind_source_events;
using qm::statistic_source_events::source_event_expression;

TEST(SourceEvents, BindingNeedsACompiledScopeAndHappensOnce) {
    EXPECT_EQ(error_text([] { bind_source_events("SELECT 1", {}, "WITH eligible AS (SELECT 1)", {}); }),
              "Expected a compiled scope");
    // A scope that already begins with the relation is returned as it is, and the selection's
    // value 2 is not added. A second binding would define the relation twice and shift the
    // placeholders.
    const std::string bound = "WITH statistic_source_events AS (SELECT 1), eligible AS (SELECT 2)";
    const auto again = bind_source_events(bound, {SqlValue(int64_t{1})}, "WITH eligible AS (SELECT ?)",
                                          {SqlValue(int64_t{2})});
    EXPECT_EQ(again.sql, bound);
    EXPECT_EQ(again.values, std::vector<SqlValue>{SqlValue(int64_t{1})});

    const auto fresh = bind_source_events("WITH eligible AS (SELECT ?)", {SqlValue(std::string("own"))},
                                          "WITH eligible AS (SELECT ?)", {SqlValue(std::string("selection"))});
    EXPECT_TRUE(fresh.sql.starts_with("WITH statistic_source_events AS ")) << fresh.sql;
    EXPECT_TRUE(fresh.sql.ends_with(", eligible AS (SELECT ?)")) << fresh.sql;
    // The relation stands before the scope's own text, so the selection's placeholder comes first
    // and its value must lead the list. With the order reversed each value would bind to the
    // other's question mark.
    EXPECT_EQ(fresh.values, (std::vector<SqlValue>{SqlValue(std::string("selection")), SqlValue(std::string("own"))}));
}

TEST(SourceEvents, TheRewriterTurnsEachShapeIntoTheRelationsColumns) {
    // The rewriter knows its subjects by alias, so each pair used for the hands table and its
    // events is tried with the same expression.
    for (const auto& [hands, events] : {std::pair{"source_hand", "control"}, {"live_source", "live_fold"},
                                        {"outcome_source", "outcome_fold"}}) {
        const std::string h(hands), e(events);
        const std::string source = "(SELECT COUNT(*) FROM hands " + h + ",\n  json_each(" + h +
                                   ".canonical,'$.events') " + e + " WHERE " + h + ".id=d.hand_row_id AND CAST(" + e +
                                   ".key AS INTEGER)>s.event_index AND json_extract(" + e +
                                   ".value,'$.actor')=d.player AND json_extract(" + e +
                                   ".value,'$.kind') IN ('post','return') AND json_extract(" + e +
                                   ".value,'$.automatic')=1)";
        // The hands table drops out of the FROM list, and its id test moves to the relation's
        // hand_row_id. The event key with its cast becomes event_index, and the extracted actor,
        // kind and automatic become plain columns. The events alias and the rest of the condition
        // stay.
        EXPECT_EQ(source_event_expression(source),
                  "(SELECT COUNT(*) FROM statistic_source_events " + e + " WHERE " + e +
                      ".hand_row_id=d.hand_row_id AND " + e + ".event_index>s.event_index AND " + e +
                      ".actor=d.player AND " + e + ".kind IN ('post','return') AND " + e + ".automatic=1)");
    }
    // Text that only resembles the known shapes must pass through untouched: other aliases, a
    // longer name such as source_hands, a member the relation does not have, a cast of the whole
    // event, and a name that merely ends in source_hand. The last text has multi-byte characters
    // and trailing blanks, which must survive byte for byte.
    for (const std::string& unchanged : {
             std::string("SELECT json_extract(x.value,'$.actor') FROM hands h, json_each(h.canonical,'$.events') x "
                         "WHERE h.id=1"),
             std::string("FROM hands source_hands, json_each(source_hands.canonical,'$.events') control"),
             std::string("json_extract(control.value,'$.amount') + CAST(control.value AS INTEGER) + my_source_hand.id=2"),
             std::string("p.vpip = 1 AND \xc3\xa9t\xc3\xa9\t "),
         }) {
        EXPECT_EQ(source_event_expression(unchanged), unchanged);
    }
}

// Over real hands: the relation holds exactly the fold, post, return and
// collect events of the selected hands, and a rewritten expression reads from
// it what the original read from the canonical text.
TEST(SourceEvents, TheRelationHoldsTheSelectedHandsControlEvents) {
    SituationDatabase db;
    const json a = scripted_hand("a", {"Ann raise 4", "Bob call 3", "Cy fold", "| 1", "Bob draw 2", "Ann draw 1",
                                       "Bob bet 2", "Ann fold", "Bob return 2", "Bob collect 11"});
    const json g = scripted_hand("g", {"Ann call 2", "Cy autofold", "Bob check", "| 1", "Ann draw 1", "Bob draw 0",
                                       "Ann bet 2", "Bob fold", "Ann collect 8"},
                                 true);
    // Stored but left out of the selection. Its fold and collect are of the kinds the relation
    // keeps, so they would show up as extra rows if the selection were ignored.
    const json other = scripted_hand("x", {"Ann fold", "Bob collect 3"});
    for (const auto& hand : {a, g, other}) db.add(hand);

    const std::string selection =
        "WITH eligible AS (SELECT p.hand_row_id, p.player FROM participant_facts p JOIN hands h ON "
        "h.id=p.hand_row_id WHERE h.hand_id IN (?, ?))";
    // The selection's two hand ids come first in the bound values and the scope's own 7 last,
    // which the loop below follows when it binds by position.
    const auto bound = bind_source_events("WITH eligible AS (SELECT ? AS anything)", {SqlValue(int64_t{7})}, selection,
                                          {SqlValue(std::string("a")), SqlValue(std::string("g"))});
    auto query = db.hands.db.prepare(bound.sql +
                                     " SELECT hand_row_id, event_index, actor, kind, automatic, typeof(event_index) "
                                     "FROM statistic_source_events ORDER BY hand_row_id, event_index");
    for (size_t i = 0; i < bound.values.size(); ++i) query.bind(static_cast<int>(i + 1), bound.values[i]);
    using Row = std::tuple<int64_t, int64_t, std::string, std::string, std::optional<int64_t>>;
    std::vector<Row> rows;
    while (query.step()) {
        // The index must be stored as a number: as text, event 10 would sort before event 2 and
        // comparisons with a decision's index would go wrong.
        EXPECT_EQ(query.column_text(5), "integer");
        rows.emplace_back(query.column_int64(0), query.column_int64(1), query.column_text(2), query.column_text(3),
                          query.column_optional_int64(4));
    }
    std::vector<Row> expected;
    for (const auto& hand : {a, g}) {
        const int64_t row = db.rows.at(hand["hand_id"]);
        // An event's position in the array is its event_index, counted over all events. Skipped
        // kinds still use up a number, so the loop must not count only the kept ones.
        for (size_t i = 0; i < hand["events"].size(); ++i) {
            const json& event = hand["events"][i];
            const std::string kind = event["kind"];
            if (kind != "fold" && kind != "post" && kind != "return" && kind != "collect") continue;
            // An event without the automatic member is expected as NULL and not as 0; the
            // rewritten test automatic=1 fails for both.
            expected.emplace_back(row, static_cast<int64_t>(i), event["actor"], kind,
                                  event.contains("automatic") ? std::optional<int64_t>(1) : std::nullopt);
        }
    }
    // The query sorts by row id while the expected list takes hand a before hand g, so the match
    // relies on a having been added first.
    EXPECT_EQ(rows, expected);
    // A fixed count keeps the comparison from passing on two empty lists.
    EXPECT_EQ(rows.size(), 11u);

    // Count, for each decision, the later controls and automatic folds by
    // the same player: once from the canonical text, once from the relation.
    const std::string original =
        "(SELECT COUNT(*) FROM hands source_hand, json_each(source_hand.canonical,'$.events') control WHERE "
        "source_hand.id=d.hand_row_id AND CAST(control.key AS INTEGER)>d.event_index AND "
        "json_extract(control.value,'$.actor')=d.player AND json_extract(control.value,'$.kind') IN "
        "('post','return','collect')) + 10*(SELECT COUNT(*) FROM hands live_source, "
        "json_each(live_source.canonical,'$.events') live_fold WHERE live_source.id=d.hand_row_id AND "
        "json_extract(live_fold.value,'$.kind')='fold' AND json_extract(live_fold.value,'$.automatic')=1)";
    const std::string rewritten = source_event_expression(original);
    // If any JSON access were left, the comparison below would partly check the canonical text
    // against itself.
    ASSERT_EQ(rewritten.find("json_each"), std::string::npos) << rewritten;
    // Runs an expression once for each decision of the selected hands. Both calls use the same
    // scope and the same order, so the two lists can differ only through the expression.
    const auto counts = [&](const std::string& expression) {
        const auto statement = bind_source_events(
            "WITH eligible AS (SELECT 1)", {}, selection, {SqlValue(std::string("a")), SqlValue(std::string("g"))});
        auto read = db.hands.db.prepare(statement.sql + " SELECT d.hand_row_id, d.event_index, " + expression +
                                        " FROM decision_facts d WHERE d.hand_row_id IN (SELECT hand_row_id FROM "
                                        "statistic_source_events) ORDER BY 1, 2");
        for (size_t i = 0; i < statement.values.size(); ++i) read.bind(static_cast<int>(i + 1), statement.values[i]);
        std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
        while (read.step()) out.emplace_back(read.column_int64(0), read.column_int64(1), read.column_int64(2));
        return out;
    };
    const auto from_text = counts(original), from_relation = counts(rewritten);
    EXPECT_EQ(from_text, from_relation);
    // Together with the total below, this rules out agreement over too few decisions or over zeros
    // only.
    EXPECT_GT(from_text.size(), 10u);
    int64_t total = 0;
    for (const auto& row : from_text) total += std::get<2>(row);
    // The fold term is tied to the hand and not to the player, so the autofold in hand g adds 10
    // to each decision of that hand.
    EXPECT_GT(total, 10);  // the automatic fold and later controls are counted
}

}  // namespace
