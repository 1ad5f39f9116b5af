// Continuation bets: the rules of one hand's projection, the table's layout
// and readiness, what the import publishes and what the triggers retire.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/projections/draw_continuation.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "support/error_text.hpp"

namespace cont = qm::draw_continuation;
using nlohmann::json;
using qm::core::Connection;
using qm::store::Store;
using namespace qm::testing;

namespace {

// A hand and the decision facts derived from it, kept together because the projection takes both
// and refuses a pair that disagrees.
struct Prepared {
    json hand;
    std::vector<qm::facts::DecisionFact> decisions;
};

// Fills the phases in first, so that the facts are derived from the same completed hand that is
// returned beside them. The hand is moved only in the return, after project_hand has read it. The
// 1 is a stand-alone row id; no database is involved.
Prepared prepared(json hand) {
    qm::parser::fill_missing_phases(hand);
    auto decisions = qm::facts::project_hand(hand, 1).decisions;
    return {std::move(hand), std::move(decisions)};
}

// The rows that carry any flag, as "player/round:flags" with the flags in
// the order cbet_opportunity, cbet, fold_opportunity, fold.
std::vector<std::string> flagged(const cont::Rows& rows) {
    std::vector<std::string> out;
    for (const auto& [key, row] : rows) {
        // The state is looked at before the flags, so a row that is not known is listed by its
        // state even when its flags add up to zero.
        if (row.state != "known") {
            out.push_back(key.first + "/" + std::to_string(key.second) + ":" + row.state);
            continue;
        }
        // The two opportunity columns alone decide whether a row is listed. A known row without
        // either is left out, so an empty result means that nobody had an opportunity, not that
        // there are no rows.
        if (row.cbet_opportunity + row.fold_opportunity == 0) continue;
        out.push_back(key.first + "/" + std::to_string(key.second) + ":" + std::to_string(row.cbet_opportunity) +
                      std::to_string(row.cbet) + std::to_string(row.fold_opportunity) + std::to_string(row.fold));
    }
    return out;
}

// The answer flagged gives when the projection refuses a hand but can still name its players:
// three rows for each, one per round.
std::vector<std::string> all_unavailable(const std::vector<std::string>& players) {
    std::vector<std::string> out;
    for (const auto& player : players) {
        for (int round = 1; round <= 3; ++round) out.push_back(player + "/" + std::to_string(round) + ":unavailable");
    }
    // Vectors compare element by element, so the order counts. Sorting the finished strings puts
    // them by player and then by round, as the projection's rows are listed.
    std::sort(out.begin(), out.end());
    return out;
}

// Ann (button) raises, Bob folds, Cy calls; then the round after draw 1.
json heads_up_after_raise(const json& after_draw, long long cy_stack = 100, long long ann_stack = 100) {
    // Before the draw Ann puts in 4 with her raise, and Cy puts in 2 and then 2 more. A stack of 4
    // for either therefore leaves that player with nothing to bet after the draw, which two of the
    // cases below rely on.
    json events = {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                   ev("call", "Cy", 2), phase(1), draw("Cy", 1), draw("Ann", 1)};
    for (const auto& event : after_draw) events.push_back(event);
    return draw_hand({{"Ann", 1, ann_stack}, {"Bob", 2}, {"Cy", 3, cy_stack}}, events);
}

}  // namespace

// Runs the projection on hands built in memory. In the expected strings Ann/1:1100 reads as a
// round 1 opportunity that Ann took, Cy/1:0010 as facing that bet without folding, and Cy/1:0011
// as folding to it.
TEST(DrawContinuation, ProjectsTheRulesOfOneHand) {
    const std::vector<std::string> three = {"Ann", "Bob", "Cy"};
    struct Case {
        const char* name;
        json hand;
        std::vector<std::string> expected;
    };
    // Starts with Ann alone and no events; the loop adds P2 to P65, 64 players, which makes 65.
    // The hand is expected to give three rows under an empty player name, one per round, instead
    // of rows for its players.
    json too_many = draw_hand({{"Ann", 1}}, json::array());
    for (int i = 2; i <= 65; ++i) too_many["players"].push_back({{"name", "P" + std::to_string(i)}, {"seat", i}, {"stack", 100}});
    const std::vector<Case> cases = {
        {"the raiser bets first after draw 1 and is called",
         heads_up_after_raise({ev("check", "Cy"), ev("bet", "Ann", 2), ev("call", "Cy", 2)}),
         {"Ann/1:1100", "Cy/1:0010"}},
        {"a fold to the continuation bet",
         heads_up_after_raise({ev("check", "Cy"), ev("bet", "Ann", 2), ev("fold", "Cy"), ev("return", "Ann", 2)}),
         {"Ann/1:1100", "Cy/1:0011"}},
        {"the raiser checks and opens no responses",
         heads_up_after_raise({ev("check", "Cy"), ev("check", "Ann")}),
         {"Ann/1:1000"}},
        {"no aggressor before the draw",
         draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                   {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("call", "Ann", 2), ev("call", "Bob", 1),
                    ev("check", "Cy"), phase(1), ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Ann", 2),
                    ev("call", "Bob", 2), ev("fold", "Cy")}),
         {}},
        {"a donk bet, returned, takes the raiser's opportunity and the raiser's call is no response",
         heads_up_after_raise({ev("bet", "Cy", 2), ev("call", "Ann", 2)}),
         {}},
        {"a donk bet later returned",
         heads_up_after_raise({ev("bet", "Cy", 2), ev("fold", "Ann"), ev("return", "Cy", 2)}),
         {}},
        {"the aggressor has no chips left",
         heads_up_after_raise({ev("check", "Cy"), ev("check", "Ann")}, 100, 4),
         {}},
        {"the only opponent has no chips left",
         heads_up_after_raise({ev("check", "Cy"), ev("check", "Ann")}, 4),
         {}},
        {"a phase that jumps from 0 to 2",
         draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                   {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", 4), ev("fold", "Bob"),
                    ev("call", "Cy", 2), phase(2), ev("check", "Cy"), ev("bet", "Ann", 2), ev("fold", "Cy")}),
         all_unavailable(three)},
        {"65 players", too_many, {"/1:unavailable", "/2:unavailable", "/3:unavailable"}},
    };
    // The facts are derived anew from each case's own hand, so an unavailable result here comes
    // from the hand and not from facts that belong to another one.
    for (const auto& c : cases) {
        const auto in = prepared(c.hand);
        EXPECT_EQ(flagged(cont::project(in.hand, in.decisions)), c.expected) << c.name;
    }
    // Every player has a row for every round; another schema makes them
    // all unavailable.
    auto in = prepared(heads_up_after_raise({ev("check", "Cy"), ev("check", "Ann")}));
    // Three players times three rounds. Only Ann's round 1 row has a flag in this hand; the other
    // eight exist as known rows with zeros, which sets "did not happen" apart from "cannot be
    // told".
    EXPECT_EQ(cont::project(in.hand, in.decisions).size(), 9u);
    // Changed after the decisions were derived, so hand and facts still agree and the version
    // alone makes the rows unavailable.
    in.hand["schema_version"] = 2;
    EXPECT_EQ(flagged(cont::project(in.hand, in.decisions)), all_unavailable(three));
    // Without players there is nobody to write a row for, and the result is empty, not the three
    // rows under an empty name that the oversized hand gets.
    EXPECT_TRUE(cont::project(json{{"schema_version", 1}, {"players", json::array()}}, {}).empty());
}

// Dee raised before the draw; after draw 1 Dee bets, Ann calls, Bob raises
// and Cy folds: Ann and Bob respond, Cy acts after the raise and does not.
TEST(DrawContinuation, ARaiseClosesTheResponses) {
    const auto in = prepared(draw_hand(
        {{"Ann", 1}, {"Bob", 2}, {"Cy", 3}, {"Dee", 4}},
        {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Dee", 4), ev("call", "Ann", 4), ev("call", "Bob", 3),
         ev("call", "Cy", 2), phase(1), draw("Bob", 1), draw("Cy", 1), draw("Dee", 1), draw("Ann", 1),
         ev("check", "Bob"), ev("check", "Cy"), ev("bet", "Dee", 2), ev("call", "Ann", 2), ev("raise", "Bob", 4),
         ev("fold", "Cy"), ev("call", "Dee", 2), ev("call", "Ann", 2)}));
    // Bob's raise is an answer other than a fold, so his row reads 0010 like Ann's. The last two
    // calls, by Dee and Ann, answer the raise and change nothing: Dee keeps 1100.
    EXPECT_EQ(flagged(cont::project(in.hand, in.decisions)),
              (std::vector<std::string>{"Ann/1:0010", "Bob/1:0010", "Dee/1:1100"}));
}

TEST(DrawContinuation, DecisionFactsThatDisagreeMakeTheHandUnavailable) {
    auto in = prepared(heads_up_after_raise({ev("check", "Cy"), ev("bet", "Ann", 2), ev("call", "Cy", 2)}));
    ASSERT_FALSE(in.decisions.empty());
    // Every variation below works on its own copy, so each check sees a single disagreement.
    auto mismatched = in.decisions;
    // One chip in the last decision is enough. The whole hand becomes unavailable, not just the
    // row of the player whose decision differs.
    mismatched.back().stack_before += 1;
    EXPECT_EQ(flagged(cont::project(in.hand, mismatched)), all_unavailable({"Ann", "Bob", "Cy"}));
    auto missing = in.decisions;
    missing.pop_back();
    EXPECT_EQ(flagged(cont::project(in.hand, missing)), all_unavailable({"Ann", "Bob", "Cy"}));
    json negative = in.hand;
    // Here the hand is altered and the facts stay as they were. A negative stack on one player
    // makes the rows of all three unavailable.
    negative["players"][2]["stack"] = -1;
    EXPECT_EQ(flagged(cont::project(negative, in.decisions)), all_unavailable({"Ann", "Bob", "Cy"}));
}

TEST(DrawContinuationStorage, InstallsReadiesAndRefuses) {
    TempDir dir;
    {
        // A bare connection does not install anything, unlike a Store. Both queries must cope with
        // a database that has no tables: readiness is false and the generation reads as the word
        // missing instead of raising an error.
        Connection raw(dir.file("empty.sqlite3"));
        EXPECT_FALSE(cont::schema_ready(raw));
        EXPECT_EQ(cont::generation(raw), "missing");
    }
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        auto& db = *store.db;
        EXPECT_TRUE(cont::schema_ready(db));
        // The generation is kept and compared as text. A newly created store stands at 2, the
        // starting point for the sums in the tests below.
        EXPECT_EQ(cont::generation(db), "2");
        EXPECT_EQ(meta(db, "draw_continuation_format"), "1");
        // The schema is already in place and the test has opened no transaction or savepoint
        // around this call, which ends in an error and not in a silent second installation.
        EXPECT_EQ(error_text([&] { cont::install_schema(db); }), cont::INSTALL_OUTSIDE);
        EXPECT_EQ(cont::expected_objects().size(), 11u);
    }
    const auto refused = &refusal_after;
    // Even an additional index on the table is refused: the set of objects has to match exactly,
    // not merely contain the expected ones.
    EXPECT_EQ(refused("CREATE INDEX draw_continuation_extra ON draw_continuation(player)"), cont::LAYOUT_REFUSAL);
    // The trigger has the expected name but another body, so the definitions are compared and not
    // just the names. Contrast this with a missing trigger, which is repaired further down.
    EXPECT_EQ(refused("DROP TRIGGER draw_continuation_hand_delete; CREATE TRIGGER draw_continuation_hand_delete "
                      "BEFORE DELETE ON hands BEGIN SELECT 1; END"),
              cont::LAYOUT_REFUSAL);
    // The table has only the name prefix in common with the projection, and in capitals. It is
    // refused all the same, so the prefix is reserved whatever the letter case.
    EXPECT_EQ(refused("CREATE TABLE DRAW_CONTINUATION_OTHER(x)"), cont::LAYOUT_REFUSAL);
    EXPECT_EQ(refused("UPDATE meta SET value = '2' WHERE key = 'draw_continuation_format'"), cont::VERSION_REFUSAL);
    // 01 has the numeric value 1 but is refused, so a stored generation must also be written in
    // its plain form, without a leading zero.
    EXPECT_EQ(refused("UPDATE meta SET value = '01' WHERE key = 'draw_continuation_generation'"),
              cont::GENERATION_REFUSAL);
    // A missing trigger is merely absent: start-up plans the repair.
    {
        // Opened as a bare connection because a Store would repair the trigger at once, before the
        // plan could be read.
        Connection db(path);
        db.exec("DROP TRIGGER draw_continuation_participant_update");
        EXPECT_FALSE(cont::schema_ready(db));
        const auto reasons = qm::migrations::startup_plan(db).reasons;
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "continuation_projection_repair"), reasons.end());
    }
    // Opening the store carries out the planned repair and moves the generation from 2 to 3, so a
    // reader that remembered 2 can tell that the rows were made again.
    Store reopened(path, nullptr, false);
    EXPECT_TRUE(cont::schema_ready(*reopened.db));
    EXPECT_EQ(cont::generation(*reopened.db), "3");
}

TEST(DrawContinuationStorage, TheImportPublishesAndTheTriggersRetire) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    // Two hands are imported but only the replayable one can have rows here; the later counts
    // depend on that difference.
    ASSERT_EQ(import_hands(store, json::array({replayable_hand("1001"), hybrid_hand()})).imported, 2);
    const int64_t row = row_id_of(store, "1001");
    // Nine current known rows and no generation raised by the import.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation c JOIN hands h ON h.id=c.hand_row_id AND "
                             "h.digest=c.source_digest WHERE c.format_version=1 AND c.state='known' AND "
                             "c.hand_row_id=" + std::to_string(row)),
              9);
    // Ann's continuation bet and both folds to it.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation WHERE cbet_opportunity + fold_opportunity > 0"),
              3);
    // The hybrid hand gets no rows.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation WHERE hand_row_id <> " + std::to_string(row)), 0);
    EXPECT_EQ(cont::generation(db), "2");

    // A text too large to read gives the three whole-hand rows.
    const auto hand = json::parse(*db.query_text("SELECT canonical FROM hands WHERE id=" + std::to_string(row)));
    // Derived before the stored text is padded, so publish_hand below receives a hand and facts
    // that agree.
    const auto decisions = qm::facts::project_hand(hand, row).decisions;
    {
        // Everything up to the rollback is temporary. The deletion at the end of the test needs
        // the nine rows and generation 2 back.
        qm::core::Savepoint savepoint = qm::core::Savepoint::named(db, "oversize");
        // Pads the text with spaces to exactly 524289 bytes, one more than 512 times 1024. The
        // cast to BLOB makes length count bytes and not characters. Trailing spaces leave the JSON
        // valid, so size is the only thing wrong with it.
        db.exec("UPDATE hands SET canonical = canonical || printf('%.*c', 524289 - length(CAST(canonical AS BLOB)), ' ')"
                " WHERE id=" + std::to_string(row));
        EXPECT_EQ(cont::generation(db), "11");  // the update retired nine rows
        // The hand passed in is the one parsed before the padding, so the size can only be noticed
        // from the text stored in the database.
        cont::publish_hand(db, row, hand, decisions);
        EXPECT_EQ(query(db, "SELECT player, round, state, cbet_opportunity + cbet + fold_opportunity + fold FROM "
                            "draw_continuation ORDER BY round").size(),
                  3u);
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation WHERE player='' AND state='unavailable'"), 3);
        savepoint.rollback();
    }
    EXPECT_EQ(cont::generation(db), "2");
    // Starts from the restored generation 2. The nine rows go with their hand and each raises the
    // generation by one: 2 + 9 = 11.
    db.exec("DELETE FROM hands WHERE id=" + std::to_string(row));
    EXPECT_EQ(cont::generation(db), "11");
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation"), 0);
}

// Readiness is remembered per connection: a store opened after another
// (often at the same handle address, and with the same schema version once
// forced there) must find its own storage, not the earlier store's. Both
// directions: a missing table is not written to, a present one is.
TEST(DrawContinuationStorage, ReadinessIsNeverInheritedFromAnEarlierStore) {
    TempDir dir;
    // Drops in reverse of the listed order, so later objects go before those they may depend on.
    // SQLite removes a table's indexes and triggers along with it, and IF EXISTS tolerates an
    // object that is already gone.
    const auto drop = [](Connection& db) {
        const auto objects = cont::expected_objects();
        for (auto object = objects.rbegin(); object != objects.rend(); ++object) {
            db.exec("DROP " + object->type + " IF EXISTS " + object->name);
        }
    };
    // Rounds 0 and 2 keep the table, rounds 1 and 3 lack it. The sequence passes from present to
    // absent and from absent to present, so a remembered answer would be wrong in either
    // direction.
    for (int round = 0; round < 4; ++round) {
        const bool absent = round % 2 == 1;
        Store store(dir.file("hands-" + std::to_string(round) + ".sqlite3"), nullptr, false);
        auto& db = *store.db;
        if (absent) drop(db);
        // Has to follow the drops, since each schema change raises SQLite's schema version. Set
        // last, it gives every store the same number, and the version cannot be what tells them
        // apart.
        db.exec("PRAGMA schema_version = 4000");
        const auto result = import_hands(store, json::array({replayable_hand(std::to_string(3001 + round))}));
        // The import succeeds with or without the projection's table; a missing one costs the
        // rows, not the hand.
        ASSERT_EQ(result.imported, 1) << result.errors.dump();
        if (absent) {
            EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'draw_continuation'"), 0);
        } else {
            EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation"), 9) << "round " << round;
        }
        store.close();
    }
}

// replayable_hand: Ann raised before the draw, bets after draw 1 and both
// opponents fold to it.
TEST(DrawContinuationStorage, DerivedColumnsReadOnlyCurrentKnownRows) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    ASSERT_EQ(import_hands(store, json::array({replayable_hand("3001")})).imported, 1);
    const std::string row = std::to_string(row_id_of(store, "3001"));
    // Reads one field for the three players in name order, so the positions in the result are Ann,
    // Bob and Cy. A null comes back as the text <null>, which keeps it distinct from 0.
    const auto values = [&](const std::string& field) {
        std::vector<std::string> out;
        for (const auto& r : query(db, "SELECT " + cont::expression(field) +
                                           " FROM participant_facts p WHERE p.hand_row_id=" + row +
                                           " ORDER BY p.player")) {
            out.push_back(text_of(r[0]));
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(values("cbet_draw_1_opportunity"), (V{"1", "0", "0"}));
    EXPECT_EQ(values("cbet_draw_1"), (V{"1", "0", "0"}));
    // Ann made the bet and so could not fold to it; her known row reads 0, not null.
    EXPECT_EQ(values("fold_to_cbet_draw_1"), (V{"0", "1", "1"}));
    EXPECT_EQ(values("fold_to_cbet_draw_2_opportunity"), (V{"0", "0", "0"}));
    // An unavailable row and a row of another digest read as null, as does
    // a missing one.
    db.exec("UPDATE draw_continuation SET state='unavailable', cbet=0, cbet_opportunity=0 WHERE player='Ann'");
    // Bob's rows remain and are still marked known, but their digest no longer matches the hand's,
    // so they count as outdated.
    db.exec("UPDATE draw_continuation SET source_digest='other' WHERE player='Bob'");
    db.exec("DELETE FROM draw_continuation WHERE player='Cy'");
    EXPECT_EQ(values("fold_to_cbet_draw_1"), (V{"<null>", "<null>", "<null>"}));
    // The query has no ORDER BY, which does no harm: by now none of the three players has a
    // current known row in any round, so whichever row comes first reads as null.
    EXPECT_EQ(text_of(query(db, "SELECT " + cont::expression("cbet_draw_3", false) + " FROM participant_facts p")[0][0]),
              "<null>");
    EXPECT_EQ(error_text([] { cont::expression("cbet_draw_4"); }), "Unknown continuation-bet field: cbet_draw_4");

    // Places fields under all, not and any, in both the opportunity and the hit. Rounds turn up in
    // the order 3, 1, 3, and vpip belongs to none; the result is 1, 3, sorted and without the
    // repeat.
    const json definition = {
        {"opportunity", {{"all", json::array({{{"field", "cbet_draw_3_opportunity"}, {"op", "eq"}, {"value", 1}},
                                              {{"not", {{"field", "fold_to_cbet_draw_1"}, {"op", "eq"}, {"value", 1}}}}})}}},
        {"hit", {{"any", json::array({{{"field", "cbet_draw_3"}, {"op", "eq"}, {"value", 1}},
                                      {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}})}}}};
    EXPECT_EQ(cont::definition_rounds(definition), (std::vector<int64_t>{1, 3}));
    EXPECT_TRUE(cont::definition_rounds(json{{"hit", {{"field", "vpip"}}}}).empty());
}

// The joined road reads each round's row once for all its fields; every
// field must read as the per-field lookup does, whatever state the rows are
// in, and never repeat a participant row.
TEST(DrawContinuationStorage, JoinedRoundsReadAsThePerFieldLookups) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    ASSERT_EQ(import_hands(store, json::array({replayable_hand("3101"), replayable_hand("3102")})).imported, 2);
    // Two lists of the same fields in the same order, one through lookups and one through joins.
    // Each entry starts with a comma because it is appended to the hand and player columns.
    std::string looked_up, joined, joins;
    for (const auto& field : cont::fields()) {
        looked_up += "," + cont::expression(field);
        joined += "," + cont::joined_expression(field);
    }
    for (const int64_t round : {1, 2, 3}) joins += cont::round_join(round);
    // The two queries may visit rows in different orders, so both need the same sort before their
    // results can be compared.
    const std::string order = " ORDER BY p.hand_row_id,p.player";
    const auto rows = [&](const std::string& columns, const std::string& from) {
        return query(db, "SELECT p.hand_row_id,p.player" + columns + " FROM participant_facts p" + from + order);
    };
    const std::string first = std::to_string(row_id_of(store, "3101"));
    // The changes are not undone between cases: each state is added to the ones before it, and the
    // last case compares a mixture of all of them.
    const std::vector<std::pair<const char*, std::string>> states = {
        {"all known", ""},
        {"unavailable", "UPDATE draw_continuation SET state='unavailable',cbet=0,cbet_opportunity=0 WHERE player='Ann'"},
        {"another digest", "UPDATE draw_continuation SET source_digest='older' WHERE player='Bob'"},
        {"another format", "UPDATE draw_continuation SET format_version=2 WHERE round=1 AND hand_row_id=" + first},
        {"missing rows", "DELETE FROM draw_continuation WHERE player='Cy' OR (round=2 AND hand_row_id=" + first + ")"},
    };
    // Two hands give 18 known rows. Ann's six become unavailable, Cy's six are deleted, and so is
    // Bob's round 2 row of the first hand, which leaves 5. Changing the digest or the format does
    // not touch the state.
    const auto known = [&] { return *db.query_int64("SELECT COUNT(*) FROM draw_continuation WHERE state='known'"); };
    const int64_t all_known = known();
    ASSERT_GT(all_known, 0);
    for (const auto& [name, damage] : states) {
        if (!damage.empty()) db.exec(damage);
        const auto expected = rows(looked_up, "");
        // Two hands with three players each. As the joined result must equal this one, a join that
        // repeated a participant would show up as extra rows.
        ASSERT_EQ(expected.size(), 6U) << name;
        EXPECT_EQ(rows(joined, joins), expected) << name;
    }
    // The damage took effect, so the later cases compared nulls too.
    EXPECT_LT(known(), all_known);
    // A field outside the projection has no round and gives an empty optional, while
    // joined_expression treats an unknown field as an error.
    EXPECT_FALSE(cont::joined_round("vpip").has_value());
    EXPECT_EQ(cont::joined_round("fold_to_cbet_draw_3_opportunity"), 3);
    EXPECT_EQ(error_text([] { cont::joined_expression("cbet_draw_4"); }), "Unknown continuation-bet field: cbet_draw_4");
}

TEST(DrawContinuationStorage, BackgroundBatchesBuildAndPublishPendingHands) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    json hands = json::array();
    // One hand more than the 32 that a batch takes, so that the work needs a second, short batch.
    for (int i = 0; i < 33; ++i) hands.push_back(replayable_hand(std::to_string(4000 + i)));
    ASSERT_EQ(import_hands(store, hands).imported, 33);
    const auto published = query(db, "SELECT hand_row_id, player, round, state, cbet_opportunity, cbet, "
                                     "fold_opportunity, fold FROM draw_continuation ORDER BY 1, 2, 3");
    ASSERT_EQ(published.size(), 33u * 9u);
    // Removes only the projection's rows. The hands stay, and having no rows is what makes them
    // pending. Each deleted row raises the generation: 2 + 33 * 9 = 299.
    db.exec("DELETE FROM draw_continuation");
    const int64_t after_delete = std::stoll(cont::generation(db));
    EXPECT_EQ(after_delete, 2 + 33 * 9);

    // Writes a batch inside a savepoint of its own and keeps the result. The return value tells
    // whether anything was written, which the stale ticket below depends on.
    const auto publish = [&](const std::vector<cont::Ticket>& tickets) {
        qm::core::Savepoint savepoint = qm::core::Savepoint::named(db, "lane");
        const bool written = cont::publish_batch(db, tickets);
        savepoint.release();
        return written;
    };
    bool idle = false;
    auto first = cont::build_batch(db, {}, [&] { idle = true; });
    ASSERT_EQ(first.size(), 32u);
    EXPECT_TRUE(publish(first));
    // A batch raises the generation once, however many rows it holds: 288 rows move it from 299 to
    // 300, and the second batch moves it to 301.
    EXPECT_EQ(std::stoll(cont::generation(db)), after_delete + 1);
    auto second = cont::build_batch(db, {}, [&] { idle = true; });
    // Only one hand is left because the first batch has been published; building alone writes
    // nothing that would take a hand off the list.
    ASSERT_EQ(second.size(), 1u);
    // Neither the full batch nor the short one reported idleness. The callback runs when a build
    // finds no pending hand, as the next one does.
    EXPECT_FALSE(idle);
    EXPECT_TRUE(publish(second));
    EXPECT_TRUE(cont::build_batch(db, {}, [&] { idle = true; }).empty());
    EXPECT_TRUE(idle);
    EXPECT_EQ(std::stoll(cont::generation(db)), after_delete + 2);
    // The lane writes what the import wrote.
    EXPECT_EQ(query(db, "SELECT hand_row_id, player, round, state, cbet_opportunity, cbet, fold_opportunity, fold "
                        "FROM draw_continuation ORDER BY 1, 2, 3"),
              published);

    // A hand rewritten between build and publication is skipped.
    const std::string row = std::to_string(row_id_of(store, "4000"));
    db.exec("DELETE FROM draw_continuation WHERE hand_row_id=" + row);
    auto stale = cont::build_batch(db);
    ASSERT_EQ(stale.size(), 1u);
    db.exec("UPDATE hands SET digest='rewritten' WHERE id=" + row);
    // Taken after the digest was changed, so that whatever the update itself did to the generation
    // is not counted against the publication.
    const int64_t before = std::stoll(cont::generation(db));
    // The ticket was built for the old digest. Publishing it returns false, adds no rows and
    // leaves the generation alone, so readers are not told of a change that did not happen.
    EXPECT_FALSE(publish(stale));
    EXPECT_EQ(std::stoll(cont::generation(db)), before);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM draw_continuation WHERE hand_row_id=" + row), 0);

    // A text that does not match its digest fails the whole batch.
    const std::string other = std::to_string(row_id_of(store, "4001"));
    // Overwrites the first ten characters with zeros, which keeps the digest's length but parts it
    // from the text. The error comes from build_batch itself, so no tickets are handed out for
    // publication.
    db.exec("UPDATE hands SET digest=substr('0000000000',1,10)||substr(digest,11) WHERE id=" + other);
    EXPECT_EQ(error_text([&] { cont::build_batch(db); }), cont::DIGEST_UNVERIFIED);
}
