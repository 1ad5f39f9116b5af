// Holding-condition envelopes read from imported hands: which stored
// before-event snapshot a targeted decision may see, and what a stale,
// foreign or missing research row turns into.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_holding_conditions.hpp"
#include "quill_mark/conditions/holding_predicate.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"

namespace holding_rows_test {

using nlohmann::json;
namespace ahc = qm::analysis_holding_conditions;
using qm::store::Store;

// Evaluates holding conditions over one imported hand along two roads and requires them to agree.
// On the envelope road, SQL builds one envelope per decision, admission turns it into a snapshot
// or a reason for having none, and the witness functions evaluate the conditions on it. The other
// road hands lineages to a filter that finds the stored rows itself. Tests edit the stat_research
// tables after the import to bring about each state, so envelopes have to be read again after
// every edit. These filters serve both as the game inside each expression and as the filters of
// the request, which admission requires to match.
const json FIVE_CARD_FILTERS = {
    {"family", "draw"}, {"variant", "five_card_draw"}, {"ruleset_id", "legacy.five_card_draw.v1"}};

// Any holding of at least one card: decided whenever the snapshot is counted.
json any_cards_condition() {
    return {{"target", {{"kind", "subject"}}},
            {"expression",
             {{"schema_version", 1},
              {"contract", qm::holding_predicates::contract_pin()},
              {"game", FIVE_CARD_FILTERS},
              {"predicate", {{"op", "count"}, {"min", 0}, {"max", 5}}}}}};
}

// Only the predicate is replaced; target, contract and game stay those of the base condition. The
// suit is taken literally, so a holding with As does not satisfy a condition on Ah.
json literal_cards_condition(const std::vector<std::string>& cards) {
    json condition = any_cards_condition();
    condition["expression"]["predicate"] = {
        {"op", "pattern"}, {"mode", "contains"}, {"suit_mode", "literal"}, {"cards", cards}};
    return condition;
}

class AnalysisHoldingRows : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;

    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
        // Later lookups take the hand by its number, so a failed import has to stop the test here.
        ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::two_calls_hand()})).imported, 1);
    }

    // Every decision's envelope and its stored context, in event order.
    struct Row {
        json envelope;
        // Kept as raw text because some tests remove the row behind it or store text that is not
        // JSON; the tests that need its members parse it themselves.
        std::string context;
    };
    std::vector<Row> envelopes(bool ready = true) {
        // tree_context_sql continues the WITH list opened here, reading src and adding the
        // relation held. The LEFT JOIN keeps a decision whose research row has been deleted; an
        // inner join would drop it and shift every index the tests use. Ordering by event_index
        // alone is enough because the store holds a single hand.
        const std::string sql = "WITH src AS (SELECT hand_row_id,player,event_index FROM decision_facts)" +
                                ahc::tree_context_sql("src", "held", ready) +
                                " SELECT q._holding_envelope,rd.context FROM held q LEFT JOIN stat_research_decisions "
                                "rd USING(hand_row_id,player,event_index) ORDER BY q.event_index";
        std::vector<Row> out;
        for (const auto& row : qm::testing::query(*store->db, sql)) {
            out.push_back({json::parse(qm::testing::text_of(row[0])), qm::testing::text_of(row[1])});
        }
        return out;
    }

    // Evaluates one condition, so the result has one witness, at index 0. Both arguments go in as
    // JSON text here; another test passes them as json values.
    json witnesses(const json& envelope) {
        return ahc::tree_witnesses(json::array({any_cards_condition()}).dump(), envelope.dump());
    }
};

TEST_F(AnalysisHoldingRows, BoundRowsAdmitTheirOwnSnapshot) {
    const auto rows = envelopes();
    // Without a minimum the loop below could pass by running over nothing.
    ASSERT_GE(rows.size(), 4u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.envelope.dump());
        EXPECT_EQ(row.envelope["source_state"], "known");
        const json stored = json::parse(row.context);
        const json admitted = ahc::admit_envelope(row.envelope);
        EXPECT_EQ(admitted["source_state"], "known");
        EXPECT_EQ(admitted["source"]["event_index"], stored["source_event"]);
        EXPECT_EQ(admitted["source"]["source_order"], stored["source_order"]);
        // The snapshot is compared as a whole object, so a further member taken over from the
        // stored context would fail the test.
        EXPECT_EQ(admitted["snapshot"], json({{"cards", stored["cards"]},
                                              {"unknown_count", stored["unknown_count"]},
                                              {"pending_replacements", stored["pending_replacements"]}}));
        // The hand records no hole cards, so the state may well be undecided. What is ruled out is
        // "unavailable", which would mean that the snapshot had not been admitted.
        EXPECT_NE(witnesses(row.envelope)[0]["state"], "unavailable");
    }
}

TEST_F(AnalysisHoldingRows, StaleForeignOrMissingRowsAreNeverRead) {
    const int64_t hand = qm::testing::row_id_of(*store, "2002");
    const std::string by_hand = " WHERE hand_row_id=" + std::to_string(hand);
    // Reads the store again on each call and returns two parallel lists: the state given by SQL
    // and the state the condition ends up with.
    const auto states = [&](bool ready = true) {
        std::vector<std::string> envelope, witness;
        for (const Row& row : envelopes(ready)) {
            envelope.push_back(row.envelope["source_state"]);
            witness.push_back(witnesses(row.envelope)[0]["state"]);
        }
        return std::pair{envelope, witness};
    };
    // std::all_of is true for an empty range, so an empty list is turned down explicitly.
    const auto all = [](const std::vector<std::string>& values, const std::string& value) {
        return !values.empty() && std::all_of(values.begin(), values.end(), [&](const auto& v) { return v == value; });
    };

    // Not installed: still being calculated for every row.
    auto [unready, unready_witness] = states(false);
    EXPECT_TRUE(all(unready, "calculating"));
    EXPECT_TRUE(all(unready_witness, "unavailable"));

    // A snapshot recorded one event earlier, or under a null source order
    // where the decision has one, is another clock.
    const auto first_event = qm::testing::query(*store->db, "SELECT min(event_index) FROM stat_research_decisions" + by_hand);
    const std::string first = qm::testing::text_of(first_event[0][0]);
    // Only the event number inside the context changes, not the key columns. The join therefore
    // still finds the row and SQL reports "known"; the mismatch comes to light at admission, which
    // turns the state to "unavailable" but keeps the source.
    store->db->exec("UPDATE stat_research_decisions SET context=json_set(context,'$.source_event',"
                    "json_extract(context,'$.source_event')-1)" + by_hand + " AND event_index=" + first);
    const auto moved = envelopes();
    EXPECT_EQ(moved[0].envelope["source_state"], "known");
    const json admitted = ahc::admit_envelope(moved[0].envelope);
    EXPECT_EQ(admitted["source_state"], "unavailable");
    EXPECT_FALSE(admitted["source"].is_null());
    EXPECT_EQ(witnesses(moved[0].envelope)[0]["state"], "unavailable");
    // The next decision of the same hand is untouched and still admitted, so one bad snapshot does
    // not spoil its neighbours.
    EXPECT_EQ(ahc::admit_envelope(moved[1].envelope)["source_state"], "known");

    // The decision's row is gone while its hand row is bound: unavailable.
    store->db->exec("DELETE FROM stat_research_decisions" + by_hand + " AND event_index=" + first);
    // Unlike the moved snapshot, a missing row is already reported by the envelope itself, before
    // admission.
    EXPECT_EQ(envelopes()[0].envelope["source_state"], "unavailable");

    // A previous-format hand row, or one bound to another digest, is still
    // being recalculated: its decisions are calculating, their conditions
    // unavailable.
    for (const std::string& damage :
         {"format_version=" + std::to_string(qm::stat_research_projection::FORMAT_VERSION - 1),
          "source_digest='" + std::string(64, '0') + "'"}) {
        SCOPED_TRACE(damage);
        // Each damage is made inside a savepoint, so the second one starts from an undamaged hand
        // row instead of adding to the first.
        store->db->exec("SAVEPOINT damage");
        store->db->exec("UPDATE stat_research_hands SET " + damage + by_hand);
        auto [envelope, witness] = states();
        // This includes the first decision, whose own row was deleted above: the state of the hand
        // row takes precedence over a missing decision row.
        EXPECT_TRUE(all(envelope, "calculating"));
        EXPECT_TRUE(all(witness, "unavailable"));
        // Index 1 is used because its decision row still exists. The witness state says
        // "unavailable", but the evaluation keeps the finer reason, "calculating", in its
        // knowledge.
        const json evaluation = ahc::evaluate_conditions(json::array({any_cards_condition()}),
                                                         ahc::admit_envelope(envelopes()[1].envelope))[0]["evaluation"];
        EXPECT_EQ(evaluation["knowledge"]["state"], "calculating");
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE is needed to close
        // it before the next round.
        store->db->exec("ROLLBACK TO damage");
        store->db->exec("RELEASE damage");
    }
}

TEST_F(AnalysisHoldingRows, AdmissionChecksTheGameBeforeAnyRead) {
    const json stage = {{"path", json::array()}, {"holding_conditions", json::array({any_cards_condition()})}};
    const json selection = {{"schema_version", 4}, {"stages", json::array({stage})}};
    json view = {{"params", json::object()}, {"analysis_selection", selection}, {"filters", FIVE_CARD_FILTERS}};
    // The view is changed in place. The receipt further down is built from the members written
    // here, so this call has to come first.
    ahc::prepare_request(*store->db, view);
    EXPECT_EQ(view["_holding_active"], true);
    EXPECT_EQ(view["_holding_generation"], qm::stat_research_projection::generation(*store->db));
    const json receipt = ahc::context(view);
    EXPECT_EQ(receipt["projection_generation"], view["_holding_generation"]);
    EXPECT_EQ(receipt["contract"], qm::holding_predicates::contract_pin());

    // A damaged research layout fails the read; another game fails first.
    store->db->exec("UPDATE meta SET value='bogus' WHERE key='" +
                    std::string(qm::stat_research_projection::GENERATION_KEY) + "'");
    json same = {{"params", json::object()}, {"analysis_selection", selection}, {"filters", FIVE_CARD_FILTERS}};
    const std::string read_failure = qm::testing::error_text([&] { ahc::prepare_request(*store->db, same); });
    EXPECT_NE(read_failure, "");
    // This copy is taken after the failed admission above, so the later check for _holding_active
    // also shows that the failed call left no such mark. Only the filters change; the condition
    // still names five-card draw.
    json other = same;
    other["filters"]["variant"] = "deuce_triple";
    other["filters"]["ruleset_id"] = "legacy.deuce_triple.v1";
    EXPECT_EQ(qm::testing::error_text([&] { ahc::prepare_request(*store->db, other); }),
              "Holding expressions require the exact selected pure-draw game");
    EXPECT_FALSE(other.contains("_holding_active"));

    // Two inspections at once, and an inspection without holding conditions.
    json two = {{"params", {{"holding_condition_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}},
                            {"size_range_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}}}},
                {"analysis_selection", selection},
                {"filters", FIVE_CARD_FILTERS}};
    EXPECT_EQ(qm::testing::error_text([&] { ahc::prepare_request(*store->db, two); }),
              "Inspect one exact condition partition at a time");
    // There is no selection at all in this view, so the inspection has no stage to point at.
    json bare = {{"params", {{"holding_condition_inspection", {{"stage_index", 0}, {"state", "nonmatch"}}}}}};
    EXPECT_EQ(qm::testing::error_text([&] { ahc::prepare_request(*store->db, bare); }),
              "Choose one exact holding-condition partition");
}

TEST_F(AnalysisHoldingRows, FilterAgreesWithTheEnvelopeRoad) {
    // The first condition holds for any full five-card holding, so for the edited rows below the
    // ace of hearts decides: row 2 has it and matches, row 3 has the ace of spades and does not.
    // Row 1 loses its stored snapshot and becomes unavailable.
    const json conditions = ahc::normalize(json::array({any_cards_condition(), literal_cards_condition({"Ah"})}));
    const int64_t hand = qm::testing::row_id_of(*store, "2002");
    // One lineage per decision, its subject at the decision. No hole card is
    // recorded in this hand, so two stored snapshots are given full
    // holdings (one with the ace, one without) and a third row is removed.
    const auto rows = envelopes();
    const auto where = [&](std::size_t i) {
        return " WHERE hand_row_id=" + std::to_string(hand) + " AND event_index=" + rows[i].envelope["event_index"].dump();
    };
    store->db->exec("DELETE FROM stat_research_decisions" + where(1));
    for (const auto& [i, cards] : {std::pair{2, "[\"Ah\",\"Kd\",\"2c\",\"3c\",\"4c\"]"},
                                   std::pair{3, "[\"As\",\"Kd\",\"2c\",\"3c\",\"4c\"]"}}) {
        // unknown_count is set to 0 together with the cards; otherwise a full holding would still
        // claim unknown cards.
        store->db->exec("UPDATE stat_research_decisions SET context=json_set(context,'$.cards',json('" +
                        std::string(cards) + "'),'$.unknown_count',0)" + where(static_cast<std::size_t>(i)));
    }
    json lineages = json::array();
    // Runs parallel to lineages: entry i is the combined state of lineage i. It is filled once,
    // before the later damage, and is not used after that.
    std::vector<std::string> expected;
    // The envelope road's witnesses by subject event.
    std::map<int64_t, json> measured;
    // Clears and refills the map from the store as it is now. It has to be called again after each
    // edit, because same_witnesses compares against whatever was read last.
    const auto read_envelopes = [&] {
        measured.clear();
        for (const Row& row : envelopes()) {
            measured[row.envelope["event_index"].get<int64_t>()] = ahc::tree_witnesses(conditions, row.envelope);
        }
    };
    read_envelopes();
    for (const Row& row : envelopes()) {
        lineages.push_back({{"hand_row_id", hand},
                            {"player", row.envelope["player"]},
                            {"subject_event", row.envelope["event_index"]},
                            {"faced_known", 0}});
        expected.push_back(ahc::combined(measured[row.envelope["event_index"].get<int64_t>()]));
    }
    // holding_witnesses is JSON text with one entry per filtered stage, and the measurements of
    // that entry hold one witness per condition. They must equal what the envelope road measured
    // for the same event.
    const auto same_witnesses = [&](const json& lineage) {
        const json added = json::parse(lineage["holding_witnesses"].get<std::string>());
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0]["measurements"], measured[lineage["subject_event"].get<int64_t>()]);
    };
    // One row in each of these three states, with the remainder indeterminate, means each pass of
    // the loop below has something to keep.
    for (const char* state : {"match", "nonmatch", "unavailable"}) {
        ASSERT_EQ(std::count(expected.begin(), expected.end(), state), 1) << state;
    }
    ASSERT_GE(std::count(expected.begin(), expected.end(), "indeterminate"), 1);

    // Both flags are needed for stored rows to be read; the last part of this test leaves out the
    // second one.
    const json view = {{"ready", true}, {"_analysis_choice_ready", true}};
    int checks = 0;
    // Counts how often the filter calls back while it works. Four filter calls follow, and the
    // total must reach at least four.
    const auto check = [&] { ++checks; };
    for (const char* wanted : {"match", "nonmatch", "indeterminate", "unavailable"}) {
        SCOPED_TRACE(wanted);
        // Matches are what the filter keeps when no inspection is given. The three other states
        // have to be asked for, with the same stage number, 2, that is passed to the filter.
        const json inspection =
            std::string(wanted) == "match" ? json(nullptr) : json({{"stage_index", 2}, {"state", wanted}});
        const auto filtered = ahc::filter_lineages(*store->db, check, view, lineages, conditions, 2, true, inspection);
        json survivors = json::array();
        // Survivors are collected in input order, so the later comparison tests both which
        // lineages were kept and their sequence.
        for (std::size_t i = 0; i < lineages.size(); ++i) {
            if (expected[i] == wanted) survivors.push_back(lineages[i]["subject_event"]);
        }
        json kept = json::array();
        for (const json& lineage : filtered.lineages) {
            kept.push_back(lineage["subject_event"]);
            const json added = json::parse(lineage["holding_witnesses"].get<std::string>());
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(added[0]["stage_index"], 2);
            EXPECT_EQ(ahc::combined(added[0]["measurements"]), wanted);
            same_witnesses(lineage);
        }
        EXPECT_EQ(kept, survivors);
        const json& receipt = filtered.receipt;
        // The receipt counts the whole input, not the kept part, so its numbers are the same in
        // all four passes whichever state is asked for.
        EXPECT_EQ(receipt["input_root_anchors"], lineages.size());
        for (const auto& [key, state] : std::vector<std::pair<const char*, const char*>>{
                 {"matching_root_anchors", "match"},
                 {"nonmatching_root_anchors", "nonmatch"},
                 {"indeterminate_root_anchors", "indeterminate"},
                 {"unavailable_root_anchors", "unavailable"}}) {
            EXPECT_EQ(receipt[key], std::count(expected.begin(), expected.end(), state)) << key;
        }
    }
    EXPECT_GT(checks, 3);

    // A stored context that is not JSON text admits no snapshot, on either
    // road.
    store->db->exec("UPDATE stat_research_decisions SET context='{\"cards\":'" + where(2));
    read_envelopes();
    // An empty callback is accepted in place of the counter.
    const auto broken = ahc::filter_lineages(*store->db, {}, view, lineages, conditions, 2, true,
                                             {{"stage_index", 2}, {"state", "unavailable"}});
    ASSERT_EQ(broken.lineages.size(), 2u);
    for (const json& lineage : broken.lineages) same_witnesses(lineage);

    // Input order is kept whatever it is.
    const auto reversed = [](const json& list) {
        json out = json::array();
        for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(*it);
        return out;
    };
    const auto backwards = ahc::filter_lineages(*store->db, {}, view, reversed(lineages), conditions, 0);
    const auto forwards = ahc::filter_lineages(*store->db, {}, view, lineages, conditions, 0);
    EXPECT_EQ(backwards.lineages, reversed(forwards.lineages));
    // The receipt holds counts, which must not depend on the order of the input.
    EXPECT_EQ(backwards.receipt, forwards.receipt);

    // An unproven choice stream leaves no decision to read.
    const auto unproven = ahc::filter_lineages(*store->db, {}, {{"ready", true}}, lineages, conditions, 0);
    EXPECT_TRUE(unproven.lineages.empty());
    EXPECT_EQ(unproven.receipt["unavailable_root_anchors"], lineages.size());
    // No conditions: every lineage passes and there is no receipt.
    const auto none = ahc::filter_lineages(*store->db, {}, view, lineages, json::array(), 0);
    // Equality with the input also shows that no holding_witnesses member is added when there is
    // nothing to evaluate.
    EXPECT_EQ(none.lineages, lineages);
    EXPECT_TRUE(none.receipt.is_null());
}

TEST_F(AnalysisHoldingRows, TreeFunctionCombinesEachEnvelope) {
    const json conditions = ahc::normalize(json::array({any_cards_condition(), literal_cards_condition({"Ah"})}));
    const int64_t hand = qm::testing::row_id_of(*store, "2002");
    // Two cards are known and three are not, yet the ace of hearts is among the known ones, so the
    // unknown cards cannot undo that match. The other player's full holding lacks it, which
    // settles a nonmatch.
    store->db->exec("UPDATE stat_research_decisions SET context=json_set(context,'$.cards',json('[\"Ah\",\"Kd\"]'),"
                    "'$.unknown_count',3) WHERE hand_row_id=" + std::to_string(hand) + " AND player='Ann'");
    store->db->exec("UPDATE stat_research_decisions SET context=json_set(context,'$.cards',json('[\"As\",\"Kd\",\"2c\","
                    "\"3c\",\"4c\"]'),'$.unknown_count',0) WHERE hand_row_id=" + std::to_string(hand) +
                    " AND player='Bob'");
    // The function has to exist on this connection before the SQL that names it is prepared, since
    // SQLite resolves function names at that point. Registration also fixes the set of expressions
    // it will evaluate.
    ahc::register_tree(*store->db, conditions);
    const std::string sql = "WITH src AS (SELECT hand_row_id,player,event_index FROM decision_facts)" +
                            ahc::tree_context_sql("src", "held", true) + " SELECT _holding_envelope," +
                            std::string(ahc::TREE_FUNCTION) + "(?1,_holding_envelope) FROM held ORDER BY event_index";
    // The conditions are bound as text to ?1, and each row's envelope is the second argument. The
    // result is a single state per row rather than a list of witnesses.
    auto select = store->db->prepare(sql);
    select.bind(1, conditions.dump());
    std::set<std::string> seen;
    while (select.step()) {
        const std::string envelope = qm::testing::text_of(select.column_value(0));
        const std::string state = qm::testing::text_of(select.column_value(1));
        // The same envelope text goes through the direct C++ calls, so the SQL function must agree
        // with them row by row.
        EXPECT_EQ(state, ahc::combined(ahc::tree_witnesses(conditions, envelope))) << envelope;
        seen.insert(state);
    }
    // The comparison above would also pass if every row had the same state; this makes sure that
    // three different outcomes were really seen.
    for (const char* state : {"match", "nonmatch", "indeterminate"}) EXPECT_EQ(seen.count(state), 1u) << state;

    // An expression outside the registration fails the statement.
    const json other = ahc::normalize(json::array({literal_cards_condition({"Kd"})}));
    // Preparing and binding succeed because the SQL is unchanged. The refusal comes at the first
    // step, when the function is handed a condition on a card that was not registered.
    auto refused = store->db->prepare(sql);
    refused.bind(1, other.dump());
    EXPECT_EQ(qm::testing::error_text([&] { refused.step(); }),
              "Line holding expressions must be registered before they are evaluated");
}

}  // namespace holding_rows_test
