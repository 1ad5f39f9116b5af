// The Store's session reads and player notes on its shared connection.

#include <gtest/gtest.h>

#include <string>

#include "quill_mark/store/store.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;

// Gives each test a new file with three complete hands, five minutes apart, close enough to count
// as one session. rows keeps their database ids in order of time.
struct SessionStore : ::testing::Test {
    qm::testing::TempDir dir;
    // Must stay below dir: members are built in order of declaration, and the path comes from dir.
    // Destruction runs the other way, so the store goes before its folder.
    qm::store::Store store{dir.file("hands.sqlite3"), nullptr, false};
    std::vector<int64_t> rows;

    void SetUp() override {
        for (const char* minute : {"00", "05", "10"}) {
            const std::string stamp = std::string("2024-05-01T12:") + minute + ":00Z";
            rows.push_back(qm::testing::write_stored_hand(*store.db, qm::testing::variant_of(minute, stamp)));
        }
    }
};

TEST_F(SessionStore, SessionsAndOneSessionsPage) {
    // The limit is given as text here and as a number in the page request below; both forms are
    // accepted.
    const json report = store.sessions({{"limit", "1"}});
    ASSERT_EQ(report["total"], 1);
    EXPECT_EQ(report["summary"]["sessions"], 1);
    const json session = report["sessions"].at(0);
    EXPECT_EQ(session["player"], "Ann");
    EXPECT_EQ(session["hand_ids"], json(rows));

    // Skipping one of three hands and taking up to two leaves the second and third. total still
    // counts the whole session, not the page.
    const json page = store.session_hands({{"id", session["id"]}, {"limit", 2}, {"offset", 1}});
    EXPECT_EQ(page["ids"], json::array({rows[1], rows[2]}));
    EXPECT_EQ(page["total"], 3);
    ASSERT_EQ(page["hands"].size(), 2u);
    EXPECT_EQ(page["hands"][0]["id"], rows[1]);
    EXPECT_EQ(page["session_review_version"], 1);
    EXPECT_FALSE(store.db->in_transaction());

    EXPECT_EQ(error_text([&] { store.session_hands({{"limit", 2}}); }), "Choose a session");
    // A prefix with nothing after it is a different refusal from a missing id.
    EXPECT_EQ(error_text([&] { store.session_hands({{"id", "qm1_"}}); }), "Invalid session id");
}

TEST_F(SessionStore, AChangedHistoryFailsThePageAndLeavesNoSavepoint) {
    // The id is taken before the history changes, as a client with an older report would hold it.
    // The page must then fail as a whole and not quietly return two hands.
    const json id = store.sessions(json::object())["sessions"][0]["id"];
    // Still selected by its facts, no longer a complete history.
    store.db->exec("UPDATE hands SET status='pending' WHERE id=" + std::to_string(rows[1]));
    EXPECT_EQ(error_text([&] { store.session_hands({{"id", id}}); }),
              "Session histories changed; refresh the report before reviewing them");
    EXPECT_FALSE(store.db->in_transaction());
    store.close();
    EXPECT_EQ(error_text([&] { store.sessions(json::object()); }),
              "The database is closed. Restart Quillmark before continuing.");
}

TEST_F(SessionStore, PlayerNotesSaveUnderTheirVersionAndAdvanceTheRevision) {
    const json account = {{"room", "PokerStars"}, {"player", "Bob"}};
    const json empty = store.get_player_note(account);
    EXPECT_EQ(empty["version"], 0);
    EXPECT_EQ(empty["note"], "");

    const std::string before = store.read_revision();
    // The draft keeps version 0 for the rest of the test. The first save matches and stores
    // version 1; sending the same draft again is then out of date, is refused, and leaves the
    // store's revision as it was.
    json draft = account;
    draft.update({{"note", "calls too much"}, {"tags", {"fish"}}, {"version", 0}});
    EXPECT_EQ(store.save_player_note(draft)["version"], 1);
    const std::string after = store.read_revision();
    EXPECT_NE(after, before);

    const json saved = store.get_player_note(account);
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["tags"], json::array({"fish"}));
    EXPECT_EQ(store.read_revision(), after);  // reads leave it alone

    EXPECT_EQ(error_text([&] { store.save_player_note(draft); }),
              "This player note changed since it was loaded. Reload the saved note before saving your draft.");
    EXPECT_EQ(store.read_revision(), after);
    EXPECT_EQ(error_text([&] { store.get_player_note({{"room", "PokerStars"}}); }),
              "Player must be a nonempty string up to 160 characters");
}

}  // namespace
