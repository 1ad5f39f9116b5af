// The research family's side tables: later reveals, stack depth and the
// recorded choice stream, as the import writes them and as readers use them.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/projections/line_prefix_projection.hpp"
#include "quill_mark/projections/revealed_range_projection.hpp"
#include "quill_mark/projections/stack_depth_projection.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/validation_storage.hpp"
#include "support/error_text.hpp"

namespace depth = qm::stack_depth_projection;
namespace line = qm::line_prefix_projection;
namespace revealed = qm::revealed_range_projection;
namespace research = qm::stat_research_projection;
using nlohmann::json;
using qm::facts::DecisionFact;
using qm::store::Store;
using namespace qm::testing;

namespace {

// GoogleTest builds a new fixture object for each test, so the hands.sqlite3 files opened under
// `dir` belong to one test and no rows carry over to the next.
class DerivedSidecars : public ::testing::Test {
protected:
    TempDir dir;
};

// (player, event index) -> column name -> text, for one hand's rows.
std::map<std::pair<std::string, int64_t>, std::map<std::string, std::string>> rows_of(Store& store,
                                                                                      const std::string& table,
                                                                                      int64_t row_id) {
    // SQLite can bind values but not identifiers, so the table name is joined into the text and
    // only the row id is bound. The table must have hand_row_id, player and event_index columns.
    auto select = store.db->prepare("SELECT * FROM " + table + " WHERE hand_row_id = ?1");
    select.bind(1, row_id);
    std::map<std::pair<std::string, int64_t>, std::map<std::string, std::string>> out;
    while (select.step()) {
        std::map<std::string, std::string> row;
        // Values are flattened to text, so tests compare strings: a count reads as "20" and a SQL
        // null as "<null>".
        for (int i = 0; i < select.column_count(); ++i) row[select.column_name(i)] = text_of(select.column_value(i));
        // A second row with the same player and event index would overwrite the first, so the size
        // of the result counts distinct keys. A table without event_index would make stoll throw,
        // because row[] then yields an empty string.
        out[{row["player"], std::stoll(row["event_index"])}] = row;
    }
    return out;
}

// Reads the validation as the import stored it, undoing the storage encoding before parsing. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void; after a
// missing row the code therefore carries on to the column read.
json stored_validation_of(Store& store, int64_t row_id) {
    auto select = store.db->prepare("SELECT validation FROM hands WHERE id = ?1");
    select.bind(1, row_id);
    EXPECT_TRUE(select.step());
    return json::parse(qm::validation_storage::decode_text(select.column_value(0)));
}

TEST_F(DerivedSidecars, LaterRevealsClassifyEveryNonDrawDecision) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    // The rows come from the import itself, with no direct call to the projection, so this covers
    // the path from import to stored side table.
    const auto rows = rows_of(store, "revealed_range_decisions", row);
    EXPECT_EQ(rows.size(), 14u);  // 20 decisions less six draws
    for (const auto& [key, columns] : rows) EXPECT_NE(key.second, 10) << "draws get no rows";

    // Dee bets at event 13 in round 1 and shows at event 25 in round 3. The two draws in between,
    // in rounds 2 and 3, were both pat, so the cards shown are the cards held at the bet.
    const auto& bet = rows.at({"Dee", 13});
    EXPECT_EQ(bet.at("classification"), "unchanged_complete");
    EXPECT_EQ(bet.at("holding"), "2\u20137 7-high low");
    EXPECT_EQ(bet.at("observation"),
              R"({"basis":"later_reveal_unchanged","version":1,"classification":"unchanged_complete",)"
              R"("holding":"2–7 7-high low","rank_pattern":"2–7 7-5-4-3-2 low · 7-5-4-3-2 · suits 2-1-1-1",)"
              R"("cards":["7d","5c","4h","3s","2d"],"source_kind":"show","source_event":25,"source_line":null,)"
              R"("selected_event":13,"reveal_end_event":25,"interval_end_event":25,"selected_round":1,)"
              R"("reveal_round":3,"interval_end_round":3,"own_draws":2,"positive_draws":0,"pat_rounds":[2,3],)"
              R"("reason":null})");
    EXPECT_EQ(rows.at({"Cy", 12}).at("classification"), "unchanged_complete");
    // The same reveal cannot speak for Dee's call at event 2. Dee drew no cards after event 13, so
    // the exchange lies before it, at the draw at event 11.
    const auto& call = rows.at({"Dee", 2});
    EXPECT_EQ(call.at("classification"), "exchanged_before_reveal");
    EXPECT_EQ(json::parse(call.at("observation"))["reason"], "Recorded positive own exchange before reveal");
    // A decision without a later reveal still gets a row, with a classification and a reason; just
    // the holding is null. Readers can thus tell "no reveal" from "not projected".
    EXPECT_EQ(rows.at({"Ann", 3}).at("classification"), "no_complete_reveal");
    EXPECT_EQ(json::parse(rows.at({"Ann", 3}).at("observation"))["reason"], "No later complete source reveal");
    EXPECT_EQ(rows.at({"Ann", 3}).at("holding"), "<null>");

    // A changed source text retires the header and raises its generation.
    const std::string before = revealed::generation(*store.db);
    // One added space is enough to count as a changed source. No projection function is called
    // here, so the clearing checked below has to come from the database's own reaction to the
    // update.
    store.db->exec("UPDATE hands SET raw_text = raw_text || ' ' WHERE id = " + std::to_string(row));
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM revealed_range_hands"), 0);
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM revealed_range_decisions"), 0);
    // The generation is text holding an integer. It is compared with the value read before the
    // update, since the import may already have raised it; the step must be exactly one.
    EXPECT_EQ(std::stoll(revealed::generation(*store.db)), std::stoll(before) + 1);
    // With no pending row the query gives no value, which value_or turns into 0 so that the check
    // fails.
    EXPECT_GE(store.db->query_int64("SELECT revision FROM stat_research_pending").value_or(0), 1);
    // The research header survives the change, unlike the reveal header: the hand is marked
    // pending and its old research row stays in place.
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM stat_research_hands"), 1);
}

// Three players, Cy posting the big blind all in for less.
json short_blind_hand() {
    // Cy's stack of 1 goes in whole as the blind, while Ann's call of 2 is the full big blind. The
    // events are numbered from 0, so the call is event 2.
    json hand = draw_hand({{"Ann", 1, 100}, {"Bob", 2, 100}, {"Cy", 3, 1}},
                          {with_phase(ev("post", "Bob", 1), 0), with_phase(ev("post", "Cy", 1), 0),
                           with_phase(ev("call", "Ann", 2), 0)});
    return hand;
}

// A frame holds the table as it stands just before the event with the same index. Frame 2 still
// shows Ann with 100 and nothing put in, although event 2 is her call.
json frame(int index, int64_t pot, json players, int phase = 0) {
    return {{"index", index}, {"phase", phase}, {"pot", pot}, {"players", std::move(players)}};
}

// `stack` is what is left behind once `street` has been paid: Bob started with 100 and posted 1,
// giving 99 and 1.
json snap(const std::string& name, int64_t stack, int64_t street, bool folded = false) {
    return {{"name", name}, {"stack", stack}, {"street_contributed", street}, {"folded", folded}};
}

// Phase and position are fixed, so this suits first-round decisions in tests that do not depend on
// position. Pot and stack must agree with the frame of the same index, because the projections
// check facts against frames.
DecisionFact decision(const std::string& player, int64_t index, const std::string& kind, int64_t amount,
                      int64_t pot, int64_t stack, int64_t facing) {
    DecisionFact d;
    d.player = player;
    d.event_index = index;
    d.kind = kind;
    d.phase = 0;
    d.amount = amount;
    d.pot_before = pot;
    d.stack_before = stack;
    d.facing_bet = facing;
    d.position = "BTN";
    return d;
}

TEST_F(DerivedSidecars, StackDepthPricesTheFirstRoundAtTheFullBigBlind) {
    const json hand = short_blind_hand();
    const json validation = {
        {"valid", true},
        {"complete", true},
        {"frames", {frame(2, 2, {snap("Ann", 100, 0), snap("Bob", 99, 1), snap("Cy", 0, 1)})}}};
    // Ann faces 2 although the largest post on the table is 1: the short all-in blind does not
    // lower the price while Bob still has chips to play.
    auto value = depth::project(hand, {decision("Ann", 2, "call", 2, 2, 100, 2)}, &validation);
    ASSERT_EQ(value.state, "known");
    ASSERT_EQ(value.rows.size(), 1u);
    const auto& row = value.rows[0];
    EXPECT_EQ(row.actor_state, "known");
    EXPECT_EQ(row.effective_state, "known");
    EXPECT_EQ(row.reason, std::nullopt);
    EXPECT_EQ(row.actor_stack, 100);
    // The figure fits Bob's 99 behind plus the 1 he has posted, against Ann's 100. Cy's 0 plus 1
    // would give only 1, so the short stack does not set the depth.
    EXPECT_EQ(row.effective_stack, 100);
    EXPECT_EQ(row.big_blind, 2);
    EXPECT_EQ(row.pot_before, 2);
    // Cy is all in but has not folded, so he still counts as live.
    EXPECT_EQ(row.live_opponents, 2);

    // The price of the short post alone is refused.
    value = depth::project(hand, {decision("Ann", 2, "call", 2, 2, 100, 1)}, &validation);
    // A price mismatch is refused on the row and not by dropping it: the decision keeps its place
    // with an unavailable state and a reason.
    EXPECT_EQ(value.rows[0].reason, "Decision call price does not match source chronology");
    EXPECT_EQ(value.rows[0].actor_state, "unavailable");

    // With everybody else folded the effective stack does not apply.
    const json alone = {{"valid", true},
                        {"complete", true},
                        {"frames", {frame(2, 2, {snap("Ann", 100, 0), snap("Bob", 99, 1, true), snap("Cy", 0, 1, true)})}}};
    // Nobody else is funded, so the short post alone prices the call.
    value = depth::project(hand, {decision("Ann", 2, "call", 2, 2, 100, 1)}, &alone);
    // Not applicable differs from unavailable: the price of 1 was accepted and the decision is
    // sound, but there is no opponent to measure against. A reason is given all the same.
    EXPECT_EQ(value.rows[0].effective_state, "not_applicable");
    EXPECT_EQ(value.rows[0].live_opponents, 0);
    EXPECT_EQ(value.rows[0].reason, "No live enrolled opponent before decision");

    // Being valid is not enough; the validation must also be complete. The reason here sits on the
    // whole value, as there are no decisions to carry it.
    const json invalid = {{"valid", true}, {"complete", false}};
    EXPECT_EQ(depth::project(hand, {}, &invalid).reason, "Complete validated chronological source required");
}

TEST_F(DerivedSidecars, StackDepthReadoutsAndReaderFragments) {
    // No header: every field is still calculating.
    const auto pending = depth::readout(json::object());
    for (const auto field : depth::FIELDS) EXPECT_EQ(pending["values"][std::string(field)]["state"], "pending");
    EXPECT_EQ(pending["basis"], "predecision_call_inclusive");

    // The keys are the column aliases that the SQL fragments produce, so this object has the shape
    // of a row fetched through them.
    const json row = {{"_depth_state", "known"},          {"_depth_actor_state", "known"},
                      {"_depth_effective_state", "not_applicable"}, {"_depth_actor_stack", 100},
                      {"_depth_effective_stack", nullptr}, {"_depth_big_blind", 2},
                      {"_depth_pot_before", nullptr},      {"_depth_live_opponents", 0}};
    const auto known = depth::readout(row);
    // 100 chips over a big blind of 2 gives 50.0. Comparing the whole object also shows that a
    // known field carries nothing besides state and value.
    EXPECT_EQ(known["values"]["actor_stack_bb"], (json{{"state", "known"}, {"value", 50.0}}));
    // A pot of 0 is stored as null: the SPR fields are unavailable.
    EXPECT_EQ(known["values"]["actor_spr"]["state"], "unavailable");
    // Fields are judged one by one: the header and actor states are known, yet the effective stack
    // keeps its own state.
    EXPECT_EQ(known["values"]["effective_stack_bb"]["state"], "not_applicable");
    EXPECT_EQ(known["live_opponents"], 0);

    // Aliases and field names end up inside SQL text, so anything outside a fixed set throws. The
    // set depends on the function: "ctx" is refused by joins here but accepted by terms further
    // down. An unknown alias given to terms is reported with the same text as an unknown field.
    EXPECT_EQ(error_text([] { depth::joins("h", "ctx"); }), "Use exact internal depth aliases");
    EXPECT_EQ(error_text([] { depth::terms("actor_stack"); }), "Choose a recorded stack-depth field");
    EXPECT_EQ(error_text([] { depth::terms("actor_spr", "x"); }), "Choose a recorded stack-depth field");
    EXPECT_TRUE(depth::uses(json::array({{{"field", "effective_spr"}}})));
    EXPECT_FALSE(depth::uses(json::array({{{"field", "pot"}}})));

    // The fragments read an imported hand's rows.
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const auto terms = depth::terms("actor_stack_bb", "d", "depth");
    EXPECT_EQ(depth::terms("actor_spr", "ctx")[2], "ctx._depth_pot_before");
    // The select has a fixed layout that the loop relies on: player at 0, event index at 1, then
    // the depth columns, and the term last.
    auto select = store.db->prepare("SELECT d.player, d.event_index, " + depth::columns() + ", " + terms[3] +
                                    " FROM decision_facts d JOIN hands h ON h.id = d.hand_row_id " +
                                    depth::joins("h", "d") + " ORDER BY d.event_index");
    int rows = 0, decided = 0;
    while (select.step()) {
        ++rows;
        json fields = json::object();
        // Starts after the two key columns and stops before the term. A null matches neither
        // variant type, so its key is left out of `fields` and readout sees it as absent.
        for (int i = 2; i < select.column_count() - 1; ++i) {
            const auto value = select.column_value(i);
            if (const auto* number = std::get_if<int64_t>(&value)) fields[select.column_name(i)] = *number;
            if (const auto* text = std::get_if<std::string>(&value)) fields[select.column_name(i)] = *text;
        }
        EXPECT_EQ(fields["_depth_state"], "known");
        // The last column is read as an integer and summed; over the 20 rows it must come to 20.
        decided += static_cast<int>(select.column_int64(select.column_count() - 1));
        if (select.column_text(0) == "Dee" && select.column_int64(1) == 13) {
            // Dee bets 2 into 21 holding 92 behind, Cy 92 behind as well.
            EXPECT_EQ(depth::readout(fields)["values"]["actor_stack_bb"]["value"], 46.0);
            EXPECT_EQ(fields["_depth_effective_stack"], 92);
        }
    }
    // Stack depth covers draws too, hence 20 rows here against the 14 that the reveal table holds
    // for the same hand.
    EXPECT_EQ(rows, 20);
    EXPECT_EQ(decided, 20);
}

TEST_F(DerivedSidecars, ChoiceStreamNamesTheAggressorFaced) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    const auto header = query(*store.db, "SELECT state, reason, decision_count FROM line_prefix_hands");
    ASSERT_EQ(header.size(), 1u);
    // The stored reason is printed on failure, so a refused stream explains itself.
    EXPECT_EQ(text_of(header[0][0]), "known") << text_of(header[0][1]);
    EXPECT_EQ(text_of(header[0][2]), "20");
    const auto stream = rows_of(store, "line_prefix_events", row);
    // Facing only the big blind: posts are not aggressions.
    EXPECT_EQ(stream.at({"Dee", 2}).at("aggressor_position"), "no qualifying aggressor");
    EXPECT_EQ(stream.at({"Dee", 2}).at("opponent_count"), "3 opponents");
    // The list names the opponents still in and leaves out the actor, which is why three names
    // match "3 opponents".
    EXPECT_EQ(stream.at({"Dee", 2}).at("live_players"), R"(["Ann","Bob","Cy"])");
    // Cy faces Ann's raise at event 3. Dee then re-raises at event 6, so from event 7 on the
    // pointer moves to Dee.
    EXPECT_EQ(stream.at({"Cy", 5}).at("aggressor"), "Ann");
    EXPECT_EQ(stream.at({"Cy", 5}).at("aggressor_event_index"), "3");
    // After the re-raise the first raiser's level no longer matches.
    EXPECT_EQ(stream.at({"Ann", 7}).at("aggressor"), "Dee");
    EXPECT_EQ(stream.at({"Cy", 8}).at("aggressor"), "Dee");
    // Ann acted at event 7 and is no longer counted, leaving Dee alone against Cy.
    EXPECT_EQ(stream.at({"Cy", 8}).at("opponent_count"), "1 opponent");
    // Draws face nothing and keep the last betting pointer.
    EXPECT_EQ(stream.at({"Dee", 11}).at("aggressor_position"), "not facing a bet or raise");
    // Three pointers look back from event 13 by different rules: Dee's last decision of any kind
    // is the draw at 11, Dee's last betting decision is 6, and the table's last decision by anyone
    // is 12.
    EXPECT_EQ(stream.at({"Dee", 13}).at("prev_actor_decision"), "11");
    EXPECT_EQ(stream.at({"Dee", 13}).at("prev_actor_betting"), "6");
    EXPECT_EQ(stream.at({"Dee", 13}).at("prev_table_decision"), "12");
    // Dee's cards are shown at event 25, but the stream does not carry that later knowledge back
    // to this decision.
    EXPECT_EQ(stream.at({"Dee", 13}).at("holding_state"), "unknown");
}

TEST_F(DerivedSidecars, AnAutomaticCheckGetsNoStreamRow) {
    // The automatic mark exists only on the hand's event, since decision() sets nothing like it.
    // The projection therefore has to match the fact at index 2 to the event in the hand.
    const json hand = draw_hand({{"Ann", 1, 100}, {"Bob", 2, 100}},
                                {with_phase(ev("post", "Ann", 1), 0), with_phase(ev("post", "Bob", 2), 0),
                                 json{{"kind", "check"}, {"actor", "Bob"}, {"automatic", true}, {"phase", 0}},
                                 with_phase(ev("call", "Ann", 1), 0)});
    // Both frames hold the same amounts because a check moves no chips.
    const json frames = {frame(2, 3, {snap("Ann", 99, 1), snap("Bob", 98, 2)}),
                         frame(3, 3, {snap("Ann", 99, 1), snap("Bob", 98, 2)})};
    const json validation = {{"valid", true}, {"complete", true}, {"frames", frames}};
    std::vector<DecisionFact> decisions = {decision("Bob", 2, "check", 0, 3, 98, 0),
                                           decision("Ann", 3, "call", 1, 3, 99, 1)};
    // Research rows run parallel to the decisions, with the same players and event indexes in the
    // same order. The closing nullopts supply no parsed values, so the opponents must be read from
    // the context text, which is what the edits to `wrong` below rely on.
    const std::vector<qm::sidecar::ResearchRow> research_rows = {
        {"Bob", 2, "unknown", "", "", "", "", "", "", "", "", "", "", R"({"opponent_prior_draws":[{"player":"Ann","draws":[]}]})",
         std::nullopt, std::nullopt},
        {"Ann", 3, "unknown", "", "", "", "", "", "", "", "", "", "", R"({"opponent_prior_draws":[{"player":"Bob","draws":[]}]})",
         std::nullopt, std::nullopt}};
    const auto value = line::project(hand, decisions, "known", research_rows, &validation);
    ASSERT_EQ(value.state, "known") << value.reason.value_or("");
    ASSERT_EQ(value.rows.size(), 1u);
    EXPECT_EQ(value.rows[0].fact.player, "Ann");
    // The one earlier decision is the automatic check, and it does not count as a predecessor
    // either.
    EXPECT_EQ(value.rows[0].prev_table_decision, std::nullopt);
    EXPECT_EQ(value.rows[0].aggressor_position, "no qualifying aggressor");
    // Both facts are kept beside the single row, so the full set of decisions stays available
    // although one has no stream entry.
    EXPECT_EQ(value.facts.size(), 2u);

    // The actor among his own opponents makes the stream uncertifiable.
    auto wrong = research_rows;
    // Row 1 is Ann's, so her own name replaces Bob's. The edit is made on a copy to leave the good
    // rows untouched.
    wrong[1].context = R"({"opponent_prior_draws":[{"player":"Ann","draws":[]}]})";
    EXPECT_EQ(line::project(hand, decisions, "known", wrong, &validation).reason,
              "Causal opponent presence is not exact");
    // Text that does not parse comes back as a reason and not as an exception, and with other
    // wording than a list that parses but is wrong.
    wrong[1].context = "not json";
    EXPECT_EQ(line::project(hand, decisions, "known", wrong, &validation).reason,
              "Causal opponent presence unavailable");
}

TEST_F(DerivedSidecars, AStaleFactBagIsStoredUnavailable) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    const json hand = json::parse(store.db->query_text("SELECT canonical FROM hands WHERE id = " + std::to_string(row)).value());
    const std::string digest = store.db->query_text("SELECT digest FROM hands WHERE id = " + std::to_string(row)).value();
    const json validation = stored_validation_of(store, row);
    // Decisions are rebuilt from the stored canonical hand, so at this point they equal the facts
    // in the database. They are not const because one is altered later.
    auto decisions = qm::facts::project_hand(hand, row).decisions;

    // Rows read back from storage carry only the context text: the side
    // tables parse it and come to the same values.
    const auto current = research::project(hand, decisions, &validation);
    auto stored_rows = current.rows;
    for (auto& stored : stored_rows) {
        stored.later_reveal.reset();
        stored.opponents.reset();
    }
    const auto reread = revealed::project(hand, decisions, "known", stored_rows, &validation);
    ASSERT_EQ(reread.rows.size(), current.revealed_range->rows.size());
    for (size_t i = 0; i < reread.rows.size(); ++i) {
        EXPECT_EQ(reread.rows[i].observation, current.revealed_range->rows[i].observation);
    }
    const auto restream = line::project(hand, decisions, "known", stored_rows, &validation);
    ASSERT_EQ(restream.rows.size(), current.line_prefix->rows.size());
    for (size_t i = 0; i < restream.rows.size(); ++i) {
        EXPECT_EQ(restream.rows[i].live_players, current.line_prefix->rows[i].live_players);
    }

    // This must come after the comparisons above, which need unaltered facts. The projection does
    // not look at the stored facts and still reports "known"; the difference is caught in
    // write_rows. The digest passed there is the current one, so the facts alone are stale.
    decisions[0].position = "changed";
    const auto value = research::project(hand, decisions, &validation);
    ASSERT_TRUE(value.line_prefix);
    ASSERT_EQ(value.line_prefix->state, "known");
    line::write_rows(*store.db, row, digest, *value.line_prefix);
    const auto header = query(*store.db, "SELECT state, reason, decision_count FROM line_prefix_hands");
    // The refusal takes the place of the header written by the import: there is still one row, now
    // with a count of 0.
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(text_of(header[0][0]), "unavailable");
    EXPECT_EQ(text_of(header[0][1]), line::STALE_FACTS);
    EXPECT_EQ(text_of(header[0][2]), "0");
}

TEST_F(DerivedSidecars, UnavailableResearchGivesRefusalsInEverySideTable) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    const int64_t row = row_id_of(store, "2001");
    const std::string digest = store.db->query_text("SELECT digest FROM hands").value();
    // Apart from the reason the value is left at its defaults, with no side projections filled in,
    // so write_rows has to produce a refusal for each side table by itself.
    research::Value value;
    value.reason = "source exceeds bounded research limits";
    {
        // The savepoint groups the writes to several tables into one unit, and release() ends it
        // before the checks read them back.
        qm::core::Savepoint savepoint(*store.db, "refusal");
        research::write_rows(*store.db, row, digest, value);
        savepoint.release();
    }
    // These three tables store a fixed text of their own and not the research reason, so the cause
    // has to be looked up elsewhere.
    EXPECT_EQ(text_of(query(*store.db, "SELECT reason FROM revealed_range_hands")[0][0]),
              "Retrospective witness unavailable");
    EXPECT_EQ(text_of(query(*store.db, "SELECT reason FROM stack_depth_hands")[0][0]), "Stack-depth witness unavailable");
    EXPECT_EQ(text_of(query(*store.db, "SELECT reason FROM line_prefix_hands")[0][0]),
              "Certified prior-line source unavailable");
    // Pair depth's refusal carries the research reason.
    EXPECT_EQ(text_of(query(*store.db, "SELECT reason FROM pair_depth_hands WHERE state = 'unavailable'")[0][0]),
              value.reason);
    // The import had filled these tables for the same hand, so zero counts show that a refusal
    // also removes the earlier rows.
    for (const char* table : {"revealed_range_decisions", "stack_depth_decisions", "line_prefix_events",
                              "pair_depth_events", "pair_depth_opponents"}) {
        EXPECT_EQ(store.db->query_int64(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // A refusal is a finished result: the hand is not left queued for another attempt.
    EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM stat_research_pending"), 0);
}

}  // namespace
