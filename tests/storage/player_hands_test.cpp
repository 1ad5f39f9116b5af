// A player's hand count (the hand list's total for a player) is read from
// his running totals when they show him in every hand. Whatever state the
// database is in, it must equal the count of roster rows that name him.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stars_generator.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/storage/import/facts.hpp"
#include "quill_mark/storage/import/import_transaction.hpp"
#include "quill_mark/statistics/queries.hpp"
#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::core::Connection;
namespace queries = qm::queries;

int64_t roster_count(Connection& db, const std::string& player) {
    auto count = db.prepare("SELECT COUNT(*) FROM hand_rosters WHERE player=?");
    count.bind(1, player).step();
    return count.column_int64(0);
}

int64_t fact_count(Connection& db, const std::string& player) {
    auto count = db.prepare("SELECT COUNT(*) FROM participant_facts WHERE player=?");
    count.bind(1, player).step();
    return count.column_int64(0);
}

// Compares every player some roster names, and one nobody names, with the
// roster count; returns how many of them the running totals answered.
int expect_roster_totals(Connection& db, const std::string& context) {
    std::vector<std::string> players{"Nobody"};
    auto names = db.prepare("SELECT DISTINCT player FROM hand_rosters");
    while (names.step()) players.push_back(names.column_text(0));
    int answered = 0;
    for (const auto& player : players) {
        const int64_t expected = roster_count(db, player);
        EXPECT_EQ(queries::player_hands(db, player), expected) << context << ": " << player;
        EXPECT_EQ(queries::list_hands(db, {{"player", player}, {"limit", 1}})["total"], expected)
            << context << ": " << player;
        if (const auto total = queries::every_hand_total(db, player)) {
            EXPECT_EQ(*total, expected) << context << ": " << player;
            ++answered;
        }
    }
    return answered;
}

// Hands written through the fact writers as the import writes them, with
// their statuses changed in place and some writes rolled back.
class RosterTotals : public ::testing::Test {
protected:
    // Stores `hand` and its derived rows; `shift` moves its row id up first
    // (leaving ids unused); `keep` false rolls the whole write back.
    void write(const json& hand, const std::string& status, int64_t shift = 0, bool keep = true) {
        auto& db = hands.db;
        const json validation = qm::testing::stored_validation(status != "invalid", status == "complete");
        db.exec("BEGIN");
        int64_t row = qm::testing::store_hand_row(db, hand, status);
        if (shift != 0) {
            db.exec("UPDATE hands SET id=id+" + std::to_string(shift) + " WHERE id=" + std::to_string(row));
            row += shift;
        }
        qm::facts::FactWriter writer(db);
        writer.write_roster(row, hand);
        writer.write_facts(row, status == "complete" ? &hand : nullptr, &validation);
        db.exec(keep ? "COMMIT" : "ROLLBACK");
        if (keep) stored[row] = hand;
    }

    // Stores the hand again under another status, as a later import of its
    // history (a pending hand completed, a complete one found invalid) does.
    void restate(int64_t row, const std::string& status) {
        auto& db = hands.db;
        const json& hand = stored.at(row);
        const json validation = qm::testing::stored_validation(status != "invalid", status == "complete");
        db.exec("BEGIN");
        db.exec("UPDATE hands SET status='" + status + "' WHERE id=" + std::to_string(row));
        qm::facts::FactWriter writer(db);
        writer.write_roster(row, hand);
        writer.write_facts(row, status == "complete" ? &hand : nullptr, &validation);
        db.exec("COMMIT");
    }

    qm::testing::StoredHands hands;
    std::map<int64_t, json> stored;
};

TEST_F(RosterTotals, EqualTheRosterCountInEveryState) {
    // Ann is seated in every hand; now and then she sits out without a
    // single event (on the roster, without a fact), or another room, game
    // or status holds the hand; Cy gives way to Dee in some hands.
    std::mt19937 random(20261214);
    const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    int answered = 0;
    for (int step = 0; step < 120; ++step) {
        const int action = static_cast<int>(random() % 10);
        if (action == 0 && !stored.empty()) {
            auto row = stored.begin();
            std::advance(row, static_cast<long>(random() % stored.size()));
            restate(row->first, chance(50) ? "complete" : chance(50) ? "pending" : "invalid");
        } else {
            json hand = qm::testing::three_player_hand(std::to_string(5000 + step));
            if (chance(25)) hand = qm::testing::renamed(hand, "Cy", "Dee");
            if (chance(30)) hand["room"] = "Other Room";
            if (chance(30)) hand["variant"] = "badugi";
            if (chance(8)) {
                hand = qm::testing::renamed(hand, "Ann", "Fay");
                hand["players"].push_back({{"name", "Ann"}, {"seat", 6}, {"stack", 300}, {"sitting_out", true}});
            }
            const std::string status = chance(80) ? "complete" : chance(50) ? "pending" : "invalid";
            write(hand, status, 0, action != 1);
        }
        answered += expect_roster_totals(hands.db, "step " + std::to_string(step));
    }
    // The running totals answered often, and the walk also reached states
    // where Ann sat on a roster without a fact.
    EXPECT_GT(answered, 40);
    EXPECT_GT(roster_count(hands.db, "Ann"), fact_count(hands.db, "Ann") + static_cast<int64_t>(
        hands.db.query_int64("SELECT COUNT(*) FROM hands WHERE status<>'complete'").value_or(0)));

    // Unused row ids: no hand may be taken for one that is not there.
    write(qm::testing::three_player_hand("9001"), "complete", 3);
    expect_roster_totals(hands.db, "after a gap in the row ids");
}

TEST_F(RosterTotals, AnswerOnlyWhatTheTotalsProve) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<int64_t>>> cases = {
        {{"complete", "complete"}, 2},
        // More hands without facts than with: counting her roster rows is
        // no dearer than proving the total.
        {{"complete", "invalid", "invalid"}, std::nullopt},
        {{"pending"}, std::nullopt},
        // Ann takes part in every complete hand, and the pending hand names her.
        {{"complete", "pending", "complete"}, 3},
    };
    for (const auto& [statuses, expected] : cases) {
        hands.db.exec("DELETE FROM hand_rosters; DELETE FROM participant_facts; DELETE FROM hand_summaries;"
                      " DELETE FROM decision_facts; DELETE FROM player_totals; DELETE FROM hands");
        stored.clear();
        for (size_t i = 0; i < statuses.size(); ++i) {
            write(qm::testing::three_player_hand(std::to_string(7000 + i)), statuses[i]);
        }
        EXPECT_EQ(queries::every_hand_total(hands.db, "Ann"), expected) << statuses.size();
    }
    // Ann sits out a complete hand: seated there, but without a fact, so
    // the totals cannot show her in every hand; Bob is still in all four.
    json sitting = qm::testing::renamed(qm::testing::three_player_hand("7100"), "Ann", "Fay");
    sitting["players"].push_back({{"name", "Ann"}, {"seat", 6}, {"stack", 300}, {"sitting_out", true}});
    write(sitting, "complete");
    EXPECT_EQ(queries::every_hand_total(hands.db, "Ann"), std::nullopt);
    EXPECT_EQ(queries::player_hands(hands.db, "Ann"), 4);
    EXPECT_EQ(queries::every_hand_total(hands.db, "Bob"), 4);
    // A pending hand without Bob: as many hands without facts as Bob lacks,
    // but one of them does not name him.
    write(qm::testing::renamed(qm::testing::three_player_hand("7101"), "Bob", "Gus"), "pending");
    EXPECT_EQ(queries::every_hand_total(hands.db, "Bob"), std::nullopt);
    EXPECT_EQ(queries::player_hands(hands.db, "Bob"), 4);
    EXPECT_EQ(queries::every_hand_total(hands.db, "Fay"), std::nullopt);
    EXPECT_EQ(queries::player_hands(hands.db, "Nobody"), 0);
}

// Generated histories through the import: a paste, a hand captured before
// its end and completed by the paste, a hand whose write is rolled back,
// and tables where a seated player sits out without acting.
TEST(ImportedRosterTotals, EqualTheRosterCountOnTheImportRoad) {
    qm::testing::TempDir dir;
    const std::string file = dir.file("hands.sqlite3");
    std::mt19937 random(11);
    stars_bench::Writer writer(random);
    std::vector<std::string> texts;
    int64_t id = 52000000000;
    for (int i = 0; i < 60; ++i) {
        std::string text;
        writer.hand(text, id, stars_bench::GAMES[static_cast<size_t>(i) % stars_bench::GAMES.size()], i);
        id += 1 + static_cast<int64_t>(random() % 900);
        // A player seated without chips who sits the hand out: the roster
        // of a complete hand names him, and he has no fact in it.
        const size_t blinds = text.find(": posts small blind");
        const size_t line = text.rfind("Seat ", blinds);
        const int seat = std::stoi(text.substr(line + 5));
        if (i % 3 == 0 && seat < 6) {
            const size_t end = text.find('\n', line) + 1;
            text.insert(end, "Seat " + std::to_string(seat + 1) + ": Sleepy ($0 in chips) is sitting out\n");
        }
        texts.push_back(std::move(text));
    }
    {
        qm::store::Store store(file, nullptr, false);
        qm::import_transaction::ImportRequest capture;
        capture.text = texts[4];
        capture.provisional = true;
        ASSERT_EQ(qm::import_transaction::import_text(store, capture).pending, 1);
        expect_roster_totals(*store.db, "one pending hand");

        const std::string refused = texts[20].substr(texts[20].find('#') + 1, 11);
        store.db->exec(
            "CREATE TEMP TRIGGER refuse_context BEFORE INSERT ON main.hand_game_context WHEN (SELECT hand_id FROM "
            "main.hands WHERE id = NEW.hand_row_id) = '" + refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        std::string pasted;
        for (const auto& text : texts) pasted += text + "\n\n\n";
        qm::import_transaction::ImportRequest request;
        request.text = pasted;
        const auto result = qm::import_transaction::import_text(store, request, {.workers = 2});
        ASSERT_EQ(result.invalid, 1) << result.to_json().dump();
        ASSERT_EQ(roster_count(*store.db, "Hero"), 59);
        // Sleepy sits on complete hands' rosters without ever taking part.
        EXPECT_GT(roster_count(*store.db, "Sleepy"), 5);
        EXPECT_EQ(fact_count(*store.db, "Sleepy"), 0);
        EXPECT_EQ(queries::every_hand_total(*store.db, "Hero"), 59);
        expect_roster_totals(*store.db, "after the paste");
        store.close();
    }
    // A report reads a read-only snapshot of the file.
    qm::core::OpenOptions options;
    options.read_only = true;
    options.create = false;
    Connection snapshot(file, options);
    EXPECT_EQ(queries::every_hand_total(snapshot, "Hero"), 59);
    expect_roster_totals(snapshot, "read-only");
}

}  // namespace
