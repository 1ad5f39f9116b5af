// The research population: which decision roots each statistic unit, the
// raw mode that ignores every root condition, the engine's reader and its
// interruption, and the population on real PokerStars histories counted
// independently of the engine.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "prior_lines/prior_line_lines.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"

namespace research_population_test {

using nlohmann::json;
using qm::stat_research::StatResearch;
using qm::testing::int_of;
using qm::testing::text_of;
using Key = std::pair<std::string, int64_t>;  // player, event index

// The statements prepared on a connection, and whether any is mid-step.
struct Statements {
    // Statements are compared by handle, so one left open by a reader shows up as an additional
    // pointer in the set.
    std::set<sqlite3_stmt*> prepared;
    bool busy = false;
};

Statements statements_of(qm::core::Connection& db) {
    Statements out;
    // A null statement asks SQLite for the first one on the connection, and a null result ends the
    // walk.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
        out.prepared.insert(s);
        // SQLite reports a statement as busy once it has been stepped but has neither run to its
        // end nor been reset. One such statement is enough to set the flag.
        out.busy = out.busy || sqlite3_stmt_busy(s) != 0;
    }
    return out;
}

class ResearchPopulation : public qm::testing::ResearchStore {
protected:
    // Both import helpers set this row id, and game_filters() and first_event() filter by it, so a
    // test must import a hand before it calls either.
    int64_t hand_row = 0;

    void import_four_players() {
        ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::four_player_hand()})).imported, 1);
        hand_row = qm::testing::row_id_of(*store, "2001");
    }

    // player -> the root event index of each research row.
    std::multimap<std::string, int64_t> roots(const json& params, const qm::stat_research::PrepareOptions& options = {}) {
        // A player can have several roots, hence the multimap. Equal keys keep their insertion
        // order, and comparing two maps respects it, so the rows of one player must arrive in the
        // same order in both.
        std::multimap<std::string, int64_t> out;
        for (const auto& row : research_rows(params, options))
            out.emplace(text_of(row.at("player")), int_of(row.at("event_index")));
        return out;
    }

    // The four-player hand with the hero's dealt cards: her holding is known,
    // nobody else's is.
    void import_dealt_hero() {
        // The shared hand is changed in a copy, and the deal goes in as the third event. Tests
        // look event indexes up in the stored facts and do not rely on fixed positions.
        json hand = qm::testing::four_player_hand();
        hand["events"].insert(hand["events"].begin() + 2,
                              json{{"kind", "deal"}, {"actor", "Ann"}, {"cards", {"7d", "5c", "4h", "3s", "9d"}}});
        ASSERT_EQ(qm::testing::import_hands(*store, json::array({hand})).imported, 1);
        hand_row = qm::testing::row_id_of(*store, "2001");
    }

    json game_filters() {
        // One participant row is enough, because the helper reads the game of a single hand. The
        // three columns become the filters that a holding pin has to agree with.
        auto game = db().prepare("SELECT family,variant,ruleset_id FROM participant_facts WHERE hand_row_id=?1 LIMIT 1");
        game.bind(1, hand_row);
        // The fatal ASSERT macros need a function that returns void, so this helper can only use
        // EXPECT.
        EXPECT_TRUE(game.step());
        return {{"family", game.column_text(0)}, {"variant", game.column_text(1)}, {"ruleset_id", game.column_text(2)}};
    }

    // A decision statistic whose opportunities are the raises.
    json raises() {
        qm::analytics::Analytics engine(db());
        // Opportunity and hit are the same condition, so each raise is a hit and the population
        // holds no misses.
        return engine.save_definition({{"name", "Raises"},
                                       {"source", "decision"},
                                       {"families", {"draw"}},
                                       {"opportunity", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
                                       {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}});
    }

    int64_t first_event(const std::string& player, const std::string& kind) {
        return store->db
            ->query_int64("SELECT MIN(event_index) FROM decision_facts WHERE hand_row_id=" + std::to_string(hand_row) +
                          " AND player='" + player + "' AND kind='" + kind + "'")
            .value_or(-1);
    }
};

TEST_F(ResearchPopulation, OpeningStatisticsRootAtTheFirstOpeningDecision) {
    import_four_players();
    // Dee limps, then re-raises: both opening statistics root her at the limp.
    const int64_t limp = first_event("Dee", "call");
    // The test depends on Dee having two opening decisions in this order; otherwise rooting at the
    // first would look the same as rooting at the raise.
    ASSERT_LT(limp, first_event("Dee", "raise"));
    for (const char* statistic : {"vpip", "pfr"}) {
        const auto found = roots({{"statistic_id", statistic}, {"version", 1}});
        // Dee acted twice before the draw but must appear once, since an opening statistic has one
        // root per player-hand.
        ASSERT_EQ(found.count("Dee"), 1u) << statistic;
        EXPECT_EQ(found.find("Dee")->second, limp) << statistic;
        // Ann raised first in: her root is that raise.
        ASSERT_EQ(found.count("Ann"), 1u) << statistic;
        EXPECT_EQ(found.find("Ann")->second, first_event("Ann", "raise")) << statistic;
    }
}

TEST_F(ResearchPopulation, ACertifiedAnchorWithTwoCandidatesLeavesThePlayerHandUnrooted) {
    import_four_players();
    // The engine's 3-bet revision is certified and has no opening metadata:
    // its candidates are the opening-round answers to exactly one raise.
    const json three_bet = {{"statistic_id", "three_bet"}, {"version", 2}};
    // This is a function because the count is taken twice, before and after the stored facts are
    // edited, and the two results must agree.
    const auto opportunities = [&] {
        qm::analytics::Analytics engine(db());
        return qm::statistic_evaluation::evaluate(engine, "three_bet", nullptr, {.version = 2})["opportunities"];
    };
    const auto evaluated_players = [&] {
        std::multiset<std::string> out;
        // The query reads the evaluated stage of the research SQL instead of its final rows. A
        // player-hand therefore stays visible here even when no root can be proved for it.
        for (const auto& row : research_rows(three_bet, {}, "SELECT player FROM evaluated WHERE opportunity=1"))
            out.insert(text_of(row.at("player")));
        return out;
    };
    // Opportunities, units and roots are all recorded before the edit, as the baseline for the
    // comparisons at the end.
    const json counted = opportunities();
    const auto units = evaluated_players();
    ASSERT_EQ(units.count("Cy"), 1u);
    const auto before = roots(three_bet);
    ASSERT_EQ(before.count("Cy"), 1u);
    const int64_t call = first_event("Cy", "call");
    EXPECT_EQ(before.find("Cy")->second, call);

    // Cy's second call, which answered Dee's re-raise, is stored as if it
    // too faced the single open: two candidates, no provable root. The
    // invalidation triggers are set aside for the edit, so every side table
    // keeps its rows as if the hand had been imported so.
    const std::string where = "hand_row_id=" + std::to_string(hand_row) + " AND player='Cy' AND phase=0 AND kind='call'";
    // Exactly one later opening call must exist. With none, the update below would leave a single
    // candidate and Cy would keep his root.
    ASSERT_EQ(db().query_int64("SELECT COUNT(*) FROM decision_facts WHERE " + where + " AND event_index>" +
                               std::to_string(call)),
              1);
    // The trigger definitions are copied out first, because dropping a trigger also removes its
    // text from sqlite_master.
    std::vector<std::pair<std::string, std::string>> triggers;
    // The statement lives only as long as the loop, so it is closed before the schema is changed.
    for (auto select = db().prepare("SELECT name,sql FROM sqlite_master WHERE type='trigger' AND "
                                    "tbl_name='decision_facts'");
         select.step();)
        triggers.emplace_back(select.column_text(0), select.column_text(1));
    ASSERT_FALSE(triggers.empty());
    for (const auto& [name, sql] : triggers) exec("DROP TRIGGER \"" + name + "\"");
    // The condition matches both of Cy's opening calls, so both end with the same prior_aggressor
    // value.
    exec("UPDATE decision_facts SET prior_aggressor=1 WHERE " + where);
    // The triggers are back before any further query, so research runs against the full schema
    // again.
    for (const auto& [name, sql] : triggers) exec(sql);
    // The anchor condition is counted directly, with the aliases e and d it is asked to use. A
    // result of two proves that the root is lost through ambiguity and not for want of a
    // candidate.
    ASSERT_EQ(db().query_int64("SELECT COUNT(*) FROM decision_facts d JOIN participant_facts e ON "
                               "e.hand_row_id=d.hand_row_id AND e.player=d.player WHERE e.player='Cy' AND " +
                               qm::decision_context_sql::anchor_candidate(
                                   (*qm::decision_context::authoring(
                                        qm::statistic_catalogue::builtin_revision("three_bet", 2).value()))["anchor"],
                                   "e", "d", true)),
              2);

    auto after = roots(three_bet);
    EXPECT_EQ(after.count("Cy"), 0u);
    // Everyone else keeps the root they had.
    auto others = before;
    // Only Cy is taken out of the baseline, so a root that moved or vanished for another player
    // would fail the comparison.
    others.erase("Cy");
    EXPECT_EQ(after, others);
    // The unit still counts: the statistic's opportunities are unchanged.
    EXPECT_EQ(evaluated_players(), units);
    EXPECT_EQ(opportunities(), counted);
}

TEST_F(ResearchPopulation, PatRootsAtTheFirstPatOnHitsAndTheFirstDrawOnMisses) {
    // Bob exchanges two cards in the only draw: a miss.
    json drawn = qm::testing::two_calls_hand();
    // Only Bob's draw is changed, which gives the second hand a player who did not stand pat.
    for (json& event : drawn["events"])
        if (event["kind"] == "draw" && event["actor"] == "Bob") event["draw_count"] = 2;
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::four_player_hand(), drawn})).imported, 2);
    int hits = 0, misses = 0;
    for (const auto& row : research_rows({{"statistic_id", "pat"}, {"version", 1}})) {
        const bool hit = int_of(row.at("stat_hit")) == 1;
        // The expected root is worked out per row. For a hit, only draws of zero cards count: a
        // player who takes two cards and then stands pat is rooted at the second draw. For a miss,
        // the first draw counts whatever its size.
        const std::string where = "hand_row_id=" + std::to_string(int_of(row.at("hand_row_id"))) + " AND player='" +
                                  text_of(row.at("player")) + "' AND kind='draw'" + (hit ? " AND draw_count=0" : "");
        EXPECT_EQ(int_of(row.at("event_index")),
                  db().query_int64("SELECT MIN(event_index) FROM decision_facts WHERE " + where).value_or(-1))
            << where;
        ++(hit ? hits : misses);
    }
    // Both kinds must occur, or the loop could pass without ever checking one of its two branches.
    EXPECT_GT(hits, 0);
    EXPECT_GT(misses, 0);
}

TEST_F(ResearchPopulation, PopulationsSplitTheRootsByHit) {
    import_four_players();
    const json vpip = {{"statistic_id", "vpip"}, {"version", 1}};
    const auto all = roots(vpip);
    // Both requests are copies of the same one and differ only in the population member, so any
    // difference in roots comes from it.
    json hits = vpip, misses = vpip;
    hits["population"] = "hits";
    misses["population"] = "misses";
    // Bob folded his small blind: a miss rooted at that fold.
    EXPECT_EQ(roots(misses), (std::multimap<std::string, int64_t>{{"Bob", first_event("Bob", "fold")}}));
    // Bob must be absent from the hits. Adding his one fold must then give the full population,
    // which shows that the two parts neither overlap nor leave a root out.
    auto joined = roots(hits);
    EXPECT_EQ(joined.count("Bob"), 0u);
    joined.insert(std::make_pair(std::string("Bob"), first_event("Bob", "fold")));
    EXPECT_EQ(joined, all);
}

TEST_F(ResearchPopulation, ADecisionStatisticRootsEachOpportunityDecision) {
    import_four_players();
    const json saved = raises();
    const json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    StatResearch research(db());
    // A decision statistic counts decisions, not player-hands, and prepare() reports this as its
    // unit.
    EXPECT_EQ(research.prepare(params).members["unit"], "definition decisions");
    // From here on the name raises means this expected map and hides the fixture method, so the
    // statistic has to be saved before this line.
    const std::multimap<std::string, int64_t> raises = {{"Ann", first_event("Ann", "raise")},
                                                        {"Dee", first_event("Dee", "raise")}};
    EXPECT_EQ(roots(params), raises);
}

TEST_F(ResearchPopulation, AnOuterPriorLineKeepsOnlyMatchingRoots) {
    import_four_players();
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    // Only Dee had called before her raise.
    params["prior_line"] = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})}).dump();
    EXPECT_EQ(roots(params), (std::multimap<std::string, int64_t>{{"Dee", first_event("Dee", "raise")}}));
    // The coverage stages read the unconditioned roots; the earlier-holding
    // preview reads the line itself, never as a population stage.
    EXPECT_EQ(roots(params, {.raw_context = true}).size(), 2u);
    EXPECT_EQ(roots(params, {.preview_prior = true}).size(), 2u);
    StatResearch research(db());
    const auto view = research.prepare(params);
    EXPECT_EQ(view.members["outer_prior_line"], view.members["prior_line"]);
    // In the ordinary mode the line does become a stage of its own in the SQL, unlike in the two
    // modes above.
    EXPECT_NE(view.sql.find(",line_population AS ("), std::string::npos);
}

TEST_F(ResearchPopulation, LinesWithRolesRunAndHoldingLinesNeedTheirGame) {
    import_four_players();
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    // Only Dee's first betting decision of the opening round was a call.
    json first_call = qm::testing::betting_step("self", 0, {"call"});
    first_call["holding"] = nullptr;
    // This occurrence asks that the call be the actor's first betting decision of the round. Dee's
    // limp meets it, and her later raise is then the root.
    first_call["occurrence"] = "first_actor_betting_in_round";
    json roles = qm::testing::prior_line({first_call});
    roles["schema_version"] = 3;
    roles["holding_classifier"] = nullptr;
    params["prior_line"] = roles;
    EXPECT_EQ(roots(params), (std::multimap<std::string, int64_t>{{"Dee", first_event("Dee", "raise")}}));

    const json game = game_filters();
    json held = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
    // The same step is now written as a schema 2 line that carries a classifier pin and a holding
    // bucket, which ties it to one exact game.
    held["schema_version"] = 2;
    held["holding_classifier"] = qm::holding_composition::pin_for(game["family"].get<std::string>(),
                                                                  game["variant"].get<std::string>(),
                                                                  game["ruleset_id"].get<std::string>());
    held["steps"][0]["holding"] = {{"mode", "composition"}, {"bucket", "2\u20137 7\u20135 low"}};
    params["prior_line"] = held;
    StatResearch research(db());
    // The request names no family, variant or ruleset yet, so there is nothing to match the line's
    // pin against.
    EXPECT_EQ(qm::testing::error_text([&] { research.prepare(params); }),
              "Earlier holding conditions require the exact prior-line game pin");
    // Adding the three game members is the only change, and it is enough for admission. The line
    // is only prepared here, so no claim is made about matching rows.
    params.update(game);
    EXPECT_EQ(qm::testing::error_text([&] { research.prepare(params); }), "(no error)");
}

// A recorded bound-opponent line without bindings: the subject's call in
// the opening round.
json own_call_line() {
    json call = qm::testing::betting_step("self", 0, {"call"});
    call["holding"] = nullptr;
    call["occurrence"] = "any";
    // The schema 6 members with nothing to say are still sent, as empty arrays or null. Callers
    // adapt this line, for instance by moving its step to a later round.
    return {{"schema_version", 6},      {"family", "draw"},           {"actor_basis", "recorded_actor_v3"},
            {"bindings", json::array()}, {"steps", {call}},            {"gaps", json::array()},
            {"anchor_gap", "later"},     {"holding_classifier", nullptr}, {"opponent_groups", json::array()},
            {"bound_context", json::array()}};
}

// `line` needs a second draw: refused for a single-draw variant, admitted
// for triple draw.
void expect_two_draws(qm::core::Connection& db, json params, const json& line) {
    // The parameters are taken by value, so the line and variant set here do not reach the
    // caller's request.
    params["prior_line"] = line;
    params["variant"] = "deuce_single";
    StatResearch research(db);
    EXPECT_EQ(qm::testing::error_text([&] { research.prepare(params); }),
              "Composed conditions exceed the pinned pure-draw game");
    params["variant"] = "deuce_triple";
    EXPECT_EQ(qm::testing::error_text([&] { research.prepare(params); }), "(no error)");
}

TEST_F(ResearchPopulation, ABoundOpponentLineRunsWithinItsGame) {
    import_four_players();
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    json line = own_call_line();
    params["prior_line"] = line;
    // Only Dee had called before her raise.
    EXPECT_EQ(roots(params), (std::multimap<std::string, int64_t>{{"Dee", first_event("Dee", "raise")}}));
    // Round 0 is the opening round and each later round follows a draw, so moving the step to
    // round 2 makes the line depend on a second draw.
    line["steps"][0]["round"] = 2;
    expect_two_draws(db(), params, line);
}

TEST_F(ResearchPopulation, ASequenceLineRunsWithinItsGame) {
    import_four_players();
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    // A neutral gap allows any action between the step and the root and does not forbid raises.
    // Each condition below replaces one of its two settings.
    const json neutral = {{"allowed_actions", nullptr}, {"no_raise", false}};
    json line = own_call_line();
    line["schema_version"] = 7;
    // There is one occurrence for the single step and no gap between steps. The anchor gap governs
    // what lies between the step and the root.
    line["sequence"] = {{"schema_version", 1},
                        {"occurrences", {"first_actor_betting_in_round"}},
                        {"gaps", json::array()},
                        {"anchor_gap", neutral},
                        {"checked_through_rounds", json::array()}};
    params["prior_line"] = line;
    // Dee's call was her first decision of the opening round.
    EXPECT_EQ(roots(params), (std::multimap<std::string, int64_t>{{"Dee", first_event("Dee", "raise")}}));
    // Ann's raise, Bob's fold and Cy's call lie between Dee's call and her
    // raise.
    line["sequence"]["anchor_gap"] = {{"allowed_actions", nullptr}, {"no_raise", true}};
    params["prior_line"] = line;
    // Ann's raise alone breaks the no-raise condition, so Dee loses her root and nobody else had
    // one.
    EXPECT_TRUE(roots(params).empty());
    // The three allowed actions are just those that lie between Dee's call and her raise, so the
    // same root comes back.
    line["sequence"]["anchor_gap"] = {{"allowed_actions", {"fold", "call", "raise"}}, {"no_raise", false}};
    params["prior_line"] = line;
    EXPECT_EQ(roots(params).size(), 1u);
    // The gap is made neutral again so that the refusal for a single-draw game can only come from
    // the required second round.
    line["sequence"]["anchor_gap"] = neutral;
    line["sequence"]["checked_through_rounds"] = {2};
    expect_two_draws(db(), params, line);
}

TEST_F(ResearchPopulation, ACausalCompositionIntersectionKeepsOnlyItsKnownBucket) {
    import_dealt_hero();
    const json game = game_filters();
    const std::string family = game["family"], variant = game["variant"], ruleset = game["ruleset_id"];
    const json saved = custom("vpip_opportunity", "vpip");
    const json plain = {{"statistic_id", saved["id"]}, {"version", saved["version"]}, {"family", family},
                        {"variant", variant},        {"ruleset_id", ruleset},         {"dimension", "holding_composition"}};
    // Roots are kept by label together with their event and player, so the rows of one bucket can
    // be picked out later and compared as sets.
    std::multimap<std::string, std::pair<int64_t, std::string>> labelled;
    std::string label;
    for (const auto& row : research_rows(plain)) {
        const std::string bucket = text_of(row.at("holding_composition"));
        labelled.emplace(bucket, std::make_pair(int_of(row.at("event_index")), text_of(row.at("player"))));
        // Players whose cards are unknown fall into buckets that begin with "Unclassified". The
        // first other label must therefore come from Ann's dealt hand.
        if (label.empty() && !bucket.starts_with("Unclassified")) label = bucket;
    }
    // Without a classified root there would be no bucket to intersect with, and the rest of the
    // test would show nothing.
    ASSERT_FALSE(label.empty());
    json narrowed = plain;
    narrowed["holding_classifier"] = qm::holding_composition::pin_for(family, variant, ruleset);
    // The constraint names the versioned dimension, which needs the classifier pin set on the line
    // above it.
    narrowed["constraints"] = json::array({{{"dimension", "holding_composition_v1"}, {"bucket", label}}});
    std::set<std::pair<int64_t, std::string>> found, expected;
    for (const auto& row : research_rows(narrowed)) {
        found.emplace(int_of(row.at("event_index")), text_of(row.at("player")));
        EXPECT_EQ(text_of(row.at("holding_composition_v1")), label);
    }
    const auto [first, last] = labelled.equal_range(label);
    // The expected set comes from the unconstrained read, so the constraint is checked against the
    // labels that the same engine gave each root.
    for (auto it = first; it != last; ++it) expected.insert(it->second);
    EXPECT_EQ(found, expected);
    // Equality alone would also hold if all roots shared the label. A smaller result shows that
    // the constraint removed something.
    EXPECT_LT(found.size(), labelled.size());

    // A holding group of that one label keeps the same roots; it never
    // combines with a singleton pin.
    json grouped = plain;
    // The group carries its own classifier pin, so the request needs neither the outer pin nor a
    // constraint.
    grouped["holding_group"] = {{"schema_version", 1},
                                {"name", "One label"},
                                {"holding_classifier", narrowed["holding_classifier"]},
                                {"buckets", {label}}};
    std::set<std::pair<int64_t, std::string>> in_group;
    for (const auto& row : research_rows(grouped))
        in_group.emplace(int_of(row.at("event_index")), text_of(row.at("player")));
    EXPECT_EQ(in_group, expected);
    // Each form was accepted by itself; only the two together in one request are refused.
    grouped.update({{"holding_classifier", narrowed["holding_classifier"]}, {"constraints", narrowed["constraints"]}});
    StatResearch research(db());
    EXPECT_EQ(qm::testing::error_text([&] { research.prepare(grouped); }),
              "A holding group cannot replace or combine with a singleton holding condition");
}

TEST_F(ResearchPopulation, EveryBuiltInStatisticReadsInBothModes) {
    import_four_players();
    qm::analytics::Analytics engine(db());
    StatResearch research(db());
    int read = 0;
    for (const json& definition : engine.definitions()) {
        // Saved definitions are passed over, so the count at the end covers built-in statistics
        // only.
        if (definition.value("builtin", false) != true) continue;
        const json params = {{"statistic_id", definition["id"]}, {"version", definition["version"]}};
        for (bool raw : {false, true}) {
            std::string failure;
            std::size_t ordinary = 0;
            try {
                const auto view = research.prepare(params, {.raw_context = raw});
                // The rows are really read, because preparing alone would not show whether SQLite
                // can run the generated SQL.
                ordinary = research.rows(view.sql + " SELECT * FROM research", view.args).size();
                ++read;
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) {
                // One refusal is tolerated, the one for expressions, which are researched through
                // their components. Any other error fails and names the statistic.
                EXPECT_EQ(failure, "Expressions have separate component research; choose an exact component")
                    << definition["id"];
            }
            (void)ordinary;
        }
    }
    // A statistic adds at most two reads, one for each mode, so passing 100 takes at least 51
    // statistics that could be read. This keeps the loop from passing on refusals alone.
    EXPECT_GT(read, 100);
}

TEST_F(ResearchPopulation, DerivedOpeningAnchorsFindTheStatisticsOwnOpportunities) {
    if (qm::testing::import_shared_stars(*store) == 0) GTEST_SKIP() << "shared PokerStars fixtures are absent";
    qm::analytics::Analytics engine(db());
    for (const char* key : {"rfi", "three_bet", "fold_three_bet", "steal", "fold_steal"}) {
        // The derived condition is plain SQL text that is placed in the query below, which
        // therefore names the player-hand e and the decision d.
        const std::string candidate = qm::stat_research::derived_anchor(key);
        // EXISTS counts a player-hand once, however many of its decisions satisfy the anchor,
        // which makes the number comparable with the statistic's opportunities.
        const int64_t anchored =
            db().query_int64("SELECT COUNT(*) FROM participant_facts e WHERE EXISTS (SELECT 1 FROM decision_facts d "
                             "WHERE " + candidate + ")")
                .value_or(-1);
        const json result = qm::statistic_evaluation::evaluate(engine, key, nullptr);
        EXPECT_EQ(result["opportunities"], anchored) << key;
        // Two zeros would be equal as well, so the fixtures must contain at least one opportunity
        // for each statistic.
        EXPECT_GT(anchored, 0) << key;
    }
}

TEST_F(ResearchPopulation, NumericLiteralsNarrowAfterTheIntersections) {
    import_four_players();
    const json saved = custom("vpip_opportunity", "vpip");
    const json plain = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    // Each call starts from a copy of the plain request and adds one numeric range. A null upper
    // bound leaves the range open at the top.
    const auto ranged = [&](const std::string& field, int64_t lower, json upper) {
        json params = plain;
        params["numeric_constraints"] = json::array({{{"field", field}, {"lower_bps", lower}, {"upper_bps", upper}}});
        return params;
    };
    const auto all = roots(plain);
    const auto wide = roots(ranged("call_pot_percent", 0, nullptr));
    const auto none = roots(ranged("call_pot_percent", 999999999, 1000000000));
    // The strict comparison also proves that the open range keeps at least one root, since the
    // other result cannot be smaller than empty.
    EXPECT_LT(none.size(), wide.size());
    EXPECT_LE(wide.size(), all.size());
    // Sizes alone could agree by chance, so each kept root must also be one of the unconstrained
    // roots.
    for (const auto& root : wide) EXPECT_NE(std::find(all.begin(), all.end(), root), all.end());

    StatResearch research(db());
    // A stack condition needs the stack depth of each root. The view reports this in its members,
    // and the rows carry an extra state column for it.
    const auto view = research.prepare(ranged("actor_stack_bb", 0, nullptr));
    EXPECT_EQ(view.members["stack_depth"], true);
    EXPECT_NE(view.sql.find(",pre_numeric_context AS ("), std::string::npos);
    const auto rows = research.rows(view.sql + " SELECT * FROM research", view.args);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.front().contains("_depth_state"));
}

TEST_F(ResearchPopulation, AMatrixCellKeepsItsRowAndAction) {
    import_dealt_hero();
    const json game = game_filters();
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    params.update(game);
    // Ann's raise is the only one with a known holding.
    std::string label;
    // The dimension is set on the same request that later carries the matrix cell, so Ann's label
    // is read from the population the cell narrows.
    params["dimension"] = "holding_composition";
    for (const auto& row : research_rows(params))
        if (text_of(row.at("player")) == "Ann") label = text_of(row.at("holding_composition"));
    ASSERT_FALSE(label.starts_with("Unclassified")) << label;
    // The same axis value is sent and hashed, so the hash matches the axis. Changing one without
    // the other would break the pair.
    const json axis = {{"schema_version", 1},
                       {"mode", "composition"},
                       {"holding_classifier",
                        qm::holding_composition::pin_for(game["family"].get<std::string>(),
                                                         game["variant"].get<std::string>(),
                                                         game["ruleset_id"].get<std::string>())}};
    // The selection is first sent as JSON text. The second half of the test parses it back and
    // sends it as an object, so both forms are covered.
    params["matrix_selection"] = json{{"schema_version", 1},
                                      {"axis", axis},
                                      {"axis_hash", qm::hud_manifest::canonical_hash(axis)},
                                      {"row_id", "composition:" + label},
                                      {"action", "raise"}}
                                     .dump();
    // The generation is taken from a fresh prepare after the import and the saved definition, so
    // it describes the data that this request will read.
    params["expected_generation"] = StatResearch(db()).prepare({{"statistic_id", "vpip"}, {"version", 1}}).members["generation"];
    EXPECT_EQ(roots(params), (std::multimap<std::string, int64_t>{{"Ann", first_event("Ann", "raise")}}));
    params["matrix_selection"] = json::parse(params["matrix_selection"].get<std::string>());
    // Ann's holding is still in the chosen row, but her root is a raise, so a cell for calls keeps
    // nobody.
    params["matrix_selection"]["action"] = "call";
    EXPECT_TRUE(roots(params).empty());
}

TEST_F(ResearchPopulation, SuppliedHandIdsBoundThePopulation) {
    ASSERT_EQ(qm::testing::import_hands(
                  *store, json::array({qm::testing::four_player_hand(), qm::testing::two_calls_hand()}))
                  .imported,
              2);
    // The scope option takes the database row id, not the hand's own number, so the row is looked
    // up first.
    const int64_t other = qm::testing::row_id_of(*store, "2002");
    const json saved = custom("vpip_opportunity", "vpip");
    const json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    const json options = {{"hand_ids", {other}}};
    std::set<int64_t> hands;
    for (const auto& row : research_rows(params, {.scope_options = options})) hands.insert(int_of(row.at("hand_row_id")));
    EXPECT_EQ(hands, std::set<int64_t>{other});
    // The unanchored statistic roots every decision here, so the full population is the bounded
    // one plus all decisions of the other hand. The bound removes exactly those and nothing else.
    EXPECT_EQ(research_rows(params).size(),
              research_rows(params, {.scope_options = options}).size() +
                  static_cast<std::size_t>(db().query_int64("SELECT COUNT(*) FROM decision_facts WHERE hand_row_id<>" +
                                                            std::to_string(other))
                                               .value_or(0)));
    StatResearch research(db());
    EXPECT_EQ(research.prepare(params, {.scope_options = options}).members["scope_options"], options);
}

TEST_F(ResearchPopulation, AnUnanchoredStatisticRootsEveryDecision) {
    import_four_players();
    const json saved = custom("vpip_opportunity", "vpip");
    const json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    StatResearch research(db());
    // Without a provable anchor the unit is the single decision, so one player-hand gives as many
    // rows as it has decisions.
    EXPECT_EQ(research.prepare(params).members["unit"], "decisions inside player-hands");
    std::map<std::string, int64_t> per_player;
    for (const auto& [player, event] : roots(params)) ++per_player[player];
    std::map<std::string, int64_t> expected;
    for (const std::string player : {"Ann", "Bob", "Cy", "Dee"}) {
        // The expected counts come straight from the stored facts with no condition on kind or
        // round, so draws and checks count as much as bets.
        expected[player] = store->db
                               ->query_int64("SELECT COUNT(*) FROM decision_facts WHERE hand_row_id=" +
                                             std::to_string(hand_row) + " AND player='" + player + "'")
                               .value_or(0);
    }
    EXPECT_EQ(per_player, expected);
    // Dee stays in the hand to its later rounds. More than five decisions show that the roots are
    // not limited to the opening round.
    EXPECT_GT(expected["Dee"], 5);  // her draws, bets and checks of every round
}

TEST_F(ResearchPopulation, RawModeIgnoresEveryRootCondition) {
    import_four_players();
    const json saved = custom("vpip_opportunity", "vpip");
    const json plain = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    json narrowed = plain;
    // Five conditions are set at once, and the bucket matches nothing. The ordinary read is
    // therefore empty, while raw mode must still return all roots.
    narrowed.update({{"round", 3},
                     {"decision", "draw"},
                     {"facing", "facing"},
                     {"opponent", "hero"},
                     {"constraints", json::array({{{"dimension", "holding"}, {"bucket", "no such bucket"}}})}});
    const auto all = roots(plain);
    EXPECT_EQ(roots(narrowed, {.raw_context = true}), all);
    EXPECT_EQ(roots(plain, {.raw_context = true}), all);
    EXPECT_TRUE(roots(narrowed).empty());
    // Each selector alone narrows the ordinary population.
    for (const json& one : {json{{"round", 3}}, json{{"decision", "draw"}}, json{{"facing", "facing"}}}) {
        json params = plain;
        params.update(one);
        const auto some = roots(params);
        // Each selector must drop some roots and keep others. A selector that was ignored, or that
        // removed everything, would fail one of the two checks.
        EXPECT_LT(some.size(), all.size()) << one;
        EXPECT_FALSE(some.empty()) << one;
    }
}

TEST_F(ResearchPopulation, TheReaderClosesItsStatementWhenInterrupted) {
    import_four_players();
    // The hook captures this counter by reference, so the test can choose at which call the reader
    // is interrupted by setting it.
    int calls = 0;
    StatResearch research(db(), [&] {
        // Before the statement, then before each row: the sixth call comes
        // before the fifth row.
        if (++calls == 6) throw std::runtime_error("cancelled");
    });
    const json saved = custom("vpip_opportunity", "vpip");
    const auto view = research.prepare({{"statistic_id", saved["id"]}, {"version", saved["version"]}});
    // The baseline is taken after prepare(), so statements that preparing leaves on the connection
    // are not mistaken for ones left by the reader.
    const Statements before = statements_of(db());
    ASSERT_FALSE(before.busy);
    // The count starts again here, so that only calls made during the read decide when the sixth
    // one comes.
    calls = 0;
    EXPECT_EQ(qm::testing::error_text([&] { research.rows(view.sql + " SELECT * FROM research", view.args); }),
              "cancelled");
    EXPECT_EQ(calls, 6);  // the statement, then four rows read and the fifth refused
    const Statements after = statements_of(db());
    // The same handles as before mean that the reader closed its own statement even though the
    // exception left it in the middle of the rows.
    EXPECT_EQ(after.prepared, before.prepared);
    EXPECT_FALSE(after.busy);
    // Uninterrupted, the same reader returns every row.
    calls = -1000;
    // More than five rows show that the interrupted read really stopped partway through the
    // result.
    EXPECT_GT(research.rows(view.sql + " SELECT * FROM research", view.args).size(), 5u);
    EXPECT_EQ(statements_of(db()).prepared, before.prepared);
}

TEST_F(ResearchPopulation, RealHistoriesGiveEveryDecisionOfTheOpportunityPlayerHands) {
    if (qm::testing::import_shared_stars(*store) == 0) GTEST_SKIP() << "shared PokerStars fixtures are absent";
    const json saved = custom("vpip_opportunity", "vpip");
    const json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    // Each player-hand maps to the set of its root events, so the comparison does not depend on
    // the order of the rows.
    std::map<std::pair<int64_t, std::string>, std::set<int64_t>> found;
    for (const auto& row : research_rows(params))
        found[{int_of(row.at("hand_row_id")), text_of(row.at("player"))}].insert(int_of(row.at("event_index")));

    // Counted apart from the engine: the stored opportunity flag of each
    // player-hand, and every decision fact of those player-hands.
    std::map<std::pair<int64_t, std::string>, std::set<int64_t>> expected;
    // The join uses both the hand and the player, so a player's flag in one hand never admits
    // decisions from another hand.
    auto select = db().prepare(
        "SELECT d.hand_row_id,d.player,d.event_index FROM decision_facts d JOIN participant_facts p ON "
        "p.hand_row_id=d.hand_row_id AND p.player=d.player WHERE p.vpip_opportunity=1");
    while (select.step()) expected[{select.column_int64(0), select.column_text(1)}].insert(select.column_int64(2));
    // Two empty maps would compare equal, so the histories must give at least one opportunity.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(found, expected);

    // The statistic's own opportunity count agrees with the player-hands.
    qm::analytics::Analytics engine(db());
    const json result = qm::statistic_evaluation::evaluate(engine, saved["id"], nullptr);
    // The statistic counts player-hands, which are the keys of the map, while research returns the
    // decisions in their sets. A player-hand with four decisions adds one here and four there.
    EXPECT_EQ(result["opportunities"], static_cast<int64_t>(expected.size()));
}

}  // namespace research_population_test

namespace research_population_test {

// The preview's choices per root: Dee called before her raise, Ann did not.
TEST_F(ResearchPopulation, EarlierHoldingChoicesListTheAdmittedStepPerRoot) {
    import_four_players();
    const json game = game_filters();
    const json pin = qm::holding_composition::pin_for(game["family"].get<std::string>(),
                                                      game["variant"].get<std::string>(),
                                                      game["ruleset_id"].get<std::string>());
    const json saved = raises();
    json params = {{"statistic_id", saved["id"]}, {"version", saved["version"]}};
    params.update(game);
    params["prior_line"] = qm::testing::prior_line({qm::testing::betting_step("self", 0, {"call"})});
    StatResearch research(db());
    // Preview mode keeps roots that do not satisfy the line, so Ann is still listed and can show
    // an empty choice.
    const auto view = research.prepare(params, {.preview_prior = true});
    // The expression appends its own binds to this copy, after those of the view. The order has to
    // stay so, because the expression stands after the view's SQL in the query.
    std::vector<qm::core::SqlValue> args = view.args;
    const std::string choices = qm::stat_research::earlier_holding_expression(db(), view, 0, pin, args);
    std::map<std::string, json> by_root;
    // The expression is used as a column, and the joins give it the root's row, its decision and
    // its hand under the names r, sample_event and h.
    for (const auto& row : research.rows(
             view.sql + " SELECT r.player AS player," + choices +
                 " AS choices FROM context_population r JOIN decision_facts sample_event ON "
                 "sample_event.hand_row_id=r.hand_row_id AND sample_event.player=r.player AND "
                 "sample_event.event_index=r.event_index JOIN hands h ON h.id=r.hand_row_id",
             args)) {
        by_root[text_of(row.at("player"))] = json::parse(text_of(row.at("choices")));
    }
    ASSERT_EQ(by_root.size(), 2u);
    // A root with no matching earlier step yields an empty array and not a missing row.
    EXPECT_EQ(by_root["Ann"], json::array());
    ASSERT_EQ(by_root["Dee"].size(), 1u);
    EXPECT_EQ(by_root["Dee"][0]["player"], "Dee");
    // The choice points to the earlier call that satisfied the step, not to the raise that is the
    // root.
    EXPECT_EQ(by_root["Dee"][0]["event_index"], first_event("Dee", "call"));
    EXPECT_EQ(by_root["Dee"][0]["kind"], "call");

    // Refusals, each before the expression is written.
    const auto refusal = [&](const json& sent, int64_t step, const json& chosen) {
        StatResearch other(db());
        const auto admitted = other.prepare(sent, {.preview_prior = true});
        std::vector<qm::core::SqlValue> unused;
        const std::string said = qm::testing::error_text(
            [&] { qm::stat_research::earlier_holding_expression(db(), admitted, step, chosen, unused); });
        // The message gets a suffix if any bind was written before the error. Comparing the exact
        // text therefore also proves that a refusal leaves the argument list empty.
        return said + (unused.empty() ? "" : " (binds written)");
    };
    json other_game = pin;
    // The variant is switched to whichever of the two the hand does not use, so this pin differs
    // from the admitted game in any case.
    other_game["variant"] = game["variant"] == "deuce_triple" ? "deuce_single" : "deuce_triple";
    // The line has one step, so index 0 is the only one that can be chosen; 1 is past the end and
    // -1 lies before the start.
    EXPECT_EQ(refusal(params, 1, pin), "Choose a step in the admitted prior line");
    EXPECT_EQ(refusal(params, -1, pin), "Choose a step in the admitted prior line");
    EXPECT_EQ(refusal(params, 0, other_game), "Earlier choices require the exact pure-draw classifier game");
    // A line that reads prices needs the request's causal pin, first.
    qm::stat_research::ResearchView priced = view;
    priced.members["causal_wager_generation"] = "7";
    std::vector<qm::core::SqlValue> unused;
    // Both the step and the pin are wrong here as well. Getting the generation message shows that
    // this check comes before the other two.
    EXPECT_EQ(qm::testing::error_text(
                  [&] { qm::stat_research::earlier_holding_expression(db(), priced, 1, other_game, unused); }),
              "Prior4 previews require the current causal wager generation");
    // Once the request carries the same generation as the view, and the step and pin are right
    // again, the expression is written.
    priced.members["params"]["expected_causal_wager_generation"] = "7";
    EXPECT_EQ(qm::testing::error_text(
                  [&] { qm::stat_research::earlier_holding_expression(db(), priced, 0, pin, unused); }),
              "(no error)");
}

}  // namespace research_population_test
