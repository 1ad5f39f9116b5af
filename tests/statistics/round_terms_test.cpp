// Derived columns read over the first-round terms give exactly what their
// correlated subqueries over the fact rows give, and a text the terms
// cannot stand for is left alone.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "bench/stars_generator.hpp"
#include "quill_mark/statistics/account_counts.hpp"
#include "quill_mark/statistics/round_terms.hpp"
#include "quill_mark/statistics/scope_compiler.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "support/compared_hands.hpp"

namespace qm {
namespace {

using nlohmann::json;

TEST(RoundTerms, DerivedColumnsOverTheTermsEqualTheirSubqueries) {
    testing::ComparedHands hands;
    // Generated pasted hands add blind defence against steals and cold calls.
    std::mt19937 random(8703);
    stars_bench::Writer writer(random);
    std::string pasted;
    for (int i = 0; i < 24; ++i)
        writer.hand(pasted, 8750000000 + i * 7, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
    ASSERT_EQ(hands.store.import_text(pasted).imported, 24);
    analytics::Analytics engine(hands.db, false);
    // Every derived field a counted statistic reads is rewritten, or its
    // import counting would fall back to the subqueries.
    std::set<std::string> counted;
    for (const auto& definition : account_counts::counted_definitions(engine)) {
        counted.merge(scope_compiler::referenced_fields(definition["opportunity"]));
        counted.merge(scope_compiler::referenced_fields(definition["hit"]));
    }
    const std::string ids = hands.db.query_text("SELECT json_group_array(id) FROM hands").value_or("[]");
    int64_t compared = 0, held = 0;
    for (const auto& [field, sql] : statistic_catalogue::registries().derived_columns) {
        if (!counted.contains(field)) continue;
        const auto rewritten = round_terms::over_terms(sql);
        ASSERT_TRUE(rewritten) << field;
        EXPECT_EQ(rewritten->find("decision_facts"), std::string::npos) << field;
        const auto strip = [](const std::string& column) { return column.substr(0, column.rfind(" AS ")); };
        auto select = hands.db.prepare("WITH first_round AS MATERIALIZED (" + round_terms::relation_sql() +
                                       ") SELECT p.hand_row_id,p.player," + strip(sql) + "," + strip(*rewritten) +
                                       " FROM participant_facts p WHERE p.hand_row_id IN (SELECT value FROM "
                                       "json_each(?))");
        select.bind(1, ids).bind(2, ids);
        int64_t rows = 0, set = 0;
        while (select.step()) {
            ++rows;
            EXPECT_EQ(select.column_value(2), select.column_value(3))
                << field << " hand " << select.column_int64(0) << " " << select.column_text(1);
            if (select.column_int64(2) != 0) ++set;
        }
        EXPECT_GT(rows, 0) << field;
        ++compared;
        if (set > 0) ++held;
    }
    // The fixture reaches most of them: raises, limps, 3-bets, blind
    // responses and the hybrid first round.
    EXPECT_GE(compared, 64);
    EXPECT_GE(held, 50) << held << " of " << compared;
}

// Texts the terms may not stand for stay as they are; a term keeps its row.
TEST(RoundTerms, OnlySubqueriesConfinedToAnOpeningRoundOfTheHandAreRead) {
    const std::string prior =
        "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=p.hand_row_id AND d.phase=0 AND NOT EXISTS "
        "(SELECT 1 FROM decision_facts f WHERE f.hand_row_id=d.hand_row_id AND f.player=d.player AND f.phase=0 AND "
        "f.event_index<d.event_index AND f.kind IN ('fold','check','call','bet','raise')))";
    EXPECT_EQ(round_terms::over_terms(prior),
              "EXISTS (SELECT 1 FROM first_round d WHERE d.hand_row_id=p.hand_row_id AND d.phase=0 AND NOT "
              "(d.t_own_p))");
    const struct {
        const char* why;
        std::string sql;
    } refused[] = {
        {"a later round", "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=p.hand_row_id AND d.phase=1)"},
        {"no round", "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=p.hand_row_id)"},
        {"another hand", "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=h.id AND d.phase=0)"},
        {"an unknown row", "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=q.hand_row_id AND d.phase=0)"},
        {"not a subquery", "(SELECT MAX(amount) FROM decision_facts d WHERE d.hand_row_id=p.hand_row_id AND d.phase=0)"},
    };
    for (const auto& text : refused) EXPECT_FALSE(round_terms::over_terms(text.sql)) << text.why;
    // A count of another shape is read from the relation, not replaced.
    const std::string other =
        "(SELECT COUNT(*) FROM decision_facts ag WHERE ag.hand_row_id=d.hand_row_id AND ag.phase=0 AND "
        "ag.kind='call')";
    const std::string outer = "EXISTS (SELECT 1 FROM decision_facts d WHERE d.hand_row_id=p.hand_row_id AND "
                              "d.phase=0 AND " + other + "=1)";
    const auto read = round_terms::over_terms(outer);
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("(SELECT COUNT(*) FROM first_round ag WHERE"), std::string::npos) << *read;
}

}  // namespace
}  // namespace qm
