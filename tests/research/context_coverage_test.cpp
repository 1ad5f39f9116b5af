// Composed condition coverage over imported hands: which original anchors a
// composition of conditions decides, which stay pending or unavailable, how
// uncertainty unions per player-hand, and the hand-over from prior-line
// coverage. Evidence is damaged in place (triggers set aside) to reach each
// state.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "quill_mark/conditions/context_coverage.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/conditions/root_holding_predicate.hpp"
#include "quill_mark/prior_lines/prior_line_coverage.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/research/held_population.hpp"
#include "quill_mark/research/research_conditions.hpp"
#include "quill_mark/research/stat_research.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "research/research_fixture.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

namespace context_coverage_test {

using nlohmann::json;
namespace conditions = qm::research_conditions;

// Opening-round decisions, under the given context.
json opening_decisions(const json& context) {
    json out = {{"id", "opening_decisions"},
                {"name", "opening_decisions"},
                {"version", 1},
                {"source", "decision"},
                {"families", {"draw"}},
                {"opportunity", {{"field", "phase"}, {"op", "eq"}, {"value", 0}}},
                {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}}};
    if (!context.is_null()) out["decision_context"] = context;
    return out;
}

struct Anchor {
    int64_t hand;
    std::string player;
    int64_t event;
};

class ContextCoverage : public qm::testing::ResearchStore {
protected:
    int64_t dealt = 0;  // four players, Ann's cards dealt
    int64_t other = 0;  // five card draw, another game

    void SetUp() override {
        ResearchStore::SetUp();
        qm::prior_lines::install_prior_lines();
        json hand = qm::testing::four_player_hand();
        hand["events"].insert(hand["events"].begin() + 2,
                              json{{"kind", "deal"}, {"actor", "Ann"}, {"cards", {"7d", "5c", "4h", "3s", "9d"}}});
        dealt = import_one(hand);
        other = import_one(qm::testing::two_calls_hand());
        ASSERT_EQ(db().query_int64("SELECT COUNT(*) FROM stat_research_hands WHERE state='known'"), 2);
    }

    std::vector<Anchor> anchors() {
        std::vector<Anchor> out;
        for (auto row = db().prepare("SELECT hand_row_id,player,event_index FROM decision_facts WHERE phase=0 ORDER BY "
                                     "hand_row_id,event_index");
             row.step();)
            out.push_back({row.column_int64(0), row.column_text(1), row.column_int64(2)});
        return out;
    }
    int64_t event_of(int64_t hand, const std::string& player, const std::string& kind) {
        return db().query_int64("SELECT MIN(event_index) FROM decision_facts WHERE hand_row_id=" + std::to_string(hand) +
                                " AND player='" + player + "' AND kind='" + kind + "'")
            .value_or(-1);
    }

    // Runs `sql` with the table's triggers set aside, so the edit stands as
    // if the rows had been written so.
    void untriggered(const std::string& table, const std::string& sql) {
        std::vector<std::pair<std::string, std::string>> triggers;
        for (auto select = db().prepare("SELECT name,sql FROM sqlite_master WHERE type='trigger' AND tbl_name='" +
                                        table + "'");
             select.step();)
            triggers.emplace_back(select.column_text(0), select.column_text(1));
        for (const auto& [name, text] : triggers) exec("DROP TRIGGER \"" + name + "\"");
        exec(sql);
        for (const auto& [name, text] : triggers) exec(text);
    }

    // Ann's holding composition before her raise, and its game's pin.
    std::pair<json, std::string> ann_label() {
        const json pin = game_pin(dealt);
        const std::string context = *db().query_text(
            "SELECT context FROM stat_research_decisions WHERE hand_row_id=" + std::to_string(dealt) +
            " AND player='Ann' AND event_index=" + std::to_string(event_of(dealt, "Ann", "raise")));
        const std::string label =
            qm::holding_composition::bucket(context, pin["family"], pin["variant"], pin["ruleset_id"]);
        EXPECT_TRUE(qm::holding_composition::known_bucket(label, pin)) << label;
        return {pin, label};
    }

    json game_pin(int64_t hand) {
        auto game = db().prepare("SELECT family,variant,ruleset_id FROM participant_facts WHERE hand_row_id=?1 LIMIT 1");
        game.bind(1, hand);
        EXPECT_TRUE(game.step());
        return qm::holding_composition::pin_for(game.column_text(0), game.column_text(1), game.column_text(2));
    }

    json coverage(const json& definition) {
        qm::analytics::Analytics engine(db());
        json out = conditions::definition_coverage(engine, definition, json::object());
        EXPECT_TRUE(qm::statistic_expressions::coverage_accepted(out)) << out.dump();
        return out;
    }
};

// (decisions, known, unavailable, player-hands, known, unavailable, state)
struct Expected {
    int64_t decisions, known, unavailable, hands, known_hands, unavailable_hands;
    std::string state;
};

void expect_counts(const json& packet, const Expected& e, const std::string& label) {
    SCOPED_TRACE(label + ": " + packet.dump());
    EXPECT_EQ(packet["kind"], "decision_context");
    EXPECT_EQ(packet["total_decisions"], e.decisions);
    EXPECT_EQ(packet["known_decisions"], e.known);
    EXPECT_EQ(packet["unavailable_decisions"], e.unavailable);
    EXPECT_EQ(packet["pending_decisions"], e.decisions - e.known - e.unavailable);
    EXPECT_EQ(packet["total_player_hands"], e.hands);
    EXPECT_EQ(packet["known_player_hands"], e.known_hands);
    EXPECT_EQ(packet["unavailable_player_hands"], e.unavailable_hands);
    EXPECT_EQ(packet["pending_player_hands"], e.hands - e.known_hands - e.unavailable_hands);
    EXPECT_EQ(packet["state"], e.state);
}

TEST_F(ContextCoverage, AKnownFalseConditionDecidesAnAnchorWhoseLineIsPending) {
    const auto all = anchors();
    std::set<std::pair<int64_t, std::string>> hands;
    for (const Anchor& a : all) hands.emplace(a.hand, a.player);
    const int64_t n = static_cast<int64_t>(all.size()), h = static_cast<int64_t>(hands.size());
    ASSERT_GT(n, 5);
    // No anchor has its line evidence yet.
    untriggered("line_prefix_hands", "DELETE FROM line_prefix_hands");
    const json line = qm::testing::prior_line({qm::testing::draw_step("self", 1)});
    const json pending_only = {{"schema_version", 4}, {"constraints", json::array()}, {"prior_line", line}};
    json refuted = pending_only;
    refuted["constraints"] = json::array({{{"dimension", "holding"}, {"bucket", "no such holding"}}});

    const json waiting = coverage(opening_decisions(pending_only));
    expect_counts(waiting, {n, 0, 0, h, 0, 0, "calculating"}, "line alone");
    EXPECT_EQ(waiting["prior_line_coverage"]["pending_opportunities"], n);
    const json decided = coverage(opening_decisions(refuted));
    expect_counts(decided, {n, n, 0, h, h, 0, "ready"}, "refuted condition");
    // The line itself is still pending: only the composition is decided.
    EXPECT_EQ(decided["prior_line_coverage"]["pending_opportunities"], n);
    EXPECT_EQ(decided["basis"], conditions::BASIS);
}

TEST_F(ContextCoverage, UncertaintyIsUnionedPerPlayerHandAndPerAccount) {
    const auto all = anchors();
    std::set<std::pair<int64_t, std::string>> hands;
    int64_t ann = 0;
    for (const Anchor& a : all) {
        hands.emplace(a.hand, a.player);
        ann += a.hand == dealt && a.player == "Ann";
    }
    ASSERT_EQ(ann, 2);  // her raise and her fold
    const int64_t n = static_cast<int64_t>(all.size()), h = static_cast<int64_t>(hands.size());
    const json counted = {{"schema_version", 2},
                          {"constraints", json::array({{{"dimension", "opponent_count"}, {"bucket", "1 opponent"}}})}};
    expect_counts(coverage(opening_decisions(counted)), {n, n, 0, h, h, 0, "ready"}, "intact");

    // Ann's fold loses its presence evidence: that anchor is unavailable,
    // never a miss, and so is her whole player-hand.
    untriggered("stat_research_decisions",
                "UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws','broken') WHERE "
                "hand_row_id=" + std::to_string(dealt) + " AND player='Ann' AND event_index=" +
                    std::to_string(event_of(dealt, "Ann", "fold")));
    expect_counts(coverage(opening_decisions(counted)), {n, n - 1, 1, h, h - 1, 1, "unavailable"}, "broken");

    const std::string room = *db().query_text("SELECT room FROM hands WHERE id=" + std::to_string(dealt));
    qm::analytics::Analytics engine(db());
    const auto packets = conditions::account_coverage(engine, opening_decisions(counted), json::object(),
                                                      {{room, "Nobody"}, {room, "Ann"}});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].first.second, "Nobody");
    expect_counts(packets[0].second, {0, 0, 0, 0, 0, 0, "ready"}, "no rows");
    int64_t ann_all = 0, ann_hands = 0;
    for (const Anchor& a : all) ann_all += a.player == "Ann";
    for (const auto& [hand, player] : hands) ann_hands += player == "Ann";
    expect_counts(packets[1].second, {ann_all, ann_all - 1, 1, ann_hands, ann_hands - 1, 1, "unavailable"}, "Ann");
}

// Conditions that read the anchor's own decision, the aggressor's last bet
// or the hand row each count every anchor exactly once: those rows are
// joined by their keys, so they decide an anchor and never add or drop one.
TEST_F(ContextCoverage, ConditionsReadingJoinedDecisionsCountEveryAnchorOnce) {
    const auto all = anchors();
    std::set<std::pair<int64_t, std::string>> hands;
    for (const Anchor& a : all) hands.emplace(a.hand, a.player);
    const json cases[] = {
        {{"schema_version", 2}, {"constraints", json::array()}, {"opponent", {{"basis", "aggressor"}, {"selection", "hero"}}}},
        {{"schema_version", 2}, {"constraints", json::array()}, {"opponent", {{"basis", "aggressor"}, {"selection", "other"}}}},
        {{"schema_version", 2}, {"constraints", json::array()}, {"opponent", {{"basis", "live"}, {"selection", "other"}}}},
        {{"schema_version", 2},
         {"constraints", json::array({{{"dimension", "aggressor_position"}, {"bucket", "BTN"}}})}},
    };
    for (const json& context : cases) {
        SCOPED_TRACE(context.dump());
        const json packet = coverage(opening_decisions(context));
        EXPECT_EQ(packet["total_decisions"], static_cast<int64_t>(all.size())) << packet.dump();
        EXPECT_EQ(packet["total_player_hands"], static_cast<int64_t>(hands.size())) << packet.dump();
    }
}

TEST_F(ContextCoverage, CompositionIsKnownOnlyFromAdmittedCardsAndOffGameAnchorsAreKnownMisses) {
    const auto [pin, label] = ann_label();
    const json composed = {{"schema_version", 5},
                           {"holding_classifier", pin},
                           {"constraints", json::array({{{"dimension", "holding_composition_v1"}, {"bucket", label}}})}};

    int64_t in_dealt = 0, in_other = 0;
    std::set<std::string> dealt_players, other_players;
    for (const Anchor& a : anchors()) {
        if (a.hand == dealt) {
            ++in_dealt;
            dealt_players.insert(a.player);
        } else {
            ++in_other;
            other_players.insert(a.player);
        }
    }
    const int64_t dp = static_cast<int64_t>(dealt_players.size()), op = static_cast<int64_t>(other_players.size());
    // The other game's research is unavailable, yet its anchors are outside
    // the pinned game: known misses. Only Ann's cards are known before her
    // decisions; everyone else's composition is unavailable.
    exec("UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id=" + std::to_string(other));
    const json mixed = coverage(opening_decisions(composed));
    expect_counts(mixed, {in_dealt + in_other, 2 + in_other, in_dealt - 2, dp + op, 1 + op, dp - 1, "unavailable"},
                  "mixed");
    EXPECT_NE(mixed["basis"].get<std::string>().find("Holding composition uses the pinned classifier"),
              std::string::npos);

    // Queued projection work is calculating, not unavailable.
    untriggered("stat_research_hands", "DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(dealt));
    expect_counts(coverage(opening_decisions(composed)),
                  {in_dealt + in_other, in_other, 0, dp + op, op, 0, "calculating"}, "queued");
}

TEST_F(ContextCoverage, ForcedCoverageWithoutConditionsAndWithoutACertifiedAnchor) {
    const auto all = anchors();
    std::set<std::pair<int64_t, std::string>> hands;
    for (const Anchor& a : all) hands.emplace(a.hand, a.player);
    const int64_t n = static_cast<int64_t>(all.size()), h = static_cast<int64_t>(hands.size());
    const json plain = coverage(opening_decisions(nullptr));
    expect_counts(plain, {n, n, 0, h, h, 0, "ready"}, "no condition");
    EXPECT_EQ(plain["basis"], conditions::BASIS);

    // A custom participant statistic has no certified anchor: every decision
    // inside its player-hands is unavailable.
    const json custom = this->custom("vpip_opportunity", "vpip");
    const json unanchored = coverage(custom);
    EXPECT_GT(unanchored["total_decisions"], 0);
    EXPECT_EQ(unanchored["unavailable_decisions"], unanchored["total_decisions"]);
    EXPECT_EQ(unanchored["unavailable_player_hands"], unanchored["total_player_hands"]);
    EXPECT_EQ(unanchored["known_decisions"], 0);
    EXPECT_EQ(unanchored["state"], "unavailable");
    EXPECT_EQ(unanchored["basis"], std::string(conditions::BASIS) +
                                       " This participant statistic has no certified unbiased anchor; conditional "
                                       "rates are unavailable.");
}

// A participant statistic's undecided base player-hands never reached the
// raw anchors: each is added once to both totals, as pending.
TEST_F(ContextCoverage, PendingBasePlayerHandsRaiseBothTotals) {
    const json definition = *qm::statistic_catalogue::builtin_revision("fold_to_cbet_draw_1", 1);
    const json intact = coverage(definition);
    ASSERT_EQ(intact["base_coverage"]["state"], "ready") << intact.dump();
    ASSERT_EQ(intact["state"], "ready");
    exec("DELETE FROM draw_continuation WHERE hand_row_id=" + std::to_string(other));
    const json queued = coverage(definition);
    // The other hand's three players lose their continuation rows; its
    // players were no opportunity, so no anchor moves.
    ASSERT_EQ(queued["base_coverage"]["pending_player_hands"], 3) << queued.dump();
    for (const char* total : {"total_decisions", "total_player_hands"}) {
        EXPECT_EQ(queued[total], intact[total].get<int64_t>() + 3) << total;
    }
    EXPECT_EQ(queued["known_decisions"], intact["known_decisions"]);
    EXPECT_EQ(queued["pending_decisions"], 3);
    EXPECT_EQ(queued["pending_player_hands"], 3);
    EXPECT_EQ(queued["state"], "calculating");
}

TEST_F(ContextCoverage, PriorLineCoverageHandsComposedContextsOver) {
    const auto [pin, label] = ann_label();
    const json definition = opening_decisions({{"schema_version", 6},
                                               {"constraints", json::array()},
                                               {"holding_group",
                                                {{"schema_version", 1},
                                                 {"name", "Ann's holding"},
                                                 {"holding_classifier", pin},
                                                 {"buckets", json::array({label})}}}});
    qm::analytics::Analytics engine(db());
    // Until the research subsystem installs it, the hand-over refuses.
    const auto refusal = qm::testing::error_text(
        [&] { qm::prior_line_coverage::definition_coverage(engine, definition, json::object()); });
    ASSERT_EQ(refusal, qm::context_coverage::UNAVAILABLE);
    conditions::install();
    const json handed = qm::prior_line_coverage::definition_coverage(engine, definition, json::object());
    qm::context_coverage::install(nullptr);
    EXPECT_EQ(handed, conditions::definition_coverage(engine, definition, json::object()));
    EXPECT_GT(handed["total_decisions"], 0);
}

// The root holding witness read over stored research rows: only the cards
// admitted before the anchor decide it, and a queued hand is calculating.
TEST_F(ContextCoverage, RootHoldingWitnessesReadTheAdmittedSnapshotOfEachAnchor) {
    namespace rh = qm::holding_predicate_context;
    const json pin = game_pin(dealt);
    const json seven = {{"schema_version", 1},
                        {"contract", qm::holding_predicates::contract_pin()},
                        {"game", {{"family", pin["family"]}, {"variant", pin["variant"]}, {"ruleset_id", pin["ruleset_id"]}}},
                        {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"7d"}}}}};
    const rh::Anchor ann{dealt, "Ann", event_of(dealt, "Ann", "raise")};
    const rh::Anchor cy{dealt, "Cy", event_of(dealt, "Cy", "call")};
    // 500 distinct anchors, all but two on hands that do not exist, sent
    // three times: one bounded page, and the missing hands are left out.
    std::vector<rh::Anchor> page;
    for (int copy = 0; copy < 3; ++copy) {
        page.push_back(ann);
        page.push_back(cy);
        for (int64_t i = 0; i < 498; ++i) page.emplace_back(100000 + i, "Nobody", 1);
    }
    const auto read = rh::witnesses(db(), {seven}, page);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at(ann).at(0)["state"], "match");
    // Cy's cards are shown only later: unresolved before his decision.
    EXPECT_NE(read.at(cy).at(0)["state"], "match");
    EXPECT_NE(read.at(cy).at(0)["state"], "nonmatch");
    page.emplace_back(200000, "Nobody", 1);
    EXPECT_EQ(qm::testing::error_text([&] { rh::witnesses(db(), {seven}, page); }),
              "Root holding witnesses require a bounded source page");

    untriggered("stat_research_hands", "DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(dealt));
    const json queued = rh::witnesses(db(), {seven}, {ann}).at(ann).at(0);
    EXPECT_EQ(queued["state"], "unavailable");
    EXPECT_EQ(queued["evaluation"]["knowledge"]["state"], "calculating");
}

// A saved root holding predicate: each anchor is decided by its own
// witness, off-game anchors are known misses, unresolved cards unavailable
// and a queued hand calculating.
TEST_F(ContextCoverage, ASavedRootHoldingPredicateIsCoveredByItsWitnesses) {
    const json pin = game_pin(dealt);
    const json seven = {{"schema_version", 1},
                        {"contract", qm::holding_predicates::contract_pin()},
                        {"game", {{"family", pin["family"]}, {"variant", pin["variant"]}, {"ruleset_id", pin["ruleset_id"]}}},
                        {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {"7d"}}}}};
    const json context = {{"schema_version", 13},
                          {"base_schema_version", 2},
                          {"constraints", json::array()},
                          {"holding_predicate", seven}};
    int64_t in_dealt = 0, in_other = 0;
    std::set<std::string> dealt_players, other_players;
    for (const Anchor& a : anchors()) {
        (a.hand == dealt ? in_dealt : in_other) += 1;
        (a.hand == dealt ? dealt_players : other_players).insert(a.player);
    }
    const int64_t dp = static_cast<int64_t>(dealt_players.size()), op = static_cast<int64_t>(other_players.size());
    // Only Ann's two opening decisions see her cards; the other game's
    // anchors are outside the expression's game even with its research
    // unavailable.
    exec("UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id=" + std::to_string(other));
    const json mixed = coverage(opening_decisions(context));
    expect_counts(mixed, {in_dealt + in_other, 2 + in_other, in_dealt - 2, dp + op, 1 + op, dp - 1, "unavailable"},
                  "mixed");
    EXPECT_NE(mixed["basis"].get<std::string>().find("Exact holding predicates use only admitted before-event cards."),
              std::string::npos);

    untriggered("stat_research_hands", "DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(dealt));
    expect_counts(coverage(opening_decisions(context)),
                  {in_dealt + in_other, in_other, 0, dp + op, op, 0, "calculating"}, "queued");
}

// "The cards held before the decision contain `card`", over `game`.
json holding_contains(const json& game, const std::string& card) {
    return {{"schema_version", 1},
            {"contract", qm::holding_predicates::contract_pin()},
            {"game", {{"family", game["family"]}, {"variant", game["variant"]}, {"ruleset_id", game["ruleset_id"]}}},
            {"predicate", {{"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", {card}}}}};
}

// A research request over the opening decisions in `game`.
json opening_request(const json& game, json extra = json::object()) {
    json params = {{"statistic_id", "opening_decisions"},
                   {"version", 1},
                   {"family", game["family"]},
                   {"variant", game["variant"]},
                   {"ruleset_id", game["ruleset_id"]}};
    params.update(extra);
    return params;
}

TEST_F(ContextCoverage, ARequestHoldingPredicateIsAdmittedOnlyForItsExactPureDrawGame) {
    const json pin = game_pin(dealt), elsewhere = game_pin(other);
    const json seven = holding_contains(pin, "7d");
    json mixed_families = opening_decisions(nullptr);
    mixed_families["families"] = {"draw", "draw_community"};
    struct Case {
        json params;
        json definition;
        std::string message;
    };
    const std::string one_partition = "Inspect one outer holding condition partition within its original root";
    const Case cases[] = {
        {opening_request(elsewhere, {{"holding_predicate", seven}}), opening_decisions(nullptr),
         "The holding expression must equal this exact Research game"},
        {opening_request(pin, {{"holding_predicate", seven}}), mixed_families,
         "Root holding predicates require causal pure-draw Research"},
        {opening_request(pin, {{"holding_predicate", seven}, {"holding_predicate_inspection", "match"}}),
         opening_decisions(nullptr), one_partition},
        {opening_request(pin, {{"holding_predicate", seven}, {"holding_predicate_inspection", 1}}),
         opening_decisions(nullptr), one_partition},
        {opening_request(pin, {{"holding_predicate", seven},
                               {"holding_predicate_inspection", "nonmatch"},
                               {"holding_condition_inspection", "nonmatch"}}),
         opening_decisions(nullptr), one_partition},
    };
    for (const Case& c : cases) {
        qm::stat_research::StatResearch research(db());
        EXPECT_EQ(qm::testing::error_text([&] { research.prepare(c.params, {.definition = c.definition}); }),
                  c.message)
            << c.params.dump();
    }
    // The expression may come as its JSON text.
    qm::stat_research::StatResearch research(db());
    const auto view = research.prepare(opening_request(pin, {{"holding_predicate", seven.dump()}}),
                                       {.definition = opening_decisions(nullptr)});
    EXPECT_EQ(view.members["holding_predicate"], qm::holding_predicate_context::normalize_expression(seven));
}

// Each root is kept in exactly the partition of its own witness, read
// here one anchor at a time; raw mode ignores the predicate.
TEST_F(ContextCoverage, ARequestHoldingPredicateKeepsTheRootsOfOneWitnessPartition) {
    namespace rh = qm::holding_predicate_context;
    const json pin = game_pin(dealt);
    const json seven = holding_contains(pin, "7d");
    std::map<std::string, int64_t> expected = {{"match", 0}, {"nonmatch", 0}, {"indeterminate", 0}, {"unavailable", 0}};
    std::vector<rh::Anchor> roots;
    for (const Anchor& a : anchors())
        if (a.hand == dealt) roots.emplace_back(a.hand, a.player, a.event);
    for (const auto& [anchor, witnesses] : rh::witnesses(db(), {seven}, roots)) {
        expected[witnesses.at(0)["state"].get<std::string>()] += 1;
    }
    // Ann holds the seven at both her opening decisions; nobody else's
    // cards are known before acting.
    ASSERT_EQ(expected["match"], 2);
    ASSERT_EQ(expected["nonmatch"], 0);

    qm::stat_research::StatResearch research(db());
    const auto count = [&](const json& extra, qm::stat_research::PrepareOptions options = {}) {
        options.definition = opening_decisions(nullptr);
        json params = opening_request(pin, {{"holding_predicate", seven}});
        params.update(extra);
        const auto view = research.prepare(params, options);
        return static_cast<int64_t>(research.rows(view.sql + " SELECT * FROM research", view.args).size());
    };
    EXPECT_EQ(count(json::object()), 2);
    for (const char* partition : {"nonmatch", "indeterminate", "unavailable"}) {
        EXPECT_EQ(count({{"holding_predicate_inspection", partition}}), expected[partition]) << partition;
    }
    // Ann's raise is a hit; the partition and the population compose.
    EXPECT_EQ(count({{"population", "misses"}}), 1);
    EXPECT_EQ(count(json::object(), {.raw_context = true}), static_cast<int64_t>(roots.size()));

    auto view = research.prepare(opening_request(pin, {{"holding_predicate", seven},
                                                       {"holding_predicate_inspection", "indeterminate"}}),
                                 {.definition = opening_decisions(nullptr)});
    EXPECT_EQ(qm::stat_research::root_holding_coverage(research, view),
              (json{{"schema_version", 1},
                    {"unit", "decisions"},
                    {"input_decisions", static_cast<int64_t>(roots.size())},
                    {"matching_decisions", expected["match"]},
                    {"nonmatching_decisions", expected["nonmatch"]},
                    {"indeterminate_decisions", expected["indeterminate"]},
                    {"unavailable_decisions", expected["unavailable"]}}));
    const json receipt = rh::context(view.members);
    EXPECT_EQ(receipt["contract"], qm::holding_predicates::contract_pin());
    EXPECT_EQ(receipt["projection_generation"], view.members["generation"]);
    EXPECT_EQ(receipt["expression_hashes"], json::array({qm::holding_predicates::expression_hash(seven)}));
    EXPECT_EQ(receipt["inspection"], "indeterminate");
}

// Coverage of a request's own predicate, alone and beside a saved one:
// each expression is its own pair of components.
TEST_F(ContextCoverage, ARequestHoldingPredicateIsCoveredBesideASavedOne) {
    const json pin = game_pin(dealt);
    const json seven = holding_contains(pin, "7d");
    int64_t roots = 0;
    std::set<std::string> players;
    for (const Anchor& a : anchors()) {
        if (a.hand != dealt) continue;
        ++roots;
        players.insert(a.player);
    }
    const int64_t hands = static_cast<int64_t>(players.size());
    const auto covered = [&](const json& definition) {
        qm::stat_research::StatResearch research(db());
        // Coverage reads only the raw population, as the statistics
        // engine's own coverage call prepares it.
        auto view = research.prepare(opening_request(pin, {{"holding_predicate", seven}}),
                                     {.raw_context = true, .definition = definition});
        return conditions::coverage(research, view);
    };
    const json alone = covered(opening_decisions(nullptr));
    expect_counts(alone, {roots, 2, roots - 2, hands, 1, hands - 1, "unavailable"}, "request only");
    EXPECT_NE(alone["basis"].get<std::string>().find("Exact holding predicates"), std::string::npos);

    const auto saved = [](const json& expression) {
        return opening_decisions({{"schema_version", 13},
                                  {"base_schema_version", 2},
                                  {"constraints", json::array()},
                                  {"holding_predicate", expression}});
    };
    // The same expression saved and requested is one condition.
    expect_counts(covered(saved(seven)), {roots, 2, roots - 2, hands, 1, hands - 1, "unavailable"}, "same");
    // A saved expression over another game makes every root a known
    // nonmatch, whatever the request's predicate leaves unresolved.
    expect_counts(covered(saved(holding_contains(game_pin(other), "7d"))), {roots, roots, 0, hands, hands, 0, "ready"},
                  "saved elsewhere");

    untriggered("stat_research_hands", "DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(dealt));
    expect_counts(covered(opening_decisions(nullptr)), {roots, 0, 0, hands, 0, 0, "calculating"}, "queued");
}

// An opening statistic keeps its raw anchors once for the coverage, as only
// the columns the coverage reads; counting over the whole rows (the old
// road) must give the same packets, scalar and per account, with one
// anchor's evidence broken and one hand's research unavailable.
TEST_F(ContextCoverage, TheNarrowedRawAnchorsCountAsTheWholeRows) {
    const json vpip = *qm::statistic_catalogue::builtin_revision("vpip", 1);
    ASSERT_FALSE(vpip["opportunity_context"].is_null());
    // (definition, whether the opening keeps the raw anchors)
    const std::vector<std::pair<json, bool>> cases = {
        {vpip, true},
        {opening_decisions({{"schema_version", 2},
                            {"constraints", json::array({{{"dimension", "aggressor_position"}, {"bucket", "BTN"}}})}}),
         false},
    };
    untriggered("stat_research_decisions",
                "UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws','broken') WHERE "
                "hand_row_id=" + std::to_string(dealt) + " AND player='Ann' AND event_index=" +
                    std::to_string(event_of(dealt, "Ann", "fold")));
    exec("UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id=" + std::to_string(other));
    const std::string room = *db().query_text("SELECT room FROM hands WHERE id=" + std::to_string(dealt));
    const std::vector<qm::statistic_coverage::Account> accounts = {{room, "Ann"}, {room, "Bob"}, {room, "Nobody"}};
    qm::analytics::Analytics engine(db());
    for (const auto& [definition, narrowed] : cases) {
        SCOPED_TRACE(definition.dump());
        json scalar, each;
        {
            const qm::testing::StatementTrace trace(db());
            scalar = conditions::definition_coverage(engine, definition, json::object());
            each = json(conditions::account_coverage(engine, definition, json::object(), accounts));
            EXPECT_EQ(trace.count("research_base_row"), narrowed ? 2u : 0u);
        }
        // Both roads must tell decided anchors from undecided ones.
        EXPECT_GT(scalar["known_decisions"], 0);
        EXPECT_LT(scalar["known_decisions"], scalar["total_decisions"]);
        EXPECT_GT(each[0][1]["total_decisions"], 0);
        const qm::held_population::RecomputeEveryStatement recompute;
        EXPECT_EQ(conditions::definition_coverage(engine, definition, json::object()), scalar);
        EXPECT_EQ(json(conditions::account_coverage(engine, definition, json::object(), accounts)), each);
    }
}

}  // namespace context_coverage_test
