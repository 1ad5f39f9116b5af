// Statistics whose context adds a root holding predicate or root depth
// conditions to an older base: saved in their clean form or not at all, and
// counted per anchor in SQLite exactly as the witness evaluation of the same
// research rows decides.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/contract_pins.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/event_depth.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/depth_witness.hpp"
#include "quill_mark/conditions/root_depth_context.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/statistics/analytics.hpp"
#include "quill_mark/statistics/opponent_group_consumers.hpp"
#include "quill_mark/storage/queries/table_replays.hpp"

namespace root_context_statistics_test {

using nlohmann::json;

// The older base condition that the tests combine with root conditions. Its bucket text turns up
// again as the first bound argument of the SQL.
const json PAIR = {{"dimension", "holding"}, {"bucket", "Pair"}};
// The range starts at zero and is open above, so it sets no upper limit on the depth. The paging
// test relies on this condition to match more anchors than one page can keep.
const json DEEP = json::array({{{"field", "actor_spr"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                                {"upper_bps", nullptr}}});

// Asks for one literal card in one exact game. The contract pin is taken from the library instead
// of being written out, so these documents follow the contract that the code under test accepts.
json holds(const std::string& variant, const std::string& ruleset, const std::string& card) {
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", "draw"}, {"variant", variant}, {"ruleset_id", ruleset}}},
            {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {card}}}}};
}

const json ACE = holds("five_card_draw", "legacy.five_card_draw.v1", "Ah");

// The base's own version has to be copied before it is overwritten: a version 2 base becomes
// version 13 with base_schema_version 2. The base is taken by value, so callers can build several
// contexts from one document.
json context13(json base, const json& expression = ACE) {
    base["base_schema_version"] = base["schema_version"];
    base["schema_version"] = 13;
    base["holding_predicate"] = expression;
    return base;
}

// A context that already has version 13 keeps the base version it recorded. Wrapping an empty
// version 2 base first with 13 and then with 14 therefore ends as version 14 over base 2, with the
// holding predicate still in it, and not as 14 over 13.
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
    // The counting queries below repeat this opportunity and hit by hand as kind<>'draw' and
    // kind='raise'. If one side changes, the other has to follow, or the counts are no longer
    // about the same decisions.
    return {{"id", id},
            {"name", id},
            {"source", "decision"},
            {"families", std::move(families)},
            {"opportunity", {{"field", "kind"}, {"op", "ne"}, {"value", "draw"}}},
            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"decision_context", context}};
}

// Each test gets a new store in its own directory, so a definition saved by one test cannot change
// the row counts seen by another.
class RootContextSaving : public ::testing::Test {
protected:
    // The condition pins are installed before any definition is saved, because the contexts under
    // test carry contract pins.
    void SetUp() override {
        qm::condition_pins::install();
        engine = store.analytics.get();
    }
    // The number of stored definitions is what shows that a refusal left nothing behind, which the
    // error message alone cannot prove.
    int64_t saved_rows() {
        auto count = store.db->prepare("SELECT COUNT(*) FROM statistic_definitions");
        count.step();
        return count.column_int64(0);
    }

    // The directory is declared before the store on purpose: members are destroyed in reverse
    // order, so the store is gone before the directory that holds its database file.
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    // Borrowed from the store, which owns it, so it must not be used after the store is gone.
    qm::analytics::Analytics* engine = nullptr;
};

TEST_F(RootContextSaving, RootContextsAreSavedInTheirCleanForm) {
    const json empty = {{"schema_version", 2}, {"constraints", json::array()}};
    const json paired = {{"schema_version", 2}, {"constraints", {PAIR}}};
    // The saved form is expected to hold the normalized predicate and conditions, not the text
    // that was handed in, so the expectations go through the same normalizers.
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
    // The expected documents are written out apart from the context helpers, so a helper that
    // recorded the wrong base version would show up as a difference. For deep_pairs the base 2 and
    // its constraint must both survive under version 14.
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
        // The definition is read back through the engine after saving, so the comparison covers
        // what was stored and not just what the save accepted.
        engine->save_definition(raises(c.id, c.context));
        EXPECT_EQ(engine->definition(c.id)["decision_context"], c.clean) << c.id;
    }
}

TEST_F(RootContextSaving, RefusedRootContextsStoreNothing) {
    const json paired = {{"schema_version", 2}, {"constraints", {PAIR}}};
    // Only the type differs from a valid context: the version is the text "13" instead of the
    // number.
    json text_version = context13(paired);
    text_version["schema_version"] = "13";
    // Round 2 exists in a triple draw but not in a single draw. The same base is used for both
    // games below, so the difference in outcome comes from the game that the predicate names.
    json triple_base = paired;
    triple_base["selection"] = {{"round", 2}};
    struct Case {
        const char* label;
        json definition;
        std::string refusal;
    };
    // Everything but the unit is a valid depth statistic, so the refusal can only come from asking
    // for a ratio.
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
             // The helper has just recorded base version 2. Overwriting it with 13 makes the
             // context claim to stand on another context of its own version, which is refused.
             json nested = context13(paired);
             nested["base_schema_version"] = 13;
             return raises("nested", nested);
         }(),
         "Holding conditions require explicit context13 and its unchanged base version"},
    };
    for (const Case& c : cases) {
        // The count is taken again for each case because the accepted one in the middle of the
        // list adds a row that later cases must not be blamed for.
        const int64_t before = saved_rows();
        std::string outcome = "accepted";
        // Only an analytics error counts as a refusal. Any other exception leaves the loop and
        // fails the test, so a crash elsewhere cannot pass as the expected message.
        try {
            engine->save_definition(c.definition);
        } catch (const qm::core::AnalyticsError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.refusal) << c.label;
        // A refused definition must leave the count as it was and the accepted one must add
        // exactly one row, so a definition written before its validation failed would be noticed.
        EXPECT_EQ(saved_rows(), before + (c.refusal == "accepted" ? 1 : 0)) << c.label;
    }
}

// The composed coverage is the research engine's, installed for one test.
struct ResearchCoverage {
    // The installed coverage is state shared by the whole process, so the destructor takes it out
    // again and the next test starts without it. Tests must hold this object in a named variable,
    // since an unnamed temporary would uninstall it in the same statement.
    ResearchCoverage() { qm::research_conditions::install(); }
    ~ResearchCoverage() { qm::context_coverage::install(nullptr); }
};

// The imported shared histories: the most played draw game names the
// expression's game.
class RootHoldingCounts : public ::testing::Test {
protected:
    // When the histories are absent, the skip returns from here before the engine and the game are
    // set. GoogleTest then does not run the test body, so no test meets the null engine.
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        qm::condition_pins::install();
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
        engine = store.analytics.get();
        // The game is read from the data because an expression for a game with few or no hands
        // would match nothing and leave the comparisons below comparing zeros.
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
        // The left joins keep every betting decision of the game, including those with no
        // research. A research hand is joined only with the hand's current digest and format 3,
        // and a decision row only under a known hand, so stale research shows up here as null
        // columns and not as knowledge.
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
            // Known needs both a known research hand and a row for this very decision. With no
            // research hand row at all the work is still to come, hence calculating; a hand row
            // without a usable decision is unavailable. A known hand that lacks this decision's
            // row therefore comes out as unavailable.
            const bool known = select.column_optional_text(5) == "known" && select.column_int64(7) == 1;
            const char* state = known ? "known" : select.column_int64(6) == 1 ? "calculating" : "unavailable";
            // The source order is read as optional text so that a null stays a JSON null for the
            // witness instead of turning into 0, which would be a real position.
            const json witness = qm::holding_predicate_context::evaluate(
                expression, context ? json(*context) : json(), select.column_text(0), select.column_int64(1),
                order ? json(std::stoll(*order)) : json(), select.column_text(3), state);
            if (witness["state"] != "match") continue;
            // Only the admitted cards decide a match.
            EXPECT_NE(witness["snapshot"]["cards"].dump().find('"' + expression["predicate"]["cards"][0].get<std::string>() + '"'),
                      std::string::npos);
            ++opportunities;
            // A hit is counted only after the anchor has matched, so hits can never exceed
            // opportunities.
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
    // Added up over the three cards so that the test can demand at least one match. Without that,
    // a condition and a witness that both refused everything would agree at zero.
    int64_t matched = 0;
    for (const char* card : {"Ah", "7c", "Kd"}) {
        const json expression = holds(variant, ruleset, card);
        const json definition = raises("holding", context13(empty, expression));
        std::vector<qm::core::SqlValue> args;
        // The returned fragment has to resolve against the aliases s and h of the query below. It
        // also fills args, and since the surrounding text has no parameters of its own, the list
        // is bound from 1.
        const std::string condition = qm::decision_context_sql::condition(*store.db, definition, args);
        auto select = store.db->prepare(
            "SELECT COUNT(*),COALESCE(SUM(s.kind='raise'),0) FROM decision_facts s JOIN hands h ON h.id=s.hand_row_id "
            "WHERE h.family='draw' AND s.kind<>'draw' AND " + condition);
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        ASSERT_TRUE(select.step());
        // The witness takes the normalized expression, whereas the SQL was built from the
        // definition as written. Equal counts therefore also show that the SQL road does not
        // depend on the caller having normalized first.
        const auto [opportunities, hits] = decoded(qm::holding_predicates::normalize(expression));
        EXPECT_EQ(select.column_int64(0), opportunities) << card;
        EXPECT_EQ(select.column_int64(1), hits) << card;
        matched += opportunities;
    }
    ASSERT_GT(matched, 0);
}

TEST_F(RootHoldingCounts, EveryRoadReadsTheSavedStatisticWithItsCoverage) {
    // Kept in a variable until the end of the test, because both evaluations below need the
    // coverage installed when they run.
    const ResearchCoverage installed;
    const json expression = holds(variant, ruleset, "Ah");
    engine->save_definition(raises("holding_aces", context13({{"schema_version", 2}, {"constraints", json::array()}},
                                                             expression)));
    // The expected counts come from the witness walk and not from either evaluation, so the two
    // roads cannot confirm each other in a shared mistake.
    const auto [opportunities, hits] = decoded(qm::holding_predicates::normalize(expression));
    const json single = qm::statistic_evaluation::evaluate(*engine, "holding_aces", json::object());
    const json totals = qm::statistic_batches::evaluate_many(*engine, {"holding_aces"}, json::object());
    ASSERT_GT(opportunities, 0);
    // The single and the batch evaluation are held to the same expectations, which also makes them
    // equal to each other in the checked members.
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
    // Arguments are bound by position, so their order is part of the contract: first the base's
    // bucket, then the family, variant and ruleset of the predicate's game, and last the encoded
    // predicate. Moving the predicate before the base would bind "Pair" to the wrong parameter.
    EXPECT_EQ(args, (std::vector<qm::core::SqlValue>{std::string("Pair"), std::string("draw"), variant, ruleset,
                                                     qm::holding_predicate_context::encoded(normalized)}));
    const auto print = sql::fingerprint(*store.db, definition);
    ASSERT_TRUE(print);
    EXPECT_EQ(print->at("schema_version"), 13);
    // The fingerprint holds the whole normalized predicate, so two definitions that differ only in
    // the card they ask for get different fingerprints.
    EXPECT_EQ(print->at("holding_predicate"), normalized);
}

// Root depth over the imported shared histories, whose stack-depth and
// pair-depth projections the import road builds.
const json EMPTY = {{"schema_version", 2}, {"constraints", json::array()}};
// Bounded at both ends, unlike DEEP, so anchors above the limit are refused and the test data
// contains real mismatches.
const json SHALLOW = json::array({{{"field", "actor_stack_bb"}, {"target", {{"kind", "subject"}}}, {"lower_bps", 0},
                                   {"upper_bps", 200000}}});
// The counterparty must be the only live opponent. An anchor with several live opponents has no
// such player, so the condition does not apply there, which is a different state from a depth
// outside the range.
const json HEADS_UP_DEEP = json::array({{{"field", "opponent_spr"}, {"target", {{"kind", "subject"}}},
                                         {"lower_bps", 20000}, {"upper_bps", nullptr},
                                         {"counterparty", {{"kind", "only_live"}}}}});

// One betting decision, identified by hand, player and event. The envelope is kept apart from any
// condition, so the same anchors can be judged under several sets of conditions.
struct Anchored {
    int64_t hand = 0;
    std::string player;
    int64_t event = 0;
    bool raise = false;
    bool known = false;  // the research row is known
    json envelope;
};

// Here the game is not narrowed to one variant: the depth tests run over all draw hands of the
// imported histories.
class RootDepthCounts : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        qm::condition_pins::install();
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
        engine = store.analytics.get();
    }

    // Every betting decision of a draw hand with its depth envelope read
    // straight from its own decision row, not through the anchor binding.
    std::vector<Anchored> anchors() {
        // The first table offers every betting decision under the column names that the depth text
        // expects, with both range flags set to 1 so that no anchor is held back by them. The text
        // from context_sql continues the WITH list and adds oracle_depth. Comparing with IS makes
        // the known flag 0 instead of null when a hand has no research row.
        auto select = store.db->prepare(
            "WITH oracle_rows AS (SELECT ctx.hand_row_id,ctx.player,ctx.event_index,ctx.source_order,ctx.phase,"
            "ctx.betting_round,1 AS _range_target_available,1 AS _range_choice_known,ctx.kind AS oracle_kind,"
            "(m.state IS 'known' AND r.hand_row_id IS NOT NULL) AS oracle_known FROM decision_facts ctx JOIN hands "
            "context_hand ON context_hand.id=ctx.hand_row_id LEFT JOIN stat_research_hands m ON "
            "m.hand_row_id=context_hand.id AND m.source_digest=context_hand.digest AND m.format_version=3 LEFT JOIN "
            "stat_research_decisions r ON m.state='known' AND r.hand_row_id=ctx.hand_row_id AND r.player=ctx.player "
            "AND r.event_index=ctx.event_index WHERE context_hand.family='draw' AND ctx.kind<>'draw')" +
            qm::depth_witness::context_sql("oracle_rows", "oracle_depth",
                                           qm::analysis_depth_conditions::readiness(*store.db)) +
            " SELECT hand_row_id,player,event_index,oracle_kind,oracle_known,_depth_envelope FROM oracle_depth");
        std::vector<Anchored> out;
        while (select.step()) {
            out.push_back({select.column_int64(0), select.column_text(1), select.column_int64(2),
                           select.column_text(3) == "raise", select.column_int64(4) == 1,
                           json(select.column_text(5))});
        }
        return out;
    }

    // Opportunities and hits of the raise statistic under `conditions`, and
    // the anchors in each combined state.
    struct Oracle {
        // The states count every anchor, whereas opportunities and hits count only those with
        // known research, so the match state can be larger than the number of opportunities.
        int64_t opportunities = 0, hits = 0;
        std::map<std::string, int64_t> states;
    };
    Oracle oracle(const json& conditions) {
        Oracle out;
        // The witness is given the canonical conditions, the same form that the SQL road binds as
        // its argument.
        const json canonical = qm::event_depth_conditions::normalize(conditions, true);
        for (const Anchored& a : anchors()) {
            const std::string state = qm::root_depth_context::evaluate(canonical, a.envelope)["state"];
            // Counted before the filter below, because the tests also want to see how many anchors
            // a condition refused or did not apply to.
            ++out.states[state];
            if (!a.known || state != "match") continue;
            ++out.opportunities;
            out.hits += a.raise ? 1 : 0;
        }
        return out;
    }

    // The SQL side of the comparison: the condition is run over every betting decision of a draw
    // hand, and the pair holds opportunities first and hits second.
    std::pair<int64_t, int64_t> counted(const json& definition) {
        std::vector<qm::core::SqlValue> args;
        const std::string condition = qm::decision_context_sql::condition(*store.db, definition, args);
        auto select = store.db->prepare(
            "SELECT COUNT(*),COALESCE(SUM(s.kind='raise'),0) FROM decision_facts s JOIN hands h ON h.id=s.hand_row_id "
            "WHERE h.family='draw' AND s.kind<>'draw' AND " + condition);
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        // This has to be EXPECT, since the ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(select.step());
        return {select.column_int64(0), select.column_int64(1)};
    }

    // Ordered before it is cut to twelve, so repeated calls within one test name the same
    // accounts. The per-account sum depends on that, because it asks for the list twice.
    json accounts() {
        json out = json::array();
        auto select = store.db->prepare("SELECT DISTINCT h.room,p.player FROM decision_facts p JOIN hands h ON "
                                        "h.id=p.hand_row_id WHERE h.family='draw' ORDER BY 1,2 LIMIT 12");
        while (select.step()) out.push_back({{"room", select.column_text(0)}, {"player", select.column_text(1)}});
        return out;
    }

    // The first hands (by row id) of draw games whose betting decisions add
    // up to more than `anchors`.
    json page_hands(std::size_t anchors) {
        json hands = json::array();
        std::size_t seen = 0;
        auto select = store.db->prepare(
            "SELECT d.hand_row_id,COUNT(*) FROM decision_facts d JOIN hands h ON h.id=d.hand_row_id WHERE "
            "h.family='draw' AND d.kind<>'draw' GROUP BY d.hand_row_id ORDER BY d.hand_row_id");
        // The running total is checked before the next hand is read, so the hand that crosses the
        // limit is still included. With a limit of 20 and hands of 8 decisions the totals run 8,
        // 16, 24 and three hands are returned. Fewer hands come back only when the data runs out.
        while (seen <= anchors && select.step()) {
            hands.push_back({{"id", select.column_int64(0)}});
            seen += static_cast<std::size_t>(select.column_int64(1));
        }
        return hands;
    }

    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::analytics::Analytics* engine = nullptr;
};

TEST_F(RootDepthCounts, TheConditionRunsPerAnchorAsItsWitnessesDecide) {
    int64_t excluded = 0;
    for (const json& conditions : {DEEP, SHALLOW, HEADS_UP_DEEP}) {
        // Not const, because reading a state through operator[] inserts a zero for one that never
        // occurred, and the sum below needs that zero.
        Oracle expected = oracle(conditions);
        // The three sets differ in kind: an open range, a closed one and one that depends on the
        // opponents. Each must match at least one anchor, so no comparison passes on empty
        // results.
        const auto [opportunities, hits] = counted(raises("deep", context14(EMPTY, conditions)));
        EXPECT_EQ(opportunities, expected.opportunities) << conditions;
        EXPECT_EQ(hits, expected.hits) << conditions;
        EXPECT_GT(expected.opportunities, 0) << conditions;
        excluded += expected.states["nonmatch"] + expected.states["not_applicable"];
    }
    // The fixture separates the states: some anchors are refused by a
    // condition, so a conjunct that ignored the conditions would differ.
    EXPECT_GT(excluded, 0);
    // Multiway anchors have no single live counterparty: not applicable,
    // never counted.
    EXPECT_GT(oracle(HEADS_UP_DEEP).states["not_applicable"], 0);
}

TEST_F(RootDepthCounts, TheDepthConditionsBindAfterTheBaseAndTheReceiptEntersTheFingerprint) {
    namespace sql = qm::decision_context_sql;
    const json definition = raises("deep_pairs", context14({{"schema_version", 2}, {"constraints", {PAIR}}}));
    std::vector<qm::core::SqlValue> args;
    sql::condition(*store.db, definition, args);
    // Only two arguments are expected: the base's bucket and then the conditions as canonical
    // JSON. Unlike a holding predicate, depth conditions bind no family, variant or ruleset.
    EXPECT_EQ(args, (std::vector<qm::core::SqlValue>{
                        std::string("Pair"),
                        qm::core::canonical_json(qm::event_depth_conditions::normalize(DEEP, true))}));
    const auto print = sql::fingerprint(*store.db, definition);
    ASSERT_TRUE(print);
    // The receipt states which conditions were read and at which depth generation. With both in
    // the fingerprint, rebuilt depth data changes it even when the definition stays the same.
    const json receipt = qm::root_depth_context::receipt(*store.db, definition);
    EXPECT_EQ(print->at("schema_version"), 14);
    EXPECT_EQ(print->at("root_depth_context"), receipt["root_depth_context"]);
    EXPECT_EQ(print->at("root_depth_generation"), receipt["root_depth_generation"]);

    // The HUD's pin reaches the same receipt through the installed depth
    // services: a stale generation is a conflict.
    auto& depth = qm::opponent_group_consumers::decision_depth();
    // A pin equal to the current generation is no obstacle and yields the very receipt that was
    // read directly, so the pin only checks and does not alter the result.
    EXPECT_EQ(depth.prepare_root_depth(*store.db, definition,
                                       {{"expected_depth_generation", receipt["root_depth_generation"]}}),
              receipt);
    // The generation is a decimal number kept as text, so it is parsed, raised by one and written
    // back: "7" would become "8". Any value other than the current one will do as a pin that no
    // longer fits.
    const std::string stale = std::to_string(std::stoll(receipt["root_depth_generation"].get<std::string>()) + 1);
    EXPECT_THROW(depth.prepare_root_depth(*store.db, definition, {{"expected_depth_generation", stale}}),
                 qm::table_replays::HudManifestConflict);

    // A Research question over the statistic keeps the receipt in its view,
    // and refuses the same stale pin.
    engine->save_definition(definition);
    // The question names the statistic by id and version, so the definition has to be saved before
    // the research engine can find it.
    qm::stat_research::StatResearch research(*store.db);
    const json question = {{"statistic_id", "deep_pairs"}, {"version", 1}};
    EXPECT_EQ(research.prepare(question).members["_root_depth_receipt"], receipt);
    json pinned = question;
    // The question is otherwise the one just accepted, so the conflict can come only from the pin.
    pinned["expected_depth_generation"] = stale;
    EXPECT_THROW(research.prepare(pinned), qm::table_replays::HudManifestConflict);
}

TEST_F(RootDepthCounts, EveryRoadReadsTheSavedStatisticWithItsCoverage) {
    const ResearchCoverage installed;
    engine->save_definition(raises("deep_raises", context14(EMPTY, HEADS_UP_DEEP)));
    // The expected numbers are decided from the envelopes before either evaluation is consulted.
    const Oracle expected = oracle(HEADS_UP_DEEP);
    const json single = qm::statistic_evaluation::evaluate(*engine, "deep_raises", json::object());
    const json totals = qm::statistic_batches::evaluate_many(*engine, {"deep_raises"}, json::object());
    for (const json& read : {single, totals["deep_raises"]}) {
        EXPECT_EQ(read["opportunities"], expected.opportunities);
        EXPECT_EQ(read["hits"], expected.hits);
        const json& coverage = read["coverage"];
        EXPECT_EQ(coverage["kind"], "decision_context");
        // The coverage has to name the generation its counts were read at, and it is compared with
        // a receipt taken from the saved definition, not from the document that was handed in.
        EXPECT_EQ(coverage["root_depth_generation"], qm::root_depth_context::receipt(
                                                          *store.db, engine->definition("deep_raises"))["root_depth_generation"]);
        EXPECT_NE(coverage["basis"].get<std::string>().find("Immutable depth uses the original subject opportunity clock"),
                  std::string::npos);
        EXPECT_EQ(read["value"].is_null(), coverage["state"] != "ready") << coverage;
    }

    // Per account, the accounts add up to the totals over those accounts.
    int64_t opportunities = 0, hits = 0;
    // The map at the end pins version 1 of the definition, the version that the single save above
    // created.
    for (const auto& [account, records] : qm::statistic_batches::evaluate_many_by_account(
             *engine, {"deep_raises"}, json::object(), accounts(), {{"deep_raises", 1}})) {
        opportunities += records["deep_raises"]["opportunities"].get<int64_t>();
        hits += records["deep_raises"]["hits"].get<int64_t>();
    }
    // The account list stops at twelve, so the per-account sum cannot be held against the overall
    // totals read earlier. This batch is limited to the same accounts and gives the figure that
    // the sum has to reach.
    const json listed = qm::statistic_batches::evaluate_many(*engine, {"deep_raises"}, json::object(),
                                                             {.identities = accounts()});
    // Both sides would agree at zero if the listed accounts had no opportunity, so at least one is
    // required.
    ASSERT_GT(listed["deep_raises"]["opportunities"].get<int64_t>(), 0);
    EXPECT_EQ(opportunities, listed["deep_raises"]["opportunities"]);
    EXPECT_EQ(hits, listed["deep_raises"]["hits"]);
}

TEST_F(RootDepthCounts, TheHudCountsEachHandAsTheReviewedEvaluationCountsTheAccounts) {
    // The club room needs no reviewed ownership, so every hand is the HUD's.
    // The move keeps every digest, so the side tables stay published: their
    // triggers are set aside for it.
    const auto triggers = qm::testing::query(
        *store.db, "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name IN ('hands','participant_facts')");
    // The names and texts of all triggers were read before the first drop, because a dropped
    // trigger no longer appears in sqlite_master. After the update the stored texts are run to
    // bring each one back.
    for (const auto& trigger : triggers) store.db->exec("DROP TRIGGER " + qm::testing::text_of(trigger[0]));
    // The room is changed in both tables in one go. If they disagreed, the HUD and the reviewed
    // evaluation could find the same player under different rooms.
    store.db->exec("UPDATE hands SET room='Club'; UPDATE participant_facts SET room='Club'");
    for (const auto& trigger : triggers) store.db->exec(qm::testing::text_of(trigger[1]));
    engine->save_definition(raises("deep_raises", context14(EMPTY, HEADS_UP_DEEP)));
    const json definition = engine->definition("deep_raises");
    qm::statistic_batches::HandCounts hand_counts(*engine);
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> by_account;
    for (const auto& row : qm::testing::query(*store.db, "SELECT id,room FROM hands WHERE family='draw' ORDER BY id")) {
        // One hand is counted at a time, for one definition, so each returned account has a single
        // pair of counts at position 0. The pair holds hits first and opportunities second, the
        // reverse of what counted returns.
        for (const auto& account : hand_counts({&definition}, qm::testing::text_of(row[1]), std::get<int64_t>(row[0]))) {
            auto& total = by_account[{account.room, account.player}];
            total.first += account.counts.at(0).first;
            total.second += account.counts.at(0).second;
        }
    }
    json identities = json::array();
    int64_t opportunities = 0;
    for (const auto& [account, counts] : by_account) {
        identities.push_back({{"room", account.first}, {"player", account.second}});
        // The second member is the one compared with the witnesses' opportunities, as the pair
        // starts with the hits.
        opportunities += counts.second;
    }
    // Summed over the accounts, what the witnesses of all anchors decide.
    EXPECT_EQ(opportunities, oracle(HEADS_UP_DEEP).opportunities);
    ASSERT_GT(opportunities, 0);
    // The reviewed evaluation gets exactly the accounts that the HUD produced, so each of them
    // must be found in its result, and both members of the pair have to agree.
    const auto reviewed = qm::statistic_batches::reviewed_counts_by_account(*engine, {definition},
                                                                            {{"room", "Club"}}, identities);
    for (const auto& [account, counts] : by_account) {
        const auto found = reviewed.find({account.first, account.second});
        ASSERT_NE(found, reviewed.end()) << account.second;
        EXPECT_EQ(found->second.at(0), counts) << account.second;
    }
}

TEST_F(RootDepthCounts, CoverageCountsQueuedDepthAsPendingAndMissingDepthAsUnavailable) {
    const json definition = raises("deep_raises", context14(EMPTY, SHALLOW));
    engine->save_definition(definition);
    // Evaluated anew at each call, since the test changes the depth tables between the calls and
    // compares the answers.
    const auto coverage = [&] {
        return qm::research_conditions::definition_coverage(*engine, engine->definition("deep_raises"), json::object(),
                                                            {});
    };
    const json ready = coverage();
    int64_t betting = 0;
    for (const Anchored& a : anchors()) betting += a.known ? 1 : 0;
    // With every anchor's research known, any decision that is later reported as pending or
    // unavailable must be due to the depth rows alone.
    ASSERT_EQ(anchors().size(), static_cast<std::size_t>(betting)) << "every fixture hand has research rows";
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["total_decisions"], betting);
    EXPECT_EQ(ready["known_decisions"], betting);

    // Two hands: one whose depth rows are queued again, one whose decision
    // rows are gone under a published hand.
    const auto hand_decisions = [&](int64_t hand) {
        // Counted from the decision facts, which the test does not touch, so the expected numbers
        // stay valid after the depth rows have been changed.
        return static_cast<int64_t>(qm::testing::query(*store.db, "SELECT 1 FROM decision_facts WHERE kind<>'draw' AND "
                                                                  "hand_row_id=" + std::to_string(hand)).size());
    };
    const auto rows = qm::testing::query(
        *store.db, "SELECT DISTINCT d.hand_row_id FROM decision_facts d JOIN hands h ON h.id=d.hand_row_id WHERE "
                   "h.family='draw' AND d.kind<>'draw' ORDER BY 1 LIMIT 2");
    ASSERT_EQ(rows.size(), 2u);
    // The rows are ordered by hand, so the first of the two is always the queued one and the
    // second the missing one, and they are never the same hand.
    const int64_t queued = std::get<int64_t>(rows[0][0]), missing = std::get<int64_t>(rows[1][0]);
    const std::string q = std::to_string(queued), m = std::to_string(missing);
    // Queued: the hand's depth rows were retired. Missing: the hand is
    // published with no depth rows.
    store.db->exec("DELETE FROM pair_depth_hands WHERE hand_row_id=" + q + "; DELETE FROM stack_depth_hands WHERE "
                   "hand_row_id=" + q + "; CREATE TEMP TABLE kept_depth AS SELECT * FROM stack_depth_hands WHERE "
                   "hand_row_id=" + m + "; DELETE FROM stack_depth_hands WHERE hand_row_id=" + m +
                   "; INSERT INTO stack_depth_hands SELECT hand_row_id,source_digest,format_version,research_format,"
                   "'unavailable','test',0 FROM kept_depth");
    // The total stays the same because losing depth does not remove a decision from the question;
    // it only moves from known to pending or unavailable.
    const json moved = coverage();
    EXPECT_EQ(moved["total_decisions"], betting);
    EXPECT_EQ(moved["pending_decisions"], hand_decisions(queued));
    EXPECT_EQ(moved["unavailable_decisions"], hand_decisions(missing));
    // The three groups of player hands must add up to the total, so none is counted twice or lost
    // when its state changes.
    EXPECT_EQ(moved["pending_player_hands"].get<int64_t>() + moved["unavailable_player_hands"].get<int64_t>() +
                  moved["known_player_hands"].get<int64_t>(),
              moved["total_player_hands"]);
    // One hand is pending and one unavailable at this point, and unavailable wins, since waiting
    // would not complete the answer.
    EXPECT_EQ(moved["state"], "unavailable");
    // Without its published row the second hand is no longer marked unavailable but looks like one
    // still to be built. Nothing unavailable remains, and the overall state falls back to
    // calculating.
    store.db->exec("DELETE FROM stack_depth_hands WHERE hand_row_id=" + m);
    EXPECT_EQ(coverage()["state"], "calculating");
}

TEST_F(RootDepthCounts, SamplePagesCarryEachAnchorsWitnessesWithinTheirBounds) {
    const ResearchCoverage installed;
    namespace rd = qm::root_depth_context;
    using Opportunities = std::map<int64_t, std::set<std::pair<std::string, int64_t>>>;
    // Shared by all calls of the helper below, and each call overwrites the state of every anchor.
    // It therefore holds the result of the last conditions evaluated.
    std::map<std::tuple<int64_t, std::string, int64_t>, std::string> states;
    const auto opportunities_of = [&](const json& conditions) {
        Opportunities out;
        const json canonical = qm::event_depth_conditions::normalize(conditions, true);
        for (const Anchored& a : anchors()) {
            const std::string state = rd::evaluate(canonical, a.envelope)["state"];
            states[{a.hand, a.player, a.event}] = state;
            // Anchors without known research are left out although their state is recorded,
            // because the statistic itself does not count them.
            if (a.known && state == "match") out[a.hand].insert({a.player, a.event});
        }
        return out;
    };
    engine->save_definition(raises("any_depth", context14(EMPTY, DEEP)));
    Opportunities any = opportunities_of(DEEP);
    engine->save_definition(raises("shallow", context14(EMPTY, SHALLOW)));
    // This has to come after the DEEP call: the small page below checks its witnesses against
    // states, which must by then hold the SHALLOW results.
    Opportunities opportunities = opportunities_of(SHALLOW);
    json definition = engine->definition("shallow");
    // The definition is captured by reference, so pages built after it is reassigned further down
    // carry the other statistic.
    const auto page = [&](const json& hands, const json& mode = "opportunities") {
        return json{{"definition", definition}, {"mode", mode}, {"hands", hands}};
    };

    // A small page: every opportunity anchor of its hands, with its own
    // witnesses and replay target.
    const json small = rd::enrich_sample(*engine, page(page_hands(20)), json::object());
    EXPECT_EQ(small["root_depth_details_truncated"], false);
    EXPECT_EQ(small["root_depth_generation"], rd::receipt(*store.db, definition)["root_depth_generation"]);
    int64_t listed = 0;
    for (const json& hand : small["hands"]) {
        const int64_t id = hand["id"];
        std::set<std::pair<std::string, int64_t>> seen;
        for (const json& decision : hand["root_depth_decisions"]) {
            const std::string player = decision["player"];
            const int64_t event = decision["event_index"];
            seen.insert({player, event});
            // One witness is expected for each condition, and SHALLOW has a single one, so its
            // state is also the combined state recorded for the anchor.
            ASSERT_EQ(decision["root_depth_witnesses"].size(), 1u);
            const std::tuple<int64_t, std::string, int64_t> key{id, player, event};
            EXPECT_EQ(decision["root_depth_witnesses"][0]["state"], states[key]);
        }
        // Sets are compared rather than sizes, so a wrong anchor in place of a right one is
        // noticed. A hand without opportunities compares with the empty set that operator[]
        // creates.
        EXPECT_EQ(seen, opportunities[id]) << id;
        const json& targets = hand["replay_targets"];
        EXPECT_EQ(targets["hand_id"], id);
        EXPECT_EQ(targets["targets"].size(), seen.size());
        // A hand with no opportunity on this page has no target to replay and is not reported as
        // complete, although nothing was cut.
        EXPECT_EQ(targets["complete"], !seen.empty());
        listed += static_cast<int64_t>(seen.size());
    }
    EXPECT_GT(listed, 0);

    // The statistic's own sample page is enriched the same way.
    const json served = store.statistic_hands({{"id", "shallow"}, {"mode", "opportunities"}, {"limit", 20}});
    ASSERT_FALSE(served["hands"].empty());
    EXPECT_EQ(served["root_depth_details_truncated"], false);
    for (const json& hand : served["hands"]) {
        std::set<std::pair<std::string, int64_t>> seen;
        for (const json& decision : hand["root_depth_decisions"]) {
            seen.insert({decision["player"].get<std::string>(), decision["event_index"].get<int64_t>()});
        }
        EXPECT_EQ(seen, opportunities[hand["id"]]) << hand["id"];
        // A page asked for by opportunities lists only hands that have one, so each hand here must
        // be complete, unlike in the hand-built page above.
        EXPECT_EQ(hand["replay_targets"]["complete"], true);
    }

    // More anchors than one page keeps: 500, each hand's first anchor kept
    // before any second one, and no hand's targets complete.
    definition = engine->definition("any_depth");
    // Enough hands for more than 700 betting decisions are taken, and the two assertions that
    // follow check that the data suits the test: no more than 500 hands, or the page would be
    // refused, and more than 500 anchors, or nothing would be cut.
    const json hands = page_hands(700);
    ASSERT_LE(hands.size(), 500u);
    int64_t available = 0;
    for (const json& hand : hands) available += static_cast<int64_t>(any[hand["id"]].size());
    ASSERT_GT(available, 500);
    const json cut = rd::enrich_sample(*engine, page(hands), json::object());
    EXPECT_EQ(cut["root_depth_details_truncated"], true);
    int64_t kept = 0;
    for (const json& hand : cut["hands"]) {
        kept += static_cast<int64_t>(hand["root_depth_decisions"].size());
        // Even a hand whose anchors were all kept is reported as incomplete once the page has been
        // cut.
        EXPECT_EQ(hand["replay_targets"]["complete"], false);
        // The set is ordered by player and then by event, so its first element is the anchor that
        // must survive the cut. Hands with no opportunity are passed over, as they have no first
        // anchor to look for.
        const auto& own = any[hand["id"]];
        if (!own.empty()) {
            ASSERT_FALSE(hand["root_depth_decisions"].empty()) << hand["id"];
            EXPECT_EQ(hand["root_depth_decisions"][0]["player"], own.begin()->first);
            EXPECT_EQ(hand["root_depth_decisions"][0]["event_index"], own.begin()->second);
        }
    }
    EXPECT_EQ(kept, 500);

    // Bounds and modes.
    json many = json::array();
    // The ids need not belong to stored hands, since the page is to be refused for its length
    // alone.
    for (int i = 1; i <= 600; ++i) many.push_back({{"id", i}});
    // Turns the outcome into text, so that a page accepted by mistake shows up as a readable
    // difference instead of a missing exception.
    const auto refusal = [&](const json& result) {
        try {
            rd::enrich_sample(*engine, result, json::object());
        } catch (const qm::core::AnalyticsError& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal(page(many)), "Root depth supporting histories require one bounded page of at most 500 hands");
    EXPECT_EQ(refusal(page(page_hands(1), "everything")), "Root depth evidence requires an exact ordinary percentage sample");
    // Another statistic's page is left as it is.
    const json plain = {{"definition", raises("plain", nullptr)}, {"mode", "hits"}, {"hands", page_hands(1)}};
    EXPECT_EQ(rd::enrich_sample(*engine, plain, json::object()), plain);
}

}  // namespace root_context_statistics_test
