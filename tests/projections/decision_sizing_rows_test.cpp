// Sizing buckets over decisions an import really stores: a PokerStars limit
// hand whose header states its bets, canonical JSON hands whose stakes come
// from declared blinds, and crafted decisions borrowing a stored hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/analysis_size_ranges.hpp"
#include "quill_mark/conditions/decision_sizing.hpp"
#include "quill_mark/storage/hud_manifest.hpp"

using nlohmann::json;
using qm::store::Store;
using namespace qm::testing;
namespace sizing_rows = qm::decision_sizing;

namespace {

// Three-handed limit triple draw, $0.10/$0.20: the button raises, the small
// blind and big blind raise again, the button folds, the small blind calls;
// after the draw the small blind bets and the big blind folds.
const char* const CAPPED_LIMIT_HAND =
    "PokerStars Hand #200000101:  Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/03/05 20:15:00 ET\n"
    "Table 'Vega II' 6-max Seat #3 is the button\n"
    "Seat 1: Hero ($5 in chips) \n"
    "Seat 2: Villain One ($4.50 in chips) \n"
    "Seat 3: Button ($3 in chips) \n"
    "Hero: posts small blind $0.05\n"
    "Villain One: posts big blind $0.10\n"
    "*** DEALING HANDS ***\n"
    "Dealt to Hero [8s Ts 8h 2s 3s]\n"
    "Button: raises $0.10 to $0.20\n"
    "Hero: raises $0.10 to $0.30\n"
    "Villain One: raises $0.10 to $0.40\n"
    "Button: folds \n"
    "Hero: calls $0.10\n"
    "*** FIRST DRAW ***\n"
    "Hero: discards 2 cards [8h Ts]\n"
    "Dealt to Hero [8s 2s 3s] [4d 7c]\n"
    "Villain One: discards 1 card\n"
    "Hero: bets $0.10\n"
    "Villain One: folds \n"
    "Uncalled bet ($0.10) returned to Hero\n"
    "Hero collected $1 from pot\n"
    "Hero: doesn't show hand \n"
    "*** SUMMARY ***\n"
    "Total pot $1 | Rake $0 \n"
    "Seat 1: Hero (small blind) collected ($1)\n"
    "Seat 2: Villain One (big blind) folded after the 1st Draw\n"
    "Seat 3: Button (button) folded before the Draw\n";

// The decision columns a navigation row carries, from the stored facts.
const char* const STORED_DECISIONS =
    "SELECT d.hand_row_id,d.event_index,d.player,d.kind,d.amount,d.facing_bet,d.pot_before,"
    "COALESCE(d.phase,d.betting_round) AS decision_round,p.room,p.currency,p.unit_scale,p.betting "
    "FROM decision_facts d JOIN participant_facts p ON p.hand_row_id=d.hand_row_id AND p.player=d.player "
    "WHERE d.kind<>'draw'";

// The choice-stream proof the navigation defines before the enrichment.
const char* const PROOF = "nav_proof AS (SELECT hand_row_id,state='known' AS known FROM line_prefix_hands)";

// Stands in for the request view that the sizing SQL is built from. Passing false plays the case
// where the choice stream is not ready yet, which makes size_prior_raises unavailable.
json view_of(bool choice_ready = true) { return {{"_analysis_choice_ready", choice_ready}}; }

// Every sized row, keyed by "player@event" (crafted rows by their event).
std::map<std::string, json> sized(Store& store, const std::string& source, const std::vector<std::string>& dimensions,
                                  const json& view = view_of(),
                                  std::optional<std::string> witness = std::nullopt) {
    // The enrichment text is appended straight after PROOF, so it has to open with its own comma
    // and define a CTE named "sized" for the final SELECT. The source is wrapped as "src", which
    // lets a caller pass any plain SELECT with the decision columns, including one that rewrites a
    // column of the stored rows.
    const std::string sql = "WITH src AS (" + source + ")," + PROOF +
                            sizing_rows::enrich_sql(view, "src", "sized", dimensions, witness) +
                            " SELECT * FROM sized ORDER BY hand_row_id,event_index";
    auto select = store.db->prepare(sql);
    std::map<std::string, json> out;
    while (select.step()) {
        json row = json::object();
        for (int i = 0; i < select.column_count(); ++i) {
            // Integers, texts and reals keep their own JSON type, and whatever else a column holds
            // becomes null. SQL NULL therefore shows up as a present key with a null value, which
            // the is_null checks and the key lookups on const rows depend on.
            const auto value = select.column_value(i);
            if (const auto* n = std::get_if<int64_t>(&value)) row[select.column_name(i)] = *n;
            else if (const auto* t = std::get_if<std::string>(&value)) row[select.column_name(i)] = *t;
            else if (const auto* r = std::get_if<double>(&value)) row[select.column_name(i)] = *r;
            else row[select.column_name(i)] = nullptr;
        }
        // Crafted rows select NULL as the player, so they are keyed "crafted@1" and the like. The
        // hand is not part of the key: a source spanning two hands could let one row replace
        // another, which is why callers narrow the source to one hand.
        const std::string key = (row["player"].is_string() ? row["player"].get<std::string>() : std::string("crafted")) +
                                "@" + std::to_string(row["event_index"].get<int64_t>());
        // The key has to be built before this line, because the row is moved from here.
        out[key] = std::move(row);
    }
    return out;
}

// Returns the number of hands imported rather than a row id, so SetUp can assert that the text
// produced exactly one hand and look its id up separately.
int64_t import_stars(Store& store, const std::string& text) {
    qm::import_transaction::ImportRequest request;
    request.text = text;
    return qm::import_transaction::import_text(store, request).imported;
}

// A stored decision's key by player and kind in event order (nth match).
std::string key_of(const std::map<std::string, json>& rows, const std::string& player, const std::string& kind,
                   int nth = 0) {
    // The map is ordered by key text, where "Hero@10" comes before "Hero@9". Pairing each key with
    // its numeric event index and sorting the pairs restores the order of play.
    std::vector<std::pair<int64_t, std::string>> found;
    for (const auto& [key, row] : rows) {
        // The rows are const, and nlohmann's const operator[] requires the key to exist, so a
        // source used with this lookup must select player and kind even when a test does not
        // compare them.
        if (row["player"] == player && row["kind"] == kind) found.emplace_back(row["event_index"].get<int64_t>(), key);
    }
    std::sort(found.begin(), found.end());
    return nth < static_cast<int>(found.size()) ? found[static_cast<std::size_t>(nth)].second : std::string("<none>");
}

// GoogleTest builds a new fixture object for each test, so each one imports into its own database.
// That is what lets tests rewrite stakes, drop triggers or change the revision without disturbing
// one another.
class DecisionSizingRows : public ::testing::Test {
protected:
    // Imports both hands and pins the facts the tests calculate with. A failed ASSERT here keeps
    // the test body from running, so a broken import is reported as such and not as a list of
    // wrong buckets.
    void SetUp() override {
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
        ASSERT_EQ(import_stars(*store, CAPPED_LIMIT_HAND), 1);
        ASSERT_EQ(import_hands(*store, json::array({four_player_hand()})).imported, 1);
        limit_row = row_id_of(*store, "200000101");
        json_row = row_id_of(*store, "2001");
        ASSERT_GT(limit_row, 0);
        // The bucket numbers below rest on these stakes: the header's $0.10/$0.20 is stored as 10
        // and 20 in cents, with "stars_header" as the basis. Facing 20 is therefore two small bets
        // or one big bet.
        auto basis = store->db->prepare("SELECT basis,small_bet,big_bet FROM hand_recorded_stakes WHERE hand_row_id=?1");
        basis.bind(1, limit_row);
        ASSERT_TRUE(basis.step());
        ASSERT_EQ(basis.column_text(0), "stars_header");
        ASSERT_EQ(basis.column_int64(1), 10);
        ASSERT_EQ(basis.column_int64(2), 20);
    }

    // Decisions of one hand that borrow its stored identity and stakes.
    std::string crafted(int64_t row, const std::string& values) const {
        // SQLite names the columns of a bare VALUES list column1, column2 and so on; here they are
        // event, kind, amount, facing bet and pot. The tuple is pasted in as SQL, so literals keep
        // their storage type: 2.5 stays a real and '10' stays a text, which the edge cases need.
        // Room, currency and unit scale come from the real hand so that its stakes row still
        // matches, while betting is fixed to 'limit'.
        return "SELECT " + std::to_string(row) +
               " AS hand_row_id,c.column1 AS event_index,NULL AS player,c.column2 AS kind,c.column3 AS amount,"
               "c.column4 AS facing_bet,c.column5 AS pot_before,0 AS decision_round,h.room,h.currency,"
               "h.unit_scale,'limit' AS betting FROM (VALUES " +
               values + ") c JOIN hands h ON h.id=" + std::to_string(row);
    }

    // Members are destroyed in reverse order of declaration, so the store goes away before the
    // directory object that its database file was placed in. Keep dir declared first.
    TempDir dir;
    std::unique_ptr<Store> store;
    int64_t limit_row = 0, json_row = 0;
};

// Works each quantity out by hand for decisions the import stored. A raise increment is the amount
// paid minus the bet faced, and both it and the facing bet are divided by the pot before the
// decision. For the button that is (20-10)/15 and 10/15, both about 67%, hence pct50_75 twice.
TEST_F(DecisionSizingRows, StoredLimitHandFallsInItsExactBuckets) {
    const std::vector<std::string> all = {"size_bet_pot",          "size_raise_increment_pot", "size_facing_pot",
                                          "size_facing_small_bet", "size_facing_big_bet",      "size_prior_raises"};
    // Requests all six dimensions at once, so each row carries a bucket column for whichever ones
    // the table below names. A table entry lists just the buckets it wants checked; the rest of
    // that row goes unasserted.
    const auto rows = sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row), all);
    struct Expect {
        std::string player, kind;
        int nth;
        std::map<std::string, std::string> buckets;
    };
    // Stored in cents: the button pays 20 facing 10 into 15; the small blind
    // pays 25 facing 15 into 35; the big blind pays 30 facing 20 into 60;
    // after the draw the pot is 100 and the bet 10.
    const std::vector<Expect> expected = {
        {"Button", "raise", 0,
         {{"size_bet_pot", "not_applicable"}, {"size_raise_increment_pot", "pct50_75"}, {"size_facing_pot", "pct50_75"},
          {"size_facing_small_bet", "units1_2"}, {"size_facing_big_bet", "positive_lt1"}, {"size_prior_raises", "count0"}}},
        {"Hero", "raise", 0,
         {{"size_raise_increment_pot", "pct25_50"}, {"size_facing_pot", "pct25_50"},
          {"size_facing_small_bet", "units1_2"}, {"size_prior_raises", "count1"}}},
        // The third raise of the round has two earlier raises.
        {"Villain One", "raise", 0,
         {{"size_raise_increment_pot", "positive_lt25"}, {"size_facing_pot", "pct25_50"},
          {"size_facing_small_bet", "units2_3"}, {"size_facing_big_bet", "units1_2"}, {"size_prior_raises", "count2"}}},
        {"Button", "fold", 0, {{"size_facing_small_bet", "units2_3"}, {"size_prior_raises", "count3"}}},
        {"Hero", "call", 0, {{"size_bet_pot", "not_applicable"}, {"size_prior_raises", "count3"}}},
        {"Hero", "bet", 0,
         {{"size_bet_pot", "positive_lt25"}, {"size_raise_increment_pot", "not_applicable"}, {"size_facing_pot", "zero"},
          {"size_facing_small_bet", "zero"}, {"size_prior_raises", "count0"}}},
        {"Villain One", "fold", 0,
         {{"size_facing_pot", "positive_lt25"}, {"size_facing_small_bet", "units1_2"},
          {"size_facing_big_bet", "positive_lt1"}}},
    };
    // More of the divisions behind the table: the small blind's raise gives (25-15)/35, about 29%,
    // and 15/35, about 43%, so both land in pct25_50. The big blind's gives (30-20)/60, about 17%,
    // and 20/60, about 33%, so its increment and its price part ways. The bet after the draw is
    // 10/100, and the fold to it faces 10 into 110, about 9%.
    for (const auto& e : expected) {
        const std::string key = key_of(rows, e.player, e.kind, e.nth);
        ASSERT_TRUE(rows.count(key)) << e.player << " " << e.kind;
        for (const auto& [dimension, bucket] : e.buckets) {
            EXPECT_EQ(rows.at(key)[dimension], bucket) << key << " " << dimension << " " << rows.at(key).dump();
        }
    }
}

// Separates two reasons for having no native unit. "unavailable" means the unit applies but no
// usable stakes row backs it; "not_applicable" means the betting structure has no such unit. Each
// variant changes one thing about the limit hand's rows or its stakes.
TEST_F(DecisionSizingRows, NativeUnitsNeedTheHandsOwnHealthyHeaderRow) {
    const std::vector<std::string> units = {"size_facing_small_bet", "size_facing_big_bet"};
    // The JSON hand is limit too, but its stakes come from declared blinds.
    auto json_rows = sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(json_row), units);
    // The loop below would pass without checking anything if the JSON hand had stored no
    // decisions, so the rows must be shown to exist first.
    ASSERT_FALSE(json_rows.empty());
    for (const auto& [key, row] : json_rows) {
        EXPECT_EQ(row["size_facing_small_bet"], "unavailable") << key;
        EXPECT_EQ(row["size_facing_big_bet"], "unavailable") << key;
    }
    // Price per big bet of a no-limit decision does not apply.
    const std::string no_limit = "SELECT hand_row_id,event_index,player,kind,amount,facing_bet,pot_before,"
                                 "decision_round,room,currency,unit_scale,'no_limit' AS betting FROM (" +
                                 std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row) + ")";
    // The stakes row of this hand is still healthy at this point, so the rewritten betting column
    // alone moves the answer to not_applicable.
    for (const auto& [key, row] : sized(*store, no_limit, units)) EXPECT_EQ(row["size_facing_big_bet"], "not_applicable") << key;

    // A decision in another currency than its hand's stakes row.
    const std::string other_currency =
        "SELECT hand_row_id,event_index,player,kind,amount,facing_bet,pot_before,decision_round,room,'EUR' AS "
        "currency,unit_scale,betting FROM (" +
        std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row) + ")";
    // The rewritten currency exists just in the query. The stakes row keeps its own, so the two no
    // longer agree, and amounts in different currencies must not be divided by each other.
    for (const auto& [key, row] : sized(*store, other_currency, units)) EXPECT_EQ(row["size_facing_big_bet"], "unavailable") << key;

    // A stakes row with an issue.
    const auto healthy = sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row), units);
    // Pins the healthy answer first: the fold faces 10 against a big bet of 20, half a unit.
    // Without it, the unavailable results after the update would not show that the issue caused
    // them.
    EXPECT_EQ(healthy.at(key_of(healthy, "Villain One", "fold"))["size_facing_big_bet"], "positive_lt1");
    // The size columns are left at 10 and 20 and just the issue text is set, so the test shows
    // that a flagged row is refused even though its numbers are still there. This stays in the
    // store for the rest of the test, so healthy readings have to come before it.
    store->db->exec("UPDATE hand_recorded_stakes SET issue='Recorded stakes metadata is invalid or contradicts the "
                    "retained source.' WHERE hand_row_id=" + std::to_string(limit_row));
    for (const auto& [key, row] : sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row), units)) {
        EXPECT_EQ(row["size_facing_big_bet"], "unavailable") << key;
    }
}

// Walks the bucket borders and malformed inputs. Lower borders are inclusive: 25 into 100 is
// pct25_50 while 24 is positive_lt25, 200 into 100 is already pct200_plus, and 120 against a big
// bet of 20 is exactly six units. Amounts of 2^53-1 check that scaling a ratio does not overflow
// or round it into another bucket: equal bet and pot give pct100_150.
TEST_F(DecisionSizingRows, CraftedAmountsAtTheEdges) {
    // (event, kind, amount, facing, pot) -> buckets
    const struct {
        // One SQL tuple in the order that crafted() reads. A raise of 10 or 5 facing 10 adds
        // nothing on top of the call, so its increment is unavailable rather than zero. Type
        // matters as well as value: 5.0 is a whole number but stored as a real, and it is refused
        // just as 2.5 and the text '10' are.
        const char* values;
        const char* dimension;
        const char* bucket;
    } cases[] = {
        {"(1,'bet',25,0,100)", "size_bet_pot", "pct25_50"},
        {"(1,'bet',24,0,100)", "size_bet_pot", "positive_lt25"},
        {"(1,'bet',1,0,3)", "size_bet_pot", "pct25_50"},
        {"(1,'bet',0,0,100)", "size_bet_pot", "unavailable"},
        {"(1,'bet',9007199254740991,0,1)", "size_bet_pot", "pct200_plus"},
        {"(1,'bet',9007199254740991,0,9007199254740991)", "size_bet_pot", "pct100_150"},
        {"(1,'bet',2,0,9007199254740991)", "size_bet_pot", "positive_lt25"},
        {"(1,'call',10,10,100)", "size_bet_pot", "not_applicable"},
        {"(1,'raise',10,10,100)", "size_raise_increment_pot", "unavailable"},
        {"(1,'raise',5,10,100)", "size_raise_increment_pot", "unavailable"},
        {"(1,'raise',35,10,100)", "size_raise_increment_pot", "pct25_50"},
        {"(1,'check',0,0,100)", "size_facing_pot", "zero"},
        {"(1,'call',2.5,2.5,100)", "size_facing_pot", "unavailable"},
        {"(1,'call','10','10',100)", "size_facing_pot", "unavailable"},
        {"(1,'call',10,10,0)", "size_facing_pot", "unavailable"},
        {"(1,'draw',0,0,100)", "size_facing_pot", "not_applicable"},
        {"(1,'call',200,200,100)", "size_facing_pot", "pct200_plus"},
        {"(1,'call',20,20,100)", "size_facing_small_bet", "units2_3"},
        {"(1,'call',120,120,100)", "size_facing_big_bet", "units6_plus"},
        {"(1,'call',5.0,5.0,100)", "size_facing_big_bet", "unavailable"},
    };
    for (const auto& c : cases) {
        const auto rows = sized(*store, crafted(limit_row, c.values), {c.dimension});
        // Checked fatally because the next line dereferences begin(), which is not allowed on an
        // empty map.
        ASSERT_EQ(rows.size(), 1u) << c.values;
        EXPECT_EQ(rows.begin()->second[c.dimension], c.bucket) << c.values << " " << c.dimension;
    }
}

// Takes away, one after another, the things a raise count relies on: the ready flag, well-formed
// earlier raises, and the hand's known state. The steps build on each other, since the damage done
// to the store is not undone within the test.
TEST_F(DecisionSizingRows, PriorRaisesNeedTheProvenWellFormedStream) {
    const std::string stored = std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row);
    const auto ready = sized(*store, stored, {"size_prior_raises"});
    // The button and the small blind raised before the big blind did, so its own raise is not part
    // of its count.
    EXPECT_EQ(ready.at(key_of(ready, "Villain One", "raise"))["size_prior_raises"], "count2");

    // Before the choice stream is ready every betting decision is unavailable.
    for (const auto& [key, row] : sized(*store, stored, {"size_prior_raises"}, view_of(false))) {
        // Readiness belongs to the view and not to the hand, so even the button's first raise,
        // count0 a moment ago, has to become unavailable.
        EXPECT_EQ(row["size_prior_raises"], "unavailable") << key;
    }
    // A malformed earlier raise makes the later decisions of its round
    // unavailable; the first raise itself has no earlier raise to doubt.
    const std::string button_raise = std::to_string(ready.at(key_of(ready, "Button", "raise"))["event_index"].get<int64_t>());
    // The stream is sealed: any change to a known hand's rows withdraws it.
    // Unsealed here, to store a malformed raise under a known header.
    for (const auto& row : query(*store->db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE "
                                             "'line_prefix_child%'")) {
        // The trigger names were gathered by the query before the loop body runs, so no SELECT on
        // sqlite_master is still being stepped while the schema changes.
        store->db->exec("DROP TRIGGER " + text_of(row[0]));
    }
    // Makes the button's raise pay exactly what it faced, an increment of zero, which no real
    // raise has. Just the stream's copy changes: decision_facts still holds the original amount,
    // so the source rows and their keys stay the same and the keys from before remain usable.
    store->db->exec("UPDATE line_prefix_events SET amount=facing_bet WHERE hand_row_id=" + std::to_string(limit_row) +
                    " AND event_index=" + button_raise);
    const auto damaged = sized(*store, stored, {"size_prior_raises"});
    // A count looks at earlier events of the round and not at the decision itself, so the damaged
    // raise can still report its own count0.
    EXPECT_EQ(damaged.at(key_of(damaged, "Button", "raise"))["size_prior_raises"], "count0");
    // The damaged raise lies ahead of this one in the same round. Reporting count1 by skipping it
    // would be a wrong number that looks right, so the count is withheld.
    EXPECT_EQ(damaged.at(key_of(damaged, "Villain One", "raise"))["size_prior_raises"], "unavailable");
    // The next round counts only its own raises.
    EXPECT_EQ(damaged.at(key_of(damaged, "Hero", "bet"))["size_prior_raises"], "count0");
    // An unproven stream is unavailable too.
    store->db->exec("UPDATE line_prefix_hands SET state='unavailable',reason='x' WHERE hand_row_id=" +
                    std::to_string(limit_row));
    const auto unproven = sized(*store, stored, {"size_prior_raises"});
    // This bet had a count0 of its own just before. An unknown state must turn it into
    // unavailable, because zero earlier raises and not knowing are different answers.
    EXPECT_EQ(unproven.at(key_of(unproven, "Hero", "bet"))["size_prior_raises"], "unavailable");
}

// Follows a witness from the query to the finished row: sized() selects the measured values for
// one dimension, then sample_witness folds them into a single decision_sizing object and leaves no
// working columns behind.
TEST_F(DecisionSizingRows, WitnessCarriesTheMeasuredValuesAndStakes) {
    const std::string stored = std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row);
    const json view = {{"_analysis_choice_ready", true}, {"_sizing_dimension", "size_facing_small_bet"}};
    // The dimension list is empty and the dimension is passed as the witness instead. The view has
    // to name the same dimension, because sample_witness is given just the view and the row.
    auto rows = sized(*store, stored, {}, view, "size_facing_small_bet");
    // A copy is taken because sample_witness changes the row it is given.
    json fold = rows.at(key_of(rows, "Villain One", "fold"));
    sizing_rows::sample_witness(view, fold);
    std::string digest;
    {
        // The digest depends on the imported content, so it is read from the hand instead of being
        // written into the test. The inner block ends the statement's life before the comparison.
        auto select = store->db->prepare("SELECT digest FROM hands WHERE id=?1");
        select.bind(1, limit_row);
        ASSERT_TRUE(select.step());
        digest = select.column_text(0);
    }
    // The fold faces 10 and the small bet is 10, so numerator and denominator are equal and the
    // ratio of one falls in units1_2. The stakes amount repeats the denominator and, with the
    // digest, ties the ratio to the hand it was measured in. A ratio has a null count, the mirror
    // of the raise count further down.
    const json expected = {{"schema_version", 1},
                           {"dimension", "size_facing_small_bet"},
                           {"source_event", fold["event_index"]},
                           {"state", "known"},
                           {"bucket", "units1_2"},
                           {"numerator", 10},
                           {"denominator", 10},
                           {"count", nullptr},
                           {"stakes",
                            {{"stakes_version", 1},
                             {"basis", "stars_header"},
                             {"field", "small_bet"},
                             {"amount", 10},
                             {"canonical_digest", digest}}}};
    EXPECT_EQ(fold["decision_sizing"], expected);
    // Rows leave with the witness as their one account of the sizing, so neither the "_size_"
    // helper columns nor the plain bucket column may remain beside it.
    for (const auto& [key, value] : fold.items()) {
        EXPECT_FALSE(key.starts_with("_size_")) << key;
        EXPECT_NE(key, "size_facing_small_bet");
    }

    // A count witness has no ratio; an unavailable one carries nothing.
    const json count_view = {{"_analysis_choice_ready", true}, {"_sizing_dimension", "size_prior_raises"}};
    rows = sized(*store, stored, {}, count_view, "size_prior_raises");
    json third = rows.at(key_of(rows, "Villain One", "raise"));
    sizing_rows::sample_witness(count_view, third);
    // Two earlier raises, by the button and the small blind. A count is divided by nothing, so
    // numerator and stakes stay null instead of holding zeros that could be read as measurements.
    EXPECT_EQ(third["decision_sizing"]["count"], 2);
    EXPECT_TRUE(third["decision_sizing"]["numerator"].is_null());
    EXPECT_TRUE(third["decision_sizing"]["stakes"].is_null());
    const json bet_view = {{"_sizing_dimension", "size_bet_pot"}};
    rows = sized(*store, crafted(limit_row, "(1,'bet',0,0,100)"), {}, bet_view, "size_bet_pot");
    json zero_bet = rows.begin()->second;
    sizing_rows::sample_witness(bet_view, zero_bet);
    EXPECT_EQ(zero_bet["decision_sizing"]["state"], "unavailable");
    // The pot of 100 was known, yet it is not reported. A lone denominator would suggest a partly
    // valid ratio, so an unavailable witness drops it too.
    EXPECT_TRUE(zero_bet["decision_sizing"]["denominator"].is_null());
}

// Checks how a request is admitted: when a sizing study counts as active, how its expected
// revision is compared with the store's, and which message each refusal carries.
TEST_F(DecisionSizingRows, AdmissionPinsTheRecordedStakesRevision) {
    const json selection = {{"schema_version", 2},
                            {"population", "opportunities"},
                            {"stages", json::array({{{"path", json::array()}}})}};
    // Builds a fresh view for each call, since prepare_request writes its underscore keys into the
    // view it is given. A refusal leaves the lambda as an exception, which error_text turns into
    // the message compared below.
    const auto admit = [&](const json& params, const json& analysis) {
        json view = {{"params", params}, {"analysis_selection", analysis}};
        sizing_rows::prepare_request(*store->db, view);
        return view;
    };
    // Fixes the store's revision at a known number, so that "7" is current, "6" is well formed but
    // stale, and the two kinds of refusal can be told apart.
    store->db->exec("UPDATE recorded_stakes_revision SET revision=7 WHERE id=1");
    const json taken = admit({{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", "7"}}, selection);
    EXPECT_EQ(taken["_sizing_active"], true);
    EXPECT_EQ(taken["_sizing_dimension"], "size_facing_pot");
    // The pin arrived as the text "7" but is kept as an integer. The next check sends the integer
    // 7 and must end with the same value.
    EXPECT_EQ(taken["_sizing_revision"], 7);
    EXPECT_EQ(admit({{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", 7}}, selection)["_sizing_revision"], 7);

    // A path step alone makes the study active, without a named dimension.
    json by_path = selection;
    // The selection is copied and gains a sizing dimension in its path. No revision is pinned this
    // time, and the study is still tied to the store's current one, as the receipt shows.
    by_path["stages"][0]["path"] = json::array({{{"dimension", "size_prior_raises"}, {"bucket", "count1"}}});
    const json path_view = admit(json::object(), by_path);
    EXPECT_EQ(path_view["_sizing_active"], true);
    EXPECT_TRUE(path_view["_sizing_dimension"].is_null());
    const json receipt = sizing_rows::context(path_view);
    EXPECT_EQ(receipt["stakes_revision"], 7);
    // The receipt hashes the selection that was sent, path included, so a different path yields a
    // different receipt even at the same stakes revision.
    EXPECT_EQ(receipt["selection_hash"], qm::hud_manifest::canonical_hash(by_path));

    // The first four are refused for their form before any comparison: leading zeros, a boolean, a
    // float, and 2^53, one past the largest integer accepted as exact. The float matters because
    // nlohmann compares 7.0 and 7 as equal, so the type has to be checked as well as the value.
    // The last entry pins a revision without any sizing dimension.
    const struct {
        json params;
        json analysis;
        const char* message;
    } refused[] = {
        {{{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", "007"}}, selection,
         "Provide the exact recorded-stakes sizing revision"},
        {{{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", true}}, selection,
         "Provide the exact recorded-stakes sizing revision"},
        {{{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", 7.0}}, selection,
         "Provide the exact recorded-stakes sizing revision"},
        {{{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", "9007199254740992"}}, selection,
         "Provide the exact recorded-stakes sizing revision"},
        {{{"sizing_dimension", "size_facing_pot"}, {"expected_sizing_revision", "6"}}, selection,
         "Recorded stakes changed; refresh the sizing study before continuing"},
        {{{"sizing_dimension", "bet_pot_percent"}}, selection, "Choose one supported current-decision sizing quantity"},
        {{{"sizing_dimension", "size_facing_pot"}}, {{"schema_version", 1}}, "Current-decision sizing requires successive v2 analysis"},
        {{{"expected_sizing_revision", "7"}}, selection, "A sizing revision requires an active v2 sizing study"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(error_text([&] { admit(r.params, r.analysis); }), r.message) << r.params.dump();
    }
    // No study and no pin: nothing is marked.
    EXPECT_FALSE(admit(json::object(), selection).contains("_sizing_active"));
}

// One size range measured at its target over one lineage of the limit hand:
// the subject Hero at the bet after the draw, the faced episode from the
// button's raise to the big blind's raise.
json measured_range(Store& store, int64_t row, const std::map<std::string, json>& events, const json& range) {
    namespace ranges = qm::analysis_size_ranges;
    // Returns the event index as text because it is spliced into the SQL below. The map passed in
    // must hold the decisions of this same hand.
    const auto at = [&](const std::string& player, const std::string& kind) {
        return std::to_string(events.at(key_of(events, player, kind))["event_index"].get<int64_t>());
    };
    // Yields SQL expressions for the target's event, player and availability, written against the
    // alias given here. The lineage CTE must therefore be read as "a" and offer the column names
    // those expressions use.
    const auto target = ranges::target_event(range, "a");
    const std::string dimension = range["dimension"];
    // Three steps feed the measurement: "lin" is the one hand-made lineage, "keys" resolves which
    // event and player the range points at, and "events" attaches the stored facts. The joins are
    // LEFT joins so that a target that does not exist still gives one row, with null facts, and
    // can be judged unavailable instead of vanishing.
    const std::string sql =
        "WITH lin(hand_row_id,player,subject_event,faced_start,faced_end,faced_known) AS (VALUES(" +
        std::to_string(row) + ",'Hero'," + at("Hero", "bet") + "," + at("Button", "raise") + "," +
        at("Villain One", "raise") + ",1)),keys AS (SELECT a.hand_row_id," + target.event + " AS target_event," +
        target.player + " AS target_player," + target.available +
        " AS _range_target_available,(SELECT state='known' FROM line_prefix_hands l WHERE "
        "l.hand_row_id=a.hand_row_id) AS _range_choice_known FROM lin a),events AS (SELECT k.*,d.event_index,"
        "d.player,d.kind,d.amount,d.facing_bet,d.pot_before,COALESCE(d.phase,d.betting_round) AS decision_round,"
        "p.room,p.betting,p.currency,p.unit_scale FROM keys k LEFT JOIN decision_facts d ON "
        "d.hand_row_id=k.hand_row_id AND d.player=k.target_player AND d.event_index=k.target_event LEFT JOIN "
        "participant_facts p ON p.hand_row_id=k.hand_row_id AND p.player=k.target_player)" +
        ranges::measurement_sql(json::object(), "events", "measured", dimension, "_m_") +
        " SELECT _m_state,_m_numerator,_m_denominator,_m_count,_m_stakes_field,_m_stakes_digest,player,event_index "
        "FROM measured";
    const auto found = query(*store.db, sql);
    // An EXPECT is used because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns json. If nothing was found, at(0) below throws.
    EXPECT_EQ(found.size(), 1u);
    const auto value = [](const qm::core::SqlValue& v) -> json {
        if (const auto* n = std::get_if<int64_t>(&v)) return *n;
        if (const auto* t = std::get_if<std::string>(&v)) return *t;
        return nullptr;
    };
    const auto& r = found.at(0);
    // The positions follow the order of the final SELECT above; changing one means changing the
    // other.
    const json measured = {{"state", value(r[0])},        {"numerator", value(r[1])},     {"denominator", value(r[2])},
                           {"count", value(r[3])},        {"stakes_field", value(r[4])},  {"stakes_digest", value(r[5])},
                           {"player", value(r[6])},       {"event_index", value(r[7])}};
    return ranges::evaluate(range, measured);
}

// Runs single ranges against the subject's bet and against actions of the faced episode, and
// checks both the state and whose action was measured.
TEST_F(DecisionSizingRows, SizeRangesMeasureTheirTargetEvent) {
    // No dimension is requested; the rows serve just to look up event indexes.
    const auto events =
        sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row), {});
    const json subject = {{"kind", "subject"}};
    // The index counts from zero over the actions Hero faced. Hero's own raise falls between the
    // button's and the big blind's but is not counted, so index 1 is the big blind and index 2 has
    // no action.
    const auto ordinal = [](int index) { return json{{"kind", "faced_action"}, {"event", "ordinal"}, {"index", index}}; };
    const json cursor = {{"kind", "faced_action"}, {"event", "cursor"}};
    // Bounds are in basis points, where 10000 is a ratio of one; a null upper bound leaves the
    // range open. The bet of 10 into 100 is 1000, inside 0 to 2500 but outside 5000 to 7500. The
    // button faces 10 against a small bet of 10, exactly 10000, so the lower bound is inclusive.
    const auto bps = [](const json& target, const char* dimension, int64_t lower, json upper) {
        return json{{"target", target}, {"dimension", dimension}, {"lower_bps", lower}, {"upper_bps", upper}};
    };
    const struct {
        json range;
        const char* state;
        const char* player;
    } cases[] = {
        {bps(subject, "size_bet_pot", 0, 2500), "match", "Hero"},
        {bps(subject, "size_bet_pot", 5000, 7500), "nonmatch", "Hero"},
        {bps(subject, "size_raise_increment_pot", 0, nullptr), "not_applicable", "Hero"},
        {bps(ordinal(0), "size_facing_small_bet", 10000, 20000), "match", "Button"},
        {bps(ordinal(1), "size_facing_pot", 2500, 5000), "match", "Villain One"},
        {{{"target", cursor}, {"dimension", "size_prior_raises"}, {"lower_count", 2}, {"upper_count", 3}}, "match",
         "Villain One"},
        {bps(ordinal(2), "size_facing_pot", 0, nullptr), "unavailable", nullptr},
    };
    for (const auto& c : cases) {
        const json witness = measured_range(*store, limit_row, events, c.range);
        EXPECT_EQ(witness["state"], c.state) << c.range.dump() << " " << witness.dump();
        // A null player marks the case whose target action does not exist, where the witness must
        // not name any source.
        if (c.player == nullptr) {
            EXPECT_TRUE(witness["source"].is_null()) << witness.dump();
        } else {
            EXPECT_EQ(witness["source"]["player"], c.player) << witness.dump();
        }
    }
    // A known native unit names the stakes it was measured against.
    const json priced = measured_range(*store, limit_row, events, bps(ordinal(0), "size_facing_small_bet", 0, nullptr));
    EXPECT_EQ(priced["stakes"]["field"], "small_bet");
    // The stake is the number the price was divided by, so the two must agree. A bet measured
    // against the pot uses no stake and, as checked last, names none.
    EXPECT_EQ(priced["stakes"]["amount"], priced["denominator"]);
    EXPECT_EQ(priced["stakes"]["amount"], 10);
    EXPECT_TRUE(measured_range(*store, limit_row, events, bps(subject, "size_bet_pot", 0, nullptr))["stakes"].is_null());
}

// Filters four lineages by two ranges, then repeats the run as an inspection, with an unproven
// stream and with no ranges. A lineage is kept when both ranges match.
TEST_F(DecisionSizingRows, StageRangesFilterLineagesInOneStatement) {
    namespace ranges = qm::analysis_size_ranges;
    const auto events =
        sized(*store, std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row), {});
    const auto at = [&](const std::string& player, const std::string& kind) {
        return events.at(key_of(events, player, kind))["event_index"].get<int64_t>();
    };
    // The lineages differ just in their subject event; the faced episode is the same. The
    // small-bet range on the button therefore matches for each, and the bet-to-pot range decides:
    // it matches at the bet and does not apply at the raise or the call.
    const auto lineage = [&](int64_t subject) {
        return json{{"hand_row_id", limit_row}, {"player", "Hero"}, {"root_event", at("Hero", "raise")},
                    {"root_hit", 0}, {"cursor_player", "Villain One"}, {"cursor_event", at("Villain One", "raise")},
                    {"subject_event", subject}, {"stopped", 0}, {"steps", "[]"},
                    {"faced_start", at("Button", "raise")}, {"faced_end", at("Villain One", "raise")},
                    {"faced_known", 1}, {"range_witnesses", "[]"}, {"holding_witnesses", "[]"},
                    {"depth_witnesses", "[]"}};
    };
    // The bet after the draw, the raise, the call, the bet again.
    const json lineages = json::array(
        {lineage(at("Hero", "bet")), lineage(at("Hero", "raise")), lineage(at("Hero", "call")), lineage(at("Hero", "bet"))});
    // The small-bet range is listed second here but comes back as the first measurement below, so
    // results follow the normalized order and not the order of input.
    const json list = ranges::normalize(json::array(
        {{{"target", {{"kind", "subject"}}}, {"dimension", "size_bet_pot"}, {"lower_bps", 0}, {"upper_bps", 2500}},
         {{"target", {{"kind", "faced_action"}, {"event", "ordinal"}, {"index", 0}}},
          {"dimension", "size_facing_small_bet"},
          {"lower_bps", 10000},
          {"upper_bps", 20000}}}));
    const json view = {{"_analysis_choice_ready", true}};
    int statements = 0;
    // Counts how often the filter calls its check callback, which shows how many statements and
    // rows it went through.
    const auto check = [&] { ++statements; };

    const auto kept = ranges::filter_lineages(*store->db, check, view, lineages, list, 2, true);
    // The first and last lineages are identical and both survive, so equal lineages are not merged
    // and the anchor counts include each of them.
    ASSERT_EQ(kept.lineages.size(), 2u);
    EXPECT_EQ(kept.lineages[0]["subject_event"], lineages[0]["subject_event"]);
    // The expected value is the input lineage with just its range_witnesses replaced, so any other
    // field altered on the way through would fail the comparison.
    EXPECT_EQ(kept.lineages[1], [&] {
        json expected = lineages[3];
        expected["range_witnesses"] = kept.lineages[1]["range_witnesses"];
        return expected;
    }());
    // Witnesses travel inside a lineage as JSON text, "[]" at the start, and have to be parsed
    // before use. The stage adds one entry carrying its index and a measurement for each range.
    const json added = json::parse(kept.lineages[0]["range_witnesses"].get<std::string>());
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["stage_index"], 2);
    ASSERT_EQ(added[0]["measurements"].size(), 2u);
    EXPECT_EQ(added[0]["measurements"][0]["stakes"]["amount"], 10);
    EXPECT_EQ(added[0]["measurements"][1]["source"]["player"], "Hero");
    EXPECT_EQ(kept.receipt["input_root_anchors"], 4);
    EXPECT_EQ(kept.receipt["matching_root_anchors"], 2);
    // Two matching and two not applicable add up to the four that went in.
    EXPECT_EQ(kept.receipt["not_applicable_root_anchors"], 2);
    // One statement: one check before it, one per row (lineages × ranges).
    EXPECT_EQ(statements, 1 + 8);

    // An inspection returns the partition rejected in its state.
    const auto inspected = ranges::filter_lineages(*store->db, {}, view, lineages, list, 2, false,
                                                   {{"stage_index", 2}, {"state", "not_applicable"}});
    ASSERT_EQ(inspected.lineages.size(), 2u);
    // The inspected lineages equal the inputs in full, their range_witnesses still "[]", and they
    // keep the input order.
    EXPECT_EQ(inspected.lineages[0], lineages[1]);
    EXPECT_EQ(inspected.lineages[1], lineages[2]);
    // Asking for the rejected part changes which lineages come back and not how they are counted.
    EXPECT_EQ(inspected.receipt, kept.receipt);

    // Without the proven choice stream nothing is known.
    const auto unproven = ranges::filter_lineages(*store->db, {}, {{"_analysis_choice_ready", false}}, lineages, list, 2);
    EXPECT_TRUE(unproven.lineages.empty());
    // Even the bet-to-pot range, which counts no raises, is not decided without the proven stream,
    // so all four lineages are unavailable rather than nonmatching.
    EXPECT_EQ(unproven.receipt["unavailable_root_anchors"], 4);
    // No ranges: the lineages pass unchanged, without a receipt.
    const auto none = ranges::filter_lineages(*store->db, {}, view, lineages, json::array(), 2);
    EXPECT_EQ(none.lineages, lineages);
    EXPECT_TRUE(none.receipt.is_null());
}

// Checks the other way ranges are evaluated: the quantities are measured once per path step and
// stored as JSON, and tree_state later judges ranges from that text without going back to the
// database.
TEST_F(DecisionSizingRows, TreePathsCarryEveryMeasuredQuantity) {
    namespace ranges = qm::analysis_size_ranges;
    // Each step is its own subject, so the target is declared available outright, while the choice
    // stream must still be proven for the hand. These two columns are the same ones measured_range
    // supplies for a lineage.
    const std::string source =
        "SELECT q.*,1 AS _range_target_available,(SELECT state='known' FROM line_prefix_hands l WHERE "
        "l.hand_row_id=q.hand_row_id) AS _range_choice_known FROM (" +
        std::string(STORED_DECISIONS) + " AND d.hand_row_id=" + std::to_string(limit_row) + ") q";
    const std::string sql = "WITH steps AS (" + source + ")" +
                            ranges::tree_measurements_sql(json::object(), "steps", "paths",
                                                          {"size_prior_raises", "size_facing_small_bet"}) +
                            " SELECT player,kind,_range_measurements FROM paths ORDER BY event_index";
    std::map<std::string, std::string> measured;
    // Player and kind are enough as a key because nobody in this hand makes the same kind of
    // decision twice.
    for (const auto& row : query(*store->db, sql)) measured[text_of(row[0]) + " " + text_of(row[1])] = text_of(row[2]);
    const std::string villain = measured.at("Villain One raise");
    const json object = json::parse(villain);
    // A quantity is stored as an array read by position. The count sits at 3 and the stakes field
    // at 4, the same places they have in the column list of measured_range.
    EXPECT_EQ(object["quantities"]["size_prior_raises"][3], 2);
    EXPECT_EQ(object["quantities"]["size_facing_small_bet"][4], "small_bet");

    const json two_raises = json::array(
        {{{"target", {{"kind", "subject"}}}, {"dimension", "size_prior_raises"}, {"lower_count", 2}, {"upper_count", 3}}});
    // The range list may be given as JSON text, as here, or as a parsed value, as on the next
    // line. Hero's raise had one raise before it, below the lower bound of 2, hence nonmatch.
    EXPECT_EQ(ranges::tree_state(two_raises.dump(), villain), "match");
    EXPECT_EQ(ranges::tree_state(two_raises, measured.at("Hero raise")), "nonmatch");
    // Faced targets do not exist on a tree path; a missing quantity fails.
    json faced = two_raises;
    faced[0]["target"] = {{"kind", "faced_action"}, {"event", "cursor"}};
    // The range is refused with an error instead of counting as unavailable, although the step it
    // is tried on is itself a raise Hero faced.
    EXPECT_EQ(error_text([&] { ranges::tree_state(faced, villain); }),
              "Choose the subject or an exact action in the last selected faced episode");
    json pot = two_raises;
    pot[0] = {{"target", {{"kind", "subject"}}}, {"dimension", "size_facing_pot"}, {"lower_bps", 0}, {"upper_bps", nullptr}};
    // The steps were measured for raise counts and small bets, so a pot range has nothing to read.
    // That is a mismatch between range and measurement, not a property of the hand, and it throws
    // instead of returning a state.
    EXPECT_EQ(error_text([&] { ranges::tree_state(pot, villain); }),
              "Line size-range measurements lack the range's sizing quantity");
    // No dimension: an empty quantities object.
    const std::string empty = "WITH steps AS (" + source + ")" +
                              ranges::tree_measurements_sql(json::object(), "steps", "paths", {}) +
                              " SELECT _range_measurements FROM paths LIMIT 1";
    // With no dimension requested the key must still be present as {}, so a reader can look inside
    // quantities without first testing for null.
    EXPECT_EQ(json::parse(text_of(query(*store->db, empty).at(0)[0]))["quantities"], json::object());
}

}  // namespace
