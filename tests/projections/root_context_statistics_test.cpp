// Statistics whose context adds a root holding predicate or root depth
// conditions to an older base: saved in their clean form or not at all, and
// counted per anchor in SQLite exactly as the witness evaluation of the same
// research rows decides.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace root_context_statistics_test {

using nlohmann::json;

const json PAIR = {{"dimension", "holding"}, {"bucket", "Pair"}};
const json DEEP = json::array({{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                                {"upper_bps", nullptr}}});

json holds(const std::string& variant, const std::string& ruleset, const std::string& card) {
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", variant}, {"ruleset_id", ruleset}}},
            {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {card}}}}};
}

const json ACE = holds("five_card_draw", "legacy.five_card_draw.v1", "Ah");

json context13(json base, const json& expression = ACE) {
    base["base_schema_version"] = base["schema_version"];
    base["schema_version"] = 13;
    base["holding_predicate"] = expression;
    return base;
}

json context14(json base, const json& conditions = DEEP) {
    if (base["schema_version"] != 13) base["base_schema_version"] = base["schema_version"];
    base["schema_version"] = 14;
    base["depth_contract"] = qm::event_depth_conditions::contract_pin();
    base["pair_contract"] = qm::analysis_depth_conditions::pair_contract();
    base["depth_conditions"] = conditions;
    return base;
}

// Betting decisions, hit when they raise.
json raises(const std::string& id, const json& context, json families = {"draw"}) {
    return {{"id", id},
            {"name", id},
            {"source", "decision"},
            {"families", std::move(families)},
            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"decision_context", context}};
}

class RootContextSaving : public ::testing::Test {
protected:
    void SetUp() override {
        qm::condition_pins::install();
        engine = store.analytics.get();
    }
    int64_t saved_rows() {
        auto count = store.db->prepare("SELECT COUNT(*) FROM statistic_definitions");
        count.step();
        return count.column_int64(0);
    }

    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::analytics::Analytics* engine = nullptr;
};

TEST_F(RootContextSaving, RootContextsAreSavedInTheirCleanForm) {
    const json empty = {{"schema_version", 2}, {"constraints", json::array()}};
    const json paired = {{"schema_version", 2}, {"constraints", {PAIR}}};
    const json normalized_ace = qm::holding_predicates::normalize(ACE);
    const json conditions = qm::event_depth_conditions::normalize(DEEP, true);
    const json depth_members = {{"depth_contract", qm::event_depth_conditions::contract_pin()},
                                {"pair_contract", qm::analysis_depth_conditions::pair_contract()},
                                {"depth_conditions", conditions}};
    struct Case {
        const char* id;
        json context;
        json clean;
    };
    json depth_clean = {{"schema_version", 14}, {"base_schema_version", 2}, {"constraints", {PAIR}}};
    depth_clean.update(depth_members);
    json both_clean = {{"schema_version", 14},
                       {"base_schema_version", 2},
                       {"constraints", json::array()},
                       {"holding_predicate", normalized_ace}};
    both_clean.update(depth_members);
    const std::vector<Case> cases = {
        // The predicate alone is a condition: the selection that let the
        // empty base pass is not kept.
        {"aces_only", context13(empty),
         {{"schema_version", 13}, {"base_schema_version", 2}, {"constraints", json::array()},
          {"holding_predicate", normalized_ace}}},
        {"deep_pairs", context14(paired), depth_clean},
        {"deep_aces", context14(context13(empty)), both_clean},
    };
    for (const Case& c : cases) {
        engine->save_definition(raises(c.id, c.context));
        EXPECT_EQ(engine->definition(c.id)["decision_context"], c.clean) << c.id;
    }
}

TEST_F(RootContextSaving, RefusedRootContextsStoreNothing) {
    const json paired = {{"schema_version", 2}, {"constraints", {PAIR}}};
    json text_version = context13(paired);
    text_version["schema_version"] = "13";
    json triple_base = paired;
    triple_base["selection"] = {{"round", 2}};
    struct Case {
        const char* label;
        json definition;
        std::string refusal;
    };
    json ratio = raises("ratio", context14(paired));
    ratio["unit"] = "ratio";
    const std::vector<Case> cases = {
        {"two families", raises("two", context13(paired), {"draw", "draw_community"}),
         "Exact holding predicates require one pure-draw definition"},
        {"round beyond a single draw", raises("round", context13(triple_base)),
         "The root condition exceeds this draw game"},
        {"the same round in a triple draw",
         raises("triple", context13(triple_base, holds("deuce_triple", "legacy.deuce_triple.v1", "7h"))), "accepted"},
        {"version as text", raises("text", text_version), "Decision context requires an explicit schema version"},
        {"no depth condition", raises("none", context14(paired, json::array())),
         "A root depth statistic requires at least one condition"},
        {"a ratio", ratio, "Root depth requires one causal pure-draw percentage statistic"},
        {"a schema-13 base", [&] {
             json nested = context13(paired);
             nested["base_schema_version"] = 13;
             return raises("nested", nested);
         }(),
         "Holding conditions require explicit context13 and its unchanged base version"},
    };
    for (const Case& c : cases) {
        const int64_t before = saved_rows();
        std::string outcome = "accepted";
        try {
            engine->save_definition(c.definition);
        } catch (const qm::core::AnalyticsError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.refusal) << c.label;
        EXPECT_EQ(saved_rows(), before + (c.refusal == "accepted" ? 1 : 0)) << c.label;
    }
}

// The imported shared histories: the most played draw game names the
// expression's game.
class RootHoldingCounts : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        qm::condition_pins::install();
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
        engine = store.analytics.get();
        auto game = store.db->prepare(
            "SELECT variant,ruleset_id FROM hands WHERE family='draw' GROUP BY 1,2 ORDER BY COUNT(*) DESC LIMIT 1");
        ASSERT_TRUE(game.step());
        variant = game.column_text(0);
        ruleset = game.column_text(1);
    }

    // Betting decisions of the game whose known research row admits
    // `card` among the cards held just before them, decided by the witness
    // evaluation over the rows read here.
    std::pair<int64_t, int64_t> decoded(const json& expression) {
        auto select = store.db->prepare(
            "SELECT ctx.player,ctx.event_index,ctx.source_order,context_hand.digest,r.context,m.state,"
            "m.hand_row_id IS NULL,r.hand_row_id IS NOT NULL,ctx.kind FROM decision_facts ctx JOIN hands context_hand "
            "ON context_hand.id=ctx.hand_row_id LEFT JOIN stat_research_hands m ON m.hand_row_id=context_hand.id AND "
            "m.source_digest=context_hand.digest AND m.format_version=3 LEFT JOIN stat_research_decisions r ON "
            "m.state='known' AND r.hand_row_id=ctx.hand_row_id AND r.player=ctx.player AND "
            "r.event_index=ctx.event_index WHERE context_hand.family='draw' AND context_hand.variant=?1 AND "
            "context_hand.ruleset_id=?2 AND ctx.kind<>'draw'");
        select.bind(1, variant);
        select.bind(2, ruleset);
        int64_t opportunities = 0, hits = 0;
        while (select.step()) {
            const auto order = select.column_optional_text(2);
            const auto context = select.column_optional_text(4);
            const bool known = select.column_optional_text(5) == "known" && select.column_int64(7) == 1;
            const char* state = known ? "known" : select.column_int64(6) == 1 ? "calculating" : "unavailable";
            const json witness = qm::holding_predicate_context::evaluate(
                expression, context ? json(*context) : json(), select.column_text(0), select.column_int64(1),
                order ? json(std::stoll(*order)) : json(), select.column_text(3), state);
            if (witness["state"] != "match") continue;
            // Only the admitted cards decide a match.
            EXPECT_NE(witness["snapshot"]["cards"].dump().find('"' + expression["predicate"]["cards"][0].get<std::string>() + '"'),
                      std::string::npos);
            ++opportunities;
            hits += select.column_text(8) == "raise" ? 1 : 0;
        }
        return {opportunities, hits};
    }

    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::analytics::Analytics* engine = nullptr;
    std::string variant, ruleset;
};

TEST_F(RootHoldingCounts, TheConditionRunsPerAnchorAsItsWitnessDecides) {
    const json empty = {{"schema_version", 2}, {"constraints", json::array()}};
    int64_t matched = 0;
    for (const char* card : {"Ah", "7c", "Kd"}) {
        const json expression = holds(variant, ruleset, card);
        const json definition = raises("holding", context13(empty, expression));
        std::vector<qm::core::SqlValue> args;
        const std::string condition = qm::decision_context_sql::condition(*store.db, definition, args);
        auto select = store.db->prepare(
            "SELECT COUNT(*),COALESCE(SUM(s.kind='raise'),0) FROM decision_facts s JOIN hands h ON h.id=s.hand_row_id "
            "WHERE h.family='draw' AND s.kind<>'draw' AND " + condition);
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        ASSERT_TRUE(select.step());
        const auto [opportunities, hits] = decoded(qm::holding_predicates::normalize(expression));
        EXPECT_EQ(select.column_int64(0), opportunities) << card;
        EXPECT_EQ(select.column_int64(1), hits) << card;
        matched += opportunities;
    }
    ASSERT_GT(matched, 0);
}

TEST_F(RootHoldingCounts, EveryRoadReadsTheSavedStatisticWithItsCoverage) {
    // The composed coverage is the research engine's, installed for this
    // test only.
    struct Installed {
        Installed() { qm::research_conditions::install(); }
        ~Installed() { qm::context_coverage::install(nullptr); }
    } installed;
    const json expression = holds(variant, ruleset, "Ah");
    engine->save_definition(raises("holding_aces", context13({{"schema_version", 2}, {"constraints", json::array()}},
                                                             expression)));
    const auto [opportunities, hits] = decoded(qm::holding_predicates::normalize(expression));
    const json single = qm::statistic_evaluation::evaluate(*engine, "holding_aces", json::object());
    const json totals = qm::statistic_batches::evaluate_many(*engine, {"holding_aces"}, json::object());
    ASSERT_GT(opportunities, 0);
    for (const json& read : {single, totals["holding_aces"]}) {
        EXPECT_EQ(read["opportunities"], opportunities);
        EXPECT_EQ(read["hits"], hits);
        EXPECT_EQ(read["coverage"]["kind"], "decision_context");
        // A value only with ready coverage.
        EXPECT_EQ(read["value"].is_null(), read["coverage"]["state"] != "ready") << read["coverage"];
    }
}

TEST_F(RootHoldingCounts, ThePredicateBindsAfterTheBaseAndEntersTheFingerprint) {
    namespace sql = qm::decision_context_sql;
    const json expression = holds(variant, ruleset, "Ah");
    const json definition = raises("paired_aces", context13({{"schema_version", 2}, {"constraints", {PAIR}}}, expression));
    std::vector<qm::core::SqlValue> args;
    sql::condition(*store.db, definition, args);
    const json normalized = qm::holding_predicates::normalize(expression);
    EXPECT_EQ(args, (std::vector<qm::core::SqlValue>{std::string("Pair"), std::string("draw"), variant, ruleset,
                                                     qm::holding_predicate_context::encoded(normalized)}));
    const auto print = sql::fingerprint(*store.db, definition);
    ASSERT_TRUE(print);
    EXPECT_EQ(print->at("schema_version"), 13);
    EXPECT_EQ(print->at("holding_predicate"), normalized);

    // Root depth has no per-anchor function yet: it refuses rather than
    // counting without its conditions.
    const json deep = raises("deep", context14({{"schema_version", 2}, {"constraints", {PAIR}}}));
    std::vector<qm::core::SqlValue> none;
    EXPECT_THROW(sql::condition(*store.db, deep, none), qm::core::AnalyticsError);
}

}  // namespace root_context_statistics_test
