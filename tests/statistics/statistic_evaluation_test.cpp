/*
 * Checks statistic evaluation from stored hands up to the answers of the store. Hands are written
 * to a database, an engine on that same connection evaluates a statistic by id, and the counters,
 * groups, hand ids and paging flags are compared with what the hands contain. The later tests save
 * expressions built from pinned statistics and drill into one component of them, first through the
 * evaluator and then through a store opened on a temporary file. Hands must be written before the
 * call that counts them, and an expression needs the version markers in `meta` before it can be
 * saved.
 */
#include "quill_mark/statistics/statistic_evaluation.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/statistics/statistic_source_events.hpp"
#include "quill_mark/statistics/statistic_reports.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

using nlohmann::json;
using statistic_evaluation::evaluate;

// Couples the stored-hands fixture with an engine on its connection. The base is constructed
// before the members, so `db` exists when `engine` is initialised from it.
struct EvaluationDatabase : testing::StoredHands {
    analytics::Analytics engine{db};

    // Null filters leave the population unrestricted. The default limit of 500 is also the highest
    // one accepted; the refusal test asks for 501 and gets an error.
    json run(const char* id, const json& filters = nullptr, int64_t limit = 500, int64_t offset = 0) {
        statistic_evaluation::EvaluationOptions options;
        options.sample_limit = limit;
        options.sample_offset = offset;
        return evaluate(engine, id, filters, options);
    }
};

using testing::error_text;

json at(const std::string& hand_id, const std::string& timestamp, json hand = nullptr) {
    // Whether the hand is given or defaulted, its id and timestamp are overwritten below, so one
    // template can be stored several times as different hands.
    if (hand.is_null()) hand = testing::three_player_hand(hand_id);
    hand["hand_id"] = hand_id;
    hand["timestamp"] = timestamp;
    return hand;
}

TEST(StatisticEvaluation, EmptyPopulationHasNoGroupsAndNoValue) {
    EvaluationDatabase base;
    const json result = base.run("vpip");
    EXPECT_EQ(result["groups"], json::array());
    EXPECT_EQ(result["hits"], 0);
    EXPECT_EQ(result["opportunities"], 0);
    EXPECT_TRUE(result["value"].is_null());
    EXPECT_EQ(result["hands"], json::array());
    EXPECT_EQ(result["hands_total"], 0);
    EXPECT_EQ(result["samples_truncated"], false);
    EXPECT_EQ(result["denominator_unit"], "player hands");
    EXPECT_EQ(result["grouping_note"], statistic_evaluation::GROUPING_NOTE);
    EXPECT_EQ(result["definition"]["id"], "vpip");
}

TEST(StatisticEvaluation, PagesAreGlobalAscendingAndOffsetsTruncate) {
    EvaluationDatabase base;
    // Rows in one order, times in the other: the newest hands are the first
    // rows.
    std::vector<int64_t> rows;
    // Hand 1 is dated 2024-05-03, hand 2 2024-05-02 and hand 3 2024-05-01, so rows[0] is the
    // newest and row order is the reverse of time order.
    for (int i = 0; i < 3; ++i) rows.push_back(base.add(at(std::to_string(i + 1), "2024-05-0" + std::to_string(3 - i) + "T12:00:00Z")));

    const json all = base.run("vpip");
    ASSERT_EQ(all["groups"].size(), 3u);  // Ann, Bob, Cy
    EXPECT_EQ(all["hits"], 9);            // three players of a hand count three rows
    EXPECT_EQ(all["opportunities"], 9);
    // 9 hits of 9 opportunities, expressed as a percentage.
    EXPECT_EQ(all["value"], 100.0);
    EXPECT_EQ(all["hands"], json(rows));  // one id per hand, ascending
    EXPECT_EQ(all["hands_total"], 3);
    for (const json& group : all["groups"]) {
        EXPECT_EQ(group["hands_seen"], 3);
        EXPECT_EQ(group["hands"], json(rows));
    }
    EXPECT_EQ(all["groups"][0]["player"], "Ann");

    // The page of two is the two newest hands.
    const json page = base.run("vpip", nullptr, 2);
    // Recency chooses the hands, May 3 and May 2, while the ids inside the page are listed in
    // ascending order. Choosing by row id from the top would have given rows[1] and rows[2].
    EXPECT_EQ(page["hands"], json({rows[0], rows[1]}));
    EXPECT_EQ(page["samples_truncated"], true);
    // Any positive offset truncates, even when the page holds the rest.
    const json rest = base.run("vpip", nullptr, 500, 1);
    // An offset of 1 skips the newest hand, rows[0], and leaves the two older ones.
    EXPECT_EQ(rest["hands"], json({rows[1], rows[2]}));
    EXPECT_EQ(rest["samples_truncated"], true);

    statistic_evaluation::SampleOptions options;
    options.mode = "opportunities";
    const json samples = statistic_evaluation::samples(base.engine, "vpip", nullptr, options);
    EXPECT_EQ(samples["ids"], json({rows[0], rows[1], rows[2]}));  // newest first
    EXPECT_EQ(samples["total"], 3);
    EXPECT_EQ(samples["truncated"], false);
    // An offset beyond the three hands gives an empty page, yet the total still counts the whole
    // population and the page is marked truncated.
    options.offset = 5;
    const json past = statistic_evaluation::samples(base.engine, "vpip", nullptr, options);
    EXPECT_EQ(past["ids"], json::array());
    EXPECT_EQ(past["total"], 3);
    EXPECT_EQ(past["truncated"], true);
}

TEST(StatisticEvaluation, DecisionSourceCountsEveryDecision) {
    EvaluationDatabase base;
    const int64_t row = base.add(testing::three_player_hand("1"));
    // After the draw: Bob checks, Cy bets, Ann raises, Bob folds, Cy calls.
    const json result = base.run("aggression_frequency_draw_1");
    // The check is not counted: bet, raise, fold and call make 4 opportunities, and the bet and
    // the raise are the 2 hits.
    EXPECT_EQ(result["opportunities"], 4);
    EXPECT_EQ(result["hits"], 2);
    EXPECT_EQ(result["denominator_unit"], "recorded decisions");
    // Four decisions come from one hand, so the hand list holds its row once.
    EXPECT_EQ(result["hands"], json({row}));
    EXPECT_EQ(result["hands_total"], 1);
    for (const json& group : result["groups"]) {
        if (group["player"] == "Cy") {
            // Cy bet and later called, which is one hit in two opportunities, or 50 percent.
            EXPECT_EQ(group["opportunities"], 2);
            EXPECT_EQ(group["hits"], 1);
            EXPECT_EQ(group["value"], 50.0);
        }
    }
}

TEST(StatisticEvaluation, RatioWithoutCallsHasNoValue) {
    EvaluationDatabase base;
    // After the draw only Ann bets; the others check and then fold.
    base.add(testing::replayable_hand("1"));
    // The ratio divides bets and raises by calls. Ann's one bet over zero calls has no quotient,
    // so the value is null while the counters still report the bet.
    const json result = base.run("aggression_factor_draw_1");
    EXPECT_EQ(result["unit"], "ratio");
    EXPECT_EQ(result["opportunities"], 1);
    EXPECT_EQ(result["hits"], 1);
    EXPECT_TRUE(result["value"].is_null());
    // The divisor has its own evidence list, separate from the hits; without calls it is empty
    // here and in each group.
    EXPECT_EQ(result["denominator_hands"], json::array());
    EXPECT_EQ(result["denominator_hands_total"], 0);
    EXPECT_EQ(result["denominator_hands_truncated"], false);
    for (const json& group : result["groups"]) EXPECT_EQ(group["denominator_hands"], json::array());

    statistic_evaluation::SampleOptions options;
    // This mode is accepted because the statistic is a ratio; the refusal test shows that vpip, a
    // rate, rejects it.
    options.mode = "denominator";
    const json page = statistic_evaluation::samples(base.engine, "aggression_factor_draw_1", nullptr, options);
    EXPECT_EQ(page["ids"], json::array());
    EXPECT_EQ(page["sample_label"], "calls");
    // The label follows the mode: the divisor's evidence is named "calls", the numerator's "bets +
    // raises".
    options.mode = "hits";
    EXPECT_EQ(statistic_evaluation::samples(base.engine, "aggression_factor_draw_1", nullptr, options)["sample_label"],
              "bets + raises");
}

// A lookup that scans the statement-local source events once per decision
// row makes the time grow with the square of the hands: every lookup of
// the evaluations' own statements must be an indexed search.
TEST(StatisticEvaluation, SourceEventLookupsAreSearchedNotScanned) {
    EvaluationDatabase base;
    base.add(testing::three_player_hand("1"));
    std::vector<std::string> statements;
    // SQLite calls this when a statement finishes and passes the prepared statement as the third
    // argument. It captures nothing, so it converts to the plain function pointer that the trace
    // interface takes; the vector arrives through the context pointer.
    const auto keep = [](unsigned, void* into, void* statement, void*) {
        // The expanded text has the bound values written in, so it can be prepared again below
        // without binding anything. The caller owns the string, and sqlite3_free accepts null.
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr) static_cast<std::vector<std::string>*>(into)->emplace_back(text);
        sqlite3_free(text);
        return 0;
    };
    // A plan step begins with SCAN when SQLite walks a whole table and with SEARCH when it looks
    // up a subset of rows. Anchoring at the start keeps a name later in the step from matching.
    const std::regex scan("^SCAN (control|live_fold|outcome_fold)\\b");
    const std::regex search("^SEARCH (control|live_fold|outcome_fold) ");
    for (const char* id : {"bet_draw_vs_pat_draw_1", "check_raise_draw_1", "barrel_draw_3", "fold_to_donk_draw_2",
                           "wtsd_after_first_draw"}) {
        statements.clear();
        sqlite3_trace_v2(base.db.handle(), SQLITE_TRACE_PROFILE, keep, &statements);
        base.run(id);
        // Tracing stops before the plans are prepared. Otherwise the EXPLAIN statements would be
        // appended to `statements` while the loop below iterates over it, which can invalidate its
        // iterators.
        sqlite3_trace_v2(base.db.handle(), 0, nullptr, nullptr);
        int searches = 0;
        for (const std::string& sql : statements) {
            if (!statistic_source_events::reads_source_events(sql)) continue;
            auto plan = base.db.prepare("EXPLAIN QUERY PLAN " + sql);
            while (plan.step()) {
                // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
                const std::string step = plan.column_text(3);
                EXPECT_FALSE(std::regex_search(step, scan)) << id << ": " << step;
                if (std::regex_search(step, search)) ++searches;
            }
        }
        // Without this the test would also pass when no plan step named one of the three sources,
        // as after a renaming.
        EXPECT_GT(searches, 0) << id;
    }
}

TEST(StatisticEvaluation, Refusals) {
    EvaluationDatabase base;
    statistic_evaluation::SampleOptions options;
    options.mode = "denominator";
    const std::string mode = "mode must be hits or opportunities; ratios also support denominator";
    // Both a mode reserved for ratios and one that page requests do not know give the same
    // message.
    EXPECT_EQ(error_text([&] { statistic_evaluation::samples(base.engine, "vpip", nullptr, options); }), mode);
    options.mode = "non_hits";
    EXPECT_EQ(error_text([&] { statistic_evaluation::samples(base.engine, "vpip", nullptr, options); }), mode);
    EXPECT_EQ(error_text([&] { base.run("vpip", nullptr, 501); }), "sample_limit must be an integer between 1 and 500");
    EXPECT_EQ(error_text([&] { base.run("nope"); }), "Unknown statistic: nope");
    // The key alone is enough for the refusal: the situation is null here and is still rejected
    // under the HUD scope.
    EXPECT_EQ(error_text([&] { statistic_reports::analytics_filters({{"scope", "hud"}, {"situation", nullptr}}); }),
              "Study situations apply to historical reports, not HUD statistics");
    const json stakes = {{"schema_version", 1}, {"room", "PokerStars"}, {"betting", "no_limit"}, {"currency", "USD"},
                         {"unit_scale", 100},    {"small_blind", 10},      {"big_blind", 25},         {"small_bet", nullptr},
                         {"big_bet", nullptr},   {"ante_amount", nullptr}, {"ante_mode", "unknown"}};
    EXPECT_EQ(error_text([&] { statistic_reports::analytics_filters({{"scope", "hud"}, {"stakes", stakes}}); }),
              "Recorded stakes apply to historical reports, not HUD statistics");
    // The scope is consumed by the check and does not appear in the returned filters, while the
    // other members pass through.
    EXPECT_EQ(statistic_reports::analytics_filters({{"scope", "hud"}, {"stakes", ""}, {"room", "R"}}),
              json({{"stakes", ""}, {"room", "R"}}));
}

TEST(StatisticEvaluation, SituationScopesHandListsAndStatistics) {
    EvaluationDatabase base;
    base.add(testing::three_player_hand("1"));
    base.add(testing::replayable_hand("2"));
    // Raises after the first draw: only Ann's in the first hand.
    const json situation = {{"schema_version", 1}, {"evaluation_version", 1}, {"mode", "betting"},
                            {"family", "draw"},    {"stage", 1},              {"actions", {"raise"}},
                            {"facing", "any"}};
    const json filters = {{"situation", situation}};
    const json result = base.run("vpip", filters);
    // The situation selects player rows, not whole hands: Bob and Cy played the same hand as Ann
    // but get no group.
    ASSERT_EQ(result["groups"].size(), 1u);
    EXPECT_EQ(result["groups"][0]["player"], "Ann");
    // The same situation object must select the same hand in the plain hand list as in the
    // statistic.
    const json listed = queries::list_hands(base.db, {{"situation", situation}});
    EXPECT_EQ(listed["total"], 1);
    ASSERT_EQ(listed["hands"].size(), 1u);
    EXPECT_EQ(listed["hands"][0]["hand_id"], "1");
    EXPECT_FALSE(listed["hands"][0].contains("list_total"));
    // Past the end the page is empty, but the total of 1 survives.
    const json past = queries::list_hands(base.db, {{"situation", situation}, {"offset", 5}});
    EXPECT_EQ(past["hands"], json::array());
    EXPECT_EQ(past["total"], 1);
}

// An expression's leaves are evaluated by `evaluate` over the same scope.
TEST(StatisticEvaluation, ExpressionsComposeLeavesEvaluatedOverTheSameFilters) {
    EvaluationDatabase base;
    base.db.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // Saving an expression is refused unless `meta` names the current schema and the expression
    // format, so both rows are written before save_definition.
    base.db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', '" +
                 std::to_string(migrations::SCHEMA_VERSION) + "'), ('statistic_expressions_version', '2')");
    base.add(testing::three_player_hand("1"));
    // Copies reference and coverage requirement from the metadata, because saving compares both
    // with the stored revision.
    const auto pin = [&](const char* id) {
        const json metadata = statistic_expressions::metadata(base.engine, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json saved = base.engine.save_definition(
        {{"kind", "expression"},
         {"name", "VPIP less PFR"},
         {"expression",
          {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin("pfr")}}}});
    // Every player called or raised before the draw; only Ann raised.
    const json all = evaluate(base.engine, saved["id"], nullptr);
    // The left leaf is vpip with 3 hits, the right one pfr with Ann's single raise.
    EXPECT_EQ(all["components"]["left"]["counters"]["hits"], 3);
    EXPECT_EQ(all["components"]["right"]["counters"]["hits"], 1);
    EXPECT_EQ(all["groups"].size(), 3u);
    const json bob = evaluate(base.engine, saved["id"], {{"player", "Bob"}});
    // Bob's rates are 100 for vpip and 0 for pfr, so the difference is 100 percentage points. The
    // player filter reaches both leaves.
    EXPECT_EQ(bob["value"], 100.0);
    EXPECT_EQ(bob["components"]["right"]["counters"]["hits"], 0);
    statistic_evaluation::SampleOptions options;
    // An expression has no single list of hands behind it, so sampling the root is refused.
    EXPECT_EQ(error_text([&] { statistic_evaluation::samples(base.engine, saved["id"], nullptr, options); }),
              "Expressions have separate component evidence; choose an exact component");
}

// One component of an expression is drilled into through its pinned leaf:
// the page and the value are the leaf's, with the lineage attached.
TEST(StoreStatistic, ExpressionComponentsPageAndEvaluateTheirPinnedLeaf) {
    // Declared before the store and therefore destroyed after it, so the directory outlives the
    // database inside it.
    testing::TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int64_t row = testing::write_stored_hand(*store.db, testing::three_player_hand("1"));
    const auto pin = [&](const char* id) {
        const json metadata = statistic_expressions::metadata(*store.analytics, id, 1);
        return json{{"reference", metadata["reference"]},
                    {"metric", "rate"},
                    {"coverage_requirement", metadata["coverage_requirement"]}};
    };
    const json saved = store.save_definition(
        {{"kind", "expression"},
         {"name", "VPIP less PFR"},
         {"expression",
          {{"schema_version", 1}, {"operation", "rate_difference"}, {"left", pin("vpip")}, {"right", pin("pfr")}}}});
    const json id = saved["id"];

    // A rate pin pages its opportunities by default; Bob raised nothing.
    const json right = store.statistic_hands({{"id", id}, {"component", "right"}, {"player", "Bob"}});
    // Bob had the opportunity to raise, so the hand is on the page although it is no hit.
    EXPECT_EQ(right["ids"], json({row}));
    EXPECT_EQ(right["mode"], "opportunities");
    EXPECT_EQ(right["definition"]["id"], "pfr");
    EXPECT_EQ(right["expression_context"]["component"], "right");
    // The hash belongs to the pinned leaf, not to the expression that was asked for.
    EXPECT_EQ(right["definition_hash"], pin("pfr")["reference"]["definition_hash"]);
    ASSERT_EQ(right["hands"].size(), 1u);
    // Asking for hits empties the same page, since Bob's opportunity was not taken.
    const json missed = store.statistic_hands({{"id", id}, {"component", "right"}, {"mode", "hits"}, {"player", "Bob"}});
    EXPECT_EQ(missed["ids"], json::array());
    EXPECT_EQ(missed["hands"], json::array());

    const json value = store.statistic({{"id", id}, {"component", "right"}, {"player", "Ann"}});
    EXPECT_EQ(value["definition"]["id"], "pfr");
    EXPECT_EQ(value["hits"], 1);
    EXPECT_EQ(value["expression_context"]["leaf"], pin("pfr")["reference"]);

    // The requests fail for different reasons: a mode outside the list, a slot the root lacks, a
    // root that is no expression, and a HUD scope without its table binding.
    const struct {
        json request;
        const char* message;
    } refusals[] = {
        {{{"id", id}, {"component", "right"}, {"mode", "counter"}},
         "Expression component mode must be counter, hits or opportunities"},
        {{{"id", id}, {"component", "middle"}}, "Choose an exact occurrence from the pinned expression root"},
        {{{"id", "vpip"}, {"component", "left"}}, "Choose an expression root and exact component"},
        {{{"id", id}, {"component", "left"}, {"scope", "hud"}}, "A HUD report requires an exact table binding_id"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(error_text([&] { store.statistic_hands(refusal.request); }), refusal.message) << refusal.request;
    }
    store.close();
}

TEST(StoreStatistic, RefusesHudSituationsBeforeEvaluatingAndHydratesSamples) {
    testing::TempDir dir;
    store::Store store(dir.file("hands.sqlite3"), nullptr, false);
    // The id is unknown too, yet the message is about the situation, which shows that the scope is
    // checked before the statistic is looked up.
    EXPECT_EQ(error_text([&] { store.statistic({{"id", "nope"}, {"scope", "hud"}, {"situation", "{}"}}); }),
              "Study situations apply to historical reports, not HUD statistics");
    EXPECT_EQ(error_text([&] { store.statistic({{"id", ""}}); }), "Choose a statistic");
    EXPECT_EQ(error_text([&] { store.statistic_hands(json::object()); }), "Choose a statistic");
    const int64_t row = testing::write_stored_hand(*store.db, testing::three_player_hand("1"));
    const json page = store.statistic_hands({{"id", "vpip"}, {"player", "Bob"}});
    EXPECT_EQ(page["ids"], json({row}));
    ASSERT_EQ(page["hands"].size(), 1u);
    // The store adds the hand records to the page of ids, and each record carries the row id it
    // was loaded by.
    EXPECT_EQ(page["hands"][0]["id"], row);
    // Bob folded before the showdown, so he has no opportunity here and there is nothing to load.
    const json none = store.statistic_hands({{"id", "won_showdown"}, {"player", "Bob"}});
    EXPECT_EQ(none["hands"], json::array());
    const json filtered = store.filtered_hands({{"player", "Cy"}});
    EXPECT_EQ(filtered["total"], 1);
    EXPECT_EQ(filtered["hands"].size(), 1u);
    EXPECT_EQ(store.statistic({{"id", "vpip"}})["hits"], 3);
    store.close();
}

}  // namespace
}  // namespace qm
