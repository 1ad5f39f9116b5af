// The sessions and player-note routes through a running backend: sessions
// answer on report snapshots with the epoch, a session's page carries its
// list rows, and player notes save under their version.

#include <gtest/gtest.h>

#include "service/bootstrap_fixture.hpp"
#include "support/stars_hands.hpp"

using nlohmann::json;
using qm::testing::HttpReply;

namespace {

// Seeds a running backend with three hands through its store, then checks what a client gets back
// over HTTP. Startup has to reach the ready state before the store is touched, and the store's
// epoch is kept so that answers can be compared with it. One test follows a session id from the
// list to that session's page. The other carries a note's version from one save into the next,
// since a save is accepted only against the version now stored.
class SessionsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        ASSERT_TRUE(backend.wait_for_state("ready"));
        // Two hands at one moment, a third an hour later: two sessions of p2.
        const auto hand = [](const char* id) { return qm::testing::stars_fold_hand(id, "Dealt to p2 [2c 3d 4h 5s 7c]\n"); };
        // The shift works on the hand's text: eight characters of the first timestamp are
        // overwritten. If the fixture's time were different, find would return npos and replace
        // would throw std::out_of_range, so the setup fails instead of leaving all the hands at
        // one moment.
        std::string later = hand("1003");
        later.replace(later.find("14:13:19"), 8, "15:13:19");
        auto& store = backend.bootstrap->app()->store_of("user");
        ASSERT_EQ(store.import_text(hand("1001") + "\n\n" + hand("1002") + "\n\n" + later, "three.txt")
                      .to_json()["imported"],
                  3);
        epoch = store.database_epoch;
    }

    HttpReply get(const std::string& target) { return qm::testing::http_request(backend.port(), "GET", target); }
    HttpReply post(const std::string& path, const json& body) {
        return qm::testing::http_request(backend.port(), "POST", path, {{"Content-Type", "application/json"}},
                                         body.dump());
    }

    qm::testing::RunningBackend backend;
    std::string epoch;
};

TEST_F(SessionsRoutes, SessionsAndOneSessionsHands) {
    const HttpReply report = get("/api/sessions");
    ASSERT_EQ(report.status, 200) << report.body;
    const json sessions = report.json();
    for (const char* key : {"sessions", "summary", "total", "database_epoch"}) EXPECT_TRUE(sessions.contains(key)) << key;
    EXPECT_EQ(sessions["database_epoch"], epoch);
    // Hands 1001 and 1002 share a moment and 1003 is an hour later, so three hands make sessions
    // of two and one.
    ASSERT_EQ(sessions["total"], 2);
    EXPECT_EQ(sessions["sessions"][0]["player"], "p2");
    EXPECT_EQ(sessions["sessions"][0]["hands"], 1);  // the newest first
    EXPECT_EQ(sessions["summary"]["hands"], 3);
    EXPECT_EQ(sessions["summary"]["sessions"], 2);
    // The optional context is held when it is sent.
    EXPECT_EQ(get("/api/sessions?expected_dataset=user&expected_database_epoch=" + epoch).status, 200);
    EXPECT_EQ(get("/api/sessions?expected_dataset=demo").status, 400);

    // Index 1 is the older session, the one with hands 1001 and 1002, which is why its page must
    // hold two hands.
    const std::string id = sessions["sessions"][1]["id"];
    const HttpReply page = get("/api/sessions/hands?id=" + id);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json()["ids"], sessions["sessions"][1]["hand_ids"]);
    ASSERT_EQ(page.json()["hands"].size(), 2u);
    EXPECT_EQ(page.json()["session_review_version"], 1);
    EXPECT_EQ(page.json()["database_epoch"], epoch);

    // A malformed id and an absent one share status 400, so only the message tells them apart.
    const HttpReply malformed = get("/api/sessions/hands?id=x");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.error(), "Invalid session id");
    const HttpReply missing = get("/api/sessions/hands");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.error(), "Choose a session");
}

TEST_F(SessionsRoutes, PlayerNotesSaveUnderTheirVersion) {
    // Version 0 stands for a note that has not been saved yet; the first save answers with version
    // 1.
    const json draft = {{"room", "PokerStars"}, {"player", "p1"}, {"note", "folds to raises"},
                        {"tags", {"nit"}},      {"version", 0}};
    const HttpReply saved = post("/api/player-notes", draft);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["version"], 1);
    EXPECT_EQ(saved.json()["database_epoch"], epoch);

    const HttpReply read = get("/api/player-notes?room=PokerStars&player=p1");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["version"], 1);
    EXPECT_EQ(read.json()["note"], "folds to raises");
    EXPECT_EQ(read.json()["tags"], json::array({"nit"}));
    EXPECT_EQ(read.json()["database_epoch"], epoch);

    // The same draft still says version 0 while the stored note is at 1, so it is refused even
    // though its text is identical.
    const HttpReply stale = post("/api/player-notes", draft);
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.error(),
              "This player note changed since it was loaded. Reload the saved note before saving your draft.");

    // The context fields are the server's, not the note's.
    json current = draft;
    current.update({{"version", 1}, {"expected_dataset", "user"}, {"expected_database_epoch", epoch}});
    EXPECT_EQ(post("/api/player-notes", current).json()["version"], 2);
    // The note's version is brought up to date first, so the wrong dataset is the only thing left
    // to refuse and the message must be about the database, not the note.
    current["version"] = 2;
    current["expected_dataset"] = "demo";
    EXPECT_EQ(post("/api/player-notes", current).error(),
              "The active database changed in another window. Refresh before continuing.");
}

}  // namespace
