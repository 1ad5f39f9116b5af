// Statistics with a decision context on imported hands: what the totals,
// per-account and single-statistic roads count is what the research rows
// and the line compiler prove, decoded here; retired rows withhold the
// value; without the research projection nothing is counted. Kept with the projection tests: the research family must be
// registered for the import to write real rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "support/recorded_opponents.hpp"

namespace context_statistics_test {

using nlohmann::json;
namespace batches = qm::statistic_batches;

const json ONE_OPPONENT = {{"dimension", "opponent_count"}, {"bucket", "1 opponent"}};

// Betting decisions, hit when they raise; with `context` when given.
json raises(const std::string& id, const json& context = nullptr) {
    json out = {{"id", id},
                {"name", id},
                {"source", "decision"},
                {"families", {"draw"}},
                {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
                {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}};
    if (!context.is_null()) out["decision_context"] = context;
    return out;
}

struct Counted {
    int64_t opportunities = 0, hits = 0;
};

// A context whose line alone may be uncertain: its coverage is the
// prior-line coverage, so every road evaluates it whole.
json line_context() {
    return {{"schema_version", 4},
            {"constraints", {ONE_OPPONENT}},
            {"prior_line", qm::testing::prior_line({qm::testing::draw_step("self", 1)})}};
}

class ContextStatistics : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        qm::prior_lines::install_prior_lines();
        qm::condition_pins::install();
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
        engine = store.analytics.get();
    }

    // Every betting decision of a draw hand, and those whose known research
    // row records exactly one well-formed live opponent and whose player
    // drew in the first draw before it, as the line compiler states it.
    std::pair<Counted, Counted> oracle() {
        std::vector<qm::core::SqlValue> args;
        const std::string drew = qm::prior_lines::compile(
            qm::prior_lines::normalize(line_context()["prior_line"]), args);
        auto select = store.db->prepare(
            "SELECT ctx.player,ctx.kind,m.state,r.context," + drew +
            " FROM decision_facts ctx JOIN hands context_hand ON context_hand.id=ctx.hand_row_id "
            "LEFT JOIN stat_research_hands m ON m.hand_row_id=context_hand.id AND "
            "m.source_digest=context_hand.digest AND m.format_version=3 LEFT JOIN stat_research_decisions r ON "
            "m.state='known' AND r.hand_row_id=ctx.hand_row_id AND r.player=ctx.player AND "
            "r.event_index=ctx.event_index WHERE context_hand.family='draw' AND ctx.kind<>'draw'");
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        Counted all, one;
        while (select.step()) {
            const bool raise = select.column_text(1) == "raise";
            ++all.opportunities;
            all.hits += raise ? 1 : 0;
            const auto state = select.column_optional_text(2);
            const auto context = select.column_optional_text(3);
            if (state == "known" && context && qm::testing::recorded_opponents(*context, select.column_text(0)) == 1 &&
                select.column_int64(4) == 1) {
                ++one.opportunities;
                one.hits += raise ? 1 : 0;
            }
        }
        return {all, one};
    }

    json accounts() {
        json out = json::array();
        auto select = store.db->prepare("SELECT DISTINCT h.room,p.player FROM decision_facts p JOIN hands h ON "
                                        "h.id=p.hand_row_id WHERE h.family='draw' ORDER BY 1,2 LIMIT 12");
        while (select.step()) out.push_back({{"room", select.column_text(0)}, {"player", select.column_text(1)}});
        return out;
    }

    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::analytics::Analytics* engine = nullptr;
};

TEST_F(ContextStatistics, EveryRoadCountsWhatTheResearchRowsProve) {
    engine->save_definition(raises("plain_raises"));
    engine->save_definition(raises("heads_up_raises", line_context()));
    const auto [all, one] = oracle();
    ASSERT_GT(one.opportunities, 0);
    ASSERT_LT(one.opportunities, all.opportunities);

    const json totals = batches::evaluate_many(*engine, {"plain_raises", "heads_up_raises"}, json::object());
    EXPECT_EQ(totals["plain_raises"]["opportunities"], all.opportunities);
    EXPECT_EQ(totals["heads_up_raises"]["opportunities"], one.opportunities);
    EXPECT_EQ(totals["heads_up_raises"]["hits"], one.hits);

    const json single = qm::statistic_evaluation::evaluate(*engine, "heads_up_raises", json::object());
    EXPECT_EQ(single["opportunities"], one.opportunities);
    EXPECT_EQ(single["hits"], one.hits);
    EXPECT_EQ(single["coverage"]["kind"], "decision_context");

    // Per account, the accounts add up to the totals over those accounts.
    Counted by_account;
    for (const auto& [account, records] : batches::evaluate_many_by_account(
             *engine, {"heads_up_raises"}, json::object(), accounts(), {{"heads_up_raises", 1}})) {
        by_account.opportunities += records["heads_up_raises"]["opportunities"].get<int64_t>();
        by_account.hits += records["heads_up_raises"]["hits"].get<int64_t>();
    }
    const json listed =
        batches::evaluate_many(*engine, {"heads_up_raises"}, json::object(), {.identities = accounts()});
    ASSERT_GT(listed["heads_up_raises"]["opportunities"].get<int64_t>(), 0);
    EXPECT_EQ(by_account.opportunities, listed["heads_up_raises"]["opportunities"]);
    EXPECT_EQ(by_account.hits, listed["heads_up_raises"]["hits"]);

}

TEST_F(ContextStatistics, RetiredResearchRowsWithholdTheValue) {
    engine->save_definition(raises("after_drawing", line_context()));
    const json single = qm::statistic_evaluation::evaluate(*engine, "after_drawing", json::object());
    EXPECT_EQ(single["coverage"]["state"], "ready");
    EXPECT_FALSE(single["value"].is_null());

    // One hand's research rows retired: its anchors are pending again, so
    // the value and every group value are withheld.
    store.db->exec(
        "DELETE FROM stat_research_hands WHERE hand_row_id=(SELECT d.hand_row_id FROM decision_facts d JOIN hands h "
        "ON h.id=d.hand_row_id WHERE h.family='draw' AND d.kind<>'draw' ORDER BY d.hand_row_id LIMIT 1)");
    const json retired = qm::statistic_evaluation::evaluate(*engine, "after_drawing", json::object());
    EXPECT_EQ(retired["coverage"]["state"], "calculating");
    EXPECT_TRUE(retired["value"].is_null());
    ASSERT_FALSE(retired["groups"].empty());
    for (const json& group : retired["groups"]) EXPECT_TRUE(group["value"].is_null());
}

TEST_F(ContextStatistics, ConditionAndFingerprintOfOneContext) {
    namespace sql = qm::decision_context_sql;
    std::vector<qm::core::SqlValue> args = {int64_t{7}};
    EXPECT_EQ(sql::condition(*store.db, raises("plain"), args), "1=1");
    EXPECT_EQ(sql::fingerprint(*store.db, raises("plain")), std::nullopt);

    const json context = {{"schema_version", 2},
                          {"constraints", {ONE_OPPONENT, {{"dimension", "holding"}, {"bucket", "Pair"}}}}};
    const json definition = raises("two", context);
    sql::condition(*store.db, definition, args);
    // Appended after the caller's values, constraints by dimension.
    EXPECT_EQ(args, (std::vector<qm::core::SqlValue>{int64_t{7}, std::string("Pair"), std::string("1 opponent")}));
    EXPECT_THROW(sql::condition(*store.db, definition, args, "e"), qm::core::ValueError);

    const auto print = sql::fingerprint(*store.db, definition);
    ASSERT_TRUE(print);
    EXPECT_EQ(*print, json({{"schema_version", 2},
                            {"projection_version", 3},
                            {"anchor_contract", nullptr},
                            {"generation", qm::stat_research_projection::generation(*store.db)}}));

    // Without the research projection nothing qualifies and the receipt
    // says so.
    engine->save_definition(raises("heads_up", line_context()));
    const auto counted = [&] {
        return batches::evaluate_many(*engine, {"heads_up"}, json::object())["heads_up"]["opportunities"].get<int64_t>();
    };
    ASSERT_GT(counted(), 0);
    store.db->exec("DELETE FROM meta WHERE key='stat_research_format'");
    ASSERT_FALSE(sql::available(*store.db));
    std::vector<qm::core::SqlValue> none;
    EXPECT_EQ(sql::condition(*store.db, definition, none), "0");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(sql::fingerprint(*store.db, definition).value()["generation"], "unavailable");
    EXPECT_EQ(counted(), 0);
}

}  // namespace context_statistics_test
