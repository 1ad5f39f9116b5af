// Depth conditions over the lineages of one stage, read from imported
// hands: the measured quantities are the stored projection rows, the target
// and the faced counterparty are the recorded events the lineage names, and
// a missing, pending or foreign pair row is "calculating", never a
// measurement.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_depth.hpp"
#include "quill_mark/conditions/depth_witness.hpp"

namespace depth_lineages_test {

using nlohmann::json;
namespace dw = qm::depth_witness;
using qm::store::Store;
using qm::testing::query;
using qm::testing::text_of;

// Builds one raw condition. Bounds are ratios in ten-thousandths, so 10000 stands for 1 and 40000
// for 4, and a null upper leaves the range open above. The target defaults to the lineage's own
// subject decision.
json depth_condition(const char* field, int64_t lower, const json& upper, const json& counterparty = nullptr,
                     const json& target = {{"kind", "subject"}}) {
    json out = {{"field", field}, {"target", target}, {"lower_bps", lower}, {"upper_bps", upper}};
    // The key is left out rather than written as null, so a condition without a counterparty has
    // no such member when it reaches normalize.
    if (!counterparty.is_null()) out["counterparty"] = counterparty;
    return out;
}

// Selects the sole live opponent. It picks nobody when several are live: the first test expects
// such a condition to be not applicable, with the reason "multiple_live_opponents".
const json ONLY_LIVE = {{"kind", "only_live"}};

// std::get throws if the column holds another type, NULL included, so an unexpected row stops the
// test instead of being read as zero.
int64_t number(const qm::core::SqlValue& value) { return std::get<int64_t>(value); }

// Shared setup for the tests: one imported four-player hand, a view saying which projections may
// be read, and helpers that read the expected figures straight from the stored tables. The tests
// can thus compare the filter's answers with numbers it did not supply. The store is declared
// after its directory, so it is destroyed first.
class DepthLineages : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;
    int64_t hand = 0;
    json view;

    void SetUp() override {
        store = qm::testing::store_with_hands(dir, json::array({qm::testing::four_player_hand()}));
        hand = qm::testing::row_id_of(*store, "2001");
        // The view carries two separate permissions: which depth projections are ready, and
        // whether the choice stream is proven. Tests change one at a time, and dropping the second
        // turns every lineage unavailable.
        view = {{"_depth_ready", qm::analysis_depth_conditions::readiness(*store->db)},
                {"_analysis_choice_ready", true}};
        // Later tests expect real measurements, so setup stops here unless both projections are
        // ready. The comparison is with the whole object, so an extra or absent member fails too.
        ASSERT_EQ(view["_depth_ready"], json({{"pair", true}, {"aggregate", true}}));
    }

    // Begins with a space and ends after a complete term, so callers can glue it to a table name
    // and append further AND terms.
    std::string by_hand() const { return " WHERE hand_row_id=" + std::to_string(hand); }

    // One subject lineage per betting decision that has both stored depth
    // rows, in event order.
    json subject_lineages() {
        json out = json::array();
        // The inner join drops decisions lacking either row, and the ordering matters: later
        // checks compare lists of survivors position by position.
        for (const auto& row : query(*store->db, "SELECT d.player,d.event_index FROM stack_depth_decisions d JOIN "
                                                 "pair_depth_events e USING(hand_row_id,player,event_index) WHERE "
                                                 "d.hand_row_id=" + std::to_string(hand) + " ORDER BY d.event_index")) {
            // faced_known is 0 because these lineages name no faced episode. Conditions on the
            // subject or on a live opponent need none; the faced-event test builds its own
            // lineage.
            out.push_back({{"hand_row_id", hand},
                           {"player", text_of(row[0])},
                           {"subject_event", number(row[1])},
                           {"faced_known", 0}});
        }
        return out;
    }

    // Runs the filter as stage 3, which is why inspections and witnesses in these tests carry
    // stage_index 3. A null inspection returns the matching lineages, while an inspection returns
    // the partition it names. A null read_view falls back to the fixture's view.
    dw::Filtered filter(const json& lineages, const json& conditions, const json& inspection = nullptr,
                        const json& read_view = nullptr) {
        return dw::filter_lineages(*store->db, {}, read_view.is_null() ? view : read_view, lineages,
                                   dw::normalize(conditions), 3, true, inspection);
    }

    // The live opponents' stacks stored for one decision.
    std::vector<int64_t> live_stacks(const json& lineage) {
        // The length of the result matters as much as its values: exactly one entry is the case
        // where ONLY_LIVE applies.
        std::vector<int64_t> out;
        for (const auto& row : query(*store->db, "SELECT opponent_stack FROM pair_depth_opponents" + by_hand() +
                                                     " AND player='" + lineage["player"].get<std::string>() +
                                                     "' AND event_index=" + lineage["subject_event"].dump() +
                                                     " AND opponent_state='live'")) {
            out.push_back(number(row[0]));
        }
        return out;
    }

    std::pair<int64_t, int64_t> actor_depth(const json& lineage) {
        const auto rows = query(*store->db, "SELECT actor_stack,big_blind FROM stack_depth_decisions" + by_hand() +
                                                " AND player='" + lineage["player"].get<std::string>() +
                                                "' AND event_index=" + lineage["subject_event"].dump());
        // Returns the stack first and the big blind second, the same order as a witness's
        // numerator and denominator. at() throws if the decision has no stored row.
        return {number(rows.at(0)[0]), number(rows.at(0)[1])};
    }

    // Every lineage's witnesses by subject event and field, gathered over
    // all four partitions.
    std::map<int64_t, std::map<std::string, json>> all_witnesses(const json& lineages, const json& conditions) {
        std::map<int64_t, std::map<std::string, json>> out;
        // One run returns a single partition, so four runs are needed to see every lineage.
        // Callers compare the result's size with the input's to prove that none fell outside the
        // four states.
        for (const char* state : {"match", "nonmatch", "not_applicable", "unavailable"}) {
            for (const json& lineage : filter(lineages, conditions, {{"stage_index", 3}, {"state", state}}).lineages) {
                // The key is the event index alone, so the lineages passed in must belong to one
                // hand; equal indexes from two hands would overwrite each other.
                out[lineage["subject_event"].get<int64_t>()] = witnesses_of(lineage);
            }
        }
        return out;
    }

    // The stage's witnesses of one survivor by their condition's field.
    static std::map<std::string, json> witnesses_of(const json& lineage) {
        // The witnesses travel inside the lineage as JSON text, not as a nested value, so they
        // must be parsed before use.
        const json added = json::parse(lineage["depth_witnesses"].get<std::string>());
        EXPECT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0]["stage_index"], 3);
        std::map<std::string, json> out;
        // Keyed by field name, so two conditions on the same field would leave only the later
        // witness. The condition lists in these tests therefore use each field once.
        for (const json& witness : added[0]["measurements"]) out[witness["condition"]["field"]] = witness;
        return out;
    }
};

// Expected states from the stored rows alone: the actor's stack in big
// blinds against a bound, and the only live opponent's stack.
TEST_F(DepthLineages, FilterMeasuresTheStoredRows) {
    const json lineages = subject_lineages();
    ASSERT_GE(lineages.size(), 5u);
    // A bound between the shallowest and deepest actor so both sides occur.
    std::vector<int64_t> ratios;
    for (const json& lineage : lineages) {
        const auto [stack, big_blind] = actor_depth(lineage);
        // Multiplying before dividing keeps the fraction: a stack of 2550 with a big blind of 100
        // gives 255000, or 25.5 big blinds. Truncation cannot change the outcome, since a
        // whole-number bound is reached by the truncated ratio exactly when the true ratio reaches
        // it.
        ratios.push_back(stack * 10000 / big_blind);
    }
    // The midpoint is rounded up so that it lies above the minimum whenever the ratios differ, and
    // not above the maximum. With 20000 and 20001 it gives 20001, leaving one actor on each side;
    // rounding down would give 20000 and no nonmatch.
    const int64_t bound = (*std::min_element(ratios.begin(), ratios.end()) +
                           *std::max_element(ratios.begin(), ratios.end()) + 1) / 2;
    // Fails when all ratios are equal, because the midpoint then equals the minimum and no bound
    // can split the actors.
    ASSERT_LT(*std::min_element(ratios.begin(), ratios.end()), bound);
    const json conditions = {depth_condition("actor_stack_bb", bound, nullptr),
                             depth_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE)};

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < lineages.size(); ++i) {
        const auto live = live_stacks(lineages[i]);
        const std::string actor = ratios[i] >= bound ? "match" : "nonmatch";
        // No live opponent, or several: the selector does not apply.
        const std::string opponent = live.size() == 1 ? "match" : "not_applicable";
        // A failed actor condition decides the lineage even if the opponent selector does not
        // apply, so nonmatch takes precedence over not_applicable. When the actor passes, the
        // opponent's state is the result; its bound of 0 with no upper limit accepts a sole live
        // opponent's stack.
        expected.push_back(actor == "nonmatch" ? "nonmatch" : opponent);
    }
    for (const char* state : {"match", "nonmatch"}) {
        // Guards against an empty proof: if the hand gave no match or no nonmatch, the comparisons
        // below could pass without testing that side.
        ASSERT_GE(std::count(expected.begin(), expected.end(), state), 1) << state;
    }

    for (const char* wanted : {"match", "nonmatch", "not_applicable"}) {
        SCOPED_TRACE(wanted);
        // Matches are what the filter returns by default, so that pass sends no inspection. The
        // other two must name their partition.
        const json inspection =
            std::string(wanted) == "match" ? json(nullptr) : json({{"stage_index", 3}, {"state", wanted}});
        const auto filtered = filter(lineages, conditions, inspection);
        json kept = json::array(), survivors = json::array();
        for (std::size_t i = 0; i < lineages.size(); ++i) {
            if (expected[i] == wanted) survivors.push_back(lineages[i]["subject_event"]);
        }
        for (const json& lineage : filtered.lineages) {
            kept.push_back(lineage["subject_event"]);
            auto measured = witnesses_of(lineage);
            // Both witnesses are present whatever the lineage's state, so a nonmatching actor does
            // not stop the opponent from being measured too.
            ASSERT_EQ(measured.size(), 2u);
            const json& actor = measured["actor_stack_bb"];
            const json& opponent = measured["opponent_stack_bb"];
            const auto [stack, big_blind] = actor_depth(lineage);
            EXPECT_EQ(actor["numerator"], stack);
            EXPECT_EQ(actor["denominator"], big_blind);
            EXPECT_EQ(actor["source"]["player"], lineage["player"]);
            EXPECT_EQ(actor["source"]["event_index"], lineage["subject_event"]);
            const auto live = live_stacks(lineage);
            if (live.size() == 1) {
                EXPECT_EQ(opponent["numerator"], live[0]);
                EXPECT_EQ(opponent["counterparty"]["opponent_state"], "live");
            } else if (live.size() > 1) {
                EXPECT_EQ(opponent["reason"], "multiple_live_opponents");
            }
        }
        // Compares the events in order, so a lineage that is missing, extra or moved fails here.
        EXPECT_EQ(kept, survivors);
        const json& receipt = filtered.receipt;
        // The receipt counts the whole input, not the partition returned, so the same totals must
        // appear in all three passes.
        EXPECT_EQ(receipt["input_root_anchors"], lineages.size());
        EXPECT_EQ(receipt["calculating_root_anchors"], 0);
        for (const auto& [key, state] : std::vector<std::pair<const char*, const char*>>{
                 {"matching_root_anchors", "match"},
                 {"nonmatching_root_anchors", "nonmatch"},
                 {"not_applicable_root_anchors", "not_applicable"},
                 {"unavailable_root_anchors", "unavailable"}}) {
            // No expected entry is "unavailable", so that count must be zero: every stored row
            // here can be measured.
            EXPECT_EQ(receipt[key], std::count(expected.begin(), expected.end(), state)) << key;
        }
    }

    // Input order is kept whatever it is; no conditions pass everything.
    const auto reversed = [](const json& list) {
        json out = json::array();
        for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(*it);
        return out;
    };
    const auto forwards = filter(lineages, conditions);
    const auto backwards = filter(reversed(lineages), conditions);
    EXPECT_EQ(reversed(backwards.lineages), forwards.lineages);
    EXPECT_EQ(backwards.receipt, forwards.receipt);
    // With an empty condition list there is no stage to report, so the receipt is null rather than
    // a set of zero counts.
    const auto none = dw::filter_lineages(*store->db, {}, view, lineages, json::array(), 0);
    EXPECT_EQ(none.lineages, lineages);
    EXPECT_TRUE(none.receipt.is_null());
    // Alone or beside a pair condition, each condition's witness is the
    // same: a projection no condition reads changes no answer.
    const auto both = all_witnesses(lineages, conditions);
    ASSERT_EQ(both.size(), lineages.size());
    for (std::size_t n = 0; n < conditions.size(); ++n) {
        const auto alone = all_witnesses(lineages, json::array({conditions[n]}));
        ASSERT_EQ(alone.size(), lineages.size());
        for (const auto& [event, measured] : alone) {
            const std::string field = conditions[n]["field"];
            EXPECT_EQ(measured.at(field), both.at(event).at(field)) << field << " at " << event;
        }
    }

    // Every witness is the one the full envelope of the tree road gives,
    // over every quantity and selector the stage reads.
    const json wide = dw::normalize(json::array(
        {depth_condition("actor_stack_bb", bound, nullptr), depth_condition("effective_spr", 0, 40000),
         depth_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE),
         depth_condition("pair_remaining_stack_bb", 0, 500000, ONLY_LIVE),
         depth_condition("pair_commitment_spr", 10000, nullptr, {{"kind", "position"}, {"position", "BB"}})}));
    std::map<int64_t, json> envelopes;
    // Builds the full envelope for every decision of the hand in SQL. The two constant columns
    // mark each row's target and choice as available, so a difference from the filter's witnesses
    // cannot come from those flags.
    for (const auto& row : query(*store->db, "WITH src AS (SELECT hand_row_id,player,event_index,source_order,phase,"
                                             "betting_round,1 AS _range_target_available,1 AS _range_choice_known "
                                             "FROM decision_facts" + by_hand() + ")" +
                                                 dw::context_sql("src", "ctx", view["_depth_ready"]) +
                                                 " SELECT event_index,_depth_envelope FROM ctx")) {
        envelopes[number(row[0])] = dw::decode(json(text_of(row[1])));
    }
    const auto measured = all_witnesses(lineages, wide);
    ASSERT_EQ(measured.size(), lineages.size());
    std::set<std::string> states;
    for (const auto& [event, by_field] : measured) {
        for (const json& item : wide) {
            const json expected_witness = dw::evaluate(item, envelopes.at(event));
            EXPECT_EQ(by_field.at(item["field"].get<std::string>()), expected_witness) << item << " at " << event;
            // The reason is dumped rather than read as a string because it may be null, as dump
            // also turns null into text.
            states.insert(expected_witness["state"].get<std::string>() + "/" + expected_witness["reason"].dump());
        }
    }
    // Requires at least four different state and reason pairs, so that the agreement above is not
    // shown for one easy outcome alone.
    EXPECT_GE(states.size(), 4u);

    // An unproven choice stream measures nothing.
    const auto unproven = filter(lineages, conditions, nullptr, {{"_depth_ready", view["_depth_ready"]}});
    EXPECT_TRUE(unproven.lineages.empty());
    EXPECT_EQ(unproven.receipt["unavailable_root_anchors"], lineages.size());
}

// The choice-stream proof belongs to each hand: lineages of a hand whose
// stream is not proven read nothing, interleaved with those of a proven one.
TEST_F(DepthLineages, TheProofIsPerHand) {
    ASSERT_EQ(qm::testing::import_hands(*store, json::array({qm::testing::two_calls_hand()})).imported, 1);
    const int64_t other = qm::testing::row_id_of(*store, "2002");
    // Removes just this hand's row from line_prefix_hands. Its decisions stay stored, so a refusal
    // must come from the lost proof and not from absent data.
    store->db->exec("DELETE FROM line_prefix_hands WHERE hand_row_id=" + std::to_string(other));
    // With a bare column beside min(), SQLite takes player from the row holding the minimum, so
    // both values describe the hand's first decision.
    const auto decision = query(*store->db, "SELECT player,min(event_index) FROM decision_facts WHERE hand_row_id=" +
                                                std::to_string(other));
    const json proven = subject_lineages();
    json mixed = json::array();
    for (const json& lineage : proven) {
        json unproven = lineage;
        unproven["hand_row_id"] = other;
        unproven["player"] = text_of(decision.at(0)[0]);
        unproven["subject_event"] = number(decision.at(0)[1]);
        // Each proven lineage follows a copy of the same unproven one. Five proven lineages make
        // ten inputs, of which five must be kept and five refused, so repeated lineages are
        // counted separately and not merged.
        mixed.push_back(unproven);
        mixed.push_back(lineage);
    }
    // A lower bound of 0 with no upper bound accepts any measured stack, which leaves the proof as
    // the sole thing separating the two hands.
    const json conditions = {depth_condition("actor_stack_bb", 0, nullptr)};
    const auto kept = filter(mixed, conditions);
    EXPECT_EQ(kept.lineages.size(), proven.size());
    for (const json& lineage : kept.lineages) EXPECT_EQ(lineage["hand_row_id"], hand);
    const auto refused = filter(mixed, conditions, {{"stage_index", 3}, {"state", "unavailable"}});
    ASSERT_EQ(refused.lineages.size(), proven.size());
    for (const json& lineage : refused.lineages) {
        EXPECT_EQ(witnesses_of(lineage)["actor_stack_bb"]["reason"], "choice_unavailable");
    }
}

// A pair row that is missing, still building or of another contract, and a
// pair projection that is not installed, are all pending: pair fields are
// "projection_calculating" while the aggregate fields are still measured.
TEST_F(DepthLineages, PendingPairRowsAreCalculating) {
    const json lineages = subject_lineages();
    const json conditions = {depth_condition("actor_stack_bb", 0, nullptr),
                             depth_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE)};
    // Checks a pending pair row from both sides: the receipt passed in, then a fresh inspection of
    // the unavailable partition. Calculating lineages are also counted as unavailable, so both
    // totals equal the input size.
    const auto all_pending = [&](const dw::Filtered& filtered) {
        EXPECT_EQ(filtered.receipt["calculating_root_anchors"], lineages.size());
        EXPECT_EQ(filtered.receipt["unavailable_root_anchors"], lineages.size());
        EXPECT_EQ(filtered.receipt["matching_root_anchors"], 0);
        // This second run uses the fixture's own view and the database as it stands now, so the
        // helper suits changes made to the rows but not a changed view.
        const auto inspected = filter(lineages, conditions, {{"stage_index", 3}, {"state", "unavailable"}});
        ASSERT_EQ(inspected.lineages.size(), lineages.size());
        for (const json& lineage : inspected.lineages) {
            auto measured = witnesses_of(lineage);
            // The aggregate condition still matches by itself; the pending pair condition is what
            // makes the whole lineage unavailable.
            EXPECT_EQ(measured["actor_stack_bb"]["state"], "match");
            EXPECT_EQ(measured["opponent_stack_bb"]["reason"], "projection_calculating");
            EXPECT_EQ(measured["opponent_stack_bb"]["knowledge"], "calculating");
        }
    };
    {
        SCOPED_TRACE("not installed");
        json unready = view;
        unready["_depth_ready"]["pair"] = false;
        const auto filtered = filter(lineages, conditions, nullptr, unready);
        // Only the receipt is checked here, because all_pending would inspect with the ready view
        // and find the pair rows measurable.
        EXPECT_EQ(filtered.receipt["calculating_root_anchors"], lineages.size());
    }
    // Keeps a copy of the pair row so that it can be put back in altered states after the original
    // is deleted.
    store->db->exec("CREATE TEMP TABLE kept_pair AS SELECT * FROM pair_depth_hands" + by_hand());
    store->db->exec("DELETE FROM pair_depth_hands" + by_hand());
    {
        SCOPED_TRACE("missing");
        all_pending(filter(lineages, conditions));
    }
    store->db->exec("UPDATE kept_pair SET state='building'");
    store->db->exec("INSERT INTO pair_depth_hands SELECT * FROM kept_pair");
    {
        SCOPED_TRACE("building");
        all_pending(filter(lineages, conditions));
    }
    store->db->exec("DELETE FROM pair_depth_hands" + by_hand());
    store->db->exec("UPDATE kept_pair SET contract_hash='" + std::string(64, 'e') + "',state='unavailable'");
    // Published under another contract: written as building, then marked.
    store->db->exec("UPDATE kept_pair SET state='building'");
    store->db->exec("INSERT INTO pair_depth_hands SELECT * FROM kept_pair");
    // The row ends up in a state other than building, so this case does not merely repeat the
    // previous one: the changed contract hash is what sets it apart.
    store->db->exec("UPDATE pair_depth_hands SET state='unavailable'" + by_hand());
    {
        SCOPED_TRACE("another contract");
        all_pending(filter(lineages, conditions));
    }

    // Readiness must be exact.
    json vague = view;
    // Leaves out the aggregate member. The read must throw rather than treat the absent answer as
    // false.
    vague["_depth_ready"] = {{"pair", true}};
    EXPECT_EQ(qm::testing::error_text([&] { filter(lineages, conditions, nullptr, vague); }),
              "Depth source reads require exact projection readiness");
}

// Faced targets and faced-action counterparties name recorded events of the
// lineage's faced episode: Dee re-raises after Ann's raise, Bob's fold and
// Cy's call.
TEST_F(DepthLineages, FacedEventsAreTheEpisodeActions) {
    std::map<std::string, int64_t> at;
    for (const auto& row : query(*store->db, "SELECT player,kind,event_index FROM decision_facts" + by_hand() +
                                                 " ORDER BY event_index")) {
        // emplace keeps the first entry for a key, and rows arrive in event order, so each name
        // such as "Dee:raise" points to that player's earliest action of that kind.
        at.emplace(text_of(row[0]) + ":" + text_of(row[1]), number(row[2]));
    }
    // Checked before the lookups below, since operator[] would quietly add a missing name with
    // event index 0.
    ASSERT_TRUE(at.count("Ann:raise") && at.count("Cy:call") && at.count("Dee:raise"));
    // Dee's raise is the subject, and the episode she faced runs from Ann's raise to Cy's call,
    // both ends being recorded event indexes.
    const json lineage = {{"hand_row_id", hand},
                          {"player", "Dee"},
                          {"subject_event", at["Dee:raise"]},
                          {"faced_start", at["Ann:raise"]},
                          {"faced_end", at["Cy:call"]},
                          {"faced_known", 1}};
    const json cursor = {{"kind", "faced_action"}, {"event", "cursor"}};
    // Ordinals count from zero within the episode: index 0 resolves to Ann's raise, while the
    // cursor above resolves to Cy's call at its end.
    const auto ordinal = [](int index) { return json{{"kind", "faced_action"}, {"event", "ordinal"}, {"index", index}}; };
    const json conditions = {depth_condition("actor_stack_bb", 0, nullptr, nullptr, ordinal(0)),
                             depth_condition("opponent_stack_bb", 0, nullptr, cursor),
                             depth_condition("actor_spr", 0, nullptr, nullptr, ordinal(40))};
    // Ordinal 40 lies far past the episode's end, so its condition cannot be measured and the
    // whole lineage lands in the unavailable partition. That is why this inspection is needed to
    // see the two witnesses that did resolve.
    const auto filtered = filter(json::array({lineage}), conditions, {{"stage_index", 3}, {"state", "unavailable"}});
    ASSERT_EQ(filtered.lineages.size(), 1u);
    auto by_field = witnesses_of(filtered.lineages[0]);
    const json& first = by_field["actor_stack_bb"];
    EXPECT_EQ(first["state"], "match");
    // With a faced action as target, the stack measured is Ann's, not that of the lineage's player
    // Dee.
    EXPECT_EQ(first["source"]["player"], "Ann");
    EXPECT_EQ(first["source"]["event_index"], at["Ann:raise"]);
    const json& faced = by_field["opponent_stack_bb"];
    EXPECT_EQ(faced["counterparty"]["player"], "Cy");
    EXPECT_EQ(faced["identity"]["source"]["event_index"], at["Cy:call"]);
    EXPECT_EQ(faced["identity"]["state"], "known");
    // Past the episode's betting actions there is no decision to bind.
    EXPECT_EQ(by_field["actor_spr"]["reason"], "source_mismatch");

    // An unknown episode locates nothing.
    json unknown = lineage;
    // The start and end events are left in place, so this shows that the flag alone decides
    // whether the episode may be used.
    unknown["faced_known"] = 0;
    const auto lost = filter(json::array({unknown}), conditions, {{"stage_index", 3}, {"state", "unavailable"}});
    ASSERT_EQ(lost.lineages.size(), 1u);
    for (const auto& [field, witness] : witnesses_of(lost.lineages[0])) {
        // The reason tells which part failed: a lost counterparty reports its identity, while a
        // lost target reports the target.
        EXPECT_EQ(witness["reason"], field == "opponent_stack_bb" ? "faced_identity_unavailable" : "target_unavailable")
            << field;
    }
}

// The tree road's envelope carries only what its registered conditions
// read; every list drawn from them must answer over it as over the whole
// envelope, whichever projections are ready.
TEST_F(DepthLineages, TheTreeEnvelopeAnswersAsTheWholeOne) {
    const json lineages = subject_lineages();
    std::vector<int64_t> ratios;
    for (const json& lineage : lineages) {
        const auto [stack, big_blind] = actor_depth(lineage);
        ratios.push_back(stack * 10000 / big_blind);
    }
    const int64_t bound = (*std::min_element(ratios.begin(), ratios.end()) +
                           *std::max_element(ratios.begin(), ratios.end()) + 1) / 2;
    const json wide = dw::normalize(
        json::array({depth_condition("actor_stack_bb", bound, nullptr), depth_condition("effective_spr", 0, 40000),
                     depth_condition("opponent_stack_bb", 0, nullptr, ONLY_LIVE),
                     depth_condition("pair_remaining_stack_bb", 0, 500000, ONLY_LIVE),
                     depth_condition("pair_commitment_spr", 10000, nullptr, {{"kind", "position"}, {"position", "BB"}})}),
        true);
    // Registered unions: everything, the aggregate side, the pair side, and
    // each condition alone.
    std::vector<json> unions = {wide, json::array({wide[0], wide[1]}), json::array({wide[2], wide[3], wide[4]})};
    // Makes eight registered unions in all: the three above and five with a single condition each.
    for (const json& item : wide) unions.push_back(json::array({item}));
    const std::string source =
        "WITH src AS (SELECT hand_row_id,player,event_index,source_order,phase,betting_round,"
        "1 AS _range_target_available,1 AS _range_choice_known FROM decision_facts" + by_hand() + ")";
    // Returns the envelopes as stored text, undecoded, because their lengths and exact equality
    // are compared below.
    const auto envelopes = [&](const std::string& stage) {
        std::map<int64_t, std::string> out;
        for (const auto& row : query(*store->db, source + stage + " SELECT event_index,_depth_envelope FROM ctx")) {
            out[number(row[0])] = text_of(row[1]);
        }
        return out;
    };
    std::set<std::string> states;
    std::size_t compared = 0;
    // Covers both projections ready, neither ready, and the aggregate ready without the pair.
    // Readiness may be a plain false as well as an object.
    for (const json& ready : {view["_depth_ready"], json(false), json({{"pair", false}, {"aggregate", true}})}) {
        const auto whole = envelopes(dw::context_sql("src", "ctx", ready));
        ASSERT_GE(whole.size(), lineages.size());
        for (const json& registered : unions) {
            const auto narrow = envelopes(dw::tree_context_sql("src", "ctx", registered, ready));
            ASSERT_EQ(narrow.size(), whole.size());
            std::size_t narrow_length = 0, whole_length = 0;
            // A fresh in-memory connection for each union keeps functions registered for one union
            // from answering for the next. It needs no tables, since the functions receive the
            // conditions and envelope as arguments.
            qm::core::Connection functions(":memory:");
            dw::register_tree(functions, registered);
            std::vector<json> lists = {registered};
            // For a single condition the list by itself would equal the registered union, so it is
            // not added twice.
            if (registered.size() > 1) {
                for (const json& item : registered) lists.push_back(json::array({item}));
            }
            for (const auto& [event, text] : whole) {
                const std::string& narrowed = narrow.at(event);
                narrow_length += narrowed.size();
                whole_length += text.size();
                for (const json& list : lists) {
                    const json expected = dw::tree_witnesses(list, json(text));
                    EXPECT_EQ(dw::tree_witnesses(list, json(narrowed)), expected) << list << " at " << event;
                    for (const json& witness : expected) states.insert(witness["state"].get<std::string>());
                    for (const char* function : {dw::TREE_FUNCTION, dw::TREE_COVERAGE_FUNCTION}) {
                        // Returns the function's answer beside the expected value bound as ?3, so
                        // both pass through the same text conversion before they are compared.
                        auto ask = functions.prepare(std::string("SELECT ") + function + "(?1,?2),?3");
                        ask.bind(1, list.dump());
                        ask.bind(2, narrowed);
                        // The function reads the narrowed envelope while the expected value comes
                        // from the whole one, so a member wrongly dropped shows up as a different
                        // answer.
                        ask.bind(3, std::string_view(function) == dw::TREE_FUNCTION ? dw::tree_state(list, json(text))
                                                                  : dw::tree_coverage_state(list, json(text)));
                        ASSERT_TRUE(ask.step());
                        EXPECT_EQ(ask.column_text(0), ask.column_text(1)) << function << " " << list << " at " << event;
                    }
                    ++compared;
                }
            }
            // Read nothing, the two envelopes are the same text.
            if (ready == json(false)) {
                EXPECT_EQ(narrow, whole);
            } else {
                // Lengths are summed over the hand's decisions, so the saving is required in total
                // and not for each single envelope.
                EXPECT_LT(narrow_length, whole_length) << "the tree envelope kept every member";
            }
        }
    }
    // The eight unions yield 6 + 3 + 4 + 5 = 18 lists: each union whole, plus its members alone
    // where it has several. Three readiness values and at least one envelope per lineage give this
    // lower bound.
    EXPECT_GE(compared, 3 * 18 * lineages.size());
    EXPECT_TRUE(states.count("match") && states.count("nonmatch") && states.count("unavailable")) << states.size();
}

}  // namespace depth_lineages_test
