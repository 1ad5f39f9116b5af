// The research decision context as the import stores it, its queue and
// generation, and its stored layout.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "projections/projection_fixture.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/projections/sidecar.hpp"
#include "quill_mark/projections/stat_research_projection.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "support/error_text.hpp"
#include "support/row_count.hpp"
#include "support/shared_fixture.hpp"

namespace research = qm::stat_research_projection;
using nlohmann::json;
using qm::store::Store;
using namespace qm::testing;

namespace {

// The fixture owns only the directory. Each test opens its own store, because some of them must
// close the file, change it through a plain connection and open it again.
class ResearchProjection : public ::testing::Test {
protected:
    TempDir dir;
};

// (player, event index) -> the named columns of the decision rows.
std::map<std::pair<std::string, int64_t>, std::map<std::string, std::string>> decision_rows(Store& store,
                                                                                           int64_t row_id) {
    // The first two columns form the key; the remaining ones are stored under their column names.
    auto select = store.db->prepare(
        "SELECT player, event_index, holding_state, holding, response, actor_response, next_round_action,"
        " action_size, facing_size, draw_pattern, opponent_draw, context FROM stat_research_decisions"
        " WHERE hand_row_id = ?1");
    select.bind(1, row_id);
    std::map<std::pair<std::string, int64_t>, std::map<std::string, std::string>> out;
    while (select.step()) {
        auto& row = out[{select.column_text(0), select.column_int64(1)}];
        // Starting at 2 skips the key columns. A column added to the SELECT shows up in the map
        // without any change here.
        for (int i = 2; i < select.column_count(); ++i) row[select.column_name(i)] = select.column_text(i);
    }
    return out;
}

using qm::testing::row_count;

// Complete hands with a current header in the research table and in each of
// its four side tables.
int64_t current_in_all_tables(Store& store) {
    // The side headers must match the digest, their own format number and research format 3. Three
    // of them must also share the research state, which the final condition fixes to known; the
    // revealed range header is not compared by state.
    return row_count(store,
                 "SELECT COUNT(*) FROM hands h"
                 " JOIN stat_research_hands r ON r.hand_row_id = h.id AND r.source_digest = h.digest"
                 "  AND r.format_version = 3"
                 " JOIN revealed_range_hands v ON v.hand_row_id = h.id AND v.source_digest = h.digest"
                 "  AND v.format_version = 1 AND v.research_format = 3"
                 " JOIN stack_depth_hands s ON s.hand_row_id = h.id AND s.source_digest = h.digest"
                 "  AND s.format_version = 1 AND s.research_format = 3 AND s.state = r.state"
                 " JOIN line_prefix_hands l ON l.hand_row_id = h.id AND l.source_digest = h.digest"
                 "  AND l.format_version = 1 AND l.research_format = 3 AND l.state = r.state"
                 " JOIN pair_depth_hands p ON p.hand_row_id = h.id AND p.source_digest = h.digest"
                 "  AND p.format_version = 1 AND p.research_format = 3 AND p.state = r.state"
                 " WHERE h.status = 'complete' AND r.state = 'known'");
}

TEST_F(ResearchProjection, ResponsesAndLaterRevealsOfImportedDecisions) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    const auto result = import_hands(store, json::array({four_player_hand(), two_calls_hand()}));
    ASSERT_EQ(result.imported, 2) << result.to_json().dump();
    ASSERT_EQ(row_count(store, "SELECT COUNT(*) FROM hands WHERE status = 'complete'"), 2);

    // Row ids are looked up from the hand ids, so the test does not depend on the order of
    // insertion.
    const int64_t four = row_id_of(store, "2001");
    const auto rows = decision_rows(store, four);
    // Ann raises; Bob folds, Cy calls, Dee raises; Ann then folds.
    const auto& raise = rows.at({"Ann", 3});
    // The answers are listed in alphabetical order and not in order of play: Bob's fold came
    // first, yet the text begins with Cy's call.
    EXPECT_EQ(raise.at("response"), "call+fold+raise");
    // This is Ann's own answer once the action returned to her, kept apart from what the others
    // did.
    EXPECT_EQ(raise.at("actor_response"), "fold");
    EXPECT_EQ(raise.at("next_round_action"), "no later recorded betting decision");
    // Three opponents are grouped under one label because none of them has drawn yet.
    EXPECT_EQ(raise.at("opponent_draw"), "3 no prior draw");
    // Dee's re-raise answered by Cy's call alone.
    EXPECT_EQ(rows.at({"Dee", 6}).at("response"), "call+fold");
    // Ann's fold is counted beside Cy's call. Nobody raised again, so Dee had nothing to answer.
    EXPECT_EQ(rows.at({"Dee", 6}).at("actor_response"), "not applicable");
    // Dee's re-raise at event 6 belongs to the same betting round and is passed over; the column
    // reports the first action of a later round.
    EXPECT_EQ(rows.at({"Dee", 2}).at("next_round_action"), "round 1 bet");
    // A call asks nothing of the other players, so it has no response.
    EXPECT_EQ(rows.at({"Cy", 5}).at("response"), "not applicable");
    // Dee's bet after drawing one card against Cy's two.
    const auto& bet = rows.at({"Dee", 13});
    // The pattern counts Dee's own draw of one card, and the next label reads as one opponent who
    // drew two.
    EXPECT_EQ(bet.at("draw_pattern"), "1");
    EXPECT_EQ(bet.at("opponent_draw"), "1 drew 2");
    EXPECT_EQ(bet.at("action_size"), "\u226425% pot");
    // Dee never had known cards before acting; his later show stays apart.
    EXPECT_EQ(bet.at("holding_state"), "unknown");
    // The context is parsed to compare values here; the checks on its raw text follow further
    // down.
    const json context = json::parse(bet.at("context"));
    // The cards shown later sit in their own object, so hindsight never mixes with what was known
    // at the bet: the holding state stays unknown and the cards list stays empty.
    EXPECT_EQ(context["later_reveal"]["source_kind"], "show");
    EXPECT_EQ(context["later_reveal"]["holding"], "2\u20137 7-high low");
    // Only draws after the bet are counted. Dee had already drawn one card before it, yet
    // positive_draws is 0, so the two counted draws were both pat.
    EXPECT_EQ(context["later_reveal"]["own_draws"], 2);
    EXPECT_EQ(context["later_reveal"]["positive_draws"], 0);
    EXPECT_EQ(context["cards"], json::array());
    EXPECT_EQ(context["source_event"], 13);
    // Compact, keys in their order, non-ASCII escaped.
    const std::string& text = bet.at("context");
    // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
    // raw text is checked because parsing into the default json type sorts the keys and would hide
    // their stored order.
    EXPECT_EQ(text.rfind(R"({"cards":[],"unknown_count":)", 0), 0u) << text;
    // In a raw string the backslash is literal, so this looks for the six-character escape in the
    // stored text, whereas the parsed value above held the decoded dash.
    EXPECT_NE(text.find(R"("holding":"2\u20137 7-high low")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("opponent_prior_draws":[{"player":"Cy","draws":[2]}],"opponent_presence_basis":)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(R"(not raise-to","source_event":13,"source_order":null})")) << text;

    const int64_t two = row_id_of(store, "2002");
    const auto calls = decision_rows(store, two);
    const auto& ann_bet = calls.at({"Ann", 11});
    // Equal answers are repeated and not merged, so two callers give "call+call" and the number of
    // responders can still be read.
    EXPECT_EQ(ann_bet.at("response"), "call+call");
    EXPECT_EQ(ann_bet.at("actor_response"), "not applicable");
    EXPECT_EQ(ann_bet.at("draw_pattern"), "pat");
    // Both opponents stood pat, so they share one group with a count of 2.
    EXPECT_EQ(ann_bet.at("opponent_draw"), "2 pat");

    // Headers count the decision facts; nothing is left queued.
    EXPECT_EQ(row_count(store,
                    "SELECT COUNT(*) FROM stat_research_hands r JOIN hands h ON h.id = r.hand_row_id WHERE"
                    " r.state = 'known' AND r.source_digest = h.digest AND r.format_version = 3 AND r.decision_count ="
                    " (SELECT COUNT(*) FROM decision_facts d WHERE d.hand_row_id = h.id)"),
              2);
    // The import publishes what it queued, so the queue is already empty when it returns.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_pending"), 0);
}

TEST_F(ResearchProjection, GenerationTextIsCanonicalAndBounded) {
    using qm::core::SqlValue;
    // Each value breaks one rule: zero, a leading zero, a fraction, a sign, empty text, an integer
    // in place of text, and 2^53, which is one above the limit.
    for (const SqlValue& bad : {SqlValue(std::string("0")), SqlValue(std::string("01")), SqlValue(std::string("1.0")),
                                SqlValue(std::string("+1")), SqlValue(std::string("")), SqlValue(int64_t{5}),
                                SqlValue(std::string("9007199254740992"))}) {
        EXPECT_FALSE(qm::sidecar::valid_generation(bad));
    }
    // 9007199254740991 is 2^53 - 1, the largest accepted value; up to there a double still
    // represents every integer exactly.
    EXPECT_TRUE(qm::sidecar::valid_generation(SqlValue(std::string("9007199254740991"))));
    EXPECT_TRUE(qm::sidecar::valid_generation(SqlValue(std::string("1"))));

    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({two_calls_hand()})).imported, 1);
    auto& db = *store.db;
    for (const char* bad : {"0", "01", "1.0", "9007199254740992"}) {
        // The counter is overwritten directly in meta to stand for a damaged database.
        db.prepare("UPDATE meta SET value = ?1 WHERE key = 'stat_research_generation'").bind(1, bad).run();
        EXPECT_EQ(error_text([&] { research::generation(db); }), "Invalid research generation; preserve the database");
        // The delete has to raise the generation, and from a bad value it cannot, so the whole
        // statement fails and the header stays.
        EXPECT_EQ(error_text([&] { db.exec("DELETE FROM stat_research_hands"); }),
                  "Research generation unavailable or exhausted");
    }
    db.exec("UPDATE meta SET value = '9007199254740991' WHERE key = 'stat_research_generation'");
    // The highest value can still be read; what is no longer possible is raising it, as the next
    // two checks show.
    EXPECT_EQ(research::generation(db), "9007199254740991");
    EXPECT_EQ(error_text([&] { db.exec("DELETE FROM stat_research_hands"); }),
              "Research generation unavailable or exhausted");
    // The C++ helper keeps the same limit as the delete above and reports it with the message
    // passed to it.
    EXPECT_EQ(error_text([&] {
                  qm::sidecar::raise_generation(db, research::GENERATION_KEY, research::EXHAUSTED);
              }),
              research::EXHAUSTED);
    // All 11 decision rows are still there, so none of the refused deletes left partial work
    // behind.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_decisions"), 11);
}

TEST_F(ResearchProjection, RemovalQueuesTheHandAndRaisesTheGeneration) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    ASSERT_EQ(import_hands(store, json::array({two_calls_hand()})).imported, 1);
    auto& db = *store.db;
    const std::string row = std::to_string(row_id_of(store, "2002"));
    // The revision tells how often the hand has been invalidated since it was last taken off the
    // queue. The lambda reads it afresh on every call.
    const auto revision = [&] { return row_count(store, "SELECT revision FROM stat_research_pending WHERE hand_row_id = " + row); };

    // A side header raises the research generation exactly once.
    std::string before = research::generation(db);
    db.exec("DELETE FROM stack_depth_hands WHERE hand_row_id = " + row);
    // The count is exact: a header and its detail rows go together but raise the generation once,
    // not once for each row.
    EXPECT_EQ(std::stoll(research::generation(db)), std::stoll(before) + 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stack_depth_decisions"), 0);
    // The first invalidation creates the queue entry with revision 1.
    EXPECT_EQ(revision(), 1);

    // The research header takes every side table's rows with it.
    before = research::generation(db);
    db.exec("DELETE FROM stat_research_hands WHERE hand_row_id = " + row);
    // Several side headers disappear along with this one, so only growth is required, not a fixed
    // step.
    EXPECT_GT(std::stoll(research::generation(db)), std::stoll(before));
    // The stack depth tables are not listed because the first step already emptied its decisions
    // together with its header.
    for (const char* table : {"stat_research_decisions", "revealed_range_decisions", "line_prefix_events",
                              "revealed_range_hands", "line_prefix_hands", "pair_depth_hands", "pair_depth_events",
                              "pair_depth_opponents"}) {
        EXPECT_EQ(row_count(store, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // The hand was already queued, so its existing entry has its revision raised.
    EXPECT_GT(revision(), 1);

    // Acknowledged, then invalidated twice before anyone rebuilds it.
    db.exec("DELETE FROM stat_research_pending");
    // The generation is read again because the checks below must show that it stands still.
    before = research::generation(db);
    // Assigning a column to itself changes no value, but SQLite still fires UPDATE triggers for
    // the row, so the hand is queued.
    db.exec("UPDATE decision_facts SET amount = amount WHERE hand_row_id = " + row + " AND event_index = 12");
    db.exec("UPDATE participant_facts SET net = net WHERE hand_row_id = " + row + " AND player = 'Bob'");
    // The cleared queue starts over: the decision update sets revision 1 and the participant
    // update makes it 2.
    EXPECT_EQ(revision(), 2);
    // The published header was already deleted, so these updates only queue the hand and the
    // generation does not move.
    EXPECT_EQ(research::generation(db), before);

    // Publishing again leaves the hand current and no longer queued.
    const json stored = json::parse(db.query_text("SELECT canonical FROM hands WHERE id = " + row).value());
    const auto projection = qm::facts::project_hand(stored, std::stoll(row));
    {
        qm::core::Savepoint savepoint(db, "republish");
        // A failed publication stops the test here, before the savepoint is released.
        ASSERT_TRUE(research::publish_hand(db, std::stoll(row), stored, projection.decisions));
        savepoint.release();
    }
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_pending"), 0);
    // One call restores all five headers, including the stack depth header that was deleted
    // separately at the start.
    EXPECT_EQ(current_in_all_tables(store), 1);
    EXPECT_EQ(row_count(store, "SELECT decision_count FROM stat_research_hands WHERE state = 'known'"), 11);
    EXPECT_GT(std::stoll(research::generation(db)), std::stoll(before));
}

TEST_F(ResearchProjection, APendingHandCompletedLaterEndsCurrentAndUnqueued) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    json pending = two_calls_hand();
    pending["complete"] = false;
    // Each pass removes the last event, so the hand ends four events short and agrees with its
    // cleared complete flag.
    for (int i = 0; i < 4; ++i) pending["events"].erase(pending["events"].size() - 1);
    const auto first = import_hands(store, json::array({pending}));
    ASSERT_EQ(first.pending, 1) << first.to_json().dump();
    // A pending hand gets no header at all, not even an unavailable one.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_hands"), 0);
    const auto second = import_hands(store, json::array({two_calls_hand()}));
    // Sending the finished hand counts as an import, although the store already holds its
    // unfinished form.
    ASSERT_EQ(second.imported, 1) << second.to_json().dump();
    EXPECT_EQ(current_in_all_tables(store), 1);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_pending"), 0);
}

TEST_F(ResearchProjection, OversizedCanonicalTextGetsAnUnavailableHeader) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    json hand = two_calls_hand("2003");
    // The size is measured on the stable text of the unpadded hand, and the padding is worked out
    // from it. With 2000 bytes the padding is MAX_HAND_BYTES - 1994 letters, and 2000 - 5 +
    // MAX_HAND_BYTES - 1994 gives MAX_HAND_BYTES + 1.
    const auto size = qm::import_transaction::stable_hand(hand).size();
    // The padding takes the place of the five letters of "Alpha".
    hand["table_name"] = std::string(research::MAX_HAND_BYTES + 1 - size + 5, 'x');
    // Confirms that the text is over the limit by exactly one byte, so the test exercises the
    // boundary itself.
    ASSERT_EQ(qm::import_transaction::stable_hand(hand).size(), size_t(research::MAX_HAND_BYTES + 1));
    const auto result = import_hands(store, json::array({hand}));
    // The limit concerns only the research tables; the hand itself is imported as usual.
    ASSERT_EQ(result.imported, 1) << result.to_json().dump();
    const auto header = query(*store.db, "SELECT state, reason, decision_count FROM stat_research_hands");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(text_of(header[0][0]), "unavailable");
    EXPECT_EQ(text_of(header[0][1]), "source exceeds bounded research limits");
    // An unavailable header claims no decisions, so it cannot be mistaken for a partly projected
    // hand.
    EXPECT_EQ(text_of(header[0][2]), "0");
    // The unavailable header settles the hand, so it does not stay queued to be tried again.
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_pending"), 0);
}

TEST_F(ResearchProjection, AnActorMissingFromTheReplayInvalidatesOnlyThatHand) {
    json hand = two_calls_hand();
    qm::parser::fill_missing_phases(hand);
    // The replay claims to be valid and complete, but its single frame lists no players, so no
    // decision can find its actor.
    json validation = {{"valid", true}, {"complete", true}, {"frames", json::array({{{"index", 0}, {"players", json::array()}}})}};
    // The decisions come from the hand itself, so they exist even though the replay knows none of
    // their actors.
    const auto projection = qm::facts::project_hand(hand, 1);
    // A replay that claims to be complete but contradicts the hand raises an error; it does not
    // yield an unavailable result.
    EXPECT_EQ(error_text([&] { research::project(hand, projection.decisions, &validation); }),
              research::ACTOR_MISSING);
    // The frames still lack every player, yet no error is raised now, so completeness is checked
    // before any actor is looked up.
    validation["complete"] = false;
    const auto refused = research::project(hand, projection.decisions, &validation);
    EXPECT_EQ(refused.state, "unavailable");
    EXPECT_EQ(refused.reason, "complete validated replay required");
}

// Hashes the raw bytes of the whole file; binary mode prevents newline translation from changing
// them.
std::string file_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return qm::core::sha256_hex(buffer.str());
}

TEST_F(ResearchProjection, StoredLayoutIsComparedWithoutWhitespaceOrCase) {
    const std::string path = dir.file("hands.sqlite3");
    {
        Store store(path, nullptr, false);
        // An empty store that has just been created already stands at generation 2, before any
        // hand is published.
        EXPECT_EQ(meta(*store.db, "stat_research_generation"), "2");
        EXPECT_EQ(meta(*store.db, "stat_research_format"), "2");
        EXPECT_TRUE(research::schema_ready(*store.db));
    }
    // The expected statement is fetched by trigger name. If the name were missing, the empty
    // string would make substr(6) throw below, so the test could not pass by accident.
    const auto removed = [] {
        for (const auto& object : research::expected_objects()) {
            if (object.name == "stat_research_removed") return object.ddl;
        }
        return std::string();
    }();
    {
        qm::core::Connection db(path);
        db.exec("DROP TRIGGER stat_research_removed");
        std::string spaced;
        // The first six letters, CREATE, are written in lower case and each single space becomes
        // two spaces, a newline and another space. The meaning is unchanged, so the layout must
        // still be accepted.
        for (char c : "create" + removed.substr(6)) spaced += c == ' ' ? std::string("  \n ") : std::string(1, c);
        db.exec(spaced);
        EXPECT_TRUE(research::schema_ready(db));
    }
    { Store store(path, nullptr, false); }
    {
        qm::core::Connection db(path);
        db.exec("DROP TRIGGER stat_research_removed");
        std::string altered = removed;
        // Both texts are ten characters long and only the step differs. This is a real change to
        // what the trigger does, and the comparison has to notice it.
        altered.replace(altered.find("revision+1"), 10, "revision+2");
        db.exec(altered);
    }
    // Taken after the plain connection has closed, so the hash covers the altered trigger.
    const std::string before = file_sha256(path);
    EXPECT_EQ(error_text([&] { Store store(path, nullptr, false); }),
              "Unsupported research projection layout; preserve the database");
    // The refusal must come before anything is written: the file is the same byte for byte.
    EXPECT_EQ(file_sha256(path), before);
}

TEST_F(ResearchProjection, EveryRealHandIsCurrentAfterImport) {
    Store store(dir.file("hands.sqlite3"), nullptr, false);
    const int files = import_shared_stars(store);
    // The shared hands are optional, so their absence skips the test and does not fail it.
    if (files == 0) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const int64_t complete = row_count(store, "SELECT COUNT(*) FROM hands WHERE status = 'complete'");
    // With no complete hand every comparison below would hold as 0 == 0.
    ASSERT_GT(complete, 0);
    // Three counts must agree for each hand: the header's decision_count, its decision facts and
    // its research rows. A hand that fails any condition drops out, and the total falls below the
    // number of complete hands.
    EXPECT_EQ(row_count(store,
                    "SELECT COUNT(*) FROM hands h JOIN stat_research_hands r ON r.hand_row_id = h.id"
                    " WHERE h.status = 'complete' AND r.source_digest = h.digest AND r.format_version = 3"
                    " AND r.state = 'known' AND r.decision_count ="
                    " (SELECT COUNT(*) FROM decision_facts d WHERE d.hand_row_id = h.id)"
                    " AND r.decision_count = (SELECT COUNT(*) FROM stat_research_decisions s"
                    "  WHERE s.hand_row_id = h.id)"),
              complete);
    // The same total must also hold across the four side tables, so no real hand is published only
    // in part.
    EXPECT_EQ(current_in_all_tables(store), complete);
    EXPECT_EQ(row_count(store, "SELECT COUNT(*) FROM stat_research_pending"), 0);
}

}  // namespace
