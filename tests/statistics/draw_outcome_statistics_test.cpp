/*
 * Checks how a draw hand's ending is judged for each player, and how the resulting statistics
 * report players whose ending cannot be established. Scripted hands are stored and their
 * participant columns compared with values worked by hand. The same scripts then go through the
 * statistics engine, where an unknown ending in the population leaves the counts in place but
 * withholds the percentage. Other checks cover the SQL fragments handed to a consumer and the
 * coverage of a saved definition that also depends on draw continuation rows, which have to be
 * built and published separately.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/draw_outcome_statistics.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "quill_mark/store/store.hpp"
#include "statistics/coverage_record.hpp"
#include "statistics/draw_scripts.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::SeatSpec;

namespace {

const std::vector<SeatSpec> THREE_SEATS = {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}};

// Bob folds before the draw; Ann and Cy play to the last draw.
std::vector<std::string> to_the_last_draw(std::initializer_list<const char*> last) {
    // The common part stops right after the third draw opens, so each caller supplies the draws,
    // betting and results of that round. Ann's round 1 bet also follows her raise before the draw,
    // which the continuation test relies on.
    std::vector<std::string> script = {"Bob post 1", "Cy post 2", "Ann raise 4", "Bob fold", "Cy call 2",
                                       "| 1", "Cy draw 1", "Ann draw 1", "Cy check", "Ann bet 2", "Cy call 2",
                                       "| 2", "Cy draw 1", "Ann draw 0", "Cy check", "Ann check", "| 3"};
    script.insert(script.end(), last.begin(), last.end());
    return script;
}

const auto SHOWDOWN = to_the_last_draw({"Cy draw 1", "Ann draw 0", "Cy bet 2", "Ann call 2", "Ann show", "Cy show",
                                        "Ann collect 9", "Cy collect 9"});
// Ann folds to the last bet, so both endings are known and neither player went to showdown.
const auto SOLE_SURVIVOR = to_the_last_draw({"Cy draw 1", "Ann draw 0", "Cy bet 2", "Ann fold", "Cy collect 16"});
// Cy's check came before Ann's bet and he never answers it. His last action does not settle the
// hand, so both players' endings are unknown.
const auto UNSETTLED = to_the_last_draw({"Cy draw 1", "Ann draw 0", "Cy check", "Ann bet 2"});

// The expected arrays follow this order. In each of them the last value is 1 exactly when both the
// first draw was seen and the ending is known.
const std::vector<std::string> FIELDS = {"draw_outcome_participated", "draw_outcome_saw_first",
                                         "draw_outcome_terminal_known", "draw_outcome_went",
                                         "draw_outcome_wtsd_opportunity"};

// A short name for the shared helper. As a function pointer it cannot use default arguments, so
// every call spells out the state and four numbers: the population, then the rows that are known,
// still being built, and unknown. In the calls here the last three add up to the population, as in
// 9 = 6 + 1 + 2.
constexpr auto* outcome_coverage = &qm::testing::coverage_record;

}  // namespace

// One row per player is read from each stored hand. Players left out of expected are not checked.
TEST(DrawOutcomeStatistics, TerminalContestsAsWorkedByHand) {
    struct Case {
        const char* what;
        std::vector<SeatSpec> seats;
        std::vector<std::string> script;
        // participated, saw first draw, terminal known, went, WTSD opportunity
        std::map<std::string, json> expected;
        const char* sql = nullptr;
    };
    // Ann's stack of 8 is used up by her raise to 4 and her bet of 4 on round 1, so she is all-in
    // before the last two draws.
    const std::vector<SeatSpec> short_ann = {{"Ann", 1, 8}, {"Bob", 2}, {"Cy", 3}};
    // Played twice, with Ann short and with the usual seats. The events are identical, so the
    // stack alone decides whether the lack of betting after the last draw is settled or leaves the
    // ending unknown.
    const std::vector<std::string> all_in = {"Bob post 1", "Cy post 2", "Ann raise 4", "Bob fold", "Cy call 2",
                                             "| 1", "Cy draw 1", "Ann draw 1", "Cy check", "Ann bet 4", "Cy call 4",
                                             "| 2", "Cy draw 1", "Ann draw 0", "| 3", "Cy draw 1", "Ann draw 0",
                                             "Ann show", "Cy show", "Ann collect 19"};
    // An unknown ending sets the last two values to 0 as well, so such a player is neither a hit
    // nor an opportunity. A fold before the draw is a known ending but gives no opportunity,
    // because no draw was seen.
    const json went = {1, 1, 1, 1, 1}, unknown = {1, 1, 0, 0, 0}, pre_draw_fold = {1, 0, 1, 0, 0};
    // One player's gap affects the other: when Ann has no recorded final draw, Cy's ending is
    // unknown too. With an unregistered variant or another family even Bob's fold before the draw
    // is not known, giving {1, 0, 0, 0, 0}.
    const std::vector<Case> cases = {
        {"a settled showdown; a pre-draw fold is known without a first draw", THREE_SEATS, SHOWDOWN,
         {{"Ann", went}, {"Bob", pre_draw_fold}, {"Cy", went}}},
        {"a later fold is known; the sole survivor is known without a showdown", THREE_SEATS, SOLE_SURVIVOR,
         {{"Ann", {1, 1, 1, 0, 1}}, {"Bob", pre_draw_fold}, {"Cy", {1, 1, 1, 0, 1}}}},
        {"a check before the last aggression with no later action leaves the contest unsettled", THREE_SEATS, UNSETTLED,
         {{"Ann", unknown}, {"Bob", pre_draw_fold}, {"Cy", unknown}}},
        {"a live player without a recorded final draw", THREE_SEATS,
         to_the_last_draw({"Cy draw 1", "Cy check", "Ann check"}), {{"Ann", unknown}, {"Cy", unknown}}},
        {"all-in before the last draw is settled, and settles the other player", short_ann, all_in,
         {{"Ann", went}, {"Cy", went}}},
        {"with chips behind, the same draws without final betting are unsettled", THREE_SEATS, all_in,
         {{"Ann", unknown}, {"Cy", unknown}}},
        {"an unregistered variant is never known", THREE_SEATS, SHOWDOWN,
         {{"Ann", unknown}, {"Bob", {1, 0, 0, 0, 0}}}, "UPDATE participant_facts SET variant = 'mystery'"},
        {"another family is never known", THREE_SEATS, SOLE_SURVIVOR, {{"Cy", unknown}, {"Bob", {1, 0, 0, 0, 0}}},
         "UPDATE participant_facts SET family = 'draw_community'"},
    };
    int id = 900;
    for (const Case& c : cases) {
        // The updates have no WHERE clause, so each case works on a store of its own.
        qm::testing::StoredHands hands;
        const int64_t row = hands.add(qm::testing::script_hand(c.seats, c.script, std::to_string(++id)));
        if (c.sql != nullptr) hands.db.exec(c.sql);
        // Passing false reads participant rows, labelled by player name alone, and asks the scope
        // to compute the listed derived fields.
        const auto found = qm::testing::scoped_columns(hands.db, row, FIELDS, false);
        for (const auto& [player, values] : c.expected) {
            ASSERT_TRUE(found.contains(player)) << c.what << ": " << player;
            EXPECT_EQ(found.at(player), values) << c.what << ": " << player;
        }
    }
}

TEST(DrawOutcomeStatistics, ExportedFragmentsKeepTheirContract) {
    namespace outcome = qm::draw_outcome_statistics;
    const std::string& known = outcome::terminal_known();
    const std::string& went = outcome::went();
    // The consumer swaps KNOWN inside WENT for a precomputed column.
    const std::size_t at = went.find(known);
    // Must stop the test when nothing is found, because npos + 1 wraps to 0 and the next search
    // would start from the beginning.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(went.find(known, at + 1), std::string::npos);
    EXPECT_NE(known.find(outcome::final_round()), std::string::npos);
    // Source form: the automatic fold read through its own aliases, never by index.
    EXPECT_NE(known.find("FROM hands outcome_source, json_each(outcome_source.canonical,'$.events') outcome_fold"),
              std::string::npos);
    EXPECT_EQ(known.find("outcome_fold.key"), std::string::npos);
    // The round that must be complete depends on the variant: 3 for deuce_triple and archie_99, 1
    // for badugi_single. These samples pin the CASE branches that supply it.
    for (const char* branch : {" WHEN 'deuce_triple' THEN 3", " WHEN 'badugi_single' THEN 1", " WHEN 'archie_99' THEN 3"}) {
        EXPECT_NE(outcome::final_round().find(branch), std::string::npos) << branch;
    }

    const json body = json::parse(R"({
        "id": "wtsd_after_first_draw", "name": "WTSD after first draw", "source": "participant",
        "families": ["draw"], "unit": "percent", "version": 1, "builtin": true,
        "group_by": ["room", "variant", "currency", "unit_scale", "player"],
        "opportunity": {"field": "draw_outcome_wtsd_opportunity", "op": "eq", "value": 1},
        "hit": {"field": "draw_outcome_went", "op": "eq", "value": 1},
        "description": "Reached a settled multi-player terminal contest, whether shown or mucked, divided by hands with a recorded first draw and certifiable terminal state. This is the draw-game analogue of WTSD after seeing the flop. A pre-draw fold supplies no opportunity. Unknown terminal chronology masks the percentage; exact known contributing hands remain inspectable. One opportunity per player-hand."
    })");
    EXPECT_EQ(outcome::provider().definitions().front(), body);

    EXPECT_TRUE(outcome::uses(body));
    EXPECT_TRUE(outcome::first_draw_population(body));
    const json nested = json::parse(R"({"hit": {"field": "won", "op": "gt", "value": 0},
        "opportunity": {"not": {"any": [{"field": "seat", "op": "gt", "value": 0},
                                        {"field": "draw_outcome_went", "op": "eq", "value": 1}]}}})");
    // The outcome field sits under a not and an any, so the search has to walk nested conditions.
    // Using such a field is not enough to limit the population to hands with a first draw, hence
    // the false that follows.
    EXPECT_TRUE(outcome::uses(nested));
    EXPECT_FALSE(outcome::first_draw_population(nested));
    EXPECT_FALSE(outcome::uses(json::parse(R"({"opportunity": {"field": "vpip_opportunity", "op": "eq", "value": 1},
                                               "hit": {"field": "vpip", "op": "eq", "value": 1}})")));
}

namespace {

// Member order matters. The directory must exist before the store opens its file and is destroyed
// after it, and the two references can only be bound once the store is built.
struct OutcomeDatabase {
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::core::Connection& db = *store.db;
    qm::analytics::Analytics& engine = *store.analytics;

    void add(const std::vector<std::string>& script, const std::string& id) {
        qm::testing::write_stored_hand(db, qm::testing::script_hand(THREE_SEATS, script, id));
    }
    // Turns off the hero restriction so that all three players count.
    json evaluate(const json& id) {
        return qm::statistic_evaluation::evaluate(engine, id, {{"hero_only", false}});
    }
};

}  // namespace

// Starts from two hands with known endings, then adds an unsettled one and compares the same
// statistic before and after.
TEST(DrawOutcomeStatistics, EvaluationWithholdsRatesOverUnknownTerminals) {
    OutcomeDatabase base;
    base.add(SHOWDOWN, "1");
    base.add(SOLE_SURVIVOR, "2");
    const auto totals = [](const json& result) {
        return std::vector<json>{result["opportunities"], result["hits"], result["value"]};
    };
    // Ann and Cy drew in both hands; both took half the showdown pot and Cy
    // the uncontested one.
    const json wtsd = base.evaluate("wtsd_after_first_draw");
    // Two players in two hands make four opportunities. Only the showdown hand gives hits, one
    // each for Ann and Cy, so the value is 2 of 4, or 50.
    EXPECT_EQ(totals(wtsd), (std::vector<json>{4, 2, 50.0}));
    EXPECT_EQ(wtsd["coverage"], outcome_coverage("ready", 4, 4, 0, 0));
    const json payout = base.evaluate("won_at_draw_showdown");
    EXPECT_EQ(totals(payout), (std::vector<json>{2, 2, 100.0}));
    EXPECT_EQ(payout["coverage"], outcome_coverage("ready", 6, 6, 0, 0));  // everyone who took part
    // Three hits: Ann and Cy in the showdown hand, and Cy alone in the hand Ann folded.
    EXPECT_EQ(totals(base.evaluate("won_after_first_draw")), (std::vector<json>{4, 3, 75.0}));

    base.add(UNSETTLED, "3");
    // The evaluation counts the outcome coverage in its own statement; the
    // counting statement of sample pages and batches must agree, whichever
    // population the statistic names.
    for (const auto& id : qm::draw_outcome_statistics::ids()) {
        const json definition = base.engine.definition(id);
        ASSERT_TRUE(qm::statistic_coverage::counted_in_scope(base.engine, definition)) << id;
        // Null stands for no filters at all, and the second entry narrows the scope to one player,
        // so both ways of counting are compared on a full and a reduced population.
        for (const json& filters : {json(nullptr), json{{"player", "Cy"}}}) {
            const auto parts = qm::statistic_coverage::coverage_parts(
                base.engine, definition, qm::query_filters::QueryFilters::parse(filters));
            // A statistic that depends only on the outcome has a single coverage part, which can
            // be compared directly with the evaluated one.
            ASSERT_EQ(parts.size(), 1U) << id;
            EXPECT_EQ(qm::statistic_evaluation::evaluate(base.engine, id, filters)["coverage"], parts.back())
                << id << " " << filters.dump();
        }
    }
    const json masked = base.evaluate("wtsd_after_first_draw");
    // The third hand adds Ann and Cy with unknown endings, so 4 of 6 are known. Bob folded before
    // the draw and stays outside this population.
    EXPECT_EQ(masked["coverage"], outcome_coverage("unavailable", 6, 4, 0, 2));
    // Opportunities and hits still count the four known endings; only the percentage becomes null.
    EXPECT_EQ(totals(masked), (std::vector<json>{4, 2, nullptr}));
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(masked["groups"].empty());
    for (const json& group : masked["groups"]) EXPECT_TRUE(group["value"].is_null()) << group.dump();

    // Per account: the unknowns of one never reach another.
    const auto accounts = qm::account_coverage::coverage(base.engine, base.engine.definition("wtsd_after_first_draw"),
                                                         {{"hero_only", false}},
                                                         {{"PokerStars", "Bob"}, {"PokerStars", "Cy"}});
    ASSERT_TRUE(accounts);
    // Results come back in the order the accounts were asked for. Bob never saw a draw, so his
    // population is empty, and that reads as ready rather than unavailable.
    EXPECT_EQ(accounts->at(0).second, outcome_coverage("ready", 0, 0, 0, 0));
    EXPECT_EQ(accounts->at(1).second, outcome_coverage("unavailable", 3, 2, 0, 1));
}

TEST(DrawOutcomeStatistics, ContinuationFieldsComposeTheCoverage) {
    OutcomeDatabase base;
    base.add(SHOWDOWN, "1");
    base.add(SOLE_SURVIVOR, "2");
    // Schema and rows are written in one transaction, and only for the two hands stored so far.
    // The hand added later has no continuation rows, which produces the calculating count.
    base.db.exec("BEGIN");
    qm::draw_continuation::install_schema(base.db);
    EXPECT_TRUE(qm::draw_continuation::publish_batch(base.db, qm::draw_continuation::build_batch(base.db)));
    base.db.exec("COMMIT");
    // Draws on both sources, an outcome field and cbet_draw_1, so its coverage has to combine the
    // two.
    const json saved = base.engine.save_definition(
        {{"name", "Showdown after a continuation bet"},
         {"source", "participant"},
         {"families", {"draw"}},
         {"opportunity",
          {{"all", json::array({{{"field", "draw_outcome_wtsd_opportunity"}, {"op", "eq"}, {"value", 1}},
                                {{"field", "cbet_draw_1"}, {"op", "eq"}, {"value", 1}}})}}},
         {"hit", {{"field", "draw_outcome_went"}, {"op", "eq"}, {"value", 1}}}});
    // Their fields never join a definition of another family.
    for (const char* field : {"draw_outcome_went", "draw_line_donk_opportunity"}) {
        json mixed = {{"name", "Mixed"},
                      {"source", std::string(field).starts_with("draw_line") ? "decision" : "participant"},
                      {"families", {"draw", "draw_community"}},
                      {"opportunity", {{"field", field}, {"op", "eq"}, {"value", 1}}},
                      {"hit", {{"field", "won"}, {"op", "gt"}, {"value", 0}}}};
        // The draw_line_ field belongs to decision rows, so the hit on won is swapped for one on
        // kind. Both bodies then mix the draw and draw_community families, and the exact message
        // shows that this is the reason for refusal.
        if (mixed["source"] == "decision") mixed["hit"] = {{"field", "kind"}, {"op", "eq"}, {"value", "bet"}};
        EXPECT_EQ(qm::testing::error_text([&] { base.engine.save_definition(mixed); }),
                  "Draw opening, transition and terminal-contest fields require pure draw only")
            << field;
    }
    // Takes the record by value and adds the two entries that mark a combined coverage. The state
    // and numbers stay as given.
    const auto composed = [](json coverage) {
        coverage["kind"] = "composed";
        coverage["components"] = {"draw_outcome", "draw_continuation"};
        return coverage;
    };
    // Every player-hand of the family counts, in the outcome population or not.
    const json ready = base.evaluate(saved["id"]);
    EXPECT_EQ(ready["coverage"], composed(outcome_coverage("ready", 6, 6, 0, 0)));
    EXPECT_EQ(ready["opportunities"], 2);  // Ann's first-draw bets

    base.add(UNSETTLED, "3");  // outcome unknown, continuation rows not yet built
    const json masked = base.evaluate(saved["id"]);
    // Nine player-hands: six from the built hands, Bob's new row waiting for its continuation
    // rows, and Ann and Cy with unknown endings. A row that is both unknown and not built counts
    // as unknown only, and one unknown is enough to make the whole result unavailable.
    EXPECT_EQ(masked["coverage"], composed(outcome_coverage("unavailable", 9, 6, 1, 2)));
    EXPECT_TRUE(masked["value"].is_null());
    const auto accounts = qm::account_coverage::coverage(base.engine, saved, {{"hero_only", false}},
                                                         {{"PokerStars", "Bob"}, {"PokerStars", "Ann"}});
    ASSERT_TRUE(accounts);
    // Bob's ending is known in all three hands, so his only gap is the row not yet built. Ann's
    // gap in the same hand is an unknown ending, which is why her state is unavailable instead.
    EXPECT_EQ(accounts->at(0).second, composed(outcome_coverage("calculating", 3, 2, 1, 0)));
    EXPECT_EQ(accounts->at(1).second, composed(outcome_coverage("unavailable", 3, 2, 0, 1)));
}
