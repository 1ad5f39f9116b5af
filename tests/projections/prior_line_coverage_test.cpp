// Coverage of a statistic whose decision context carries a prior line, on
// imported hands: anchors decided by a known miss of the line, by a refuted
// condition, or left pending or unavailable, for the whole population and
// per account. Kept with the projection tests: the research family must be
// registered for the import to write real rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prior_lines/prior_line_lines.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/core/errors.hpp"
#include "quill_mark/prior_lines/prior_line_coverage.hpp"
#include "quill_mark/statistics/statistic_expressions.hpp"
#include "quill_mark/prior_lines/prior_lines.hpp"
#include "quill_mark/statistics/analytics.hpp"

namespace line_coverage_test {

using nlohmann::json;
namespace coverage = qm::prior_line_coverage;

// Decisions after the first draw, in a context with the given line and
// conditions.
json statistic(const json& line, json constraints = json::array()) {
    // The opportunity, phase 1 in a draw hand, is the same filter that SetUp and line_states spell
    // out in SQL. The three must change together, or the counts taken from the tables no longer
    // describe the population that the coverage call reports on.
    return {{"id", "after_draw"},
            {"name", "after_draw"},
            {"version", 1},
            {"source", "decision"},
            {"families", {"draw"}},
            {"opportunity", {{"field", "phase"}, {"op", "eq"}, {"value", 1}}},
            {"hit", {{"field", "kind"}, {"op", "eq"}, {"value", "raise"}}},
            {"decision_context", {{"schema_version", 4}, {"constraints", std::move(constraints)}, {"prior_line", line}}}};
}

// The anchor's player drew in round `round` before it.
json drew_in(int round) { return qm::testing::prior_line({qm::testing::draw_step("self", round)}); }

// Each test gets its own temporary store with the shared hands imported, so a test may delete rows
// or damage side tables without disturbing the next one. Expected numbers come from line_states
// and its tallies, which ask the compiled line directly and so do not repeat the coverage code
// they check.
class PriorLineCoverage : public ::testing::Test {
protected:
    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        qm::prior_lines::install_prior_lines();
        // Skipping inside SetUp returns at once and keeps the test body from running, so nothing
        // uses engine while it is still null.
        if (qm::testing::import_shared_stars(store) == 0) GTEST_SKIP() << qm::testing::SHARED_FIXTURES_ABSENT;
        engine = store.analytics.get();
        anchors = store.db->query_int64(
                              "SELECT COUNT(*) FROM decision_facts d JOIN hands h ON h.id=d.hand_row_id WHERE "
                              "h.family='draw' AND d.phase=1")
                      .value_or(0);
        // A floor on the sample: with zero anchors the equalities in the tests would compare 0
        // with 0 and pass without testing anything.
        ASSERT_GT(anchors, 20);
    }
    // Every record must also be one an expression operand accepts.
    json packet(const json& definition) {
        json out = coverage::definition_coverage(*engine, definition, json::object());
        EXPECT_TRUE(qm::statistic_expressions::coverage_accepted(out)) << out.dump();
        return out;
    }

    // The line's own state at each anchor of the population, by hand and
    // player, as the compiler answers it.
    struct Anchor {
        int64_t hand;
        std::string player;
        int64_t state;
    };
    std::vector<Anchor> line_states(const json& line) {
        // compile returns the line as an SQL expression and fills args with the values for its
        // placeholders. The expression becomes the third column, and the rest of the query has no
        // placeholder, so args[0] goes to index 1, args[1] to index 2 and so on. A placeholder
        // added ahead of it would shift them.
        std::vector<qm::core::SqlValue> args;
        const std::string state = qm::prior_lines::compile(qm::prior_lines::normalize(line), args);
        auto select = store.db->prepare("SELECT ctx.hand_row_id,ctx.player," + state +
                                        " FROM decision_facts ctx JOIN hands context_hand ON "
                                        "context_hand.id=ctx.hand_row_id WHERE context_hand.family='draw' AND "
                                        "ctx.phase=1");
        for (std::size_t i = 0; i < args.size(); ++i) select.bind(static_cast<int>(i + 1), args[i]);
        std::vector<Anchor> out;
        while (select.step()) out.push_back({select.column_int64(0), select.column_text(1), select.column_int64(2)});
        return out;
    }
    static int64_t count(const std::vector<Anchor>& anchors, int64_t state, int64_t hand = 0) {
        // A hand of 0 means no restriction by hand. busy_hand also returns 0 when it finds
        // nothing, so its callers assert a positive hand first; otherwise a count meant for one
        // hand would cover the whole population.
        return std::count_if(anchors.begin(), anchors.end(),
                             [&](const Anchor& a) { return a.state == state && (hand == 0 || a.hand == hand); });
    }
    // The players of `hand` with an anchor in `state` (-1: any).
    static int64_t players(const std::vector<Anchor>& anchors, int64_t hand, int64_t state) {
        // The set makes this a count of players, not anchors: one player with two matched anchors
        // in the hand adds 2 to count but 1 here.
        std::set<std::string> found;
        for (const Anchor& a : anchors) {
            if (a.hand == hand && (state < 0 || a.state == state)) found.insert(a.player);
        }
        return static_cast<int64_t>(found.size());
    }
    // The first hand with a matched anchor and how many anchors it has.
    std::pair<int64_t, int64_t> busy_hand(const std::vector<Anchor>& anchors) {
        for (const Anchor& a : anchors) {
            if (a.state == 1) {
                // A match selects the hand, but the tally takes its anchors in whatever state:
                // three matched and one missed give 4.
                return {a.hand, std::count_if(anchors.begin(), anchors.end(),
                                              [&](const Anchor& b) { return b.hand == a.hand; })};
            }
        }
        return {0, 0};
    }
    // Writes past the side tables' triggers, which would queue the hands
    // again, and restores them.
    void damage(const std::string& statement) {
        // The definitions have to be saved before the drops, since dropping a trigger also removes
        // its text from sqlite_schema. The inner block ends that read before the table changes.
        std::vector<std::string> triggers;
        {
            auto select = store.db->prepare("SELECT sql FROM sqlite_schema WHERE type='trigger' AND sql IS NOT NULL");
            while (select.step()) triggers.push_back(select.column_text(0));
        }
        for (const auto& text : triggers) {
            // Skips the 8 characters of the keyword and its space, then takes the text up to the
            // next space. In CREATE TRIGGER t AFTER the name starts at 15 and ends at 16, giving
            // t. The name must therefore be followed by a space in the stored definition.
            const auto name = text.find("TRIGGER ") + 8;
            store.db->exec("DROP TRIGGER " + text.substr(name, text.find(' ', name) - name));
        }
        store.db->exec(statement);
        for (const auto& text : triggers) store.db->exec(text);
    }

    // dir is declared before store because store's initializer takes its path from it; members are
    // destroyed in reverse, so the store goes before the directory.
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    qm::analytics::Analytics* engine = nullptr;
    int64_t anchors = 0;
};

TEST_F(PriorLineCoverage, AKnownMissOfTheLineDecidesItsAnchorWhateverElseIsUnknown) {
    // No draw of round 3 precedes a decision after the first draw.
    const json never = statistic(drew_in(3));
    json ready = packet(never);
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["total_decisions"], anchors);
    EXPECT_EQ(ready["known_decisions"], anchors);
    EXPECT_EQ(ready["prior_line_coverage"]["nonmatching_opportunities"], anchors);
    EXPECT_EQ(ready["prior_line_coverage"]["state"], "ready");
    EXPECT_EQ(ready["basis"], coverage::BASIS);
    EXPECT_FALSE(ready.contains("base_coverage"));
    // Without research rows the context is unknown, yet the miss decides.
    store.db->exec("DELETE FROM stat_research_decisions");
    EXPECT_EQ(packet(never)["state"], "ready");
}

TEST_F(PriorLineCoverage, AMatchNeedsEveryConditionKnownUnlessOneIsRefuted) {
    const json line = drew_in(1);
    const auto states = line_states(line);
    ASSERT_EQ(static_cast<int64_t>(states.size()), anchors);
    ASSERT_GT(count(states, 1), 10);
    const json before = packet(statistic(line));
    EXPECT_EQ(before["state"], "ready");
    EXPECT_EQ(before["prior_line_coverage"]["matched_opportunities"], count(states, 1));
    EXPECT_EQ(before["prior_line_coverage"]["nonmatching_opportunities"], count(states, 0));
    EXPECT_EQ(before["known_decisions"], anchors);

    // A matched line with an unknown condition waits; a known miss does not.
    const auto [hand, hand_anchors] = busy_hand(states);
    ASSERT_GT(hand, 0);
    store.db->exec("DELETE FROM stat_research_decisions WHERE hand_row_id=" + std::to_string(hand));
    const json waiting = packet(statistic(line));
    EXPECT_EQ(waiting["state"], "calculating");
    // Deleting the hand's research rows makes its conditions unknown but leaves the line's state
    // alone. If the hand has four anchors, three matched and one missed, 3 become pending and the
    // miss stays known, so known falls by 3 and not by 4.
    EXPECT_EQ(waiting["pending_decisions"], count(states, 1, hand));
    EXPECT_EQ(waiting["known_decisions"], anchors - count(states, 1, hand));
    EXPECT_EQ(waiting["pending_player_hands"], players(states, hand, 1));
    EXPECT_EQ(waiting["prior_line_coverage"]["state"], "ready");

    // A condition known not to match decides the anchors where it is known,
    // whatever the line says.
    const json refuted = packet(statistic(line, {{{"dimension", "opponent_count"}, {"bucket", "99"}}}));
    // The bucket refutes the condition where research rows exist, but in the emptied hand the
    // condition stays unknown. Matched anchors there still wait while its misses are decided by
    // the line, so the known count is the same as without the condition.
    EXPECT_EQ(refuted["known_decisions"], anchors - count(states, 1, hand));
    EXPECT_EQ(refuted["state"], "calculating");
}

TEST_F(PriorLineCoverage, OneUnavailableAnchorMakesThePacketUnavailable) {
    // Read before the damage: these are the states the hand had while its side table was intact,
    // and they supply the expected counts afterwards.
    const auto states = line_states(drew_in(1));
    const auto [hand, hand_anchors] = busy_hand(states);
    ASSERT_GT(hand, 0);
    damage("UPDATE line_prefix_hands SET state='unavailable' WHERE hand_row_id=" + std::to_string(hand));
    const json unavailable = packet(statistic(drew_in(1)));
    EXPECT_EQ(unavailable["state"], "unavailable");
    // The damaged state belongs to the whole hand, so its missed anchors become unavailable along
    // with the matched ones. That is why the expected figure is hand_anchors, and why players is
    // asked for any state with -1.
    EXPECT_EQ(unavailable["unavailable_decisions"], hand_anchors);
    EXPECT_EQ(unavailable["unavailable_player_hands"], players(states, hand, -1));
    EXPECT_EQ(unavailable["prior_line_coverage"]["unavailable_opportunities"], hand_anchors);
    EXPECT_EQ(unavailable["prior_line_coverage"]["state"], "unavailable");
    EXPECT_EQ(unavailable["prior_line_coverage"]["total_opportunities"], unavailable["total_decisions"]);
}

TEST_F(PriorLineCoverage, AccountsKeepListOrderAndAnAccountWithoutAnchorsIsReady) {
    const json line = drew_in(1);
    const auto states = line_states(line);
    const std::string player = states.front().player;
    const std::string room = *store.db->query_text("SELECT room FROM hands WHERE id=" +
                                                   std::to_string(states.front().hand));
    int64_t own = 0, own_matched = 0;
    for (const Anchor& a : states) {
        own += a.player == player;
        own_matched += a.player == player && a.state == 1;
    }
    // The account without hands is listed first, so an answer ordered by what the store holds
    // would put the wrong record at index 0.
    const auto packets =
        coverage::account_coverage(*engine, statistic(line), json::object(), {{room, "Nobody at all"}, {room, player}});
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& [account, record] : packets) {
        EXPECT_TRUE(qm::statistic_expressions::coverage_accepted(record)) << record.dump();
    }
    EXPECT_EQ(packets[0].first.second, "Nobody at all");
    EXPECT_EQ(packets[0].second["total_decisions"], 0);
    EXPECT_EQ(packets[0].second["state"], "ready");
    EXPECT_EQ(packets[0].second["prior_line_coverage"]["total_opportunities"], 0);
    EXPECT_EQ(packets[1].second["total_decisions"], own);
    EXPECT_EQ(packets[1].second["prior_line_coverage"]["matched_opportunities"], own_matched);
}

TEST_F(PriorLineCoverage, ContextsWithHoldingConditionsGoToTheComposedCoverage) {
    const std::string refused = "Composed condition coverage is not available in this version of Quillmark";
    json pinned = statistic(drew_in(1));
    pinned["decision_context"]["holding_classifier"] = {{"id", "x"}};
    json grouped = statistic(drew_in(1));
    grouped["decision_context"]["schema_version"] = 9;
    grouped["decision_context"]["holding_group"] = {{"name", "x"}};
    for (const int schema : {5, 7, 8}) {
        json composed = statistic(drew_in(1));
        composed["decision_context"]["schema_version"] = schema;
        EXPECT_THROW(packet(composed), qm::core::AnalyticsError) << schema;
    }
    for (const json& definition : {pinned, grouped}) {
        try {
            packet(definition);
            ADD_FAILURE() << "accepted " << definition["decision_context"].dump();
        } catch (const qm::core::AnalyticsError& error) {
            EXPECT_EQ(std::string(error.what()), refused);
        }
    }
}

// The five numbers are the total, two kinds of known anchor, pending and unavailable, and the last
// four add up to the first. Known is the sum of the second and third, here 2 + 3 = 5. One
// unavailable anchor outranks a pending one: 5, 2, 1, 1, 1 gives unavailable, not calculating.
TEST(PriorLineCoveragePacket, CountsDecideTheState) {
    const json ready = coverage::coverage_packet({5, 2, 3, 0, 0});
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["known_opportunities"], 5);
    EXPECT_EQ(coverage::coverage_packet({5, 2, 2, 1, 0})["state"], "calculating");
    EXPECT_EQ(coverage::coverage_packet({5, 2, 1, 1, 1})["state"], "unavailable");
}

}  // namespace line_coverage_test
