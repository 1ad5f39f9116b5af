// The blind statistics: responses to a first-in raise and the
// blind-versus-blind trees as worked by hand, the snapshot proofs they need,
// their coverage (scalar and per account), anchors and the helpers other
// subsystems read.

#include "quill_mark/statistics/blind_statistics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill_mark/storage/hud_manifest.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/statistics/account_coverage.hpp"
#include "quill_mark/statistics/statistic_batches.hpp"
#include "quill_mark/statistics/statistic_catalogue.hpp"
#include "quill_mark/statistics/statistic_evaluation.hpp"
#include "statistics/derived_flags.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/statement_trace.hpp"

using nlohmann::json;
using qm::testing::ev;
using qm::testing::Flags;
namespace blind = qm::blind_statistics;
using qm::testing::hybrid_twin;
// Turns each statistic name into two fields, the opportunity followed by the hit. Expected vectors
// are therefore read in pairs: 1,1 is taken, 1,0 is had but not taken, 0,0 is no opportunity.
constexpr auto pairs = qm::testing::flag_pairs;

namespace {

// Seats from the button: Ann BTN, Bob SB, Cy BB, Dee CO; Dee acts first.
json four_handed(std::initializer_list<json> actions, const std::string& id) {
    // The blinds are posted here, so the actions passed in start with Dee's first decision.
    json events = json::array({ev("post", "Bob", 1), ev("post", "Cy", 2)});
    for (const json& action : actions) events.push_back(action);
    return qm::testing::draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}}, std::move(events), id);
}

// Heads-up: Ann is button and small blind, Bob the big blind.
json heads_up(std::initializer_list<json> actions, const std::string& id, long long ann_stack = 100) {
    json events = json::array({ev("post", "Ann", 1), ev("post", "Bob", 2)});
    for (const json& action : actions) events.push_back(action);
    return qm::testing::draw_hand({{"Ann", 1, ann_stack}, {"Bob", 2}}, std::move(events), id);
}

// A database whose hands get research rows as the research projection
// writes them: the hand's present digest, format 3, and per decision the
// opponents not yet folded.
struct BlindHands : qm::testing::StoredHands {
    BlindHands() {
        db.exec("BEGIN");
        qm::stat_research_projection::install_schema(db);
        db.exec("COMMIT");
    }

    // Adds the hand and writes the research rows that prove it. The header copies the digest from
    // the stored hand, so changing either side later makes the proof stale. Returns the row id of
    // the hand, which the tests use to damage or query it.
    int64_t proved(const json& hand) {
        const int64_t row = add(hand);
        auto header = db.prepare(
            "INSERT INTO stat_research_hands(hand_row_id,source_digest,format_version,state,reason,decision_count) "
            "SELECT id,digest,3,'known',NULL,(SELECT COUNT(*) FROM decision_facts WHERE hand_row_id=id) FROM hands "
            "WHERE id=?1");
        header.bind(1, row).run();
        // Writes one row per decision. The insert names no columns, so its values must follow the
        // table's column order; the texts these tests do not need stay blank. The context lists as
        // opponents the other participants without a fold at an earlier event. With Dee and Ann
        // folded, the snapshot for Bob's raise therefore names just Cy.
        auto decisions = db.prepare(
            "INSERT INTO stat_research_decisions SELECT d.hand_row_id,d.player,d.event_index,'','','','','','','','',"
            "'','','',json_object('opponent_prior_draws',json((SELECT json_group_array(json_object('player',o.player,"
            "'draws',json('[]'))) FROM participant_facts o WHERE o.hand_row_id=d.hand_row_id AND o.player<>d.player "
            "AND NOT EXISTS (SELECT 1 FROM decision_facts f WHERE f.hand_row_id=d.hand_row_id AND f.player=o.player "
            "AND f.kind='fold' AND f.event_index<d.event_index))),'source_event',d.event_index) FROM decision_facts d "
            "WHERE d.hand_row_id=?1");
        decisions.bind(1, row).run();
        return row;
    }
};

// One worked hand: expected maps each player to the flags in the order of fields, and sql runs
// after the proof is written, so it can break a proof or a fact that was sound when stored.
struct Case {
    const char* what;
    json hand;
    std::vector<std::string> fields;
    Flags expected;
    const char* sql = nullptr;  // damage applied to the stored rows first
};

}  // namespace

TEST(BlindStatistics, ResponsesToAFirstInRaiseAsWorkedByHand) {
    // Four names give eight flags: positions 0-1 and 2-3 are the small blind's fold and call, 4-5
    // and 6-7 the big blind's fold and 3-bet.
    const auto fields = pairs({"sb_fold_vs_open", "sb_call_vs_open", "bb_fold_vs_open", "bb_three_bet_vs_open"});
    // Sibling responses share one opportunity. In the first hand Bob folds, so his vector starts
    // 1,1 for the fold and 1,0 for the call. Cy re-raises, so the same sharing gives 1,0 for the
    // fold and 1,1 for the 3-bet. When Bob calls instead, Cy no longer answers the raise alone and
    // has no opportunity, while Bob keeps his. The raiser has no flags in any case.
    const std::vector<Case> cases = {
        {"both blinds answer a cutoff raise",
         four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("raise", "Cy", 6),
                      ev("fold", "Dee")},
                     "801"),
         fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {1, 1, 1, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 1, 0, 1, 1}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"a positive caller between the raise and the big blind removes its response",
         four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("call", "Bob", 3), ev("fold", "Cy")}, "802"),
         fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {1, 0, 1, 1, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"a limper before the raise makes it no first-in raise",
         four_handed({ev("call", "Dee", 2), ev("raise", "Ann", 6), ev("fold", "Bob"), ev("fold", "Cy"),
                      ev("fold", "Dee")},
                     "803"),
         fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"a raiser in an unknown position gives no response",
         four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("fold", "Cy")}, "804"), fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}},
         "UPDATE decision_facts SET position='UNKNOWN' WHERE player='Dee'"},
        {"a small-blind raiser gives the big blind no response",
         four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("fold", "Cy")}, "805"), fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"a zero-amount raise leaves the aggression counts disagreeing",
         four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("fold", "Cy")}, "806"), fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}},
         "UPDATE decision_facts SET amount=0 WHERE player='Dee'"},
        {"the hybrid first betting round qualifies like pre-draw",
         hybrid_twin(four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("raise", "Cy", 6),
                                  ev("fold", "Dee")},
                                 "807")),
         fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {1, 1, 1, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 1, 0, 1, 1}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"other families have no opportunity",
         four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("fold", "Cy")}, "808"), fields,
         {{"Ann", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Bob", {0, 0, 0, 0, 0, 0, 0, 0}}, {"Cy", {0, 0, 0, 0, 0, 0, 0, 0}},
          {"Dee", {0, 0, 0, 0, 0, 0, 0, 0}}},
         "UPDATE participant_facts SET family='community'"},
    };
    for (const Case& c : cases) {
        // A new database for each case keeps the damage of one from reaching the next.
        BlindHands hands;
        const int64_t row = hands.proved(c.hand);
        if (c.sql != nullptr) hands.db.exec(c.sql);
        EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", c.fields), c.expected) << c.what;
    }
}

TEST(BlindStatistics, BlindVersusBlindTreesAsWorkedByHand) {
    // The last two names split the small blind's open by table: bvb_hu for a roster of two blinds,
    // bvb_folded for a table where others folded first. One open counts in the general name and in
    // one of the two, so Bob's first vector has 1,1 at the start and at the end but 0,0 for
    // bvb_hu.
    const auto open_tree = pairs({"bvb_sb_open", "bvb_sb_fold", "bvb_bb_three_bet_vs_open",
                                  "bvb_sb_open_fold_vs_three_bet", "bvb_hu_sb_open", "bvb_folded_sb_open"});
    // The same split for limps. The re-raise needs the small blind's limp and the big blind's
    // raise before it, so it belongs to a second decision of the small blind.
    const auto limp_tree = pairs({"bvb_sb_limp", "bvb_bb_check_vs_limp", "bvb_bb_raise_vs_limp",
                                  "bvb_sb_limp_reraise", "bvb_hu_sb_limp", "bvb_folded_sb_limp"});
    // Six names give twelve flags, so this is a player without any opportunity in either tree.
    const std::vector<int64_t> none(12, 0);
    // In the all-in case Ann has 3 chips, posts 2 and calls her last 1, which makes 3 against the
    // big blind's 4; this still counts as a limp. In the case with a third live player the path
    // ending in [#] appends Dee to the opponents of Bob's first decision only. The big blind's
    // later response loses its opportunity too, because it depends on the small blind's proven
    // entry.
    const std::vector<Case> cases = {
        {"folded to the small blind: open, 3-bet, fold, at a table with other positions",
         four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("raise", "Cy", 6),
                      ev("fold", "Bob")},
                     "811"),
         open_tree,
         {{"Ann", none},
          {"Bob", {1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1}},
          {"Cy", {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
          {"Dee", none}}},
        {"heads-up: a limp, the big blind raises, the small blind re-raises",
         heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "812"),
         limp_tree,
         {{"Ann", {1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}}, {"Bob", {0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}}}},
        {"a small-blind limp all-in for less is a limp hit; the big blind's free check answers it",
         qm::testing::draw_hand({{"Ann", 1, 3}, {"Bob", 2}},
                                {ev("post", "Ann", 2), ev("post", "Bob", 4), ev("call", "Ann", 1), ev("check", "Bob")},
                                "813"),
         limp_tree,
         {{"Ann", {1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}}, {"Bob", {0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}}}},
        {"a third player live in the small blind's snapshot: no blind-versus-blind opportunity",
         four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("raise", "Cy", 6),
                      ev("fold", "Bob")},
                     "814"),
         open_tree, {{"Ann", none}, {"Bob", none}, {"Cy", none}, {"Dee", none}},
         "UPDATE stat_research_decisions SET context=json_set(context,'$.opponent_prior_draws[#]',"
         "json_object('player','Dee','draws',json('[]'))) WHERE player='Bob' AND event_index=(SELECT MIN(event_index) "
         "FROM stat_research_decisions WHERE player='Bob')"},
        {"a caller before the small blind makes it no blind-versus-blind pot",
         four_handed({ev("fold", "Dee"), ev("call", "Ann", 2), ev("raise", "Bob", 5), ev("fold", "Cy"),
                      ev("fold", "Ann")},
                     "815"),
         open_tree, {{"Ann", none}, {"Bob", none}, {"Cy", none}, {"Dee", none}}},
        {"no research row: no proof",
         heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "816"),
         limp_tree, {{"Ann", none}, {"Bob", none}}, "DELETE FROM stat_research_hands"},
        {"a stale digest proves nothing",
         heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "817"),
         limp_tree, {{"Ann", none}, {"Bob", none}}, "UPDATE stat_research_hands SET source_digest='older'"},
    };
    for (const Case& c : cases) {
        BlindHands hands;
        const int64_t row = hands.proved(c.hand);
        // The damage comes after the proof has been written; otherwise proved would store a digest
        // and snapshots that match the damaged hand.
        if (c.sql != nullptr) hands.db.exec(c.sql);
        EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", c.fields), c.expected) << c.what;
    }
}

TEST(BlindStatistics, OnlyAKnownSnapshotProvesTheOtherBlind) {
    const auto fields = pairs({"bvb_sb_limp", "bvb_bb_check_vs_limp", "bvb_bb_raise_vs_limp", "bvb_sb_limp_reraise",
                               "bvb_hu_sb_limp", "bvb_folded_sb_limp"});
    // Ann decides twice, first the limp and then the re-raise, and Bob answers between them. This
    // makes it possible to damage the big blind's snapshots while the small blind's stay whole.
    const json hand =
        heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "820");
    // Bob's own snapshots prove his raise and, for Ann's re-raise, that it
    // faced only her; Ann's entry stands on her own.
    const Flags proved = {{"Ann", {1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0}}, {"Bob", {0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}}};
    // Ann keeps the limp and its heads-up form, as both rest on her own first snapshot. Her
    // re-raise changes from 1,1 to 0,0 because it needs Bob's snapshot as well, and Bob loses
    // everything.
    const Flags unproved = {{"Ann", {1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}}, {"Bob", std::vector<int64_t>(12, 0)}};
    // The first context shows that recorded draws and an extra key do no harm. Each of the others
    // breaks one demand: readable JSON with an object at the top, an opponent list that is present
    // and an array, entries that are objects with draws and a nonempty text as player, nobody
    // listed twice, and the other blind as the one named. A context that fails gives no
    // opportunity rather than an SQL error.
    const std::vector<std::pair<const char*, const Flags*>> contexts = {
        {R"({"opponent_prior_draws":[{"player":"Ann","draws":[2,1]}],"cards":[]})", &proved},
        {R"({"opponent_prior_draws":[)", &unproved},
        {R"({"opponent_prior_draws":["Ann"]})", &unproved},
        {R"({"opponent_prior_draws":[{"player":"Bob","draws":[]}]})", &unproved},
        {R"({"opponent_prior_draws":[{"player":"Ann"}]})", &unproved},
        {R"({"opponent_prior_draws":[{"player":"","draws":[]}]})", &unproved},
        {R"({"opponent_prior_draws":[{"player":7,"draws":[]}]})", &unproved},
        {R"({"opponent_prior_draws":[{"player":"Ann","draws":[]},{"player":"Ann","draws":[1]}]})", &unproved},
        {R"({"opponent_prior_draws":{"player":"Ann","draws":[]}})", &unproved},
        {R"({"opponents":[]})", &unproved},
        {"[]", &unproved},
    };
    for (const auto& [context, expected] : contexts) {
        BlindHands hands;
        const int64_t row = hands.proved(hand);
        // Replaces the snapshots of both of Bob's decisions, his raise and his final fold, and
        // leaves Ann's alone.
        auto damage = hands.db.prepare("UPDATE stat_research_decisions SET context=?1 WHERE player='Bob'");
        damage.bind(1, std::string(context)).run();
        EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", fields), *expected) << context;
    }
    // A damaged entry snapshot leaves the small blind without a tree.
    BlindHands hands;
    const int64_t row = hands.proved(hand);
    // Bob's snapshots are intact here, yet he has no flags either: his responses hang on the small
    // blind's entry, which is no longer proved.
    hands.db.exec("UPDATE stat_research_decisions SET context='{' WHERE player='Ann'");
    const Flags none = {{"Ann", std::vector<int64_t>(12, 0)}, {"Bob", std::vector<int64_t>(12, 0)}};
    EXPECT_EQ(qm::testing::derived_flags(hands.db, row, "", fields), none);
}

// ---- coverage ---------------------------------------------------------------------------

namespace {

// Builds the expected coverage. In the records used here known, pending and unavailable add up to
// the total, for example 6 + 2 + 2 = 10.
json record(const char* state, int total, int known, int pending, int unavailable) {
    return {{"version", 1},
            {"state", state},
            {"total_player_hands", total},
            {"known_player_hands", known},
            {"pending_player_hands", pending},
            {"unavailable_player_hands", unavailable}};
}

// Folded to the small blind four-handed (proved), a cutoff raise that never
// reaches an unopened small blind (no research rows at all) and a heads-up
// limp (proved): ten player-hands.
struct CoverageHands : BlindHands {
    // The base class is constructed before the members, so the research tables exist when the
    // engine opens the database. The hands are then added in the order of their declarations.
    qm::analytics::Analytics engine{db};
    int64_t folded = proved(four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3),
                                         ev("raise", "Cy", 6), ev("fold", "Bob")},
                                        "831"));
    // Stored with add and not proved, so no research rows exist for it. Its player-hands still
    // count as known, because a raise ahead of the small blind rules out a blind-versus-blind pot
    // without any proof.
    int64_t raised =
        add(four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("fold", "Bob"), ev("fold", "Cy")}, "832"));
    int64_t limped =
        proved(heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "833"));

    // Null filters select all three hands; the tests pass filters only to narrow the population.
    json evaluate(const char* id, const json& filters = nullptr) {
        return qm::statistic_evaluation::evaluate(engine, id, filters);
    }
};

}  // namespace

TEST(BlindStatistics, CoverageCountsEveryPlayerHandKnownPendingOrUnavailable) {
    CoverageHands base;
    const std::string folded = std::to_string(base.folded), limped = std::to_string(base.limped);
    // Removing header and decisions together makes the hand look as if it had not been projected
    // yet, which counts as pending. A header that is present but stale, of another format or
    // unavailable counts as unavailable instead.
    const std::string forget_limp = "DELETE FROM stat_research_decisions WHERE hand_row_id=" + limped +
                                    "; DELETE FROM stat_research_hands WHERE hand_row_id=" + limped;
    struct CoverageCase {
        const char* what;
        std::string damage;
        json filters;
        json coverage;
        int opportunities;
    };
    // A hand that loses its proof costs its two blinds, so known falls from 10 to 8, and to 6 when
    // both proved hands are hit. Coverage and opportunities are separate: without Cy's snapshot
    // the coverage is unavailable, but Bob's own snapshot still proves his open and the count
    // stays 2. With Bob's snapshot damaged it falls to 1. The filter on Dee selects her two hands,
    // in neither of which she is a blind, so the forgotten limp does not touch her.
    const std::vector<CoverageCase> cases = {
        {"all proved; hands never folded to the small blind need no rows", "", nullptr, record("ready", 10, 10, 0, 0),
         2},
        {"no research row: the blinds of that hand are pending", forget_limp, nullptr,
         record("calculating", 10, 8, 2, 0), 1},
        {"a stale digest", "UPDATE stat_research_hands SET source_digest='older' WHERE hand_row_id=" + folded, nullptr,
         record("unavailable", 10, 8, 0, 2), 1},
        {"another format", "UPDATE stat_research_hands SET format_version=2 WHERE hand_row_id=" + folded, nullptr,
         record("unavailable", 10, 8, 0, 2), 1},
        {"an unavailable research hand", "UPDATE stat_research_hands SET state='unavailable' WHERE hand_row_id=" + folded,
         nullptr, record("unavailable", 10, 8, 0, 2), 1},
        {"a blind decision without its snapshot",
         "DELETE FROM stat_research_decisions WHERE player='Cy' AND hand_row_id=" + folded, nullptr,
         record("unavailable", 10, 8, 0, 2), 2},
        {"a damaged blind snapshot",
         "UPDATE stat_research_decisions SET context='{' WHERE player='Bob' AND hand_row_id=" + folded, nullptr,
         record("unavailable", 10, 8, 0, 2), 1},
        {"a non-blind's snapshot is not needed",
         "DELETE FROM stat_research_decisions WHERE player='Dee' AND hand_row_id=" + folded, nullptr,
         record("ready", 10, 10, 0, 0), 2},
        {"unavailable wins over pending",
         forget_limp + "; UPDATE stat_research_hands SET source_digest='older' WHERE hand_row_id=" + folded, nullptr,
         record("unavailable", 10, 6, 2, 2), 0},
        {"the statistic's own filters select the population", forget_limp, {{"player", "Dee"}},
         record("ready", 2, 2, 0, 0), 0},
    };
    for (const auto& c : cases) {
        // The cases share one database, so each runs its damage inside a savepoint that is rolled
        // back at the end; the next case starts with both proofs intact again.
        qm::core::Savepoint savepoint = qm::core::Savepoint::named(base.db, "blind_case");
        if (!c.damage.empty()) base.db.exec(c.damage);
        const json result = base.evaluate("bvb_sb_open", c.filters);
        EXPECT_EQ(result["coverage"], c.coverage) << c.what;
        EXPECT_EQ(result["opportunities"], c.opportunities) << c.what;
        const bool ready = c.coverage["state"] == "ready";
        // The value is withheld unless coverage is ready, even when opportunities were counted. A
        // rate over part of the hands would otherwise look final.
        EXPECT_EQ(result["value"].is_null(), !ready || c.opportunities == 0) << c.what;
        // The groups follow the state of the whole result, so they too are withheld while any
        // player-hand is unproved.
        for (const auto& group : result["groups"]) {
            EXPECT_EQ(group["value"].is_null(), !ready || group["opportunities"] == 0) << c.what;
        }
        if (ready && c.opportunities == 2) {
            // Two opportunities and one hit: 1 / 2 is 50 percent.
            EXPECT_EQ(result["value"], 50.0) << c.what;  // Bob opens, Ann limps
        }
        savepoint.rollback();
    }
    // The first-in raise responses read no proof and carry no coverage.
    base.db.exec(forget_limp);
    // Evaluated after the limp's proof is gone for good, outside a savepoint, to show that a
    // missing proof has no effect on this statistic.
    const json responses = base.evaluate("bb_fold_vs_open");
    EXPECT_FALSE(responses.contains("coverage"));
    EXPECT_EQ(responses["opportunities"], 1);  // the cutoff's raise, not the small blind's
    // The hit is Bob's fold to Dee's raise, in the hand that has no research rows.
    EXPECT_EQ(base.evaluate("sb_fold_vs_open")["hits"], 1);
}

TEST(BlindStatistics, PerAccountCoverageKeepsEachAccountApart) {
    CoverageHands base;
    base.db.exec("DELETE FROM stat_research_decisions WHERE hand_row_id=" + std::to_string(base.limped) +
                 "; DELETE FROM stat_research_hands WHERE hand_row_id=" + std::to_string(base.limped));
    // Nobody stands in no stored hand and must still get an answer.
    const std::vector<qm::statistic_coverage::Account> accounts = {
        {"PokerStars", "Cy"}, {"PokerStars", "Ann"}, {"PokerStars", "Nobody"}};
    const auto answered = qm::account_coverage::coverage(base.engine, base.engine.definition("bvb_bb_raise_vs_limp"),
                                                         nullptr, accounts);
    ASSERT_TRUE(answered);
    // Cy sits in two hands, both known. Ann sits in three and is the small blind of the limp whose
    // proof was removed, so one of hers is pending. Her gap does not reach Cy's record. The
    // answers follow the order of the accounts asked for, and an account without hands is ready
    // with a total of 0.
    const std::vector<std::pair<qm::statistic_coverage::Account, json>> expected = {
        {accounts[0], record("ready", 2, 2, 0, 0)},
        {accounts[1], record("calculating", 3, 2, 1, 0)},
        {accounts[2], record("ready", 0, 0, 0, 0)}};
    EXPECT_EQ(*answered, expected);
    // A statistic without coverage gives an empty optional, which is not the same as a record of
    // zeros.
    EXPECT_FALSE(qm::account_coverage::coverage(base.engine, base.engine.definition("bb_fold_vs_open"), nullptr,
                                                accounts));
}

TEST(BlindStatistics, WithoutTheResearchTablesProofsArePending) {
    // The base fixture is used directly, so the research tables were not installed by BlindHands.
    qm::testing::StoredHands hands;
    qm::analytics::Analytics engine(hands.db);
    hands.add(four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("fold", "Cy")}, "841"));
    const json result = qm::statistic_evaluation::evaluate(engine, "bvb_folded_sb_open", nullptr);
    // The hand has four player-hands, and the two blinds need proof. Missing tables count like
    // missing rows: Bob and Cy are pending, Dee and Ann are known.
    EXPECT_EQ(result["coverage"], record("calculating", 4, 2, 2, 0));
    EXPECT_EQ(result["opportunities"], 0);
    EXPECT_TRUE(result["value"].is_null());
}

// ---- anchors and helpers ----------------------------------------------------------------

TEST(BlindStatistics, AnchorsRebindTheOpportunityToGivenAliases) {
    BlindHands hands;
    const int64_t folded = hands.proved(four_handed(
        {ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("raise", "Cy", 6), ev("fold", "Bob")}, "851"));
    // Joins the player's participant row to the decisions with the anchor as the join condition,
    // so the count is the number of decisions that match. 1 means the anchor picks out a single
    // decision. Called with the id alone, the anchor uses the aliases s and cd, which this query
    // therefore has to declare.
    const auto matches = [&](const std::string& ident, const std::string& player) {
        auto statement = hands.db.prepare("SELECT COUNT(*) FROM participant_facts s JOIN decision_facts cd ON " +
                                          blind::opportunity_anchor(ident) + " WHERE s.hand_row_id=?1 AND s.player=?2");
        statement.bind(1, folded).bind(2, player);
        statement.step();
        return statement.column_int64(0);
    };
    EXPECT_EQ(matches("bvb_sb_fold", "Bob"), 1);  // the opportunity, never the hit
    EXPECT_EQ(matches("bvb_folded_sb_open", "Bob"), 1);
    EXPECT_EQ(matches("bvb_hu_sb_open", "Bob"), 0);
    // Bob folds to the 3-bet, but he had the chance to 4-bet, and the anchor looks for the chance.
    EXPECT_EQ(matches("bvb_sb_open_four_bet", "Bob"), 1);
    EXPECT_EQ(matches("bvb_bb_call_vs_open", "Cy"), 1);
    EXPECT_EQ(matches("bvb_sb_open", "Cy"), 0);
    // Cy did face a raise, but it came from the small blind, which the first-in responses leave
    // out.
    EXPECT_EQ(matches("bb_fold_vs_open", "Cy"), 0);

    // With other aliases passed in, no reference to the plain p or d may be left over, as it would
    // name a table that the caller's query does not have. The pattern does not trip on pf, since
    // there the dot follows the f.
    const std::string rebound = blind::opportunity_anchor("bvb_sb_limp_reraise", "pf", "x_1");
    EXPECT_FALSE(std::regex_search(rebound, std::regex("\\b[pd]\\.")));
    EXPECT_NE(rebound.find("x_1.hand_row_id=pf.hand_row_id"), std::string::npos);
    EXPECT_NE(rebound.find("blind_context.player=x_1.player"), std::string::npos);
    // The aliases become part of the SQL text, so a capital letter, a leading digit, a space, an
    // empty name or a semicolon is refused. Identifiers must match in full: bvb_sb is merely the
    // beginning of valid ones. Both kinds of refusal give the same message.
    for (const auto& [ident, actor, event] :
         {std::tuple{"bvb_sb_open", "S", "cd"}, std::tuple{"bvb_sb_open", "s", "1d"},
          std::tuple{"bvb_sb_open", "s", "c d"}, std::tuple{"bvb_sb_open", "", "cd"},
          std::tuple{"bvb_sb_open", "s", "cd;"}, std::tuple{"limp", "s", "cd"}, std::tuple{"bvb_sb", "s", "cd"}}) {
        EXPECT_EQ(qm::testing::error_text([&] { blind::opportunity_anchor(ident, actor, event); }),
                  "Choose an exact blind statistic opportunity")
            << ident << " " << actor << "/" << event;
    }

    // The blind facing each decision, as research profiles name it.
    const auto counterpart = blind::counterpart_sql(*qm::statistic_catalogue::builtin_revision("bvb_sb_open", 1));
    ASSERT_TRUE(counterpart);
    // The counterpart is an SQL expression over a decision row named d, so the query has to use
    // that alias.
    auto facing = hands.db.prepare("SELECT d.player, " + *counterpart +
                                   " FROM decision_facts d WHERE d.hand_row_id=?1 ORDER BY d.event_index");
    facing.bind(1, folded);
    std::vector<std::pair<std::string, std::string>> named;
    while (facing.step()) named.emplace_back(facing.column_text(0), facing.column_text(1));
    // One entry per decision in event order. Dee and Ann are no blinds and get unknown. Bob
    // appears twice, for his raise and for his fold, and faces the big blind both times.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Dee", "unknown"}, {"Ann", "unknown"}, {"Bob", "BB"}, {"Cy", "SB"}, {"Bob", "BB"}};
    EXPECT_EQ(named, expected);
    EXPECT_FALSE(blind::counterpart_sql(*qm::statistic_catalogue::builtin_revision("sb_fold_vs_open", 1)));
}

TEST(BlindStatistics, BaseIdentityAndUse) {
    const json builtin = *qm::statistic_catalogue::builtin_revision("bvb_hu_sb_limp", 1);
    // Makes a custom definition that takes its base from an anchor. The base is identified by id
    // and version together, so version 2 of a known id gives no base.
    const auto anchored = [](const json& base_id, const json& version) {
        return json{{"id", "mine"},
                    {"version", 1},
                    {"builtin", false},
                    {"decision_context", {{"anchor", {{"base_id", base_id}, {"base_version", version}}}}}};
    };
    json later = builtin;
    later["version"] = 2;
    json custom = builtin;
    custom["builtin"] = false;
    // A built-in that would qualify by its own id but carries an anchor to a statistic outside the
    // blind-versus-blind set. The expected empty result shows that its own id is not used as a
    // fallback.
    json anchored_builtin = builtin;
    anchored_builtin["decision_context"] = {{"anchor", {{"base_id", "sb_fold_vs_open"}, {"base_version", 1}}}};
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {builtin, "bvb_hu_sb_limp"},
        {later, std::nullopt},
        {custom, std::nullopt},
        {*qm::statistic_catalogue::builtin_revision("bb_call_vs_open", 1), std::nullopt},
        {anchored("bvb_sb_open_four_bet", 1), "bvb_sb_open_four_bet"},
        {anchored("bvb_sb_open_four_bet", 2), std::nullopt},
        {anchored("vpip", 1), std::nullopt},
        {anchored_builtin, std::nullopt},  // the anchor decides
    };
    for (const auto& [definition, expected] : cases) {
        // Empty results are replaced by the word none, so that a failure prints readable text on
        // both sides.
        EXPECT_EQ(blind::bvb_base_id(definition).value_or("none"), expected.value_or("none")) << definition;
    }

    const auto leaf = [](const char* field) { return json{{"field", field}, {"op", "eq"}, {"value", 1}}; };
    EXPECT_TRUE(blind::uses(builtin));
    // Puts the field below not and all, and the next check places this below any inside the hit.
    // Finding it takes a search through all three kinds of nesting.
    const json nested = json{{"not", json{{"all", json::array({leaf("bvb_sb_fold")})}}}};
    EXPECT_TRUE(blind::uses(json{{"opportunity", leaf("vpip_opportunity")},
                                 {"hit", json{{"any", json::array({leaf("vpip"), nested})}}}}));
    EXPECT_FALSE(blind::uses(*qm::statistic_catalogue::builtin_revision("sb_fold_vs_open", 1)));
    // An expression has neither opportunity nor hit; the answer must be false and not an error
    // about missing members.
    EXPECT_FALSE(blind::uses(json{{"kind", "expression"}}));
}

TEST(BlindStatistics, BodyAsWrittenInTheCatalogue) {
    // Transcribed by hand from the published table and description pieces.
    const json expected = json::parse(
        R"({"id":"bvb_hu_sb_open","name":"SB Open raise \u00b7 folded to SB \u00b7 heads-up table",)"
        R"("description":"Pure draw phase zero or hybrid betting round zero. First recorded response in this exact )"
        R"(situation. All sibling action rates share the same observed-choice denominator, including calls for the )"
        R"(remaining stack; a recorded raise response is not a funded/legal re-raise opportunity. Unknown prices are )"
        R"(excluded. True blind versus blind: immediately before the first SB choice only SB and BB were live, no )"
        R"(earlier player voluntarily paid. Digest-bound pre-action snapshots prove entry and the live other blind at )"
        R"(the selected response. Earlier limpers, isolation pots and third all-in opponents are excluded. Heads-up )"
        R"(button/SB remains SB. This scope is heads-up tables: the recorded position roster has only SB and BB. At )"
        R"(most one opportunity per selected account-hand.","source":"participant",)"
        R"("opportunity":{"field":"bvb_hu_sb_open_opportunity","op":"eq","value":1},)"
        R"("hit":{"field":"bvb_hu_sb_open","op":"eq","value":1},"unit":"percent","version":1,"builtin":true,)"
        R"("families":["draw","draw_community"],"group_by":["room","variant","currency","unit_scale","player"]})");
    const json body = *qm::statistic_catalogue::builtin_revision("bvb_hu_sb_open", 1);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(qm::hud_manifest::canonical_hash(body), qm::hud_manifest::canonical_hash(expected));
    // The counts hang together: 48 statistics less the 42 blind-versus-blind ones leave 6 first-in
    // responses, and with an opportunity and a hit each, 42 give 84 fields and 48 give 96. A new
    // statistic changes several of these numbers.
    EXPECT_EQ(blind::ids().size(), 48u);
    EXPECT_EQ(blind::bvb_ids().size(), 42u);
    EXPECT_EQ(blind::bvb_fields().size(), 84u);
    EXPECT_EQ(blind::provider().fields().size(), 96u);
}

TEST(BlindStatistics, ColumnPlansSearchThroughIndexesOnly) {
    BlindHands hands;
    // Counts how often each alias turned up in a plan, so that the check on its index cannot pass
    // by never being reached.
    std::map<std::string, int> blind_rows;
    for (const auto& [field, sql] : blind::provider().participant_columns()) {
        // EXPLAIN QUERY PLAN prepares the query without running it, so no hands need to be stored
        // and the player parameter can stay unbound. The readable step is in the fourth column.
        auto plan = hands.db.prepare("EXPLAIN QUERY PLAN SELECT SUM(" +
                                     qm::statistic_catalogue::column_expression(sql) +
                                     ") FROM participant_facts p WHERE p.player = ?1");
        while (plan.step()) {
            const std::string step = plan.column_text(3);
            // Only the snapshot's own JSON arrays are walked.
            if (step.starts_with("SCAN ")) {
                // SQLite reports its JSON table functions as virtual tables. Any other SCAN would
                // be a walk through a whole table or index for each participant row.
                EXPECT_NE(step.find("VIRTUAL TABLE"), std::string::npos) << field << ": " << step;
            }
            // The proof's digest comes from the hand's narrow entry, not
            // from behind the wide row's texts.
            EXPECT_FALSE(step.starts_with("SEARCH blind_hand USING INTEGER PRIMARY KEY")) << field << ": " << step;
            // A blind's own opening rows are read from the blinds' entries.
            for (const char* alias : {"d", "sb_entry", "bb_raise"}) {
                if (!step.starts_with("SEARCH " + std::string(alias) + " ")) continue;
                // Covering means that the index holds all columns the step needs, so the wide
                // decision row is not read. A column added to one of these lookups but not to the
                // index fails here.
                EXPECT_NE(step.find("USING COVERING INDEX decision_blind_openings"), std::string::npos)
                    << field << ": " << step;
                ++blind_rows[alias];
            }
        }
    }
    // All three aliases must have been seen. After a renaming the loop above would skip its check
    // without a word, and this count would fall below 3.
    EXPECT_EQ(blind_rows.size(), 3u);
    // So are the coverage statement's small-blind entry and blind decisions.
    hands.proved(four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("fold", "Cy")}, "861"));
    qm::analytics::Analytics engine(hands.db);
    std::vector<std::string> statements;
    {
        // Records the statements that the evaluation runs. The block ends the trace before the
        // plans are requested, so the EXPLAIN statements do not end up in the list.
        qm::testing::StatementTrace trace(hands.db, true);
        qm::statistic_evaluation::evaluate(engine, "bvb_sb_open", nullptr);
        statements = std::move(trace.sql);
    }
    std::string plans;
    for (const std::string& sql : statements) {
        // Keeps the statements that mention blind_classes, the mark by which the coverage
        // statement is found among the others. If that name changes, plans stays empty and both
        // checks below fail.
        if (sql.find("blind_classes") == std::string::npos) continue;
        auto plan = hands.db.prepare("EXPLAIN QUERY PLAN " + sql);
        while (plan.step()) plans += plan.column_text(3) + "\n";
    }
    for (const char* alias : {"entry", "blind"}) {
        EXPECT_NE(plans.find("SEARCH " + std::string(alias) + " USING COVERING INDEX decision_blind_openings"),
                  std::string::npos)
            << plans;
    }
}

// The blinds' opening entries only change how rows are found: every blind
// statistic, alone and batched, in every scope and coverage state, answers
// the same once they are gone, over proved hands of both families that reach
// every tree, a hand without research rows and one whose proof is stale.
TEST(BlindStatistics, TheBlindsOpeningEntriesAnswerAsTheDecisionRows) {
    BlindHands hands;
    qm::analytics::Analytics engine(hands.db);
    // Between them the hands hold an open that is 3-bet and 4-bet, limps that are raised,
    // re-raised and checked, a squeeze after a first-in raise and a call, and a small blind that
    // folds at once.
    const std::vector<json> proved = {
        four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("raise", "Cy", 6),
                     ev("raise", "Bob", 9), ev("call", "Cy", 3)},
                    "871"),
        four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("call", "Bob", 1), ev("raise", "Cy", 2),
                     ev("call", "Bob", 2)},
                    "872"),
        four_handed({ev("raise", "Dee", 4), ev("fold", "Ann"), ev("call", "Bob", 3), ev("raise", "Cy", 8),
                     ev("fold", "Dee"), ev("fold", "Bob")},
                    "873"),
        heads_up({ev("call", "Ann", 1), ev("raise", "Bob", 2), ev("raise", "Ann", 4), ev("fold", "Bob")}, "874"),
        heads_up({ev("raise", "Ann", 3), ev("raise", "Bob", 4), ev("fold", "Ann")}, "875"),
        heads_up({ev("call", "Ann", 1), ev("check", "Bob")}, "876"),
        heads_up({ev("fold", "Ann")}, "877"),
    };
    // Each hand is stored a second time as its hybrid twin, so seven hands become fourteen and
    // both families reach the same trees.
    for (const json& hand : proved) {
        hands.proved(hand);
        hands.proved(hybrid_twin(hand));
    }
    // This hand gets no research rows, which keeps the scopes that include it pending in the first
    // round.
    hands.add(four_handed({ev("fold", "Dee"), ev("fold", "Ann"), ev("raise", "Bob", 3), ev("fold", "Cy")}, "878"));
    // The proof is still good at this point; the second round makes it stale through this row id.
    const std::string stale = std::to_string(hands.proved(
        heads_up({ev("raise", "Ann", 3), ev("call", "Bob", 2)}, "879")));
    // The last scope takes in the hybrid hands alone. All of them are proved, so it stays ready
    // even when the other scopes are pending or unavailable.
    const std::vector<json> scopes = {nullptr, {{"hero_only", false}}, {{"player", "Bob"}},
                                      {{"hero_only", false}, {"family", "draw_community"}}};
    // Collects the answers in a fixed order: for each scope the 48 statistics one by one, then the
    // same 48 as one batch. That makes 49 entries per scope and 196 in all, which lets two runs be
    // compared by position.
    const auto answers = [&] {
        std::vector<json> out;
        for (const json& scope : scopes) {
            json definitions = json::array();
            for (const auto& id : blind::ids()) {
                out.push_back(qm::statistic_evaluation::evaluate(engine, id, scope));
                definitions.push_back(engine.definition(id));
            }
            out.push_back(qm::statistic_batches::evaluate_full_many(engine, definitions, scope));
        }
        return out;
    };
    std::set<std::string> states;
    int64_t bvb_hits = 0, response_hits = 0;
    // Pending (the hand without rows) and ready (the hybrid scope), then
    // unavailable too.
    for (const std::string& damage :
         {std::string(), "UPDATE stat_research_hands SET source_digest='older' WHERE hand_row_id=" + stale}) {
        // This damage lies outside the savepoint below, so it stays in place for both runs of the
        // round.
        if (!damage.empty()) hands.db.exec(damage);
        const std::vector<json> indexed = answers();
        // SQLite can roll back schema changes, so the savepoint restores the dropped index.
        // Without that the second round would have no index for its first run and would compare
        // two equal plans.
        qm::core::Savepoint savepoint = qm::core::Savepoint::named(hands.db, "without_entries");
        hands.db.exec("DROP INDEX decision_blind_openings");
        const std::vector<json> plain = answers();
        savepoint.rollback();
        ASSERT_EQ(indexed.size(), plain.size());
        for (std::size_t i = 0; i < indexed.size(); ++i) {
            EXPECT_EQ(indexed[i], plain[i]) << damage << " " << i;
            // Results without coverage are the first-in responses or a whole batch. hits is
            // therefore looked for before it is read.
            if (!indexed[i].contains("coverage")) {
                if (indexed[i].contains("hits")) response_hits += indexed[i]["hits"].get<int64_t>();
                continue;
            }
            states.insert(indexed[i]["coverage"]["state"].get<std::string>());
            bvb_hits += indexed[i]["hits"].get<int64_t>();
        }
    }
    // Equal answers prove little if they are all empty. These checks demand that each of the three
    // coverage states came up and that both groups of statistics had hits.
    EXPECT_EQ(states, (std::set<std::string>{"ready", "calculating", "unavailable"}));
    EXPECT_GT(bvb_hits, 0);
    EXPECT_GT(response_hits, 0);
}
