// Raise opportunities: the first-round rules of one hand's projection, the
// table's layout and readiness, what the import publishes, what the triggers
// retire together with the HUD context revision, and background batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "projections/projection_fixture.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hud/hud_scope.hpp"
#include "quill_mark/projections/raise_opportunities.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/schema/migrations.hpp"
#include "support/error_text.hpp"

namespace ro = qm::raise_opportunities;
using nlohmann::json;
using qm::core::Connection;
using qm::store::Store;
using namespace qm::testing;

namespace {

using Strings = std::vector<std::string>;

// The rows that say anything: "player:<opportunity><hit>" for a known row
// with an opportunity, "player:<reason>" for an unavailable one.
Strings flagged(const ro::Rows& rows) {
    // A known row with neither opportunity nor hit is dropped here, so a player missing from an
    // expected list either has such a row or has no row at all.
    Strings out;
    for (const auto& [player, row] : rows) {
        if (row.state != "known") {
            // The state is looked at before the counts, so an unavailable row is listed whatever
            // its counts hold. A missing reason becomes visible text that no expected reason
            // matches.
            out.push_back(player + ":" + row.reason.value_or("<no reason>"));
        } else if (row.opportunity + row.hit > 0) {
            // The two digits read as could and did: "B:10" had the chance to re-raise and did not
            // take it, "B:11" took it.
            out.push_back(player + ":" + std::to_string(row.opportunity) + std::to_string(row.hit));
        }
    }
    return out;
}

// Runs one hand through the pure projection without a store. Phases are filled in first and the
// decisions come from that same filled hand, because the projection compares the hand's events
// with its decisions and reports a disagreement as unavailable.
Strings projected(json hand) {
    qm::parser::fill_missing_phases(hand);
    return flagged(ro::project(hand, qm::facts::project_hand(hand, 1).decisions));
}

// Every player unavailable with `reason`, in player order.
Strings every(Strings players, const std::string& reason) {
    // Sorting must come before the reason is appended. ':' orders after the digits, so "P10:..."
    // would land before "P1:..." although the name P1 comes before P10, and the comparison with
    // the projected rows depends on order.
    std::sort(players.begin(), players.end());
    for (auto& player : players) player += ":" + reason;
    return players;
}

// A first round of `betting` in `room` with the big blind of 100 and
// these players (stack 1000 unless given).
json round_zero(const std::string& betting, const std::vector<SeatSpec>& seats, const json& events,
                const std::string& room = "PokerStars", long long big_blind = 100) {
    // The limits that draw_hand sets are overwritten here. The small blind is half the big blind
    // in whole numbers: 100 gives 50, which matches the posts that blinds_then writes.
    json hand = draw_hand(seats, events);
    hand["betting"] = betting;
    hand["room"] = room;
    hand["small_blind"] = big_blind / 2;
    hand["big_blind"] = big_blind;
    return hand;
}

// The third value is the stack. A and B act before the blinds in these hands, so an opening by A
// leaves B, Sb and Bb still to respond.
const std::vector<SeatSpec> FOUR = {{"Sb", 1, 1000}, {"Bb", 2, 1000}, {"A", 3, 1000}, {"B", 4, 1000}};

// Posts of 50 and 100 go in front of the given events, which suits the default big blind of
// round_zero. Later amounts for Sb and Bb are what they add on top: calling 300 costs Bb 200.
json blinds_then(std::vector<json> rest) {
    json events = {ev("post", "Sb", 50), ev("post", "Bb", 100)};
    for (auto& event : rest) events.push_back(std::move(event));
    return events;
}

// A fixed-limit first round with the big blind of 2: Ann raises by
// `raise_amount`, Bob and Cy call.
json limit_hand(const std::string& room, long long raise_amount = 4) {
    // Amounts are chips added by that event, so the callers pay the raise less their own post.
    // With a raise of 4, Bob adds 3 and Cy adds 2; with 6 they add 5 and 4.
    json hand = draw_hand({{"Ann", 1}, {"Bob", 2}, {"Cy", 3}},
                          {ev("post", "Bob", 1), ev("post", "Cy", 2), ev("raise", "Ann", raise_amount),
                           ev("call", "Bob", raise_amount - 1), ev("call", "Cy", raise_amount - 2)});
    hand["room"] = room;
    return hand;
}

// Each row of a query as its columns joined by "|".
Strings stored_lines(Connection& db, const std::string& sql) {
    // Values pass through text_of, so a NULL column appears as "<null>" and cannot be mistaken for
    // an empty text such as the player of a whole-hand row.
    Strings out;
    for (const auto& row : query(db, sql)) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i == 0 ? "" : "|") + text_of(row[i]);
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Runs a table of first rounds through `projected` and compares the flagged rows, then checks that
// later rounds add nothing and that a hand without players still yields a row.
TEST(RaiseOpportunities, ProjectsTheRulesOfTheFirstRound) {
    struct Case {
        const char* name;
        json hand;
        Strings expected;
    };
    // P1 to P11 are one player more than the ten the projection is expected to follow at most
    // here, so each of them should come out unavailable.
    std::vector<SeatSpec> eleven;
    for (int i = 1; i <= 11; ++i) eleven.push_back({"P" + std::to_string(i), i});
    Strings eleven_names;
    for (const auto& seat : eleven) eleven_names.push_back(seat.name);
    // D can only reach 150 over a big blind of 100, a raise of 50 that is smaller than a full
    // raise of 100.
    const std::vector<SeatSpec> short_stack = {{"Sb", 1, 1000}, {"Bb", 2, 1000}, {"C", 3, 1000}, {"D", 4, 150}};
    // A's opening of 300 is the whole stack. Once both blinds have folded, B faces a player who
    // cannot put in another chip.
    const std::vector<SeatSpec> all_in_opener = {{"Sb", 1, 1000}, {"Bb", 2, 1000}, {"A", 3, 300}, {"B", 4, 1000}};
    // Some numbers behind the table: B with 300 chips has nothing left after calling 300, so B is
    // absent. In the short all-in case C had already called 100 before D went to 150, so only Sb
    // and Bb gain the chance. Before a pot-limit opening the pot is 150; A calls 100, making 250,
    // and may raise by that much, so 350 is the most allowed and 600 is above it. A payment of
    // 1300 from a stack of 1000 makes the whole hand unavailable, A included.
    const std::vector<Case> cases = {
        {"a full no-limit opening, re-raised",
         round_zero("no_limit", FOUR, blinds_then({ev("raise", "A", 300), ev("raise", "B", 900), ev("fold", "Sb"),
                                                   ev("fold", "Bb"), ev("fold", "A")})),
         {"B:11"}},
        {"a full no-limit opening, called and folded to",
         round_zero("no_limit", FOUR, blinds_then({ev("raise", "A", 300), ev("call", "B", 300), ev("fold", "Sb"),
                                                   ev("fold", "Bb")})),
         {"B:10", "Bb:10", "Sb:10"}},
        {"facing only the forced posts",
         round_zero("no_limit", FOUR, blinds_then({ev("call", "A", 100), ev("call", "B", 100), ev("call", "Sb", 50),
                                                   ev("check", "Bb")})),
         {}},
        {"a player who may not re-raise: no chips above the call",
         round_zero("no_limit", {{"Sb", 1, 1000}, {"Bb", 2, 1000}, {"A", 3, 1000}, {"B", 4, 300}},
                    blinds_then({ev("raise", "A", 300), ev("call", "B", 300), ev("fold", "Sb"), ev("fold", "Bb")})),
         {"Bb:10", "Sb:10"}},
        {"nobody left who could call more",
         round_zero("no_limit", all_in_opener,
                    blinds_then({ev("raise", "A", 300), ev("fold", "Sb"), ev("fold", "Bb"), ev("call", "B", 300)})),
         {"Bb:10", "Sb:10"}},
        {"a raise where none was possible",
         round_zero("no_limit", all_in_opener,
                    blinds_then({ev("raise", "A", 300), ev("fold", "Sb"), ev("fold", "Bb"), ev("raise", "B", 300)})),
         {"B:" + std::string(ro::RAISE_CONTRADICTS), "Bb:10", "Sb:10"}},
        {"a short all-in opening reopens only for players who had not acted",
         round_zero("no_limit", short_stack, blinds_then({ev("call", "C", 100), ev("raise", "D", 150),
                                                          ev("fold", "Sb"), ev("call", "Bb", 50), ev("call", "C", 50)})),
         {"Bb:10", "Sb:10"}},
        {"a short opening that is not all-in",
         round_zero("no_limit", FOUR, blinds_then({ev("raise", "A", 150), ev("call", "B", 150), ev("fold", "Sb"),
                                                   ev("fold", "Bb")})),
         every({"B", "Bb", "Sb"}, ro::OPENING_SHORT)},
        {"fixed limit at PokerStars is measured", limit_hand("PokerStars"), {"Bob:10", "Cy:10"}},
        {"fixed limit elsewhere is not established", limit_hand("Club"),
         every({"Bob", "Cy"}, ro::FIXED_LIMIT_ROOM)},
        {"a fixed-limit opening of two big blinds", limit_hand("PokerStars", 6),
         every({"Bob", "Cy"}, ro::FIXED_LIMIT_OPENING)},
        {"a pot-limit opening above the pot",
         round_zero("pot_limit", FOUR, blinds_then({ev("raise", "A", 600), ev("fold", "B"), ev("fold", "Sb"),
                                                    ev("call", "Bb", 500)})),
         every({"B", "Bb", "Sb"}, ro::OPENING_OVER_POT)},
        {"a pot-limit opening within the pot",
         round_zero("pot_limit", FOUR, blinds_then({ev("raise", "A", 350), ev("fold", "B"), ev("fold", "Sb"),
                                                    ev("call", "Bb", 250)})),
         {"B:10", "Bb:10", "Sb:10"}},
        {"an opening returned before the response",
         round_zero("no_limit", FOUR, blinds_then({ev("raise", "A", 300), ev("return", "A", 0), ev("call", "B", 300),
                                                   ev("fold", "Sb"), ev("fold", "Bb")})),
         every({"B", "Bb", "Sb"}, ro::OPENING_RETURNED)},
        {"eleven players", round_zero("no_limit", eleven, json::array()),
         every(eleven_names, ro::UNSUPPORTED_CHRONOLOGY)},
        {"a single player", round_zero("no_limit", {{"Sb", 1}}, json::array()),
         {"Sb:" + std::string(ro::UNSUPPORTED_CHRONOLOGY)}},
        {"payments beyond the stack",
         round_zero("no_limit", FOUR, blinds_then({ev("raise", "A", 1300)})),
         every({"A", "B", "Bb", "Sb"}, ro::PAYMENTS_EXCEED)},
    };
    // The case name goes into the failure message, since the loop gives every case the same source
    // line.
    for (const auto& c : cases) EXPECT_EQ(projected(c.hand), c.expected) << c.name;

    // Only the first round counts: the raise after the draw is no candidate.
    json later = limit_hand("PokerStars");
    // The events are added before `projected` runs, so the filling of phases sees the draw marker
    // and the betting behind it as one hand.
    for (const auto& event : {phase(1), ev("bet", "Bob", 2), ev("raise", "Cy", 4), ev("call", "Bob", 2)}) {
        later["events"].push_back(event);
    }
    // The result equals that of the same opening on its own: Bob and Cy keep the chance they had
    // against Ann's raise, and Cy's later raise does not turn "Cy:10" into "Cy:11".
    EXPECT_EQ(projected(later), (Strings{"Bob:10", "Cy:10"}));
    // Every player has a row; a hand without players has the whole-hand row.
    EXPECT_EQ(ro::project(limit_hand("PokerStars"), {}).size(), 3u);
    // The whole-hand row has an empty player name, so its flagged text begins with the colon.
    EXPECT_EQ(flagged(ro::project(json{{"schema_version", 1}, {"players", json::array()}}, {})),
              (Strings{":" + std::string(ro::UNSUPPORTED_CHRONOLOGY)}));
}

// Hybrids count their first betting round by `betting_round`: A opens to 6
// within the pot and B calls.
TEST(RaiseOpportunities, HybridHandsUseTheBettingRoundClock) {
    // The hand goes in as it is, without fill_missing_phases, since its rounds are told apart by
    // another member.
    const json hand = hybrid_hand();
    const auto decisions = qm::facts::project_hand(hand, 1).decisions;
    // Only B is listed: A opened and so never faced a raise, which leaves A with a known row of
    // zeros.
    EXPECT_EQ(flagged(ro::project(hand, decisions)), (Strings{"B:10"}));
    // A `phase` member is no clock of a hybrid.
    json with_phase = hand;
    // The decisions are kept from the unchanged hand. If the projection read `phase`, this event
    // would move to a later round and the result would no longer match.
    with_phase["events"][3]["phase"] = 1;
    EXPECT_EQ(flagged(ro::project(with_phase, decisions)), (Strings{"B:10"}));
    json other_schema = hand;
    // The decisions still fit the events, so the schema version alone makes both players
    // unavailable.
    other_schema["schema_version"] = 3;
    EXPECT_EQ(flagged(ro::project(other_schema, decisions)), every({"A", "B"}, ro::UNSUPPORTED_CHRONOLOGY));
}

// Changes one side at a time, either the decisions or the hand, and expects the whole hand to
// become unavailable rather than just the player concerned.
TEST(RaiseOpportunities, SourcesThatCannotBeFollowedAreUnavailable) {
    json hand = limit_hand("PokerStars");
    qm::parser::fill_missing_phases(hand);
    // These decisions belong to the unaltered hand and serve each case below, so a single change
    // is the only difference between the two sources.
    const auto decisions = qm::facts::project_hand(hand, 1).decisions;
    const Strings players = {"Ann", "Bob", "Cy"};
    auto disagreeing = decisions;
    // One chip of difference in the last decision is enough, and it also takes away the rows of
    // Ann and Bob, whose own decisions still agree.
    disagreeing.back().facing_bet += 1;
    EXPECT_EQ(flagged(ro::project(hand, disagreeing)), every(players, ro::DECISION_DISAGREES));
    auto missing = decisions;
    // A decision too few counts as a disagreement as well, so the comparison cannot stop at the
    // shorter of the two lists.
    missing.pop_back();
    EXPECT_EQ(flagged(ro::project(hand, missing)), every(players, ro::DECISION_DISAGREES));
    json negative = hand;
    negative["events"][0]["amount"] = -1;
    EXPECT_EQ(flagged(ro::project(negative, decisions)), every(players, ro::INVALID_PAYMENT));
    json duplicate = hand;
    // Cy is renamed to Bob, and rows are keyed by name, so three seats give two rows: Ann and a
    // single Bob.
    duplicate["players"][2]["name"] = "Bob";
    EXPECT_EQ(flagged(ro::project(duplicate, decisions)), every({"Ann", "Bob"}, ro::UNSUPPORTED_CHRONOLOGY));
}

// Covers the life of the schema: absent, freshly installed, partly dropped, altered and repaired.
// An altered or additional object is refused on opening, whereas a missing trigger is put back.
TEST(RaiseOpportunitiesStorage, InstallsReadiesAndRefuses) {
    TempDir dir;
    {
        // A bare connection creates none of the store's tables, so both readers must answer for a
        // database without them instead of failing.
        Connection raw(dir.file("empty.sqlite3"));
        EXPECT_FALSE(ro::schema_ready(raw));
        EXPECT_EQ(ro::generation(raw), "missing");
    }
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        auto& db = *store.db;
        EXPECT_TRUE(ro::schema_ready(db));
        EXPECT_EQ(ro::generation(db), "1");
        EXPECT_EQ(meta(db, "raise_opportunities_format"), "1");
        // The store has no transaction open at this point, and the installation refuses to run
        // without one. The savepoint below supplies it for the second attempt.
        EXPECT_EQ(error_text([&] { ro::install_schema(db); }), ro::INSTALL_OUTSIDE);
        EXPECT_EQ(ro::expected_objects().size(), 11u);
        // Without the HUD's metadata table the removal trigger could not
        // run: installation creates it at context revision "0".
        auto savepoint = qm::core::Savepoint::named(db, "bare");
        // Dropping the table takes its own triggers with it but leaves those placed on other
        // tables, such as raise_opportunities_hand_delete on `hands`. The installation therefore
        // has to cope with a partly present set.
        db.exec("DROP TABLE hud_cache_meta; DROP TABLE raise_opportunities");
        EXPECT_FALSE(ro::schema_ready(db));
        ro::install_schema(db);
        EXPECT_TRUE(ro::schema_ready(db));
        EXPECT_EQ(stored_lines(db, "SELECT key, value FROM hud_cache_meta"), (Strings{"context_revision|0"}));
        // Undoes the drops and the reinstallation, so the database at `path` keeps the layout it
        // was created with for the checks further down.
        savepoint.rollback();
    }
    // Each call damages a new store in its own temporary directory, so the damages do not add up
    // and `path` is left alone.
    const auto refused = &refusal_after;
    // An object too many under the projection's name is refused even though all expected ones are
    // present and unchanged.
    EXPECT_EQ(refused("CREATE INDEX raise_opportunities_extra ON raise_opportunities(player)"), ro::LAYOUT_REFUSAL);
    // The trigger keeps its name and its event but has another body, so the check has to compare
    // definitions and not just names.
    EXPECT_EQ(refused("DROP TRIGGER raise_opportunities_removed; CREATE TRIGGER raise_opportunities_removed AFTER "
                      "DELETE ON raise_opportunities BEGIN SELECT 1; END"),
              ro::LAYOUT_REFUSAL);
    EXPECT_EQ(refused("UPDATE meta SET value = '2' WHERE key = 'raise_opportunities_format'"), ro::VERSION_REFUSAL);
    // '01' has the value 1 but is not how the number is written, and the generation is compared as
    // text, so a second spelling is refused.
    EXPECT_EQ(refused("UPDATE meta SET value = '01' WHERE key = 'raise_opportunities_generation'"),
              ro::GENERATION_REFUSAL);
    // White space and letter case of a stored text do not matter.
    EXPECT_EQ(refused("DROP TRIGGER raise_opportunities_hand_delete; create trigger raise_opportunities_hand_delete "
                      "before delete on hands begin delete from raise_opportunities where hand_row_id = OLD.id; end"),
              "(no error)");
    {
        // Opened as a plain connection because constructing a Store would put the trigger back
        // before the start-up plan could be looked at.
        Connection db(path);
        db.exec("DROP TRIGGER raise_opportunities_participant_update");
        EXPECT_FALSE(ro::schema_ready(db));
        const auto reasons = qm::migrations::startup_plan(db).reasons;
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "raise_opportunity_projection_repair"), reasons.end());
    }
    // Opening the store carries out the planned repair. The table held no rows, so nothing was
    // removed and the generation is still 1.
    Store reopened(path, nullptr, false);
    EXPECT_TRUE(ro::schema_ready(*reopened.db));
    EXPECT_EQ(ro::generation(*reopened.db), "1");
}

// The table and its removal trigger survived but the generation did not:
// start-up puts the generation back before it clears the rows, which the
// trigger would otherwise refuse.
TEST(RaiseOpportunitiesStorage, StartUpRepairsAMissingGenerationUnderItsTrigger) {
    TempDir dir;
    const std::string path = dir.file("hands.sqlite3");
    int64_t context = 0;
    {
        Store store(path, nullptr, false);
        ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
        EXPECT_EQ(store.db->query_int64("SELECT COUNT(*) FROM raise_opportunities"), 4);
        store.db->exec("DELETE FROM meta WHERE key='raise_opportunities_generation'");
        // Read while the generation is already missing but before the store is reopened, so the
        // difference below covers the start-up repair alone.
        context = qm::hud_scope::context_revision(*store.db);
    }
    Store reopened(path, nullptr, false);
    auto& db = *reopened.db;
    EXPECT_TRUE(ro::schema_ready(db));
    // Start-up clears the rows and does not compute them again; the hand is left pending.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities"), 0);
    // The generation is put back at 1, and clearing the four rows raises it once per row: 1 + 4 =
    // 5. The context revision moves by the same four.
    EXPECT_EQ(ro::generation(db), "5");
    EXPECT_EQ(qm::hud_scope::context_revision(db), context + 4);
}

TEST(RaiseOpportunitiesStorage, TheImportPublishesAndTheTriggersRetire) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    // The hands have four and three players, which gives the seven rows read below.
    ASSERT_EQ(import_hands(store, json::array({four_player_hand(), replayable_hand("2002")})).imported, 2);
    // Uncounted by the HUD, so only this projection's triggers move its
    // context revision.
    db.exec("DELETE FROM hud_cache_completions");
    const std::string row = std::to_string(row_id_of(store, "2001"));
    // Current known rows, and no generation raised.
    EXPECT_EQ(stored_lines(db, "SELECT r.player, r.opportunity, r.hit FROM raise_opportunities r JOIN hands h ON "
                        "h.id=r.hand_row_id AND h.digest=r.source_digest WHERE r.format_version=1 AND "
                        "r.state='known' AND r.reason IS NULL ORDER BY h.id, r.player"),
              (Strings{"Ann|0|0", "Bob|1|0", "Cy|1|0", "Dee|1|1", "Ann|0|0", "Bob|1|0", "Cy|1|0"}));
    // The import wrote seven rows, yet the generation is still at its first value: publishing with
    // the import raises nothing, in contrast to removals and background batches.
    EXPECT_EQ(ro::generation(db), "1");

    // A text too large to read gives the whole-hand row.
    const auto hand = json::parse(*db.query_text("SELECT canonical FROM hands WHERE id=" + row));
    const auto decisions = qm::facts::project_hand(hand, std::stoll(row)).decisions;
    {
        auto savepoint = qm::core::Savepoint::named(db, "oversize");
        // Pads the stored text with spaces to 524289 bytes, one more than 512 KiB. The cast to
        // BLOB makes length count bytes instead of characters, and trailing spaces leave the JSON
        // value as it was.
        db.exec("UPDATE hands SET canonical = canonical || printf('%.*c', 524289 - length(CAST(canonical AS BLOB)), "
                "' ') WHERE id=" + row);
        // The parsed hand and its decisions are still usable, so the refusal has to come from the
        // size of the stored text. The whole-hand row replaces the four player rows.
        ro::publish_hand(db, std::stoll(row), hand, decisions);
        EXPECT_EQ(stored_lines(db, "SELECT player, state, reason, opportunity + hit FROM raise_opportunities WHERE "
                            "hand_row_id=" + row),
                  (Strings{"|unavailable|" + std::string(ro::SOURCE_TOO_LARGE) + "|0"}));
        // Restores the text, the rows and both counters. Without it the counts after the deletion
        // below would not start from generation 1 and four rows.
        savepoint.rollback();
    }

    // Deleting the hand of four projected players raises the generation and
    // the HUD context revision by four.
    const int64_t context = qm::hud_scope::context_revision(db);
    db.exec("DELETE FROM hands WHERE id=" + row);
    EXPECT_EQ(ro::generation(db), "5");
    EXPECT_EQ(qm::hud_scope::context_revision(db), context + 4);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE hand_row_id=" + row), 0);

    // At the ceiling the deletion is refused and changes nothing.
    const std::string other = std::to_string(row_id_of(store, "2002"));
    // The ceiling is 2^53 - 1, the largest whole number up to which a double holds each integer
    // exactly.
    db.exec("UPDATE meta SET value='9007199254740991' WHERE key='raise_opportunities_generation'");
    // The error raised in the trigger undoes the whole DELETE, so the hand, its three rows and the
    // context revision all stay as they were.
    EXPECT_EQ(error_text([&] { db.exec("DELETE FROM hands WHERE id=" + other); }), ro::GENERATION_EXHAUSTED);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE hand_row_id=" + other), 3);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM hands WHERE id=" + other), 1);
    EXPECT_EQ(qm::hud_scope::context_revision(db), context + 4);
}

// four_player_hand: Ann opens, Bob folds, Cy calls and Dee re-raises.
TEST(RaiseOpportunitiesStorage, DerivedColumnsReadOnlyCurrentKnownRows) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    ASSERT_EQ(import_hands(store, json::array({four_player_hand()})).imported, 1);
    // Evaluates the derived column as SQL against participant_facts under the alias `p`, which the
    // expression relies on. The results come in the order Ann, Bob, Cy, Dee.
    const auto values = [&](const std::string& field) {
        Strings out;
        for (const auto& r : query(db, "SELECT " + ro::expression(field) + " FROM participant_facts p ORDER BY "
                                                                               "p.player")) {
            out.push_back(text_of(r[0]));
        }
        return out;
    };
    EXPECT_EQ(values("raise_v2_three_bet_opportunity"), (Strings{"0", "1", "1", "1"}));
    // The field with the hybrid prefix reads the same rows for an ordinary hand: Dee alone
    // re-raised.
    EXPECT_EQ(values("hybrid_raise_v2_three_bet"), (Strings{"0", "0", "0", "1"}));
    // The four statements each spoil one row in a different way: wrong state, wrong digest, wrong
    // format, no row. Ann's opportunity was 0 already, so her change from 0 to NULL is due to the
    // state alone.
    db.exec("UPDATE raise_opportunities SET state='unavailable', reason='x', opportunity=0, hit=0 WHERE player='Ann'");
    db.exec("UPDATE raise_opportunities SET source_digest='other' WHERE player='Bob'");
    db.exec("UPDATE raise_opportunities SET format_version=2 WHERE player='Cy'");
    db.exec("DELETE FROM raise_opportunities WHERE player='Dee'");
    // NULL and not 0: a row that cannot be used must not count as a missed or refused opportunity.
    EXPECT_EQ(values("raise_v2_three_bet_opportunity"), (Strings{"<null>", "<null>", "<null>", "<null>"}));
    EXPECT_EQ(text_of(query(db, "SELECT " + ro::expression("raise_v2_three_bet", false) +
                                    " FROM participant_facts p")[0][0]),
              "<null>");
    EXPECT_EQ(error_text([] { ro::expression("three_bet"); }), "Unknown raise opportunity field: three_bet");

    const json definition = {
        {"opportunity", {{"all", json::array({{{"field", "hybrid_raise_v2_three_bet_opportunity"}, {"op", "eq"},
                                               {"value", 1}},
                                              {{"not", {{"field", "vpip"}, {"op", "eq"}, {"value", 1}}}}})}}},
        {"hit", {{"any", json::array({{{"not", {{"field", "raise_v2_three_bet"}, {"op", "eq"}, {"value", 0}}}}})}}}};
    // The fields are gathered from both halves of the definition, through `all`, `any` and `not`.
    // `vpip` is passed over because it does not belong to this projection.
    EXPECT_EQ(ro::definition_fields(definition),
              (std::set<std::string>{"hybrid_raise_v2_three_bet_opportunity", "raise_v2_three_bet"}));
    EXPECT_TRUE(ro::definition_fields(json{{"hit", {{"field", "cbet_draw_1"}}}}).empty());
}

TEST(RaiseOpportunitiesStorage, BackgroundBatchesBuildAndPublishPendingHands) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    json hands = json::array();
    // 33 hands are one more than a batch takes, so the work has to be split into 32 and 1.
    for (int i = 0; i < 33; ++i) hands.push_back(replayable_hand(std::to_string(4000 + i)));
    ASSERT_EQ(import_hands(store, hands).imported, 33);
    // Uncounted by the HUD, so only this projection's triggers move its
    // context revision.
    db.exec("DELETE FROM hud_cache_completions");
    const std::string all_rows = "SELECT hand_row_id, player, source_digest, state, reason, opportunity, hit FROM "
                                 "raise_opportunities ORDER BY 1, 2";
    // Kept as the reference: the rows the background batches write must equal those of the import,
    // source digest included.
    const auto published = query(db, all_rows);
    ASSERT_EQ(published.size(), 33u * 3u);
    db.exec("DELETE FROM raise_opportunities");
    const int64_t generation = std::stoll(ro::generation(db));
    const int64_t context = qm::hud_scope::context_revision(db);
    // The removal trigger runs once per row, so 99 deleted rows take the generation from 1 to 100.
    EXPECT_EQ(generation, 1 + 33 * 3);

    // publish_batch needs an enclosing transaction, which the savepoint provides. The result tells
    // whether any ticket was written.
    const auto publish = [&](const std::vector<ro::Ticket>& tickets) {
        auto savepoint = qm::core::Savepoint::named(db, "lane");
        const bool written = ro::publish_batch(db, tickets);
        savepoint.release();
        return written;
    };
    EXPECT_EQ(error_text([&] { ro::publish_batch(db, {}); }), ro::PUBLISH_OUTSIDE);
    // Set by the callback, which is expected to run only when a build finds nothing pending: not
    // for 32 hands, not for the last one, but for the empty third build.
    bool idle = false;
    const auto first = ro::build_batch(db, {}, [&] { idle = true; });
    ASSERT_EQ(first.size(), 32u);
    EXPECT_TRUE(publish(first));
    // The first batch had to be published before this call, since a hand stays pending until its
    // rows are stored.
    const auto second = ro::build_batch(db, {}, [&] { idle = true; });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(idle);
    EXPECT_TRUE(publish(second));
    EXPECT_TRUE(ro::build_batch(db, {}, [&] { idle = true; }).empty());
    EXPECT_TRUE(idle);
    // One raise of both counters per publishing batch, and the lane writes
    // what the import wrote.
    EXPECT_EQ(std::stoll(ro::generation(db)), generation + 2);
    EXPECT_EQ(qm::hud_scope::context_revision(db), context + 2);
    EXPECT_EQ(query(db, all_rows), published);

    // A hand rewritten between build and publication is skipped.
    const std::string row = std::to_string(row_id_of(store, "4000"));
    db.exec("DELETE FROM raise_opportunities WHERE hand_row_id=" + row);
    // The ticket is built against the digest the hand has now; the next statement changes that
    // digest behind its back.
    const auto stale = ro::build_batch(db);
    ASSERT_EQ(stale.size(), 1u);
    db.exec("UPDATE hands SET digest='rewritten' WHERE id=" + row);
    // Read after the digest was changed, so the comparison below measures the publication alone: a
    // batch that writes nothing raises no counter.
    const std::string before = ro::generation(db);
    EXPECT_FALSE(publish(stale));
    EXPECT_EQ(ro::generation(db), before);
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE hand_row_id=" + row), 0);
    // The rewritten hand would still be pending with a digest that does not match its text, and
    // the builds below would fail on it.
    db.exec("DELETE FROM hands WHERE id=" + row);

    // Exhausted counters refuse the publication.
    const std::string next = std::to_string(row_id_of(store, "4001"));
    db.exec("DELETE FROM raise_opportunities WHERE hand_row_id=" + next);
    const auto pending = ro::build_batch(db);
    ASSERT_EQ(pending.size(), 1u);
    // Only the context revision is at its ceiling while the generation still has room, so one
    // exhausted counter is enough to refuse.
    db.exec("UPDATE hud_cache_meta SET value='9007199254740991' WHERE key='context_revision'");
    {
        // The savepoint is opened here instead of through `publish`, because this attempt throws
        // and has to be rolled back, not released.
        auto savepoint = qm::core::Savepoint::named(db, "lane");
        EXPECT_EQ(error_text([&] { ro::publish_batch(db, pending); }), ro::EXHAUSTED);
        savepoint.rollback();
    }
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE hand_row_id=" + next), 0);

    // A text that does not match its digest fails the whole batch.
    db.exec("UPDATE hands SET digest=substr('0000000000',1,10)||substr(digest,11) WHERE id=" + next);
    // The hand is still pending because its publication was refused. Overwriting the first ten
    // characters of the digest keeps its length, so only a comparison with the text can find the
    // mismatch.
    EXPECT_EQ(error_text([&] { ro::build_batch(db); }), ro::DIGEST_UNVERIFIED);
}

// Real histories and generated hands leave no pending player-hand; once
// their rows are gone, a rebuild of the projections restores them.
TEST(RaiseOpportunitiesStorage, EveryImportedPlayerHandIsProjected) {
    TempDir dir;
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    auto& db = *store.db;
    json generated = json::array({four_player_hand(), two_calls_hand(), hybrid_hand()});
    ASSERT_EQ(import_hands(store, generated).imported, 3);
    for (const auto& text : stars_bench::pasted_batches(300, 300, 20241215, 49000000000)) {
        qm::import_transaction::ImportRequest request;
        request.text = text;
        EXPECT_GT(qm::import_transaction::import_text(store, request, {.workers = 2}).imported, 250);
    }
    // The number of files is ignored on purpose: it is 0 where the shared histories are absent,
    // and the checks below hold for the other hands alone.
    import_shared_stars(store);
    const std::string rows = "SELECT hand_row_id, player, state, reason, opportunity, hit FROM raise_opportunities "
                             "ORDER BY 1, 2";
    const auto written = query(db, rows);
    // Guards against an empty success: without a single opportunity the checks that follow would
    // also pass for a projection that finds nothing.
    EXPECT_GT(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE opportunity=1"), 0);
    // The walk of every recorded hand agrees with its decision facts.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM raise_opportunities WHERE reason IN ('" +
                             std::string(ro::DECISION_DISAGREES) + "','" + ro::PAYMENTS_EXCEED + "','" +
                             ro::INVALID_PAYMENT + "')"),
              0);
    // An empty batch together with the idle callback shows that the imports left no hand for the
    // background work.
    bool idle = false;
    EXPECT_TRUE(ro::build_batch(db, {}, [&] { idle = true; }).empty());
    EXPECT_TRUE(idle);

    db.exec("DELETE FROM raise_opportunities");
    // Confirms that deleting the rows makes hands pending again, so the equality at the end is due
    // to the rebuild.
    EXPECT_FALSE(ro::build_batch(db).empty());
    const int64_t revision = store.revision;
    store.rebuild_projections();
    EXPECT_GT(store.revision, revision);
    // Compares the rows in full, unavailable ones and their reasons included, with what the
    // imports wrote.
    EXPECT_EQ(query(db, rows), written);
}
