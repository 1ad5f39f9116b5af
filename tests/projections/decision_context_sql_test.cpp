// The SQL vocabulary of decision contexts run on imported hands: dimension
// buckets and their known tests read from the research rows, the opponent
// and selection clauses, and the anchor decision of participant statistics,
// checked against the hands' scripts and against the stored context
// documents decoded here. Kept with the projection tests: the research
// family must be registered for the import to write real rows, and
// registering it would change what the other condition tests' stores
// repair at open.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/pinned_participant.hpp"
#include "bench/stars_generator.hpp"
#include "conditions/damaged_json.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/conditions/decision_context.hpp"
#include "quill_mark/conditions/decision_context_sql.hpp"
#include "quill_mark/core/sqlite.hpp"

namespace ctx_sql_test {

using nlohmann::json;
namespace sql = qm::decision_context_sql;
using qm::store::Store;

// The hand's own id in the fixture, not its database row. Tests turn it into a row id with
// row(HAND), because decision_facts and the research tables are keyed by hand_row_id.
constexpr const char* HAND = "2001";  // four_player_hand: Ann (hero) BTN, Bob SB, Cy BB, Dee

// A decision statistic whose context joins the current aggressor.
json decision_definition(json families = json::array({"draw"}), json selection = json::object()) {
    // The aggressor constraint is there for its effect on sql::joins: expressions that read the
    // last bettor need that join, so this definition can serve as the default for both dimensions
    // and for the opponent clauses.
    json context = {{"schema_version", 2},
                    {"constraints", json::array({{{"dimension", "aggressor_position"}, {"bucket", "BTN"}}})}};
    // An empty selection is left out altogether, so the default definition has no "selection"
    // member instead of an empty one.
    if (!selection.empty()) context["selection"] = std::move(selection);
    return {{"source", "decision"}, {"families", std::move(families)}, {"decision_context", std::move(context)}};
}

json participant_definition(const std::string& base, int64_t version) {
    return stars_bench::pinned_participant(base, version);
}

// Each test gets its own store in its own directory, so damage done by one test cannot reach
// another. The directory is declared before the store and therefore outlives it: members are
// destroyed in reverse order, so the database is released first.
class DecisionContextSql : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    std::unique_ptr<Store> store;

    void SetUp() override {
        (void)qm::testing::sidecars_registered;
        // Opened here and not in a member initializer, so that the mention of sidecars_registered
        // above comes first. The store then opens with the research family registered, which the
        // import needs to write research rows.
        store = std::make_unique<Store>(dir.file("hands.sqlite3"), nullptr, false);
    }

    // Returns how many hands were imported. Tests assert on it first, because a refused hand would
    // otherwise show up later as confusing missing rows.
    int64_t import(const json& hands) { return qm::testing::import_hands(*store, hands).imported; }
    int64_t row(const std::string& hand_id) { return qm::testing::row_id_of(*store, hand_id); }
    void exec(const std::string& text) { store->db->exec(text); }

    // (player, event index) -> the expressions' values over every decision of
    // the hand, joined as a decision statistic's context joins them.
    std::map<std::pair<std::string, int64_t>, std::vector<std::string>> per_decision(
        int64_t hand_row, const std::vector<std::string>& expressions, const json& definition = decision_definition()) {
        // Expressions are pasted in as SQL text after the two key columns, so expression i is read
        // back from result column i + 2. They must carry no parameters of their own: the only
        // bound value is ?1, the hand row.
        std::string columns;
        for (const auto& expression : expressions) columns += "," + expression;
        auto select = store->db->prepare("SELECT s.player,s.event_index" + columns + " FROM decision_facts s" +
                                         sql::joins(definition) + " WHERE s.hand_row_id=?1");
        select.bind(1, hand_row);
        std::map<std::pair<std::string, int64_t>, std::vector<std::string>> out;
        while (select.step()) {
            std::vector<std::string> values;
            for (size_t i = 0; i < expressions.size(); ++i)
                values.push_back(qm::testing::text_of(select.column_value(static_cast<int>(i) + 2)));
            out[{select.column_text(0), select.column_int64(1)}] = std::move(values);
        }
        return out;
    }

    // One expression at one decision. A decision that does not exist answers "<no decision>",
    // which differs from every bucket label and from the "<null>" text of a NULL value, so a wrong
    // player or event index in a test cannot pass for an unknown bucket.
    std::string at(int64_t hand_row, const std::string& player, int64_t event, const std::string& expression,
                   const json& definition = decision_definition()) {
        const auto rows = per_decision(hand_row, {expression}, definition);
        const auto found = rows.find({player, event});
        return found == rows.end() ? "<no decision>" : found->second[0];
    }

    // Replaces only the presence list of one stored document. The json(?1) call makes SQLite store
    // the text as a JSON value; without it the list would become a quoted string. The evidence
    // must be valid JSON, and so must the stored document, so this has to run before a test cuts
    // that document short. A player and event without a row change nothing and raise no error.
    void set_evidence(int64_t hand_row, const std::string& player, int64_t event, const std::string& evidence) {
        auto update = store->db->prepare(
            "UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws',json(?1)) "
            "WHERE hand_row_id=?2 AND player=?3 AND event_index=?4");
        update.bind(1, evidence);
        update.bind(2, hand_row);
        update.bind(3, player);
        update.bind(4, event);
        update.step();
    }
};

// Overwrites the presence evidence of a single decision, Dee's at event 2, and reads the bucket
// and its known test after each change. The two must move together: a numbered bucket with known
// 1, or an unknown label with known 0.
TEST_F(DecisionContextSql, OpponentCountIsKnownOnlyFromWellFormedPresenceEvidence) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand()})), 1);
    const int64_t hand = row(HAND);
    const std::string bucket = sql::dimension_sql("opponent_count");
    const std::string known = sql::dimension_known_sql("opponent_count");
    // As recorded: Dee acts first with three opponents; Cy calls Dee's bet
    // after Ann and Bob folded.
    EXPECT_EQ(at(hand, "Dee", 2, bucket), "3 opponents");
    EXPECT_EQ(at(hand, "Cy", 14, bucket), "1 opponent");

    // Builds n well-formed entries with distinct names p0, p1 and so on. None is the actor Dee and
    // none repeats, so only the length of the list can decide the answer: 63 is still counted, 64
    // is not.
    auto players = [](int n) {
        json list = json::array();
        for (int i = 0; i < n; ++i) list.push_back({{"player", "p" + std::to_string(i)}, {"draws", json::array()}});
        return list.dump();
    };
    struct Case {
        std::string evidence;
        std::string bucket;
    };
    // Each refused entry breaks one rule, so a failure points to the rule that was lost. The keyed
    // object near the end matters most: its single value is a perfectly formed opponent, so a
    // reader that walks the values without checking that the container is an array would count 1
    // opponent.
    const Case cases[] = {
        {"[]", "0 opponents"},
        {R"([{"player":"Ann","draws":[1]}])", "1 opponent"},
        {players(63), "63 opponents"},
        {players(64), "unknown opponent count"},
        {R"([{"player":"Dee","draws":[]},{"player":"Ann","draws":[]}])", "unknown opponent count"},  // the actor
        {R"([{"player":"Ann","draws":[]},{"player":"Ann","draws":[2]}])", "unknown opponent count"},  // one twice
        {R"(["Ann"])", "unknown opponent count"},
        {R"([{"player":"","draws":[]}])", "unknown opponent count"},
        {R"([{"player":7,"draws":[]}])", "unknown opponent count"},
        {R"([{"player":"Ann","draws":0}])", "unknown opponent count"},
        {R"([{"player":"Ann"}])", "unknown opponent count"},
        {R"({"player":"Ann","draws":[]})", "unknown opponent count"},
        {R"({"first":{"player":"Ann","draws":[]}})", "unknown opponent count"},  // keyed, not listed
        {"null", "unknown opponent count"},
    };
    // Every pass replaces the list written by the one before, so the cases do not build on each
    // other and their order is free.
    for (const Case& c : cases) {
        set_evidence(hand, "Dee", 2, c.evidence);
        // Both expressions are read in one query, so they are judged on the same stored row.
        const auto values = per_decision(hand, {bucket, known}).at({"Dee", 2});
        EXPECT_EQ(values[0], c.bucket) << c.evidence;
        EXPECT_EQ(values[1], c.bucket == "unknown opponent count" ? "0" : "1") << c.evidence;
    }

    // No list at all is not an empty one.
    exec("UPDATE stat_research_decisions SET context=json_remove(context,'$.opponent_prior_draws') WHERE "
         "player='Dee' AND event_index=2");
    EXPECT_EQ(at(hand, "Dee", 2, bucket), "unknown opponent count");
    // The document is now not JSON at all. The bucket must still answer with its unknown label,
    // because a JSON error raised here would stop the whole query, including rows with sound
    // evidence.
    exec("UPDATE stat_research_decisions SET context='{' WHERE player='Dee' AND event_index=2");
    EXPECT_EQ(at(hand, "Dee", 2, bucket), "unknown opponent count");
    // Cy's row was not touched, so its count must be unchanged by the damage to Dee's.
    EXPECT_EQ(at(hand, "Cy", 14, bucket), "1 opponent");
    // A header of another digest is no evidence at all; neither is an
    // unready projection.
    exec("UPDATE stat_research_hands SET source_digest='other'");
    // The label differs from "unknown opponent count" on purpose: there the row was found but its
    // list was unusable, here no row may be used. The decision itself still appears in the result,
    // so the joins must not drop decisions that lack research rows.
    EXPECT_EQ(at(hand, "Cy", 14, bucket), "projection unavailable");
    EXPECT_EQ(at(hand, "Cy", 14, known), "0");
    EXPECT_EQ(at(hand, "Cy", 14, sql::dimension_sql("opponent_count", {}, false)), "projection unavailable");
}

// The bucket is decided in steps: whether the decision faces a bet, whether the evidence can be
// read, who bet last in the round and is still live, and finally that player's recorded position.
// Bob at event 4 faces Ann's raise at event 3, Ann is among his live opponents and sits on the
// button, so the answer is "BTN".
TEST_F(DecisionContextSql, AggressorPositionNamesTheLiveOpponentWhoLastBet) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand()})), 1);
    const int64_t hand = row(HAND);
    const std::string bucket = sql::dimension_sql("aggressor_position");
    const std::string known = sql::dimension_known_sql("aggressor_position");
    // Known is kept as text because per_decision returns every value as text.
    struct Case {
        const char* player;
        int64_t event;
        const char* bucket;
        const char* known;
    };
    // Queries again on every call, so the same check serves before and after the damage. A
    // decision missing from the result makes rows.at throw instead of being skipped.
    const auto check = [&](const std::vector<Case>& cases, const std::string& step) {
        const auto rows = per_decision(hand, {bucket, known});
        for (const Case& c : cases) {
            const auto& values = rows.at({c.player, c.event});
            EXPECT_EQ(values[0], c.bucket) << step << ": " << c.player << " at " << c.event;
            EXPECT_EQ(values[1], c.known) << step << ": " << c.player << " at " << c.event;
        }
    };
    // All of these are known, the two negative labels included: that nobody has bet, or that
    // nothing is faced, is established by the facts and is not a gap in the evidence.
    check({{"Dee", 2, "no qualifying aggressor", "1"},  // only the blinds posted
           {"Bob", 4, "BTN", "1"},                      // Ann's raise
           {"Ann", 7, "CO", "1"},                       // Dee's raise
           {"Cy", 10, "not facing a bet or raise", "1"},  // a draw
           {"Cy", 12, "not facing a bet or raise", "1"},  // unopened
           {"Cy", 14, "CO", "1"}},                      // Dee's bet in round 1
          "as recorded");

    // Ann missing from Bob's live opponents: her raise no longer qualifies.
    set_evidence(hand, "Bob", 4, R"([{"player":"Cy","draws":[]},{"player":"Dee","draws":[]}])");
    // Cy faces Dee's bet at event 14, so the bucket needs the list to confirm that Dee is live.
    // With an unreadable document it can confirm nothing and must answer unknown.
    exec("UPDATE stat_research_decisions SET context='[' WHERE player='Cy' AND event_index=14");
    // A changed fact would unpublish the hand's research rows; keep them so
    // only the aggressor's recorded position differs.
    exec("DROP TRIGGER stat_research_decision_update");
    // Dee's raise at event 6 is the one Ann faces at event 7. The aggressor is still certain and
    // only the seat is not, which is why "unknown position" is expected with known 1.
    exec("UPDATE decision_facts SET position='UNKNOWN' WHERE player='Dee' AND event_index=6");
    // Two kinds of failure must stay apart. Bob's list is readable and simply lacks Ann, a known
    // answer, whereas Cy's cannot be read and is unknown. Cy at event 12 faces nothing, so that
    // answer does not depend on who is live.
    check({{"Bob", 4, "no qualifying aggressor", "1"},
           {"Cy", 14, "projection unavailable", "0"},
           {"Ann", 7, "unknown position", "1"},
           {"Cy", 12, "not facing a bet or raise", "1"}},
          "damaged");

    // The facts never store an unknown facing amount; a decision relation
    // without one reads as unknown, ahead of its aggressor.
    const sql::Aliases unfaced{.decision = "unfaced"};
    // The joins are written out here because the decision relation is a subquery with its own
    // alias and a NULL facing amount. Event 3, Ann's raise, is joined as the last aggressor, so a
    // position is available; the unknown label is then proof that the missing amount is tested
    // before the aggressor is looked at.
    const auto values = qm::testing::query(
        *store->db,
        "SELECT " + sql::dimension_sql("aggressor_position", unfaced) + "," +
            sql::dimension_known_sql("aggressor_position", "r", "unfaced") +
            " FROM (SELECT hand_row_id,player,event_index,kind,phase,betting_round,NULL AS facing_bet FROM "
            "decision_facts WHERE player='Bob' AND event_index=4) unfaced JOIN stat_research_hands m ON "
            "m.hand_row_id=unfaced.hand_row_id JOIN stat_research_decisions r ON r.hand_row_id=unfaced.hand_row_id "
            "AND r.player=unfaced.player AND r.event_index=unfaced.event_index LEFT JOIN decision_facts context_last "
            "ON context_last.hand_row_id=unfaced.hand_row_id AND context_last.event_index=3");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(qm::testing::text_of(values[0][0]), "unknown facing context");
    EXPECT_EQ(qm::testing::text_of(values[0][1]), "0");
}

// The conjunct leaves out the known test wherever a matching bucket already
// proves it; every label, the labels of unknown evidence included, must count
// exactly as the bucket and its known test together do.
TEST_F(DecisionContextSql, BucketConditionsCountAsTheirBucketAndKnownTestTogether) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand()})), 1);
    const int64_t hand = row(HAND);
    std::string players = "[";
    // Names p0 to p63 are 64 entries, one more than the longest list that is accepted. The comma
    // goes before each entry but the first, since the text must be valid JSON for set_evidence.
    for (int i = 0; i < 64; ++i) players += std::string(i ? "," : "") + R"({"player":"p)" + std::to_string(i) + R"(","draws":[]})";
    set_evidence(hand, "Dee", 2, players + "]");  // too many: unknown count
    set_evidence(hand, "Bob", 4, R"([{"player":"Cy","draws":[]},{"player":"Dee","draws":[]}])");
    exec("UPDATE stat_research_decisions SET context='[' WHERE player='Cy' AND event_index=14");
    // A recorded position that spells a label of unknown evidence: its match
    // is a known one.
    // (The trigger that would unpublish the hand is put back unchanged.)
    const auto trigger =
        qm::testing::query(*store->db, "SELECT sql FROM sqlite_master WHERE name='stat_research_decision_update'");
    // Checked before the drop, so the trigger is removed only once its text is in hand to create
    // it again.
    ASSERT_EQ(trigger.size(), 1u);
    exec("DROP TRIGGER stat_research_decision_update");
    exec("UPDATE decision_facts SET position='unknown facing context' WHERE player='Dee' AND event_index=6");
    exec(qm::testing::text_of(trigger[0][0]));

    // Every label is tried on both dimensions, so a label that belongs to the other dimension must
    // count nothing there.
    const std::vector<std::string> labels = {
        "0 opponents", "1 opponent", "2 opponents", "3 opponents", "unknown opponent count", "projection unavailable",
        "BTN", "CO", "no qualifying aggressor", "not facing a bet or raise", "unknown facing context",
        "unknown position"};
    for (const char* dimension : {"opponent_count", "aggressor_position"}) {
        // Decisions by how many labels they matched: one when the bucket is
        // known, none when it is not.
        std::map<std::pair<std::string, int64_t>, int64_t> matches;
        for (const std::string& label : labels) {
            json definition = decision_definition();
            // The joins below are built from this same definition, because the condition may refer
            // only to relations that its own constraints bring in.
            definition["decision_context"]["constraints"] = {{{"dimension", dimension}, {"bucket", label}}};
            std::vector<qm::core::SqlValue> args;
            // Starting from an empty list, the condition appends one value, the label. It is
            // therefore parameter 1, and the hand row bound by hand below has to be ?2.
            const std::string condition = sql::condition(*store->db, definition, args);
            ASSERT_EQ(args, (std::vector<qm::core::SqlValue>{label}));
            // The long form to compare with: the bucket equals the label, its known test holds,
            // the hand's header is known and a research row was joined. The CASE turns a NULL from
            // any of these into 0, so the comparison is always between plain numbers.
            const std::string both = "CASE WHEN (" + sql::dimension_sql(dimension) + ")='" + label + "' AND " +
                                     sql::dimension_known_sql(dimension) +
                                     " AND m.state='known' AND r.event_index IS NOT NULL THEN 1 ELSE 0 END";
            auto select = store->db->prepare("SELECT s.player,s.event_index," + condition + "," + both +
                                             " FROM decision_facts s" + sql::joins(definition) +
                                             " WHERE s.hand_row_id=?2");
            select.bind(1, label);
            select.bind(2, hand);
            while (select.step()) {
                EXPECT_EQ(select.column_int64(2), select.column_int64(3))
                    << dimension << " " << label << ": " << select.column_text(0) << " at " << select.column_int64(1);
                // Indexing creates the entry at 0 when it is first seen, so decisions that match
                // no label are present in the map and can be counted as zeros.
                matches[{select.column_text(0), select.column_int64(1)}] += select.column_int64(3);
            }
        }
        // The damage leaves some buckets unknown and others matched.
        const auto count = [&](int64_t n) {
            return std::count_if(matches.begin(), matches.end(), [n](const auto& item) { return item.second == n; });
        };
        EXPECT_GT(count(0), 0) << dimension;
        EXPECT_GT(count(1), 0) << dimension;
        // No decision may match two labels: the buckets of one dimension exclude each other. The
        // sum covers all decisions only if every count is 0 or 1.
        EXPECT_EQ(count(0) + count(1), static_cast<std::ptrdiff_t>(matches.size())) << dimension;
    }
}

// The clause comes as a pair, known and match. A known of 0 says the question cannot be answered
// for this decision; a match of 0 with known 1 says it was answered with no. Collapsing the two
// would let hands without a recorded hero pass as hands where the hero was absent.
TEST_F(DecisionContextSql, OpponentConditionSeparatesUnknownFromNonMatch) {
    // The same script under another id with the hero removed, so any difference between the two
    // hands comes from the missing hero alone.
    json heroless = qm::testing::four_player_hand("2009");
    heroless.erase("hero");
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand(), heroless})), 2);
    const int64_t hand = row(HAND), other_hand = row("2009");
    // An empty list is well-formed evidence that nobody is live. Neither selection can match it,
    // yet both must still be known.
    set_evidence(hand, "Cy", 12, "[]");

    struct Case {
        const char* basis;
        const char* pick;
        int64_t hand;
        const char* player;
        int64_t event;
        const char* known;
        const char* match;
    };
    // "other" is not the plain opposite of "hero". Dee at event 2 has Ann, Bob and Cy live, and
    // "other" fails because the hero is among them; Cy at event 14 has Dee alone, so "other"
    // matches; Cy at event 12 has nobody and both fail.
    const Case cases[] = {
        {"live", "hero", hand, "Dee", 2, "1", "1"},        // Ann still live
        {"live", "other", hand, "Dee", 2, "1", "0"},
        {"live", "hero", hand, "Cy", 14, "1", "0"},        // Ann folded: Dee alone
        {"live", "other", hand, "Cy", 14, "1", "1"},
        {"live", "hero", hand, "Ann", 3, "1", "0"},        // the hero acts
        {"live", "hero", hand, "Cy", 12, "1", "0"},        // nobody live: a known non-match
        {"live", "other", hand, "Cy", 12, "1", "0"},
        {"live", "hero", other_hand, "Dee", 2, "0", "0"},  // opponents but no hero: unknown
        {"aggressor", "hero", hand, "Bob", 4, "1", "1"},   // Ann raised
        {"aggressor", "other", hand, "Bob", 4, "1", "0"},
        {"aggressor", "other", hand, "Cy", 14, "1", "1"},  // Dee bet
        {"aggressor", "hero", hand, "Cy", 10, "1", "0"},   // a draw faces nobody
        {"aggressor", "hero", hand, "Dee", 2, "1", "0"},   // no bet yet
        {"aggressor", "hero", other_hand, "Bob", 4, "0", "0"},
        {"aggressor", "hero", other_hand, "Dee", 2, "1", "0"},  // no aggressor: hero not needed
    };
    for (const Case& c : cases) {
        const json selected = {{"opponent", {{"basis", c.basis}, {"selection", c.pick}}}};
        // The pair is evaluated under the default definition, whose aggressor constraint supplies
        // the join that the "aggressor" basis reads.
        const auto [known, match] = sql::opponent(selected);
        const auto values = per_decision(c.hand, {known, match}).at({c.player, c.event});
        EXPECT_EQ(values, (std::vector<std::string>{c.known, c.match}))
            << c.basis << "/" << c.pick << " " << c.player << " at " << c.event << " hand " << c.hand;
    }
    // Without an opponent selection both parts are the constant 1, so a caller can always add the
    // pair to its condition without filtering anything out.
    EXPECT_EQ(sql::opponent(json::object()), (std::pair<std::string, std::string>{"1", "1"}));
}

// Draw hands keep their round in phase and community hands in betting_round, so the families of
// the definition decide which column a round selection reads.
TEST_F(DecisionContextSql, SelectionReadsTheRoundColumnOfTheDefinitionsFamilies) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand()})), 1);
    const int64_t hand = row(HAND);
    struct Case {
        json families;
        json selection;
        int matches;  // of the hand's 20 decisions
    };
    const json pure = json::array({"draw"}), both = json::array({"draw", "draw_community"}),
               community = json::array({"draw_community"});
    // The counts check each other. 6 draws and 14 betting decisions make the 20 of the hand; 8
    // facing and 6 unopened make the same 14, so a draw belongs to neither facing choice. Round 0
    // has no unopened decision, because the blinds are already a bet to face.
    const Case cases[] = {
        {pure, json::object(), 20},
        {pure, {{"round", 1}}, 5},
        {both, {{"round", 1}}, 5},
        {community, {{"round", 1}}, 0},  // a pure draw hand has no betting round
        {pure, {{"decision", "draw"}}, 6},
        {pure, {{"decision", "betting"}}, 14},
        {pure, {{"round", 2}, {"decision", "betting"}}, 2},
        {pure, {{"facing", "facing"}}, 8},
        {pure, {{"facing", "unopened"}}, 6},
        {pure, {{"round", 0}, {"facing", "unopened"}}, 0},
    };
    for (const Case& c : cases) {
        // The families in the definition matter as much as the selection: the same round 1 gives 5
        // matches for a draw definition and 0 for a community one.
        const json definition = decision_definition(c.families, c.selection);
        const std::string clause = sql::selection(definition["decision_context"], definition);
        int matched = 0;
        // The clause is read as a column instead of a WHERE, so all 20 decisions come back and one
        // that evaluates to NULL is simply not counted.
        for (const auto& [key, values] : per_decision(hand, {"(" + clause + ")"}, definition)) matched += values[0] == "1";
        EXPECT_EQ(matched, c.matches) << c.families << " " << c.selection;
    }
    // JSON true must be refused as a round and not quietly taken as the number 1.
    const json bad = {{"selection", {{"round", true}}}};
    EXPECT_THROW(sql::selection(bad, decision_definition()), qm::core::AnalyticsError);
}

// (player, event index or null) of every player-hand of the hand.
std::map<std::string, std::string> anchors(Store& store, int64_t hand_row, const json& definition) {
    // The anchor is an expression evaluated once per player-hand s, and it gives NULL where the
    // player has no such decision. text_of turns that NULL into "<null>", which keeps it apart
    // from event 0.
    auto select = store.db->prepare("SELECT s.player," + sql::anchor_index(definition) +
                                    " FROM participant_facts s WHERE s.hand_row_id=?1");
    select.bind(1, hand_row);
    std::map<std::string, std::string> out;
    while (select.step()) out[select.column_text(0)] = qm::testing::text_of(select.column_value(1));
    return out;
}

TEST_F(DecisionContextSql, AnchorIndexFindsTheCertifiedOpportunityDecision) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand()})), 1);
    const int64_t hand = row(HAND);
    using Anchors = std::map<std::string, std::string>;
    const std::string none = "<null>";
    struct Case {
        const char* base;
        int64_t version;
        Anchors expected;
    };
    // The opening kinds take each player's first decision: Dee 2, Ann 3, Bob 4, Cy 5. The 3-bet
    // kind takes the decision facing Ann's raise at event 3, so Dee moves on to event 6 and Ann,
    // the raiser, has none. Folding to a round 1 bet concerns only Cy at event 14. The hybrid kind
    // finds nothing, as this hand records no betting round.
    const std::vector<Case> cases = {
        {"rfi", 1, {{"Ann", "3"}, {"Bob", "4"}, {"Cy", "5"}, {"Dee", "2"}}},
        {"vpip", 1, {{"Ann", "3"}, {"Bob", "4"}, {"Cy", "5"}, {"Dee", "2"}}},
        {"hybrid_rfi", 1, {{"Ann", none}, {"Bob", none}, {"Cy", none}, {"Dee", none}}},
        {"three_bet", 2, {{"Ann", none}, {"Bob", "4"}, {"Cy", "5"}, {"Dee", "6"}}},
        {"cbet_draw_1", 1, {{"Ann", none}, {"Bob", none}, {"Cy", "12"}, {"Dee", "13"}}},
        {"cbet_draw_2", 1, {{"Ann", none}, {"Bob", none}, {"Cy", "18"}, {"Dee", "19"}}},
        {"fold_to_cbet_draw_1", 1, {{"Ann", none}, {"Bob", none}, {"Cy", "14"}, {"Dee", none}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(anchors(*store, hand, participant_definition(c.base, c.version)), c.expected) << c.base;

    // A second raise-facing decision in round 0 makes Cy's 3-bet anchor
    // ambiguous: no anchor, where the first-decision kinds keep theirs.
    exec("UPDATE decision_facts SET prior_aggressor=1 WHERE player='Cy' AND event_index=8");
    // Cy now has two candidates, events 5 and 8. Picking either would attach the context to a
    // decision that may not be the one the statistic counted, so the anchor is withheld.
    EXPECT_EQ(anchors(*store, hand, participant_definition("three_bet", 2))["Cy"], none);
    EXPECT_EQ(anchors(*store, hand, participant_definition("rfi", 1))["Cy"], "5");

    // In a decision statistic the row is already the decision, so its own event index is the
    // anchor and nothing is searched. The second argument shows that the row's alias is honoured.
    const json decision = {{"source", "decision"}};
    EXPECT_EQ(sql::anchor_index(decision, "e"), "e.event_index");
}

// Runs every certified statistic over fixture and generated hands, so a kind added to the table is
// covered here without a change to the test.
TEST_F(DecisionContextSql, EveryCertifiedAnchorIsADecisionOfItsPlayerHand) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand(), qm::testing::two_calls_hand()})), 2);
    for (const auto& batch : stars_bench::pasted_batches(60, 60, 5309, 71000000000)) store->import_text(batch);
    std::set<std::string> anchored;
    for (const auto& [key, kind] : qm::decision_context::certified()) {
        const json definition = participant_definition(key.first, key.second);
        // The decision is joined by hand and event only, and with a LEFT JOIN. An anchor that
        // points at another player's decision then shows that player's name, and one that points
        // at nothing shows NULL; joining on the player as well, or with an inner join, would hide
        // both mistakes.
        auto select = store->db->prepare(
            "SELECT s.hand_row_id,s.player,anchored.event_index,d.player FROM (SELECT s.hand_row_id,s.player," +
            sql::anchor_index(definition) +
            " AS event_index FROM participant_facts s) anchored JOIN participant_facts s ON "
            "s.hand_row_id=anchored.hand_row_id AND s.player=anchored.player LEFT JOIN decision_facts d ON "
            "d.hand_row_id=anchored.hand_row_id AND d.event_index=anchored.event_index "
            "WHERE anchored.event_index IS NOT NULL");
        while (select.step()) {
            // Remembers which kinds produced an anchor at all. Without this, a kind that never
            // finds one would pass the check above with no rows to compare.
            anchored.insert(kind);
            EXPECT_EQ(qm::testing::text_of(select.column_value(3)), select.column_text(1))
                << key.first << " " << key.second << " hand " << select.column_int64(0);
        }
    }
    // The generated hands reach the opening, raise and continuation kinds.
    for (const char* kind : {"rfi", "raise", "continuation", "core_opening", "opening_extension"})
        EXPECT_TRUE(anchored.contains(kind)) << kind;
}

// The raise anchors read a narrow read index instead of a wide decision row
// per player-hand: every anchor read stays on covering entries, and the
// 3-bet anchors are the same once the index is gone.
TEST_F(DecisionContextSql, RaiseAnchorsAnswerAlikeWithoutTheirReadIndex) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand(), qm::testing::two_calls_hand()})), 2);
    // The two hand-written hands are too few to exercise the index; the generated ones supply
    // enough raises for the counts demanded at the end.
    for (const auto& batch : stars_bench::pasted_batches(120, 60, 7211, 72000000000)) store->import_text(batch);
    // Some hands keep their rounds as betting rounds, as hybrid hands do.
    exec("UPDATE decision_facts SET betting_round=phase, phase=NULL WHERE hand_row_id%3=0");
    // Written after the import: a second raise-facing decision makes Cy's
    // anchor ambiguous, and one no longer facing a raise leaves the index.
    exec("UPDATE decision_facts SET prior_aggressor=1 WHERE player='Cy' AND event_index=8 AND hand_row_id=" +
         std::to_string(row(HAND)));
    // Picks the lowest matching row outside the fixture hand, so this change and Cy's ambiguous
    // anchor stay on separate hands and can be told apart.
    exec("UPDATE decision_facts SET prior_aggressor=2 WHERE rowid=(SELECT MIN(rowid) FROM decision_facts WHERE "
         "prior_aggressor=1 AND facing_bet>0 AND phase=0 AND kind='call' AND hand_row_id<>" +
         std::to_string(row(HAND)) + ")");

    // Returns only the plan steps that mention anchor_event, the name used inside the anchor
    // expression. The outer read of participant_facts is not under test and may use whatever index
    // it likes.
    const auto anchor_plan = [&](const json& definition) {
        auto explain = store->db->prepare("EXPLAIN QUERY PLAN SELECT " + sql::anchor_index(definition) +
                                          " FROM participant_facts s WHERE s.player=?1");
        explain.bind(1, "Ann");
        std::string out;
        while (explain.step()) {
            // The fourth column of EXPLAIN QUERY PLAN holds the readable description of the step.
            const std::string detail = explain.column_text(3);
            if (detail.find("anchor_event") != std::string::npos) out += detail + "\n";
        }
        return out;
    };
    for (const auto& [base, version] : {std::pair<const char*, int64_t>{"rfi", 1}, {"cbet_draw_1", 1},
                                        {"three_bet", 2}, {"hybrid_three_bet", 2}}) {
        const std::string plan = anchor_plan(participant_definition(base, version));
        // This also guards the check below it: if no step mentioned anchor_event the plan text
        // would be empty, the search for SCAN would pass, and only this line would fail.
        EXPECT_NE(plan.find("USING COVERING INDEX"), std::string::npos) << base << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << base << "\n" << plan;
    }
    EXPECT_NE(anchor_plan(participant_definition("three_bet", 2)).find("decision_raise_anchors"), std::string::npos);

    // (hand row, player) -> anchor of every player-hand.
    const auto every_anchor = [&](const json& definition) {
        // Collects the anchors of the whole store, so the comparison before and after the drop
        // covers every player-hand and not just the fixture's.
        auto select = store->db->prepare("SELECT s.hand_row_id,s.player," + sql::anchor_index(definition) +
                                         " FROM participant_facts s ORDER BY 1,2");
        std::map<std::pair<int64_t, std::string>, std::string> out;
        while (select.step())
            out[{select.column_int64(0), select.column_text(1)}] = qm::testing::text_of(select.column_value(2));
        return out;
    };
    const json three_bet = participant_definition("three_bet", 2), hybrid = participant_definition("hybrid_three_bet", 2);
    // Both maps must be read while the index still exists; after the drop there is no way to get
    // the indexed answers.
    const auto indexed = every_anchor(three_bet), indexed_hybrid = every_anchor(hybrid);
    exec("DROP INDEX decision_raise_anchors");
    // Confirms that the plan really changed, as otherwise the equalities below would compare one
    // road with itself.
    EXPECT_EQ(anchor_plan(three_bet).find("decision_raise_anchors"), std::string::npos);
    EXPECT_EQ(every_anchor(three_bet), indexed);
    EXPECT_EQ(every_anchor(hybrid), indexed_hybrid);

    // Two maps full of "<null>" would also be equal, so the number of real anchors is checked as
    // well.
    const auto anchored = [](const std::map<std::pair<int64_t, std::string>, std::string>& anchors) {
        return std::count_if(anchors.begin(), anchors.end(), [](const auto& item) { return item.second != "<null>"; });
    };
    EXPECT_GT(anchored(indexed), 10);
    EXPECT_GT(anchored(indexed_hybrid), 5);
    EXPECT_EQ(indexed.at({row(HAND), "Cy"}), "<null>");
}

// The live opponents a stored context document names, or nullopt where its
// presence evidence is not well formed.
std::optional<std::set<std::string>> decoded_opponents(const std::string& text, const std::string& actor) {
    // A second reading of the presence rules, in plain C++, to hold the SQL against. With
    // exceptions off, damaged text gives a discarded value, which is reported as no evidence.
    const json context = json::parse(text, nullptr, false);
    if (context.is_discarded() || !context.is_object()) return std::nullopt;
    const auto list = context.find("opponent_prior_draws");
    if (list == context.end() || !list->is_array() || list->size() > 63) return std::nullopt;
    std::set<std::string> seen;
    for (const json& item : *list) {
        if (!item.is_object() || !item.contains("player") || !item["player"].is_string() || !item.contains("draws") ||
            !item["draws"].is_array())
            return std::nullopt;
        const auto player = item["player"].get<std::string>();
        // One bad entry spoils the whole list: an empty name, the actor, or a name already seen.
        // Skipping the entry instead would give a count that looks certain and may be wrong.
        if (player.empty() || player == actor || !seen.insert(player).second) return std::nullopt;
    }
    // An empty set is a real answer, 0 opponents, and is not the same as nullopt.
    return seen;
}

// One recorded decision. The round is whichever of phase and betting_round is filled, and a NULL
// position is held as empty text.
struct Fact {
    int64_t event;
    std::string player, kind, position;
    std::optional<int64_t> round;
    int64_t amount, facing;
};

// The aggressor-position bucket of one decision, read from the hand's
// recorded decisions and the decoded presence evidence.
std::string expected_aggressor(const std::vector<Fact>& hand, const Fact& decision,
                               const std::optional<std::set<std::string>>& live) {
    // The order of these returns is part of what is being checked. A decision that faces nothing
    // is answered before the evidence is looked at, so a damaged document does not make it
    // unknown.
    if (decision.kind == "draw" || decision.facing <= 0) return "not facing a bet or raise";
    if (!live) return "projection unavailable";
    const Fact* last = nullptr;
    for (const Fact& fact : hand) {
        // The facts must come in event order, since the last match wins. Testing that the round is
        // present matters because two empty optionals compare equal, and decisions without a round
        // would otherwise be taken as belonging to the same one.
        if (fact.event < decision.event && fact.round && fact.round == decision.round &&
            (fact.kind == "bet" || fact.kind == "raise") && fact.amount > 0)
            last = &fact;
    }
    // Only the last bettor is considered. If that is the actor or someone no longer live, the
    // search does not fall back to an earlier bettor.
    if (last == nullptr || last->player == decision.player || !live->contains(last->player))
        return "no qualifying aggressor";
    for (const Fact& fact : hand)
        if (fact.player == last->player && fact.kind == "fold" && fact.event < decision.event)
            return "no qualifying aggressor";
    if (last->position.empty() || last->position == "UNKNOWN") return "unknown position";
    return last->position;
}

TEST_F(DecisionContextSql, DimensionsAgreeWithTheStoredRowsOfFixtureAndGeneratedHands) {
    ASSERT_EQ(import(json::array({qm::testing::four_player_hand(), qm::testing::two_calls_hand(),
                                  qm::testing::three_player_hand("2003")})),
              3);
    // Generated hands bring combinations that the scripted ones lack; the expected values are
    // worked out from the stored rows, so no results need to be written down for them.
    for (const auto& batch : stars_bench::pasted_batches(150, 150, 4817, 72000000000)) store->import_text(batch);
    // A few damaged documents, so the unknown branch is compared as well.
    exec("UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws[#]',"
         "json_object('player',player,'draws',json('[]'))) WHERE rowid % 11 = 0");
    // Cuts off the opening brace, which leaves text that is not JSON. It has to follow the update
    // above: a row such as 143 is divisible by both 11 and 13, and json_set would raise an error
    // on a document already cut.
    exec("UPDATE stat_research_decisions SET context=substr(context,2) WHERE rowid % 13 = 0");

    // Grouped by hand and read in event order, the order that expected_aggressor relies on.
    std::map<int64_t, std::vector<Fact>> facts;
    auto read = store->db->prepare(
        "SELECT hand_row_id,event_index,player,kind,COALESCE(phase,betting_round),amount,facing_bet,"
        "COALESCE(position,'') FROM decision_facts ORDER BY hand_row_id,event_index");
    while (read.step()) {
        // Read as a variant because both round columns may be NULL; reading it as a number would
        // make a missing round look like a value.
        const auto round = read.column_value(4);
        facts[read.column_int64(0)].push_back(
            {read.column_int64(1), read.column_text(2), read.column_text(3), read.column_text(7),
             std::holds_alternative<int64_t>(round) ? std::optional<int64_t>(std::get<int64_t>(round)) : std::nullopt,
             read.column_int64(5), read.column_int64(6)});
    }

    std::string columns = "r.context," + sql::dimension_sql("opponent_count") + "," +
                          sql::dimension_sql("aggressor_position");
    // Dimensions whose bucket is a column of the research row. Each is selected twice, once
    // through its expression and once directly, and the two must be equal.
    const std::vector<std::string> stored = {"holding",     "rank_pattern", "draw_pattern", "opponent_draw",
                                             "action_size", "facing_size",  "board_pattern"};
    for (const auto& dimension : stored) columns += "," + sql::dimension_sql(dimension) + ",r." + dimension;
    auto select = store->db->prepare("SELECT s.hand_row_id,s.event_index," + columns + " FROM decision_facts s" +
                                     sql::joins(decision_definition()) + " WHERE m.state='known'");
    int rows = 0, counted = 0, unknown = 0;
    std::set<std::string> positions;
    while (select.step()) {
        ++rows;
        const auto& hand = facts.at(select.column_int64(0));
        // Dereferenced without a check: the event comes from the same decision_facts rows that
        // filled the map, so it is always found.
        const Fact& decision = *std::find_if(hand.begin(), hand.end(),
                                             [&](const Fact& fact) { return fact.event == select.column_int64(1); });
        const std::string context = select.column_text(2);
        const auto live = decoded_opponents(context, decision.player);
        const std::string expected = live ? std::to_string(live->size()) + (live->size() == 1 ? " opponent" : " opponents")
                                          : "unknown opponent count";
        (live ? counted : unknown) += 1;
        const std::string where = decision.player + " at " + std::to_string(decision.event) + ": " + context;
        EXPECT_EQ(select.column_text(3), expected) << where;
        const std::string aggressor = select.column_text(4);
        EXPECT_EQ(aggressor, expected_aggressor(hand, decision, live)) << where;
        positions.insert(aggressor);
        for (size_t i = 0; i < stored.size(); ++i) {
            // Columns 0 to 4 are the hand, the event, the context, the opponent count and the
            // aggressor; the pairs follow. For i = 2, draw_pattern, the expression is column 9 and
            // the stored value column 10.
            const int at = 5 + 2 * static_cast<int>(i);
            EXPECT_EQ(select.column_text(at), select.column_text(at + 1)) << stored[i];
        }
    }
    // These floors keep the loop from passing on little or nothing: many rows, and enough of both
    // readable and damaged evidence.
    EXPECT_GT(rows, 1000);
    EXPECT_GT(counted, 100);
    EXPECT_GT(unknown, 50);
    // Every branch of the aggressor bucket and some recorded positions.
    EXPECT_GT(positions.size(), 5u);
    for (const char* bucket : {"not facing a bet or raise", "no qualifying aggressor", "projection unavailable"})
        EXPECT_TRUE(positions.contains(bucket)) << bucket;
}

TEST_F(DecisionContextSql, ProjectionAvailabilityAndRefusedInputs) {
    EXPECT_TRUE(sql::available(*store->db));
    // A new database without any of the store's tables must answer false, not fail on the missing
    // table.
    qm::core::Connection bare(dir.file("bare.sqlite3"));
    EXPECT_FALSE(sql::available(bare));

    // This dimension depends on a classifier contract, so it is refused both when none is given
    // and, on the next line, when the one given is not recognised.
    EXPECT_THROW(sql::dimension_sql("holding_composition_v1"), qm::core::ValueError);
    EXPECT_THROW(sql::dimension_sql("holding_composition_v1", {}, true, json{{"classifier", "x"}}),
                 qm::core::ValueError);
    EXPECT_THROW(sql::dimension_sql("seat"), qm::core::ValueError);
    // Aliases are pasted into the SQL text and cannot be bound as parameters, so anything that is
    // not a plain name has to be rejected before the text is built. The next line holds the same
    // rule for a player expression.
    EXPECT_THROW(sql::dimension_sql("holding", {.research = "r; DROP TABLE hands"}), qm::core::ValueError);
    EXPECT_THROW(sql::live_opponent_sql("'x' OR 1"), qm::core::ValueError);
    // Anchors exist per base and version: three_bet is anchored at version 2 in the tests above,
    // and version 1 is refused instead of borrowing that rule. A bad definition raises
    // AnalyticsError, a bad name or alias ValueError.
    EXPECT_THROW(sql::anchor_candidate({{"base_id", "three_bet"}, {"base_version", 1}}), qm::core::AnalyticsError);
    EXPECT_THROW(sql::anchor_index({{"source", "participant"}}), qm::core::AnalyticsError);
}

// The native context road against SQLite's JSON functions, text by text:
// the presence known test, the opponent count, the aggressor's position,
// the listed test and both later-reveal labels must answer alike, types
// included, for plain texts (read natively), for texts only SQLite can read
// (escapes, repeated members, fractions, odd spaces: the native functions
// decline them) and for damaged evidence.
TEST(ContextEvidence, NativeReadsAnswerAsSqliteJsonFunctions) {
    const json opponent = {{"player", "Ann"}, {"draws", json::array()}};
    // One sound document with both parts the functions read, the live opponents and the later
    // reveal. The other members check that unrelated content is passed over.
    const json base = {{"cards", {"7d", "Tc"}},
                       {"opponent_prior_draws", {opponent, {{"player", "Bob"}, {"draws", {3, 1}}}}},
                       {"later_reveal", {{"state", "known"}, {"holding", "Two pair"}, {"own_draws", 2}, {"positive_draws", 0}}},
                       {"source_event", 3}};
    const std::string plain = base.dump();
    // Swaps only the opponent list and keeps the rest of the document, so a changed answer can
    // come only from the list.
    const auto listing = [&](const json& list) {
        json out = base;
        out["opponent_prior_draws"] = list;
        return out.dump();
    };
    json many = json::array(), too_many = json::array();
    for (int i = 0; i < 64; ++i) {
        (i < 63 ? many : too_many).push_back({{"player", "p" + std::to_string(i)}, {"draws", json::array()}});
    }
    // The loop put p0 to p62 in one list and p63 alone in the other; placing the first before it
    // gives 64 entries, so the two lists lie on either side of the limit.
    too_many.insert(too_many.begin(), many.begin(), many.end());
    // (context, actor, the aggressor); a null text is SQL NULL.
    std::vector<std::tuple<json, json, json>> cases = {
        {plain, "Hero", "Ann"},
        {plain, "Hero", "Cy"},
        {plain, nullptr, nullptr},
        {plain, "Ann", "Bob"},                                       // the actor is listed
        {listing(json::array()), "Hero", "Ann"},                    // no live opponent
        {listing(many), "Hero", "p62"},                             // 63 opponents
        {listing(too_many), "Hero", "p0"},                          // 64
        {listing({opponent, opponent}), "Hero", "Ann"},             // a repeated opponent
        {listing({{{"player", ""}, {"draws", json::array()}}}), "Hero", ""},
        {listing({{{"player", 5}, {"draws", json::array()}}}), "Hero", "5"},
        {listing({{{"player", "Ann"}}}), "Hero", "Ann"},            // no draws
        {listing({{{"player", "Ann"}, {"draws", 2}}}), "Hero", "Ann"},
        {listing({"Ann"}), "Hero", "Ann"},
        {listing({opponent, json::array({"Bob"})}), "Hero", "Bob"},
        {listing(json::object()), "Hero", "Ann"},
        {listing({{"player", "Ann"}, {"draws", json::array()}}), "Hero", "Ann"},  // an object, not a list
        {listing(nullptr), "Hero", "Ann"},
        {listing(7), "Hero", "Ann"},
        {listing("Ann"), "Hero", "Ann"},
        {listing({{{"player", "Zo\u00eb"}, {"draws", json::array()}}}), "Zoe", "Zo\u00eb"},
        {json{{"cards", json::array()}}.dump(), "Hero", "Ann"},   // no evidence
        {json::array({base}).dump(), "Hero", "Ann"},
        {"5", "Hero", "Ann"},
        {"", "Hero", "Ann"},
        {"{", "Hero", "Ann"},
        {plain + "x", "Hero", "Ann"},
        {plain + " \n", "Hero", "Ann"},
        {"\t" + plain, "Hero", "Ann"},
        {"\f" + plain, "Hero", "Ann"},
        {"\xef\xbb\xbf" + plain, "Hero", "Ann"},
        {nullptr, "Hero", "Ann"},
        // Texts the native reader leaves to SQLite.
        {R"({"opponent_prior_draws":[{"player":"A\u006en","draws":[]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"Ann","draws":[]}],"opponent_prior_draws":[]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[],"opponent_prior_draws":[{"player":"Ann","draws":[]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"Ann","player":"Bob","draws":[]}]})", "Hero", "Bob"},
        {R"({"opponent_prior_draws":[{"player":"Ann","draws":[],"draws":1}]})", "Hero", "Ann"},
        {R"({"x":1.5,"opponent_prior_draws":[{"player":"Ann","draws":[1e2]}]})", "Hero", "Ann"},
        {R"({"x":-0,"y":01,"z":12345678901234567890,"opponent_prior_draws":[]})", "Hero", "Ann"},
        {R"({"x":-7,"opponent_prior_draws":[{"player":"Ann","draws":[-1,0,true,false,null]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"Ann","draws":[]},]})", "Hero", "Ann"},
        {std::string("{\"opponent_prior_draws\":[{\"player\":\"A\x01n\",\"draws\":[]}]}"), "Hero", "Ann"},
        {std::string("{\"opponent_prior_draws\":[{\"player\":\"An\",\"draws\":[]}]}\0x", 47), "Hero", "An"},
        // Later reveals.
        {R"({"later_reveal":{"state":"known","holding":7,"own_draws":-1,"positive_draws":"3"}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"known","holding":null,"own_draws":true,"positive_draws":null}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"known","holding":["x"],"own_draws":1.5,"positive_draws":2}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"known","own_draws":{"a":1},"positive_draws":2}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":["known"],"holding":"x"},"later_reveal":1})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"known","state":"no","holding":"x"}})", "Hero", "Ann"},
        {R"({"later_reveal":[{"state":"known"}]})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"Known","holding":"x"}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"kno\u0077n","holding":"2\u20137 \"A\"\/\\ \t\u00e9"}})", "Hero", "Ann"},
        {R"({"later_reveal":{"state":"known","holding":"\ud83d\ude00","own_draws":"\u0000","positive_draws":1}})",
         "Hero", "Ann"},
        {R"({"opponent\u005fprior_draws":[{"player":"Ann","draws":[]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"\u0041nn","draws":[]},{"player":"Ann","draws":[]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"\u0000","draws":[]}]})", "Hero", "Ann"},
        {R"({"opponent_prior_draws":[{"player":"A\x","draws":[]}]})", "Hero", "Ann"},
    };
    // Damaged evidence, written as the projection writes it.
    std::mt19937 random(66);
    const auto places = damaged_json::places_of(base);
    // Values of every JSON type, with some chosen to look plausible in the wrong place: the names
    // "Ann" and "Hero", which can repeat an opponent or name the actor, and a whole opponent or
    // list of one.
    const std::vector<json> replacements = {nullptr, 0, -3, "", "Ann", "Hero", json::array(), json::object(),
                                            json::array({opponent}), opponent, true};
    // The seed is fixed, so a failing trial comes back on the next run. Ann is the actor in every
    // seventh trial and the aggressor in odd ones, so both roles meet damaged lists; in trial 7
    // she is both. These cases go after the written table and leave its positions unchanged.
    for (int trial = 0; trial < 400; ++trial) {
        cases.emplace_back(damaged_json::damage(base, places, replacements, random, trial, true).dump(),
                           trial % 7 == 0 ? json("Ann") : json("Hero"), trial % 2 ? json("Ann") : json("Bob"));
    }

    qm::core::Connection db(":memory:");
    sql::register_context_functions(db);
    sql::register_context_functions(db);  // a second install keeps the first
    db.exec("CREATE TABLE cases(id INTEGER PRIMARY KEY,context TEXT,actor TEXT,aggressor TEXT)");
    // Stays empty, so no fold is on record that could rule an aggressor out. The answers then
    // depend only on the three texts of the case.
    db.exec("CREATE TABLE decision_facts(hand_row_id INTEGER,player TEXT,kind TEXT,event_index INTEGER)");
    auto insert = db.prepare("INSERT INTO cases(id,context,actor,aggressor) VALUES(?,?,?,?)");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [context, actor, aggressor] = cases[i];
        insert.reset();
        insert.bind(1, static_cast<int64_t>(i));
        for (int column = 0; column < 3; ++column) {
            const json& value = column == 0 ? context : column == 1 ? actor : aggressor;
            // A JSON null stands for SQL NULL, which is different from an empty text or the text
            // "null"; each of these must be handled alike on both roads.
            if (value.is_null()) {
                insert.bind(column + 2, nullptr);
            } else {
                insert.bind(column + 2, value.get<std::string>());
            }
        }
        insert.step();
    }
    // Builds the same six columns for either road. The quote() around each one makes the type
    // visible: text comes back in quotes, a number bare and NULL as NULL, so '1' and 1 do not
    // compare as equal.
    const auto expressions = [](bool native) {
        const sql::Aliases aliases{.native = native};
        std::string out;
        for (const std::string& expression :
             {sql::presence_known_sql("r", "ctx", native), sql::dimension_sql("opponent_count", aliases),
              sql::dimension_sql("aggressor_position", aliases), sql::listed_sql("context_last.player", "r", native),
              sql::later_reveal_sql("holding", "r", native), sql::later_reveal_sql("draws", "r", native)}) {
            out += (out.empty() ? "quote(" : ",quote(") + expression + ")";
        }
        return out;
    };
    // Gives the expressions the relations they expect, one row each. The decision is always a call
    // facing 10 at event 5, and the last bet is at event 2 from the CO, so the facing and position
    // tests pass and the evidence decides.
    const std::string from =
        " FROM (SELECT id,1 AS hand_row_id,context FROM cases) r JOIN (SELECT id,1 AS hand_row_id,actor AS player,"
        "'call' AS kind,10 AS facing_bet,5 AS event_index FROM cases) ctx ON ctx.id=r.id JOIN (SELECT id,aggressor "
        "AS player,2 AS event_index,'CO' AS position FROM cases) context_last ON context_last.id=r.id,(SELECT 'known' "
        "AS state) m WHERE r.id=";
    // Each road alone: a failing JSON function stops only its own statement.
    const auto read = [&](bool native) {
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::vector<std::string> row;
            try {
                // One statement per case. In a single query over all cases the first JSON error
                // would end the reading and hide every case after it.
                auto select = db.prepare("SELECT " + expressions(native) + from + std::to_string(i));
                if (select.step()) {
                    for (int c = 0; c < 6; ++c) row.push_back(qm::testing::text_of(select.column_value(c)));
                }
            } catch (const qm::core::SqliteError& error) {
                // An error becomes the row's only value, so a case on which SQLite fails must fail
                // on the native road with the same message.
                row = {std::string("error: ") + error.what()};
            }
            out.push_back(std::move(row));
        }
        return out;
    };
    const auto old_road = read(false), native_road = read(true);
    ASSERT_EQ(old_road.size(), cases.size());
    std::set<std::string> labels;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(native_road[i], old_road[i]) << std::get<0>(cases[i]).dump();
        // Rows of fewer than six values are errors and carry no count label. The labels keep the
        // quotes from quote(), which is why the ones looked up below are written with them.
        if (old_road[i].size() == 6) labels.insert(old_road[i][1]);
    }
    // The table reaches both answers of each kind.
    EXPECT_EQ(old_road[0], (std::vector<std::string>{"1", "'2 opponents'", "'CO'", "1", "'Two pair'",
                                                     "'2 draw events \u00b7 0 exchanges'"}));
    // Case 1 differs from case 0 only in its aggressor, Cy, who is not on the list. So the
    // position gives way to the negative label and the listed test turns to 0.
    EXPECT_EQ(old_road[1][2], "'no qualifying aggressor'");
    EXPECT_EQ(old_road[1][3], "0");
    for (const char* label : {"'0 opponents'", "'1 opponent'", "'63 opponents'", "'unknown opponent count'"}) {
        EXPECT_TRUE(labels.count(label)) << label;
    }

    // The native functions read the plain texts themselves and decline the
    // others: the test above holds each road on its own text.
    const auto answered = [&](const std::string& text) {
        // NULL is how the native function declines a text and leaves it to SQLite. Any other
        // result, one for unusable evidence included, counts as answered.
        auto select = db.prepare("SELECT qm_live_opponents(?,'Hero') IS NOT NULL");
        select.bind(1, text);
        select.step();
        return select.column_int64(0) == 1;
    };
    EXPECT_TRUE(answered(plain));
    // Too long a list and a document that is not an object are still read natively: they are bad
    // evidence in plain JSON, which is no reason to decline.
    EXPECT_TRUE(answered(listing(too_many)));
    EXPECT_TRUE(answered("[1,2]"));
    // The numbers are positions in the written case table, counted from 0. A case inserted before
    // one of them shifts it, and these lines would then test a different text, so new cases belong
    // at the end of the table.
    EXPECT_TRUE(answered(std::get<0>(cases[31]).get<std::string>()));   // an escaped name
    EXPECT_FALSE(answered(std::get<0>(cases[32]).get<std::string>()));  // a repeated list
    EXPECT_FALSE(answered(std::get<0>(cases[36]).get<std::string>()));  // a fraction
    EXPECT_FALSE(answered(std::get<0>(cases[52]).get<std::string>()));  // an escaped member name
}

}  // namespace ctx_sql_test
