// The research event context stage run on imported hands: the evidence
// states of the projection, the action and round texts, the opponent
// classification on both bases, the later-reveal texts and the column
// contract the later stages read by name.

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "research/research_store_fixture.hpp"
#include "quill_mark/conditions/holding_composition.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/research/event_context.hpp"

namespace event_context_test {

using nlohmann::json;
namespace stage = qm::event_context;

// The stage's rows by (player, event index), each a map of column to value.
using StageRows = std::map<std::pair<std::string, int64_t>, json>;

// SQL NULL, and a value of a type not tested here, becomes JSON null, so the tests can ask
// is_null() on a column without knowing its SQL type.
json value_of(const qm::core::SqlValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

// Fixture of the suite: import stores a hand and returns the row id that run and the SQL edits use
// to find it again. Tests usually alter stored rows with exec and call run again, which prepares
// the stage's query afresh and so sees the edit.
class EventContext : public qm::testing::ResearchStoreTest {
protected:
    int64_t import(const json& hand) { return import_one(hand); }

    // Every decision of the hand as a key, through the stage.
    StageRows run(int64_t hand, bool ready, const stage::Options& options = {}, const std::string& keys = "") {
        // By default each decision of the hand is an anchor with stat_hit 1. A caller's own keys
        // must yield the same four column names, because the text is pasted unchanged into the
        // anchors clause.
        const std::string anchors =
            keys.empty() ? "SELECT hand_row_id,player,event_index,1 AS stat_hit FROM decision_facts WHERE hand_row_id=" +
                               std::to_string(hand)
                         : keys;
        // The stage's text begins with a comma and ends with a closing parenthesis, so it
        // continues the WITH list opened here. The anchors clause has to come first and carry the
        // name in options.anchors.
        auto select = store->db->prepare("WITH " + options.anchors + " AS (" + anchors + ")" +
                                         stage::event_context_sql(ready, options) + " SELECT * FROM " + options.name);
        StageRows out;
        while (select.step()) {
            json row = json::object();
            for (int i = 0; i < select.column_count(); ++i) row[select.column_name(i)] = value_of(select.column_value(i));
            // A key without an event has a NULL index, which cannot go into the map's key. It is
            // stored under -1, so Ann's unresolved key is found at {"Ann", -1}.
            const int64_t event = row["event_index"].is_null() ? -1 : row["event_index"].get<int64_t>();
            // The key leaves out the hand, and a second row with the same player and event would
            // replace the first. The size of the result therefore counts distinct keys of one
            // hand, not rows returned.
            out[{row["player"].get<std::string>(), event}] = row;
        }
        return out;
    }

    // Keeps the projection rows of a hand across an edit of its facts (the
    // edit's triggers queue the hand again and drop its rows).
    void edit_facts_keeping_projection(int64_t hand, const std::string& edit) {
        const std::string id = std::to_string(hand);
        // The copies must be taken before the edit, since its triggers drop the rows. The tables
        // are created without IF NOT EXISTS, so they have to be dropped at the end for a second
        // call on this connection to work.
        exec("CREATE TEMP TABLE kept_header AS SELECT * FROM stat_research_hands WHERE hand_row_id=" + id +
             "; CREATE TEMP TABLE kept_rows AS SELECT * FROM stat_research_decisions WHERE hand_row_id=" + id);
        exec(edit);
        // Clearing the queue entry and the header before the copies go back leaves the hand
        // looking fully projected, although its facts have changed. Without this the hand would
        // read as pending and its evidence as unknown.
        exec("DELETE FROM stat_research_pending WHERE hand_row_id=" + id +
             "; DELETE FROM stat_research_hands WHERE hand_row_id=" + id +
             "; INSERT INTO stat_research_hands SELECT * FROM kept_header; INSERT INTO stat_research_decisions "
             "SELECT * FROM kept_rows; DROP TABLE kept_header; DROP TABLE kept_rows");
    }
};

// Four-handed: Ann (hero) raises at 3, Dee re-raises at 6, Ann folds at 7;
// Cy calls at 5 and 8, draws 2 at 10; Dee draws 1 at 11 and bets at 13.
constexpr const char* FOUR = "2001";

// Runs the stage twice on one hand, with and without the projection, and compares row by row. The
// ready run supplies the values that must stay equal, the other run the columns that must fall
// back to fixed texts.
TEST_F(EventContext, WithoutTheProjectionEveryProjectionColumnIsUnavailableAndNothingIsKnown) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    stage::Options options;
    options.composition = true;
    // SQLite looks up function names when a statement is prepared, and registration holds for one
    // connection. The functions must therefore be on this connection before run prepares a query
    // with composition switched on.
    qm::holding_composition::register_functions(*store->db);
    const auto ready = run(hand, true, options);
    const auto missing = run(hand, false, options);
    // A missing projection must not drop rows, so both runs return equally many. The check for an
    // empty result keeps the loop below from passing without having looked at anything.
    ASSERT_EQ(missing.size(), ready.size());
    ASSERT_FALSE(missing.empty());
    // Cy's call at 5 faces the live hero's raise: known only with the projection.
    EXPECT_EQ(ready.at({"Cy", 5})["opponent_class"], "hero");
    EXPECT_EQ(ready.at({"Cy", 5})["context_known"], 1);
    for (const auto& [key, row] : missing) {
        SCOPED_TRACE(key.first + "@" + std::to_string(key.second));
        for (const auto column : stage::STORED_DIMENSIONS) EXPECT_EQ(row[std::string(column)], "projection unavailable");
        for (const char* column : {"aggressor_position", "opponent_count", "later_holding", "draws_before_reveal"}) {
            EXPECT_EQ(row[column], "projection unavailable");
        }
        EXPECT_EQ(row["holding_composition"], "Unclassified \u00b7 unavailable");
        EXPECT_EQ(row["context_known"], 0);
        // The two states differ on purpose in wording: the projection is still to come and so
        // pending, while the holding that depends on it is unavailable. The context is a real
        // NULL, not a text.
        EXPECT_EQ(row["projection_state"], "pending");
        EXPECT_EQ(row["holding_state"], "unavailable");
        EXPECT_TRUE(row["context"].is_null());
        EXPECT_EQ(row["opponent_class"], "unknown");
        EXPECT_EQ(row["opponent_context"], "Unknown / no qualifying opponent");
        // The money scope and the decision itself do not depend on the projection.
        EXPECT_EQ(row["remaining_net"], ready.at(key)["remaining_net"]);
        EXPECT_EQ(row["action"], ready.at(key)["action"]);
    }
}

// Edits the stored context of Dee's bet at 13 step by step, then the hand's header. Each edit
// stays in the store, so every step starts from what the one before it left behind.
TEST_F(EventContext, EvidenceStateFollowsTheHeaderAndTheStrictContextTest) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    const std::string id = std::to_string(hand);
    stage::Options strict;
    strict.strict_context = true;
    EXPECT_EQ(run(hand, true, strict).at({"Dee", 13})["projection_state"], "known");
    EXPECT_EQ(run(hand, true, strict).at({"Dee", 13})["context_known"], 1);

    // A context of another decision is no context of this one, only when strict.
    exec("UPDATE stat_research_decisions SET context=json_set(context,'$.source_event',12) WHERE hand_row_id=" + id +
         " AND event_index=13");
    // The context now claims event 12 while the row belongs to event 13. The strict run refuses it
    // and withholds the holding too; the default run below reads the same row and still calls it
    // known.
    auto row = run(hand, true, strict).at({"Dee", 13});
    EXPECT_EQ(row["projection_state"], "unavailable");
    EXPECT_EQ(row["context_known"], 0);
    EXPECT_EQ(row["holding"], "projection unavailable");
    EXPECT_EQ(run(hand, true).at({"Dee", 13})["projection_state"], "known");
    // Other malformed snapshots fail the same way.
    struct Case {
        // An SQL expression that is pasted after SET context=, so it may build on the stored
        // context or replace it outright.
        const char* edit;
    };
    // The cases fail by an unknown count of 6, a repeated 7d, a card 7x with no valid suit, three
    // cards with nothing else counted, and text that is not JSON. The first four set source_event
    // back to 13, since the step above left 12 there, which alone would get them refused. The
    // counts are reset to 0 because the first case leaves 6 behind.
    const Case malformed[] = {
        {"json_set(context,'$.source_event',13,'$.unknown_count',6)"},
        {"json_set(context,'$.source_event',13,'$.cards',json('[\"7d\",\"7d\",\"4h\",\"3s\",\"2d\"]'),"
         "'$.unknown_count',0,'$.pending_replacements',0)"},
        {"json_set(context,'$.source_event',13,'$.cards',json('[\"7x\",\"5c\",\"4h\",\"3s\",\"2d\"]'),"
         "'$.unknown_count',0,'$.pending_replacements',0)"},
        {"json_set(context,'$.source_event',13,'$.cards',json('[\"7d\",\"5c\",\"4h\"]'),'$.unknown_count',0,"
         "'$.pending_replacements',0)"},
        {"'{not json'"},
    };
    for (const auto& item : malformed) {
        SCOPED_TRACE(item.edit);
        exec(std::string("UPDATE stat_research_decisions SET context=") + item.edit + " WHERE hand_row_id=" + id +
             " AND event_index=13");
        EXPECT_EQ(run(hand, true, strict).at({"Dee", 13})["projection_state"], "unavailable");
    }
    // A well-formed snapshot of this decision is accepted again.
    exec("UPDATE stat_research_decisions SET context=json_set('{}','$.source_event',13,'$.source_order',"
         "(SELECT source_order FROM decision_facts WHERE hand_row_id=" + id + " AND event_index=13),'$.cards',"
         "json('[\"7d\",\"5c\",\"4h\"]'),'$.unknown_count',1,'$.pending_replacements',1) WHERE hand_row_id=" + id +
         " AND event_index=13");
    // Three cards, one unknown and one pending replacement make 3 + 1 + 1 = 5, a full hand, where
    // the refused case had 3 + 0 + 0 = 3. The snapshot is built from '{}' because the stored text
    // is no longer JSON and json_set would raise an error on it.
    EXPECT_EQ(run(hand, true, strict).at({"Dee", 13})["projection_state"], "known");

    // A header marked unavailable; then no header at all (queued).
    exec("UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id=" + id);
    // The decision's own row is well formed again at this point, so the header alone makes the
    // state unavailable, even without the strict test.
    row = run(hand, true).at({"Dee", 13});
    EXPECT_EQ(row["projection_state"], "unavailable");
    EXPECT_EQ(row["holding"], "projection unavailable");
    exec("DELETE FROM stat_research_hands WHERE hand_row_id=" + id);
    row = run(hand, true).at({"Dee", 13});
    EXPECT_EQ(row["projection_state"], "pending");
    EXPECT_EQ(row["context_known"], 0);
    EXPECT_EQ(row["later_holding"], "projection unavailable");
}

// The action and round texts come from the decision facts. The two edits may therefore cost the
// hand its projection rows without changing what is checked here.
TEST_F(EventContext, ActionAndRoundTexts) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    const std::string id = std::to_string(hand);
    exec("UPDATE decision_facts SET draw_count=NULL WHERE hand_row_id=" + id + " AND event_index=11");
    exec("UPDATE decision_facts SET phase=NULL,betting_round=1 WHERE hand_row_id=" + id + " AND event_index=12");
    const auto rows = run(hand, true);
    struct Case {
        const char* player;
        int64_t event;
        const char* action;
        const char* round_label;
        int64_t round;
    };
    // A draw belongs to the betting round that follows it: the draws at 10 and 11 carry round 1,
    // as do the check at 12 and the bet at 13. Ann's raise at 3 comes before the first draw and
    // has round 0. Event 12 has lost its phase, so only its label changes to hybrid, not its
    // number.
    const Case cases[] = {
        {"Cy", 10, "draw 2", "draw betting round 1", 1},
        {"Dee", 11, "draw unknown", "draw betting round 1", 1},
        {"Cy", 12, "check", "hybrid betting round 1", 1},
        {"Dee", 13, "bet", "draw betting round 1", 1},
        {"Ann", 3, "raise", "draw betting round 0", 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.player) + "@" + std::to_string(item.event));
        const json& row = rows.at({item.player, item.event});
        EXPECT_EQ(row["action"], item.action);
        EXPECT_EQ(row["round_label"], item.round_label);
        EXPECT_EQ(row["decision_round"], item.round);
    }
}

TEST_F(EventContext, AggressorBasisNamesTheLiveCurrentAggressor) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    auto rows = run(hand, true);
    // prior_bettor is held as JSON so that one field can expect either a name or null.
    struct Case {
        const char* player;
        int64_t event;
        const char* klass;
        json prior_bettor;
    };
    // The latest bet or raise of the round decides. Ann's raise at 3 stands for Cy at 5, Dee's
    // re-raise at 6 replaces it for Ann at 7 and Cy at 8, and the draw clears it until Dee bets at
    // 13, which Cy faces at 14.
    const Case cases[] = {
        {"Cy", 5, "hero", "Ann"},    // facing the hero's raise, the hero still live
        {"Cy", 8, "other", "Dee"},   // facing Dee's re-raise
        {"Ann", 7, "other", "Dee"},  // the hero facing another player
        {"Cy", 10, "unknown", nullptr},  // a draw faces nobody
        {"Cy", 12, "unknown", nullptr},  // a check with no bet in the round
        {"Dee", 13, "unknown", nullptr},  // a bet into nobody
        {"Cy", 14, "other", "Dee"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.player) + "@" + std::to_string(item.event));
        const json& row = rows.at({item.player, item.event});
        EXPECT_EQ(row["opponent_class"], item.klass);
        EXPECT_EQ(row["prior_bettor"], item.prior_bettor);
    }
    EXPECT_EQ(rows.at({"Cy", 5})["opponent_context"], "Versus hero");
    EXPECT_EQ(rows.at({"Cy", 8})["opponent_context"], "Versus other players");

    // Dee's re-raise recorded as a call: Cy's call at 8 then faces Ann's raise,
    // and Ann folded at 7. The projection rows are kept and still list Ann as
    // live, so only the earlier fold decides.
    const std::string id = std::to_string(hand);
    // A plain update would queue the hand and make the class unknown for want of evidence. Keeping
    // the projection leaves the fold as the one reason, which the check for context_known 1 below
    // confirms.
    edit_facts_keeping_projection(hand, "UPDATE decision_facts SET kind='call' WHERE hand_row_id=" + id +
                                            " AND event_index=6");
    exec("UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws',json('[{\"player\":"
         "\"Ann\",\"draws\":[]},{\"player\":\"Dee\",\"draws\":[]}]')) WHERE hand_row_id=" + id + " AND event_index=8");
    rows = run(hand, true);
    // These three belong together: the bettor is found and the evidence is known, yet the class is
    // neither hero nor other, because the bettor has left the hand.
    EXPECT_EQ(rows.at({"Cy", 8})["prior_bettor"], "Ann");
    EXPECT_EQ(rows.at({"Cy", 8})["context_known"], 1);
    EXPECT_EQ(rows.at({"Cy", 8})["opponent_class"], "unknown");

    // Without a recorded hero nobody is the hero.
    exec("UPDATE hands SET hero=NULL WHERE id=" + id);
    // Cy at 5 still faces Ann's raise, but with no hero to compare her with the answer is unknown,
    // not other.
    EXPECT_EQ(run(hand, true).at({"Cy", 5})["opponent_class"], "unknown");
}

// Runs one hand on both bases side by side. They part where no bet is faced, since the live basis
// looks at who is still in the hand and the aggressor basis at who made the bet.
TEST_F(EventContext, LiveBasisAsksWhetherTheHeroIsAmongTheLiveOpponents) {
    // Three-handed: after the draw Bob checks (9), Cy checks (10), the hero
    // Ann bets (11) and both call (12, 13).
    const int64_t hand = import(qm::testing::two_calls_hand("2002"));
    stage::Options live;
    live.opponent_basis = stage::OpponentBasis::live;
    const auto rows = run(hand, true, live);
    const auto aggressor = run(hand, true);
    struct Case {
        const char* player;
        int64_t event;
        const char* live;
        const char* aggressor;
    };
    // Before Ann's bet at 11 the aggressor basis has nobody to name, so Bob at 9 is unknown there
    // but hero on the live basis. Ann's own decision is other on the live basis, as the hero is
    // not her own opponent. From 12 on she is both the bettor and live, and the bases agree.
    const Case cases[] = {
        {"Bob", 9, "hero", "unknown"},  // the hero live, no bet faced
        {"Ann", 11, "other", "unknown"},  // the hero acting
        {"Bob", 12, "hero", "hero"},
        {"Cy", 13, "hero", "hero"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.player) + "@" + std::to_string(item.event));
        EXPECT_EQ(rows.at({item.player, item.event})["opponent_class"], item.live);
        EXPECT_EQ(aggressor.at({item.player, item.event})["opponent_class"], item.aggressor);
    }
    // Four-handed: once the hero has folded (7) she is no live opponent.
    const auto four = run(import(qm::testing::four_player_hand(FOUR)), true, live);
    // The same player gets a different class as the hand goes on: Cy at 5 acts before Ann's fold
    // at 7, Cy at 8 and 12 after it.
    EXPECT_EQ(four.at({"Cy", 5})["opponent_class"], "hero");
    EXPECT_EQ(four.at({"Cy", 8})["opponent_class"], "other");
    EXPECT_EQ(four.at({"Cy", 12})["opponent_class"], "other");
    // Malformed presence evidence is no list of live opponents.
    exec("UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws',json('[{\"player\":"
         "\"Ann\"}]')) WHERE hand_row_id=" + std::to_string(hand) + " AND event_index=12");
    // The entry names Ann but has no draws array. The whole list is then refused, so the class
    // becomes unknown even though the hero's name is in it.
    EXPECT_EQ(run(hand, true, live).at({"Bob", 12})["opponent_class"], "unknown");
    // A decision without its projection row is unknown on this basis too.
    exec("DELETE FROM stat_research_decisions WHERE hand_row_id=" + std::to_string(hand) + " AND event_index=9");
    EXPECT_EQ(run(hand, true, live).at({"Bob", 9})["opponent_class"], "unknown");
}

TEST_F(EventContext, LaterRevealTexts) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    const std::string id = std::to_string(hand);
    // The json() call stores the reveal as a nested object; without it json_set would store a
    // plain string. The text is placed between single quotes in the SQL, so it must not contain
    // one itself.
    const auto set_reveal = [&](int64_t event, const std::string& reveal) {
        exec("UPDATE stat_research_decisions SET context=json_set(context,'$.later_reveal',json('" + reveal +
             "')) WHERE hand_row_id=" + id + " AND event_index=" + std::to_string(event));
    };
    // As projected: Dee shows down after drawing in three rounds, one of them
    // exchanging cards; Ann folds and never shows.
    const auto projected = run(hand, true);
    // Only draws after the decision are counted. At 2 all three of Dee's draws lie ahead, with the
    // one card changed at 11 as the single exchange; at 19 one draw is left and it changes
    // nothing.
    EXPECT_EQ(projected.at({"Dee", 2})["draws_before_reveal"], "3 draw events \u00b7 1 exchanges");
    EXPECT_EQ(projected.at({"Dee", 19})["draws_before_reveal"], "1 draw events \u00b7 0 exchanges");
    EXPECT_EQ(projected.at({"Ann", 3})["later_holding"], "no later complete reveal");
    // One reveal ends the hand, so Dee's first and last decisions must name the same holding. The
    // inequality below rules out that both merely show the fallback text.
    EXPECT_EQ(projected.at({"Dee", 2})["later_holding"], projected.at({"Dee", 24})["later_holding"]);
    EXPECT_NE(projected.at({"Dee", 2})["later_holding"], "no later complete reveal");

    // One draw with three exchanges could not occur in play. The odd pair shows which stored
    // number feeds which part of the text: own_draws gives the draw events and positive_draws the
    // exchanges.
    set_reveal(13, R"({"state":"known","holding":"7-5 low","own_draws":1,"positive_draws":3})");
    // With the state unavailable the zero counts are not printed as 0 draw events; both columns
    // show the same fallback text.
    set_reveal(14, R"({"state":"unavailable","holding":null,"own_draws":0,"positive_draws":0})");
    const auto rows = run(hand, true);
    EXPECT_EQ(rows.at({"Dee", 13})["later_holding"], "7-5 low");
    EXPECT_EQ(rows.at({"Dee", 13})["draws_before_reveal"], "1 draw events \u00b7 3 exchanges");
    EXPECT_EQ(rows.at({"Cy", 14})["later_holding"], "no later complete reveal");
    EXPECT_EQ(rows.at({"Cy", 14})["draws_before_reveal"], "no later complete reveal");
}

// Passes its own keys in place of the hand's decisions, to tell a key that has no event from one
// whose player is not in the hand.
TEST_F(EventContext, KeysWithoutADecisionRowStayOnlyWhenAsked) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    const std::string id = std::to_string(hand);
    // Two roots: one resolved, one without an event, one player without a seat.
    const std::string keys = "SELECT " + id + " AS hand_row_id,'Dee' AS player,13 AS event_index,1 AS stat_hit UNION ALL "
                             "SELECT " + id + ",'Ann',NULL,0 UNION ALL SELECT " + id + ",'Zed',13,1";
    // By default only Dee's key at 13 survives. With retain_unresolved Ann's key without an event
    // stays as well, which makes two, while Zed is dropped either way for having no seat.
    EXPECT_EQ(run(hand, true, {}, keys).size(), 1u);
    stage::Options retain;
    retain.retain_unresolved = true;
    const auto rows = run(hand, true, retain, keys);
    ASSERT_EQ(rows.size(), 2u);
    const json& unresolved = rows.at({"Ann", -1});
    EXPECT_EQ(unresolved["projection_state"], "unavailable");
    EXPECT_EQ(unresolved["context_known"], 0);
    // The 0 comes straight from the key, so a retained row keeps its caller's mark. Values tied to
    // a decision, such as remaining_net, are NULL, while those of the hand, such as the room, are
    // still filled.
    EXPECT_EQ(unresolved["stat_hit"], 0);
    EXPECT_EQ(unresolved["opponent_class"], "unknown");
    EXPECT_EQ(unresolved["holding"], "projection unavailable");
    EXPECT_TRUE(unresolved["remaining_net"].is_null());
    EXPECT_EQ(unresolved["room"], "PokerStars");
    EXPECT_EQ(rows.at({"Dee", 13})["projection_state"], "known");
}

TEST_F(EventContext, ColumnsFollowTheStageContract) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    // The lists are compared as vectors, so the order of the columns is checked as well as their
    // names. A column added to the stage has to be entered here at its exact place.
    const std::vector<std::string> base = {
        "hand_row_id", "player", "event_index", "stat_hit", "room", "family", "variant", "ruleset_id", "currency",
        "unit_scale", "betting", "timestamp", "net", "position", "game_kind", "tournament_id", "cashflow_big_blind",
        "hand_hero", "prior_bettor", "opponent_class", "opponent_context", "remaining_net", "kind", "amount",
        "pot_before", "stack_before", "facing_bet", "draw_count", "decision_round", "action", "round_label",
        "holding", "rank_pattern", "draw_pattern", "opponent_draw", "action_size", "facing_size", "response",
        "actor_response", "next_round_action", "board_pattern"};
    const std::vector<std::string> evidence = {"context_known", "projection_state", "holding_state", "context"};
    const std::vector<std::string> depth = {"_depth_actor_state",     "_depth_effective_state", "_depth_actor_stack",
                                            "_depth_effective_stack", "_depth_big_blind",       "_depth_pot_before",
                                            "_depth_live_opponents",  "_depth_reason",          "_depth_state"};
    // The names are read from the prepared statement without stepping it, so no row is needed. The
    // select has no hand filter, as its contents do not matter here.
    const auto names = [&](bool ready, const stage::Options& options) {
        auto select = store->db->prepare("WITH anchors AS (SELECT hand_row_id,player,event_index,1 AS stat_hit FROM "
                                         "decision_facts)" + stage::event_context_sql(ready, options) +
                                         " SELECT * FROM " + options.name);
        return select.column_names();
    };
    auto plain = base;
    plain.insert(plain.end(), {"aggressor_position", "opponent_count", "later_holding", "draws_before_reveal"});
    plain.insert(plain.end(), evidence.begin(), evidence.end());
    EXPECT_EQ(names(true, {}), plain);
    // The columns are the same with and without the projection, so a reader of the stage need not
    // know which case it got.
    EXPECT_EQ(names(false, {}), plain);

    stage::Options every;
    // With every option on, the composition columns go between the base and aggressor_position,
    // the depth columns just before the evidence, and the opening proof state at the very end.
    every.composition = every.causal_composition = every.stack_depth = true;
    every.core_opening = {{"kind", "first_opening_decision"}};
    every.name = "later_events";
    auto full = base;
    full.insert(full.end(), {"holding_composition", "holding_composition_v1", "aggressor_position", "opponent_count",
                             "later_holding", "draws_before_reveal"});
    full.insert(full.end(), depth.begin(), depth.end());
    full.insert(full.end(), evidence.begin(), evidence.end());
    full.push_back("_opening_proof_state");
    qm::holding_composition::register_functions(*store->db);
    EXPECT_EQ(names(true, every), full);

    const std::string text = stage::event_context_sql(true, every);
    // rfind with start position 0 can only match at the beginning, so this is a test for the
    // prefix. The leading comma and closing parenthesis are what let callers append the text to a
    // WITH list.
    EXPECT_EQ(text.rfind(",later_events AS (", 0), 0u);
    EXPECT_EQ(text.back(), ')');
    // The stage filters nothing but its where clause.
    stage::Options only;
    // The condition is pasted into the stage's query, where d is the decision row. Dee's bet at 13
    // is the hand's only bet, so one row must remain.
    only.where = "d.kind='bet'";
    const auto bets = run(hand, true, only);
    ASSERT_EQ(bets.size(), 1u);
    EXPECT_EQ(bets.begin()->first, std::make_pair(std::string("Dee"), int64_t{13}));
}

TEST_F(EventContext, OpeningProofGatesTheEvidence) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    stage::Options opening;
    opening.core_opening = {{"kind", "first_opening_decision"}};
    const auto rows = run(hand, true, opening);
    const json& first = rows.at({"Dee", 2});
    // The proof must be there to begin with, or the pending state after the delete would show
    // nothing.
    ASSERT_EQ(first["_opening_proof_state"], "known");
    EXPECT_EQ(first["context_known"], 1);
    // Without its proof row the hand is pending whatever the projection says.
    exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(hand));
    const json row = run(hand, true, opening).at({"Dee", 2});
    EXPECT_EQ(row["_opening_proof_state"], "pending");
    EXPECT_EQ(row["projection_state"], "pending");
    EXPECT_EQ(row["context_known"], 0);
    // The missing proof turns the state columns to pending but leaves the texts alone: the holding
    // still comes from the projection. A reader must go by context_known, not by whether a text is
    // present.
    EXPECT_NE(row["holding"], "projection unavailable");
}

// Checks that side tables count only while their digest matches the hand. The first run proves
// that the edited tournament values are read at all, so their absence in the second can be put
// down to the digest.
TEST_F(EventContext, GameContextAndDepthOnlyFromTheCurrentDigest) {
    const int64_t hand = import(qm::testing::four_player_hand(FOUR));
    const std::string id = std::to_string(hand);
    exec("UPDATE hand_game_context SET game_kind='tournament',tournament_id='T7',level=NULL WHERE hand_row_id=" + id);
    stage::Options depth;
    depth.stack_depth = true;
    json row = run(hand, true, depth).at({"Dee", 13});
    EXPECT_EQ(row["game_kind"], "tournament");
    EXPECT_EQ(row["tournament_id"], "T7");
    EXPECT_EQ(row["_depth_state"], "known");
    EXPECT_EQ(row["_depth_big_blind"], row["cashflow_big_blind"]);

    // Both rows still exist and keep their values; only the digests no longer match. Each table
    // has its own digest column, so both are changed, and the stage then reports unknown and
    // pending instead of the old values.
    exec("UPDATE hand_game_context SET canonical_digest='stale' WHERE hand_row_id=" + id);
    exec("UPDATE stack_depth_hands SET source_digest='stale' WHERE hand_row_id=" + id);
    row = run(hand, true, depth).at({"Dee", 13});
    EXPECT_EQ(row["game_kind"], "unknown");
    EXPECT_TRUE(row["tournament_id"].is_null());
    EXPECT_EQ(row["_depth_state"], "pending");
    EXPECT_TRUE(row["_depth_actor_stack"].is_null());
}

// The stage's classification and the decision-context opponent condition
// are two roads to one rule: on generated and real histories they agree on
// every decision, on both bases.
TEST_F(EventContext, OpponentClassAgreesWithTheOpponentCondition) {
    for (const auto& batch : stars_bench::pasted_batches(150, 150, 6101, 73000000000)) store->import_text(batch);
    qm::testing::import_shared_stars(*store);
    for (const auto basis : {stage::OpponentBasis::aggressor, stage::OpponentBasis::live}) {
        const std::string name = basis == stage::OpponentBasis::live ? "live" : "aggressor";
        SCOPED_TRACE(name);
        // Builds the SQL test for one selection on the basis of the current pass; the second part
        // of the returned pair is the condition text.
        const auto condition = [&](const char* selection) {
            return qm::decision_context_sql::opponent({{"opponent", {{"basis", name}, {"selection", selection}}}}).second;
        };
        // Used only to obtain the joins, so it names the aggressor basis in both passes. The basis
        // under test enters through condition above.
        const json definition = {
            {"source", "decision"},
            {"decision_context", {{"schema_version", 2}, {"opponent", {{"basis", "aggressor"}, {"selection", "hero"}}}}}};
        // A condition that comes out NULL does not satisfy its WHEN, so a decision with missing
        // evidence falls through to unknown, just like one that meets neither condition.
        auto expected = store->db->prepare("SELECT s.hand_row_id,s.player,s.event_index,CASE WHEN " + condition("hero") +
                                           " THEN 'hero' WHEN " + condition("other") +
                                           " THEN 'other' ELSE 'unknown' END FROM decision_facts s" +
                                           qm::decision_context_sql::joins(definition));
        std::map<std::tuple<int64_t, std::string, int64_t>, std::string> by_condition;
        while (expected.step()) {
            by_condition[{expected.column_int64(0), expected.column_text(1), expected.column_int64(2)}] =
                expected.column_text(3);
        }
        stage::Options options;
        options.opponent_basis = basis;
        // The clause names anchors and research_base are written out here because options keeps
        // its default names.
        auto select = store->db->prepare(
            "WITH anchors AS (SELECT hand_row_id,player,event_index,1 AS stat_hit FROM decision_facts)" +
            stage::event_context_sql(true, options) + " SELECT hand_row_id,player,event_index,opponent_class FROM "
                                                      "research_base");
        std::map<std::string, int> seen;
        size_t rows = 0;
        while (select.step()) {
            ++rows;
            const std::string klass = select.column_text(3);
            ++seen[klass];
            const auto key = std::make_tuple(select.column_int64(0), select.column_text(1), select.column_int64(2));
            // Looking up a key that the condition query did not return yields an empty string,
            // which equals none of the classes, so an extra stage row fails here. A row the stage
            // leaves out shows up in the count below.
            EXPECT_EQ(klass, by_condition[key])
                << select.column_int64(0) << " " << select.column_text(1) << "@" << select.column_int64(2);
        }
        EXPECT_EQ(rows, by_condition.size());
        // Agreement would mean little if nearly all decisions fell into one class, so each must
        // occur more than 20 times. For unknown this is asked only on the aggressor basis; on the
        // live basis a decision that faces no bet still gets a class, as Bob's check at 9 does
        // above.
        EXPECT_GT(seen["hero"], 20);
        EXPECT_GT(seen["other"], 20);
        if (basis == stage::OpponentBasis::aggressor) {
            EXPECT_GT(seen["unknown"], 20);
        }
    }
}

}  // namespace event_context_test
