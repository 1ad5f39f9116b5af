// The tournament pages over a real store: accounts from hands and from the
// journal, observed hands only through a current game context, chip groups
// beside journal money, the list summary and the request rules.

#include <gtest/gtest.h>

#include "quill_mark/store/store.hpp"
#include "quill_mark/reports/tournament_journal.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using qm::testing::error_text;
using qm::testing::stars_tournament_hand;
namespace journal = qm::tournament_journal;

namespace {

// One entry of a record's costs or returns list. Both sides share this shape, so record() only
// varies the kind, amount and currency.
json leg(const char* kind, int64_t amount, const char* currency) {
    return {{"kind", kind}, {"note", ""}, {"amount", amount}, {"currency", currency}, {"unit_scale", 100}};
}

// Builds a finished outcome for p2 with one entry cost and one prize in the same currency. Both
// completeness flags are set because the tests below read complete_net, and a test may overwrite
// fields such as player or archived before saving.
json record(const std::string& tournament, const char* currency, int64_t cost, int64_t prize) {
    json r = journal::empty_record("PokerStars", tournament, "p2");
    r["status"] = "finished";
    r["costs_complete"] = true;
    r["returns_complete"] = true;
    r["costs"] = json::array({leg("entry", cost, currency)});
    r["returns"] = json::array({leg("prize", prize, currency)});
    return r;
}

class TournamentReports : public ::testing::Test {
protected:
    // Stores two hands of tournament 555, five minutes apart, and one hand of 777 four days later,
    // so 777 is the newer tournament. No outcome is saved here. The fatal assertion keeps a test
    // body from running on a partial import.
    void SetUp() override {
        const std::string text = stars_tournament_hand("9001", "555", "2024/03/01 10:00:00") + "\n\n" +
                                 stars_tournament_hand("9002", "555", "2024/03/01 10:05:00") + "\n\n" +
                                 stars_tournament_hand("9003", "777", "2024/03/05 12:00:00");
        const json imported = store.import_text(text, "mtt.txt").to_json();
        ASSERT_EQ(imported["imported"], 3) << imported.dump();
    }

    // Must stay declared before store: members are built in order, and the store's initializer
    // asks dir for its file path. On teardown the store is destroyed first.
    qm::testing::TempDir dir;
    qm::store::Store store{dir.file("hands.sqlite3")};
};

}  // namespace

TEST_F(TournamentReports, ObservedTournamentsWithoutRecordsUseTheirFirstHand) {
    const json list = store.tournaments({{"room", "PokerStars"}, {"player", "p2"}});
    ASSERT_EQ(list["total"], 2) << list.dump();
    // The list runs newest first, so the single hand of 777 on 5 March comes before 555 from 1
    // March.
    const json newest = list["tournaments"][0];
    EXPECT_EQ(newest["tournament_id"], "777");
    const json older = list["tournaments"][1];
    // Version 0 marks a tournament known only from its hands. After one saved outcome the same
    // tournament reports version 1, as the next test checks.
    EXPECT_EQ(older["version"], 0);
    EXPECT_EQ(older["status"], "unknown");
    EXPECT_EQ(older["date_basis"], "first_observed_hand");
    // US Eastern time is five hours behind UTC on 1 March, before daylight saving starts, so 10:00
    // becomes 15:00Z.
    EXPECT_EQ(older["date"], "2024-03-01T15:00:00.000Z");  // 10:00 ET
    EXPECT_EQ(older["hand_counts"]["all"], 2);
    ASSERT_EQ(older["chip_groups"].size(), 1u);
    EXPECT_EQ(older["chip_groups"][0]["currency"], "CHIPS");
    EXPECT_EQ(older["chip_groups"][0]["hands"], 2);
    EXPECT_EQ(older["chip_groups"][0]["net"], 10);  // p2 wins the small blind twice
    EXPECT_FALSE(older["finances"]["settled"]);
    EXPECT_EQ(older["finances"]["money_groups"], json::array());
    EXPECT_EQ(list["summary"]["saved_outcomes"], 0);

    const json detail = store.tournament_detail({{"room", "PokerStars"}, {"tournament_id", "555"}, {"player", "p2"}});
    EXPECT_EQ(detail["version"], 0);
    EXPECT_TRUE(detail["source"].is_null());
    EXPECT_EQ(detail["observed"]["first_hand_at"], "2024-03-01T15:00:00.000Z");
    EXPECT_EQ(detail["observed"]["last_hand_at"], "2024-03-01T15:05:00.000Z");
    ASSERT_EQ(detail["hands"].size(), 2u);
    EXPECT_EQ(detail["hands"][0]["hand_id"], "9002");  // newest first
    // Each hand brings p2 5 chips, which is how the group net above reaches 10 over two hands.
    EXPECT_EQ(detail["hands"][0]["net"], 5);

    // A stale context (bound to another digest) is no longer observed.
    store.db->exec("UPDATE hand_game_context SET canonical_digest='stale' WHERE hand_row_id=(SELECT id FROM hands "
                   "WHERE hand_id='9003')");
    // Hand 9003 was the only hand of 777, so losing its context removes the whole tournament and
    // the total drops from 2 to 1.
    const json after = store.tournaments({{"room", "PokerStars"}, {"player", "p2"}});
    EXPECT_EQ(after["total"], 1);
    const json accounts = store.tournament_accounts(json::object());
    // The three imported hands are still all counted: two for 555 as known, and 9003 as unknown
    // instead of vanishing from the coverage.
    EXPECT_EQ(accounts["context_coverage"]["known_tournament_hands"], 2);
    EXPECT_EQ(accounts["context_coverage"]["unknown_hands"], 1);
}

TEST_F(TournamentReports, JournalMoneyStaysInItsGroupsAndArchivedOnesAreOptIn) {
    store.save_tournament_outcome(record("555", "USD", 1000, 2500), 0);
    store.save_tournament_outcome(record("888", "EUR", 500, 0), 0);
    // The archived outcome gets a start on 1 February, earlier than any imported hand, so the date
    // filter further down can single it out.
    json archived = record("999", "USD", 300, 0);
    archived["archived"] = true;
    archived["started_at"] = "2024-02-01T00:00:00Z";
    store.save_tournament_outcome(archived, 0);
    // A record saved by another player forms its own account.
    json other = record("555", "USD", 1, 1);
    other["player"] = "Zed";
    store.save_tournament_outcome(other, 0);

    // The query ignores case and spans room and player together: "pokerSTARS Z" fits PokerStars
    // with Zed but not PokerStars with p2.
    const json accounts = store.tournament_accounts({{"q", "pokerSTARS Z"}});
    ASSERT_EQ(accounts["total"], 1);
    EXPECT_EQ(accounts["accounts"][0], (json{{"room", "PokerStars"}, {"player", "Zed"}}));

    const json list = store.tournaments({{"room", "PokerStars"}, {"player", "p2"}});
    EXPECT_EQ(list["total"], 3);  // 555, 777 and the saved 888 without hands
    const json summary = list["summary"];
    // Only 555 and 888 count: 777 has no saved outcome, 999 is archived, and Zed's record for 555
    // belongs to another account.
    EXPECT_EQ(summary["saved_outcomes"], 2);
    ASSERT_EQ(summary["money_groups"].size(), 2u);
    // Currencies are never added together. EUR gives 0 - 500 = -500, USD gives 2500 - 1000 = 1500,
    // and the USD return is 1500 / 1000 = 150 percent.
    EXPECT_EQ(summary["money_groups"][0]["currency"], "EUR");
    EXPECT_EQ(summary["money_groups"][0]["complete_net"], -500);
    EXPECT_EQ(summary["money_groups"][1]["currency"], "USD");
    EXPECT_EQ(summary["money_groups"][1]["complete_net"], 1500);
    EXPECT_EQ(summary["money_groups"][1]["roi_percent"], 150.0);
    for (const auto& item : list["tournaments"]) {
        // 888 has neither hands nor a start date set by record(), so there is nothing to date it
        // by.
        if (item["tournament_id"] == "888") {
            EXPECT_EQ(item["hand_counts"]["all"], 0);
            EXPECT_EQ(item["date_basis"], "unknown");
        }
    }

    // The flag is accepted as the string "1" here and as a JSON boolean below. With 999 included,
    // the known USD costs become 1000 + 300 = 1300.
    const json with_archived = store.tournaments({{"room", "PokerStars"}, {"player", "p2"}, {"archived", "1"}});
    EXPECT_EQ(with_archived["total"], 4);
    EXPECT_EQ(with_archived["summary"]["money_groups"][1]["costs_known"], 1300);

    // date_before is exclusive: the first hand of 555 falls exactly on the bound and is left out,
    // so only 999 remains.
    const json dated = store.tournaments(
        {{"room", "PokerStars"}, {"player", "p2"}, {"archived", true}, {"date_before", "2024-03-01T15:00:00Z"}});
    ASSERT_EQ(dated["total"], 1);
    EXPECT_EQ(dated["tournaments"][0]["tournament_id"], "999");
    // date_from is inclusive, so 555 on the bound and the later 777 both stay. The undated 888
    // matches neither date filter.
    const json from = store.tournaments({{"room", "PokerStars"}, {"player", "p2"}, {"date_from", "2024-03-01T15:00:00Z"}});
    EXPECT_EQ(from["total"], 2);

    // One revision, although two records were saved for 555: Zed's has its own history.
    const json history = store.tournament_history({{"room", "PokerStars"}, {"tournament_id", "555"}, {"player", "p2"}});
    ASSERT_EQ(history["total"], 1);
    EXPECT_EQ(history["revisions"][0]["finances"]["net"], 1500);
    const json detail = store.tournament_detail({{"room", "PokerStars"}, {"tournament_id", "555"}, {"player", "p2"}});
    EXPECT_EQ(detail["version"], 1);
    EXPECT_EQ(detail["finances"]["net"], 1500);
    EXPECT_EQ(detail["observed"]["chip_groups"][0]["currency"], "CHIPS");
}

TEST_F(TournamentReports, RequestRules) {
    const json account = {{"room", "PokerStars"}, {"player", "p2"}};
    struct Case {
        const char* report;
        json params;
        const char* message;
    };
    // Each row should trip exactly one rule, so its message shows which check refused it. A new
    // row has to be valid in every other respect.
    const Case cases[] = {
        {"list", {{"room", "PokerStars"}, {"player", "p2"}, {"tournament_id", "555"}}, "Unknown tournament request fields"},
        {"list", {{"room", "PokerStars"}, {"player", "p2"}, {"limit", 101}}, "limit exceeds its bound"},
        {"list", {{"room", "PokerStars"}, {"player", "p2"}, {"limit", "0"}}, "limit must be an exact bounded integer"},
        {"list", {{"room", "PokerStars"}}, "player is invalid or too long"},
        {"list", {{"room", "Poker\nStars"}, {"player", "p2"}}, "room must be a single exact identity"},
        {"list", {{"room", "PokerStars"}, {"player", "p2"}, {"archived", "yes"}}, "archived must be boolean"},
        {"list",
         {{"room", "PokerStars"}, {"player", "p2"}, {"date_from", "2024-03-02T00:00:00Z"},
          {"date_before", "2024-03-01T00:00:00Z"}},
         "Start date follows end date"},
        {"detail", {{"room", "PokerStars"}, {"player", "p2"}, {"tournament_id", "555"}, {"status", "open"}},
         "Unknown hand status"},
        {"accounts", {{"date_from", "2024-03-01T00:00:00+01:00"}}, "Unknown tournament request fields"},
        {"other", json::object(), "Unknown tournament report"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { store.tournament_report(c.report, c.params); }), c.message) << c.params.dump();
    }
    // The accepted counterpart: the dataset and epoch fields are allowed, and a limit given as the
    // text "100" comes back as the number 100, the largest the list takes.
    json context = account;
    context["expected_dataset"] = "user";
    context["expected_database_epoch"] = store.database_epoch;
    context["limit"] = "100";
    EXPECT_EQ(store.tournaments(context)["limit"], 100);
    // The detail report has a higher bound than the list, where 101 is already refused.
    EXPECT_EQ(store.tournament_detail({{"room", "PokerStars"}, {"player", "p2"}, {"tournament_id", "555"}, {"limit", 500}})
                  ["limit"],
              500);
}
